// A value's bytes with what reading them needs: the VR they are read as, the byte order of their numbers and
// the character set of their texts. The parser's copies of FL and FD values are in the machine's byte
// order, every other copy and every value read from the file in the file's (CopiedValue, FileValue).
#pragma once

#include "DICOMVR.h"

#include <bit>
#include <cstddef>
#include <cstdint>

class DICOM;
class DICOMCharacterSet;
struct DICOMTag;

struct DICOMValueView {
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0; // bytes at hand: all of the value or its first part
    std::int32_t vr = 0;
    std::endian order = std::endian::little;
    DICOMCharacterSet* characterSet = nullptr; // of its texts; nullptr for the default code page

    // Numbers of width bytes at hand.
    std::uint32_t Count(std::uint32_t width) const {
        return width == 0 || bytes == nullptr ? 0 : size / width;
    }

    // The bits of the index-th number of width bytes (1 to 8); 0 when the bytes do not hold it.
    std::uint64_t Bits(std::uint32_t index, std::uint32_t width) const {
        if (width == 0 || width > 8 || index >= Count(width)) return 0;
        const std::uint8_t* at = bytes + static_cast<std::size_t>(index) * width;
        std::uint64_t value = 0;
        for (std::uint32_t i = 0; i < width; ++i)
            value |= static_cast<std::uint64_t>(at[order == std::endian::little ? i : width - 1 - i])
                     << (8 * i);
        return value;
    }
};

// The parser keeps its copies of values of these VRs (FL, FD) in the machine's byte order.
constexpr bool HostOrderCopy(std::int32_t vr) {
    return NumberKind(vr) == VRNumber::Real;
}

// The byte order of the values of group as the file stores them (group 0002 is little endian in every file).
std::endian FileOrder(const DICOM& dicom, std::uint32_t group);

// The parser's copy of record's value (bytes nullptr when it has none, size CopiedBytes), read as its own VR.
DICOMValueView CopiedValue(const DICOM& dicom, const DICOMTag& record,
                           DICOMCharacterSet* characterSet = nullptr);

// size bytes of record's value as the file holds them, read as its own VR.
DICOMValueView FileValue(const DICOM& dicom, const DICOMTag& record, const std::uint8_t* bytes,
                         std::uint32_t size, DICOMCharacterSet* characterSet = nullptr);

// Bytes of a value of length that a record's copy keeps for the tag: the (7FE1,1000) record of a ViewPoint
// video keeps its first 16.
std::uint32_t KeptBytes(std::uint32_t group, std::uint32_t element, std::uint32_t length);
