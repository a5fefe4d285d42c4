// File identification and probes: the Part 10, explicit-start and raw rules on files and buffers, pixel data
// and item probes, frame offsets of native and encapsulated pixel data, and the ViewPoint video records.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The standard transfer syntax UIDs for explicit VR little endian, implicit VR little endian and
// RLE lossless; the RLE one makes the pixel data encapsulated, which the frame offset tests need.
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
constexpr const char* kRLE = "1.2.840.10008.1.2.5";

// Reads the whole file in binary into a string, used to search a log file for the messages a probe
// wrote; the UTF-16 path is converted to UTF-8 for the stream.
std::string ReadText(const std::u16string& path) {
    std::ifstream in(TextToUtf8(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Loads the process-wide dictionary for one test and restores the state it found.
class ProcessDictionary {
  public:
    // Remembers whether a dictionary was already loaded and loads one only if not, so the
    // destructor releases only what this object loaded and a dictionary loaded elsewhere survives
    // the test.
    ProcessDictionary() : hadOne_(GetDICOMDictionary() != nullptr) {
        if (!hadOne_) LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    }
    ~ProcessDictionary() {
        if (!hadOne_) ReleaseDICOMDictionary();
    }
    // Copies are deleted so the release in the destructor can happen at most once per constructed
    // object.
    ProcessDictionary(const ProcessDictionary&) = delete;
    ProcessDictionary& operator=(const ProcessDictionary&) = delete;

  private:
    bool hadOne_;
};

// Without the process-wide dictionary for one test (restored afterwards).
class NoProcessDictionary {
  public:
    // Releases any loaded dictionary at once; the destructor loads it again from the resource only
    // when one had been there, so the process ends the scope in the state it started in.
    NoProcessDictionary() : hadOne_(GetDICOMDictionary() != nullptr) { ReleaseDICOMDictionary(); }
    ~NoProcessDictionary() {
        if (hadOne_) LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    }
    NoProcessDictionary(const NoProcessDictionary&) = delete;
    NoProcessDictionary& operator=(const NoProcessDictionary&) = delete;

  private:
    bool hadOne_;
};

// Pads with zeros or truncates to the given size; padding the preamble to 132 bytes gives the
// smallest Part 10 file, and 131 drops the last byte of the DICM marker.
Bytes WithSize(Bytes bytes, std::size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

// ---- recognising files ----

TEST(Probes, RecognisesFiles) {
    TempFolder folder;
    // The preamble alone, without any element after it.
    const Bytes preamble = DicomBuilder().Preamble().bytes();
    // An implicit VR data set with no preamble that starts with (0008,0016).
    const Bytes rawStart = DicomBuilder(Encoding::ImplicitLittle).Text(0x0008, 0x0016, "UI", "1.2.3").bytes();
    const Bytes explicitStart = DicomBuilder().Text(0x0008, 0x0016, "UI", "1.2.3").bytes();
    // A meta group length with no preamble: the case table expects IsDICOM to take it only while
    // the process dictionary is loaded, and the raw rule never.
    const Bytes groupLength = DicomBuilder().Element(0x0002, 0x0000, "UL", Le32(100)).bytes();
    // The same tag with a VR that does not fit it, refused in every column.
    const Bytes wrongVR = DicomBuilder().Element(0x0002, 0x0000, "OB", Le32(100)).bytes();
    const Bytes charset =
        DicomBuilder(Encoding::ImplicitLittle).Text(0x0008, 0x0005, "CS", "ISO_IR 100").bytes();
    // The expected results of IsDICOM without and with the process dictionary, and of IsRawDICOM,
    // each 1 or 0.
    struct Case {
        const char* name;
        Bytes bytes;
        int dicom;       // without the process-wide dictionary
        int dicomLoaded; // with it
        int raw;
    };
    // Sizes of 131 bytes sit one below the 132 the probes need; explicit.dcm shows the
    // explicit-start check depends on the dictionary, since it passes only in the dicomLoaded
    // column.
    const Case cases[] = {
        {"part10.dcm", WithSize(preamble, 132), 1, 1, 0},
        {"part10-short.dcm", WithSize(preamble, 131), 0, 0, 0},
        {"empty.dcm", {}, 0, 0, 0},
        {"raw.dcm", WithSize(rawStart, 200), 0, 0, 1},
        {"raw-short.dcm", WithSize(rawStart, 131), 0, 0, 0},
        {"charset.dcm", WithSize(charset, 200), 0, 0, 0},        // (0008,0005) is no raw start
        {"explicit.dcm", WithSize(explicitStart, 200), 0, 1, 1}, // the raw rule looks at the tag only
        {"meta.dcm", WithSize(groupLength, 200), 0, 1, 0},
        {"wrong-vr.dcm", WithSize(wrongVR, 200), 0, 0, 0},
        {"zeros.dcm", Bytes(4096, 0), 0, 0, 0},
    };
    // Each case is tried through both the UTF-16 and the UTF-8 path overloads, so both must agree.
    for (const Case& c : cases) {
        const std::string path = folder.Write(c.name, c.bytes);
        {
            // The dictionary guards live in their own blocks so each is torn down before the next
            // state is set up.
            NoProcessDictionary none;
            EXPECT_EQ(IsDICOM(TextFromUtf8(path)), c.dicom) << c.name;
            EXPECT_EQ(IsDICOM(path), c.dicom) << c.name;
        }
        {
            ProcessDictionary loaded;
            EXPECT_EQ(IsDICOM(TextFromUtf8(path)), c.dicomLoaded) << c.name;
            // The in-memory check must give the same answer as the file probe with the dictionary
            // loaded.
            EXPECT_EQ(CheckDICOMFileType(c.bytes.data(), c.bytes.size()), c.dicomLoaded) << c.name;
            // A DICOM file is handed on open, at its start; any other is closed.
            std::unique_ptr<FileStream> opened;
            // The overload that takes a stream pointer must hand one back only for a DICOM file,
            // left at offset 0; comparing the first 8 bytes with the file's start proves that.
            EXPECT_EQ(IsDICOM(TextFromUtf8(path), nullptr, opened), c.dicomLoaded) << c.name;
            ASSERT_EQ(opened != nullptr, c.dicomLoaded == 1) << c.name;
            if (opened) {
                Bytes start(8);
                ASSERT_EQ(opened->Read(start.data(), 8), 8);
                EXPECT_TRUE(std::equal(start.begin(), start.end(), c.bytes.begin())) << c.name;
            }
        }
        // The raw probe runs outside both guards, so it must not depend on the dictionary state.
        EXPECT_EQ(IsRawDICOM(TextFromUtf8(path)), c.raw) << c.name;
        EXPECT_EQ(IsRawDICOM(path), c.raw) << c.name;
    }
    // A folder, an empty path and a missing file are all refused rather than failing.
    EXPECT_EQ(IsDICOM(TextFromUtf8(folder.path())), 0); // a folder
    EXPECT_EQ(IsRawDICOM(TextFromUtf8(folder.path())), 0);
    EXPECT_EQ(IsRawDICOM(std::u16string()), 0);
    EXPECT_EQ(IsRawDICOM(std::string(folder.path() + "/missing.dcm")), 0);
}

// A data set without preamble and meta group is raw when it starts with a plausible element of group 0008
// in any syntax: the header whole, VR letters in explicit VR, a value that ends within the file, then a
// higher tag (or the end of the file, or items after an undefined length).
TEST(Probes, RawDataSetStarts) {
    // An element of group 0008 followed by (0010,0010), so the second tag is higher and the
    // ascending check passes.
    const auto start = [](Encoding encoding, std::uint16_t element, const char* vr, const char* text) {
        DicomBuilder b(encoding);
        return b.Text(0x0008, element, vr, text).Text(0x0010, 0x0010, "PN", "Doe^John").bytes();
    };
    // A sequence of group 0008 holding one item, then a higher element, to reach the rule on items
    // after a sequence's length.
    const auto sequence = [](Encoding encoding) {
        DicomBuilder b(encoding);
        b.BeginSequence(0x0008, 0x1110).BeginItem().Text(0x0008, 0x1150, "UI", "1.2.3").EndItem();
        return b.EndSequence().Text(0x0010, 0x0010, "PN", "Doe^John").bytes();
    };
    // (0008,0060) before (0008,0020): the tags descend, so the start is refused.
    Bytes outOfOrder = DicomBuilder(Encoding::ImplicitLittle)
                           .Text(0x0008, 0x0060, "CS", "MR")
                           .Text(0x0008, 0x0020, "DA", "20240101")
                           .bytes();
    // Byte 4 is the low byte of the 32-bit little endian length in implicit VR, so the value now
    // runs past the end of the buffer.
    Bytes pastEnd = start(Encoding::ImplicitLittle, 0x0005, "CS", "ISO_IR 100");
    pastEnd[4] = 0xF0; // a length of 240 in a file of 36 bytes
    // In explicit VR a UT header holds tag (4 bytes), VR (2), two reserved bytes at offsets 6 and
    // 7, then a 32-bit length; setting byte 6 makes the reserved field non-zero.
    Bytes reserved = start(Encoding::ExplicitLittle, 0x0030, "UT", "text");
    reserved[6] = 1; // the reserved bytes of a long length
    // A text VR with the undefined length 0xFFFFFFFF followed by text instead of items must be
    // refused.
    Bytes undefinedText = DicomBuilder().Header(0x0008, 0x0030, "UT", 0xFFFFFFFF).Raw("text").bytes();
    struct Case {
        const char* name;
        Bytes bytes;
        // One of the syntax constants the probe returns, or -1.
        std::int32_t syntax; // -1: no raw start
    };
    const Case cases[] = {
        {"implicit (0008,0005)", start(Encoding::ImplicitLittle, 0x0005, "CS", "ISO_IR 100"),
         ImplicitLittleEndian},
        {"explicit (0008,0005)", start(Encoding::ExplicitLittle, 0x0005, "CS", "ISO_IR 100"),
         ExplicitLittleEndian},
        {"big endian (0008,0005)", start(Encoding::ExplicitBig, 0x0005, "CS", "ISO_IR 100"),
         ExplicitBigEndian},
        {"implicit (0008,0020)", start(Encoding::ImplicitLittle, 0x0020, "DA", "20240101"),
         ImplicitLittleEndian},
        {"big endian (0008,0016)", start(Encoding::ExplicitBig, 0x0016, "UI", "1.2.3"), ExplicitBigEndian},
        {"implicit sequence", sequence(Encoding::ImplicitLittle), ImplicitLittleEndian},
        {"explicit sequence", sequence(Encoding::ExplicitLittle), ExplicitLittleEndian},
        {"big endian sequence", sequence(Encoding::ExplicitBig), ExplicitBigEndian},
        {"one element", DicomBuilder().Text(0x0008, 0x0060, "CS", "MR").bytes(), ExplicitLittleEndian},
        {"group 0010", DicomBuilder(Encoding::ImplicitLittle).Text(0x0010, 0x0010, "PN", "Doe").bytes(), -1},
        {"out of order", outOfOrder, -1},
        {"length past the end", pastEnd, -1},
        {"reserved bytes set", reserved, -1},
        {"undefined length text", undefinedText, -1},
        {"header cut", Bytes{0x08, 0x00, 0x05, 0x00, 'C', 'S', 10}, -1},
    };
    // Here the bytes seen and the file size are both the buffer's size, so the whole buffer bounds
    // every value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RawDataSetSyntax(c.bytes.data(), c.bytes.size(), c.bytes.size()), c.syntax);
        // The buffer form of IsRawDICOM must agree with RawDataSetSyntax, 1 when a syntax is found
        // and 0 otherwise.
        EXPECT_EQ(IsRawDICOM(c.bytes.data(), c.bytes.size()), c.syntax >= 0 ? 1 : 0);
        if (c.syntax < 0) continue;
        // Made a file IsRawDICOM takes (132 bytes or more) by a higher private element.
        const Encoding encoding = c.syntax == ImplicitLittleEndian ? Encoding::ImplicitLittle
                                  : c.syntax == ExplicitBigEndian  ? Encoding::ExplicitBig
                                                                   : Encoding::ExplicitLittle;
        // (7FE1,0010) is above every tag in the cases, so the order still holds; its 200-byte
        // value takes the file past 132 bytes, and it is written in the same encoding the case was
        // found to use.
        const Bytes file =
            Concat({c.bytes, DicomBuilder(encoding).Element(0x7FE1, 0x0010, "OB", Bytes(200, 0)).bytes()});
        TempFolder folder;
        EXPECT_EQ(IsRawDICOM(folder.Write("raw.dcm", file)), 1);
    }
    // The first element alone decides when the next one lies beyond the bytes seen; the file's size still
    // bounds its value.
    const Bytes longFirst = start(Encoding::ImplicitLittle, 0x0005, "CS", std::string(3000, 'x').c_str());
    // With 2048 bytes seen of a value of 3000, the second element is never reached; a file size
    // that covers the value is accepted, while a file of 2048 bytes cannot hold it and gives -1.
    EXPECT_EQ(RawDataSetSyntax(longFirst.data(), 2048, longFirst.size()), ImplicitLittleEndian);
    EXPECT_EQ(RawDataSetSyntax(longFirst.data(), 2048, 2048), -1);
    // A null buffer gives -1 whatever sizes are passed.
    EXPECT_EQ(RawDataSetSyntax(nullptr, 100, 100), -1);
}

// A data set of any group is raw when its first three elements read in ascending order with even lengths,
// or when all the elements of a shorter file do (in implicit VR two of them, or one that holds items):
// a DICOMDIR written without meta group, private and odd groups, files under 132 bytes. Other formats that
// start with a number and a length, and runs that break off, are not.
TEST(Probes, DataSetsOfAnyGroup) {
    // A DICOMDIR data set of group 0004 in ascending order, ending in the (0004,1220) sequence
    // with one item, written with no meta group.
    const auto directory = [](Encoding encoding) {
        DicomBuilder b(encoding);
        b.Text(0x0004, 0x1130, "CS", "").Element(0x0004, 0x1200, "UL", b.U32(0));
        b.Element(0x0004, 0x1202, "UL", b.U32(0)).Element(0x0004, 0x1212, "US", b.U16(0));
        b.BeginSequence(0x0004, 0x1220).BeginItem().Text(0x0004, 0x1430, "CS", "PATIENT").EndItem();
        return b.EndSequence().bytes();
    };
    // A private creator and its element in group 0009, then (0010,0010), then a 300-byte private
    // value so the file is over 132 bytes.
    const auto privateStart = [](Encoding encoding) {
        DicomBuilder b(encoding);
        b.Text(0x0009, 0x0010, "LO", "MAKER").Text(0x0009, 0x1001, "LO", "x");
        return b.Text(0x0010, 0x0010, "PN", "Doe^John").Element(0x7FE1, 0x0010, "OB", Bytes(300, 0)).bytes();
    };
    // One element of the given group whose value is a single item of zero length: in implicit VR a
    // lone element holding items is enough.
    const auto implicitSequence = [](std::uint16_t group) {
        DicomBuilder b(Encoding::ImplicitLittle);
        return b.Element(group, 0x100C, "SQ", DicomBuilder(Encoding::ImplicitLittle).Item(Le32(0)).bytes())
            .bytes();
    };
    // Two implicit elements and nothing more: the rule for short files accepts the whole run when
    // it reads cleanly.
    const Bytes twoImplicit = DicomBuilder(Encoding::ImplicitLittle)
                                  .Text(0x0008, 0x0005, "CS", "")
                                  .Text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY")
                                  .bytes();
    // Bytes 2 and 3 hold the first tag's element in little endian, so the first tag becomes
    // (0009,1020), higher than the (0009,1001) that follows it.
    Bytes descending = privateStart(Encoding::ImplicitLittle);
    descending[2] = 0x20; // (0009,1020) after (0009,0010), before (0009,1001)
    descending[3] = 0x10;
    // The creator's three-byte value gives an odd length, which the run must not accept.
    Bytes oddLength = DicomBuilder(Encoding::ImplicitLittle)
                          .Element(0x0011, 0x0010, "LO", TextBytes("ABC"), false)
                          .Text(0x0011, 0x1001, "LO", "x")
                          .Text(0x0011, 0x1002, "LO", "y")
                          .bytes();
    // A group length element holding 2 bytes instead of 4, refused.
    const Bytes groupLength = DicomBuilder(Encoding::ImplicitLittle)
                                  .Element(0x0011, 0x0000, "UL", Le16(8))
                                  .Text(0x0011, 0x0010, "LO", "MAKER")
                                  .Text(0x0011, 0x1001, "LO", "x")
                                  .bytes();
    // Group 0000, the command group, is not taken as a data set start.
    const Bytes commandGroup = DicomBuilder(Encoding::ImplicitLittle)
                                   .Element(0x0000, 0x0002, "UI", TextBytes("1.2"))
                                   .Element(0x0000, 0x0100, "US", Le16(1))
                                   .Element(0x0000, 0x0110, "US", Le16(1))
                                   .bytes();
    // A RIFF file reads as one implicit element that ends where the file does; so does a 64-bit number.
    const Bytes riff = Concat({TextBytes("RIFF"), Le32(36), TextBytes("WAVEfmt "), Bytes(28, 1)});
    // Little endian bytes 34 00 12 00 read as tag (0034,0012) with a zero length ending exactly at
    // the file's end; a single implicit element without items is not enough.
    const Bytes number = Concat({Le32(0x00120034), Le32(0)});
    // Two good implicit elements, then text that cannot be read as a third.
    const Bytes brokenOff = Concat({DicomBuilder(Encoding::ImplicitLittle)
                                        .Text(0x0010, 0x0010, "PN", "Doe^John")
                                        .Text(0x0010, 0x0020, "LO", "ID")
                                        .bytes(),
                                    TextBytes("plain text follows")});
    // Only the bytes seen decide: a first value that ends beyond them leaves the run unconfirmed.
    const Bytes longFirst = DicomBuilder(Encoding::ImplicitLittle)
                                .Element(0x0010, 0x0010, "PN", Bytes(3000, 'x'))
                                .Text(0x0010, 0x0020, "LO", "ID")
                                .Text(0x0010, 0x0030, "DA", "20240101")
                                .bytes();
    // Same shape as the group 0008 table: the expected syntax, or -1.
    struct Case {
        const char* name;
        Bytes bytes;
        std::int32_t syntax; // -1: no raw start
    };
    const Case cases[] = {
        {"DICOMDIR implicit", directory(Encoding::ImplicitLittle), ImplicitLittleEndian},
        {"DICOMDIR explicit", directory(Encoding::ExplicitLittle), ExplicitLittleEndian},
        {"DICOMDIR big endian", directory(Encoding::ExplicitBig), ExplicitBigEndian},
        {"private group implicit", privateStart(Encoding::ImplicitLittle), ImplicitLittleEndian},
        {"private group explicit", privateStart(Encoding::ExplicitLittle), ExplicitLittleEndian},
        {"two implicit elements, 46 bytes", twoImplicit, ImplicitLittleEndian},
        {"one explicit element", DicomBuilder().Text(0x0001, 0x0001, "LO", "Double Nested SQ").bytes(),
         ExplicitLittleEndian},
        {"one implicit sequence of an odd group", implicitSequence(0x4453), ImplicitLittleEndian},
        {"one implicit element without items",
         DicomBuilder(Encoding::ImplicitLittle).Text(0x0010, 0x0010, "PN", "Doe").bytes(), -1},
        {"descending tags", descending, -1},
        {"odd length", oddLength, -1},
        {"group length of two bytes", groupLength, -1},
        {"command group", commandGroup, -1},
        {"RIFF", riff, -1},
        {"64-bit number", number, -1},
        {"run broken off", brokenOff, -1},
    };
    // One file name is reused for every case, rewritten each time.
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RawDataSetSyntax(c.bytes.data(), c.bytes.size(), c.bytes.size()), c.syntax);
        const std::string path = folder.Write("file.dcm", c.bytes);
        EXPECT_EQ(IsRawDICOM(path), c.syntax >= 0 ? 1 : 0);
        // The parser takes what the probe takes, in the syntax it names.
        DICOM dicom;
        dicom.SetFileName(TextFromUtf8(path));
        dicom.SetDictionary(EmbeddedDictionary());
        // The parser must accept exactly the files the probe accepts.
        EXPECT_EQ(dicom.ParseHeader(false), c.syntax >= 0 ? 1 : 0);
        if (c.syntax >= 0) {
            // The expected kind is 2 for an implicit VR file and 1 for explicit VR, little or big
            // endian.
            EXPECT_EQ(dicom.GetFileKind(), c.syntax == ImplicitLittleEndian ? 2 : 1);
        }
    }
    // Unlike the group 0008 rule, a first element of another group that ends past the 2048 bytes
    // seen leaves the run unconfirmed, even though the file size covers it; with all bytes seen
    // the same data passes.
    EXPECT_EQ(RawDataSetSyntax(longFirst.data(), 2048, longFirst.size()), -1);
    EXPECT_EQ(RawDataSetSyntax(longFirst.data(), longFirst.size(), longFirst.size()), ImplicitLittleEndian);
}

// Text, images and random bytes are no DICOM: every probe and the parser refuse them.
TEST(Probes, TextImagesAndRandomBytesAreRefused) {
    // A fixed seed makes the random inputs the same on every run, so a failure repeats.
    std::mt19937 random(24);
    const auto randomBytes = [&](std::size_t size) {
        Bytes bytes(size);
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
        return bytes;
    };
    // A PNG signature and the start of its IHDR chunk, followed by random bytes.
    const Bytes png = Concat({Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
                                    'R',  0,   0,   1,   0,    0,    0,    1,    0, 8, 6, 0,  0,   0},
                              randomBytes(4000)});
    // A real text file from the source tree; an empty read would make the check meaningless, hence
    // the assertion.
    const std::string readme = ReadAll(std::string(ORVANE_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(readme.empty());
    TempFolder folder;
    // The dictionary is loaded so the explicit-start check inside IsDICOM is active as well.
    ProcessDictionary loaded;
    // Each input must be refused by both file probes, the buffer probe and the parser, and the
    // parser must report kind 0.
    const auto refused = [&](const std::string& name, const Bytes& bytes) {
        const std::string path = folder.Write(name, bytes);
        EXPECT_EQ(IsDICOM(TextFromUtf8(path)), 0) << name;
        EXPECT_EQ(IsRawDICOM(path), 0) << name;
        EXPECT_EQ(RawDataSetSyntax(bytes.data(), bytes.size(), bytes.size()), -1) << name;
        DICOM dicom;
        dicom.SetFileName(TextFromUtf8(path));
        EXPECT_EQ(dicom.ParseHeader(false), 0) << name;
        EXPECT_EQ(dicom.GetFileKind(), 0) << name;
    };
    refused("README.md", Bytes(readme.begin(), readme.end()));
    refused("image.png", png);
    refused("random.bin", randomBytes(4096));
    // Many random starts, and random bytes after the first two of a group-0008 tag in either byte order:
    // what reads as an element of group 0008 by chance must still fail the element's other checks.
    int accepted = 0;
    // Half the buffers start with group 0008 as little endian (08 00, when i % 4 is 0) or as big
    // endian (00 08, when i % 4 is 2); the file size passed is 4096, larger than the buffer.
    for (int i = 0; i < 20000; ++i) {
        Bytes bytes = randomBytes(256);
        if (i % 2 == 0) {
            bytes[0] = i % 4 == 0 ? 0x08 : 0x00;
            bytes[1] = i % 4 == 0 ? 0x00 : 0x08;
        }
        accepted += RawDataSetSyntax(bytes.data(), bytes.size(), 4096) >= 0 ? 1 : 0;
    }
    // The counter is not reset, so the later check covers both loops.
    EXPECT_EQ(accepted, 0);
    // Random files of every size below 132 bytes, and random runs after a plausible first element of any
    // group in implicit VR (an even length that ends within the file).
    for (int i = 0; i < 20000; ++i) {
        // Sizes run from 8 to 131 bytes, so files below the 132-byte Part 10 minimum are covered.
        const std::size_t size = 8 + static_cast<std::size_t>(i % 124);
        accepted += RawDataSetSyntax(randomBytes(size).data(), size, size) >= 0 ? 1 : 0;
        Bytes bytes = randomBytes(256);
        // An even length from 0 to 238 written at bytes 4 to 7, so the first implicit element ends
        // inside the 256-byte buffer and only the checks on later elements can refuse it.
        const std::uint32_t length = static_cast<std::uint32_t>(random() % 120) * 2;
        std::copy_n(Le32(length).begin(), 4, bytes.begin() + 4);
        // (Group 0008 with such a length is the other rule's, one element of it enough.)
        if (bytes[1] == 0 && bytes[0] == 8) bytes[1] = 0x10;
        accepted += RawDataSetSyntax(bytes.data(), bytes.size(), 4096) >= 0 ? 1 : 0;
    }
    EXPECT_EQ(accepted, 0);
}

// Each refusal must leave its reason in the log file.
TEST(Probes, ReportsWhyAFileIsNotDICOM) {
    TempFolder folder;
    const std::string small = folder.Write("small.dcm", Bytes(131, 0));
    LogFile log(TextFromUtf8(folder.path()), u"", 1, u"test", 0);
    // An empty path, a missing file and a 131-byte file are all refused through IsDICOM with the
    // log attached.
    EXPECT_EQ(IsDICOM(u"", &log), 0);
    EXPECT_EQ(IsDICOM(TextFromUtf8(folder.path() + "/missing.dcm"), &log), 0);
    EXPECT_EQ(IsDICOM(TextFromUtf8(small), &log), 0);
    const Bytes buffer(200, 0);
    // The buffer check logs a null pointer as no data and 131 bytes as too small.
    EXPECT_EQ(CheckDICOMFileType(nullptr, 200, &log), 0);
    EXPECT_EQ(CheckDICOMFileType(buffer.data(), 131, &log), 0);
    // A last line is printed before the file is read back and searched.
    log.Print("end of test");
    const std::string text = ReadText(log.GetFilePath());
    EXPECT_NE(text.find("Filesize of DICOM file '' is 0"), std::string::npos);
    EXPECT_NE(text.find("missing.dcm' does not exist and/or cannot be accessed"), std::string::npos);
    EXPECT_NE(text.find("CheckDICOMFileType: no data"), std::string::npos);
    EXPECT_NE(text.find("CheckDICOMFileType: file too small"), std::string::npos);
}

TEST(Probes, BufferRules) {
    Bytes buffer = WithSize(DicomBuilder().Preamble().bytes(), 132);
    // The marker needs all 132 bytes; with 131 or a null buffer the answer is 0, and changing byte
    // 131 breaks the DICM marker.
    EXPECT_EQ(HasDICMMarker(buffer.data(), 132), 1);
    EXPECT_EQ(HasDICMMarker(buffer.data(), 131), 0);
    EXPECT_EQ(HasDICMMarker(nullptr, 132), 0);
    buffer[131] = 'X';
    EXPECT_EQ(HasDICMMarker(buffer.data(), 132), 0);

    // In memory, the four bytes of tag (0008,0000) are enough for the raw probe; three are not.
    const Bytes raw = {0x08, 0x00, 0x00, 0x00};
    EXPECT_EQ(IsRawDICOM(raw.data(), 4), 1);
    EXPECT_EQ(IsRawDICOM(raw.data(), 3), 0);
    EXPECT_EQ(IsRawDICOM(nullptr, 4), 0);

    const Bytes start = DicomBuilder().Text(0x0008, 0x0016, "UI", "1.2.3").bytes();
    {
        NoProcessDictionary none;
        // Without the process dictionary the explicit-start check never passes.
        EXPECT_EQ(CheckExplicitStart(start.data(), start.size()), 0);
    }
    ProcessDictionary loaded;
    EXPECT_EQ(CheckExplicitStart(start.data(), start.size()), 1);
    // Five bytes cannot hold a whole explicit VR header.
    EXPECT_EQ(CheckExplicitStart(start.data(), 5), 0);
    // (0008,0018) is past the elements that may start a file.
    const Bytes later = DicomBuilder().Text(0x0008, 0x0018, "UI", "1.2.3").bytes();
    EXPECT_EQ(CheckExplicitStart(later.data(), later.size()), 0);
}

// ---- table probes ----

struct ParsedFile {
    // The folder keeps the written file on disk for as long as the parsed object may read from it.
    TempFolder folder;
    std::unique_ptr<LogFile> log;
    std::unique_ptr<DICOM> dicom;
    int result = 0;

    // Writes the bytes, attaches a log, parses the header, and keeps ParseHeader's result for the
    // test to check.
    explicit ParsedFile(const Bytes& bytes, DICOMDataDictionary* dictionary = nullptr,
                        bool fullScan = false) {
        const std::string path = folder.Write("file.dcm", bytes);
        log = std::make_unique<LogFile>(TextFromUtf8(folder.path()), u"", 1, u"test", 0);
        dicom = std::make_unique<DICOM>(log.get());
        dicom->SetFileName(TextFromUtf8(path));
        dicom->SetDictionary(dictionary);
        result = dicom->ParseHeader(fullScan);
    }
    // The DICOM object is released first, before the log it was given and the folder holding its
    // file.
    ~ParsedFile() { dicom.reset(); }
    std::string LogText() {
        log->Print("end of test");
        return ReadText(log->GetFilePath());
    }
};

// Encapsulated items in a sequence and float pixel data in (7FE0,0008) with no (7FE0,0010)
// element.
TEST(Probes, PixelDataAndItems) {
    DicomBuilder b;
    b.Preamble().Meta(kExplicitLE);
    b.BeginSequence(0x0008, 0x1110).BeginItem().Text(0x0008, 0x1150, "UI", "1.2").EndItem().EndSequence();
    b.Element(0x7FE0, 0x0008, "OF", Le32(0));
    ParsedFile file(b.bytes());
    ASSERT_EQ(file.result, 1);
    DICOM& d = *file.dicom;
    EXPECT_EQ(d.HasPixelData(-1), 1);
    EXPECT_EQ(d.HasPixelData(0), 1);
    EXPECT_EQ(d.HasPixelData(1), 0);

    // (FFFE,E000) and (FFFE,E00D) are the standard item and item delimitation tags; the sequence
    // above gives one of each.
    const int item = d.GetGroupNr(0xFFFE, 0xE000, 1);
    const int itemEnd = d.GetGroupNr(0xFFFE, 0xE00D, 1);
    ASSERT_GE(item, 0);
    ASSERT_GE(itemEnd, 0);
    EXPECT_EQ(DICOM::IsItem(d.GetHeader(item), -1), 1);
    EXPECT_EQ(DICOM::IsItem(d.GetHeader(item), 1), 1);
    EXPECT_EQ(DICOM::IsItem(d.GetHeader(item), 0), 0);
    EXPECT_EQ(DICOM::IsItem(d.GetHeader(itemEnd), -1), 0);
    EXPECT_EQ(DICOM::IsItemDelimiter(d.GetHeader(itemEnd), 1), 1);
    EXPECT_EQ(DICOM::IsItemDelimiter(d.GetHeader(item), 1), 0);
    // Null records give 0 from both static checks.
    EXPECT_EQ(DICOM::IsItem(nullptr, -1), 0);
    EXPECT_EQ(DICOM::IsItemDelimiter(nullptr, -1), 0);

    // The tags as a big endian file stores them, read in little endian order.
    DICOMTag* swappedItem = d.CreateTag(0xFEFF, 0x00E0, 0, 0, nullptr);
    // Group FFFE and elements E000 and E00D with their bytes swapped; the checks must also accept
    // this form.
    DICOMTag* swappedEnd = d.CreateTag(0xFEFF, 0x0DE0, 0, 0, nullptr);
    EXPECT_EQ(DICOM::IsItem(swappedItem, -1), 1);
    EXPECT_EQ(DICOM::IsItemDelimiter(swappedEnd, 0), 1);
    // Tags made by CreateTag are released with ReleaseBlock.
    ReleaseBlock(swappedItem);
    ReleaseBlock(swappedEnd);

    // A DICOM object that has parsed nothing reports no pixel data.
    DICOM empty;
    EXPECT_EQ(empty.HasPixelData(-1), 0);
}

// ---- frame offsets ----

DicomBuilder ImageStart(const char* syntax, const char* frames, std::uint16_t rows, std::uint16_t columns,
                        std::uint16_t bits) {
    // Writes the meta group with the given syntax, then the frame count (omitted when frames is
    // null), rows, columns and bits allocated.
    DicomBuilder b;
    b.Preamble().Meta(syntax);
    if (frames != nullptr) b.Text(0x0028, 0x0008, "IS", frames);
    b.Element(0x0028, 0x0010, "US", Le16(rows));
    b.Element(0x0028, 0x0011, "US", Le16(columns));
    b.Element(0x0028, 0x0100, "US", Le16(bits));
    return b;
}

std::vector<std::int32_t> Offsets(DICOM& d, std::int32_t* count) {
    // The list holds count + 1 entries, the last marking the end; it is copied and released here,
    // and a null list gives an empty vector.
    std::int32_t* list = d.LoadImagesOffsets(count);
    std::vector<std::int32_t> out;
    if (list != nullptr) out.assign(list, list + *count + 1);
    ReleaseBlock(list);
    return out;
}

TEST(FrameOffsets, NativeFrames) {
    // The frame count carries the trailing space that pads an IS value to even length.
    DicomBuilder b = ImageStart(kExplicitLE, "3 ", 64, 64, 16);
    b.Element(0x7FE0, 0x0010, "OW", Bytes(3 * 64 * 64 * 2, 0));
    ParsedFile file(b.bytes());
    DICOM& d = *file.dicom;
    // The offset of the pixel data value, the base every frame offset is measured from.
    const std::int32_t v = static_cast<std::int32_t>(d.GetDataOffset(0x7FE0, 0x0010, 0));
    std::int32_t count = -5;
    // Each frame is 64 × 64 pixels × 2 bytes = 8192 bytes, so the three frames start at v, v +
    // 8192 and v + 16384, and the list ends at v + 24576.
    EXPECT_EQ(Offsets(d, &count), (std::vector<std::int32_t>{v, v + 8192, v + 16384, v + 24576}));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(d.GetImageAttributes().frames, 3);
    EXPECT_EQ(d.GetImageAttributes().samplesPerPixel, 1);
    // Without a place to put the count no list is returned.
    EXPECT_EQ(d.LoadImagesOffsets(nullptr), nullptr);
}

TEST(FrameOffsets, EncapsulatedFrames) {
    // Each 100-byte fragment sits behind an 8-byte item header, so one fragment's data starts 108
    // bytes after the previous one's.
    const Bytes fragment(100, 0x55);
    struct Case {
        const char* name;
        Bytes table;
        bool trusted;
    };
    // The table in the second case is the standard basic offset table, holding each frame's offset
    // from the first fragment's item header: 0 and 108; the other cases are empty, non-increasing,
    // past the file, or one entry short for two frames.
    const Case cases[] = {
        {"empty table", {}, false},
        {"offset table", Concat({Le32(0), Le32(108)}), true},
        {"equal offsets", Concat({Le32(0), Le32(0)}), false},
        {"offset past the file", Concat({Le32(0x7FFFFFF0), Le32(108)}), false},
        {"short table", Le32(0), false},
    };
    for (const Case& c : cases) {
        DicomBuilder b = ImageStart(kRLE, "2", 10, 10, 8);
        // An offset table item followed by one fragment per frame.
        b.BeginSequence(0x7FE0, 0x0010, "OB").Item(c.table).Item(fragment).Item(fragment).EndSequence();
        ParsedFile file(b.bytes());
        DICOM& d = *file.dicom;
        // For the RLE syntax GetCompression reports 3.
        ASSERT_EQ(d.GetCompression(), 3) << c.name;
        const std::int32_t v = static_cast<std::int32_t>(d.GetDataOffset(0x7FE0, 0x0010, 0));
        // The first frame's data is past the table item's 8-byte header, the table itself and the
        // first fragment's 8-byte header.
        const std::int32_t first = v + static_cast<std::int32_t>(c.table.size()) + 16;
        std::int32_t count = 0;
        // With a usable table the second frame is first + 108; otherwise only the first frame is
        // located and the second entry is -1; the end entry is -1 in every case.
        const std::vector<std::int32_t> expected = c.trusted
                                                       ? std::vector<std::int32_t>{first, first + 108, -1}
                                                       : std::vector<std::int32_t>{first, -1, -1};
        EXPECT_EQ(Offsets(d, &count), expected) << c.name;
        EXPECT_EQ(count, 2) << c.name;
        // Loading the offsets must not close the stream the parse opened.
        EXPECT_TRUE(d.HasStream()); // the parsed file stays open
    }
}

TEST(FrameOffsets, MissingOrDamagedAttributes) {
    struct Case {
        const char* name;
        const char* frames;
        bool pixelData;
    };
    // Each case makes LoadImagesOffsets return null and set the count to 0: no frame count, a
    // count that is not a number or is zero, 2000000000 frames of 4 × 4 bytes against 32 bytes of
    // data, or no pixel data.
    const Case cases[] = {
        {"no frame count", nullptr, true}, {"frame count not a number", "abc", true},
        {"frame count zero", "0", true},   {"more frames than bytes", "2000000000", true},
        {"no pixel data", "2", false},
    };
    for (const Case& c : cases) {
        DicomBuilder b = ImageStart(kExplicitLE, c.frames, 4, 4, 8);
        if (c.pixelData) b.Element(0x7FE0, 0x0010, "OB", Bytes(32, 0));
        ParsedFile file(b.bytes());
        std::int32_t count = 9;
        EXPECT_EQ(file.dicom->LoadImagesOffsets(&count), nullptr) << c.name;
        EXPECT_EQ(count, 0) << c.name;
    }
}

// The first occurrence of pattern at or after from, or npos.
std::size_t FindBytes(const Bytes& bytes, const Bytes& pattern, std::size_t from = 0) {
    // The search starts at from, so the caller can skip the bytes before a known point.
    const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                                pattern.begin(), pattern.end());
    return it == bytes.end() ? std::string::npos : static_cast<std::size_t>(it - bytes.begin());
}

TEST(FrameOffsets, EncapsulatedSampleFile) {
    const std::string samples = PydicomTestFiles();
    // The test needs an RLE sample file from pydicom's test data and is skipped when it is absent.
    if (samples.empty()) GTEST_SKIP() << "python3-pydicom's sample files are not installed";
    const std::string path = samples + "/SC_rgb_rle_2frame.dcm";
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());

    DICOM d;
    d.SetFileName(TextFromUtf8(path));
    ASSERT_EQ(d.ParseHeader(false), 1);
    std::int32_t count = 0;
    const std::vector<std::int32_t> offsets = Offsets(d, &count);
    ASSERT_EQ(count, 2);
    ASSERT_EQ(offsets.size(), 3u);
    EXPECT_EQ(offsets[2], -1);

    // Each offset must be the first byte of a fragment: just behind an item header found in the file.
    const Bytes pixelData = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::size_t pixelDataAt = FindBytes(bytes, pixelData);
    ASSERT_NE(pixelDataAt, std::string::npos);
    const std::size_t valueOffset = pixelDataAt + pixelData.size();
    // The item tag (FFFE,E000) in little endian byte order.
    const Bytes item = {0xFE, 0xFF, 0x00, 0xE0};
    std::vector<std::int32_t> fragments;
    // Walks consecutive items from the pixel data's value: reads each 32-bit little endian length,
    // records where its value starts, and jumps over it; the walk stops at the first place that is
    // not an item tag, such as the sequence delimiter.
    for (std::size_t at = FindBytes(bytes, item, valueOffset); at != std::string::npos;) {
        const std::uint32_t length =
            bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | bytes[at + 7] << 24;
        fragments.push_back(static_cast<std::int32_t>(at + 8));
        at = at + 8 + length;
        if (at + 4 > bytes.size() || !std::equal(item.begin(), item.end(), bytes.begin() + at)) break;
    }
    // Three items are expected, so frame offsets must match the data of the second and third
    // items, the fragments after the offset table.
    ASSERT_EQ(fragments.size(), 3u); // the offset table and one fragment per frame
    EXPECT_EQ(offsets[0], fragments[1]);
    EXPECT_EQ(offsets[1], fragments[2]);
}

// ---- ViewPoint video ----

Bytes ViewPointFile(const char* manufacturer, Encoding encoding, const Bytes& video) {
    // The manufacturer decides whether the video is looked for; pixel data has an empty offset
    // table and one 20-byte fragment, followed by the private creator "VP" and the video in
    // (7FE1,1000).
    DicomBuilder b(encoding);
    b.Preamble().Meta(encoding == Encoding::ImplicitLittle ? kImplicitLE : kExplicitLE);
    b.Text(0x0008, 0x0070, "LO", manufacturer);
    b.BeginSequence(0x7FE0, 0x0010, "OB").Item({}).Item(Bytes(20, 0x11)).EndSequence();
    b.Text(0x7FE1, 0x0010, "LO", "VP");
    b.Element(0x7FE1, 0x1000, "OB", video);
    return b.bytes();
}

Bytes Video() {
    // Sixteen bytes of a RIFF/AVI header followed by the bytes 0 to 39, 56 bytes in all.
    Bytes video = TextBytes("RIFF....AVI LIST");
    for (int i = 0; i < 40; ++i) video.push_back(static_cast<std::uint8_t>(i));
    return video;
}

TEST(ViewPoint, AddsTheVideoRecords) {
    DICOMDataDictionary dictionary;
    // The dictionary is read from its resource and handed to each parse.
    ASSERT_EQ(dictionary.ReadResource(DICOMDataDictionary::ResourceName), 1);
    for (const Encoding encoding : {Encoding::ExplicitLittle, Encoding::ImplicitLittle}) {
        const Bytes video = Video();
        // Both encodings must lead to the same video records.
        ParsedFile file(ViewPointFile("GE ViewPoint 6", encoding, video), &dictionary);
        ASSERT_EQ(file.result, 1);
        DICOM& d = *file.dicom;
        const int creator = d.GetGroupNr(0x7FE1, 0x0010, 0);
        const int data = d.GetGroupNr(0x7FE1, 0x1000, 0);
        ASSERT_GE(creator, 0);
        // The data record must follow its creator directly in the table.
        ASSERT_EQ(data, creator + 1);
        EXPECT_EQ(d.GetHeader(creator)->length, 2u);
        char* creatorText = d.ValueS(0x7FE1, 0x0010);
        ASSERT_NE(creatorText, nullptr);
        EXPECT_STREQ(creatorText, "VP");
        ReleaseBlock(creatorText);
        const DICOMTag* record = d.GetHeader(data);
        EXPECT_EQ(record->length, video.size());
        ASSERT_NE(record->data, nullptr);
        // Only the first 16 bytes are compared because the record keeps only the head of the
        // video.
        EXPECT_EQ(std::memcmp(record->data, video.data(), 16), 0);

        // The record holds only the head of the video; the whole value comes from the file.
        char* whole = d.ValueS(0x7FE1, 0x1000);
        ASSERT_NE(whole, nullptr);
        EXPECT_EQ(std::memcmp(whole, video.data(), video.size()), 0);
        ReleaseBlock(whole);
        EXPECT_EQ(d.ValueI(d.GetHeader(data), 1, 55), 39);
        DICOMTag* copy = d.CopyHeader(data);
        ASSERT_NE(copy, nullptr);
        // A copied header must compare equal to its source; the copy's data and the copy itself
        // are then released apart.
        EXPECT_EQ(d.CompareTags(copy, d.GetHeader(data)), 0);
        ReleaseBlock(copy->data);
        ReleaseBlock(copy);
        d.CloseStream();
        // Once the stream is closed the check finds no video.
        EXPECT_EQ(d.CheckViewPointAVI(), 0); // it reads through the open stream only
    }
}

TEST(ViewPoint, OtherManufacturersAndDamagedFiles) {
    const Bytes video = Video();
    ParsedFile other(ViewPointFile("Acme", Encoding::ExplicitLittle, video));
    // For another manufacturer no (7FE1,1000) record is added.
    EXPECT_EQ(other.dicom->GetGroupNr(0x7FE1, 0x1000, -1), -1);

    // Cut at every length: whatever is left of the video elements, the parse neither fails nor reads past the
    // end, and a record is only added when its header is whole.
    const Bytes whole = ViewPointFile("VIEWPOINT", Encoding::ExplicitLittle, video);
    // The start of the video element: the file size less the video and its 12-byte explicit OB
    // header (tag 4, VR 2, reserved 2, length 4).
    const std::size_t videoElement = whole.size() - video.size() - 12;
    // Cuts run from 20 bytes before that element, inside the creator element, up to the whole
    // file.
    for (std::size_t cut = videoElement - 20; cut <= whole.size(); ++cut) {
        ParsedFile file(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_EQ(file.result, 1) << cut;
        const bool added = file.dicom->GetGroupNr(0x7FE1, 0x1000, 0) >= 0;
        // The record appears only once the 12-byte header and the first 16 bytes of the video, the
        // head the record keeps, are all in the file.
        EXPECT_EQ(added, cut >= videoElement + 12 + 16) << cut;
    }
}

} // namespace
