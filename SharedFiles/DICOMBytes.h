// Small byte and VR helpers shared by the parts of the DICOM class: little-endian reads of bytes the caller
// has checked to be there, byte swaps, and the VR codes by name.
#pragma once

#include "DICOM.h"

#include <cstdint>
#include <initializer_list>

inline std::uint16_t Read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t Read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint16_t Swap16(std::uint32_t value) {
    return static_cast<std::uint16_t>(((value & 0xFF) << 8) | ((value >> 8) & 0xFF));
}

// True when vr is one of the two-letter names.
inline bool IsVROneOf(std::int32_t vr, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (vr == VRCode(name[0], name[1])) return true;
    return false;
}

// No VR from the file and none from a dictionary.
inline bool IsUnknownVR(std::int32_t vr) {
    return vr == 0 || vr == kUnknownImplicitVR || vr == kUnknownRawVR;
}

namespace VR {
inline constexpr std::int32_t AT = VRCode('A', 'T'), FD = VRCode('F', 'D'), FL = VRCode('F', 'L'),
                              OB = VRCode('O', 'B'), OW = VRCode('O', 'W'), SL = VRCode('S', 'L'),
                              SQ = VRCode('S', 'Q'), SS = VRCode('S', 'S'), SV = VRCode('S', 'V'),
                              UI = VRCode('U', 'I'), UL = VRCode('U', 'L'), UN = VRCode('U', 'N'),
                              US = VRCode('U', 'S'), UT = VRCode('U', 'T'), UV = VRCode('U', 'V');
} // namespace VR
