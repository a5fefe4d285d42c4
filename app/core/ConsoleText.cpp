#include "ConsoleText.h"

#include "TextFunctions.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

void AppendHexByte(std::string& out, const char* prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// The length of the valid UTF-8 sequence at text[i] (1 to 4), or 0 when the byte there starts none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t minimum = 0, value = 0;
    // Lead bytes C0, C1 and F5 to FF are refused outright, since C0 and C1 can only start overlong
    // two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so nothing past the end is
    // read.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = value << 6 | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates, and F4 leads that
    // reach past U+10FFFF.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

bool IsPlain(unsigned char c) {
    return c >= 0x20 && c < 0x7F;
}

} // namespace

void AppendConsoleText(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (IsPlain(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else
                AppendHexByte(out, "\\x", c, 2);
            ++i;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(text, i);
        // A bad byte costs only one escape; scanning resumes at the next byte, so a valid sequence
        // after a stray continuation byte still passes.
        if (length == 0) {
            AppendHexByte(out, "\\x", c, 2);
            ++i;
        } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            AppendHexByte(out, "\\u", static_cast<unsigned char>(text[i + 1]), 4); // a C1 control
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
}

std::string ConsoleText(std::string_view text) {
    std::string out;
    // Each byte becomes itself or a longer escape, so the input size is a lower bound.
    out.reserve(text.size());
    AppendConsoleText(out, text);
    return out;
}

namespace {

// Narrows four UTF-16 units (in the machine's byte order) to bytes at to; false, and nothing written, unless
// all four are plain ASCII (0x20 to 0x7E).
bool NarrowPlainFour(const char16_t* from, char* to) {
    // Without little-endian lanes the packing trick below would misorder units, so each unit is
    // checked on its own.
    if constexpr (std::endian::native != std::endian::little) {
        for (int i = 0; i < 4; ++i)
            if (from[i] < 0x20 || from[i] >= 0x7F) return false;
        for (int i = 0; i < 4; ++i) to[i] = static_cast<char>(from[i]);
        return true;
    }
    // Per 16-bit lane: the top bit catches 0x8000 and above. Adding 0x7F81 sets it for 0x7F and
    // above, e.g. 0x007F+0x7F81=0x8000. Subtracting 0x20 after setting every top bit cannot
    // borrow, and it clears the top bit only for lanes below 0x20.
    constexpr std::uint64_t lanes = 0x0001000100010001u, high = 0x8000800080008000u;
    std::uint64_t units;
    std::memcpy(&units, from, 8);
    // A lane of 0x8000 or more, one of 0x7F or more, one below 0x20; no lane borrows from its neighbour.
    const std::uint64_t outside = (units & high) | ((units + (0x8000 - 0x7F) * lanes) & high) |
                                  (~((units | high) - 0x20 * lanes) & high);
    if (outside != 0) return false;
    // Keeps each lane's low byte, then folds pairs together: the first step gives u0|u1<<8 in bits
    // 0-15 and u2|u3<<8 in bits 32-47, and the second gives the 32-bit word
    // u0|u1<<8|u2<<16|u3<<24. Copied out little-endian, that word yields u0, u1, u2, u3 in order.
    std::uint64_t bytes = units & 0x00FF00FF00FF00FFu;
    bytes = (bytes | bytes >> 8) & 0x0000FFFF0000FFFFu;
    bytes = (bytes | bytes >> 16) & 0xFFFFFFFFu;
    const auto word = static_cast<std::uint32_t>(bytes);
    std::memcpy(to, &word, 4);
    return true;
}

} // namespace

void AppendConsoleText(std::string& out, std::u16string_view text) {
    // Plain ASCII, by far the most common, is copied a character to a byte, four at a time.
    const std::size_t at = out.size();
    char piece[256];
    for (std::size_t start = 0; start < text.size(); start += sizeof piece) {
        const std::size_t length = std::min(sizeof piece, text.size() - start);
        bool plain = true;
        std::size_t i = 0;
        for (; plain && i + 4 <= length; i += 4) plain = NarrowPlainFour(text.data() + start + i, piece + i);
        // Handles the last length%4 units; piece is filled even for a non-plain unit, but then it
        // is discarded.
        for (; plain && i < length; ++i) {
            const char16_t c = text[start + i];
            plain = c >= 0x20 && c < 0x7F;
            piece[i] = static_cast<char>(c);
        }
        // All output then comes from one path, so escapes are the same whether or not the text
        // began as plain ASCII.
        if (!plain) {
            out.resize(at);
            AppendConsoleText(out, std::string_view(TextToUtf8(text)));
            return;
        }
        out.append(piece, length);
    }
}

std::string ConsoleText(std::u16string_view text) {
    std::string out;
    // Exact for plain ASCII, which takes one byte per unit.
    out.reserve(text.size());
    AppendConsoleText(out, text);
    return out;
}

std::u16string DisplayText(std::u16string_view text) {
    std::u16string shown(text);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const char16_t c = shown[i];
        // A high surrogate followed by a low one is kept and both are skipped. Any other surrogate
        // becomes U+FFFD: D800 0041 becomes FFFD 0041, and DC00 D800 becomes FFFD FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < shown.size() && shown[i + 1] >= 0xDC00 &&
            shown[i + 1] <= 0xDFFF)
            ++i; // a pair
        else if (c >= 0xD800 && c <= 0xDFFF)
            shown[i] = 0xFFFD;
    }
    return shown;
}

std::u16string EscapedText(std::u16string_view text) {
    // The byte path escapes every 0x0A and 0x0D, and valid multi-byte sequences hold no byte below
    // 0x80, so no line end survives into the result.
    return TextFromUtf8(ConsoleText(text));
}
