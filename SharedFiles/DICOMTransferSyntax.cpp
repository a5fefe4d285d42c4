// Transfer syntaxes and byte order.
#include "DICOM.h"
#include "DICOMBytes.h"

#include "LogFile.h"
#include "TextFunctions.h"

#include <algorithm>
#include <utility>

namespace {
// A UID, the byte layout it selects, and the value SetTransferSyntax stores in compression.
struct SyntaxRow {
    const char16_t* uid;
    TransferSyntaxKind syntax;
    std::int32_t compression;
};

// Checked in this order; the first match decides.
constexpr SyntaxRow kSyntaxes[] = {
    {u"1.2.840.10008.1.2", ImplicitLittleEndian, 0},
    {u"1.2.840.10008.1.2.1", ExplicitLittleEndian, 0},
    {u"1.2.840.10008.1.2.1.99", DeflatedExplicitLittleEndian, 0},
    {u"1.2.840.10008.1.2.2", ExplicitBigEndian, 0},
    {u"1.2.840.10008.1.2.4.70", ExplicitLittleEndian, 1},
    {u"1.2.840.10008.1.2.4.90", ExplicitLittleEndian, 5},
    {u"1.2.840.10008.1.2.4.91", ExplicitLittleEndian, 6},
    {u"1.2.840.10008.1.2.4.57", ExplicitLittleEndian, 4},
    {u"1.2.840.10008.1.2.4.51", ExplicitLittleEndian, 7},
    {u"1.2.840.10008.1.2.4.50", ExplicitLittleEndian, 2},
    {u"1.2.840.10008.1.2.5", ExplicitLittleEndian, 3},
    {u"0.1.2.3.4.5.6.7.8.9", ExplicitLittleEndian, 0},
    {u"0.1.2.3.4.5.6.7.9.9", ExplicitLittleEndian, 0},
    {u"0.1.2.3.4.5.6.7.7.9", ExplicitLittleEndian, 0},
    {u"1.2.840.10008.1.2.4.80", ExplicitLittleEndian, 8},
    {u"1.2.840.10008.1.2.4.81", ExplicitLittleEndian, 9},
};

} // namespace

int DICOM::SetTransferSyntax(const std::u16string& uid) {
    Trace(__LINE__, "SetTransferSyntax");
    if (uid.empty()) {
        Report("SetTransferSyntax, empty transfersyntax");
        return 0;
    }
    // Each row is compared with CompareTrimmedText, and the first equal row sets both syntax_ and
    // compression and returns 1.
    for (const SyntaxRow& row : kSyntaxes) {
        if (CompareTrimmedText(uid, row.uid) == 0) {
            syntax_ = row.syntax;
            compression = row.compression;
            return 1;
        }
    }
    // An unknown UID leaves syntax_ as it was but sets compression to 10, a value no row uses.
    compression = 10;
    Report("Transfersyntax '%w' not supported", uid.c_str());
    return 0;
}

int DICOM::SetTransferSyntax(const char* uid) {
    if (uid == nullptr) return 0;
    // The 8-bit text is widened and handled like the wide form; nullptr gives 0 without a report.
    return SetTransferSyntax(WidenText(uid));
}

const char16_t* DICOM::GetTransferSyntaxName(std::int32_t kind) {
    switch (kind) {
    case ImplicitLittleEndian:
        return u"Implicit Little Endian";
    case ExplicitLittleEndian:
        return u"Explicit Little Endian";
    case ExplicitBigEndian:
        return u"Explicit Big Endian";
    case DeflatedExplicitLittleEndian:
        return u"Deflated Explicit Little Endian";
    default:
        return u"Unknown Transfer Syntax";
    }
}

void DICOM::CheckEndian(void* bytes, std::uint32_t count, std::int32_t vr, std::uint32_t group) {
    Trace(__LINE__, "CheckEndian");
    // Group 2 elements are never swapped; swapping happens only under ExplicitBigEndian.
    if (bytes == nullptr || group == 2 || syntax_ != ExplicitBigEndian) return;
    auto* p = static_cast<std::uint8_t*>(bytes);
    const VRFacts* facts = FindVR(vr);
    // A VR without facts is swapped as two-byte values.
    const std::uint32_t width = facts != nullptr ? facts->swapWidth : 2;
    if (count >= 8 && width == 8) {
        // 64-bit numbers: all eight bytes reversed as one number.
        for (std::uint32_t i = 0; i + 8 <= count; i += 8) std::reverse(p + i, p + i + 8);
        return;
    }
    if (width >= 4) {
        Trace(__LINE__, "ByteSwap");
        // A four-byte swap takes two steps: 01 02 03 04 becomes 02 01 04 03 after ByteSwap, then
        // 04 03 02 01 after ShortSwap.
        ByteSwap(bytes, count);
        if (count >= 4) {
            Trace(__LINE__, "ShortSwap");
            ShortSwap(bytes, count);
        }
        return;
    }
    Trace(__LINE__, "ByteSwap");
    ByteSwap(bytes, count);
}

void DICOM::ByteSwap(void* bytes, std::uint32_t length) {
    Trace(__LINE__, "ByteSwap");
    // An odd last byte is left alone.
    if (bytes == nullptr || length == 0xFFFFFFFFu || length < 2) return;
    auto* p = static_cast<std::uint8_t*>(bytes);
    for (std::uint32_t i = 0; i + 2 <= length; i += 2) std::swap(p[i], p[i + 1]);
}

void DICOM::ShortSwap(void* bytes, std::uint32_t count) {
    Trace(__LINE__, "ShortSwap");
    if (bytes == nullptr || count == 0xFFFFFFFFu || count < 4) return;
    auto* p = static_cast<std::uint8_t*>(bytes);
    // Exchanges the two-byte halves of each four-byte group; fewer than four leftover bytes stay
    // as they are.
    for (std::uint32_t i = 0; i + 4 <= count; i += 4) {
        std::swap(p[i], p[i + 2]);
        std::swap(p[i + 1], p[i + 3]);
    }
}
