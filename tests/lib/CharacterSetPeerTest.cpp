// Text values of pydicom's character-set sample files, converted by DICOMCharacterSet, against pydicom's
// own decoding. CharacterSetPeer.py hands over, per text element, the raw bytes, the Specific Character
// Set in force and pydicom's decoded text.
#include "DICOMCharacterSet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Fixed install locations of the sample folder and the interpreter; when either is missing the
// test skips rather than fails.
const char* const kCharsetFiles = "/usr/lib/python3/dist-packages/pydicom/data/charset_files";
const char* const kPython = "/usr/bin/python3";

// One tab-separated line of the peer's output: file, tag and VR as plain text, then the character
// set, raw bytes and decoded UTF-8 text, which arrive hex-encoded and are stored here already
// turned back into bytes.
struct PeerRow {
    std::string file, tag, vr;
    std::string charset, raw, decoded;
};

// Reads two hex digits per byte, so "4D75" gives the bytes 'M' and 'u'; a final lone digit is left
// out and an empty field gives an empty string.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// UTF-8 as written by Python (valid input) to UTF-16.
std::u16string FromUTF8(const std::string& text) {
    std::u16string result;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the sequence length, and its mask keeps the payload bits: for
        // 0xC3 0xA9 the length is 2, 0xC3 & 0x1F is 0x03, and adding 0xA9 & 0x3F gives (0x03 << 6)
        // | 0x29 = U+00E9. Continuation bytes are not checked, as the input is Python's own
        // output.
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        // The bound on i + k stops at a sequence cut by the end of the string; the code point is
        // then built from the bytes there are.
        for (int k = 1; k < length && i + k < text.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += static_cast<std::size_t>(length);
        // Code points past the BMP become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // top ten bits give 0xD800 + 0x3D = 0xD83D and whose low ten bits give 0xDC00 + 0x200 =
        // 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(code));
        }
    }
    return result;
}

std::string ToUTF8(const std::u16string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        // A high surrogate followed by another unit is joined with it into one code point, the
        // reverse of FromUTF8, and the next unit is consumed as the low half.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size()) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        // The code point is then written in one to four bytes by its size; U+00E9 gives 0xC0 |
        // 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9.
        if (code < 0x80) {
            result.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (code >> 6)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (code >> 12)));
            result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (code >> 18)));
            result.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return result;
}

// pydicom drops the padding blanks of each value, and empty trailing component groups of person names;
// so does this comparison, on both sides.
std::u16string WithoutPadding(const std::u16string& text, bool personName) {
    std::u16string result;
    std::size_t start = 0;
    while (true) {
        // Splits on the backslash that separates values; a substr count of npos takes the rest of
        // the text, so the last value needs no special case.
        std::size_t end = text.find(u'\\', start);
        std::u16string value = text.substr(start, end == std::u16string::npos ? end : end - start);
        // Blanks and, for names, '=' are stripped together from the end of each value, so the
        // values "Yamada^Taro= " and "X " become "Yamada^Taro" and "X", still joined by one
        // backslash.
        while (!value.empty() && (value.back() == u' ' || (personName && value.back() == u'=')))
            value.pop_back();
        result += value;
        if (end == std::u16string::npos) break;
        result += u'\\';
        start = end + 1;
    }
    return result;
}

std::vector<PeerRow> RunPeer(const std::vector<std::string>& files) {
    // Runs the peer script through the shell with each sample path in single quotes and stderr
    // discarded, so a missing pydicom shows only as empty output.
    std::string command = std::string(kPython) + " " + ORVANE_SOURCE_DIR "/tests/lib/CharacterSetPeer.py";
    for (const auto& file : files) command += " '" + file + "'";
    command += " 2>/dev/null";
    std::vector<PeerRow> rows;
    // pclose as the deleter closes the pipe on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    // A failed popen yields no rows, which the test treats as a reason to skip.
    if (!pipe) return rows;
    std::string output;
    char buffer[4096];
    // The whole output is read before parsing, so a line never straddles a buffer boundary.
    for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0;) output.append(buffer, n);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        // resize pads a short line with empty fields, which FromHex turns into empty strings, so
        // the six fields can always be indexed.
        fields.resize(6);
        rows.push_back(
            {fields[0], fields[1], fields[2], FromHex(fields[3]), FromHex(fields[4]), FromHex(fields[5])});
    }
    return rows;
}

TEST(CharacterSetPeer, SampleFilesDecodeAsPydicomDoes) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(kCharsetFiles, error) || !fs::exists(kPython, error))
        GTEST_SKIP() << "python3-pydicom's character-set samples are not installed";
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(kCharsetFiles, error))
        if (entry.path().extension() == ".dcm") files.push_back(entry.path().string());
    const auto rows = RunPeer(files);
    if (rows.empty()) GTEST_SKIP() << "pydicom is not available to " << kPython;

    int compared = 0;
    int comparedNonASCII = 0;
    for (const auto& row : rows) {
        DICOMCharacterSet characterSet;
        // The character-set bytes are widened one by one to UTF-16; a value SetCharacterSet does
        // not know is followed by Clear, so that row converts with the default code.
        if (!characterSet.SetCharacterSet(std::u16string(row.charset.begin(), row.charset.end())))
            characterSet.Clear();
        // Packs the two VR letters with the first in the low byte, so "PN" becomes 0x50 | 0x4E <<
        // 8 = 0x4E50, the form ApplyCharacterSet takes.
        const auto vr = static_cast<std::uint16_t>(static_cast<unsigned char>(row.vr[0]) |
                                                   static_cast<unsigned char>(row.vr[1]) << 8);
        const bool personName = row.vr == "PN";
        // Both sides lose their padding the same way, and both are turned into UTF-8 for the
        // comparison.
        const std::u16string ours = WithoutPadding(
            characterSet.ApplyCharacterSet(row.raw.data(), static_cast<int>(row.raw.size()), vr), personName);
        const std::u16string theirs = WithoutPadding(FromUTF8(row.decoded), personName);
        EXPECT_EQ(ToUTF8(ours), ToUTF8(theirs)) << row.file << " (" << row.tag << ") " << row.vr;
        ++compared;
        // A row counts as beyond ASCII once, at the first UTF-16 unit of 0x80 or more in pydicom's
        // text.
        for (char16_t c : theirs) {
            if (c >= 0x80) {
                ++comparedNonASCII;
                break;
            }
        }
    }
    // The minimums make the test fail when the peer returns too few rows or too few non-ASCII
    // values, instead of passing on little data.
    EXPECT_GT(compared, 100);
    std::printf("%d values compared, %d of them beyond ASCII\n", compared, comparedNonASCII);
    EXPECT_GE(comparedNonASCII, 24);
}

} // namespace
