// cmake --install: stripped programs and manual pages that render and name every option of the programs.
#include "DicomBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

namespace {

std::string Quote(const std::string& path) {
    return "'" + path + "'";
}

// The long options ("--frames") a text names; in roff a minus is written "\-".
std::set<std::string> LongOptions(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    std::set<std::string> options;
    const std::regex option(R"(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        options.insert(it->str());
    return options;
}

TEST(Install, ProgramsAreStrippedAndManualPagesRender) {
    const std::string viewer = std::string(ORVANE_BINARY_DIR) + "/app/viewer";
    if (std::filesystem::exists(viewer) && !std::filesystem::exists(viewer + "/Orvane"))
        GTEST_SKIP() << "the viewer is not built";
    TempFolder folder;
    int exitCode = -1;
    const std::string log = RunCommand("DESTDIR=" + Quote(folder.path()) + " cmake --install " +
                                           Quote(ORVANE_BINARY_DIR) + " --prefix /usr 2>&1",
                                       &exitCode);
    ASSERT_EQ(exitCode, 0) << log;
    const std::string usr = folder.path() + "/usr";
    std::vector<std::string> programs = {"orvane-dump"};
    std::vector<std::string> pages = {"orvane-dump.1"};
    if (std::filesystem::exists(usr + "/bin/Orvane")) {
        programs.push_back("Orvane");
        pages.insert(pages.end(), {"Orvane.1", "orvane.1"});
    }
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const std::string sections = RunCommand("readelf -S " + Quote(usr + "/bin/" + program));
        EXPECT_NE(sections.find(".text"), std::string::npos);
        EXPECT_EQ(sections.find(".debug_info"), std::string::npos);
        EXPECT_EQ(sections.find(".symtab"), std::string::npos);
    }
    if (RunCommand("command -v man").empty()) GTEST_SKIP() << "needs man";
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        const std::string text = RunCommand(
            "cd " + Quote(usr + "/share/man") + " && MANWIDTH=100 man -l man1/" + page + " 2>&1", &exitCode);
        EXPECT_EQ(exitCode, 0);
        EXPECT_NE(text.find("NAME"), std::string::npos) << text;
        EXPECT_EQ(text.find("troff"), std::string::npos) << text; // groff names itself in its complaints
    }
}

TEST(Install, TheManualPageOfOrvaneDumpNamesItsOptions) {
    const std::string page = ReadAll(std::string(ORVANE_SOURCE_DIR) + "/resources/orvane-dump.1");
    ASSERT_FALSE(page.empty());
    const std::string help = RunCommand(std::string(ORVANE_DUMP_PATH) + " --help");
    EXPECT_EQ(LongOptions(page), LongOptions(help));
    // The batch's short options, each with its own entry.
    for (const char* entry : {".BI \\-f", ".BI \\-o", ".BI \\-w", ".B \\-s\n", ".B \\-full\n"})
        EXPECT_NE(page.find(entry), std::string::npos) << entry;
}

TEST(Install, TheManualPageAndTheReadmeOfOrvaneAnonymizeNameItsOptions) {
    const std::string page = ReadAll(std::string(ORVANE_SOURCE_DIR) + "/resources/orvane-anonymize.1");
    const std::string readme = ReadAll(std::string(ORVANE_SOURCE_DIR) + "/README.md");
    const std::size_t section = readme.find("- `orvane-anonymize`");
    ASSERT_NE(section, std::string::npos);
    const std::string help = RunCommand(std::string(ORVANE_ANONYMIZE_PATH) + " --help");
    EXPECT_EQ(LongOptions(page), LongOptions(help));
    EXPECT_EQ(LongOptions(readme.substr(section, readme.find("\n\n", section) - section)), LongOptions(help));
    EXPECT_NE(page.find(".BI \\-o"), std::string::npos);
}

} // namespace
