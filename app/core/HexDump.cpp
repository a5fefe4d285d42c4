/*
 * Works out how many lines a file's hex dump may have, formats one line of it, and serves lines on
 * demand from a `HexDump` whose shared `Source` holds either a block in memory or an open file
 * read one 64 KiB page at a time. `ReadHexDump` computes the budget from the parsed element places
 * and opens the file without reading any of it. `HexSelectionFor` and `HexSpanOnLine` map file
 * offsets to line and column positions in the same layout.
 */
#include "HexDump.h"

#include "FileStream.h"

#include <algorithm>
#include <limits>
#include <new>
#include <system_error>

namespace {

constexpr std::uint64_t SpareBytesPastValue = 4107;

// The budget reaches `SpareBytesPastValue` bytes past the value's start, in whole lines: a value
// at offset 1000 gives 5107 / 16 = 319 lines.
std::uint64_t BudgetFor(std::uint64_t valueOffset) {
    return (valueOffset + SpareBytesPastValue) / HexBytesPerLine;
}

// Gives the largest value instead of wrapping, so a huge budget can only show more bytes, never
// fewer.
std::uint64_t SaturatingMultiply(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

} // namespace

std::uint64_t HexDumpLineBudget(const std::vector<HexElementPlace>& elements) {
    if (elements.empty()) return 0;
    std::uint64_t budget = BudgetFor(elements.back().valueOffset);
    // Only the first top-level element of group 7FE0 or above counts; nested ones inside sequences
    // are passed over.
    const auto pixels = std::find_if(elements.begin(), elements.end(), [](const HexElementPlace& element) {
        return element.group >= 0x7FE0 && element.level == 0;
    });
    if (pixels != elements.end()) budget = std::min(budget, BudgetFor(pixels->valueOffset));
    return budget;
}

std::string HexDumpLine(const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    static constexpr char lowerDigits[] = "0123456789abcdef";
    static constexpr char upperDigits[] = "0123456789ABCDEF";
    count = std::min(count, HexBytesPerLine);
    std::string line;
    line.reserve(HexFullLineLength);
    // Prints the low 32 bits of the offset as eight digits, most significant first.
    for (int shift = 28; shift >= 0; shift -= 4) line += lowerDigits[(offset >> shift) & 0xF];
    line += "   ";
    // A short line is padded with three blanks per missing byte, so the characters always start at
    // column 8 + 3 + 48 + 2 = 61 and a full line is 77 long.
    for (std::size_t i = 0; i < HexBytesPerLine; ++i) {
        if (i < count) {
            line += upperDigits[bytes[i] >> 4];
            line += upperDigits[bytes[i] & 0xF];
            line += ' ';
        } else {
            line += "   ";
        }
    }
    line += "  ";
    for (std::size_t i = 0; i < count; ++i) line += bytes[i] < 0x20 || bytes[i] > 0x7F ? '.' : char(bytes[i]);
    return line;
}

// The dump's bytes: a block in memory, or an open file read a page at a time (the page in hand kept, as the
// lines in sight lie together).
struct HexDump::Source {
    std::vector<std::uint8_t> bytes; // in memory; or the page of the file at pageStart
    std::shared_ptr<FileStream> file;
    std::uint64_t pageStart = 0;
    bool pageRead = false;

    static constexpr std::size_t kPage = 64 * 1024;

    // Up to count bytes at start into into; the number there are.
    std::size_t Read(std::uint64_t start, std::uint8_t* into, std::size_t count) {
        if (!file) {
            if (start >= bytes.size()) return 0;
            count = std::min<std::size_t>(count, bytes.size() - static_cast<std::size_t>(start));
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(start), count, into);
            return count;
        }
        // Aligns to the page holding start, so start 70000 loads page 65536, and reads within the
        // page in hand load nothing.
        const std::uint64_t page = start / kPage * kPage;
        if (!pageRead || page != pageStart) LoadPage(page);
        const std::uint64_t inPage = start - pageStart;
        // A page shorter than `kPage` (the file's end, or a file cut since it was opened) yields
        // only the bytes it has, and 0 past them.
        if (inPage >= bytes.size()) return 0;
        count = std::min<std::size_t>(count, bytes.size() - static_cast<std::size_t>(inPage));
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(inPage), count, into);
        return count;
    }

    void LoadPage(std::uint64_t page) {
        pageStart = page;
        pageRead = true;
        // A failed seek or read leaves the page empty but marked read, so reads in it return 0
        // until another page is asked for.
        bytes.assign(kPage, 0);
        std::int64_t got = -1;
        if (file->Seek(static_cast<std::int64_t>(page)) == static_cast<std::int64_t>(page))
            got = file->Read(bytes.data(), static_cast<std::int64_t>(kPage));
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
};

HexDump::HexDump(std::vector<std::uint8_t> available, std::uint64_t budget)
    : source(std::make_shared<Source>()) {
    // Lines 0 .. budget-2 show bytes; line budget-1 is the snip line when the file goes on.
    const std::uint64_t shown = budget > 0 ? SaturatingMultiply(budget - 1, HexBytesPerLine) : 0;
    if (available.size() > shown) {
        snipped = budget > 0;
        available.resize(static_cast<std::size_t>(shown));
        available.shrink_to_fit();
    }
    byteCount = available.size();
    source->bytes = std::move(available);
}

HexDump::HexDump(std::shared_ptr<FileStream> file, std::uint64_t fileSize, std::uint64_t budget)
    : source(std::make_shared<Source>()) {
    const std::uint64_t shown = budget > 0 ? SaturatingMultiply(budget - 1, HexBytesPerLine) : 0;
    snipped = budget > 0 && fileSize > shown;
    // The cap at `size_t` max / 16 keeps `index * HexBytesPerLine` in `Line` from overflowing.
    byteCount = static_cast<std::size_t>(std::min<std::uint64_t>(
        {fileSize, shown, std::numeric_limits<std::size_t>::max() / HexBytesPerLine}));
    source->file = std::move(file);
}

std::size_t HexDump::LineCount() const {
    // Rounds up for a partial last line: 4080 bytes give 255 lines, plus the snip line, matching
    // the budget.
    return (byteCount + HexBytesPerLine - 1) / HexBytesPerLine + (snipped ? 1 : 0);
}

std::string HexDump::Line(std::size_t index) const {
    const std::size_t count = LineCount();
    if (index >= count) return {};
    if (snipped && index == count - 1) return HexSnipLine;
    const std::size_t start = index * HexBytesPerLine;
    std::uint8_t bytes[HexBytesPerLine];
    // `byteCount - start` limits the last line to the bytes it has, and the read may return fewer
    // still.
    const std::size_t got = source->Read(start, bytes, std::min(HexBytesPerLine, byteCount - start));
    return HexDumpLine(bytes, got, start);
}

std::string HexDump::Text() const {
    std::string text;
    const std::size_t count = LineCount();
    // Reserves room for every line at full length plus its CR LF.
    text.reserve(count * (HexFullLineLength + 2));
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += "\r\n";
        text += Line(i);
    }
    return text;
}

std::optional<HexDump> ReadHexDump(std::u16string_view file, const std::vector<HexElementPlace>& elements) {
    const std::uint64_t budget = HexDumpLineBudget(elements);
    if (budget == 0) return std::nullopt;
    auto stream = std::make_shared<FileStream>();
    if (stream->OpenRead(file) == 0) return std::nullopt; // also a folder, a device or a pipe
    const std::int64_t fileSize = stream->Size();
    if (fileSize < 0) return std::nullopt;
    // Nothing is read yet: the view asks for the lines it shows.
    return HexDump(std::move(stream), static_cast<std::uint64_t>(fileSize), budget);
}

// The tag's first byte sits at column 11 + 3 × `inLine`. Eleven characters cover four bytes
// without the last blank. From byte 13 on, the tag runs past the line end: at 14 the length is 47
// − 42 = 5, covering two bytes.
HexSelection HexSelectionFor(std::uint64_t tagOffset) {
    const std::size_t inLine = tagOffset % HexBytesPerLine;
    HexSelection selection;
    if (tagOffset == 0) return selection; // the heading: the start of the dump, nothing selected
    selection.line = tagOffset / HexBytesPerLine;
    selection.column = HexAreaColumn + 3 * inLine;
    selection.length = inLine < 13 ? 11 : 47 - 3 * inLine;
    return selection;
}

HexSelection HexSpanOnLine(std::uint64_t first, std::uint64_t end, std::size_t line) {
    HexSelection span;
    span.line = line;
    const std::uint64_t lineStart = static_cast<std::uint64_t>(line) * HexBytesPerLine;
    const std::uint64_t from = std::max(first, lineStart);
    const std::uint64_t to = std::min(end, lineStart + HexBytesPerLine);
    if (from >= to) return span;
    span.column = HexAreaColumn + 3 * static_cast<std::size_t>(from - lineStart);
    span.length = 3 * static_cast<std::size_t>(to - from) - 1;
    return span;
}
