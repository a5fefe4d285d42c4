/*
 * Tests the text functions: building, cutting and checking UIDs, stripping their padding,
 * locale-independent number formatting, hex text, searching and comparing trimmed text, ASCII case
 * changes, and Windows-1252 and UTF-8 conversion. Most tests loop over case tables and compare
 * results through Utf8, so a failure prints readable text. Time fixes the date, so only the clock
 * part of a built UID varies, and Shape lets randomly generated UIDs be checked by form alone.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "MemoryBlocks.h"
#include "TextFunctions.h"

namespace {

std::string Utf8(const std::u16string& text) {
    return TextToUtf8(text);
}

// text with every digit written as "9", to compare the form of stamps.
std::string Shape(std::string text) {
    // Only the ASCII digits change, so dots and lengths stay visible.
    for (char& c : text)
        if (c >= '0' && c <= '9') c = '9';
    return text;
}

LocalDateTime Time(int hour, int minute, int second, int millisecond) {
    // The date is the same for every call and shows up as the second stamp in each expected UID.
    LocalDateTime time;
    time.year = 2024;
    time.month = 1;
    time.day = 31;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    time.millisecond = millisecond;
    return time;
}

} // namespace

TEST(TextFunctionsUID, BuildsRootRandomDigitsAndStamp) {
    struct Case {
        std::u16string root;
        std::uint32_t random;
        LocalDateTime time;
        std::string expected;
    };
    // The expected texts show the random part padded to eight digits and the clock stamp written
    // as hour, minute, second and hundredths, with a leading 0 in either written as 9. For
    // example, 4711 gives 90004711, and 08:05:03.456 gives 98050345.
    const Case cases[] = {
        {u"1.2.3", 4711, Time(8, 5, 3, 456), "1.2.3.90004711.20240131.98050345"},
        {u"1.2.3", 12345678, Time(14, 30, 0, 0), "1.2.3.12345678.20240131.14300000"},
        {u"", 4711, Time(8, 5, 3, 456), "2.25.90004711.20240131.98050345"}, // 90004711 is no first arc
        {u"1.2.3", 4711, Time(0, 0, 0, 0), "1.2.3.90004711.20240131.90000000"},
        {u"1.2.3", 0, Time(10, 0, 0, 999), "1.2.3.90000000.20240131.10000099"},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf8(BuildUID(c.root, c.random, c.time)), c.expected) << c.random;
}

TEST(TextFunctionsUID, IsCutTo64Characters) {
    const std::u16string root = u"1.2.826.0.1.3680043.10.543.1234567890.1234567890.12345";
    // The root is 54 characters. Adding ".90000042" makes 63, so the dot before the stamp would be
    // character 64.
    const std::u16string uid = BuildUID(root, 42, Time(12, 0, 0, 0));
    // The 64th character would be the dot before the stamp: the cut leaves it out too.
    EXPECT_EQ(Utf8(uid), Utf8(root) + ".90000042");
    const std::u16string longer = BuildUID(root + u"6", 42, Time(12, 0, 0, 0));
    // A 55-character root reaches exactly 64 with its random part, so the stamp is dropped whole.
    EXPECT_EQ(Utf8(longer), Utf8(root) + "6.90000042");
    // A 56-character root needs 65 characters before the stamp, so the cut falls inside the random
    // part.
    EXPECT_EQ(BuildUID(root + u"67", 42, Time(12, 0, 0, 0)).size(), 64u);
}

// A cut to 64 characters never leaves a dot at the end, whatever the root's length.
TEST(TextFunctionsUID, ACutUIDStaysValid) {
    for (std::size_t size = 30; size <= 64; ++size) {
        std::u16string root = u"1.2";
        while (root.size() < size) root += root.size() % 4 == 3 ? u'.' : u'7';
        if (root.back() == u'.') root.pop_back();
        // Hour 0 and hour 14 give stamps starting with 9 and 1, so both forms of the stamp's first
        // digit are cut.
        for (int hour : {0, 14}) {
            const std::u16string uid = BuildUID(root, 4711, Time(hour, 5, 3, 456));
            EXPECT_LE(uid.size(), 64u);
            EXPECT_TRUE(IsValidUID(uid)) << Utf8(uid);
        }
    }
}

TEST(TextFunctionsUID, ValidUIDs) {
    const std::pair<const char16_t*, bool> cases[] = {
        {u"1.2.840.10008.1.2", true},
        {u"2.25.359234760776664888118102094", true},
        {u"0.0", true},
        {u"1.39.5", true},
        {u"2.999.1", true},
        {u"1.40.5", false}, // second arc above 39 under 1
        {u"0.57", false},   // and under 0
        {u"3.1", false},    // first arc above 2
        {u"12.1", false},   //
        {u"1.02.3", false}, // leading zero
        {u"1.2.3.", false}, // empty component
        {u".1.2", false},   //
        {u"1..2", false},   //
        {u"1", false},      // one component
        {u"", false},       //
        {u"1.2.3a", false}, // a letter
        {u" 1.2.3", false}, // padding is not part of a UID
        {u"1.2.3\1.2.4", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUID(text), valid) << Utf8(text);
    // "1.2." plus 60 digits is exactly 64 characters; one more digit exceeds the limit.
    EXPECT_TRUE(IsValidUID(u"1.2." + std::u16string(60, u'1')));
    EXPECT_FALSE(IsValidUID(u"1.2." + std::u16string(61, u'1')));
}

TEST(TextFunctionsUID, PaddingIsNotPartOfTheUID) {
    EXPECT_EQ(UIDWithoutPadding(u" 1.2.3"), u"1.2.3");
    EXPECT_EQ(UIDWithoutPadding(std::u16string(u"1.2.3\0", 6)), u"1.2.3");
    EXPECT_EQ(UIDWithoutPadding(u"  1.2.3 "), u"1.2.3");
    EXPECT_EQ(UIDWithoutPadding(std::string_view(" 1.2\0", 5)), "1.2");
    EXPECT_EQ(UIDWithoutPadding(u"   "), u"");
}

TEST(TextFunctionsUID, CreateUIDHasTheUIDFormAndDiffersBetweenCalls) {
    const std::u16string first = CreateUID(u"1.2.3");
    const std::u16string second = CreateUID(u"1.2.3");
    for (const std::u16string& uid : {first, second}) {
        EXPECT_EQ(Shape(Utf8(uid)), "9.9.9.99999999.99999999.99999999") << Utf8(uid);
        // Index 6 is the first digit of the random part after "1.2.3.", which the form check alone
        // would not rule out as 0.
        EXPECT_NE(uid[6], u'0') << Utf8(uid);
    }
    EXPECT_NE(first, second); // the random parts differ (a chance of 1 in 10^8 that they do not)
    // "2.25." takes 5 characters, plus three 8-digit parts and two dots, for 31 in all.
    EXPECT_EQ(CreateUID(u"").size(), 31u);
    EXPECT_TRUE(IsValidUID(CreateUID(u"")));
}

TEST(TextFunctionsFormat, FormatDecimalsKeepsTheGivenDecimals) {
    struct Case {
        double x;
        int decimals;
        const char* expected;
    };
    const Case cases[] = {
        {1.5, 4, "1.5"},         {123.456789, 4, "123.4568"}, {-2.25, 4, "-2.25"}, {0.0, 4, "0"},
        {100000.0, 4, "100000"}, {0.1234567, 4, "0.12346"},   {-0.5, 4, "-0.5"},   {9.99999, 4, "10"},
        {123.456789, 0, "123"},  {1e300, 4, "1e+300"},        {1e-7, 4, "1e-07"},
    };
    for (const Case& c : cases) {
        const std::string text = Utf8(FormatDecimals(c.x, c.decimals));
        // For 1e300 the table's expected text is not used; the result is written without an
        // exponent.
        if (c.x == 1e300) {
            // The whole integer part is kept: 301 digits.
            EXPECT_EQ(text.size(), 301u);
            EXPECT_EQ(text.substr(0, 2), "10");
        } else {
            // As 9.99999 giving "10" shows, trailing zeros and a bare point are dropped.
            EXPECT_EQ(text, c.expected) << c.x;
        }
    }
    EXPECT_EQ(Utf8(FormatDecimals(std::numeric_limits<double>::infinity(), 4)), "inf");
    EXPECT_EQ(Utf8(FormatDecimals(-std::numeric_limits<double>::infinity(), 4)), "-inf");
    EXPECT_EQ(Utf8(FormatDecimals(std::numeric_limits<double>::quiet_NaN(), 4)), "nan");
    // This only asks for a result; a huge precision must not fail or return nothing.
    EXPECT_FALSE(FormatDecimals(1.0, 1000000).empty()); // an absurd precision is bounded
}

TEST(TextFunctionsFormat, NumbersUseAPointWhateverTheLocale) {
    // setlocale's returned text can be overwritten by the next call, so it is copied before
    // switching.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma installed";
    const std::string decimals = Utf8(FormatDecimals(1.5, 4));
    const std::string narrow = FormatNarrow("%.2f", 2.25);
    // The locale is restored before checking, so later tests run under the previous locale even
    // when these expectations fail.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(decimals, "1.5");
    EXPECT_EQ(narrow, "2.25");
}

TEST(TextFunctionsFormat, HexTextPadsToMinimumDigits) {
    struct Case {
        std::uint64_t value;
        int minDigits;
        const char* expected;
    };
    // The minimum is capped at 16 digits (0xABC with 20 gives 16), a negative minimum adds no
    // padding, and 0 with minimum 0 gives "".
    const Case cases[] = {
        {0x28, 4, "0028"},
        {0x12345, 4, "12345"},
        {0, 0, ""},
        {0, 4, "0000"},
        {0xFFFFFFFFFFFFFFFFull, 0, "FFFFFFFFFFFFFFFF"},
        {0xABC, 20, "0000000000000ABC"},
        {0xABC, -3, "ABC"},
    };
    for (const Case& c : cases) {
        char* text = HexText(c.value, c.minDigits);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.expected);
        // HexText hands out a block that must be given back through ReleaseBlock, which reports 1.
        EXPECT_EQ(ReleaseBlock(text), 1);
        EXPECT_EQ(HexDigits(c.value, c.minDigits), c.expected);
    }
}

TEST(TextFunctionsFormat, FormatNarrowWritesLongTexts) {
    EXPECT_EQ(FormatNarrow("%s-%04d", "ab", 7), "ab-0007");
    const std::string many(1000, 'x');
    // The whole 1002-character result must come back, not a prefix cut to some buffer size.
    EXPECT_EQ(FormatNarrow("<%s>", many.c_str()), "<" + many + ">");
    EXPECT_EQ(FormatNarrow(nullptr), "");
}

TEST(TextFunctionsSearch, FindText) {
    struct Case {
        std::u16string text, part;
        int expected;
    };
    // The result is the index of the first match; an empty part and a difference in case both give
    // -1.
    const Case cases[] = {
        {u"ISO_IR 100", u"ISO_IR 10", 0},
        {u"ISO 2022 IR 87", u"IR 87", 9},
        {u"abc", u"", -1},
        {u"", u"a", -1},
        {u"ab", u"abc", -1},
        {u"abc", u"B", -1},
        {u"abc", u"x", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(FindText(c.text, c.part), c.expected) << Utf8(c.text);
}

TEST(TextFunctionsSearch, FindTrimmedTextTrimsBothTexts) {
    // Spaces, tabs, CR and LF are trimmed from both the text and the part before searching.
    EXPECT_EQ(FindTrimmedText(u"  LOG_2024.txt\r\n", u" LOG_ "), 0);
    EXPECT_EQ(FindTrimmedText(u"xab", u"\tab "), 1);
    EXPECT_EQ(FindTrimmedText(u"ab", u" abc "), -1);
    // A part that trims to nothing is never found.
    EXPECT_EQ(FindTrimmedText(u"ab", u"   "), -1);
    // The 8-bit variant, with a byte of the upper half of the code page.
    EXPECT_EQ(FindTrimmedText(std::string_view(" \xB5m \0", 5), std::string_view("\xB5")), 0);
    EXPECT_EQ(FindTrimmedText(std::string_view("DICM"), std::string_view("ICM")), 1);
}

TEST(TextFunctionsSearch, CompareTrimmedText) {
    struct Case {
        std::u16string a, b;
        int expected;
    };
    // The result is -1, 0 or 1. Texts that trim to nothing compare equal, a prefix sorts first,
    // and "a" sorts after "A" by code unit.
    const Case cases[] = {
        {u" 1.2.840.10008.1.2 ", u"1.2.840.10008.1.2", 0},
        {u"1.2.840.10008.1.2\0", u"1.2.840.10008.1.2", 0},
        {u"", u"1.2", -1},
        {u"1.2", u"  ", -1},
        {u"", u" ", 0},
        {u"1.2", u"1.3", -1},
        {u"1.3", u"1.2", 1},
        {u"1.2", u"1.2.1", -1},
        {u"1.2.1", u"1.2", 1},
        {u"a", u"A", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareTrimmedText(c.a, c.b), c.expected) << Utf8(c.a) << " / " << Utf8(c.b);
}

TEST(TextFunctionsCase, ChangesOnlyASCIILetters) {
    char text[] = "abc XYZ 09 \xE9\xC9 _-";
    UpperCaseASCII(text);
    EXPECT_STREQ(text, "ABC XYZ 09 \xE9\xC9 _-");
    LowerCaseASCII(text);
    EXPECT_STREQ(text, "abc xyz 09 \xE9\xC9 _-");
    // A null pointer must be accepted without a crash.
    UpperCaseASCII(static_cast<char*>(nullptr));
    std::string s("Mixed\xFF");
    UpperCaseASCII(s);
    EXPECT_EQ(s, "MIXED\xFF");
    LowerCaseASCII(s);
    EXPECT_EQ(s, "mixed\xFF");
}

TEST(TextFunctionsCodePage, Windows1252BothWays) {
    EXPECT_EQ(WidenText("\xB5m"), u"\u00B5m"); // the micro sign of the dictionary
    // 0x80 and 0x9F map to the euro sign and Y with diaeresis, while 0x81, unassigned in the code
    // page, becomes U+0081. That keeps every byte reversible, as the loop below checks.
    EXPECT_EQ(WidenText("\x80\x9F\x81"), u"\u20AC\u0178\u0081");
    EXPECT_EQ(NarrowText(u"\u20AC \u00E9 \u0178"), "\x80 \xE9 \x9F");
    // The surrogate pair for U+1D11E yields a single '?', not two.
    EXPECT_EQ(NarrowText(u"\u0141 \U0001D11E"), "? ?"); // not in the code page; a pair is one character
    // Every byte survives the way there and back.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(NarrowText(WidenText(all)), all);
}

TEST(TextFunctionsCodePage, Utf8BothWaysKeepsInvalidBytes) {
    EXPECT_EQ(TextToUtf8(u"Gr\u00FC\u00DFe \u20AC\U0001D11E"), "Gr\xC3\xBC\xC3\x9F"
                                                               "e \xE2\x82\xAC\xF0\x9D\x84\x9E");
    EXPECT_EQ(TextFromUtf8("Gr\xC3\xBC\xC3\x9F"
                           "e \xE2\x82\xAC\xF0\x9D\x84\x9E"),
              u"Gr\u00FC\u00DFe \u20AC\U0001D11E");
    // A surrogate with no partner is written as the replacement character.
    EXPECT_EQ(TextToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD"); // a lone high surrogate
    // Names that are not UTF-8 (Latin-1 bytes, overlong forms, encoded surrogates, cut sequences)
    // come back byte for byte.
    const std::string odd[] = {"caf\xE9.dcm", "\xC0\xAF",         "\xED\xA0\x80",
                               "\xE2\x82",    "\xF4\x90\x80\x80", std::string("a\0b", 3)};
    for (const std::string& name : odd) EXPECT_EQ(TextToUtf8(TextFromUtf8(name)), name);
    // A byte that is not valid UTF-8 becomes 0xDC00 plus the byte (0xE9 gives 0xDCE9), which is
    // how the names above return unchanged.
    EXPECT_EQ(TextFromUtf8("caf\xE9"), std::u16string(u"caf") + char16_t(0xDCE9));
}
