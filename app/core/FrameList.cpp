#include "FrameList.h"

#include "DICOM.h"
#include "ElementTable.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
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
    BlockPtr block(dicom.LoadData(offset, size));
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
            layout.offsetTableOffset = at + 8;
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
            layout.fragments.push_back({at + 8, length});
        }
        if (pastEnd) return;
        first = false;
        at += 8 + std::uint64_t(length);
    }
}

// Damage lines of one kind beyond this many are counted in one more line, so that a table or a frame count
// of millions gives a few lines.
constexpr std::size_t kLinesPerKind = 20;

class DamageOfOneKind {
  public:
    explicit DamageOfOneKind(FrameLayout& layout) : layout_(layout) {}
    ~DamageOfOneKind() {
        if (count_ > kLinesPerKind)
            layout_.problems.push_back(Format("and %zu more like it", count_ - kLinesPerKind));
    }
    DamageOfOneKind(const DamageOfOneKind&) = delete;
    DamageOfOneKind& operator=(const DamageOfOneKind&) = delete;
    void Add(std::string line) {
        if (++count_ <= kLinesPerKind) layout_.problems.push_back(std::move(line));
    }

  private:
    FrameLayout& layout_;
    std::size_t count_ = 0;
};

// Where the pixel data's items end: at the sequence delimiter, else at the end of the value or the file.
std::uint64_t ItemsEnd(const DICOM& dicom, const FrameLayout& layout) {
    if (layout.sequenceEnd != kUnknownOffset) return static_cast<std::uint64_t>(layout.sequenceEnd);
    const std::uint64_t fileSize = dicom.GetFileSize();
    if (layout.length == kUndefinedLength) return fileSize;
    return std::min<std::uint64_t>(fileSize, std::uint64_t(layout.valueOffset) + layout.length);
}

// The basic offset table's entries count from the first fragment's item; each must point inside the pixel
// data and none may go back.
void CheckOffsetTable(const DICOM& dicom, FrameLayout& layout) {
    if (!layout.hasOffsetTable) return;
    const std::uint64_t base = std::uint64_t(layout.offsetTableOffset) + layout.offsetTableLength;
    const std::uint64_t end = ItemsEnd(dicom, layout);
    DamageOfOneKind pastEnd(layout), backwards(layout);
    for (std::size_t k = 0; k < layout.offsetTable.size(); ++k) {
        const std::uint32_t value = layout.offsetTable[k];
        if (base + value >= end)
            pastEnd.Add(Format("table entry %zu: %" PRIu32 " points past the end of the pixel data (%" PRIu64
                               ")",
                               k + 1, value, end));
        if (k > 0 && value < layout.offsetTable[k - 1])
            backwards.Add(Format("table entry %zu: %" PRIu32 " goes back from the entry before (%" PRIu32 ")",
                                 k + 1, value, layout.offsetTable[k - 1]));
    }
}

// Frames of encapsulated data: each starts where LoadImagesOffsets says (or, without a usable offset table,
// at fragment k when there is one fragment per frame) and takes the fragments up to the next frame's start.
void MapFramesToFragments(FrameLayout& layout) {
    const auto& fragments = layout.fragments;
    const std::size_t frames = layout.frameOffsets.size();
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
        return static_cast<std::size_t>(std::lower_bound(fragments.begin(), fragments.end(), offset,
                                                         [](const PixelFragment& f, std::int64_t at) {
                                                             return static_cast<std::int64_t>(f.offset) < at;
                                                         }) -
                                        fragments.begin());
    };
    DamageOfOneKind noStart(layout), empty(layout);
    for (std::size_t k = 0; k < frames; ++k) {
        const std::int64_t start = layout.frameOffsets[k];
        if (start == kUnknownOffset) continue;
        const std::size_t first = firstAtOrAfter(start);
        if (first == fragments.size() || static_cast<std::int64_t>(fragments[first].offset) != start) {
            noStart.Add(Format("frame %zu at %" PRId64 ": no fragment starts there", k + 1, start));
            continue;
        }
        const bool last = k + 1 == frames;
        if (!last && layout.frameOffsets[k + 1] == kUnknownOffset) continue;
        const std::size_t end = last ? fragments.size() : firstAtOrAfter(layout.frameOffsets[k + 1]);
        if (end <= first) {
            // The next frame starts where this one does, or before it.
            empty.Add(Format("frame %zu at %" PRId64 ": no fragment of its own", k + 1, start));
            layout.frameLengths[k] = 0;
            continue;
        }
        layout.frameLengths[k] = sums[end] - sums[first];
    }
}

// The 16-bit image attributes, from the object's fields or else from their elements, held to their range.
std::uint64_t ImageAttribute(DICOM& dicom, std::int32_t field, std::uint16_t element) {
    const std::int64_t value = field != 0 ? field : dicom.ValueI(0x0028, element);
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(value, 0, 0xFFFF));
}

// Bits per native frame: whole bytes per sample and one sample per samples-per-pixel, but for two kinds:
// 1-bit data is packed (frames need not start on a byte), and YBR_FULL_422 stores two samples per pixel.
std::uint64_t NativeFrameBits(DICOM& dicom) {
    const std::uint64_t bitsAllocated = ImageAttribute(dicom, dicom.bitsAllocated, 0x0100);
    const bool oneBit = bitsAllocated == 1;
    const bool subsampled = CompareTrimmedText(dicom.ValueW(0x0028, 0x0004), u"YBR_FULL_422") == 0;
    const std::uint64_t samples =
        subsampled ? 2 : std::max<std::uint64_t>(1, ImageAttribute(dicom, dicom.samplesPerPixel, 0x0002));
    const std::uint64_t bitsPerSample = oneBit ? 1 : (bitsAllocated + 7) / 8 * 8;
    return ImageAttribute(dicom, dicom.rows, 0x0010) * ImageAttribute(dicom, dicom.columns, 0x0011) *
           samples * bitsPerSample;
}

// The number of frames the file claims (a missing Number of Frames counts as one), or 0 when it is not
// usable: below one, or more than the file has bytes.
std::int32_t ClaimedFrames(DICOM& dicom) {
    if (dicom.frames == 0)
        dicom.frames = dicom.HasTag(0x0028, 0x0008, 0) == 0
                           ? 1
                           : static_cast<std::int32_t>(TextToInteger(dicom.ValueW(0x0028, 0x0008)));
    if (dicom.frames < 1 || static_cast<std::uint64_t>(dicom.frames) > dicom.GetFileSize()) return 0;
    return dicom.frames;
}

// Native pixel data: its value and its frames must lie in the file, and the frames in the value.
void CheckNativeFrames(const DICOM& dicom, FrameLayout& layout) {
    const std::uint64_t fileSize = dicom.GetFileSize();
    if (std::uint64_t(layout.valueOffset) + layout.length > fileSize) {
        layout.problems.push_back(Format("the pixel data at %" PRIu64 ": length %" PRIu32
                                         " runs past the end of the file (%" PRIu64 " bytes)",
                                         layout.valueOffset, layout.length, fileSize));
        return;
    }
    if (layout.frames == 0) return;
    const auto [offset, length] = layout.Frame(static_cast<std::size_t>(layout.frames) - 1);
    const std::int64_t needed = offset + length - std::int64_t(layout.valueOffset);
    if (needed > std::int64_t(layout.length))
        layout.problems.push_back(
            Format("the pixel data holds %" PRIu32 " bytes, its %d frame%s need %" PRId64, layout.length,
                   int(layout.frames), layout.frames == 1 ? "" : "s", needed));
}

// The frames of encapsulated data: where the offsets LoadImagesOffsets works out can be trusted, from
// them; never more than there are fragments, since every frame needs one of its own.
void ReadEncapsulatedFrames(DICOM& dicom, FrameLayout& layout) {
    const auto frames = static_cast<std::size_t>(layout.frames);
    if (frames == 0) return;
    const std::size_t fragments = layout.fragments.size();
    const bool tableWhole =
        !layout.hasOffsetTable ||
        std::uint64_t(layout.offsetTableOffset) + layout.offsetTableLength <= dicom.GetFileSize();
    if (frames > fragments)
        layout.problems.push_back(Format("%zu frame%s, but %zu fragment%s: frames %zu to %zu have none",
                                         frames, frames == 1 ? "" : "s", fragments, fragments == 1 ? "" : "s",
                                         fragments + 1, frames));
    const std::size_t listed = std::min(frames, fragments);
    layout.frameOffsets.assign(listed, kUnknownOffset);
    layout.frameLengths.assign(listed, kUnknownOffset);
    // A table that runs past the end of the file gives offsets that mean nothing (they wrap at 4 GiB), and
    // so do the library's frame offsets, 32 bits wide, in pixel data that ends past 4 GiB.
    if (frames > fragments || !tableWhole || ItemsEnd(dicom, layout) > 0xFFFFFFFFu) return;
    std::int32_t count = 0;
    BlockPtr offsetBlock(dicom.LoadImagesOffsets(&count));
    if (!offsetBlock || static_cast<std::size_t>(count) != frames) return;
    const auto* offsets = reinterpret_cast<const std::int32_t*>(offsetBlock.get());
    // Offsets worked out for native data (a defined length) do not hold here.
    if (offsets[count] != -1) return;
    for (std::size_t k = 0; k < listed; ++k)
        if (offsets[k] != -1) layout.frameOffsets[k] = std::int64_t(std::uint32_t(offsets[k]));
}

std::string Number(std::int64_t value) {
    return value == kUnknownOffset ? std::string("-") : std::to_string(value);
}

} // namespace

std::pair<std::int64_t, std::int64_t> FrameLayout::Frame(std::size_t k) const {
    if (native) {
        if (k >= static_cast<std::size_t>(std::max(frames, 0))) return {kUnknownOffset, kUnknownOffset};
        // In 128 bits: a damaged count times a damaged frame size passes 64.
        const auto byteAt = [this](std::uint64_t bits) {
            const unsigned __int128 at = static_cast<unsigned __int128>(valueOffset) + bits / 8;
            return static_cast<std::int64_t>(std::min<unsigned __int128>(at, INT64_MAX));
        };
        const auto bitsBefore = [this](std::uint64_t frame) {
            const unsigned __int128 bits = static_cast<unsigned __int128>(frame) * frameBits;
            return static_cast<std::uint64_t>(std::min<unsigned __int128>(bits, UINT64_MAX - 7));
        };
        const std::int64_t start = byteAt(bitsBefore(k));
        // The last frame ends with the byte that holds its last bit.
        const bool last = k + 1 == static_cast<std::size_t>(frames);
        const std::int64_t end = byteAt(last ? bitsBefore(k + 1) + 7 : bitsBefore(k + 1));
        return {start, end - start};
    }
    if (k < frameOffsets.size()) return {frameOffsets[k], frameLengths[k]};
    return {kUnknownOffset, kUnknownOffset};
}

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
    layout.frames = ClaimedFrames(dicom);
    const std::uint64_t frameBits = NativeFrameBits(dicom);

    // Pixel data of exactly the native size is native whatever the transfer syntax claims.
    const bool undefined = layout.length == kUndefinedLength;
    const bool nativeSized = !undefined && layout.frames >= 2 && frameBits % 8 == 0 &&
                             layout.length % std::uint32_t(layout.frames) == 0 &&
                             layout.length / std::uint32_t(layout.frames) == frameBits / 8;
    const std::vector<std::uint8_t> start = ReadBytes(dicom, layout.valueOffset, 8);
    layout.encapsulated =
        undefined || (dicom.compression != 0 && !nativeSized &&
                      DICOM::IsItemStart(start.data(), static_cast<std::uint32_t>(start.size())));
    if (layout.encapsulated) {
        // One open file for the walk, however many items it reads.
        const bool opened = !dicom.HasStream() && dicom.OpenStream(dicom.GetFileName()) != 0;
        ReadItems(dicom, layout);
        CheckOffsetTable(dicom, layout);
        ReadEncapsulatedFrames(dicom, layout);
        if (opened) dicom.CloseStream();
        MapFramesToFragments(layout);
    } else {
        layout.native = true;
        layout.frameBits = frameBits;
        CheckNativeFrames(dicom, layout);
    }
    return layout;
}

void WriteFrameLayout(const FrameLayout& layout, const std::string& fileName,
                      const std::function<void(std::string_view)>& write) {
    constexpr std::size_t kPiece = 1 << 16;
    std::string out = fileName + ": ";
    const auto written = [&] {
        if (out.size() < kPiece) return;
        write(out);
        out.clear();
    };
    if (!layout.found) {
        out += "no pixel data\n";
        write(out);
        return;
    }
    out += Format("pixel data (7FE0,0010) %s, %s, ", VRColumn(layout.vr).c_str(),
                  layout.encapsulated ? "encapsulated" : "native");
    out += layout.frames == 0 ? std::string("frame count unknown")
                              : Format("%d frame%s", int(layout.frames), layout.frames == 1 ? "" : "s");
    out += Format("; tag at %" PRIu64 ", value at %" PRIu64 ", ", layout.tagOffset, layout.valueOffset);
    out += layout.length == kUndefinedLength ? std::string("undefined length")
                                             : Format("length %" PRIu32, layout.length);
    if (layout.inflated) out += "; offsets in the inflated copy of the deflated data set";
    out += '\n';
    if (layout.hasOffsetTable) {
        out += Format("offset table\t%" PRIu64 "\t%" PRIu32 "\t%zu\n", layout.offsetTableOffset,
                      layout.offsetTableLength, layout.offsetTable.size());
        for (std::size_t k = 0; k < layout.offsetTable.size(); ++k) {
            out += Format("table entry\t%zu\t%" PRIu32 "\n", k + 1, layout.offsetTable[k]);
            written();
        }
    }
    for (std::size_t k = 0; k < layout.fragments.size(); ++k) {
        out += Format("fragment\t%zu\t%" PRIu64 "\t%" PRIu32 "\n", k + 1, layout.fragments[k].offset,
                      layout.fragments[k].length);
        written();
    }
    if (layout.sequenceEnd != kUnknownOffset)
        out += Format("sequence end\t%" PRId64 "\n", layout.sequenceEnd);
    const auto frames = static_cast<std::size_t>(std::max(layout.frames, 0));
    for (std::size_t k = 0; k < frames; ++k) {
        const auto [offset, length] = layout.Frame(k);
        out += "frame\t" + std::to_string(k + 1) + "\t" + Number(offset) + "\t" + Number(length) + "\n";
        written();
    }
    if (!out.empty()) write(out);
}

std::string FormatFrameLayout(const FrameLayout& layout, const std::string& fileName) {
    std::string text;
    WriteFrameLayout(layout, fileName, [&text](std::string_view piece) { text += piece; });
    return text;
}
