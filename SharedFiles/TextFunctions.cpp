/*
 * Implements the text helpers declared in TextFunctions.h. CreateUID draws from RandomNumber and
 * CurrentLocalDateTime and hands both to BuildUID, which formats its digits with FormatNarrow and
 * widens them with WidenText. The 8-bit FindTrimmedText widens its texts through the Windows-1252
 * table, then searches like the 16-bit one. TextToUtf8 and TextFromUtf8 undo each other, also for
 * bytes that are not valid UTF-8, which travel as lone surrogates U+DC80..U+DCFF. The only shared
 * state is RandomNumber's generator, behind its mutex, and FormatNarrow's C locale, made once.
 */
#include "TextFunctions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <mutex>
#include <random>
#include <vector>

#include "MemoryBlocks.h"

// ---- Local date and time ----

LocalDateTime ToLocalDateTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Integer division truncates toward zero, so a time before the epoch needs the fix below:
    // -1500 ms gives seconds -1 and millisecond -500, corrected to seconds -2 and millisecond 500.
    const auto sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = sinceEpoch / 1000;
    std::int64_t millisecond = sinceEpoch % 1000;
    if (millisecond < 0) {
        millisecond += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    LocalDateTime result;
    // When localtime_r fails, every field of the result stays 0.
    if (localtime_r(&t, &parts) == nullptr) return result;
    result.year = parts.tm_year + 1900;
    result.month = parts.tm_mon + 1;
    result.day = parts.tm_mday;
    result.hour = parts.tm_hour;
    result.minute = parts.tm_min;
    result.second = parts.tm_sec;
    result.millisecond = static_cast<int>(millisecond);
    return result;
}

LocalDateTime CurrentLocalDateTime() {
    return ToLocalDateTime(std::chrono::system_clock::now());
}

// ---- Random numbers ----

std::uint32_t RandomNumber(std::uint32_t bound) {
    // Returns before the generator exists, and keeps bound - 1 below from wrapping to the largest
    // value.
    if (bound == 0) return 0;
    static std::mutex lock;
    // Seeded from the system's random source, never from the clock: two processes started in the same
    // millisecond must not draw the same numbers.
    static std::mt19937_64 generator = [] {
        std::random_device source;
        std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
        return std::mt19937_64(seed);
    }();
    std::uniform_int_distribution<std::uint32_t> distribution(0, bound - 1);
    // Only the shared generator needs the lock; the distribution is local to this call.
    std::lock_guard<std::mutex> guard(lock);
    return distribution(generator);
}

// ---- UID stamps ----

std::u16string BuildUID(std::u16string_view root, std::uint32_t random, const LocalDateTime& time) {
    // %.8u pads to eight digits: a random 42 gives "00000042", and the step below turns it into
    // "90000042".
    std::string digits = FormatNarrow("%.8u", static_cast<unsigned>(random % 100000000u));
    if (digits[0] == '0') digits[0] = '9';
    // Hundredths are truncated, not rounded: 987 ms gives 98.
    const int hundredths = time.millisecond / 10;
    // Before 10 o'clock the hour is written as "9" and one digit, so the time component never
    // starts with 0: 7:05:03.12 becomes "97050312", while 14:05:03.12 becomes "14050312".
    const std::string stamp = time.hour >= 10
                                  ? FormatNarrow("%.4d%.2d%.2d.%.2d%.2d%.2d%.2d", time.year, time.month,
                                                 time.day, time.hour, time.minute, time.second, hundredths)
                                  : FormatNarrow("%.4d%.2d%.2d.9%.1d%.2d%.2d%.2d", time.year, time.month,
                                                 time.day, time.hour, time.minute, time.second, hundredths);
    // Without a root the UID goes below 2.25, as its first arc could not be a number of 8 digits.
    std::u16string uid(root.empty() ? std::u16string_view(u"2.25") : root);
    uid += u'.';
    uid += WidenText(digits);
    uid += u'.';
    uid += WidenText(stamp);
    // A long root can push the digits or the stamp past 64 characters; the text is cut there even
    // in the middle of a component.
    if (uid.size() > 64) uid.resize(64);
    // A cut right after a dot would leave an empty last component.
    while (!uid.empty() && uid.back() == u'.') uid.pop_back();
    return uid;
}

std::u16string CreateUID(std::u16string_view root) {
    const std::uint32_t random = RandomNumber(100000000u);
    return BuildUID(root, random, CurrentLocalDateTime());
}

// ---- UIDs ----

namespace {

// Only spaces are taken from the front; zero bytes count as padding only at the end.
template <typename View> View WithoutUIDPadding(View uid) {
    while (!uid.empty() && uid.front() == ' ') uid.remove_prefix(1);
    while (!uid.empty() && (uid.back() == ' ' || uid.back() == 0)) uid.remove_suffix(1);
    return uid;
}

} // namespace

std::u16string_view UIDWithoutPadding(std::u16string_view uid) {
    return WithoutUIDPadding(uid);
}

std::string_view UIDWithoutPadding(std::string_view uid) {
    return WithoutUIDPadding(uid);
}

bool IsValidUID(std::u16string_view text) {
    constexpr std::size_t kLongestUID = 64;
    // The empty text fails here, before any component is read.
    if (text.empty() || text.size() > kLongestUID) return false;
    // The value of a component of at most two digits; longer ones pass every bound checked here.
    const auto smallValue = [](std::u16string_view digits) {
        std::uint32_t value = 0;
        for (const char16_t c : digits) value = value * 10 + static_cast<std::uint32_t>(c - u'0');
        return digits.size() > 2 ? 100u : value;
    };
    std::size_t count = 0;
    std::uint32_t first = 0;
    // Each pass reads one component, up to the next dot or the end. Because the loop runs while
    // start equals the size, a trailing dot yields an empty last component and fails. After the
    // last component start becomes size + 1 and the loop ends.
    for (std::size_t start = 0; start <= text.size(); ++count) {
        // When no dot is left, find returns npos and the minimum makes the component run to the
        // end.
        const std::size_t dot = std::min(text.find(u'.', start), text.size());
        const std::u16string_view component = text.substr(start, dot - start);
        if (component.empty() || (component.size() > 1 && component.front() == u'0') ||
            !std::all_of(component.begin(), component.end(),
                         [](char16_t c) { return c >= u'0' && c <= u'9'; }))
            return false;
        const std::uint32_t value = smallValue(component);
        if (count == 0 && value > 2) return false;
        // first is read here before it is set below, so it holds the first component's value:
        // "1.40" fails, "2.40" passes.
        if (count == 1 && first < 2 && value > 39) return false;
        if (count == 0) first = value;
        start = dot + 1;
    }
    // A single component such as "2" is not a UID.
    return count >= 2;
}

// ---- Number texts ----

std::u16string FormatDecimals(double x, int decimals) {
    // The precision of the general format counts significant digits, so the integer part's digits
    // are added to it. For 45.678 with 1 decimal the integer part "45" makes the precision 3,
    // which gives "45.7".
    decimals = std::clamp(decimals, 0, 100);
    std::array<char, 512> buffer{};
    std::to_chars_result done{};
    // NaN and infinity are written by to_chars as they are, without the added precision.
    if (std::isnan(x)) {
        done = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x, std::chars_format::general,
                             decimals);
    } else if (std::isinf(x)) {
        done = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x);
    } else {
        const double magnitude = std::fabs(x);
        int precision = decimals;
        if (magnitude < 1.0) {
            precision += 1;
        } else {
            // The digits of the integer part, exactly (at most 309 for a double).
            std::array<char, 400> integer{};
            // The number of characters written for the truncated magnitude is the digit count of
            // the integer part: for 45.678 that is "45", 2.
            const auto written = std::to_chars(integer.data(), integer.data() + integer.size(),
                                               std::trunc(magnitude), std::chars_format::fixed, 0);
            precision += static_cast<int>(written.ptr - integer.data());
        }
        done = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x, std::chars_format::general,
                             precision);
    }
    // A to_chars error, such as a buffer that is too short, gives an empty text.
    if (done.ec != std::errc()) return std::u16string();
    return WidenText(std::string_view(buffer.data(), static_cast<std::size_t>(done.ptr - buffer.data())));
}

// All sixteen nibbles are written most significant first, then the leading zeros are dropped, but
// never below minDigits digits. For 0x1F3 with minDigits 2, first is 13 and 16 - 2 is 14, so the
// text starts at index 13 and reads "1F3". For 0 with minDigits 0, first stays 16 and the text is
// empty.
std::string HexDigits(std::uint64_t value, int minDigits) {
    static const char digits[] = "0123456789ABCDEF";
    minDigits = std::clamp(minDigits, 0, 16);
    char all[16];
    int first = 16;
    for (int i = 0; i < 16; ++i) {
        all[i] = digits[(value >> (60 - 4 * i)) & 0xF];
        if (all[i] != '0' && first == 16) first = i;
    }
    const int start = std::min(first, 16 - minDigits);
    return std::string(all + start, static_cast<std::size_t>(16 - start));
}

char* HexText(std::uint64_t value, int minDigits) {
    const std::string digits = HexDigits(value, minDigits);
    // The block belongs to the caller, who releases it as the header says.
    char* text = static_cast<char*>(AllocBlock(digits.size() + 1));
    if (text == nullptr) return nullptr;
    std::memcpy(text, digits.c_str(), digits.size() + 1);
    return text;
}

std::string FormatNarrow(const char* format, ...) {
    if (format == nullptr) return std::string();
    // Numbers are written with the C locale's "." whatever locale the program runs under.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // uselocale changes only the calling thread's locale; the previous one is put back before
    // returning.
    const locale_t previous = cLocale != nullptr ? uselocale(cLocale) : nullptr;

    std::string result;
    char small[256];
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    // The first vsnprintf uses up the argument list, so the second pass for long texts needs this
    // copy.
    va_copy(copy, arguments);
    // vsnprintf returns the full length even when it cuts the text: a 300-character result comes
    // back as 300 and is written again into 301 bytes.
    const int length = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        result.assign(small, static_cast<std::size_t>(length));
    } else if (length >= 0) {
        std::vector<char> large(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, copy);
        result.assign(large.data(), static_cast<std::size_t>(length));
    }
    va_end(copy);

    if (previous != nullptr) uselocale(previous);
    return result;
}

// ---- Searching and comparing ----

std::u16string_view TrimmedText(std::u16string_view text) {
    // Every code unit up to U+0020 counts as blank, control characters included; an all-blank text
    // comes back empty.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] <= u' ') ++begin;
    while (end > begin && text[end - 1] <= u' ') --end;
    return text.substr(begin, end - begin);
}

std::string_view TrimmedText(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return text.substr(begin, end - begin);
}

int FindText(std::u16string_view text, std::u16string_view part) {
    if (text.empty() || part.empty() || part.size() > text.size()) return -1;
    const std::size_t found = text.find(part);
    // The bound keeps the cast to int non-negative; a match beyond it reads as no match.
    if (found == std::u16string_view::npos || found > 0x7FFFFFFF) return -1;
    return static_cast<int>(found);
}

int FindTrimmedText(std::u16string_view text, std::u16string_view part) {
    return FindText(TrimmedText(text), TrimmedText(part));
}

int FindTrimmedText(std::string_view text, std::string_view part) {
    // The widened texts are temporaries that last until the end of this full expression, so the
    // views passed down stay valid for the whole call.
    return FindTrimmedText(std::u16string_view(WidenText(text)), std::u16string_view(WidenText(part)));
}

int CompareTrimmedText(std::u16string_view a, std::u16string_view b) {
    a = TrimmedText(a);
    b = TrimmedText(b);
    if (a.empty() && b.empty()) return 0;
    // Exactly one empty text gives -1 whichever side it is on, so this order is not symmetric.
    if (a.empty() || b.empty()) return -1;
    const int order = a.compare(b);
    // compare may return any negative or positive value; it is reduced to -1, 0 or 1.
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

void UpperCaseASCII(char* text) {
    if (text == nullptr) return;
    // Bytes from 0x80 up are never changed, whatever the locale.
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

void LowerCaseASCII(char* text) {
    if (text == nullptr) return;
    for (; *text != '\0'; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

void UpperCaseASCII(std::string& text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void LowerCaseASCII(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// ---- Code pages ----

namespace {

// Windows-1252 bytes 0x80 to 0x9F; the other bytes are the characters of the same value.
constexpr char16_t cp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                     0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

} // namespace

std::string NarrowText(std::u16string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // These code units have the same value in Windows-1252 and are copied as one byte each.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            result += static_cast<char>(c);
            continue;
        }
        const char16_t* found = std::find(std::begin(cp1252High), std::end(cp1252High), c);
        if (found != std::end(cp1252High)) {
            // The table's position gives the byte: entry i stands for byte 0x80 + i.
            result += static_cast<char>(0x80 + (found - cp1252High));
            continue;
        }
        // One "?" per character, also for a surrogate pair.
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) ++i;
        result += '?';
    }
    return result;
}

std::u16string WidenText(std::string_view text) {
    std::u16string result;
    result.reserve(text.size());
    for (const char b : text) {
        const unsigned char byte = static_cast<unsigned char>(b);
        // Only bytes 0x80..0x9F go through the table; every other byte keeps its value.
        result += (byte >= 0x80 && byte <= 0x9F) ? cp1252High[byte - 0x80] : static_cast<char16_t>(byte);
    }
    return result;
}

std::string TextToUtf8(std::u16string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // A pair is joined into one code point, for example D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            result += static_cast<char>(c & 0xFF); // a byte kept from a name that was not UTF-8
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // The byte count follows the code point's range: U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 |
        // 0x29 = 0xA9.
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (c >> 18));
            result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return result;
}

std::u16string TextFromUtf8(std::string_view text) {
    std::u16string result;
    result.reserve(text.size());
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byteAt(i);
        if (lead < 0x80) {
            result += static_cast<char16_t>(lead);
            ++i;
            continue;
        }
        // Length and the range of the second byte for each valid lead byte.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        // Lead bytes 0x80..0xC1 and 0xF5..0xFF keep length 0 and are escaped. The narrower
        // second-byte ranges reject overlong forms after 0xE0 and 0xF0, surrogates after 0xED and
        // code points above U+10FFFF after 0xF4.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // A sequence cut short by the end of the text is invalid.
        bool valid = length != 0 && i + length <= text.size();
        if (valid) valid = byteAt(i + 1) >= low && byteAt(i + 1) <= high;
        for (std::size_t k = 2; valid && k < length; ++k) valid = (byteAt(i + k) & 0xC0) == 0x80;
        if (!valid) {
            // Only the lead byte is escaped and passed, so the bytes after it are read again on
            // their own: "\xE9A" gives U+DCE9 and then "A".
            result += static_cast<char16_t>(0xDC00 + lead);
            ++i;
            continue;
        }
        // The lead byte keeps 7 - length payload bits: the mask is 0x1F for 2 bytes, 0x0F for 3
        // and 0x07 for 4.
        char32_t c = lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byteAt(i + k) & 0x3F);
        // Code points above the 16-bit range are split into a surrogate pair, which TextToUtf8
        // joins again.
        if (c >= 0x10000) {
            c -= 0x10000;
            result += static_cast<char16_t>(0xD800 + (c >> 10));
            result += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            result += static_cast<char16_t>(c);
        }
        i += length;
    }
    return result;
}

std::u16string CutToUtf8Bytes(std::u16string_view text, std::size_t maxBytes) {
    std::size_t bytes = 0, kept = 0;
    while (kept < text.size()) {
        const bool pair = kept + 1 < text.size() && text[kept] >= 0xD800 && text[kept] <= 0xDBFF &&
                          text[kept + 1] >= 0xDC00 && text[kept + 1] <= 0xDFFF;
        const std::size_t units = pair ? 2 : 1;
        // Each character is measured by TextToUtf8 itself, so an escaped byte counts 1, a pair 4
        // and a lone surrogate 3, as U+FFFD.
        const std::size_t more = TextToUtf8(text.substr(kept, units)).size();
        // The cut stops at the first character that does not fit: for "aé€" with 4 bytes, "a"
        // takes 1 and "é" 2, "€" would bring the total to 6, so the result is "aé".
        if (bytes + more > maxBytes) break;
        bytes += more;
        kept += units;
    }
    return std::u16string(text.substr(0, kept));
}
