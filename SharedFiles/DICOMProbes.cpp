// File identification and probes: is a file DICOM at all, is there pixel data, where does each frame start,
// and the video that ViewPoint systems store after the pixel data.
#include "DICOM.h"
#include "DICOMBytes.h"

#include "DICOMDataDictionary.h"
#include "DICOMItems.h"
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

// A data set without meta group needs one element header at least.
constexpr std::size_t kMinimumRawFileBytes = 8;

// The first bytes of a file, at most kProbeBytes of them. opened is false when the file cannot be opened or
// has fewer than minimumBytes; a failing read gives no bytes. fileSize, when given, receives the file's
// size. Reports go to log when one is given.
std::vector<std::uint8_t> ReadFileStart(const std::u16string& name, LogFile* log, bool& opened,
                                        FileStream& stream, std::int64_t* fileSize = nullptr,
                                        std::size_t minimumBytes = kMinimumFileBytes) {
    opened = false;
    if (stream.OpenRead(LongPathIfNeeded(name)) == 0) {
        ReportWithError(log, stream.ErrorMessage(), "IsDICOM: exception opening file '%w'", name.c_str());
        return {};
    }
    const std::int64_t size = stream.Size();
    if (fileSize != nullptr) *fileSize = size;
    if (size < static_cast<std::int64_t>(minimumBytes)) return {};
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

// Where an element's length lies from its tag on (PS3.5 7.1.2, 7.1.3): in explicit VR 32 bits after two
// reserved bytes for the VRs with long lengths, else 16 bits; in implicit VR 32 bits.
struct LengthField {
    std::uint32_t at, bytes;
    std::uint32_t HeaderBytes() const { return at + bytes; }
};

LengthField LengthFieldOf(bool explicitVR, std::int32_t vr) {
    if (!explicitVR) return {4, 4};
    return DICOM::IsLongLengthVR(vr) ? LengthField{8, 4} : LengthField{6, 2};
}

// The element header at bytes as syntax reads it (PS3.5 7.1); false when the bytes end inside it, or in
// explicit VR when no VR letters follow the tag or the reserved bytes of a long length are not zero.
bool ReadElementStart(const std::uint8_t* bytes, std::size_t size, std::int32_t syntax, ElementStart& out) {
    if (size < 8) return false;
    const bool big = syntax == ExplicitBigEndian;
    out = ReadTagIn(bytes, syntax);
    const bool explicitVR = syntax != ImplicitLittleEndian;
    if (explicitVR) {
        out.vr = Read16(bytes + 4);
        if (!DICOM::IsVRLetters(out.vr)) return false;
    }
    const LengthField field = LengthFieldOf(explicitVR, out.vr);
    if (size < field.HeaderBytes()) return false;
    // The two bytes before a 32-bit length in explicit VR are reserved, always zero.
    if (explicitVR && field.bytes == 4 && (bytes[6] != 0 || bytes[7] != 0)) return false;
    out.length = field.bytes == 4 ? Read32In(bytes + field.at, big) : Read16In(bytes + field.at, big);
    out.headerBytes = field.HeaderBytes();
    return true;
}

bool IsItemOrSequenceEnd(std::uint32_t code) {
    const DICOMItemKind kind = ItemKindOf(code);
    return kind == DICOMItemKind::Item || kind == DICOMItemKind::SequenceEnd;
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

namespace {
// The elements a data set of any group must show at its start to be taken without meta group.
constexpr int kRunElements = 3;

// Whether a tag may be a data set's (PS3.5 7.1, 7.8): not of the command group 0000; an even group up to
// 7FE0 (pixel data), or FFFA or FFFC; an odd group below 0009 (which some writers use), or a private group
// whose element is its group length, a creator (0010 to 00FF) or in a creator's block (1000 and above).
bool IsDataSetTag(std::uint16_t group, std::uint16_t element) {
    if (group == 0x0000) return false;
    if (group % 2 == 0) return group <= 0x7FE0 || group == 0xFFFA || group == 0xFFFC;
    if (group < 0x0009) return true;
    return group < 0xFFFF &&
           (element == 0x0000 || (element >= 0x0010 && element <= 0x00FF) || element >= 0x1000);
}

// Whether a top-level element of a run reads as a data set's: a tag a data set may hold (IsDataSetTag),
// above the one before, a group length of four bytes, an even length (PS3.5 7.1.1) that is a whole number
// of the VR's values, or an undefined length that a VR allows with an item or sequence end after it.
bool IsRunElement(const ElementStart& e, std::int32_t syntax, std::uint32_t previousKey, bool first) {
    if (!IsDataSetTag(e.group, e.element) || (!first && e.Key() <= previousKey)) return false;
    if (e.length == kUndefinedLength) {
        const VRFacts* facts = FindVR(e.vr);
        return syntax == ImplicitLittleEndian || (facts != nullptr && facts->undefinedLength);
    }
    if (e.element == 0x0000 && e.length != 4) return false;
    if (e.length % 2 != 0) return false;
    const VRFacts* facts = syntax == ImplicitLittleEndian ? nullptr : FindVR(e.vr);
    return facts == nullptr || facts->width <= 1 || e.length % facts->width == 0;
}

// How the first elements of the size bytes of a file of fileSize bytes read as syntax reads them: how many
// read as a data set's (IsRunElement, each ending within the file), at most kRunElements, whether they
// end where the file ends, and whether the value of the first holds items (a sequence in implicit VR).
struct ElementRun {
    int elements = 0;
    bool toEnd = false;
    bool firstHoldsItems = false;
};

ElementRun ReadElementRun(const std::uint8_t* buffer, std::size_t size, std::int32_t syntax,
                          std::uint64_t fileSize) {
    ElementRun run;
    const std::uint64_t seen = std::min<std::uint64_t>(size, fileSize);
    std::uint64_t offset = 0;
    std::uint32_t previousKey = 0;
    while (run.elements < kRunElements) {
        if (offset == fileSize) {
            run.toEnd = true;
            break;
        }
        ElementStart e;
        if (offset >= seen ||
            !ReadElementStart(buffer + offset, static_cast<std::size_t>(seen - offset), syntax, e) ||
            !IsRunElement(e, syntax, previousKey, run.elements == 0))
            break;
        const std::uint64_t valueStart = offset + e.headerBytes;
        const bool itemsFollow = valueStart + 4 <= seen && IsItemOrSequenceEnd(Read32(buffer + valueStart));
        if (e.length == kUndefinedLength) {
            if (!itemsFollow) break;
            // The value ends after the delimiter that closes it, among the bytes seen.
            DICOMItemWalker walker(
                [&](std::uint64_t at, std::uint8_t* into, std::uint32_t count) {
                    if (at > seen || count > seen - at) return false;
                    std::memcpy(into, buffer + at, count);
                    return true;
                },
                seen);
            std::uint64_t end = 0;
            if (!walker.FindDelimitedEnd(valueStart, end)) {
                ++run.elements; // a plausible sequence that the bytes seen do not close
                break;
            }
            offset = end;
        } else {
            offset = valueStart + e.length;
            if (offset > fileSize) break; // the value runs past the end of the file
        }
        if (run.elements == 0) run.firstHoldsItems = itemsFollow && e.length != 0;
        previousKey = e.Key();
        ++run.elements;
    }
    return run;
}

// A data set of any group: kRunElements elements read in ascending order, or all the elements of a file
// that ends before that many, where they show enough of DICOM to be told from other formats that start
// with a number and a length: VR letters, two elements, or a sequence of items.
bool IsPlausibleRun(const std::uint8_t* buffer, std::size_t size, std::int32_t syntax,
                    std::uint64_t fileSize) {
    const ElementRun run = ReadElementRun(buffer, size, syntax, fileSize);
    if (run.elements >= kRunElements) return true;
    if (!run.toEnd || run.elements == 0) return false;
    return syntax != ImplicitLittleEndian || run.elements >= 2 || run.firstHoldsItems;
}
} // namespace

std::int32_t RawDataSetSyntax(const std::uint8_t* buffer, std::size_t size, std::uint64_t fileSize) {
    if (buffer == nullptr) return -1;
    for (const std::int32_t syntax : {ExplicitLittleEndian, ExplicitBigEndian, ImplicitLittleEndian}) {
        ElementStart first;
        if (ReadElementStart(buffer, size, syntax, first) && first.group == 0x0008 &&
            IsPlausibleElement(buffer, size, syntax, fileSize))
            return syntax;
    }
    for (const std::int32_t syntax : {ExplicitLittleEndian, ExplicitBigEndian, ImplicitLittleEndian})
        if (IsPlausibleRun(buffer, size, syntax, fileSize)) return syntax;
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
// (0008,0016) (in a file of 132 bytes or more, when startBytes is kMinimumFileBytes), or a data set in any
// syntax (RawDataSetSyntax).
int IsRawStart(const std::uint8_t* buffer, std::size_t size, std::uint64_t fileSize, std::size_t startBytes) {
    if (buffer == nullptr || size < 4) return 0;
    const std::uint16_t element = Read16(buffer + 2);
    if (fileSize >= startBytes && Read16(buffer) == 8 && (element == 0 || element == 8 || element == 0x16))
        return 1;
    return RawDataSetSyntax(buffer, size, fileSize) >= 0 ? 1 : 0;
}
} // namespace

int IsRawDICOM(const std::uint8_t* buffer, std::size_t size) {
    return IsRawStart(buffer, size, size, 4);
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
    const std::vector<std::uint8_t> bytes =
        ReadFileStart(name, nullptr, read, stream, &size, kMinimumRawFileBytes);
    return read ? IsRawStart(bytes.data(), bytes.size(), static_cast<std::uint64_t>(size), kMinimumFileBytes)
                : 0;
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
    const bool item = ItemKindOf(GetDelimiterTag(record->group, record->element)) == DICOMItemKind::Item;
    return item && (level < 0 || level == record->level) ? 1 : 0;
}

int DICOM::IsItemDelimiter(const DICOMTag* record, std::int32_t level) {
    if (record == nullptr) return 0;
    const bool end = ItemKindOf(GetDelimiterTag(record->group, record->element)) == DICOMItemKind::ItemEnd;
    return end && (level < 0 || level == record->level) ? 1 : 0;
}

// ---- frame offsets ----

std::int32_t* DICOM::LoadImagesOffsets(std::int32_t* count) {
    Trace(__LINE__, "LoadImagesOffsets");
    if (count == nullptr) return nullptr;
    *count = 0;
    if (!ReadFrameCount()) return nullptr;
    const std::size_t entries = static_cast<std::size_t>(frames) + 1;
    BlockPtr block(AllocBlock(entries * sizeof(std::int32_t)));
    if (!block) return nullptr;
    auto* offsets = reinterpret_cast<std::int32_t*>(block.get());
    std::fill(offsets, offsets + entries, -1);
    const std::int64_t dataOffset = GetDataOffset(0x7FE0, 0x0010, 0);
    if (dataOffset == -1) return nullptr;
    offsets[0] = static_cast<std::int32_t>(dataOffset);
    const std::uint64_t frameSize = NativeFrameBytes();
    const std::int64_t size = GetSize(0x7FE0, 0x0010, 0);
    const bool native = size != -1 && size != kUndefinedLength && IsNativePixelData(size, frameSize);
    if (native)
        NativeFrameOffsets(offsets, dataOffset, frameSize);
    else if (!EncapsulatedFrameOffsets(offsets, dataOffset))
        return nullptr;
    *count = frames;
    return static_cast<std::int32_t*>(block.release());
}

// The frame count from Number of Frames (0028,0008) unless known: false when below one, or when the frames
// could not fit in the file, each taking one byte at least (damage, not a reason to allocate).
bool DICOM::ReadFrameCount() {
    if (frames == 0) frames = static_cast<std::int32_t>(TextToInteger(ValueW(0x0028, 0x0008)));
    if (frames < 1) return false;
    if (static_cast<std::uint32_t>(frames) > fileSize_) {
        Report("LoadImagesOffsets: %d frames cannot fit in %l bytes", frames, fileSize_);
        return false;
    }
    return true;
}

// The bytes of one native frame, from the image attributes read once. They are 16-bit numbers; damaged
// ones are held to that range so that the product cannot overflow.
std::uint64_t DICOM::NativeFrameBytes() {
    if (samplesPerPixel == 0)
        samplesPerPixel = std::max<std::int32_t>(1, static_cast<std::int32_t>(ValueI(0x0028, 0x0002)));
    if (rows == 0) rows = static_cast<std::int32_t>(ValueI(0x0028, 0x0010));
    if (columns == 0) columns = static_cast<std::int32_t>(ValueI(0x0028, 0x0011));
    if (bitsAllocated == 0) bitsAllocated = static_cast<std::int32_t>(ValueI(0x0028, 0x0100));
    const auto attribute = [](std::int32_t value) {
        return static_cast<std::uint64_t>(std::clamp(value, 0, 0xFFFF));
    };
    return attribute(columns) * attribute(samplesPerPixel) * ((attribute(bitsAllocated) + 7) / 8) *
           attribute(rows);
}

// Whether pixel data of a defined size holds its frames one after the other: a single frame, data not
// compressed, or data of exactly the native size whatever the transfer syntax claims (which then counts
// as not compressed).
bool DICOM::IsNativePixelData(std::int64_t size, std::uint64_t frameSize) {
    if (frames < 2) return true;
    if (compression != 0 && size % frames == 0 && static_cast<std::uint64_t>(size / frames) == frameSize)
        compression = 0;
    return compression == 0;
}

// Native frames follow each other from the value's start; offsets are computed modulo 2^32 like the
// offsets of the table. One frame gets its end, more frames their starts and the end of the last.
void DICOM::NativeFrameOffsets(std::int32_t* offsets, std::int64_t dataOffset, std::uint64_t frameSize) {
    for (std::int32_t k = 1; k <= frames; ++k)
        offsets[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(
            static_cast<std::uint64_t>(dataOffset) + static_cast<std::uint64_t>(k) * frameSize));
}

// Encapsulated frames: the item of the basic offset table comes first, then one or more fragments per
// frame. Each frame's start comes from the table when it can be trusted, else only the first frame's (the
// first fragment) is known. False when the table's item cannot be read.
bool DICOM::EncapsulatedFrameOffsets(std::int32_t* offsets, std::int64_t dataOffset) {
    DICOMItemWalker walker(*this);
    if (!walker.IsOpen()) return false;
    DICOMItem tableItem;
    if (!walker.At(static_cast<std::uint64_t>(dataOffset), tableItem)) {
        Report("LoadImagesOffsets: cannot read the offset table");
        return false;
    }
    const std::int64_t firstFragment = static_cast<std::int64_t>(tableItem.ValueEnd() + kItemHeaderBytes);
    const std::vector<std::uint32_t> table = ReadOffsetTable(walker, tableItem);
    if (IsOffsetTableTrusted(table)) {
        for (std::int32_t k = 0; k < frames; ++k)
            offsets[k] = static_cast<std::int32_t>(table[std::size_t(k)] + firstFragment);
    } else {
        offsets[0] = static_cast<std::int32_t>(firstFragment);
    }
    offsets[frames] = -1;
    return true;
}

// The offset table's first entry for each frame: empty when the item is shorter than that, or the file
// does not hold them.
std::vector<std::uint32_t> DICOM::ReadOffsetTable(DICOMItemWalker& walker, const DICOMItem& tableItem) {
    const std::uint64_t tableBytes = static_cast<std::uint64_t>(frames) * 4;
    std::vector<std::uint32_t> entries;
    if (tableItem.length >= tableBytes && tableItem.ValueOffset() + tableBytes <= fileSize_)
        walker.ReadTableEntries(tableItem.ValueOffset(), static_cast<std::uint32_t>(frames), entries);
    return entries;
}

// A table is trusted when its entries lie in the file and fewer than half of the neighbouring entries are
// equal (a table of zeros or of one repeated offset says nothing).
bool DICOM::IsOffsetTableTrusted(const std::vector<std::uint32_t>& table) const {
    if (table.empty()) return false;
    std::int32_t equalPairs = 0;
    for (std::size_t k = 0; k + 1 < table.size(); ++k) {
        if (table[k] == table[k + 1]) ++equalPairs;
        if (table[k] >= fileSize_) return false;
    }
    return frames < 2 || equalPairs * 2 < frames - 1;
}

// ---- ViewPoint video ----

namespace {
// Whether the tag at offset is (group, element), in either byte order.
bool IsTagAt(DICOMItemWalker& walker, std::uint64_t offset, std::uint16_t group, std::uint16_t element) {
    std::uint8_t bytes[4];
    if (!walker.Read(offset, bytes, sizeof bytes)) return false;
    const std::uint16_t first = Read16(bytes), second = Read16(bytes + 2);
    return (first == group && second == element) || (first == Swap16(group) && second == Swap16(element));
}
} // namespace

// Where the value of an element with its tag at some position starts, and its length.
struct DICOM::ViewPointElement {
    std::int32_t vr = 0;
    std::uint64_t valueOffset = 0;
    std::uint32_t length = 0;
};

int DICOM::CheckViewPointAVI() {
    Trace(__LINE__, "CheckViewPointAVI");
    if (tags == nullptr || tagCount <= 0 || stream_ == nullptr) return 0;
    if (!IsViewPointFile()) return 0;
    DICOMItemWalker walker(*this);
    for (std::int32_t i = 0; i < tagCount; ++i) {
        if ((tags[i].group & 0xFFFF) != 0x7FE0 || (tags[i].element & 0xFFFF) != 0x0010) continue;
        std::uint64_t next = 0;
        // The video follows one of the pixel data elements (an icon's comes first in the table).
        if (!FindPixelDataEnd(walker, tags[i], next) || !IsTagAt(walker, next, 0x7FE1, 0x0010)) continue;
        return AddViewPointRecords(walker, next);
    }
    return 0;
}

// Whether the Manufacturer (0008,0070) names ViewPoint, in any case, at any level.
bool DICOM::IsViewPointFile() const {
    for (std::int32_t i = 0; i < tagCount; ++i) {
        const DICOMTag& record = tags[i];
        if ((record.group & 0xFFFF) != 0x0008 || (record.element & 0xFFFF) != 0x0070 ||
            record.data == nullptr)
            continue;
        const std::uint32_t length = record.length == kUndefinedLength ? 0 : record.length;
        std::string text(reinterpret_cast<const char*>(record.data), std::min<std::uint32_t>(length, 1023));
        text.resize(std::strlen(text.c_str()));
        LowerCaseASCII(text);
        if (FindTrimmedText(text, "viewpoint") >= 0) return true;
    }
    return false;
}

// Where the pixel data element ends: after its value of defined length, or after the sequence delimiter
// that follows the offset table's item and one fragment (the video's encapsulated pixel data). False when
// the items are not so.
bool DICOM::FindPixelDataEnd(DICOMItemWalker& walker, const DICOMTag& pixelData, std::uint64_t& end) {
    if (pixelData.length != kUndefinedLength) {
        end = pixelData.valueOffset + pixelData.length;
        return true;
    }
    DICOMItem table, fragment, delimiter;
    if (!walker.At(pixelData.valueOffset, table) || table.HasUndefinedLength()) return false;
    if (!walker.At(table.ValueEnd(), fragment) || fragment.kind != DICOMItemKind::Item ||
        fragment.HasUndefinedLength())
        return false;
    if (!walker.At(fragment.ValueEnd(), delimiter) || delimiter.kind != DICOMItemKind::SequenceEnd)
        return false;
    end = delimiter.ValueOffset();
    return true;
}

// The private creator (7FE1,0010) at position and the video (7FE1,1000) after it become records; the
// video's keeps the first 16 bytes of its value. 1 when both were added.
int DICOM::AddViewPointRecords(DICOMItemWalker& walker, std::uint64_t position) {
    ViewPointElement creator;
    if (!ReadViewPointElement(walker, position, creator)) return 0;
    const std::uint64_t video = creator.valueOffset + creator.length;
    AddTag(0x7FE1, 0x0010, creator.vr, creator.length, position, creator.valueOffset, nullptr, level_);

    ViewPointElement data;
    if (!IsTagAt(walker, video, 0x7FE1, 0x1000) || !ReadViewPointElement(walker, video, data)) return 0;
    std::uint8_t head[16];
    if (!walker.Read(data.valueOffset, head, sizeof head)) return 0;
    auto* block = static_cast<std::uint8_t*>(AllocZeroBlock(32));
    if (block != nullptr) std::memcpy(block, head, sizeof head);
    AddTag(0x7FE1, 0x1000, data.vr, data.length, video, data.valueOffset, block, level_);
    return 1;
}

// The VR and length of the element with its tag at position, in the object's syntax: its length field
// lies where LengthFieldOf says. False when the file ends inside the header.
bool DICOM::ReadViewPointElement(DICOMItemWalker& walker, std::uint64_t position, ViewPointElement& out) {
    out.vr = 0;
    if (IsExplicit()) {
        std::uint8_t vrBytes[2];
        if (!walker.Read(position + 4, vrBytes, sizeof vrBytes)) return false;
        out.vr = Read16(vrBytes);
    }
    const LengthField field = LengthFieldOf(IsExplicit(), out.vr);
    std::uint8_t lengthBytes[4];
    if (!walker.Read(position + field.at, lengthBytes, field.bytes)) return false;
    if (IsExplicit()) CheckEndian(lengthBytes, field.bytes, out.vr, 0x7FE1);
    out.length = field.bytes == 4 ? Read32(lengthBytes) : Read16(lengthBytes);
    out.valueOffset = position + field.HeaderBytes();
    return true;
}
