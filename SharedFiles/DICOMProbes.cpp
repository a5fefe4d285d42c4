// File identification and probes: is a file DICOM at all, is there pixel data, where does each frame start,
// and the video that ViewPoint systems store after the pixel data.
#include "DICOM.h"
#include "DICOMBytes.h"

#include "DICOMDataDictionary.h"
#include "FileServices.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
constexpr std::size_t kProbeBytes = 2048;
constexpr std::size_t kMinimumFileBytes = 132;

constexpr std::uint32_t kItemTag = 0xE000FFFEu, kItemTagSwapped = 0x00E0FEFFu;
constexpr std::uint32_t kItemEndTag = 0xE00DFFFEu, kItemEndTagSwapped = 0x0DE0FEFFu;
constexpr std::uint32_t kSequenceEndTag = 0xE0DDFFFEu, kSequenceEndTagSwapped = 0xDDE0FEFFu;

// The first bytes of a file, at most kProbeBytes of them. opened is false when the file cannot be opened or
// is too small to be DICOM; a failing read gives no bytes. fileSize, when given, receives the file's size.
// Reports go to log when one is given.
std::vector<std::uint8_t> ReadFileStart(const std::u16string& name, LogFile* log, bool& opened,
                                        FileStream& stream, std::int64_t* fileSize = nullptr) {
    opened = false;
    if (stream.OpenRead(LongPathIfNeeded(name)) == 0) {
        ReportWithError(log, stream.ErrorMessage(), "IsDICOM: exception opening file '%w'", name.c_str());
        return {};
    }
    const std::int64_t size = stream.Size();
    if (fileSize != nullptr) *fileSize = size;
    if (size < static_cast<std::int64_t>(kMinimumFileBytes)) return {};
    opened = true;
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(kProbeBytes, static_cast<std::size_t>(size)));
    const std::int64_t got = stream.Read(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    if (got < 0) {
        ReportWithError(log, stream.ErrorMessage(), "IsDICOM: exception reading file '%w'", name.c_str());
        return {};
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

// The start of an element as a syntax reads it: tag, VR (0 in implicit VR) and length, and the bytes its
// header takes.
struct ElementStart {
    std::uint16_t group = 0, element = 0;
    std::int32_t vr = 0;
    std::uint32_t length = 0;
    std::size_t headerBytes = 0;

    std::uint32_t Key() const { return (std::uint32_t{group} << 16) | element; }
};

std::uint16_t Read16In(const std::uint8_t* p, bool big) {
    return big ? static_cast<std::uint16_t>((p[0] << 8) | p[1]) : Read16(p);
}

std::uint32_t Read32In(const std::uint8_t* p, bool big) {
    return big ? (std::uint32_t{Read16In(p, true)} << 16) | Read16In(p + 2, true) : Read32(p);
}

// The tag at bytes (4 of them at least) in the byte order of syntax.
ElementStart ReadTagIn(const std::uint8_t* bytes, std::int32_t syntax) {
    const bool big = syntax == ExplicitBigEndian;
    ElementStart start;
    start.group = Read16In(bytes, big);
    start.element = Read16In(bytes + 2, big);
    return start;
}

// The element header at bytes as syntax reads it (PS3.5 7.1); false when the bytes end inside it, or in
// explicit VR when no VR letters follow the tag or the reserved bytes of a long length are not zero.
bool ReadElementStart(const std::uint8_t* bytes, std::size_t size, std::int32_t syntax, ElementStart& out) {
    if (size < 8) return false;
    const bool big = syntax == ExplicitBigEndian;
    out = ReadTagIn(bytes, syntax);
    if (syntax == ImplicitLittleEndian) {
        out.length = Read32(bytes + 4);
        out.headerBytes = 8;
        return true;
    }
    out.vr = Read16(bytes + 4);
    if (!DICOM::IsVRLetters(out.vr)) return false;
    if (!DICOM::IsLongLengthVR(out.vr)) {
        out.length = Read16In(bytes + 6, big);
        out.headerBytes = 8;
        return true;
    }
    if (size < 12 || bytes[6] != 0 || bytes[7] != 0) return false;
    out.length = Read32In(bytes + 8, big);
    out.headerBytes = 12;
    return true;
}

bool IsItemOrSequenceEnd(std::uint32_t code) {
    return code == kItemTag || code == kItemTagSwapped || code == kSequenceEndTag ||
           code == kSequenceEndTagSwapped;
}

} // namespace

bool IsPlausibleElement(const std::uint8_t* bytes, std::size_t size, std::int32_t syntax,
                        std::uint64_t bytesToEnd) {
    ElementStart first;
    if (bytes == nullptr || !ReadElementStart(bytes, size, syntax, first) || first.group == 0xFFFE)
        return false;
    if (first.length == kUndefinedLength) {
        // Only a sequence, or a value of items, has an undefined length: an item (or the end of an empty
        // sequence) follows its header.
        const VRFacts* facts = FindVR(first.vr);
        if (syntax != ImplicitLittleEndian && (facts == nullptr || !facts->undefinedLength)) return false;
        return size < first.headerBytes + 4 || IsItemOrSequenceEnd(Read32(bytes + first.headerBytes));
    }
    const std::uint64_t end = first.headerBytes + std::uint64_t{first.length};
    if (end > bytesToEnd) return false; // the value runs past the end of the file
    if (end == bytesToEnd || size < end + 4) return true;
    // The next element follows in ascending tag order (or is an item or delimiter), with its VR letters in
    // explicit VR.
    const ElementStart next = ReadTagIn(bytes + end, syntax);
    if (next.group == 0xFFFE) return true;
    if (next.Key() <= first.Key()) return false;
    return syntax == ImplicitLittleEndian || size < end + 6 || DICOM::IsVRLetters(Read16(bytes + end + 4));
}

std::int32_t RawDataSetSyntax(const std::uint8_t* buffer, std::size_t size, std::uint64_t fileSize) {
    if (buffer == nullptr) return -1;
    for (const std::int32_t syntax : {ExplicitLittleEndian, ExplicitBigEndian, ImplicitLittleEndian}) {
        ElementStart first;
        if (ReadElementStart(buffer, size, syntax, first) && first.group == 0x0008 &&
            IsPlausibleElement(buffer, size, syntax, fileSize))
            return syntax;
    }
    return -1;
}

std::int64_t TextToInteger(std::u16string_view text) {
    text = TrimmedText(text);
    bool negative = false;
    if (!text.empty() && (text[0] == u'-' || text[0] == u'+')) {
        negative = text[0] == u'-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    std::int64_t value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') return 0;
        value = value * 10 + (c - u'0');
        if (value > INT32_MAX) return 0;
    }
    return negative ? -value : value;
}

// ---- recognising files ----

int HasDICMMarker(const std::uint8_t* buffer, std::size_t size) {
    return buffer != nullptr && size >= kMinimumFileBytes && std::memcmp(buffer + 128, "DICM", 4) == 0 ? 1
                                                                                                       : 0;
}

int CheckExplicitStart(const std::uint8_t* buffer, std::size_t size) {
    if (buffer == nullptr || size < 6) return 0;
    const DICOMDataDictionary* dictionary = GetDICOMDictionary();
    if (dictionary == nullptr) return 0;
    const std::uint16_t group = Read16(buffer), element = Read16(buffer + 2), vr = Read16(buffer + 4);
    if (group == 2 && element <= 1 && vr == dictionary->GetVR(group, element)) return 1;
    if (group == 8 && element <= 0x16 && vr == dictionary->GetVR(group, element)) return 1;
    return 0;
}

int CheckDICOMFileType(const std::uint8_t* buffer, std::size_t size, LogFile* log) {
    if (buffer == nullptr) {
        Report(log, "CheckDICOMFileType: no data");
        return 0;
    }
    if (size < kMinimumFileBytes) {
        Report(log, "CheckDICOMFileType: file too small");
        return 0;
    }
    return HasDICMMarker(buffer, size) != 0 || CheckExplicitStart(buffer, size) != 0 ? 1 : 0;
}

namespace {
// The raw rule on the first size bytes of a file of fileSize bytes: a start with (0008,0000), (0008,0008) or
// (0008,0016), or a plausible element of group 0008 in any syntax.
int IsRawStart(const std::uint8_t* buffer, std::size_t size, std::uint64_t fileSize) {
    if (buffer == nullptr || size < 4) return 0;
    const std::uint16_t element = Read16(buffer + 2);
    if (Read16(buffer) == 8 && (element == 0 || element == 8 || element == 0x16)) return 1;
    return RawDataSetSyntax(buffer, size, fileSize) >= 0 ? 1 : 0;
}
} // namespace

int IsRawDICOM(const std::uint8_t* buffer, std::size_t size) {
    return IsRawStart(buffer, size, size);
}

int IsDICOM(const std::u16string& name, LogFile* log) {
    std::unique_ptr<FileStream> unused;
    return IsDICOM(name, log, unused);
}

int IsDICOM(const std::u16string& name, LogFile* log, std::unique_ptr<FileStream>& opened) {
    opened.reset();
    if (name.empty()) {
        Report(log, "Filesize of DICOM file '%w' is 0", name.c_str());
        return 0;
    }
    if (FileExists(name) == 0) {
        Report(log, "DICOM file '%w' does not exist and/or cannot be accessed", name.c_str());
        return 0;
    }
    bool read;
    auto stream = std::make_unique<FileStream>();
    const std::vector<std::uint8_t> bytes = ReadFileStart(name, log, read, *stream);
    if (!read) return 0;
    if (bytes.size() < kMinimumFileBytes) {
        Report(log, "CheckDICOMFileType: file too small");
        return 0;
    }
    const int dicom = CheckDICOMFileType(bytes.data(), bytes.size(), log);
    if (dicom != 0 && stream->Seek(0) == 0) opened = std::move(stream);
    return dicom;
}

int IsDICOM(const std::string& name) {
    return IsDICOM(TextFromUtf8(name), nullptr);
}

int IsRawDICOM(const std::u16string& name) {
    if (name.empty()) return 0;
    bool read;
    FileStream stream;
    std::int64_t size = 0;
    const std::vector<std::uint8_t> bytes = ReadFileStart(name, nullptr, read, stream, &size);
    return read ? IsRawStart(bytes.data(), bytes.size(), static_cast<std::uint64_t>(size)) : 0;
}

// A file without preamble and meta group whose first bytes are a plausible element of group 0008 is a raw
// data set, read in the syntax its first element shows: one in implicit VR is a raw file (kind 2), one in
// explicit VR a file that starts with an explicit element (kind 1). Only the bytes IsRawDICOM sees decide,
// so that the two agree.
int DICOM::CheckRawDataSet() {
    const std::int32_t syntax =
        RawDataSetSyntax(buffer_, std::min<std::size_t>(windowBytes, kProbeBytes), fileSize_);
    if (syntax < 0) return 0;
    fileKind = syntax == ImplicitLittleEndian ? 2 : 1;
    SetTransferSyntax(syntax == ImplicitLittleEndian ? u"1.2.840.10008.1.2"
                      : syntax == ExplicitBigEndian  ? u"1.2.840.10008.1.2.2"
                                                     : u"1.2.840.10008.1.2.1");
    return 1;
}

int IsRawDICOM(const std::string& name) {
    return IsRawDICOM(TextFromUtf8(name));
}

// ---- probes of the element table ----

int DICOM::HasPixelData(std::int32_t level) const {
    if (tags == nullptr) return 0;
    for (std::int32_t i = 0; i < tagCount; ++i) {
        const DICOMTag& record = tags[i];
        if ((record.group & 0xFFFF) != 0x7FE0) continue;
        const std::uint32_t element = record.element & 0xFFFF;
        if (element == 0x0008 || element == 0x0009 || element == 0x0010)
            return level < 0 || level == record.level ? 1 : 0;
    }
    return 0;
}

int DICOM::IsItem(const DICOMTag* record, std::int32_t level) {
    if (record == nullptr) return 0;
    const std::uint32_t code = GetDelimiterTag(record->group, record->element);
    return (code == kItemTag || code == kItemTagSwapped) && (level < 0 || level == record->level) ? 1 : 0;
}

int DICOM::IsItemDelimiter(const DICOMTag* record, std::int32_t level) {
    if (record == nullptr) return 0;
    const std::uint32_t code = GetDelimiterTag(record->group, record->element);
    return (code == kItemEndTag || code == kItemEndTagSwapped) && (level < 0 || level == record->level) ? 1
                                                                                                        : 0;
}

std::int32_t* DICOM::LoadImagesOffsets(std::int32_t* count) {
    Trace(__LINE__, "LoadImagesOffsets");
    if (count == nullptr) return nullptr;
    *count = 0;
    if (frames == 0) frames = static_cast<std::int32_t>(TextToInteger(ValueW(0x0028, 0x0008)));
    if (frames < 1) return nullptr;
    // Every frame takes at least one byte of the file: a larger count is damage, not a reason to allocate.
    if (static_cast<std::uint32_t>(frames) > fileSize_) {
        Report("LoadImagesOffsets: %d frames cannot fit in %l bytes", frames, fileSize_);
        return nullptr;
    }
    const std::size_t entries = static_cast<std::size_t>(frames) + 1;
    BlockPtr block(AllocBlock(entries * sizeof(std::int32_t)));
    if (!block) return nullptr;
    auto* offsets = reinterpret_cast<std::int32_t*>(block.get());
    std::fill(offsets, offsets + entries, -1);
    const std::int64_t dataOffset = GetDataOffset(0x7FE0, 0x0010, 0);
    if (dataOffset == -1) return nullptr;
    offsets[0] = static_cast<std::int32_t>(dataOffset);

    if (samplesPerPixel == 0)
        samplesPerPixel = std::max<std::int32_t>(1, static_cast<std::int32_t>(ValueI(0x0028, 0x0002)));
    if (rows == 0) rows = static_cast<std::int32_t>(ValueI(0x0028, 0x0010));
    if (columns == 0) columns = static_cast<std::int32_t>(ValueI(0x0028, 0x0011));
    if (bitsAllocated == 0) bitsAllocated = static_cast<std::int32_t>(ValueI(0x0028, 0x0100));
    // The attributes are 16-bit numbers; damaged ones are held to that range so that the products below
    // cannot overflow, and offsets are computed modulo 2^32 like the offsets of the table.
    const auto attribute = [](std::int32_t value) {
        return static_cast<std::uint64_t>(std::clamp(value, 0, 0xFFFF));
    };
    const std::uint64_t frameSize = attribute(columns) * attribute(samplesPerPixel) *
                                    ((attribute(bitsAllocated) + 7) / 8) * attribute(rows);
    const auto offsetAt = [&](std::uint64_t k) {
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(dataOffset) + k * frameSize));
    };

    const std::int64_t size = GetSize(0x7FE0, 0x0010, 0);
    if (size != -1 && size != kUndefinedLength) {
        if (frames < 2) {
            offsets[1] = offsetAt(1);
            *count = frames;
            return static_cast<std::int32_t*>(block.release());
        }
        // Pixel data of exactly the native size is native whatever the transfer syntax claims.
        if (compression != 0 && size % frames == 0 && static_cast<std::uint64_t>(size / frames) == frameSize)
            compression = 0;
        if (compression == 0) {
            for (std::int32_t k = 1; k <= frames; ++k) offsets[k] = offsetAt(static_cast<std::uint64_t>(k));
            *count = frames;
            return static_cast<std::int32_t*>(block.release());
        }
    }

    // Encapsulated: the item of the basic offset table comes first, then one or more fragments per frame.
    bool opened = false;
    if (OpenForValues(opened) == 0) return nullptr;
    const auto readAt = [this](std::uint64_t offset, void* into, std::size_t bytes) -> std::size_t {
        if (bytes > 0xFFFFFFFFu || offset + bytes > fileSize_) return 0;
        return ReadValueBytes(offset, into, static_cast<std::uint32_t>(bytes)) ? bytes : 0;
    };
    std::uint8_t lengthBytes[4];
    if (readAt(static_cast<std::uint64_t>(dataOffset) + 4, lengthBytes, 4) != 4) {
        Report("LoadImagesOffsets: cannot read the offset table");
        if (opened) CloseStream();
        return nullptr;
    }
    const std::uint32_t tableLength = Read32(lengthBytes);
    const std::int64_t firstFragment = dataOffset + tableLength + 16;
    const std::size_t tableBytes = static_cast<std::size_t>(frames) * 4;
    std::vector<std::uint8_t> table;
    if (tableLength >= tableBytes && static_cast<std::uint64_t>(dataOffset) + 8 + tableBytes <= fileSize_) {
        table.resize(tableBytes);
        if (readAt(static_cast<std::uint64_t>(dataOffset) + 8, table.data(), tableBytes) != tableBytes)
            table.clear();
    }
    bool trusted = !table.empty();
    if (trusted && frames >= 2) {
        std::int32_t equalPairs = 0;
        for (std::int32_t k = 0; k + 1 < frames; ++k) {
            const std::uint32_t offset = Read32(&table[std::size_t(k) * 4]);
            if (offset == Read32(&table[std::size_t(k + 1) * 4])) ++equalPairs;
            if (offset >= fileSize_) trusted = false;
        }
        if (equalPairs * 2 >= frames - 1) trusted = false;
    }
    if (trusted) {
        for (std::int32_t k = 0; k < frames; ++k)
            offsets[k] = static_cast<std::int32_t>(Read32(&table[std::size_t(k) * 4]) + firstFragment);
    } else {
        // Only the first frame's start is known: the first fragment.
        offsets[0] = static_cast<std::int32_t>(firstFragment);
    }
    offsets[frames] = -1;
    if (opened) CloseStream();
    *count = frames;
    return static_cast<std::int32_t*>(block.release());
}

// ---- ViewPoint video ----

int DICOM::CheckViewPointAVI() {
    Trace(__LINE__, "CheckViewPointAVI");
    if (tags == nullptr || tagCount <= 0 || stream_ == nullptr) return 0;

    bool viewPoint = false;
    for (std::int32_t i = 0; i < tagCount && !viewPoint; ++i) {
        const DICOMTag& record = tags[i];
        if ((record.group & 0xFFFF) != 0x0008 || (record.element & 0xFFFF) != 0x0070 ||
            record.data == nullptr)
            continue;
        const std::uint32_t length = record.length == kUndefinedLength ? 0 : record.length;
        std::string text(reinterpret_cast<const char*>(record.data), std::min<std::uint32_t>(length, 1023));
        text.resize(std::strlen(text.c_str()));
        LowerCaseASCII(text);
        viewPoint = FindTrimmedText(text, "viewpoint") >= 0;
    }
    if (!viewPoint) return 0;

    // Reads bytes at offset: false when the file ends before them. A failing read is reported with its
    // number and leaves zeros.
    const auto readAt = [this](std::uint64_t offset, void* into, std::size_t bytes, int number) {
        std::memset(into, 0, bytes);
        if (offset + bytes > fileSize_) return false;
        std::int64_t got = -1;
        if (stream_->Seek(static_cast<std::int64_t>(offset)) >= 0)
            got = stream_->Read(into, static_cast<std::int64_t>(bytes));
        if (got < 0) {
            if (number == 1)
                ReportWithError(stream_->ErrorMessage(), "CheckViewPointAVI: read exception");
            else
                ReportWithError(stream_->ErrorMessage(), "CheckViewPointAVI: read exception %d", number);
            std::memset(into, 0, bytes);
        }
        return got == static_cast<std::int64_t>(bytes) || got < 0;
    };
    const auto read32 = [&](std::uint64_t offset, std::uint32_t& value, int number) {
        std::uint8_t bytes[4];
        const bool ok = readAt(offset, bytes, 4, number);
        value = Read32(bytes);
        return ok;
    };
    const auto isTag = [](std::uint32_t code, std::uint32_t little, std::uint32_t swapped) {
        return code == little || code == swapped;
    };
    // Where the value of an element with its tag at position starts, and its length: explicit VR with a
    // 32-bit length, explicit VR with a 16-bit length, or implicit VR.
    struct Element {
        std::int32_t vr = 0;
        std::uint64_t valueOffset = 0;
        std::uint32_t length = 0;
    };
    const auto readElement = [&](std::uint64_t position, Element& out, int number) {
        if (IsExplicit()) {
            std::uint8_t vrBytes[2];
            if (!readAt(position + 4, vrBytes, 2, number)) return false;
            out.vr = Read16(vrBytes);
            std::uint8_t lengthBytes[4];
            if (IsLongLengthVR(out.vr)) {
                if (!readAt(position + 8, lengthBytes, 4, number + 1)) return false;
                CheckEndian(lengthBytes, 4, out.vr, 0x7FE1);
                out.length = Read32(lengthBytes);
                out.valueOffset = position + 12;
            } else {
                if (!readAt(position + 6, lengthBytes, 2, number + 1)) return false;
                CheckEndian(lengthBytes, 2, out.vr, 0x7FE1);
                out.length = Read16(lengthBytes);
                out.valueOffset = position + 8;
            }
        } else {
            std::uint8_t lengthBytes[4];
            if (!readAt(position + 4, lengthBytes, 4, number + 1)) return false;
            out.vr = 0;
            out.length = Read32(lengthBytes);
            out.valueOffset = position + 8;
        }
        return true;
    };

    for (std::int32_t i = 0; i < tagCount; ++i) {
        if ((tags[i].group & 0xFFFF) != 0x7FE0 || (tags[i].element & 0xFFFF) != 0x0010) continue;
        const std::uint64_t valueOffset = tags[i].valueOffset;
        std::uint64_t next;
        if (tags[i].length == kUndefinedLength) {
            // The offset table item, one fragment (the video) and the sequence delimiter.
            std::uint32_t tableLength, code, fragmentLength;
            if (!read32(valueOffset + 4, tableLength, 1)) continue;
            if (tableLength == kUndefinedLength) continue;
            const std::uint64_t fragment = valueOffset + 8 + tableLength;
            if (!read32(fragment, code, 2)) continue;
            if (!isTag(code, kItemTag, kItemTagSwapped)) continue;
            if (!read32(fragment + 4, fragmentLength, 3)) continue;
            if (fragmentLength == kUndefinedLength) continue;
            const std::uint64_t end = fragment + 8 + fragmentLength;
            if (!read32(end, code, 4)) continue;
            if (!isTag(code, kSequenceEndTag, kSequenceEndTagSwapped)) continue;
            next = end + 8;
        } else {
            next = valueOffset + tags[i].length;
        }

        std::uint32_t code;
        // The video follows one of the pixel data elements (an icon's comes first in the table).
        if (!read32(next, code, 5) || !isTag(code, 0x00107FE1u, 0x1000E17Fu)) continue;
        Element creator;
        if (!readElement(next, creator, 6)) return 0;
        const std::uint64_t video = creator.valueOffset + creator.length;
        AddTag(0x7FE1, 0x0010, creator.vr, creator.length, next, creator.valueOffset, nullptr, level_);

        if (!read32(video, code, 8) || !isTag(code, 0x10007FE1u, 0x0010E17Fu)) return 0;
        Element data;
        if (!readElement(video, data, 9)) return 0;
        std::uint8_t head[16];
        if (!readAt(data.valueOffset, head, sizeof head, 11)) return 0;
        auto* block = static_cast<std::uint8_t*>(AllocZeroBlock(32));
        if (block != nullptr) std::memcpy(block, head, sizeof head);
        AddTag(0x7FE1, 0x1000, data.vr, data.length, video, data.valueOffset, block, level_);
        return 1;
    }
    return 0;
}
