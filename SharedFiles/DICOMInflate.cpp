// Deflated data sets: the data set after the meta group is inflated into a temporary Part 10 copy, which
// the parser then reads in place of the file.
#include "DICOM.h"

#include "FileServices.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

namespace {

constexpr const char16_t* kDeflatedSyntax = u"1.2.840.10008.1.2.1.99";
constexpr const char16_t* kExplicitSyntax = u"1.2.840.10008.1.2.1";

// Bytes read from the source and written to the copy at a time: memory use does not grow with the file.
constexpr std::size_t kChunk = 256 * 1024;
// The copy's name starts with the source's name, cut so that the whole name stays far below NAME_MAX (a
// number of bytes).
constexpr std::size_t kMaxPrefixBytes = 100;
// The copy's offsets are 32-bit numbers.
constexpr std::uint64_t kMaxCopySize = 0xFFFFFFFFu;

// Status codes of the inflation, as zlib numbers them.
constexpr int kTooLarge = -1;
constexpr int kCorrupt = -3;
constexpr int kNoMemory = -4;

// A UID as stored, without the zero or blank that pads it to an even length.
std::u16string TrimUID(std::u16string uid) {
    while (!uid.empty() && (uid.back() == u'\0' || uid.back() == u' ')) uid.pop_back();
    return uid;
}

// The status of the inflation after a call of inflate() that did not end the stream.
int StatusAfter(int result, uInt inputLeft) {
    if (result == Z_NEED_DICT || result == Z_DATA_ERROR) return kCorrupt;
    if (result == Z_MEM_ERROR) return kNoMemory;
    if (result == Z_BUF_ERROR && inputLeft != 0)
        return kCorrupt; // no progress although input and room were given
    if (result != Z_OK && result != Z_BUF_ERROR) return result;
    return Z_OK;
}

// Ends the inflater whatever way the inflation ends.
struct Inflater {
    z_stream z{};
    int status = Z_STREAM_ERROR;
    Inflater() { status = inflateInit2(&z, -15); }
    ~Inflater() {
        if (status == Z_OK) inflateEnd(&z);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

} // namespace

// One inflated copy in the making: the source, the copy (a temporary file without a name) and the state of
// the inflation. InflateFile runs its steps in order; the first that fails ends it and deletes the copy.
class DICOM::InflatedCopy {
  public:
    InflatedCopy(DICOM& dicom, const std::u16string& fileName, std::int32_t dataSetOffset)
        : dicom_(dicom), fileName_(fileName), dataSetOffset_(dataSetOffset) {}

    // The open copy, or nullptr; tempName receives the name it was created under.
    std::unique_ptr<FileStream> Make(std::u16string& tempName) {
        if (!OpenSource()) return nullptr;
        for (const auto step :
             {&InflatedCopy::CheckSourceSize, &InflatedCopy::CreateCopy, &InflatedCopy::WriteMeta,
              &InflatedCopy::SetLimits, &InflatedCopy::PrepareBuffers, &InflatedCopy::Inflate})
            if (!(this->*step)()) return Fail();
        source_.Close();
        tempName = tempName_;
        return std::move(copy_);
    }

  private:
    // ---- the steps ----
    bool OpenSource();
    bool CheckSourceSize();
    bool CreateCopy();
    bool WriteMeta();
    bool SetLimits();
    bool PrepareBuffers();
    bool Inflate();

    // ---- what they share ----
    bool ReadInput(z_stream& z);
    bool Fits(std::size_t produced) const;
    std::unique_ptr<FileStream> Fail();

    DICOM& dicom_;
    const std::u16string& fileName_;
    const std::int32_t dataSetOffset_;
    FileStream source_;
    std::int64_t sourceSize_ = 0;
    std::unique_ptr<FileStream> copy_ = std::make_unique<FileStream>();
    std::u16string tempName_;
    std::int64_t metaSize_ = 0;
    // Most bytes the inflated data set may take, and the room of the temporary folder.
    std::uint64_t limit_ = 0;
    std::optional<TemporarySpace> ownSpace_;
    const TemporarySpace* space_ = nullptr;
    // The input and output chunks, and what the inflation has read and made so far.
    std::size_t inputSize_ = 0;
    std::unique_ptr<std::uint8_t[]> input_, output_;
    std::uint64_t remaining_ = 0;
    std::uint64_t inflatedBytes_ = 0;
};

bool DICOM::InflatedCopy::OpenSource() {
    if (source_.OpenRead(LongPathIfNeeded(fileName_)) != 0) return true;
    dicom_.ReportWithError(source_.ErrorMessage(), "InflateFile, exception opening file '%w'",
                           fileName_.c_str());
    return false;
}

bool DICOM::InflatedCopy::CheckSourceSize() {
    sourceSize_ = source_.Size();
    if (sourceSize_ >= 1 && dataSetOffset_ < sourceSize_) return true;
    dicom_.Report("InflateFile, filesize anomaly (%l, %d)", sourceSize_, dataSetOffset_);
    return false;
}

// Created exclusively under a name with a random part, readable by the owner only, and read through the
// descriptor kept open from here on: its name is removed at once, so that nobody can put another file or a
// link in its place and nothing is left behind however the process ends.
bool DICOM::InflatedCopy::CreateCopy() {
    const std::u16string prefix = CutToUtf8Bytes(GetFileNameWithoutExtension(fileName_), kMaxPrefixBytes);
    tempName_ = CreateTemporaryFile(GetTempFolder(), prefix + u"_", u".dcm", *copy_);
    if (!tempName_.empty()) return true;
    dicom_.Report("InflateFile, cannot create temp filename");
    if (!copy_->ErrorMessage().empty()) dicom_.ReportText(copy_->ErrorMessage());
    return false;
}

// Preamble and a new meta group naming explicit little endian for the inflated data set.
bool DICOM::InflatedCopy::WriteMeta() {
    std::u16string sopInstance = TrimUID(dicom_.ValueW(0x0002, 0x0003));
    if (sopInstance.empty()) sopInstance = TrimUID(dicom_.ValueW(0x0008, 0x0018));
    if (sopInstance.empty()) {
        dicom_.Report("InflateFile, tags (0002,0003) and (0008,0018) return empty");
        return false;
    }
    const std::u16string sopClass = TrimUID(dicom_.ValueW(0x0002, 0x0002));
    std::u16string syntax = TrimUID(dicom_.ValueW(0x0002, 0x0010));
    if (syntax == kDeflatedSyntax) syntax = kExplicitSyntax;

    BlockPtr meta(dicom_.WriteNewMeta(&metaSize_, sopClass, sopInstance, syntax,
                                      dicom_.MetaImplementationClassUID(),
                                      dicom_.MetaImplementationVersionName()));
    if (!meta || metaSize_ <= 0) {
        dicom_.Report("InflateFile, cannot create meta data (%X, %d)",
                      reinterpret_cast<std::uintptr_t>(meta.get()), metaSize_);
        return false;
    }
    return dicom_.WriteBuffer(meta.get(), metaSize_, copy_.get()) != 0;
}

// A decompression bomb stops at the limit: the copy's offsets must stay 32-bit, and the copies made at the
// same time leave at least half the free space their folder had (this copy alone: when it began).
bool DICOM::InflatedCopy::SetLimits() {
    limit_ = kMaxCopySize - static_cast<std::uint64_t>(metaSize_);
    if (dicom_.inflateLimit != 0) limit_ = std::min(limit_, dicom_.inflateLimit);
    if (dicom_.temporarySpace == nullptr) ownSpace_.emplace(GetTempFolder());
    space_ = dicom_.temporarySpace != nullptr ? dicom_.temporarySpace : &*ownSpace_;
    return true;
}

// The chunks, left uninitialised: zeroing them cost more than inflating a small data set, and only the pages
// the stream reaches are ever touched. The source is read from the data set's start.
bool DICOM::InflatedCopy::PrepareBuffers() {
    remaining_ = static_cast<std::uint64_t>(sourceSize_ - dataSetOffset_);
    inputSize_ = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, remaining_));
    try {
        input_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(inputSize_, 1));
        output_ = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
    } catch (const std::bad_alloc&) {
        dicom_.Report("InflateFile, cannot allocate inflate-buffer of %d bytes", 2 * kChunk);
        return false;
    }
    if (source_.Seek(dataSetOffset_) == dataSetOffset_) return true;
    dicom_.ReportWithError(source_.ErrorMessage(), "InflateFile, could not read %d bytes", 0);
    return false;
}

// The data set inflated into the copy, a chunk at a time, until the stream's end marker; damage, a lack of
// memory and passing a limit end it as failed.
bool DICOM::InflatedCopy::Inflate() {
    Inflater inflater;
    int status = inflater.status == Z_MEM_ERROR ? kNoMemory : inflater.status;
    while (status == Z_OK) {
        if (inflater.z.avail_in == 0) {
            if (remaining_ == 0) {
                // The input ended before the stream's end marker: a file cut short.
                status = kCorrupt;
                break;
            }
            if (!ReadInput(inflater.z)) return false;
        }
        inflater.z.next_out = output_.get();
        inflater.z.avail_out = static_cast<uInt>(kChunk);
        const int result = inflate(&inflater.z, Z_NO_FLUSH);
        const std::size_t produced = kChunk - inflater.z.avail_out;
        if (!Fits(produced)) {
            status = kTooLarge;
            break;
        }
        inflatedBytes_ += produced;
        if (produced != 0 &&
            dicom_.WriteBuffer(output_.get(), static_cast<std::int64_t>(produced), copy_.get()) == 0)
            return false;
        if (result == Z_STREAM_END) break;
        status = StatusAfter(result, inflater.z.avail_in);
    }
    if (status == Z_OK) return true;
    dicom_.Report("InflateFile, inflate error %d", status);
    return false;
}

// The next piece of the source into the input chunk.
bool DICOM::InflatedCopy::ReadInput(z_stream& z) {
    const std::int64_t read = source_.Read(
        input_.get(), static_cast<std::int64_t>(std::min<std::uint64_t>(remaining_, inputSize_)));
    if (read <= 0) {
        dicom_.ReportWithError(source_.ErrorMessage(), "InflateFile, could not read %d bytes", remaining_);
        return false;
    }
    remaining_ -= static_cast<std::uint64_t>(read);
    z.next_in = input_.get();
    z.avail_in = static_cast<uInt>(read);
    return true;
}

// Whether produced bytes more stay within the limit and the temporary folder's room.
bool DICOM::InflatedCopy::Fits(std::size_t produced) const {
    if (produced > limit_ - inflatedBytes_) {
        dicom_.Report("InflateFile, the inflated data set would pass %L bytes", limit_);
        return false;
    }
    if (produced != 0 && !space_->Allows(produced)) {
        dicom_.Report(
            "InflateFile, the inflated data set would leave less than %L bytes free in the temporary "
            "folder",
            space_->Floor());
        return false;
    }
    return true;
}

std::unique_ptr<FileStream> DICOM::InflatedCopy::Fail() {
    source_.Close();
    copy_->Close();
    dicom_.Report("Inflation error, deleting inflated file '%w'", tempName_.c_str());
    if (!tempName_.empty()) DeleteTemporaryFile(tempName_);
    return nullptr;
}

std::unique_ptr<FileStream> DICOM::InflateFile(std::u16string* fileName, std::int32_t dataSetOffset) {
    Trace(__LINE__, "InflateFile");
    if (fileName == nullptr || dataSetOffset < 0) return nullptr;
    return InflatedCopy(*this, *fileName, dataSetOffset).Make(*fileName);
}
