// Compares the element table with DCMTK's dcmdump over pydicom's sample files: tags, nesting levels,
// lengths, and the VRs of explicit-VR data, up to the top-level pixel data.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Row {
    std::uint32_t group = 0, element = 0;
    int level = 0;
    std::string vr;
    std::uint32_t length = 0;
};

// What dcmdump shows of a file: its rows in file order, without the delimiters it invents for re-encoding,
// and whether it met damage (an error, after which +E still prints what it read). Nesting: dcmdump indents
// items one step deeper than their sequence and item content one step deeper again; the table puts items
// and their content at the same level, one below the sequence.
struct Dump {
    std::vector<Row> rows;
    bool implicitDataSet = false;
    bool damaged = false;
    std::string firstError; // dcmdump's first "E:" line
};

Dump DcmdumpRows(const std::string& file) {
    Dump dump;
    int exitCode = 0;
    const std::string out = RunCommand("dcmdump -dc +E " + Quote(file) + " 2>&1", &exitCode);
    std::vector<Row>& rows = dump.rows;
    std::istringstream lines(out);
    std::string line;
    bool inDataSet = false;
    std::string physical;
    while (std::getline(lines, physical)) {
        // dcmdump's own messages (its errors on stderr come before the rows it prints).
        if (physical.rfind("E: ", 0) == 0 || physical.rfind("W: ", 0) == 0) {
            if (physical[0] == 'E' && dump.firstError.empty()) dump.firstError = physical.substr(3);
            continue;
        }
        // A value with line breaks in it spans several lines: join them up to the length column.
        line = physical;
        if (line.find(") ") != std::string::npos && line.find('(') < 40 &&
            line.find(" #") == std::string::npos) {
            std::string more;
            while (line.find(" #") == std::string::npos && std::getline(lines, more)) line += " " + more;
        }
        if (line.rfind("# Dicom-Data-Set", 0) == 0) inDataSet = true;
        if (inDataSet && line.rfind("# Used TransferSyntax:", 0) == 0)
            dump.implicitDataSet = line.find("Implicit") != std::string::npos;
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
    dump.damaged = exitCode != 0 || !dump.firstError.empty();
    if (dump.firstError.empty() && exitCode != 0) dump.firstError = "exit status " + std::to_string(exitCode);
    return dump;
}

std::string VRText(std::int32_t vr) {
    return std::string{static_cast<char>(vr & 0xFF), static_cast<char>((vr >> 8) & 0xFF)};
}

// Files where the table differs from dcmdump on purpose, and why.
const std::map<std::string, std::string> kExpectedDifferences = {
    {"priv_SQ.dcm", "an implicit-VR private element whose value starts with an item is parsed as a sequence; "
                    "dcmdump shows its bytes"},
    {"image_dfl.dcm",
     "the table of a deflated file holds the new meta group of its inflated copy; the data set is "
     "compared with dcmconv's explicit twin in InflateTest"},
    {"SC_rgb_jpeg.dcm",
     "its meta group names JPEG Baseline (explicit VR), but its data set is in implicit VR: Orvane reads it "
     "as its bytes show (as pydicom does), dcmdump by the label and stops; the mislabelled twins' test "
     "compares such files with their correctly labelled twins"},
};

// The fewest files of each corpus compared: every file that both read but those listed above.
constexpr int kMinimumTestFiles = 64;
constexpr int kMinimumCharsetFiles = 17;

class DcmdumpDifferential : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr); }
    static void TearDownTestSuite() { ReleaseDICOMDictionary(); }
};

// Compares one file's table with dcmdump's rows. Gives the reason when the file is left out (neither reads
// it as DICOM, or dcmdump shows no element of it), else an empty text; a difference is a failure. A file
// dcmdump finds damaged is compared up to where the shorter of the two stops.
std::string CompareFile(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const Dump dump = DcmdumpRows(path);
    const std::vector<Row>& expected = dump.rows;
    DICOM dicom;
    dicom.SetFileName(std::u16string(path.begin(), path.end()));
    dicom.SetDictionary(GetDICOMDictionary());
    // A damaged file's parse fails, with the records up to the damage.
    const int result = dicom.ParseHeader(false);
    const bool parsed = dicom.GetFileKind() != 0 && dicom.GetTagCount() > 0;
    if (!parsed && dump.damaged) return "neither reads it as DICOM (dcmdump: " + dump.firstError + ")";
    if (!parsed) {
        ADD_FAILURE() << name << ": dcmdump reads " << expected.size() << " rows, the table none";
        return {};
    }
    if (expected.empty()) return "dcmdump shows no element (" + dump.firstError + ")";
    // Up to the top-level pixel data the two must agree row for row; what follows it is not compared. Of a
    // file dcmdump finds damaged, the rows are compared up to where the shorter of the two stops, its last
    // row (where the damage is met, read by each in its own way) by tag and level only.
    const std::size_t tagCount = static_cast<std::size_t>(dicom.GetTagCount());
    const std::size_t damageRow = dump.damaged ? std::min(tagCount, expected.size()) - 1 : tagCount;
    std::size_t i = 0, j = 0, skipped = 0;
    for (; i < tagCount && j < expected.size() && i <= damageRow; ++i, ++j) {
        const DICOMTag& tag = *dicom.GetHeader(static_cast<std::int32_t>(i));
        const Row& row = expected[j];
        const bool delimiter = tag.group == 0xFFFE;
        // An element read without a VR (the implicit content of a UN value) has none to compare.
        const bool explicitVR = (!dump.implicitDataSet || tag.group == 2) && !IsUnknownVR(tag.vr);
        const std::string vr = VRText(tag.altVR == VR::SQ ? tag.altVR : tag.vr);
        // Implicit data: the VR comes from the dictionary, comparable where it names only one VR.
        const DictionaryEntry* entry =
            GetDICOMDictionary() != nullptr
                ? GetDICOMDictionary()->FindEntry(static_cast<std::uint16_t>(tag.group),
                                                  static_cast<std::uint16_t>(tag.element))
                : nullptr;
        const bool comparableVR =
            !IsUnknownVR(tag.vr) && (explicitVR || (entry != nullptr && entry->VRs.size() == 1));
        // dcmdump names encapsulated pixel data OB whatever VR the file gives it.
        const bool encapsulated = tag.group == 0x7FE0 && tag.element == 0x0010 && tag.length == 0xFFFFFFFFu &&
                                  tag.level == 0 && row.vr == "OB";
        // A sequence stored as UN with a defined length: the table shows its items, dcmdump its bytes.
        const bool unSequence = tag.vr == VR::UN && tag.altVR == VR::SQ && row.vr == "UN";
        const bool vrDiffers = !delimiter && comparableVR && row.vr != "??" && row.vr != "na" &&
                               vr != row.vr && !encapsulated && !unSequence;
        const bool damage = i == damageRow;
        if (tag.group != row.group || tag.element != row.element || tag.level != row.level ||
            (!damage && (tag.length != row.length || vrDiffers))) {
            char text[200];
            std::snprintf(
                text, sizeof text,
                "%s row %zu: table (%04X,%04X) %s level %d length %u, dcmdump (%04X,%04X) %s level %d "
                "length %u",
                name.c_str(), i, tag.group, tag.element, vr.c_str(), tag.level, tag.length, row.group,
                row.element, row.vr.c_str(), row.level, row.length);
            ADD_FAILURE() << text;
            return {};
        }
        for (; unSequence && i + 1 < tagCount &&
               dicom.GetHeader(static_cast<std::int32_t>(i + 1))->level > tag.level;
             ++i)
            ++skipped;
    }
    if (dump.damaged)
        std::printf("  %s: damaged for dcmdump (%s); compared %zu of its %zu rows, the table's %zu\n",
                    name.c_str(), dump.firstError.c_str(), j, expected.size(), tagCount);
    else if (result != 1)
        ADD_FAILURE() << name
                      << ": read by dcmdump without damage, the parse fails: " << dicom.DescribeUnparsed();
    else if (j < expected.size() ||
             (i < tagCount && !(expected.back().group == 0x7FE0 && expected.back().element == 0x0010 &&
                                expected.back().level == 0)))
        ADD_FAILURE() << name << ": dcmdump shows " << expected.size() << " rows, the table "
                      << tagCount - skipped << " (after the items of UN sequences)";
    return {};
}

// Compares every regular file of a folder, names each one left out with the reason, and asks for at least
// minimum files compared.
void CompareFolder(const std::string& folder, int minimum) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    int compared = 0;
    std::string leftOut;
    for (const std::filesystem::path& path : paths) {
        const std::string name = path.filename().string();
        const auto expected = kExpectedDifferences.find(name);
        const std::string reason =
            expected != kExpectedDifferences.end() ? expected->second : CompareFile(path.string());
        if (reason.empty())
            ++compared;
        else
            leftOut += "  left out " + name + ": " + reason + "\n";
    }
    std::printf("%s: %d of %zu files compared\n%s", folder.c_str(), compared, paths.size(), leftOut.c_str());
    EXPECT_GE(compared, minimum) << leftOut;
}

TEST_F(DcmdumpDifferential, PydicomTestFiles) {
    if (PydicomTestFiles().empty() || RunCommand("command -v dcmdump").empty())
        GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    CompareFolder(PydicomTestFiles(), kMinimumTestFiles);
}

// A meta group without transfer syntax followed by an implicit data set; dcmdump warns about its odd
// private elements, and still reads the data set as implicit VR, as the table must.
TEST_F(DcmdumpDifferential, MissingTransferSyntax) {
    if (PydicomTestFiles().empty() || RunCommand("command -v dcmdump").empty())
        GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    const std::string path = PydicomTestFiles() + "/meta_missing_tsyntax.dcm";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "meta_missing_tsyntax.dcm is not installed";
    EXPECT_EQ(CompareFile(path), "");
}

TEST_F(DcmdumpDifferential, PydicomCharsetFiles) {
    if (PydicomCharsetFiles().empty() || RunCommand("command -v dcmdump").empty())
        GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    CompareFolder(PydicomCharsetFiles(), kMinimumCharsetFiles);
}

// ---- twins made by dcmconv: raw data sets, mislabelled meta groups, big endian UN sequences ----

bool HaveTwinTools() {
    return !PydicomTestFiles().empty() && !RunCommand("command -v dcmdump").empty() &&
           !RunCommand("command -v dcmconv").empty();
}

// Writes the conversion dcmconv makes with options; false when it cannot make it.
bool Convert(const std::string& options, const std::string& from, const std::string& to) {
    int exitCode = 0;
    RunCommand("dcmconv " + options + " " + Quote(from) + " " + Quote(to) + " >/dev/null 2>&1", &exitCode);
    return exitCode == 0 && std::filesystem::exists(to);
}

// The data set of a file parsed whole, one text per record: level, tag, VR, length and, with values, the
// value bytes copied. The meta group is left out. note receives the parse's syntax note; parsedWhole whether
// the parse read the file cleanly to its end.
std::vector<std::string> DataSetRecords(const std::string& path, bool values, std::string* note = nullptr,
                                        bool* parsedWhole = nullptr) {
    DICOM dicom;
    dicom.SetFileName(std::u16string(path.begin(), path.end()));
    dicom.SetDictionary(GetDICOMDictionary());
    const int parsed = dicom.ParseHeader(true);
    if (note != nullptr) *note = dicom.GetSyntaxNote();
    if (parsedWhole != nullptr) *parsedWhole = parsed == 1 && dicom.IsParsedWhole();
    std::vector<std::string> records;
    for (std::int32_t i = 0; i < dicom.GetTagCount(); ++i) {
        const DICOMTag& tag = *dicom.GetHeader(i);
        if (tag.group == 2) continue;
        char text[80];
        std::snprintf(text, sizeof text, "%d (%04X,%04X) %s %u", tag.level, tag.group, tag.element,
                      VRText(tag.altVR == VR::SQ ? tag.altVR : tag.vr).c_str(), tag.length);
        std::string record = text;
        if (values && tag.data != nullptr && tag.length != 0xFFFFFFFFu)
            record += " " + std::string(reinterpret_cast<const char*>(tag.data), tag.length);
        records.push_back(record);
    }
    return records;
}

// Sources whose conversions hold a UN element whose value starts with an item, which the table parses as a
// sequence while dcmdump keeps its bytes (as for UN_sequence.dcm); dcmdump warns about the sources
// themselves, so only their twins meet the difference.
const std::set<std::string> kUNSequenceSources = {"rtdose_rle", "rtdose_rle_1frame"};

// Sources whose data sets start with an element the dictionary does not know that holds items (a private
// or an odd group): in implicit VR dcmdump keeps its bytes as UN, and their big endian raw twins it reads
// in little endian, guessing a raw data set's byte order from group 0008 (it reports them unreadable);
// their raw twins are compared with their twins with meta group only.
const std::set<std::string> kUnknownFirstSources = {"UN_sequence", "meta_missing_tsyntax", "nested_priv_SQ"};

// Every sample file written by dcmconv as a raw data set (-F) in implicit VR, explicit little and explicit
// big endian (and, where dcmconv cannot convert a compressed file, in its own syntax) reads with the
// elements of its twin with meta group, and as dcmdump reads it. The files left out are named with why.
TEST_F(DcmdumpDifferential, RawTwinsReadWithTheirSourcesElements) {
    if (!HaveTwinTools()) GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    TempFolder folder;
    int read = 0;
    std::vector<std::string> leftOut;
    for (const std::string& source : PydicomSampleFiles()) {
        const std::string name = std::filesystem::path(source).stem().string();
        bool converted = false;
        for (const std::string syntax : {"+ti", "+te", "+tb", ""}) {
            if (syntax.empty() && converted) break;
            const std::string label = name + (syntax.empty() ? " (its own syntax)" : " " + syntax);
            const std::string twin = folder.path() + "/" + name + syntax + ".dcm";
            const std::string raw = folder.path() + "/" + name + syntax + "-raw.dcm";
            if (!Convert(syntax, source, twin) || !Convert("-F " + syntax, source, raw)) {
                if (syntax.empty()) leftOut.push_back(label + ": dcmconv cannot read or write it");
                continue;
            }
            converted = true;
            EXPECT_EQ(IsRawDICOM(raw), 1) << label;
            bool whole = false, twinWhole = false;
            const std::vector<std::string> expected = DataSetRecords(twin, true, nullptr, &twinWhole);
            EXPECT_FALSE(expected.empty()) << label;
            EXPECT_EQ(DataSetRecords(raw, true, nullptr, &whole), expected) << label;
            EXPECT_EQ(whole, twinWhole) << label;
            if (kExpectedDifferences.count(name + ".dcm") == 0 && kUNSequenceSources.count(name) == 0 &&
                kUnknownFirstSources.count(name) == 0)
                CompareFile(raw);
            ++read;
        }
    }
    std::string names;
    for (const std::string& line : leftOut) names += "\n  " + line;
    std::printf("%d raw twins read; %zu left out:%s\n", read, leftOut.size(), names.c_str());
    EXPECT_GE(read, 175);
    EXPECT_LE(leftOut.size(), 4u);
}

// Twins whose meta group names the other VR form (implicit VR twins labelled explicit VR little endian,
// explicit little and big endian twins labelled implicit VR) read with the elements of the correctly
// labelled twin, read whole, and the one line that says so.
TEST_F(DcmdumpDifferential, MislabelledTwinsReadAsTheirCorrectTwins) {
    if (!HaveTwinTools()) GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    struct Case {
        const char* option;
        const char* label;
        const char* note;
    };
    const Case cases[] = {
        {"+ti", "1.2.840.10008.1.2.1",
         "read as implicit VR little endian; the meta names Explicit VR Little Endian (1.2.840.10008.1.2.1)"},
        {"+te", "1.2.840.10008.1.2",
         "read as explicit VR little endian; the meta names Implicit VR Little Endian (1.2.840.10008.1.2)"},
        {"+tb", "1.2.840.10008.1.2",
         "read as explicit VR big endian; the meta names Implicit VR Little Endian (1.2.840.10008.1.2)"},
    };
    TempFolder folder;
    int read = 0;
    for (const std::string& source : PydicomSampleFiles()) {
        const std::string name = std::filesystem::path(source).stem().string();
        for (const Case& c : cases) {
            const std::string label = name + " " + c.option;
            const std::string twin = folder.path() + "/" + name + c.option + ".dcm";
            if (!Convert(c.option, source, twin)) continue;
            const std::string bytes = ReadAll(twin);
            const Bytes relabelled = WithTransferSyntax(Bytes(bytes.begin(), bytes.end()), c.label);
            ASSERT_FALSE(relabelled.empty()) << label;
            const std::string mislabelled = folder.Write(name + c.option + "-mislabelled.dcm", relabelled);
            bool twinWhole = false, whole = false;
            std::string note;
            const std::vector<std::string> expected = DataSetRecords(twin, true, nullptr, &twinWhole);
            EXPECT_EQ(DataSetRecords(mislabelled, true, &note, &whole), expected) << label;
            EXPECT_EQ(whole, twinWhole) << label;
            // An empty data set shows nothing to read.
            if (!expected.empty()) {
                EXPECT_EQ(note, c.note) << label;
            }
            ++read;
        }
    }
    std::printf("%d mislabelled twins read\n", read);
    EXPECT_GE(read, 140);
}

// The big endian twins of sequences stored as UN (their items in implicit VR little endian whatever the
// file's byte order) read cleanly, with the elements of their little endian twins.
TEST_F(DcmdumpDifferential, BigEndianTwinsOfUNSequencesReadCleanly) {
    if (!HaveTwinTools()) GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    TempFolder folder;
    for (const char* name : {"priv_SQ", "nested_priv_SQ"}) {
        const std::string source = PydicomTestFiles() + "/" + name + ".dcm";
        if (!std::filesystem::exists(source)) continue;
        const std::string little = folder.path() + "/" + name + "-te.dcm";
        const std::string big = folder.path() + "/" + name + "-tb.dcm";
        ASSERT_TRUE(Convert("+te", source, little) && Convert("+tb", source, big)) << name;
        bool whole = false;
        const std::vector<std::string> records = DataSetRecords(big, false, nullptr, &whole);
        EXPECT_TRUE(whole) << name;
        EXPECT_EQ(records, DataSetRecords(little, false)) << name;
        EXPECT_GT(std::count_if(records.begin(), records.end(),
                                [](const std::string& r) { return r.rfind("1 ", 0) == 0; }),
                  0)
            << name << ": the nested content is read as items";
    }
}

} // namespace
