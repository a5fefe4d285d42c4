// The formats and arguments of log lines, checked at compile time, and the report functions every class that
// reports calls with a LogFile pointer that may be absent (an absent log means silence). Reporting needs only
// this header: the file services report here without depending on the log, which keeps its files through
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

class LogFile;

// One argument of a log format, kept with its kind: integers as their 64 bits (sign-extended), texts and
// pointers as they are.
class LogArgument {
  public:
    enum class Kind { Integer, Text, WideText, Pointer, Null };

    template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
    constexpr LogArgument(T value) : kind_(Kind::Integer), bits_(static_cast<std::uint64_t>(value)) {}
    constexpr LogArgument(const char* text) : kind_(Kind::Text), text_(text) {}
    constexpr LogArgument(const char16_t* text) : kind_(Kind::WideText), wide_(text) {}
    constexpr LogArgument(const void* pointer) : kind_(Kind::Pointer), pointer_(pointer) {}
    constexpr LogArgument(std::nullptr_t) : kind_(Kind::Null) {}

    // The kind a value of type T is passed as; Null also for any other type (the format check refuses it).
    template <typename T> static constexpr Kind KindOf() {
        using D = std::decay_t<T>;
        if constexpr (std::is_integral_v<D> || std::is_enum_v<D>)
            return Kind::Integer;
        else if constexpr (std::is_convertible_v<D, const char*> && !std::is_same_v<D, std::nullptr_t>)
            return Kind::Text;
        else if constexpr (std::is_convertible_v<D, const char16_t*> && !std::is_same_v<D, std::nullptr_t>)
            return Kind::WideText;
        else if constexpr (std::is_pointer_v<D>)
            return Kind::Pointer;
        else
            return Kind::Null;
    }
    template <typename T> static constexpr bool IsPassable() {
        using D = std::decay_t<T>;
        return std::is_integral_v<D> || std::is_enum_v<D> || std::is_pointer_v<D> ||
               std::is_same_v<D, std::nullptr_t>;
    }

    Kind kind() const { return kind_; }
    std::uint64_t bits() const { return kind_ == Kind::Integer ? bits_ : 0; }
    const char* text() const { return kind_ == Kind::Text ? text_ : nullptr; }
    const char16_t* wide() const { return kind_ == Kind::WideText ? wide_ : nullptr; }
    const void* pointer() const {
        return kind_ == Kind::Text       ? static_cast<const void*>(text_)
               : kind_ == Kind::WideText ? static_cast<const void*>(wide_)
               : kind_ == Kind::Pointer  ? pointer_
                                         : nullptr;
    }

  private:
    Kind kind_;
    union {
        std::uint64_t bits_ = 0;
        const char* text_;
        const char16_t* wide_;
        const void* pointer_;
    };
};

// True when the format's conversions take exactly the given kinds of argument, in order (the conversions
// as FormatLogText reads them).
constexpr bool LogFormatFits(const char* format, std::span<const LogArgument::Kind> kinds) {
    using Kind = LogArgument::Kind;
    std::size_t next = 0;
    for (const char* f = format; *f != 0;) {
        if (*f++ != '%') continue;
        if (*f == '-') ++f;
        while (*f >= '0' && *f <= '9') ++f;
        const char letter = *f;
        if (letter == 0) break;
        ++f;
        bool integer = false, text = false, wide = false, pointer = false;
        switch (letter) {
        case 'd':
        case 'l':
        case 'u':
        case 'x':
        case 'X':
        case 'b':
        case 'L':
        case 'y':
        case 'Y':
        case 'B':
        case 'c':
            integer = true;
            break;
        case 's':
            text = true;
            break;
        case 'w':
            wide = true;
            break;
        case 'p':
        case 'P':
            pointer = true;
            break;
        default:
            continue; // "%%" and what is no conversion take no argument
        }
        if (next >= kinds.size()) return false;
        const Kind kind = kinds[next++];
        if (integer && kind != Kind::Integer) return false;
        if (text && kind != Kind::Text && kind != Kind::Null) return false;
        if (wide && kind != Kind::WideText && kind != Kind::Null) return false;
        if (pointer && kind == Kind::Integer) return false;
    }
    return next == kinds.size();
}

// A log format checked at compile time against the types of its arguments.
template <typename... Args> struct LogFormat {
    const char* text;
    consteval LogFormat(const char* format) : text(format) {
        static_assert((LogArgument::IsPassable<Args>() && ...),
                      "a log argument must be an integer or a pointer");
        constexpr LogArgument::Kind kinds[] = {LogArgument::KindOf<Args>()..., LogArgument::Kind::Null};
        if (!LogFormatFits(format, std::span<const LogArgument::Kind>(kinds, sizeof...(Args))))
            throw "the log format does not fit its arguments";
    }
};
template <typename... Args> using CheckedLogFormat = LogFormat<std::type_identity_t<Args>...>;

// The arguments of one call, packed (one spare entry, so that no call makes an empty array).
template <typename... Args> struct LogArguments {
    LogArgument list[sizeof...(Args) + 1];
    LogArguments(const Args&... args) : list{LogArgument(args)..., LogArgument(nullptr)} {}
    operator std::span<const LogArgument>() const { return {list, sizeof...(Args)}; }
};

// Writes one line as LogFile::Print does, when a log is attached.
void ReportArguments(LogFile* log, const char* format, std::span<const LogArgument> arguments);

// Writes one report line when a log is attached (an absent log means silence).
template <typename... Args> void Report(LogFile* log, CheckedLogFormat<Args...> format, const Args&... args) {
    if (log != nullptr) ReportArguments(log, format.text, LogArguments<Args...>{args...});
}

// Writes text as one line when a log is attached.
void ReportText(LogFile* log, const std::u16string& text);

// A report line and then the text of the system's error (a stream's ErrorMessage), when a log is attached.
template <typename... Args>
void ReportWithError(LogFile* log, const std::u16string& error, CheckedLogFormat<Args...> format,
                     const Args&... args) {
    if (log == nullptr) return;
    ReportArguments(log, format.text, LogArguments<Args...>{args...});
    ReportText(log, error);
}
