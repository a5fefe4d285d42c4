// The header text: title lines and heading, the columns of element lines, every VR's value text, the cuts,
// the character set of each nesting level, the header text file, and orvane-dump's header mode.
#include "HeaderText.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DICOMVR.h"
#include "DicomBuilder.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kExplicitLittle = "1.2.840.10008.1.2.1";
constexpr const char* kImplicitLittle = "1.2.840.10008.1.2";
constexpr const char* kExplicitBig = "1.2.840.10008.1.2.2";

std::string Utf8(std::u16string_view text) {
    return TextToUtf8(text);
}

Bytes F32(float value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}
Bytes F64(double value) {
    Bytes bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}
Bytes Reversed(Bytes bytes) {
    return Bytes(bytes.rbegin(), bytes.rend());
}

// A file written, parsed and rendered; the file stays while the object lives, for values read on demand.
struct Rendered {
    // Declared first, so it is destroyed last: the parsed object below is released before the
    // temporary file goes away.
    TempFolder folder;
    // Held on the heap so that BuildHeader, FormatValue and ValueVR can take the raw pointer or
    // reference that the tests pass on.
    std::unique_ptr<DICOM> dicom = std::make_unique<DICOM>();
    // Filled by BuildHeader: three title lines, the heading, then one line per parsed element.
    HeaderLines lines;
    // Kept rather than asserted, so each test decides whether a failed build should stop it.
    bool built = false;

    // The render dictionary supplies names and VRs for the text. The parse dictionary goes to the
    // parser, so passing nullptr there leaves implicit elements with no VR. The name only appears
    // in the title line.
    Rendered(const Bytes& bytes, const DICOMDataDictionary* dictionary = EmbeddedDictionary(),
             const DICOMDataDictionary* parseDictionary = EmbeddedDictionary(),
             std::u16string name = u"C:\\a.dcm", const HeaderOptions& options = {}) {
        const std::string path = folder.Write("file.dcm", bytes);
        dicom->SetFileName(TextFromUtf8(path));
        // SetDictionary takes a non-const pointer, while EmbeddedDictionary hands out a const one.
        dicom->SetDictionary(const_cast<DICOMDataDictionary*>(parseDictionary));
        // The tag table must exist before BuildHeader runs, because BuildHeader renders the table
        // the parser left in the object.
        dicom->ParseHeader(false);
        built = BuildHeader(dicom.get(), name, dictionary, lines, nullptr, options);
    }
    // The element line of the tag text "(GGGG,EEEE)", or null when there is none.
    const HeaderLine* Find(const std::string& tag, int occurrence = 0) const {
        // Characters 1 to 4 and 6 to 9 are read as hex. For example, "(0010,0010)" gives group
        // 0x0010 and element 0x0010, then the key 0x00100010. A malformed tag makes std::stoul
        // throw instead of returning null.
        const auto group = static_cast<std::uint32_t>(std::stoul(tag.substr(1, 4), nullptr, 16));
        const auto element = static_cast<std::uint32_t>(std::stoul(tag.substr(6, 4), nullptr, 16));
        // Only element lines are compared, so the title and heading lines never match. The
        // post-decrement tests occurrence before lowering it: occurrence 1 skips the first match
        // and returns the second.
        for (const HeaderLine& line : lines)
            if (line.IsElement() && line.tag == (group << 16 | element) && occurrence-- == 0) return &line;
        return nullptr;
    }
    // The element line's text (without indentation), or "" when there is none.
    std::string Line(const std::string& tag, int occurrence = 0) const {
        const HeaderLine* line = Find(tag, occurrence);
        // An empty string stands for "no such line", which is what ASSERT_FALSE(line.empty())
        // relies on in ValueTextOfEveryVR.
        return line != nullptr ? Utf8(line->text) : std::string();
    }
    // The value an element line shows.
    std::string Value(const std::string& tag, int occurrence = 0) const {
        const HeaderLine* line = Find(tag, occurrence);
        return line != nullptr ? Utf8(line->Value()) : std::string();
    }
    // The name an element line shows.
    std::string Name(const std::string& tag, int occurrence = 0) const {
        const HeaderLine* line = Find(tag, occurrence);
        return line != nullptr ? Utf8(line->Name()) : std::string();
    }
    // The VR an element line shows, "  " when it shows none.
    std::string VR(const std::string& tag) const {
        const HeaderLine* line = Find(tag);
        if (line == nullptr) return {};
        // A zero VR is returned as two blanks, the same width as the blank VR column of an
        // implicit line.
        if (line->vr == 0) return "  ";
        // The VR is stored with its first letter in the low byte. For example, 'U' | 'N' << 8 is
        // split back into "UN".
        return {static_cast<char>(line->vr & 0xFF), static_cast<char>(line->vr >> 8)};
    }
};

// Writes the preamble and the meta group naming the syntax. Callers then append data set elements
// in the matching Encoding, so the parser reads them as they were written.
DicomBuilder Part10(Encoding encoding, const char* syntax) {
    DicomBuilder builder(encoding);
    builder.Preamble().Meta(syntax);
    return builder;
}

TEST(HeaderText, TitleLinesHeadingAndCaption) {
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    file.Text(0x0010, 0x0010, "PN", "DOE^JOHN");
    Rendered rendered(file.bytes());
    ASSERT_TRUE(rendered.built);
    const HeaderLines& lines = rendered.lines;
    // At least the title, the file line, the blank line, the heading and one element line.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(Utf8(lines[0].text), Utf8(HeaderTitle));
    EXPECT_NE(Utf8(lines[0].text).find("https://orvane.app"), std::string::npos);
    EXPECT_EQ(Utf8(lines[1].text), "DICOM file: 'C:\\a.dcm'");
    EXPECT_EQ(Utf8(lines[2].text), "");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(lines[i].isNode);
    const std::string heading = Utf8(lines[3].text);
    // 114 characters, with TAG at 4, VR at 13, SIZE at 23, NAME at 32 and DATA at 74. The
    // positions are pinned below so that a change to any column width shows up here.
    EXPECT_EQ(heading.size(), 114u);
    EXPECT_EQ(heading, "    TAG      VR        SIZE     NAME                              "
                       "        DATA                                    ");
    EXPECT_EQ(heading.find("TAG"), 4u);
    EXPECT_EQ(heading.find("VR"), 13u);
    EXPECT_EQ(heading.find("SIZE"), 23u);
    EXPECT_EQ(heading.find("NAME"), 32u);
    EXPECT_EQ(heading.find("DATA"), 74u);
    // The heading is the first node, with offset 0. The title lines before it are not nodes.
    EXPECT_TRUE(lines[3].isNode);
    EXPECT_EQ(lines[3].tagOffset, 0u);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(lines[i].IsElement()) << i;
    // One node per element, each with the element's first byte in the file.
    EXPECT_EQ(lines.size(), 4u + static_cast<std::size_t>(rendered.dicom->GetTagCount()));
    const DICOMTag* last = rendered.dicom->GetHeader(rendered.dicom->GetTagCount() - 1);
    EXPECT_EQ(lines.back().tagOffset, last->tagOffset);
    EXPECT_EQ(Utf8(HeaderCaption(u"C:\\a.dcm")), "FILENAME  C:\\a.dcm");
    // With an empty name the caption keeps its label and two blanks and adds nothing after them.
    EXPECT_EQ(Utf8(HeaderCaption(u"")), "FILENAME  ");

    HeaderLines unnamed;
    // The same parsed object is rendered again into a fresh list, this time with an empty name, to
    // reach the placeholder in the title line.
    ASSERT_TRUE(BuildHeader(rendered.dicom.get(), u"", EmbeddedDictionary(), unnamed));
    EXPECT_EQ(Utf8(unnamed[1].text), "DICOM file: '*filename unknown*'");
}

TEST(HeaderText, NoTableLeavesLinesUntouched) {
    HeaderLines lines;
    // Seeds the list so the test can check that a failed build neither clears it nor appends to
    // it.
    AddHeaderLine(lines, u"kept", 0);
    DICOM empty;
    // An object that never parsed a header, and a null object, both make BuildHeader return false
    // before touching the lines.
    EXPECT_FALSE(BuildHeader(&empty, u"x", EmbeddedDictionary(), lines));
    EXPECT_FALSE(BuildHeader(nullptr, u"x", EmbeddedDictionary(), lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Utf8(lines[0].text), "kept");
    DICOMCharacterSet characterSet;
    // A null object and tag give an empty value text rather than a crash.
    EXPECT_TRUE(FormatValue(nullptr, nullptr, characterSet).empty());
}

TEST(HeaderText, ExactLinesOfCharacterSetSequenceItemsAndDelimiters) {
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    file.Text(0x0008, 0x0005, "CS", "ISO_IR 100")
        .BeginSequence(0x0008, 0x1115)
        .BeginItem()
        .Text(0x0010, 0x0010, "PN", "A^B")
        .EndItem()
        .EndSequence();
    Rendered rendered(file.bytes());
    const std::string characterSet = rendered.Line("(0008,0005)");
    EXPECT_EQ(characterSet,
              "(0008,0005)  CS          10  Specific Character Set                     ISO_IR 100");
    // 72 characters up to the value, plus the 10 of "ISO_IR 100", gives 82.
    EXPECT_EQ(characterSet.size(), 82u);
    EXPECT_EQ(characterSet.find("ISO_IR"), 72u);
    EXPECT_EQ(rendered.Line("(0008,1115)"),
              "(0008,1115)  SQ          -1  Referenced Series Sequence                 [sequence]");
    // The item line has no VR and no value, but its size column shows -1 and the padded name keeps
    // its trailing blanks.
    EXPECT_EQ(rendered.Line("(FFFE,E000)"),
              "(FFFE,E000)              -1  Item                                       ");
    // Delimiters write no size: their name column starts 8 characters earlier.
    const HeaderLine* itemEnd = rendered.Find("(FFFE,E00D)");
    ASSERT_NE(itemEnd, nullptr);
    // Level 1 means IndentedText prefixes two blanks. Line() on the Rendered helper leaves them
    // out.
    EXPECT_EQ(itemEnd->level, 1);
    EXPECT_EQ(Utf8(IndentedText(*itemEnd)),
              "  (FFFE,E00D)          Item Delimitation Item                     ");
    EXPECT_EQ(Utf8(IndentedText(*itemEnd)).find("Item Delimitation"),
              Utf8(IndentedText(*rendered.Find("(0010,0010)"))).find("Patient's Name") - 8);
    EXPECT_EQ(rendered.Line("(FFFE,E0DD)"),
              "(FFFE,E0DD)          Sequence Delimitation Item                 ");
    // Elements inside an item are one level below the sequence that holds them.
    EXPECT_EQ(rendered.Find("(0010,0010)")->level, 1);
    EXPECT_EQ(rendered.Find("(0008,1115)")->level, 0);
}

// Each element line keeps its fields; the name and the value are where the line shows them, also where a
// delimiter's missing size moves them.
TEST(HeaderText, LineFields) {
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    file.Text(0x0004, 0x1142, "CS", "ISO_IR 100")
        .BeginSequence(0x0008, 0x1115)
        .BeginItem()
        .Text(0x0010, 0x0010, "PN", "DOE^JOHN")
        .EndItem()
        .EndSequence();
    Rendered rendered(file.bytes());
    struct Case {
        const char* tag;
        std::uint32_t key;
        std::int32_t vr;
        std::uint32_t length;
        const char* name;
        const char* value;
    };
    // The expected length of -1 for the sequence and the item is stored as 0xFFFFFFFF. The
    // delimiters keep length 0, and the item and delimiter lines keep VR 0.
    const Case cases[] = {
        {"(0004,1142)", 0x00041142, VR::CS, 10, "Specific Character Set of File-set Des...", "ISO_IR 100"},
        {"(0008,1115)", 0x00081115, VR::SQ, 0xFFFFFFFF, "Referenced Series Sequence", "[sequence]"},
        {"(FFFE,E000)", 0xFFFEE000, 0, 0xFFFFFFFF, "Item", ""},
        {"(0010,0010)", 0x00100010, VR::PN, 8, "Patient's Name", "DOE^JOHN"},
        {"(FFFE,E00D)", 0xFFFEE00D, 0, 0, "Item Delimitation Item", ""},
        {"(FFFE,E0DD)", 0xFFFEE0DD, 0, 0, "Sequence Delimitation Item", ""},
    };
    for (const Case& c : cases) {
        const HeaderLine* line = rendered.Find(c.tag);
        ASSERT_NE(line, nullptr) << c.tag;
        EXPECT_EQ(line->tag, c.key) << c.tag;
        EXPECT_EQ(line->Group(), c.key >> 16) << c.tag;
        EXPECT_EQ(line->Element(), c.key & 0xFFFF) << c.tag;
        EXPECT_EQ(line->vr, c.vr) << c.tag;
        EXPECT_EQ(line->length, c.length) << c.tag;
        EXPECT_EQ(Utf8(line->Name()), c.name) << c.tag;
        EXPECT_EQ(Utf8(line->Value()), c.value) << c.tag;
        // nameStart points at the name inside the full line text. The part before it must begin
        // with the tag itself.
        EXPECT_EQ(Utf8(line->text).find(c.name), line->nameStart) << c.tag;
        EXPECT_EQ(Utf8(line->text.substr(0, line->nameStart)).find(c.tag), 0u) << c.tag;
    }
    EXPECT_EQ(rendered.Find("(0010,0010)")->nameStart, HeaderNameColumn.start);
    EXPECT_EQ(rendered.Find("(0010,0010)")->valueStart, HeaderValueColumn.start);
    // This is the 8-character shift of the missing size column for delimiters, checked on the
    // stored field as well as on the text.
    EXPECT_EQ(rendered.Find("(FFFE,E00D)")->nameStart, HeaderNameColumn.start - 8);
}

TEST(HeaderText, NameColumn) {
    // In an odd group, element 0x1001 is named "[private]" without a dictionary lookup. Element
    // 0000 of any group is "Group size". An even tag the dictionary lacks is "[unknown]".
    EXPECT_EQ(Utf8(ElementName(EmbeddedDictionary(), 0x0009, 0x1001)), "[private]");
    EXPECT_EQ(Utf8(ElementName(EmbeddedDictionary(), 0x0009, 0x0000)), "Group size");
    EXPECT_EQ(Utf8(ElementName(EmbeddedDictionary(), 0x0008, 0x0000)), "Group size");
    EXPECT_EQ(Utf8(ElementName(EmbeddedDictionary(), 0x0008, 0x0003)), "[unknown]");
    EXPECT_EQ(Utf8(ElementName(EmbeddedDictionary(), 0x0010, 0x0010)), "Patient's Name");
    // A standard tag with no dictionary, or with one that was never loaded, shows "[error]". A
    // private tag still shows "[private]" because it needs no dictionary.
    EXPECT_EQ(Utf8(ElementName(nullptr, 0x0010, 0x0010)), "[error]");
    DICOMDataDictionary notLoaded;
    EXPECT_EQ(Utf8(ElementName(&notLoaded, 0x0010, 0x0010)), "[error]");
    EXPECT_EQ(Utf8(ElementName(nullptr, 0x0011, 0x0010)), "[private]");

    // A name longer than 41 characters is cut to 38 and "...".
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    file.Text(0x0004, 0x1142, "CS", "ISO_IR 100");
    Rendered rendered(file.bytes());
    // The name is 42 characters, one over the 41 limit, so it keeps 38 and adds "...". That fills
    // the 41-wide name column exactly, and the value still starts at 72.
    EXPECT_EQ(rendered.Line("(0004,1142)"),
              "(0004,1142)  CS          10  Specific Character Set of File-set Des...  ISO_IR 100");
}

struct ValueCase {
    std::uint16_t group, element;
    const char* vr;
    Bytes value;
    const char* expected;
};

// Built fresh on each call, so the writing loop and the checking loop in ValueTextOfEveryVR see
// identical cases in the same order.
std::vector<ValueCase> ValueCases() {
    const Bytes ones4 = {0xFF, 0xFF, 0xFF, 0xFF};
    // Trace of three cases. UV: a low word of 0 and a high word of 0x80000000 give 2^63. OV: eight
    // 0xFF bytes give 2^64 - 1. SV: a low word of 0xFFFFFFFE with a high word of all ones reads as
    // -2. UL of all ones shows -1 only for a group length (element 0000).
    return {
        {0x0008, 0x0000, "UL", ones4, "-1"},         // a group length of all ones
        {0x0008, 0x0001, "UL", ones4, "4294967295"}, // any other UL
        {0x0008, 0x0003, "LO", TextBytes("x"), "x "},
        {0x0008, 0x040C, "UV", Concat({Le32(0), Le32(0x80000000)}), "9223372036854775808"},
        {0x0008, 0x9459, "FL", Concat({F32(1.5f), F32(123.456789f), F32(0.1234567f)}),
         "1.5\\123.4568\\0.12346"},
        {0x0009, 0x1010, "FD", Concat({F64(100000.0), F64(-2.25)}), "100000\\-2.25"},
        {0x0009, 0x1020, "OB", Bytes{1, 2}, "[binary 8-bit data]"},
        {0x0009, 0x1030, "OF", F32(0.5f), "0.5"}, // odd groups below 7F00 are listed
        {0x0009, 0x1040, "OW", Bytes{1, 2}, "[binary 16-bit data]"},
        {0x0009, 0x1050, "OL", Bytes{1, 2, 3, 4}, "[binary 32-bit data]"},
        {0x0009, 0x1060, "OV", Bytes(8, 1), "[binary 64-bit data]"},
        {0x0010, 0x0010, "PN", Bytes{}, ""},
        {0x0018, 0x1310, "US", Concat({Le16(0xFFFF), Le16(1), Le16(2), Le16(3)}), "65535\\1\\2\\3"},
        {0x0018, 0x1638, "OF",
         Concat({F32(1234.56789f), F32(123.456789f), F32(12.3456789f), F32(1.23456789f), F32(-1234.56789f)}),
         "1234.567871\\123.456787\\12.345679\\1.234568\\-1234.568"},
        {0x0018, 0x6020, "SL", Le32(static_cast<std::uint32_t>(-5)), "-5"},
        {0x0018, 0x9219, "SS", Le16(0xFFFF), "-1"},
        {0x0020, 0x5000, "AT", Bytes{0x28, 0, 0x10, 0, 0x28, 0, 0x11, 0}, "(0028,0010),(0028,0011)"},
        {0x0028, 0x1201, "OW", Concat({Le16(1), Le16(0xFFFF)}), "1\\65535"},
        {0x003A, 0x032E, "OD", Concat({F64(1234.5678901234567), F64(3.14159265358979), F64(-2.5)}),
         "1234.56789012346\\3.14159265359\\-2.5"},
        {0x0066, 0x0040, "OL", Concat({Le32(1), ones4}), "1\\4294967295"},
        {0x0072, 0x0081, "OV", Bytes(8, 0xFF), "18446744073709551615"},
        {0x0072, 0x0082, "SV", Concat({Le32(static_cast<std::uint32_t>(-2)), ones4}), "-2"},
        {0x7FE0, 0x0008, "OF", F32(1.0f), "[binary 32-bit floating points]"},
        {0x7FE0, 0x0009, "OD", F64(1.0), "[binary 64-bit floating points]"},
        {0x7FE0, 0x0010, "OB", Bytes{1, 2}, "[binary 8-bit data]"},
    };
}

// Builds the same "(GGGG,EEEE)" form that Rendered::Find parses back, so each case can be looked
// up by its group and element.
std::string TagText(std::uint16_t group, std::uint16_t element) {
    return "(" + HexDigits(group, 4) + "," + HexDigits(element, 4) + ")";
}

TEST(HeaderText, ValueTextOfEveryVR) {
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    // All cases go into one file. Element writes the given VR letters with the raw value bytes, so
    // each case's bytes are exactly what FormatValue decodes.
    for (const ValueCase& c : ValueCases()) file.Element(c.group, c.element, c.vr, c.value);
    Rendered rendered(file.bytes());
    // The meta group's OB version is listed byte by byte.
    EXPECT_EQ(rendered.Value("(0002,0001)"), "0\\1");
    for (const ValueCase& c : ValueCases()) {
        const std::string tag = TagText(c.group, c.element);
        const std::string line = rendered.Line(tag);
        ASSERT_FALSE(line.empty()) << tag;
        // The VR column must repeat the VR the builder wrote for each case.
        EXPECT_EQ(rendered.VR(tag), c.vr) << tag;
        EXPECT_EQ(rendered.Value(tag), c.expected) << tag << " " << c.vr;
    }
    // Element (0009,1020) is in an odd group, so its name column must read "[private]" even though
    // its value is decoded like the others.
    EXPECT_NE(rendered.Line("(0009,1020)").find("[private]"), std::string::npos);
}

TEST(HeaderText, ValuesInBigEndianFiles) {
    DicomBuilder file = Part10(Encoding::ExplicitBig, kExplicitBig);
    // Each big-endian value is written with its bytes reversed. Reversed flips whole buffers, so
    // each float element here holds a single value.
    file.Element(0x0008, 0x9459, "FL", Reversed(F32(1.5f)))
        .Element(0x0009, 0x1010, "FD", Reversed(F64(-2.25)))
        .Element(0x0018, 0x1310, "US", Bytes{0x02, 0x00, 0xFF, 0xFE})
        .Element(0x0018, 0x6020, "SL", Bytes{0xFF, 0xFF, 0xFF, 0xFB})
        .Element(0x0020, 0x5000, "AT", Bytes{0, 0x28, 0, 0x10, 0, 0x28, 0, 0x11})
        .Element(0x0028, 0x1201, "OW", Bytes{0x01, 0x02})
        .Element(0x0066, 0x0040, "OL", Bytes{0, 0, 1, 0})
        .Element(0x0018, 0x1638, "OF", Reversed(F32(0.5f)));
    Rendered rendered(file.bytes());
    EXPECT_EQ(rendered.Value("(0008,9459)"), "1.5");
    EXPECT_EQ(rendered.Value("(0009,1010)"), "-2.25");
    // 02 00 read big endian is 0x0200 = 512, and FF FE is 0xFFFE = 65534.
    EXPECT_EQ(rendered.Value("(0018,1310)"), "512\\65534");
    EXPECT_EQ(rendered.Value("(0018,6020)"), "-5");
    EXPECT_EQ(rendered.Value("(0020,5000)"), "(0028,0010),(0028,0011)");
    // OW 01 02 is 0x0102 = 258, and OL 00 00 01 00 is 0x00000100 = 256.
    EXPECT_EQ(rendered.Value("(0028,1201)"), "258");
    EXPECT_EQ(rendered.Value("(0066,0040)"), "256");
    EXPECT_EQ(rendered.Value("(0018,1638)"), "0.5");
}

// Values stored as UN go by the data dictionary's VR of their tag, read little endian in either byte order
// of the file; the VR column still says UN. Private tags keep theirs.
TEST(HeaderText, UNValuesByTheDictionarysVR) {
    // The same bytes are written into both byte orders. The expected values stay the same because
    // UN data is read little endian in both.
    for (const auto& [encoding, syntax] : {std::pair{Encoding::ExplicitLittle, kExplicitLittle},
                                           std::pair{Encoding::ExplicitBig, kExplicitBig}}) {
        DicomBuilder file = Part10(encoding, syntax);
        file.Element(0x0008, 0x9459, "UN", F32(1.5f))
            .Element(0x0009, 0x1010, "UN", TextBytes("AB"))
            .Element(0x0010, 0x0010, "UN", TextBytes("Doe^John"))
            .Element(0x0018, 0x1310, "UN", Bytes{0x02, 0x00, 0xFF, 0xFE})
            .Element(0x0018, 0x1638, "UN", F32(0.5f))
            .Element(0x0018, 0x6020, "UN", Bytes{0xFB, 0xFF, 0xFF, 0xFF})
            .Element(0x0020, 0x5000, "UN", Bytes{0x28, 0, 0x10, 0, 0x28, 0, 0x11, 0})
            .Element(0x0028, 0x1201, "UN", Bytes{0x01, 0x02})
            .Element(0x0066, 0x0040, "UN", Bytes{0, 1, 0, 0})
            .Element(0x7FE0, 0x0010, "UN", Bytes{1, 2, 3, 4});
        Rendered rendered(file.bytes());
        const std::string name = encoding == Encoding::ExplicitBig ? "big endian" : "little endian";
        EXPECT_EQ(rendered.Value("(0008,9459)"), "1.5") << name;
        // The private tag has no dictionary VR, so its UN value stays empty.
        EXPECT_EQ(rendered.Value("(0009,1010)"), "") << name;
        EXPECT_EQ(rendered.Value("(0010,0010)"), "Doe^John") << name;
        // Read little endian whatever the file's order: 02 00 gives 2, FF FE gives 0xFEFF = 65279,
        // and FB FF FF FF as SL gives -5.
        EXPECT_EQ(rendered.Value("(0018,1310)"), "2\\65279") << name;
        EXPECT_EQ(rendered.Value("(0018,1638)"), "0.5") << name;
        EXPECT_EQ(rendered.Value("(0018,6020)"), "-5") << name;
        EXPECT_EQ(rendered.Value("(0020,5000)"), "(0028,0010),(0028,0011)") << name;
        // 01 02 read little endian is 0x0201 = 513, and 00 01 00 00 is 0x00000100 = 256.
        EXPECT_EQ(rendered.Value("(0028,1201)"), "513") << name;
        EXPECT_EQ(rendered.Value("(0066,0040)"), "256") << name;
        EXPECT_EQ(rendered.Value("(7FE0,0010)"), "[binary 8-bit data]") << name;
        EXPECT_EQ(rendered.VR("(0010,0010)"), "UN") << name;
        // The raw line at the VR column start also shows the stored letters, not the dictionary's.
        EXPECT_EQ(rendered.Line("(0010,0010)").substr(HeaderVRColumn.start, 2), "UN") << name;
        // The extraction and other readers of single values get the same.
        DICOMTag* record = rendered.dicom->GetHeader(0x0010, 0x0010, 0);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(Utf8(FormatValue(rendered.dicom.get(), record, rendered.dicom->characterSet)), "Doe^John")
            << name;
        // ValueVR reports the dictionary's PN for a record stored as UN, which is what lets
        // FormatValue above decode it as text.
        EXPECT_EQ(ValueVR(*rendered.dicom, *record), VR::PN) << name;
    }
}

// Private names from the private dictionary, by the creator that reserved the element's block in the same
// data set or item: only when asked for; values stored as UN or without a VR then go by its VR.
TEST(HeaderText, PrivateNamesFromThePrivateDictionary) {
    // Explicit and implicit files are checked alike. In the implicit one, the parser supplies VRs
    // instead of the file.
    for (const Encoding encoding : {Encoding::ExplicitLittle, Encoding::ImplicitLittle}) {
        DicomBuilder file =
            Part10(encoding, encoding == Encoding::ImplicitLittle ? kImplicitLittle : kExplicitLittle);
        // (0009,0010) reserves block 0x10, that is (0009,1000) to (0009,10FF). (0009,0011)
        // reserves block 0x11. Inside the first item, (0009,0012) reserves block 0x12 only for
        // that item.
        file.Text(0x0009, 0x0010, "LO", "GEMS_IDEN_01")
            .Text(0x0009, 0x0011, "LO", "ACME 1.0")
            .Text(0x0009, 0x1001, "LO", "GE_GENESIS_FF")
            .BeginSequence(0x0009, 0x1003)
            .BeginItem()
            .Text(0x0009, 0x0012, "LO", "GEMS_IDEN_01 ")
            .Text(0x0009, 0x1002, "SH", "CT01")
            .Text(0x0009, 0x1202, "SH", "CT02")
            .EndItem()
            .BeginItem()
            .Text(0x0009, 0x1202, "SH", "CT03")
            .EndItem()
            .EndSequence()
            .Text(0x0009, 0x1004, "SH", "HiSpeed CT/i")
            .Element(0x0009, 0x1027, "UN", Le32(862399669))
            .Text(0x0009, 0x1101, "LO", "ACME");
        const std::string kind = encoding == Encoding::ImplicitLittle ? "implicit" : "explicit";
        // Private names are switched on through HeaderOptions. The name argument only affects the
        // title line.
        Rendered named(file.bytes(), EmbeddedDictionary(), EmbeddedDictionary(), u"a.dcm",
                       {.privateNames = true});
        EXPECT_EQ(named.Name("(0009,0010)"), "PrivateCreator") << kind;
        EXPECT_EQ(named.Name("(0009,1001)"), "FullFidelity") << kind;
        EXPECT_EQ(named.Name("(0009,1002)"), "[private]") << kind << ": block 10 is not reserved in the item";
        EXPECT_EQ(named.Name("(0009,1202)", 0), "SuiteId") << kind;
        EXPECT_EQ(named.Name("(0009,1202)", 1), "[private]") << kind << ": the next item starts afresh";
        EXPECT_EQ(named.Name("(0009,1004)"), "ProductId") << kind << ": the top level's creator again";
        EXPECT_EQ(named.Name("(0009,1027)"), "ImageActualDate") << kind;
        EXPECT_EQ(named.Value("(0009,1027)"), "862399669") << kind;
        EXPECT_EQ(named.Name("(0009,1101)"), "[private]") << kind << ": a creator the dictionary lacks";
        // Only the explicit file stores VR letters, so only there can the column show that UN is
        // kept while the value is decoded.
        if (encoding == Encoding::ExplicitLittle) {
            EXPECT_EQ(named.VR("(0009,1027)"), "UN");
        }

        // Default options: the same file is rendered without private names, so every private tag
        // falls back to "[private]".
        Rendered plain(file.bytes());
        for (const char* tag : {"(0009,0010)", "(0009,1001)", "(0009,1027)"})
            EXPECT_EQ(plain.Name(tag), "[private]") << kind << " " << tag;
        // Stored as UN it stays undecoded (an implicit one is shown by the VR the parser guessed).
        if (encoding == Encoding::ExplicitLittle) {
            EXPECT_EQ(plain.Value("(0009,1027)"), "");
        }
    }
}

// The line is cut from 259 characters on: 258 stay whole.
TEST(HeaderText, LineLengthEdges) {
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    // This works out to 72, the width of the tag, VR, size and name columns with their separating
    // blanks.
    const std::size_t head = HeaderValueColumn.start; // tag, VR, size and name columns with their blanks
    // 186 'a's make a line of exactly 72 + 186 = 258 characters. 188 'b's would make a line of
    // 260.
    file.Text(0x0008, 0x1030, "LO", std::string(258 - head, 'a'))
        .Text(0x0008, 0x103E, "LO", std::string(260 - head, 'b'));
    Rendered rendered(file.bytes());
    // "Study Description" is 17 characters, padded with 24 blanks to the 41-wide name column, then
    // two blanks before the value.
    EXPECT_EQ(rendered.Line("(0008,1030)"), "(0008,1030)  LO         186  Study Description" +
                                                std::string(41 - 17, ' ') + "  " + std::string(186, 'a'));
    const std::string cut = rendered.Line("(0008,103E)");
    EXPECT_EQ(cut.size(), 259u);
    // 72 + 184 'b's + "..." = 259. The value loses its last four letters to make room for the
    // mark.
    EXPECT_EQ(rendered.Value("(0008,103E)"), std::string(256 - head, 'b') + "...");
}

TEST(HeaderText, ListCutAfter1024CharactersAndLineCutAt259) {
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    // 600 byte values of 200. OB in this group is listed as numbers, which makes a long list to
    // test the cut on.
    file.Element(0x0042, 0x0011, "OB", Bytes(600, 200));
    Rendered rendered(file.bytes());

    DICOMTag* ob = rendered.dicom->GetHeader(0x0042, 0x0011, 0);
    ASSERT_NE(ob, nullptr);
    const std::string list = Utf8(FormatValue(rendered.dicom.get(), ob, rendered.dicom->characterSet));
    // 257 values of "200": the one that crossed 1,024 characters is the last, without trailing backslash.
    EXPECT_EQ(list.size(), 257u * 4 - 1);
    EXPECT_EQ(list.substr(0, 8), "200\\200\\");
    EXPECT_EQ(list.substr(list.size() - 4), "\\200");
    const std::string line = rendered.Line("(0042,0011)");
    // The list of 1,027 is far past what the line allows from column 72, so the line is cut to 259
    // with "..." in its last three characters.
    EXPECT_EQ(line.size(), 259u);
    EXPECT_EQ(line.substr(256), "...");
    EXPECT_EQ(rendered.Value("(0042,0011)").substr(0, 8), "200\\200\\");

    // An FL value too long for the parser to keep a copy of (implicit VR has 32-bit lengths): its values are
    // read from the file.
    Bytes floats;
    // 40,000 floats make 160,000 bytes. That is too long for an explicit FL's 16-bit length field,
    // which is why this file is implicit.
    for (int i = 0; i < 40000; ++i) {
        const Bytes one = F32(1.5f + static_cast<float>(i));
        floats.insert(floats.end(), one.begin(), one.end());
    }
    DicomBuilder implicitFile = Part10(Encoding::ImplicitLittle, kImplicitLittle);
    implicitFile.Element(0x0008, 0x9459, "FL", floats);
    Rendered implicitRendered(implicitFile.bytes());
    DICOMTag* fl = implicitRendered.dicom->GetHeader(0x0008, 0x9459, 0);
    ASSERT_NE(fl, nullptr);
    // The parser kept no copy of the data, so FormatValue must read the values from the file. This
    // is why Rendered keeps its temporary folder.
    EXPECT_EQ(fl->data, nullptr);
    const std::string decimals =
        Utf8(FormatValue(implicitRendered.dicom.get(), fl, implicitRendered.dicom->characterSet));
    EXPECT_EQ(decimals.substr(0, 16), "1.5\\2.5\\3.5\\4.5\\");
    // The list stops at the value that crosses 1,024 characters. One value adds only a few
    // characters, so the total lands between 1,024 and 1,040.
    EXPECT_GT(decimals.size(), 1024u);
    EXPECT_LT(decimals.size(), 1040u);
}

TEST(HeaderText, ImplicitElementsWithoutVR) {
    DicomBuilder file = Part10(Encoding::ImplicitLittle, kImplicitLittle);
    // The second value contains a control byte, so it is not printable text.
    file.Text(0x0010, 0x0010, "PN", "ABC").Element(0x0010, 0x0020, "LO", Bytes{'A', 0x01});
    // A null parse dictionary gives the parser no VR for data set elements. Names still come from
    // the embedded render dictionary.
    Rendered rendered(file.bytes(), EmbeddedDictionary(), nullptr);
    // "ABC" is padded by the builder to an even length with a blank, and the value text keeps the
    // pad.
    EXPECT_EQ(rendered.Value("(0010,0010)"), "ABC ");
    EXPECT_EQ(rendered.Value("(0010,0020)"), "[Implicit: no VR, data not shown]");
    // No VR letters in implicit data sets, only in the meta group.
    EXPECT_EQ(rendered.VR("(0010,0010)"), "  ");
    // The meta group is always written with VRs, so its VR column stays filled in an implicit
    // file.
    EXPECT_EQ(rendered.VR("(0002,0010)"), "UI");

    // A raw data set without preamble: no VR is known at all.
    DicomBuilder raw(Encoding::ImplicitLittle);
    raw.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7").Text(0x0010, 0x0010, "PN", "DOE^JOHN");
    Rendered rawRendered(raw.bytes(), EmbeddedDictionary(), nullptr);
    ASSERT_EQ(rawRendered.dicom->GetFileKind(), 2);
    EXPECT_EQ(rawRendered.Value("(0010,0010)"), "[CTN file: no VR, unknown type of data]");
    EXPECT_EQ(rawRendered.VR("(0010,0010)"), "  ");
}

TEST(HeaderText, GuessVRAndNumericText) {
    struct Case {
        Bytes bytes;
        const char* vr; // "" for none
    };
    const std::vector<Case> cases = {
        {TextBytes("12"), "DS"},
        {TextBytes("AB"), "LT"},
        {Bytes{0x00, 0x01}, "SS"},
        {Bytes(8, 0x01), "SL"},
        {Bytes(260, 0x01), "OB"},
        {TextBytes("abc"), "LT"},
        {Bytes{1, 2, 3}, ""},
        {Bytes{1, 2, 3, 4}, "SL"},
        {TextBytes("1.5 "), "DS"},
        {Bytes{'A', 'B', 0x80, 'C'}, "SL"},
        {TextBytes("ABCDEFGH"), "LT"},
        {Bytes(256, 0x01), "SL"},
        {Bytes{'x'}, ""},
    };
    for (const Case& c : cases) {
        // GuessVR reads the length it is given from the pointer. The table pins its results:
        // numeric text gives DS, other text gives LT, two bytes give SS, four to 256 bytes give
        // SL, 260 gives OB, and one or three binary bytes give none.
        const std::int32_t vr = GuessVR(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
        const std::string letters =
            vr == 0 ? "" : std::string{static_cast<char>(vr & 0xFF), static_cast<char>(vr >> 8)};
        EXPECT_EQ(letters, c.vr) << c.bytes.size() << " bytes";
    }
    EXPECT_EQ(GuessVR(nullptr, 4), 0);
    // IsNumericText takes bytes plus a length, so string views are converted before the call.
    const auto numeric = [](std::string_view text) {
        return IsNumericText(reinterpret_cast<const std::uint8_t*>(text.data()),
                             static_cast<std::uint32_t>(text.size()));
    };
    // The table pins that digits, '.', '\', '-', '+', 'E', 'e' and blanks are accepted, a letter
    // such as 'a' is not, and a single digit is not.
    EXPECT_TRUE(numeric("1.5\\-2E+3 e"));
    EXPECT_FALSE(numeric("12a"));
    EXPECT_FALSE(numeric("1"));
    EXPECT_FALSE(IsNumericText(nullptr, 4));

    // An element without VR in the file is shown as the VR its bytes suggest.
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    // Header writes two zero bytes in place of VR letters, plus the given length, and Raw appends
    // the value. "12" is guessed as DS and shown as is.
    file.Header(0x0010, 0x0020, std::string_view("\0\0", 2), 2).Raw("12");
    // FE FF FF FF is four binary bytes, guessed as SL, which gives 0xFFFFFFFE = -2.
    file.Header(0x0010, 0x0021, std::string_view("\0\0", 2), 4).Raw(Bytes{0xFE, 0xFF, 0xFF, 0xFF});
    Rendered rendered(file.bytes());
    EXPECT_EQ(rendered.VR("(0010,0020)"), "  ");
    EXPECT_EQ(rendered.Value("(0010,0020)"), "12");
    EXPECT_EQ(rendered.Value("(0010,0021)"), "-2");
}

TEST(HeaderText, CharacterSetPerNestingLevel) {
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    // The top level declares one set, the first item declares another, the second item declares
    // none, and the same byte 0xE9 is stored at all three places.
    file.Text(0x0008, 0x0005, "CS", "ISO_IR 100")
        .BeginSequence(0x0008, 0x1115)
        .BeginItem()
        .Text(0x0008, 0x0005, "CS", "ISO_IR 144")
        .Element(0x0010, 0x0010, "PN", Bytes{0xE9})
        .EndItem()
        .BeginItem()
        .Element(0x0010, 0x0010, "PN", Bytes{0xE9})
        .EndItem()
        .EndSequence()
        .Element(0x0010, 0x0010, "PN", Bytes{0xE9});
    Rendered rendered(file.bytes());
    EXPECT_EQ(rendered.Value("(0010,0010)", 0), "\xD1\x89 "); // ISO 8859-5: U+0449
    EXPECT_EQ(rendered.Value("(0010,0010)", 1), "\xC3\xA9 "); // back to ISO 8859-1 in the next item
    EXPECT_EQ(rendered.Value("(0010,0010)", 2), "\xC3\xA9 "); // and after the sequence
}

// An item's set ends with its item, whether a delimiter or only the item's length tells where: the
// elements after a sequence, and those after a nested sequence in an outer item, go back to their level's
// set. "Gr\xFC\xDF" is "Grüß" in ISO 8859-1; in ISO 8859-7 it would read "Grόί".
TEST(HeaderText, AnItemsCharacterSetEndsWithItsItem) {
    const Bytes gruss = TextBytes("Gr\xFC\xDF");
    DicomBuilder innerItem;
    // The innermost item declares its own set. Its sequence length is the item plus 8, for the
    // item tag and the item's length field.
    innerItem.Text(0x0008, 0x0005, "CS", "ISO_IR 126").Element(0x0010, 0x0010, "PN", gruss);
    DicomBuilder innerSequence;
    innerSequence.Header(0x0008, 0x1140, "SQ", static_cast<std::uint32_t>(innerItem.size() + 8))
        .Item(innerItem.bytes());
    DicomBuilder outerItem;
    // The outer item declares a set of its own, holds the inner sequence, and ends with an element
    // that must be read in the outer item's set again.
    outerItem.Text(0x0008, 0x0005, "CS", "ISO_IR 144")
        .Raw(innerSequence.bytes())
        .Element(0x0008, 0x1150, "LO", Bytes{0xE9, 0x20});
    struct Case {
        const char* name;
        bool definedLength;
    };
    // The same nesting is written once with explicit lengths and once with delimiters. With
    // explicit lengths, only the item's length marks where its set ends.
    for (const Case c : {Case{"defined lengths", true}, Case{"undefined lengths", false}}) {
        SCOPED_TRACE(c.name);
        DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
        file.Text(0x0008, 0x0005, "CS", "ISO_IR 100");
        if (c.definedLength) {
            file.Header(0x0008, 0x1115, "SQ", static_cast<std::uint32_t>(outerItem.size() + 8))
                .Item(outerItem.bytes());
        } else {
            file.BeginSequence(0x0008, 0x1115).BeginItem().Raw(outerItem.bytes()).EndItem().EndSequence();
        }
        // Two top-level elements follow the sequence, to check that the top level's set is
        // restored.
        file.Element(0x0010, 0x0010, "PN", gruss).Element(0x0010, 0x1040, "LO", gruss);
        Rendered rendered(file.bytes());
        EXPECT_EQ(rendered.Value("(0010,0010)", 0), "Gr\xCF\x8C\xCE\xAF"); // ISO 8859-7 in the inner item
        EXPECT_EQ(rendered.Value("(0008,1150)"), "\xD1\x89 "); // ISO 8859-5 back in the outer item
        EXPECT_EQ(rendered.Value("(0010,0010)", 1), "Gr\xC3\xBC\xC3\x9F"); // ISO 8859-1 after it all
        EXPECT_EQ(rendered.Value("(0010,1040)"), "Gr\xC3\xBC\xC3\x9F");
    }
}

TEST(HeaderText, TheObjectsCharacterSetStaysTheTopLevelsAfterTheHeaderIsBuilt) {
    // The file ends inside an item with a set of its own: the header text follows it there, while the
    // object's set, which the extraction and the value reads use, stays the data set's.
    DicomBuilder inner;
    // The item that ends the file declares a set that differs from the data set's.
    inner.Text(0x0008, 0x0005, "CS", "ISO_IR 144").Element(0x0010, 0x0010, "PN", Bytes{0xE9});
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    // The institution element sits at the top level before the sequence, so it must be decoded
    // with the data set's set even after the header is built.
    file.Text(0x0008, 0x0005, "CS", "ISO_IR 100")
        .Element(0x0008, 0x0080, "LO", Bytes{0xE9})
        .Header(0x0008, 0x1115, "SQ", static_cast<std::uint32_t>(inner.size() + 8))
        .Item(inner.bytes());
    Rendered rendered(file.bytes());
    ASSERT_TRUE(rendered.built);
    EXPECT_EQ(rendered.Value("(0010,0010)"), "\xD1\x89 "); // ISO 8859-5 inside the item
    DICOMCharacterSet latin1;
    latin1.SetCharacterSet(u"ISO_IR 100");
    // The object's set is compared by code against a freshly set ISO_IR 100. Building the header
    // must not leave the item's set behind in the object.
    EXPECT_EQ(rendered.dicom->characterSet.GetCode(), latin1.GetCode());
    DICOMTag* institution = rendered.dicom->GetHeader(0x0008, 0x0080, 0);
    ASSERT_NE(institution, nullptr);
    EXPECT_EQ(Utf8(FormatValue(rendered.dicom.get(), institution, rendered.dicom->characterSet)),
              "\xC3\xA9 ");
}

// "ISO 2022 IR 6" first and other ISO 2022 sets after it: the escape sequences of a value switch to those
// sets, as they do after the first set's IR 13 or IR 100 form.
TEST(HeaderText, ISO2022WithIR6First) {
    struct Case {
        const char* characterSet;
        std::string value;
        const char* shown; // UTF-8
    } cases[] = {
        {"ISO 2022 IR 6\\ISO 2022 IR 87", "\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B",
         "\xE3\x82\x84\xE3\x81\xBE\xE3\x81\xA0^\xE3\x81\x9F\xE3\x82\x8D\xE3\x81\x86"},
        {"ISO 2022 IR 6\\ISO 2022 IR 100", "Buc^J\x1B-A\xE9r\xF4me", "Buc^J\xC3\xA9r\xC3\xB4me"},
        {"ISO 2022 IR 6\\ISO 2022 IR 149", "\x1B$)C\xC8\xAB^\x1B$)C\xB1\xE6\xB5\xBF",
         "\xED\x99\x8D^\xEA\xB8\xB8\xEB\x8F\x99"},
        {"ISO 2022 IR 6\\ISO 2022 IR 126", "\x1B-F\xC4\xE9\xEF\xED\xF5\xF3\xE9\xEF\xF2",
         "\xCE\x94\xCE\xB9\xCE\xBF\xCE\xBD\xCF\x85\xCF\x83\xCE\xB9\xCE\xBF\xCF\x82"},
    };
    for (const Case& c : cases) {
        DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
        file.Text(0x0008, 0x0005, "CS", c.characterSet).Text(0x0010, 0x0010, "PN", c.value);
        Rendered rendered(file.bytes());
        std::string value = rendered.Value("(0010,0010)");
        while (!value.empty() && value.back() == ' ') value.pop_back();
        EXPECT_EQ(value, c.shown) << c.characterSet;
    }
}

TEST(HeaderText, LevelsOutsideTheSupportedRangeAreClamped) {
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    // This depth is intended to exceed HeaderMaxLevel, and the assertion that deepest equals
    // HeaderMaxLevel checks the clamp.
    constexpr int depth = 1100;
    for (int i = 0; i < depth; ++i) file.BeginSequence(0x0040, 0xA730).BeginItem();
    file.Text(0x0010, 0x0010, "PN", "DEEP");
    for (int i = 0; i < depth; ++i) file.EndItem().EndSequence();
    // Stray sequence delimiters at the top level.
    file.EndSequence().EndSequence().Text(0x0010, 0x0020, "LO", "AFTER");
    Rendered rendered(file.bytes());
    ASSERT_TRUE(rendered.built);
    int deepest = 0;
    for (const HeaderLine& line : rendered.lines) {
        EXPECT_GE(line.level, 0);
        EXPECT_LE(line.level, HeaderMaxLevel);
        deepest = std::max(deepest, line.level);
    }
    // The deepest lines sit exactly at the limit rather than above it, so the clamp is reached and
    // kept.
    EXPECT_EQ(deepest, HeaderMaxLevel);
    EXPECT_EQ(rendered.Value("(0010,0010)"), "DEEP");
}

TEST(HeaderText, HeaderTextFile) {
    HeaderLines lines;
    AddHeaderLine(lines, u"title", 0, 0, false);
    // A level-1 line: in the saved text it gets two leading blanks.
    AddHeaderLine(lines, u"(0010,0010)  PN  \u00e9", 1, 200);
    TempFolder folder;
    const std::u16string path = TextFromUtf8(folder.path() + "/header.txt");
    ASSERT_TRUE(SaveHeaderText(lines, path));
    std::ifstream in(TextToUtf8(path), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every line, including the last, ends with the line break passed to HeaderTextOf.
    const std::u16string text = u"title\r\n  (0010,0010)  PN  \u00e9\r\n";
    EXPECT_EQ(HeaderTextOf(lines, u"\r\n"), text);
    // The saved file starts with the byte order mark FF FE, followed by each UTF-16 code unit low
    // byte first.
    std::string expected = "\xFF\xFE";
    for (const char16_t c : text) expected += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    EXPECT_EQ(bytes, expected);

    std::u16string error;
    // A folder that does not exist makes the save fail and fills the error text.
    EXPECT_FALSE(SaveHeaderText(lines, TextFromUtf8(folder.path() + "/missing/header.txt"), &error));
    EXPECT_FALSE(error.empty());
}

// Reads the whole file in binary mode, so CR LF and UTF-16 bytes compare byte for byte.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DumpHeaderMode, PrintsAndSavesTheHeaderText) {
    TempFolder folder;
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    file.Text(0x0008, 0x0005, "CS", "ISO_IR 100")
        .Element(0x0010, 0x0010, "PN", Bytes{'J', 0xF6, 'r', 'g'})
        .BeginSequence(0x0008, 0x1115)
        .BeginItem()
        .Text(0x0020, 0x000D, "UI", "1.2.3")
        .EndItem()
        .EndSequence();
    const std::string path = folder.Write("a.dcm", file.bytes());
    // Rendered from the same bytes, with the written path as the name, so the title line matches
    // what the tool prints for that file.
    Rendered expected(file.bytes(), EmbeddedDictionary(), EmbeddedDictionary(), TextFromUtf8(path));

    int exitCode = -1;
    // The path is quoted for the shell, and RunCommand stores the process's exit status in
    // exitCode.
    const std::string printed = RunCommand(std::string(ORVANE_DUMP_PATH) + " '" + path + "'", &exitCode);
    EXPECT_EQ(exitCode, 0);
    // Standard output must be exactly the header text with "\n" line breaks.
    EXPECT_EQ(printed, Utf8(HeaderTextOf(expected.lines, u"\n")));
    EXPECT_NE(printed.find("J\xC3\xB6rg"), std::string::npos);
    // The element lines in their columns (tag, VR, length, name, value), items indented.
    EXPECT_NE(
        printed.find("(0008,0005)  CS          10  Specific Character Set                     ISO_IR 100\n"
                     "(0010,0010)  PN           4  Patient's Name                             J\xC3\xB6rg\n"
                     "(0008,1115)  SQ          -1  Referenced Series Sequence                 [sequence]\n"
                     "  (FFFE,E000)              -1  Item                                       \n"
                     "  (0020,000D)  UI           6  Study Instance UID                         1.2.3\n"
                     "  (FFFE,E00D)          Item Delimitation Item                     \n"
                     "  (FFFE,E0DD)          Sequence Delimitation Item                 \n"),
        std::string::npos)
        << printed;

    const std::string out = folder.path() + "/a.txt";
    // With --out, the tool writes the header text file instead, which is then compared with
    // SaveHeaderText's output for the same lines.
    RunCommand(std::string(ORVANE_DUMP_PATH) + " --out '" + out + "' '" + path + "'", &exitCode);
    EXPECT_EQ(exitCode, 0);
    const std::string saved = folder.path() + "/expected.txt";
    ASSERT_TRUE(SaveHeaderText(expected.lines, TextFromUtf8(saved)));
    EXPECT_EQ(ReadFile(out), ReadFile(saved));
    // The same text as printed, in UTF-16 with CR LF.
    std::string crlf;
    // Standard output uses "\n", while the saved file uses CR LF. Converting the printed text
    // gives what ReadUtf16File should return.
    for (const char c : printed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(ReadUtf16File(out), crlf);

    // Not DICOM, and missing: reported on stderr, exit status 1.
    const std::string text = folder.Write("notes.txt", TextBytes("just text, no DICOM header at all"));
    // Two bad inputs in one run, with stderr folded into the captured output, so both messages and
    // the single exit status of 1 can be checked.
    const std::string messages = RunCommand(
        std::string(ORVANE_DUMP_PATH) + " '" + text + "' '" + folder.path() + "/none.dcm' 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(messages.find("No DICOM header detected"), std::string::npos);
    EXPECT_NE(messages.find("none.dcm: cannot be read"), std::string::npos);
}

// --private-names: the names on stdout and in the header text file; the header text without it keeps
// "[private]"; the other modes refuse it.
TEST(DumpHeaderMode, PrivateNamesOption) {
    TempFolder folder;
    DicomBuilder file = Part10(Encoding::ExplicitLittle, kExplicitLittle);
    file.Text(0x0009, 0x0010, "LO", "GEMS_IDEN_01").Text(0x0009, 0x1002, "SH", "CT01");
    const std::string path = folder.Write("a.dcm", file.bytes());
    const std::string dump = std::string(ORVANE_DUMP_PATH) + " ";
    int exitCode = -1;
    // The block-0x10 element is named only when the option is given, and the creator line shows
    // its dictionary name.
    std::string printed = RunCommand(dump + "--private-names '" + path + "'", &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(printed.find("SuiteId"), std::string::npos) << printed;
    EXPECT_NE(printed.find("PrivateCreator"), std::string::npos) << printed;
    printed = RunCommand(dump + "'" + path + "'", &exitCode);
    EXPECT_EQ(printed.find("SuiteId"), std::string::npos);
    EXPECT_NE(printed.find("[private]"), std::string::npos);

    const std::string out = folder.path() + "/a.txt";
    RunCommand(dump + "--private-names --out '" + out + "' '" + path + "'", &exitCode);
    EXPECT_EQ(exitCode, 0);
    // Rendered with private names on, which is what the saved text should match.
    Rendered expected(file.bytes(), EmbeddedDictionary(), EmbeddedDictionary(), TextFromUtf8(path),
                      {.privateNames = true});
    const std::string saved = folder.path() + "/expected.txt";
    ASSERT_TRUE(SaveHeaderText(expected.lines, TextFromUtf8(saved)));
    EXPECT_EQ(ReadFile(out), ReadFile(saved));

    // Combining the option with another mode is refused with exit status 2 and a message.
    for (const char* other : {"--table", "--frames"}) {
        const std::string messages =
            RunCommand(dump + "--private-names " + other + " '" + path + "' 2>&1", &exitCode);
        EXPECT_EQ(exitCode, 2) << other;
        EXPECT_NE(messages.find("--private-names goes with the header text"), std::string::npos) << messages;
    }
    // The same refusal holds for the -f form given a folder.
    RunCommand(dump + "--private-names -f '" + folder.path() + "' 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 2);
}

// A file without preamble that starts with an explicit-VR element is recognised (the process-wide
// dictionary is loaded for that). Debian's copy of pydicom's no_meta.dcm begins with a stray byte that no
// reader accepts; ExplVR_LitEndNoMeta.dcm is such a file.
TEST(DumpHeaderMode, ReadsFilesWithoutPreamble) {
    const std::string samples = PydicomTestFiles();
    // The sample files are optional, so the test is skipped rather than failed when they are
    // absent.
    if (samples.empty()) GTEST_SKIP() << "python3-pydicom is not installed";
    int exitCode = -1;
    const std::string printed =
        RunCommand(std::string(ORVANE_DUMP_PATH) + " " + samples + "/ExplVR_LitEndNoMeta.dcm", &exitCode);
    EXPECT_EQ(exitCode, 0);
    // The standard tag shows up in the output, which shows the file was recognised and listed.
    EXPECT_NE(printed.find("(0008,0016)"), std::string::npos);
}

} // namespace
