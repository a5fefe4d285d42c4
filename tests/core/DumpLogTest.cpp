// orvane-dump --log: a log of why a damaged file parsed as it did, and the dump of the first read buffer.
#include "DicomBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

TEST(DumpLog, ExplainsADamagedFileAndKeepsTheFirstBuffer) {
    TempFolder folder;
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1");
    b.Text(0x0010, 0x0020, "LO", "B");
    b.Text(0x0010, 0x0010, "PN", "A"); // out of order
    const std::string file = folder.Write("damaged.dcm", b.bytes());
    const std::string logs = folder.path() + "/logs";
    int exitCode = -1;
    RunCommand(std::string(ORVANE_DUMP_PATH) + " --table --log '" + logs + "' --log-level 8 '" + file + "'",
               &exitCode);
    EXPECT_EQ(exitCode, 0);
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        if (name == "LOG_DUMP_damaged.dcm.txt")
            EXPECT_EQ(ReadAll(entry.path().string()), std::string(b.bytes().begin(), b.bytes().end()));
        else if (name.rfind("LOG_", 0) == 0)
            log = ReadAll(entry.path().string());
    }
    EXPECT_TRUE(std::filesystem::exists(logs + "/LOG_DUMP_damaged.dcm.txt"));
    EXPECT_NE(log.find("Tag (0x0010, 0x0010) is placed behind previous tag (0x0010, 0x0020)"),
              std::string::npos)
        << log;
}

// A week-old folder of the user's files, some with "LOG_" in their names, given as the log folder: only the
// log's own old files go; a planted link at the dump's fixed name is replaced, its target untouched.
TEST(DumpLog, DeletesOnlyItsOwnFilesAndFollowsNoLink) {
    TempFolder folder;
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1");
    b.Text(0x0010, 0x0010, "PN", "A");
    const std::string file = folder.Write("img.dcm", b.bytes());
    const std::string logs = folder.path() + "/logs";
    std::filesystem::create_directory(logs);
    const std::string victim = folder.Write("victim.txt", std::vector<std::uint8_t>{'k', 'e', 'e', 'p'});
    std::filesystem::create_symlink(victim, logs + "/LOG_DUMP_img.dcm.txt");
    const char* userFiles[] = {"BACKLOG_notes.txt", "CATALOG_2020.csv", "CHANGELOG_v1.md",
                               "study_LOG_001.dcm"};
    for (const char* name : userFiles) std::ofstream(logs + "/" + name) << "mine";
    std::ofstream(logs + "/LOG_20200101_000000.txt") << "old log";
    const auto weekAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        if (!entry.is_symlink()) std::filesystem::last_write_time(entry.path(), weekAgo);

    int exitCode = -1;
    RunCommand(std::string(ORVANE_DUMP_PATH) + " --table --log '" + logs + "' --log-level 8 '" + file +
                   "' >/dev/null 2>&1",
               &exitCode);
    EXPECT_EQ(exitCode, 0);
    for (const char* name : userFiles) EXPECT_TRUE(std::filesystem::exists(logs + "/" + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(logs + "/LOG_20200101_000000.txt"));
    EXPECT_EQ(ReadAll(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(logs + "/LOG_DUMP_img.dcm.txt"));
    EXPECT_EQ(ReadAll(logs + "/LOG_DUMP_img.dcm.txt"), std::string(b.bytes().begin(), b.bytes().end()));
}

// --log names something that is no folder (a file, a device): bad usage, and nothing is logged or deleted.
TEST(DumpLog, ALogPathThatIsNoFolderIsBadUsage) {
    TempFolder folder;
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1");
    b.Text(0x0010, 0x0010, "PN", "A");
    const std::string file = folder.Write("img.dcm", b.bytes());
    const std::string plain = folder.Write("plain.txt", std::vector<std::uint8_t>{'x'});
    for (const std::string& logPath : {plain, std::string("/dev/null"), std::string("")}) {
        int exitCode = -1;
        const std::string err = RunCommand(std::string("HOME='") + folder.path() + "' XDG_DOCUMENTS_DIR='" +
                                               folder.path() + "/docs' " + ORVANE_DUMP_PATH + " --log '" +
                                               logPath + "' '" + file + "' 2>&1 >/dev/null",
                                           &exitCode);
        EXPECT_EQ(exitCode, 2) << logPath << ": " << err;
        EXPECT_NE(err.find("--log"), std::string::npos) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/docs"));
    EXPECT_EQ(ReadAll(plain), "x");
}

} // namespace
