// The hex dump of a DICOM file: sixteen bytes a line with offset, hexadecimal bytes and characters, from the
// first byte of the file to about 4 KB past the start of the pixel data (or of the last element's value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the dump needs to know of one element of the parsed table.
struct HexElementPlace {
    std::uint16_t group = 0;
    int level = 0;
    std::uint64_t valueOffset = 0;
};

// Line layout: offset (8 lower-case hex digits), 3 blanks, 16 × ("XX "), 2 blanks, the characters.
inline constexpr std::size_t HexBytesPerLine = 16;
inline constexpr std::size_t HexAreaColumn = 11;
inline constexpr std::size_t HexCharacterColumn = 61;
inline constexpr std::size_t HexFullLineLength = 77;
inline constexpr char HexSnipLine[] = "....snip....";

// The number of lines the dump may have (the last one of them being the snip line): counted from the value
// of the last element, or of the first top-level element of group 7FE0 or above when that comes earlier.
// 0 for an empty table.
std::uint64_t HexDumpLineBudget(const std::vector<HexElementPlace>& elements);

// One dump line of `count` bytes (at most 16) starting at file offset `offset`.
std::string HexDumpLine(const std::uint8_t* bytes, std::size_t count, std::uint64_t offset);

class FileStream;

class HexDump {
  public:
    HexDump() = default;
    // `available` are the bytes read from the start of the file; `budget` the line budget. Lines beyond the
    // budget are dropped and replaced by the snip line.
    HexDump(std::vector<std::uint8_t> available, std::uint64_t budget);
    // The same over an open file of fileSize bytes, whose lines are read when they are asked for (a page at
    // a time), so that a dump of gigabytes costs the lines in sight, not its bytes.
    HexDump(std::shared_ptr<FileStream> file, std::uint64_t fileSize, std::uint64_t budget);

    bool Empty() const { return LineCount() == 0; }
    std::size_t LineCount() const;
    // Empty beyond the last line; a line the file no longer holds whole (cut since it was opened) shows the
    // bytes that could be read, never bytes made up.
    std::string Line(std::size_t index) const;
    std::size_t ByteCount() const { return byteCount; }
    bool Snipped() const { return snipped; }
    // The whole dump, lines separated by CR LF, without a line break after the last line.
    std::string Text() const;

  private:
    struct Source;
    std::shared_ptr<Source> source; // the bytes the lines show, in memory or read from the file
    std::size_t byteCount = 0;
    bool snipped = false; // the file goes on past the budget: the last line is the snip line
};

// Opens the file for a dump read on demand. Nothing when the table is empty or the file cannot be opened.
std::optional<HexDump> ReadHexDump(std::u16string_view file, const std::vector<HexElementPlace>& elements);

// The characters of the dump that show an element's tag: the line and column of its first hex digit, and
// how many characters to select (11 for the four tag bytes, fewer when the line ends before them, 0 for the
// offset 0 of the heading).
struct HexSelection {
    std::size_t line = 0;
    std::size_t column = 0;
    std::size_t length = 0;
};
HexSelection HexSelectionFor(std::uint64_t tagOffset);

// The characters of dump line `line` that show the file's bytes [first, end): the column of the first one's
// hex digits and the characters up to the last one's second digit; length 0 when the line shows none of
// them. The hex view marks an element's tag and value bytes with it, on every line they cross.
HexSelection HexSpanOnLine(std::uint64_t first, std::uint64_t end, std::size_t line);
