/*
 * Reads and writes the item and delimiter headers of DICOM sequences and walks undefined-length
 * values through a byte source. ItemKindOf sorts a tag code into item, item end, sequence end or
 * other, and notices the byte-swapped forms. DecodeItemHeader and EncodeItemHeader turn eight
 * header bytes into a DICOMItem and back. DICOMItemWalker reads through a source callback, either
 * one it is given or one built over a DICOM object's value stream, and each read resets and then
 * records the anomaly it meets. A search window lets the scan for the next FFFE group read the
 * file in large blocks, which FindDelimitedEnd uses to find where a delimited value ends.
 */
#include "DICOMItems.h"
#include "DICOMBytes.h"

#include <algorithm>
#include <utility>

namespace {
// Codes as four stored bytes read little endian: group FFFE in the low half and the element in the
// high half, so item (FFFE,E000) is 0xE000FFFE.
constexpr std::uint32_t kItemCode = 0xE000FFFEu, kItemEndCode = 0xE00DFFFEu, kSequenceEndCode = 0xE0DDFFFEu;

// The four bytes of a tag stored big endian, read in little endian.
constexpr std::uint32_t Swapped(std::uint32_t code) {
    // Swaps the bytes inside each 16-bit half. For example 0xE000FFFE becomes 0x00E0FEFF, which is
    // what the big endian bytes FF FE E0 00 give when read little endian.
    return (code & 0xFF00FF00u) >> 8 | (code & 0x00FF00FFu) << 8;
}

// SequenceEnd and Other both fall through to the sequence delimiter code, so encoding Other writes
// a sequence delimiter.
std::uint32_t CodeOf(DICOMItemKind kind) {
    switch (kind) {
    case DICOMItemKind::Item:
        return kItemCode;
    case DICOMItemKind::ItemEnd:
        return kItemEndCode;
    case DICOMItemKind::SequenceEnd:
    case DICOMItemKind::Other:
        break;
    }
    return kSequenceEndCode;
}

void Put32(std::uint8_t* p, std::uint32_t value, bool big) {
    for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = static_cast<std::uint8_t>(value >> (8 * i));
}
} // namespace

// A code with an FFFE or FEFF group that matches none of the three codes, such as 0x1234FFFE, is
// Other with swapped false.
DICOMItemKind ItemKindOf(std::uint32_t code, bool* swapped) {
    // Most tags a search meets are none of the three: their group is not FFFE either way round.
    const std::uint32_t group = code & 0xFFFF;
    if (group != 0xFFFE && group != 0xFEFF) {
        if (swapped != nullptr) *swapped = false;
        return DICOMItemKind::Other;
    }
    for (const DICOMItemKind kind :
         {DICOMItemKind::Item, DICOMItemKind::ItemEnd, DICOMItemKind::SequenceEnd}) {
        const std::uint32_t little = CodeOf(kind);
        if (code != little && code != Swapped(little)) continue;
        if (swapped != nullptr) *swapped = code != little;
        return kind;
    }
    if (swapped != nullptr) *swapped = false;
    return DICOMItemKind::Other;
}

// Needs at least kItemHeaderBytes readable at bytes. The length is taken as Read32 gives it,
// whatever swapped says.
DICOMItem DecodeItemHeader(const std::uint8_t* bytes, std::uint64_t tagOffset) {
    DICOMItem item;
    item.group = Read16(bytes);
    item.element = Read16(bytes + 2);
    item.kind = ItemKindOf(Read32(bytes), &item.swapped);
    item.length = Read32(bytes + 4);
    item.tagOffset = tagOffset;
    return item;
}

// Writes eight bytes and returns their count. For example Item with length 10, little endian,
// gives FE FF 00 E0 0A 00 00 00.
std::uint32_t EncodeItemHeader(std::uint8_t* bytes, DICOMItemKind kind, std::uint32_t length, bool big) {
    const std::uint32_t code = CodeOf(kind);
    // Group and element each in the byte order, as any tag is written.
    const std::uint32_t group = code & 0xFFFF, element = code >> 16;
    const auto put16 = [big](std::uint8_t* p, std::uint32_t value) {
        p[big ? 1 : 0] = static_cast<std::uint8_t>(value);
        p[big ? 0 : 1] = static_cast<std::uint8_t>(value >> 8);
    };
    put16(bytes, group);
    put16(bytes + 2, element);
    Put32(bytes + 4, length, big);
    return kItemHeaderBytes;
}

DICOMItemWalker::DICOMItemWalker(Source source, std::uint64_t fileSize)
    : source_(std::move(source)), fileSize_(fileSize) {}

// If OpenForValues fails, the source refuses every read, so each walk ends with damage noted. The
// bounds check is written as a subtraction so offset plus count cannot overflow.
DICOMItemWalker::DICOMItemWalker(DICOM& dicom) : fileSize_(dicom.fileSize_) {
    bool opened = false;
    if (dicom.OpenForValues(opened) == 0) {
        source_ = [](std::uint64_t, std::uint8_t*, std::uint32_t) { return false; };
        open_ = false;
        return;
    }
    if (opened) opened_ = &dicom;
    source_ = [&dicom](std::uint64_t offset, std::uint8_t* into, std::uint32_t count) {
        if (offset > dicom.fileSize_ || count > dicom.fileSize_ - offset) return false;
        return dicom.ReadValueBytes(offset, into, count);
    };
}

DICOMItemWalker::~DICOMItemWalker() {
    if (opened_ != nullptr) opened_->CloseStream();
}

void DICOMItemWalker::NoteDamage(const DICOMAnomaly& anomaly) {
    hasDamage_ = true;
    damage_ = anomaly;
}

// Takes the header from the search window when it lies wholly inside, which saves a second read. A
// defined-length item running past the file still returns true with damage noted, so the caller
// sees the header.
bool DICOMItemWalker::At(std::uint64_t offset, DICOMItem& item) {
    hasDamage_ = false;
    std::uint8_t bytes[kItemHeaderBytes];
    if (IsSearched(offset, kItemHeaderBytes)) {
        std::copy_n(searched_.data() + (offset - searchedStart_), kItemHeaderBytes, bytes);
    } else if (!source_(offset, bytes, kItemHeaderBytes)) {
        // Fewer bytes than a header left means the file ends inside the element. Otherwise a read
        // inside the file failed, which counts as the file having changed.
        const std::uint64_t left = offset < fileSize_ ? fileSize_ - offset : 0;
        if (left < kItemHeaderBytes)
            NoteDamage({DICOMAnomalyKind::EndsInsideElement, 0, 0, offset, 0, left});
        else
            NoteDamage({DICOMAnomalyKind::FileChanged, 0, 0, offset, kItemHeaderBytes, 0});
        return false;
    }
    item = DecodeItemHeader(bytes, offset);
    if (item.kind == DICOMItemKind::Item && !item.HasUndefinedLength() && item.ValueEnd() > fileSize_)
        NoteDamage({DICOMAnomalyKind::LengthPastEnd, item.group, item.element, offset, item.length,
                    fileSize_ > item.ValueOffset() ? fileSize_ - item.ValueOffset() : 0});
    return true;
}

bool DICOMItemWalker::Read(std::uint64_t offset, std::uint8_t* into, std::uint32_t count) {
    hasDamage_ = false;
    if (source_(offset, into, count)) return true;
    const std::uint64_t left = offset < fileSize_ ? fileSize_ - offset : 0;
    NoteDamage({left < count ? DICOMAnomalyKind::LengthPastEnd : DICOMAnomalyKind::FileChanged, 0, 0, offset,
                count, left});
    return false;
}

bool DICOMItemWalker::ReadTableEntries(std::uint64_t offset, std::uint32_t count,
                                       std::vector<std::uint32_t>& entries) {
    entries.clear();
    hasDamage_ = false;
    if (count == 0) return true;
    // Above 0x3FFFFFFF entries, count * 4 would overflow 32 bits.
    if (count > 0xFFFFFFFFu / 4) {
        NoteDamage({DICOMAnomalyKind::LengthPastEnd, 0, 0, offset, std::uint64_t{count} * 4,
                    offset < fileSize_ ? fileSize_ - offset : 0});
        return false;
    }
    entries.resize(count);
    auto* bytes = reinterpret_cast<std::uint8_t*>(entries.data());
    if (!Read(offset, bytes, count * 4)) {
        entries.clear();
        return false;
    }
    // Converts in place: Read32 reads the four bytes of entry k before entries[k] overwrites those
    // same bytes.
    for (std::uint32_t k = 0; k < count; ++k) entries[k] = Read32(bytes + std::size_t{k} * 4);
    return true;
}

// For example, start 100 with 64 bytes: offset 150 and count 8 give 58, which fits; offset 160
// gives 68, which does not.
bool DICOMItemWalker::IsSearched(std::uint64_t offset, std::uint32_t count) const {
    return offset >= searchedStart_ && offset - searchedStart_ + count <= searchedBytes_;
}

// Steps two bytes at a time from offset, so candidates keep its alignment. Returns the first
// position whose word is FFFE or FEFF. When a read fails it returns offset with the window
// emptied, and when fewer bytes than a header remain it stops.
std::uint64_t DICOMItemWalker::SkipToCandidate(std::uint64_t offset) {
    while (offset < fileSize_ && fileSize_ - offset >= kItemHeaderBytes) {
        if (!IsSearched(offset, kItemHeaderBytes)) {
            const auto take =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(fileSize_ - offset, kSearchBytes));
            searchedBytes_ = 0;
            if (!source_(offset, searched_.data(), take)) return offset;
            searchedStart_ = offset;
            searchedBytes_ = take;
        }
        auto at = static_cast<std::uint32_t>(offset - searchedStart_);
        for (; at + kItemHeaderBytes <= searchedBytes_; at += 2) {
            const std::uint16_t group = Read16(searched_.data() + at);
            if (group == 0xFFFE || group == 0xFEFF) return searchedStart_ + at;
        }
        // Continues from the first position whose header would not fit in the window, so the
        // refill starts there.
        offset = searchedStart_ + at;
    }
    return offset;
}

// depth counts open undefined-length items, and defined-length items are jumped over whole. A
// sequence delimiter at depth 1 or deeper, or an item delimiter at depth 1, ends the walk with
// stoppedAt just past its header. A deeper item delimiter closes one nested item.
bool DICOMItemWalker::FindDelimitedEnd(std::uint64_t offset, std::uint64_t& stoppedAt) {
    const std::uint64_t start = offset;
    int depth = 1;
    DICOMItem item;
    // Every step moves on by two bytes at least, so the walk ends within the file.
    while (offset < fileSize_) {
        if (!At(offset, item)) break;
        switch (item.kind) {
        case DICOMItemKind::Item:
            if (item.HasUndefinedLength()) {
                ++depth;
                offset = item.ValueOffset();
            } else {
                offset = item.ValueEnd();
            }
            break;
        case DICOMItemKind::SequenceEnd:
            offset = item.ValueOffset();
            if (depth < 2) {
                stoppedAt = offset;
                hasDamage_ = false;
                return true;
            }
            break;
        case DICOMItemKind::ItemEnd:
            offset = item.ValueOffset();
            if (depth < 2) {
                stoppedAt = offset;
                hasDamage_ = false;
                return true;
            }
            --depth;
            break;
        case DICOMItemKind::Other:
            offset = SkipToCandidate(offset + 2);
            break;
        }
    }
    // Any damage At noted is replaced by one covering the whole value from start.
    stoppedAt = offset;
    NoteDamage({DICOMAnomalyKind::EndsInsideElement, 0, 0, start, kUndefinedLength,
                fileSize_ > start ? fileSize_ - start : 0});
    return false;
}
