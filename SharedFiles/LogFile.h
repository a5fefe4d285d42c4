// The library's log: time-stamped 8-bit text lines written into a log file in a log folder. A new file is
// started when the current one has grown old (by default at the first message after midnight), log files
// older than a week are deleted when a log is created, and a file nobody wrote into is removed on Close.
//
// Every class that reports holds a LogFile pointer that may be absent; an absent log means silence.
// Formats use the log's own conversions (see FormatLogText), among them "%w" for a 16-bit text
// (a const char16_t*) and "%l" for a 64-bit number. The compiler checks every format against its arguments:
// an integer for each number conversion (converted as the conversion says), a text for "%s" and "%w".
#pragma once

#include "LogFormat.h"

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

class LogFile {
  public:
    // Gives "now"; the default is the system clock. Tests hand in their own to move the log through time.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::size_t MessageBufferSize = 16384;
    static constexpr std::size_t MaxTextBytes = 4095;

    // Starts the first log file at once. An empty folder means the user's documents folder; an empty
    // application name is written as "unknown application".
    LogFile(std::u16string folder, std::u16string prefix, unsigned level, std::u16string applicationName,
            int applicationNumber, Clock clock = {});
    // As Close.
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Ends the current file: writes "End of log file" and closes it; a file into which nothing was
    // written after its start lines (or after the last MarkEmpty) is deleted. Afterwards every writing
    // operation does nothing.
    void Close();

    // Writing; all of these write nothing while no file is open.
    // One line: the time prefix "hh:mm:ss.mmm - " and the formatted message.
    template <typename... Args> void Print(CheckedLogFormat<Args...> format, const Args&... args) {
        WriteLine(Prefix::Time, 0, format.text, LogArguments<Args...>{args...});
    }
    // As Print, with 11 blanks instead of the time prefix.
    template <typename... Args> void PrintIndented(CheckedLogFormat<Args...> format, const Args&... args) {
        WriteLine(Prefix::Indented, 0, format.text, LogArguments<Args...>{args...});
    }
    // As Print; a number other than 0 is written in brackets after the time prefix.
    template <typename... Args>
    void PrintNumbered(int number, CheckedLogFormat<Args...> format, const Args&... args) {
        WriteLine(Prefix::Numbered, number, format.text, LogArguments<Args...>{args...});
    }
    // The text narrowed to at most 4,095 bytes, written verbatim as one Print line ("%" is no conversion).
    void PrintText(const std::u16string& text);
    // As PrintText; number -1 writes as Print, any other as PrintNumbered.
    void PrintNumberedText(int number, const std::u16string& text);
    // Hex dump of a block, 16 bytes a line; long blocks show head and tail around a snip line.
    void HexDump(const void* data, int size);
    // As HexDump, after the line "[number]" when number is not 0.
    void HexDump(int number, const void* data, int size);
    // When level bit 4 is set: the line "sourceFile::function(line)".
    void Trace(unsigned line, const char* sourceFile, const char* function);
    // As Trace, followed by ": " and the message formatted as by printf (at most 512 bytes).
    void TraceMessage(unsigned line, const char* sourceFile, const char* function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    // Level: bit 4 detail messages (IsVerbose), bit 8 dumps of first read buffers; 1 and 2 are free.
    void SetLevel(unsigned level); // writes "Log level %d"
    unsigned GetLevel() const { return level_; }
    unsigned HasLevel(unsigned mask) const { return level_ & mask; }
    bool IsVerbose() const { return (level_ & 4) != 0; }

    // Settings.
    void SetHoursPerFile(int hours) { hoursPerFile_ = hours; } // 0 or less: never start a new file
    void SetMaxHexDump(int bytes) { maxHexDump_ = bytes; }
    void SetHexDumpOn(bool on) { hexDumpOn_ = on; }
    void SetSnipHexDump(bool on) { snipHexDump_ = on; }
    int GetHoursPerFile() const { return hoursPerFile_; }
    int GetMaxHexDump() const { return maxHexDump_; }
    bool GetHexDumpOn() const { return hexDumpOn_; }
    bool GetSnipHexDump() const { return snipHexDump_; }

    // The log folder (empty when none could be created: file names then stand alone).
    const std::u16string& GetFolder() const { return folder_; }
    // Name (without folder) and full path of the current log file; empty when none could be opened.
    const std::u16string& GetFileName() const { return fileName_; }
    const std::u16string& GetFilePath() const { return filePath_; }
    const std::u16string& GetPrefix() const { return prefix_; }
    const std::u16string& GetApplicationName() const { return applicationName_; }
    int GetApplicationNumber() const { return applicationNumber_; }
    // Whether a log file is open.
    bool IsOpen() const { return fd_ >= 0; }

    // Deletes the regular files of the log folder that bear a name the log writes (IsLogFileName) and are
    // at least hours old, except the current log file; links, folders and other names are left alone. The
    // first form reports what it does when level bit 4 is set.
    void ClearLogs(int hours);
    void ClearLogs(int hours, bool report);
    // Makes the current size of the file its empty size, so that Close deletes it if nothing more is written.
    void MarkEmpty();
    // Starts a new file when the current one has grown older than the hours per file; 1 when it did.
    // Every writing operation runs it first.
    int CheckNewFile();

    // Formats format with the log's conversions into buffer (size bytes, always zero-terminated when size
    // is not 0; a longer result is cut). A conversion is "%", optionally "-" (left-justify), any number of
    // "0" (fill with zeros), an optional width, then the letter: d (int), u (unsigned), l (int64_t),
    // L (uint64_t), x X (unsigned, hexadecimal), y Y (uint64_t, hexadecimal), b (unsigned, binary),
    // B (uint64_t, binary), c (character), s (const char*), w (const char16_t*, low 8 bits of each unit),
    // p P (pointer, "0x" and 16 digits). "%%" writes "%"; any other character ends the conversion and is
    // dropped with it. Gives the number of bytes written, without the zero.
    template <typename... Args>
    static std::size_t FormatLogText(char* buffer, std::size_t size, CheckedLogFormat<Args...> format,
                                     const Args&... args) {
        return FormatArguments(buffer, size, format.text, LogArguments<Args...>{args...});
    }
    // As FormatLogText, with the arguments already packed (a format unchecked: an argument of the wrong kind
    // prints as 0 or "(null)", a missing one likewise).
    static std::size_t FormatArguments(char* buffer, std::size_t size, const char* format,
                                       std::span<const LogArgument> arguments);

  private:
    struct Stamp {
        int year, month, day, hour, minute, second, millisecond;
    };
    enum class Prefix { Time, Indented, Numbered };

    std::chrono::system_clock::time_point Now() const;
    static Stamp Split(std::chrono::system_clock::time_point time);
    int NewFile();
    void WriteLine(Prefix prefix, int number, const char* format, std::span<const LogArgument> arguments);
    friend void ReportArguments(LogFile* log, const char* format, std::span<const LogArgument> arguments);
    void Write(const char* data, std::size_t size);
    void CloseStream();
    std::unique_lock<std::recursive_mutex> Lock();

    std::unique_ptr<char[]> messageBuffer_;
    int fd_ = -1;
    std::u16string folder_;
    std::u16string fileName_;
    std::u16string prefix_;
    std::u16string filePath_;
    std::u16string applicationName_;
    int applicationNumber_ = 0;
    std::unique_ptr<std::recursive_mutex> lock_;
    int maxHexDump_ = 4096;
    bool snipHexDump_ = true;
    unsigned level_ = 0;
    bool hexDumpOn_ = true;
    int hoursPerFile_ = 24;
    bool newFileCheckBusy_ = false;
    int nameCounter_ = 0;
    std::int64_t emptySize_ = 0;
    std::chrono::system_clock::time_point openTime_;
    Clock clock_;
};

// Whether name is one a log writes into its folder: "LOG_", an optional prefix and "_", the stamp
// "YYYYMMDD_HHMMSS", an optional counter "_NN", ".txt"; or the first-buffer dump "LOG_DUMP_NAME.txt".
bool IsLogFileName(std::u16string_view name);
