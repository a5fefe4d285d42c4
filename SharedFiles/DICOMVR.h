// The value representations (PS3.5 6.2) as the element table holds them: the two letters as one 16-bit
// number, first letter in the low byte ("UL" is 0x4C55). 0 means no VR (items and delimiters).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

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

// No VR from the file and none from a dictionary.
constexpr bool IsUnknownVR(std::int32_t vr) {
    return vr == 0 || vr == kUnknownImplicitVR || vr == kUnknownRawVR;
}

// What a value's numbers are: integers with or without a sign, or the FL and FD numbers (the other VRs
// of floats and words, OF, OD, OB, OW, OL, OV, are lists of bytes to the readers).
enum class VRNumber : std::uint8_t { None, Unsigned, Signed, Real };

// How the anonymiser blanks a value of the VR in place: every byte '0' (AE); digits '0' and the
// separators the VR allows kept (AS, DS, IS, TM); a date of 1970-01-01 (DA, DT); digits '1' and dots kept
// (UI); blanks (the texts of people's words, and CS, whose blanks are an empty value rather than a code
// its attribute does not define); bytes of 1 (AT); zero bytes (binary). SQ is never blanked:
// its content is.
enum class VRBlank : std::uint8_t { None, Zeros, Separators, Date, UIDOnes, Spaces, TagOnes, ZeroBytes };

// The facts of one VR.
struct VRFacts {
    std::int32_t code;
    bool longLength;        // explicit header: two reserved bytes and a 32-bit length (PS3.5 7.1.2)
    bool bulk;              // a value the parser keeps no copy of (of UT only a short one): read when asked
    bool text;              // a character string
    bool characterSet;      // (cset) a text that Specific Character Set applies to
    bool oneValue;          // (one) a text of one value, backslashes and all
    bool leadingBlanks;     // (lead) leading blanks of the text mean nothing, as trailing ones do
    bool undefinedLength;   // (undef) the value may have an undefined length (it holds items)
    std::uint8_t width;     // bytes of one value (AT: both halves); 1 for OB and UN, 0 for texts and SQ
    std::uint8_t swapWidth; // bytes DICOM::CheckEndian reverses together in a big endian file: 2, 4 or
                            // 8; OB, OW, UN and SQ 4, their bytes read as one number of up to 4 bytes
    VRNumber number;
    std::uint8_t padByte;        // ends a value of odd length
    std::uint16_t maxCharacters; // most characters of one value written; 0 for no limit kept
    VRBlank blank;
};

namespace VR {
using N = VRNumber;
using B = VRBlank;
// One row for each VR of the standard, in the order of the letters.
// clang-format off
inline constexpr VRFacts kFacts[] = {
//   code long   bulk   text   cset   one    lead   undef  width swap number       pad  max    blank
    {AE,  false, false, true,  false, false, true,  false, 0,    2,   N::None,     ' ', 16,    B::Zeros},
    {AS,  false, false, true,  false, false, true,  false, 0,    2,   N::None,     ' ', 4,     B::Separators},
    {AT,  false, false, false, false, false, false, false, 4,    2,   N::None,     ' ', 0,     B::TagOnes},
    {CS,  false, false, true,  false, false, true,  false, 0,    2,   N::None,     ' ', 16,    B::Spaces},
    {DA,  false, false, true,  false, false, true,  false, 0,    2,   N::None,     ' ', 8,     B::Date},
    {DS,  false, false, true,  false, false, true,  false, 0,    2,   N::None,     ' ', 16,    B::Separators},
    {DT,  false, false, true,  false, false, true,  false, 0,    2,   N::None,     ' ', 26,    B::Date},
    {FD,  false, false, false, false, false, false, false, 8,    8,   N::Real,     ' ', 0,     B::ZeroBytes},
    {FL,  false, false, false, false, false, false, false, 4,    4,   N::Real,     ' ', 0,     B::ZeroBytes},
    {IS,  false, false, true,  false, false, true,  false, 0,    2,   N::None,     ' ', 12,    B::Separators},
    {LO,  false, false, true,  true,  false, false, false, 0,    2,   N::None,     ' ', 64,    B::Spaces},
    {LT,  false, false, true,  true,  true,  false, false, 0,    2,   N::None,     ' ', 10240, B::Spaces},
    {OB,  true,  true,  false, false, false, false, true,  1,    4,   N::None,     0,   0,     B::ZeroBytes},
    {OD,  true,  true,  false, false, false, false, false, 8,    8,   N::None,     ' ', 0,     B::ZeroBytes},
    {OF,  true,  true,  false, false, false, false, false, 4,    4,   N::None,     ' ', 0,     B::ZeroBytes},
    {OL,  true,  true,  false, false, false, false, false, 4,    4,   N::None,     ' ', 0,     B::ZeroBytes},
    {OV,  true,  true,  false, false, false, false, false, 8,    8,   N::None,     ' ', 0,     B::ZeroBytes},
    {OW,  true,  true,  false, false, false, false, true,  2,    4,   N::None,     ' ', 0,     B::ZeroBytes},
    {PN,  false, false, true,  true,  false, false, false, 0,    2,   N::None,     ' ', 0,     B::Spaces},
    {SH,  false, false, true,  true,  false, false, false, 0,    2,   N::None,     ' ', 16,    B::Spaces},
    {SL,  false, false, false, false, false, false, false, 4,    4,   N::Signed,   ' ', 0,     B::ZeroBytes},
    {SQ,  true,  false, false, false, false, false, true,  0,    4,   N::None,     ' ', 0,     B::None},
    {SS,  false, false, false, false, false, false, false, 2,    2,   N::Signed,   ' ', 0,     B::ZeroBytes},
    {ST,  false, false, true,  true,  true,  false, false, 0,    2,   N::None,     ' ', 1024,  B::Spaces},
    {SV,  true,  false, false, false, false, false, false, 8,    8,   N::Signed,   ' ', 0,     B::ZeroBytes},
    {TM,  false, false, true,  false, false, true,  false, 0,    2,   N::None,     ' ', 16,    B::Separators},
    {UC,  true,  false, true,  true,  false, false, false, 0,    2,   N::None,     ' ', 0,     B::Spaces},
    {UI,  false, false, true,  false, false, true,  false, 0,    2,   N::None,     0,   64,    B::UIDOnes},
    {UL,  false, false, false, false, false, false, false, 4,    4,   N::Unsigned, ' ', 0,     B::ZeroBytes},
    {UN,  true,  true,  false, false, false, false, true,  1,    4,   N::None,     ' ', 0,     B::ZeroBytes},
    {UR,  true,  false, true,  false, true,  false, false, 0,    2,   N::None,     ' ', 0,     B::Spaces},
    {US,  false, false, false, false, false, false, false, 2,    2,   N::Unsigned, ' ', 0,     B::ZeroBytes},
    {UT,  true,  true,  true,  true,  true,  false, false, 0,    2,   N::None,     ' ', 0,     B::Spaces},
    {UV,  true,  false, false, false, false, false, false, 8,    8,   N::Unsigned, ' ', 0,     B::ZeroBytes},
};
// clang-format on

// The row of each pair of capital letters at first letter * 26 + second, -1 for letters that are no VR.
constexpr std::array<std::int8_t, 26 * 26> FactsIndex() {
    std::array<std::int8_t, 26 * 26> index{};
    index.fill(-1);
    for (std::size_t i = 0; i < std::size(kFacts); ++i) {
        const std::int32_t code = kFacts[i].code;
        index[((code & 0xFF) - 'A') * 26 + ((code >> 8) - 'A')] = static_cast<std::int8_t>(i);
    }
    return index;
}
inline constexpr std::array<std::int8_t, 26 * 26> kFactsIndex = FactsIndex();
} // namespace VR

// The facts of vr, or nullptr for a code that is no VR of the standard (0, the unknown marks, damage).
constexpr const VRFacts* FindVR(std::int32_t vr) {
    const std::int32_t first = (vr & 0xFF) - 'A', second = ((vr >> 8) & 0xFF) - 'A';
    if ((vr & ~0xFFFF) != 0 || first < 0 || first >= 26 || second < 0 || second >= 26) return nullptr;
    const std::int8_t row = VR::kFactsIndex[first * 26 + second];
    return row < 0 ? nullptr : &VR::kFacts[row];
}

static_assert(
    [] {
        for (const VRFacts& facts : VR::kFacts)
            if (FindVR(facts.code) != &facts) return false;
        return true;
    }(),
    "each VR has one row");

// A 16-bit length in an explicit header; every other code, known or not, has the long form.
constexpr bool IsShortLengthVR(std::int32_t vr) {
    const VRFacts* facts = FindVR(vr);
    return facts != nullptr && !facts->longLength;
}

constexpr bool IsCharacterSetTextVR(std::int32_t vr) {
    const VRFacts* facts = FindVR(vr);
    return facts != nullptr && facts->characterSet;
}

constexpr bool IsTextVR(std::int32_t vr) {
    const VRFacts* facts = FindVR(vr);
    return facts != nullptr && facts->text;
}

constexpr VRNumber NumberKind(std::int32_t vr) {
    const VRFacts* facts = FindVR(vr);
    return facts != nullptr ? facts->number : VRNumber::None;
}

// Bytes of one value of vr; 0 for texts, SQ and codes that are no VR.
constexpr std::uint32_t ValueWidth(std::int32_t vr) {
    const VRFacts* facts = FindVR(vr);
    return facts != nullptr ? facts->width : 0;
}
