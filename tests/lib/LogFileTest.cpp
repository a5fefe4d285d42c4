/*
 * Tests the log file class: its printf-like formatter, file naming by clock time, switching to a
 * new file at midnight or after a set number of hours, counter suffixes, removing logs nobody
 * wrote into, hex dump layout, clearing old logs, refusing to open through links, folder fallback
 * and thread safety of lines. Each fixture test gets its own temporary folder, removed afterwards,
 * and a fake clock whose time is set before the log is built and moved between prints. The helpers
 * read a file back, split it on CR LF and strip the time prefix, so expectations are plain
 * strings.
 */
#include "LogFile.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// Formats into a buffer of the log's own message size and checks that the returned length equals
// the terminated string's length, so the count reported is exactly what was written.
template <typename... Args> std::string Format(CheckedLogFormat<Args...> format, const Args&... args) {
    char buffer[LogFile::MessageBufferSize];
    std::size_t length = LogFile::FormatLogText(buffer, sizeof buffer, format, args...);
    EXPECT_EQ(length, std::strlen(buffer));
    return buffer;
}

// Takes the caller's buffer so that cutting at a small size can be tested; the returned length is
// ignored here.
template <typename... Args>
std::string FormatInto(char* buffer, std::size_t size, CheckedLogFormat<Args...> format,
                       const Args&... args) {
    LogFile::FormatLogText(buffer, size, format, args...);
    return buffer;
}

// A local date and time as the log's clock sees it.
TimePoint Local(int year, int month, int day, int hour, int minute, int second, int millisecond = 0) {
    // std::tm counts years from 1900 and months from 0, so 31 January 2024 becomes tm_year 124,
    // tm_mon 0, tm_mday 31.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A value of -1 lets mktime decide whether daylight saving applies, so the local time given is
    // the one the log's clock reports.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(millisecond);
}

// A clock the test moves by hand.
struct FakeClock {
    // The time sits behind a shared pointer that each Clock lambda copies, so a Set after the log
    // is built is still seen by that log; Set is const because it changes only the pointee.
    std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>();
    LogFile::Clock Get() const {
        auto shared = now;
        return [shared] { return *shared; };
    }
    void Set(TimePoint time) const { *now = time; }
};

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the string's writable data
        // is passed; every test gets a fresh, unique folder.
        std::string pattern = (fs::temp_directory_path() / "orvane-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps teardown from throwing when a test has already removed the
        // folder itself.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::u16string Folder() const { return folder.u16string(); }

    // Sorted so that comparisons with expected lists do not depend on directory order.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The lines of a log file; every line must end in CR LF.
    std::vector<std::string> Lines(const std::string& name) const {
        std::ifstream in(folder / name, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> lines;
        std::size_t start = 0;
        // A last piece without CR LF fails the test but is still kept as a line; a bare LF inside
        // a line fails too; start skips the two terminator bytes.
        while (start < content.size()) {
            std::size_t end = content.find("\r\n", start);
            EXPECT_NE(end, std::string::npos) << "unterminated line in " << name;
            if (end == std::string::npos) end = content.size();
            lines.push_back(content.substr(start, end - start));
            EXPECT_EQ(lines.back().find('\n'), std::string::npos);
            start = end + 2;
        }
        return lines;
    }

    // The lines after the time prefix "hh:mm:ss.mmm - " (others unchanged).
    std::vector<std::string> Messages(const std::string& name) const {
        std::vector<std::string> result;
        // A line counts as prefixed when it has at least 15 characters, ':' at index 2 and " - "
        // at index 12, so "09:05:01.042 - value" becomes "value"; indented lines such as "
        // detail x" carry no time and pass unchanged.
        for (const std::string& line : Lines(name))
            result.push_back(line.size() >= 15 && line[2] == ':' && line.compare(12, 3, " - ") == 0
                                 ? line.substr(15)
                                 : line);
        return result;
    }

    // The test's temporary folder, set in SetUp.
    fs::path folder;
    // Shared with every log the test builds through clock.Get().
    FakeClock clock;
};

// Sets both access and modification time with nanosecond precision; flag 0 makes utimensat follow
// a symbolic link and change its target.
void SetWriteTime(const fs::path& path, TimePoint time) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // The count is split into seconds and nanoseconds: 1500000000 ns becomes {1, 500000000}.
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

} // namespace

TEST(LogFileFormat, ConversionTable) {
    // One character inside Latin-1 and one outside it; the expected "\xE9" "A" is split in two
    // literals because "\xE9A" would be read as a single hex escape.
    const char16_t accented[] = {0x00E9, 0x0141, 0};
    // Rules the cases pin down: '-' with '0' pads zeros on the right ("-4200"), a width shorter
    // than the text never cuts it, null strings print "(null)", %p prints 16 hex digits whatever
    // the width, "%." ends the conversion without taking an argument, and a trailing '%' is
    // dropped.
    struct Case {
        std::string actual, expected;
    } cases[] = {
        {Format("%5d", 42), "   42"},
        {Format("%-5d|", 42), "42   |"},
        {Format("%05d", -42), "-0042"},
        {Format("%04X", 255u), "00FF"},
        {Format("%-05d", -42), "-4200"},
        {Format("%5s", "ab"), "   ab"},
        {Format("%-4s|", "ab"), "ab  |"},
        {Format("%3d", 12345), "12345"},
        {Format("%d %d", 0, INT_MIN), "0 -2147483648"},
        {Format("%u", 4294967295u), "4294967295"},
        {Format("%x %X", 0xabcdefu, 0xabcdefu), "abcdef ABCDEF"},
        {Format("%l", std::int64_t{INT64_MIN}), "-9223372036854775808"},
        {Format("%08l", std::int64_t{-5}), "-0000005"},
        {Format("%L", std::uint64_t{UINT64_MAX}), "18446744073709551615"},
        {Format("%y %Y", std::uint64_t{0xDEADBEEFCAFEull}, std::uint64_t{0xDEADBEEFCAFEull}),
         "deadbeefcafe DEADBEEFCAFE"},
        {Format("%b %08b", 5u, 5u), "101 00000101"},
        {Format("%B", std::uint64_t{1} << 40), "1" + std::string(40, '0')},
        {Format("%b %x %B", 0u, 0u, std::uint64_t{0}), "0 0 0"},
        {Format("[%c][%3c][%-2c]", 'A', 0, 'z'), "[A][   ][z ]"},
        {Format("%s|%8s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
         "(null)|  (null)"},
        {Format("%w|%4w", accented, u"x"), "\xE9"
                                           "A|   x"},
        {Format("%w", static_cast<const char16_t*>(nullptr)), "(null)"},
        {Format("%p", reinterpret_cast<void*>(1)), "0x0000000000000001"},
        {Format("%-20P|", reinterpret_cast<void*>(0xabc)), "0x0000000000000ABC|"},
        {Format("100%% done"), "100% done"},
        {Format("%.2d|%d", 7), "2d|7"}, // no precision: "." ends the conversion and takes no argument
        {Format("abc%"), "abc"},
        {Format("%-0"), ""},
    };
    // Each case was formatted when the array was built; the loop only compares.
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// With 8 bytes, 7 characters and the terminator fit: "abcdefghijkl" becomes "abcdefg". A width too
// large for any integer only fills the buffer with spaces, and "-0" with -1 puts the zeros after
// the digits, "-100000"; a 1-byte buffer holds only the terminator.
TEST(LogFileFormat, CutsAtTheBufferAndStaysTerminated) {
    char small[8];
    EXPECT_EQ(FormatInto(small, sizeof small, "%s", "abcdefghijkl"), "abcdefg");
    EXPECT_EQ(FormatInto(small, sizeof small, "%99999999999999999999d", 1), "       ");
    EXPECT_EQ(FormatInto(small, sizeof small, "%-099999999999d", -1), "-100000");
    char one[1] = {'x'};
    EXPECT_EQ(FormatInto(one, 1, "abc"), "");
}

// The arguments are folder, name, level, application, its number and clock; the file name is LOG_,
// the name, then the clock's date and time to the second.
TEST_F(LogFileTest, WritesPrefixedAndNumberedLines) {
    clock.Set(Local(2024, 1, 31, 9, 5, 1, 42));
    {
        LogFile log(Folder(), u"Scan", 4, u"Orvane", 2, clock.Get());
        EXPECT_EQ(log.GetFolder(), Folder());
        EXPECT_EQ(log.GetFileName(), u"LOG_Scan_20240131_090501.txt");
        EXPECT_EQ(log.GetFilePath(), (folder / "LOG_Scan_20240131_090501.txt").u16string());
        EXPECT_TRUE(log.IsVerbose());
        EXPECT_EQ(log.HasLevel(12), 4u);

        // Print takes format conversions, while PrintText writes its text as given, so "%d" stays
        // literal in the expected lines.
        log.Print("value %d of %w", 5, u"tag");
        log.PrintIndented("detail %s", "x");
        log.PrintNumbered(7, "numbered");
        log.PrintNumbered(0, "plain");
        log.PrintText(u"50% of \u00e9\u4e00 %d");
        log.PrintNumberedText(3, u"text");
        log.PrintNumberedText(-1, u"minus one");
        // Text longer than a line holds is cut: 5000 characters leave 4095 after the prefix.
        log.PrintText(std::u16string(5000, u'a'));
        log.Trace(255, "SharedFiles/MyDICOM.cpp", "CloseStream");
        log.TraceMessage(12, "f.cpp", "Load", "%d items", 3);
        // SetLevel writes a "Log level 1" line; the Trace after it writes nothing and the log
        // stops being verbose.
        log.SetLevel(1);
        log.Trace(1, "f.cpp", "Hidden");
        EXPECT_FALSE(log.IsVerbose());
    }
    const auto lines = Lines("LOG_Scan_20240131_090501.txt");
    // Level 4 adds the level and deletion lines at start; 168 hours is seven days. Indented lines
    // have eleven spaces and no time, number 0 and -1 print no brackets, and é is written as byte
    // E9 while the CJK character becomes '?'.
    const std::vector<std::string> expected = {
        "09:05:01.042 - Starting log file, Orvane [2], date 31-01-2024",
        "09:05:01.042 -  Logging level 4",
        "09:05:01.042 - Deleting logs older than 168 hours from folder '" + folder.string() + "'",
        "09:05:01.042 - value 5 of tag",
        "           detail x",
        "09:05:01.042 - [7]numbered",
        "09:05:01.042 - plain",
        "09:05:01.042 - 50% of \xE9? %d",
        "09:05:01.042 - [3]text",
        "09:05:01.042 - minus one",
        "09:05:01.042 - " + std::string(4095, 'a'),
        "09:05:01.042 - SharedFiles/MyDICOM.cpp::CloseStream(255)",
        "09:05:01.042 - f.cpp::Load(12): 3 items",
        "09:05:01.042 - Log level 1",
        "09:05:01.042 - End of log file",
    };
    EXPECT_EQ(lines, expected);
}

// Level 0 and empty names: no level or deletion lines, "unknown application", and no extra
// underscore in the file name.
TEST_F(LogFileTest, NewFileAtMidnight) {
    clock.Set(Local(2024, 1, 31, 23, 59, 59));
    LogFile log(Folder(), u"", 0, u"", 0, clock.Get());
    log.Print("before");
    // The first print after midnight opens a file named for that print's time; it starts with
    // "..continuing log file" and the new date, and the old file gets no end line.
    clock.Set(Local(2024, 2, 1, 0, 0, 1));
    log.Print("after");
    EXPECT_EQ(log.GetFileName(), u"LOG_20240201_000001.txt");
    log.Close();

    EXPECT_EQ(Names(), (std::vector<std::string>{"LOG_20240131_235959.txt", "LOG_20240201_000001.txt"}));
    EXPECT_EQ(
        Messages("LOG_20240131_235959.txt"),
        (std::vector<std::string>{"Starting log file, unknown application [0], date 31-01-2024", "before"}));
    EXPECT_EQ(Messages("LOG_20240201_000001.txt"),
              (std::vector<std::string>{"..continuing log file, unknown application [0], date 01-02-2024",
                                        "after", "End of log file"}));
}

// From 10:30 on 5 March, 6 hours per file switches at 16:00 and not at 15:59:59, 48 hours switches
// at midnight starting 7 March, 24 hours at the next date, and 0 never switches, even a year
// later.
TEST_F(LogFileTest, NewFileByHours) {
    struct Case {
        int hoursPerFile;
        TimePoint later;
        bool newFile;
    } cases[] = {
        {6, Local(2024, 3, 5, 15, 59, 59), false},  {6, Local(2024, 3, 5, 16, 0, 0), true},
        {6, Local(2024, 3, 6, 1, 0, 0), true},      {48, Local(2024, 3, 6, 23, 0, 0), false},
        {48, Local(2024, 3, 7, 0, 0, 0), true},     {0, Local(2025, 3, 5, 10, 30, 0), false},
        {24, Local(2024, 3, 5, 23, 59, 59), false}, {24, Local(2024, 4, 1, 0, 0, 0), true},
    };
    for (const Case& c : cases) {
        clock.Set(Local(2024, 3, 5, 10, 30, 0));
        LogFile log(Folder(), u"", 0, u"Test", 1, clock.Get());
        log.SetHoursPerFile(c.hoursPerFile);
        const std::u16string first = log.GetFileName();
        clock.Set(c.later);
        log.Print("message");
        EXPECT_EQ(log.GetFileName() != first, c.newFile) << c.hoursPerFile << " hours";
        log.Close();
        // Every case starts at the same clock time, so leftover files would give the next log a
        // counter suffix.
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    }
}

// Two logs opened in the same second: the second takes the suffix _01. Index 1 of its messages is
// "two" because index 0 is the start line.
TEST_F(LogFileTest, SameSecondGetsCounterSuffix) {
    clock.Set(Local(2024, 1, 31, 23, 59, 59));
    LogFile first(Folder(), u"Scan", 0, u"A", 1, clock.Get());
    LogFile second(Folder(), u"Scan", 0, u"B", 2, clock.Get());
    EXPECT_EQ(first.GetFileName(), u"LOG_Scan_20240131_235959.txt");
    EXPECT_EQ(second.GetFileName(), u"LOG_Scan_20240131_235959_01.txt");
    first.Print("one");
    second.Print("two");
    second.Close();
    first.Close();
    EXPECT_EQ(Messages("LOG_Scan_20240131_235959_01.txt")[1], "two");
}

// A log nobody printed into leaves no file, and MarkEmpty after printing makes closing delete the
// file; printing after the mark keeps it.
TEST_F(LogFileTest, CloseRemovesAFileNobodyWroteInto) {
    { LogFile untouched(Folder(), u"", 0, u"", 0); }
    EXPECT_TRUE(Names().empty());

    {
        LogFile marked(Folder(), u"Marked", 0, u"", 0);
        marked.Print("before the mark");
        marked.MarkEmpty();
    }
    EXPECT_TRUE(Names().empty());

    LogFile kept(Folder(), u"Kept", 0, u"", 0);
    kept.MarkEmpty();
    kept.Print("after the mark");
    const std::u16string path = kept.GetFilePath();
    kept.Close();
    EXPECT_TRUE(fs::exists(path));
    // A closed log accepts every call and neither writes nor deletes anything.
    kept.MarkEmpty();
    kept.Print("late");
    kept.Close();
    ASSERT_EQ(Names().size(), 1u);
    EXPECT_EQ(Messages(Names()[0]).back(), "End of log file");
}

// Byte i holds the low byte of i, so each row's bytes repeat its offset's low byte, e.g. row
// 0x0810 reads 10 to 1F.
TEST_F(LogFileTest, HexDumpShapes) {
    std::vector<unsigned char> data(10000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);

    const std::string row00 = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
    const std::string row10 = "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F";
    const std::string rowF0 = "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF";
    const std::string indent = "           ";
    struct Case {
        int size;
        bool snip;
        int number;
        std::size_t dataLines;
        // Rows are 16 bytes: an 11-space indent, "0x", a 4-digit offset, two spaces, then the
        // bytes each followed by a space.
        std::string firstTailLine; // the line after the snip line; empty: no snip line
        std::string lastDataLine;
        // Case arithmetic: 4097 bytes make 257 rows; the snipped dump shows 128 head rows, drops
        // row 0x0800 and shows 128 tail rows from 0x0810 to 0x1000. 10000 bytes end at row 0x2700,
        // the tail starting 128 rows back at 0x1F10. Unsnipped, 5000 bytes stop after 256 rows
        // with the maximum line.
        bool maxLine;
    } cases[] = {
        {20, true, 0, 2, "", indent + "0x0010  10 11 12 13 ", false},
        {4096, true, 0, 256, "", indent + "0x0FF0  " + rowF0, false},
        {4097, true, 5, 256, indent + "0x0810  " + row10, indent + "0x1000  00 ", false},
        {10000, true, 0, 256, indent + "0x1F10  " + row10, indent + "0x2700  " + row00, false},
        {5000, false, 0, 256, "", indent + "0x0FF0  " + rowF0, true},
    };
    for (const Case& c : cases) {
        std::string name;
        {
            LogFile log(Folder(), u"", 0, u"", 0);
            log.SetSnipHexDump(c.snip);
            log.HexDump(c.number, data.data(), c.size);
            name = fs::path(log.GetFilePath()).filename().string();
        }
        auto lines = Lines(name);
        lines.erase(lines.begin()); // start line
        lines.pop_back();           // end line
        // A nonzero number adds an indented "[5]" line before the data.
        if (c.number != 0) {
            EXPECT_EQ(lines.front(), indent + "[5]");
            lines.erase(lines.begin());
        }
        EXPECT_EQ(lines.front(), indent + "0x0000  " + row00);
        std::vector<std::string> dataLines;
        for (const std::string& line : lines)
            if (line.rfind(indent + "0x", 0) == 0) dataLines.push_back(line);
        EXPECT_EQ(dataLines.size(), c.dataLines) << c.size;
        EXPECT_EQ(dataLines.back(), c.lastDataLine);
        auto snip = std::find(lines.begin(), lines.end(), "                   ..snip..");
        EXPECT_EQ(snip != lines.end(), !c.firstTailLine.empty()) << c.size;
        if (snip != lines.end()) {
            EXPECT_EQ(*(snip + 1), c.firstTailLine);
        }
        EXPECT_EQ(lines.back() == "                   ..max hex-dump is 4096 bytes..", c.maxLine) << c.size;
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    }

    // Maximum 0 writes only the limit line; dumps switched off, null data and a negative size add
    // nothing, leaving start, limit and end lines.
    LogFile log(Folder(), u"", 0, u"", 0);
    log.SetMaxHexDump(0);
    log.HexDump(data.data(), 16);
    log.SetHexDumpOn(false);
    log.HexDump(data.data(), 16);
    log.SetHexDumpOn(true);
    log.HexDump(nullptr, 16);
    log.HexDump(data.data(), -1);
    const std::string name = fs::path(log.GetFilePath()).filename().string();
    log.Close();
    EXPECT_EQ(Lines(name)[1], "                   ..max hex-dump is 0 bytes..");
    EXPECT_EQ(Lines(name).size(), 3u);
}

// Only files with a log's exact name shape, aged past the limit, are deleted; names that merely
// contain "LOG_", a directory, a link, a 167-hour file and the current log stay.
TEST_F(LogFileTest, ClearLogsSparesCurrentForeignAndRecentFiles) {
    const auto now = std::chrono::system_clock::now();
    const auto old = now - std::chrono::hours(200);
    const char* const logNames[] = {"LOG_20200101_000000.txt", "LOG_Scan_20200101_000000_01.txt",
                                    "LOG_DUMP_x.dcm.txt", "LOG_A_B_20200101_000000_100.txt"};
    // The user's files that merely hold "LOG_" (or nearly a log's name) stay, however old.
    const char* const userNames[] = {"BACKLOG_notes.txt",
                                     "CATALOG_2020.csv",
                                     "CHANGELOG_v1.md",
                                     "study_LOG_001.dcm",
                                     "LOG_old.txt",
                                     "LOG_20200101_000000.txt.bak",
                                     "LOG_2020010_000000.txt",
                                     "LOG_20200101-000000.txt",
                                     "LOG__20200101_000000.txt",
                                     "LOG_20200101_000000_1.txt",
                                     "log_lower.txt",
                                     "notes.txt"};
    for (const char* name : logNames) std::ofstream(folder / name) << "x";
    for (const char* name : userNames) std::ofstream(folder / name) << "x";
    std::ofstream(folder / "LOG_20200102_000000.txt") << "recent";
    std::ofstream(folder / "target.txt") << "target";
    fs::create_directory(folder / "LOG_20200103_000000.txt");
    fs::create_symlink(folder / "target.txt", folder / "LOG_20200104_000000.txt");
    // utimensat would follow each link to its target, so links are skipped and keep their own
    // time.
    for (const auto& entry : fs::directory_iterator(folder))
        if (!entry.is_symlink()) SetWriteTime(entry.path(), old);
    SetWriteTime(folder / "LOG_20200102_000000.txt", now - std::chrono::hours(167));

    LogFile log(Folder(), u"", 4, u"", 0); // clears logs older than a week on creation
    const std::string current = fs::path(log.GetFilePath()).filename().string();
    std::vector<std::string> expected(std::begin(userNames), std::end(userNames));
    for (const char* name :
         {"LOG_20200102_000000.txt", "target.txt", "LOG_20200103_000000.txt", "LOG_20200104_000000.txt"})
        expected.push_back(name);
    expected.push_back(current);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);

    // The current file is aged too, showing that it is spared for being current, not for its age;
    // with limit 0 the 167-hour file goes as well.
    SetWriteTime(folder / current, old);
    log.ClearLogs(0);
    expected.erase(std::find(expected.begin(), expected.end(), "LOG_20200102_000000.txt"));
    EXPECT_EQ(Names(), expected);
    log.Close();

    // Each deleted file is reported in the current log with a leading space.
    const auto messages = Messages(current);
    for (const char* name : {"LOG_20200101_000000.txt", "LOG_DUMP_x.dcm.txt", "LOG_20200102_000000.txt"})
        EXPECT_NE(
            std::find(messages.begin(), messages.end(), " Deleting log file '" + std::string(name) + "'"),
            messages.end())
            << name;
}

// The accepted shape: exact "LOG_" prefix, optional name parts, 8-digit date, 6-digit time, an
// optional counter of at least two digits, lowercase ".txt"; LOG_DUMP_ names pass as well.
TEST(LogFileNames, TheNamesALogWrites) {
    for (const char16_t* name : {u"LOG_20240131_235959.txt", u"LOG_Scan_20240131_235959_01.txt",
                                 u"LOG_x_y_20240131_235959_123.txt", u"LOG_DUMP_img.dcm.txt"})
        EXPECT_TRUE(IsLogFileName(name)) << TextToUtf8(name);
    for (const char16_t* name :
         {u"LOG_.txt", u"LOG_20240131_235959.TXT", u"XLOG_20240131_235959.txt", u"LOG_20240131_23595.txt",
          u"LOG_20240131_235959_.txt", u"LOG_20240131_235959_01x.txt", u"LOG_Scan20240131_235959.txt"})
        EXPECT_FALSE(IsLogFileName(name)) << TextToUtf8(name);
}

TEST_F(LogFileTest, NewFilesAreNeverOpenedThroughALink) {
    // A dangling link at the name the log would take next: it is passed over, and its target not created.
    clock.Set(Local(2024, 1, 31, 12, 0, 0));
    // The link dangles, so opening through it would create its target; the log takes the _01 name
    // instead.
    fs::create_symlink(folder / "victim-created.txt", folder / "LOG_20240131_120000.txt");
    {
        LogFile log(Folder(), u"", 0, u"", 0, clock.Get());
        EXPECT_EQ(log.GetFileName(), u"LOG_20240131_120000_01.txt");
        log.Print("line");
    }
    EXPECT_FALSE(fs::exists(folder / "victim-created.txt"));
    EXPECT_TRUE(fs::is_symlink(folder / "LOG_20240131_120000.txt"));
}

// The log file is moved out before the folder is deleted, so the still-open file receives the
// report and is read back from its new path.
TEST_F(LogFileTest, ClearLogsReportsAMissingFolder) {
    LogFile log(Folder(), u"", 0, u"", 0);
    const std::string name = fs::path(log.GetFilePath()).filename().string();
    fs::rename(folder / name, folder.string() + "-moved.txt");
    fs::remove_all(folder);
    log.ClearLogs(1, true); // written into the moved file, still open
    log.Close();
    std::ifstream in(folder.string() + "-moved.txt", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(folder.string() + "-moved.txt");
    EXPECT_NE(content.find(" - Clear logs, folder '" + folder.string() + "' does not exist\r\n"),
              std::string::npos);
}

// A directory holds the chosen name, so no file opens: path and name stay empty, and every call,
// including CheckNewFile after a day change returning 0, leaves the folder unchanged.
TEST_F(LogFileTest, LogWithoutFileAcceptsEveryCall) {
    // A folder in place of the name the log chooses: no file can be created.
    clock.Set(Local(2024, 1, 31, 12, 0, 0));
    fs::create_directory(folder / "LOG_20240131_120000.txt");
    const auto before = Names();
    const unsigned char bytes[4] = {1, 2, 3, 4};
    LogFile log(Folder(), u"", 4, u"", 0, clock.Get());
    EXPECT_FALSE(log.IsOpen());
    EXPECT_TRUE(log.GetFilePath().empty());
    EXPECT_TRUE(log.GetFileName().empty());
    log.Print("%s %w %d", "a", u"b", 1);
    log.PrintIndented("x");
    log.PrintNumbered(2, "x");
    log.PrintText(u"x");
    log.PrintNumberedText(3, u"x");
    log.HexDump(1, bytes, 4);
    log.Trace(1, "f", "g");
    log.TraceMessage(1, "f", "g", "%d", 1);
    log.SetLevel(8);
    log.ClearLogs(0, true);
    log.MarkEmpty();
    clock.Set(Local(2024, 2, 2, 12, 0, 0));
    EXPECT_EQ(log.CheckNewFile(), 0);
    log.Print("later");
    log.Close();
    EXPECT_EQ(Names(), before);
}

// A folder below a plain file cannot be created, so the log falls back to XDG_DOCUMENTS_DIR,
// pointed at a "docs" folder that does not exist yet and is made by the log.
TEST_F(LogFileTest, FolderFallsBackToDocuments) {
    std::ofstream(folder / "plain-file") << "x";
    const char* saved = std::getenv("XDG_DOCUMENTS_DIR");
    const std::string savedValue = saved ? saved : "";
    setenv("XDG_DOCUMENTS_DIR", (folder / "docs").c_str(), 1);
    {
        LogFile log((folder / "plain-file" / "logs").u16string(), u"", 0, u"", 0);
        EXPECT_EQ(log.GetFolder(), (folder / "docs").u16string());
        log.Print("x");
        EXPECT_TRUE(fs::exists(log.GetFilePath()));
    }
    // The variable is restored so later tests see the environment as before.
    if (saved)
        setenv("XDG_DOCUMENTS_DIR", savedValue.c_str(), 1);
    else
        unsetenv("XDG_DOCUMENTS_DIR");
}

// Four threads print 200 lines each, with multi-line hex dumps mixed in every 50 prints.
TEST_F(LogFileTest, LinesOfThreadsDoNotMix) {
    std::string name;
    {
        LogFile log(Folder(), u"", 0, u"", 0);
        name = fs::path(log.GetFilePath()).filename().string();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 200; ++i) {
                    log.Print("thread %d line %d %s", t, i, "----------------------------------------");
                    if (i % 50 == 0) log.HexDump(t + 1, "0123456789abcdefXYZ", 19);
                }
            });
        for (auto& thread : threads) thread.join();
    }
    std::size_t messages = 0;
    for (const std::string& line : Messages(name)) {
        if (line.rfind("thread ", 0) == 0) {
            ++messages;
            // Each message must end with its full 40-dash tail, so no line was split by another
            // thread's output; 800 such lines means none was lost.
            EXPECT_EQ(line.substr(line.size() - 41), " ----------------------------------------");
        }
    }
    EXPECT_EQ(messages, 800u);
}
