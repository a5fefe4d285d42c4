// The value representations (PS3.5 6.2) as the element table holds them: the two letters as one 16-bit
// number, first letter in the low byte ("UL" is 0x4C55). 0 means no VR (items and delimiters).
#pragma once

#include <cstdint>
#include <initializer_list>

constexpr std::int32_t VRCode(char first, char second) {
    return static_cast<std::int32_t>(static_cast<unsigned char>(first) |
                                     (static_cast<unsigned char>(second) << 8));
}

// Implicit-VR elements for which no dictionary gave a VR: in a Part 10 file, and in a raw file.
constexpr std::int32_t kUnknownImplicitVR = 0x2020;
constexpr std::int32_t kUnknownRawVR = 0x1311;

namespace VR {
inline constexpr std::int32_t AE = VRCode('A', 'E'), AS = VRCode('A', 'S'), AT = VRCode('A', 'T'),
                              CS = VRCode('C', 'S'), DA = VRCode('D', 'A'), DS = VRCode('D', 'S'),
                              DT = VRCode('D', 'T'), FD = VRCode('F', 'D'), FL = VRCode('F', 'L'),
                              IS = VRCode('I', 'S'), LO = VRCode('L', 'O'), LT = VRCode('L', 'T'),
                              OB = VRCode('O', 'B'), OD = VRCode('O', 'D'), OF = VRCode('O', 'F'),
                              OL = VRCode('O', 'L'), OV = VRCode('O', 'V'), OW = VRCode('O', 'W'),
                              PN = VRCode('P', 'N'), SH = VRCode('S', 'H'), SL = VRCode('S', 'L'),
                              SQ = VRCode('S', 'Q'), SS = VRCode('S', 'S'), ST = VRCode('S', 'T'),
                              SV = VRCode('S', 'V'), TM = VRCode('T', 'M'), UC = VRCode('U', 'C'),
                              UI = VRCode('U', 'I'), UL = VRCode('U', 'L'), UN = VRCode('U', 'N'),
                              UR = VRCode('U', 'R'), US = VRCode('U', 'S'), UT = VRCode('U', 'T'),
                              UV = VRCode('U', 'V');
} // namespace VR

// True when vr is one of the given VRs.
constexpr bool IsAnyVR(std::int32_t vr, std::initializer_list<std::int32_t> vrs) {
    for (const std::int32_t one : vrs)
        if (vr == one) return true;
    return false;
}

// No VR from the file and none from a dictionary.
constexpr bool IsUnknownVR(std::int32_t vr) {
    return vr == 0 || vr == kUnknownImplicitVR || vr == kUnknownRawVR;
}
