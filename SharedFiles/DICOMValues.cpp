// Element lookup and value access: finding records by tag and level, reading values as text and numbers,
// loading values from the file on demand, copying and comparing records, and the list of a partial parse.
//
// Two rules about a record's data hold throughout this file (DICOMValueView.h gives them names):
// - The copies of FL and FD values are in host byte order (the parser swaps them in big endian files, and
//   every copy kept here is swapped the same way); all other copies hold the bytes as stored in the file
//   (HostOrderCopy).
// - The (7FE1,1000) record of a ViewPoint video keeps only the first 16 bytes of its value while its length
//   is that of the whole video; readers take more than those bytes from the file (KeptBytes).
#include "DICOM.h"
#include "DICOMBytes.h"
#include "DICOMValueView.h"

#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cstring>

namespace {

// KeptBytes caps a (7FE1,1000) record's copy at this many bytes; readers that need more of that
// value go to the file.
constexpr std::uint32_t kVideoHeadBytes = 16;

// Only the low 16 bits of the record's group and element take part, so bits above them never keep
// a record from matching.
bool SameTag(const DICOMTag& record, std::uint16_t group, std::uint16_t element) {
    return (record.group & 0xFFFF) == group && (record.element & 0xFFFF) == element;
}

// The length as a byte count: an undefined length holds no bytes that could be read as a value.
std::uint32_t ByteLength(const DICOMTag& record) {
    // The index checks of ValueIAt, ValueI, ValueF and ValueD divide or compare this, so a record
    // of undefined length has no value index in range and CopiedBytes gives it 0.
    return record.length == kUndefinedLength ? 0 : record.length;
}

// A value read as one number is signed unless its VR is an unsigned integer.
bool IsSignedVR(std::int32_t vr) {
    // None and Real count as signed too: an OB value of length 2 read by ValueIAt as one number
    // gives FF FF as -1, and only US, UL and UV read as unsigned.
    return NumberKind(vr) != VRNumber::Unsigned;
}

// Index of the first record from start with this tag and exactly this level, or -1.
std::int32_t FindExact(const DICOMTag* tags, std::int32_t count, std::uint16_t group, std::uint16_t element,
                       std::int32_t level, std::int32_t start) {
    if (tags == nullptr) return -1;
    // A negative start counts as 0, and a start at or past count finds nothing.
    for (std::int32_t i = std::max(start, 0); i < count; ++i)
        if (SameTag(tags[i], group, element) && tags[i].level == level) return i;
    return -1;
}

// As FindExact, with level -1 matching any level.
std::int32_t FindAnyLevel(const DICOMTag* tags, std::int32_t count, std::uint16_t group,
                          std::uint16_t element, std::int32_t level, std::int32_t start) {
    if (tags == nullptr) return -1;
    for (std::int32_t i = std::max(start, 0); i < count; ++i)
        if (SameTag(tags[i], group, element) && (level == -1 || tags[i].level == level)) return i;
    return -1;
}

// A new block with size bytes of data and spare zero bytes after them.
std::uint8_t* CopyBlock(const std::uint8_t* data, std::uint32_t size, std::size_t spare) {
    // The zeroed spare bytes end a text copy with a zero byte, so callers such as ValueW can take
    // strlen of it. With size 0, data is never read and may be null: the result is a block of
    // spare zeros only.
    auto* block = static_cast<std::uint8_t*>(AllocZeroBlock(static_cast<std::size_t>(size) + spare));
    if (block != nullptr && size != 0) std::memcpy(block, data, size);
    return block;
}

// memcpy rather than a pointer cast reads a number from bytes of any alignment without breaking
// aliasing rules; the bytes must already be in host order.
template <typename T> T ReadAs(const std::uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}
} // namespace

// For example, a video of length 5,000,000 keeps 16 bytes, a (7FE1,1000) value of 10 bytes keeps
// all 10, and every other tag keeps its whole length.
std::uint32_t KeptBytes(std::uint32_t group, std::uint32_t element, std::uint32_t length) {
    if ((group & 0xFFFF) == 0x7FE1 && (element & 0xFFFF) == 0x1000) return std::min(length, kVideoHeadBytes);
    return length;
}

// Zero when the record has no copy, whatever its length, and zero for an undefined length. Readers
// compare this with the end of the bytes they need to choose between the copy and the file.
std::uint32_t CopiedBytes(const DICOMTag& record) {
    if (record.data == nullptr) return 0;
    return KeptBytes(record.group, record.element, ByteLength(record));
}

std::endian FileOrder(const DICOM& dicom, std::uint32_t group) {
    // The order comes from NeedsSwap for the group alone; the VR plays no part here.
    return dicom.NeedsSwap(group) ? std::endian::big : std::endian::little;
}

DICOMValueView CopiedValue(const DICOM& dicom, const DICOMTag& record, DICOMCharacterSet* characterSet) {
    // FL and FD copies were swapped to host order when they were kept (by the parser or by
    // LoadData with keep), so their view says native; every other copy stays in the file's order.
    const std::endian order = HostOrderCopy(record.vr) ? std::endian::native : FileOrder(dicom, record.group);
    return {record.data, CopiedBytes(record), record.vr, order, characterSet};
}

DICOMValueView FileValue(const DICOM& dicom, const DICOMTag& record, const std::uint8_t* bytes,
                         std::uint32_t size, DICOMCharacterSet* characterSet) {
    // Unlike CopiedValue, the order is always the file's, even for FL and FD, because the caller's
    // bytes come straight from the file.
    return {bytes, size, record.vr, FileOrder(dicom, record.group), characterSet};
}

// ---- lookups ----

std::int32_t DICOM::GetGroupNr(std::uint16_t group, std::uint16_t element, std::int32_t level) const {
    // Level -1 matches any level here, unlike GetHeader, which needs the level exactly.
    return GetGroupNr(group, element, level, 0);
}

std::int32_t DICOM::GetGroupNr(std::uint16_t group, std::uint16_t element, std::int32_t level,
                               std::int32_t start) const {
    return FindAnyLevel(tags, tagCount, group, element, level, start);
}

std::int32_t DICOM::GetNextGroupNr(std::uint16_t group, std::uint16_t element, std::int32_t level) const {
    return GetNextGroupNr(group, element, level, 0);
}

std::int32_t DICOM::GetNextGroupNr(std::uint16_t group, std::uint16_t element, std::int32_t level,
                                   std::int32_t start) const {
    // With the tag present, the result is the record after its first match: the very next one for
    // level -1, else the next one at that level. With the tag absent, it is the first record from
    // start whose tag sorts above the tag, where the tag would stand in ascending order.
    if (tags == nullptr || tagCount <= 0) return -1;
    start = std::max(start, 0);
    const std::int32_t found = FindAnyLevel(tags, tagCount, group, element, level, start);
    if (found >= 0) {
        // For level -1 the next record may be a nested one, since any level is accepted.
        if (level == -1) return found + 1 < tagCount ? found + 1 : -1;
        for (std::int32_t i = found + 1; i < tagCount; ++i)
            if (tags[i].level == level) return i;
        return -1;
    }
    // Keys compare as signed numbers, so groups from 0x8000 on sort below the others.
    const auto key = static_cast<std::int32_t>(TagKey(group, element));
    // The search starts at start again rather than at a match, because there was none.
    for (std::int32_t i = start; i < tagCount; ++i)
        if (static_cast<std::int32_t>(TagKey(tags[i])) > key && (level == -1 || tags[i].level == level))
            return i;
    return -1;
}

DICOMTag* DICOM::GetHeader(std::uint16_t group, std::uint16_t element, std::int32_t level) const {
    // The level must match exactly, so -1 here finds only records whose level is -1.
    const std::int32_t index = FindExact(tags, tagCount, group, element, level, 0);
    return index >= 0 ? &tags[index] : nullptr;
}

std::int32_t DICOM::GetHeaderNr(std::uint16_t group, std::uint16_t element, std::int32_t level) const {
    return FindExact(tags, tagCount, group, element, level, 0);
}

std::int32_t DICOM::HasTag(std::uint16_t group, std::uint16_t element, std::int32_t level) const {
    // The first match's index plus one: 0 when absent, so the result serves both as a truth value
    // and as a 1-based position.
    return FindAnyLevel(tags, tagCount, group, element, level, 0) + 1;
}

std::int64_t DICOM::GetGroupOffset(std::uint16_t group, std::uint16_t element, std::int32_t level) const {
    const std::int32_t index = FindExact(tags, tagCount, group, element, level, 0);
    // tagOffset, where the element's header starts; GetDataOffset gives the offset of its value
    // instead.
    return index >= 0 ? static_cast<std::int64_t>(tags[index].tagOffset) : -1;
}

namespace {
// The last pixel data record at any level, searched from the last record down to the second; -1 if none.
std::int32_t LastPixelData(const DICOMTag* tags, std::int32_t count) {
    if (tags == nullptr) return -1;
    // The loop stops at 1, so record 0 is never taken as pixel data.
    for (std::int32_t i = count - 1; i >= 1; --i)
        if (SameTag(tags[i], 0x7FE0, 0x0010)) return i;
    return -1;
}
} // namespace

std::int64_t DICOM::GetDataOffset(std::uint16_t group, std::uint16_t element, std::int32_t level,
                                  std::int32_t start) const {
    std::int32_t index = FindExact(tags, tagCount, group, element, level, start);
    // Pixel data missing at the level and start asked for falls back to the last (7FE0,0010)
    // record at any level, so a caller still gets an offset when the pixel data is nested.
    if (index < 0 && group == 0x7FE0 && element == 0x0010) index = LastPixelData(tags, tagCount);
    return index >= 0 ? static_cast<std::int64_t>(tags[index].valueOffset) : -1;
}

std::int64_t DICOM::GetSize(std::uint16_t group, std::uint16_t element, std::int32_t level) const {
    std::int32_t index = FindExact(tags, tagCount, group, element, level, 0);
    if (index < 0 && group == 0x7FE0 && element == 0x0010) index = LastPixelData(tags, tagCount);
    // The stored length as it stands, so an undefined length comes back as that length's own
    // value, apart from the -1 of no record.
    return index >= 0 ? static_cast<std::int64_t>(tags[index].length) : -1;
}

std::int32_t DICOM::FindNextTag(std::uint16_t group, std::uint16_t element) {
    // findPosition_ is shared with the three-argument overload; a hit moves it past the hit and a
    // miss leaves it, so repeated calls walk all matches in order.
    const std::int32_t index = FindAnyLevel(tags, tagCount, group, element, -1, findPosition_);
    if (index >= 0) findPosition_ = index + 1;
    return index;
}

std::int32_t DICOM::FindNextTag(std::uint16_t group, std::uint16_t element, std::int32_t level) {
    if (tags == nullptr) return -1;
    // With findStopAtLower_ set and a real level, the search ends at the first record of a smaller
    // level, that is when it leaves the nesting it started in; level -1 never stops early.
    const bool stopAtLower = level >= 0 && findStopAtLower_ != 0;
    for (std::int32_t i = std::max(findPosition_, 0); i < tagCount; ++i) {
        // A stop returns -1 without moving findPosition_.
        if (stopAtLower && tags[i].level < level) return -1;
        if (SameTag(tags[i], group, element) && (level == -1 || tags[i].level == level)) {
            findPosition_ = i + 1;
            return i;
        }
    }
    return -1;
}

std::int32_t DICOM::FindSubTag(std::uint16_t group, std::uint16_t element, std::int32_t index) const {
    // Index 0 is refused as a parent, as is any index out of range.
    if (tags == nullptr || index <= 0 || index >= tagCount) return -1;
    const std::int32_t parentLevel = tags[index].level;
    // The records after index that are nested deeper than it are its content; the scan ends at the
    // first record back at its level or above.
    for (std::int32_t i = index + 1; i < tagCount && tags[i].level > parentLevel; ++i)
        if (SameTag(tags[i], group, element)) return i;
    return -1;
}

// ---- loading values ----

int DICOM::OpenForValues(bool& opened) {
    // Returns 0 when the file is known to have changed or there is no name; 1 with opened false
    // when a stream is already open, which the caller must leave open; 1 with opened true when one
    // was opened here, which the caller must close with CloseStream.
    opened = false;
    if (fileChanged_ || fileName_.empty()) return 0;
    if (stream_ != nullptr) return 1;
    if (OpenStream(fileName_) == 0) return 0;
    opened = true;
    return 1;
}

bool DICOM::ReadValueBytes(std::uint64_t offset, void* into, std::uint32_t count) {
    std::int64_t got = -1;
    // Precondition: stream_ is open, which callers make sure of with OpenForValues first.
    if (stream_->Seek(static_cast<std::int64_t>(offset)) >= 0) got = stream_->Read(into, count);
    if (got < 0) {
        ReportWithError(stream_->ErrorMessage(), "ReadValueBytes: exception reading file '%w' (%l,%l)",
                        fileName_.c_str(), offset, count);
        return false;
    }
    // A short read means the file no longer holds what the parse saw, so it is marked changed and
    // later OpenForValues calls return 0.
    if (got < static_cast<std::int64_t>(count)) {
        Report("ReadValueBytes: loaded %l bytes, requested %l (%l)", got, count, offset);
        NoteFileChanged(offset, count, static_cast<std::uint64_t>(got));
        return false;
    }
    // Rewritten in place since the parse: the bytes read are not those the element table describes.
    if (!streamIsCopy_ && versionKnown_ && stream_->Version() != version_) {
        Report("ReadValueBytes: '%w' changed after it was parsed", displayName_.c_str());
        NoteFileChanged(0, 0, 0);
        return false;
    }
    return true;
}

std::uint8_t* DICOM::LoadData(std::uint64_t offset, std::uint32_t size) {
    Trace(__LINE__, "LoadData");
    // Size 0 gives nullptr rather than an empty block, so callers cannot tell it from a failure by
    // the result alone.
    if (size == 0) {
        Report("LoadData: size is 0");
        return nullptr;
    }
    bool opened = false;
    if (OpenForValues(opened) == 0) {
        Report("LoadData: cannot open stream");
        return nullptr;
    }
    BlockPtr result;
    // The sum is taken in 64 bits, so a size near 4 GiB cannot wrap; for example offset 100 and
    // size 50 in a file of 120 bytes is refused.
    if (offset + size > fileSize_) {
        Report("LoadData: size too big (%l,%l,%l)", size, offset, fileSize_);
    } else {
        // The block is 16 bytes longer than the value, and those bytes are zero, so a text value
        // read from it ends in a zero byte. The caller owns and releases the result.
        result.reset(AllocZeroBlock(static_cast<std::size_t>(size) + 16));
        if (!result)
            Report("LoadData: cannot allocate %l bytes (%l)", size, offset);
        else if (!ReadValueBytes(offset, result.get(), size))
            result.reset(); // never a value of zeros in place of bytes the file no longer holds
    }
    // Only a stream opened here is closed, so one held open by a caller stays open.
    if (opened) CloseStream();
    return result.get() != nullptr ? static_cast<std::uint8_t*>(result.release()) : nullptr;
}

std::uint8_t* DICOM::LoadData(DICOMTag* record, bool keep) {
    Trace(__LINE__, "LoadData");
    if (record == nullptr) {
        Report("LoadData: no tag");
        return nullptr;
    }
    // The returned block holds the bytes as the file stores them and is never swapped, so callers
    // that read FL or FD from it swap it themselves, as ValueBytes does.
    std::uint8_t* result = LoadData(record->valueOffset, record->length);
    if (keep && result != nullptr) {
        // With keep, a second block becomes the record's copy, so the caller's result and the
        // record never share memory.
        std::uint8_t* copy = CopyBlock(result, record->length, 16);
        if (copy == nullptr) {
            Report("LoadData: cannot allocate %d bytes for storage in tag [%d-%d-%d]", record->length,
                   record->group, record->element, record->valueOffset);
        } else {
            // Swapped to host order so the kept copy follows the rule for FL and FD copies.
            if (HostOrderCopy(record->vr)) CheckEndian(copy, record->length, record->vr, record->group);
            // Any earlier copy of the record is released and replaced by the whole value.
            ReleaseBlock(record->data);
            record->data = copy;
        }
    }
    return result;
}

// ---- text values ----

char* DICOM::ValueS(std::uint16_t group, std::uint16_t element, std::int32_t level, std::int32_t start,
                    bool keep) {
    // The caller owns the result: the value's bytes followed by zero bytes, so it reads as a C
    // string. A record of length 0 gives an 8-byte block of zeros, an empty string rather than
    // nullptr.
    if (tags == nullptr || tagCount <= 0 || start < 0 || start >= tagCount) return nullptr;
    const std::int32_t index = FindExact(tags, tagCount, group, element, level, start);
    if (index < 0) return nullptr;
    DICOMTag* record = &tags[index];
    // When the copy is short of the length (no copy, or a video head), the value comes from the
    // file, and keep stores it only when the record had no copy at all, so a 16-byte video head is
    // never replaced by the whole video.
    if (record->length != 0 && CopiedBytes(*record) < record->length)
        return reinterpret_cast<char*>(LoadData(record, keep && record->data == nullptr));
    return reinterpret_cast<char*>(CopyBlock(record->data, CopiedBytes(*record), 8));
}

std::u16string DICOM::ValueW(std::uint16_t group, std::uint16_t element, std::int32_t level,
                             std::int32_t start) {
    // keep is true, so a text loaded from the file here is also kept in its record.
    BlockPtr text(ValueS(group, element, level, start, true));
    if (!text) return {};
    // The match ValueS used: the first one from start.
    const DICOMTag& record = tags[FindExact(tags, tagCount, group, element, level, start)];
    const std::size_t size = std::strlen(text.chars()); // a zero byte always follows the value
    // The VR is narrowed to 16 bits, which holds every two-letter VR code.
    return characterSet.DecodeValue(text.get(), size, static_cast<std::uint16_t>(record.vr));
}

// ---- integers ----

std::int64_t DICOM::ValueI(std::uint16_t group, std::uint16_t element) {
    // Level 0 and the first value.
    return ValueI(group, element, 0, 0);
}

std::int64_t DICOM::ValueI(std::uint16_t group, std::uint16_t element, std::int32_t level,
                           std::uint32_t valueIndex) {
    const std::int32_t index = FindExact(tags, tagCount, group, element, level, 0);
    return index >= 0 ? ValueIAt(index, valueIndex) : 0;
}

std::int64_t DICOM::ValueIAt(std::int32_t index, std::uint32_t valueIndex) {
    if (tags == nullptr || tagCount <= 0 || index < 0 || index >= tagCount) return 0;
    // A copy of the record, since nothing below changes the table.
    const DICOMTag record = tags[index];
    // An integer VR's value width (AT read as one number); the whole value for the others.
    std::uint32_t width = record.length;
    if (NumberKind(record.vr) == VRNumber::Signed || NumberKind(record.vr) == VRNumber::Unsigned ||
        record.vr == VR::AT)
        width = ValueWidth(record.vr);
    if (width != 2 && width != 4 && width != 8) {
        Report("ValueI: invalid data size: %d, data offset: 0x%X, file '%w'", width, record.valueOffset,
               fileName_.c_str());
        return 0;
    }
    // A value shorter than the number asked for gives 0, never a read past its end.
    const std::uint64_t at = static_cast<std::uint64_t>(valueIndex) * width;
    if (at + width > ByteLength(record)) {
        Report("ValueI: invalid index (%d/%d/%d)", valueIndex, width, ByteLength(record) / width);
        return 0;
    }
    std::uint8_t bytes[8] = {};
    bool fileOrder = true;
    // An FL or FD copy is already in host order and skips the order step below.
    if (CopiedBytes(record) >= at + width) {
        std::memcpy(bytes, record.data + at, width);
        fileOrder = !HostOrderCopy(record.vr);
    } else {
        // Only the width bytes of the one value are read from the file, in the file's order.
        BlockPtr loaded(LoadData(record.valueOffset + at, width));
        if (!loaded) return 0;
        std::memcpy(bytes, loaded.get(), width);
    }
    // A two-byte OB value has its two bytes exchanged before, and apart from, any order step:
    // bytes 01 02 become 02 01.
    if (width == 2 && record.vr == VR::OB) std::swap(bytes[0], bytes[1]);
    if (fileOrder) CheckEndian(bytes, width, record.vr, record.group);
    // For example US FF FF gives 65535 and SS FF FF gives -1; an 8-byte value is always read as
    // signed, UV included.
    const bool isSigned = IsSignedVR(record.vr);
    switch (width) {
    case 8:
        return ReadAs<std::int64_t>(bytes);
    case 4:
        return isSigned ? ReadAs<std::int32_t>(bytes)
                        : static_cast<std::int64_t>(ReadAs<std::uint32_t>(bytes));
    default:
        return isSigned ? ReadAs<std::int16_t>(bytes)
                        : static_cast<std::int64_t>(ReadAs<std::uint16_t>(bytes));
    }
}

namespace {
// Where the record-based readers find needed value bytes: the record's copy; else the value loaded from the
// file, kept in the record when it had no copy at all (and keep allows), or held in temporary. nullptr when
// the bytes cannot be had.
const std::uint8_t* ValueBytes(DICOM& dicom, DICOMTag* record, std::uint64_t needed, BlockPtr& temporary,
                               bool keep) {
    // needed is the end of the bytes the caller reads, so a 16-byte video head serves reads that
    // stay within its first 16 bytes only.
    if (CopiedBytes(*record) >= needed) return record->data;
    // Keeping is allowed only when the record has no copy at all, so a partial copy such as a
    // video head is never replaced.
    keep = keep && record->data == nullptr;
    temporary.reset(dicom.LoadData(record, keep));
    if (!temporary) return nullptr;
    // With keep, LoadData already stored a copy swapped to host order, so the file-order block is
    // dropped and that copy is used.
    if (keep && record->data != nullptr) {
        temporary.reset();
        return record->data;
    }
    // Otherwise the temporary block is in file order; FL and FD are swapped here, so the caller
    // treats any result like a copy: host order for FL and FD, file order for the rest.
    if (HostOrderCopy(record->vr))
        dicom.CheckEndian(temporary.get(), record->length, record->vr, record->group);
    return temporary.get();
}
} // namespace

std::int64_t DICOM::ValueI(DICOMTag* record, std::uint32_t width, std::uint32_t valueIndex) {
    Trace(__LINE__, "ValueI");
    if (record == nullptr) {
        Report("ValueI: no header pointer");
        return 0;
    }
    // Width 0 is refused before the division that counts the values.
    if (width == 0) {
        Report("ValueI: invalid number of bytes passed (%d)", 0);
        return 0;
    }
    // For example length 10 and width 4 give count 2, so value 2 is refused.
    const std::uint32_t count = ByteLength(*record) / width;
    if (valueIndex >= count) {
        Report("ValueI: invalid index (%d/%d/%d)", valueIndex, width, count);
        return 0;
    }
    // Unlike ValueIAt, the caller chooses the width, and every width is read as signed: a US value
    // FF FF gives -1 here.
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        Report("ValueI: invalid number of bytes passed (%d)", width);
        return 0;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(width) * valueIndex;
    BlockPtr temporary;
    // keep is true, so a value loaded from the file is stored whole in a record that had no copy.
    const std::uint8_t* data = ValueBytes(*this, record, at + width, temporary, true);
    if (data == nullptr) {
        Report("ValueI: no data (%04X,%04X)", record->group, record->element);
        return 0;
    }
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes, data + at, width);
    const bool fileOrder = !HostOrderCopy(record->vr);
    switch (width) {
    case 1:
        return static_cast<std::int8_t>(bytes[0]);
    case 2:
        // The same exchange of a two-byte OB value as in ValueIAt, done before the order step.
        if (record->vr == VR::OB) std::swap(bytes[0], bytes[1]);
        if (fileOrder) CheckEndian(bytes, 2, record->vr, record->group);
        return ReadAs<std::int16_t>(bytes);
    case 4:
        if (fileOrder) CheckEndian(bytes, 4, record->vr, record->group);
        return ReadAs<std::int32_t>(bytes);
    default:
        if (fileOrder) CheckEndian(bytes, 8, record->vr, record->group);
        return ReadAs<std::int64_t>(bytes);
    }
}

// ---- floating-point numbers ----

float DICOM::ValueF(DICOMTag* record, std::uint32_t valueIndex) {
    Trace(__LINE__, "ValueF");
    if (record == nullptr) {
        Report("ValueF: no header pointer");
        return 0.0f;
    }
    // Any VR is read as 4-byte floats; an undefined length counts as 0 bytes, so every index is
    // refused.
    const std::uint32_t count = ByteLength(*record) / 4;
    if (valueIndex >= count) {
        Report("ValueF: invalid float-index (%d/%d)", valueIndex, count);
        return 0.0f;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(valueIndex) * 4;
    BlockPtr temporary;
    // keep is true, as in ValueI, so the whole value may be stored in the record.
    const std::uint8_t* data = ValueBytes(*this, record, at + 4, temporary, true);
    if (data == nullptr) {
        Report("ValueF: no data (%04X,%04X)", record->group, record->element);
        return 0.0f;
    }
    std::uint8_t bytes[4];
    std::memcpy(bytes, data + at, 4);
    // FL copies and FL bytes from ValueBytes are already in host order; the bytes of every other
    // VR are in the file's order and go through CheckEndian.
    if (!HostOrderCopy(record->vr)) CheckEndian(bytes, 4, record->vr, record->group);
    return ReadAs<float>(bytes);
}

float DICOM::ValueF(std::int32_t index, std::uint32_t valueIndex) {
    if (tags == nullptr || tagCount <= 0) {
        Report("ValueF: no header (0x%P, %d)", static_cast<void*>(tags), tagCount);
        return 0.0f;
    }
    // The index is checked before its record's address is taken.
    if (index < 0 || index >= tagCount) {
        Report("ValueF: invalid index (%d/%d)", index, tagCount);
        return 0.0f;
    }
    return ValueF(&tags[index], valueIndex);
}

float DICOM::ValueF(std::uint16_t group, std::uint16_t element, std::int32_t level,
                    std::uint32_t valueIndex) {
    if (tags == nullptr || tagCount <= 0) {
        Report("ValueF: no header (0x%P, %d)", static_cast<void*>(tags), tagCount);
        return 0.0f;
    }
    const std::int32_t index = FindExact(tags, tagCount, group, element, level, 0);
    // 0.0 stands both for a missing tag and for a failed read, so callers cannot tell them apart
    // by the result.
    return index >= 0 ? ValueF(&tags[index], valueIndex) : 0.0f;
}

double DICOM::ValueD(DICOMTag* record, std::uint32_t valueIndex) {
    Trace(__LINE__, "ValueD");
    if (record == nullptr) {
        Report("ValueD: no header pointer");
        return 0.0;
    }
    // Any VR is read as 8-byte doubles, with the same index and order rules as ValueF.
    const std::uint32_t count = ByteLength(*record) / 8;
    if (valueIndex >= count) {
        Report("ValueD: invalid double-index (%d/%d)", valueIndex, count);
        return 0.0;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(valueIndex) * 8;
    BlockPtr temporary;
    const std::uint8_t* data = ValueBytes(*this, record, at + 8, temporary, true);
    if (data == nullptr) {
        Report("ValueD: no data (%04X,%04X)", record->group, record->element);
        return 0.0;
    }
    std::uint8_t bytes[8];
    std::memcpy(bytes, data + at, 8);
    if (!HostOrderCopy(record->vr)) CheckEndian(bytes, 8, record->vr, record->group);
    return ReadAs<double>(bytes);
}

double DICOM::ValueD(std::uint16_t group, std::uint16_t element) {
    // Level 0 and the first value.
    return ValueD(group, element, 0, 0);
}

double DICOM::ValueD(std::uint16_t group, std::uint16_t element, std::int32_t level,
                     std::uint32_t valueIndex) {
    if (tags == nullptr || tagCount <= 0) {
        Report("ValueD: no header (0x%P, %d)", static_cast<void*>(tags), tagCount);
        return 0.0;
    }
    const std::int32_t index = FindExact(tags, tagCount, group, element, level, 0);
    return index >= 0 ? ValueD(&tags[index], valueIndex) : 0.0;
}

// ---- records and raw data ----

DICOMTag* DICOM::CopyHeader(const DICOMTag* record) {
    Trace(__LINE__, "CopyHeader");
    if (record == nullptr) {
        Report("CopyHeader, no tag pointer");
        return nullptr;
    }
    // The caller owns the new record and its copy of the value.
    auto* copy = static_cast<DICOMTag*>(AllocZeroBlock(sizeof(DICOMTag)));
    if (copy == nullptr) {
        Report("CopyHeader, cannot allocate new tag");
        return nullptr;
    }
    *copy = *record;
    copy->data = nullptr;
    if (record->data != nullptr) {
        // A record that has a copy but an undefined length is copied with length 0 and no copy of
        // its value.
        if (record->length == kUndefinedLength) {
            Report("CopyHeader, data present and size is undefined (%04X,%04X) (%d)", record->group,
                   record->element, -1);
            copy->length = 0;
        } else {
            // CopiedBytes, so a video head copy stays 16 bytes in the new record too.
            const std::uint32_t size = CopiedBytes(*record);
            copy->data = CopyBlock(record->data, size, 16);
            // A failed allocation still returns the record, with no copy of its value; readers
            // then load it from the file.
            if (copy->data == nullptr && log_ != nullptr)
                log_->Print("CopyHeader, cannot allocate new data (%04X,%04X) (%d)", record->group,
                            record->element, record->length);
        }
    }
    return copy;
}

DICOMTag* DICOM::CopyHeader(std::int32_t index) {
    if (tags == nullptr) {
        Report("CopyHeader, no tags");
        return nullptr;
    }
    if (index < 0 || index >= tagCount) {
        Report("CopyHeader, tag number invalid (%d,%d)", index, tagCount);
        return nullptr;
    }
    return CopyHeader(&tags[index]);
}

int DICOM::CompareTags(const DICOMTag* a, const DICOMTag* b) {
    // Results: 0 the same, 1 only one record exists and it holds something, 16 groups differ, 32
    // elements differ, 48 lengths differ, 64 a value could not be read, 128 the bytes differ.
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr || b == nullptr) {
        const DICOMTag* present = a != nullptr ? a : b;
        return present->data != nullptr || present->length != 0 ? 1 : 0;
    }
    if ((a->group & 0xFFFF) != (b->group & 0xFFFF)) return 16;
    if ((a->element & 0xFFFF) != (b->element & 0xFFFF)) return 32;
    // Lengths compare after rounding up to even, so 5 and 6 count as the same, as (5 + 1) & ~1 =
    // 6; an undefined length stays as it is, and 64 bits keep the +1 from wrapping.
    const auto even = [](std::uint32_t length) {
        return length == kUndefinedLength ? std::uint64_t{length}
                                          : (std::uint64_t{length} + 1) & ~std::uint64_t{1};
    };
    if (even(a->length) != even(b->length)) return 48;
    // Two empty values are equal without any loading.
    if (a->length == 0 && b->length == 0) return 0;
    // The value bytes of each record, in the same order as its copy would hold them.
    BlockPtr loadedA, loadedB;
    const auto value = [this](const DICOMTag* record, BlockPtr& loaded) -> const std::uint8_t* {
        // A record of undefined length has no bytes here, so it ends in the result 64.
        if (record->length == kUndefinedLength) return nullptr;
        // keep is false, so comparing never stores a copy in either record; FL and FD come back in
        // host order on both sides, so the two match.
        return ValueBytes(*this, const_cast<DICOMTag*>(record), record->length, loaded, false);
    };
    const auto failed = [this](const DICOMTag* record) {
        Report("CompareTags, cannot load data of tag (%04X,%04X) (%d)", record->group, record->element,
               record->length);
        return 64;
    };
    const std::uint8_t* bytesA = value(a, loadedA);
    if (bytesA == nullptr) return failed(a);
    const std::uint8_t* bytesB = value(b, loadedB);
    if (bytesB == nullptr) return failed(b);
    // Only the shorter length is compared, so values of lengths 5 and 6 compare their first 5
    // bytes and leave the pad byte out.
    const std::uint32_t common = std::min(a->length, b->length);
    if (common != 0 && std::memcmp(bytesA, bytesB, common) != 0) return 128;
    return 0;
}

std::uint8_t* DICOM::GroupData(std::uint16_t group, std::uint16_t element, std::int32_t level,
                               std::int32_t start, std::uint32_t* size) {
    // *size is set to 0 only after this check, so it stays as it was on these early returns.
    if (tags == nullptr || size == nullptr || start < 0 || start >= tagCount) return nullptr;
    *size = 0;
    const std::int32_t index = FindExact(tags, tagCount, group, element, level, start);
    if (index < 0) return nullptr;
    const DICOMTag record = tags[index];
    bool opened = false;
    if (OpenForValues(opened) == 0) {
        Report("GroupData: cannot open stream");
        return nullptr;
    }
    std::uint8_t* result = nullptr;
    // This guards both subtractions below from wrapping.
    if (record.valueOffset >= record.tagOffset && record.tagOffset <= fileSize_) {
        // A length read from the file may claim more than the file holds: read what is there.
        const std::uint64_t wanted = record.valueOffset - record.tagOffset + ByteLength(record);
        // For example tagOffset 1000, valueOffset 1008, length 100 and a file of 1050 bytes give
        // wanted 108 and count 50.
        const auto count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, fileSize_ - record.tagOffset));
        result = static_cast<std::uint8_t*>(AllocZeroBlock(std::size_t{count} + 16));
        if (result != nullptr && ReadValueBytes(record.tagOffset, result, count)) {
            *size = count;
        } else {
            ReleaseBlock(result);
            result = nullptr;
        }
    }
    if (opened) CloseStream();
    return result;
}

std::uint32_t DICOM::CopyHeader(std::uint16_t fromGroup, std::uint16_t fromElement, std::uint16_t toGroup,
                                std::uint16_t toElement, const std::uint8_t* source, std::uint32_t sourceSize,
                                std::uint8_t* target, std::uint32_t targetSize) {
    if (target == nullptr || tags == nullptr) return 0;
    // Both ends are sought at level 0, and an absent tag is replaced by the next level-0 record
    // after where it would sort, so the range may name tags the file does not have.
    std::int32_t from = FindExact(tags, tagCount, fromGroup, fromElement, 0, 0);
    if (from < 0) from = GetNextGroupNr(fromGroup, fromElement, 0, 0);
    std::int32_t to = FindExact(tags, tagCount, toGroup, toElement, 0, 0);
    if (to < 0) to = GetNextGroupNr(toGroup, toElement, 0, 0);
    // The first tag must come before the second both in the table and in the file, and an empty
    // range gives 0.
    if (from < 0 || to < 0 || from >= to || tags[to].tagOffset < tags[from].tagOffset) return 0;
    const std::uint64_t offset = tags[from].tagOffset;
    // The count must fit 32 bits.
    if (tags[to].tagOffset - offset > 0xFFFFFFFFu) return 0;
    const auto count = static_cast<std::uint32_t>(tags[to].tagOffset - offset);
    if (count > targetSize) {
        Report("CopyHeader, target too small (%l,%l)", count, targetSize);
        return 0;
    }
    // source must hold the file from offset 0, since it is indexed by the records' file offsets.
    if (source != nullptr) {
        // The sum is taken in 64 bits, so it cannot wrap.
        if (offset + count > sourceSize) {
            Report("CopyHeader, source too small (%l,%l)", offset + count, sourceSize);
            return 0;
        }
        std::memcpy(target, source + offset, count);
        return count;
    }
    bool opened = false;
    if (OpenForValues(opened) == 0) {
        Report("CopyHeader, cannot open file '%w'", fileName_.c_str());
        return 0;
    }
    std::uint32_t result = 0;
    // Reading into a block of its own leaves target unchanged when the read fails.
    BlockPtr block(AllocBlock(count));
    if (!block) {
        Report("CopyHeader, cannot allocate %d bytes", count);
    } else if (ReadValueBytes(offset, block.get(), count)) {
        std::memcpy(target, block.get(), count);
        result = count;
    }
    if (opened) CloseStream();
    return result;
}

// ---- the list of a partial parse ----

int DICOM::AddToParseList(std::uint16_t group, std::uint16_t element) {
    // A negative count is taken as an empty list.
    const std::int32_t count = std::max(parseListCount, 0);
    // The list grows by one entry on each call.
    void* grown = ResizeBlock(parseList, (static_cast<std::size_t>(count) + 1) * sizeof(DICOMTag));
    if (grown == nullptr) {
        Report("AddToParseList, Cannot allocate parse list");
        // On a failed allocation the whole list is freed, not just the new entry lost.
        FreeParseList();
        return 0;
    }
    parseList = static_cast<DICOMTag*>(grown);
    // Every other field of the entry is cleared, data included.
    parseList[count] = DICOMTag{};
    parseList[count].group = group;
    parseList[count].element = element;
    parseListCount = count + 1;
    return 1;
}

DICOMTag* DICOM::GetHeaderFromParseList(std::uint16_t group, std::uint16_t element) const {
    if (parseList == nullptr) return nullptr;
    for (std::int32_t i = 0; i < parseListCount; ++i) {
        // For example, seeking (0010,0020) stops at the first entry of group 0018; within the same
        // group the scan goes on, since only groups are compared here.
        if ((parseList[i].group & 0xFFFF) > group) return nullptr; // the list is in ascending tag order
        if (SameTag(parseList[i], group, element)) return &parseList[i];
    }
    return nullptr;
}

std::uint8_t* DICOM::GetDataFromParseList(std::uint16_t group, std::uint16_t element) const {
    const DICOMTag* entry = GetHeaderFromParseList(group, element);
    // nullptr both when the tag is not listed and when its entry holds no data.
    return entry != nullptr ? entry->data : nullptr;
}
