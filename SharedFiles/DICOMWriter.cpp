// The element writer: elements, items, whole table records and new file meta information, encoded in the
// object's transfer syntax.
#include "DICOM.h"
#include "DICOMBytes.h"

#include "DICOMDataDictionary.h"
#include "DICOMValueView.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cstring>

namespace {

// Bytes of the longest element header, and of the local block of the small stream forms.
constexpr std::int64_t kHeaderBytes = 12;

// The stream forms: encode into a block of the needed size with the block form, then write the block.
// operation names the caller in the report when the block cannot be had.
template <typename Encode>
int WriteThroughBlock(DICOM& dicom, LogFile* log, const char* operation, std::int64_t needed,
                      FileStream* stream, Encode encode) {
    // The block is owned by BlockPtr and freed on every return; needed is only an upper bound, so
    // just the offset bytes that encode really produced are written.
    BlockPtr block(AllocBlock(static_cast<std::size_t>(needed)));
    if (!block) {
        Report(log, "%s, cannot allocate buffer (%l)", operation, needed);
        return 0;
    }
    std::int64_t offset = 0;
    if (encode(block.get(), &offset) == 0) return 0;
    return dicom.WriteBuffer(block.get(), offset, stream);
}
// Room for what WriteGroupI and WriteItem put on the stack: at most a 12-byte header with an
// 8-byte value, or an 8-byte item header.
constexpr std::int64_t kLocalBlock = 256;

// For 0x1234, little endian gives 34 12 and big endian gives 12 34.
void Put16(std::uint8_t* p, std::uint32_t value, bool big) {
    p[big ? 1 : 0] = static_cast<std::uint8_t>(value);
    p[big ? 0 : 1] = static_cast<std::uint8_t>(value >> 8);
}

// Byte i holds bits 8i to 8i+7, and big endian mirrors the index: 0x11223344 becomes 44 33 22 11
// little and 11 22 33 44 big.
void Put32(std::uint8_t* p, std::uint32_t value, bool big) {
    for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Most characters of one value of a text VR; 0 for VRs without a limit.
std::int64_t MaxValueCharacters(std::int32_t vr) {
    // A VR that FindVR does not know gets 0, so no size limit is kept for it.
    const VRFacts* facts = FindVR(vr);
    return facts != nullptr ? facts->maxCharacters : 0;
}

// The byte that makes an odd-length value even: zero for OB and UI, a blank for the rest.
std::uint8_t PadByte(std::int32_t vr) {
    const VRFacts* facts = FindVR(vr);
    return facts != nullptr ? facts->padByte : ' ';
}

// Letter 0 is the low byte of vr and letter 1 the next byte up.
char VRLetter(std::int32_t vr, int which) {
    return static_cast<char>((vr >> (which * 8)) & 0xFF);
}

} // namespace

// Returns 1 only when the stream's Write returns 1; every other outcome gives 0, reported only
// when log_ is set.
int DICOM::WriteBuffer(const void* data, std::int64_t size, FileStream* stream) {
    if (data == nullptr) {
        Report("WriteBuffer, no buffer");
        return 0;
    }
    if (size < 1) {
        Report("WriteBuffer, size is %l", size);
        return 0;
    }
    if (stream == nullptr) {
        Report("WriteBuffer, no stream");
        return 0;
    }
    // Taken before writing, so a short write can be measured by the change in position.
    const std::int64_t before = stream->Position();
    if (stream->Write(data, size) == 1) return 1;
    if (log_ != nullptr) {
        const std::int64_t after = stream->Position();
        // A negative start or a position that went backwards cannot measure anything, so the
        // failure is reported as an exception and not as a byte count.
        if (before < 0 || after < before) {
            log_->Print("WriteBuffer, exception writing to stream");
        } else {
            log_->Print("WriteBuffer, written %l bytes, expected %l", after - before, size);
        }
        log_->PrintText(stream->ErrorMessage());
    }
    return 0;
}

// Writes only the element header, never value bytes: 8 bytes, or 12 for an explicit long-length
// VR. The caller must leave that much room at block + *offset, since nothing here checks it;
// *offset moves past the header on success.
int DICOM::WriteGroup(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::uint32_t length,
                      std::uint8_t* block, std::int64_t* offset) {
    Trace(__LINE__, "WriteGroup");
    if (block == nullptr) {
        Report("WriteGroup, no buffer");
        return 0;
    }
    if (offset == nullptr) {
        Report("WriteGroup, no offset");
        return 0;
    }
    const bool big = NeedsSwap(group);
    // Group 2 always gets an explicit header, whatever syntax_ says.
    const bool explicitHeader = group == 2 || syntax_ != ImplicitLittleEndian;
    // An explicit header needs real VR letters: a VR nobody knew is written as UN, whose layout it shares.
    if (explicitHeader && IsUnknownVR(vr)) vr = VR::UN;
    const bool longLength = IsLongLengthVR(vr);
    // For example, a length of 70,000 with a VR that has a 2-byte length is refused, while a
    // long-length VR takes it in its 32-bit field.
    if (explicitHeader && !longLength && length > 0xFFFF) {
        // The 16-bit length field cannot hold it; writing it cut would corrupt everything after it.
        Report("WriteGroup, length %u of (%04X,%04X) does not fit VR %c%c", length, group, element,
               VRLetter(vr, 0), VRLetter(vr, 1));
        return 0;
    }
    std::uint8_t* p = block + *offset;
    Put16(p, group, big);
    Put16(p + 2, element, big);
    std::int64_t written = 4;
    if (explicitHeader) {
        p[4] = static_cast<std::uint8_t>(VRLetter(vr, 0));
        p[5] = static_cast<std::uint8_t>(VRLetter(vr, 1));
        // Long form: two reserved zero bytes at 6 and 7, then a 32-bit length at 8, for 12 bytes
        // in all.
        if (longLength) {
            p[6] = p[7] = 0;
            Put32(p + 8, length, big);
            written = 12;
        } else {
            Put16(p + 6, length, big);
            written = 8;
        }
    } else {
        // Implicit form: no VR letters, and the 32-bit length is always little endian.
        Put32(p + 4, length, false);
        written = 8;
    }
    *offset += written;
    return 1;
}

// The buffer form of WriteGroupData; padByte ends a value of odd length.
static int WriteValue(DICOM& dicom, LogFile* log, std::uint16_t group, std::uint16_t element, std::int32_t vr,
                      const void* data, std::uint32_t size, std::uint8_t* block, std::int64_t* offset,
                      int copySequence, std::uint8_t padByte) {
    // Null block or offset gives 0 without a report.
    if (block == nullptr || offset == nullptr) return 0;
    bool pad = false;
    // A missing value writes an empty element, except for SQ, whose length (undefined, for
    // example) stays as given.
    if (vr != VR::SQ && data == nullptr) {
        size = 0;
    } else if ((size & 1) != 0 && size != kUndefinedLength) {
        ++size;
        pad = true;
    }
    // When the size was cut, padding is dropped and size bytes are taken straight from data.
    if (dicom.CheckWriteStringSize(&size, group, element, vr) == 0) {
        Report(log, "WriteGroupData, size of (%04X,%04X) changed", group, element);
        pad = false;
    }
    if (dicom.WriteGroup(group, element, vr, size, block, offset) == 0) return 0;
    // An undefined length has no value bytes to copy; the content follows as separate records.
    if (data == nullptr || (vr == VR::SQ && copySequence == 0) || size == kUndefinedLength) return 1;
    std::uint8_t* target = block + *offset;
    if (pad) {
        std::memcpy(target, data, size - 1);
        target[size - 1] = padByte;
    } else {
        std::memcpy(target, data, size);
    }
    *offset += size;
    return 1;
}

int DICOM::WriteGroupData(std::uint16_t group, std::uint16_t element, std::int32_t vr, const void* data,
                          std::uint32_t size, std::uint8_t* block, std::int64_t* offset, int copySequence) {
    Trace(__LINE__, "WriteGroupData");
    // Passes 0 as pad byte, so an odd binary value ends in a zero byte.
    return WriteValue(*this, log_, group, element, vr, data, size, block, offset, copySequence, 0);
}

// Bytes an element takes when written with this value: the header and, when copied, the padded value.
static std::int64_t EncodedSize(std::int32_t vr, const void* data, std::uint32_t size, int copySequence) {
    // An upper bound: 12 covers any header form and the extra 1 covers a pad byte that may be
    // added.
    if (data == nullptr || size == kUndefinedLength || (vr == VR::SQ && copySequence == 0))
        return kHeaderBytes;
    return kHeaderBytes + static_cast<std::int64_t>(size) + 1;
}

int DICOM::WriteGroupData(std::uint16_t group, std::uint16_t element, std::int32_t vr, const void* data,
                          std::uint32_t size, FileStream* stream) {
    Trace(__LINE__, "WriteGroupData");
    if (stream == nullptr) {
        Report("WriteGroupData, no stream");
        return 0;
    }
    // The stream form never copies sequence content (copySequence 0).
    return WriteThroughBlock(*this, log_, "WriteGroupData", EncodedSize(vr, data, size, 0), stream,
                             [&](std::uint8_t* block, std::int64_t* offset) {
                                 return WriteValue(*this, log_, group, element, vr, data, size, block, offset,
                                                   0, 0);
                             });
}

// Returns 1 when *size may stay; returns 0 after cutting *size to the VR's limit, or when size is
// null.
int DICOM::CheckWriteStringSize(std::uint32_t* size, std::uint16_t group, std::uint16_t element,
                                std::int32_t vr) {
    Trace(__LINE__, "CheckWriteStringSize");
    if (size == nullptr) {
        Report("CheckWriteStringSize, no size pointer");
        return 0;
    }
    // Without a dictionary or an entry for the tag, one value is allowed.
    std::int64_t valueCount = 1;
    if (dictionary_ != nullptr) {
        if (const DictionaryEntry* entry = dictionary_->FindEntry(group, element); entry != nullptr) {
            valueCount = entry->VMMax;
            if (valueCount < 0) return 1; // no upper bound on the number of values
            if (valueCount == 0) {
                Report("CheckWriteStringSize, max VM is incorrect: %d (%04X,%04X)", 0, entry->Group,
                       entry->Element);
                valueCount = 1;
            }
        }
    }
    const std::int64_t characters = MaxValueCharacters(vr);
    // Each value may take characters bytes plus one separator between values: with 64 characters
    // and 2 values, 2 * 65 - 1 = 129.
    std::int64_t limit = characters > 0 ? valueCount * (characters + 1) - 1 : 0;
    // Rounded up to even, so 129 becomes 130, matching the padded size a value would have.
    limit += limit & 1;
    // A limit of 0 means the VR has no character maximum, so any size passes.
    if (limit <= 0 || *size <= limit) return 1;
    const std::uint32_t old = *size;
    *size = static_cast<std::uint32_t>(limit);
    Report(" Size of VR %c%c incorrect. Changed %d to %d. (%04X,%04X - %d)", VRLetter(vr, 0), VRLetter(vr, 1),
           old, *size, group, element, valueCount);
    return 0;
}

int DICOM::WriteGroupI(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::int64_t value,
                       std::int32_t size, std::uint8_t* block, std::int64_t* offset) {
    Trace(__LINE__, "WriteGroupI");
    if (block == nullptr) {
        Report("WriteGroupI, no buffer");
        return 0;
    }
    if (offset == nullptr) {
        Report("WriteGroupI, no offset");
        return 0;
    }
    // Odd sizes give 0 without a report.
    if ((size & 1) != 0) return 0;
    if (size != 2 && size != 4 && size != 8) {
        Report("WriteGroupI, invalid size %d", size);
        return 0;
    }
    std::uint8_t bytes[8];
    const auto bits = static_cast<std::uint64_t>(value);
    // Bytes are laid out least significant first: value 0x0102 with size 2 gives 02 01, then
    // CheckEndian gets them with the VR and group.
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    CheckEndian(bytes, static_cast<std::uint32_t>(size), vr, group);
    // Even sizes are never padded, so the zero pad byte of WriteGroupData never applies here.
    return WriteGroupData(group, element, vr, bytes, static_cast<std::uint32_t>(size), block, offset, 0);
}

int DICOM::WriteGroupI(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::int64_t value,
                       std::int32_t size, FileStream* stream) {
    Trace(__LINE__, "WriteGroupI");
    if (stream == nullptr) {
        Report("WriteGroupI, no stream");
        return 0;
    }
    // 256 bytes hold the largest result of 12 header bytes plus 8 value bytes.
    std::uint8_t block[kLocalBlock];
    std::int64_t offset = 0;
    if (WriteGroupI(group, element, vr, value, size, block, &offset) == 0) return 0;
    return WriteBuffer(block, offset, stream);
}

// Copies length bytes of text, which need not end in a zero; an odd length is padded with the VR's
// pad byte.
int DICOM::WriteGroupS(std::uint16_t group, std::uint16_t element, std::int32_t vr, const char* text,
                       std::uint32_t length, std::uint8_t* block, std::int64_t* offset) {
    Trace(__LINE__, "WriteGroupS");
    if (block == nullptr) {
        Report("WriteGroupS, no buffer");
        return 0;
    }
    if (offset == nullptr) {
        Report("WriteGroupS, no offset");
        return 0;
    }
    return WriteValue(*this, log_, group, element, vr, text, length, block, offset, 0, PadByte(vr));
}

int DICOM::WriteGroupS(std::uint16_t group, std::uint16_t element, std::int32_t vr, const char* text,
                       std::uint32_t length, FileStream* stream) {
    Trace(__LINE__, "WriteGroupS");
    if (stream == nullptr) {
        Report("WriteGroupS, no stream");
        return 0;
    }
    // The block is sized from the byte length; a cut made by CheckWriteStringSize only makes the
    // result shorter.
    return WriteThroughBlock(*this, log_, "WriteGroupS", EncodedSize(vr, text, length, 0), stream,
                             [&](std::uint8_t* block, std::int64_t* offset) {
                                 return WriteGroupS(group, element, vr, text, length, block, offset);
                             });
}

int DICOM::WriteGroupS(std::uint16_t group, std::uint16_t element, std::int32_t vr,
                       const std::u16string& text, std::uint8_t* block, std::int64_t* offset) {
    // The element length is the narrow byte count, not the number of UTF-16 characters.
    const std::string narrow = NarrowText(text);
    return WriteGroupS(group, element, vr, narrow.data(), static_cast<std::uint32_t>(narrow.size()), block,
                       offset);
}

int DICOM::WriteGroupS(std::uint16_t group, std::uint16_t element, std::int32_t vr,
                       const std::u16string& text, FileStream* stream) {
    const std::string narrow = NarrowText(text);
    return WriteGroupS(group, element, vr, narrow.data(), static_cast<std::uint32_t>(narrow.size()), stream);
}

// Writes an 8-byte item or delimiter header (tag, then 32-bit length) with no VR, whatever the
// syntax.
int DICOM::WriteItem(std::uint32_t tag, std::uint32_t length, std::uint8_t* block, std::int64_t* offset) {
    Trace(__LINE__, "WriteItem");
    if (block == nullptr) {
        Report("WriteItem, no buffer");
        return 0;
    }
    if (offset == nullptr) {
        Report("WriteItem, no offset");
        return 0;
    }
    // The tag holds the group in its low 16 bits and the element in its high 16: 0xE000FFFE is
    // group FFFE, element E000.
    std::uint32_t group = tag & 0xFFFF;
    std::uint32_t element = tag >> 16;
    // Read in the other byte order that tag shows group FEFF and element 00E0; swapping the
    // element gives back E000.
    if (group == 0xFEFF) {
        // The code of a tag read in the other byte order: the same item or delimiter.
        group = 0xFFFE;
        element = Swap16(element);
    }
    // Item tags and lengths follow the data set's byte order, as every other tag does.
    const bool big = syntax_ == ExplicitBigEndian;
    std::uint8_t* p = block + *offset;
    Put16(p, group, big);
    Put16(p + 2, element, big);
    // The length goes out as given, so kUndefinedLength marks an item of undefined length.
    Put32(p + 4, length, big);
    *offset += 8;
    return 1;
}

int DICOM::WriteItem(std::uint32_t tag, std::uint32_t length, FileStream* stream) {
    Trace(__LINE__, "WriteItem");
    if (stream == nullptr) {
        Report("WriteItem, no stream");
        return 0;
    }
    std::uint8_t block[kLocalBlock];
    std::int64_t offset = 0;
    if (WriteItem(tag, length, block, &offset) == 0) return 0;
    return WriteBuffer(block, offset, stream);
}

// Writes one parsed record, fetching its value when it is not in memory and restoring file byte
// order when needed, into the caller's block.
int DICOM::WriteTag(DICOMTag* record, std::uint8_t* block, std::int64_t* offset) {
    Trace(__LINE__, "WriteTag");
    if (record == nullptr) {
        Report("WriteTag, no tag");
        return 0;
    }
    if (block == nullptr) {
        Report("WriteTag, no buffer");
        return 0;
    }
    if (offset == nullptr) {
        Report("WriteTag, no offset");
        return 0;
    }
    const auto group = static_cast<std::uint16_t>(record->group);
    const auto element = static_cast<std::uint16_t>(record->element);
    // Fills an unknown VR from the dictionary and keeps it in the record; a dictionary answer of 0
    // leaves the VR as it was.
    if (IsUnknownVR(record->vr) && dictionary_ != nullptr) {
        const std::int32_t vr = dictionary_->GetVR(group, element);
        if (vr != 0) record->vr = vr;
    }
    const std::int32_t vr = record->vr;
    // A value parsed as a sequence (an undefined-length value holding items) is written as one: its header
    // with its length, the items following as records of their own.
    const bool sequence = vr == VR::SQ || record->altVR == VR::SQ;
    const std::uint32_t length = record->length;
    const std::uint8_t* value = record->data;
    BlockPtr loaded;
    // The value is read from the source at valueOffset only when there is something to read: not
    // for empty, undefined-length or sequence values.
    if (value == nullptr && length != 0 && length != kUndefinedLength && !sequence) {
        loaded.reset(LoadData(record->valueOffset, length));
        if (!loaded) {
            // Writing it empty would lose the value without anyone noticing.
            Report("WriteTag, cannot load the value of (%04X,%04X)", group, element);
            return 0;
        }
        value = loaded.get();
    } else if (value != nullptr && HostOrderCopy(vr) && NeedsSwap(group) && length != kUndefinedLength) {
        // Parsed float values are kept in the machine's byte order: back into the file's order.
        loaded.reset(AllocBlock(length));
        if (!loaded) {
            Report("WriteTag, cannot allocate buffer (%l)", std::int64_t{length});
            return 0;
        }
        // Swapped in a copy, so the record keeps its host-order data for later use.
        std::memcpy(loaded.get(), value, length);
        CheckEndian(loaded.get(), length, vr, group);
        value = loaded.get();
    }
    // A sequence writes its header with the record's own length; its items are written as records
    // after it.
    if (sequence) return WriteGroup(group, element, vr, length, block, offset);
    return WriteValue(*this, log_, group, element, vr, value, length, block, offset, 0, PadByte(vr));
}

int DICOM::WriteTag(DICOMTag* record, FileStream* stream) {
    Trace(__LINE__, "WriteTag");
    if (record == nullptr) {
        Report("WriteTag, no tag");
        return 0;
    }
    if (stream == nullptr) {
        Report("WriteTag, no stream");
        return 0;
    }
    // Item and delimiter records take the 8-byte item form with no VR.
    if (const std::uint32_t code = GetDelimiterTag(record->group, record->element); code != 0)
        return WriteItem(code, record->length, stream);
    // A value of 100 bytes needs at most 12 + 100 + 1 = 113; an undefined length needs only the
    // header.
    const std::int64_t needed =
        record->length == kUndefinedLength ? kHeaderBytes : kHeaderBytes + std::int64_t{record->length} + 1;
    return WriteThroughBlock(
        *this, log_, "WriteTag", needed, stream,
        [&](std::uint8_t* block, std::int64_t* offset) { return WriteTag(record, block, offset); });
}

// Builds the preamble and file meta group in a new block that the caller owns afterwards, and
// stores its used size in *size.
std::uint8_t* DICOM::WriteNewMeta(std::int64_t* size, const std::u16string& sopClassUID,
                                  const std::u16string& sopInstanceUID,
                                  const std::u16string& transferSyntaxUID,
                                  const std::u16string& implementationClassUID,
                                  const std::u16string& implementationVersionName) {
    Trace(__LINE__, "WriteNewMeta");
    // Records the message in lastMessage, reports it and sets *size to 0 before giving nullptr.
    const auto fail = [&](const char16_t* message) -> std::uint8_t* {
        lastMessage = message;
        Report("WriteNewMeta, %w", lastMessage.c_str());
        if (size != nullptr) *size = 0;
        return nullptr;
    };
    // Only these three UIDs are required; the implementation texts may be empty.
    if (sopClassUID.empty()) return fail(u"no SOP class UID");
    if (sopInstanceUID.empty()) return fail(u"no SOP Instance UID");
    if (transferSyntaxUID.empty()) return fail(u"no Transfer Syntax UID");
    // The texts are cut to their VR's maximum, which leaves them far below 4,096 bytes; a dictionary that
    // allows several values per element could let them grow, so the block grows with them.
    std::size_t blockSize = 132 + 12 + 10;
    for (const std::u16string* text : {&sopClassUID, &sopInstanceUID, &transferSyntaxUID,
                                       &implementationClassUID, &implementationVersionName})
        blockSize += kHeaderBytes + NarrowText(*text).size() + 1;
    // Zero-filled, so the 128 bytes before the "DICM" marker are zero; the block is never smaller
    // than 4,096 bytes.
    BlockPtr block(AllocZeroBlock(std::max<std::size_t>(blockSize, 4096)));
    if (!block) return fail(u"cannot allocate buffer");
    std::uint8_t* p = block.get();
    std::memcpy(p + 128, "DICM", 4);
    std::int64_t offset = 132;
    const std::uint8_t version[2] = {0, 1};
    // The group length is written as 0 first and patched once every later element is in place.
    WriteGroupI(0x0002, 0x0000, VR::UL, 0, 4, p, &offset);
    WriteGroupData(0x0002, 0x0001, VR::OB, version, 2, p, &offset, 0);
    WriteGroupS(0x0002, 0x0002, VR::UI, sopClassUID, p, &offset);
    WriteGroupS(0x0002, 0x0003, VR::UI, sopInstanceUID, p, &offset);
    WriteGroupS(0x0002, 0x0010, VR::UI, transferSyntaxUID, p, &offset);
    WriteGroupS(0x0002, 0x0012, VR::UI, implementationClassUID, p, &offset);
    WriteGroupS(0x0002, 0x0013, VR::SH, implementationVersionName, p, &offset);
    // The value of (0002,0000) starts at 132 + 8 = 140, after its header; the length counts the
    // bytes after that 4-byte value, from 144 up to offset.
    Put32(p + 140, static_cast<std::uint32_t>(offset - 144), false);
    if (size != nullptr) *size = offset;
    // Ownership passes to the caller, who must free the block.
    return static_cast<std::uint8_t*>(block.release());
}
