// orvane-dump --log: a log of why a damaged file parsed as it did, and the dump of the first read buffer.
#include "DicomBuilder.h"

#include <gtest/gtest.h>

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

} // namespace
