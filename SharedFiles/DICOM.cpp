// The DICOM object: lifetime, element table, stack of sequence ends and read buffer.
#include "DICOM.h"

#include "DICOMSOP.h"
#include "FileServices.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"

#include <algorithm>
#include <cstring>

namespace {
// Capacity of the sequence-end stack in entries; PushSequenceEnd stores at most one less than
// this.
constexpr std::int32_t kStackEntries = 2048;
// The smallest usable buffer AllocBuffer makes, whatever size is asked for.
constexpr std::uint32_t kDefaultWindow = 65536;
// Extra bytes allocated past the usable size; capacity_ does not count them.
constexpr std::uint32_t kSpareBytes = 1024;
} // namespace

DICOM::DICOM(LogFile* log) : log_(log) {
    ClearAnonymous();
    EnsureDICOM_SOP(log);
    characterSet.SetLog(log);
}

DICOM::~DICOM() {
    // FreeHeader frees the element table together with the sequence-end stack. The buffer is
    // released here even when it came in through SetBuffer.
    FreeHeader();
    ReleaseBlock(buffer_);
    buffer_ = nullptr;
    ReleaseInflatedCopy();
    FreeParseList();
    CloseStream();
    // The dump file is deleted unless keepDumpFile_ asks to keep it.
    if (!dumpFileName_.empty() && keepDumpFile_ == 0) DeleteFile(dumpFileName_);
}

void DICOM::Trace(unsigned line, const char* function) const {
    // Traces only when the log level is exactly 4.
    if (log_ != nullptr && log_->GetLevel() == 4) log_->Trace(line, "MyDICOM", function);
}

void DICOM::SetFileName(const std::u16string& name) {
    ReleaseInflatedCopy();
    CloseStream();
    // A block handed in through SetBuffer survives the change of name; a buffer this object
    // allocated is released.
    if (!bufferGiven_) ReleaseBuffer();
    inflated_ = 0;
    parsed_ = false;
    versionKnown_ = fileChanged_ = false;
    // Image dimensions are zeroed so that none of the previous file's values carry over to the new
    // one.
    columns = rows = bitsAllocated = samplesPerPixel = frames = 0;
    displayName_ = name;
    fileName_ = name;
}

std::u16string DICOM::GetReadablePath() const {
    // The file this object holds open, whatever has been put at its name since.
    if (stream_ != nullptr) return DescriptorPath(*stream_);
    // Without an inflated copy under this name, the name itself is the path. When the name is the
    // copy's, the path comes from the copy's open descriptor, or is empty when the copy is not
    // open.
    if (inflatedName_.empty() || fileName_ != inflatedName_) return fileName_;
    return inflatedCopy_ != nullptr ? DescriptorPath(*inflatedCopy_) : std::u16string();
}

void DICOM::ReleaseInflatedCopy() {
    if (inflatedName_.empty()) return;
    Report("Deleting inflated file '%w'", inflatedName_.c_str());
    // When the stream reads the copy, the stream is closed before the file behind it is deleted.
    if (streamIsCopy_) {
        stream_.reset();
        streamIsCopy_ = false;
    }
    inflatedCopy_.reset();
    DeleteTemporaryFile(inflatedName_);
    // The name no longer leads to the copy: nothing may be read under it any more.
    if (fileName_ == inflatedName_) fileName_.clear();
    inflatedName_.clear();
    inflated_ = 0;
}

DICOMTag* DICOM::GetHeader(std::int32_t index) const {
    // The pointer leads into the table and is valid until AddTag grows it.
    if (tags == nullptr || index < 0 || index >= tagCount) return nullptr;
    return &tags[index];
}

DICOMTag* DICOM::AddTag(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::uint32_t length,
                        std::uint64_t tagOffset, std::uint64_t valueOffset, std::uint8_t* data,
                        std::int32_t& level) {
    if (tagCount < 0) tagCount = 0;
    // The table grows geometrically: a record stays valid until the table grows again.
    if (tags == nullptr || tagCount >= tableCapacity_) {
        // The capacity doubles, starting at 64 records (64, 128, 256…); a capacity above INT32_MAX
        // records fails like a failed allocation.
        const std::int64_t wanted = std::max<std::int64_t>(64, static_cast<std::int64_t>(tableCapacity_) * 2);
        void* grown = wanted <= INT32_MAX
                          ? ResizeBlock(tags, static_cast<std::size_t>(wanted) * sizeof(DICOMTag))
                          : nullptr;
        if (grown == nullptr) {
            // On failure the whole table is freed together with data, so the caller owns neither
            // afterwards.
            FreeHeader();
            ReleaseBlock(data);
            return nullptr;
        }
        tags = static_cast<DICOMTag*>(grown);
        tableCapacity_ = static_cast<std::int32_t>(wanted);
    }
    // Close the sequences that ended before this tag.
    while (sequenceEnds != nullptr && sequenceDepth > 0) {
        Trace(__LINE__, "PopSequenceEnd");
        const std::int64_t end = PopSequenceEnd();
        if (end == -1) break; // a marker entry: removed, the level stays
        // Example: with ends 500 and 300 on the stack (300 on top) and a tag at 400, 300 is popped
        // and level drops by one; 500 lies after the tag, so it is pushed back and the loop stops.
        // level is a reference, so the caller sees the drop.
        if (static_cast<std::uint64_t>(end) <= tagOffset) {
            --level;
            continue;
        }
        Trace(__LINE__, "PushSequenceEnd");
        PushSequenceEnd(end);
        break;
    }
    DICOMTag& record = tags[tagCount];
    record.group = group;
    record.element = element;
    record.vr = vr;
    record.altVR = 0;
    record.length = length;
    record.tagOffset = tagOffset;
    record.valueOffset = valueOffset;
    record.level = level;
    record.data = data;
    ++tagCount;
    if (log_ != nullptr && log_->IsVerbose()) log_->Print("Added tag (%04X,%04X)", group, element);
    return &record;
}

DICOMTag* DICOM::CreateTag(std::uint16_t group, std::uint16_t element, std::int32_t vr,
                           const std::u16string& text) {
    const std::string narrow = NarrowText(text);
    // One extra zeroed byte keeps the text terminated, while the record's length leaves it out; if
    // the record cannot be made, the second CreateTag releases block.
    auto* block = static_cast<std::uint8_t*>(AllocZeroBlock(narrow.size() + 1));
    if (block == nullptr) {
        Report("DICOM::CreateTag, cannot allocate %d bytes for string", narrow.size());
        return nullptr;
    }
    std::memcpy(block, narrow.data(), narrow.size());
    DICOMTag* record = CreateTag(group, element, vr, static_cast<std::uint32_t>(narrow.size()), block);
    return record;
}

DICOMTag* DICOM::CreateTag(std::uint16_t group, std::uint16_t element, std::int32_t vr, std::uint32_t length,
                           std::uint8_t* data) {
    // The record is a block of its own, outside the table, so GetHeader never returns it; zeroing
    // leaves its offsets, level and altVR at 0.
    auto* record = static_cast<DICOMTag*>(AllocZeroBlock(sizeof(DICOMTag)));
    if (record == nullptr) {
        Report("DICOM::CreateTag, cannot allocate %d bytes", sizeof(DICOMTag));
        // data is released on failure, so data always ends up either owned by the record or
        // released.
        ReleaseBlock(data);
        return nullptr;
    }
    record->group = group;
    record->element = element;
    record->vr = vr;
    record->length = length;
    record->data = data;
    if (log_ != nullptr && log_->IsVerbose()) log_->Print("Created tag (%04X,%04X)", group, element);
    return record;
}

int DICOM::FreeTagData(DICOMTag* record) {
    if (record == nullptr) return 0;
    ReleaseBlock(record->data);
    record->data = nullptr;
    return 1;
}

void DICOM::FreeHeader() {
    if (tags != nullptr) {
        for (std::int32_t i = 0; i < tagCount; ++i) FreeTagData(&tags[i]);
        ReleaseBlock(tags);
    }
    tags = nullptr;
    tagCount = 0;
    tableCapacity_ = 0;
    // The sequence-end stack belongs to the header and is freed with it.
    ReleaseBlock(sequenceEnds);
    sequenceEnds = nullptr;
    sequenceDepth = 0;
}

void DICOM::FreeParseList() {
    if (parseList != nullptr) {
        for (std::int32_t i = 0; i < parseListCount; ++i) FreeTagData(&parseList[i]);
        ReleaseBlock(parseList);
    }
    parseList = nullptr;
    parseListCount = 0;
}

std::int64_t* DICOM::PushSequenceEnd(std::int64_t offset) {
    if (sequenceEnds == nullptr) {
        // The stack is allocated on the first push and then reused until FreeHeader.
        sequenceEnds = static_cast<std::int64_t*>(AllocZeroBlock(kStackEntries * sizeof(std::int64_t)));
        if (sequenceEnds == nullptr) return nullptr;
        sequenceDepth = 0;
    }
    // At depth 2,047 a further offset is dropped, though the stack pointer is still returned.
    if (sequenceDepth < kStackEntries - 1) sequenceEnds[sequenceDepth++] = offset;
    return sequenceEnds;
}

std::int64_t DICOM::PopSequenceEnd() {
    // An empty stack also gives -1, the same as a marker entry.
    if (sequenceEnds == nullptr || sequenceDepth <= 0) return -1;
    return sequenceEnds[--sequenceDepth];
}

std::int32_t DICOM::PeepSequence(std::uint64_t offset) const {
    // Gives the level a tag at offset would get, without popping: counting from the top, each end
    // at or before offset lowers level_ by one, until a marker or an end past offset. Example:
    // level_ 3, ends 500 and 300 (top), offset 400 gives 2.
    std::int32_t result = level_;
    for (std::int32_t i = sequenceDepth - 1; i >= 0 && sequenceEnds != nullptr; --i) {
        const std::int64_t end = sequenceEnds[i];
        if (end == -1) break;
        if (offset < static_cast<std::uint64_t>(end)) break;
        --result;
    }
    return result;
}

int DICOM::AllocBuffer(std::uint32_t size) {
    ReleaseBlock(buffer_);
    buffer_ = nullptr;
    bufferGiven_ = false;
    windowStart = windowBytes = 0;
    cursor = 0;
    // Example: asking for 4,096 bytes gives 65,536 usable bytes plus 1,024 spare.
    const std::uint32_t usable = std::max(size, kDefaultWindow);
    buffer_ = static_cast<std::uint8_t*>(AllocBlock(static_cast<std::size_t>(usable) + kSpareBytes));
    if (buffer_ == nullptr) {
        capacity_ = 0;
        Report("AllocBuffer: cannot allocate a buffer of %d bytes", size);
        return 0;
    }
    capacity_ = usable;
    return 1;
}

int DICOM::ResizeBuffer(std::uint32_t size) {
    // A smaller size is refused; a size equal to the capacity is allowed.
    if (size < capacity_) return 0;
    // When the window does not start at the file start, the buffer is made anew and the header is
    // read again from offset 0, and ReadHeader's result is returned.
    if (windowStart != 0) {
        ReleaseBlock(buffer_);
        buffer_ = nullptr;
        windowStart = windowBytes = 0;
        cursor = 0;
        capacity_ = 0;
        if (AllocBuffer(size) == 0) return 0;
        return ReadHeader(0, nullptr);
    }
    // Otherwise the block grows in place and keeps the bytes already read.
    void* grown = ResizeBlock(buffer_, static_cast<std::size_t>(size) + kSpareBytes);
    if (grown == nullptr) {
        // A failed resize leaves no buffer at all, rather than the old one.
        ReleaseBlock(buffer_);
        buffer_ = nullptr;
        windowStart = windowBytes = 0;
        cursor = 0;
        capacity_ = 0;
        Report("ResizeBuffer: cannot reallocate a buffer of %d bytes", size);
        return 0;
    }
    buffer_ = static_cast<std::uint8_t*>(grown);
    capacity_ = size;
    return 1;
}

void DICOM::SetBuffer(std::uint8_t* block, std::uint32_t capacity, std::uint32_t bytes,
                      std::uint32_t fileSize) {
    ReleaseBlock(buffer_);
    buffer_ = block;
    // bufferGiven_ lets SetFileName keep this block across a change of file; ReleaseBuffer and the
    // destructor still release it.
    bufferGiven_ = block != nullptr;
    capacity_ = capacity;
    // The window never claims more bytes than the block holds.
    windowBytes = std::min(bytes, capacity);
    windowStart = 0;
    cursor = 0;
    fileSize_ = fileSize;
}

void DICOM::ReleaseBuffer() {
    ReleaseBlock(buffer_);
    buffer_ = nullptr;
    bufferGiven_ = false;
    capacity_ = 0;
    windowStart = windowBytes = 0;
    cursor = 0;
}
