// Text functions shared by the library, the support services and the viewer: UID stamps, number and
// hexadecimal texts, trimmed searches and comparisons, ASCII case changes, and the conversions between
// 16-bit texts and 8-bit texts (the system code page Windows-1252, and UTF-8 for paths).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// ---- Local date and time ----

// A local date and time with milliseconds.
struct LocalDateTime {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;   // 0 to 23
    int minute = 0; // 0 to 59
    int second = 0; // 0 to 60
    int millisecond = 0;
};

// The local date and time of a point in time.
LocalDateTime ToLocalDateTime(std::chrono::system_clock::time_point time);
// The local date and time now.
LocalDateTime CurrentLocalDateTime();

// ---- Random numbers ----

// A uniform random number with 0 <= result < bound (0 for a bound of 0), drawn under a lock from the one
// process-wide generator, which is seeded once from the system's random source on first use.
std::uint32_t RandomNumber(std::uint32_t bound);

// ---- UID stamps ----

// A new UID below root: root, ".", 8 random digits (the first never 0), "." and a date-and-time stamp;
// without root below 2.25. At most 64 characters: a longer one is cut, never to end in a dot.
std::u16string CreateUID(std::u16string_view root);
// The composing step of CreateUID for a given random number (below 100,000,000) and time.
std::u16string BuildUID(std::u16string_view root, std::uint32_t random, const LocalDateTime& time);

// ---- Number texts ----

// x as by printf's %g with a precision of decimals plus the digits of its integer part (plus 1 when |x| < 1):
// FormatDecimals(123.456789, 4) gives 123.4568. Always with a decimal point, whatever the locale.
std::u16string FormatDecimals(double x, int decimals);

// value in upper-case hexadecimal digits, at least minDigits of them (at most 16), without prefix.
// A new block from AllocBlock, zero-terminated, that the caller releases with ReleaseBlock; nullptr when
// memory is short. HexText(0x28, 4) gives "0028", HexText(0, 0) the empty text.
char* HexText(std::uint64_t value, int minDigits);
// The same digits as a standard string.
std::string HexDigits(std::uint64_t value, int minDigits);

// printf into a new 8-bit text, in the C locale (a "." as decimal point whatever the user's locale).
std::string FormatNarrow(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Searching and comparing ----

// text without its leading and trailing blanks and control characters (code units up to 0x20).
std::u16string_view TrimmedText(std::u16string_view text);
std::string_view TrimmedText(std::string_view text);

// The zero-based index of the first occurrence of part in text (case-sensitive, code unit by code unit),
// or -1 when either is empty or part is longer than text.
int FindText(std::u16string_view text, std::u16string_view part);
// As FindText, with both texts trimmed first; -1 when either is then empty.
int FindTrimmedText(std::u16string_view text, std::u16string_view part);
// The 8-bit variant: both texts are in the system code page.
int FindTrimmedText(std::string_view text, std::string_view part);

// Both texts trimmed, then compared code unit by code unit: 0 when equal, -1 or 1 by the first differing
// code unit (the shorter text first). Both empty: 0; exactly one empty: -1.
int CompareTrimmedText(std::u16string_view a, std::u16string_view b);

// Change the letters a-z to A-Z (or A-Z to a-z) of a zero-terminated 8-bit text in place; other bytes
// stay. An absent text is left alone.
void UpperCaseASCII(char* text);
void LowerCaseASCII(char* text);
void UpperCaseASCII(std::string& text);
void LowerCaseASCII(std::string& text);

// ---- UIDs ----

// A UID value as it reads: without the blanks before and after it and the zero bytes that pad it.
std::u16string_view UIDWithoutPadding(std::u16string_view uid);
std::string_view UIDWithoutPadding(std::string_view uid);
// Whether text is a valid UID: at most 64 characters, components of digits joined by single dots, at least
// two of them, none with a leading zero (but "0" itself), the first 0, 1 or 2, and the second at most 39
// under 0 and 1.
bool IsValidUID(std::u16string_view text);

// ---- Code pages ----

// 16-bit text to 8-bit text in the system code page (Windows-1252); characters the code page lacks
// become "?".
std::string NarrowText(std::u16string_view text);
// 8-bit text in the system code page (Windows-1252) to 16-bit text; every byte has a character (the five
// bytes the code page leaves undefined become the control characters of the same value).
std::u16string WidenText(std::string_view text);

// 16-bit text to UTF-8, as POSIX calls take paths. A lone surrogate U+DC80..U+DCFF becomes the byte of its
// low 8 bits, so that a name read with TextFromUtf8 names the same file again; other lone surrogates
// become U+FFFD.
std::string TextToUtf8(std::u16string_view text);
// UTF-8 to 16-bit text; every byte that is not part of valid UTF-8 becomes the lone surrogate
// U+DC00 + byte.
std::u16string TextFromUtf8(std::string_view text);
// The longest start of text whose UTF-8 form (TextToUtf8) takes at most maxBytes bytes; characters are
// kept whole. For names that must stay within the system's name limit.
std::u16string CutToUtf8Bytes(std::u16string_view text, std::size_t maxBytes);
