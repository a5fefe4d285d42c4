#include "HexDump.h"

#include "FileStream.h"

#include <algorithm>
#include <limits>
#include <new>
#include <system_error>

namespace {

constexpr std::uint64_t SpareBytesPastValue = 4107;
constexpr std::uint64_t ReadBytesPerLine = 82;

std::uint64_t BudgetFor(std::uint64_t valueOffset) {
    return (valueOffset + SpareBytesPastValue) / HexBytesPerLine;
}

std::uint64_t SaturatingMultiply(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

} // namespace

std::uint64_t HexDumpLineBudget(const std::vector<HexElementPlace>& elements) {
    if (elements.empty()) return 0;
    std::uint64_t budget = BudgetFor(elements.back().valueOffset);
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
    for (int shift = 28; shift >= 0; shift -= 4) line += lowerDigits[(offset >> shift) & 0xF];
    line += "   ";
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

HexDump::HexDump(std::vector<std::uint8_t> available, std::uint64_t budget) : bytes(std::move(available)) {
    // Lines 0 .. budget-2 show bytes; line budget-1 is the snip line when the file goes on.
    const std::uint64_t shown = budget > 0 ? SaturatingMultiply(budget - 1, HexBytesPerLine) : 0;
    if (bytes.size() > shown) {
        snipped = budget > 0;
        bytes.resize(static_cast<std::size_t>(shown));
        bytes.shrink_to_fit();
    }
}

std::size_t HexDump::LineCount() const {
    return (bytes.size() + HexBytesPerLine - 1) / HexBytesPerLine + (snipped ? 1 : 0);
}

std::string HexDump::Line(std::size_t index) const {
    const std::size_t count = LineCount();
    if (index >= count) return {};
    if (snipped && index == count - 1) return HexSnipLine;
    const std::size_t start = index * HexBytesPerLine;
    return HexDumpLine(bytes.data() + start, std::min(HexBytesPerLine, bytes.size() - start), start);
}

std::string HexDump::Text() const {
    std::string text;
    const std::size_t count = LineCount();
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
    FileStream stream;
    if (stream.OpenRead(file) == 0) return std::nullopt; // also a folder, a device or a pipe
    const std::int64_t fileSize = stream.Size();
    if (fileSize < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(fileSize);
    // One byte past the last shown line tells whether the file goes on past the budget.
    const std::uint64_t wanted =
        std::min<std::uint64_t>({size, SaturatingMultiply(budget, ReadBytesPerLine),
                                 SaturatingMultiply(budget - 1, HexBytesPerLine) + 1});
    if (wanted > std::numeric_limits<std::size_t>::max() / 2) return std::nullopt;
    try {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(wanted));
        const std::int64_t got = stream.Read(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        if (got < 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(got));
        return HexDump(std::move(bytes), budget);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

HexSelection HexSelectionFor(std::uint32_t tagOffset) {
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
