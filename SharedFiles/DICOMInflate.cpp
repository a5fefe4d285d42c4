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

std::unique_ptr<FileStream> DICOM::InflateFile(std::u16string* fileName, std::int32_t dataSetOffset) {
    Trace(__LINE__, "InflateFile");
    if (fileName == nullptr || dataSetOffset < 0) return nullptr;

    FileStream source;
    if (source.OpenRead(LongPathIfNeeded(*fileName)) == 0) {
        ReportWithError(source.ErrorMessage(), "InflateFile, exception opening file '%w'", fileName->c_str());
        return nullptr;
    }

    auto copy = std::make_unique<FileStream>();
    std::u16string tempName;
    BlockPtr meta;
    const auto fail = [&]() -> std::unique_ptr<FileStream> {
        source.Close();
        copy->Close();
        Report("Inflation error, deleting inflated file '%w'", tempName.c_str());
        if (!tempName.empty()) DeleteTemporaryFile(tempName);
        return nullptr;
    };

    const std::int64_t sourceSize = source.Size();
    if (sourceSize < 1 || dataSetOffset >= sourceSize) {
        Report("InflateFile, filesize anomaly (%l, %d)", sourceSize, dataSetOffset);
        return fail();
    }

    // Created exclusively under a name with a random part, readable by the owner only, and read through the
    // descriptor kept open from here on: its name is removed at once, so that nobody can put another file or
    // a link in its place and nothing is left behind however the process ends.
    const std::u16string prefix = CutToUtf8Bytes(GetFileNameWithoutExtension(*fileName), kMaxPrefixBytes);
    tempName = CreateTemporaryFile(GetTempFolder(), prefix + u"_", u".dcm", *copy);
    if (tempName.empty()) {
        Report("InflateFile, cannot create temp filename");
        if (!copy->ErrorMessage().empty()) ReportText(copy->ErrorMessage());
        return fail();
    }

    std::u16string sopInstance = TrimUID(ValueW(0x0002, 0x0003));
    if (sopInstance.empty()) sopInstance = TrimUID(ValueW(0x0008, 0x0018));
    if (sopInstance.empty()) {
        Report("InflateFile, tags (0002,0003) and (0008,0018) return empty");
        return fail();
    }
    const std::u16string sopClass = TrimUID(ValueW(0x0002, 0x0002));
    std::u16string syntax = TrimUID(ValueW(0x0002, 0x0010));
    if (syntax == kDeflatedSyntax) syntax = kExplicitSyntax;

    std::int64_t metaSize = 0;
    meta.reset(WriteNewMeta(&metaSize, sopClass, sopInstance, syntax, MetaImplementationClassUID(),
                            MetaImplementationVersionName()));
    if (!meta || metaSize <= 0) {
        Report("InflateFile, cannot create meta data (%X, %d)", reinterpret_cast<std::uintptr_t>(meta.get()),
               metaSize);
        return fail();
    }
    if (WriteBuffer(meta.get(), metaSize, copy.get()) == 0) return fail();
    meta.reset();

    // A decompression bomb stops at the limit: the copy's offsets must stay 32-bit, and the copies made at
    // the same time leave at least half the free space their folder had (this copy alone: when it began).
    std::uint64_t limit = kMaxCopySize - static_cast<std::uint64_t>(metaSize);
    if (inflateLimit != 0) limit = std::min(limit, inflateLimit);
    std::optional<TemporarySpace> ownSpace;
    if (temporarySpace == nullptr) ownSpace.emplace(GetTempFolder());
    const TemporarySpace& space = temporarySpace != nullptr ? *temporarySpace : *ownSpace;

    // Left uninitialised: zeroing them cost more than inflating a small data set, and only the pages
    // the stream reaches are ever touched.
    const std::size_t inputSize = static_cast<std::size_t>(
        std::min<std::uint64_t>(kChunk, static_cast<std::uint64_t>(sourceSize - dataSetOffset)));
    std::unique_ptr<std::uint8_t[]> input, output;
    try {
        input = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(inputSize, 1));
        output = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
    } catch (const std::bad_alloc&) {
        Report("InflateFile, cannot allocate inflate-buffer of %d bytes", 2 * kChunk);
        return fail();
    }
    if (source.Seek(dataSetOffset) != dataSetOffset) {
        ReportWithError(source.ErrorMessage(), "InflateFile, could not read %d bytes", 0);
        return fail();
    }

    Inflater inflater;
    int status = inflater.status == Z_MEM_ERROR ? kNoMemory : inflater.status;
    std::uint64_t remaining = static_cast<std::uint64_t>(sourceSize - dataSetOffset);
    std::uint64_t inflated = 0;
    while (status == Z_OK) {
        if (inflater.z.avail_in == 0) {
            if (remaining == 0) {
                // The input ended before the stream's end marker: a file cut short.
                status = kCorrupt;
                break;
            }
            const std::int64_t read = source.Read(
                input.get(), static_cast<std::int64_t>(std::min<std::uint64_t>(remaining, inputSize)));
            if (read <= 0) {
                ReportWithError(source.ErrorMessage(), "InflateFile, could not read %d bytes", remaining);
                return fail();
            }
            remaining -= static_cast<std::uint64_t>(read);
            inflater.z.next_in = input.get();
            inflater.z.avail_in = static_cast<uInt>(read);
        }
        inflater.z.next_out = output.get();
        inflater.z.avail_out = static_cast<uInt>(kChunk);
        const int result = inflate(&inflater.z, Z_NO_FLUSH);
        const std::size_t produced = kChunk - inflater.z.avail_out;
        if (produced > limit - inflated) {
            status = kTooLarge;
            Report("InflateFile, the inflated data set would pass %L bytes", limit);
            break;
        }
        if (produced != 0 && !space.Allows(produced)) {
            status = kTooLarge;
            Report("InflateFile, the inflated data set would leave less than %L bytes free in the temporary "
                   "folder",
                   space.Floor());
            break;
        }
        inflated += produced;
        if (produced != 0 && WriteBuffer(output.get(), static_cast<std::int64_t>(produced), copy.get()) == 0)
            return fail();
        if (result == Z_STREAM_END) break;
        if (result == Z_NEED_DICT || result == Z_DATA_ERROR) {
            status = kCorrupt;
        } else if (result == Z_MEM_ERROR) {
            status = kNoMemory;
        } else if (result == Z_BUF_ERROR && inflater.z.avail_in != 0) {
            status = kCorrupt; // no progress although input and room were given
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            status = result;
        }
    }
    if (status != Z_OK) {
        Report("InflateFile, inflate error %d", status);
        return fail();
    }

    source.Close();
    *fileName = tempName;
    return copy;
}
