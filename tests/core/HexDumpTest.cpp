#include "HexDump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Counting(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t(0));
    return bytes;
}

TEST(HexDumpLine, FullLineLayout) {
    const std::vector<std::uint8_t> bytes = {0x41, 0x0A, 0xE9, 0x7E, 0x7F, 0x80, 0x20, 0x1F,
                                             0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0xA0};
    const std::string line = HexDumpLine(bytes.data(), bytes.size(), 416);
    EXPECT_EQ(line, "000001a0   41 0A E9 7E 7F 80 20 1F 30 31 32 33 34 35 36 A0   A..~\x7F. .0123456.");
}

TEST(HexDumpLine, ControlAndHighBytesShowAsFullStops) {
    const std::vector<std::uint8_t> bytes = {0x41, 0x0A, 0xE9};
    const std::string line = HexDumpLine(bytes.data(), bytes.size(), 0);
    EXPECT_EQ(line.substr(HexAreaColumn, 9), "41 0A E9 ");
    EXPECT_EQ(line.substr(HexCharacterColumn), "A..");
}

TEST(HexDump, TwentyBytesGiveAFullAndAShortLine) {
    const HexDump dump(Counting(20), 1000);
    ASSERT_EQ(dump.LineCount(), 2u);
    EXPECT_EQ(dump.Line(0).size(), HexFullLineLength);
    const std::string last = dump.Line(1);
    EXPECT_EQ(last, "00000010   10 11 12 13" + std::string(36, ' ') + "   ....");
    EXPECT_EQ(dump.Text(), dump.Line(0) + "\r\n" + last);
    EXPECT_FALSE(dump.Snipped());
}

TEST(HexDump, LinesPastTheBudgetBecomeTheSnipLine) {
    // A budget of 4 lines: three lines of bytes, then the snip line.
    const HexDump longer(Counting(49), 4);
    ASSERT_EQ(longer.LineCount(), 4u);
    EXPECT_EQ(longer.Line(2).substr(0, 8), "00000020");
    EXPECT_EQ(longer.Line(3), "....snip....");
    EXPECT_TRUE(longer.Snipped());
    // Exactly the bytes of three lines: nothing is cut.
    const HexDump exact(Counting(48), 4);
    EXPECT_EQ(exact.LineCount(), 3u);
    EXPECT_FALSE(exact.Snipped());
    EXPECT_EQ(exact.Line(3), "");
}

TEST(HexDumpLineBudget, StopsNearThePixelData) {
    EXPECT_EQ(HexDumpLineBudget({}), 0u);
    const std::vector<HexElementPlace> table = {
        {0x0002, 0, 140}, {0x0008, 0, 300}, {0x7FE0, 1, 400}, {0x7FE0, 0, 1000}, {0xFFFE, 0, 90000}};
    EXPECT_EQ(HexDumpLineBudget(table), (1000u + 4107u) / 16u);
    const std::vector<HexElementPlace> noPixels = {{0x0002, 0, 140}, {0x0008, 0, 300}};
    EXPECT_EQ(HexDumpLineBudget(noPixels), (300u + 4107u) / 16u);
}

TEST(ReadHexDump, ReadsTheFileUpToTheBudget) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "orvane-hexdump-test.bin";
    {
        std::ofstream out(file, std::ios::binary);
        const std::vector<std::uint8_t> bytes = Counting(256);
        for (int i = 0; i < 100; ++i) out.write(reinterpret_cast<const char*>(bytes.data()), 256);
    }
    // Pixel data value at 132: a budget of (132 + 4107) / 16 = 264 lines, the last of them the snip line.
    const std::optional<HexDump> dump = ReadHexDump(file.u16string(), {{0x7FE0, 0, 132}});
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->LineCount(), 264u);
    EXPECT_EQ(dump->ByteCount(), 263u * 16u);
    EXPECT_EQ(dump->Line(262).substr(0, 8), "00001060");
    EXPECT_EQ(dump->Line(263), "....snip....");
    EXPECT_FALSE(ReadHexDump(file.u16string(), {}));
    std::filesystem::remove(file);
    EXPECT_FALSE(ReadHexDump(file.u16string(), {{0x7FE0, 0, 132}}));
    EXPECT_FALSE(ReadHexDump(std::filesystem::temp_directory_path().u16string(), {{0x7FE0, 0, 132}}));
}

// A file of a few kilobytes on disk whose last element lies past 4 GiB (a sparse hole): the dump opens at
// once and reads only the lines asked for, wherever they lie.
TEST(ReadHexDump, ReadsLinesOnDemand) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "orvane-hexdump-sparse.bin";
    constexpr std::uint64_t kFar = (4ULL << 30) + 4096;
    {
        std::ofstream out(file, std::ios::binary);
        const std::vector<std::uint8_t> bytes = Counting(256);
        out.write(reinterpret_cast<const char*>(bytes.data()), 256);
        out.seekp(static_cast<std::streamoff>(kFar));
        out.write(reinterpret_cast<const char*>(bytes.data()), 256);
    }
    const std::optional<HexDump> dump = ReadHexDump(file.u16string(), {{0x0010, 0, kFar}});
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->ByteCount(), kFar + 256);
    EXPECT_FALSE(dump->Snipped());
    EXPECT_EQ(dump->Line(0), HexDumpLine(Counting(16).data(), 16, 0));
    const std::size_t far = static_cast<std::size_t>(kFar / 16);
    const std::vector<std::uint8_t> tail = Counting(256);
    EXPECT_EQ(dump->Line(far + 1), HexDumpLine(tail.data() + 16, 16, kFar + 16));
    const std::vector<std::uint8_t> zeros(16, 0);
    EXPECT_EQ(dump->Line(far / 2), HexDumpLine(zeros.data(), 16, far / 2 * 16));
    // Cut short while open: the lines it no longer holds show no bytes, never zeros made up.
    std::filesystem::resize_file(file, 100);
    EXPECT_EQ(dump->Line(far + 1), HexDumpLine(nullptr, 0, kFar + 16));
    EXPECT_EQ(dump->Line(6), HexDumpLine(Counting(256).data() + 96, 4, 96));
    std::filesystem::remove(file);
}

struct SelectionCase {
    std::uint32_t offset;
    HexSelection expected;
};

class HexSelectionTest : public testing::TestWithParam<SelectionCase> {};

TEST_P(HexSelectionTest, SelectsTheTagBytes) {
    const HexSelection actual = HexSelectionFor(GetParam().offset);
    EXPECT_EQ(actual.line, GetParam().expected.line);
    EXPECT_EQ(actual.column, GetParam().expected.column);
    EXPECT_EQ(actual.length, GetParam().expected.length);
}

INSTANTIATE_TEST_SUITE_P(Offsets, HexSelectionTest,
                         testing::Values(SelectionCase{0, {0, 0, 0}},     // the heading: nothing selected
                                         SelectionCase{132, {8, 23, 11}}, // after preamble and "DICM"
                                         SelectionCase{140, {8, 47, 11}}, // offset mod 16 = 12: still 4 bytes
                                         SelectionCase{141, {8, 50, 8}},  // mod 13: the rest of the line
                                         SelectionCase{30, {1, 53, 5}},   // mod 14: the last two bytes
                                         SelectionCase{47, {2, 56, 2}})); // mod 15: the last byte

// The bytes of a range on each line it crosses: a tag over a line end is marked on both lines, a value of
// several lines on each, nothing on a line it does not reach.
TEST(HexSpanOnLine, MarksTheRangeOnEveryLineItCrosses) {
    struct Case {
        std::uint64_t first, end;
        std::size_t line, column, length;
    };
    const Case cases[] = {
        {141, 145, 8, 50, 8},   // a tag at offset mod 13: its first three bytes
        {141, 145, 9, 11, 2},   // and its last byte on the next line
        {132, 136, 8, 23, 11},  // within one line
        {136, 180, 8, 35, 23},  // a value from mid-line
        {136, 180, 9, 11, 47},  // a whole line of it
        {136, 180, 11, 11, 11}, // its last four bytes
        {136, 180, 12, 0, 0},   // past its end
        {136, 180, 7, 0, 0},    // before its start
        {136, 136, 8, 0, 0},    // an empty range
    };
    for (const Case& c : cases) {
        const HexSelection span = HexSpanOnLine(c.first, c.end, c.line);
        EXPECT_EQ(span.length, c.length) << c.first << " " << c.line;
        if (c.length != 0) {
            EXPECT_EQ(span.column, c.column) << c.first << " " << c.line;
        }
    }
}

} // namespace
