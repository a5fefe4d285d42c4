#include "FrameList.h"

#include "DICOM.h"
#include "ElementTable.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

constexpr std::uint32_t kSequenceEndCode = 0xE0DDFFFEu; // (FFFE,E0DD) as GetDelimiterTag gives it

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

template <typename... Args> std::string Format(const char* format, Args... args) {
    char text[200];
    const int n = std::snprintf(text, sizeof text, format, args...);
    return std::string(text, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof text) - 1)));
}

// size bytes of the file at offset, or an empty vector when the file does not hold them.
std::vector<std::uint8_t> ReadBytes(DICOM& dicom, std::uint64_t offset, std::uint32_t size) {
    if (size == 0 || offset + size > dicom.GetFileSize()) return {};
    BlockPtr block(dicom.LoadData(static_cast<std::uint32_t>(offset), size));
    if (!block) return {};
    const std::uint8_t* bytes = block.get();
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

// The item header at offset as a table record, so that the library's item probes can judge it.
DICOMTag ItemRecord(const std::uint8_t* header) {
    DICOMTag record{};
    record.group = Le16(header);
    record.element = Le16(header + 2);
    record.length = Le32(header + 4);
    return record;
}

// Walks the items of encapsulated pixel data: the basic offset table, then the fragments, up to the
// sequence delimiter (undefined length) or the end of the value (defined length).
void ReadItems(DICOM& dicom, FrameLayout& layout) {
    const std::uint64_t fileSize = dicom.GetFileSize();
    const bool undefined = layout.length == kUndefinedLength;
    const std::uint64_t end =
        undefined ? fileSize
                  : std::min<std::uint64_t>(fileSize, std::uint64_t(layout.valueOffset) + layout.length);
    std::uint64_t at = layout.valueOffset;
    bool first = true;
    // Every step passes at least one 8-byte header, so the walk ends within the file.
    while (true) {
        if (at + 8 > end) {
            if (undefined)
                layout.problems.push_back(
                    Format("the pixel data ends at %" PRIu64 " without a sequence delimiter", at));
            else if (at < end)
                layout.problems.push_back(
                    Format("%" PRIu64 " stray bytes at the end of the pixel data", end - at));
            return;
        }
        const std::vector<std::uint8_t> header = ReadBytes(dicom, at, 8);
        if (header.empty()) {
            layout.problems.push_back(Format("the item header at %" PRIu64 " cannot be read", at));
            return;
        }
        const DICOMTag record = ItemRecord(header.data());
        if (DICOM::GetDelimiterTag(record.group, record.element) == kSequenceEndCode) {
            layout.sequenceEnd = static_cast<std::int64_t>(at);
            return;
        }
        if (DICOM::IsItem(&record, -1) == 0) {
            layout.problems.push_back(Format("unexpected tag (%04X,%04X) at %" PRIu64
                                             " inside the pixel data",
                                             record.group, record.element, at));
            return;
        }
        const std::uint32_t length = record.length;
        const std::string what =
            first ? std::string("the offset table") : Format("fragment %zu", layout.fragments.size() + 1);
        if (length == kUndefinedLength) {
            layout.problems.push_back(Format("%s at %" PRIu64 ": undefined length", what.c_str(), at + 8));
            return;
        }
        const bool pastEnd = at + 8 + length > fileSize;
        if (pastEnd)
            layout.problems.push_back(Format("%s at %" PRIu64 ": length %" PRIu32
                                             " runs past the end of the file (%" PRIu64 " bytes)",
                                             what.c_str(), at + 8, length, fileSize));
        if (first) {
            layout.hasOffsetTable = true;
            layout.offsetTableOffset = static_cast<std::uint32_t>(at + 8);
            layout.offsetTableLength = length;
            if (length % 4 != 0)
                layout.problems.push_back(
                    Format("the offset table's length %" PRIu32 " is not a multiple of 4", length));
            if (!pastEnd) {
                const std::vector<std::uint8_t> table = ReadBytes(dicom, at + 8, length & ~3u);
                for (std::size_t k = 0; k + 4 <= table.size(); k += 4)
                    layout.offsetTable.push_back(Le32(&table[k]));
            }
        } else {
            layout.fragments.push_back({static_cast<std::uint32_t>(at + 8), length});
        }
        if (pastEnd) return;
        first = false;
        at += 8 + std::uint64_t(length);
    }
}

// Frames of encapsulated data: each starts where LoadImagesOffsets says (or, without a usable offset table,
// at fragment k when there is one fragment per frame) and takes the fragments up to the next frame's start.
void MapFramesToFragments(FrameLayout& layout) {
    const auto& fragments = layout.fragments;
    const auto frames = static_cast<std::size_t>(layout.frames);
    if (frames == 0 || fragments.empty()) return;
    // The first frame starts with the first fragment, whatever the offset table says.
    if (layout.frameOffsets[0] == kUnknownOffset) layout.frameOffsets[0] = fragments[0].offset;
    if (frames == fragments.size())
        for (std::size_t k = 1; k < frames; ++k)
            if (layout.frameOffsets[k] == kUnknownOffset) layout.frameOffsets[k] = fragments[k].offset;
    // Fragments lie in file order: a frame's fragments are found by search, their lengths summed by
    // differences of running sums, so that no count of frames and fragments takes long.
    std::vector<std::int64_t> sums(fragments.size() + 1, 0);
    for (std::size_t i = 0; i < fragments.size(); ++i) sums[i + 1] = sums[i] + fragments[i].length;
    const auto firstAtOrAfter = [&](std::int64_t offset) {
        return static_cast<std::size_t>(
            std::lower_bound(fragments.begin(), fragments.end(), offset,
                             [](const PixelFragment& f, std::int64_t at) { return f.offset < at; }) -
            fragments.begin());
    };
    for (std::size_t k = 0; k < frames; ++k) {
        const std::int64_t start = layout.frameOffsets[k];
        if (start == kUnknownOffset) continue;
        const std::size_t first = firstAtOrAfter(start);
        if (first == fragments.size() || fragments[first].offset != start) {
            layout.problems.push_back(
                Format("frame %zu at %" PRId64 ": no fragment starts there", k + 1, start));
            continue;
        }
        const bool last = k + 1 == frames;
        if (!last && layout.frameOffsets[k + 1] == kUnknownOffset) continue;
        const std::size_t end = last ? fragments.size() : firstAtOrAfter(layout.frameOffsets[k + 1]);
        layout.frameLengths[k] = end > first ? sums[end] - sums[first] : 0;
    }
}

// LoadImagesOffsets counts whole bytes per sample and one sample per samples-per-pixel, which holds for all
// native data but two kinds: 1-bit data is packed (frames need not start on a byte), and YBR_FULL_422 stores
// two samples per pixel. For these the frames are laid out here from the same attributes.
void LayOutPackedFrames(DICOM& dicom, FrameLayout& layout) {
    const bool oneBit = dicom.bitsAllocated == 1;
    const bool subsampled = CompareTrimmedText(dicom.ValueW(0x0028, 0x0004), u"YBR_FULL_422") == 0;
    if (layout.frames == 0 || (!oneBit && !subsampled)) return;
    const auto attribute = [](std::int32_t value) { return std::uint64_t(std::clamp(value, 0, 0xFFFF)); };
    const std::uint64_t samples = subsampled ? 2 : attribute(dicom.samplesPerPixel);
    const std::uint64_t bitsPerSample = oneBit ? 1 : (attribute(dicom.bitsAllocated) + 7) / 8 * 8;
    const std::uint64_t frameBits =
        attribute(dicom.rows) * attribute(dicom.columns) * samples * bitsPerSample;
    const auto offsetAt = [&](std::uint64_t k) {
        return std::int64_t(layout.valueOffset + k * frameBits / 8);
    };
    for (std::size_t k = 0; k < layout.frameOffsets.size(); ++k) {
        layout.frameOffsets[k] = offsetAt(k);
        // The last frame ends with the byte that holds its last bit.
        const std::int64_t end = k + 1 == layout.frameOffsets.size()
                                     ? std::int64_t(layout.valueOffset + ((k + 1) * frameBits + 7) / 8)
                                     : offsetAt(k + 1);
        layout.frameLengths[k] = end - layout.frameOffsets[k];
    }
}

// Native pixel data: its value and its frames must lie in the file, and the frames in the value.
void CheckNativeFrames(const DICOM& dicom, FrameLayout& layout) {
    const std::uint64_t fileSize = dicom.GetFileSize();
    if (std::uint64_t(layout.valueOffset) + layout.length > fileSize) {
        layout.problems.push_back(Format("the pixel data at %" PRIu32 ": length %" PRIu32
                                         " runs past the end of the file (%" PRIu64 " bytes)",
                                         layout.valueOffset, layout.length, fileSize));
        return;
    }
    if (layout.frameOffsets.empty()) return;
    const std::size_t last = layout.frameOffsets.size() - 1;
    const std::int64_t needed =
        layout.frameOffsets[last] + layout.frameLengths[last] - std::int64_t(layout.valueOffset);
    if (needed > std::int64_t(layout.length))
        layout.problems.push_back(
            Format("the pixel data holds %" PRIu32 " bytes, its %d frame%s need %" PRId64, layout.length,
                   int(layout.frames), layout.frames == 1 ? "" : "s", needed));
}

std::string Number(std::int64_t value) {
    return value == kUnknownOffset ? std::string("-") : std::to_string(value);
}

} // namespace

FrameLayout ReadFrameLayout(DICOM& dicom) {
    FrameLayout layout;
    const DICOMTag* pixelData = dicom.GetHeader(0x7FE0, 0x0010, 0);
    if (pixelData == nullptr) return layout;
    layout.found = true;
    layout.inflated = dicom.IsInflated();
    layout.vr = pixelData->vr;
    layout.tagOffset = pixelData->tagOffset;
    layout.valueOffset = pixelData->valueOffset;
    layout.length = pixelData->length;

    // An image without Number of Frames has one frame.
    if (dicom.frames == 0 && dicom.HasTag(0x0028, 0x0008, 0) == 0) dicom.frames = 1;
    std::int32_t count = 0;
    BlockPtr offsetBlock(dicom.LoadImagesOffsets(&count));
    bool nativeOffsets = false;
    if (offsetBlock) {
        const auto* offsets = reinterpret_cast<const std::int32_t*>(offsetBlock.get());
        layout.frames = count;
        for (std::int32_t k = 0; k < count; ++k) {
            layout.frameOffsets.push_back(offsets[k] == -1 ? kUnknownOffset
                                                           : std::int64_t(std::uint32_t(offsets[k])));
            // Native frames lie one after the other: the next entry is where this one ends.
            layout.frameLengths.push_back(offsets[k] == -1 || offsets[k + 1] == -1
                                              ? kUnknownOffset
                                              : std::int64_t(std::uint32_t(offsets[k + 1])) -
                                                    std::int64_t(std::uint32_t(offsets[k])));
        }
        nativeOffsets = offsets[count] != -1;
    }

    const std::vector<std::uint8_t> start = ReadBytes(dicom, layout.valueOffset, 8);
    const DICOMTag first = start.empty() ? DICOMTag{} : ItemRecord(start.data());
    layout.encapsulated =
        layout.length == kUndefinedLength || (dicom.compression != 0 && DICOM::IsItem(&first, -1));
    if (layout.encapsulated) {
        // Offsets worked out for native data (a single frame, or a defined length) do not hold here.
        if (nativeOffsets) std::fill(layout.frameOffsets.begin(), layout.frameOffsets.end(), kUnknownOffset);
        std::fill(layout.frameLengths.begin(), layout.frameLengths.end(), kUnknownOffset);
        // One open file for the walk, however many items it reads.
        const bool opened = !dicom.HasStream() && dicom.OpenStream(dicom.GetFileName()) != 0;
        ReadItems(dicom, layout);
        if (opened) dicom.CloseStream();
        MapFramesToFragments(layout);
    } else {
        LayOutPackedFrames(dicom, layout);
        CheckNativeFrames(dicom, layout);
    }
    return layout;
}

std::string FormatFrameLayout(const FrameLayout& layout, const std::string& fileName) {
    std::string out = fileName + ": ";
    if (!layout.found) return out + "no pixel data\n";
    out += Format("pixel data (7FE0,0010) %s, %s, ", VRColumn(layout.vr).c_str(),
                  layout.encapsulated ? "encapsulated" : "native");
    out += layout.frames == 0 ? std::string("frame count unknown")
                              : Format("%d frame%s", int(layout.frames), layout.frames == 1 ? "" : "s");
    out += Format("; tag at %" PRIu32 ", value at %" PRIu32 ", ", layout.tagOffset, layout.valueOffset);
    out += layout.length == kUndefinedLength ? std::string("undefined length")
                                             : Format("length %" PRIu32, layout.length);
    if (layout.inflated) out += "; offsets in the inflated copy of the deflated data set";
    out += '\n';
    if (layout.hasOffsetTable) {
        out += Format("offset table\t%" PRIu32 "\t%" PRIu32 "\t%zu\n", layout.offsetTableOffset,
                      layout.offsetTableLength, layout.offsetTable.size());
        for (std::size_t k = 0; k < layout.offsetTable.size(); ++k)
            out += Format("table entry\t%zu\t%" PRIu32 "\n", k + 1, layout.offsetTable[k]);
    }
    for (std::size_t k = 0; k < layout.fragments.size(); ++k)
        out += Format("fragment\t%zu\t%" PRIu32 "\t%" PRIu32 "\n", k + 1, layout.fragments[k].offset,
                      layout.fragments[k].length);
    if (layout.sequenceEnd != kUnknownOffset)
        out += Format("sequence end\t%" PRId64 "\n", layout.sequenceEnd);
    for (std::size_t k = 0; k < layout.frameOffsets.size(); ++k)
        out += "frame\t" + std::to_string(k + 1) + "\t" + Number(layout.frameOffsets[k]) + "\t" +
               Number(layout.frameLengths[k]) + "\n";
    return out;
}
