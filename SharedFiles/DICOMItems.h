// Items and delimiters of sequences and of encapsulated pixel data (PS3.5 7.5, A.4): the header at a file
// offset (tag, 32-bit length, where the value starts), read and written in one place, and the walk over
// them. A walk reads through a source of file bytes: the parse's window, or the values of a parsed object,
// so that a file changed since its parse is noticed there.
#pragma once

#include "DICOM.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

// What the tag of an item header is. The three tags are recognised in both byte orders: stored big endian
// they read (FEFF,00E0), (FEFF,0DE0) and (FEFF,DDE0).
enum class DICOMItemKind : std::uint8_t { Item, ItemEnd, SequenceEnd, Other };

// Bytes of an item or delimiter header: tag and length, no VR.
constexpr std::uint32_t kItemHeaderBytes = 8;

// The kind of the tag whose four bytes read code in little endian (element × 65,536 + group, as
// DICOM::GetDelimiterTag gives it); swapped, when given, tells whether it is stored big endian.
DICOMItemKind ItemKindOf(std::uint32_t code, bool* swapped = nullptr);

// One item, item delimiter or sequence delimiter header, or the tag found where one was looked for (Other).
struct DICOMItem {
    DICOMItemKind kind = DICOMItemKind::Other;
    std::uint16_t group = 0, element = 0; // the tag's bytes read in little endian
    bool swapped = false;                 // the tag is stored big endian
    std::uint32_t length = 0;             // little endian, as encapsulated data and UN content store it
    std::uint64_t tagOffset = 0;

    std::uint64_t ValueOffset() const { return tagOffset + kItemHeaderBytes; }
    bool HasUndefinedLength() const { return length == kUndefinedLength; }
    // The first byte after its value (a defined length).
    std::uint64_t ValueEnd() const { return ValueOffset() + length; }
};

// The header in the 8 bytes at bytes, found at tagOffset in the file.
DICOMItem DecodeItemHeader(const std::uint8_t* bytes, std::uint64_t tagOffset);
// Writes an item or delimiter header (kind Item, ItemEnd or SequenceEnd) into 8 bytes at bytes, in big
// endian when big is true; gives the bytes written.
std::uint32_t EncodeItemHeader(std::uint8_t* bytes, DICOMItemKind kind, std::uint32_t length, bool big);

class DICOMItemWalker {
  public:
    // Puts count bytes of the file at offset into into; false when the file does not hold them.
    using Source = std::function<bool(std::uint64_t offset, std::uint8_t* into, std::uint32_t count)>;

    // A walk over the bytes source gives, of a file of fileSize bytes.
    DICOMItemWalker(Source source, std::uint64_t fileSize);
    // A walk over the file of a parsed object, read as its values are read: the file it holds open, else
    // the file by its name, which must still be the one parsed (opened for the walk and closed after it).
    explicit DICOMItemWalker(DICOM& dicom);
    ~DICOMItemWalker();
    DICOMItemWalker(const DICOMItemWalker&) = delete;
    DICOMItemWalker& operator=(const DICOMItemWalker&) = delete;

    // The item or delimiter header at offset, into item. False when its 8 bytes cannot be read: Damage()
    // then tells why (EndsInsideElement with the bytes left before the end of the file, or FileChanged).
    // An item whose defined length runs past the end of the file is given, with the damage LengthPastEnd.
    bool At(std::uint64_t offset, DICOMItem& item);
    // count bytes at offset (an item's value), or false when the file does not hold them.
    bool Read(std::uint64_t offset, std::uint8_t* into, std::uint32_t count);
    // The first count 32-bit numbers (little endian) at offset: the entries of a basic offset table. False,
    // with entries empty, when the file does not hold them.
    bool ReadTableEntries(std::uint64_t offset, std::uint32_t count, std::vector<std::uint32_t>& entries);
    // The end of a value of undefined length whose content starts at offset: the first byte after the
    // sequence delimiter, or after an item delimiter, that closes it. Items of defined length are stepped
    // over, items of undefined length nest; any other bytes are searched two at a time. False when the file
    // ends first; stoppedAt receives where the walk stopped either way.
    bool FindDelimitedEnd(std::uint64_t offset, std::uint64_t& stoppedAt);

    // False when the object's file could not be opened for the walk (it changed, or is gone): every read
    // fails.
    bool IsOpen() const { return open_; }
    std::uint64_t FileSize() const { return fileSize_; }
    // Whether the last At, Read or FindDelimitedEnd met damage, and which.
    bool HasDamage() const { return hasDamage_; }
    const DICOMAnomaly& Damage() const { return damage_; }

  private:
    // Bytes a search reads at once.
    static constexpr std::uint32_t kSearchBytes = 4096;
    void NoteDamage(const DICOMAnomaly& anomaly);
    // The first offset from offset on, in steps of two, where an item or delimiter may start (its group
    // reads FFFE either way round), or where fewer than 8 bytes are left (or cannot be read): searched
    // in the bytes the source gives at once, not one header at a time.
    std::uint64_t SkipToCandidate(std::uint64_t offset);
    // Whether count bytes at offset are among those the search read last.
    bool IsSearched(std::uint64_t offset, std::uint32_t count) const;

    Source source_;
    std::uint64_t fileSize_ = 0;
    DICOM* opened_ = nullptr; // the object whose file the walk opened, to close it again
    bool open_ = true;
    // The bytes the search read last, kept so that a run of candidates reads them once.
    std::array<std::uint8_t, kSearchBytes> searched_{};
    std::uint64_t searchedStart_ = 0;
    std::uint32_t searchedBytes_ = 0;
    bool hasDamage_ = false;
    DICOMAnomaly damage_{DICOMAnomalyKind::EndsInsideElement};
};
