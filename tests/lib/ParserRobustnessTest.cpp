// Damaged input: whatever the bytes, the parser gives a result without crashing, reading out of bounds,
// hanging or growing without bound. Run under the sanitizers by ./test.sh.
#include "DICOM.h"
#include "DicomBuilder.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

// A file with most of what the parser meets: meta group, nested sequences of both length kinds, a UN
// sequence, private data, undefined-length pixel data with fragments, and trailing elements.
Bytes RichFile(Encoding encoding, const char* syntax) {
    DicomBuilder item(encoding);
    item.Text(0x0008, 0x0100, "SH", "CODE").Text(0x0008, 0x0102, "SH", "DCM");
    DicomBuilder b(encoding);
    b.Preamble().Meta(syntax);
    b.Text(0x0008, 0x0005, "CS", "ISO_IR 100");
    b.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    b.Element(0x0008, 0x1115, "SQ", Bytes{}); // empty sequence
    b.BeginSequence(0x0040, 0xA730);
    b.BeginItem().Text(0x0040, 0xA010, "CS", "CONTAINS");
    b.BeginSequence(0x0040, 0xA043).Item(item.bytes()).EndSequence();
    b.EndItem().EndSequence();
    b.BeginSequence(0x0009, 0x1010, "UN").BeginItem().Raw(item.bytes()).EndItem().EndSequence();
    b.Element(0x0028, 0x0010, "US", b.U16(8));
    b.Element(0x0028, 0x0030, "DS", TextBytes("0.5\\0.5"));
    b.Element(0x0018, 0x9087, "FD", Bytes(8, 0x3F));
    b.BeginSequence(0x7FE0, 0x0010, "OB").Item(Bytes{}).Item(Bytes(64, 0x55)).EndSequence();
    b.Element(0xFFFC, 0xFFFC, "OB", Bytes(6, 0));
    return b.bytes();
}

// Parses bytes from a file and from a buffer, with and without a full scan.
void ParseEverywhere(const TempFolder& folder, const Bytes& bytes) {
    const std::string path = folder.Write("damaged.dcm", bytes);
    for (bool fullScan : {false, true}) {
        DICOM fromFile;
        fromFile.SetFileName(TextFromUtf8(path));
        fromFile.ParseHeader(fullScan);
        for (int i = 0; i < fromFile.GetTagCount(); ++i) {
            const DICOMTag* tag = fromFile.GetHeader(i);
            ASSERT_LE(tag->tagOffset, bytes.size());
            ASSERT_LE(tag->valueOffset, bytes.size());
        }
        DICOM fromBuffer;
        const std::size_t size = bytes.size();
        auto* block = static_cast<std::uint8_t*>(AllocBlock(size + 1024));
        if (size != 0) std::memcpy(block, bytes.data(), size);
        fromBuffer.SetBuffer(block, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size),
                             static_cast<std::uint32_t>(size));
        fromBuffer.ParseHeader(fullScan);
    }
}

struct Corpus {
    const char* name;
    Encoding encoding;
    const char* syntax;
};
constexpr Corpus kCorpus[] = {
    {"explicit little", Encoding::ExplicitLittle, "1.2.840.10008.1.2.1"},
    {"implicit little", Encoding::ImplicitLittle, "1.2.840.10008.1.2"},
    {"explicit big", Encoding::ExplicitBig, "1.2.840.10008.1.2.2"},
};

TEST(ParserRobustness, TruncatedAnywhere) {
    TempFolder folder;
    for (const Corpus& c : kCorpus) {
        SCOPED_TRACE(c.name);
        const Bytes full = RichFile(c.encoding, c.syntax);
        for (std::size_t cut = 0; cut <= full.size(); ++cut)
            ParseEverywhere(folder, Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
    }
}

TEST(ParserRobustness, RandomDamage) {
    TempFolder folder;
    std::mt19937 random(20261212);
    for (const Corpus& c : kCorpus) {
        SCOPED_TRACE(c.name);
        const Bytes full = RichFile(c.encoding, c.syntax);
        for (int round = 0; round < 300; ++round) {
            Bytes damaged = full;
            const int changes = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < changes; ++i) {
                const std::size_t at = 132 + random() % (damaged.size() - 132);
                switch (random() % 3) {
                case 0:
                    damaged[at] = static_cast<std::uint8_t>(random());
                    break;
                case 1:
                    damaged[at] = 0xFF;
                    break; // lengths near the undefined length
                default:
                    damaged[at] ^= 0x80;
                    break;
                }
            }
            ParseEverywhere(folder, damaged);
        }
    }
}

TEST(ParserRobustness, HostileStructures) {
    TempFolder folder;
    const auto part10 = [] {
        DicomBuilder b;
        b.Preamble().Meta("1.2.840.10008.1.2.1");
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        DicomBuilder b = part10(); // deep nesting of undefined-length sequences, never closed
        for (int i = 0; i < 5000; ++i) b.BeginSequence(0x0040, 0xA730).BeginItem();
        cases.push_back({"5,000 open sequences", b.bytes()});
    }
    {
        // Deep nesting of defined-length sequences: more than the stack of sequence ends holds.
        Bytes inner = DicomBuilder().Text(0x0008, 0x0100, "SH", "X").bytes();
        for (int i = 0; i < 3000; ++i) {
            DicomBuilder item;
            item.Item(inner);
            DicomBuilder seq;
            seq.Element(0x0040, 0xA730, "SQ", item.bytes());
            inner = seq.bytes();
        }
        cases.push_back({"3,000 defined sequences", Concat({part10().bytes(), inner})});
    }
    {
        DicomBuilder b = part10(); // stray delimiters drive the level below 0
        for (int i = 0; i < 1000; ++i) b.EndSequence().EndItem();
        b.BeginSequence(0x0040, 0xA730).Raw(TextBytes("ZZ")).Text(0x0010, 0x0010, "PN", "X");
        cases.push_back({"stray delimiters", b.bytes()});
    }
    {
        DicomBuilder b = part10(); // lengths past the end of the file
        b.Header(0x0010, 0x0010, "UT", 0x7FFFFFF0).Raw(TextBytes("abc"));
        cases.push_back({"length past the end", b.bytes()});
        DicomBuilder c = part10();
        c.Header(0x0010, 0x0010, "OB", 0xFFFFFFF0).Raw(TextBytes("abc"));
        cases.push_back({"length that wraps around", c.bytes()});
    }
    {
        DicomBuilder b = part10(); // undefined lengths without delimiters
        b.BeginSequence(0x0009, 0x1010, "UN").Raw(Bytes(100000, 0x11));
        cases.push_back({"undefined UN without delimiter", b.bytes()});
        DicomBuilder c = part10();
        c.Header(0x0010, 0x0010, "LO", 0xFFFF).Raw(TextBytes("short"));
        cases.push_back({"undefined LO", c.bytes()});
    }
    {
        DicomBuilder b = part10(); // garbage VRs inside sequences, at several depths
        b.BeginSequence(0x0040, 0xA730).BeginItem();
        for (int i = 0; i < 2000; ++i)
            b.Raw(Concat({Le16(0x0008), Le16(static_cast<std::uint16_t>(0x100 + i)), TextBytes("\x01\x02"),
                          Le16(2), TextBytes("ab")}));
        cases.push_back({"garbage VRs", b.bytes()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParseEverywhere(folder, c.bytes);
    }
}

// A file cut while it is read: the refill of the window past the cut fails. The parse gives 0 and reports
// it, keeping the records read before; the cut is damage.
TEST(ParserRobustness, FailedRefillIsAFailureThatKeepsTheRecords) {
    TempFolder folder;
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1");
    for (std::uint16_t i = 0; i < 16000; ++i)
        b.Text(0x0011, static_cast<std::uint16_t>(0x1000 + i), "LO", "x");
    const std::string path = folder.Write("cut.dcm", b.bytes());
    ASSERT_GT(b.size(), 150000u);
    constexpr std::uint32_t kCut = 100000;
    for (const bool logged : {false, true}) {
        SCOPED_TRACE(logged);
        folder.Write("cut.dcm", b.bytes());
        LogFile log(TextFromUtf8(folder.path()), u"", 1, u"cut", 0);
        DICOM dicom(logged ? &log : nullptr);
        dicom.SetFileName(TextFromUtf8(path));
        ASSERT_EQ(dicom.OpenStream(TextFromUtf8(path)), 1);
        ASSERT_EQ(::truncate(path.c_str(), kCut), 0);
        EXPECT_EQ(dicom.ParseHeader(false), 0);
        EXPECT_GT(dicom.GetTagCount(), 7000);
        const DICOMTag* last = dicom.GetHeader(dicom.GetTagCount() - 1);
        ASSERT_NE(last, nullptr);
        EXPECT_LE(last->valueOffset + last->length, kCut);
        EXPECT_GT(last->valueOffset + last->length, kCut - 100);
        const std::vector<DICOMAnomaly>& anomalies = dicom.GetAnomalies();
        EXPECT_TRUE(std::any_of(anomalies.begin(), anomalies.end(), [](const DICOMAnomaly& anomaly) {
            return anomaly.kind == DICOMAnomalyKind::FileChanged;
        }));
        if (logged) {
            log.Close();
            const std::string text = ReadAll(TextToUtf8(log.GetFilePath()));
            EXPECT_NE(text.find("ParseHeader, cannot read '" + path + "' to its end"), std::string::npos)
                << text;
        }
    }
}

TEST(ParserRobustness, FileBeyondFourGiBIsReadWhole) {
    // A sparse file past 4 GiB: offsets are 64 bits wide, so a value that ends past 4 GiB neither wraps
    // around into a wrong parse nor makes the file look cut.
    TempFolder folder;
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1");
    b.Text(0x0010, 0x0010, "PN", "Doe");
    b.Header(0x0011, 0x0010, "OB", 0xFFFFFFF0); // a length that would wrap a 32-bit position
    const std::string path = folder.Write("big.dcm", b.bytes());
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const auto size = static_cast<off_t>(b.size() + 0xFFFFFFF0ull);
    if (::ftruncate(fd, size) != 0) {
        ::close(fd);
        GTEST_SKIP() << "the file system does not take a 4 GiB sparse file";
    }
    ::close(fd);
    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(path));
    ASSERT_EQ(dicom.ParseHeader(false), 1);
    EXPECT_TRUE(dicom.IsParsedWhole()) << dicom.DescribeUnparsed();
    EXPECT_EQ(dicom.GetFileSize(), static_cast<std::uint64_t>(size));
    const DICOMTag* last = dicom.GetHeader(dicom.GetTagCount() - 1);
    EXPECT_EQ(last->group, 0x0011u);
    EXPECT_EQ(last->length, 0xFFFFFFF0u);
}

} // namespace
