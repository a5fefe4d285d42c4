// The item walker: the item, delimiter or other tag at an offset, with the damage met there (a header cut
// by the end of the file, a length past it, a file cut after its parse), and the walk to the end of a value
// of undefined length.
#include "DICOM.h"
#include "DICOMItems.h"
#include "DicomBuilder.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

namespace {

// A walker over bytes as if they were a whole file.
DICOMItemWalker WalkerOver(const Bytes& bytes) {
    return DICOMItemWalker(
        [&bytes](std::uint64_t offset, std::uint8_t* into, std::uint32_t count) {
            if (offset > bytes.size() || count > bytes.size() - offset) return false;
            std::memcpy(into, bytes.data() + offset, count);
            return true;
        },
        bytes.size());
}

TEST(ItemWalker, TheHeaderAtAnOffset) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool read;
        DICOMItemKind kind;
        bool swapped;
        std::uint16_t group, element;
        std::uint32_t length;
        std::optional<DICOMAnomalyKind> damage;
        std::uint64_t available; // of the damage
    };
    const Bytes fragment(6, 0x55);
    const Case cases[] = {
        {"item", DicomBuilder().Item(fragment).bytes(), true, DICOMItemKind::Item, false, 0xFFFE, 0xE000, 6,
         std::nullopt, 0},
        {"item of undefined length", DicomBuilder().BeginItem().bytes(), true, DICOMItemKind::Item, false,
         0xFFFE, 0xE000, kUndefinedLength, std::nullopt, 0},
        {"item delimiter", DicomBuilder().EndItem().bytes(), true, DICOMItemKind::ItemEnd, false, 0xFFFE,
         0xE00D, 0, std::nullopt, 0},
        {"sequence delimiter", DicomBuilder().EndSequence().bytes(), true, DICOMItemKind::SequenceEnd, false,
         0xFFFE, 0xE0DD, 0, std::nullopt, 0},
        {"item stored big endian", Concat({{0xFF, 0xFE, 0xE0, 0x00}, Le32(6), fragment}), true,
         DICOMItemKind::Item, true, 0xFEFF, 0x00E0, 6, std::nullopt, 0},
        {"sequence delimiter stored big endian", Concat({{0xFF, 0xFE, 0xE0, 0xDD}, Le32(0)}), true,
         DICOMItemKind::SequenceEnd, true, 0xFEFF, 0xDDE0, 0, std::nullopt, 0},
        {"an element instead", DicomBuilder().Text(0x0008, 0x0016, "UI", "1.2").bytes(), true,
         DICOMItemKind::Other, false, 0x0008, 0x0016, 0x00044955, std::nullopt, 0},
        {"a fragment longer than the file", Concat({Le16(0xFFFE), Le16(0xE000), Le32(100), fragment}), true,
         DICOMItemKind::Item, false, 0xFFFE, 0xE000, 100, DICOMAnomalyKind::LengthPastEnd, 6},
        {"a header cut by the end", Bytes{0xFE, 0xFF, 0x00, 0xE0, 0x10}, false, DICOMItemKind::Other, false,
         0, 0, 0, DICOMAnomalyKind::EndsInsideElement, 5},
        {"no bytes at all", Bytes{}, false, DICOMItemKind::Other, false, 0, 0, 0,
         DICOMAnomalyKind::EndsInsideElement, 0},
    };
    for (const Case& c : cases) {
        DICOMItemWalker walker = WalkerOver(c.bytes);
        DICOMItem item;
        ASSERT_EQ(walker.At(0, item), c.read) << c.name;
        EXPECT_EQ(walker.HasDamage(), c.damage.has_value()) << c.name;
        if (c.damage) {
            EXPECT_EQ(walker.Damage().kind, *c.damage) << c.name;
            EXPECT_EQ(walker.Damage().offset, 0u) << c.name;
            EXPECT_EQ(walker.Damage().available, c.available) << c.name;
        }
        if (!c.read) continue;
        EXPECT_EQ(item.kind, c.kind) << c.name;
        EXPECT_EQ(item.swapped, c.swapped) << c.name;
        EXPECT_EQ(item.group, c.group) << c.name;
        EXPECT_EQ(item.element, c.element) << c.name;
        EXPECT_EQ(item.length, c.length) << c.name;
        EXPECT_EQ(item.ValueOffset(), 8u) << c.name;
    }
}

TEST(ItemWalker, HeadersWrittenAreReadBack) {
    for (const bool big : {false, true})
        for (const DICOMItemKind kind :
             {DICOMItemKind::Item, DICOMItemKind::ItemEnd, DICOMItemKind::SequenceEnd}) {
            std::uint8_t bytes[kItemHeaderBytes];
            ASSERT_EQ(EncodeItemHeader(bytes, kind, 0x01020304, big), kItemHeaderBytes);
            const DICOMItem item = DecodeItemHeader(bytes, 40);
            EXPECT_EQ(item.kind, kind);
            EXPECT_EQ(item.swapped, big);
            EXPECT_EQ(item.length, big ? 0x04030201u : 0x01020304u); // lengths are read little endian
            EXPECT_EQ(item.tagOffset, 40u);
        }
    // The writer's bytes are those a builder writes.
    std::uint8_t bytes[kItemHeaderBytes];
    EncodeItemHeader(bytes, DICOMItemKind::SequenceEnd, 0, false);
    EXPECT_EQ(Bytes(bytes, bytes + kItemHeaderBytes), DicomBuilder().EndSequence().bytes());
}

TEST(ItemWalker, TheEndOfAValueOfUndefinedLength) {
    const Bytes fragment(10, 0xAB);
    // Content with an item delimiter's bytes at an odd offset inside an element: the search goes by two.
    const Bytes nested = DicomBuilder()
                             .BeginItem()
                             .Element(0x0009, 0x0010, "OB", Bytes{0x00, 0xFE, 0xFF, 0x0D, 0xE0, 0x00})
                             .EndItem()
                             .EndSequence()
                             .bytes();
    // A long value that is not items, searched in pieces: every other pair of its bytes reads as group
    // FFFE, and a sequence delimiter's bytes lie at an odd offset after the first piece.
    Bytes longValue;
    for (int k = 0; k < 1500; ++k) longValue.insert(longValue.end(), {0xFE, 0xFF, 0x00, 0x00});
    const Bytes delimiter = DicomBuilder().EndSequence().bytes();
    longValue = Concat({longValue, {0x00}, delimiter, {0x00}, delimiter});
    struct Case {
        const char* name;
        Bytes content;
        bool found;
        std::uint64_t end;
    };
    const Case cases[] = {
        {"fragments", DicomBuilder().Item({}).Item(fragment).Item(fragment).EndSequence().bytes(), true,
         8 + 18 + 18 + 8},
        {"an empty value", DicomBuilder().EndSequence().bytes(), true, 8},
        {"a nested item of undefined length", nested, true, nested.size()},
        {"a long value searched in pieces", longValue, true, longValue.size()},
        {"an item delimiter ends it too", DicomBuilder().Item(fragment).EndItem().bytes(), true, 18 + 8},
        {"no delimiter", DicomBuilder().Item(fragment).Item(fragment).bytes(), false, 36},
        {"a fragment past the end", Concat({Le16(0xFFFE), Le16(0xE000), Le32(1000), fragment}), false, 1008},
    };
    for (const Case& c : cases) {
        const Bytes file = Concat({Bytes(4, 0x11), c.content});
        DICOMItemWalker walker = WalkerOver(file);
        std::uint64_t end = 0;
        EXPECT_EQ(walker.FindDelimitedEnd(4, end), c.found) << c.name;
        EXPECT_EQ(end, 4 + c.end) << c.name;
        EXPECT_EQ(walker.HasDamage(), !c.found) << c.name;
        if (!c.found) {
            EXPECT_EQ(walker.Damage().kind, DICOMAnomalyKind::EndsInsideElement) << c.name;
            EXPECT_EQ(walker.Damage().offset, 4u) << c.name;
            EXPECT_EQ(walker.Damage().length, kUndefinedLength) << c.name;
        }
    }
}

// Over a parsed object, the walk reads the file as values are read: a file cut after its parse is damage
// noted on the object, and the walk gives nothing from the missing bytes.
TEST(ItemWalker, AParsedFileCutAfterItsParse) {
    const Bytes fragment(64, 0x5A);
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.5");
    b.BeginSequence(0x7FE0, 0x0010, "OB").Item(Le32(0)).Item(fragment).Item(fragment).EndSequence();
    TempFolder folder;
    const std::string path = folder.Write("file.dcm", b.bytes());
    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(path));
    ASSERT_EQ(dicom.ParseHeader(true), 1);
    const DICOMTag* pixelData = dicom.GetHeader(0x7FE0, 0x0010, 0);
    ASSERT_NE(pixelData, nullptr);
    const std::uint64_t table = pixelData->valueOffset;
    const std::uint64_t lastFragment = table + 12 + 72;

    {
        DICOMItemWalker walker(dicom);
        ASSERT_TRUE(walker.IsOpen());
        DICOMItem item;
        ASSERT_TRUE(walker.At(lastFragment, item));
        EXPECT_EQ(item.kind, DICOMItemKind::Item);
        EXPECT_EQ(item.length, 64u);
        std::vector<std::uint32_t> entries;
        EXPECT_TRUE(walker.ReadTableEntries(table + 8, 1, entries));
        EXPECT_EQ(entries, std::vector<std::uint32_t>{0});
    }

    std::filesystem::resize_file(path, lastFragment + 4);
    DICOMItemWalker walker(dicom);
    DICOMItem item;
    EXPECT_FALSE(walker.At(lastFragment, item));
    ASSERT_TRUE(walker.HasDamage());
    EXPECT_EQ(walker.Damage().kind, DICOMAnomalyKind::FileChanged);
    const auto& anomalies = dicom.GetAnomalies();
    EXPECT_TRUE(std::any_of(anomalies.begin(), anomalies.end(), [](const DICOMAnomaly& anomaly) {
        return anomaly.kind == DICOMAnomalyKind::FileChanged;
    }));
}

} // namespace
