// The rendered header of one file: the lines of the header text, each with what the tree, the hex view,
// find, save and the batch scan need of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HeaderLine {
    HeaderLine() = default;
    HeaderLine(std::u16string text, int level, std::uint64_t tagOffset = 0, bool isNode = true)
        : text(std::move(text)), level(level), tagOffset(tagOffset), isNode(isNode) {}

    std::u16string text; // the node text: the line without its level indentation
    int level = 0;       // nesting level; the line is written with 2 blanks per level before the text
    std::uint64_t tagOffset =
        0;              // the element's first byte in the file (the node's data word); 0 for the heading
    bool isNode = true; // false for the title lines, which are text only and get no tree node

    // The element's fields, for element lines (all 0 on the title lines and the heading). The name and the
    // value are where the line shows them, so that a reader never cuts the text at a column.
    std::uint8_t nameLength = 0;   // the name as shown (cut names end in "..."), without its padding blanks
    std::uint16_t vr = 0;          // the VR shown (first letter in the low byte), 0 when the line shows none
    std::uint32_t tag = 0;         // group in the high half, element in the low half
    std::uint32_t length = 0;      // the value length as read (0xFFFFFFFF: undefined)
    std::uint16_t nameStart = 0;   // where the name starts in text
    std::uint16_t valueStart = 0;  // where the value starts in text
    std::uint64_t valueOffset = 0; // the value's first byte in the file (the hex view marks the value)

    bool IsElement() const { return valueStart != 0; }
    std::uint16_t Group() const { return static_cast<std::uint16_t>(tag >> 16); }
    std::uint16_t Element() const { return static_cast<std::uint16_t>(tag & 0xFFFF); }
    std::u16string_view Name() const {
        return std::u16string_view(text).substr(std::min<std::size_t>(nameStart, text.size()), nameLength);
    }
    // The value as the line shows it: a line too long ends in "..." within it.
    std::u16string_view Value() const {
        if (!IsElement()) return {};
        return std::u16string_view(text).substr(std::min<std::size_t>(valueStart, text.size()));
    }
};

using HeaderLines = std::vector<HeaderLine>;

// The full line as the header text and the header text file hold it.
inline std::u16string IndentedText(const HeaderLine& line) {
    return std::u16string(static_cast<std::size_t>(line.level > 0 ? line.level : 0) * 2, u' ') + line.text;
}
