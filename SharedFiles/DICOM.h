// One DICOM file: its element table, the parser that fills it, value access, probes, the element writer and
// the inflation of deflated data sets. The class is split over several source files, one concern each:
// DICOM.cpp (object, table, stack, buffer), DICOMParser.cpp, DICOMTransferSyntax.cpp, DICOMValues.cpp,
// DICOMProbes.cpp, DICOMWriter.cpp, DICOMInflate.cpp, DICOMAnonymizer.cpp.
#pragma once

#include "DICOMCharacterSet.h"
#include "DICOMVR.h"
#include "FileStream.h"
#include "LogFile.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class DICOMDataDictionary;
class DICOMItemWalker;
struct DICOMItem;
class CommitGroup;
class ReplaceUID;
class TemporarySpace;

// A whole number from text with blanks around it (an IS value); 0 for anything else, also for numbers
// beyond 32 bits.
std::int64_t TextToInteger(std::u16string_view text);

constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFF;

// One element, item or delimiter of the element table (40 bytes).
struct DICOMTag {
    std::uint32_t group;
    std::uint32_t element;
    std::int32_t vr;
    std::int32_t altVR;
    std::uint32_t length;
    std::uint64_t tagOffset; // file offsets are 64 bits wide: a file may pass 4 GiB
    std::uint64_t valueOffset;
    std::int32_t level;
    std::uint8_t* data; // owned copy of the value bytes (length of them, then spare bytes), or nullptr
};

// The tag key for ordering: group × 65,536 + element.
constexpr std::uint32_t TagKey(std::uint32_t group, std::uint32_t element) {
    return (group & 0xFFFF) << 16 | (element & 0xFFFF);
}
constexpr std::uint32_t TagKey(const DICOMTag& record) {
    return TagKey(record.group, record.element);
}

// How many value bytes of a record's copy may be read: 0 without a usable copy (none, or undefined length);
// the ViewPoint video record keeps only the first 16 bytes of its (long) value (DICOMValues.cpp).
std::uint32_t CopiedBytes(const DICOMTag& record);

// Damage met by a parse: why the element table may not show the whole file.
enum class DICOMAnomalyKind : std::int32_t {
    EndsInsideElement, // the file ends inside an element's header or an undefined-length value
    LengthPastEnd,     // a declared value length runs past the end of the file
    BytesSkipped,      // bytes were skipped to find a way on (an element with an unknown VR)
    TimeLimit,         // the parse was stopped by its time limit
    RecordLimit,       // the parse was stopped by the most records one file may have
    FileChanged,       // the file changed while it was read: cut short, rewritten or replaced
    LengthPastItem,    // a declared length runs past the end of the item or sequence holding it
    OutsideItem,       // an element in a sequence stands outside its items
    NoVR,              // the VR letters name no VR, and the dictionary's VR cannot read the value
};

struct DICOMAnomaly {
    DICOMAnomalyKind kind;
    std::uint16_t group = 0, element = 0; // the element concerned (for the limits: the last one read)
    std::uint64_t offset = 0;             // file offset of its tag, or where the skip began
    std::uint64_t length = 0; // declared length, bytes skipped, milliseconds, records or bytes wanted
    // Bytes of the file from the value's start (EndsInsideElement, LengthPastEnd), of the item or sequence
    // from the value's start (LengthPastItem), or the dictionary's VR for the tag (NoVR; 0 when it has none).
    std::uint64_t available = 0;
};

// One line telling what the damage is, with the element and the numbers (for the log and the console).
std::string DescribeAnomaly(const DICOMAnomaly& anomaly);

// Most records one parse adds: above any real header (they stay under a million elements), low enough that
// a file of millions of empty elements (a long run of zero bytes) stays within about 150 MB here and the
// viewer, which keeps a text line and a tree node per record besides, within 1 GiB.
constexpr std::int32_t kDefaultRecordLimit = 1500000;
// Milliseconds one parse may take before it stops as damaged.
constexpr std::uint64_t kDefaultParseTimeLimit = 5000;
// Anomalies kept per parse; more are counted only.
constexpr std::size_t kAnomaliesKept = 100;

enum TransferSyntaxKind : std::int32_t {
    ImplicitLittleEndian = 0,
    ExplicitLittleEndian = 1,
    ExplicitBigEndian = 2,
    DeflatedExplicitLittleEndian = 3,
};

class DICOM {
  public:
    explicit DICOM(LogFile* log = nullptr);
    ~DICOM();
    DICOM(const DICOM&) = delete;
    DICOM& operator=(const DICOM&) = delete;

    // ---- object and element table (DICOM.cpp) ----
    // Names the file to read. An object that read another file before lets go of it: its stream is closed,
    // its read window dropped (a buffer handed in with SetBuffer stays), the inflated copy it made deleted
    // and its cached image attributes forgotten, so that a second parse reads only the new file.
    void SetFileName(const std::u16string& name);
    void SetDictionary(DICOMDataDictionary* dictionary) { dictionary_ = dictionary; }
    DICOMDataDictionary* GetDictionary() const { return dictionary_; }
    LogFile* GetLog() const { return log_; }

    std::int32_t GetTagCount() const { return tagCount; }
    DICOMTag* GetHeader() const { return (tags != nullptr && tagCount >= 1) ? tags : nullptr; }
    DICOMTag* GetHeader(std::int32_t index) const;

    const std::u16string& GetFileName() const { return fileName_; }
    const std::u16string& GetDisplayName() const { return displayName_; }
    std::uint64_t GetFileSize() const { return fileSize_; }
    bool IsInflated() const { return inflated_ != 0; }
    // The temporary inflated copy this object made and still holds, empty when none. The copy has no name
    // in its folder any more: it is read through the file this object holds open.
    const std::u16string& GetInflatedCopyName() const { return inflatedName_; }
    // A path under which the file this object reads can be opened while the object lives: the path of the
    // descriptor it holds open (the file it parsed, or its inflated copy), else the file name.
    std::u16string GetReadablePath() const;
    // Gives up the inflated copy this object made: it is closed and deleted, and value loads that need the
    // file fail from then on. Nothing happens when the object holds no copy.
    void ReleaseInflatedCopy();
    std::int32_t GetSyntax() const { return syntax_; }
    bool IsImplicit() const { return syntax_ == ImplicitLittleEndian; }
    bool IsExplicit() const { return !IsImplicit(); }
    bool NeedsSwap(std::uint32_t group) const { return syntax_ == ExplicitBigEndian && group != 2; }

    DICOMTag* AddTag(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::uint32_t length,
                     std::uint64_t tagOffset, std::uint64_t valueOffset, std::uint8_t* data,
                     std::int32_t& level);
    DICOMTag* CreateTag(std::uint16_t group, std::uint16_t element, std::int32_t vr,
                        const std::u16string& text);
    DICOMTag* CreateTag(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::uint32_t length,
                        std::uint8_t* data);
    int FreeTagData(DICOMTag* record);
    void FreeHeader();
    void FreeParseList();

    std::int64_t* PushSequenceEnd(std::int64_t offset);
    std::int64_t PopSequenceEnd();
    std::int32_t PeepSequence(std::uint64_t offset) const;
    std::int32_t GetSequenceDepth() const { return sequenceDepth; }

    int AllocBuffer(std::uint32_t size);
    int ResizeBuffer(std::uint32_t size);
    void SetBuffer(std::uint8_t* block, std::uint32_t capacity, std::uint32_t bytes, std::uint32_t fileSize);
    // Gives up the read window once a parse is done and nothing needs it any more (batch scans).
    void ReleaseBuffer();

    void SetStopTag(std::uint16_t group, std::uint16_t element) {
        stopGroup_ = group;
        stopElement_ = element;
    }
    void KeepDumpFile() { keepDumpFile_ = 1; }
    const std::u16string& GetDumpFileName() const { return dumpFileName_; }

    // ---- header parser (DICOMParser.cpp) ----
    int ParseHeader(bool fullScan);
    int ParseHeader(bool fullScan, bool checkFileType);
    int ParseHeader(bool fullScan, bool checkFileType, TransferSyntaxKind syntax);
    int OpenStream(const std::u16string& name);
    // Reads the file named by SetFileName through stream, already open at that name (IsDICOM's).
    int AdoptStream(std::unique_ptr<FileStream> stream);
    void CloseStream();
    bool HasStream() const { return stream_ != nullptr; }
    int ReadHeader(std::uint64_t position, std::uint64_t* tagStart);
    int CheckFileType();
    // The raw data-set rule of CheckFileType (DICOMProbes.cpp): sets fileKind and the syntax.
    int CheckRawDataSet();
    int FindItemEnd();
    friend class DICOMItemWalker; // reads values through the object's own file reads (DICOMItems.h)

    static bool IsLongLengthVR(std::int32_t vr);
    static bool IsBulkVR(std::int32_t vr);
    static bool IsKnownVR(std::int32_t vr, bool acceptZero);
    // The two letters of a VR of the standard (not the marks of unknown implicit VRs).
    static bool IsVRLetters(std::int32_t vr);
    static bool IsUIDText(const std::uint8_t* bytes, std::uint32_t length);
    static bool IsItemStart(const std::uint8_t* bytes, std::uint32_t length);
    static std::uint32_t GetDelimiterTag(std::uint32_t group, std::uint32_t element);

    // ---- transfer syntaxes and byte order (DICOMTransferSyntax.cpp) ----
    int SetTransferSyntax(const std::u16string& uid);
    int SetTransferSyntax(const char* uid);
    static const char16_t* GetTransferSyntaxName(std::int32_t kind);
    void CheckEndian(void* bytes, std::uint32_t count, std::int32_t vr, std::uint32_t group);
    void ByteSwap(void* bytes, std::uint32_t length);
    void ShortSwap(void* bytes, std::uint32_t count);

    // ---- element lookup and value access (DICOMValues.cpp) ----
    // Lookups by (group, element, level). Level -1 means any level where noted; elsewhere it must match.
    // Index of the first match from start (level -1 = any), or -1.
    std::int32_t GetGroupNr(std::uint16_t group, std::uint16_t element, std::int32_t level) const;
    std::int32_t GetGroupNr(std::uint16_t group, std::uint16_t element, std::int32_t level,
                            std::int32_t start) const;
    // The index after a match (the next one at that level, unless level is -1), or, without a match, the
    // first record whose tag key is above the given one (at that level, unless -1); -1 when none.
    std::int32_t GetNextGroupNr(std::uint16_t group, std::uint16_t element, std::int32_t level) const;
    std::int32_t GetNextGroupNr(std::uint16_t group, std::uint16_t element, std::int32_t level,
                                std::int32_t start) const;
    // The first record matching exactly, or nullptr; GetHeaderNr gives its index or -1.
    DICOMTag* GetHeader(std::uint16_t group, std::uint16_t element, std::int32_t level) const;
    std::int32_t GetHeaderNr(std::uint16_t group, std::uint16_t element, std::int32_t level) const;
    // Index + 1 of the first match (level -1 = any), 0 when none.
    std::int32_t HasTag(std::uint16_t group, std::uint16_t element, std::int32_t level) const;
    // File offsets and length of the first exact match, or -1. For (7FE0,0010) without an exact match,
    // GetDataOffset and GetSize fall back to the last pixel data record at any level. GetSize gives
    // 0xFFFFFFFF for an undefined length.
    std::int64_t GetGroupOffset(std::uint16_t group, std::uint16_t element, std::int32_t level) const;
    std::int64_t GetDataOffset(std::uint16_t group, std::uint16_t element, std::int32_t level,
                               std::int32_t start = 0) const;
    std::int64_t GetSize(std::uint16_t group, std::uint16_t element, std::int32_t level) const;
    // Successive searches from the find position (level -1 = any); the position moves past each match.
    std::int32_t FindNextTag(std::uint16_t group, std::uint16_t element);
    std::int32_t FindNextTag(std::uint16_t group, std::uint16_t element, std::int32_t level);
    // The first record with this tag inside the sequence or item at index, or -1.
    std::int32_t FindSubTag(std::uint16_t group, std::uint16_t element, std::int32_t index) const;
    void SetFindPosition(std::int32_t position, std::int32_t stopAtLower) {
        findPosition_ = position;
        findStopAtLower_ = stopAtLower;
    }
    void SetFindStopAtLower(std::int32_t flag) { findStopAtLower_ = flag; }
    void ResetFindPosition() { SetFindPosition(0, 0); }
    std::int32_t GetFindPosition() const { return findPosition_; }

    // Values. The tag forms use the first exact match from start. Blocks returned are the caller's, given
    // back with ReleaseBlock.
    // The value bytes followed by a zero byte, or nullptr without a match. A value not copied yet is
    // loaded from the file (and kept in the record when keep is true).
    char* ValueS(std::uint16_t group, std::uint16_t element, std::int32_t level = 0, std::int32_t start = 0,
                 bool keep = true);
    // The value as 16-bit text, through the character set for its VR; empty without a match.
    std::u16string ValueW(std::uint16_t group, std::uint16_t element, std::int32_t level = 0,
                          std::int32_t start = 0);
    // Integers: the width comes from the VR (4 for SL, UL, AT; 2 for SS, US; 8 for SV, UV; else the value
    // length), sign-extended unless the VR is UL, US or UV. 0 when there is no such value.
    std::int64_t ValueI(std::uint16_t group, std::uint16_t element);
    std::int64_t ValueI(std::uint16_t group, std::uint16_t element, std::int32_t level,
                        std::uint32_t valueIndex = 0);
    std::int64_t ValueIAt(std::int32_t index, std::uint32_t valueIndex);
    // Value valueIndex of the given width (1, 2, 4 or 8), always sign-extended; a value not copied yet is
    // loaded and kept in the record.
    std::int64_t ValueI(DICOMTag* record, std::uint32_t width, std::uint32_t valueIndex);
    float ValueF(DICOMTag* record, std::uint32_t valueIndex);
    float ValueF(std::int32_t index, std::uint32_t valueIndex);
    float ValueF(std::uint16_t group, std::uint16_t element, std::int32_t level, std::uint32_t valueIndex);
    double ValueD(DICOMTag* record, std::uint32_t valueIndex);
    double ValueD(std::uint16_t group, std::uint16_t element);
    double ValueD(std::uint16_t group, std::uint16_t element, std::int32_t level, std::uint32_t valueIndex);
    // size bytes of the file at offset and a zero byte after them, or nullptr.
    std::uint8_t* LoadData(std::uint64_t offset, std::uint32_t size);
    // The record's value from the file; with keep the record's data becomes a copy of it.
    std::uint8_t* LoadData(DICOMTag* record, bool keep);

    // A free-standing copy of a record and its data, or nullptr. The caller releases data, then the record.
    DICOMTag* CopyHeader(std::int32_t index);
    DICOMTag* CopyHeader(const DICOMTag* record);
    // 0 when equal; 16 other group, 32 other element, 48 other (even-rounded) length, 64 a value that
    // cannot be loaded, 128 other value bytes. One absent record: 1 when the other has a value, else 0.
    int CompareTags(const DICOMTag* a, const DICOMTag* b);
    // The whole encoded element (tag, VR, length, value) read from the file, with a zero byte after it;
    // size receives the bytes read. nullptr without a match.
    std::uint8_t* GroupData(std::uint16_t group, std::uint16_t element, std::int32_t level,
                            std::int32_t start, std::uint32_t* size);
    // Copies the encoded top-level elements from (fromGroup, fromElement) up to (toGroup, toElement) into
    // target, from source (the file's bytes from offset 0) or else from the file. The byte count, or 0
    // (also when source or target is too small for it).
    std::uint32_t CopyHeader(std::uint16_t fromGroup, std::uint16_t fromElement, std::uint16_t toGroup,
                             std::uint16_t toElement, const std::uint8_t* source, std::uint32_t sourceSize,
                             std::uint8_t* target, std::uint32_t targetSize);

    // The wanted elements of a partial parse, added in ascending tag order; ParseHeader fills their data.
    int AddToParseList(std::uint16_t group, std::uint16_t element);
    DICOMTag* GetHeaderFromParseList(std::uint16_t group, std::uint16_t element) const;
    std::uint8_t* GetDataFromParseList(std::uint16_t group, std::uint16_t element) const;
    std::int32_t GetParseListCount() const { return parseListCount; }

    // ---- file identification and probes (DICOMProbes.cpp) ----
    // 1 when the first record of (7FE0,0008), (7FE0,0009) or (7FE0,0010) exists and level is negative or
    // equals its level.
    int HasPixelData(std::int32_t level) const;
    // 1 when record is an item, respectively an item delimitation item (either byte order), and level is
    // negative or equals its level.
    static int IsItem(const DICOMTag* record, std::int32_t level);
    static int IsItemDelimiter(const DICOMTag* record, std::int32_t level);
    // The file offset of every frame and one entry more (-1 where not known), from AllocBlock, or nullptr;
    // count receives the number of frames.
    std::int32_t* LoadImagesOffsets(std::int32_t* count);
    // Adds the records of a ViewPoint video stored after the pixel data: 1 when added.
    int CheckViewPointAVI();
    // The image attributes LoadImagesOffsets reads once and keeps; 0 = not yet read.
    struct ImageAttributes {
        std::int32_t columns = 0, rows = 0, bitsAllocated = 0, samplesPerPixel = 0, frames = 0;
    };
    ImageAttributes GetImageAttributes() const {
        return {columns, rows, bitsAllocated, samplesPerPixel, frames};
    }
    // Sets the number of frames LoadImagesOffsets goes by, for a caller that counts them by a rule of its
    // own (a missing Number of Frames as one frame).
    void SetFrames(std::int32_t count) { frames = count; }

  private:
    // ---- the frame offsets and the ViewPoint video in named steps (DICOMProbes.cpp) ----
    struct ViewPointElement;
    bool ReadFrameCount();
    std::uint64_t NativeFrameBytes();
    bool IsNativePixelData(std::int64_t size, std::uint64_t frameSize);
    void NativeFrameOffsets(std::int32_t* offsets, std::int64_t dataOffset, std::uint64_t frameSize);
    bool EncapsulatedFrameOffsets(std::int32_t* offsets, std::int64_t dataOffset);
    std::vector<std::uint32_t> ReadOffsetTable(DICOMItemWalker& walker, const DICOMItem& tableItem);
    bool IsOffsetTableTrusted(const std::vector<std::uint32_t>& table) const;
    bool IsViewPointFile() const;
    bool FindPixelDataEnd(DICOMItemWalker& walker, const DICOMTag& pixelData, std::uint64_t& end);
    int AddViewPointRecords(DICOMItemWalker& walker, std::uint64_t position);
    bool ReadViewPointElement(DICOMItemWalker& walker, std::uint64_t position, ViewPointElement& out);

  public:
    // ---- element writer (DICOMWriter.cpp) ----
    // Element encoding in the object's transfer syntax (group 0002 always explicit little endian). The block
    // forms write at block + *offset and advance *offset; the caller makes the block large enough. The
    // stream forms encode into a block of their own and write it at the stream's position. 1 or 0.
    int WriteBuffer(const void* data, std::int64_t size, FileStream* stream);
    int WriteGroup(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::uint32_t length,
                   std::uint8_t* block, std::int64_t* offset);
    int WriteGroupData(std::uint16_t group, std::uint16_t element, std::int32_t vr, const void* data,
                       std::uint32_t size, std::uint8_t* block, std::int64_t* offset, int copySequence);
    int WriteGroupData(std::uint16_t group, std::uint16_t element, std::int32_t vr, const void* data,
                       std::uint32_t size, FileStream* stream);
    // Cuts *size to the most a value of this VR and the tag's maximum VM may hold: 1 unchanged, 0 cut.
    int CheckWriteStringSize(std::uint32_t* size, std::uint16_t group, std::uint16_t element,
                             std::int32_t vr);
    // An integer value of 2, 4 or 8 bytes.
    int WriteGroupI(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::int64_t value,
                    std::int32_t size, std::uint8_t* block, std::int64_t* offset);
    int WriteGroupI(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::int64_t value,
                    std::int32_t size, FileStream* stream);
    // A text of length bytes, or a 16-bit text written in the system code page; an odd length gets the VR's
    // pad byte.
    int WriteGroupS(std::uint16_t group, std::uint16_t element, std::int32_t vr, const char* text,
                    std::uint32_t length, std::uint8_t* block, std::int64_t* offset);
    int WriteGroupS(std::uint16_t group, std::uint16_t element, std::int32_t vr, const char* text,
                    std::uint32_t length, FileStream* stream);
    int WriteGroupS(std::uint16_t group, std::uint16_t element, std::int32_t vr, const std::u16string& text,
                    std::uint8_t* block, std::int64_t* offset);
    int WriteGroupS(std::uint16_t group, std::uint16_t element, std::int32_t vr, const std::u16string& text,
                    FileStream* stream);
    // An item or delimitation header; tag is element * 65536 + group, as GetDelimiterTag gives it.
    int WriteItem(std::uint32_t tag, std::uint32_t length, std::uint8_t* block, std::int64_t* offset);
    int WriteItem(std::uint32_t tag, std::uint32_t length, FileStream* stream);
    // One record of the element table with its value (loaded from the file when the record holds none).
    int WriteTag(DICOMTag* record, std::uint8_t* block, std::int64_t* offset);
    int WriteTag(DICOMTag* record, FileStream* stream);
    // Preamble, "DICM" and a new meta group: a zero-filled block for the caller to release with ReleaseBlock,
    // and its size; nullptr (with lastMessage telling why) on failure.
    std::uint8_t* WriteNewMeta(std::int64_t* size, const std::u16string& sopClassUID,
                               const std::u16string& sopInstanceUID, const std::u16string& transferSyntaxUID,
                               const std::u16string& implementationClassUID,
                               const std::u16string& implementationVersionName);
    // Why the last WriteNewMeta or SaveFileAnonymous failed.
    const std::u16string& GetLastMessage() const { return lastMessage; }

    // ---- deflated data sets (DICOMInflate.cpp) ----
    std::unique_ptr<FileStream> InflateFile(std::u16string* fileName, std::int32_t dataSetOffset);
    // Most bytes InflateFile lets the inflated data set take; 0 means the default: what the copy's 32-bit
    // offsets can address, and at most half the free space of the temporary folder.
    void SetInflateLimit(std::uint64_t bytes) { inflateLimit = bytes; }
    // The temporary folder's room shared with the copies other objects make at the same time (a batch's
    // threads); absent: this copy alone keeps half the free space it found.
    void SetTemporarySpace(const TemporarySpace* space) { temporarySpace = space; }

    // Most records a parse may add (kDefaultRecordLimit); reaching it ends the parse as damaged.
    void SetRecordLimit(std::int32_t records) { recordLimit = records; }
    // Milliseconds a parse may take (kDefaultParseTimeLimit); passing it ends the parse as damaged.
    void SetParseTimeLimit(std::uint64_t milliseconds) { parseTimeLimit = milliseconds; }
    std::uint64_t GetParseTimeLimit() const { return parseTimeLimit; }
    // The damage the last parse met, in the order met (at most kAnomaliesKept), and how many there were.
    const std::vector<DICOMAnomaly>& GetAnomalies() const { return anomalies_; }
    std::size_t GetAnomalyCount() const { return anomalyCount_; }
    // Whether the last parse described the whole file: it succeeded, met no damage, read every element
    // (no parse list) and its records end exactly at the file's end. A parse that stopped at the top-level
    // pixel data or at a stop tag with bytes left after it did not.
    bool IsParsedWhole() const;
    // Why the last parse did not describe the whole file, in one line (the first damage, with its
    // element and offset, or where the records end); empty when it did.
    std::string DescribeUnparsed() const;
    // When the last parse read the data set in another syntax than its meta group names (its first element
    // showed VR letters where the syntax has none, or the reverse), one line that says so:
    // "read as implicit VR little endian; the meta names Explicit VR Little Endian (1.2.840.10008.1.2.1)";
    // else empty.
    const std::string& GetSyntaxNote() const { return syntaxNote_; }

    // 0 not recognised, 1 Part 10 (or explicit VR start), 2 raw implicit VR.
    std::int32_t GetFileKind() const { return fileKind; }
    // The encapsulated syntax code SetTransferSyntax set: 0 for a native syntax, 10 after an unsupported UID.
    std::int32_t GetCompression() const { return compression; }
    // The character set of the values, set from (0008,0005) while parsing, applied by ValueW; the header
    // text and the other outputs reset it and set it for the items they render.
    DICOMCharacterSet characterSet;

  private:
    std::int32_t fileKind = 1;
    std::int32_t compression = 0;
    DICOMTag* tags = nullptr;
    std::int32_t tagCount = 0;
    std::int64_t* sequenceEnds = nullptr; // file offsets where the open defined-length sequences end
    std::int32_t sequenceDepth = 0;
    // The read window: windowBytes bytes of the file from windowStart in the buffer, and the parse position
    // in it.
    std::uint64_t windowStart = 0;
    std::uint32_t windowBytes = 0;
    std::uint64_t cursor = 0; // wide, so that a value length added to it never wraps around
    std::u16string lastMessage;
    std::uint64_t inflateLimit = 0;
    const TemporarySpace* temporarySpace = nullptr;
    std::int32_t recordLimit = kDefaultRecordLimit;
    std::uint64_t parseTimeLimit = kDefaultParseTimeLimit;

    // ---- the parse in named steps (DICOMParser.cpp) ----
    enum class ParseResult : int;
    struct ParseState;
    struct ElementHeader;
    struct ValueInWindow;
    int ParseHeaderLocal(bool fullScan, bool check);
    int FillFirstWindow();
    int TakeStream(std::unique_ptr<FileStream> stream, const std::u16string& name);
    ParseResult ParsePass(ParseState& state, bool skipPreamble);
    ParseResult ParseElement(ParseState& state);
    ParseResult CheckParseLimits(ParseState& state);
    bool ReadTag(ParseState& state, ElementHeader& header);
    void ReportOrder(ParseState& state, const ElementHeader& header);
    ParseResult RestartOnInflatedCopy(ParseState& state, const ElementHeader& header);
    bool IsPastStop(const ParseState& state, const ElementHeader& header) const;
    void SwitchByteOrderOfDataSet(ParseState& state, ElementHeader& header);
    void GuessSyntaxOfDataSet(ParseState& state, ElementHeader& header);
    void CheckLabelledSyntax(ParseState& state, ElementHeader& header);
    bool ReadVR(ParseState& state, ElementHeader& header);
    bool RecoverUnknownVR(ParseState& state, ElementHeader& header);
    const DICOMTag* FindEnclosingRecord(ParseState& state) const;
    ParseResult ReadDelimiter(const ParseState& state, ElementHeader& header, DICOMTag*& added);
    bool ReadLength(const ParseState& state, ElementHeader& header);
    ParseResult ReadLengthAndValue(ParseState& state, ElementHeader& header, DICOMTag*& added);
    ValueInWindow BringValueIntoWindow(ElementHeader& header);
    void GuessVR(const ParseState& state, ElementHeader& header, const ValueInWindow& value);
    void ReadByDictionaryVR(ElementHeader& header, const ValueInWindow& value);
    static bool HoldsItems(const ElementHeader& header, const ValueInWindow& value);
    std::uint8_t* CopyValue(const ElementHeader& header, const std::uint8_t* value);
    ParseResult AddBulkValue(ParseState& state, ElementHeader& header, const ValueInWindow& value,
                             DICOMTag*& added);
    void OpenSequence(ParseState& state, ElementHeader& header, DICOMTag*& added);
    void ReadTransferSyntax(ParseState& state, const ElementHeader& header, const ValueInWindow& value);
    bool MatchParseList(ParseState& state, const ElementHeader& header, const ValueInWindow& value);
    bool SkipValue(const ElementHeader& header);
    void CheckPlaceInItem(ParseState& state, const ElementHeader& header);
    void NoteAdded(const ElementHeader& header, DICOMTag* added);
    ParseResult FinishElement(ParseState& state, const ElementHeader& header);
    bool AtDataSetEnd(const ParseState& state);
    void NoteEndsInside(std::uint64_t at, std::uint16_t group, std::uint16_t element, std::uint32_t length);
    void NoteParseStopped(DICOMAnomalyKind kind, std::uint64_t amount, std::uint64_t records);
    void Trace(unsigned line, const char* function) const;
    // One line to the object's log, when it has one.
    template <typename... Args> void Report(CheckedLogFormat<Args...> format, const Args&... args) const {
        ::Report(log_, format, args...);
    }
    void ReportText(const std::u16string& text) const { ::ReportText(log_, text); }
    template <typename... Args>
    void ReportWithError(const std::u16string& error, CheckedLogFormat<Args...> format,
                         const Args&... args) const {
        ::ReportWithError(log_, error, format, args...);
    }
    void Announce(bool& announced) const;
    // Makes sure count bytes from the cursor are in the window, refilling it when needed.
    bool EnsureWindow(std::uint64_t count, std::uint64_t* tagStart);
    // Records a piece of damage and reports it to the log.
    void NoteAnomaly(const DICOMAnomaly& anomaly);
    // Makes the file readable for a value after the parse: the stream the parse read when it is still
    // open, else the file by its name, which must still be the one parsed. opened tells the caller to close
    // it again. 0 when there is no file, or it changed.
    int OpenForValues(bool& opened);
    void RecordFileVersion();
    // Reads count value bytes at offset: false, with the damage noted, when the file no longer holds them
    // as they were when it was parsed.
    bool ReadValueBytes(std::uint64_t offset, void* into, std::uint32_t count);
    // Notes once that the file changed: wanted bytes at offset of which got could be read (0, 0, 0 when
    // the file is no longer the one parsed).
    void NoteFileChanged(std::uint64_t offset, std::uint64_t wanted, std::uint64_t got);

    std::vector<DICOMAnomaly> anomalies_;
    std::size_t anomalyCount_ = 0;
    bool parsed_ = false;    // the last parse succeeded
    std::string syntaxNote_; // GetSyntaxNote
    // The state of the file when it was opened for the parse: a later read must find it so.
    FileVersion version_;
    bool versionKnown_ = false;
    bool fileChanged_ = false;    // it was not: no value is read from it any more
    std::uint64_t parsedEnd_ = 0; // the file offset where it ended

    std::unique_ptr<FileStream> stream_;
    LogFile* log_ = nullptr;
    std::uint64_t fileSize_ = 0;
    std::uint32_t capacity_ = 0;
    std::int32_t level_ = 0;
    std::int32_t inflated_ = 0;
    std::uint8_t* buffer_ = nullptr;
    bool bufferGiven_ = false;
    bool readFailed_ = false; // a refill of the window failed before the end of the file during this parse //
                              // the buffer was handed in with SetBuffer, not read from the file
    // The inflated copy this object made: its path, and the open copy while stream_ does not hold it.
    std::u16string inflatedName_;
    std::unique_ptr<FileStream> inflatedCopy_;
    bool streamIsCopy_ = false;

    // Image attributes cached by LoadImagesOffsets; 0 = not yet read.
    std::int32_t columns = 0, rows = 0, bitsAllocated = 0, samplesPerPixel = 0, frames = 0;
    std::int32_t syntax_ = ExplicitLittleEndian;
    std::u16string displayName_;
    std::u16string fileName_;
    std::u16string dumpFileName_;
    std::int32_t tableCapacity_ = 0; // records the table has room for
    std::uint16_t stopGroup_ = 0, stopElement_ = 0;
    std::int32_t findPosition_ = 0, findStopAtLower_ = 0;
    std::int32_t keepDumpFile_ = 0;

    DICOMTag* parseList = nullptr;
    std::int32_t parseListCount = 0;

  public:
    // ---- anonymiser (DICOMAnonymizer.cpp; the blank list in DICOMBlankList.cpp) ----
    // Results of SaveFileAnonymous; lastMessage tells more for every one but AnonymizeOK.
    enum AnonymizeResult : int {
        AnonymizeOK = 0,
        AnonymizeNoSaveName = 1,
        AnonymizeNoFileName = 2,
        AnonymizeCannotOpenSource = 3,
        AnonymizeCannotCreate = 4,
        AnonymizeNoMemory = 5,
        AnonymizeCannotOpenCopy = 6,
        AnonymizeNoImplementationClassUID = 7,
        AnonymizeNoImplementationName = 8,
        AnonymizeNoBuildString = 9,
        AnonymizeNoMeta = 12,
        AnonymizeCancelled = 20,
        AnonymizeReadError = 21,
        AnonymizeWriteError = 22,
        AnonymizeCannotComplete = 23,
        AnonymizeTargetIsSource = 24,
        // The file is damaged, or its records do not reach its end: it is never copied.
        AnonymizeDamaged = 25,
        AnonymizeStoreFailed = 26,   // the UID store could not keep a replacement the copy holds
        AnonymizeUIDDoesNotFit = 27, // a stored replacement is longer than a UID inside a sequence
        // Burned In Annotation (0028,0301) is "YES": the pixels may show what the header no longer does.
        AnonymizeBurnedIn = 28,
        // No transfer syntax describes both the data set as it is encoded and its pixel data.
        AnonymizeSyntaxMismatch = 29,
    };
    // Orvane's own root for new UIDs and its implementation class UID (the UID store's organisation root:
    // 32 characters below 2.25, so that CreateUID results stay within 64 characters), its implementation
    // name and its build string.
    static const char16_t* OrvaneUIDRoot();
    static constexpr const char16_t* OrvaneImplementationName = u"ORVANE";
    static std::u16string OrvaneBuildString();

    // Writes an anonymised copy of the parsed file to saveFileName, whole or not at all (a private file
    // of mode 0600 renamed onto the target when complete). cancelFlag (may be nullptr) stops the copy
    // when another thread sets it; progress (may be nullptr) receives the bytes written so far.
    int SaveFileAnonymous(const std::u16string& saveFileName);
    int SaveFileAnonymous(const std::u16string& saveFileName, std::int64_t* progress);
    int SaveFileAnonymous(const std::u16string& saveFileName, const std::atomic<int>* cancelFlag,
                          std::int64_t* progress);
    // Writes the copy and hands it to group, which names it when it commits, once the replacements it holds
    // are on the disk in the store (the store must live until then): AnonymizeOK means written and handed
    // over; the group tells whether it took its name.
    int SaveFileAnonymous(const std::u16string& saveFileName, CommitGroup& group);
    // Blanks length bytes of record's value in block by its VR: block holds the record from its tag on
    // (continued 0) or a later part of its value (continued 1). 1, or 0 for a VR without a blank form.
    int AnonymizeData(const DICOMTag* record, std::uint8_t* block, std::uint32_t length, int continued);
    // Replaces the sequence at index with one of the same size holding one item with a private block of
    // its own (creator "ORVANE FILLER", one zero-filled element): its first min(size, blockSize) bytes go
    // to block (blockSize 64 or more), every
    // later byte is zero; size receives the sequence's bytes and index its last record. 1/0.
    int AnonymizeData_Sequence(std::int32_t* index, std::uint8_t* block, std::uint32_t blockSize,
                               std::int64_t* size, std::int64_t fileSize);
    // True for the tags whose values are blanked at every level.
    static bool IsBlankedTag(std::uint32_t group, std::uint32_t element);
    static std::size_t BlankedTagCount();
    // The Basic Application Level Confidentiality Profile's action for the attributes it names that the
    // blank list lacks (DICOMProfileList.cpp, generated): Remove (left out at the top level, blanked below
    // it), RemoveReferences (the sequences of references to other instances, X/Z/U*: removed alike, kept
    // with the Retain UIDs option), Blank, ReplaceUID (through the store; blanked without one, kept with the
    // Retain UIDs option), or None for every other tag.
    enum class ProfileAction : std::uint8_t { None, Remove, Blank, ReplaceUID, RemoveReferences };
    static ProfileAction BasicProfileAction(std::uint32_t group, std::uint32_t element);
    static std::size_t BasicProfileRowCount();
    // The form a value the profile does not keep takes, by its action in PS3.15 table E.1-1
    // (DICOMProfileForms.cpp, generated), for every attribute of one tag the table names: Remove (X), Empty
    // (Z, X/Z: zero length), Dummy (D, X/D, X/Z/D, Z/D), References (X/Z/U*: a sequence kept with its UIDs
    // replaced), or None (U, K, C and tags the table lacks).
    enum class ProfileForm : std::uint8_t { None, Remove, Empty, Dummy, References };
    static ProfileForm BasicProfileForm(std::uint32_t group, std::uint32_t element);

    // What a copy does besides what it always does, and the identity its new meta gets. ClearAnonymous (and
    // the constructor) empties the texts, clears the flags and drops the store.
    struct AnonymizeSettings {
        ReplaceUID* replaceStore = nullptr; // the UID store (not owned) through which UIDs are replaced
        // Replaces (0010,0020) at the top level when not empty.
        std::u16string patientIDText;
        bool replaceUIDs = false;         // UI values go through the store
        bool removePrivateGroups = false; // odd groups: left out at the top level, blanked below it
        bool removeCurves = false;        // groups 5000 to 50FF: left out at the top level, blanked below it
        // The Basic Profile on top of the blank list: its rows act as BasicProfileAction says, top-level
        // values it does not keep take the form BasicProfileForm gives (left out, zero length, a dummy), a
        // file with burned-in text is refused (unless allowBurnedIn), and the copy gets Patient Identity
        // Removed (0012,0062) "YES", De-identification Method (0012,0063) (the source's methods, then
        // ours) and De-identification Method Code Sequence (0012,0064) at the top level. Private groups,
        // curves and UIDs follow their own settings.
        bool basicProfile = false;
        // The profile's Retain UIDs option: the UIDs of its rows are kept when no store replaces them.
        bool retainUIDs = false;
        // Under the profile, a file whose Burned In Annotation (0028,0301) is "YES" is copied rather than
        // refused, and its Patient Identity Removed (0012,0062) stays as it was.
        bool allowBurnedIn = false;
        // Required: (0002,0012) of the new meta and the root of new UIDs; (0002,0013) is the implementation
        // name followed by the build string.
        std::u16string implementationClassUID, buildString, implementationName;
    };
    // Settings that give a copy Orvane's own implementation class UID, name and build string, and nothing
    // else.
    static AnonymizeSettings OrvaneAnonymizeSettings();
    void ClearAnonymous();
    void SetAnonymizeSettings(const AnonymizeSettings& settings) { anonymize_ = settings; }
    const AnonymizeSettings& GetAnonymizeSettings() const { return anonymize_; }
    void SetLastMessage(const std::u16string& text) { lastMessage = text; }

  private:
    // The implementation class UID and version name of new meta information: the settings when given,
    // else Orvane's own.
    std::u16string MetaImplementationClassUID() const;
    std::u16string MetaImplementationVersionName() const;
    int FailAnonymous(int code, const std::u16string& message);
    // The checks of SaveFileAnonymous's settings, then the copy (group: as SaveFileAnonymous with a group).
    int MakeAnonymousCopy(const std::u16string& saveFileName, const std::atomic<int>* cancelFlag,
                          std::int64_t* progress, CommitGroup* group);
    class AnonymousCopy; // one copy in the making, in named steps (DICOMAnonymizer.cpp)
    class InflatedCopy;  // one inflated copy in the making, in named steps (DICOMInflate.cpp)
    AnonymizeSettings anonymize_;

    DICOMDataDictionary* dictionary_ = nullptr;
};

// ---- file identification (DICOMProbes.cpp) ----
// 1 when the file has "DICM" at offset 128 or, while the process-wide dictionary is loaded, starts with a
// recognisable explicit-VR element. The 16-bit form reports to log (may be nullptr); the 8-bit form takes a
// UTF-8 name and reports nothing.
int IsDICOM(const std::u16string& name, LogFile* log = nullptr);
int IsDICOM(const std::string& name);
// IsDICOM that, when the file is DICOM, hands its open file on in opened (read from its start), so that
// a parse that follows needs not open it again.
int IsDICOM(const std::u16string& name, LogFile* log, std::unique_ptr<FileStream>& opened);
// 1 when the file is a data set without preamble and meta group: a file of 132 bytes or more that starts
// with (0008,0000), (0008,0008) or (0008,0016), or a data set RawDataSetSyntax reads (a file of 8 bytes or
// more). The buffer form takes the buffer for the whole file, and the first rule from 4 bytes on.
int IsRawDICOM(const std::u16string& name);
int IsRawDICOM(const std::string& name);
int IsRawDICOM(const std::uint8_t* buffer, std::size_t size);
// The syntax (ImplicitLittleEndian, ExplicitLittleEndian or ExplicitBigEndian) in which the first size bytes
// of a file of fileSize bytes begin a data set, or -1: a plausible element of group 0008, or, of any group,
// three elements in ascending order with even lengths, or all the elements of a file that ends before
// three (in implicit VR two of them, or one holding items).
std::int32_t RawDataSetSyntax(const std::uint8_t* buffer, std::size_t size, std::uint64_t fileSize);
// Whether the size bytes hold a plausible data-set element as syntax reads it, bytesToEnd bytes before the
// end of the file: a whole header (VR letters in explicit VR), a value that ends within the file (or an
// undefined length that items follow), and after it the end of the file or a higher tag.
bool IsPlausibleElement(const std::uint8_t* bytes, std::size_t size, std::int32_t syntax,
                        std::uint64_t bytesToEnd);
// The "DICM" and explicit-start rules on the first size bytes of a file.
int CheckDICOMFileType(const std::uint8_t* buffer, std::size_t size, LogFile* log = nullptr);
// The explicit-start rule alone (needs 6 bytes or more and the process-wide dictionary).
int CheckExplicitStart(const std::uint8_t* buffer, std::size_t size);
// "DICM" at offset 128 of a buffer of size bytes.
int HasDICMMarker(const std::uint8_t* buffer, std::size_t size);
