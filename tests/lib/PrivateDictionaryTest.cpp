// The private dictionary: its table against the makers' list it is generated from, the lookup by creator,
// group and element (ranges of groups, fixed elements), and the tracker of creators through a parsed table.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DICOMPrivateDictionary.h"
#include "DicomBuilder.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

const char* const kSource = ORVANE_SOURCE_DIR "/../shared/dicom-standard/private-dictionary.tsv";

std::string Name(const PrivateDictionaryEntry* entry) {
    return entry != nullptr ? std::string(entry->name) : std::string("(none)");
}

const PrivateDictionaryEntry* Find(std::string_view creator, std::uint16_t group, std::uint16_t element) {
    return FindPrivateEntry(FindPrivateCreator(creator), group, element);
}

// Every distinct row of the makers' list is in the table once, and each creator's rows are where its range
// says.
TEST(PrivateDictionary, TableHoldsTheMakersList) {
    EXPECT_EQ(kPrivateDictionaryEntries.size(), 2833u);
    EXPECT_EQ(kPrivateCreators.size(), 132u);
    std::size_t next = 0;
    for (std::size_t i = 0; i < kPrivateCreators.size(); ++i) {
        const PrivateCreatorRows& rows = kPrivateCreators[i];
        EXPECT_EQ(rows.first, next);
        if (i > 0) {
            EXPECT_LT(kPrivateCreators[i - 1].creator, rows.creator);
        }
        for (std::size_t k = rows.first; k < rows.first + rows.count; ++k)
            EXPECT_EQ(kPrivateDictionaryEntries[k].creator, rows.creator);
        EXPECT_EQ(FindPrivateCreator(rows.creator), static_cast<std::int32_t>(i));
        next = rows.first + rows.count;
    }
    EXPECT_EQ(next, kPrivateDictionaryEntries.size());

    std::ifstream source(kSource);
    if (!source) GTEST_SKIP() << kSource << " is not there";
    std::string line;
    std::getline(source, line);
    std::set<std::tuple<std::string, std::string, std::string>> rows; // group, creator, element
    while (std::getline(source, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        ASSERT_EQ(f.size(), 6u) << line;
        rows.insert({f[0], f[1], f[2]});
        // A two-digit element is found in any block the creator reserves, a four-digit one in its own.
        const auto group = static_cast<std::uint16_t>(std::stoul(f[0].substr(0, 4), nullptr, 16));
        const auto element = static_cast<std::uint16_t>(std::stoul(f[2], nullptr, 16));
        const std::uint16_t inBlock =
            f[2].size() == 2 ? static_cast<std::uint16_t>(0x4200 | element) : element;
        EXPECT_EQ(Name(Find(f[1], group, inBlock)), f[5]) << line;
    }
    EXPECT_EQ(rows.size(), kPrivateDictionaryEntries.size());
}

TEST(PrivateDictionary, Lookups) {
    // Padding of the creator's value is dropped; anything else must match exactly.
    EXPECT_GE(FindPrivateCreator("GEMS_IDEN_01  "), 0);
    EXPECT_GE(FindPrivateCreator(std::string_view("GEMS_IDEN_01\0", 13)), 0);
    EXPECT_EQ(FindPrivateCreator("gems_iden_01"), -1);
    EXPECT_EQ(FindPrivateCreator("GEMS_IDEN_0"), -1);
    EXPECT_EQ(FindPrivateCreator(""), -1);
    EXPECT_EQ(Name(Find("GEMS_IDEN_01", 0x0009, 0x1001)), "FullFidelity");
    EXPECT_EQ(Name(Find("GEMS_IDEN_01", 0x0009, 0x2001)), "FullFidelity");
    EXPECT_EQ(Find("GEMS_IDEN_01", 0x0009, 0x1001)->vr, VR::LO);
    EXPECT_EQ(Name(Find("GEMS_IDEN_01", 0x0019, 0x1001)), "(none)") << "another group";
    EXPECT_EQ(Name(Find("GEMS_IDEN_01", 0x0009, 0x0010)), "(none)") << "the creator element";
    // A range of odd groups.
    EXPECT_EQ(Name(Find("PAPYRUS 3.0", 0x6001, 0x1010)), "OverlayRows");
    EXPECT_EQ(Name(Find("PAPYRUS 3.0", 0x60FF, 0x1010)), "OverlayRows");
    EXPECT_EQ(Name(Find("PAPYRUS 3.0", 0x6101, 0x1010)), "(none)");
    // A fixed element: only in the block it names.
    EXPECT_EQ(Name(Find("CMR42 CIRCLECVI", 0x0025, 0x1010)), "WorkspaceID");
    EXPECT_EQ(Name(Find("CMR42 CIRCLECVI", 0x0025, 0x1110)), "(none)");
    EXPECT_EQ(FindPrivateEntry(-1, 0x0009, 0x1001), nullptr);
    EXPECT_EQ(FindPrivateEntry(100000, 0x0009, 0x1001), nullptr);
}

// The tracker on hostile tables: creators with lying lengths, levels out of range, many creators.
TEST(PrivateDictionary, TrackerOnDamagedTables) {
    TempFolder folder;
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1");
    for (int block = 0x10; block <= 0xFF; ++block)
        file.Text(0x0009, static_cast<std::uint16_t>(block), "LO", "GEMS_IDEN_01");
    file.Text(0x0009, 0x1001, "LO", "a").Text(0x0009, 0xFF02, "SH", "b");
    file.Header(0x0011, 0x0010, "LO", 60000); // runs past the end of the file
    const std::string path = folder.Write("hostile.dcm", file.bytes());
    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(path));
    dicom.SetDictionary(EmbeddedDictionary());
    dicom.ParseHeader(false);
    PrivateCreatorTracker tracker(dicom);
    int named = 0;
    for (std::int32_t i = 0; i < dicom.GetTagCount(); ++i) {
        DICOMTag record = *dicom.GetHeader(i);
        if (const PrivateDictionaryEntry* entry = tracker.Next(record);
            entry && entry != &kPrivateCreatorElement)
            ++named;
    }
    EXPECT_EQ(named, 2);
    // Levels a damaged table can hold: negative and far too deep.
    DICOMTag odd{};
    odd.group = 0x0009;
    odd.element = 0x0010;
    odd.vr = VR::LO;
    odd.length = 4;
    odd.level = -7;
    EXPECT_EQ(tracker.Next(odd), &kPrivateCreatorElement);
    odd.level = 1 << 30;
    EXPECT_EQ(tracker.Next(odd), &kPrivateCreatorElement);
    odd.element = 0x1001;
    EXPECT_EQ(tracker.Next(odd), nullptr);
}

} // namespace
