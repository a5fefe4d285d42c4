// Copies as valid as their sources under the profile: the table's forms at the top level (X left out, Z
// empty, D a dummy text), the mark with the source's methods and the code sequence, files with burned-in
// text refused unless allowed, and no copy whose transfer syntax cannot describe its pixel data.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr const char* kExplicit = "1.2.840.10008.1.2.1";
constexpr const char* kJpegBaseline = "1.2.840.10008.1.2.4.50";
constexpr const char* kSopClass = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kSopInstance = "1.2.3.4.5";
constexpr std::uint32_t kNone = 0xFFFFFFFF;

class AnonymizerValidity : public ::testing::Test {
  protected:
    void SetUp() override {
        dictionary = GetDICOMDictionary();
        if (dictionary == nullptr)
            dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
        ASSERT_NE(dictionary, nullptr);
    }

    static Bytes Part10(const char* syntax, const Bytes& dataSet) {
        DicomBuilder file(Encoding::ExplicitLittle);
        file.Preamble().Meta(syntax, kSopInstance, kSopClass).Raw(dataSet);
        return file.bytes();
    }

    std::unique_ptr<DICOM> Parse(const std::string& path) {
        auto dicom = std::make_unique<DICOM>();
        dicom->SetFileName(TextFromUtf8(path));
        dicom->SetDictionary(dictionary);
        EXPECT_EQ(dicom->ParseHeader(true), 1) << path;
        return dicom;
    }

    // Copies bytes under the profile; the result code.
    int Copy(const Bytes& bytes, bool allowBurnedIn = false, bool profile = true) {
        const std::string source = folder.Write("source.dcm", bytes);
        auto dicom = Parse(source);
        DICOM::AnonymizeSettings settings = DICOM::OrvaneAnonymizeSettings();
        settings.basicProfile = profile;
        settings.retainUIDs = profile;
        settings.allowBurnedIn = allowBurnedIn;
        dicom->SetAnonymizeSettings(settings);
        std::filesystem::remove(Target());
        const int result = dicom->SaveFileAnonymous(TextFromUtf8(Target()));
        message = TextToUtf8(dicom->GetLastMessage());
        return result;
    }

    std::string Target() const { return folder.path() + "/copy.dcm"; }

    DICOMDataDictionary* dictionary = nullptr;
    TempFolder folder;
    std::string message;
};

// The top-level forms by the table's action, and their same-size forms inside a sequence.
TEST_F(AnonymizerValidity, TheProfilesFormsKeepEachAttributeValid) {
    struct Case {
        std::uint16_t group, element;
        const char* vr;
        const char* value;
        bool present;         // at the top level
        const char* topLevel; // its value there
        const char* nested;   // its value inside a kept sequence's item
    };
    const Case cases[] = {
        {0x0010, 0x0040, "CS", "F ", true, "", "  "},                           // Z: Patient's Sex
        {0x0010, 0x0010, "PN", "Doe^John", true, "", "        "},               // Z: Patient's Name
        {0x0008, 0x0020, "DA", "20240131", true, "", "19700101"},               // Z: Study Date
        {0x300A, 0x0002, "SH", "PLAN-DOE", true, "ANONYMIZED", "ANONYMIZ"},     // D: RT Plan Label
        {0x0008, 0x0012, "DA", "20240131", true, "19700101", "19700101"},       // X/D: a date is its dummy
        {0x0010, 0x21A0, "CS", "YES ", false, "", "    "},                      // X: Smoking Status
        {0x0008, 0x1010, "SH", "DOESTATION", true, "ANONYMIZED", "ANONYMIZED"}, // X/Z/D: Station Name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        DicomBuilder item;
        item.Text(c.group, c.element, c.vr, c.value);
        DicomBuilder d;
        d.Text(0x0008, 0x0016, "UI", kSopClass).Text(0x0008, 0x0018, "UI", kSopInstance);
        // Kept sequences that hold the attribute: Procedure Code Sequence (0008,1032) sorts first.
        DicomBuilder top;
        top.Text(c.group, c.element, c.vr, c.value);
        Bytes dataSet;
        if (TagKey(c.group, c.element) < TagKey(0x0008, 0x1032)) {
            d.Raw(top.bytes()).BeginSequence(0x0008, 0x1032).Item(item.bytes()).EndSequence();
        } else {
            d.BeginSequence(0x0008, 0x1032).Item(item.bytes()).EndSequence().Raw(top.bytes());
        }
        ASSERT_EQ(Copy(Part10(kExplicit, d.bytes())), DICOM::AnonymizeOK) << message;
        auto copy = Parse(Target());
        EXPECT_EQ(copy->GetHeader(c.group, c.element, 0) != nullptr, c.present);
        if (c.present) {
            EXPECT_EQ(TextToUtf8(copy->ValueW(c.group, c.element, 0)), c.topLevel);
        }
        EXPECT_EQ(TextToUtf8(copy->ValueW(c.group, c.element, 1)), c.nested);
        EXPECT_TRUE(copy->GetAnomalies().empty()) << copy->DescribeUnparsed();
    }
}

// X sequences go at the top level; Z ones and D ones stay without items.
TEST_F(AnonymizerValidity, TopLevelSequencesAreLeftOutOrEmptied) {
    DicomBuilder item;
    item.Text(0x0010, 0x0020, "LO", "MRN-DOE").Text(0x0010, 0x0022, "CS", "TEXT");
    DicomBuilder d;
    d.Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0008, 0x0018, "UI", kSopInstance)
        .BeginSequence(0x0008, 0x1110) // X/Z Referenced Study Sequence
        .Item(item.bytes())
        .EndSequence()
        .BeginSequence(0x0010, 0x1002) // X Other Patient IDs Sequence
        .Item(item.bytes())
        .EndSequence()
        .BeginSequence(0x0040, 0xA073) // D Verifying Observer Sequence
        .Item(item.bytes())
        .EndSequence();
    ASSERT_EQ(Copy(Part10(kExplicit, d.bytes())), DICOM::AnonymizeOK) << message;
    auto copy = Parse(Target());
    EXPECT_EQ(copy->GetHeader(0x0010, 0x1002, 0), nullptr);
    const std::uint32_t emptied[] = {TagKey(0x0008, 0x1110), TagKey(0x0040, 0xA073)};
    for (const std::uint32_t tag : emptied) {
        const DICOMTag* sequence = copy->GetHeader(tag >> 16, tag & 0xFFFF, 0);
        ASSERT_NE(sequence, nullptr) << std::hex << tag;
        EXPECT_EQ(sequence->length, 0u);
    }
    EXPECT_EQ(ReadAll(Target()).find("MRN-DOE"), std::string::npos);
    EXPECT_TRUE(copy->GetAnomalies().empty()) << copy->DescribeUnparsed();
}

// A blanked sequence keeps its size as one item holding a private block: its creator, and the filler element
// when there is room for it; in a small item the creator alone, its value cut or padded to fill it.
TEST_F(AnonymizerValidity, TheFillerIsAPrivateBlockWithItsCreatorAtEverySize) {
    struct Case {
        std::uint32_t value;  // the length of the one element in the source's item
        const char* creator;  // (4001,0010) in the copy
        std::uint32_t filler; // the length of (4001,1001), or none
    };
    const Case cases[] = {
        {0, "", kNone},
        {8, "ORVANE F", kNone},
        {20, "ORVANE FILLER       ", kNone},
        {24, "ORVANE FILLER ", 2},
        {292, "ORVANE FILLER ", 270},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        DicomBuilder item;
        item.Text(0x0010, 0x0010, "PN", std::string(c.value, 'D'));
        DicomBuilder d;
        d.Text(0x0008, 0x0016, "UI", kSopClass)
            .Text(0x0008, 0x0018, "UI", kSopInstance)
            .Header(0x0008, 0x1110, "SQ", 8 + static_cast<std::uint32_t>(item.size()))
            .Item(item.bytes())
            .Text(0x0020, 0x0010, "SH", "STUDY1");
        const Bytes file = Part10(kExplicit, d.bytes());
        ASSERT_EQ(Copy(file, false, false), DICOM::AnonymizeOK) << message;
        auto copy = Parse(Target());
        const DICOMTag* sequence = copy->GetHeader(0x0008, 0x1110, 0);
        ASSERT_NE(sequence, nullptr);
        EXPECT_EQ(sequence->length, 8 + item.size());
        EXPECT_TRUE(copy->GetAnomalies().empty()) << copy->DescribeUnparsed();
        EXPECT_EQ(TextToUtf8(copy->ValueW(0x4001, 0x0010, 1)), c.creator);
        const DICOMTag* filler = copy->GetHeader(0x4001, 0x1001, 1);
        EXPECT_EQ(filler != nullptr ? filler->length : kNone, c.filler);
        EXPECT_NE(copy->GetHeader(0x0020, 0x0010, 0), nullptr);
    }
}

// The source's methods are kept before the copy's, and the codes of what was done follow.
TEST_F(AnonymizerValidity, TheMarkAppendsItsMethodAndNamesItsCodes) {
    DicomBuilder d;
    d.Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0008, 0x0018, "UI", kSopInstance)
        .Text(0x0012, 0x0062, "CS", "YES")
        .Text(0x0012, 0x0063, "LO", "OTHER TOOL 2.1");
    // The source's own code sequence, a name planted in it: the copy's takes its place.
    DicomBuilder code;
    code.Text(0x0008, 0x0100, "SH", "113100")
        .Text(0x0008, 0x0102, "SH", "DCM")
        .Text(0x0008, 0x0104, "LO", "Doe^John");
    d.BeginSequence(0x0012, 0x0064).Item(code.bytes()).EndSequence();
    ASSERT_EQ(Copy(Part10(kExplicit, d.bytes())), DICOM::AnonymizeOK) << message;
    auto copy = Parse(Target());
    EXPECT_EQ(ReadAll(Target()).find("Doe^John"), std::string::npos);
    EXPECT_EQ(copy->GetHeaderNr(0x0012, 0x0064, 0), copy->FindNextTag(0x0012, 0x0064, 0));
    EXPECT_EQ(copy->FindNextTag(0x0012, 0x0064, 0), -1) << "one code sequence";
    const std::string method = TextToUtf8(copy->ValueW(0x0012, 0x0063, 0));
    EXPECT_EQ(method.rfind("OTHER TOOL 2.1\\Basic Application Level Confidentiality Profile; Orvane ", 0), 0u)
        << method;
    const std::int32_t codes = copy->GetHeaderNr(0x0012, 0x0064, 0);
    ASSERT_GE(codes, 0);
    EXPECT_EQ(TextToUtf8(copy->ValueW(0x0008, 0x0100, 1)), "113100");
    EXPECT_EQ(TextToUtf8(copy->ValueW(0x0008, 0x0102, 1)), "DCM ");
    EXPECT_EQ(TextToUtf8(copy->ValueW(0x0008, 0x0104, 1)), "Basic Application Confidentiality Profile ");
    EXPECT_NE(copy->FindSubTag(0x0008, 0x0100, codes), -1);
    EXPECT_NE(ReadAll(Target()).find("113110"), std::string::npos); // the Retain UIDs Option in use
    EXPECT_TRUE(copy->GetAnomalies().empty()) << copy->DescribeUnparsed();
}

// Burned-in text refuses the copy unless allowed; then the source's Patient Identity Removed stays.
TEST_F(AnonymizerValidity, BurnedInAnnotationRefusesTheCopyUnlessAllowed) {
    DicomBuilder d;
    d.Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0008, 0x0018, "UI", kSopInstance)
        .Text(0x0012, 0x0062, "CS", "NO")
        .Text(0x0028, 0x0301, "CS", "YES");
    const Bytes file = Part10(kExplicit, d.bytes());
    EXPECT_EQ(Copy(file), DICOM::AnonymizeBurnedIn);
    EXPECT_NE(message.find("Burned In Annotation (0028,0301)"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(Target()));
    ASSERT_EQ(Copy(file, true), DICOM::AnonymizeOK) << message;
    EXPECT_EQ(TextToUtf8(Parse(Target())->ValueW(0x0012, 0x0062, 0)), "NO");
}

// A copy is written only in a transfer syntax that describes both its data set and its pixel data.
TEST_F(AnonymizerValidity, NoCopyInASyntaxThatCannotDescribeItsPixelData) {
    const auto withPixels = [](Encoding encoding, bool encapsulated) {
        DicomBuilder d(encoding);
        d.Text(0x0008, 0x0016, "UI", kSopClass).Text(0x0008, 0x0018, "UI", kSopInstance);
        if (encapsulated)
            d.BeginSequence(0x7FE0, 0x0010, "OB").Item(Bytes{}).Item(Bytes(64, 0x22)).EndSequence();
        else
            d.Element(0x7FE0, 0x0010, "OW", Bytes(64, 0x22));
        return d.bytes();
    };
    struct Case {
        const char* name;
        const char* syntax;
        Encoding encoding;
        bool encapsulated;
        int result;
    };
    const Case cases[] = {
        {"JPEG over explicit VR, encapsulated", kJpegBaseline, Encoding::ExplicitLittle, true,
         DICOM::AnonymizeOK},
        {"explicit VR, native", kExplicit, Encoding::ExplicitLittle, false, DICOM::AnonymizeOK},
        // pydicom's SC_rgb_jpeg.dcm: the meta names JPEG Baseline over an implicit VR data set.
        {"JPEG over implicit VR, encapsulated", kJpegBaseline, Encoding::ImplicitLittle, true,
         DICOM::AnonymizeSyntaxMismatch},
        {"explicit VR, encapsulated", kExplicit, Encoding::ExplicitLittle, true,
         DICOM::AnonymizeSyntaxMismatch},
        {"JPEG, native", kJpegBaseline, Encoding::ExplicitLittle, false, DICOM::AnonymizeSyntaxMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Copy(Part10(c.syntax, withPixels(c.encoding, c.encapsulated))), c.result) << message;
        EXPECT_EQ(std::filesystem::exists(Target()), c.result == DICOM::AnonymizeOK);
        if (c.result != DICOM::AnonymizeOK) {
            EXPECT_NE(message.find("pixel data"), std::string::npos);
        }
    }
}

} // namespace
