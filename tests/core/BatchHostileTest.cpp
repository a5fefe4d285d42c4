// Hostile files and folders for the batch and the header text files: links planted at output names, links
// to folders, names that are not text, paths too deep to open, and files that ask for unbounded memory.
#include "BatchScan.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "FileSizeLimit.h"
#include "HeaderText.h"
#include "HostileFiles.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kDump = ORVANE_DUMP_PATH;

Bytes DicomFile(const std::string& patient) {
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", patient);
    return file.bytes();
}

std::vector<BatchProblem> RunBatch(const BatchSettings& settings, std::uint32_t* written = nullptr) {
    DICOMDataDictionary dictionary;
    dictionary.ReadResource(DICOMDataDictionary::ResourceName);
    BatchScan batch(settings, &dictionary);
    EXPECT_TRUE(batch.Start());
    std::vector<BatchProblem> problems;
    while (batch.Step())
        problems.insert(problems.end(), batch.StepProblems().begin(), batch.StepProblems().end());
    if (written != nullptr) *written = batch.HeadersWritten();
    return problems;
}

// A link planted at one of the batch's output names is replaced by the header text file; its target stays
// as it was.
TEST(BatchHostile, LinksAtOutputNamesAreReplacedNotFollowed) {
    TempFolder temp;
    const std::string in = temp.path() + "/in", out = temp.path() + "/out";
    temp.Write("in/a.dcm", DicomFile("A"));
    const std::string victim = temp.Write("victim.txt", TextBytes("precious"));
    fs::create_directories(out);
    fs::create_symlink(victim, out + "/a.dcm.000001.txt");
    fs::create_symlink(victim, in + "/a.dcm.000001.txt"); // without -o the output goes next to the source
    for (const std::string& output : {out, std::string()}) {
        BatchSettings settings;
        settings.scanFolder = TextFromUtf8(in);
        settings.outputFolder = TextFromUtf8(output);
        settings.wildcard = u"*.dcm";
        std::uint32_t written = 0;
        EXPECT_TRUE(RunBatch(settings, &written).empty());
        EXPECT_EQ(written, 1u);
        const std::string name = (output.empty() ? in : out) + "/a.dcm.000001.txt";
        EXPECT_FALSE(fs::is_symlink(name)) << name;
        EXPECT_NE(ReadUtf16File(name).find("DICOM file: '" + in + "/a.dcm'"), std::string::npos);
        EXPECT_EQ(ReadAll(victim), "precious");
    }
    // A name the user gives (orvane-dump --out, Save Header) is written where it points instead: the
    // link's file is replaced whole and the link stays.
    fs::create_symlink(victim, temp.path() + "/saved.txt");
    int exitCode = -1;
    RunCommand(kDump + " --out " + Quote(temp.path() + "/saved.txt") + " " + Quote(in + "/a.dcm"), &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(fs::is_symlink(temp.path() + "/saved.txt"));
    EXPECT_NE(ReadUtf16File(victim).find("DICOM file: '" + in + "/a.dcm'"), std::string::npos);
}

// A write that fails midway (as on a full disk: the file size limit is lowered for the moment) leaves the
// earlier file whole.
TEST(BatchHostile, HeaderTextFileIsWrittenWholeOrNotAtAll) {
    TempFolder temp;
    const std::string target = temp.Write("header.txt", TextBytes("earlier"));
    HeaderLines lines;
    for (int i = 0; i < 2000; ++i)
        AddHeaderLine(lines, u"a line of the header text, long enough to add up", 1);
    std::u16string error;
    bool saved = true;
    {
        const FileSizeLimit limit(100000);
        saved = SaveHeaderText(lines, TextFromUtf8(target), &error);
    }
    EXPECT_FALSE(saved);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadAll(target), "earlier");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(SaveHeaderText(lines, TextFromUtf8(target), &error));
}

// -s does not enter links to folders (a link to / would walk the whole machine); links to files are read.
TEST(BatchHostile, LinksToFoldersAreNotEntered) {
    TempFolder temp;
    const std::string in = temp.path() + "/in", outside = temp.path() + "/outside";
    temp.Write("in/sub/a.dcm", DicomFile("A"));
    temp.Write("outside/b.dcm", DicomFile("B"));
    fs::create_directory_symlink(outside, in + "/away");
    fs::create_symlink(outside + "/b.dcm", in + "/linked.dcm");
    BatchSettings settings;
    settings.scanFolder = TextFromUtf8(in);
    settings.subFolders = true;
    std::uint32_t written = 0;
    EXPECT_TRUE(RunBatch(settings, &written).empty());
    EXPECT_EQ(written, 2u);
    EXPECT_TRUE(fs::exists(in + "/sub/a.dcm.000002.txt"));
    EXPECT_TRUE(fs::exists(in + "/linked.dcm.000001.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// Names that are not UTF-8 are read by their real bytes and shown with U+FFFD; a folder too deep to open
// is reported, and the walk goes on.
TEST(BatchHostile, NamesThatAreNotTextAndPathsTooDeep) {
    TempFolder temp;
    const std::string in = temp.path() + "/in", out = temp.path() + "/out";
    fs::create_directories(out);
    temp.Write("in/caf\xE9.dcm", DicomFile("LATIN1"));
    // A chain of folders deeper than PATH_MAX, made one step at a time from inside.
    std::string deep = in + "/deep";
    fs::create_directories(deep);
    ASSERT_TRUE(MakeFoldersPastPathMax(deep));

    BatchSettings settings;
    settings.scanFolder = TextFromUtf8(in);
    settings.outputFolder = TextFromUtf8(out);
    settings.subFolders = true;
    std::uint32_t written = 0;
    const std::vector<BatchProblem> problems = RunBatch(settings, &written);
    EXPECT_EQ(written, 1u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_FALSE(problems[0].damage);
    EXPECT_EQ(TextToUtf8(problems[0].reason).rfind("folder skipped: ", 0), 0u)
        << TextToUtf8(problems[0].reason);
    EXPECT_GT(problems[0].path.size(), 4096u);

    // The header text file is valid UTF-16: the byte that is not UTF-8 is U+FFFD in the title.
    const std::string header = ReadUtf16File(out + "/caf\xE9.dcm.000001.txt");
    EXPECT_NE(header.find("DICOM file: '" + in + "/caf\xEF\xBF\xBD.dcm'"), std::string::npos) << header;

    // orvane-dump reports the skipped folder on stderr (exit 1), escaping the name's bytes.
    int exitCode = -1;
    const std::string printed =
        RunCommand(kDump + " -s -f " + Quote(in) + " -o " + Quote(out) + " 2>&1 >/dev/null", &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(printed.find(": folder skipped: "), std::string::npos) << printed.substr(0, 200);
    const std::string shown = RunCommand(kDump + " " + Quote(in + "/caf\xE9.dcm"), &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(shown.find("DICOM file: '" + in + "/caf\xEF\xBF\xBD.dcm'"), std::string::npos);
}

// The three hostile files under a 1 GiB address space: each read to its limit and reported as damaged
// (exit 3); a batch holding one goes on with the file after it.
TEST(BatchHostile, FilesThatAskForUnboundedMemoryStayWithinOneGibibyte) {
    if (UnderAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer cannot run in a limited address space";
    TempFolder temp;
    constexpr unsigned long long kLimit = 1ULL << 30;
    const std::string in = temp.path() + "/in", out = temp.path() + "/out";
    fs::create_directories(in);
    fs::create_directories(out);
    const std::vector<HostileFile> files = MakeHostileFiles(temp.path());
    const std::string report =
        ": damaged: the parse stopped at the limit of 1500000 records, the last (0000,0000)";
    for (const HostileFile& file : files) {
        // The table too for the holes; the deflated file takes seconds to inflate, once is enough.
        const bool deflated = &file == &files.back();
        for (const char* mode : {"", "--table "}) {
            if (deflated && *mode != '\0') continue;
            std::string errors;
            const int exitCode = RunLimited(kDump + " " + mode + Quote(file.path), kLimit, &errors);
            EXPECT_EQ(exitCode, 3) << file.name << " " << mode << errors;
            EXPECT_EQ(errors.rfind(file.path + report, 0), 0u) << file.name << ": " << errors;
            EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        }
    }
    fs::rename(files.front().path, in + "/a-hole.dcm");
    temp.Write("in/b-after.dcm", DicomFile("AFTER"));
    std::string errors;
    const int exitCode = RunLimited(kDump + " -f " + Quote(in) + " -o " + Quote(out), kLimit, &errors);
    EXPECT_EQ(exitCode, 3) << errors;
    EXPECT_EQ(errors.rfind(in + "/a-hole.dcm" + report, 0), 0u) << errors;
    EXPECT_NE(ReadUtf16File(out + "/b-after.dcm.000002.txt").find("AFTER"), std::string::npos);
    EXPECT_GT(fs::file_size(out + "/a-hole.dcm.000001.txt"), 100000000u);
}

// A batch holds its output folder: a second batch into the same folder (another process) is refused with
// exit 2 and writes nothing, while the first one's files stay its own.
TEST(BatchHostile, ASecondBatchIntoTheSameFolderIsRefused) {
    TempFolder temp;
    const std::string in = temp.path() + "/in", out = temp.path() + "/out";
    temp.Write("in/a.dcm", DicomFile("FIRST"));
    fs::create_directories(out);
    DICOMDataDictionary dictionary;
    dictionary.ReadResource(DICOMDataDictionary::ResourceName);
    {
        BatchSettings settings;
        settings.scanFolder = TextFromUtf8(in);
        settings.outputFolder = TextFromUtf8(out);
        BatchScan first(settings, &dictionary);
        ASSERT_TRUE(first.Start());
        int exitCode = -1;
        const std::string errors =
            RunCommand(kDump + " -f " + Quote(in) + " -o " + Quote(out) + " 2>&1", &exitCode);
        EXPECT_EQ(exitCode, 2) << errors;
        EXPECT_NE(errors.find("another batch is writing into '" + out + "'"), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(out + "/a.dcm.000001.txt"));
        // Without an output folder the texts go beside the sources: the scan folder is the one held.
        settings.outputFolder.clear();
        BatchScan second(settings, &dictionary);
        EXPECT_TRUE(second.Start());
        RunCommand(kDump + " -f " + Quote(in) + " 2>/dev/null", &exitCode);
        EXPECT_EQ(exitCode, 2);
        while (first.Step()) {
        }
        EXPECT_EQ(first.HeadersWritten(), 1u);
    }
    // Once the first batch is done the folder is free again.
    int exitCode = -1;
    RunCommand(kDump + " -f " + Quote(in) + " -o " + Quote(out) + " 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0);
}

// A full disk: the batch stops at the first file it cannot write, with one line, exit 1 (a small tmpfs;
// skipped where no file system can be mounted).
TEST(BatchHostile, AFullDiskStopsTheBatchWithOneLine) {
    TempFolder temp;
    const std::string in = temp.path() + "/in", out = temp.path() + "/out";
    for (int i = 0; i < 40; ++i)
        temp.Write("in/f" + std::to_string(100 + i) + ".dcm", DicomFile("P" + std::to_string(i)));
    fs::create_directories(out);
    if (RunCommand("mount -t tmpfs -o size=64k tmpfs " + Quote(out) + " 2>/dev/null && echo mounted") !=
        "mounted\n")
        GTEST_SKIP() << "no tmpfs can be mounted here";
    for (const char* threads : {"1", "4"}) {
        int exitCode = -1;
        const std::string errors = RunCommand(kDump + " -f " + Quote(in) + " -o " + Quote(out) +
                                                  " --threads " + threads + " 2>&1 >/dev/null",
                                              &exitCode);
        EXPECT_EQ(exitCode, 1) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_NE(errors.find("No space left on device; the batch stops"), std::string::npos) << errors;
        RunCommand("rm -f " + Quote(out) + "/*");
    }
    RunCommand("umount " + Quote(out));
}

// A link to itself is named as unreadable, not passed over; a source name near the name limit gets a header
// text file all the same, its name shortened before the number.
TEST(BatchHostile, SelfLinksAreNamedAndLongNamesAreShortened) {
    TempFolder temp;
    const std::string in = temp.path() + "/in", out = temp.path() + "/out";
    const std::string longName = std::string(240, 'n') + "\xC3\xA9\xC3\xA9\xC3\xA9.dcm"; // 250 bytes
    temp.Write("in/" + longName, DicomFile("LONG"));
    fs::create_directories(out);
    fs::create_symlink(in + "/loop.dcm", in + "/loop.dcm");
    for (const std::string& output : {out, std::string()}) {
        BatchSettings settings;
        settings.scanFolder = TextFromUtf8(in);
        settings.outputFolder = TextFromUtf8(output);
        std::uint32_t written = 0;
        const std::vector<BatchProblem> problems = RunBatch(settings, &written);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(TextToUtf8(problems[0].path), in + "/loop.dcm");
        EXPECT_NE(TextToUtf8(problems[0].reason).find("cannot be read"), std::string::npos);
        EXPECT_EQ(written, 1u);
        // 240 letters and the whole characters that fit before ".000001.txt" (255 bytes in all).
        const std::string shortened = std::string(240, 'n') + "\xC3\xA9\xC3\xA9.000001.txt";
        const std::string folder = output.empty() ? in : out;
        EXPECT_NE(ReadUtf16File(folder + "/" + shortened).find("LONG"), std::string::npos);
        fs::remove(folder + "/" + shortened);
    }
}

} // namespace
