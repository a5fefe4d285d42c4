// DICOMCharacterSet: codes from the Specific Character Set, the text VRs, and the conversion of values.
#include "DICOMCharacterSet.h"
#include "DICOMVR.h"
#include "LogFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One row of the selection table: the Specific Character Set value, what SetCharacterSet returns
// for it, and the code it leaves.
struct SelectionCase {
    std::u16string value;
    int result;
    int code; // the code afterwards; every case starts from code 7
};

TEST(CharacterSet, SelectsTheFirstDefinedTermFoundInTheValue) {
    const SelectionCase cases[] = {
        {u"", 1, 0},
        {u"ISO_IR 6", 1, 0},
        {u"ISO_IR 100", 1, 1},
        {u"ISO_IR 101", 1, 2},
        {u"ISO_IR 109", 1, 3},
        {u"ISO_IR 110", 1, 4},
        {u"ISO_IR 144", 1, 5},
        {u"ISO_IR 127", 1, 6},
        {u"ISO_IR 126", 1, 7},
        {u"ISO_IR 138", 1, 8}, // not "ISO_IR 13"
        {u"ISO_IR 148", 1, 9},
        {u"ISO_IR 13", 1, 10},
        {u"ISO_IR 166", 1, 11},
        {u"ISO 2022 IR 6", 1, 100},
        {u"ISO 2022 IR 100", 1, 101},
        {u"ISO 2022 IR 101", 1, 102},
        {u"ISO 2022 IR 109", 1, 103},
        {u"ISO 2022 IR 110", 1, 104},
        {u"ISO 2022 IR 144", 1, 105},
        {u"ISO 2022 IR 127", 1, 106},
        {u"ISO 2022 IR 126", 1, 107},
        {u"ISO 2022 IR 138", 1, 108},
        {u"ISO 2022 IR 148", 1, 109},
        {u"ISO 2022 IR 13", 1, 110},
        {u"ISO 2022 IR 166", 1, 111},
        {u"ISO 2022 IR 87", 1, 201},
        {u"ISO 2022 IR 159", 1, 202},
        {u"ISO 2022 IR 149", 1, 203},
        {u"ISO 2022 IR 58", 1, 204},
        {u"ISO_IR 192", 1, 401},
        {u"GB18030", 1, 402},
        {u"GBK", 1, 403},
        // Multiple values: the order of the terms decides, not the order of the values.
        {u"ISO 2022 IR 6\\ISO 2022 IR 87", 1, 100},
        {u"\\ISO 2022 IR 87", 1, 201},
        {u"ISO 2022 IR 13\\ISO 2022 IR 87", 1, 110},
        {u"ISO 2022 IR 87\\ISO 2022 IR 159", 1, 201},
        {u"\\ISO 2022 IR 149", 1, 203},
        // Padding and control characters around the value are trimmed.
        {u"  ISO_IR 192 ", 1, 401},
        {std::u16string(u"ISO_IR 100\0", 11), 1, 1},
        {u"\tGB18030\r\n", 1, 402},
        // Unknown values leave the code as it was.
        {u"   ", 0, 7},
        {u"ISO-IR 100", 0, 7},
        {u"iso_ir 100", 0, 7},
        {u"UTF-8", 0, 7},
    };
    for (const auto& c : cases) {
        DICOMCharacterSet characterSet;
        // Each case uses a fresh object preset to 7, so a rejected value shows as 7, while one
        // that selects the default shows as 0; the empty value is accepted and gives 0.
        characterSet.SetCode(7);
        // SetCharacterSet returns 1 when it knows the value and 0 when it does not; the value is
        // printed by narrowing each unit, which is enough for these ASCII terms.
        EXPECT_EQ(characterSet.SetCharacterSet(c.value), c.result)
            << std::string(c.value.begin(), c.value.end());
        EXPECT_EQ(characterSet.GetCode(), c.code) << std::string(c.value.begin(), c.value.end());
    }
}

TEST(CharacterSet, CodeIsKeptUntilClearedOrSet) {
    DICOMCharacterSet characterSet;
    // A new object starts at code 0, the same code Clear restores.
    EXPECT_EQ(characterSet.GetCode(), 0);
    characterSet.SetCode(12345); // any integer is stored, as saved codes are restored unchecked
    EXPECT_EQ(characterSet.GetCode(), 12345);
    // Copying an object carries its code over.
    const DICOMCharacterSet copy = characterSet;
    EXPECT_EQ(copy.GetCode(), 12345);
    characterSet.Clear();
    EXPECT_EQ(characterSet.GetCode(), 0);
}

TEST(CharacterSet, OnlyTextVRsFollowTheCharacterSet) {
    // IsCharacterSetVR is static and returns 1 or 0; among the VRs tried, only the text VRs of the
    // first list are accepted, while CS, the binary VRs and the other fixed-format VRs give 0.
    for (const char* vr : {"LO", "LT", "PN", "SH", "ST", "UC", "UT"})
        EXPECT_EQ(DICOMCharacterSet::IsCharacterSetVR(static_cast<std::uint16_t>(VRCode(vr[0], vr[1]))), 1)
            << vr;
    for (const char* vr : {"CS", "AE", "DA", "UI", "UR", "UN", "OB", "SQ", "NL", "OL"})
        EXPECT_EQ(DICOMCharacterSet::IsCharacterSetVR(static_cast<std::uint16_t>(VRCode(vr[0], vr[1]))), 0)
            << vr;
    // The raw numbers pin the byte order of a VR code: 0x4E50 has 'P' (0x50) in the low byte and
    // is accepted, while its swap is not; zero and two blanks match no VR.
    EXPECT_EQ(DICOMCharacterSet::IsCharacterSetVR(0x4E50), 1); // "PN"
    EXPECT_EQ(DICOMCharacterSet::IsCharacterSetVR(0x504E), 0); // "NP"
    EXPECT_EQ(DICOMCharacterSet::IsCharacterSetVR(0), 0);
    EXPECT_EQ(DICOMCharacterSet::IsCharacterSetVR(0x2020), 0);
}

// A named conversion: the code set with SetCode, the VR, the raw value and the UTF-16 text it must
// give.
struct ConversionCase {
    const char* name;
    int code;
    std::uint16_t vr;
    std::string bytes;
    std::u16string text;
};

// Values and the text each converts to, in the character set of a code.
const std::vector<ConversionCase>& ConversionCases() {
    // Built once as a function-local static and shared by the single-thread test and the thread
    // test. The CS rows repeat the bytes of text rows to show that a non-text VR ignores the code;
    // other rows cover unknown codes, ISO 2022 escapes, zero bytes and bytes with no mapping,
    // which become U+FFFD.
    static const std::vector<ConversionCase> cases = {
        {"Latin-1 name", 1, static_cast<std::uint16_t>(VR::PN), "M\xFCller", u"M\u00FCller"},
        {"Latin-1 bytes as CS use the default code page", 1, static_cast<std::uint16_t>(VR::CS), "M\xFCller",
         u"M\u00FCller"},
        {"Cyrillic name", 5, static_cast<std::uint16_t>(VR::PN), "\xBB\xDE\xDA", u"\u041B\u043E\u043A"},
        {"Cyrillic bytes as CS use the default code page", 5, static_cast<std::uint16_t>(VR::CS),
         "\xBB\xDE\xDA", u"\u00BB\u00DE\u00DA"},
        {"default code page is Windows-1252", 0, static_cast<std::uint16_t>(VR::LO), "\x80\xB5\x9F",
         u"\u20AC\u00B5\u0178"},
        {"unknown code uses the default code page", 999, static_cast<std::uint16_t>(VR::LO), "\x80",
         u"\u20AC"},
        {"Greek", 7, static_cast<std::uint16_t>(VR::SH), "\xC4\xE9", u"\u0394\u03B9"},
        {"Hebrew", 8, static_cast<std::uint16_t>(VR::LO), "\xF9\xF8", u"\u05E9\u05E8"},
        {"Thai", 11, static_cast<std::uint16_t>(VR::LT), "\xA1\xD2", u"\u0E01\u0E32"},
        {"UTF-8", 401, static_cast<std::uint16_t>(VR::UT), "\xC3\xA9", u"\u00E9"},
        {"UTF-8 beyond the BMP", 401, static_cast<std::uint16_t>(VR::UC), "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"UTF-8 bytes as CS", 401, static_cast<std::uint16_t>(VR::CS), "\xC3\xA9", u"\u00C3\u00A9"},
        {"GB18030", 402, static_cast<std::uint16_t>(VR::PN), "\xCD\xF5^\xD0\xA1\xB6\xAB",
         u"\u738B^\u5C0F\u4E1C"},
        {"GBK", 403, static_cast<std::uint16_t>(VR::PN), "\xCD\xF5", u"\u738B"},
        {"GB 2312", 204, static_cast<std::uint16_t>(VR::PN), "\xCD\xF5", u"\u738B"},
        {"EUC-JP", 201, static_cast<std::uint16_t>(VR::PN), "\xBB\xB3\xC5\xC4", u"\u5C71\u7530"},
        {"EUC-KR", 203, static_cast<std::uint16_t>(VR::PN), "\xC8\xAB", u"\uD64D"},
        {"JIS X 0201 katakana as single bytes", 10, static_cast<std::uint16_t>(VR::PN), "\xD4\xCF\xC0\xDE",
         u"\uFF94\uFF8F\uFF80\uFF9E"},
        {"ISO 2022 Japanese with escapes and katakana", 110, static_cast<std::uint16_t>(VR::PN),
         "\xD4\xCF=\x1B$B;3ED\x1B(J^\x1B$B$d\x1B(B", u"\uFF94\uFF8F=\u5C71\u7530^\u3084"},
        // ISO 2022 code extensions: the escape sequences designate the set of the bytes that follow.
        {"JIS X 0208 after ESC $ B", 201, static_cast<std::uint16_t>(VR::PN), "\x1B$B;3ED\x1B(B^Taro",
         u"\u5C71\u7530^Taro"},
        {"JIS X 0208 with ISO 2022 IR 6 first", 100, static_cast<std::uint16_t>(VR::LT), "\x1B$B$?$m$&\x1B(B",
         u"\u305F\u308D\u3046"},
        {"JIS X 0212 after ESC $ ( D", 202, static_cast<std::uint16_t>(VR::LO), "\x1B$(D\x22\x2F\x1B(B",
         u"\u02D8"},
        {"KS X 1001 after ESC $ ) C", 203, static_cast<std::uint16_t>(VR::PN), "Hong=\x1B$)C\xC8\xAB",
         u"Hong=\uD64D"},
        {"GB 2312 after ESC $ ) A", 204, static_cast<std::uint16_t>(VR::PN), "\x1B$)A\xCD\xF5", u"\u738B"},
        {"Latin-1 and Greek by escapes", 101, static_cast<std::uint16_t>(VR::LO), "\xFC\x1B-F\xC4\x1B-A\xFC",
         u"\u00FC\u0394\u00FC"},
        {"a delimiter returns to the first sets", 101, static_cast<std::uint16_t>(VR::PN), "\x1B-F\xC4^\xC4",
         u"\u0394^\u00C4"},
        {"not a delimiter outside names", 101, static_cast<std::uint16_t>(VR::LO), "\x1B-F\xC4^\xC4",
         u"\u0394^\u0394"},
        {"a lone byte of a two-byte set", 201, static_cast<std::uint16_t>(VR::LO), "\x1B$B;", u"\uFFFD"},
        {"an escape of no DICOM set is kept", 201, static_cast<std::uint16_t>(VR::LO), "a\x1B%Gb",
         u"a\u001B%Gb"},
        {"escapes in a single-byte set are not read", 1, static_cast<std::uint16_t>(VR::LO), "a\x1B-Fb",
         u"a\u001B-Fb"},
        {"escapes in CS are not read", 201, static_cast<std::uint16_t>(VR::CS), "\x1B$B;3\x1B(B",
         u"\u001B$B;3\u001B(B"},
        {"value ends at the first zero byte", 1, static_cast<std::uint16_t>(VR::LO),
         std::string("AB\0\xFC", 4), u"AB"},
        {"zero byte first", 1, static_cast<std::uint16_t>(VR::LO), std::string("\0AB", 3), u""},
        {"invalid UTF-8 byte is replaced, the rest converted", 401, static_cast<std::uint16_t>(VR::LO),
         "A\xFF"
         "B",
         u"A\uFFFDB"},
        {"cut UTF-8 sequence at the end", 401, static_cast<std::uint16_t>(VR::LO), "A\xC3", u"A\uFFFD"},
        {"byte undefined in Windows-1252", 0, static_cast<std::uint16_t>(VR::LO),
         "a\x81"
         "b",
         u"a\uFFFDb"},
        {"byte undefined in ISO 8859-3", 3, static_cast<std::uint16_t>(VR::LO),
         "a\xA5"
         "b",
         u"a\uFFFDb"},
    };
    return cases;
}

TEST(CharacterSet, ConvertsThroughTheCodePageOfTheCode) {
    // Each case sets its code directly with SetCode, so the conversion is tested apart from the
    // parsing of Specific Character Set values.
    for (const auto& c : ConversionCases()) {
        DICOMCharacterSet characterSet;
        characterSet.SetCode(c.code);
        EXPECT_EQ(characterSet.ApplyCharacterSet(c.bytes.data(), static_cast<int>(c.bytes.size()), c.vr),
                  c.text)
            << c.name;
    }
}

// The decoding every output shares: the character set for its VRs when it has a code page of its own or
// reads escape sequences (ISO 2022 IR 6 with other sets), the system code page (Windows-1252, every byte a
// character) for everything else; up to the first zero byte.
TEST(CharacterSet, DecodeValueChoosesTheSetOfEveryOutput) {
    // DecodeValue takes its length as a size_t, where ApplyCharacterSet takes an int.
    const std::uint16_t lt = static_cast<std::uint16_t>(VR::LT);
    const std::uint16_t pn = static_cast<std::uint16_t>(VR::PN);
    const std::uint16_t cs = static_cast<std::uint16_t>(VR::CS);
    // Code 100, with only ISO 2022 IR 6 named, reads escapes, while code 0 keeps them as
    // characters; CS falls back to the every-byte page even under codes 100 and 401.
    const std::vector<ConversionCase> cases = {
        {"ISO 2022 IR 6 first reads the escapes", 100, pn, "\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B",
         u"\u3084\u307E\u3060^\u305F\u308D\u3046"},
        {"ISO 2022 IR 6 without escapes", 100, lt, "Chest PA", u"Chest PA"},
        {"the default set keeps escapes", 0, lt, "\x1B$B$d\x1B(B", u"\u001B$B$d\u001B(B"},
        {"the default set reads every byte", 0, lt, "a\x81\x80", u"a\u0081\u20AC"},
        {"a set of its own", 1, lt, "M\xFCller", u"M\u00FCller"},
        {"a VR without character set", 100, cs, "\x1B$B$d\x1B(B", u"\u001B$B$d\u001B(B"},
        {"a VR without character set in UTF-8", 401, cs, "\xC3\xA9", u"\u00C3\u00A9"},
        {"up to the first zero byte", 1, lt, std::string("AB\0\xFC", 4), u"AB"},
        {"up to the first zero byte by default", 0, cs, std::string("AB\0C", 4), u"AB"},
        {"empty", 100, lt, "", u""},
    };
    for (const auto& c : cases) {
        DICOMCharacterSet characterSet;
        characterSet.SetCode(c.code);
        EXPECT_EQ(characterSet.DecodeValue(c.bytes.data(), c.bytes.size(), c.vr), c.text) << c.name;
    }
    // A null pointer with a non-zero size gives empty text on a default object.
    EXPECT_EQ(DICOMCharacterSet().DecodeValue(nullptr, 4, lt), u"");
}

TEST(CharacterSet, LongValuesAndSwitchingCodesConvertWhole) {
    // One object is reused across codes, so each conversion must follow the code in force at its
    // call and nothing left from the one before.
    DICOMCharacterSet characterSet;
    characterSet.SetCode(5);
    // 5000 equal bytes under code 5 must give 5000 equal characters, one per byte, with none lost
    // to a buffer limit.
    const std::string cyrillic(5000, '\xBB');
    EXPECT_EQ(characterSet.ApplyCharacterSet(cyrillic.data(), 5000, static_cast<std::uint16_t>(VR::LT)),
              std::u16string(5000, u'\u041B'));
    characterSet.SetCode(401);
    std::string utf8;
    // 3000 three-byte sequences, 9000 bytes in all, must shrink to 3000 UTF-16 units under code
    // 401.
    for (int i = 0; i < 3000; ++i) utf8 += "\xE2\x82\xAC";
    EXPECT_EQ(characterSet.ApplyCharacterSet(utf8.data(), static_cast<int>(utf8.size()),
                                             static_cast<std::uint16_t>(VR::UT)),
              std::u16string(3000, u'\u20AC'));
    // Back on code 5 after UTF-8, a single byte converts through code 5's page again.
    characterSet.SetCode(5);
    EXPECT_EQ(characterSet.ApplyCharacterSet("\xBB", 1, static_cast<std::uint16_t>(VR::PN)), u"\u041B");
}

// Converters outlive their objects and serve the next object of any thread: each object converts as if
// it had opened its own, also after one left a converter in the middle of a two-byte set or a cut
// sequence.
TEST(CharacterSet, ConvertersServeObjectsOnManyThreads) {
    // Taken in the main thread before any worker starts, so the static table is built before it is
    // shared.
    const std::vector<ConversionCase>& cases = ConversionCases();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Four threads each run 20 rounds of every case; thread t begins at case t, so the threads
    // walk the table from different starting points.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    const ConversionCase& c = cases[(i + static_cast<std::size_t>(t)) % cases.size()];
                    // A fresh object per conversion, as each object must convert as if the
                    // converter were its own.
                    DICOMCharacterSet characterSet;
                    characterSet.SetCode(c.code);
                    // Mismatches are counted in an atomic, as four threads update it, and checked
                    // once all threads have joined.
                    if (characterSet.ApplyCharacterSet(c.bytes.data(), static_cast<int>(c.bytes.size()),
                                                       c.vr) != c.text)
                        ++wrong;
                }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CharacterSet, AbsentOrEmptyDataGivesEmptyText) {
    DICOMCharacterSet characterSet;
    EXPECT_EQ(characterSet.ApplyCharacterSet(nullptr, 10, static_cast<std::uint16_t>(VR::PN)), u"");
    EXPECT_EQ(characterSet.ApplyCharacterSet("abc", 0, static_cast<std::uint16_t>(VR::PN)), u"");
    EXPECT_EQ(characterSet.ApplyCharacterSet("abc", -5, static_cast<std::uint16_t>(VR::PN)), u"");
}

TEST(CharacterSet, ArbitraryBytesNeverBreakTheConversion) {
    const int codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 110, 201, 202, 203, 204, 401, 402, 403};
    // A fixed seed makes the random values the same in every run, so a failure reproduces.
    std::mt19937 random(20240611);
    DICOMCharacterSet characterSet;
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 4 to 303 bytes; 4 leaves room for the three-byte escape written below.
        std::string bytes(4 + random() % 300, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(1 + random() % 255); // no zero: all of it converts
        // Every fourth round starts with ESC $ B, so the ISO 2022 codes switch to a two-byte set
        // and read the random bytes after it as pairs.
        if (round % 4 == 0) bytes.replace(0, 3, "\x1B$B");
        // The one object is switched through all listed codes for each value.
        for (int code : codes) {
            characterSet.SetCode(code);
            const auto text = characterSet.ApplyCharacterSet(bytes.data(), static_cast<int>(bytes.size()),
                                                             static_cast<std::uint16_t>(VR::LT));
            // With no zero byte the whole value converts, so the text can't be empty; nor may any
            // code give more UTF-16 units than the value had bytes.
            EXPECT_FALSE(text.empty()) << "code " << code;
            EXPECT_LE(text.size(), bytes.size()) << "code " << code;
        }
    }
}

class CharacterSetLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder name carries the process id, so test processes running at once get folders of
        // their own.
        folder_ = std::filesystem::temp_directory_path() / ("orvane-charset-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        const auto name = folder_.u16string();
        // The log writes into that folder; LogText later reads back the file it reports through
        // GetFilePath.
        log_ = std::make_unique<LogFile>(std::u16string(name.begin(), name.end()), u"", 4,
                                         u"CharacterSetTest", 1);
    }
    void TearDown() override {
        // The log is released before the folder is removed, so its file is closed first;
        // remove_all takes an error_code so a failed cleanup does not throw.
        log_.reset();
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
    std::string LogText() {
        // Reads the whole log in binary mode, so its bytes are searched as written.
        const auto path = log_->GetFilePath();
        std::ifstream file(std::filesystem::path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path folder_;
    std::unique_ptr<LogFile> log_;
};

TEST_F(CharacterSetLog, ReportsTheCharacterSetAndUnknownValues) {
    // Given the log, the object reports its SetCharacterSet and ApplyCharacterSet calls there: an
    // empty value, a padded known value that appears trimmed, an unknown value, null data and a
    // zero size. Each expected line is found by substring.
    DICOMCharacterSet characterSet(log_.get());
    characterSet.SetCharacterSet(u"");
    characterSet.SetCharacterSet(u" ISO_IR 100 ");
    characterSet.SetCharacterSet(u"ISO-IR 100");
    characterSet.ApplyCharacterSet(nullptr, 4, static_cast<std::uint16_t>(VR::PN));
    characterSet.ApplyCharacterSet("x", 0, static_cast<std::uint16_t>(VR::PN));
    const std::string text = LogText();
    EXPECT_NE(text.find("Default Character Set"), std::string::npos) << text;
    EXPECT_NE(text.find("Character Set 'ISO_IR 100'"), std::string::npos) << text;
    EXPECT_NE(text.find("  Character Set 'ISO-IR 100' unknown"), std::string::npos) << text;
    EXPECT_NE(text.find("ApplyCharacterSet, no data"), std::string::npos) << text;
    EXPECT_NE(text.find("ApplyCharacterSet, data size is 0"), std::string::npos) << text;
}

} // namespace
