// The damage a parse records: where the file ends inside an element, a value length that runs past the end
// of the file or of its item, an element outside the items of its sequence, VR bytes that name no VR, bytes
// skipped to go on, the limit of records; each with the element and the numbers, and in the log.
#include "DICOM.h"
#include "DicomBuilder.h"
#include "LogFile.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Each call builds a fresh start: preamble, explicit little endian meta and one patient name. A
// case that appends damage therefore never changes another case, and every damaged element below
// begins where this start ends.
DicomBuilder SoundStart() {
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", "DAMAGED^FILE");
    return b;
}

// Holds what the parse left, copied out while the DICOM object still lives. count is the number of
// anomalies met, while anomalies holds only those kept, so the two differ once the kept bound is
// reached.
struct Parsed {
    int result = 0;
    std::int32_t records = 0;
    std::vector<DICOMAnomaly> anomalies;
    std::size_t count = 0;
};

// Every call writes over the same file.dcm and parses it with a new DICOM object, so nothing
// carries from one case to the next.
Parsed Parse(const TempFolder& folder, const Bytes& bytes, bool fullScan = false,
             std::int32_t recordLimit = kDefaultRecordLimit) {
    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(folder.Write("file.dcm", bytes)));
    dicom.SetRecordLimit(recordLimit);
    Parsed parsed;
    parsed.result = dicom.ParseHeader(fullScan);
    parsed.records = dicom.GetTagCount();
    parsed.anomalies = dicom.GetAnomalies();
    parsed.count = dicom.GetAnomalyCount();
    return parsed;
}

TEST(ParserDamage, EachKindIsRecordedWithItsElementAndNumbers) {
    TempFolder folder;
    // The offset at which each appended element starts, and so the expected anomaly offset for
    // most cases.
    const std::size_t start = SoundStart().size();
    DicomBuilder undefinedValue = SoundStart();
    // 40 bytes follow a 12-byte OB header of undefined length, so 12 + 40 = 52 bytes remain from
    // the element to the end of the file.
    undefinedValue.Header(0x0009, 0x1010, "OB", kUndefinedLength).Raw(Bytes(40, 0x11));
    DicomBuilder skipped = SoundStart();
    // Tag (0040,A010) with VR letters ZZ, length 2 and value AB, then 8 spaces: 10 + 8 = 18 bytes,
    // all of which the parser is expected to skip.
    const Bytes badElement =
        Concat({Bytes{0x40, 0x00, 0x10, 0xA0, 'Z', 'Z', 2, 0, 'A', 'B'}, Bytes(8, 0x20)});
    // The sequence length of 26 is the 8-byte item header plus the 18-byte item, so the bad
    // element sits at start + 12 (SQ header) + 8 (item header).
    skipped.Header(0x0040, 0xA730, "SQ", 8 + 18).Item(badElement);
    skipped.Text(0x0040, 0xA731, "LO", "AFTER");
    // A value that runs past its item swallows the element after the sequence.
    DicomBuilder pastItem = SoundStart();
    // The item holds 12 bytes: an 8-byte LO header declaring 40, then the 4 bytes of ACME, so only
    // 4 of the 40 lie inside the item.
    pastItem.Header(0x0008, 0x1250, "SQ", 8 + 12)
        .Item(Concat({Bytes{0x08, 0x00, 0x70, 0x00, 'L', 'O', 40, 0}, TextBytes("ACME")}))
        .Text(0x0010, 0x0020, "LO", std::string(28, 'x'));
    DicomBuilder outsideItem = SoundStart();
    // The 12 sequence bytes are a whole LO element (8-byte header, 4-byte value) with no item
    // header around it, found at start + 12.
    outsideItem.Header(0x0008, 0x1250, "SQ", 12).Text(0x0008, 0x0070, "LO", "ACME");
    DicomBuilder noVR = SoundStart();
    // Group 0009 is private, so the dictionary gives no VR to fall back on for the XX letters.
    noVR.Header(0x0009, 0x1001, "XX", 8).Raw("Doe^John");
    // available is the count of bytes the parser found for the element, and text is a piece its
    // description must contain.
    struct Case {
        const char* name;
        Bytes bytes;
        DICOMAnomalyKind kind;
        std::uint16_t group, element;
        std::uint64_t offset, length, available;
        const char* text;
    };
    // For EndsInsideElement the available count runs from the element start (3, 6 or 52 bytes),
    // while the length cases count only value bytes (10, 100, 4). A tag cut to 3 bytes has no
    // group or element, so both stay 0.
    const Case cases[] = {
        {"three bytes of a tag", Concat({SoundStart().bytes(), Bytes{0x10, 0x00, 0x20}}),
         DICOMAnomalyKind::EndsInsideElement, 0, 0, start, 0, 3,
         "the file ends inside an element header at offset"},
        {"tag and VR without length", Concat({SoundStart().bytes(), Bytes{0x10, 0x00, 0x20, 0x00, 'L', 'O'}}),
         DICOMAnomalyKind::EndsInsideElement, 0x0010, 0x0020, start, 0, 6,
         "the file ends inside element (0010,0020) at offset"},
        {"value cut",
         Concat({DicomBuilder(SoundStart()).Header(0x0010, 0x0020, "LO", 100).bytes(), Bytes(10, 'x')}),
         DICOMAnomalyKind::LengthPastEnd, 0x0010, 0x0020, start, 100, 10, "element (0010,0020) at offset "},
        {"pixel data cut",
         Concat({DicomBuilder(SoundStart()).Header(0x7FE0, 0x0010, "OW", 8192).bytes(), Bytes(100, 0)}),
         DICOMAnomalyKind::LengthPastEnd, 0x7FE0, 0x0010, start, 8192, 100,
         "declares 8192 value bytes, but only 100 follow before the end of the file"},
        {"undefined length without delimiter", undefinedValue.bytes(), DICOMAnomalyKind::EndsInsideElement,
         0x0009, 0x1010, start, kUndefinedLength, 52, "its value of undefined length has no delimiter"},
        {"unknown VR in a defined-length item", skipped.bytes(), DICOMAnomalyKind::BytesSkipped, 0x0040,
         0xA010, start + 12 + 8, 18, 0, "has an unknown VR: 18 bytes skipped"},
        {"a value past its item", pastItem.bytes(), DICOMAnomalyKind::LengthPastItem, 0x0008, 0x0070,
         start + 12 + 8, 40, 4,
         "declares 40 value bytes, but only 4 follow before the end of the item or sequence that holds it"},
        {"an element outside the items", outsideItem.bytes(), DICOMAnomalyKind::OutsideItem, 0x0008, 0x0070,
         start + 12, 4, 0, "stands in a sequence outside its items"},
        {"VR letters that name no VR, no dictionary VR", noVR.bytes(), DICOMAnomalyKind::NoVR, 0x0009, 0x1001,
         start, 8, 0, "has no VR, and the dictionary has none for its tag"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(folder, c.bytes);
        // ASSERT returns from the whole test, so a case with a different anomaly count also leaves
        // the cases after it unchecked.
        ASSERT_EQ(parsed.anomalies.size(), 1u) << c.name;
        const DICOMAnomaly& a = parsed.anomalies[0];
        EXPECT_EQ(a.kind, c.kind) << c.name;
        EXPECT_EQ(a.group, c.group) << c.name;
        EXPECT_EQ(a.element, c.element) << c.name;
        EXPECT_EQ(a.offset, c.offset) << c.name;
        EXPECT_EQ(a.length, c.length) << c.name;
        EXPECT_EQ(a.available, c.available) << c.name;
        // On failure the full description is printed beside the case name.
        EXPECT_NE(DescribeAnomaly(a).find(c.text), std::string::npos) << c.name << ": " << DescribeAnomaly(a);
    }
    // The element after the skipped bytes is still read.
    EXPECT_EQ(Parse(folder, skipped.bytes()).result, 1);

    // Control case: the same start followed by a sound element parses to 1 with nothing counted.
    const Parsed sound = Parse(folder, SoundStart().Text(0x0010, 0x0020, "LO", "ID").bytes());
    EXPECT_EQ(sound.result, 1);
    EXPECT_TRUE(sound.anomalies.empty());
    EXPECT_EQ(sound.count, 0u);
}

TEST(ParserDamage, RecordLimitEndsTheParseAsDamaged) {
    TempFolder folder;
    DicomBuilder b = SoundStart();
    // 20 private LO elements follow the start, more records than the limit of 10 allows.
    for (int i = 0; i < 20; ++i) b.Text(0x0011, static_cast<std::uint16_t>(0x1000 + i), "LO", "V");
    const Parsed parsed = Parse(folder, b.bytes(), false, 10);
    EXPECT_EQ(parsed.result, 0);
    // The parse keeps exactly the limit of records, and the anomaly's length holds that limit.
    EXPECT_EQ(parsed.records, 10);
    ASSERT_EQ(parsed.anomalies.size(), 1u);
    EXPECT_EQ(parsed.anomalies[0].kind, DICOMAnomalyKind::RecordLimit);
    EXPECT_EQ(parsed.anomalies[0].length, 10u);
    EXPECT_NE(
        DescribeAnomaly(parsed.anomalies[0]).find("the parse stopped at the limit of 10 records, the last ("),
        std::string::npos);
    // The same bytes under a limit of 100 parse to 1.
    EXPECT_EQ(Parse(folder, b.bytes(), false, 100).result, 1);
}

// The time limit is the object's setting: a header that takes far longer than a millisecond to parse stops
// at a limit of one, as damage that names the time spent and the records read; the default lets it through.
TEST(ParserDamage, TimeLimitEndsTheParseAsDamaged) {
    TempFolder folder;
    const std::string path = folder.Write("large.dcm", LargeHeader(300000));
    // The lambda sets the file and the limit on the object passed in and parses with a full scan,
    // so the two objects differ only in their limit.
    const auto parse = [&](std::uint64_t limit, DICOM& dicom) {
        dicom.SetFileName(TextFromUtf8(path));
        dicom.SetParseTimeLimit(limit);
        return dicom.ParseHeader(true);
    };
    DICOM whole;
    // 5000 is what a new object reports before any setting; the whole parse then sets
    // kDefaultParseTimeLimit itself.
    EXPECT_EQ(whole.GetParseTimeLimit(), 5000u);
    ASSERT_EQ(parse(kDefaultParseTimeLimit, whole), 1);
    EXPECT_EQ(whole.GetAnomalyCount(), 0u);
    DICOM stopped;
    EXPECT_EQ(parse(1, stopped), 0);
    ASSERT_EQ(stopped.GetAnomalies().size(), 1u);
    const DICOMAnomaly& anomaly = stopped.GetAnomalies()[0];
    EXPECT_EQ(anomaly.kind, DICOMAnomalyKind::TimeLimit);
    // length holds the time spent, which must exceed the limit of 1. available holds the records
    // read, which must be more than none but fewer than the whole parse found.
    EXPECT_GT(anomaly.length, 1u);
    EXPECT_EQ(anomaly.available, static_cast<std::uint64_t>(stopped.GetTagCount()));
    EXPECT_GT(stopped.GetTagCount(), 0);
    EXPECT_LT(stopped.GetTagCount(), whole.GetTagCount());
    EXPECT_FALSE(stopped.IsParsedWhole());
    EXPECT_NE(DescribeAnomaly(anomaly).find("the parse stopped at its time limit ("), std::string::npos);
}

// Every piece is counted, the first ones kept: a file of countless skips stays small.
TEST(ParserDamage, AnomaliesKeptAreBounded) {
    TempFolder folder;
    DicomBuilder b = SoundStart();
    for (int i = 0; i < 150; ++i) {
        // Each 18-byte sequence holds one item with the same 10-byte bad element, so each of the
        // 150 gives one skip.
        b.Header(0x0040, 0xA730, "SQ", 8 + 10).Item(Bytes{0x40, 0x00, 0x10, 0xA0, 'Z', 'Z', 2, 0, 'A', 'B'});
    }
    const Parsed parsed = Parse(folder, b.bytes());
    // All 150 are counted, but only kAnomaliesKept of them stay in the list.
    EXPECT_EQ(parsed.count, 150u);
    EXPECT_EQ(parsed.anomalies.size(), kAnomaliesKept);
}

TEST(ParserDamage, TheLogTellsAtItsLowestLevel) {
    TempFolder folder;
    const std::string logs = folder.path() + "/logs";
    {
        // The block ends dicom and then log, in reverse order of declaration, before the directory
        // is read.
        LogFile log(TextFromUtf8(logs), u"", 0, u"test", 0);
        DICOM dicom(&log);
        dicom.SetFileName(TextFromUtf8(folder.Write(
            "cut.dcm",
            Concat({DicomBuilder(SoundStart()).Header(0x0010, 0x0020, "LO", 100).bytes(), Bytes(4, 'x')}))));
        dicom.ParseHeader(false);
    }
    std::string text;
    // Every file in the directory is read, since the log chooses its own file name.
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        text += ReadAll(entry.path().string());
    EXPECT_NE(text.find("ParseHeader, damage in '" + folder.path() + "/cut.dcm"), std::string::npos) << text;
    // The cut element declares 100 value bytes, and only the 4 appended x bytes follow it.
    EXPECT_NE(text.find("declares 100 value bytes, but only 4 follow"), std::string::npos) << text;
}

} // namespace
