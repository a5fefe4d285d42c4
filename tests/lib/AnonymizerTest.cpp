// The anonymiser: values blanked in place by VR, elements left out at the top level only, sequences
// replaced by a filler of the same size, UIDs replaced through the store, the Patient ID, the new meta
// information, and copies written whole or not at all, in every byte order and encoding.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "FileSizeLimit.h"
#include "LogFile.h"
#include "ReplaceUID.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kExplicit = "1.2.840.10008.1.2.1";
constexpr const char* kImplicit = "1.2.840.10008.1.2";
constexpr const char* kBigEndian = "1.2.840.10008.1.2.2";
constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
constexpr const char* kSopClass = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kSopInstance = "1.2.826.0.1.3680043.2.1143.7";

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes Pixels() {
    Bytes pixels(4096);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return pixels;
}

// An item of defined length holding content, in the builder's byte order.
Bytes ItemOf(Encoding encoding, const Bytes& content) {
    DicomBuilder item(encoding);
    item.Item(content);
    return item.bytes();
}

// A data set with an element of each kind of action, in the given encoding.
Bytes SampleDataSet(Encoding encoding) {
    DicomBuilder inner(encoding);
    inner.Text(0x0008, 0x1150, "UI", kSopClass)
        .Text(0x0008, 0x1155, "UI", "1.2.3.44")
        .Text(0x0009, 0x0010, "LO", "ACME")
        .Text(0x0009, 0x1001, "LO", "secret")
        .Element(0x6000, 0x3000, "OW", Bytes(8, 0xAB));
    const Bytes item = ItemOf(encoding, inner.bytes());

    DicomBuilder privateInner(encoding);
    privateInner.Text(0x0010, 0x0010, "PN", "Hidden^Name");
    const Bytes privateItem = ItemOf(encoding, privateInner.bytes());

    DicomBuilder d(encoding);
    d.Element(0x0008, 0x0000, "UL", DicomBuilder(encoding).U32(0))
        .Element(0x0008, 0x0001, "UL", DicomBuilder(encoding).U32(1234))
        .Text(0x0008, 0x0014, "UI", "1.2.3.44")
        .Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0008, 0x0018, "UI", kSopInstance)
        .Text(0x0008, 0x0020, "DA", "20240131")
        .Text(0x0008, 0x0030, "TM", "101010.123")
        .Text(0x0008, 0x0050, "SH", "ACC123")
        .Text(0x0008, 0x0060, "CS", "MR")
        .Header(0x0008, 0x1115, "SQ", static_cast<std::uint32_t>(item.size()))
        .Raw(item)
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .Text(0x0010, 0x0020, "LO", "PID1234")
        .Text(0x0010, 0x0030, "DA", "19800512")
        .Text(0x0010, 0x1010, "AS", "045Y")
        .Element(0x0018, 0x0000, "UL", DicomBuilder(encoding).U32(12))
        .Text(0x0018, 0x0010, "LO", "Contrast")
        .Text(0x0020, 0x000D, "UI", "1.2.3.4.5")
        .Text(0x0029, 0x0010, "LO", "ACME")
        .Header(0x0029, 0x1010, "SQ", static_cast<std::uint32_t>(privateItem.size()))
        .Raw(privateItem)
        .Element(0x6000, 0x0010, "US", DicomBuilder(encoding).U16(512))
        .Element(0x6000, 0x3000, "OW", Bytes(16, 0xCD))
        .Element(0x7FE0, 0x0010, "OW", Pixels());
    return d.bytes();
}

Bytes Part10(const char* syntax, const Bytes& dataSet) {
    DicomBuilder file(Encoding::ExplicitLittle);
    file.Preamble().Meta(syntax, kSopInstance, kSopClass).Raw(dataSet);
    return file.bytes();
}

// A parsed file and its bytes.
struct Parsed {
    std::unique_ptr<DICOM> dicom;
    std::string bytes;

    const DICOMTag* Find(std::uint16_t group, std::uint16_t element, std::int32_t level) const {
        return dicom->GetHeader(group, element, level);
    }
    bool Has(std::uint16_t group, std::uint16_t element, std::int32_t level) const {
        return Find(group, element, level) != nullptr;
    }
    // The value bytes of the first record with this tag at this level.
    std::string Value(std::uint16_t group, std::uint16_t element, std::int32_t level) const {
        const DICOMTag* tag = Find(group, element, level);
        if (tag == nullptr) return "(absent)";
        return bytes.substr(tag->valueOffset, tag->length);
    }
    // The bytes from a record's tag to the next record's tag.
    std::string Extent(std::int32_t index) const {
        const DICOMTag* tag = dicom->GetHeader(index);
        const DICOMTag* next = dicom->GetHeader(index + 1);
        const std::size_t end = next != nullptr ? next->tagOffset : bytes.size();
        return bytes.substr(tag->tagOffset, end - tag->tagOffset);
    }
};

class Anonymizer : public ::testing::Test {
  protected:
    void SetUp() override {
        dictionary = GetDICOMDictionary();
        if (dictionary == nullptr)
            dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
        ASSERT_NE(dictionary, nullptr);
    }

    Parsed Parse(const std::string& path) {
        Parsed parsed;
        parsed.dicom = std::make_unique<DICOM>(&log);
        parsed.dicom->SetFileName(Wide(path));
        parsed.dicom->SetDictionary(dictionary);
        EXPECT_EQ(parsed.dicom->ParseHeader(true), 1) << path;
        parsed.bytes = ReadAll(path);
        return parsed;
    }

    // A DICOM object parsed from bytes, with Orvane's identity set for the copy.
    std::unique_ptr<DICOM> Source(const Bytes& bytes, const std::string& name = "source.dcm") {
        auto dicom = std::make_unique<DICOM>(&log);
        dicom->SetFileName(Wide(folder.Write(name, bytes)));
        dicom->SetDictionary(dictionary);
        EXPECT_EQ(dicom->ParseHeader(true), 1);
        dicom->SetAnonymizeSettings(DICOM::OrvaneAnonymizeSettings());
        return dicom;
    }

    // Changes some of an object's settings: change receives them.
    template <typename Change> static void Adjust(DICOM& dicom, Change change) {
        DICOM::AnonymizeSettings settings = dicom.GetAnonymizeSettings();
        change(settings);
        dicom.SetAnonymizeSettings(settings);
    }

    // UIDs replaced through store.
    static void ReplaceUIDs(DICOM& dicom, ReplaceUID& store) {
        Adjust(dicom, [&](DICOM::AnonymizeSettings& settings) {
            settings.replaceUIDs = true;
            settings.replaceStore = &store;
        });
    }

    std::string Target(const std::string& name = "copy.dcm") const { return folder.path() + "/" + name; }

    std::string LogText() const {
        std::string text;
        for (const auto& entry : fs::directory_iterator(logFolder.path()))
            text += ReadAll(entry.path().string());
        return text;
    }

    // Files in the output folder other than the source files named.
    int FilesBesides(std::initializer_list<std::string> names) const {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const std::string name = entry.path().filename().string();
            if (std::find(names.begin(), names.end(), name) == names.end()) ++count;
        }
        return count;
    }

    TempFolder folder, logFolder;
    LogFile log{Wide(logFolder.path()), u"", 1, u"anonymizer test", 0};
    DICOMDataDictionary* dictionary = nullptr;
};

struct EncodingCase {
    Encoding encoding;
    const char* syntax;
};

class AnonymizerEncodings : public Anonymizer, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(AnonymizerEncodings, BlanksLeavesOutAndCopiesByTheTable) {
    const EncodingCase c = GetParam();
    const Bytes dataSet = SampleDataSet(c.encoding);
    auto source = Source(Part10(c.syntax, dataSet));
    Adjust(*source, [](DICOM::AnonymizeSettings& settings) { settings.removePrivateGroups = true; });
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeOK);
    EXPECT_TRUE(source->GetLastMessage().empty());

    Parsed copy = Parse(Target());
    Parsed original = Parse(folder.path() + "/source.dcm");

    struct Expected {
        std::uint16_t group, element;
        std::int32_t level;
        std::string value;
    };
    const Expected values[] = {
        {0x0008, 0x0014, 0, "1.1.1.11"},                    // a blanked UID without store
        {0x0008, 0x0016, 0, std::string(kSopClass) + '\0'}, // copied unchanged
        {0x0008, 0x0018, 0, std::string(kSopInstance)},
        {0x0008, 0x0020, 0, "19700101"},
        {0x0008, 0x0030, 0, "000000.000"}, // times keep their dots
        {0x0008, 0x0050, 0, "      "},     // accession number
        {0x0008, 0x0060, 0, "MR"},
        {0x0008, 0x1150, 1, std::string(kSopClass) + '\0'},
        {0x0008, 0x1155, 1, "1.2.3.44"}, // not in the list
        // Private below the top level: blanked (zeroed where no dictionary knows its VR).
        {0x0009, 0x1001, 1, c.encoding == Encoding::ImplicitLittle ? std::string(6, '\0') : "      "},
        {0x6000, 0x3000, 1, std::string(8, '\0')},
        {0x0010, 0x0010, 0, "        "}, // PN of 8 bytes
        {0x0010, 0x0020, 0, "        "},
        {0x0010, 0x0030, 0, "19700101"},
        {0x0010, 0x1010, 0, "000Y"},
        {0x0018, 0x0010, 0, "        "},
        {0x0020, 0x000D, 0, "1.2.3.4.5" + std::string(1, '\0')},
    };
    for (const Expected& e : values)
        EXPECT_EQ(copy.Value(e.group, e.element, e.level), e.value)
            << std::hex << e.group << "," << e.element << " level " << e.level;

    // Left out at the top level only.
    for (const auto& [group, element] : {std::pair{0x0008, 0x0000},
                                         {0x0008, 0x0001},
                                         {0x0018, 0x0000},
                                         {0x0029, 0x0010},
                                         {0x0029, 0x1010},
                                         {0x6000, 0x0010},
                                         {0x6000, 0x3000}})
        EXPECT_FALSE(copy.Has(group, element, 0)) << std::hex << group << "," << element;
    EXPECT_FALSE(copy.Has(0x0010, 0x0010, 1)) << "the content of the private sequence went with it";
    EXPECT_TRUE(copy.Has(0x6000, 0x3000, 1));

    // The sequence kept its size, and the pixel data its bytes.
    EXPECT_EQ(copy.Find(0x0008, 0x1115, 0)->length, original.Find(0x0008, 0x1115, 0)->length);
    EXPECT_EQ(copy.Value(0x7FE0, 0x0010, 0), Text(Pixels()));

    // New meta information, in explicit little endian whatever the data set.
    EXPECT_EQ(copy.bytes.substr(128, 4), "DICM");
    std::string syntax = c.syntax;
    if (syntax.size() % 2 != 0) syntax += '\0';
    EXPECT_EQ(copy.Value(0x0002, 0x0010, 0), syntax);
    EXPECT_EQ(copy.Value(0x0002, 0x0012, 0),
              std::string(DICOM::OrvaneUIDRoot(), DICOM::OrvaneUIDRoot() + 32));
    EXPECT_EQ(copy.Value(0x0002, 0x0013, 0), "ORVANE_" ORVANE_TEST_VERSION);
    EXPECT_EQ(copy.dicom->GetSyntax(), original.dicom->GetSyntax());
}

// The tags to blank as tests/data/blanked-tags.txt lists them ("gggg: eeee, eeee, ..."), in tag order.
std::vector<std::pair<std::uint16_t, std::uint16_t>> BlankListRows() {
    std::ifstream file(ORVANE_SOURCE_DIR "/tests/data/blanked-tags.txt");
    std::vector<std::pair<std::uint16_t, std::uint16_t>> tags;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto group = static_cast<std::uint16_t>(std::stoul(line.substr(0, 4), nullptr, 16));
        for (std::size_t at = line.find(':'); at != std::string::npos; at = line.find(',', at + 1))
            tags.emplace_back(group,
                              static_cast<std::uint16_t>(std::stoul(line.substr(at + 2, 4), nullptr, 16)));
    }
    std::sort(tags.begin(), tags.end());
    return tags;
}

// Every tag of the blank list, at the top level and in an item of a kept sequence, carries a marker of its
// own (a sequence in an item of its own): the copy keeps each in place and holds none of the markers, while
// a control element beside them stays.
TEST_P(AnonymizerEncodings, EveryTagOfTheBlankListIsBlankedAtEveryLevel) {
    const EncodingCase c = GetParam();
    const auto tags = BlankListRows();
    ASSERT_EQ(tags.size(), 577u);
    const auto marker = [](std::size_t row, int level) {
        return "MK" + std::to_string(1000 + row) + "L" + std::to_string(level);
    };
    const auto level = [&](int depth, const Bytes& nested) {
        DicomBuilder d(c.encoding);
        // Besides the rows, in tag order: a control that stays and the kept sequence holding the next level.
        bool controlWritten = false, nestedWritten = nested.empty();
        for (std::size_t row = 0; row < tags.size(); ++row) {
            const auto [group, element] = tags[row];
            if (!controlWritten && TagKey(group, element) > TagKey(0x0008, 0x0060)) {
                d.Text(0x0008, 0x0060, "CS", "CTRL" + std::to_string(depth));
                controlWritten = true;
            }
            if (!nestedWritten && TagKey(group, element) > TagKey(0x0028, 0x3000)) {
                d.Header(0x0028, 0x3000, "SQ", static_cast<std::uint32_t>(nested.size())).Raw(nested);
                nestedWritten = true;
            }
            const std::uint16_t code = dictionary->GetVR(group, element);
            const std::string vr{static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
            const std::string text = marker(row, depth);
            static const std::set<std::string> kTextVRs = {"AE", "AS", "CS", "DA", "DS", "DT",
                                                           "IS", "LO", "LT", "PN", "SH", "ST",
                                                           "TM", "UC", "UI", "UR", "UT"};
            if (vr == "SQ") {
                DicomBuilder inner(c.encoding);
                inner.Text(0x0008, 0x0100, "SH", text);
                const Bytes item = ItemOf(c.encoding, inner.bytes());
                d.Header(group, element, "SQ", static_cast<std::uint32_t>(item.size())).Raw(item);
            } else if (kTextVRs.count(vr) != 0) {
                d.Text(group, element, vr, text);
            } else {
                d.Element(group, element, "OB", Bytes(text.begin(), text.end()));
            }
        }
        return d.bytes();
    };
    const Bytes dataSet = level(0, ItemOf(c.encoding, level(1, {})));
    auto source = Source(Part10(c.syntax, dataSet));
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeOK)
        << TextToUtf8(source->GetLastMessage());
    Parsed copy = Parse(Target());
    for (std::size_t row = 0; row < tags.size(); ++row) {
        const auto [group, element] = tags[row];
        for (int depth : {0, 1}) {
            EXPECT_TRUE(copy.Has(group, element, depth))
                << std::hex << group << "," << element << " " << depth;
            EXPECT_EQ(copy.bytes.find(marker(row, depth)), std::string::npos)
                << std::hex << group << "," << element << " " << depth;
        }
    }
    EXPECT_EQ(copy.Value(0x0008, 0x0060, 0), "CTRL0 ");
    EXPECT_EQ(copy.Value(0x0008, 0x0060, 1), "CTRL1 ");
}

std::string EncodingName(const ::testing::TestParamInfo<EncodingCase>& info) {
    return info.param.encoding == Encoding::ExplicitLittle   ? "Explicit"
           : info.param.encoding == Encoding::ImplicitLittle ? "Implicit"
                                                             : "BigEndian";
}

INSTANTIATE_TEST_SUITE_P(, AnonymizerEncodings,
                         ::testing::Values(EncodingCase{Encoding::ExplicitLittle, kExplicit},
                                           EncodingCase{Encoding::ImplicitLittle, kImplicit},
                                           EncodingCase{Encoding::ExplicitBig, kBigEndian}),
                         EncodingName);

// The encodings with VRs in the file: implicit VR has no UN.
class AnonymizerExplicitEncodings : public AnonymizerEncodings {};

INSTANTIATE_TEST_SUITE_P(, AnonymizerExplicitEncodings,
                         ::testing::Values(EncodingCase{Encoding::ExplicitLittle, kExplicit},
                                           EncodingCase{Encoding::ExplicitBig, kBigEndian}),
                         EncodingName);

// A file written with UN for every element (as pydicom's rtdose_rle.dcm), with a sequence stored as UN whose
// items are implicit VR little endian: names, dates and UIDs go by the dictionary's VR, in either byte
// order, and every element and the pixel data stay.
TEST_P(AnonymizerExplicitEncodings, UNValuesAreBlankedAndReplacedByTheDictionarysVR) {
    const EncodingCase c = GetParam();
    // A blanked sequence in the UN element's items becomes a little endian filler in either byte order.
    DicomBuilder patient(Encoding::ImplicitLittle);
    patient.Text(0x0008, 0x1150, "UI", kSopClass).Text(0x0008, 0x1155, "UI", "1.2.3.46");
    DicomBuilder item(Encoding::ImplicitLittle);
    item.Header(0x0008, 0x1120, "SQ", static_cast<std::uint32_t>(patient.size() + 8))
        .Item(patient.bytes())
        .Text(0x0008, 0x1155, "UI", "1.2.3.44")
        .Text(0x0010, 0x0010, "PN", "Roe^Jane");
    DicomBuilder content(Encoding::ImplicitLittle);
    content.Item(item.bytes());
    DicomBuilder d(c.encoding);
    d.Text(0x0008, 0x0014, "UN", "1.2.3.45")
        .Text(0x0008, 0x0016, "UN", kSopClass)
        .Text(0x0008, 0x0018, "UN", kSopInstance)
        .Text(0x0008, 0x0020, "UN", "20240131")
        .Header(0x0008, 0x1115, "UN", static_cast<std::uint32_t>(content.size()))
        .Raw(content.bytes())
        .Text(0x0010, 0x0010, "UN", "Doe^John")
        .Text(0x0020, 0x000D, "UN", "1.2.3.4.5")
        .Element(0x7FE0, 0x0010, "OW", Pixels());
    TempFolder storeFolder;
    ReplaceUID store(Wide(storeFolder.path() + "/store.ini"));
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "UIDs replaced" : "UIDs blanked");
        auto source = Source(Part10(c.syntax, d.bytes()));
        if (replace) {
            ReplaceUIDs(*source, store);
        }
        ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeOK);
        Parsed copy = Parse(Target());
        EXPECT_TRUE(copy.dicom->IsParsedWhole()) << copy.dicom->DescribeUnparsed();
        EXPECT_EQ(copy.bytes.find("Doe"), std::string::npos);
        EXPECT_EQ(copy.bytes.find("Roe"), std::string::npos);
        EXPECT_EQ(copy.Value(0x0010, 0x0010, 0), "        ");
        EXPECT_EQ(copy.Value(0x0010, 0x0010, 1), "        ");
        EXPECT_EQ(copy.Value(0x0008, 0x0020, 0), "19700101");
        EXPECT_EQ(copy.Value(0x0008, 0x0016, 0), std::string(kSopClass) + '\0');
        EXPECT_EQ(copy.Value(0x7FE0, 0x0010, 0), Text(Pixels()));
        EXPECT_EQ(copy.Find(0x0008, 0x1120, 1)->length, patient.size() + 8);
        EXPECT_EQ(copy.Value(0x4001, 0x1001, 2), std::string(patient.size() - 8 - 22, '\0'));
        EXPECT_EQ(copy.bytes.find("1.2.3.46"), std::string::npos);
        const std::string instance = copy.Value(0x0008, 0x0018, 0);
        const std::string nested = copy.Value(0x0008, 0x1155, 1);
        ASSERT_EQ(nested.size(), 8u);
        EXPECT_EQ(copy.bytes.find("1.2.3.45"), std::string::npos);
        if (replace) {
            EXPECT_EQ(copy.bytes.find(kSopInstance), std::string::npos);
            // The meta group names the same replacement as the data set.
            EXPECT_EQ(copy.Value(0x0002, 0x0003, 0), instance);
            EXPECT_EQ(copy.Find(0x0008, 0x0018, 0)->vr, VR::UI);
            EXPECT_NE(copy.Value(0x0020, 0x000D, 0).substr(0, 9), "1.2.3.4.5");
            EXPECT_NE(nested, "1.2.3.44");
            EXPECT_EQ(nested.find_first_not_of("0123456789."), std::string::npos);
        } else {
            // Without the store UIDs stay, but those of the blank list are blanked as UIDs.
            EXPECT_EQ(instance, kSopInstance);
            EXPECT_EQ(nested, "1.2.3.44");
            EXPECT_EQ(copy.Value(0x0008, 0x0014, 0), "1.1.1.11");
        }
    }
}

// The data set's records as "level:GGGG,EEEE".
std::vector<std::string> DataSetShape(const DICOM& dicom) {
    std::vector<std::string> shape;
    for (std::int32_t i = 0; i < dicom.GetTagCount(); ++i) {
        const DICOMTag* record = dicom.GetHeader(i);
        char text[32];
        std::snprintf(text, sizeof text, "%d:%04X,%04X", record->level, record->group, record->element);
        if (record->group != 2) shape.emplace_back(text);
    }
    return shape;
}

// A sequence in the illegal group 0001 right after the meta group (as pydicom's nested_priv_SQ.dcm), and a
// private sequence stored as UN (as dcmconv writes one into a big endian file): left out with their items,
// or kept whole, in every byte order; everything else and the pixel data stay.
TEST_P(AnonymizerEncodings, LeftOutSequencesTakeTheirItemsWithThem) {
    const EncodingCase c = GetParam();
    DicomBuilder deepest(c.encoding);
    deepest.Element(0x0001, 0x0001, "UN", TextBytes("Double Nested SQ"));
    DicomBuilder nested(c.encoding);
    nested.Header(0x0001, 0x0001, "SQ", static_cast<std::uint32_t>(deepest.size() + 8))
        .Item(deepest.bytes())
        .Element(0x0001, 0x0002, "UN", TextBytes("Nested SQ"));
    DicomBuilder item(Encoding::ImplicitLittle);
    item.Text(0x0010, 0x0010, "PN", "Roe^Jane").Text(0x0008, 0x0100, "SH", "CODE");
    DicomBuilder d(c.encoding);
    d.Header(0x0001, 0x0001, "SQ", static_cast<std::uint32_t>(nested.size() + 8))
        .Item(nested.bytes())
        .Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0009, 0x0010, "LO", "ACME")
        .BeginSequence(0x0009, 0x1010, "UN")
        .Raw(Concat({Le32(0xE000FFFE), Le32(0xFFFFFFFF), item.bytes(), Le32(0xE00DFFFE), Le32(0),
                     Le32(0xE0DDFFFE), Le32(0)}))
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .Element(0x7FE0, 0x0010, "OW", Pixels());
    for (const bool removePrivate : {true, false}) {
        SCOPED_TRACE(removePrivate ? "private groups removed" : "private groups kept");
        auto source = Source(Part10(c.syntax, d.bytes()));
        ASSERT_TRUE(source->IsParsedWhole()) << source->DescribeUnparsed();
        Adjust(*source,
               [&](DICOM::AnonymizeSettings& settings) { settings.removePrivateGroups = removePrivate; });
        ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeOK);
        Parsed copy = Parse(Target());
        EXPECT_TRUE(copy.dicom->IsParsedWhole()) << copy.dicom->DescribeUnparsed();
        std::vector<std::string> expected = {"0:0008,0016", "0:0010,0010", "0:7FE0,0010"};
        if (!removePrivate) expected = DataSetShape(*source);
        EXPECT_EQ(DataSetShape(*copy.dicom), expected);
        EXPECT_EQ(copy.Value(0x7FE0, 0x0010, 0), Text(Pixels()));
        EXPECT_EQ(copy.bytes.find("Roe"), std::string::npos);
        EXPECT_EQ(copy.bytes.find("Nested SQ") == std::string::npos, removePrivate);
    }
}

// A DICOMDIR: two root records, the first with a lower-level record. offsets gives the record positions the
// offsets name: first, last, the first record's next and lower-level ones. A private element and the group
// length before the records are left out of the copy, which moves the records further.
Bytes Directory(Encoding encoding, const char* syntax, const std::vector<std::uint32_t>& offsets) {
    const auto record = [&](std::uint32_t next, std::uint32_t lower, const char* type, const char* name) {
        DicomBuilder r(encoding);
        r.Element(0x0004, 0x1400, "UL", r.U32(next))
            .Element(0x0004, 0x1410, "US", r.U16(0xFFFF))
            .Element(0x0004, 0x1420, "UL", r.U32(lower))
            .Text(0x0004, 0x1430, "CS", type)
            .Text(0x0010, 0x0010, "PN", name);
        return r.bytes();
    };
    DicomBuilder records(encoding);
    records.Item(record(offsets[2], offsets[3], "PATIENT", "Doe^John"))
        .Item(record(0, 0, "PATIENT", "Roe^Jane"))
        .Item(record(0, 0, "STUDY", "Study^Name"));
    DicomBuilder d(encoding);
    d.Text(0x0003, 0x0010, "LO", "ACME")
        .Element(0x0004, 0x0000, "UL", d.U32(0))
        .Text(0x0004, 0x1130, "CS", "FILESET")
        .Element(0x0004, 0x1200, "UL", d.U32(offsets[0]))
        .Element(0x0004, 0x1202, "UL", d.U32(offsets[1]))
        .Element(0x0004, 0x1212, "US", d.U16(0))
        .Header(0x0004, 0x1220, "SQ", static_cast<std::uint32_t>(records.size()))
        .Raw(records.bytes());
    DicomBuilder file;
    file.Preamble().Meta(syntax, kSopInstance, "1.2.840.10008.1.3.10").Raw(d.bytes());
    return file.bytes();
}

// The file positions of the directory records (items of (0004,1220)) and the offsets the file names, in
// the order first, last, next and lower-level of each record, and the in-use flags.
struct DirectoryLinks {
    std::vector<std::int64_t> records, offsets, flags;
};

DirectoryLinks Links(DICOM& dicom) {
    DirectoryLinks links;
    for (std::int32_t i = 0; i < dicom.GetTagCount(); ++i) {
        const DICOMTag* record = dicom.GetHeader(i);
        if (DICOM::IsItem(record, 1)) links.records.push_back(record->tagOffset);
        if (record->group != 4) continue;
        if (record->element == 0x1410) links.flags.push_back(dicom.ValueIAt(i, 0));
        const std::uint32_t e = record->element;
        if (e == 0x1200 || e == 0x1202 || e == 0x1400 || e == 0x1420)
            links.offsets.push_back(dicom.ValueIAt(i, 0));
    }
    return links;
}

TEST_P(AnonymizerEncodings, DirectoryRecordOffsetsPointAtTheCopysRecords) {
    const EncodingCase c = GetParam();
    // Built once to find where the records lie, then with the offsets naming them.
    auto layout = Source(Directory(c.encoding, c.syntax, {0, 0, 0, 0}), "layout.dcm");
    const std::vector<std::int64_t> at = Links(*layout).records;
    ASSERT_EQ(at.size(), 3u);
    const auto u32 = [](std::int64_t value) { return static_cast<std::uint32_t>(value); };
    auto source =
        Source(Directory(c.encoding, c.syntax, {u32(at[0]), u32(at[1]), u32(at[1]), u32(at[2])}), "DICOMDIR");
    Adjust(*source, [](DICOM::AnonymizeSettings& settings) { settings.removePrivateGroups = true; });
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target("DICOMDIR.copy"))), DICOM::AnonymizeOK);

    Parsed copy = Parse(Target("DICOMDIR.copy"));
    EXPECT_FALSE(copy.Has(0x0003, 0x0010, 0));
    EXPECT_FALSE(copy.Has(0x0004, 0x0000, 0));
    const DirectoryLinks links = Links(*copy.dicom);
    ASSERT_EQ(links.records.size(), 3u);
    EXPECT_NE(links.records[0], at[0]);
    const std::int64_t first = links.records[0], second = links.records[1], third = links.records[2];
    EXPECT_EQ(links.offsets, (std::vector<std::int64_t>{first, second, second, third, 0, 0, 0, 0}));
    EXPECT_EQ(links.flags, (std::vector<std::int64_t>{0xFFFF, 0xFFFF, 0xFFFF}));
    EXPECT_EQ(copy.bytes.find("Doe"), std::string::npos);
}

TEST_F(Anonymizer, ABlankedSequenceKeepsItsSizeAsOneItemWithAPrivateBlockOfItsOwn) {
    // (0040,0275) of 300 bytes in all: header 12, item 8 + content.
    DicomBuilder inner;
    inner.Text(0x0010, 0x0010, "PN", std::string(272, 'X'));
    DicomBuilder d;
    d.Text(0x0008, 0x0016, "UI", kSopClass)
        .Header(0x0040, 0x0275, "SQ", 288)
        .Item(inner.bytes())
        .Text(0x0040, 0x0280, "ST", "after");
    auto source = Source(Part10(kExplicit, d.bytes()));
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0);

    Parsed copy = Parse(Target());
    const std::int32_t index = copy.dicom->GetHeaderNr(0x0040, 0x0275, 0);
    ASSERT_GE(index, 0);
    std::string expected = Text({0x40, 0x00, 0x75, 0x02, 'S', 'Q', 0, 0});
    expected += Text(Le32(288));
    expected += Text({0xFE, 0xFF, 0x00, 0xE0});
    expected += Text(Le32(280));
    // The private creator reserves (4001,10xx) for the filler element (4001,1001).
    expected += Text({0x01, 0x40, 0x10, 0x00, 'L', 'O'});
    expected += Text(Le16(14));
    expected += "ORVANE FILLER ";
    expected += Text({0x01, 0x40, 0x01, 0x10, 'L', 'T'});
    expected += Text(Le16(250));
    expected += std::string(250, '\0');
    std::string sequence =
        copy.Extent(index) + copy.Extent(index + 1) + copy.Extent(index + 2) + copy.Extent(index + 3);
    EXPECT_EQ(sequence, expected);
    EXPECT_EQ(copy.Value(0x0040, 0x0280, 0), "      ");
}

TEST_F(Anonymizer, LongFillersAreOBAndUndefinedLengthsBecomeDefined) {
    // A blanked sequence of undefined length holding 20,000 bytes: the filler is too long for LT.
    DicomBuilder d;
    d.Text(0x0008, 0x0016, "UI", kSopClass)
        .BeginSequence(0x0008, 0x1110)
        .BeginItem()
        .Element(0x0009, 0x1002, "OB", Bytes(20000, 0x77))
        .EndItem()
        .EndSequence()
        .Text(0x0020, 0x0010, "SH", "STUDY1");
    auto source = Source(Part10(kExplicit, d.bytes()));
    Parsed original = Parse(folder.path() + "/source.dcm");
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0);
    Parsed copy = Parse(Target());
    EXPECT_EQ(copy.bytes.size(), original.bytes.size() - original.Find(0x0008, 0x0016, 0)->tagOffset +
                                     copy.Find(0x0008, 0x0016, 0)->tagOffset);
    const DICOMTag* sequence = copy.Find(0x0008, 0x1110, 0);
    ASSERT_NE(sequence, nullptr);
    const std::uint32_t total = 12 + 8 + 12 + 20000 + 8 + 8;
    EXPECT_EQ(sequence->length, total - 12);
    const DICOMTag* filler = copy.Find(0x4001, 0x1001, 1);
    ASSERT_NE(filler, nullptr);
    EXPECT_EQ(filler->vr, VR::OB);
    EXPECT_EQ(filler->length, total - 12 - 8 - 22 - 12);
    EXPECT_EQ(copy.Value(0x4001, 0x1001, 1), std::string(filler->length, '\0'));
    EXPECT_EQ(copy.Value(0x4001, 0x0010, 1), "ORVANE FILLER ");
    EXPECT_EQ(copy.Value(0x0020, 0x0010, 0), "      ");
}

TEST_F(Anonymizer, ASequenceTooLongForAFillerIsNeverCopied) {
    // A blanked sequence whose content passes 4 GiB cannot become one filler item; its bytes, a name among
    // them, must not reach a copy either. The file is sparse, so that it takes almost no room.
    DicomBuilder head;
    head.Text(0x0008, 0x0016, "UI", kSopClass)
        .BeginSequence(0x0008, 0x1110)
        .BeginItem()
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .Header(0x0009, 0x1002, "OB", 0xFFFFFFF0u);
    DicomBuilder tail;
    tail.EndItem().EndSequence().Text(0x0020, 0x0010, "SH", "STUDY1");
    const Bytes start = Part10(kExplicit, head.bytes());
    const std::string path = folder.Write("large.dcm", start);
    {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(start.size()) + 0xFFFFFFF0LL);
        out.write(reinterpret_cast<const char*>(tail.bytes().data()),
                  static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(out.good()) << "no room for a sparse file of 4 GiB here";
    }
    DICOM source(&log);
    source.SetFileName(Wide(path));
    source.SetDictionary(dictionary);
    ASSERT_EQ(source.ParseHeader(true), 1);
    ASSERT_TRUE(source.IsParsedWhole()) << source.DescribeUnparsed();
    source.SetAnonymizeSettings(DICOM::OrvaneAnonymizeSettings());

    EXPECT_EQ(source.SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeCannotComplete);
    EXPECT_EQ(source.GetLastMessage(), u"the sequence (0008,1110) is too long to be replaced by a filler");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1)
        << "only the source is left in the folder";
}

TEST_F(Anonymizer, PatientIDIsReplacedAtTheTopLevelOnly) {
    DicomBuilder inner;
    inner.Text(0x0010, 0x0020, "LO", "OTHER1");
    DicomBuilder d;
    d.Text(0x0008, 0x0016, "UI", kSopClass)
        .Header(0x0008, 0x1120, "SQ", static_cast<std::uint32_t>(inner.size() + 8))
        .Item(inner.bytes())
        .Text(0x0010, 0x0020, "LO", "A-VERY-LONG-PATIENT-ID-123");
    auto source = Source(Part10(kExplicit, d.bytes()));
    Adjust(*source, [](DICOM::AnonymizeSettings& settings) { settings.patientIDText = u"ANON1"; });
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0);
    Parsed copy = Parse(Target());
    const DICOMTag* id = copy.Find(0x0010, 0x0020, 0);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->vr, VR::LO);
    EXPECT_EQ(copy.Value(0x0010, 0x0020, 0), "ANON1 ");
    EXPECT_EQ(source->GetAnonymizeSettings().patientIDText, u"ANON1 ");
}

TEST_F(Anonymizer, ReplacesUIDsThroughTheStoreWithOneReplacementPerOriginal) {
    TempFolder storeFolder;
    ReplaceUID store(Wide(storeFolder.path() + "/store.ini"));
    DicomBuilder inner;
    inner.Text(0x0008, 0x1150, "UI", kSopClass).Text(0x0008, 0x1155, "UI", "1.2.3.44\\1.2.3.45");
    DicomBuilder d;
    d.Text(0x0008, 0x0014, "UI", "1.2.3.44")
        .Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0008, 0x0018, "UI", kSopInstance)
        .Header(0x0008, 0x1115, "SQ", static_cast<std::uint32_t>(inner.size() + 8))
        .Item(inner.bytes())
        .Text(0x0020, 0x000D, "UI", "1.2.3.44");
    auto source = Source(Part10(kExplicit, d.bytes()));
    ReplaceUIDs(*source, store);
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0);

    Parsed copy = Parse(Target());
    const std::string replaced = copy.Value(0x0008, 0x0014, 0);
    ASSERT_EQ(replaced.size(), 8u);
    EXPECT_NE(replaced, "1.2.3.44");
    EXPECT_EQ(replaced[1], '.');
    EXPECT_EQ(replaced[3], '.');
    EXPECT_EQ(replaced[5], '.');
    EXPECT_EQ(copy.Value(0x0020, 0x000D, 0), replaced);
    EXPECT_EQ(copy.Value(0x0008, 0x1155, 1).substr(0, 9), replaced + "\\");
    EXPECT_EQ(copy.Value(0x0008, 0x0016, 0), std::string(kSopClass) + '\0');
    EXPECT_EQ(copy.Value(0x0008, 0x1150, 1), std::string(kSopClass) + '\0');
    // The meta group's instance UID and the data set's are replaced alike.
    const std::string instance = copy.Value(0x0008, 0x0018, 0);
    EXPECT_NE(instance, kSopInstance);
    EXPECT_EQ(copy.Value(0x0002, 0x0003, 0), instance);
    EXPECT_EQ(copy.Find(0x0008, 0x1115, 0)->length, inner.size() + 8);
}

// A blank before a UID (which some writers put, and readers strip) is padding: the UID is replaced as it
// reads, at every level and in the meta group, and three series so written stay three series.
TEST_F(Anonymizer, UIDsWithALeadingBlankAreReplacedAsTheyRead) {
    TempFolder storeFolder;
    ReplaceUID store(Wide(storeFolder.path() + "/store.ini"));
    std::set<std::string> series;
    for (const char* original : {"1.2.3.4.1", "1.2.3.4.2", "1.2.3.4.3"}) {
        SCOPED_TRACE(original);
        const std::string padded = std::string(" ") + original;
        DicomBuilder inner;
        inner.Text(0x0008, 0x1150, "UI", kSopClass).Text(0x0008, 0x1155, "UI", padded + "\\ 1.2.3.4.9");
        DicomBuilder d;
        d.Text(0x0008, 0x0016, "UI", kSopClass)
            .Text(0x0008, 0x0018, "UI", padded + ".7")
            .Header(0x0008, 0x1115, "SQ", static_cast<std::uint32_t>(inner.size() + 8))
            .Item(inner.bytes())
            .Text(0x0020, 0x000E, "UI", padded);
        DicomBuilder file(Encoding::ExplicitLittle);
        file.Preamble().Meta(kExplicit, padded + ".7", kSopClass).Raw(d.bytes());
        auto source = Source(file.bytes());
        ReplaceUIDs(*source, store);
        ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0) << TextToUtf8(source->GetLastMessage());

        Parsed copy = Parse(Target());
        const std::u16string replacement = store.Replace(Wide(original), 1);
        ASSERT_TRUE(IsValidUID(replacement)) << TextToUtf8(replacement);
        EXPECT_EQ(UIDWithoutPadding(copy.dicom->ValueW(0x0020, 0x000E)), replacement);
        series.insert(TextToUtf8(replacement));
        // Below the top level the replacements keep the value's size, padded with zero bytes.
        const std::string nested = copy.Value(0x0008, 0x1155, 1);
        EXPECT_EQ(copy.Find(0x0008, 0x1115, 0)->length, inner.size() + 8);
        EXPECT_EQ(nested.substr(0, replacement.size() + 1), TextToUtf8(replacement) + "\\") << nested;
        EXPECT_EQ(nested.find(' '), std::string::npos) << nested;
        const std::u16string instance = store.Replace(Wide(std::string(original) + ".7"), 1);
        EXPECT_EQ(UIDWithoutPadding(copy.dicom->ValueW(0x0008, 0x0018)), instance);
        EXPECT_EQ(UIDWithoutPadding(copy.dicom->ValueW(0x0002, 0x0003)), instance);
    }
    EXPECT_EQ(series.size(), 3u);
    // The store holds the UIDs as they read, without the blank.
    for (std::size_t i = 0; i < store.GetCount(); ++i) EXPECT_NE(store.GetOriginal(i)[0], u' ');
    EXPECT_EQ(store.GetCount(), 7u); // three series, three instances, and the second nested value once
}

// The Retain UIDs Option keeps every UID: of VR UI at every level (the blank list's and the profile's
// rows alike: an RT structure set's ROIs keep naming their frame of reference), and of another VR under a
// tag the dictionary knows as UI. A "UID" that is not one (a name put there) is blanked all the same.
TEST_F(Anonymizer, RetainedUIDsAreKeptAtEveryLevel) {
    DicomBuilder reference;
    reference.Text(0x0020, 0x0052, "UI", "1.2.3.52");
    DicomBuilder roi;
    roi.Text(0x3006, 0x0022, "IS", "1")
        .Text(0x3006, 0x0024, "UI", "1.2.3.52")
        .Text(0x3006, 0x0026, "LO", "DOE TUMOUR");
    DicomBuilder observation;
    observation.Text(0x0020, 0x0200, "LO", "1.2.3.200").Text(0x0040, 0xA124, "UI", "1.2.3.124");
    DicomBuilder named;
    named.Text(0x0040, 0xA124, "UI", "DOE^JOHN");
    DicomBuilder d;
    d.Text(0x0008, 0x0014, "UI", "1.2.3.14")
        .Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0008, 0x0018, "UI", kSopInstance)
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .Text(0x0020, 0x0052, "UI", "1.2.3.52")
        .Text(0x0020, 0x0200, "UI", "1.2.3.200")
        .Header(0x3006, 0x0010, "SQ", static_cast<std::uint32_t>(reference.size() + 8))
        .Item(reference.bytes())
        .Header(0x3006, 0x0020, "SQ", static_cast<std::uint32_t>(roi.size() + 8))
        .Item(roi.bytes())
        .Header(0x3006, 0x0080, "SQ", static_cast<std::uint32_t>(observation.size() + named.size() + 16))
        .Item(observation.bytes())
        .Item(named.bytes());
    auto source = Source(Part10(kExplicit, d.bytes()));
    Adjust(*source, [](DICOM::AnonymizeSettings& settings) {
        settings.basicProfile = true;
        settings.retainUIDs = true;
    });
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0) << TextToUtf8(source->GetLastMessage());

    Parsed copy = Parse(Target());
    EXPECT_EQ(copy.Value(0x0008, 0x0014, 0), "1.2.3.14");
    EXPECT_EQ(copy.Value(0x0008, 0x0018, 0), kSopInstance);
    EXPECT_EQ(copy.Value(0x0020, 0x0052, 0), "1.2.3.52");
    EXPECT_EQ(copy.Value(0x0020, 0x0200, 0), "1.2.3.200" + std::string(1, '\0'));
    EXPECT_EQ(copy.Value(0x0020, 0x0052, 1), "1.2.3.52");
    EXPECT_EQ(copy.Value(0x3006, 0x0024, 1), "1.2.3.52");
    EXPECT_EQ(copy.Value(0x0020, 0x0200, 1), "1.2.3.200 ");
    EXPECT_EQ(copy.Value(0x0040, 0xA124, 1), "1.2.3.124" + std::string(1, '\0'));
    EXPECT_EQ(copy.bytes.find("DOE"), std::string::npos);
    EXPECT_EQ(copy.bytes.find("Doe"), std::string::npos);
    EXPECT_NE(copy.bytes.find("11111111"), std::string::npos);
}

// Every UID in a copy is the store's replacement of its original: a stored replacement of another length
// is written anew at the top level, padded with zero bytes below it when shorter, and a longer one below
// the top level refuses the copy instead of putting a UID there that no store knows.
TEST_F(Anonymizer, AStoredReplacementOfAnotherLengthIsUsedAtEveryLevelOrTheCopyIsRefused) {
    struct Case {
        const char* replacement;
        bool copied;
    };
    for (const Case& c : {Case{"1.2.3.4.5.6.7.8.9", false}, Case{"2.25.9", true}}) {
        SCOPED_TRACE(c.replacement);
        TempFolder storeFolder;
        const std::string storeFile = storeFolder.path() + "/store.ini";
        std::ofstream(storeFile) << "<UID>\n  <UIDORIGINAL>1.2.3.44</UIDORIGINAL>\n  <UIDREPLACEMENT>"
                                 << c.replacement << "</UIDREPLACEMENT>\n</UID>\n";
        ReplaceUID store(Wide(storeFile));
        ASSERT_EQ(store.LoadReplacements(), 1);
        DicomBuilder inner;
        inner.Text(0x0008, 0x1155, "UI", "1.2.3.44");
        DicomBuilder d;
        d.Text(0x0008, 0x0014, "UI", "1.2.3.44")
            .Text(0x0008, 0x0016, "UI", kSopClass)
            .Header(0x0008, 0x1115, "SQ", static_cast<std::uint32_t>(inner.size() + 8))
            .Item(inner.bytes())
            .Text(0x0010, 0x0010, "PN", "Doe^John");
        auto source = Source(Part10(kExplicit, d.bytes()));
        ReplaceUIDs(*source, store);
        const int result = source->SaveFileAnonymous(Wide(Target()));
        if (!c.copied) {
            EXPECT_EQ(result, DICOM::AnonymizeUIDDoesNotFit);
            EXPECT_NE(source->GetLastMessage().find(u"1.2.3.44"), std::u16string::npos);
            EXPECT_FALSE(fs::exists(Target()));
            continue;
        }
        ASSERT_EQ(result, 0);
        Parsed copy = Parse(Target());
        EXPECT_EQ(copy.Value(0x0008, 0x0014, 0), c.replacement);
        EXPECT_EQ(copy.Value(0x0008, 0x1155, 1), std::string(c.replacement) + std::string(2, '\0'));
        EXPECT_EQ(copy.Find(0x0008, 0x1115, 0)->length, inner.size() + 8);
        EXPECT_EQ(copy.Value(0x0010, 0x0010, 0), "        ");
    }
}

// A copy takes its name only when the store holds every replacement in it: a store whose file another
// program replaced while it was in use keeps no new pair, and the copy is not written.
TEST_F(Anonymizer, ACopyWhoseReplacementsCannotBeStoredIsNotWritten) {
    TempFolder storeFolder;
    const std::string storeFile = storeFolder.path() + "/store.ini";
    ReplaceUID store(Wide(storeFile));
    ASSERT_EQ(store.OpenStore(), 1);
    std::ofstream(storeFolder.path() + "/other.ini") << "";
    ASSERT_EQ(std::rename((storeFolder.path() + "/other.ini").c_str(), storeFile.c_str()), 0);
    DicomBuilder d;
    d.Text(0x0008, 0x0016, "UI", kSopClass).Text(0x0008, 0x0018, "UI", kSopInstance);
    auto source = Source(Part10(kExplicit, d.bytes()));
    ReplaceUIDs(*source, store);
    EXPECT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeStoreFailed);
    EXPECT_NE(source->GetLastMessage().find(u"replaced by another"), std::u16string::npos);
    EXPECT_FALSE(fs::exists(Target()));
}

// A data set without meta group (a raw file, in any syntax) is copied as a Part 10 file: a new meta group
// names its SOP class and the syntax it was read in, and the data set follows as it would in any copy.
// Without a SOP class no meta group can be made: the file is refused, with the reason.
TEST_F(Anonymizer, RawDataSetsGetAMetaGroupInTheirCopy) {
    struct Case {
        Encoding encoding;
        const char* syntax;
    };
    const Case cases[] = {{Encoding::ImplicitLittle, kImplicit},
                          {Encoding::ExplicitLittle, kExplicit},
                          {Encoding::ExplicitBig, "1.2.840.10008.1.2.2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.syntax);
        DicomBuilder d(c.encoding);
        d.Element(0x0008, 0x0000, "UL", d.U32(0))
            .Text(0x0008, 0x0016, "UI", kSopClass)
            .Text(0x0010, 0x0010, "PN", "Doe^John")
            .Element(0x7FE0, 0x0010, "OW", Pixels());
        auto source = Source(d.bytes(), "raw.dcm");
        ASSERT_EQ(source->GetFileKind(), c.encoding == Encoding::ImplicitLittle ? 2 : 1);
        ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0);
        Parsed copy = Parse(Target());
        EXPECT_EQ(copy.bytes.substr(128, 4), "DICM");
        EXPECT_EQ(copy.Value(0x0002, 0x0010, 0), std::string(c.syntax) + std::string(1, '\0'));
        EXPECT_EQ(copy.Value(0x0002, 0x0002, 0), std::string(kSopClass) + std::string(1, '\0'));
        const DICOMTag* first = copy.Find(0x0008, 0x0016, 0);
        ASSERT_NE(first, nullptr);
        DicomBuilder expected(c.encoding);
        expected.Text(0x0008, 0x0016, "UI", kSopClass)
            .Text(0x0010, 0x0010, "PN", "        ")
            .Element(0x7FE0, 0x0010, "OW", Pixels());
        EXPECT_EQ(copy.bytes.substr(first->tagOffset), Text(expected.bytes()));
        fs::remove(Target());
    }

    DicomBuilder noClass(Encoding::ImplicitLittle);
    noClass.Text(0x0008, 0x0020, "DA", "20240101").Text(0x0010, 0x0010, "PN", "Doe^John");
    auto source = Source(noClass.bytes(), "no-class.dcm");
    ASSERT_EQ(source->GetFileKind(), 2);
    EXPECT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeNoMeta);
    EXPECT_EQ(source->GetLastMessage(), u"no SOP class UID");
    EXPECT_FALSE(fs::exists(Target()));
}

// A meta group that names the other VR form than the data set shows: the copy's new meta group names the
// syntax the data set was read in, so that the copy is labelled right.
TEST_F(Anonymizer, AMislabelledSourceGetsItsCopyLabelledRight) {
    DicomBuilder d(Encoding::ImplicitLittle);
    d.Text(0x0008, 0x0016, "UI", kSopClass).Text(0x0010, 0x0010, "PN", "Doe^John");
    auto source = Source(Part10(kExplicit, d.bytes()));
    ASSERT_EQ(source->GetSyntax(), ImplicitLittleEndian);
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0);
    Parsed copy = Parse(Target());
    EXPECT_EQ(copy.Value(0x0002, 0x0010, 0), std::string(kImplicit) + std::string(1, '\0'));
    EXPECT_EQ(copy.dicom->GetSyntaxNote(), "");
    EXPECT_EQ(copy.Value(0x0010, 0x0010, 0), "        ");
}

TEST_F(Anonymizer, ADeflatedSourceGivesAnExplicitCopyAndTheInflatedMetaNamesOrvane) {
    const Bytes dataSet = SampleDataSet(Encoding::ExplicitLittle);
    DicomBuilder file;
    file.Preamble().Meta(kDeflated, kSopInstance, kSopClass).Raw(Deflate(dataSet));
    auto source = Source(file.bytes(), "deflated.dcm");
    // The inflated copy the object reads carries Orvane's identity in its meta group.
    EXPECT_EQ(source->ValueW(0x0002, 0x0012), std::u16string(DICOM::OrvaneUIDRoot()));
    EXPECT_EQ(source->ValueW(0x0002, 0x0013), u"ORVANE_" ORVANE_TEST_VERSION);
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0);
    Parsed copy = Parse(Target());
    EXPECT_EQ(copy.Value(0x0002, 0x0010, 0), std::string(kExplicit) + '\0');
    EXPECT_EQ(copy.Value(0x0010, 0x0010, 0), "        ");
    EXPECT_EQ(copy.Value(0x7FE0, 0x0010, 0), Text(Pixels()));
}

TEST_F(Anonymizer, AMetaGroupWithoutTransferSyntaxGetsTheOneTheDataSetWasReadIn) {
    DicomBuilder meta;
    meta.Text(0x0002, 0x0002, "UI", kSopClass).Text(0x0002, 0x0003, "UI", kSopInstance);
    DicomBuilder file;
    file.Preamble().Raw(meta.bytes()).Text(0x0008, 0x0016, "UI", kSopClass).Text(0x0010, 0x0010, "PN", "Doe");
    auto source = Source(file.bytes());
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0);
    Parsed copy = Parse(Target());
    EXPECT_EQ(copy.Value(0x0002, 0x0010, 0), std::string(kExplicit) + '\0');
    EXPECT_EQ(copy.Value(0x0010, 0x0010, 0), "    ");
}

TEST_F(Anonymizer, ValuesWithoutABlankFormAreZeroed) {
    // A patient name with VR letters nobody knows.
    DicomBuilder d;
    d.Text(0x0008, 0x0016, "UI", kSopClass).Header(0x0010, 0x0010, "XX", 8).Raw("Doe^John");
    auto source = Source(Part10(kExplicit, d.bytes()));
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0);
    const std::string copy = ReadAll(Target());
    EXPECT_EQ(copy.find("Doe"), std::string::npos);
    EXPECT_EQ(copy.substr(copy.size() - 8), std::string(8, '\0'));
    EXPECT_NE(LogText().find("AnonymizeData, error [1]"), std::string::npos);
}

// Markers "MARK-NN" in blanked attributes at three levels, and one control in a kept attribute.
Bytes MarkedDataSet(Encoding encoding) {
    DicomBuilder deepest(encoding);
    deepest.Text(0x0008, 0x1155, "UI", "1.2.3.44").Text(0x0010, 0x1001, "PN", "MARK-01");
    DicomBuilder inner(encoding);
    inner.Text(0x0008, 0x1150, "UI", kSopClass)
        .Header(0x0008, 0x1140, "SQ", static_cast<std::uint32_t>(deepest.size() + 8))
        .Item(deepest.bytes())
        .Text(0x0010, 0x0010, "PN", "MARK-02");
    DicomBuilder d(encoding);
    d.Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0008, 0x0018, "UI", kSopInstance)
        .Text(0x0008, 0x0050, "SH", "MARK-03")
        .Text(0x0008, 0x0060, "CS", "CONTROL")
        .Text(0x0008, 0x0080, "LO", "MARK-04")
        .Header(0x0008, 0x1110, "SQ", static_cast<std::uint32_t>(inner.size() + 8))
        .Item(inner.bytes())
        .Text(0x0010, 0x0010, "PN", "MARK-05")
        .Text(0x0010, 0x0020, "LO", "MARK-06")
        .Text(0x0010, 0x1000, "LO", "MARK-07")
        .Text(0x0020, 0x000D, "UI", "1.2.3.4.5")
        .Element(0x7FE0, 0x0010, "OW", Pixels());
    return d.bytes();
}

// The markers in the copy that are not where the source, as parsed, keeps a value: a marker may only stay
// when a damaged tag made its element another, kept attribute. A value that runs past the next element or
// the end of the file keeps nothing.
std::vector<std::string> LeakedMarkers(const DICOM& source, const std::string& sourceBytes,
                                       const std::string& copy) {
    std::set<std::string> kept;
    for (std::int32_t i = 0; i < source.GetTagCount(); ++i) {
        const DICOMTag* record = source.GetHeader(i);
        const DICOMTag* next = source.GetHeader(i + 1);
        const std::uint64_t end = next != nullptr ? next->tagOffset : sourceBytes.size();
        if (record->vr == VR::SQ || record->altVR == VR::SQ || record->length == kUndefinedLength ||
            DICOM::IsBlankedTag(record->group, record->element) ||
            std::uint64_t{record->valueOffset} + record->length > end)
            continue;
        const std::string value = sourceBytes.substr(record->valueOffset, record->length);
        for (std::size_t at = value.find("MARK-"); at != std::string::npos; at = value.find("MARK-", at + 1))
            kept.insert(value.substr(at, 7));
    }
    std::vector<std::string> leaked;
    for (std::size_t at = copy.find("MARK-"); at != std::string::npos; at = copy.find("MARK-", at + 1))
        if (kept.count(copy.substr(at, 7)) == 0) leaked.push_back(copy.substr(at, 7));
    return leaked;
}

// What DCMTK's dcmdump finds wrong in files: its error lines ("E: ... reading file: NAME" names the file),
// and the exit status when it is not 0.
std::string DcmdumpErrors(const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    std::string command = "dcmdump";
    for (const std::string& path : paths) command += " '" + path + "'";
    int code = -1;
    std::istringstream output(RunCommand(command + " 2>&1 >/dev/null", &code));
    std::string errors;
    for (std::string line; std::getline(output, line);)
        if (line.rfind("E: ", 0) == 0) errors += line + "\n";
    if (code != 0) errors += "exit status " + std::to_string(code) + "\n";
    return errors;
}

// Whether the parse read the data set in another syntax than the one its meta group names.
bool ReadAgainstItsLabel(DICOM& dicom) {
    std::string named = TextToUtf8(dicom.ValueW(0x0002, 0x0010));
    while (!named.empty() && (named.back() == '\0' || named.back() == ' ')) named.pop_back();
    const char* read = dicom.GetSyntax() == ImplicitLittleEndian ? kImplicit
                       : dicom.GetSyntax() == ExplicitBigEndian  ? kBigEndian
                                                                 : kExplicit;
    return !dicom.GetSyntaxNote().empty() || named != read;
}

bool HaveDcmdump() {
    int code = -1;
    RunCommand("command -v dcmdump >/dev/null 2>&1", &code);
    return code == 0;
}

// The meta group is replaced in the copy and read in its own encoding, so it must stand whole at the start:
// an element of another group among its elements (which the copy would carry into an implicit data set in
// explicit VR), or a meta element inside the data set, makes the file unfit to copy.
TEST_F(Anonymizer, AMetaGroupNotWholeAtTheStartIsNotCopied) {
    DicomBuilder meta(Encoding::ExplicitLittle);
    meta.Element(0x0002, 0x0001, "OB", Bytes{0, 1})
        .Element(0x000A, 0x0001, "OB", Bytes{0, 1})
        .Text(0x0002, 0x0002, "UI", kSopClass)
        .Text(0x0002, 0x0003, "UI", kSopInstance)
        .Text(0x0002, 0x0010, "UI", kImplicit);
    DicomBuilder implicitDataSet(Encoding::ImplicitLittle);
    implicitDataSet.Text(0x0008, 0x0016, "UI", kSopClass).Text(0x0010, 0x0010, "PN", "Doe^John");
    DicomBuilder strayInMeta(Encoding::ExplicitLittle);
    strayInMeta.Preamble()
        .Element(0x0002, 0x0000, "UL",
                 DicomBuilder(Encoding::ExplicitLittle).U32(static_cast<std::uint32_t>(meta.size())))
        .Raw(meta.bytes())
        .Raw(implicitDataSet.bytes());
    DicomBuilder lateMeta(Encoding::ExplicitLittle);
    lateMeta.Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .Text(0x0002, 0x0010, "UI", kExplicit);
    // A meta group length that says more than its elements take: readers would read the data set's first
    // element as a meta element.
    Bytes longMeta = Part10(kBigEndian, implicitDataSet.bytes());
    longMeta[140] = static_cast<std::uint8_t>(longMeta[140] + 8);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"a meta group length that is wrong", longMeta, "the meta group's length (0002,0000) is "},
        {"an element of another group in the meta group", strayInMeta.bytes(),
         "element (0002,0002) follows element (000A,0001): the meta group is not whole at the start of the "
         "file"},
        {"a meta element in the data set", Part10(kExplicit, lateMeta.bytes()),
         "element (0002,0010) follows element (0008,0016)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = Source(c.bytes, "broken.dcm");
        EXPECT_TRUE(source->IsParsedWhole());
        EXPECT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeDamaged);
        EXPECT_EQ(TextToUtf8(source->GetLastMessage()).rfind(c.reason, 0), 0u)
            << TextToUtf8(source->GetLastMessage());
        EXPECT_FALSE(fs::exists(Target()));
    }
}

TEST_F(Anonymizer, DamagedFilesAreNeverCopied) {
    const Bytes intact = Part10(kExplicit, MarkedDataSet(Encoding::ExplicitLittle));
    const std::string text = Text(intact);
    const std::size_t pixels = text.rfind(std::string("\xE0\x7F\x10\x00OW", 6));
    const std::size_t nestedName = text.find("MARK-02") - 8;
    ASSERT_NE(pixels, std::string::npos);
    const auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        Bytes changed = intact;
        std::copy(bytes.begin(), bytes.end(), changed.begin() + static_cast<std::ptrdiff_t>(at));
        return changed;
    };
    const auto cut = [&](std::size_t size) { return Bytes(intact.begin(), intact.begin() + size); };

    // Encapsulated pixel data without its delimiter, and with one, followed by a trailing element.
    DicomBuilder open(Encoding::ExplicitLittle);
    open.Text(0x0010, 0x0010, "PN", "MARK-08")
        .BeginSequence(0x7FE0, 0x0010, "OB")
        .BeginItem()
        .Raw(Bytes(64, 0x22));
    DicomBuilder closed(Encoding::ExplicitLittle);
    closed.Text(0x0010, 0x0010, "PN", "MARK-09")
        .BeginSequence(0x7FE0, 0x0010, "OB")
        .Item(Bytes{})
        .Item(Bytes(64, 0x22))
        .EndSequence()
        .Text(0xFFFC, 0xFFFC, "OB", "MARK-10");

    struct Case {
        const char* name;
        Bytes bytes;
        bool fullScan;
        const char* reason;
    };
    const Case cases[] = {
        {"a length past the end", with(pixels + 8, {0x00, 0x20, 0x00, 0x00}), true,
         "the file is damaged: element (7FE0,0010) at offset"},
        {"a bad VR in a sequence", with(nestedName + 4, {'?', '?'}), true,
         "the file is damaged: element (0010,0010) at offset"},
        {"cut at 50 %", cut(intact.size() / 2), true, "the file is damaged: element (7FE0,0010)"},
        {"cut at 90 %", cut(intact.size() * 9 / 10), true, "the file is damaged: element (7FE0,0010)"},
        {"cut inside a header", cut(pixels + 6), true, "the file is damaged: the file ends inside element"},
        {"garbage appended", Concat({intact, TextBytes("Doe^Garbage^MARK-11")}), true,
         "the file is damaged:"},
        {"two bytes appended", Concat({intact, Bytes{0, 0}}), true,
         "the file is damaged: the file ends inside an element header"},
        {"pixel data without end", Part10(kExplicit, open.bytes()), true,
         "the file is damaged: the file ends inside element (7FE0,0010)"},
        {"a parse that stopped at the pixel data", Part10(kExplicit, closed.bytes()), false,
         "the file was not read to its end: its elements end at offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DICOM dicom(&log);
        dicom.SetFileName(Wide(folder.Write("damaged.dcm", c.bytes)));
        dicom.SetDictionary(dictionary);
        dicom.ParseHeader(c.fullScan);
        dicom.SetAnonymizeSettings(DICOM::OrvaneAnonymizeSettings());
        EXPECT_FALSE(dicom.IsParsedWhole());
        EXPECT_EQ(dicom.SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeDamaged);
        EXPECT_EQ(TextToUtf8(dicom.GetLastMessage()).rfind(c.reason, 0), 0u)
            << TextToUtf8(dicom.GetLastMessage());
        EXPECT_FALSE(fs::exists(Target()));
    }
    EXPECT_EQ(FilesBesides({"damaged.dcm"}), 0);
    EXPECT_NE(LogText().find("SaveFileAnonymous, the file is damaged: element (7FE0,0010)"),
              std::string::npos);

    // The intact file, and the same with the full scan of closed pixel data, are copied.
    for (const Bytes& whole : {intact, Part10("1.2.840.10008.1.2.4.50", closed.bytes())}) {
        auto source = Source(whole);
        EXPECT_TRUE(source->IsParsedWhole());
        ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeOK);
        const std::string copy = ReadAll(Target());
        EXPECT_EQ(copy.find("MARK-"), std::string::npos);
        EXPECT_EQ(whole == intact, copy.find("CONTROL") != std::string::npos);
    }
}

// A value whose length runs past the end of its defined-length item (or sequence) would take the elements
// after it as its own: a kept element would carry the patient's name out unread. Such a file is damaged,
// nested as deep as it may be, in every encoding.
TEST_F(Anonymizer, ValuesRunningPastTheirItemAreNotCopied) {
    for (const EncodingCase& e : {EncodingCase{Encoding::ExplicitLittle, kExplicit},
                                  EncodingCase{Encoding::ImplicitLittle, kImplicit},
                                  EncodingCase{Encoding::ExplicitBig, kBigEndian}}) {
        DicomBuilder names(e.encoding);
        names.Text(0x0010, 0x0010, "PN", "MARK-21").Text(0x0010, 0x0020, "LO", "MARK-22");
        // A Manufacturer whose length takes in the names that follow the sequence.
        const auto swallowing = [&](std::size_t extra) {
            DicomBuilder b(e.encoding);
            b.Header(0x0008, 0x0070, "LO", static_cast<std::uint32_t>(4 + extra)).Raw("ACME");
            return b.bytes();
        };
        const auto sequence = [&](std::uint16_t element, const Bytes& content) {
            DicomBuilder b(e.encoding);
            b.Header(0x0008, element, "SQ", static_cast<std::uint32_t>(content.size())).Raw(content);
            return b.bytes();
        };
        const auto file = [&](const Bytes& middle) {
            DicomBuilder d(e.encoding);
            d.Text(0x0008, 0x0016, "UI", kSopClass).Text(0x0008, 0x0018, "UI", kSopInstance).Raw(middle);
            return Part10(e.syntax, Concat({d.bytes(), names.bytes()}));
        };
        const std::size_t all = names.size();
        // An item of undefined length (no delimiter: the sequence's length ends it).
        DicomBuilder openItem(e.encoding);
        openItem.BeginItem().Raw(swallowing(all));
        // An item longer than its sequence: the sequence ends inside the Manufacturer's value.
        const Bytes longItem = ItemOf(e.encoding, swallowing(0));
        DicomBuilder shortSequence(e.encoding);
        shortSequence.Header(0x0008, 0x1250, "SQ", static_cast<std::uint32_t>(longItem.size() - 4))
            .Raw(longItem);
        struct Case {
            const char* name;
            Bytes bytes;
            const char* reason;
        };
        const Case cases[] = {
            {"past its item", file(sequence(0x1250, ItemOf(e.encoding, swallowing(all)))),
             "the file is damaged: element (0008,0070) at offset"},
            {"past an item in a sequence in an item",
             file(
                 sequence(0x1250, ItemOf(e.encoding, sequence(0x1140, ItemOf(e.encoding, swallowing(all)))))),
             "the file is damaged: element (0008,0070) at offset"},
            {"past its sequence", file(sequence(0x1250, openItem.bytes())),
             "the file is damaged: element (0008,0070) at offset"},
            {"an item past its sequence", file(shortSequence.bytes()),
             "the file is damaged: element (FFFE,E000) at offset"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + e.syntax);
            auto source = Source(c.bytes, "past.dcm");
            EXPECT_FALSE(source->IsParsedWhole());
            EXPECT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeDamaged);
            EXPECT_EQ(TextToUtf8(source->GetLastMessage()).rfind(c.reason, 0), 0u)
                << TextToUtf8(source->GetLastMessage());
            EXPECT_FALSE(fs::exists(Target()));
        }
        // The same element within its item is copied, and the names are blanked.
        auto sound = Source(file(sequence(0x1250, ItemOf(e.encoding, swallowing(0)))));
        ASSERT_EQ(sound->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeOK);
        const std::string copy = ReadAll(Target());
        EXPECT_NE(copy.find("ACME"), std::string::npos);
        EXPECT_EQ(copy.find("MARK-"), std::string::npos);
        fs::remove(Target());
    }
}

// The bytes of a top-level element, from its tag to the next top-level element.
std::uint64_t TopLevelSpan(const DICOM& dicom, std::uint16_t group, std::uint16_t element) {
    const DICOMTag* record = dicom.GetHeader(group, element, 0);
    if (record == nullptr) return 0;
    for (std::int32_t i = 0; i < dicom.GetTagCount(); ++i) {
        const DICOMTag* next = dicom.GetHeader(i);
        if (next->level == 0 && next->tagOffset > record->tagOffset)
            return next->tagOffset - record->tagOffset;
    }
    return 0;
}

// A sequence stored under a VR that is none ("DQ") or another (OB, UT) in explicit VR is read as the sequence
// the dictionary knows: its items are walked and blanked (or the sequence replaced), never copied as bytes.
// An element whose VR is none and whose tag the dictionary does not know cannot be read: refused.
TEST_F(Anonymizer, SequencesUnderAnotherVRAreWalkedAndBlanked) {
    for (const EncodingCase& e : {EncodingCase{Encoding::ExplicitLittle, kExplicit},
                                  EncodingCase{Encoding::ExplicitBig, kBigEndian}}) {
        DicomBuilder content(e.encoding);
        content.Text(0x0010, 0x0010, "PN", "MARK-31").Text(0x0010, 0x0020, "LO", "MARK-32");
        // The same items without VRs (implicit VR little endian, as a UN value holds them).
        DicomBuilder implicitContent(Encoding::ImplicitLittle);
        implicitContent.Text(0x0010, 0x0010, "PN", "MARK-31").Text(0x0010, 0x0020, "LO", "MARK-32");
        const Bytes items =
            Concat({ItemOf(e.encoding, content.bytes()), ItemOf(e.encoding, content.bytes())});
        const Bytes implicitItems = ItemOf(Encoding::ImplicitLittle, implicitContent.bytes());
        const auto file = [&](const Bytes& middle) {
            DicomBuilder d(e.encoding);
            d.Text(0x0008, 0x0016, "UI", kSopClass).Text(0x0008, 0x0018, "UI", kSopInstance).Raw(middle);
            d.Text(0x0010, 0x0010, "PN", "MARK-35");
            return Part10(e.syntax, d.bytes());
        };
        const auto element = [&](std::uint16_t group, std::uint16_t number, const char* vr,
                                 const Bytes& value) {
            DicomBuilder b(e.encoding);
            b.Header(group, number, vr, static_cast<std::uint32_t>(value.size())).Raw(value);
            return b.bytes();
        };
        const auto undefined = [&](std::uint16_t group, std::uint16_t number, const char* vr) {
            DicomBuilder b(e.encoding);
            b.BeginSequence(group, number, vr).Raw(items).EndSequence();
            return b.bytes();
        };
        for (const auto& [group, number] :
             {std::pair<std::uint16_t, std::uint16_t>{0x5200, 0x9230}, {0x0008, 0x1110}, {0x0040, 0xA730}}) {
            const bool blanked = DICOM::IsBlankedTag(group, number);
            struct Case {
                std::string name;
                Bytes bytes;
            };
            std::vector<Case> cases;
            for (const char* vr : {"DQ", "OB", "UT", "LO"})
                cases.push_back({std::string(vr), file(element(group, number, vr, items))});
            cases.push_back({"DQ of undefined length", file(undefined(group, number, "DQ"))});
            cases.push_back({"OB of undefined length", file(undefined(group, number, "OB"))});
            cases.push_back(
                {"OB in an item", file(element(0x0008, 0x1250, "SQ",
                                               ItemOf(e.encoding, element(group, number, "OB", items))))});
            if (e.encoding == Encoding::ExplicitLittle)
                cases.push_back(
                    {"OB holding items without VRs", file(element(group, number, "OB", implicitItems))});
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name + " " + FormatNarrow("(%04X,%04X)", group, number) + " in " + e.syntax);
                auto source = Source(c.bytes);
                EXPECT_TRUE(source->IsParsedWhole());
                ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeOK)
                    << TextToUtf8(source->GetLastMessage());
                Parsed copy = Parse(Target());
                EXPECT_EQ(copy.bytes.find("MARK-"), std::string::npos);
                // It kept its size; its items were walked: the names in them are there, blanked, unless a
                // filler replaced them.
                const bool nested = c.name == "OB in an item";
                const std::uint16_t outerGroup = nested ? 0x0008 : group, outer = nested ? 0x1250 : number;
                EXPECT_EQ(TopLevelSpan(*copy.dicom, outerGroup, outer),
                          TopLevelSpan(*source, outerGroup, outer));
                const std::int32_t level = nested ? 2 : 1;
                EXPECT_EQ(copy.Has(0x0010, 0x0010, level), !blanked);
                fs::remove(Target());
            }
        }
        // VR letters that are none, under a tag no dictionary knows, and VR bytes that tell no length form:
        // the value cannot be read, so no copy.
        DicomBuilder privateElement(e.encoding);
        privateElement.Text(0x0009, 0x0010, "LO", "ACME").Header(0x0009, 0x1001, "DQ", 8).Raw("MARK-33 ");
        DicomBuilder noLetters(e.encoding);
        noLetters.Header(0x0008, 0x0070, std::string_view("\x96Q", 2), 8).Raw("MARK-34 ");
        for (const auto& [unreadable, reason] :
             {std::pair{privateElement.bytes(), "the file is damaged: element (0009,1001)"},
              std::pair{noLetters.bytes(), "the file is damaged: element (0008,0070)"}}) {
            auto source = Source(file(unreadable));
            EXPECT_FALSE(source->IsParsedWhole());
            EXPECT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeDamaged);
            EXPECT_EQ(TextToUtf8(source->GetLastMessage()).rfind(reason, 0), 0u)
                << TextToUtf8(source->GetLastMessage());
            EXPECT_FALSE(fs::exists(Target()));
        }
    }
}

// With a store, every UID but those the standard defines is replaced: also one under the standard's root
// that its registry does not know, and one whose VR letters name no VR.
TEST_F(Anonymizer, UIDsTheStandardDoesNotDefineAreReplaced) {
    constexpr const char* kUnderRoot = "1.2.840.10008.5.1.4.1.1.7.19610203";
    constexpr const char* kNested = "1.2.840.10008.999.1234567";
    constexpr const char* kUnlabelled = "1.2.3.4.5.6.7.8";
    DicomBuilder inner;
    inner.Text(0x0008, 0x1150, "UI", kSopClass).Text(0x0008, 0x1155, "UI", kNested);
    DicomBuilder d;
    d.Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0008, 0x0018, "UI", kSopInstance)
        .Header(0x0008, 0x1115, "SQ", static_cast<std::uint32_t>(inner.size() + 8))
        .Item(inner.bytes())
        .Text(0x0020, 0x000D, "UI", kUnderRoot)
        .Header(0x0020, 0x000E, "XX", 16)
        .Raw(kUnlabelled)
        .Raw(Bytes{0});
    auto source = Source(Part10(kExplicit, d.bytes()));
    TempFolder storeFolder;
    ReplaceUID store(Wide(storeFolder.path() + "/store.ini"));
    ReplaceUIDs(*source, store);
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeOK);
    Parsed copy = Parse(Target());
    EXPECT_EQ(copy.Value(0x0008, 0x0016, 0), std::string(kSopClass) + '\0');
    EXPECT_EQ(copy.Value(0x0008, 0x1150, 1), std::string(kSopClass) + '\0');
    for (const char* uid : {kUnderRoot, kNested, kUnlabelled})
        EXPECT_EQ(copy.bytes.find(uid), std::string::npos) << uid;
    EXPECT_EQ(copy.Value(0x0020, 0x000D, 0), TextToUtf8(store.Replace(Wide(kUnderRoot), 1)));
    EXPECT_EQ(copy.Value(0x0008, 0x1155, 1).substr(0, 25), TextToUtf8(store.Replace(Wide(kNested), 1)));
    store.SetMessageLines(nullptr);
}

// A group length inside an item is written with the size of its group, which the copy keeps, whatever the
// source said; one that is not a single 32-bit number is zeroed. Its bytes never reach the copy.
TEST_F(Anonymizer, GroupLengthsInItemsTellTheSizeOfTheirGroup) {
    for (const EncodingCase& e : {EncodingCase{Encoding::ExplicitLittle, kExplicit},
                                  EncodingCase{Encoding::ImplicitLittle, kImplicit},
                                  EncodingCase{Encoding::ExplicitBig, kBigEndian}}) {
        SCOPED_TRACE(e.syntax);
        DicomBuilder group10(e.encoding);
        group10.Text(0x0010, 0x0010, "PN", "MARK-41").Text(0x0010, 0x0020, "LO", "MARK-42");
        DicomBuilder inner(e.encoding);
        inner.Element(0x0010, 0x0000, "UL", TextBytes("Doe^"))
            .Raw(group10.bytes())
            .Element(0x0018, 0x0000, "UL", TextBytes("MARK-43 ABCD"))
            .Text(0x0018, 0x0015, "CS", "HEAD");
        const Bytes item = ItemOf(e.encoding, inner.bytes());
        DicomBuilder d(e.encoding);
        d.Text(0x0008, 0x0016, "UI", kSopClass)
            .Text(0x0008, 0x0018, "UI", kSopInstance)
            .Header(0x0008, 0x1250, "SQ", static_cast<std::uint32_t>(item.size()))
            .Raw(item);
        auto source = Source(Part10(e.syntax, d.bytes()));
        ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeOK);
        Parsed copy = Parse(Target());
        EXPECT_EQ(copy.bytes.find("Doe^"), std::string::npos);
        EXPECT_EQ(copy.bytes.find("MARK-"), std::string::npos);
        EXPECT_EQ(copy.Value(0x0010, 0x0000, 1),
                  Text(DicomBuilder(e.encoding).U32(static_cast<std::uint32_t>(group10.size()))));
        EXPECT_EQ(copy.Value(0x0018, 0x0000, 1), std::string(12, '\0'));
        EXPECT_EQ(copy.Value(0x0018, 0x0015, 1), "HEAD");
        EXPECT_EQ(copy.Find(0x0008, 0x1250, 0)->length, item.size());
    }
}

// Random damage of one to four bytes, cuts at every tenth and garbage: each copy is refused, or carries
// no marker that the source's elements, as read, do not keep. A file that DCMTK's dcmdump finds damaged is
// never copied, and every copy reads cleanly in dcmdump.
TEST_F(Anonymizer, MutantsAreRefusedOrCopiedWithoutTheirMarkers) {
    const bool dcmdump = HaveDcmdump();
    std::mt19937 random(22);
    for (const Encoding encoding :
         {Encoding::ExplicitLittle, Encoding::ImplicitLittle, Encoding::ExplicitBig}) {
        const char* syntax = encoding == Encoding::ExplicitLittle   ? kExplicit
                             : encoding == Encoding::ImplicitLittle ? kImplicit
                                                                    : kBigEndian;
        const Bytes intact = Part10(syntax, MarkedDataSet(encoding));
        // The damage goes to the meta group and the data set up to the pixel values, where the structure is.
        const std::size_t structure = intact.size() - Pixels().size() - 132;
        std::vector<Bytes> mutants;
        for (int i = 0; i < 100; ++i) {
            Bytes mutant = intact;
            const int count = 1 + static_cast<int>(random() % 4);
            for (int k = 0; k < count; ++k)
                mutant[132 + random() % structure] = static_cast<std::uint8_t>(random());
            mutants.push_back(mutant);
        }
        for (int tenth = 1; tenth < 10; ++tenth)
            mutants.emplace_back(intact.begin(),
                                 intact.begin() + static_cast<std::ptrdiff_t>(intact.size() * tenth / 10));
        mutants.push_back(Concat({intact, TextBytes("MARK-12 and more garbage")}));
        int copied = 0, refused = 0;
        std::vector<std::string> sources, copies;
        for (std::size_t i = 0; i < mutants.size(); ++i) {
            SCOPED_TRACE("mutant " + std::to_string(i) + " of " + syntax);
            DICOM dicom(&log);
            const std::string path = folder.Write("mutant.dcm", mutants[i]);
            dicom.SetFileName(Wide(path));
            dicom.SetDictionary(dictionary);
            dicom.ParseHeader(true);
            dicom.SetAnonymizeSettings(DICOM::OrvaneAnonymizeSettings());
            const int result = dicom.SaveFileAnonymous(Wide(Target()));
            if (result != DICOM::AnonymizeOK) {
                ++refused;
                EXPECT_FALSE(fs::exists(Target()));
                continue;
            }
            ++copied;
            EXPECT_EQ(LeakedMarkers(dicom, ReadAll(path), ReadAll(Target())), std::vector<std::string>{});
            // dcmdump reads them all at the end, in one run. A data set whose bytes belie the syntax its
            // meta names is read by its bytes, where dcmdump goes by the name: only its copy, whose meta
            // names the syntax it is in, is for dcmdump to read.
            const std::string name = "-" + std::to_string(i) + "-" + syntax + ".dcm";
            fs::rename(Target(), folder.path() + "/copy" + name);
            copies.push_back(folder.path() + "/copy" + name);
            if (!ReadAgainstItsLabel(dicom)) {
                fs::rename(path, folder.path() + "/copied" + name);
                sources.push_back(folder.path() + "/copied" + name);
            }
        }
        if (dcmdump) {
            EXPECT_EQ(DcmdumpErrors(sources), "") << "copies were made of files dcmdump finds damaged";
            EXPECT_EQ(DcmdumpErrors(copies), "") << "dcmdump finds copies damaged";
        }
        for (const auto* files : {&sources, &copies})
            for (const std::string& file : *files) fs::remove(file);
        // Both kinds occur: the test sees damage refused and harmless changes copied.
        EXPECT_GT(copied, 10);
        EXPECT_GT(refused, 10);
    }
}

TEST_F(Anonymizer, PreconditionsGiveTheirCodesAndMessages) {
    auto source = Source(Part10(kExplicit, SampleDataSet(Encoding::ExplicitLittle)));
    EXPECT_EQ(source->SaveFileAnonymous(u""), 1);
    EXPECT_EQ(source->GetLastMessage(), u"saveFilename is empty");
    struct Case {
        std::u16string DICOM::AnonymizeSettings::*setting;
        int code;
        const char16_t* message;
    };
    for (const Case& c :
         {Case{&DICOM::AnonymizeSettings::implementationClassUID, 7, u"Implementation Class UID is empty"},
          Case{&DICOM::AnonymizeSettings::implementationName, 8, u"Implementation Name is empty"},
          Case{&DICOM::AnonymizeSettings::buildString, 9, u"build string is empty"}}) {
        auto dicom = Source(Part10(kExplicit, SampleDataSet(Encoding::ExplicitLittle)));
        Adjust(*dicom, [&](DICOM::AnonymizeSettings& settings) { settings.*c.setting = u""; });
        EXPECT_EQ(dicom->SaveFileAnonymous(Wide(Target())), c.code);
        EXPECT_EQ(dicom->GetLastMessage(), c.message);
    }
    DICOM empty(&log);
    Adjust(empty, [](DICOM::AnonymizeSettings& settings) { settings.implementationClassUID = u"1.2"; });
    EXPECT_EQ(empty.SaveFileAnonymous(Wide(Target())), 2);
    EXPECT_EQ(empty.GetLastMessage(), u"currentFilename is empty");
    EXPECT_FALSE(fs::exists(Target()));
    EXPECT_NE(LogText().find("SaveFileAnonymous, build string is empty"), std::string::npos);

    // A Part 10 file whose SOP class is nowhere: the meta cannot be made.
    DicomBuilder meta;
    meta.Text(0x0002, 0x0003, "UI", kSopInstance).Text(0x0002, 0x0010, "UI", kExplicit);
    DicomBuilder file;
    file.Preamble().Raw(meta.bytes()).Text(0x0010, 0x0010, "PN", "Doe");
    auto noClass = Source(file.bytes(), "noclass.dcm");
    EXPECT_EQ(noClass->SaveFileAnonymous(Wide(Target())), 12);
    EXPECT_EQ(noClass->GetLastMessage(), u"no SOP class UID");
    EXPECT_EQ(FilesBesides({"source.dcm", "noclass.dcm"}), 0);
}

TEST_F(Anonymizer, CancellationLeavesNoFile) {
    auto source = Source(Part10(kExplicit, SampleDataSet(Encoding::ExplicitLittle)));
    std::atomic<int> cancel{1};
    std::int64_t progress = -1;
    EXPECT_EQ(source->SaveFileAnonymous(Wide(Target()), &cancel, &progress), 20);
    EXPECT_EQ(source->GetLastMessage(), u"user cancellation");
    EXPECT_FALSE(fs::exists(Target()));
    EXPECT_EQ(FilesBesides({"source.dcm"}), 0);

    cancel = 0;
    EXPECT_EQ(source->SaveFileAnonymous(Wide(Target()), &cancel, &progress), 0);
    EXPECT_EQ(progress, static_cast<std::int64_t>(fs::file_size(Target())));
}

TEST_F(Anonymizer, FailuresLeaveNoFileAndAreNotSuccess) {
    const Bytes bytes = Part10(kExplicit, SampleDataSet(Encoding::ExplicitLittle));
    {
        // The source shrank after it was parsed: a short read.
        auto source = Source(bytes);
        fs::resize_file(folder.path() + "/source.dcm", bytes.size() - 100);
        EXPECT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeReadError);
        EXPECT_EQ(source->GetLastMessage(), Wide("cannot read file '" + folder.path() + "/source.dcm'"));
        EXPECT_FALSE(fs::exists(Target()));
    }
    {
        // A missing folder.
        auto source = Source(bytes);
        const std::string target = folder.path() + "/missing/copy.dcm";
        EXPECT_EQ(source->SaveFileAnonymous(Wide(target)), DICOM::AnonymizeCannotCreate);
        EXPECT_EQ(source->GetLastMessage(), Wide("cannot create file '" + target + "'"));
    }
    {
        // The source itself as the target, also through the inflated copy's original.
        auto source = Source(bytes);
        EXPECT_EQ(source->SaveFileAnonymous(Wide(folder.path() + "/source.dcm")),
                  DICOM::AnonymizeTargetIsSource);
        EXPECT_EQ(ReadAll(folder.path() + "/source.dcm"), Text(bytes));
    }
    {
        // A write that fails midway (the file size limit): no file, and the code says so.
        auto source = Source(bytes);
        const FileSizeLimit limit(1000);
        EXPECT_EQ(source->SaveFileAnonymous(Wide(Target())), DICOM::AnonymizeWriteError);
        EXPECT_EQ(source->GetLastMessage(), Wide("cannot write file '" + Target() + "'"));
    }
    EXPECT_EQ(FilesBesides({"source.dcm"}), 0);
}

TEST_F(Anonymizer, TheCopyIsPrivateAndReplacesALinkInsteadOfFollowingIt) {
    auto source = Source(Part10(kExplicit, SampleDataSet(Encoding::ExplicitLittle)));
    const std::string victim = folder.path() + "/victim.txt";
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, Target());
    ASSERT_EQ(source->SaveFileAnonymous(Wide(Target())), 0);
    EXPECT_EQ(ReadAll(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(Target()));
    struct stat info {};
    ASSERT_EQ(::stat(Target().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Anonymizer, BlankingByVR) {
    struct Case {
        const char* vr;
        std::string value, expected;
        int continued;
    };
    const Case cases[] = {
        {"AE", "HOST1 ", "000000", 0},
        {"CS", "ABC ", "    ", 0},
        {"DS", "-1.5e3", "-0.0e0", 0},
        // Letters a number, age, date or time cannot hold are blanked too: a name in a damaged file.
        {"TM", "Doe^John", "00000000", 0},
        {"AS", "045Y", "000Y", 0},
        {"IS", "12\\Smith", "00\\00000", 0},
        {"DT", "20240131+0100Jane", "19700101+00000000", 0},
        {"DA", "2024", "0000", 0},
        {"DT", "20240131101010.5", "19700101000000.0", 0},
        {"DT", "2024", "0000", 1},
        {"UI", "1.2.3.44", "1.1.1.11", 0},
        {"PN", "Doe^John", "        ", 0},
        {"UT", "abc", "   ", 1},
        {"AT", "ab", "\1\1", 0},
        {"FD", "abcdefgh", std::string(8, '\0'), 0},
    };
    DICOM dicom(&log);
    for (const Case& c : cases) {
        DICOMTag record{};
        record.vr = VRCode(c.vr[0], c.vr[1]);
        record.tagOffset = 100;
        record.valueOffset = c.continued ? 100 : 108;
        record.length = static_cast<std::uint32_t>(c.value.size());
        std::string block = (c.continued ? "" : "HEADER..") + c.value;
        EXPECT_EQ(dicom.AnonymizeData(&record, reinterpret_cast<std::uint8_t*>(block.data()), record.length,
                                      c.continued),
                  1)
            << c.vr;
        EXPECT_EQ(block.substr(c.continued ? 0 : 8), c.expected) << c.vr;
    }
    DICOMTag sequence{};
    sequence.vr = VR::SQ;
    std::uint8_t bytes[8] = {};
    EXPECT_EQ(dicom.AnonymizeData(&sequence, bytes, 0, 0), 0);
    EXPECT_EQ(dicom.AnonymizeData(nullptr, bytes, 0, 0), 0);
    // The library's list is the list of tests/data/blanked-tags.txt, no more, no less.
    const auto tags = BlankListRows();
    EXPECT_EQ(DICOM::BlankedTagCount(), tags.size());
    for (const auto& [group, element] : tags)
        EXPECT_TRUE(DICOM::IsBlankedTag(group, element)) << std::hex << group << "," << element;
    EXPECT_FALSE(DICOM::IsBlankedTag(0x0020, 0x000D));
}

} // namespace
