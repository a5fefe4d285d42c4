// Headers as data: orvane-dump --json against pydicom's to_json_dict and dcm2json's tag sets over pydicom's
// samples and their DCMTK twins (HeadersAsDataPeer.py), a table of the JSON value forms, --csv rows against
// pydicom, RFC 4180 quoting, columns by keyword, tag, private creator and item path, the same table from a
// folder on several threads, and the usage errors of both modes.
#include "DicomBuilder.h"
#include "JsonOutput.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every test runs this binary through a shell command line, so callers wrap each path argument
// with Quote before appending it.
const std::string kDump = ORVANE_DUMP_PATH;
const char* const kPython = "/usr/bin/python3";
const std::string kPeer = ORVANE_SOURCE_DIR "/tests/core/HeadersAsDataPeer.py";

// Pastes the arguments after the binary into one command line run in the given folder. The DumpRun
// it returns carries the exit code, stdout and stderr, which the tests check separately.
DumpRun Dump(const std::string& arguments, const TempFolder& folder) {
    return RunWithErrors(kDump + " " + arguments, folder);
}

// Asks the shell's `command -v` whether the program is on PATH, with all output discarded. The
// code is seeded with -1 rather than 0, so it only reads as found when the command reported 0.
bool Available(const std::string& program) {
    int code = -1;
    RunCommand("command -v " + program + " >/dev/null 2>&1", &code);
    return code == 0;
}

// pydicom's samples that are whole (the damaged ones are the value-form table's), its character-set
// samples, and DCMTK twins of a few in implicit, explicit, big endian and deflated transfer syntaxes.
std::vector<std::string> RealFiles(const TempFolder& folder) {
    // Collects the real inputs. It takes pydicom's sample files minus the two damaged ones, then
    // adds up to 20 converted twins: five sources in four transfer syntaxes each.
    std::vector<std::string> files;
    for (const std::string& file : PydicomSampleFiles()) {
        const std::string name = fs::path(file).filename().string();
        // Damaged beyond what pydicom and this reader agree on (a length of 1.2 GB, a file cut inside an
        // item).
        if (name == "SC_rgb_jpeg.dcm" || name == "rtplan_truncated.dcm") continue;
        files.push_back(file);
    }
    const std::string samples = PydicomTestFiles();
    for (const char* source : {"CT_small.dcm", "rtplan.dcm", "reportsi.dcm", "priv_SQ.dcm", "MR_small.dcm"}) {
        for (const char* syntax : {"+ti", "+te", "+tb", "+td"}) {
            // The option minus its "+t" becomes the suffix. For example, "CT_small.dcm" with "+te"
            // gives "CT_small_e.dcm" in the temporary folder, so the twins of one source never
            // collide.
            const std::string twin =
                folder.path() + "/" + fs::path(source).stem().string() + "_" + (syntax + 2) + ".dcm";
            int code = -1;
            RunCommand(std::string("dcmconv ") + syntax + " " + Quote(samples + "/" + source) + " " +
                           Quote(twin) + " 2>&1",
                       &code);
            // A twin joins the list only when dcmconv exited 0. A syntax the installed DCMTK
            // cannot write just drops that twin instead of failing the test.
            if (code == 0) files.push_back(twin);
        }
    }
    return files;
}

// Writes list.txt in the folder, one path per line, the form --files-from reads. Each call
// overwrites the previous list.
std::string WriteList(const TempFolder& folder, const std::vector<std::string>& files) {
    std::string list;
    for (const std::string& file : files) list += file + "\n";
    std::ofstream(folder.path() + "/list.txt") << list;
    return folder.path() + "/list.txt";
}

TEST(HeadersAsData, JsonEqualsPydicomAndDcm2jsonOverRealFiles) {
    if (PydicomTestFiles().empty() || !fs::exists(kPython) || !Available("dcmconv") || !Available("dcm2json"))
        GTEST_SKIP() << "needs python3-pydicom and dcmtk";
    TempFolder folder;
    const std::vector<std::string> files = RealFiles(folder);
    // With fewer than 80 files, the pydicom or DCMTK samples are not all there, and the comparison
    // would prove little.
    ASSERT_GE(files.size(), 80u);
    const std::string list = WriteList(folder, files);
    // Files without preamble that start with no element the reader recognises are refused, a line each.
    int code = -1;
    const std::string json = folder.path() + "/lines.json";
    // The order of the redirections matters. "2>&1" comes first, so stderr goes to the captured
    // stream, and then ">file" sends only the JSON lines to lines.json. The refusal lines can then
    // be counted apart from the data.
    const std::string refused =
        RunCommand(kDump + " --full --json --files-from " + Quote(list) + " 2>&1 >" + Quote(json), &code);
    // Each refused file leaves one ": not recognised: " line. Counting the occurrences (searching
    // again from one past each hit) gives how many JSON lines were written. For example, 85 files
    // with 2 refusals give read = 83.
    std::size_t read = files.size();
    for (std::size_t at = refused.find(": not recognised: "); at != std::string::npos;
         at = refused.find(": not recognised: ", at + 1))
        --read;
    EXPECT_GE(read, files.size() - 3) << refused;
    // The peer reads the JSON lines on stdin and compares each against pydicom, and with
    // --dcm2json against dcm2json's tag set too. Its report must name exactly the count of lines
    // the dump wrote.
    const std::string report = RunCommand(
        std::string(kPython) + " -W ignore " + kPeer + " json --dcm2json < " + Quote(json) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_NE(report.find("checked " + std::to_string(read) + " files"), std::string::npos) << report;
}

TEST(HeadersAsData, CsvRowsArePydicomsOverRealFiles) {
    if (PydicomTestFiles().empty() || !fs::exists(kPython) || !Available("dcmconv"))
        GTEST_SKIP() << "needs python3-pydicom and dcmtk";
    TempFolder folder;
    const std::vector<std::string> files = RealFiles(folder);
    const std::string list = WriteList(folder, files);
    // The columns mix keywords, bare eight-digit tags and item paths with an index. One run thus
    // exercises every way a column can be named against pydicom's values.
    const std::string columns =
        "PatientName,PatientID,StudyDate,Modality,ImageType,Rows,00280011,PixelSpacing,"
        "SliceThickness,ImagePositionPatient,InstanceNumber,BeamSequence[0].BeamName,"
        "ReferencedImageSequence[0].ReferencedSOPInstanceUID,00080016";
    int code = -1;
    // stderr is discarded so that only the CSV text reaches the peer through the pipe. The peer
    // takes the same column list to know what each field should hold.
    const std::string report =
        RunCommand(kDump + " --csv " + columns + " --files-from " + Quote(list) + " 2>/dev/null | " +
                       kPython + " -W ignore " + kPeer + " csv " + columns + " 2>&1",
                   &code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_GE(report.find("checked "), 0u) << report;
}

// A person name of --json as one text, its groups joined by "=".
std::string JoinedGroups(const nlohmann::json& name) {
    std::string joined;
    for (const char* group : {"Alphabetic", "Ideographic", "Phonetic"}) {
        // Every group after the first gets its "=" even when absent, so a lone Phonetic group
        // still lands third. For example, {"Phonetic":"P"} gives "==P".
        if (group != std::string("Alphabetic")) joined += '=';
        if (name.contains(group)) joined += name[group].get<std::string>();
    }
    while (!joined.empty() && joined.back() == '=') joined.pop_back();
    return joined;
}

// --json of every character-set sample of pydicom against pydicom's decoding: person names by their
// groups, the other texts by their strings, in every data set, items too (ISO 2022 sets with IR 6 first,
// katakana, Korean, GB18030, a sequence of its own character set). The top-level person name is the
// one --csv gives, since both decode through one decoder.
TEST(HeadersAsData, JsonOfEveryCharacterSetSampleIsPydicoms) {
    const std::string samples = PydicomCharsetFiles();
    if (samples.empty() || !fs::exists(kPython)) GTEST_SKIP() << "needs python3-pydicom";
    TempFolder folder;
    std::vector<std::string> files;
    // Only .dcm files directly in the folder are taken, with no recursion. Sorting fixes the list
    // order, and the JSON lines and CSV rows follow that order.
    for (const auto& entry : fs::directory_iterator(samples))
        if (entry.path().extension() == ".dcm") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 17u);
    const std::string list = WriteList(folder, files);
    // --full is passed for the JSON run that feeds the peer. An empty stderr further down means
    // every sample was read with neither refusal nor damage.
    const DumpRun json = Dump("--full --json --files-from " + Quote(list), folder);
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.err, "");
    const std::string lines = folder.path() + "/lines.json";
    // The JSON lines go to a file so that the peer can read them on stdin through a shell
    // redirection.
    std::ofstream(lines) << json.out;
    int code = -1;
    const std::string report =
        RunCommand(std::string(kPython) + " -W ignore " + kPeer + " json < " + Quote(lines) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_NE(report.find("checked " + std::to_string(files.size()) + " files"), std::string::npos) << report;

    const DumpRun csv = Dump("--csv PatientName --files-from " + Quote(list), folder);
    std::istringstream rows(csv.out);
    std::string row;
    // The first CSV line is the header. It is consumed here, so each later row pairs with the JSON
    // line of the same file.
    ASSERT_TRUE(std::getline(rows, row));
    std::istringstream records(json.out);
    std::size_t compared = 0;
    // JSON lines and CSV rows are walked in step. The loop ends when either runs out, so the count
    // check after it catches a stream that came up short.
    for (std::string line; std::getline(records, line) && std::getline(rows, row); ++compared) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        const std::string path = record["path"].get<std::string>();
        // compare returns 0 only when the row begins with the record's path followed by a comma,
        // so the field after it is PatientName.
        ASSERT_EQ(row.compare(0, path.size() + 1, path + ","), 0) << row;
        // Rows end in CR LF; the header text's person names keep their empty groups at the end.
        std::string field = row.substr(path.size() + 1);
        if (!field.empty() && field.back() == '\r') field.pop_back();
        while (!field.empty() && field.back() == '=') field.pop_back();
        const nlohmann::json& dataset = record["dataset"];
        // A missing element, or one with no Value, is expected to give an empty CSV field.
        const std::string name = dataset.contains("00100010") && dataset["00100010"].contains("Value")
                                     ? JoinedGroups(dataset["00100010"]["Value"][0])
                                     : std::string();
        EXPECT_EQ(field, name) << path;
    }
    EXPECT_EQ(compared, files.size());
}

// A Part 10 file in explicit VR little endian around the given elements.
DicomBuilder Part10(Encoding encoding = Encoding::ExplicitLittle) {
    // The transfer syntax written into the meta group follows the builder's encoding: implicit VR
    // little endian, explicit VR big endian, or explicit VR little endian for anything else. The
    // reader thus decodes the data set in the same form the builder writes it.
    DicomBuilder b(encoding);
    const char* syntax = encoding == Encoding::ImplicitLittle ? "1.2.840.10008.1.2"
                         : encoding == Encoding::ExplicitBig  ? "1.2.840.10008.1.2.2"
                                                              : "1.2.840.10008.1.2.1";
    b.Preamble().Meta(syntax);
    return b;
}

TEST(HeadersAsData, JsonValueForms) {
    // `expected` is searched as a substring of the output line. exitCode defaults to 0, and only
    // the damaged case sets 3.
    struct Case {
        const char* name;
        Bytes file;
        std::string options;
        std::string expected; // the line, or a piece of it
        int exitCode = 0;
    };
    // The deflated file is assembled by hand. The meta group stays plain, and only the data set
    // built without preamble or meta is deflated and appended after it.
    DicomBuilder deflatedSet;
    deflatedSet.Text(0x0010, 0x0010, "PN", "Deflated^Name");
    DicomBuilder deflatedMeta;
    deflatedMeta.Preamble().Meta("1.2.840.10008.1.2.1.99");
    const Bytes deflatedFile = Concat({deflatedMeta.bytes(), Deflate(deflatedSet.bytes())});

    // Worked forms from the table: DS " 1.50" keeps its digits as 1.50, "-.5" becomes -0.5, and IS
    // "+0012" becomes 12. "A\\B " splits into A, an empty value written as null, and B with its
    // padding dropped. FL bytes 00 00 20 40 are 0x40200000, which is 2.5. SS 0xFFFE is -2. The
    // big-endian OW word 0x0102 comes out as bytes 02 01 ("AgE="). In the last case, the header
    // claims 100 bytes but only "abcd" follows; those four bytes are kept and the exit is 3.
    const Case cases[] = {
        {"PN groups through UTF-8",
         Part10()
             .Text(0x0008, 0x0005, "CS", "ISO_IR 192")
             .Text(0x0010, 0x0010, "PN", "Doe^John=ドウ^ジョン=")
             .bytes(),
         "", R"("00100010":{"vr":"PN","Value":[{"Alphabetic":"Doe^John","Ideographic":"ドウ^ジョン"}]})"},
        {"AT as 8 hexadecimal digits",
         Part10()
             .Element(0x0028, 0x0009, "AT", Concat({Le16(0x0018), Le16(0x1063), Le16(0x0018), Le16(0x1065)}))
             .bytes(),
         "", R"("00280009":{"vr":"AT","Value":["00181063","00181065"]})"},
        {"IS and DS as numbers",
         Part10().Text(0x0018, 0x0050, "DS", " 1.50\\-.5\\1e3").Text(0x0020, 0x0013, "IS", "+0012").bytes(),
         "", R"({"00180050":{"vr":"DS","Value":[1.50,-0.5,1e3]},"00200013":{"vr":"IS","Value":[12]}})"},
        {"invalid numbers stay strings",
         Part10().Text(0x0018, 0x0050, "DS", "1,5\\2").Text(0x0020, 0x0013, "IS", "12A").bytes(), "",
         R"({"00180050":{"vr":"DS","Value":["1,5",2]},"00200013":{"vr":"IS","Value":["12A"]}})"},
        {"empty values and empty values among several",
         Part10().Text(0x0008, 0x0008, "CS", "A\\\\B ").Text(0x0010, 0x0020, "LO", "").bytes(), "",
         R"({"00080008":{"vr":"CS","Value":["A",null,"B"]},"00100020":{"vr":"LO"}})"},
        {"texts escaped, one value with its backslashes",
         Part10().Text(0x0008, 0x4000, "LT", "say \"hi\"\\\r\n\x01").bytes(), "",
         R"({"00084000":{"vr":"LT","Value":["say \"hi\"\\\r\n\u0001"]}})"},
        {"binary numbers",
         Part10()
             .Element(0x0018, 0x1310, "FL", {0, 0, 0x20, 0x40})
             .Element(0x0018, 0x9089, "FD", {0, 0, 0, 0, 0, 0, 0xF8, 0x3F})
             .Element(0x0028, 0x0010, "US", Concat({Le16(512), Le16(7)}))
             .Element(0x0028, 0x0106, "SS", Le16(0xFFFE))
             .bytes(),
         "",
         R"({"00181310":{"vr":"FL","Value":[2.5]},"00189089":{"vr":"FD","Value":[1.5]},"00280010":{"vr":"US","Value":[512,7]},"00280106":{"vr":"SS","Value":[-2]}})"},
        {"UN and OB as InlineBinary",
         Part10()
             .Element(0x0009, 0x0010, "LO", TextBytes("ACME"))
             .Element(0x0009, 0x1001, "UN", {1, 2, 3, 4})
             .Element(0x0009, 0x1002, "OB", {0xFF, 0x00})
             .bytes(),
         "",
         R"({"00090010":{"vr":"LO","Value":["ACME"]},"00091001":{"vr":"UN","InlineBinary":"AQIDBA=="},"00091002":{"vr":"OB","InlineBinary":"/wA="}})"},
        {"--bulk omit keeps the VR alone",
         Part10().Element(0x0009, 0x1001, "UN", {1, 2, 3, 4}).Text(0x0010, 0x0010, "PN", "A").bytes(),
         "--bulk omit", R"({"00091001":{"vr":"UN"},"00100010":{"vr":"PN","Value":[{"Alphabetic":"A"}]}})"},
        {"private elements without VR: creator LO, the rest UN",
         Part10(Encoding::ImplicitLittle)
             .Element(0x0029, 0x0010, "LO", TextBytes("ACME 1.0"))
             .Element(0x0029, 0x1001, "UN", {9, 8})
             .bytes(),
         "", R"({"00290010":{"vr":"LO","Value":["ACME 1.0"]},"00291001":{"vr":"UN","InlineBinary":"CQg="}})"},
        {"big endian words written little endian",
         Part10(Encoding::ExplicitBig)
             .Element(0x0009, 0x1003, "OW", {0x01, 0x02})
             .Element(0x0028, 0x0010, "US", {0x01, 0x02})
             .bytes(),
         "", R"({"00091003":{"vr":"OW","InlineBinary":"AgE="},"00280010":{"vr":"US","Value":[258]}})"},
        {"items as objects",
         Part10()
             .BeginSequence(0x0008, 0x1140)
             .BeginItem()
             .Text(0x0008, 0x1155, "UI", "1.2.3")
             .EndItem()
             .BeginItem()
             .EndItem()
             .EndSequence()
             .Text(0x0010, 0x0010, "PN", "After")
             .bytes(),
         "",
         R"({"00081140":{"vr":"SQ","Value":[{"00081155":{"vr":"UI","Value":["1.2.3"]}},{}]},"00100010":{"vr":"PN","Value":[{"Alphabetic":"After"}]}})"},
        {"the meta group with --meta", Part10().Text(0x0010, 0x0010, "PN", "M").bytes(), "--meta",
         R"("00020010":{"vr":"UI","Value":["1.2.840.10008.1.2.1"]})"},
        {"deflated", deflatedFile, "",
         R"({"00100010":{"vr":"PN","Value":[{"Alphabetic":"Deflated^Name"}]}})"},
        {"damaged: what was read, exit 3",
         Part10().Text(0x0010, 0x0010, "PN", "Cut").Header(0x0011, 0x1001, "OB", 100).Raw("abcd").bytes(), "",
         R"({"00100010":{"vr":"PN","Value":[{"Alphabetic":"Cut"}]},"00111001":{"vr":"OB","InlineBinary":"YWJjZA=="}})",
         3},
    };
    // Each case gets its own folder and file. The dump is given a single path, so its output must
    // be exactly one line ending in a newline.
    for (const Case& c : cases) {
        TempFolder folder;
        const std::string file = folder.Write("case.dcm", c.file);
        const DumpRun run = Dump("--json " + c.options + " " + Quote(file), folder);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.name << "\n" << run.out;
        ASSERT_FALSE(run.out.empty()) << c.name;
        EXPECT_EQ(run.out.back(), '\n') << c.name;
        // One newline in all also shows that the CR and LF inside text values were escaped rather
        // than written raw.
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << c.name;
        if (c.exitCode == 3) {
            EXPECT_NE(run.err.find(": damaged: "), std::string::npos) << c.name;
        }
    }
    if (fs::exists(kPython)) {
        // Every line is JSON a strict reader takes.
        TempFolder folder;
        // cases[5] is the escaped-text case, with quotes, a backslash, CR LF and a control byte.
        // Python's json.loads raises on anything non-strict, so the pipeline's exit code is 0 only
        // if the line parses.
        const std::string file = folder.Write("a.dcm", cases[5].file);
        int code = -1;
        RunCommand(kDump + " --json " + Quote(file) + " | " + kPython +
                       " -c 'import json,sys; json.loads(sys.stdin.read())'",
                   &code);
        EXPECT_EQ(code, 0);
    }
}

// Every control character: C0, DEL and C1 (as UTF-8).
std::vector<char32_t> ControlCharacters() {
    // Collects 65 characters: the 32 C0 controls, DEL, and the 32 C1 controls.
    std::vector<char32_t> characters;
    for (char32_t c = 0; c < 0x20; ++c) characters.push_back(c);
    characters.push_back(0x7F);
    for (char32_t c = 0x80; c < 0xA0; ++c) characters.push_back(c);
    return characters;
}

// Encodes only code points below 0x800: one byte under 0x80, otherwise two bytes. For example,
// 0x85 gives 0xC0|2 = 0xC2, then 0x80|0x05 = 0x85.
std::string Utf8(char32_t c) {
    return c < 0x80 ? std::string(1, static_cast<char>(c))
                    : std::string{static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
}

// A control character comes back from a strict JSON parser as it went in, in a string of the writer and in
// the --json lines of a list: in a file's path and in a text value.
TEST(HeadersAsData, JsonCarriesEveryControlCharacter) {
    TempFolder folder;
    std::string list;
    std::vector<std::pair<std::string, std::string>> expected; // path, value
    for (const char32_t c : ControlCharacters()) {
        const std::string text = "a" + Utf8(c) + "b";
        std::string written;
        // The writer takes UTF-16 text. Parsing its output with nlohmann must give back the same
        // character as UTF-8, so no control character may be dropped or left raw.
        AppendJsonString(written, std::u16string{u'a', static_cast<char16_t>(c), u'b'});
        EXPECT_EQ(nlohmann::json::parse(written, nullptr, false), text)
            << "U+" << std::hex << +c << ": " << written;

        // A listed name holds every byte but a line end and the zero byte.
        const std::string name =
            c == 0 || c == '\n' ? "plain-" + std::to_string(c) + ".dcm" : "name" + Utf8(c) + ".dcm";
        // The ISO_IR 192 character set makes the LT bytes read as UTF-8, so the C1 characters'
        // two-byte forms come back as single characters.
        const std::string path = folder.Write(
            name, Part10().Text(0x0008, 0x0005, "CS", "ISO_IR 192").Text(0x0008, 0x4000, "LT", text).bytes());
        list += path + "\n";
        expected.emplace_back(path, text);
    }
    std::ofstream(folder.path() + "/list.txt") << list;
    const DumpRun run = Dump("--json --files-from " + Quote(folder.path() + "/list.txt"), folder);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    // Output lines come in list order, so each line is paired with the path and value written for
    // it.
    for (const auto& [path, value] : expected) {
        ASSERT_TRUE(std::getline(lines, line)) << path;
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << line;
        EXPECT_EQ(record["path"], path) << line;
        EXPECT_EQ(record["dataset"]["00084000"]["Value"][0], value) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

TEST(HeadersAsData, JsonListLinesHoldPathAndDataSet) {
    TempFolder folder;
    // A name with double quotes checks that the path is escaped as \" inside the JSON string.
    const std::string a = folder.Write("a \"quoted\".dcm", Part10().Text(0x0010, 0x0010, "PN", "A").bytes());
    const std::string text = folder.Write("notes.txt", TextBytes("not DICOM at all, long enough to be read"));
    // The empty line in the list yields neither output nor an error line. stderr holds only the
    // text file's refusal.
    std::ofstream(folder.path() + "/list.txt") << a << "\n\n" << text << "\n";
    const DumpRun run = Dump("--json --files-from " + Quote(folder.path() + "/list.txt"), folder);
    // The unrecognised text file makes the exit code 1, yet the DICOM file's line is still printed
    // in full.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "{\"path\":\"" + folder.path() +
                           "/a \\\"quoted\\\".dcm\",\"dataset\":{\"00100010\":{\"vr\":\"PN\",\"Value\":[{"
                           "\"Alphabetic\":\"A\"}]}}}\n");
    EXPECT_EQ(run.err, text + ": not recognised: No DICOM header detected\n");
}

TEST(HeadersAsData, CsvQuotingColumnsAndTheFolderOnThreads) {
    TempFolder folder;
    fs::create_directories(folder.path() + "/scan/sub");
    // The private creators reserve blocks: "ACME 1.0" at (0029,0010) owns elements 10xx, and
    // "OTHER " at (0029,0011) owns 11xx. So the column 0029{OTHER}10 is (0029,1110) = "other",
    // matched despite the creator's trailing blank.
    const std::string a = folder.Write("scan/a.dcm", Part10()
                                                         .Text(0x0010, 0x0010, "PN", "Doe, John")
                                                         .Text(0x0008, 0x4000, "LT", "say \"hi\"\r\nbye")
                                                         .Text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY ")
                                                         .Element(0x0028, 0x0010, "US", Le16(512))
                                                         .Element(0x0029, 0x0010, "LO", TextBytes("ACME 1.0"))
                                                         .Element(0x0029, 0x0011, "LO", TextBytes("OTHER "))
                                                         .Element(0x0029, 0x1010, "LO", TextBytes("acme"))
                                                         .Element(0x0029, 0x1110, "LO", TextBytes("other"))
                                                         .BeginSequence(0x0008, 0x1140)
                                                         .BeginItem()
                                                         .Text(0x0008, 0x1155, "UI", "1.2.3")
                                                         .EndItem()
                                                         .BeginItem()
                                                         .Text(0x0008, 0x1155, "UI", "4.5.6")
                                                         .EndItem()
                                                         .EndSequence()
                                                         .bytes());
    const std::string b = folder.Write("scan/b.dcm", Part10().Text(0x0010, 0x0020, "LO", "ID2").bytes());
    const std::string c = folder.Write("scan/sub/c.dcm", Part10().Text(0x0010, 0x0010, "PN", "Sub").bytes());
    folder.Write("scan/readme.txt", TextBytes("not DICOM, skipped by the walk"));
    const std::string columns = "PatientName,00100020,ImageType,Rows,0029{OTHER}10,0029{ACME 1.0}10,"
                                "ReferencedImageSequence[1].ReferencedSOPInstanceUID,ReferencedImageSequence."
                                "ReferencedSOPInstanceUID,00084000";
    const std::string header = "path," + columns + "\r\n";
    // Expected fields: "Doe, John" is quoted for its comma. The LT has its quotes doubled and CR
    // LF shown as \r\n, and is quoted. Index [1] picks the second item (4.5.6), while the path
    // without an index gives the first (1.2.3). Row b holds only ID2 among nine empty-or-not
    // fields.
    const std::string rows =
        a + ",\"Doe, John\",,ORIGINAL\\PRIMARY,512,other,acme,4.5.6,1.2.3,\"say \"\"hi\"\"\\r\\nbye\"\r\n" +
        b + ",,ID2,,,,,,,\r\n" + c + ",Sub,,,,,,,,\r\n";
    const DumpRun files =
        Dump("--csv " + Quote(columns) + " " + Quote(a) + " " + Quote(b) + " " + Quote(c), folder);
    EXPECT_EQ(files.exitCode, 0) << files.err;
    EXPECT_EQ(files.out, header + rows);
    // The folder walk must give the same bytes with one thread and with three. Rows therefore keep
    // a fixed order whatever the threading, and readme.txt is passed over without changing the
    // exit code.
    for (const char* threads : {"1", "3"}) {
        const DumpRun walk = Dump("--csv " + Quote(columns) + " -f " + Quote(folder.path() + "/scan") +
                                      " -s --threads " + threads,
                                  folder);
        EXPECT_EQ(walk.exitCode, 0) << walk.err;
        EXPECT_EQ(walk.out, header + rows) << threads;
    }
    // Nothing is written into the folder, and a list from stdin reads the same.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path() + "/scan"), fs::directory_iterator()), 4);
    std::ofstream(folder.path() + "/list.txt") << a << "\n" << b << "\n" << c << "\n";
    // "--files-from -" reads the list from stdin, here redirected from the same three paths.
    const DumpRun listed =
        Dump("--csv " + Quote(columns) + " --files-from - < " + Quote(folder.path() + "/list.txt"), folder);
    EXPECT_EQ(listed.out, header + rows);
}

TEST(HeadersAsData, UsageErrors) {
    TempFolder folder;
    const std::string file = folder.Write("a.dcm", Part10().Text(0x0010, 0x0010, "PN", "A").bytes());
    // Each entry is a bad column spec or a clash between options. The file path is appended to
    // each, so the error comes from the options alone.
    const char* const usages[] = {
        "--csv NoSuchKeyword",
        "--csv 0029{}10",
        "--csv 0010{X}10",
        "--csv PatientName[x]",
        "--json -f .",
        "--json --threads 2",
        "--bulk keep --json",
        "--meta",
        "--bulk omit",
        "--files-from list.txt",
        "--json --table",
        "--csv PatientID --json",
        "--csv PatientID --files-from list.txt -f .",
        "--csv PatientID -s",
        "--json --out x.json",
        "--csv",
    };
    for (const char* usage : usages) {
        const DumpRun run = Dump(std::string(usage) + " " + Quote(file), folder);
        // Every usage error exits with 2, writes nothing to stdout, and points to --help on
        // stderr.
        EXPECT_EQ(run.exitCode, 2) << usage << "\n" << run.out;
        EXPECT_TRUE(run.out.empty()) << usage;
        EXPECT_NE(run.err.find("(see orvane-dump --help)"), std::string::npos) << usage << run.err;
    }
}

} // namespace

namespace {

// orvane-index on a local cluster of two workers: its parts, in their order and without their header lines,
// hold the rows of one orvane-dump --csv over the same folder, and each part starts with the header line.
TEST(HeadersAsData, IndexOnTwoWorkersGivesTheRowsOfOneRun) {
    int code = -1;
    // orvane-index needs Python's distributed module. Its import exit code, together with
    // pydicom's samples, decides whether the test runs.
    RunCommand(std::string(kPython) + " -c 'import distributed' 2>/dev/null", &code);
    if (PydicomTestFiles().empty() || code != 0)
        GTEST_SKIP() << "needs python3-distributed and python3-pydicom";
    TempFolder folder;
    const std::string archive = folder.path() + "/archive";
    fs::create_directories(archive + "/sub/deeper");
    const std::vector<std::string> samples = PydicomSampleFiles();
    // At most 40 samples are copied, spread round robin by i % 3 over three depths, so the walk
    // has to recurse to find them all.
    for (std::size_t i = 0; i < samples.size() && i < 40; ++i) {
        const std::string where = i % 3 == 0 ? "/" : i % 3 == 1 ? "/sub/" : "/sub/deeper/";
        fs::copy_file(samples[i], archive + where + fs::path(samples[i]).filename().string());
    }
    folder.Write("archive/notes.txt", TextBytes("not DICOM, passed over"));
    const std::string columns = "PatientName,PatientID,Modality,Rows,00280011";
    DumpRun one = Dump("--csv " + columns + " -f " + Quote(archive) + " -s", folder);
    ASSERT_EQ(one.out.substr(0, 5), "path,");
    // The header is everything up to and including the first CR LF of the single run. Each part
    // file must start with exactly this text.
    const std::string header = one.out.substr(0, one.out.find("\r\n") + 2);

    const std::string out = folder.path() + "/index";
    const std::string errors = folder.path() + "/index-stderr.txt";
    const std::string summary =
        RunCommand(std::string(kPython) + " " ORVANE_SOURCE_DIR "/app/index/orvane-index --columns " +
                       columns + " --out " + Quote(out) + " --workers 2 --partitions 5 --dump " +
                       Quote(kDump) + " " + Quote(archive) + " 2>" + Quote(errors),
                   &code);
    const std::string indexErrors = ReadAll(errors);
    // If the cluster cannot start in this environment, the test is skipped rather than failed.
    if (indexErrors.find("the cluster cannot start") != std::string::npos)
        GTEST_SKIP() << "no local cluster in this sandbox: " << indexErrors;
    EXPECT_EQ(code, one.exitCode) << indexErrors;
    std::string rows;
    // The five parts are read in name order, part-00000.csv to part-00004.csv. With headers
    // removed and joined, they must equal the single run's rows in the same order.
    for (int part = 0; part < 5; ++part) {
        char name[32];
        std::snprintf(name, sizeof name, "/part-%05d.csv", part);
        const std::string text = ReadAll(out + name);
        ASSERT_EQ(text.substr(0, header.size()), header) << name;
        rows += text.substr(header.size());
    }
    EXPECT_FALSE(fs::exists(out + "/part-00005.csv"));
    EXPECT_EQ(header + rows, one.out);
    // CR and LF inside values are escaped, so each row holds one '\n' and the newline count is the
    // row count. For example, 40 copies plus notes.txt with 38 rows gives 3 files not DICOM.
    const int rowCount = static_cast<int>(std::count(rows.begin(), rows.end(), '\n'));
    const int notDICOM = static_cast<int>(std::min<std::size_t>(samples.size(), 40)) + 1 - rowCount;
    EXPECT_NE(summary.find(std::to_string(rowCount) + " rows, " + std::to_string(notDICOM) +
                           " files not DICOM, 0 files refused"),
              std::string::npos)
        << summary;
}

} // namespace

namespace {

// A text too long to decode whole (over 16 MiB) is written a piece at a time: the same value, its
// backslashes and its inner blanks kept, its padding dropped.
TEST(HeadersAsData, JsonLongTextInPieces) {
    TempFolder folder;
    // Each run of letters is 9 << 20 = 9437184 bytes, making the value just over 18 MiB, past the
    // 16 MiB that is decoded whole. The piecewise path must keep the two inner blanks and the
    // backslash, and drop only the three trailing blanks.
    const std::string text = std::string(9 << 20, 'a') + "  \\" + std::string(9 << 20, 'b') + "   ";
    const std::string file = folder.Write("long.dcm", Part10().Text(0x0040, 0xA160, "UT", text).bytes());
    const DumpRun run = Dump("--json " + Quote(file), folder);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // UT holds one value, so the backslash is not a separator. In JSON it is only escaped as "\\".
    const std::string expected = R"({"0040A160":{"vr":"UT","Value":[")" + std::string(9 << 20, 'a') +
                                 "  \\\\" + std::string(9 << 20, 'b') + "\"]}}\n";
    // Sizes are compared first and equality is then tested as a bool. A mismatch thus does not
    // print two 18 MiB strings.
    EXPECT_EQ(run.out.size(), expected.size());
    EXPECT_TRUE(run.out == expected);
}

} // namespace

namespace {

// A --csv field is the whole value (the header text cuts long ones for the screen), control characters in
// values and paths are shown as the console escapes, and --csv-safe marks what a spreadsheet would run.
TEST(HeadersAsData, CsvFieldsAreWholeAndShowNoControlCharacters) {
    TempFolder folder;
    const std::string longName(4094, 'n');
    const std::string longText = std::string(3000, 't') + "\\end";
    Bytes numbers;
    std::string numberList;
    // This builds 1000 US values 0 to 999 and their expected field "0\1\...\999". The CSV field
    // must hold all of them, not a screen-length cut.
    for (std::uint16_t n = 0; n < 1000; ++n) {
        numbers = Concat({numbers, Le16(n)});
        numberList += (n > 0 ? "\\" : "") + std::to_string(n);
    }
    const std::string file = folder.Write("esc\x1B[2J.dcm", Part10()
                                                                .Text(0x0008, 0x0080, "LO", longName)
                                                                .Text(0x0008, 0x0090, "PN", "=HYPERLINK(1)")
                                                                .Text(0x0008, 0x1030, "LO", "+1")
                                                                .Text(0x0010, 0x0010, "PN", "-2^x")
                                                                .Text(0x0010, 0x0020, "LO", "@cmd")
                                                                .Text(0x0010, 0x4000, "LT", "\x1B[2Jclear")
                                                                .Element(0x0028, 0x0010, "US", numbers)
                                                                .Text(0x0040, 0xA160, "UT", longText)
                                                                .bytes());
    const std::string columns = "InstitutionName,ReferringPhysicianName,StudyDescription,PatientName,"
                                "PatientID,PatientComments,TextValue,Rows";
    const std::string path = folder.path() + "/esc\\x1B[2J.dcm";
    const std::string header = "path," + columns + "\r\n";
    struct Case {
        const char* option;
        std::string row;
    };
    // Without the option, values starting with =, + or - and @ appear as they are. With
    // --csv-safe, each gets a leading apostrophe. In both, the ESC in PatientComments is shown as
    // its escape.
    const Case cases[] = {
        {"", path + "," + longName + ",=HYPERLINK(1),+1,-2^x,@cmd,\\x1B[2Jclear," + longText + "," +
                 numberList + "\r\n"},
        {"--csv-safe ", path + "," + longName + ",'=HYPERLINK(1),'+1,'-2^x,'@cmd,\\x1B[2Jclear," + longText +
                            "," + numberList + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const DumpRun run =
            Dump(c.option + std::string("--csv ") + Quote(columns) + " " + Quote(file), folder);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(run.out == header + c.row) << run.out.substr(0, 300);
    }
    // An empty column name anywhere makes a usage error with exit 2 and no output. This covers an
    // empty name between commas, a trailing or leading comma, and an item path ending in a dot.
    for (const char* empty :
         {"PatientName,,StudyDate", "PatientName,", ",PatientName", "ReferencedImageSequence."}) {
        const DumpRun run = Dump(std::string("--csv ") + Quote(empty) + " " + Quote(file), folder);
        EXPECT_EQ(run.exitCode, 2) << empty;
        EXPECT_EQ(run.out, "") << empty;
    }
}

// Standard base64 with '=' padding. Each three input bytes become four characters. For example,
// "ab" makes n = 0x616200, giving 'Y', 'W', 'I' and one '='.
std::string Base64(const std::string& bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
        out += table[n >> 18];
        out += table[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[n & 63] : '=';
    }
    return out;
}

// Every printed path names its file: names that are not UTF-8 keep their bytes ("path_bytes" in JSON, the
// escapes in CSV, a backslash doubled so that a name holding "\xFE" itself stays apart), and lists come
// separated by line ends (LF or CR LF) or by zero bytes.
TEST(HeadersAsData, PathsThatAreNotUtf8NameTheirFiles) {
    TempFolder folder;
    const Bytes bytes = Part10().Text(0x0010, 0x0020, "LO", "ID").bytes();
    // Two names carry a byte that is not UTF-8 (FE and FF). A third carries the four characters
    // \xFE, so the escaping must keep the first and third apart.
    const std::string fe = folder.Write("bad\xFE.dcm", bytes);
    const std::string ff = folder.Write("bad\xFF.dcm", bytes);
    const std::string literal = folder.Write("bad\\xFE.dcm", bytes);
    const std::string dir = folder.path();
    const std::string dataset = R"("dataset":{"00100020":{"vr":"LO","Value":["ID"]}}})";
    // In JSON, each invalid byte shows as U+FFFD (EF BF BD), so both bad names look alike in
    // "path". Only "path_bytes", the base64 of the whole raw path, tells them apart. The valid
    // literal name has no path_bytes, and its backslash is doubled by JSON escaping.
    const std::string json = R"({"path":")" + dir + "/bad\xEF\xBF\xBD.dcm\",\"path_bytes\":\"" + Base64(fe) +
                             "\"," + dataset + "\n" + R"({"path":")" + dir +
                             "/bad\xEF\xBF\xBD.dcm\",\"path_bytes\":\"" + Base64(ff) + "\"," + dataset +
                             "\n" + R"({"path":")" + dir + R"(/bad\\xFE.dcm",)" + dataset + "\n";
    // In CSV, the bytes appear as \xFE and \xFF, and the literal name's backslash is doubled to
    // "\\xFE". The three fields therefore differ.
    const std::string csv = "path,PatientID\r\n" + dir + "/bad\\xFE.dcm,ID\r\n" + dir +
                            "/bad\\xFF.dcm,ID\r\n" + dir + "/bad\\\\xFE.dcm,ID\r\n";
    // The same three paths are listed with LF, CR LF and zero-byte separators. Every form must
    // give identical output.
    std::ofstream(dir + "/lf.txt") << fe << "\n" << ff << "\n" << literal << "\n";
    std::ofstream(dir + "/crlf.txt") << fe << "\r\n" << ff << "\r\n" << literal << "\r\n";
    std::ofstream(dir + "/zero.txt") << fe << '\0' << ff << '\0' << literal << '\0';
    const std::string lists[] = {
        "--files-from " + Quote(dir + "/lf.txt"), "--files-from " + Quote(dir + "/crlf.txt"),
        "--files-from0 " + Quote(dir + "/zero.txt"), "-0 --files-from - < " + Quote(dir + "/zero.txt")};
    for (const std::string& list : lists) {
        SCOPED_TRACE(list);
        const DumpRun asJson = Dump("--json " + list, folder);
        EXPECT_EQ(asJson.exitCode, 0) << asJson.err;
        EXPECT_EQ(asJson.out, json);
        const DumpRun asCsv = Dump("--csv PatientID " + list, folder);
        EXPECT_EQ(asCsv.exitCode, 0) << asCsv.err;
        EXPECT_EQ(asCsv.out, csv);
    }
    // -0 is a usage error without a list to read, both with --json and alone.
    EXPECT_EQ(Dump("--json -0 " + Quote(fe), folder).exitCode, 2);
    EXPECT_EQ(Dump("-0 " + Quote(fe), folder).exitCode, 2);
}

} // namespace

namespace {

// Each JSON value is whole, or what it lost is a damage line with exit 3: numbers of a value whose length is
// no whole number of them, person names of more than three groups, a second element of a tag in one data
// set (with its items). -0.0 keeps its sign where JSON readers read it ("-0" is their integer 0).
TEST(HeadersAsData, JsonValuesAreWholeOrTheirLossIsDamage) {
    struct Case {
        const char* name;
        Bytes file;
        std::string expected; // the data set
        // `damage` is empty for a case that must read cleanly with exit 0 and an empty stderr.
        std::string damage;   // the damage line's text after "damaged: element (GGGG,EEEE) at offset N: "
    };
    const Case cases[] = {
        {"US of 1 byte", Part10().Element(0x0028, 0x0010, "US", {7}, false).bytes(),
         R"({"00280010":{"vr":"US"}})",
         "its value of 1 bytes is not a whole number of 2-byte values: the last 1 bytes are left out"},
        {"AT of 2 bytes", Part10().Element(0x0028, 0x0009, "AT", Le16(0x0018)).bytes(),
         R"({"00280009":{"vr":"AT"}})",
         "its value of 2 bytes is not a whole number of 4-byte values: the last 2 bytes are left out"},
        {"FD of 12 bytes",
         Part10().Element(0x0018, 0x9089, "FD", {0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 1, 2, 3, 4}).bytes(),
         R"({"00189089":{"vr":"FD","Value":[1.5]}})",
         "its value of 12 bytes is not a whole number of 8-byte values: the last 4 bytes are left out"},
        {"PN of four groups", Part10().Text(0x0010, 0x0010, "PN", "A=B=C=D").bytes(),
         R"({"00100010":{"vr":"PN","Value":[{"Alphabetic":"A","Ideographic":"B","Phonetic":"C"}]}})",
         "a person name of 4 component groups: those after the third are left out"},
        {"a tag twice, the second a sequence",
         Part10()
             .Text(0x0010, 0x0010, "PN", "First")
             .BeginSequence(0x0010, 0x0010)
             .BeginItem()
             .Text(0x0008, 0x1155, "UI", "1.2.3")
             .EndItem()
             .EndSequence()
             .Text(0x0010, 0x0020, "LO", "ID")
             .bytes(),
         R"({"00100010":{"vr":"PN","Value":[{"Alphabetic":"First"}]},"00100020":{"vr":"LO","Value":["ID"]}})",
         "a second element of its tag in the same data set is left out"},
        {"-0.0 keeps its sign",
         Part10()
             .Element(0x0018, 0x1310, "FL", {0, 0, 0, 0x80})
             .Element(0x0018, 0x9089, "FD", {0, 0, 0, 0, 0, 0, 0, 0x80})
             .bytes(),
         R"({"00181310":{"vr":"FL","Value":[-0.0]},"00189089":{"vr":"FD","Value":[-0.0]}})", ""},
    };
    // Each case checks the exact data set line. A damaged case must give exit 3 and exactly one
    // stderr line, naming the file and ending in the expected text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string file = folder.Write("case.dcm", c.file);
        const DumpRun run = Dump("--json " + Quote(file), folder);
        EXPECT_EQ(run.out, c.expected + "\n");
        EXPECT_EQ(run.exitCode, c.damage.empty() ? 0 : 3) << run.err;
        if (c.damage.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_NE(run.err.find(file + ": damaged: element ("), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.damage + "\n"), std::string::npos) << run.err;
        }
    }
}

// A text longer than is decoded whole is read in pieces: no UTF-8 character is split where a piece ends.
TEST(HeadersAsData, JsonLongUtf8TextKeepsItsCharacters) {
    // 17 << 20 = 17825792 bytes divided by 3 gives 5941930 characters of three bytes each, over
    // the 16 MiB decoded whole. 16777216 is not a multiple of 3, so a cut at that byte count would
    // fall inside a character, and there is no blank to cut at instead.
    TempFolder folder;
    std::string text;
    for (int i = 0; i < (17 << 20) / 3; ++i) text += "\xE6\x97\xA5"; // U+65E5, three bytes, no blank
    const std::string file = folder.Write(
        "long.dcm",
        Part10().Text(0x0008, 0x0005, "CS", "ISO_IR 192").Text(0x0040, 0xA160, "UT", text).bytes());
    const DumpRun run = Dump("--json " + Quote(file), folder);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string expected =
        R"({"00080005":{"vr":"CS","Value":["ISO_IR 192"]},"0040A160":{"vr":"UT","Value":[")" + text +
        "\"]}}\n";
    // As with the ASCII case, sizes are compared first and equality is tested as a bool to keep a
    // failure message short.
    EXPECT_EQ(run.out.size(), expected.size());
    EXPECT_TRUE(run.out == expected);
}

} // namespace
