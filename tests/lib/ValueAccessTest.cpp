// Element lookup and value access on parsed files: lookups by level and start, the pixel data fallbacks,
// texts with and without a value copy, integers and floats in both byte orders, loading, copying and
// comparing records, raw element bytes and the partial parse.
#include "DICOM.h"
#include "DICOMValueView.h"
#include "DicomBuilder.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Transfer syntax UIDs for explicit VR little and big endian, written into the meta group; every
// builder below pairs its encoding with the matching UID so that the UID and the bytes of the data
// set agree.
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";

// A parsed file with a log that the test can read.
class Parsed {
  public:
    // Writes the bytes into a fresh temporary folder and opens the log in that same folder, so
    // LogText can read what the accessors wrote; with parse false the header stays unparsed, so a
    // test can fill the parse list first, and result_ stays 0.
    explicit Parsed(const Bytes& bytes, bool parse = true) : bytes_(bytes) {
        path_ = folder_.Write("file.dcm", bytes);
        log_ = std::make_unique<LogFile>(TextFromUtf8(folder_.path()), u"", 1, u"test", 0);
        dicom_ = std::make_unique<DICOM>(log_.get());
        dicom_->SetFileName(TextFromUtf8(path_));
        if (parse) result_ = dicom_->ParseHeader(false);
    }
    // The DICOM object goes first, before the log it was given a pointer to and the folder its
    // file lives in.
    ~Parsed() { dicom_.reset(); }

    DICOM& dicom() { return *dicom_; }
    int result() const { return result_; }
    const Bytes& bytes() const { return bytes_; }
    // Reads the log from disk on each call, so tests call it only after the accessors whose
    // messages they look for.
    std::string LogText() const {
        std::ifstream in(TextToUtf8(log_->GetFilePath()), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    // Declared first, so it is destroyed last, after the file and the log inside it are no longer
    // used.
    TempFolder folder_;
    Bytes bytes_;
    std::string path_;
    std::unique_ptr<LogFile> log_;
    std::unique_ptr<DICOM> dicom_;
    int result_ = 0;
};

// Takes ownership of a block from ValueS, releases it and returns a copy; a null block becomes
// "(absent)", so tests can tell a missing element from an empty value.
std::string Text(char* block) {
    std::string text = block != nullptr ? block : "(absent)";
    ReleaseBlock(block);
    return text;
}

// top: (0008,0016) (0008,0060) (0008,1110)[item: (0008,1150) (0010,0010)] (0010,0010) (0010,0020)
Bytes NestedFile() {
    // Records are numbered in file order, so the sequence comes before the inner name and the
    // inner name before the outer one; the two (0010,0010) elements differ only in their level, 1
    // inside the item and 0 at the top.
    DicomBuilder b;
    b.Preamble().Meta(kExplicitLE);
    b.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    b.Text(0x0008, 0x0060, "CS", "MR");
    b.BeginSequence(0x0008, 0x1110).BeginItem();
    b.Text(0x0008, 0x1150, "UI", "1.2.3");
    b.Text(0x0010, 0x0010, "PN", "Inner^Name");
    b.EndItem().EndSequence();
    b.Text(0x0010, 0x0010, "PN", "Outer^Name");
    b.Text(0x0010, 0x0020, "LO", "ID1");
    return b.bytes();
}

TEST(ValueLookup, ByLevelAndStart) {
    Parsed file(NestedFile());
    ASSERT_EQ(file.result(), 1);
    DICOM& d = file.dicom();
    // The third argument is the level; GetGroupNr returns the record's index in the table, or -1.
    const int sequence = d.GetGroupNr(0x0008, 0x1110, 0);
    const int inner = d.GetGroupNr(0x0010, 0x0010, 1);
    const int outer = d.GetGroupNr(0x0010, 0x0010, 0);
    const int id = d.GetGroupNr(0x0010, 0x0020, 0);
    ASSERT_GE(sequence, 0);
    ASSERT_GT(inner, sequence);
    ASSERT_GT(outer, inner);

    // Level -1 matches at any level, so the first hit in table order is the inner name; a start of
    // inner + 1 skips it and finds the outer one.
    EXPECT_EQ(d.GetGroupNr(0x0010, 0x0010, -1), inner);
    EXPECT_EQ(d.GetGroupNr(0x0010, 0x0010, -1, inner + 1), outer);
    EXPECT_EQ(d.GetGroupNr(0x0010, 0x0030, -1), -1);

    // Exact lookups: level -1 is no wildcard there.
    EXPECT_EQ(d.GetHeader(0x0010, 0x0010, 1), d.GetHeader(inner));
    EXPECT_EQ(d.GetHeader(0x0010, 0x0010, -1), nullptr);
    EXPECT_EQ(d.GetHeaderNr(0x0010, 0x0010, 0), outer);
    EXPECT_EQ(d.GetHeaderNr(0x0010, 0x0010, 2), -1);
    // HasTag answers index + 1, so a hit at index 0 still tests true and 0 means absent.
    EXPECT_EQ(d.HasTag(0x0010, 0x0020, -1), id + 1);
    EXPECT_EQ(d.HasTag(0x0010, 0x0030, -1), 0);
    // GetGroupOffset gives where the element's tag starts and GetDataOffset where its value
    // starts.
    EXPECT_EQ(d.GetGroupOffset(0x0010, 0x0020, 0), d.GetHeader(id)->tagOffset);
    EXPECT_EQ(d.GetDataOffset(0x0010, 0x0020, 0), d.GetHeader(id)->valueOffset);
    // The only top-level match lies before the start, so there is nothing to find.
    EXPECT_EQ(d.GetDataOffset(0x0010, 0x0010, 0, outer + 1), -1);
    // "ID1" is padded to an even length, so its value is 4 bytes.
    EXPECT_EQ(d.GetSize(0x0010, 0x0020, 0), 4);
    EXPECT_EQ(d.GetSize(0x0010, 0x0030, 0), -1);
    // A sequence written with undefined length reports the undefined length marker as its size.
    EXPECT_EQ(d.GetSize(0x0008, 0x1110, 0), 0xFFFFFFFF);

    // The next index after a match, or the first larger key.
    EXPECT_EQ(d.GetNextGroupNr(0x0010, 0x0010, -1), inner + 1);
    // At level 0 the inner name is skipped; after the outer name the next record at that level is
    // the ID.
    EXPECT_EQ(d.GetNextGroupNr(0x0010, 0x0010, 0), id);
    // (0010,0015) is absent, so the first larger key at level 0 is (0010,0020).
    EXPECT_EQ(d.GetNextGroupNr(0x0010, 0x0015, 0), id);
    EXPECT_EQ(d.GetNextGroupNr(0x0008, 0x0017, 0), d.GetGroupNr(0x0008, 0x0060, 0));
    // Nothing follows the last element, and no larger key exists at all for group 0x0011.
    EXPECT_EQ(d.GetNextGroupNr(0x0010, 0x0020, 0), -1);
    EXPECT_EQ(d.GetNextGroupNr(0x0011, 0x0000, 0), -1);

    // Inside the sequence: its first item holds the inner name, nothing of the top level.
    EXPECT_EQ(d.FindSubTag(0x0010, 0x0010, sequence), inner);
    EXPECT_EQ(d.FindSubTag(0x0010, 0x0020, sequence), -1);
    // Index 0 is no sequence, so there is no item to search; the same holds for the last record
    // and for an index past the table.
    EXPECT_EQ(d.FindSubTag(0x0010, 0x0010, 0), -1);
    EXPECT_EQ(d.FindSubTag(0x0010, 0x0010, d.GetTagCount()), -1);
    EXPECT_EQ(d.FindSubTag(0x0010, 0x0010, d.GetTagCount() - 1), -1);
}

TEST(ValueLookup, FindNextTagWalksAndStopsAtLowerLevel) {
    Parsed file(NestedFile());
    DICOM& d = file.dicom();
    const int inner = d.GetGroupNr(0x0010, 0x0010, 1);
    const int outer = d.GetGroupNr(0x0010, 0x0010, 0);

    // The find position is state held by the DICOM object and shared by every FindNextTag call, so
    // each walk sets or resets it first.
    d.ResetFindPosition();
    EXPECT_EQ(d.FindNextTag(0x0010, 0x0010), inner);
    EXPECT_EQ(d.FindNextTag(0x0010, 0x0010), outer);
    EXPECT_EQ(d.FindNextTag(0x0010, 0x0010), -1);
    // A hit leaves the position one past the record it found, and a miss leaves it as it was.
    EXPECT_EQ(d.GetFindPosition(), outer + 1); // unchanged by the miss

    // SetFindPosition takes a start index and a level; with level 0 the walk skips the inner name.
    d.SetFindPosition(0, 0);
    EXPECT_EQ(d.FindNextTag(0x0010, 0x0010, 0), outer);

    // Searching the item's level with the stop flag ends at the first record above the item.
    d.SetFindPosition(inner, 1);
    // The position is inclusive: starting at inner finds inner itself.
    EXPECT_EQ(d.FindNextTag(0x0010, 0x0010, 1), inner);
    // The next record at or after the position is the outer name at level 0, below the searched
    // level, so the walk stops there with -1.
    EXPECT_EQ(d.FindNextTag(0x0010, 0x0010, 1), -1);
    d.SetFindPosition(inner + 1, 0);
    // Level -1 sets no stop and walks on to the outer name.
    EXPECT_EQ(d.FindNextTag(0x0010, 0x0010, -1), outer);
}

// The only pixel data sits in an item at level 1; the element after the sequence brings the file
// back to level 0.
TEST(ValueLookup, PixelDataFallsBackToAnyLevel) {
    DicomBuilder b;
    b.Preamble().Meta(kExplicitLE);
    b.BeginSequence(0x0088, 0x0200).BeginItem();
    b.Element(0x0028, 0x0010, "US", Le16(2));
    b.Element(0x7FE0, 0x0010, "OB", Bytes{1, 2, 3, 4});
    b.EndItem().EndSequence();
    b.Text(0x0088, 0x0300, "LO", "after");
    Parsed file(b.bytes());
    DICOM& d = file.dicom();
    const int icon = d.GetGroupNr(0x7FE0, 0x0010, 1);
    ASSERT_GE(icon, 0);
    // A level-0 request for (7FE0,0010) gets the offset and size of the one at level 1, while
    // GetGroupOffset keeps to the exact level.
    EXPECT_EQ(d.GetDataOffset(0x7FE0, 0x0010, 0), d.GetHeader(icon)->valueOffset);
    EXPECT_EQ(d.GetSize(0x7FE0, 0x0010, 0), 4);
    EXPECT_EQ(d.GetGroupOffset(0x7FE0, 0x0010, 0), -1); // no fallback there
    EXPECT_EQ(d.GetDataOffset(0x7FE0, 0x0008, 0), -1);
    // HasPixelData takes a level: -1 finds the one in the item, level 0 finds none.
    EXPECT_EQ(d.HasPixelData(-1), 1);
    EXPECT_EQ(d.HasPixelData(0), 0);
    EXPECT_EQ(d.HasPixelData(1), 1);
}

TEST(ValueLookup, NoTable) {
    // A DICOM with no file and no parsed table: every lookup answers its empty value, -1, 0, null
    // or an empty text.
    DICOM d;
    EXPECT_EQ(d.GetHeaderNr(0x0010, 0x0010, 0), -1);
    EXPECT_EQ(d.GetGroupNr(0x0010, 0x0010, -1), -1);
    EXPECT_EQ(d.GetNextGroupNr(0x0010, 0x0010, -1), -1);
    EXPECT_EQ(d.HasTag(0x0010, 0x0010, -1), 0);
    EXPECT_EQ(d.GetDataOffset(0x7FE0, 0x0010, 0), -1);
    EXPECT_EQ(d.FindNextTag(0x0010, 0x0010, 0), -1);
    EXPECT_EQ(d.ValueS(0x0010, 0x0010), nullptr);
    EXPECT_EQ(d.ValueW(0x0010, 0x0010), u"");
    EXPECT_EQ(d.ValueI(0x0028, 0x0010), 0);
    EXPECT_EQ(d.ValueIAt(0, 0), 0);
    EXPECT_EQ(d.ValueD(0x0018, 0x0050), 0.0);
    EXPECT_EQ(d.LoadData(0u, 4u), nullptr); // no file named
    std::uint32_t size = 7;
    EXPECT_EQ(d.GroupData(0x0010, 0x0010, 0, 0, &size), nullptr);
    EXPECT_EQ(d.CopyHeader(0), nullptr);
}

// ---- texts ----

TEST(ValueTexts, WithAndWithoutCopy) {
    // 2000 characters make the UT value long enough that the parse keeps no copy of it.
    const std::string longText(2000, 'x');
    DicomBuilder b;
    b.Preamble().Meta(kExplicitLE);
    // The character set ISO_IR 100 is what lets ValueW turn the byte 0xE9 into é.
    b.Text(0x0008, 0x0005, "CS", "ISO_IR 100");
    b.Text(0x0008, 0x0018, "UI", "1.2.3.4");
    b.Element(0x0010, 0x0010, "PN", Bytes{'R', 'e', 'n', 0xE9}); // "René" in ISO 8859-1
    // The false argument writes the odd length 5 unpadded.
    b.Element(0x0010, 0x0020, "LO", TextBytes("ABCDE"), false);
    // A present but empty value; ValueS gives an empty text for it, not null.
    b.Element(0x0010, 0x0021, "LO", Bytes{});
    b.Element(0x0010, 0x4000, "UT", Concat({TextBytes(longText), Bytes{0xE9, ' '}}));
    Parsed file(b.bytes());
    ASSERT_EQ(file.result(), 1);
    DICOM& d = file.dicom();

    EXPECT_EQ(d.ValueW(0x0010, 0x0010), u"Ren\u00E9");
    EXPECT_EQ(d.ValueW(0x0008, 0x0018), u"1.2.3.4");
    EXPECT_EQ(d.ValueW(0x0010, 0x0030), u"");
    EXPECT_EQ(d.ValueW(0x0010, 0x0010, 1), u""); // no such element at level 1

    // ValueS returns a block the caller owns; after the 5 bytes there is a zero byte.
    char* odd = d.ValueS(0x0010, 0x0020);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(std::memcmp(odd, "ABCDE\0", 6), 0);
    ReleaseBlock(odd);
    EXPECT_EQ(Text(d.ValueS(0x0010, 0x0021)), "");
    EXPECT_EQ(Text(d.ValueS(0x0010, 0x0030)), "(absent)");

    // A long UT value has no copy: it is read from the file, kept only when asked.
    DICOMTag* ut = d.GetHeader(0x0010, 0x4000, 0);
    ASSERT_NE(ut, nullptr);
    // The parse left the long UT record without a copy.
    ASSERT_EQ(ut->data, nullptr);
    // With the last argument false the value is read from the file and not kept, so the record
    // still has no copy and the file stays open; the pad byte and the trailing space are returned
    // as stored.
    EXPECT_EQ(Text(d.ValueS(0x0010, 0x4000, 0, 0, false)), longText + "\xE9 ");
    EXPECT_EQ(ut->data, nullptr);
    EXPECT_TRUE(d.HasStream());
    // ValueW reads the same value and keeps the copy on the record.
    EXPECT_EQ(d.ValueW(0x0010, 0x4000), WidenText(longText) + u"\u00E9 ");
    ASSERT_NE(ut->data, nullptr);
    EXPECT_EQ(std::memcmp(ut->data, longText.data(), longText.size()), 0);
    EXPECT_TRUE(d.HasStream());

    // start past the table or past the match
    EXPECT_EQ(Text(d.ValueS(0x0010, 0x0010, 0, d.GetTagCount())), "(absent)");
    // A start one past the only top-level match finds nothing.
    EXPECT_EQ(Text(d.ValueS(0x0010, 0x0010, 0, d.GetGroupNr(0x0010, 0x0010, 0) + 1)), "(absent)");
}

// ---- numbers ----

Bytes Reverse(Bytes bytes) {
    // Takes the bytes by value and returns them reversed.
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Writes the low byte first whatever the host order, then reverses for big endian.
Bytes Number64(std::uint64_t value, bool big) {
    Bytes out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return big ? Reverse(out) : out;
}

// Copies the host's representation of the value and reverses it for big, so the bytes are in file
// order on a little-endian host.
template <typename T> Bytes NumberBytes(T value, bool big) {
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return big ? Reverse(out) : out;
}

// The same values in either byte order; b.U16 and b.U32 write in the builder's encoding.
Bytes NumbersFile(bool big) {
    DicomBuilder b(big ? Encoding::ExplicitBig : Encoding::ExplicitLittle);
    b.Preamble().Meta(big ? kExplicitBE : kExplicitLE);
    // 0xFFFE as SS reads as -2, and 0xFFFFFFFB as SL as -5.
    b.Element(0x0018, 0x0001, "SS", b.U16(0xFFFE));
    b.Element(0x0018, 0x0002, "SL", b.U32(0xFFFFFFFB));
    // An all-ones UL reads as 4294967295, not -1, since ValueI follows the VR's sign.
    b.Element(0x0018, 0x0003, "UL", b.U32(0xFFFFFFFF));
    // AT stores the group and then the element, each as its own 16-bit number.
    b.Element(0x0018, 0x0004, "AT", Concat({b.U16(0x0028), b.U16(0x0010)}));
    b.Element(0x0018, 0x0005, "SV", Number64(static_cast<std::uint64_t>(-7000000000LL), big));
    // The high bit set, so the UV value reads back only through a cast to unsigned.
    b.Element(0x0018, 0x0006, "UV", Number64(0x8000000000000005ULL, big));
    b.Element(0x0018, 0x0007, "FL", Concat({NumberBytes(1.5f, big), NumberBytes(-2.25f, big)}));
    b.Element(0x0018, 0x0008, "FD", Concat({NumberBytes(3.125, big), NumberBytes(-1e300, big)}));
    b.Element(0x0018, 0x0009, "OF", Concat({NumberBytes(0.5f, big), NumberBytes(8.0f, big)}));
    b.Element(0x0018, 0x000A, "OD", NumberBytes(6.75, big));
    // One byte, unpadded, for a VR whose values are two bytes wide.
    b.Element(0x0018, 0x000B, "US", Bytes{0x01}, false); // shorter than a US value
    // 0xFFFF reads as 65535 through the tag form but as -1 through the record form.
    b.Element(0x0028, 0x0010, "US", b.U16(0xFFFF));
    b.Element(0x0028, 0x0011, "US", Concat({b.U16(1), b.U16(0x8001), b.U16(7)}));
    return b.bytes();
}

// The parameter is true for a big-endian file.
class ValueNumbers : public ::testing::TestWithParam<bool> {};

TEST_P(ValueNumbers, IntegersOfEveryWidth) {
    Parsed file(NumbersFile(GetParam()));
    ASSERT_EQ(file.result(), 1);
    DICOM& d = file.dicom();
    EXPECT_EQ(d.ValueI(0x0018, 0x0001), -2);
    EXPECT_EQ(d.ValueI(0x0018, 0x0002), -5);
    EXPECT_EQ(d.ValueI(0x0018, 0x0003), 4294967295LL);
    EXPECT_EQ(d.ValueI(0x0018, 0x0004), 0x00100028); // group in the low half, each half in host order
    EXPECT_EQ(d.ValueI(0x0018, 0x0005), -7000000000LL);
    // ValueI returns a signed 64-bit number, so a UV above the signed range wraps and is checked
    // after a cast back.
    EXPECT_EQ(static_cast<std::uint64_t>(d.ValueI(0x0018, 0x0006)), 0x8000000000000005ULL);
    EXPECT_EQ(d.ValueI(0x0028, 0x0010), 65535);
    // The fourth argument picks the value in a multi-valued element: index 1 of three US values is
    // 0x8001, index 3 is past them.
    EXPECT_EQ(d.ValueI(0x0028, 0x0011, 0, 1), 0x8001);
    EXPECT_EQ(d.ValueI(0x0028, 0x0011, 0, 2), 7);
    EXPECT_EQ(d.ValueI(0x0028, 0x0011, 0, 3), 0); // past the end
    EXPECT_EQ(d.ValueI(0x0018, 0x000B), 0);       // too short for its VR
    EXPECT_EQ(d.ValueI(0x0028, 0x0011, 1, 0), 0); // no such level

    // The record form always sign-extends.
    DICOMTag* us = d.GetHeader(0x0028, 0x0010, 0);
    // The record form takes a width in bytes and ignores the VR, sign-extending: two bytes 0xFFFF
    // give -1 and 0x8001 gives -32767.
    EXPECT_EQ(d.ValueI(us, 2, 0), -1);
    DICOMTag* three = d.GetHeader(0x0028, 0x0011, 0);
    EXPECT_EQ(d.ValueI(three, 2, 1), static_cast<std::int16_t>(0x8001));
    // Index 3 of three values logs "invalid index (3/2/3)", a width of 3 logs an invalid number of
    // bytes, and a null record logs no header pointer; all give 0.
    EXPECT_EQ(d.ValueI(three, 2, 3), 0);
    EXPECT_EQ(d.ValueI(three, 3, 0), 0);
    EXPECT_EQ(d.ValueI(three, 0, 0), 0);
    EXPECT_EQ(d.ValueI(nullptr, 2, 0), 0);
    EXPECT_EQ(d.ValueI(d.GetHeader(0x0018, 0x0002, 0), 4, 0), -5);
    EXPECT_EQ(d.ValueI(d.GetHeader(0x0018, 0x0005, 0), 8, 0), -7000000000LL);
    // Width 1 reads the first stored byte of -5: little endian stores 0xFB first, which is -5 as a
    // signed byte; big endian stores 0xFF first, which is -1.
    EXPECT_EQ(d.ValueI(d.GetHeader(0x0018, 0x0002, 0), 1, 0), GetParam() ? -1 : -5); // first byte as stored

    const std::string log = file.LogText();
    EXPECT_NE(log.find("ValueI: invalid index (3/2/3)"), std::string::npos);
    EXPECT_NE(log.find("ValueI: invalid number of bytes passed (3)"), std::string::npos);
    EXPECT_NE(log.find("ValueI: no header pointer"), std::string::npos);
}

TEST_P(ValueNumbers, FloatsFromCopiesAndFromTheFile) {
    Parsed file(NumbersFile(GetParam()));
    DICOM& d = file.dicom();
    DICOMTag* fl = d.GetHeader(0x0018, 0x0007, 0);
    DICOMTag* fd = d.GetHeader(0x0018, 0x0008, 0);
    ASSERT_NE(fl, nullptr);
    ASSERT_NE(fd, nullptr);
    // FreeTagData drops the copies at the end of the first pass, so the second pass reads the same
    // values from the file.
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass reads the values from the file again.
        EXPECT_EQ(d.ValueF(fl, 0), 1.5f);
        EXPECT_EQ(d.ValueF(fl, 1), -2.25f);
        // ValueF has a tag form taking level and value index, and an index form taking the
        // record's table index.
        EXPECT_EQ(d.ValueF(0x0018, 0x0007, 0, 1), -2.25f);
        EXPECT_EQ(d.ValueF(d.GetGroupNr(0x0018, 0x0007, 0), 0), 1.5f);
        EXPECT_EQ(d.ValueD(fd, 0), 3.125);
        EXPECT_EQ(d.ValueD(0x0018, 0x0008), 3.125);
        EXPECT_EQ(d.ValueD(0x0018, 0x0008, 0, 1), -1e300);
        d.FreeTagData(fl);
        d.FreeTagData(fd);
    }
    // Bulk values are never copied while parsing: the first read loads and keeps them.
    DICOMTag* of = d.GetHeader(0x0018, 0x0009, 0);
    // The OF value has no copy after the parse; reading index 1 loads it and keeps it, and index 0
    // then comes from that copy.
    ASSERT_EQ(of->data, nullptr);
    EXPECT_EQ(d.ValueF(of, 1), 8.0f);
    EXPECT_NE(of->data, nullptr);
    EXPECT_EQ(d.ValueF(of, 0), 0.5f);
    EXPECT_EQ(d.ValueD(d.GetHeader(0x0018, 0x000A, 0), 0), 6.75);

    // Index 2 of two values gives 0 and logs "(2/2)"; a null record, an index past the table and
    // an absent tag also give 0.
    EXPECT_EQ(d.ValueF(fl, 2), 0.0f);
    EXPECT_EQ(d.ValueD(fd, 2), 0.0);
    EXPECT_EQ(d.ValueF(nullptr, 0), 0.0f);
    EXPECT_EQ(d.ValueF(d.GetTagCount(), 0), 0.0f);
    EXPECT_EQ(d.ValueF(0x0018, 0x0099, 0, 0), 0.0f);
    const std::string log = file.LogText();
    EXPECT_NE(log.find("ValueF: invalid float-index (2/2)"), std::string::npos);
    EXPECT_NE(log.find("ValueD: invalid double-index (2/2)"), std::string::npos);
    EXPECT_NE(log.find("ValueF: invalid index ("), std::string::npos);
}

// A view of a value carries the byte order its bytes are in: the file's for copies and for bytes read from
// the file, the machine's for the copies of FL and FD; the meta group is little endian in every file.
TEST_P(ValueNumbers, ViewsCarryTheByteOrderOfTheirBytes) {
    const bool big = GetParam();
    Parsed file(NumbersFile(big));
    ASSERT_EQ(file.result(), 1);
    DICOM& d = file.dicom();
    // A gtest ASSERT cannot sit in a lambda that returns a value, hence EXPECT_NE, with an empty
    // view when the record is missing.
    const auto copied = [&](std::uint16_t group, std::uint16_t element) {
        const DICOMTag* record = d.GetHeader(group, element, 0);
        EXPECT_NE(record, nullptr);
        return record != nullptr ? CopiedValue(d, *record) : DICOMValueView{};
    };
    const std::endian fileOrder = big ? std::endian::big : std::endian::little;

    const DICOMValueView ss = copied(0x0018, 0x0001);
    EXPECT_EQ(ss.order, fileOrder);
    EXPECT_EQ(ss.vr, VR::SS);
    // Bits returns the raw unsigned bits of a value in the view's order, so the SS value -2 gives
    // 0xFFFE.
    EXPECT_EQ(ss.Bits(0, 2), 0xFFFEu);
    const DICOMValueView us = copied(0x0028, 0x0011);
    // Count takes a width: 6 bytes of US in 2-byte values are 3 values.
    EXPECT_EQ(us.Count(2), 3u);
    EXPECT_EQ(us.Bits(1, 2), 0x8001u);
    EXPECT_EQ(us.Bits(3, 2), 0u); // past the bytes
    const DICOMValueView at = copied(0x0018, 0x0004);
    // An AT value reads as two 2-byte halves, the group and then the element.
    EXPECT_EQ(at.Bits(0, 2), 0x0028u);
    EXPECT_EQ(at.Bits(1, 2), 0x0010u);
    const DICOMValueView fl = copied(0x0018, 0x0007);
    // The FL copy is in machine order; bit_cast turns its 4 bits back into the float.
    EXPECT_EQ(fl.order, std::endian::native);
    EXPECT_EQ(std::bit_cast<float>(static_cast<std::uint32_t>(fl.Bits(1, 4))), -2.25f);
    // The meta group's transfer syntax UID keeps little endian in the big-endian file too.
    EXPECT_EQ(copied(0x0002, 0x0010).order, std::endian::little);

    // The same value read from the file reads the same.
    const DICOMTag* sl = d.GetHeader(0x0018, 0x0002, 0);
    ASSERT_NE(sl, nullptr);
    // The value's bytes as read from the file; FileValue wraps them in the file's order, and they
    // read as the same -5.
    BlockPtr bytes(d.LoadData(sl->valueOffset, 4));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(static_cast<std::int32_t>(FileValue(d, *sl, bytes.get(), 4).Bits(0, 4)), -5);

    // A ViewPoint video's record keeps the first 16 bytes of its value.
    EXPECT_EQ(KeptBytes(0x7FE1, 0x1000, 100000), 16u);
    // Any other element keeps its whole length.
    EXPECT_EQ(KeptBytes(0x7FE1, 0x1001, 100000), 100000u);
}

// Names the two instances LittleEndian and BigEndian.
INSTANTIATE_TEST_SUITE_P(ByteOrder, ValueNumbers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

// ---- loading ----

TEST(ValueLoadData, BytesAndErrors) {
    Parsed file(NestedFile());
    DICOM& d = file.dicom();
    const Bytes& bytes = file.bytes();

    // LoadData(offset, size) returns a caller-owned block; bytes 128 to 131 follow the 128-byte
    // preamble, and comparing 5 bytes also checks the zero byte after them.
    std::uint8_t* head = d.LoadData(128u, 4u);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::memcmp(head, "DICM", 5), 0); // with a zero byte after the bytes
    ReleaseBlock(head);
    // The last 4 bytes of the file are the value of the last element, "ID1" and its pad.
    std::uint8_t* last = d.LoadData(static_cast<std::uint32_t>(bytes.size() - 4), 4u);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::memcmp(last, "ID1 ", 4), 0);
    ReleaseBlock(last);
    EXPECT_TRUE(d.HasStream());

    // A size of 0 gives null and logs "size is 0"; one byte past the file's end logs "size too big
    // (5,".
    EXPECT_EQ(d.LoadData(0u, 0u), nullptr);
    EXPECT_EQ(d.LoadData(static_cast<std::uint32_t>(bytes.size() - 4), 5u), nullptr);
    // 0xFFFFFFF0 + 0x20 wraps in 32 bits to 0x10, and this must still be refused, not read from
    // the start of the file.
    EXPECT_EQ(d.LoadData(0xFFFFFFF0u, 0x20u), nullptr);
    EXPECT_EQ(d.LoadData(nullptr, true), nullptr);
    // The parsed file stays open for the loads; once closed, a load opens it and closes it again.
    EXPECT_TRUE(d.HasStream());
    // After CloseStream a load opens the file for itself and closes it again.
    d.CloseStream();
    head = d.LoadData(128u, 4u);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::memcmp(head, "DICM", 5), 0);
    ReleaseBlock(head);
    EXPECT_FALSE(d.HasStream());

    // Keeping replaces the record's copy; the caller owns the result.
    DICOMTag* id = d.GetHeader(0x0010, 0x0020, 0);
    std::uint8_t* old = id->data;
    // With keep true the record gets a new copy of its value, and the caller gets a separate block
    // of the same bytes to release.
    std::uint8_t* loaded = d.LoadData(id, true);
    ASSERT_NE(loaded, nullptr);
    EXPECT_NE(id->data, old);
    EXPECT_NE(id->data, loaded);
    EXPECT_EQ(std::memcmp(id->data, "ID1 ", 4), 0);
    ReleaseBlock(loaded);

    // A length that lies about the file gives nothing, not a read past its end.
    DICOMTag broken = *d.GetHeader(0x0010, 0x0020, 0);
    broken.data = nullptr;
    broken.length = 0x7FFFFFF0;
    EXPECT_EQ(d.LoadData(&broken, false), nullptr);

    const std::string log = file.LogText();
    EXPECT_NE(log.find("LoadData: size is 0"), std::string::npos);
    EXPECT_NE(log.find("LoadData: size too big (5,"), std::string::npos);
    EXPECT_NE(log.find("LoadData: no tag"), std::string::npos);
}

// ---- records ----

DICOMTag* FreeRecord(DICOM& d, std::uint16_t group, std::uint16_t element, std::uint32_t length,
                     const char* bytes) {
    // A record in no table; its copy has 4 spare bytes after the value, and null bytes leave it
    // with no copy.
    std::uint8_t* data = nullptr;
    if (bytes != nullptr) {
        data = static_cast<std::uint8_t*>(AllocZeroBlock(length + 4));
        std::memcpy(data, bytes, length);
    }
    return d.CreateTag(group, element, VR::LO, length, data);
}

// Frees the record's copy and then the record.
void Release(DICOMTag* record) {
    if (record == nullptr) return;
    ReleaseBlock(record->data);
    ReleaseBlock(record);
}

// The test expects CompareTags to name what differs: 128 for the value bytes, 16 for the group, 32
// for the element, 48 for lengths 5 and 8, and 64 when a value cannot be had.
TEST(ValueRecords, CompareTags) {
    DICOM d;
    struct Case {
        std::uint16_t groupB, elementB;
        std::uint32_t lengthB;
        const char* bytesB;
        int expected;
    };
    const Case cases[] = {
        {0x0010, 0x0010, 5, "ABCDE", 0},   {0x0010, 0x0010, 6, "ABCDEF", 0}, // odd length rounds up
        {0x0010, 0x0010, 5, "ABCDX", 128}, {0x0012, 0x0010, 5, "ABCDE", 16},
        {0x0010, 0x0011, 5, "ABCDE", 32},  {0x0010, 0x0010, 8, "ABCDEFGH", 48},
    };
    for (const Case& c : cases) {
        DICOMTag* a = FreeRecord(d, 0x0010, 0x0010, 5, "ABCDE");
        DICOMTag* b = FreeRecord(d, c.groupB, c.elementB, c.lengthB, c.bytesB);
        EXPECT_EQ(d.CompareTags(a, b), c.expected) << c.bytesB;
        Release(a);
        Release(b);
    }
    DICOMTag* withValue = FreeRecord(d, 0x0010, 0x0010, 2, "AB");
    DICOMTag* empty = FreeRecord(d, 0x0010, 0x0010, 0, nullptr);
    // Two nulls compare equal, a record with a value against null gives 1, and null against an
    // empty record gives 0.
    EXPECT_EQ(d.CompareTags(nullptr, nullptr), 0);
    EXPECT_EQ(d.CompareTags(withValue, nullptr), 1);
    EXPECT_EQ(d.CompareTags(nullptr, empty), 0);
    EXPECT_EQ(d.CompareTags(empty, empty), 0);
    // No copy and no file to load from.
    DICOMTag* noData = FreeRecord(d, 0x0010, 0x0010, 2, nullptr);
    // The second record claims 2 bytes but has no copy and no file to load them from.
    EXPECT_EQ(d.CompareTags(withValue, noData), 64);
    Release(withValue);
    Release(empty);
    Release(noData);
}

TEST(ValueRecords, CopyHeaderAndCompareWithTheFile) {
    Parsed file(NestedFile());
    DICOM& d = file.dicom();
    const int id = d.GetGroupNr(0x0010, 0x0020, 0);
    // CopyHeader returns a record with its own copy of the value and the same offsets; the caller
    // frees both.
    DICOMTag* copy = d.CopyHeader(id);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->data, d.GetHeader(id)->data);
    EXPECT_EQ(copy->tagOffset, d.GetHeader(id)->tagOffset);
    EXPECT_EQ(std::memcmp(copy->data, "ID1 ", 4), 0);
    EXPECT_EQ(d.CompareTags(copy, d.GetHeader(id)), 0);
    // Without its copy the record's value comes from the file.
    d.FreeTagData(d.GetHeader(id));
    EXPECT_EQ(d.CompareTags(copy, d.GetHeader(id)), 0);
    // The file still holds "ID1 ", so a changed first byte of the copy reports a value difference.
    copy->data[0] = 'X';
    EXPECT_EQ(d.CompareTags(copy, d.GetHeader(id)), 128);
    Release(copy);

    // A sequence of undefined length has no value to compare.
    DICOMTag* sequence = d.CopyHeader(d.GetGroupNr(0x0008, 0x1110, 0));
    ASSERT_NE(sequence, nullptr);
    // A sequence of undefined length gets no copy, so its comparison reports 64.
    EXPECT_EQ(sequence->data, nullptr);
    EXPECT_EQ(d.CompareTags(sequence, d.GetHeader(d.GetGroupNr(0x0008, 0x1110, 0))), 64);
    Release(sequence);

    EXPECT_EQ(d.CopyHeader(-1), nullptr);
    EXPECT_EQ(d.CopyHeader(d.GetTagCount()), nullptr);
    // The cast picks the overload that takes a record pointer.
    EXPECT_EQ(d.CopyHeader(static_cast<const DICOMTag*>(nullptr)), nullptr);
    EXPECT_NE(file.LogText().find("CopyHeader, tag number invalid (-1,"), std::string::npos);
}

TEST(ValueRecords, RawElementBytes) {
    Parsed file(NestedFile());
    DICOM& d = file.dicom();
    const Bytes& bytes = file.bytes();
    const DICOMTag* name = d.GetHeader(0x0010, 0x0010, 0);
    std::uint32_t size = 0;
    // GroupData returns the element's raw bytes: an 8-byte explicit VR header and the 10 bytes of
    // "Outer^Name", followed by a zero byte.
    std::uint8_t* element = d.GroupData(0x0010, 0x0010, 0, 0, &size);
    ASSERT_NE(element, nullptr);
    ASSERT_EQ(size, 8u + 10u);
    EXPECT_TRUE(std::equal(element, element + size, bytes.begin() + name->tagOffset));
    EXPECT_EQ(element[size], 0);
    ReleaseBlock(element);
    EXPECT_TRUE(d.HasStream());
    // A start past the table or a null size pointer gives null.
    EXPECT_EQ(d.GroupData(0x0010, 0x0010, 0, d.GetTagCount(), &size), nullptr);
    EXPECT_EQ(d.GroupData(0x0010, 0x0010, 0, 0, nullptr), nullptr);

    // The top-level elements from (0008,0060) up to (0010,0020), from the file and from a buffer.
    const std::uint32_t from = d.GetHeader(0x0008, 0x0060, 0)->tagOffset;
    const std::uint32_t to = d.GetHeader(0x0010, 0x0020, 0)->tagOffset;
    // Filled with 0xAA, so a copy that wrote nothing cannot pass.
    std::vector<std::uint8_t> target(to - from, 0xAA);
    // Copies the top-level elements from the first tag up to, not including, the second and
    // returns the number of bytes; with a null source it reads the file, otherwise the given
    // buffer.
    EXPECT_EQ(d.CopyHeader(0x0008, 0x0060, 0x0010, 0x0020, nullptr, 0, target.data(), target.size()),
              to - from);
    EXPECT_TRUE(std::equal(target.begin(), target.end(), bytes.begin() + from));
    std::fill(target.begin(), target.end(), 0);
    EXPECT_EQ(d.CopyHeader(0x0008, 0x0060, 0x0010, 0x0020, bytes.data(), bytes.size(), target.data(),
                           target.size()),
              to - from);
    EXPECT_TRUE(std::equal(target.begin(), target.end(), bytes.begin() + from));
    // A tag that is not there starts at the next larger one.
    EXPECT_EQ(d.CopyHeader(0x0008, 0x0050, 0x0010, 0x0020, nullptr, 0, target.data(), target.size()),
              to - from);
    // A reversed range, a target one byte short and a buffer that ends before the range each give
    // 0, with no partial copy.
    EXPECT_EQ(d.CopyHeader(0x0010, 0x0020, 0x0008, 0x0060, nullptr, 0, target.data(), target.size()), 0u);
    EXPECT_EQ(d.CopyHeader(0x0008, 0x0060, 0x0010, 0x0020, nullptr, 0, target.data(), target.size() - 1), 0u);
    EXPECT_EQ(
        d.CopyHeader(0x0008, 0x0060, 0x0010, 0x0020, bytes.data(), to - 1, target.data(), target.size()), 0u);
    // An end tag that is absent gives 0, unlike a missing start tag.
    EXPECT_EQ(d.CopyHeader(0x0008, 0x0060, 0x0011, 0x0000, nullptr, 0, target.data(), target.size()), 0u);
    EXPECT_TRUE(d.HasStream());
}

// ---- partial parse ----

TEST(ValueParseList, CopiesWantedValuesAndStops) {
    DicomBuilder b;
    b.Preamble().Meta(kExplicitLE);
    b.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    b.Text(0x0008, 0x0060, "CS", "MR");
    b.Text(0x0010, 0x0010, "PN", "Doe^John");
    b.Text(0x0010, 0x0020, "LO", "ID1");
    b.Text(0x0020, 0x000D, "UI", "1.2.3");
    // Left unparsed, so the parse list can be filled before ParseHeader.
    Parsed file(b.bytes(), false);
    DICOM& d = file.dicom();
    ASSERT_EQ(d.AddToParseList(0x0002, 0x0010), 1);
    // (0002,FFFF) is no element of the file: it asks for the record that marks where the meta
    // group ends.
    ASSERT_EQ(d.AddToParseList(0x0002, 0xFFFF), 1);
    ASSERT_EQ(d.AddToParseList(0x0008, 0x0060), 1);
    ASSERT_EQ(d.AddToParseList(0x0010, 0x0020), 1);
    EXPECT_EQ(d.GetParseListCount(), 4);
    ASSERT_EQ(d.ParseHeader(false), 1);

    // Plain elements add no records in a partial parse, and it ends after the last wanted one.
    EXPECT_EQ(d.GetGroupNr(0x0008, 0x0060, -1), -1);
    EXPECT_EQ(d.GetGroupNr(0x0020, 0x000D, -1), -1);
    // Wanted values come back as zero-terminated copies, the pad of "ID1 " included.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.GetDataFromParseList(0x0002, 0x0010))), kExplicitLE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.GetDataFromParseList(0x0008, 0x0060))), "MR");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.GetDataFromParseList(0x0010, 0x0020))), "ID1 ");
    // The end of the meta group is where the first data set element starts.
    const DICOMTag* metaEnd = d.GetHeaderFromParseList(0x0002, 0xFFFF);
    ASSERT_NE(metaEnd, nullptr);
    const Bytes& bytes = file.bytes();
    // The first data set element is (0008,0016), stored little endian as 08 00 16 00.
    EXPECT_EQ(bytes[metaEnd->tagOffset], 0x08);
    EXPECT_EQ(bytes[metaEnd->tagOffset + 2], 0x16);
    // Elements not on the list have no entry.
    EXPECT_EQ(d.GetHeaderFromParseList(0x0010, 0x0010), nullptr);
    EXPECT_EQ(d.GetDataFromParseList(0x0020, 0x000D), nullptr);
    // FreeParseList empties the list, so even a found element is gone afterwards.
    d.FreeParseList();
    EXPECT_EQ(d.GetHeaderFromParseList(0x0008, 0x0060), nullptr);
}

// Copies of FL and FD values are in host order, in the parse list as in the table, whatever the byte order
// of the file.
TEST(ValueParseList, FloatCopiesAreInHostOrder) {
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big endian" : "little endian");
        DicomBuilder b(big ? Encoding::ExplicitBig : Encoding::ExplicitLittle);
        b.Preamble().Meta(big ? kExplicitBE : kExplicitLE);
        float single = 1.5f;
        double twice = -2.25;
        // The host's representation, reversed for big endian, so the bytes are in file order on a
        // little-endian host.
        Bytes singleBytes(4), twiceBytes(8);
        std::memcpy(singleBytes.data(), &single, 4);
        std::memcpy(twiceBytes.data(), &twice, 8);
        if (big) {
            std::reverse(singleBytes.begin(), singleBytes.end());
            std::reverse(twiceBytes.begin(), twiceBytes.end());
        }
        b.Element(0x0018, 0x9087, "FD", twiceBytes).Element(0x0018, 0x9089, "FL", singleBytes);
        b.Text(0x0020, 0x000D, "UI", "1.2.3");
        Parsed file(b.bytes(), false);
        DICOM& d = file.dicom();
        ASSERT_EQ(d.AddToParseList(0x0018, 0x9087), 1);
        ASSERT_EQ(d.AddToParseList(0x0018, 0x9089), 1);
        ASSERT_EQ(d.ParseHeader(false), 1);
        ASSERT_NE(d.GetDataFromParseList(0x0018, 0x9087), nullptr);
        ASSERT_NE(d.GetDataFromParseList(0x0018, 0x9089), nullptr);
        double readTwice = 0;
        float readSingle = 0;
        // memcpy reads the copies without assuming their alignment.
        std::memcpy(&readTwice, d.GetDataFromParseList(0x0018, 0x9087), 8);
        std::memcpy(&readSingle, d.GetDataFromParseList(0x0018, 0x9089), 4);
        EXPECT_EQ(readTwice, twice);
        EXPECT_EQ(readSingle, single);

        // A whole parse of the same bytes must give the same values through ValueD and ValueF.
        Parsed whole(b.bytes());
        EXPECT_EQ(whole.dicom().ValueD(0x0018, 0x9087), twice);
        EXPECT_EQ(whole.dicom().ValueF(0x0018, 0x9089, 0, 0), single);
    }
}

} // namespace

// ---- real and damaged files ----

Bytes ReadFile(const std::string& path) {
    // Gives an empty result when the file cannot be read; callers skip empty files.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every accessor on every record: texts must equal the file's bytes; nothing may read outside the file.
void ReadEveryValue(DICOM& d, const Bytes& bytes, const std::string& name) {
    for (int i = 0; i < d.GetTagCount(); ++i) {
        DICOMTag* record = d.GetHeader(i);
        const auto group = static_cast<std::uint16_t>(record->group);
        const auto element = static_cast<std::uint16_t>(record->element);
        // The sum is taken in 64 bits so that a damaged offset and length cannot wrap; 0xFFFFFF00
        // + 0x200 would wrap to 0x100 in 32 bits.
        const bool inFile = record->length != kUndefinedLength &&
                            std::uint64_t{record->valueOffset} + record->length <= bytes.size();
        // A lookup by tag and level finds the first such record, which is this record only when
        // first == i.
        const int first = d.GetGroupNr(group, element, record->level);
        char* text = d.ValueS(group, element, record->level, first, false);
        const auto* value = reinterpret_cast<const std::uint8_t*>(text);
        // Only values the test can check byte for byte: in the file, not empty, at most 4096
        // bytes, found by the lookup, and not FL or FD, whose copies are in host order.
        const bool comparable = inFile && record->length != 0 && record->length <= 4096 && first == i &&
                                record->vr != VR::FL && record->vr != VR::FD;
        if (comparable) {
            ASSERT_NE(value, nullptr) << name << " record " << i;
            EXPECT_TRUE(std::equal(value, value + record->length, bytes.begin() + record->valueOffset))
                << name << " record " << i;
        }
        ReleaseBlock(text);
        if (record->length <= 4096) {
            // The results are not checked; these calls only have to stay inside the file and its
            // copies.
            for (std::uint32_t width : {1u, 2u, 4u, 8u}) d.ValueI(record, width, 0);
            d.ValueIAt(i, 0);
            d.ValueF(record, 0);
            d.ValueD(record, 0);
            d.ValueW(group, element, record->level, first);
            DICOMTag* copy = d.CopyHeader(i);
            if (copy != nullptr) {
                if (inFile) {
                    // A copy of a record whose value lies in the file must compare equal to it.
                    EXPECT_EQ(d.CompareTags(copy, record), 0) << name << " record " << i;
                }
                ReleaseBlock(copy->data);
                ReleaseBlock(copy);
            }
            std::uint32_t size = 0;
            ReleaseBlock(d.GroupData(group, element, record->level, first, &size));
        }
        // The parsed file stays open through all these reads.
        EXPECT_TRUE(d.HasStream()) << name;
    }
    std::int32_t count = 0;
    ReleaseBlock(d.LoadImagesOffsets(&count));
}

TEST(ValueSamples, EveryValueOfTheSampleFiles) {
    // The folder of python3-pydicom's sample files, or empty when they are not installed.
    const std::string samples = PydicomTestFiles();
    if (samples.empty()) GTEST_SKIP() << "python3-pydicom's sample files are not installed";
    int files = 0;
    for (const char* name : {"CT_small.dcm", "MR_small_bigendian.dcm", "ExplVR_BigEnd.dcm", "rtplan.dcm",
                             "SC_rgb_rle_2frame.dcm", "nested_priv_SQ.dcm", "UN_sequence.dcm",
                             "MR_truncated.dcm", "rtdose.dcm", "no_meta.dcm", "waveform_ecg.dcm"}) {
        const std::string path = samples + "/" + name;
        const Bytes bytes = ReadFile(path);
        // A sample that cannot be read is skipped, but at least 8 of the 11 must be there.
        if (bytes.empty()) continue;
        DICOM d;
        d.SetFileName(TextFromUtf8(path));
        d.ParseHeader(true);
        ReadEveryValue(d, bytes, name);
        ++files;
    }
    EXPECT_GE(files, 8);
}

TEST(ValueSamples, DamagedCopiesOfASample) {
    const std::string samples = PydicomTestFiles();
    if (samples.empty()) GTEST_SKIP() << "python3-pydicom's sample files are not installed";
    const Bytes original = ReadFile(samples + "/MR_small_bigendian.dcm");
    ASSERT_FALSE(original.empty());
    TempFolder folder;
    // A fixed seed makes every run damage the file the same way.
    std::uint32_t seed = 12345;
    const auto next = [&seed]() {
        // A linear congruential step; next returns the state without its low 8 bits.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 200; ++round) {
        // Truncates the sample at a chosen length, keeping at least the 128-byte preamble and
        // "DICM".
        Bytes damaged(original.begin(),
                      original.begin() + static_cast<std::ptrdiff_t>(132 + next() % (original.size() - 132)));
        for (int k = 0; k < 8; ++k) {
            // Damage where the header lies: lengths, tags and VRs of the first few kilobytes.
            const std::size_t at = 132 + next() % std::min<std::size_t>(damaged.size() - 132, 4096);
            damaged[at] = static_cast<std::uint8_t>(next());
        }
        // Each round writes its own file, so the parser reads exactly the damaged bytes.
        const std::string path = folder.Write("damaged" + std::to_string(round) + ".dcm", damaged);
        DICOM d;
        d.SetFileName(TextFromUtf8(path));
        d.ParseHeader(true);
        ReadEveryValue(d, damaged, "round " + std::to_string(round));
    }
}
