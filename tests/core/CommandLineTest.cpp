/*
 * Checks three things: how the viewer's argument list becomes CommandLineSettings, how one batch
 * option is taken from an argument and the one after it, and the help text. ParseCommandLine runs
 * over a table of argument lists, and every settings field is compared with a default
 * CommandLineSettings changed only where the case expects. TakeBatchOption is called once per
 * argument; both its returned count and the BatchOptions it fills are checked.
 * CommandLineHelpLines is checked by its size and by chosen lines.
 */
#include "CommandLine.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One parameterised case: name becomes the test's name, so it must stay a valid test identifier.
struct CommandLineCase {
    const char* name;
    std::vector<std::u16string> arguments;
    CommandLineSettings expected;
};

// Builds the expected settings from the defaults with one change applied; the captureless lambdas
// in Cases() convert to this function pointer.
CommandLineSettings With(void (*change)(CommandLineSettings&)) {
    CommandLineSettings settings;
    change(settings);
    return settings;
}

// The options are case-sensitive: "-Full" is "-F" with the folder "ull" attached, while "-full"
// alone turns on fullScan. A later "-f" with nothing attached sets the folder back to empty, which
// equals the default.
std::vector<CommandLineCase> Cases() {
    return {
        {"NoArguments", {}, CommandLineSettings{}},
        {"FullCapitalIsAFolder", {u"-Full"}, With([](CommandLineSettings& s) { s.scanFolder = u"ull"; })},
        {"FullLowerCase", {u"-full"}, With([](CommandLineSettings& s) { s.fullScan = true; })},
        {"LaterEmptyFolderWins", {u"-fD:\\x", u"-f"}, CommandLineSettings{}},
        {"SubFolders", {u"-sub"}, With([](CommandLineSettings& s) { s.subFolders = true; })},
        {"NoBanner", {u"-nobanner"}, With([](CommandLineSettings& s) { s.showBanner = false; })},
        {"NoBannerIsCaseSensitive", {u"-NoBanner"}, CommandLineSettings{}},
        {"HelpIgnored", {u"-h"}, CommandLineSettings{}},
        {"DashAloneIgnored", {u"-"}, CommandLineSettings{}},
        {"TwoFileNamesKeepTheSecond", {u"a.dcm", u"b.dcm"}, With([](CommandLineSettings& s) {
             // A second bare argument replaces the first file name rather than being added.
             s.fileName = u"b.dcm";
         })},
        {"ScanOptions", {u"-F/in", u"-o/out", u"-W*.dcm", u"-S"}, With([](CommandLineSettings& s) {
             // The capitals -F, -O, -W and -S set the same fields as their lower-case forms, each
             // value attached to its letter.
             s.scanFolder = u"/in";
             s.outputFolder = u"/out";
             s.wildcard = u"*.dcm";
             s.subFolders = true;
         })},
        {"EmptyWildcard", {u"-w"}, With([](CommandLineSettings& s) { s.wildcard = u""; })},
        {"QuestionMark", {u"?"}, With([](CommandLineSettings& s) {
             // A '?' as the first character both asks for help and stays the file name.
             s.fileName = u"?";
             s.showHelp = true;
         })},
        {"DashQuestionMark", {u"-?"}, With([](CommandLineSettings& s) { s.showHelp = true; })},
        {"SecondCharacterQuestionMark", {u"x?"}, With([](CommandLineSettings& s) {
             // A '?' in second place still asks for help; in third place ("ab?") it is only part
             // of a name.
             s.fileName = u"x?";
             s.showHelp = true;
         })},
        {"ArgumentsAfterHelpUnread", {u"-s", u"-?", u"-full", u"c.dcm"}, With([](CommandLineSettings& s) {
             // Reading stops at "-?": "-full" and "c.dcm" after it leave fullScan false and
             // fileName empty.
             s.subFolders = true;
             s.showHelp = true;
         })},
        {"QuestionMarkLaterInANameIsAName", {u"ab?"}, With([](CommandLineSettings& s) {
             s.fileName = u"ab?";
         })},
    };
}

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, SettingsFollowTheArguments) {
    // Each field is compared on its own, so a failure names the field that differs.
    const CommandLineSettings actual = ParseCommandLine(GetParam().arguments);
    const CommandLineSettings& expected = GetParam().expected;
    EXPECT_EQ(actual.fileName, expected.fileName);
    EXPECT_EQ(actual.scanFolder, expected.scanFolder);
    EXPECT_EQ(actual.outputFolder, expected.outputFolder);
    EXPECT_EQ(actual.wildcard, expected.wildcard);
    EXPECT_EQ(actual.subFolders, expected.subFolders);
    EXPECT_EQ(actual.fullScan, expected.fullScan);
    EXPECT_EQ(actual.showBanner, expected.showBanner);
    EXPECT_EQ(actual.showHelp, expected.showHelp);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

// The batch options of both programs: the viewer takes a value only attached, orvane-dump also as the next
// argument.
TEST(BatchOptions, ValuesAttachedOrNextAsTheProgramTakesThem) {
    constexpr auto Attached = BatchValueForm::Attached;
    constexpr auto OrNext = BatchValueForm::AttachedOrNext;
    struct Case {
        std::u16string argument;
        const char16_t* next; // nullptr: no argument after it
        BatchValueForm form;
        // Arguments consumed: 1 for a value attached or a plain switch, 2 when the value is the
        // next argument, 0 when the argument is no batch option, and -1 when a value is needed but
        // no argument follows.
        int used;
        std::u16string scan, output, wildcard = u"*.*";
        bool subFolders = false, fullScan = false;
    };
    // With the Attached form, "-f" followed by "/in" consumes one argument and leaves the folder
    // empty. With AttachedOrNext, the same pair consumes two and sets "/in". "-w" followed by an
    // empty argument still consumes two and empties the wildcard.
    const Case cases[] = {
        {u"-f/in", u"x", Attached, 1, u"/in", u""},
        {u"-f/in", u"x", OrNext, 1, u"/in", u""},
        {u"-f", u"/in", Attached, 1, u"", u""},
        {u"-f", u"/in", OrNext, 2, u"/in", u""},
        {u"-F", nullptr, OrNext, -1, u"", u""},
        {u"-O", u"/out", OrNext, 2, u"", u"/out"},
        {u"-W", u"*.dcm", OrNext, 2, u"", u"", u"*.dcm"},
        {u"-w", u"", OrNext, 2, u"", u"", u""},
        {u"-Sub", u"x", OrNext, 1, u"", u"", u"*.*", true},
        {u"-full", u"x", OrNext, 1, u"", u"", u"*.*", false, true},
        {u"-Full", u"x", OrNext, 1, u"ull", u""},
        {u"--full", u"x", OrNext, 0, u"", u""},
        {u"-x", u"x", OrNext, 0, u"", u""},
        {u"-", u"x", OrNext, 0, u"", u""},
        {u"/in", u"x", OrNext, 0, u"", u""},
    };
    for (const Case& c : cases) {
        BatchOptions options;
        // A pointer to the next argument is passed only when the case has one; nullptr tells the
        // function that this argument is the last.
        const std::u16string next = c.next != nullptr ? c.next : u"";
        EXPECT_EQ(TakeBatchOption(c.argument, c.next != nullptr ? &next : nullptr, c.form, options), c.used)
            << std::string(c.argument.begin(), c.argument.end());
        EXPECT_EQ(options.scanFolder, c.scan);
        EXPECT_EQ(options.outputFolder, c.output);
        EXPECT_EQ(options.wildcard, c.wildcard);
        EXPECT_EQ(options.subFolders, c.subFolders);
        EXPECT_EQ(options.fullScan, c.fullScan);
    }
}

TEST(CommandLineHelp, ListsTheOptionsLineByLine) {
    const std::vector<std::u16string>& lines = CommandLineHelpLines();
    // The count includes the trailing empty line checked at the end.
    ASSERT_EQ(lines.size(), 36u);
    EXPECT_EQ(lines[0], u"  Command line options:");
    EXPECT_EQ(lines[3], u"-fFolderName    Parse and store the headers of all DICOM files in folder ");
    EXPECT_EQ(lines[8], u"-?, ?           This window");
    EXPECT_EQ(lines[13], u"Orvane /data/PatientX/StudyY/DICOMfiles00023.dcm");
    EXPECT_EQ(lines[16], u"  Example 2. Search folder '/data/dicom' and its sub-folders for DICOM files.");
    EXPECT_EQ(lines[17], u"             The parsed DICOM headers will be stored in folder '/data/output'");
    EXPECT_EQ(lines[22], u"Orvane -f/data/dicom -s -o/data/output -wa*");
    EXPECT_EQ(lines[31], u"        header files are stored in the folders of the corresponding DICOM ");
    EXPECT_EQ(lines[34], u"        F.e. Orvane \"-f/data/dicom files\"");
    // Linux paths throughout, no drive letter left.
    for (const std::u16string& line : lines)
        EXPECT_EQ(line.find(u"D:"), std::u16string::npos) << TextToUtf8(line);
    EXPECT_EQ(lines[35], u"");
}

} // namespace
