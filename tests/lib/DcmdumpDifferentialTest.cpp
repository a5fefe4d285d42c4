// Compares the element table with DCMTK's dcmdump over pydicom's sample files: tags, nesting levels,
// lengths, and the VRs of explicit-VR data, up to the top-level pixel data.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
    std::uint32_t group = 0, element = 0;
    int level = 0;
    std::string vr;
    std::uint32_t length = 0;
};

std::string Quote(const std::string& path) {
    return "'" + path + "'";
}

// dcmdump's rows in file order, without the delimiters it invents for re-encoding. Nesting: dcmdump
// indents items one step deeper than their sequence and item content one step deeper again; the table
// puts items and their content at the same level, one below the sequence.
bool DcmdumpRows(const std::string& file, std::vector<Row>& rows, bool& implicitDataSet,
                 bool allowWarnings = false) {
    int exitCode = 0;
    const std::string out = RunCommand("dcmdump -dc " + Quote(file) + " 2>&1", &exitCode);
    if (exitCode != 0 || out.find("\nE: ") != std::string::npos || out.rfind("E: ", 0) == 0 ||
        (!allowWarnings && out.find("W: ") != std::string::npos))
        return false;
    implicitDataSet = false;
    std::istringstream lines(out);
    std::string line;
    bool inDataSet = false;
    std::string physical;
    while (std::getline(lines, physical)) {
        // A value with line breaks in it spans several lines: join them up to the length column.
        line = physical;
        if (line.find(") ") != std::string::npos && line.find('(') < 40 &&
            line.find(" #") == std::string::npos) {
            std::string more;
            while (line.find(" #") == std::string::npos && std::getline(lines, more)) line += " " + more;
        }
        if (line.rfind("# Dicom-Data-Set", 0) == 0) inDataSet = true;
        if (inDataSet && line.rfind("# Used TransferSyntax:", 0) == 0)
            implicitDataSet = line.find("Implicit") != std::string::npos;
        const std::size_t open = line.find('(');
        if (open == std::string::npos || line[0] == '#' || line.size() < open + 14) continue;
        if (line.find("for re-encod") != std::string::npos) continue;
        const auto hex = [&](std::size_t at) {
            return line.find_first_not_of("0123456789abcdef", at) >= at + 4;
        };
        if (line[open + 5] != ',' || line[open + 10] != ')' || !hex(open + 1) || !hex(open + 6)) continue;
        Row row;
        row.group = static_cast<std::uint32_t>(std::stoul(line.substr(open + 1, 4), nullptr, 16));
        row.element = static_cast<std::uint32_t>(std::stoul(line.substr(open + 6, 4), nullptr, 16));
        row.vr = line.substr(open + 12, 2);
        const int depth = static_cast<int>(open / 2);
        const bool sequenceDelimiter = row.group == 0xFFFE && row.element == 0xE0DD;
        row.level = sequenceDelimiter ? depth / 2 + 1 : (depth + 1) / 2;
        const std::size_t hash = line.rfind('#');
        if (hash == std::string::npos) continue;
        std::string length = line.substr(hash + 1);
        length = length.substr(std::min(length.size(), length.find_first_not_of(' ')));
        if (length.empty() || (length[0] != 'u' && (length[0] < '0' || length[0] > '9'))) continue;
        row.length =
            length.rfind("u/l", 0) == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(std::stoul(length));
        rows.push_back(row);
        if (row.group == 0x7FE0 && row.element == 0x0010 && row.level == 0) break;
    }
    return true;
}

std::string VRText(std::int32_t vr) {
    return std::string{static_cast<char>(vr & 0xFF), static_cast<char>((vr >> 8) & 0xFF)};
}

// Files where the table differs from dcmdump on purpose, and why.
const std::map<std::string, std::string> kExpectedDifferences = {
    {"UN_sequence.dcm",
     "a UN value that starts with an item is parsed as a sequence; dcmdump keeps it whole"},
    {"priv_SQ.dcm", "an implicit-VR private element whose value starts with an item is parsed as a sequence; "
                    "dcmdump shows its bytes"},
    {"ExplVR_BigEndNoMeta.dcm",
     "a big endian data set without preamble and meta group is not recognised as DICOM"},
    {"image_dfl.dcm",
     "the table of a deflated file holds the new meta group of its inflated copy; the data set is "
     "compared with dcmconv's explicit twin in InflateTest"},
    {"rtstruct.dcm",
     "a raw implicit-VR file is recognised only when it starts with (0008,0000), (0008,0008) or "
     "(0008,0016); this one starts with (0008,0005)"},
};

class DcmdumpDifferential : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr); }
    static void TearDownTestSuite() { ReleaseDICOMDictionary(); }
};

// Compares one file's table with dcmdump's rows; false when dcmdump gives no rows to compare with (or, unless
// allowed, warns about the file).
bool CompareFile(const std::string& path, bool allowWarnings = false) {
    const std::string name = std::filesystem::path(path).filename().string();
    std::vector<Row> expected;
    bool implicitDataSet = false;
    if (!DcmdumpRows(path, expected, implicitDataSet, allowWarnings) || expected.empty()) return false;
    DICOM dicom;
    dicom.SetFileName(std::u16string(path.begin(), path.end()));
    dicom.SetDictionary(GetDICOMDictionary());
    if (dicom.ParseHeader(false) != 1) {
        ADD_FAILURE() << name << ": not parsed";
        return true;
    }
    // Up to the top-level pixel data the two must agree row for row; what follows it is not compared.
    const Row& last = expected.back();
    const bool endsAtPixelData = last.group == 0x7FE0 && last.element == 0x0010 && last.level == 0;
    if (endsAtPixelData)
        EXPECT_GE(static_cast<std::size_t>(dicom.GetTagCount()), expected.size()) << "row count of " << name;
    else
        EXPECT_EQ(expected.size(), static_cast<std::size_t>(dicom.GetTagCount())) << "row count of " << name;
    const std::size_t count =
        std::min<std::size_t>(expected.size(), static_cast<std::size_t>(dicom.GetTagCount()));
    for (std::size_t i = 0; i < count; ++i) {
        const DICOMTag& tag = *dicom.GetHeader(static_cast<std::int32_t>(i));
        const Row& row = expected[i];
        const bool delimiter = tag.group == 0xFFFE;
        const bool explicitVR = !implicitDataSet || tag.group == 2;
        const std::string vr = VRText(tag.altVR == VR::SQ ? tag.altVR : tag.vr);
        // Implicit data: the VR comes from the dictionary, comparable where it names only one VR.
        const DictionaryEntry* entry =
            GetDICOMDictionary() != nullptr
                ? GetDICOMDictionary()->FindEntry(static_cast<std::uint16_t>(tag.group),
                                                  static_cast<std::uint16_t>(tag.element))
                : nullptr;
        const bool comparableVR = explicitVR || (entry != nullptr && entry->VRs.size() == 1);
        const bool vrDiffers = !delimiter && comparableVR && row.vr != "??" && row.vr != "na" && vr != row.vr;
        if (tag.group != row.group || tag.element != row.element || tag.level != row.level ||
            tag.length != row.length || vrDiffers) {
            char text[200];
            std::snprintf(
                text, sizeof text,
                "%s row %zu: table (%04X,%04X) %s level %d length %u, dcmdump (%04X,%04X) %s level %d "
                "length %u",
                name.c_str(), i, tag.group, tag.element, vr.c_str(), tag.level, tag.length, row.group,
                row.element, row.vr.c_str(), row.level, row.length);
            ADD_FAILURE() << text;
            break;
        }
    }
    return true;
}

void CompareFolder(const std::string& folder) {
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || kExpectedDifferences.count(name) != 0) continue;
        if (CompareFile(entry.path().string())) ++compared;
    }
    EXPECT_GT(compared, 0);
}

TEST_F(DcmdumpDifferential, PydicomTestFiles) {
    if (PydicomTestFiles().empty() || RunCommand("command -v dcmdump").empty())
        GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    CompareFolder(PydicomTestFiles());
}

// A meta group without transfer syntax followed by an implicit data set; dcmdump warns about its odd
// private elements, and still reads the data set as implicit VR, as the table must.
TEST_F(DcmdumpDifferential, MissingTransferSyntax) {
    if (PydicomTestFiles().empty() || RunCommand("command -v dcmdump").empty())
        GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    const std::string path = PydicomTestFiles() + "/meta_missing_tsyntax.dcm";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "meta_missing_tsyntax.dcm is not installed";
    EXPECT_TRUE(CompareFile(path, true));
}

TEST_F(DcmdumpDifferential, PydicomCharsetFiles) {
    if (PydicomCharsetFiles().empty() || RunCommand("command -v dcmdump").empty())
        GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    CompareFolder(PydicomCharsetFiles());
}

} // namespace
