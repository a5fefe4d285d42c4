/*
 * Implements the log: a formatter with its own conversions, the naming, creation, rotation and
 * deletion of log files, and the writing of lines and hex dumps. Every writing path ends in
 * WriteLine or HexDump, which take the lock, return while no file is open, run CheckNewFile and
 * then write through Write. CheckNewFile may call NewFile, whose start lines re-enter WriteLine
 * and so CheckNewFile; the recursive mutex lets the same thread take the lock again, and
 * newFileCheckBusy_ keeps the check from running inside itself. messageBuffer_, fd_ and the file
 * names are shared state, guarded by the lock whenever one was allocated.
 */
#include "LogFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "FileServices.h"
#include "TextFunctions.h"

namespace {

// Eleven blanks and the terminating zero (12 bytes), the width of a time prefix "hh:mm:ss.mmm",
// used for indented lines and hex dump rows.
constexpr char Blanks11[] = "           ";
constexpr std::int64_t MillisecondsPerHour = 3600000;

bool AllDigits(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// Creates a new log file for writing: never one that exists, nor through a symbolic link, so that a name
// planted in the folder can neither be overwritten nor lead elsewhere. The descriptor, or -1.
int CreateNewLogFile(const std::u16string& path) {
    const std::string native = TextToUtf8(path);
    // A name that is empty, or that holds a zero byte, is refused, because c_str() would hand
    // open() a shorter path than the one asked for.
    if (native.empty() || native.find('\0') != std::string::npos) return -1;
    int fd;
    // O_EXCL with O_CREAT fails when anything of that name exists; the 0666 mode is narrowed by
    // the process umask, and an open interrupted by a signal is tried again.
    do fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

// A name this library writes into a log folder: "LOG_", an optional prefix and "_", the stamp
// "YYYYMMDD_HHMMSS", an optional counter "_NN", ".txt"; or a first-buffer dump "LOG_DUMP_NAME.txt".
bool IsLogFileName(std::u16string_view name) {
    constexpr std::u16string_view head = u"LOG_", tail = u".txt";
    // At least one character must lie between "LOG_" and ".txt", so "LOG_.txt" is refused.
    if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
        return false;
    if (name.starts_with(u"LOG_DUMP_")) return true;
    // The part between "LOG_" and ".txt", for example a prefix and "_", the 15-character stamp,
    // and perhaps "_" and a counter.
    const std::u16string_view rest = name.substr(head.size(), name.size() - head.size() - tail.size());
    // The stamp ends the rest, or stands before the counter.
    const auto stampEnds = [](std::u16string_view text) {
        if (text.size() < 15) return false;
        const std::u16string_view stamp = text.substr(text.size() - 15),
                                  before = text.substr(0, text.size() - 15);
        // The stamp is 8 digits, "_" and 6 digits; anything before it must be at least one prefix
        // character followed by "_", so a lone "_" before the stamp is refused.
        return AllDigits(stamp.substr(0, 8)) && stamp[8] == u'_' && AllDigits(stamp.substr(9)) &&
               (before.empty() || (before.size() >= 2 && before.back() == u'_'));
    };
    if (stampEnds(rest)) return true;
    // A counter needs at least two digits after the last "_" (size - last >= 3), and the text
    // before that "_" must itself end in a stamp.
    const std::size_t last = rest.rfind(u'_');
    return last != std::u16string_view::npos && rest.size() - last >= 3 && AllDigits(rest.substr(last + 1)) &&
           stampEnds(rest.substr(0, last));
}

namespace {

// Bounded writer into a caller's buffer; always leaves room for the terminating zero.
class Output {
  public:
    // Put, Fill and Finish keep pos_ below size_, so a too-long result is cut silently and Finish
    // can always place the zero at pos_.
    Output(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
    void Put(char c) {
        if (pos_ + 1 < size_) buffer_[pos_++] = c;
    }
    void Fill(char c, std::size_t count) {
        for (std::size_t i = 0; i < count && pos_ + 1 < size_; ++i) buffer_[pos_++] = c;
    }
    void Put(const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length && pos_ + 1 < size_; ++i) buffer_[pos_++] = text[i];
    }
    std::size_t Finish() {
        // With size 0 there is no byte for the zero, and nothing is written.
        if (size_ != 0) buffer_[pos_] = 0;
        return pos_;
    }

  private:
    char* buffer_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Writes the digits of value in base 2, 10 or 16 backwards, ending before end; gives the first digit.
char* Digits(std::uint64_t value, unsigned base, bool upper, char* end) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Fills backwards from end, so the caller needs room for 64 digits (base 2 of a 64-bit value);
    // value 0 still writes one "0".
    char* p = end;
    do {
        *--p = digits[value % base];
        value /= base;
    } while (value != 0);
    return p;
}

// Each byte becomes the code unit of the same value; UTF-8 sequences are not decoded, so a
// multi-byte character becomes several units.
std::u16string Widen(const char* text) {
    std::u16string result;
    if (text == nullptr) return result;
    for (; *text; ++text) result.push_back(static_cast<unsigned char>(*text));
    return result;
}

std::u16string Widen(const std::string& text) {
    return Widen(text.c_str());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Formatter

std::size_t LogFile::FormatArguments(char* buffer, std::size_t size, const char* format,
                                     std::span<const LogArgument> arguments) {
    Output out(buffer, size);
    // A null buffer or size 0 gives 0 without touching memory.
    if (buffer == nullptr || size == 0) return 0;
    if (format == nullptr) return out.Finish();

    std::size_t next = 0;
    // Arguments are taken in order; once they run out, each conversion gets an empty argument,
    // which prints as 0 or "(null)".
    const auto argument = [&] { return next < arguments.size() ? arguments[next++] : LogArgument(nullptr); };
    const char* f = format;
    while (*f != 0) {
        if (*f != '%') {
            out.Put(*f++);
            continue;
        }
        ++f;
        bool left = false, zero = false;
        std::size_t width = 0;
        if (*f == '-') {
            left = true;
            ++f;
        }
        while (*f == '0') {
            zero = true;
            ++f;
        }
        while (*f >= '0' && *f <= '9') {
            // The width is capped at MessageBufferSize so that a long run of digits cannot
            // overflow; no line could hold a wider field anyway.
            width = std::min<std::size_t>(width * 10 + (*f - '0'), MessageBufferSize);
            ++f;
        }
        const char letter = *f;
        if (letter == 0) break; // a "%" at the end writes nothing
        ++f;

        // Big enough for 64 binary digits and a sign.
        char scratch[72];
        char* const end = scratch + sizeof scratch;
        const char* text = nullptr;
        std::size_t length = 0;
        bool negative = false;
        const char16_t* wide = nullptr;

        switch (letter) {
        case '%':
            out.Put('%');
            continue;
        case 'd':
        case 'l': {
            const std::uint64_t bits = argument().bits();
            // "%d" keeps only the low 32 bits as a signed int: bits 0xFFFFFFFF give -1, while "%l"
            // reads the same bits as 4294967295.
            std::int64_t v = letter == 'd' ? static_cast<int>(bits) : static_cast<std::int64_t>(bits);
            negative = v < 0;
            // The magnitude is computed in unsigned arithmetic, so the smallest int64_t (whose
            // negation does not fit) still gives its correct digits.
            std::uint64_t magnitude =
                negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            char* p = Digits(magnitude, 10, false, end);
            if (negative) *--p = '-';
            text = p;
            length = end - p;
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'b': {
            // These conversions keep only the low 32 bits; the 64-bit forms are L, y, Y and B.
            const auto v = static_cast<unsigned>(argument().bits());
            unsigned base = letter == 'u' ? 10 : letter == 'b' ? 2 : 16;
            text = Digits(v, base, letter == 'X', end);
            length = end - text;
            break;
        }
        case 'L':
        case 'y':
        case 'Y':
        case 'B': {
            const std::uint64_t v = argument().bits();
            unsigned base = letter == 'L' ? 10 : letter == 'B' ? 2 : 16;
            text = Digits(v, base, letter == 'Y', end);
            length = end - text;
            break;
        }
        case 'c': {
            scratch[0] = static_cast<char>(argument().bits() & 0xFF);
            text = scratch;
            // A zero character writes nothing apart from the fill of its width.
            length = scratch[0] != 0 ? 1 : 0;
            break;
        }
        case 's': {
            const char* s = argument().text();
            text = s != nullptr ? s : "(null)";
            length = std::strlen(text);
            break;
        }
        case 'w': {
            // Only the length is counted here; putText narrows each unit to its low 8 bits while
            // writing.
            wide = argument().wide();
            if (wide == nullptr) {
                text = "(null)";
                length = 6;
            } else {
                while (wide[length] != 0) ++length;
            }
            break;
        }
        case 'p':
        case 'P': {
            auto v = reinterpret_cast<std::uintptr_t>(argument().pointer());
            char* p = Digits(v, 16, letter == 'P', end);
            while (end - p < 16) *--p = '0';
            out.Put("0x", 2);
            out.Put(p, end - p);
            continue;
        }
        // An unknown letter takes no argument, so the next conversion receives the argument this
        // one would have had.
        default:
            continue; // not a conversion: dropped together with its flags and width
        }

        // The fill counts the sign as part of the text: for "%05d" with -42 the text is "-42",
        // length 3, fill 2.
        const std::size_t fill = width > length ? width - length : 0;
        auto putText = [&](std::size_t from) {
            if (wide != nullptr) {
                for (std::size_t i = from; i < length; ++i) out.Put(static_cast<char>(wide[i] & 0xFF));
            } else {
                out.Put(text + from, length - from);
            }
        };
        if (left) {
            putText(0);
            out.Fill(zero ? '0' : ' ', fill);
        } else if (zero && negative) {
            out.Put('-');
            out.Fill('0', fill);
            putText(1);
        } else {
            out.Fill(zero ? '0' : ' ', fill);
            putText(0);
        }
    }
    return out.Finish();
}

// ---------------------------------------------------------------------------------------------------------
// Construction

LogFile::LogFile(std::u16string folder, std::u16string prefix, unsigned level, std::u16string applicationName,
                 int applicationNumber, Clock clock)
    : messageBuffer_(new char[MessageBufferSize]), prefix_(std::move(prefix)),
      applicationName_(applicationName.empty() ? u"unknown application" : std::move(applicationName)),
      applicationNumber_(applicationNumber), lock_(new (std::nothrow) std::recursive_mutex), level_(level),
      clock_(std::move(clock)) {
    messageBuffer_[0] = 0;
    // openTime_ holds a value before the first CheckNewFile can read it; NewFile sets it again
    // when the file starts.
    openTime_ = Now();

    folder_ = folder.empty() ? GetDocumentsFolder() : std::move(folder);
    // The requested folder is tried first, then the documents folder; when neither can be created,
    // folder_ stays empty and names stand without a folder.
    if (!CreateDirectory(folder_)) {
        folder_ = GetDocumentsFolder();
        if (!CreateDirectory(folder_)) folder_.clear();
    }

    NewFile();
    // 168 hours is one week. It runs after NewFile, so fileName_ already names the new file and
    // ClearLogs leaves it alone.
    ClearLogs(168);
}

LogFile::~LogFile() {
    Close();
}

// ---------------------------------------------------------------------------------------------------------
// Files

std::chrono::system_clock::time_point LogFile::Now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

LogFile::Stamp LogFile::Split(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const std::int64_t ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    // Division truncates toward zero, so for times before the epoch the remainder is negative and
    // is moved into range: -1 ms becomes second -1, millisecond 999.
    std::int64_t seconds = ms / 1000, millisecond = ms % 1000;
    if (millisecond < 0) {
        millisecond += 1000;
        --seconds;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // When the time cannot be converted, a fixed stamp is used, so names and prefixes still come
    // out well formed.
    if (localtime_r(&t, &local) == nullptr) return Stamp{1970, 1, 1, 0, 0, 0, 0};
    return Stamp{local.tm_year + 1900,
                 local.tm_mon + 1,
                 local.tm_mday,
                 local.tm_hour,
                 local.tm_min,
                 local.tm_sec,
                 static_cast<int>(millisecond)};
}

std::unique_lock<std::recursive_mutex> LogFile::Lock() {
    // Without a mutex an empty lock is returned, and the log runs unguarded.
    if (!lock_) return {};
    return std::unique_lock<std::recursive_mutex>(*lock_);
}

void LogFile::CloseStream() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void LogFile::Write(const char* data, std::size_t size) {
    // A failed write (disk full) is dropped; the line is lost but the log carries on.
    while (fd_ >= 0 && size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 also ends the loop, which otherwise could spin forever.
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int LogFile::NewFile() {
    // Read before CloseStream resets fd_; it chooses between the "Starting" and "..continuing"
    // start lines.
    const bool continuing = fd_ >= 0;
    CloseStream();

    openTime_ = Now();
    const Stamp s = Split(openTime_);

    std::u16string name, path;
    for (;;) {
        char stamp[96];
        // nameCounter_ is a member and is not reset here, so once raised, later names keep at
        // least that counter; "%.2d" writes it as two digits, e.g. 7 as "_07".
        if (nameCounter_ >= 1)
            std::snprintf(stamp, sizeof stamp, "%.4d%.2d%.2d_%.2d%.2d%.2d_%.2d.txt", s.year, s.month, s.day,
                          s.hour, s.minute, s.second, nameCounter_);
        else
            std::snprintf(stamp, sizeof stamp, "%.4d%.2d%.2d_%.2d%.2d%.2d.txt", s.year, s.month, s.day,
                          s.hour, s.minute, s.second);
        name = u"LOG_";
        if (!prefix_.empty()) name += prefix_ + u"_";
        name += Widen(stamp);
        path = JoinPath(folder_, name);
        if (!FileExists(path, 0)) break; // a link counts as taken, also one whose target is missing
        if (nameCounter_++ >= 99) break; // after 100 collisions the last name is overwritten
    }
    fileName_ = name;

    // After 100 collisions the last name is tried all the same; it is never taken over.
    fd_ = CreateNewLogFile(LongPathIfNeeded(path));
    if (fd_ < 0) {
        const std::u16string error = SystemErrorText();
        Print("Error: unable to open logfile '%w' for writing", path.c_str());
        Print(" Long path: '%w'", LongPathIfNeeded(path).c_str());
        PrintText(u" " + error);
    }

    const char16_t* application = applicationName_.c_str();
    if (continuing)
        Print("..continuing log file, %w [%d], date %02d-%02d-%04d", application, applicationNumber_, s.day,
              s.month, s.year);
    else
        Print("Starting log file, %w [%d], date %02d-%02d-%04d", application, applicationNumber_, s.day,
              s.month, s.year);
    if (level_ != 0) Print(" Logging level %d", level_);
    if (!lock_) Print("[critical section not allocated]");

    if (fd_ >= 0) {
        filePath_ = path;
    } else {
        Print("Error: cannot create log file '%w'", path.c_str());
        filePath_.clear();
        fileName_.clear();
    }
    // The size after the start lines is the empty size; Close deletes the file when it is still
    // that size.
    if (!filePath_.empty()) emptySize_ = FileSize(filePath_);
    return fd_ >= 0 ? 1 : 0;
}

int LogFile::CheckNewFile() {
    auto guard = Lock();
    // newFileCheckBusy_ is true while NewFile runs from here; the start lines NewFile writes come
    // back through WriteLine, and this stops them from starting yet another file.
    if (fd_ < 0 || hoursPerFile_ <= 0 || newFileCheckBusy_) return 0;
    newFileCheckBusy_ = true;

    const Stamp now = Split(Now()), open = Split(openTime_);
    const std::int64_t years = now.year - open.year, months = now.month - open.month,
                       days = now.day - open.day;
    bool due;
    // Calendar fields are compared, not elapsed time: with 24 hours per file, a file opened at
    // 23:59 is due at 00:00. Across a month end, opened on day 31 and now day 1 gives 1*32 - 30 =
    // 2 days, so it is due.
    if (hoursPerFile_ >= 24)
        due = years * 416 + months * 32 + days >= hoursPerFile_ / 24; // months of 32 days, years of 13 months
    else
        due = years * 9984 + months * 768 + days * 24 + (now.hour - open.hour) >= hoursPerFile_;
    if (due) NewFile();

    newFileCheckBusy_ = false;
    return due ? 1 : 0;
}

void LogFile::Close() {
    auto guard = Lock();
    if (fd_ < 0) return; // closed already: nothing of a file that may since belong to someone else is touched
    CheckNewFile();      // a file started now is the one measured and ended
    // The size is taken before "End of log file", so a file holding only its start lines (plus the
    // end line) still matches emptySize_ and is deleted.
    const std::int64_t size = FileSize(filePath_);
    Print("End of log file");
    CloseStream();
    if (size == emptySize_) DeleteFile(filePath_);
}

void LogFile::MarkEmpty() {
    if (!filePath_.empty()) emptySize_ = FileSize(filePath_);
}

void LogFile::ClearLogs(int hours) {
    ClearLogs(hours, IsVerbose());
}

void LogFile::ClearLogs(int hours, bool report) {
    if (!DirectoryExists(folder_)) {
        if (report) Print("Clear logs, folder '%w' does not exist", folder_.c_str());
        return;
    }
    if (report) Print("Deleting logs older than %d hours from folder '%w'", hours, folder_.c_str());

    const auto now = Now();
    SearchRecord entry;
    for (int found = FindFirst(JoinPath(folder_, u"*"), FileAttrAnyFile, entry); found == 0;
         found = FindNext(entry)) {
        // Only regular files of the names the log writes: whatever else lies in the folder is the user's.
        if ((entry.Attr & (FileAttrDirectory | FileAttrSysFile | FileAttrSymLink)) != 0) continue;
        if (!IsLogFileName(entry.Name) || entry.Name == fileName_) continue;
        // The age is used without its sign, so a file dated in the future by the same distance
        // counts as old too.
        const std::int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.Time).count();
        // Whole hours are compared: a file 167.9 hours old gives 167 and is kept by
        // ClearLogs(168).
        if ((ms < 0 ? -ms : ms) / MillisecondsPerHour < hours) continue;
        if (report) Print(" Deleting log file '%w'", entry.Name.c_str());
        if (!DeleteFile(JoinPath(folder_, entry.Name)) && report) Print("   failed");
    }
    // FindFirst and FindNext report a found entry with 0; FindClose runs after the loop whether or
    // not anything was found.
    FindClose(entry);
}

// ---------------------------------------------------------------------------------------------------------
// Writing

void ReportArguments(LogFile* log, const char* format, std::span<const LogArgument> arguments) {
    // A friend, so it can reach the private WriteLine; a null log writes nothing.
    if (log != nullptr) log->WriteLine(LogFile::Prefix::Time, 0, format, arguments);
}

void ReportText(LogFile* log, const std::u16string& text) {
    if (log != nullptr) log->PrintText(text);
}

void LogFile::WriteLine(Prefix prefix, int number, const char* format,
                        std::span<const LogArgument> arguments) {
    // The time is taken before waiting for the lock, so a line carries the moment it was asked
    // for, not the moment it was written.
    const Stamp s = Split(Now());
    auto guard = Lock();
    if (fd_ < 0) return;
    CheckNewFile();
    // Checked again because CheckNewFile may have started a new file that could not be opened.
    if (fd_ < 0) return;

    char head[64];
    // An indented head copies Blanks11 with its zero and writes 11 of its bytes; a Numbered prefix
    // with number 0 gets the plain time prefix.
    int length = 11;
    if (prefix == Prefix::Indented)
        std::memcpy(head, Blanks11, 12);
    else if (prefix == Prefix::Numbered && number != 0)
        length = std::snprintf(head, sizeof head, "%.2d:%.2d:%.2d.%.3d - [%d]", s.hour, s.minute, s.second,
                               s.millisecond, number);
    else
        length = std::snprintf(head, sizeof head, "%.2d:%.2d:%.2d.%.3d - ", s.hour, s.minute, s.second,
                               s.millisecond);
    // snprintf gives the length it would have written, or a negative value on failure; the clamp
    // keeps the write inside head.
    Write(head, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof head) - 1)));

    // The one message buffer is shared by every line, which is why formatting happens under the
    // lock.
    char* message = messageBuffer_.get();
    FormatArguments(message, MessageBufferSize, format, arguments);
    Write(message, std::strlen(message));
    Write("\r\n", 2);
}

void LogFile::PrintNumberedText(int number, const std::u16string& text) {
    // Code units up to U+00FF become the byte of the same value; others, which have no 8-bit form, become
    // "?".
    char narrow[MaxTextBytes + 1];
    // One extra byte on the stack holds the zero; longer texts are cut at MaxTextBytes.
    const std::size_t length = std::min(text.size(), MaxTextBytes);
    for (std::size_t i = 0; i < length; ++i) narrow[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
    narrow[length] = 0;
    // Passing the text as the argument of "%s" keeps any "%" in it from being read as a
    // conversion.
    if (number == -1)
        Print("%s", narrow);
    else
        PrintNumbered(number, "%s", narrow);
}

void LogFile::PrintText(const std::u16string& text) {
    PrintNumberedText(-1, text);
}

void LogFile::Trace(unsigned line, const char* sourceFile, const char* function) {
    TraceMessage(line, sourceFile, function, nullptr);
}

void LogFile::TraceMessage(unsigned line, const char* sourceFile, const char* function, const char* format,
                           ...) {
    // Trace lines are written only with level bit 4, the same bit IsVerbose tests.
    if ((level_ & 4) == 0) return;
    std::u16string text =
        Widen(sourceFile) + u"::" + Widen(function) + u"(" + Widen(std::to_string(line)) + u")";
    if (format != nullptr && *format != 0) {
        // 512 bytes of message and the zero; vsnprintf cuts a longer message.
        char message[513];
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
        text += u": " + Widen(message);
    }
    PrintText(text);
}

void LogFile::SetLevel(unsigned level) {
    level_ = level;
    Print("Log level %d", level);
}

void LogFile::HexDump(const void* data, int size) {
    HexDump(0, data, size);
}

void LogFile::HexDump(int number, const void* data, int size) {
    // With dumps off, or no data, nothing is written, not even the "[number]" line.
    if (!hexDumpOn_ || size <= 0 || data == nullptr) return;
    auto guard = Lock();
    if (fd_ < 0) return;
    CheckNewFile();
    if (fd_ < 0) return;

    const auto* bytes = static_cast<const unsigned char*>(data);
    char line[128];
    if (number != 0) {
        int n = std::snprintf(line, sizeof line, "%s[%d]\r\n", Blanks11, number);
        Write(line, static_cast<std::size_t>(n));
    }

    const std::int64_t total = size;
    // With the default 4096 bytes, half is 2048: that many bytes from the head and about that many
    // from the tail show around the snip.
    const std::int64_t half = maxHexDump_ / 2;
    std::int64_t stop = maxHexDump_;
    std::int64_t offset = 0;
    bool snipped = false;
    while (stop > 0 && offset < total && offset < stop) {
        // Each row is 11 blanks, the offset in at least four hex digits and 16 bytes as "XX " (the
        // last one without its blank), well within the 128-byte line.
        int n = std::snprintf(line, sizeof line, "%s0x%.4X  ", Blanks11, static_cast<unsigned>(offset));
        const std::int64_t count = offset + 16 <= total ? 16 : total - offset;
        for (std::int64_t i = 0; i < count; ++i) {
            const bool last = count == 16 && i == 15;
            n += std::snprintf(line + n, sizeof line - n, last ? "%.2X" : "%.2X ", bytes[offset + i]);
        }
        std::memcpy(line + n, "\r\n", 2);
        Write(line, static_cast<std::size_t>(n) + 2);
        offset += count;

        // Example: 10000 bytes with the default maximum; rows are written up to offset 2048, then
        // the dump jumps to (7952 + 15) / 16 * 16 = 7952 and runs to the end, since stop becomes
        // the total.
        if (!snipped && snipHexDump_ && offset >= half && total - half > half) {
            // Show the tail: continue from the first multiple of 16 at or after size - half, never going
            // back.
            offset = std::max(offset, (total - half + 15) / 16 * 16);
            Write("                   ..snip..\r\n", 29);
            snipped = true;
            stop = total;
        }
    }
    // Reached when the dump stopped early: snipping is off or maxHexDump_ is 0 or less.
    if (offset < total) {
        int n = std::snprintf(line, sizeof line, "                   ..max hex-dump is %d bytes..\r\n",
                              maxHexDump_);
        Write(line, static_cast<std::size_t>(n));
    }
}
