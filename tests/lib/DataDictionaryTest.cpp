// The data dictionary: the committed text and its embedded compressed form, lookups through the index
// against the plain two-pass scan, VM bounds, the text format's edge cases, and the whole-buffer inflater.
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "EmbeddedResources.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// A missing file leaves the stream failed and gives an empty string; callers check for this with
// ASSERT_FALSE on empty.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a path into the source tree's resources folder from a directory fixed at build time.
std::string ResourcePath(const char* name) {
    return std::string(ORVANE_SOURCE_DIR) + "/resources/" + name;
}

// Holds InflateBuffer's status, its output block and the output length. BlockPtr owns the block,
// so it is released when the value goes out of scope.
struct Inflated {
    int status;
    BlockPtr output;
    std::size_t length;
};

// Passes the output limit through unchanged, so tests can lower it below the default.
Inflated Inflate(const std::string& input, std::size_t limit = InflateDefaultLimit) {
    void* output = reinterpret_cast<void*>(1); // must be overwritten
    // Starts from a non-null pointer and a length of 12345. The corrupt and bomb cases then expect
    // null and 0, which shows that InflateBuffer writes both itself on failure.
    std::size_t length = 12345;
    int status =
        InflateBuffer(input.data(), static_cast<std::int64_t>(input.size()), &output, &length, limit);
    return {status, BlockPtr(output), length};
}

std::string Text(const Inflated& inflated) {
    // Copies exactly length bytes, so zero bytes inside the output are kept.
    return std::string(inflated.output.chars(), inflated.length);
}

// The lookup as two scans over the table: the first exact match in table order, else the first masked entry
// whose masks match the tag written as upper-case hexadecimal with the mask's x characters copied in.
const DictionaryEntry* ScanForEntry(const std::vector<const DictionaryEntry*>& table, std::uint16_t group,
                                    std::uint16_t element) {
    // First pass: the first entry in table order whose stored group and element equal the tag.
    for (const DictionaryEntry* entry : table)
        if (entry->Group == group && entry->Element == element) return entry;
    // A field without a mask matches only its stored number. Otherwise the number is written as
    // four upper-case hex digits, the mask's x positions are copied over it, and the result must
    // equal the mask. For example, 0x6002 against 60xx gives 6002, then 60xx, which matches.
    // 0x7F10 against 7fxx gives 7F10, then 7Fxx, which differs from 7fxx.
    auto fieldMatches = [](std::string_view mask, std::uint16_t stored, std::uint16_t number) {
        if (mask.empty()) return stored == number;
        std::string text(4, '0');
        for (int i = 0; i < 4; ++i)
            text[static_cast<std::size_t>(i)] = "0123456789ABCDEF"[(number >> (12 - 4 * i)) & 15];
        for (std::size_t i = 0; i < mask.size() && i < text.size(); ++i)
            if (mask[i] == 'x' || mask[i] == 'X') text[i] = mask[i];
        return text == mask;
    };
    // Masked entries are tried only after no exact match was found anywhere, so an exact entry
    // wins even over a masked one earlier in the table.
    for (const DictionaryEntry* entry : table)
        if (entry->Masked && fieldMatches(entry->GroupMask, entry->Group, group) &&
            fieldMatches(entry->ElementMask, entry->Element, element))
            return entry;
    return nullptr;
}

std::vector<std::string> Strings(std::span<const std::string_view> items) {
    return {items.begin(), items.end()};
}

// The first VR letter sits in the low byte and the second in the high byte. 0 means no VR and
// becomes an empty string.
std::string VRText(std::uint16_t code) {
    if (code == 0) return "";
    return {static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
}

class DataDictionaryEmbedded : public testing::Test {
  protected:
    // Reads the embedded dictionary once for the whole suite; the tests of this fixture only read
    // from it.
    static void SetUpTestSuite() {
        dictionary_ = new DICOMDataDictionary;
        ASSERT_EQ(dictionary_->ReadResource(u"Resource_DICOMtags"), 1);
    }
    static void TearDownTestSuite() {
        delete dictionary_;
        dictionary_ = nullptr;
    }
    static DICOMDataDictionary* dictionary_;
};
DICOMDataDictionary* DataDictionaryEmbedded::dictionary_ = nullptr;

} // namespace

TEST(DataDictionaryText, CommittedCompressedFormInflatesToCommittedText) {
    // The committed compressed file must inflate byte for byte to the committed text, and the
    // embedded resource must be those same bytes, so all three forms agree.
    std::string text = ReadWholeFile(ResourcePath("DICOMtags.txt"));
    std::string deflated = ReadWholeFile(ResourcePath("DICOMtags.deflate"));
    ASSERT_FALSE(text.empty());
    ASSERT_FALSE(deflated.empty());

    Inflated inflated = Inflate(deflated);
    ASSERT_EQ(inflated.status, 0);
    // Uses EXPECT_TRUE so that a mismatch does not print both large texts.
    EXPECT_TRUE(Text(inflated) == text);

    std::span<const std::uint8_t> embedded = FindResource(u"Resource_DICOMtags");
    ASSERT_EQ(embedded.size(), deflated.size());
    EXPECT_EQ(std::memcmp(embedded.data(), deflated.data(), deflated.size()), 0);
}

TEST(DataDictionaryText, LinesHaveSixFieldsAndCRLF) {
    std::string text = ReadWholeFile(ResourcePath("DICOMtags.txt"));
    ASSERT_GE(text.size(), 2u);
    // The last line also ends in CR LF.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(
        text.rfind(
            "0002\\0000\\File Meta Information Group Length\\FileMetaInformationGroupLength\\UL\\1\r\n", 0),
        0u);
    // Every line must end in CR LF; if one does not, the ASSERT stops the walk.
    std::size_t start = 0, lines = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(start, end - start);
        // Six fields means exactly five backslashes. The digit check that follows skips index 4,
        // the separator, and also requires line[i] != 0, because strchr finds the terminating zero
        // too.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\\'), 5) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // Group and element: four upper-case hexadecimal digits, x for a repeating digit.
        for (std::size_t i : {0, 1, 2, 3, 5, 6, 7, 8})
            EXPECT_TRUE(std::strchr("0123456789ABCDEFx", line[i]) && line[i] != 0) << line;
        start = end + 2;
        ++lines;
    }
    EXPECT_GT(lines, 5000u);
    // Spot checks cover a masked element, several VRs with several VMs, a masked group, and the
    // Item entries whose VR field is empty.
    EXPECT_NE(
        text.find("\r\n0028\\04x0\\Rows For Nth Order Coefficients\\RowsForNthOrderCoefficients\\US\\1\r\n"),
        std::string::npos);
    EXPECT_NE(text.find("\r\n0028\\1200\\Gray Lookup Table Data\\GrayLookupTableData\\US,SS,OW\\1-n,1\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\r\n60xx\\3000\\Overlay Data\\OverlayData\\OB,OW\\1\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nFFFE\\E000\\Item\\Item\\\\1\r\n"), std::string::npos);
    EXPECT_TRUE(
        text.ends_with("\r\nFFFE\\E0DD\\Sequence Delimitation Item\\SequenceDelimitationItem\\\\1\r\n"));
}

TEST_F(DataDictionaryEmbedded, Lookups) {
    struct Case {
        std::uint16_t group, element;
        const char* name; // nullptr: no entry
        const char* vr;
    };
    // A null name means no entry is expected. vr is what GetVR gives, the first of several listed
    // VRs. Element 0000 of groups 0008 and 0009 has no entry but still gets UL, while other tags
    // without an entry get no VR.
    const Case cases[] = {
        {0x0010, 0x0010, "Patient's Name", "PN"},
        {0x7FE0, 0x0010, "Pixel Data", "OB"},                      // first of "OB,OW"
        {0x6002, 0x3000, "Overlay Data", "OB"},                    // through the mask 60xx
        {0x60FF, 0x3000, "Overlay Data", "OB"},                    // the mask's stored value, found exactly
        {0x50FF, 0x0005, "Curve Dimensions", "US"},                // stored value of 50xx
        {0x5010, 0x0005, "Curve Dimensions", "US"},                // through the mask
        {0x0028, 0x0400, "Transform Label", "LO"},                 // exact wins over 04x0
        {0x0028, 0x0410, "Rows For Nth Order Coefficients", "US"}, // mask 04x0
        {0x0028, 0x1200, "Gray Lookup Table Data", "US"},          // "US,SS,OW"
        {0x0002, 0x0000, "File Meta Information Group Length", "UL"},
        {0x0006, 0x0001, "Current Frame Functional Groups Sequence", "SQ"},
        {0xFFFE, 0xE000, "Item", ""},
        {0xFFFE, 0xE0DD, "Sequence Delimitation Item", ""},
        {0x0008, 0x0202, "", ""}, // an entry whose text fields are all empty
        {0x0008, 0x0000, nullptr, "UL"},
        {0x0009, 0x0000, nullptr, "UL"},
        {0x0009, 0x0010, nullptr, ""},
        {0x0011, 0x1010, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.group << "," << c.element);
        const DictionaryEntry* entry = dictionary_->FindEntry(c.group, c.element);
        if (c.name) {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->Name, c.name);
        } else {
            EXPECT_EQ(entry, nullptr);
        }
        EXPECT_EQ(VRText(dictionary_->GetVR(c.group, c.element)), c.vr);
    }
    // Checks GetVR's raw codes. 0x4C55 has 0x55 in the low byte and 0x4C in the high byte, which
    // VRText turns into the UL expected above; 0x424F gives OB the same way.
    EXPECT_EQ(dictionary_->GetVR(0x0002, 0x0000), 0x4C55);
    EXPECT_EQ(dictionary_->GetVR(0x7FE0, 0x0010), 0x424F);
}

TEST_F(DataDictionaryEmbedded, EntryFields) {
    const DictionaryEntry* overlay = dictionary_->FindEntry(0x6000, 0x3000);
    ASSERT_NE(overlay, nullptr);
    // A masked entry keeps its mask text and stores the group with x read as F, so 60xx becomes
    // 0x60FF. An element without a mask has an empty ElementMask.
    EXPECT_EQ(overlay->Masked, 1);
    EXPECT_EQ(overlay->GroupMask, "60xx");
    EXPECT_EQ(overlay->ElementMask, "");
    EXPECT_EQ(overlay->Group, 0x60FF);
    EXPECT_EQ(overlay->Keyword, "OverlayData");
    EXPECT_EQ(Strings(overlay->VRs), (std::vector<std::string>{"OB", "OW"}));

    const DictionaryEntry* gray = dictionary_->FindEntry(0x0028, 0x1200);
    ASSERT_NE(gray, nullptr);
    EXPECT_EQ(Strings(gray->VMs), (std::vector<std::string>{"1-n", "1"}));

    // ISO 8859-1 text: the micro sign is the single byte 0xB5.
    const DictionaryEntry* exposure = dictionary_->FindEntry(0x0018, 0x1153);
    ASSERT_NE(exposure, nullptr);
    EXPECT_EQ(exposure->Name, "Exposure in \xB5"
                              "As");

    // adjacent_find finds no equal neighbours only because the list is sorted, so together these
    // checks show the list has no duplicates.
    const std::vector<std::string>& vrs = dictionary_->GetVRList();
    EXPECT_TRUE(std::is_sorted(vrs.begin(), vrs.end()));
    EXPECT_NE(std::find(vrs.begin(), vrs.end(), "SQ"), vrs.end());
    EXPECT_EQ(std::adjacent_find(vrs.begin(), vrs.end()), vrs.end());
}

TEST_F(DataDictionaryEmbedded, VMBounds) {
    struct Case {
        std::uint16_t group, element;
        int min, max;
    };
    // With several VMs listed, the bounds come from the last one, as "1-n,1" giving 1 to 1 shows.
    // An upper bound ending in n is stored as minus its factor: 1-n gives -1 and 2-2n gives -2.
    const Case cases[] = {
        {0x0028, 0x1200, 1, 1},  // "1-n,1"
        {0x0020, 0x0037, 6, 6},  // "6"
        {0x0018, 0x1310, 4, 4},  // "4"
        {0x0018, 0x1620, 2, -2}, // "2-2n"
        {0x0008, 0x0005, 1, -1}, // "1-n"
        {0x0004, 0x1141, 1, 8},  // "1-8"
        {0xFFFE, 0xE000, 1, 1},  // "1"
    };
    for (const Case& c : cases) {
        const DictionaryEntry* entry = dictionary_->FindEntry(c.group, c.element);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->VMMin, c.min) << entry->Name;
        EXPECT_EQ(entry->VMMax, c.max) << entry->Name;
    }
}

// The index must give exactly what the two scans give: every entry's own tag, every element of the groups
// that have masked entries, and a sweep of other tags.
TEST_F(DataDictionaryEmbedded, IndexAgreesWithScans) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> tags;
    for (int i = 0; i < dictionary_->GetEntryCount(); ++i)
        tags.emplace_back(dictionary_->GetEntry(i)->Group, dictionary_->GetEntry(i)->Element);
    for (std::uint16_t group : {0x0020, 0x0028, 0x1000, 0x1010, 0x5000, 0x6000, 0x7F00})
        for (std::uint32_t element = 0; element <= 0xFFFF; element += 29) tags.emplace_back(group, element);
    // A fixed seed gives the same random tags on every run.
    std::mt19937 random(12345);
    for (int i = 0; i < 3000; ++i) tags.emplace_back(random() & 0xFFFF, random() & 0xFFFF);
    // Groups 5000 to 7FFF in steps of 0x11 at element 3000 pass through the masked 60xx group and
    // the groups around it.
    for (std::uint32_t group = 0x5000; group <= 0x7FFF; group += 0x11) tags.emplace_back(group, 0x3000);

    std::vector<const DictionaryEntry*> table;
    for (int i = 0; i < dictionary_->GetEntryCount(); ++i) table.push_back(dictionary_->GetEntry(i));
    for (auto [group, element] : tags) {
        const DictionaryEntry* expected = ScanForEntry(table, group, element);
        // ASSERT stops at the first disagreeing tag and prints it in hexadecimal.
        ASSERT_EQ(dictionary_->FindEntry(group, element), expected) << std::hex << group << "," << element;
    }
}

// ReadResource takes the tables the build made from the resource; they must hold exactly what reading the
// resource's bytes at run time gives: every entry with every field, in table order, the same lookups and
// the same VR list.
TEST_F(DataDictionaryEmbedded, CompiledTablesEqualTheParsedResource) {
    std::span<const std::uint8_t> resource = FindResource(u"Resource_DICOMtags");
    DICOMDataDictionary parsed;
    // ReadBuffer inflates and parses the resource bytes at run time, unlike ReadResource in the
    // fixture.
    ASSERT_EQ(parsed.ReadBuffer(resource.data(), static_cast<std::int64_t>(resource.size())), 1);
    ASSERT_EQ(parsed.GetEntryCount(), dictionary_->GetEntryCount());
    for (int i = 0; i < parsed.GetEntryCount(); ++i) {
        const DictionaryEntry& a = *parsed.GetEntry(i);
        const DictionaryEntry& b = *dictionary_->GetEntry(i);
        SCOPED_TRACE(testing::Message() << "entry " << i << " " << a.Name);
        EXPECT_EQ(a.Group, b.Group);
        EXPECT_EQ(a.Element, b.Element);
        EXPECT_EQ(a.Name, b.Name);
        EXPECT_EQ(a.Keyword, b.Keyword);
        EXPECT_EQ(Strings(a.VRs), Strings(b.VRs));
        EXPECT_EQ(Strings(a.VMs), Strings(b.VMs));
        EXPECT_EQ(a.Masked, b.Masked);
        EXPECT_EQ(a.GroupMask, b.GroupMask);
        EXPECT_EQ(a.ElementMask, b.ElementMask);
        EXPECT_EQ(a.VMMin, b.VMMin);
        EXPECT_EQ(a.VMMax, b.VMMax);
        // The first entry of the tag is the same position in both tables.
        const DictionaryEntry* foundA = parsed.FindEntry(a.Group, a.Element);
        // Compares the entries the two lookups return, not just positions, so a duplicate tag must
        // resolve to the same first entry in both tables.
        const DictionaryEntry* foundB = dictionary_->FindEntry(b.Group, b.Element);
        ASSERT_NE(foundA, nullptr);
        ASSERT_NE(foundB, nullptr);
        EXPECT_EQ(foundA->Name, foundB->Name);
        EXPECT_EQ(foundA->Keyword, foundB->Keyword);
    }
    // The VR lists must match element for element.
    EXPECT_EQ(parsed.GetVRList(), dictionary_->GetVRList());
}

// A second load appends: the tags of the first keep their entries, new tags are found, and the resource's
// tables and a loaded text mix either way round.
TEST(DataDictionary, LoadsAppendBehindTheCompiledTables) {
    const std::string deflated = Deflate("0010\\0010\\Other Name\\Other\\LO\\1\r\n"
                                         "0011\\0001\\Extra\\Extra\\zz\\1\r\n");
    DICOMDataDictionary first;
    ASSERT_EQ(first.ReadResource(u"Resource_DICOMtags"), 1);
    const int count = first.GetEntryCount();
    const std::size_t vrs = first.GetVRList().size();
    // The first entry of a tag wins, so (0010,0010) keeps Patient's Name after the append. The new
    // tag (0011,0001) is found, and its VR zz adds one name to the VR list.
    ASSERT_EQ(first.ReadBuffer(deflated.data(), static_cast<std::int64_t>(deflated.size())), 1);
    EXPECT_EQ(first.GetEntryCount(), count + 2);
    EXPECT_EQ(first.FindEntry(0x0010, 0x0010)->Name, "Patient's Name");
    EXPECT_EQ(first.FindEntry(0x0011, 0x0001)->Name, "Extra");
    EXPECT_EQ(first.GetVRList().size(), vrs + 1); // "zz"

    // Loading the text first puts its two entries at indexes 0 and 1. Other Name then becomes the
    // first (0010,0010), and the resource's first entry lands at index 2.
    DICOMDataDictionary second;
    ASSERT_EQ(second.ReadBuffer(deflated.data(), static_cast<std::int64_t>(deflated.size())), 1);
    ASSERT_EQ(second.ReadResource(u"Resource_DICOMtags"), 1);
    EXPECT_EQ(second.GetEntryCount(), count + 2);
    EXPECT_EQ(second.FindEntry(0x0010, 0x0010)->Name, "Other Name");
    EXPECT_EQ(second.FindEntry(0x0008, 0x0005)->Name, "Specific Character Set");
    EXPECT_EQ(second.GetEntry(2)->Name, "File Meta Information Group Length");
}

TEST(DataDictionary, ResourceNamesIgnoreCase) {
    DICOMDataDictionary dictionary;
    // Resource names match regardless of case.
    EXPECT_EQ(dictionary.ReadResource(u"resource_DICOMTAGS"), 1);
    EXPECT_TRUE(dictionary.IsLoaded());
    EXPECT_EQ(dictionary.ErrorText(), u"");

    DICOMDataDictionary missing;
    // A missing resource returns 0, leaves the dictionary unloaded and sets an error text that
    // starts with the fixed message.
    EXPECT_EQ(missing.ReadResource(u"Resource_Nothing"), 0);
    EXPECT_EQ(missing.ErrorText().rfind(u"Dictionary, cannot find resource. ", 0), 0u);
    EXPECT_FALSE(missing.IsLoaded());
}

TEST(DataDictionary, TextFormatEdgeCases) {
    // Lines with other than six fields, a lower-case mask, a masked entry before an exact one, and a last
    // line without CR LF.
    const std::string text = "7fxx\\0010\\Lower Mask\\LowerMask\\OB\\1\r\n"
                             "0010\\0010\\Five Fields\\FiveFields\\PN\r\n"
                             "0010\\0010\\Seven\\Seven\\PN\\1\\extra\r\n"
                             "0011\\xx10\\Masked First\\MaskedFirst\\US\\2-2n\r\n"
                             "0011\\1010\\Exact Later\\ExactLater\\LO\\3-3n\r\n"
                             "0013\\0001\\Many\\Many\\DS\\16\r\n"
                             "0013\\0002\\Range\\Range\\DS\\1-3\r\n"
                             "0013\\0003\\No VM\\NoVM\\\\\r\n"
                             "0013\\0004\\Letter\\Letter\\UN\\n\r\n"
                             "0013\\0005\\Sticky\\Sticky\\UN\\2-n,1-3\r\n"
                             "0013\\0006\\Huge\\Huge\\UN\\99999999999999999999-n\r\n"
                             "0015\\0001\\Unterminated\\Unterminated\\CS\\1";
    std::string deflated = Deflate(text);
    DICOMDataDictionary dictionary;
    ASSERT_EQ(dictionary.ReadBuffer(deflated.data(), static_cast<std::int64_t>(deflated.size())), 1);
    // Only lines with exactly six fields that end in CR LF are kept. The five-field line, the
    // seven-field line and the unterminated last line are dropped, leaving 9 of 12.
    EXPECT_EQ(dictionary.GetEntryCount(), 9);

    // Both (0010,0010) lines had the wrong field count.
    EXPECT_EQ(dictionary.FindEntry(0x0010, 0x0010), nullptr);
    EXPECT_EQ(dictionary.FindEntry(0x7F10, 0x0010), nullptr); // lower-case mask never matches
    ASSERT_NE(dictionary.FindEntry(0x7FFF, 0x0010), nullptr); // but its stored value does
    EXPECT_EQ(dictionary.FindEntry(0x0015, 0x0001), nullptr);
    // The exact line wins although the masked xx10 line comes before it.
    EXPECT_EQ(dictionary.FindEntry(0x0011, 0x1010)->Name, "Exact Later");
    // No exact entry exists, so mask xx10 applies: 2010 with its first two digits replaced by xx
    // equals xx10.
    EXPECT_EQ(dictionary.FindEntry(0x0011, 0x2010)->Name, "Masked First");
    // 2011 ends in 11, so it does not fit xx10.
    EXPECT_EQ(dictionary.FindEntry(0x0011, 0x2011), nullptr);

    struct Bounds {
        std::uint16_t group, element;
        int min, max;
    };
    // An empty VM field and the bare letter n both give 1 to 1. Of "2-n,1-3" only the last VM, 1
    // to 3, counts. A lower bound too large for int is capped at 2147483647.
    const Bounds bounds[] = {{0x0011, 0xFF10, 2, -2},  {0x0011, 0x1010, 3, -3},
                             {0x0013, 0x0001, 16, 16}, {0x0013, 0x0002, 1, 3},
                             {0x0013, 0x0003, 1, 1},   {0x0013, 0x0004, 1, 1},
                             {0x0013, 0x0005, 1, 3},   {0x0013, 0x0006, 2147483647, -1}};
    for (const Bounds& b : bounds) {
        const DictionaryEntry* entry = dictionary.FindEntry(b.group, b.element);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->VMMin, b.min) << entry->Name;
        EXPECT_EQ(entry->VMMax, b.max) << entry->Name;
    }

    // A second load appends; the earlier entries keep answering.
    std::string again = Deflate("0011\\1010\\Second\\Second\\SH\\1\r\n0017\\0001\\New\\New\\SH\\1\r\n");
    ASSERT_EQ(dictionary.ReadBuffer(again.data(), static_cast<std::int64_t>(again.size())), 1);
    // The two new lines bring the count from 9 to 11. The new (0011,1010) sits behind Exact Later,
    // which keeps answering.
    EXPECT_EQ(dictionary.GetEntryCount(), 11);
    EXPECT_EQ(dictionary.FindEntry(0x0011, 0x1010)->Name, "Exact Later");
    EXPECT_EQ(dictionary.FindEntry(0x0017, 0x0001)->Name, "New");
}

TEST(DataDictionary, LineFeedOnlyTextGivesNoEntries) {
    std::string deflated = Deflate("0010\\0010\\Patient's Name\\PatientName\\PN\\1\n");
    DICOMDataDictionary dictionary;
    // With only LF endings, no line ends in CR LF and nothing is taken. ReadBuffer still returns
    // 1, but IsLoaded stays false and the tag has no VR.
    EXPECT_EQ(dictionary.ReadBuffer(deflated.data(), static_cast<std::int64_t>(deflated.size())), 1);
    EXPECT_FALSE(dictionary.IsLoaded());
    EXPECT_EQ(dictionary.GetVR(0x0010, 0x0010), 0);
}

TEST(DataDictionary, DamagedInputFails) {
    DICOMDataDictionary dictionary;
    const std::string garbage = "\xff\xff\xff\xff not a deflate stream";
    EXPECT_EQ(dictionary.ReadBuffer(garbage.data(), static_cast<std::int64_t>(garbage.size())), 0);
    // A null pointer and a zero size both fail before anything is inflated.
    EXPECT_EQ(dictionary.ReadBuffer(nullptr, 10), 0);
    EXPECT_EQ(dictionary.ReadBuffer(garbage.data(), 0), 0);
    std::int64_t size = 0;
    // Inflate on bytes that are not a deflate stream gives null and a size of 0.
    EXPECT_EQ(dictionary.Inflate(garbage.data(), size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(dictionary.IsLoaded());

    // A stream cut short still gives the lines inflated so far.
    std::string deflated = ReadWholeFile(ResourcePath("DICOMtags.deflate"));
    // Half of the compressed bytes still inflate to the early lines, including (0010,0010), but
    // not to the last line (FFFE,E0DD).
    deflated.resize(deflated.size() / 2);
    EXPECT_EQ(dictionary.ReadBuffer(deflated.data(), static_cast<std::int64_t>(deflated.size())), 1);
    EXPECT_NE(dictionary.FindEntry(0x0010, 0x0010), nullptr);
    EXPECT_EQ(dictionary.FindEntry(0xFFFE, 0xE0DD), nullptr);
}

TEST(DataDictionary, ReadFile) {
    TempFolder folder;
    const std::string good =
        folder.Write("DICOMtags.deflate", TextBytes(ReadWholeFile(ResourcePath("DICOMtags.deflate"))));
    const std::string bad = folder.Write("bad.deflate", TextBytes("not a deflate stream at all"));

    DICOMDataDictionary dictionary;
    // A valid compressed file loads. A file that is not a deflate stream, a missing path and a
    // folder each fail, and the second dictionary stays unloaded.
    EXPECT_EQ(dictionary.ReadFile(TextFromUtf8(good)), 1);
    EXPECT_EQ(dictionary.FindEntry(0x0010, 0x0010)->Name, "Patient's Name");
    DICOMDataDictionary other;
    EXPECT_EQ(other.ReadFile(TextFromUtf8(bad)), 0);
    EXPECT_EQ(other.ReadFile(TextFromUtf8(folder.path() + "/missing.deflate")), 0);
    EXPECT_EQ(other.ReadFile(TextFromUtf8(folder.path())), 0);
    EXPECT_FALSE(other.IsLoaded());
}

TEST(DataDictionary, ReportsToTheLog) {
    TempFolder folder;
    std::string logPath;
    {
        // The braces end the log object before its file is read back.
        LogFile log(TextFromUtf8(folder.path()), u"", 0, u"", 0);
        DICOMDataDictionary dictionary;
        dictionary.SetLog(&log);
        EXPECT_EQ(dictionary.ReadResource(u"Nope"), 0);
        EXPECT_EQ(dictionary.ReadFile(TextFromUtf8(folder.path() + "/missing.deflate")), 0);
        EXPECT_EQ(dictionary.ReadBuffer(nullptr, 1), 0);
        EXPECT_EQ(dictionary.ReadBuffer("garbage", 7), 0);
        EXPECT_EQ(LoadDICOMDictionary(u"Nope", &log), nullptr);
        logPath = TextToUtf8(log.GetFilePath());
    }
    const std::string text = ReadWholeFile(logPath);
    // Each failing call leaves a line naming the method and its cause. ReadBuffer gives different
    // texts for a null pointer and for bytes that do not inflate.
    for (const std::string& line : {
             std::string("DICOMDataDictionary::ReadResource, cannot find resource"),
             "DICOMDataDictionary::ReadFile, file '" + folder.path() + "/missing.deflate' does not exist",
             std::string("DICOMDataDictionary::ReadBuffer, no buffer pointer"),
             std::string("DICOMDataDictionary::ReadBuffer, no raw buffer"),
             std::string("LoadDICOMDictionary, could not load resource 'Nope'"),
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(DataDictionary, ProcessWideInstance) {
    DICOMDataDictionary* loaded = LoadDICOMDictionary(u"Resource_DICOMtags", nullptr);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(GetDICOMDictionary(), loaded);
    EXPECT_EQ(loaded->GetVR(0x0010, 0x0010), 0x4E50); // "PN"

    // A failed load also drops the dictionary loaded before, so GetDICOMDictionary gives null.
    EXPECT_EQ(LoadDICOMDictionary(u"No_Such_Resource", nullptr), nullptr);
    EXPECT_EQ(GetDICOMDictionary(), nullptr);

    ASSERT_NE(LoadDICOMDictionary(u"RESOURCE_DICOMTAGS", nullptr), nullptr);
    ReleaseDICOMDictionary();
    EXPECT_EQ(GetDICOMDictionary(), nullptr);
    // Calling the release again when nothing is loaded is allowed.
    ReleaseDICOMDictionary();
}

TEST(DataDictionaryInflate, StatusCodes) {
    const std::string plain = "The quick brown fox jumps over the lazy dog.";
    const std::string deflated = Deflate(plain);
    void* output = nullptr;
    std::size_t length = 0;

    // A null input or a size that is zero or negative gives -8. A null output or length pointer
    // gives -12.
    EXPECT_EQ(InflateBuffer(nullptr, 10, &output, &length), -8);
    EXPECT_EQ(InflateBuffer(deflated.data(), 0, &output, &length), -8);
    EXPECT_EQ(InflateBuffer(deflated.data(), -5, &output, &length), -8);
    EXPECT_EQ(InflateBuffer(deflated.data(), 10, nullptr, &length), -12);
    EXPECT_EQ(InflateBuffer(deflated.data(), 10, &output, nullptr), -12);

    Inflated ok = Inflate(deflated);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(Text(ok), plain);

    // Bytes after the end of the deflate stream are ignored.
    Inflated trailing = Inflate(deflated + "trailing bytes");
    EXPECT_EQ(trailing.status, 0);
    EXPECT_EQ(Text(trailing), plain);

    // Input that is not a deflate stream gives -3 with no output and a length of 0.
    Inflated corrupt = Inflate("\xff\xff\xff\xff\xff\xff");
    EXPECT_EQ(corrupt.status, -3);
    EXPECT_FALSE(corrupt.output);
    EXPECT_EQ(corrupt.length, 0u);

    // Input that ends before the end marker: -3, with what was inflated so far.
    std::string big(300000, '\0');
    // Fills the 300000 bytes with a repeating pattern of lower-case letters, each computed from
    // its index.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    std::string cut = Deflate(big);
    cut.resize(cut.size() - 8);
    Inflated partial = Inflate(cut);
    EXPECT_EQ(partial.status, -3);
    ASSERT_TRUE(partial.output);
    EXPECT_GT(partial.length, 0u);
    EXPECT_LT(partial.length, big.size());
    // The partial output must be an exact prefix of the original.
    EXPECT_EQ(Text(partial), big.substr(0, partial.length));
}

TEST(DataDictionaryInflate, LargeInputAndOutputCrossSlices) {
    // Incompressible input longer than one input slice, and output over many growth steps.
    std::mt19937 random(7);
    std::string noise(700000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    Inflated inflated = Inflate(Deflate(noise));
    ASSERT_EQ(inflated.status, 0);
    // Uses EXPECT_TRUE so that a mismatch does not print 700000 bytes.
    EXPECT_TRUE(Text(inflated) == noise);

    std::string zeros(3 * 262144 + 5, '\0');
    Inflated many = Inflate(Deflate(zeros));
    ASSERT_EQ(many.status, 0);
    // The length must match exactly, so no bytes are lost or added across the growth steps.
    EXPECT_EQ(many.length, zeros.size());
}

TEST(DataDictionaryInflate, OutputLimitStopsDecompressionBombs) {
    // 16 MiB of zeros deflate to about 16 KB.
    const std::size_t size = std::size_t{16} << 20;
    const std::string bomb = Deflate(std::string(size, '\0'));
    ASSERT_LT(bomb.size(), 20000u);

    // A 1 MiB limit is far below the 16 MiB output, so inflation stops with -1 and hands back no
    // output and a length of 0.
    Inflated stopped = Inflate(bomb, 1 << 20);
    EXPECT_EQ(stopped.status, -1);
    EXPECT_FALSE(stopped.output);
    EXPECT_EQ(stopped.length, 0u);

    // A limit one byte short still fails, while a limit equal to the output size succeeds, so the
    // limit itself is allowed.
    EXPECT_EQ(Inflate(bomb, size - 1).status, -1);
    Inflated exact = Inflate(bomb, size);
    EXPECT_EQ(exact.status, 0);
    EXPECT_EQ(exact.length, size);

    // The dictionary refuses texts beyond its own ceiling.
    DICOMDataDictionary dictionary;
    EXPECT_EQ(dictionary.ReadBuffer(bomb.data(), static_cast<std::int64_t>(bomb.size())), 0);
}
