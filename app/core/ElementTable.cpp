/*
 * Writes each header record as one tab-separated line into a buffer. The buffer is handed to sink
 * whenever it reaches kPiece bytes, so pieces hold whole lines and memory stays near that size.
 * FormatElementTable gathers the pieces into one string. VRColumn renders a VR code for the fourth
 * column.
 */
#include "ElementTable.h"

#include "DICOM.h"

#include <cinttypes>
#include <cstdio>

namespace {
// A piece can overrun this by one line of under 160 bytes, which the reserve of kPiece + 256
// covers.
constexpr std::size_t kPiece = 1 << 16;
}

std::string VRColumn(std::int32_t vr) {
    // The low byte is the first letter. A code with bits above 16, or with a byte outside A to Z,
    // prints as "0x" and its low 16 bits.
    const char first = static_cast<char>(vr & 0xFF);
    const char second = static_cast<char>((vr >> 8) & 0xFF);
    if ((vr & ~0xFFFF) == 0 && first >= 'A' && first <= 'Z' && second >= 'A' && second <= 'Z')
        return std::string{first, second};
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(vr) & 0xFFFFu);
    return text;
}

void WriteElementTable(const DICOM& dicom, const std::function<void(std::string_view piece)>& sink) {
    std::string out;
    out.reserve(kPiece + 256);
    char line[160];
    for (std::int32_t i = 0; i < dicom.GetTagCount(); ++i) {
        const DICOMTag& tag = *dicom.GetHeader(i);
        const int n = std::snprintf(
            line, sizeof line, "%d\t%d\t(%04X,%04X)\t%s\t%u\t%" PRIu64 "\t%" PRIu64 "\n", i, tag.level,
            tag.group, tag.element, VRColumn(tag.vr).c_str(), tag.length, tag.tagOffset, tag.valueOffset);
        out.append(line, static_cast<std::size_t>(n));
        // Flushing at the threshold keeps the buffer bounded however many records there are.
        if (out.size() >= kPiece) {
            sink(out);
            out.clear();
        }
    }
    // For a file without records, sink is never called.
    if (!out.empty()) sink(out);
}

std::string FormatElementTable(const DICOM& dicom) {
    std::string out;
    WriteElementTable(dicom, [&out](std::string_view piece) { out += piece; });
    return out;
}
