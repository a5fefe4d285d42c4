// A file read in two steps, its elements by the parse and its long values later: the values come from the
// file that was parsed while the object holds it open; a file cut short, rewritten or replaced under its
// name is damage, never a value of zeros or of another file. And files past 4 GiB read whole.
#include "DICOM.h"
#include "DicomBuilder.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t kValueBytes = 4096;

// A file whose encapsulated document (a bulk value, read only when asked for) is kValueBytes of fill.
Bytes FileWithDocument(char fill) {
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", std::string("NAME^") + fill);
    b.Element(0x0042, 0x0011, "OB", Bytes(kValueBytes, static_cast<std::uint8_t>(fill)));
    return b.bytes();
}

std::string Loaded(DICOM& dicom) {
    DICOMTag* record = dicom.GetHeader(0x0042, 0x0011, 0);
    if (record == nullptr) return "(no record)";
    BlockPtr value(dicom.LoadData(record, false));
    if (!value) return "(not read)";
    return std::string(value.chars(), record->length);
}

bool HasFileChanged(const DICOM& dicom) {
    for (const DICOMAnomaly& anomaly : dicom.GetAnomalies())
        if (anomaly.kind == DICOMAnomalyKind::FileChanged) return true;
    return false;
}

// Replaces the file at path by another one, as a rename does: the old file lives on under no name.
void ReplaceByRename(const TempFolder& folder, const std::string& path, const Bytes& bytes) {
    std::filesystem::rename(folder.Write("other.dcm", bytes), path);
}

// Writes bytes over the file in place and moves its time of change on, as a later write would.
void RewriteInPlace(const std::string& path, const Bytes& bytes) {
    const auto time = std::filesystem::last_write_time(path);
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    std::filesystem::last_write_time(path, time + std::chrono::seconds(2));
}

// Writes bytes over the file in place and sets its time of change back to what it was (utime), as a tool
// that keeps times does; only the status change time, which no one can set, tells.
void RewriteInPlaceKeepingTime(const std::string& path, const Bytes& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // File times come from the coarse clock: waiting for it to pass the file's status change time makes
    // sure the write below moves that time on.
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > before.st_ctim.tv_sec ||
            (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec))
            break;
        std::this_thread::yield();
    }
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

enum class Change { None, Replaced, Cut, Rewritten, RewrittenTimeKept };

struct Case {
    const char* name;
    bool closedAfterParse; // as a batch that keeps many parsed files does
    Change change;
    const char* expected; // the value read, or "(not read)"
};

TEST(FileChange, ValuesComeFromTheParsedFileOrAreDamage) {
    const std::string parsedValue(kValueBytes, 'A');
    const Case cases[] = {
        {"open, unchanged", false, Change::None, parsedValue.c_str()},
        {"closed, unchanged", true, Change::None, parsedValue.c_str()},
        {"open, replaced by rename", false, Change::Replaced, parsedValue.c_str()},
        {"closed, replaced by rename", true, Change::Replaced, "(not read)"},
        {"open, cut short", false, Change::Cut, "(not read)"},
        {"closed, cut short", true, Change::Cut, "(not read)"},
        {"open, rewritten in place", false, Change::Rewritten, "(not read)"},
        {"closed, rewritten in place", true, Change::Rewritten, "(not read)"},
        {"open, rewritten in place, time set back", false, Change::RewrittenTimeKept, "(not read)"},
        {"closed, rewritten in place, time set back", true, Change::RewrittenTimeKept, "(not read)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder.Write("file.dcm", FileWithDocument('A'));
        DICOM dicom;
        dicom.SetFileName(TextFromUtf8(path));
        ASSERT_EQ(dicom.ParseHeader(false), 1);
        ASSERT_TRUE(dicom.IsParsedWhole());
        if (c.closedAfterParse) dicom.CloseStream();
        switch (c.change) {
        case Change::None:
            break;
        case Change::Replaced:
            ReplaceByRename(folder, path, FileWithDocument('B'));
            break;
        case Change::Cut:
            std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
            break;
        case Change::Rewritten:
            RewriteInPlace(path, FileWithDocument('B'));
            break;
        case Change::RewrittenTimeKept:
            RewriteInPlaceKeepingTime(path, FileWithDocument('B'));
            break;
        }
        EXPECT_EQ(Loaded(dicom), c.expected);
        const bool damaged = std::string(c.expected) == "(not read)";
        EXPECT_EQ(HasFileChanged(dicom), damaged);
        EXPECT_EQ(dicom.IsParsedWhole(), !damaged);
        // Noted once, however many values fail after it.
        EXPECT_EQ(Loaded(dicom), c.expected);
        EXPECT_EQ(dicom.GetAnomalyCount(), damaged ? 1u : 0u);
    }
}

TEST(FileChange, TheDamageLineTellsWhatCouldBeRead) {
    TempFolder folder;
    const std::string path = folder.Write("file.dcm", FileWithDocument('A'));
    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(path));
    ASSERT_EQ(dicom.ParseHeader(false), 1);
    const std::uint64_t valueOffset = dicom.GetHeader(0x0042, 0x0011, 0)->valueOffset;
    std::filesystem::resize_file(path, valueOffset + 96);
    EXPECT_EQ(Loaded(dicom), "(not read)");
    ASSERT_EQ(dicom.GetAnomalies().size(), 1u);
    EXPECT_EQ(DescribeAnomaly(dicom.GetAnomalies()[0]),
              "the file changed while it was read: 96 of the 4096 bytes at offset " +
                  std::to_string(valueOffset) + " could be read");

    // Replaced while closed: no bytes are read from the other file at all.
    TempFolder second;
    const std::string other = second.Write("file.dcm", FileWithDocument('A'));
    DICOM replaced;
    replaced.SetFileName(TextFromUtf8(other));
    ASSERT_EQ(replaced.ParseHeader(false), 1);
    replaced.CloseStream();
    ReplaceByRename(second, other, FileWithDocument('B'));
    EXPECT_EQ(Loaded(replaced), "(not read)");
    ASSERT_EQ(replaced.GetAnomalies().size(), 1u);
    EXPECT_EQ(DescribeAnomaly(replaced.GetAnomalies()[0]),
              "the file changed after it was read: it is no longer the file whose elements were read");
}

TEST(FileChange, TheReadablePathLeadsToTheParsedFile) {
    TempFolder folder;
    const std::string path = folder.Write("file.dcm", FileWithDocument('A'));
    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(path));
    ASSERT_EQ(dicom.ParseHeader(false), 1);
    ReplaceByRename(folder, path, FileWithDocument('B'));
    // What the hex view and the anonymiser open: the bytes that were parsed, not those now at the name.
    const std::string readable = TextToUtf8(dicom.GetReadablePath());
    EXPECT_NE(readable, path);
    const Bytes parsed = FileWithDocument('A');
    EXPECT_EQ(ReadAll(readable), std::string(parsed.begin(), parsed.end()));
}

// A sparse file of a little over 4 GiB: a private element whose value fills the first 4 GiB, then the
// study's UID and a document past the 4 GiB mark.
TEST(FileChange, AFilePastFourGiBIsReadWhole) {
    TempFolder folder;
    DicomBuilder head;
    head.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0011, 0x0010, "LO", "FILLER");
    head.Header(0x0011, 0x1010, "OB", 0xFFFFFFF0u);
    DicomBuilder tail;
    tail.Text(0x0020, 0x000D, "UI", "1.2.3.4").Element(0x0042, 0x0011, "OB", Bytes(300, 'Z'));
    const std::string path = folder.Write("large.dcm", head.bytes());
    {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(head.size()) + 0xFFFFFFF0LL);
        out.write(reinterpret_cast<const char*>(tail.bytes().data()),
                  static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(out.good()) << "no room for a sparse file of 4 GiB here";
    }
    const std::uint64_t size = std::filesystem::file_size(path);
    ASSERT_GT(size, 0x100000000ull);

    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(path));
    ASSERT_EQ(dicom.ParseHeader(false), 1);
    EXPECT_TRUE(dicom.IsParsedWhole()) << dicom.DescribeUnparsed();
    EXPECT_EQ(dicom.GetFileSize(), size);
    const DICOMTag* study = dicom.GetHeader(0x0020, 0x000D, 0);
    ASSERT_NE(study, nullptr);
    EXPECT_EQ(study->tagOffset, head.size() + 0xFFFFFFF0ull);
    char* uid = dicom.ValueS(0x0020, 0x000D, 0, 0, false);
    EXPECT_STREQ(uid, "1.2.3.4");
    ReleaseBlock(uid);
    EXPECT_EQ(Loaded(dicom), std::string(300, 'Z'));
}

} // namespace
