// Fuzzes the outputs for scripts: parse a file, then write its data set in the DICOM JSON model (every value
// read, decoded, numbered or base64-encoded) and its CSV row over columns of every kind (keyword, tag,
// private creator, item path). Every JSON line must parse, and in a file read whole each top-level binary or
// number value must hold as many bytes or numbers as the element's length gives, unless a loss was told.
#include "CsvOutput.h"
#include "DICOM.h"
#include "DICOMVR.h"
#include "FuzzInput.h"
#include "JsonOutput.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

// The bytes a base64 text stands for.
std::size_t Base64Bytes(const std::string& text) {
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return text.size() / 4 * 3 - padding;
}

std::size_t NumberWidth(std::string_view vr) {
    if (vr == "US" || vr == "SS") return 2;
    if (vr == "UL" || vr == "SL" || vr == "FL" || vr == "AT") return 4;
    if (vr == "FD" || vr == "UV" || vr == "SV") return 8;
    return 0;
}

char KeyDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 0xF];
}

std::string Key(const DICOMTag& record) {
    std::string key;
    const std::uint32_t tag = TagKey(record);
    for (int shift = 28; shift >= 0; shift -= 4) key += KeyDigit(tag >> shift);
    return key;
}

// Each top-level value of defined length is whole in the JSON: base64 of its length, or as many numbers as
// fit its length.
void CheckLengths(DICOM& dicom, const nlohmann::json& dataSet) {
    DICOMTag* tags = dicom.GetHeader();
    for (std::int32_t i = 0; i < dicom.GetTagCount(); ++i) {
        const DICOMTag& record = tags[i];
        if (record.level != 0 || record.length == kUndefinedLength || record.group == 2 ||
            record.group == 0xFFFE)
            continue;
        const auto element = dataSet.find(Key(record));
        if (element == dataSet.end()) continue;
        if (const auto binary = element->find("InlineBinary"); binary != element->end()) {
            if (Base64Bytes(binary->get<std::string>()) != record.length)
                Fail("InlineBinary of another length", Key(record));
            continue;
        }
        const std::size_t width = NumberWidth(element->at("vr").get<std::string>());
        const auto value = element->find("Value");
        if (width == 0 || value == element->end()) continue;
        if (value->size() != record.length / width) Fail("numbers of another count", Key(record));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string name = WriteFuzzInput(data, size);
    if (name.empty()) return 0;
    DICOMDataDictionary* dictionary = FuzzDictionary();
    static const std::vector<CsvColumn> columns = [dictionary] {
        std::vector<CsvColumn> parsed;
        std::string error;
        ParseCsvColumns(
            "PatientName,00280010,0009{ACME}10,ReferencedImageSequence[1].ReferencedSOPInstanceUID,"
            "0029{SIEMENS CSA HEADER}08,ImageType",
            dictionary, parsed, error);
        return parsed;
    }();
    DICOM dicom;
    dicom.SetFileName(name);
    dicom.SetDictionary(dictionary);
    dicom.ParseHeader(size % 2 == 0);
    if (dicom.GetHeader() == nullptr) return 0;
    std::string json;
    JsonLosses losses;
    {
        OutputPieces out([&json](std::string_view piece) { json += piece; });
        losses = WriteJsonDataSet(dicom, {.bulk = size % 3 != 0, .meta = size % 5 == 0}, out);
    }
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& error) {
        Fail("JSON that does not parse", error.what());
    }
    if (dicom.IsParsedWhole() && losses.empty() && dicom.GetAnomalyCount() == 0) CheckLengths(dicom, parsed);
    CsvRow(dicom, name, columns, {.safe = size % 7 == 0});
    return 0;
}
