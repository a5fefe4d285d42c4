// orvane-dump --frames: where the pixel data lies, checked against dcmdump's listing of the pixel sequence
// on pydicom's encapsulated samples and on made-up files for the cases those do not show.
#include "DicomBuilder.h"
#include "HostileFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Dump {
    std::string out, err;
    int exitCode = -1;
};

// Runs the dump tool with --frames and the given arguments, which are pasted into a shell command
// line, so callers pass each path through Quote. Stdout comes back from RunCommand; stderr goes to
// a temp file that is read after the run and then removed. exitCode stays -1 unless RunCommand
// fills it.
Dump Frames(const std::string& arguments) {
    Dump dump;
    const std::string errFile = std::filesystem::temp_directory_path() / "orvane-frames-test.err";
    dump.out = RunCommand(std::string(ORVANE_DUMP_PATH) + " --frames " + arguments + " 2>" + Quote(errFile),
                          &dump.exitCode);
    dump.err = ReadAll(errFile);
    std::filesystem::remove(errFile);
    return dump;
}

// The tab-separated records of one kind ("fragment", "frame", ...), each split into its fields.
std::vector<std::vector<std::string>> Records(const std::string& out, const std::string& kind) {
    std::vector<std::vector<std::string>> records;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) fields.push_back(field);
        // Only lines whose first field equals kind exactly are kept, so "frame" does not also pick
        // up "fragment" lines. The kind stays at index 0, so data fields start at index 1:
        // "fragment\t1\t300\t4" gives {"fragment", "1", "300", "4"}.
        if (!fields.empty() && fields[0] == kind) records.push_back(fields);
    }
    return records;
}

// dcmdump's items of the pixel sequence: each item's length and its value bytes as dcmdump prints them
// ("ff\d8\..."; empty for an empty item).
struct DcmdumpItem {
    std::uint32_t length = 0;
    std::string bytes;
};

std::vector<DcmdumpItem> DcmdumpItems(const std::string& file) {
    std::vector<DcmdumpItem> items;
    // +P 7fe0,0010 limits the listing to the pixel data element, and +L prints long values in full
    // so the byte strings can be compared whole. dcmdump's own errors are discarded. Item 0 of the
    // result is the offset table and the rest are the fragments, as the tests below use them.
    std::istringstream lines(RunCommand("dcmdump +L +P 7fe0,0010 " + Quote(file) + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t at = line.find("(fffe,e000) pi ");
        const std::size_t hash = line.rfind('#');
        if (at == std::string::npos || hash == std::string::npos) continue;
        DcmdumpItem item;
        // The item's length is the number after the last '#'; stoul skips the blank that follows
        // it.
        item.length = static_cast<std::uint32_t>(std::stoul(line.substr(hash + 1)));
        // The value text starts 15 characters after the marker, the length of "(fffe,e000) pi ",
        // and runs up to the '#'.
        std::string value = line.substr(at + 15, hash - at - 15);
        // Trailing padding is trimmed. If the text is all blanks, find_last_not_of gives npos,
        // npos + 1 wraps to 0, and the value becomes empty.
        value = value.substr(0, value.find_last_not_of(' ') + 1);
        if (value != "(no value available)") item.bytes = value;
        items.push_back(item);
    }
    return items;
}

// Bytes as dcmdump prints them.
std::string DcmdumpBytes(const std::string& bytes) {
    std::string text;
    char hex[4];
    for (const char c : bytes) {
        // Two lowercase hex digits per byte, joined by backslashes: bytes FF D8 give "ff\d8". hex
        // holds two digits plus the terminating NUL.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        if (!text.empty()) text += '\\';
        text += hex;
    }
    return text;
}

std::uint32_t Le32At(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    // A little-endian read with no bounds check, so the caller must have four bytes at at. The
    // loop starts from the highest byte so each shift moves earlier bytes up: 1A 00 00 00 gives
    // 26.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
    return value;
}

TEST(Frames, EncapsulatedSamplesAgreeWithDcmdump) {
    const std::string samples = PydicomTestFiles();
    // Skips when pydicom's sample folder or the dcmdump program cannot be found.
    if (samples.empty() || RunCommand("command -v dcmdump").empty())
        GTEST_SKIP() << "needs python3-pydicom and dcmtk";
    // JPEG baseline and extended, JPEG-LS, JPEG 2000 (one with a sequence delimiter's bytes inside a
    // fragment), RLE, and the multi-frame ones.
    const char* files[] = {"JPEG-lossy.dcm",
                           "JPGExtended.dcm",
                           "SC_rgb_jpeg_dcmtk.dcm",
                           "MR_small_jpeg_ls_lossless.dcm",
                           "JPEG2000.dcm",
                           "MR_small_jp2klossless.dcm",
                           "JPEG2000-embedded-sequence-delimiter.dcm",
                           "MR_small_RLE.dcm",
                           "SC_rgb_rle_2frame.dcm",
                           "SC_rgb_rle_32bit_2frame.dcm",
                           "rtdose_rle.dcm"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string file = samples + "/" + name;
        const Dump dump = Frames(Quote(file));
        EXPECT_EQ(dump.exitCode, 0);
        EXPECT_EQ(dump.err, "");
        EXPECT_NE(dump.out.find(": pixel data (7FE0,0010) O"), std::string::npos);
        EXPECT_NE(dump.out.find(", encapsulated, "), std::string::npos);

        const std::vector<DcmdumpItem> items = DcmdumpItems(file);
        // At least the offset table item and one fragment are needed for the comparisons below.
        ASSERT_GE(items.size(), 2u);
        const auto table = Records(dump.out, "offset table");
        ASSERT_EQ(table.size(), 1u);
        // Field 2 of the offset table record is its length, which must match dcmdump's item 0.
        EXPECT_EQ(std::stoul(table[0][2]), items[0].length);

        // The offset table's entries, as dcmdump shows its bytes.
        const std::string bytes = ReadAll(file);
        const auto entries = Records(dump.out, "table entry");
        // Each entry takes four bytes, so an empty table has no entry records.
        EXPECT_EQ(entries.size(), items[0].length / 4);
        // Field 1 of the table record is the file offset of the table's value; the bytes there
        // must read as dcmdump prints item 0.
        std::string tableBytes = bytes.substr(std::stoul(table[0][1]), items[0].length);
        EXPECT_EQ(DcmdumpBytes(tableBytes), items[0].bytes);
        for (std::size_t k = 0; k < entries.size(); ++k)
            EXPECT_EQ(std::stoul(entries[k][2]), Le32At(tableBytes, 4 * k));

        // Each fragment: dcmdump's length, and dcmdump's value bytes at the offset given.
        const auto fragments = Records(dump.out, "fragment");
        // dcmdump's items include the offset table, so there is one fragment record fewer than
        // items.
        ASSERT_EQ(fragments.size(), items.size() - 1);
        for (std::size_t k = 0; k < fragments.size(); ++k) {
            const std::size_t offset = std::stoul(fragments[k][2]);
            const std::uint32_t length = static_cast<std::uint32_t>(std::stoul(fragments[k][3]));
            EXPECT_EQ(length, items[k + 1].length);
            ASSERT_LE(offset + length, bytes.size());
            EXPECT_EQ(DcmdumpBytes(bytes.substr(offset, length)), items[k + 1].bytes) << "fragment " << k + 1;
        }
        // The sequence delimiter follows the last fragment.
        const auto end = Records(dump.out, "sequence end");
        ASSERT_EQ(end.size(), 1u);
        // The delimiter's offset is the last fragment's data offset plus its length, so the
        // delimiter tag directly follows the last fragment's value.
        EXPECT_EQ(std::stoul(end[0][1]), std::stoul(fragments.back()[2]) + std::stoul(fragments.back()[3]));

        // Frames: these samples hold one fragment per frame.
        const auto frames = Records(dump.out, "frame");
        ASSERT_EQ(frames.size(), fragments.size());
        for (std::size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k][2], fragments[k][2]);
            EXPECT_EQ(frames[k][3], fragments[k][3]);
        }
    }
}

// A Part 10 file with image attributes and the given pixel data element (header and value bytes).
Bytes ImageFile(std::uint16_t frames, std::uint16_t rows, std::uint16_t columns, std::uint16_t bits,
                const Bytes& pixelData, const char* syntax = "1.2.840.10008.1.2.5") {
    // The default transfer syntax is RLE Lossless, an encapsulated one, so the pixel data passed
    // in is read as fragments.
    DicomBuilder b;
    b.Preamble().Meta(syntax);
    b.Element(0x0028, 0x0002, "US", Le16(1));
    // With frames set to 0 the Number of Frames element is left out entirely, which is the
    // single-frame case below.
    if (frames != 0) b.Text(0x0028, 0x0008, "IS", std::to_string(frames));
    b.Element(0x0028, 0x0010, "US", Le16(rows));
    b.Element(0x0028, 0x0011, "US", Le16(columns));
    b.Element(0x0028, 0x0100, "US", Le16(bits));
    // The pixel data goes in last, so its value ends at the end of the file.
    b.Raw(pixelData);
    return b.bytes();
}

// An item tag (FFFE,E000) in little-endian byte order, then the length, then the value. The length
// is passed separately from the value, so damaged cases can claim 1000 bytes while supplying only
// 4.
Bytes Item(std::uint32_t length, const Bytes& value = {}) {
    return Concat({{0xFE, 0xFF, 0x00, 0xE0}, Le32(length), value});
}

// Pixel data tag, VR OB, two reserved zero bytes and the undefined length FFFFFFFF that opens an
// encapsulated sequence.
const Bytes kPixelSequence = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
// The sequence delimitation item (FFFE,E0DD) with length zero.
const Bytes kSequenceEnd = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};

TEST(Frames, FramesFollowTheOffsetTableOrTheFragments) {
    TempFolder folder;
    const Bytes four(4, 0xAB), six(6, 0xCD);
    struct Case {
        const char* name;
        std::uint16_t frames;
        Bytes pixelData;
        // Expected frame records relative to the first fragment's data: offset, length.
        std::vector<std::pair<std::int64_t, std::int64_t>> frames_;
    };
    // In table.dcm each item takes 8 header bytes plus its value: items start at 0, 12 and 26.
    // Frame 1 spans the 4- and 6-byte fragments, length 10. Frame 2 is the third item, at 26,
    // whose data starts 26 bytes after the first fragment's data.
    const Case cases[] = {
        // Empty offset table, one fragment per frame: the frames are the fragments.
        {"empty-table.dcm",
         2,
         Concat({kPixelSequence, Item(0), Item(4, four), Item(6, six), kSequenceEnd}),
         {{0, 4}, {12, 6}}},
        // An offset table puts two fragments in frame 1: entries 0 and 26 (the third fragment's item).
        {"table.dcm",
         2,
         Concat({kPixelSequence, Item(8, Concat({Le32(0), Le32(26)})), Item(4, four), Item(6, six),
                 Item(6, six), kSequenceEnd}),
         {{0, 10}, {26, 6}}},
        // Two frames in three fragments without an offset table: only the first frame's start is known.
        {"unknown.dcm",
         2,
         Concat({kPixelSequence, Item(0), Item(4, four), Item(6, six), Item(6, six), kSequenceEnd}),
         {{0, -1}, {-1, -1}}},
        // No Number of Frames: one frame, all fragments.
        {"single.dcm",
         0,
         Concat({kPixelSequence, Item(0), Item(4, four), Item(6, six), kSequenceEnd}),
         {{0, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.Write(c.name, ImageFile(c.frames, 2, 2, 8, c.pixelData));
        const Dump dump = Frames(Quote(file));
        EXPECT_EQ(dump.exitCode, 0) << dump.err;
        const auto fragments = Records(dump.out, "fragment");
        ASSERT_FALSE(fragments.empty());
        // Field 2 of the first fragment record is the file offset of its data; expected offsets
        // are relative to it.
        const std::int64_t first = std::stoll(fragments[0][2]);
        const auto frames = Records(dump.out, "frame");
        ASSERT_EQ(frames.size(), c.frames_.size());
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const auto [offset, length] = c.frames_[k];
            // A negative expected value stands for the "-" the tool prints when a frame's start or
            // length cannot be known.
            EXPECT_EQ(frames[k][2], offset < 0 ? "-" : std::to_string(first + offset)) << "frame " << k + 1;
            EXPECT_EQ(frames[k][3], length < 0 ? "-" : std::to_string(length)) << "frame " << k + 1;
        }
    }
}

TEST(Frames, NativeFramesLieOneAfterTheOther) {
    TempFolder folder;
    // 3 frames of 64 x 64 16-bit samples.
    const Bytes pixels(3 * 8192, 0x11);
    // Explicit VR little endian OW: tag, VR, two reserved bytes, then a 32-bit length, 12 header
    // bytes in all.
    const Bytes pixelData = Concat({{0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0}, Le32(3 * 8192), pixels});
    const Bytes bytes = ImageFile(3, 64, 64, 16, pixelData, "1.2.840.10008.1.2.1");
    // The pixel data is last in the file, so its value starts this many bytes before the end.
    const std::size_t value = bytes.size() - pixels.size();
    Dump dump = Frames(Quote(folder.Write("native.dcm", bytes)));
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    // The element's tag lies 12 bytes before its value: 4 for the tag, 2 for the VR, 2 reserved, 4
    // for the length.
    EXPECT_NE(dump.out.find("native, 3 frames; tag at " + std::to_string(value - 12)), std::string::npos);
    auto frames = Records(dump.out, "frame");
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // Native frames are contiguous: frame k starts k * 8192 bytes into the value.
        EXPECT_EQ(std::stoul(frames[k][2]), value + k * 8192);
        EXPECT_EQ(frames[k][3], "8192");
    }

    // 1-bit data is packed: two 3 x 3 frames take 9 bits each, 3 bytes together.
    const Bytes packed = Concat({{0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0}, Le32(4), Bytes(4, 0xFF)});
    const Bytes oneBit = ImageFile(2, 3, 3, 1, packed, "1.2.840.10008.1.2.1");
    dump = Frames(Quote(folder.Write("bits.dcm", oneBit)));
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    frames = Records(dump.out, "frame");
    ASSERT_EQ(frames.size(), 2u);
    const std::size_t packedValue = oneBit.size() - 4;
    EXPECT_EQ(frames[0][2], std::to_string(packedValue));
    EXPECT_EQ(frames[0][3], "1");
    // Frame 2 begins at bit 9, which lies in byte 1, and its bits 9 to 17 span bytes 1 and 2.
    EXPECT_EQ(frames[1][2], std::to_string(packedValue + 1));
    EXPECT_EQ(frames[1][3], "2");
}

TEST(Frames, DamageIsNamedOnStderrWithExitThree) {
    TempFolder folder;
    const Bytes four(4, 0xAB);
    struct Case {
        const char* name;
        Bytes pixelData;
        const char* problem;
    };
    // past-end claims 1000 bytes where 4 exist; no-delimiter ends after a fragment; stray-tag puts
    // an ordinary element where an item belongs; native-short has a 100-byte OW value with 10
    // bytes present.
    const Case cases[] = {
        {"past-end.dcm", Concat({kPixelSequence, Item(0), Item(4, four), Item(1000, four)}),
         ": length 1000 runs past the end of the file"},
        {"no-delimiter.dcm", Concat({kPixelSequence, Item(0), Item(4, four)}),
         "without a sequence delimiter"},
        {"stray-tag.dcm",
         Concat({kPixelSequence, Item(0), Item(4, four), {0x08, 0x00, 0x16, 0x00, 0, 0, 0, 0}}),
         "unexpected tag (0008,0016) at "},
        {"native-short.dcm", Concat({{0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0}, Le32(100), Bytes(10, 0)}),
         ": length 100 runs past the end of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.Write(c.name, ImageFile(1, 2, 2, 8, c.pixelData));
        const Dump dump = Frames(Quote(file));
        EXPECT_EQ(dump.exitCode, 3);
        // Stderr must begin with the file name followed by ": ".
        EXPECT_EQ(dump.err.rfind(file + ": ", 0), 0u) << dump.err;
        EXPECT_NE(dump.err.find(c.problem), std::string::npos) << dump.err;
        // A line per problem, each naming the file (a value past the end is also the parser's damage).
        for (std::size_t at = 0; at < dump.err.size(); at = dump.err.find('\n', at) + 1)
            EXPECT_EQ(dump.err.compare(at, file.size() + 2, file + ": "), 0) << dump.err;
        // Even with damage, stdout still carries the pixel data heading for the file.
        EXPECT_NE(dump.out.find(file + ": pixel data"), std::string::npos);
    }
}

TEST(Frames, EachFileIsNamedAndTheWorstStatusWins) {
    TempFolder folder;
    DicomBuilder report;
    // A file with only a patient name and no pixel data element.
    report.Preamble().Meta("1.2.840.10008.1.2.1");
    report.Text(0x0010, 0x0010, "PN", "Doe^Jane");
    const std::string none = folder.Write("report.dcm", report.bytes());
    const std::string damaged = folder.Write(
        "damaged.dcm", ImageFile(1, 2, 2, 8, Concat({kPixelSequence, Item(0), Item(4, Bytes(4, 1))})));
    const std::string text = folder.Write("notes.txt", TextBytes("not an image"));

    Dump dump = Frames(Quote(none));
    EXPECT_EQ(dump.exitCode, 0);
    // A file without pixel data gets a single line and exit 0.
    EXPECT_EQ(dump.out, none + ": no pixel data\n");

    dump = Frames(Quote(none) + " " + Quote(damaged));
    EXPECT_EQ(dump.exitCode, 3);
    // Output follows argument order, and the damaged file's 3 outranks the 0.
    EXPECT_EQ(dump.out.rfind(none + ": no pixel data\n" + damaged + ": pixel data", 0), 0u) << dump.out;

    dump = Frames(Quote(damaged) + " " + Quote(text) + " " + Quote(folder.path() + "/missing.dcm"));
    // An unrecognised or unreadable file gives 1, which here wins over the damaged file's 3.
    EXPECT_EQ(dump.exitCode, 1);
    EXPECT_NE(dump.err.find(text + ": not recognised"), std::string::npos);
    EXPECT_NE(dump.err.find(folder.path() + "/missing.dcm: cannot be read"), std::string::npos);

    int exitCode = 0;
    RunCommand(std::string(ORVANE_DUMP_PATH) + " --frames --table " + Quote(none) + " 2>/dev/null",
               &exitCode);
    // --table alongside --frames ends with exit 2.
    EXPECT_EQ(exitCode, 2);
}

// The offset table and the frame count against the fragments: entries past the end or going back, frames
// left without a fragment, a table whose length (near 4 GiB) runs past the file. A line each, exit 3.
TEST(Frames, OffsetTableAndFramesAgainstTheFragments) {
    TempFolder folder;
    const Bytes four(4, 0xAB);
    struct Case {
        const char* name;
        std::uint16_t frames;
        Bytes pixelData;
        std::vector<std::string> problems;
    };
    // In shared-fragment the items start at 0, 12, 24 and 36, but entries 2 and 3 both point at
    // 12, so one frame has no fragment of its own. In wrapping-table the offset table claims
    // 4294967280 bytes while only 4 follow and no delimiter comes after them, so no fragment is
    // found and frame 1 gets none.
    const Case cases[] = {
        {"table-past-end.dcm",
         2,
         Concat({kPixelSequence, Item(8, Concat({Le32(0), Le32(5000)})), Item(4, four), Item(4, four),
                 kSequenceEnd}),
         {"table entry 2: 5000 points past the end of the pixel data"}},
        {"table-backwards.dcm",
         2,
         Concat({kPixelSequence, Item(8, Concat({Le32(12), Le32(0)})), Item(4, four), Item(4, four),
                 kSequenceEnd}),
         {"table entry 2: 0 goes back from the entry before (12)"}},
        {"frames-without-fragments.dcm",
         3,
         Concat({kPixelSequence, Item(0), Item(4, four), kSequenceEnd}),
         {"3 frames, but 1 fragment: frames 2 to 3 have none"}},
        {"shared-fragment.dcm",
         4,
         Concat({kPixelSequence, Item(16, Concat({Le32(0), Le32(12), Le32(12), Le32(24)})), Item(4, four),
                 Item(4, four), Item(4, four), Item(4, four), kSequenceEnd}),
         {": no fragment of its own"}},
        {"wrapping-table.dcm",
         1,
         Concat({kPixelSequence, Item(0xFFFFFFF0u, four)}),
         {"the offset table at ", ": length 4294967280 runs past the end of the file",
          "1 frame, but 0 fragments: frames 1 to 1 have none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.Write(c.name, ImageFile(c.frames, 2, 2, 8, c.pixelData));
        const Dump dump = Frames(Quote(file));
        EXPECT_EQ(dump.exitCode, 3) << dump.err;
        for (const std::string& problem : c.problems)
            EXPECT_NE(dump.err.find(problem), std::string::npos) << dump.err;
        for (std::size_t at = 0; at < dump.err.size(); at = dump.err.find('\n', at) + 1)
            EXPECT_EQ(dump.err.compare(at, file.size() + 2, file + ": "), 0) << dump.err;
        // Every frame claimed is still listed, "-" where it cannot be placed.
        EXPECT_EQ(Records(dump.out, "frame").size(), c.frames) << dump.out;
    }
}

// A sparse file claiming 20 million one-byte frames: listed in flat memory, under a limit far below what
// a list of them all would take.
TEST(Frames, AClaimOfMillionsOfFramesIsListedInFlatMemory) {
    // The run is capped in memory, and AddressSanitizer needs more address space than the cap
    // allows.
    if (UnderAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer cannot run in a limited address space";
    TempFolder folder;
    constexpr std::uint32_t kFrames = 20000000;
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1");
    b.Element(0x0028, 0x0002, "US", Le16(1));
    b.Text(0x0028, 0x0008, "IS", std::to_string(kFrames));
    b.Element(0x0028, 0x0010, "US", Le16(1));
    b.Element(0x0028, 0x0011, "US", Le16(1));
    b.Element(0x0028, 0x0100, "US", Le16(8));
    // An OB element claiming kFrames bytes, with no value bytes written yet; with 1 x 1 8-bit
    // frames, each frame takes one byte, so the claim fits exactly.
    b.Raw(Concat({{0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0}, Le32(kFrames)}));
    const std::string file = folder.Write("claims.dcm", b.bytes());
    // Extending the file with truncate adds the value as a zero-filled hole, so the file looks
    // complete without 20 MB written to disk.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(b.bytes().size() + kFrames)), 0);
    std::string errors;
    const int exitCode =
        RunLimited(std::string(ORVANE_DUMP_PATH) + " --frames " + Quote(file), 256ULL << 20, &errors);
    EXPECT_EQ(exitCode, 0) << errors;
    EXPECT_TRUE(errors.empty()) << errors;
}

} // namespace
