// cmake --install: stripped programs and manual pages that render and name every option of the programs;
// ./run.sh builds every program the install needs.
#include "DicomBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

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
    std::vector<std::string> pages = {"orvane-dump.1", "orvane-index.1"};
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

TEST(Install, TheManualPageAndTheReadmeOfOrvaneIndexNameItsOptions) {
    const std::string page = ReadAll(std::string(ORVANE_SOURCE_DIR) + "/resources/orvane-index.1");
    const std::string readme = ReadAll(std::string(ORVANE_SOURCE_DIR) + "/README.md");
    const std::size_t section = readme.find("### orvane-index");
    ASSERT_NE(section, std::string::npos);
    const std::string help =
        RunCommand("/usr/bin/python3 " ORVANE_SOURCE_DIR "/app/index/orvane-index --help");
    ASSERT_NE(help.find("--columns"), std::string::npos) << help;
    // Each option of --help (which also names orvane-dump's options it passes on) has its entry.
    const std::set<std::string> inPage = LongOptions(page);
    const std::set<std::string> inReadme =
        LongOptions(readme.substr(section, readme.find("\n## ", section) - section));
    for (const std::string& option : LongOptions(help)) {
        if (option == "--help") continue;
        EXPECT_TRUE(inPage.count(option)) << option;
        EXPECT_TRUE(inReadme.count(option)) << option;
    }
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

// The installed programs (the files cmake --install copies as executables).
// The install scripts the build's configuration runs: the top one and those it includes, not those an
// earlier configuration of the same folder left behind (the viewer's, in a folder configured without it).
void ReadInstallScripts(const std::string& path, std::string& script) {
    const std::string text = ReadAll(path);
    script += text;
    const std::regex included(R"re(include\("([^"]+/cmake_install\.cmake)"\))re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), included); it != std::sregex_iterator();
         ++it)
        ReadInstallScripts((*it)[1].str(), script);
}

std::vector<std::string> InstalledPrograms() {
    std::vector<std::string> programs;
    std::string script;
    ReadInstallScripts(std::string(ORVANE_BINARY_DIR) + "/cmake_install.cmake", script);
    const std::regex executable(R"(TYPE EXECUTABLE FILES "([^"]+)\")");
    for (auto it = std::sregex_iterator(script.begin(), script.end(), executable);
         it != std::sregex_iterator(); ++it)
        programs.push_back((*it)[1].str());
    return programs;
}

// What ./run.sh builds (orvane_programs) is every program cmake --install installs, so that a fresh clone's
// ./run.sh and then cmake --install work without the tests being built. (A build from a fresh clone takes
// too long for the test suite; this shows the same from the build there is.)
TEST(Install, RunShBuildsEveryProgramTheInstallNeeds) {
    const std::string runSh = ReadAll(std::string(ORVANE_SOURCE_DIR) + "/run.sh");
    EXPECT_NE(runSh.find("ORVANE_TARGETS=orvane_programs"), std::string::npos);
    EXPECT_NE(runSh.find("install-deps.sh\" run"), std::string::npos);
    int exitCode = -1;
    // Every command the target needs, built or not: its link commands name the programs.
    const std::string commands =
        RunCommand("ninja -C " + Quote(ORVANE_BINARY_DIR) + " -t commands orvane_programs", &exitCode);
    if (exitCode != 0) GTEST_SKIP() << "not a Ninja build";
    const std::vector<std::string> programs = InstalledPrograms();
    EXPECT_GE(programs.size(), 2u);
    for (const std::string& program : programs) {
        const std::string relative = program.substr(std::string(ORVANE_BINARY_DIR).size() + 1);
        EXPECT_NE(commands.find("-o " + relative + " "), std::string::npos)
            << relative << " is installed but not built by ./run.sh";
    }
}

// Every manual page of the checkout renders where it lies (man -l resources/orvane.1 too, the viewer's
// lower-case name), without a complaint from man or from groff's warnings.
TEST(Install, ManualPagesRenderInTheCheckout) {
    if (RunCommand("command -v man").empty() || RunCommand("command -v groff").empty())
        GTEST_SKIP() << "needs man and groff";
    int pages = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(ORVANE_SOURCE_DIR) + "/resources")) {
        if (entry.path().extension() != ".1") continue;
        ++pages;
        const std::string page = entry.path().string();
        SCOPED_TRACE(page);
        int exitCode = -1;
        const std::string text = RunCommand("MANWIDTH=100 man -l " + Quote(page) + " 2>&1", &exitCode);
        EXPECT_EQ(exitCode, 0) << text;
        EXPECT_NE(text.find("NAME"), std::string::npos) << text;
        EXPECT_EQ(text.find("troff"), std::string::npos) << text;
        EXPECT_EQ(text.find("warning:"), std::string::npos) << text;
        EXPECT_EQ(RunCommand("groff -ww -z -man " + Quote(page) + " 2>&1", &exitCode), "");
        EXPECT_EQ(exitCode, 0);
    }
    EXPECT_EQ(pages, 5);
}

// The README opens with ./run.sh and ./test.sh, then a Quick start of one-line commands, and each of them
// that runs without a display runs well on the sample file and a folder holding it.
TEST(Install, ReadmeQuickStartRuns) {
    const std::string readme = ReadAll(std::string(ORVANE_SOURCE_DIR) + "/README.md");
    ASSERT_EQ(readme.rfind("# Orvane\n\n```sh\n./run.sh ", 0), 0u);
    const std::size_t start = readme.find("## Quick start\n\n```sh\n");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(readme.find("\n## "), start - 1); // the first section
    const std::size_t begin = readme.find('\n', readme.find("```sh", start)) + 1;
    std::istringstream block(readme.substr(begin, readme.find("```", begin) - begin));
    TempFolder folder;
    const std::string sample = std::string(ORVANE_SOURCE_DIR) + "/resources/sample.dcm";
    std::filesystem::create_directory(folder.path() + "/dicom");
    std::filesystem::copy_file(sample, folder.path() + "/dicom/sample.dcm");
    const std::string programs = std::filesystem::path(ORVANE_DUMP_PATH).parent_path().string();
    std::vector<std::string> lines;
    for (std::string line; std::getline(block, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("Orvane ", 0), 0u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string command = lines[i].substr(0, lines[i].find(" # "));
        const auto replace = [&command](const std::string& from, const std::string& to) {
            for (std::size_t at = 0; (at = command.find(from, at)) != std::string::npos; at += to.size())
                command.replace(at, from.size(), to);
        };
        replace("scan.dcm", Quote(sample));
        replace("/data/", folder.path() + "/");
        replace("table.csv", Quote(folder.path() + "/table.csv"));
        int exitCode = -1;
        // A documents folder of the test's own: the anonymiser's default UID store is never the user's.
        const std::string output = RunCommand(
            "cd " + Quote(folder.path()) + " && XDG_DOCUMENTS_DIR=" + Quote(folder.path() + "/documents") +
                " PATH=" + Quote(programs) + ":$PATH " + command + " 2>&1",
            &exitCode);
        EXPECT_EQ(exitCode, 0) << command << "\n" << output;
    }
    EXPECT_NE(ReadAll(folder.path() + "/table.csv").find("sample.dcm"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(folder.path() + "/anonymous/sample.dcm"));
}

// ./run.sh --version, as a user runs it in a fresh copy of the source tree (without its build folders),
// builds there and prints the version without a display; cmake --install of that build then puts working
// programs into a staging folder. The build folder of the tests is left as it was. The copy's build reuses
// compiled objects through ccache, when it is there, whatever folder the copy lies in.
TEST(Install, RunShVersionThenInstallIntoAStagingFolder) {
    // One copy's build serves every build folder: it runs from the plain one alone.
    if (std::filesystem::path(ORVANE_BINARY_DIR) != std::filesystem::path(ORVANE_SOURCE_DIR) / "build")
        GTEST_SKIP() << "run from the source's build folder only";
    if (!std::filesystem::exists(std::string(ORVANE_BINARY_DIR) + "/app/viewer"))
        GTEST_SKIP() << "the viewer is not configured";
    const std::string cache = std::string(ORVANE_BINARY_DIR) + "/CMakeCache.txt";
    const std::string cacheBefore = ReadAll(cache);
    TempFolder clone;
    int exitCode = -1;
    const std::string copied =
        RunCommand("tar -C " + Quote(ORVANE_SOURCE_DIR) +
                       " --exclude='./build*' --exclude=./.git --exclude='./fuzz-corpus*' -cf - . | tar -C " +
                       Quote(clone.path()) + " -xf - 2>&1",
                   &exitCode);
    ASSERT_EQ(exitCode, 0) << copied;
    const std::string errors = clone.path() + "/run-errors.txt";
    const std::string version = RunCommand(
        "env -u DISPLAY -u WAYLAND_DISPLAY CCACHE_BASEDIR=" + Quote(clone.path()) + " CCACHE_NOHASHDIR=1 " +
            Quote(clone.path() + "/run.sh") + " --version 2>" + Quote(errors),
        &exitCode);
    ASSERT_EQ(exitCode, 0) << ReadAll(errors);
    EXPECT_EQ(version, "Orvane " ORVANE_TEST_VERSION "\n");
    TempFolder stage;
    const std::string log = RunCommand("DESTDIR=" + Quote(stage.path()) + " cmake --install " +
                                           Quote(clone.path() + "/build") + " --prefix /usr 2>&1",
                                       &exitCode);
    ASSERT_EQ(exitCode, 0) << log;
    for (const char* program : {"Orvane", "orvane-dump", "orvane-anonymize"}) {
        const std::string output = RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY " +
                                                  Quote(stage.path() + "/usr/bin/" + program) + " --version",
                                              &exitCode);
        EXPECT_EQ(exitCode, 0) << program;
        EXPECT_NE(output.find(ORVANE_TEST_VERSION), std::string::npos) << program << ": " << output;
    }
    EXPECT_EQ(ReadAll(cache), cacheBefore);
}

} // namespace
