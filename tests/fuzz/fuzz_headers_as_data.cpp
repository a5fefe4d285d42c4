// Fuzzes the outputs for scripts: parse a file, then write its data set in the DICOM JSON model (every value
// read, decoded, numbered or base64-encoded) and its CSV row over columns of every kind (keyword, tag,
// private creator, item path). What the JSON writer wrote must be JSON a strict parser takes.
#include "CsvOutput.h"
#include "DICOM.h"
#include "FuzzInput.h"
#include "JsonOutput.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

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
    {
        OutputPieces out([&json](std::string_view piece) { json += piece; });
        WriteJsonDataSet(dicom, {.bulk = size % 3 != 0, .meta = size % 5 == 0}, out);
    }
    if (!nlohmann::json::accept(json)) std::abort();
    CsvRow(dicom, name, columns);
    return 0;
}
