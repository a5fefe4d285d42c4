// Compares the values of orvane-dump's header text with DCMTK's dcmdump over pydicom's sample files: for
// every element both show, the text of string VRs and the numbers of binary VRs must agree.
#include "DicomBuilder.h"
#include "HeaderText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Row {
    std::uint32_t group = 0, element = 0;
    int level = 0;
    std::string vr;    // dcmdump's VR; for orvane-dump the VR column (blank in implicit data sets)
    std::string value; // the value text as printed
    std::string name;  // dcmdump's keyword (or "Unknown Tag & Data"); the name column of orvane-dump
    bool cut = false;  // orvane-dump: the line or the value was cut, so the value is only a beginning
};

using Key = std::tuple<std::uint32_t, std::uint32_t, int>;

bool ParseTag(const std::string& line, std::size_t open, std::uint32_t& group, std::uint32_t& element) {
    if (line.size() < open + 11 || line[open] != '(' || line[open + 5] != ',' || line[open + 10] != ')')
        return false;
    const auto hex = [&](std::size_t at) {
        return line.find_first_not_of("0123456789abcdefABCDEF", at) >= at + 4;
    };
    if (!hex(open + 1) || !hex(open + 6)) return false;
    group = static_cast<std::uint32_t>(std::stoul(line.substr(open + 1, 4), nullptr, 16));
    element = static_cast<std::uint32_t>(std::stoul(line.substr(open + 6, 4), nullptr, 16));
    return true;
}

// dcmdump's rows: values printed in full (+L) except very long ones (-M), strings converted to UTF-8 (+U8),
// UIDs as numbers (-Un), values stored as UN by the dictionary's VR (+uc), as orvane-dump shows them, and
// what it read of a damaged file (+E). Items count one level below their sequence, as in the element table.
// Gives dcmdump's first error, empty when it met none.
std::string DcmdumpRows(const std::string& file, std::vector<Row>& rows) {
    int exitCode = 0;
    const std::string out =
        RunCommand("dcmdump -dc -Un +U8 +L -M +uc +E " + Quote(file) + " 2>&1", &exitCode);
    std::string firstError;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("E: ", 0) == 0 && firstError.empty()) firstError = line.substr(3);
        const std::size_t open = line.find('(');
        Row row;
        if (open == std::string::npos || line[0] == '#' || line[0] == 'E' || line[0] == 'W' ||
            !ParseTag(line, open, row.group, row.element))
            continue;
        // A value with line breaks spans several lines: join them up to the length column.
        std::string more;
        while (line.find(" #") == std::string::npos && std::getline(lines, more)) line += "\n" + more;
        const std::size_t hash = line.rfind(" #");
        if (hash == std::string::npos || line.size() < open + 15) continue;
        row.vr = line.substr(open + 12, 2);
        row.value = line.substr(open + 15, hash > open + 15 ? hash - (open + 15) : 0);
        // "#  14, 1 FullFidelity": the name follows the length and the VM.
        const std::size_t comma = line.find(", ", hash);
        const std::size_t vmEnd = comma == std::string::npos ? comma : line.find(' ', comma + 2);
        if (vmEnd != std::string::npos) row.name = line.substr(vmEnd + 1);
        while (!row.value.empty() && row.value.back() == ' ') row.value.pop_back();
        const int depth = static_cast<int>(open / 2);
        const bool sequenceDelimiter = row.group == 0xFFFE && row.element == 0xE0DD;
        row.level = sequenceDelimiter ? depth / 2 + 1 : (depth + 1) / 2;
        rows.push_back(row);
    }
    if (firstError.empty() && exitCode != 0) firstError = "exit status " + std::to_string(exitCode);
    return firstError;
}

// A line of orvane-dump's console output with its escapes of control characters undone.
std::string Unescaped(const std::string& line) {
    std::string out;
    const auto hex = [&](std::size_t at, std::size_t digits) {
        return line.size() >= at + digits && line.find_first_not_of("0123456789ABCDEF", at) >= at + digits;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        if (line[i] != '\\') {
            out += line[i];
        } else if (next == 'n' || next == 'r' || next == 't') {
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\t';
            ++i;
        } else if (next == 'x' && hex(i + 2, 2)) {
            out += static_cast<char>(std::stoul(line.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else if (next == 'u' && line.compare(i + 2, 2, "00") == 0 && hex(i + 4, 2)) {
            const unsigned c1 = static_cast<unsigned>(std::stoul(line.substr(i + 4, 2), nullptr, 16));
            out += static_cast<char>(0xC2);
            out += static_cast<char>(c1);
            i += 5;
        } else {
            out += line[i];
        }
    }
    return out;
}

// orvane-dump's rows, from the header text printed as UTF-8 (control characters escaped).
bool OrvaneRows(const std::string& file, std::vector<Row>& rows, const std::string& options = "") {
    int exitCode = 0;
    const std::string out = RunCommand(
        std::string(ORVANE_DUMP_PATH) + " " + options + " " + Quote(file) + " 2>/dev/null", &exitCode);
    if (out.empty()) return false;
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> texts; // element lines without indentation, line breaks of values restored
    std::vector<int> levels;
    for (int n = 0; std::getline(lines, line); ++n) {
        if (n < 4) continue; // title lines and heading
        line = Unescaped(line);
        const std::size_t indent = line.find_first_not_of(' ');
        std::uint32_t group = 0, element = 0;
        if (indent != std::string::npos && indent % 2 == 0 && ParseTag(line, indent, group, element) &&
            line.compare(indent + HeaderTagColumn.End(), HeaderColumnGap, "  ") == 0) {
            texts.push_back(line.substr(indent));
            levels.push_back(static_cast<int>(indent / 2));
        } else if (!texts.empty()) {
            texts.back() += "\n" + line;
        }
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        Row row;
        ParseTag(text, 0, row.group, row.element);
        row.level = levels[i];
        row.vr = text.substr(HeaderVRColumn.start, HeaderVRColumn.width);
        if (row.group == 0xFFFE) continue;
        row.name = text.substr(std::min(text.size(), HeaderNameColumn.start), HeaderNameColumn.width);
        while (!row.name.empty() && row.name.back() == ' ') row.name.pop_back();
        // Counted in characters: a line of 259 characters or more was cut to 256 and "...".
        std::size_t characters = 0;
        for (const unsigned char c : text) characters += (c & 0xC0) != 0x80 ? 1 : 0;
        row.cut = characters == 259 && text.size() >= 3 && text.compare(text.size() - 3, 3, "...") == 0;
        row.value =
            text.size() > HeaderValueColumn.start ? text.substr(HeaderValueColumn.start) : std::string();
        if (row.cut) row.value.resize(row.value.size() - 3);
        std::size_t valueCharacters = 0;
        for (const unsigned char c : row.value) valueCharacters += (c & 0xC0) != 0x80 ? 1 : 0;
        if (valueCharacters >= 1024) row.cut = true;
        rows.push_back(row);
    }
    return exitCode == 0 || exitCode == 1 || exitCode == 3;
}

bool IsStringVR(const std::string& vr) {
    static const char* const vrs[] = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT",
                                      "PN", "SH", "ST", "TM", "UC", "UI", "UR", "UT"};
    for (const char* v : vrs)
        if (vr == v) return true;
    return false;
}

// Blanks, line breaks and zero bytes at either end dropped and runs of them inside made one blank.
std::string Normalised(const std::string& text) {
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0') {
            blank = !out.empty();
        } else {
            if (blank) out += ' ';
            blank = false;
            out += c;
        }
    }
    return out;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// Compares one element; an empty result means they agree (or there is nothing to compare). An empty value
// against one that is not is a difference.
std::string Compare(const Row& ours, const Row& theirs) {
    const std::string& vr = theirs.vr;
    if (theirs.value.empty() || vr == "SQ" ||
        (theirs.value[0] == '(' && theirs.value.find("not loaded") != std::string::npos))
        return {};
    if (theirs.value == "(no value available)")
        return ours.value.empty() ? "" : "value where dcmdump has none";
    if (ours.value.empty() && !IsStringVR(vr)) return "no value where dcmdump has one";
    if (ours.value[0] == '[' && ours.value.back() == ']' && !IsStringVR(vr)) return {};

    if (IsStringVR(vr)) {
        if (theirs.value.size() < 2 || theirs.value.front() != '[' || theirs.value.back() != ']') return {};
        const std::string expected = Normalised(theirs.value.substr(1, theirs.value.size() - 2));
        const std::string got = Normalised(ours.value);
        if (ours.cut ? expected.rfind(got, 0) == 0 : got == expected) return {};
        return "text differs";
    }
    if (vr == "AT") {
        std::string expected = theirs.value;
        for (char& c : expected)
            c = c == '\\' ? ',' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (ours.cut ? expected.rfind(ours.value.substr(0, ours.value.rfind(',')), 0) == 0
                     : ours.value == expected)
            return {};
        return "tags differ";
    }
    const bool hex = vr == "OB" || vr == "OW" || vr == "OL" || vr == "OV";
    const bool real = vr == "FL" || vr == "FD" || vr == "OF" || vr == "OD";
    const bool integer = vr == "US" || vr == "SS" || vr == "UL" || vr == "SL" || vr == "UV" || vr == "SV";
    if (!hex && !real && !integer) return {};
    std::vector<std::string> got = Split(ours.value, '\\');
    std::vector<std::string> expected = Split(theirs.value, '\\');
    if (ours.cut && !got.empty()) got.pop_back(); // the last value may be cut
    if (!ours.cut && got.size() != expected.size()) return "value counts differ";
    if (got.size() > expected.size()) return "more values than dcmdump";
    // Integers are compared as bit patterns of their width, so that a dictionary's US where dcmdump chose SS
    // (or the reverse) in implicit data sets does not count.
    const int bits = (vr == "US" || vr == "SS" || vr == "OW")   ? 16
                     : (vr == "OB")                             ? 8
                     : (vr == "UV" || vr == "SV" || vr == "OV") ? 64
                                                                : 32;
    const unsigned long long mask = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    for (std::size_t i = 0; i < got.size(); ++i) {
        char* end = nullptr;
        if (real) {
            const double a = std::strtod(got[i].c_str(), &end);
            const double b = std::strtod(expected[i].c_str(), nullptr);
            if (*end != '\0' ||
                !(std::fabs(a - b) <= 1e-4 * std::max(1.0, std::fabs(b)) || (std::isnan(a) && std::isnan(b))))
                return "value " + std::to_string(i) + " differs";
        } else {
            const bool negative = !got[i].empty() && got[i][0] == '-';
            const unsigned long long a =
                negative ? static_cast<unsigned long long>(std::strtoll(got[i].c_str(), &end, 10))
                         : std::strtoull(got[i].c_str(), &end, 10);
            if (*end != '\0') return "value " + std::to_string(i) + " is no number";
            const bool theirsNegative = !expected[i].empty() && expected[i][0] == '-';
            const unsigned long long b =
                hex ? std::strtoull(expected[i].c_str(), nullptr, 16)
                : theirsNegative
                    ? static_cast<unsigned long long>(std::strtoll(expected[i].c_str(), nullptr, 10))
                    : std::strtoull(expected[i].c_str(), nullptr, 10);
            if ((a & mask) != (b & mask)) return "value " + std::to_string(i) + " differs";
        }
    }
    return {};
}

// Elements that differ on purpose, and why.
bool ExpectedDifference(const std::string& file, std::uint32_t group, std::uint32_t element) {
    // dcmdump +U8 writes the Specific Character Set it converted to (ISO_IR 192).
    if (group == 0x0008 && element == 0x0005) return true;
    // The meta group shown for a deflated file is the new one of its inflated copy.
    if (file == "image_dfl.dcm" && group == 0x0002) return true;
    // A value the file's end cuts short: dcmdump shows the bytes there are and zeros for the rest,
    // orvane-dump no value.
    if (file == "rtplan_truncated.dcm" && group == 0x300A && element == 0x012C) return true;
    return false;
}

// Values that differ on purpose whatever the file, and why.
bool ExpectedValueDifference(const Row& ours, const Row& theirs) {
    // orvane-dump shows no value for an element stored as UN whose tag the data dictionary does not know
    // (a private one): it has no VR to decode it by; dcmdump +uc leaves those as UN too.
    if (ours.value.empty() && theirs.vr == "UN") return true;
    // dcmdump leaves ISO 2022 escape sequences unconverted where its iconv lacks the character set.
    if (theirs.value.find('\x1B') != std::string::npos) return true;
    return false;
}

// Files left out on purpose, and why.
const std::map<std::string, std::string> kLeftOut = {
    {"SC_rgb_jpeg.dcm",
     "its meta group names JPEG Baseline (explicit VR), but its data set is in implicit VR: Orvane reads it "
     "as its bytes show (as pydicom does), dcmdump by the label and stops; the mislabelled twins' test "
     "compares such files with their correctly labelled twins"},
};

struct Totals {
    int files = 0, strings = 0, numbers = 0;
};

// Compares every regular file of a folder whose values both show; names each file left out with the
// reason. A file dcmdump finds damaged is compared on the elements both show.
void CompareFolder(const std::string& folder, Totals& totals, int minimum) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    int compared = 0;
    std::string leftOut, damaged;
    for (const std::filesystem::path& entry : paths) {
        const std::string path = entry.string();
        const std::string name = entry.filename().string();
        if (const auto known = kLeftOut.find(name); known != kLeftOut.end()) {
            leftOut += "  left out " + name + ": " + known->second + "\n";
            continue;
        }
        std::vector<Row> theirs, ours;
        const std::string error = DcmdumpRows(path, theirs);
        const bool read = OrvaneRows(path, ours) && !ours.empty();
        if (theirs.empty() || !read) {
            if (!read && !error.empty())
                leftOut += "  left out " + name + ": neither reads it as DICOM (dcmdump: " + error + ")\n";
            else if (!read)
                ADD_FAILURE() << name << ": dcmdump shows " << theirs.size() << " elements, orvane-dump none";
            else
                leftOut += "  left out " + name + ": dcmdump shows no element (" + error + ")\n";
            continue;
        }
        if (!error.empty())
            damaged += "  " + name + ": dcmdump reports an error (" + error +
                       "); compared on the elements both show\n";
        // The k-th occurrence of a tag at a level in one dump is the k-th in the other.
        std::map<Key, std::vector<const Row*>> byKey;
        for (const Row& row : theirs) byKey[{row.group, row.element, row.level}].push_back(&row);
        std::map<Key, std::size_t> used;
        ++compared;
        for (const Row& row : ours) {
            const Key key{row.group, row.element, row.level};
            auto found = byKey.find(key);
            if (found == byKey.end() || used[key] >= found->second.size()) continue;
            const Row& other = *found->second[used[key]++];
            if (ExpectedDifference(name, row.group, row.element) || ExpectedValueDifference(row, other))
                continue;
            const std::string problem = Compare(row, other);
            if (!problem.empty()) {
                char tag[16];
                std::snprintf(tag, sizeof tag, "(%04X,%04X)", row.group, row.element);
                ADD_FAILURE() << name << " " << tag << " " << other.vr << ": " << problem
                              << "\n  orvane-dump: " << row.value << "\n  dcmdump:     " << other.value;
            } else if (!row.value.empty()) {
                (IsStringVR(other.vr) ? totals.strings : totals.numbers) += 1;
            }
        }
    }
    totals.files += compared;
    std::printf("%s: %d of %zu files compared\n%s%s", folder.c_str(), compared, paths.size(), damaged.c_str(),
                leftOut.c_str());
    EXPECT_GE(compared, minimum) << leftOut;
}

// The fewest files of each corpus compared: every file that both read.
constexpr int kMinimumTestFiles = 66;
constexpr int kMinimumCharsetFiles = 17;

TEST(DumpValuesDifferential, PydicomSampleFiles) {
    if (PydicomTestFiles().empty() || RunCommand("command -v dcmdump").empty())
        GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    Totals totals;
    CompareFolder(PydicomTestFiles(), totals, kMinimumTestFiles);
    CompareFolder(PydicomCharsetFiles(), totals, kMinimumCharsetFiles);
    std::printf("compared %d files: %d string values, %d binary values\n", totals.files, totals.strings,
                totals.numbers);
    EXPECT_GT(totals.strings, 1000);
    EXPECT_GT(totals.numbers, 300);
}

// Each value of a text: its blanks at either end dropped, joined again by backslashes; a person name's empty
// trailing component groups dropped as pydicom drops them.
std::string ValuesTrimmed(const std::string& text, bool personName) {
    std::string joined;
    for (std::string value : Split(text + "\\", '\\')) {
        value = Normalised(value);
        while (personName && !value.empty() && value.back() == '=') value.pop_back();
        joined += value + "\\";
    }
    while (!joined.empty() && joined.back() == '\\') joined.pop_back();
    return joined;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The text values of the top-level data sets of pydicom's character-set samples, as orvane-dump prints
// them, against pydicom's decoding (CharacterSetPeer.py): ISO 2022 sets with IR 6 first among them.
TEST(DumpValuesDifferential, CharacterSetSamplesAsPydicomDecodesThem) {
    const std::string folder = PydicomCharsetFiles();
    if (folder.empty() || !std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "python3-pydicom's character-set samples are not installed";
    std::string command = "/usr/bin/python3 " ORVANE_SOURCE_DIR "/tests/lib/CharacterSetPeer.py";
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".dcm") files.push_back(entry.path().string());
    for (const std::string& file : files) command += " " + Quote(file);
    const std::string peer = RunCommand(command + " 2>/dev/null");
    if (peer.empty()) GTEST_SKIP() << "pydicom is not available";

    std::map<std::string, std::vector<Row>> ours;
    for (const std::string& file : files)
        OrvaneRows(file, ours[std::filesystem::path(file).filename().string()]);
    int compared = 0, escaped = 0;
    std::istringstream lines(peer);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = Split(line, '\t');
        if (fields.size() < 7 || fields[6] != "0") continue;
        const auto key = static_cast<std::uint32_t>(std::stoul(fields[1], nullptr, 16));
        const std::vector<Row>& rows = ours[fields[0]];
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
            return r.level == 0 && (r.group << 16 | r.element) == key;
        });
        if (row == rows.end() || row->cut) continue;
        const bool personName = fields[2] == "PN";
        EXPECT_EQ(ValuesTrimmed(row->value, personName), ValuesTrimmed(FromHex(fields[5]), personName))
            << fields[0] << " " << fields[1];
        ++compared;
        if (FromHex(fields[4]).find('\x1B') != std::string::npos) ++escaped;
    }
    EXPECT_GT(compared, 100);
    EXPECT_GE(escaped, 10); // values with escape sequences, the IR 6 file's among them
}

// orvane-dump --private-names names the private elements of pydicom's samples as dcmdump does: both read
// the same makers' private dictionary (DCMTK's). CT_small.dcm's GEMS elements are most of them.
TEST(DumpValuesDifferential, PrivateNamesAsDcmdumpNamesThem) {
    if (PydicomTestFiles().empty() || RunCommand("command -v dcmdump").empty())
        GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    int named = 0, unnamed = 0, namedInCTSmall = 0;
    for (const auto& entry : std::filesystem::directory_iterator(PydicomTestFiles())) {
        const std::string name = entry.path().filename().string();
        std::vector<Row> theirs, ours;
        if (entry.path().extension() != ".dcm" || !DcmdumpRows(entry.path().string(), theirs).empty() ||
            !OrvaneRows(entry.path().string(), ours, "--private-names"))
            continue;
        std::map<Key, std::vector<const Row*>> byKey;
        for (const Row& row : theirs) byKey[{row.group, row.element, row.level}].push_back(&row);
        std::map<Key, std::size_t> used;
        for (const Row& row : ours) {
            if ((row.group & 1) == 0 || row.element == 0) continue;
            const Key key{row.group, row.element, row.level};
            auto found = byKey.find(key);
            if (found == byKey.end() || used[key] >= found->second.size()) continue;
            const Row& other = *found->second[used[key]++];
            char tag[16];
            std::snprintf(tag, sizeof tag, "(%04X,%04X)", row.group, row.element);
            if (other.name == "Unknown Tag & Data") {
                EXPECT_EQ(row.name, "[private]") << name << " " << tag;
                ++unnamed;
                continue;
            }
            const bool cut = row.name.size() == HeaderNameColumn.width && row.name.ends_with("...");
            // The makers' dictionary writes one name with a blank ("End NumberForBaseline"), dcmdump's
            // copy of it without.
            std::string ours = row.name.substr(0, cut ? row.name.size() - 3 : std::string::npos);
            std::erase(ours, ' ');
            if (cut)
                EXPECT_EQ(other.name.rfind(ours, 0), 0u) << name << " " << tag;
            else
                EXPECT_EQ(ours, other.name) << name << " " << tag;
            ++named;
            if (name == "CT_small.dcm") ++namedInCTSmall;
        }
    }
    std::printf("%d private elements named, %d left [private]\n", named, unnamed);
    EXPECT_GT(named, 300);
    EXPECT_GT(namedInCTSmall, 150);
}

// rtdose_rle.dcm stores every element of its data set as UN: the values go by the data dictionary's VRs, as
// pydicom reads them, and the VR column still says UN.
TEST(DumpValuesDifferential, UNValuesOfRtdoseRle) {
    if (PydicomTestFiles().empty()) GTEST_SKIP() << "python3-pydicom is not installed";
    std::vector<Row> ours;
    ASSERT_TRUE(OrvaneRows(PydicomTestFiles() + "/rtdose_rle.dcm", ours));
    std::map<std::uint32_t, const Row*> byTag;
    for (const Row& row : ours)
        if (row.level == 0) byTag.emplace(row.group << 16 | row.element, &row);
    const struct {
        std::uint32_t tag;
        const char* value;
    } cases[] = {
        {0x00100010, "Lastname^Firstname"}, {0x00080016, "1.2.840.10008.5.1.4.1.1.481.2"},
        {0x00280009, "(3004,000C)"},        {0x00280030, "10.0000000000000\\10.0000000000000"},
        {0x30040002, "RELATIVE"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(byTag.contains(c.tag)) << std::hex << c.tag;
        EXPECT_EQ(Normalised(byTag[c.tag]->value), c.value) << std::hex << c.tag;
        EXPECT_EQ(byTag[c.tag]->vr, "UN") << std::hex << c.tag;
    }
}

} // namespace
