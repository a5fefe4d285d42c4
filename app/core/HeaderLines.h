// The rendered header of one file: the lines of the header text, each with what the tree, the hex view,
// find, save and the batch scan need of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HeaderLine {
    std::u16string text; // the node text: the line without its level indentation
    int level = 0;       // nesting level; the line is written with 2 blanks per level before the text
    std::uint32_t tagOffset =
        0;              // the element's first byte in the file (the node's data word); 0 for the heading
    bool isNode = true; // false for the title lines, which are text only and get no tree node
};

using HeaderLines = std::vector<HeaderLine>;

// The full line as the header text and the header text file hold it.
inline std::u16string IndentedText(const HeaderLine& line) {
    return std::u16string(static_cast<std::size_t>(line.level > 0 ? line.level : 0) * 2, u' ') + line.text;
}
