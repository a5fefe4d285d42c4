// One DICOM file: its element table, the parser that fills it, value access, probes, the element writer and
// the inflation of deflated data sets. The class is split over several source files, one concern each:
// DICOM.cpp (object, table, stack, buffer), DICOMParser.cpp, DICOMTransferSyntax.cpp, DICOMValues.cpp,
// DICOMProbes.cpp, DICOMWriter.cpp, DICOMInflate.cpp.
#pragma once

#include "DICOMCharacterSet.h"
#include "FileStream.h"

#include <cstdint>
#include <memory>
#include <string>

class LogFile;
class DICOMDataDictionary;

// VR codes: the two letters, first letter in the low byte.
constexpr std::int32_t VRCode(char first, char second) {
    return static_cast<std::int32_t>(static_cast<unsigned char>(first) |
                                     (static_cast<unsigned char>(second) << 8));
}
// Implicit-VR elements for which no dictionary gave a VR: in a Part 10 file, and in a raw file.
constexpr std::int32_t kUnknownImplicitVR = 0x2020;
constexpr std::int32_t kUnknownRawVR = 0x1311;
constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFF;

// One element, item or delimiter of the element table (40 bytes).
struct DICOMTag {
    std::uint32_t group;
    std::uint32_t element;
    std::int32_t vr;
    std::int32_t altVR;
    std::uint32_t length;
    std::uint32_t tagOffset;
    std::uint32_t valueOffset;
    std::int32_t level;
    std::uint8_t* data; // owned copy of the value bytes (length of them, then spare bytes), or nullptr
};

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
    void SetFileName(const std::u16string& name);
    void SetDictionary(DICOMDataDictionary* dictionary) { dictionary_ = dictionary; }
    DICOMDataDictionary* GetDictionary() const { return dictionary_; }
    LogFile* GetLog() const { return log_; }
    void ClearAnonymous();

    std::int32_t GetTagCount() const { return tagCount; }
    DICOMTag* GetHeader() const { return (tags != nullptr && tagCount >= 1) ? tags : nullptr; }
    DICOMTag* GetHeader(std::int32_t index) const;

    const std::u16string& GetFileName() const { return fileName_; }
    const std::u16string& GetDisplayName() const { return displayName_; }
    std::uint32_t GetFileSize() const { return fileSize_; }
    bool IsInflated() const { return inflated_ != 0; }
    std::int32_t GetSyntax() const { return syntax_; }
    bool IsImplicit() const { return syntax_ == ImplicitLittleEndian; }
    bool IsExplicit() const { return !IsImplicit(); }
    bool NeedsSwap(std::uint32_t group) const { return syntax_ == ExplicitBigEndian && group != 2; }

    DICOMTag* AddTag(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::uint32_t length,
                     std::uint32_t tagOffset, std::uint32_t valueOffset, std::uint8_t* data,
                     std::int32_t& level);
    DICOMTag* CreateTag(std::uint16_t group, std::uint16_t element, std::int32_t vr, const std::u16string& text);
    DICOMTag* CreateTag(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::uint32_t length,
                        std::uint8_t* data);
    int FreeTagData(DICOMTag* record);
    void FreeHeader();
    void FreeParseList();

    std::int32_t* PushSequenceEnd(std::int32_t offset);
    std::int32_t PopSequenceEnd();
    std::int32_t PeepSequence(std::uint32_t offset) const;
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
    void CloseStream();
    bool HasStream() const { return stream_ != nullptr; }
    int ReadHeader(std::uint64_t position, std::uint64_t* tagStart);
    int CheckFileType();
    int FindItemEnd();

    static bool IsLongLengthVR(std::int32_t vr);
    static bool IsBulkVR(std::int32_t vr);
    static bool IsKnownVR(std::int32_t vr, bool acceptZero);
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

    // ---- file identification and probes (DICOMProbes.cpp) ----
    int CheckViewPointAVI();

    // ---- element writer (DICOMWriter.cpp) ----

    // ---- deflated data sets (DICOMInflate.cpp) ----
    std::unique_ptr<FileStream> InflateFile(std::u16string* fileName, std::int32_t dataSetOffset);

    // Fields read by the other parts of the program.
    std::int32_t fileKind = 1;   // 0 not recognised, 1 Part 10 (or explicit start), 2 raw implicit VR
    std::int32_t compression = 0;
    DICOMCharacterSet characterSet;
    DICOMTag* tags = nullptr;
    std::int32_t tagCount = 0;
    std::int32_t* sequenceEnds = nullptr;
    std::int32_t sequenceDepth = 0;
    std::uint32_t windowStart = 0;
    std::uint32_t windowBytes = 0;
    std::uint64_t cursor = 0; // wide, so that a value length added to it never wraps around

  private:
    int ParseHeaderLocal(bool fullScan, bool check);
    void Trace(unsigned line, const char* function) const;
    void Announce(bool& announced) const;
    // Makes sure count bytes from the cursor are in the window, refilling it when needed.
    bool EnsureWindow(std::uint64_t count, std::uint64_t* tagStart);

    std::unique_ptr<FileStream> stream_;
    LogFile* log_ = nullptr;
    std::uint32_t fileSize_ = 0;
    std::uint32_t capacity_ = 0;
    std::int32_t level_ = 0;
    std::int32_t inflated_ = 0;
    std::uint8_t* buffer_ = nullptr;

  public:
    // Image attributes cached by LoadImagesOffsets; 0 = not yet read.
    std::int32_t columns = 0, rows = 0, bitsAllocated = 0, samplesPerPixel = 0, frames = 0;

  private:
    std::int32_t syntax_ = ExplicitLittleEndian;
    std::u16string displayName_;
    std::u16string fileName_;
    std::u16string dumpFileName_;
    std::int32_t tableCapacity_ = 0; // records the table has room for
    std::uint16_t stopGroup_ = 0, stopElement_ = 0;
    std::int32_t findPosition_ = 0, findStopAtLower_ = 0;
    std::int32_t keepDumpFile_ = 0;

  public:
    DICOMTag* parseList = nullptr;
    std::int32_t parseListCount = 0;

  private:
    // Anonymisation settings, also read by InflateFile for the new meta information.
    void* replaceStore_ = nullptr;
    std::u16string anonymousText_;
    std::int32_t anonymousFlags_[3] = {0, 0, 0};
    std::u16string implementationClassUID_, implementationVersionName_, anonymousText2_, anonymousText3_;

    DICOMDataDictionary* dictionary_ = nullptr;
};
