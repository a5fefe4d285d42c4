// Where the pixel data of a parsed file lies: each frame's offset and length and, for encapsulated pixel
// data, the basic offset table and each fragment. For orvane-dump --frames.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class DICOM;

inline constexpr std::int64_t kUnknownOffset = -1;

struct PixelFragment {
    std::uint64_t offset = 0; // the first byte of its data, just past its item header
    std::uint32_t length = 0;
};

struct FrameLayout {
    bool found = false; // a top-level (7FE0,0010)
    bool encapsulated = false;
    bool inflated = false; // offsets are those of the inflated copy of a deflated data set
    std::int32_t vr = 0;
    std::uint64_t tagOffset = 0, valueOffset = 0;
    std::uint32_t length = 0; // 0xFFFFFFFF: undefined
    std::int32_t frames = 0;  // 0 when the frame count is not usable
    // Native data: frame k starts frameBits * k bits past the value (1-bit data is packed), so that no
    // list as long as the frame count claims is ever held.
    bool native = false;
    std::uint64_t frameBits = 0;
    // Encapsulated data: the first frames' first bytes and lengths, kUnknownOffset where not known; the
    // frames after them (more than there are fragments) are not known either.
    std::vector<std::int64_t> frameOffsets, frameLengths;
    // Encapsulated only: the basic offset table's item, its entries, the fragments after it, and where the
    // sequence delimiter lies (kUnknownOffset when none was found).
    bool hasOffsetTable = false;
    std::uint64_t offsetTableOffset = 0;
    std::uint32_t offsetTableLength = 0;
    std::vector<std::uint32_t> offsetTable;
    std::vector<PixelFragment> fragments;
    std::int64_t sequenceEnd = kUnknownOffset;
    // Damage met on the way, one line each ("fragment 3 at 5000: ..."), without the file name.
    std::vector<std::string> problems;

    // Frame k's (from 0) first byte and length, kUnknownOffset where not known.
    std::pair<std::int64_t, std::int64_t> Frame(std::size_t k) const;
};

// Reads the layout of the pixel data of a parsed file: frame offsets from LoadImagesOffsets (a missing
// Number of Frames counts as one frame), the items of encapsulated pixel data from the file.
FrameLayout ReadFrameLayout(DICOM& dicom);

// The layout as text, LF after each line: a line naming the file and the pixel data, then tab-separated
// records "offset table" OFFSET LENGTH ENTRIES, "table entry" K VALUE, "fragment" K OFFSET LENGTH,
// "sequence end" OFFSET and "frame" K OFFSET LENGTH, numbers in decimal, "-" where not known.
std::string FormatFrameLayout(const FrameLayout& layout, const std::string& fileName);
// As FormatFrameLayout, handed to write in pieces of about 64 KB as they are made, so that a file claiming
// millions of frames is listed in flat memory.
void WriteFrameLayout(const FrameLayout& layout, const std::string& fileName,
                      const std::function<void(std::string_view)>& write);
