// Deflated data sets: the inflated temporary copy, its meta information, the failures that delete it, real
// deflated files against their explicit little endian twins, and orvane-dump leaving no copy behind, also
// when interrupted.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
constexpr const char* kExplicit = "1.2.840.10008.1.2.1";
constexpr const char* kSopClass = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kSopInstance = "1.2.826.0.1.3680043.2.1143.7";

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// A data set with a text, a nested sequence, a value too long to be copied while parsing, and pixel data.
Bytes SampleDataSet() {
    Bytes pattern(5000);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
    DicomBuilder d(Encoding::ExplicitLittle);
    d.Text(0x0008, 0x0016, "UI", kSopClass)
        .Text(0x0008, 0x0018, "UI", kSopInstance)
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .BeginSequence(0x0008, 0x1140)
        .BeginItem()
        .Text(0x0008, 0x1150, "UI", "1.2.3.4")
        .EndItem()
        .EndSequence()
        .Element(0x0009, 0x1010, "OB", pattern)
        .Element(0x7FE0, 0x0010, "OW", Bytes(64, 0x5A));
    return d.bytes();
}

// A Part 10 file: preamble, meta group naming syntax, then the data set as given.
Bytes Part10(const char* syntax, const Bytes& dataSet) {
    DicomBuilder file(Encoding::ExplicitLittle);
    file.Preamble().Meta(syntax, kSopInstance, kSopClass).Raw(dataSet);
    return file.bytes();
}

// The records after the meta group, with tag offsets counted from the first of them.
struct Row {
    std::uint32_t group, element;
    std::int32_t vr, level;
    std::uint32_t length, offset;
    bool operator==(const Row&) const = default;
};

std::vector<Row> DataSetRows(const DICOM& dicom) {
    std::vector<Row> rows;
    std::uint64_t first = 0;
    for (std::int32_t i = 0; i < dicom.GetTagCount(); ++i) {
        const DICOMTag& tag = *dicom.GetHeader(i);
        if (tag.group == 2 && tag.level == 0) continue;
        if (rows.empty()) first = tag.tagOffset;
        rows.push_back({tag.group, tag.element, tag.vr, tag.level, tag.length,
                        static_cast<std::uint32_t>(tag.tagOffset - first)});
    }
    return rows;
}

std::string Describe(const Row& row) {
    char text[96];
    std::snprintf(text, sizeof text, "(%04X,%04X) vr %04X level %d length %u at +%u", row.group, row.element,
                  static_cast<unsigned>(row.vr), row.level, row.length, row.offset);
    return text;
}

// Compares the data sets of two parsed objects: the same records in the same places, the same values.
void ExpectSameDataSet(DICOM& inflated, DICOM& twin, const std::string& name) {
    const std::vector<Row> a = DataSetRows(inflated), b = DataSetRows(twin);
    ASSERT_EQ(a.size(), b.size()) << name;
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(Describe(a[i]), Describe(b[i])) << name << " record " << i;
    std::int32_t j = 0;
    for (std::int32_t i = 0; i < inflated.GetTagCount(); ++i) {
        DICOMTag& tag = *inflated.GetHeader(i);
        if (tag.group == 2 && tag.level == 0) continue;
        while (twin.GetHeader(j)->group == 2 && twin.GetHeader(j)->level == 0) ++j;
        DICOMTag& other = *twin.GetHeader(j++);
        if (tag.length == 0 || tag.length == kUndefinedLength || tag.length > (1u << 20) ||
            tag.group == 0xFFFE)
            continue;
        BlockPtr mine(inflated.LoadData(tag.valueOffset, tag.length));
        BlockPtr theirs(twin.LoadData(other.valueOffset, other.length));
        ASSERT_TRUE(mine && theirs) << name << " record " << i;
        ASSERT_EQ(std::memcmp(mine.get(), theirs.get(), tag.length), 0) << name << " value of record " << i;
    }
}

// A copy's name: the prefix, 12 random letters and digits, ".dcm".
bool IsCopyName(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 12 + 4 || name.rfind(prefix, 0) != 0 || !name.ends_with(".dcm"))
        return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + 12; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])) &&
            !std::islower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Each test gets an empty temporary folder of its own for the copies; no copy may be left in it.
class Inflate : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR"); old != nullptr) savedTmp = old, hadTmp = true;
        ::setenv("TMPDIR", copies.path().c_str(), 1);
    }
    void TearDown() override {
        EXPECT_EQ(Copies(), 0) << "a temporary copy was left behind";
        EXPECT_EQ(CountTemporaryFiles(), 0);
        if (hadTmp)
            ::setenv("TMPDIR", savedTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    int Copies() const {
        int count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(copies.path())) ++count;
        return count;
    }
    std::string LogText() const {
        std::string text;
        for (const auto& entry : fs::directory_iterator(logs.path())) text += ReadAll(entry.path().string());
        return text;
    }
    bool Logged(const std::string& report) const { return LogText().find(report) != std::string::npos; }

    TempFolder sources, copies, logs;
    LogFile log{Wide(logs.path()), u"", 1, u"inflate test", 0};
    std::string savedTmp;
    bool hadTmp = false;
};

TEST_F(Inflate, DeflatedDataSetIsParsedFromAPrivateTemporaryCopy) {
    const Bytes dataSet = SampleDataSet();
    const std::string deflated = sources.Write("deflated.dcm", Part10(kDeflated, Deflate(dataSet)));
    const std::string twinPath = sources.Write("explicit.dcm", Part10(kExplicit, dataSet));
    {
        DICOM dicom(&log);
        dicom.SetFileName(Wide(deflated));
        ASSERT_EQ(dicom.ParseHeader(true), 1);
        EXPECT_TRUE(dicom.IsInflated());
        const std::string copy = Narrow(dicom.GetFileName());
        EXPECT_EQ(Narrow(dicom.GetInflatedCopyName()), copy);
        EXPECT_EQ(fs::path(copy).parent_path(), fs::path(copies.path()));
        EXPECT_TRUE(IsCopyName(fs::path(copy).filename().string(), "deflated_")) << copy;
        EXPECT_EQ(Narrow(dicom.GetDisplayName()), deflated);
        EXPECT_TRUE(Logged("File is inflated (" + copy + ")"));
        // The copy lost its name at once: it lives only in the file the object holds open.
        EXPECT_EQ(Copies(), 0);
        const std::string readable = Narrow(dicom.GetReadablePath());
        struct stat status {};
        ASSERT_EQ(::stat(readable.c_str(), &status), 0) << readable;
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(status.st_nlink, 0u);

        // New meta information naming explicit little endian, with the source's UIDs; then the inflated
        // bytes.
        EXPECT_EQ(dicom.ValueW(0x0002, 0x0010), u"1.2.840.10008.1.2.1");
        EXPECT_EQ(dicom.ValueW(0x0002, 0x0003), Wide(kSopInstance));
        EXPECT_EQ(dicom.ValueW(0x0002, 0x0002), Wide(kSopClass));
        const std::string bytes = ReadAll(readable);
        ASSERT_GE(bytes.size(), dataSet.size());
        EXPECT_EQ(bytes.compare(0, 132, std::string(128, '\0') + "DICM"), 0);
        EXPECT_EQ(Bytes(bytes.end() - static_cast<std::ptrdiff_t>(dataSet.size()), bytes.end()), dataSet);

        DICOM twin;
        twin.SetFileName(Wide(twinPath));
        ASSERT_EQ(twin.ParseHeader(true), 1);
        ExpectSameDataSet(dicom, twin, "synthetic");

        // Parsed again, the object still reads its copy, through the file it holds open.
        ASSERT_EQ(dicom.ParseHeader(false), 1);
        EXPECT_TRUE(dicom.IsInflated());
        EXPECT_EQ(dicom.ValueW(0x0010, 0x0010), u"Doe^John");
        ExpectSameDataSet(dicom, twin, "synthetic, parsed again");
        EXPECT_EQ(Copies(), 0);
    }
    EXPECT_EQ(Copies(), 0);
    EXPECT_TRUE(Logged("Deleting inflated file '"));
}

// An object reused for another file reads only that file, deletes only the copy it made, and never the file
// it was given next.
TEST_F(Inflate, AReusedObjectReadsOnlyItsNextFile) {
    const Bytes dataSet = SampleDataSet();
    DicomBuilder otherSet(Encoding::ExplicitLittle);
    otherSet.Text(0x0008, 0x0018, "UI", "1.2.3.99").Text(0x0010, 0x0010, "PN", "Roe^Jane");
    const std::string deflated = sources.Write("deflated.dcm", Part10(kDeflated, Deflate(dataSet)));
    const std::string plain = sources.Write("plain.dcm", Part10(kExplicit, dataSet));
    const std::string other = sources.Write("other.dcm", Part10(kExplicit, otherSet.bytes()));
    const std::string otherDeflated =
        sources.Write("other-deflated.dcm", Part10(kDeflated, Deflate(otherSet.bytes())));

    struct Case {
        std::string first, second;
    };
    const Case cases[] = {
        {deflated, other}, {plain, other}, {deflated, otherDeflated}, {plain, otherDeflated}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " then " + c.second);
        const std::string secondBytes = ReadAll(c.second);
        std::vector<Row> expected;
        {
            DICOM fresh;
            fresh.SetFileName(Wide(c.second));
            ASSERT_EQ(fresh.ParseHeader(false), 1);
            expected = DataSetRows(fresh);
        }
        {
            DICOM dicom(&log);
            dicom.SetFileName(Wide(c.first));
            ASSERT_EQ(dicom.ParseHeader(false), 1);
            dicom.SetFileName(Wide(c.second));
            EXPECT_EQ(Copies(), 0) << "the first file's copy outlived the change of file";
            ASSERT_EQ(dicom.ParseHeader(false), 1);
            EXPECT_EQ(DataSetRows(dicom), expected);
            EXPECT_EQ(dicom.ValueW(0x0010, 0x0010), u"Roe^Jane");
            EXPECT_EQ(dicom.IsInflated(), c.second == otherDeflated);
        }
        EXPECT_EQ(ReadAll(c.second), secondBytes) << "the file given second was changed or deleted";
        EXPECT_TRUE(fs::exists(c.first));
        EXPECT_EQ(Copies(), 0);
    }
}

TEST_F(Inflate, FailuresReportAndDeleteThePartialCopy) {
    const Bytes compressed = Deflate(SampleDataSet());
    // A meta group without (0002,0003).
    DicomBuilder noInstance(Encoding::ExplicitLittle);
    {
        DicomBuilder meta(Encoding::ExplicitLittle);
        meta.Element(0x0002, 0x0001, "OB", Bytes{0, 1})
            .Text(0x0002, 0x0002, "UI", kSopClass)
            .Text(0x0002, 0x0010, "UI", kDeflated);
        noInstance.Preamble().Element(0x0002, 0x0000, "UL", Le32(static_cast<std::uint32_t>(meta.size())));
        noInstance.Raw(meta.bytes()).Raw(compressed);
    }
    // A data set of 4 MiB of zeros: a few KiB compressed, inflated against a limit of 1 MiB.
    DicomBuilder bombSet(Encoding::ExplicitLittle);
    bombSet.Text(0x0008, 0x0018, "UI", kSopInstance).Element(0x0009, 0x1010, "OB", Bytes(4u << 20, 0));
    const Bytes bomb = Part10(kDeflated, Deflate(bombSet.bytes()));
    ASSERT_LT(bomb.size(), 16384u);

    struct Case {
        const char* name;
        Bytes file;
        std::uint64_t limit;
        const char* report;
    };
    const Case cases[] = {
        {"no SOP instance UID", noInstance.bytes(), 0,
         "InflateFile, tags (0002,0003) and (0008,0018) return empty"},
        {"cut short", Part10(kDeflated, Bytes(compressed.begin(), compressed.begin() + 40)), 0,
         "InflateFile, inflate error -3"},
        {"not deflated", Part10(kDeflated, Bytes(300, 0xFF)), 0, "InflateFile, inflate error -3"},
        {"bomb", bomb, 1u << 20, "InflateFile, inflate error -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = sources.Write("failing.dcm", c.file);
        {
            DICOM dicom(&log);
            dicom.SetInflateLimit(c.limit);
            dicom.SetFileName(Wide(path));
            EXPECT_EQ(dicom.ParseHeader(false), 0);
            EXPECT_TRUE(dicom.GetFileName().empty());
            EXPECT_EQ(Copies(), 0);
        }
        EXPECT_TRUE(Logged(c.report));
        EXPECT_TRUE(Logged("Inflation error, deleting inflated file '" + copies.path()));
        EXPECT_TRUE(Logged("error inflating DICOM data"));
        EXPECT_EQ(Copies(), 0);
    }
}

TEST_F(Inflate, DirectCalls) {
    const Bytes compressed = Deflate(SampleDataSet());
    const std::string path = sources.Write("stream.bin", Concat({Bytes(10, 0), compressed}));
    DICOM dicom(&log);
    dicom.SetFileName(Wide(path));

    std::u16string name = Wide(path);
    EXPECT_EQ(dicom.InflateFile(nullptr, 10), nullptr);
    EXPECT_EQ(dicom.InflateFile(&name, -1), nullptr);
    const auto size = static_cast<std::int32_t>(fs::file_size(path));
    EXPECT_EQ(dicom.InflateFile(&name, size), nullptr);
    EXPECT_TRUE(
        Logged("InflateFile, filesize anomaly (" + std::to_string(size) + ", " + std::to_string(size) + ")"));
    std::u16string missing = Wide(sources.path() + "/missing.dcm");
    EXPECT_EQ(dicom.InflateFile(&missing, 0), nullptr);
    EXPECT_TRUE(Logged("InflateFile, exception opening file '" + sources.path() + "/missing.dcm'"));
    EXPECT_EQ(name, Wide(path));

    // Without (0002,0003) the instance UID of (0008,0018) names the copy's SOP instance.
    std::int32_t level = 0;
    const auto add = [&](std::uint16_t group, std::uint16_t element, const std::string& uid) {
        auto* data = static_cast<std::uint8_t*>(AllocZeroBlock(uid.size() + 16));
        std::memcpy(data, uid.data(), uid.size());
        return dicom.AddTag(group, element, VR::UI, static_cast<std::uint32_t>(uid.size()), 0, 0, data,
                            level) != nullptr;
    };
    ASSERT_TRUE(add(0x0002, 0x0002, kSopClass));
    ASSERT_TRUE(add(0x0002, 0x0010, std::string(kDeflated) + '\0'));
    ASSERT_TRUE(add(0x0008, 0x0018, "1.2.3.44"));
    std::unique_ptr<FileStream> stream = dicom.InflateFile(&name, 10);
    ASSERT_NE(stream, nullptr);
    EXPECT_NE(name, Wide(path));
    EXPECT_EQ(stream->Position(), stream->Size());
    EXPECT_EQ(Copies(), 0);
    {
        DICOM copy;
        copy.SetFileName(DescriptorPath(*stream));
        ASSERT_EQ(copy.ParseHeader(false), 1);
        EXPECT_EQ(copy.ValueW(0x0002, 0x0003), u"1.2.3.44");
        EXPECT_EQ(copy.ValueW(0x0002, 0x0010), u"1.2.840.10008.1.2.1");
        EXPECT_EQ(copy.ValueW(0x0002, 0x0002), Wide(kSopClass));
        EXPECT_EQ(copy.ValueW(0x0010, 0x0010), u"Doe^John");
    }
    stream.reset();
    EXPECT_EQ(DeleteTemporaryFile(name), 1);
}

// The copies' names have a random part, so that nobody can take them beforehand; each is created anew.
TEST_F(Inflate, CopiesHaveRandomNames) {
    std::vector<FileStream> streams(20);
    std::set<std::string> names;
    for (FileStream& stream : streams) {
        const std::string name = Narrow(CreateTemporaryFile(Wide(copies.path()), u"x_", u".dcm", stream));
        ASSERT_TRUE(stream.IsOpen()) << Narrow(stream.ErrorMessage());
        EXPECT_TRUE(IsCopyName(fs::path(name).filename().string(), "x_")) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), streams.size());
    EXPECT_EQ(Copies(), 0);
    // A folder that cannot take the file: no name, and the reason.
    FileStream stream;
    EXPECT_TRUE(CreateTemporaryFile(Wide(copies.path() + "/missing"), u"x_", u".dcm", stream).empty());
    EXPECT_FALSE(stream.ErrorMessage().empty());
}

// A source name far longer in UTF-8 than in UTF-16 units: the copy's name is cut by bytes, between whole
// characters, and stays a valid name.
TEST_F(Inflate, LongNamesInMultiByteScriptsAreCutByBytes) {
    const Bytes file = Part10(kDeflated, Deflate(SampleDataSet()));
    struct Case {
        const char* name;
        std::string stem; // UTF-8
    };
    std::string kanji, faces, mixed = "a";
    for (int i = 0; i < 80; ++i) kanji += "\xE6\xBC\xA2";     // U+6F22, 3 bytes
    for (int i = 0; i < 60; ++i) faces += "\xF0\x9F\x98\x80"; // U+1F600, 4 bytes, a surrogate pair
    for (int i = 0; i < 60; ++i) mixed += "\xF0\x9F\x98\x80";
    const Case cases[] = {{"80 kanji", kanji}, {"60 emoji", faces}, {"a and 60 emoji", mixed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = sources.Write(c.stem + ".dcm", file);
        DICOM dicom(&log);
        dicom.SetFileName(TextFromUtf8(path));
        ASSERT_EQ(dicom.ParseHeader(false), 1);
        const std::string copy = fs::path(dicom.GetInflatedCopyName()).filename().string();
        const std::string prefix = copy.substr(0, copy.size() - 17);
        EXPECT_LE(prefix.size(), 100u);
        EXPECT_GT(prefix.size(), 90u);
        EXPECT_EQ(c.stem.rfind(prefix, 0), 0u) << "the prefix is not the start of the name";
        EXPECT_EQ(TextToUtf8(TextFromUtf8(prefix)), prefix) << "a character was cut";
        EXPECT_EQ(dicom.ValueW(0x0010, 0x0010), u"Doe^John");
    }
}

TEST_F(Inflate, RealDeflatedFilesMatchTheirExplicitTwins) {
    if (PydicomTestFiles().empty() || RunCommand("command -v dcmconv").empty())
        GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    const auto quote = [](const std::string& path) { return "'" + path + "'"; };
    const auto compare = [&](const std::string& deflatedPath, const std::string& twinPath,
                             const std::string& name) {
        DICOM dicom;
        dicom.SetDictionary(GetDICOMDictionary());
        dicom.SetFileName(Wide(deflatedPath));
        DICOM twin;
        twin.SetDictionary(GetDICOMDictionary());
        twin.SetFileName(Wide(twinPath));
        const int parsedTwin = twin.ParseHeader(false);
        ASSERT_EQ(dicom.ParseHeader(false), parsedTwin) << name;
        EXPECT_TRUE(dicom.IsInflated()) << name;
        ExpectSameDataSet(dicom, twin, name);
    };

    const std::string sample = PydicomTestFiles() + "/image_dfl.dcm";
    if (fs::exists(sample)) {
        int exitCode = 0;
        RunCommand("dcmconv +te " + quote(sample) + " " + quote(sources.path() + "/image_ele.dcm") + " 2>&1",
                   &exitCode);
        ASSERT_EQ(exitCode, 0);
        compare(sample, sources.path() + "/image_ele.dcm", "image_dfl.dcm");
        EXPECT_EQ(Copies(), 0);
    }

    // The deflated and the explicit twins DCMTK makes of each sample file it can convert.
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(PydicomTestFiles())) {
        if (!entry.is_regular_file() || entry.file_size() > (8u << 20)) continue;
        const std::string name = entry.path().filename().string();
        const std::string dfl = sources.path() + "/twin_dfl.dcm", ele = sources.path() + "/twin_ele.dcm";
        int deflatedExit = 0, explicitExit = 0;
        RunCommand("dcmconv +td " + quote(entry.path().string()) + " " + quote(dfl) + " 2>&1", &deflatedExit);
        RunCommand("dcmconv +te " + quote(entry.path().string()) + " " + quote(ele) + " 2>&1", &explicitExit);
        if (deflatedExit != 0 || explicitExit != 0) continue;
        compare(dfl, ele, name);
        EXPECT_EQ(Copies(), 0) << name;
        ++compared;
    }
    EXPECT_GT(compared, 20);
    ReleaseDICOMDictionary();
}

// The header text of a deflated file, as orvane-dump prints it, apart from the title's file name and the
// meta group's lines.
std::string HeaderWithoutMeta(const std::string& dump, const std::string& file) {
    int exitCode = -1;
    const std::string text = RunCommand("'" + dump + "' '" + file + "' 2>/dev/null", &exitCode);
    EXPECT_TRUE(exitCode == 0 || exitCode == 3) << file << ": exit " << exitCode; // 3: read, damaged
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind("DICOM file: ", 0) != 0 && line.rfind("(0002,", 0) != 0) kept += line + "\n";
        start = end + 1;
    }
    return kept;
}

TEST_F(Inflate, HeaderTextOfDeflatedFilesMatchesTheirExplicitTwins) {
    const std::string dump = ORVANE_DUMP_PATH;
    if (dump.empty() || !fs::exists(dump)) GTEST_SKIP() << "orvane-dump not built";
    if (PydicomTestFiles().empty() || RunCommand("command -v dcmconv").empty())
        GTEST_SKIP() << "python3-pydicom or dcmtk missing";
    const auto convert = [](const char* option, const std::string& from, const std::string& to) {
        int exitCode = 0;
        RunCommand(std::string("dcmconv ") + option + " '" + from + "' '" + to + "' 2>&1", &exitCode);
        return exitCode == 0;
    };
    const std::string twin = sources.path() + "/twin_ele.dcm", deflated = sources.path() + "/twin_dfl.dcm";
    const std::string sample = PydicomTestFiles() + "/image_dfl.dcm";
    if (fs::exists(sample) && convert("+te", sample, twin)) {
        const std::string text = HeaderWithoutMeta(dump, sample);
        EXPECT_NE(text.find("(7FE0,0010)"), std::string::npos);
        EXPECT_EQ(text, HeaderWithoutMeta(dump, twin));
        EXPECT_EQ(Copies(), 0);
    }
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(PydicomTestFiles())) {
        if (!entry.is_regular_file() || entry.file_size() > (8u << 20)) continue;
        if (!convert("+td", entry.path().string(), deflated) || !convert("+te", entry.path().string(), twin))
            continue;
        EXPECT_EQ(HeaderWithoutMeta(dump, deflated), HeaderWithoutMeta(dump, twin))
            << entry.path().filename();
        EXPECT_EQ(Copies(), 0);
        ++compared;
    }
    EXPECT_GT(compared, 20);
}

// True when process pid holds open a file that had its name in folder and has none any more.
bool HoldsNamelessFileFrom(pid_t pid, const std::string& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(folder + "/", 0) == 0 && target.ends_with(" (deleted)")) return true;
    }
    return false;
}

// orvane-dump, when it was built: no copy after a deflated or a failing run, nor however it is ended while
// it holds one: a signal it handles, one it cannot, or a reader that goes away.
TEST_F(Inflate, OrvaneDumpLeavesNoCopy) {
    const std::string dump = ORVANE_DUMP_PATH;
    if (dump.empty() || !fs::exists(dump)) GTEST_SKIP() << "orvane-dump not built";
    const Bytes compressed = Deflate(SampleDataSet());
    const std::string good = sources.Write("good.dcm", Part10(kDeflated, compressed));
    const std::string cut =
        sources.Write("cut.dcm", Part10(kDeflated, Bytes(compressed.begin(), compressed.end() - 9)));
    int exitCode = -1;
    const std::string table = RunCommand("'" + dump + "' --table '" + good + "' 2>/dev/null", &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(table.find("(7FE0,0010)"), std::string::npos);
    EXPECT_EQ(Copies(), 0);
    RunCommand("'" + dump + "' --table '" + cut + "' 2>/dev/null", &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(Copies(), 0);

    // A table far longer than a pipe holds, written to a pipe nobody reads: orvane-dump blocks while the
    // copy is open, and stays there until it is ended.
    DicomBuilder many(Encoding::ExplicitLittle);
    many.Text(0x0008, 0x0018, "UI", kSopInstance);
    for (std::uint16_t i = 0; i < 8000; ++i)
        many.Text(0x0011, static_cast<std::uint16_t>(0x1000 + i), "LO", "x");
    const std::string big = sources.Write("many.dcm", Part10(kDeflated, Deflate(many.bytes())));
    const std::string errors = sources.path() + "/errors.txt";
    constexpr int kReaderGone = 0; // the reading end of the pipe is closed
    for (const int ending : {SIGINT, SIGTERM, SIGQUIT, SIGKILL, kReaderGone}) {
        SCOPED_TRACE(ending);
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ResetSignalsInChild();
            const struct rlimit noCore {};
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            const int errorFile = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(errorFile, STDERR_FILENO);
            ::close(pipeEnds[0]);
            ::execl(dump.c_str(), dump.c_str(), "--table", big.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        // Wait until the child holds the copy; it cannot finish before it is ended, since nobody reads its
        // table. The copy has no name in the folder meanwhile.
        bool held = false;
        for (int i = 0; i < 3000 && !(held = HoldsNamelessFileFrom(child, copies.path())); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(held);
        EXPECT_EQ(Copies(), 0);
        if (ending == kReaderGone)
            ::close(pipeEnds[0]);
        else
            ::kill(child, ending);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (ending != kReaderGone) ::close(pipeEnds[0]);
        const int expected = ending == kReaderGone ? SIGPIPE : ending;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == expected) << status;
        EXPECT_EQ(Copies(), 0);
        if (ending == kReaderGone) {
            EXPECT_EQ(ReadAll(errors), "") << "a closed pipe is no error to report";
        }
    }
}

// Copies made at the same time share one room: together they leave half of what the temporary folder had
// free (a tmpfs of 16 MiB here, skipped where none can be mounted), where each alone would take half of
// what it found.
TEST_F(Inflate, CopiesMadeAtOnceShareOneRoom) {
    if (std::system(("mount -t tmpfs -o size=16m tmpfs '" + copies.path() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    DicomBuilder zeros(Encoding::ExplicitLittle);
    zeros.Text(0x0008, 0x0018, "UI", kSopInstance).Element(0x0009, 0x1010, "OB", Bytes(3u << 20, 0));
    const std::string path = sources.Write("zeros.dcm", Part10(kDeflated, Deflate(zeros.bytes())));
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "each alone");
        const TemporarySpace space(Wide(copies.path()));
        std::vector<std::unique_ptr<DICOM>> held;
        std::vector<int> parsed;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<DICOM>(&log));
            if (shared) held.back()->SetTemporarySpace(&space);
            held.back()->SetFileName(Wide(path));
            parsed.push_back(held.back()->ParseHeader(false));
        }
        // 16 MiB free: two copies of 3 MiB leave 10, a third would leave 7, below the 8 kept.
        EXPECT_EQ(parsed, (std::vector<int>{1, 1, shared ? 0 : 1}));
        if (shared) {
            EXPECT_TRUE(Logged("would leave less than"));
        }
    }
    EXPECT_EQ(std::system(("umount '" + copies.path() + "'").c_str()), 0);
}

} // namespace
