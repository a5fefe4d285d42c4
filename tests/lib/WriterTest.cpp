// The element writer: element headers and values in each byte order, pad bytes,
// cut values and their reports, items, table records, stream writes, and new
// file meta information.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "FileStream.h"
#include "LogFile.h"
#include "MemoryBlocks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr const char16_t* kImplicit = u"1.2.840.10008.1.2";
constexpr const char16_t* kExplicit = u"1.2.840.10008.1.2.1";
constexpr const char16_t* kBigEndian = u"1.2.840.10008.1.2.2";

// A DICOM object with a log in a folder of its own, and a block to write into.
class Writer : public ::testing::Test {
  protected:
    Writer()
        : log(std::u16string(logFolder.path().begin(), logFolder.path().end()), u"", 1, u"writer test", 0) {
        dicom = std::make_unique<DICOM>(&log);
    }

    // Everything the log holds so far.
    std::string LogText() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(logFolder.path()))
            text += ReadAll(entry.path().string());
        return text;
    }
    // The bytes written so far, from the start of the block.
    Bytes Written() const { return Bytes(block, block + offset); }
    void Restart() { offset = 0; }

    TempFolder logFolder;
    LogFile log;
    std::unique_ptr<DICOM> dicom;
    std::uint8_t block[8192] = {};
    std::int64_t offset = 0;
};

TEST_F(Writer, TextsInExplicitLittleEndianGetThePadByteOfTheirVR) {
    ASSERT_EQ(dicom->WriteGroupS(0x0010, 0x0010, VR::PN, "Doe^John", 8, block, &offset), 1);
    EXPECT_EQ(Written(), Concat({{0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x08, 0x00}, TextBytes("Doe^John")}));

    Restart();
    ASSERT_EQ(dicom->WriteGroupS(0x0010, 0x0010, VR::PN, "Doe^Jon", 7, block, &offset), 1);
    EXPECT_EQ(Written(), Concat({{0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x08, 0x00}, TextBytes("Doe^Jon ")}));

    // UI and OB values are padded with a zero byte; WriteGroupData always pads
    // with zero.
    Restart();
    ASSERT_EQ(dicom->WriteGroupS(0x0008, 0x0018, VR::UI, "1.2.3", 5, block, &offset), 1);
    EXPECT_EQ(Written(), Concat({{0x08, 0x00, 0x18, 0x00, 'U', 'I', 0x06, 0x00}, TextBytes("1.2.3"), {0}}));
    Restart();
    ASSERT_EQ(dicom->WriteGroupData(0x0009, 0x1001, VR::OB, "abc", 3, block, &offset, 0), 1);
    EXPECT_EQ(Written(),
              Concat({{0x09, 0x00, 0x01, 0x10, 'O', 'B', 0, 0, 4, 0, 0, 0}, TextBytes("abc"), {0}}));

    // A 16-bit text is written in the system code page.
    Restart();
    ASSERT_EQ(dicom->WriteGroupS(0x0010, 0x0010, VR::PN, std::u16string(u"M\u00fcller"), block, &offset), 1);
    EXPECT_EQ(Written(),
              Concat({{0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x06, 0x00}, {'M', 0xFC, 'l', 'l', 'e', 'r'}}));
}

TEST_F(Writer, HeadersFollowTheSyntaxButGroup0002StaysExplicitLittleEndian) {
    struct Case {
        const char16_t* syntax;
        std::uint16_t group, element;
        std::int32_t vr;
        std::uint32_t length;
        Bytes expected;
    };
    const Case cases[] = {
        {kImplicit, 0x0008, 0x0016, VR::UI, 26, {0x08, 0x00, 0x16, 0x00, 26, 0, 0, 0}},
        {kImplicit, 0x0002, 0x0010, VR::UI, 20, {0x02, 0x00, 0x10, 0x00, 'U', 'I', 20, 0}},
        {kExplicit, 0x7FE0, 0x0010, VR::OW, 0x01020304, {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0, 4, 3, 2, 1}},
        {kBigEndian, 0x0028, 0x0010, VR::US, 2, {0x00, 0x28, 0x00, 0x10, 'U', 'S', 0x00, 0x02}},
        {kBigEndian, 0x0002, 0x0010, VR::UI, 20, {0x02, 0x00, 0x10, 0x00, 'U', 'I', 20, 0}},
        {kBigEndian,
         0x7FE0,
         0x0010,
         VR::OW,
         0x01020304,
         {0x7F, 0xE0, 0x00, 0x10, 'O', 'W', 0, 0, 1, 2, 3, 4}},
        // The 32-bit length of every long-length VR is one number, also where the
        // VR's values are texts.
        {kBigEndian,
         0x0018,
         0x9918,
         VR::UT,
         0x01020304,
         {0x00, 0x18, 0x99, 0x18, 'U', 'T', 0, 0, 1, 2, 3, 4}},
        // A VR that nobody knew is written as UN in an explicit header.
        {kExplicit,
         0x0009,
         0x0010,
         kUnknownImplicitVR,
         4,
         {0x09, 0x00, 0x10, 0x00, 'U', 'N', 0, 0, 4, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        DICOM writer;
        ASSERT_EQ(writer.SetTransferSyntax(std::u16string(c.syntax)), 1);
        Restart();
        ASSERT_EQ(writer.WriteGroup(c.group, c.element, c.vr, c.length, block, &offset), 1);
        EXPECT_EQ(Written(), c.expected) << std::hex << c.group << "," << c.element;
    }

    // Values: numbers in big endian byte order, the meta group's in little
    // endian.
    ASSERT_EQ(dicom->SetTransferSyntax(std::u16string(kBigEndian)), 1);
    Restart();
    ASSERT_EQ(dicom->WriteGroupI(0x0028, 0x0010, VR::US, 512, 2, block, &offset), 1);
    ASSERT_EQ(dicom->WriteGroupI(0x0002, 0x0000, VR::UL, 0x01020304, 4, block, &offset), 1);
    EXPECT_EQ(Written(), (Bytes{0x00, 0x28, 0x00, 0x10, 'U', 'S',  0x00, 0x02, 0x02, 0x00, 0x02,
                                0x00, 0x00, 0x00, 'U',  'L', 0x04, 0x00, 0x04, 0x03, 0x02, 0x01}));
}

TEST_F(Writer, ItemsAndDelimitersFollowTheByteOrder) {
    ASSERT_EQ(dicom->WriteItem(0xE000FFFE, 10, block, &offset), 1);
    ASSERT_EQ(dicom->WriteItem(0xE0DDFFFE, 0, block, &offset), 1);
    EXPECT_EQ(Written(), (Bytes{0xFE, 0xFF, 0x00, 0xE0, 10, 0, 0, 0, 0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0}));

    // In big endian the tag is written in that order too, whichever form of the
    // code is given.
    ASSERT_EQ(dicom->SetTransferSyntax(std::u16string(kBigEndian)), 1);
    for (const std::uint32_t code : {0xE000FFFEu, DICOM::GetDelimiterTag(0xFEFF, 0x00E0)}) {
        Restart();
        ASSERT_EQ(dicom->WriteItem(code, 10, block, &offset), 1);
        EXPECT_EQ(Written(), (Bytes{0xFF, 0xFE, 0xE0, 0x00, 0, 0, 0, 10}));
    }
}

TEST_F(Writer, ValuesBeyondTheirVRsMaximumAreCutAndReported) {
    const std::string seventy(70, 'x');
    ASSERT_EQ(dicom->WriteGroupS(0x0008, 0x1030, VR::LO, seventy.data(), 70, block, &offset), 1);
    EXPECT_EQ(Written(),
              Concat({{0x08, 0x00, 0x30, 0x10, 'L', 'O', 64, 0}, TextBytes(std::string(64, 'x'))}));
    EXPECT_NE(LogText().find(" Size of VR LO incorrect. Changed 70 to 64. (0008,1030 - 1)"),
              std::string::npos);
    EXPECT_NE(LogText().find("WriteGroupData, size of (0008,1030) changed"), std::string::npos);

    // A cut odd value keeps its characters: no pad byte replaces the last of
    // them.
    Restart();
    const std::string seventyOne = std::string(70, 'x') + "y";
    ASSERT_EQ(dicom->WriteGroupS(0x0008, 0x1030, VR::LO, seventyOne.data(), 71, block, &offset), 1);
    EXPECT_EQ(Written(),
              Concat({{0x08, 0x00, 0x30, 0x10, 'L', 'O', 64, 0}, TextBytes(std::string(64, 'x'))}));

    // The dictionary's maximum VM widens the limit (2 values: 129, rounded up to
    // 130); no upper bound, no limit; a maximum VM of 0 is reported and taken
    // as 1.
    DICOMDataDictionary dictionary;
    const std::string text = "0009\\1011\\Two\\Two\\LO\\1-2\r\n0009\\1012\\Many\\Many\\LO\\1-n\r\n"
                             "0009\\1013\\None\\None\\LO\\0\r\n";
    const std::string deflated = Deflate(text);
    ASSERT_EQ(dictionary.ReadBuffer(deflated.data(), static_cast<std::int64_t>(deflated.size())), 1);
    ASSERT_EQ(dictionary.FindEntry(0x0009, 0x1013)->VMMax, 0);
    dicom->SetDictionary(&dictionary);
    struct Case {
        std::uint16_t element;
        std::uint32_t size, expected;
        int result;
    };
    for (const Case& c :
         {Case{0x1011, 140, 130, 0}, Case{0x1011, 130, 130, 1}, Case{0x1012, 100000, 100000, 1},
          Case{0x1013, 66, 64, 0}, Case{0x1099, 65, 64, 0}}) {
        std::uint32_t size = c.size;
        EXPECT_EQ(dicom->CheckWriteStringSize(&size, 0x0009, c.element, VR::LO), c.result) << c.element;
        EXPECT_EQ(size, c.expected) << c.element;
    }
    EXPECT_NE(LogText().find("CheckWriteStringSize, max VM is incorrect: 0 (0009,1013)"), std::string::npos);
    EXPECT_NE(LogText().find(" Size of VR LO incorrect. Changed 140 to 130. (0009,1011 - 2)"),
              std::string::npos);

    // Limits of the other text VRs; VRs without a limit are never cut.
    dicom->SetDictionary(nullptr);
    struct Limit {
        char first, second;
        std::uint32_t limit;
    };
    for (const Limit& l :
         {Limit{'A', 'E', 16}, Limit{'A', 'S', 4}, Limit{'D', 'A', 8}, Limit{'D', 'T', 26},
          Limit{'I', 'S', 12}, Limit{'U', 'I', 64}, Limit{'L', 'T', 10240}, Limit{'S', 'T', 1024},
          Limit{'U', 'T', 0}, Limit{'P', 'N', 0}, Limit{'O', 'B', 0}}) {
        std::uint32_t size = 20000;
        dicom->CheckWriteStringSize(&size, 0x0009, 0x1001, VRCode(l.first, l.second));
        EXPECT_EQ(size, l.limit == 0 ? 20000u : l.limit) << l.first << l.second;
    }
    EXPECT_EQ(dicom->CheckWriteStringSize(nullptr, 0x0009, 0x1001, VR::LO), 0);
    EXPECT_NE(LogText().find("CheckWriteStringSize, no size pointer"), std::string::npos);
}

TEST_F(Writer, EmptyValuesSequencesAndRecords) {
    // No data: an element of length 0; a sequence header keeps its length,
    // undefined included.
    ASSERT_EQ(dicom->WriteGroupData(0x0008, 0x0020, VR::DA, nullptr, 8, block, &offset, 0), 1);
    ASSERT_EQ(dicom->WriteGroupData(0x0008, 0x1140, VR::SQ, nullptr, kUndefinedLength, block, &offset, 0), 1);
    EXPECT_EQ(Written(), (Bytes{0x08, 0x00, 0x20, 0x00, 'D', 'A', 0,    0,    0x08, 0x00,
                                0x40, 0x11, 'S',  'Q',  0,   0,   0xFF, 0xFF, 0xFF, 0xFF}));

    // Records: an undefined-length value that is no sequence and has no data is
    // written empty; an odd value gets its VR's pad byte.
    Restart();
    DICOMTag undefined{0x0009, 0x1002, VR::LT, 0, kUndefinedLength, 0, 0, 0, nullptr};
    ASSERT_EQ(dicom->WriteTag(&undefined, block, &offset), 1);
    std::uint8_t name[] = "Doe^Jon";
    DICOMTag odd{0x0010, 0x0010, VR::PN, 0, 7, 0, 0, 0, name};
    ASSERT_EQ(dicom->WriteTag(&odd, block, &offset), 1);
    EXPECT_EQ(Written(), Concat({{0x09, 0x00, 0x02, 0x10, 'L', 'T', 0, 0},
                                 {0x10, 0x00, 0x10, 0x00, 'P', 'N', 8, 0},
                                 TextBytes("Doe^Jon ")}));

    // A record whose value is not in memory and cannot be loaded fails instead of
    // being written empty.
    Restart();
    DICOMTag unloaded{0x0010, 0x0020, VR::LO, 0, 8, 0, 200, 0, nullptr};
    EXPECT_EQ(dicom->WriteTag(&unloaded, block, &offset), 0);
    EXPECT_EQ(offset, 0);

    // Integers of 2, 4 and 8 bytes; other sizes fail, odd ones without a report.
    Restart();
    ASSERT_EQ(dicom->WriteGroupI(0x0028, 0x0010, VR::US, 0x10203, 2, block, &offset), 1);
    ASSERT_EQ(dicom->WriteGroupI(0x0009, 0x1003, VR::UV, 0x0102030405060708, 8, block, &offset), 1);
    EXPECT_EQ(Written(),
              (Bytes{0x28, 0x00, 0x10, 0x00, 'U', 'S', 2, 0, 0x03, 0x02, 0x09, 0x00, 0x03, 0x10, 'U',
                     'V',  0,    0,    8,    0,   0,   0, 8, 7,    6,    5,    4,    3,    2,    1}));
    EXPECT_EQ(dicom->WriteGroupI(0x0028, 0x0010, VR::US, 1, 3, block, &offset), 0);
    EXPECT_EQ(LogText().find("invalid size 3"), std::string::npos);
    EXPECT_EQ(dicom->WriteGroupI(0x0028, 0x0010, VR::US, 1, 6, block, &offset), 0);
    EXPECT_NE(LogText().find("WriteGroupI, invalid size 6"), std::string::npos);

    // A value too long for a 16-bit length field is refused rather than written
    // with a wrong length.
    Restart();
    EXPECT_EQ(dicom->WriteGroup(0x0028, 0x1201, VR::US, 70000, block, &offset), 0);
    EXPECT_EQ(offset, 0);
}

TEST_F(Writer, AbsentArgumentsAreReported) {
    std::uint32_t size = 4;
    EXPECT_EQ(dicom->WriteGroup(0x0008, 0x0020, VR::DA, 0, nullptr, &offset), 0);
    EXPECT_EQ(dicom->WriteGroup(0x0008, 0x0020, VR::DA, 0, block, nullptr), 0);
    EXPECT_EQ(
        dicom->WriteGroupS(0x0008, 0x0020, VR::DA, "x", 1, static_cast<std::uint8_t*>(nullptr), &offset), 0);
    EXPECT_EQ(dicom->WriteItem(0xE000FFFE, 0, block, nullptr), 0);
    EXPECT_EQ(dicom->WriteTag(nullptr, block, &offset), 0);
    EXPECT_EQ(dicom->WriteBuffer(nullptr, 4, nullptr), 0);
    EXPECT_EQ(dicom->WriteBuffer(&size, 0, nullptr), 0);
    EXPECT_EQ(dicom->WriteBuffer(&size, 4, nullptr), 0);
    EXPECT_EQ(dicom->WriteGroupData(0x0008, 0x0020, VR::DA, "x", 1, static_cast<FileStream*>(nullptr)), 0);
    EXPECT_EQ(offset, 0);
    const std::string text = LogText();
    for (const char* report :
         {"WriteGroup, no buffer", "WriteGroup, no offset", "WriteGroupS, no buffer", "WriteItem, no offset",
          "WriteTag, no tag", "WriteBuffer, no buffer", "WriteBuffer, size is 0", "WriteBuffer, no stream",
          "WriteGroupData, no stream"})
        EXPECT_NE(text.find(report), std::string::npos) << report;
}

TEST_F(Writer, StreamFormsWriteWhatTheBlockFormsEncode) {
    TempFolder folder;
    const std::string path = folder.path() + "/elements.bin";
    FileStream stream;
    ASSERT_EQ(stream.Create(std::u16string(path.begin(), path.end())), 1);
    ASSERT_EQ(dicom->WriteGroupS(0x0010, 0x0010, VR::PN, "Doe^Jon", 7, &stream), 1);
    ASSERT_EQ(dicom->WriteGroupS(0x0008, 0x0018, VR::UI, std::u16string(u"1.2.3"), &stream), 1);
    ASSERT_EQ(dicom->WriteGroupI(0x0028, 0x0010, VR::US, 512, 2, &stream), 1);
    ASSERT_EQ(dicom->WriteGroupData(0x0008, 0x1140, VR::SQ, nullptr, kUndefinedLength, &stream), 1);
    ASSERT_EQ(dicom->WriteItem(0xE000FFFE, kUndefinedLength, &stream), 1);
    DICOMTag delimiter{0xFFFE, 0xE00D, 0, 0, 0, 0, 0, 1, nullptr};
    ASSERT_EQ(dicom->WriteTag(&delimiter, &stream), 1);
    std::uint8_t date[] = "20240101";
    DICOMTag record{0x0008, 0x0020, VR::DA, 0, 8, 0, 0, 0, date};
    ASSERT_EQ(dicom->WriteTag(&record, &stream), 1);
    stream.Close();

    DicomBuilder expected(Encoding::ExplicitLittle);
    expected.Text(0x0010, 0x0010, "PN", "Doe^Jon ")
        .Element(0x0008, 0x0018, "UI", Concat({TextBytes("1.2.3"), {0}}))
        .Element(0x0028, 0x0010, "US", Le16(512))
        .Header(0x0008, 0x1140, "SQ", kUndefinedLength)
        .Raw(Bytes{0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x0D, 0xE0, 0, 0, 0, 0})
        .Text(0x0008, 0x0020, "DA", "20240101");
    const std::string written = ReadAll(path);
    EXPECT_EQ(Bytes(written.begin(), written.end()), expected.bytes());

    // A stream that cannot be written to: one report, result 0.
    FileStream readOnly;
    ASSERT_EQ(readOnly.OpenRead(std::u16string(path.begin(), path.end())), 1);
    EXPECT_EQ(dicom->WriteGroupS(0x0010, 0x0010, VR::PN, "Doe^John", 8, &readOnly), 0);
    EXPECT_NE(LogText().find("WriteBuffer, "), std::string::npos);
}

TEST_F(Writer, NewMetaInformationBlock) {
    const std::u16string sopClass(u"1.2.840.10008.5.1.4.1.1.7"); // 25 characters
    const std::u16string sopInstance(u"1.2.3.4.5.6.7.8.9.10");   // 20 characters
    std::int64_t size = -1;
    BlockPtr meta(dicom->WriteNewMeta(&size, sopClass, sopInstance, kExplicit, u"", u""));
    ASSERT_TRUE(meta);
    ASSERT_EQ(size, 264);
    const std::uint8_t* p = meta.get();
    EXPECT_EQ(Bytes(p, p + 128), Bytes(128, 0));

    DicomBuilder expected(Encoding::ExplicitLittle);
    expected.Preamble()
        .Element(0x0002, 0x0000, "UL", Le32(120))
        .Element(0x0002, 0x0001, "OB", Bytes{0, 1})
        .Element(0x0002, 0x0002, "UI", Concat({TextBytes("1.2.840.10008.5.1.4.1.1.7"), {0}}))
        .Element(0x0002, 0x0003, "UI", TextBytes("1.2.3.4.5.6.7.8.9.10"))
        .Element(0x0002, 0x0010, "UI", Concat({TextBytes("1.2.840.10008.1.2.1"), {0}}))
        .Element(0x0002, 0x0012, "UI", Bytes{})
        .Element(0x0002, 0x0013, "SH", Bytes{});
    EXPECT_EQ(Bytes(p, p + size), expected.bytes());

    // The version name is an SH: padded with a blank, cut at 16 characters.
    meta.reset(
        dicom->WriteNewMeta(&size, sopClass, sopInstance, kExplicit, u"1.2.3", u"ORVANE_0.1_BUILD_LONG"));
    ASSERT_TRUE(meta);
    const std::string tail(reinterpret_cast<const char*>(meta.get()) + size - 38, 38);
    EXPECT_EQ(tail, std::string("\x02\0\x12\0UI\x06\0"
                                "1.2.3\0"
                                "\x02\0\x13\0SH\x10\0ORVANE_0.1_BUILD",
                                38));

    // Missing UIDs, tested in order.
    struct Case {
        const char16_t *sopClass, *sopInstance, *syntax, *message;
    };
    for (const Case& c :
         {Case{u"", u"", u"", u"no SOP class UID"}, Case{u"1.2", u"", u"", u"no SOP Instance UID"},
          Case{u"1.2", u"1.3", u"", u"no Transfer Syntax UID"}}) {
        size = 7;
        EXPECT_EQ(dicom->WriteNewMeta(&size, c.sopClass, c.sopInstance, c.syntax, u"", u""), nullptr);
        EXPECT_EQ(dicom->GetLastMessage(), c.message);
        const std::u16string message(c.message);
        EXPECT_NE(LogText().find("WriteNewMeta, " + std::string(message.begin(), message.end())),
                  std::string::npos);
    }
}

} // namespace
