// The batch folder scan: output names, the walk (wildcard, sub-folders, hidden entries, link loops), the
// header text files written, the problems reported, and orvane-dump's batch mode.
#include "BatchScan.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

Bytes DicomFile(const std::string& patient) {
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", patient);
    return file.bytes();
}

std::set<std::string> FileNames(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A scan folder: DICOM files in two sub-folders under one name, a text file, a hidden file, a hidden folder
// and a link back to the top.
struct Tree {
    TempFolder temp;
    std::string in = temp.path() + "/in";
    std::string out = temp.path() + "/out";
    Tree() {
        temp.Write("in/a.dcm", DicomFile("A"));
        temp.Write("in/B.dcm", DicomFile("B"));
        temp.Write("in/.hidden.dcm", DicomFile("HIDDEN"));
        temp.Write("in/notes.txt",
                   TextBytes("not a DICOM file, just a note that is long enough to be tested"));
        temp.Write("in/sub1/img.dcm", DicomFile("ONE"));
        temp.Write("in/sub2/img.dcm", DicomFile("TWO"));
        temp.Write("in/.git/x.dcm", DicomFile("GIT"));
        fs::create_directory_symlink("..", in + "/sub1/loop");
        fs::create_directories(out);
    }
};

struct RunResult {
    std::uint32_t seen = 0, found = 0, written = 0, notDICOM = 0;
    std::vector<BatchProblem> problems;
};

RunResult RunBatch(const BatchSettings& settings) {
    BatchScan batch(settings, EmbeddedDictionary());
    EXPECT_TRUE(batch.Start()) << TextToUtf8(batch.Error());
    RunResult result;
    while (batch.Step())
        result.problems.insert(result.problems.end(), batch.StepProblems().begin(),
                               batch.StepProblems().end());
    EXPECT_EQ(batch.ProblemCount(), result.problems.size());
    EXPECT_EQ(batch.Failed(), !result.problems.empty());
    result.seen = batch.FilesSeen();
    result.found = batch.DICOMFound();
    result.written = batch.HeadersWritten();
    result.notDICOM = batch.NotDICOMFiles();
    return result;
}

TEST(BatchScan, OutputNames) {
    struct Case {
        const char16_t* output;
        const char16_t* source;
        std::uint32_t number;
        const char* expected;
    };
    const Case cases[] = {
        {u"/out", u"/in/ct/img.dcm", 3, "/out/img.dcm.000003.txt"},
        {u"/out/", u"/in/ct/img.dcm", 3, "/out/img.dcm.000003.txt"},
        {u"", u"/in/img.dcm", 1, "/in/img.dcm.000001.txt"},
        {u"/out", u"", 7, "DICOMheader000007.txt"},
        {u"/out", u"/in/x", 1234567, "/out/x.1234567.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextToUtf8(BatchOutputName(c.output, c.source, c.number)), c.expected);
}

TEST(BatchScan, WalksSubFoldersAndNumbersTheFilesFound) {
    Tree tree;
    BatchSettings settings;
    settings.scanFolder = TextFromUtf8(tree.in);
    settings.outputFolder = TextFromUtf8(tree.out);
    settings.subFolders = true;
    const RunResult result = RunBatch(settings);
    // Hidden files are tested and hidden folders entered as any other, the link back to the top is not
    // followed.
    EXPECT_EQ(result.seen, 7u);
    EXPECT_EQ(result.found, 6u);
    EXPECT_EQ(result.notDICOM, 1u);
    EXPECT_EQ(result.written, 6u);
    EXPECT_TRUE(result.problems.empty());
    EXPECT_EQ(FileNames(tree.out),
              (std::set<std::string>{".hidden.dcm.000001.txt", "a.dcm.000002.txt", "B.dcm.000003.txt",
                                     "x.dcm.000004.txt", "img.dcm.000005.txt", "img.dcm.000006.txt"}));
    const std::string second = ReadUtf16File(tree.out + "/img.dcm.000006.txt");
    EXPECT_EQ(second.find("Orvane"), 0u);
    EXPECT_NE(second.find("\r\nDICOM file: '" + tree.in + "/sub2/img.dcm'\r\n\r\n    TAG"),
              std::string::npos);
    EXPECT_NE(second.find("Patient's Name                             TWO \r\n"), std::string::npos);
    EXPECT_EQ(second.substr(second.size() - 2), "\r\n");
}

TEST(BatchScan, WildcardAndNoOutputFolder) {
    Tree tree;
    BatchSettings settings;
    settings.scanFolder = TextFromUtf8(tree.in);
    settings.wildcard = u"A*"; // any case
    RunResult result = RunBatch(settings);
    EXPECT_EQ(result.seen, 1u);
    EXPECT_EQ(result.written, 1u);
    // Without output folder each header text file goes next to its source.
    EXPECT_TRUE(fs::exists(tree.in + "/a.dcm.000001.txt"));

    settings.wildcard = u"img.*";
    settings.subFolders = true; // every sub-folder is entered, whatever its name
    result = RunBatch(settings);
    EXPECT_EQ(result.written, 2u);
    EXPECT_TRUE(fs::exists(tree.in + "/sub1/img.dcm.000001.txt"));
    EXPECT_TRUE(fs::exists(tree.in + "/sub2/img.dcm.000002.txt"));
}

TEST(BatchScan, ProblemsAreReportedAndTheBatchGoesOn) {
    TempFolder temp;
    const std::string in = temp.path() + "/in", out = temp.path() + "/out";
    temp.Write("in/a.dcm", DicomFile("A"));
    // Recognised as DICOM, yet holding no element: it keeps its number, gets no header text file.
    DicomBuilder empty;
    empty.Preamble();
    temp.Write("in/b.dcm", empty.bytes());
    temp.Write("in/c.dcm", DicomFile("C"));
    temp.Write("in/d.dcm", DicomFile("D"));
    fs::create_symlink(in + "/missing.dcm", in + "/broken.dcm");
    fs::create_directories(out + "/c.dcm.000003.txt"); // a folder where the header text file should go
    BatchSettings settings;
    settings.scanFolder = TextFromUtf8(in);
    settings.outputFolder = TextFromUtf8(out);
    const RunResult result = RunBatch(settings);
    EXPECT_EQ(result.found, 4u);
    EXPECT_EQ(result.written, 2u);
    ASSERT_EQ(result.problems.size(), 3u);
    EXPECT_EQ(TextToUtf8(result.problems[0].path), in + "/b.dcm");
    EXPECT_EQ(TextToUtf8(result.problems[0].reason), "no element could be read");
    EXPECT_EQ(TextToUtf8(result.problems[1].path), in + "/broken.dcm");
    EXPECT_EQ(TextToUtf8(result.problems[1].reason).rfind("cannot be read", 0), 0u);
    EXPECT_EQ(TextToUtf8(result.problems[2].path), in + "/c.dcm");
    EXPECT_EQ(TextToUtf8(result.problems[2].reason).rfind("cannot write '" + out + "/c.dcm.000003.txt'", 0),
              0u);
    EXPECT_TRUE(fs::exists(out + "/d.dcm.000004.txt"));
}

// Several threads must give exactly what one gives: the same numbered files with the same bytes, the same
// problems in the same order, the same counts. 2,000 files in 20 folders (the same names in each), among
// them damaged ones, files that are no DICOM, empty ones, and large headers that take a thread much longer
// than their neighbours, so that files finish out of order.
TEST(BatchScan, ThreadsWriteWhatOneThreadWrites) {
    TempFolder temp;
    const std::string in = temp.path() + "/in";
    DicomBuilder empty;
    empty.Preamble();
    const Bytes large = LargeHeader(3000);
    for (int n = 0; n < 2000; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "in/series%02d/IM%03d.dcm", n / 100, n % 100);
        Bytes bytes = DicomFile("P" + std::to_string(n));
        if (n % 97 == 5) bytes = large;
        if (n % 31 == 7) bytes.resize(bytes.size() - 3); // the last value runs past the end
        if (n % 43 == 9)
            bytes = TextBytes("not DICOM, a text that is long enough to be tested " + std::to_string(n));
        if (n % 211 == 1) bytes = empty.bytes();
        temp.Write(name, bytes);
    }
    // Files no one can read, root included: a link to itself and a link to nothing.
    fs::create_symlink("IM050.dcm.loop", in + "/series03/IM050.dcm.loop");
    fs::create_symlink(in + "/missing.dcm", in + "/series17/IM050.dcm.gone");

    std::vector<RunResult> results;
    for (unsigned threads : {1u, 4u}) {
        const std::string out = temp.path() + "/out" + std::to_string(threads);
        fs::create_directories(out);
        BatchSettings settings;
        settings.scanFolder = TextFromUtf8(in);
        settings.outputFolder = TextFromUtf8(out);
        settings.subFolders = true;
        settings.threads = threads;
        results.push_back(RunBatch(settings));
    }
    const RunResult& one = results[0];
    const RunResult& four = results[1];
    EXPECT_EQ(one.seen, 2002u);
    for (const char* link : {"/series03/IM050.dcm.loop", "/series17/IM050.dcm.gone"}) {
        const auto named = std::find_if(one.problems.begin(), one.problems.end(), [&](const auto& problem) {
            return TextToUtf8(problem.path) == in + link;
        });
        ASSERT_NE(named, one.problems.end()) << link;
        EXPECT_EQ(TextToUtf8(named->reason).rfind("cannot be read", 0), 0u) << link;
    }
    EXPECT_GT(one.found, 1900u);
    EXPECT_GT(one.written, 1850u);
    EXPECT_EQ(four.seen, one.seen);
    EXPECT_EQ(four.found, one.found);
    EXPECT_EQ(four.written, one.written);
    ASSERT_EQ(four.problems.size(), one.problems.size());
    EXPECT_GT(one.problems.size(), 60u);
    for (std::size_t i = 0; i < one.problems.size(); ++i) {
        EXPECT_EQ(four.problems[i].path, one.problems[i].path) << i;
        EXPECT_EQ(four.problems[i].reason, one.problems[i].reason) << i;
        EXPECT_EQ(four.problems[i].damage, one.problems[i].damage) << i;
    }
    const std::set<std::string> names = FileNames(temp.path() + "/out1");
    EXPECT_EQ(names.size(), one.written);
    EXPECT_EQ(FileNames(temp.path() + "/out4"), names);
    for (const std::string& name : names)
        ASSERT_EQ(ReadAll(temp.path() + "/out4/" + name), ReadAll(temp.path() + "/out1/" + name)) << name;
}

// Every check is made, whatever failed before it (the window reports both folders), and the first fault
// follows the order scan folder, output folder, wildcard.
TEST(BatchScan, CheckBatchSettingsMakesEveryCheck) {
    Tree tree;
    const std::string file = tree.in + "/a.dcm";
    struct Case {
        std::string scan, output;
        std::u16string wildcard;
        bool scanFound, outputFound, wildcardValid;
        BatchSettingsFault first;
    };
    const Case cases[] = {
        {tree.in, tree.out, u"*.dcm", true, true, true, BatchSettingsFault::None},
        {tree.in, "", u"*.*", true, true, true, BatchSettingsFault::None},
        {"", "", u"*.*", false, true, true, BatchSettingsFault::ScanFolder},
        {file, "", u"*.*", false, true, true, BatchSettingsFault::ScanFolder},
        {tree.in, file, u"*.*", true, false, true, BatchSettingsFault::OutputFolder},
        {tree.in, tree.out + "/none", u"", true, false, false, BatchSettingsFault::OutputFolder},
        {tree.in, tree.out, u"sub1/*", true, true, false, BatchSettingsFault::Wildcard},
        {tree.in + "/none", tree.out + "/none", u"", false, false, false, BatchSettingsFault::ScanFolder},
    };
    for (const Case& c : cases) {
        const BatchSettingsCheck check = CheckBatchSettings({.scanFolder = TextFromUtf8(c.scan),
                                                             .outputFolder = TextFromUtf8(c.output),
                                                             .wildcard = c.wildcard});
        EXPECT_EQ(check.scanFolderFound, c.scanFound) << c.scan;
        EXPECT_EQ(check.outputFolderFound, c.outputFound) << c.output;
        EXPECT_EQ(check.wildcardValid, c.wildcardValid) << TextToUtf8(c.wildcard);
        EXPECT_EQ(check.FirstFault(), c.first) << c.scan << " " << c.output;
    }
}

TEST(BatchScan, FoldersAreCheckedFirstAndAStopEndsTheWalk) {
    Tree tree;
    struct Case {
        std::string scan, output;
        std::u16string wildcard;
        const char* error;
    };
    const Case cases[] = {
        {tree.in + "/none", "", u"*.*", "Invalid scan folder: Cannot open folder '"},
        {tree.in, tree.out + "/none", u"*.*", "Invalid output folder: Cannot open folder '"},
        {tree.in, "", u"../*", "Invalid wildcard"},
        {tree.in, "", u"", "Invalid wildcard"},
    };
    for (const Case& c : cases) {
        BatchSettings settings;
        settings.scanFolder = TextFromUtf8(c.scan);
        settings.outputFolder = TextFromUtf8(c.output);
        settings.wildcard = c.wildcard;
        BatchScan batch(settings, EmbeddedDictionary());
        EXPECT_FALSE(batch.Start()) << c.scan;
        EXPECT_EQ(TextToUtf8(batch.Error()).rfind(c.error, 0), 0u) << TextToUtf8(batch.Error());
    }

    BatchSettings settings;
    settings.scanFolder = TextFromUtf8(tree.in);
    settings.outputFolder = TextFromUtf8(tree.out);
    BatchScan batch(settings, EmbeddedDictionary());
    ASSERT_TRUE(batch.Start());
    ASSERT_TRUE(batch.Step());
    batch.Stop();
    EXPECT_FALSE(batch.Step());
    EXPECT_EQ(batch.FilesSeen(), 1u);
    EXPECT_EQ(FileNames(tree.out).size(), 1u);
}

TEST(DumpBatchMode, WritesTheHeaderTextFilesAndListsFailures) {
    Tree tree;
    const std::string dump = ORVANE_DUMP_PATH;
    int exitCode = -1;
    // Values attached and as the next argument; stderr stays quiet when it is no terminal and all went well.
    std::string printed =
        RunCommand(dump + " -f '" + tree.in + "' -o'" + tree.out + "' -s -w '*.dcm' -full 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0) << printed;
    EXPECT_EQ(printed, "");
    EXPECT_EQ(FileNames(tree.out).size(), 6u);
    const std::string header = ReadUtf16File(tree.out + "/img.dcm.000005.txt");
    EXPECT_NE(header.find("DICOM file: '" + tree.in + "/sub1/img.dcm'"), std::string::npos);

    fs::create_symlink(tree.in + "/missing.dcm", tree.in + "/broken.dcm");
    printed = RunCommand(dump + " '-f" + tree.in + "' -o '" + tree.out + "' 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(printed.find(tree.in + "/broken.dcm: cannot be read"), std::string::npos) << printed;

    // One thread or many: the same report, line for line, and the same files.
    const std::string one = tree.temp.path() + "/one";
    fs::create_directories(one);
    const std::string oneThread =
        RunCommand(dump + " -f '" + tree.in + "' -o '" + one + "' -s --threads 1 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 1);
    const std::string many = tree.temp.path() + "/many";
    fs::create_directories(many);
    EXPECT_EQ(RunCommand(dump + " -f '" + tree.in + "' -o '" + many + "' -s --threads 5 2>&1", &exitCode),
              oneThread);
    EXPECT_EQ(FileNames(many), FileNames(one));
    for (const char* usage :
         {" -f . --threads x", " -f . --threads -1", " -f . --threads", " --threads 2 a.dcm"}) {
        RunCommand(dump + usage + " 2>&1", &exitCode);
        EXPECT_EQ(exitCode, 2) << usage;
    }

    printed = RunCommand(dump + " -f '" + tree.in + "/none' 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(printed.find("Invalid scan folder: Cannot open folder"), std::string::npos);

    RunCommand(dump + " -o '" + tree.out + "' 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 2);
    RunCommand(dump + " -f 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 2);
}

// The threads' shares of the batch's memory: a file at the record limit (a 5 GiB hole, or a small deflated
// file that may inflate to it) takes about a quarter of the budget, so that at most four such parses run at
// once however many threads there are (bench_hostile: eight of them on eight threads peak near 600 MiB);
// an ordinary file takes little, so that the threads stay busy.
TEST(BatchScan, FilesShareOneMemoryBudget) {
    const std::uint64_t atLimit = BatchMemoryShare(5ULL << 30, false);
    EXPECT_LE(4 * atLimit, kBatchMemoryBudget);
    EXPECT_GT(5 * atLimit, kBatchMemoryBudget);
    EXPECT_EQ(BatchMemoryShare(1 << 20, true), atLimit);
    EXPECT_LT(BatchMemoryShare(512 << 10, false) * 64, kBatchMemoryBudget);
    EXPECT_EQ(BatchMemoryShare(UINT64_MAX, true), atLimit);
}

} // namespace

// A file replaced under its name between its parse and its header text (the viewer's batch parses every
// file first): the text is the parsed file's while the object holds it open, else none is written and the
// change is damage, never the parsed file's names beside the other file's values.
TEST(BatchScan, AFileChangedAfterItsParseGetsNoMixedHeaderText) {
    const auto file = [](char fill) {
        DicomBuilder b;
        b.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", std::string("NAME^") + fill);
        b.Element(0x0042, 0x0011, "OB", Bytes(4096, static_cast<std::uint8_t>(fill)));
        return b.bytes();
    };
    TempFolder temp;
    const std::string path = temp.Write("in/a.dcm", file('A'));
    const std::u16string source = TextFromUtf8(path);
    DICOMDataDictionary* dictionary = EmbeddedDictionary();
    BatchFile kept = ParseBatchFile(source, dictionary, false, nullptr, nullptr, ParsedFile::KeptOpen);
    BatchFile closed = ParseBatchFile(source, dictionary, false, nullptr, nullptr, ParsedFile::Closed);
    BatchFile unchanged = ParseBatchFile(source, dictionary, false);
    ASSERT_TRUE(kept.dicom && closed.dicom && unchanged.dicom);
    const std::string expected = temp.path() + "/expected.txt";
    ASSERT_TRUE(SaveBatchHeader(*unchanged.dicom, source, TextFromUtf8(expected), dictionary));
    fs::rename(temp.Write("other.dcm", file('B')), path);

    std::u16string error;
    const std::string fromKept = temp.path() + "/kept.txt";
    EXPECT_TRUE(SaveBatchHeader(*kept.dicom, source, TextFromUtf8(fromKept), dictionary, &error));
    EXPECT_EQ(ReadAll(fromKept), ReadAll(expected));
    EXPECT_TRUE(DamageLines(*kept.dicom).empty());

    const std::string fromClosed = temp.path() + "/closed.txt";
    EXPECT_FALSE(SaveBatchHeader(*closed.dicom, source, TextFromUtf8(fromClosed), dictionary, &error));
    EXPECT_EQ(TextToUtf8(error), "the file changed after it was read: no header text written");
    EXPECT_FALSE(fs::exists(fromClosed));
    EXPECT_EQ(DamageLines(*closed.dicom),
              std::vector<std::u16string>{
                  u"the file changed after it was read: it is no longer the file whose elements were read"});
}
