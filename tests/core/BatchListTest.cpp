// The viewer's batch list without a window: the two phases (every file parsed first, then every header text
// written), the callbacks between their steps and what a stop or a file passed over leaves.
#include "BatchList.h"
#include "DicomBuilder.h"
#include "HostileFiles.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

std::set<std::string> RegularFiles(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
}

std::string Name(const std::u16string& path) {
    return fs::path(TextToUtf8(path)).filename().string();
}

const char* ResultText(HeaderResult result) {
    switch (result) {
    case HeaderResult::Written:
        return "written";
    case HeaderResult::Failed:
        return "failed";
    case HeaderResult::Skipped:
        return "skipped";
    }
    return "?";
}

} // namespace

// A folder of a.dcm, b.dcm, a DICOM file without any element, a text file and sub/c.dcm; the header text
// of b.dcm cannot be written (a folder holds its name). The events the callbacks saw: P parse, D file done
// (+ added to the list), F folder entered; S start, W saving (built), R the file's result.
TEST(BatchList, ParsesEveryFileFirstThenWritesEachHeaderWithTheCallbacksBetween) {
    struct Case {
        const char* name;
        const char* stopWalkAt; // the file after which the walk is asked to stop, or none
        int stopSaveAt;         // the index after which the saving is asked to stop, or -1
        int passOver;           // the index starting passes over, or -1
        std::uint32_t seen, found;
        std::vector<std::string> events;
        std::set<std::string> written;
    };
    const std::vector<Case> cases{
        {"whole batch",
         nullptr,
         -1,
         -1,
         5,
         4,
         {"P a.dcm", "D a.dcm +", "P b.dcm",      "D b.dcm +",  "P empty.dcm", "D empty.dcm +", "D notes.txt",
          "F sub",   "P c.dcm",   "D c.dcm +",    "S0 a.dcm",   "W a.dcm",     "R0 written",    "S1 b.dcm",
          "W b.dcm", "R1 failed", "S2 empty.dcm", "R2 skipped", "S3 c.dcm",    "W c.dcm",       "R3 written"},
         {"a.dcm.000001.txt", "c.dcm.000004.txt"}},
        // Stopped during the walk: what was found is still written.
        {"walk stopped",
         "b.dcm",
         -1,
         -1,
         2,
         2,
         {"P a.dcm", "D a.dcm +", "P b.dcm", "D b.dcm +", "S0 a.dcm", "W a.dcm", "R0 written", "S1 b.dcm",
          "W b.dcm", "R1 failed"},
         {"a.dcm.000001.txt"}},
        // Stopped while saving: the file in hand is done, no other.
        {"saving stopped",
         nullptr,
         0,
         -1,
         5,
         4,
         {"P a.dcm", "D a.dcm +", "P b.dcm", "D b.dcm +", "P empty.dcm", "D empty.dcm +", "D notes.txt",
          "F sub", "P c.dcm", "D c.dcm +", "S0 a.dcm", "W a.dcm", "R0 written"},
         {"a.dcm.000001.txt"}},
        // A file passed over keeps its number: the next one is still the fourth.
        {"first file passed over",
         nullptr,
         -1,
         0,
         5,
         4,
         {"P a.dcm",       "D a.dcm +",   "P b.dcm",  "D b.dcm +", "P empty.dcm",
          "D empty.dcm +", "D notes.txt", "F sub",    "P c.dcm",   "D c.dcm +",
          "S0 a.dcm",      "R0 skipped",  "S1 b.dcm", "W b.dcm",   "R1 failed",
          "S2 empty.dcm",  "R2 skipped",  "S3 c.dcm", "W c.dcm",   "R3 written"},
         {"c.dcm.000004.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const std::string in = temp.path() + "/in", out = temp.path() + "/out";
        temp.Write("in/a.dcm", DicomFile("A"));
        temp.Write("in/b.dcm", DicomFile("B"));
        DicomBuilder empty;
        empty.Preamble();
        temp.Write("in/empty.dcm", empty.bytes());
        temp.Write("in/notes.txt",
                   TextBytes("not a DICOM file, just a note that is long enough to be tested"));
        temp.Write("in/sub/c.dcm", DicomFile("C"));
        fs::create_directories(out + "/b.dcm.000002.txt");

        std::vector<std::string> events;
        BatchList list;
        FolderWalk walk(TextFromUtf8(in), u"*.*", true);
        ASSERT_TRUE(walk.Start());
        const BatchWalkSteps walkSteps{
            .folderEntered = [&](const std::u16string& folder) { events.push_back("F " + Name(folder)); },
            .parsing = [&](const std::u16string& path) { events.push_back("P " + Name(path)); },
            .fileDone =
                [&](const std::u16string& path, bool added) {
                    events.push_back("D " + Name(path) + (added ? " +" : ""));
                    return c.stopWalkAt != nullptr && Name(path) == c.stopWalkAt;
                },
        };
        FailureList skipped(10);
        list.WalkFolder(walk, EmbeddedDictionary(), false, walkSteps, skipped);
        EXPECT_EQ(skipped.Count(), 0u);
        EXPECT_EQ(list.FilesSeen(), c.seen);
        EXPECT_EQ(list.DICOMFilesFound(), c.found);
        ASSERT_EQ(list.FileNames().size(), c.found);

        const BatchSaveSteps saveSteps{
            .starting =
                [&](std::size_t index, const std::u16string& path) {
                    events.push_back("S" + std::to_string(index) + " " + Name(path));
                    return int(index) != c.passOver;
                },
            .building = nullptr,
            .saving = [&](const std::u16string& path) { events.push_back("W " + Name(path)); },
            .fileDone =
                [&](std::size_t index, HeaderResult result) {
                    events.push_back("R" + std::to_string(index) + " " + ResultText(result));
                    return int(index) == c.stopSaveAt;
                },
        };
        FailureList failures(10);
        const std::uint32_t written =
            list.SaveHeaders(TextFromUtf8(out), EmbeddedDictionary(), saveSteps, failures);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(RegularFiles(out), c.written);
        EXPECT_EQ(written, c.written.size());
        const bool bFailed = std::find(c.events.begin(), c.events.end(), "R1 failed") != c.events.end();
        ASSERT_EQ(failures.Count(), bFailed ? 1u : 0u);
        if (bFailed) {
            EXPECT_NE(TextToUtf8(failures.Named()[0]).find(out + "/b.dcm.000002.txt"), std::string::npos);
        }
    }
}

// The extraction's use of the list: each file's lines go to the extraction file and the list is released.
TEST(BatchList, FilterBatchWritesTheLinesOfTheFilesHeldAndReleasesThem) {
    TempFolder temp;
    temp.Write("in/a.dcm", DicomFile("A"));
    temp.Write("in/b.dcm", DicomFile("B"));
    const std::string target = temp.path() + "/Extraction.txt";
    ExtractionFile file;
    ASSERT_TRUE(file.Open(TextFromUtf8(target)));
    BatchList list;
    for (const char* name : {"in/a.dcm", "in/b.dcm"})
        ASSERT_TRUE(list.AddFile(TextFromUtf8(temp.path() + "/" + name), EmbeddedDictionary(), false));
    EXPECT_FALSE(list.AddFile(TextFromUtf8(temp.path() + "/in/none.dcm"), EmbeddedDictionary(), false));
    list.FilterBatch(&file, {{0x0010, 0x0010, std::nullopt}});
    EXPECT_TRUE(list.FileNames().empty());
    ASSERT_TRUE(file.Finish(true));
    const std::string text = ReadUtf16File(target);
    const std::size_t a = text.find(" " + temp.path() + "/in/a.dcm\r\n(0x0010),(0x0010)  PN");
    const std::size_t b = text.find(" " + temp.path() + "/in/b.dcm\r\n(0x0010),(0x0010)  PN");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_LT(a, b);
}

TEST(BatchList, FailureListNamesTheFirstFewAndCountsTheRest) {
    FailureList failures(2);
    for (const char16_t* line : {u"one", u"two", u"three"}) failures.Add(line);
    EXPECT_EQ(failures.Count(), 3u);
    EXPECT_EQ(failures.Named(), (std::vector<std::u16string>{u"one", u"two"}));
}

// A folder the walk could not enter is counted once, also when the walk is stopped at the file found right
// after it.
TEST(BatchList, AFolderSkippedBeforeTheLastFileIsCountedOnce) {
    TempFolder temp;
    const std::string in = temp.path() + "/in";
    temp.Write("in/z/a.dcm", DicomFile("A"));
    // A chain of folders whose path grows past PATH_MAX, made one level at a time: its deepest folders
    // cannot be entered.
    ASSERT_TRUE(MakeFoldersPastPathMax(in));
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped at the file" : "walked to the end");
        BatchList list;
        FolderWalk walk(TextFromUtf8(in), u"*.*", true);
        ASSERT_TRUE(walk.Start());
        FailureList skipped(10);
        list.WalkFolder(walk, EmbeddedDictionary(), false,
                        {.fileDone = [&](const std::u16string&, bool) { return stop; }}, skipped);
        EXPECT_EQ(list.DICOMFilesFound(), 1u);
        EXPECT_EQ(skipped.Count(), 1u);
    }
}
