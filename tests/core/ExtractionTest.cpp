// Element extraction: the pair numbers, the line format, the matching and difference text, the order of
// the lines, the extraction file (whole or not at all, never over a DICOM file, never through a link), the
// walk of a folder, and orvane-dump --extract.
#include "Extraction.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "HeaderText.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Keeps only the parsed data set from the batch result, reading with the embedded dictionary. The
// tests check it is non-null before they use it.
std::unique_ptr<DICOM> Parse(const std::string& path) {
    BatchFile file = ParseBatchFile(TextFromUtf8(path), EmbeddedDictionary(), false);
    return std::move(file.dicom);
}

// Without a difference text, OnlyIfDifferent stays empty, and every value of the pair is written.
ExtractRequest Request(std::uint32_t group, std::uint32_t element, const char* different = nullptr) {
    ExtractRequest request;
    request.Group = group;
    request.Element = element;
    if (different != nullptr) request.OnlyIfDifferent = different;
    return request;
}

// Collects what ExtractionLines hands the callback, converted to UTF-8 so the tests can compare it
// with plain string literals. Each file's lines start with its name and end with an empty line.
std::vector<std::string> Lines(DICOM& dicom, const std::string& name, const ExtractRequests& requests) {
    std::vector<std::string> lines;
    ExtractionLines(dicom, TextFromUtf8(name), requests,
                    [&](std::u16string&& line) { lines.push_back(TextToUtf8(line)); });
    return lines;
}

// A file with modality CT, a patient, a sequence of two items that each hold a referenced SOP class, and a
// few values for the line format.
Bytes StudyFile(const std::string& modality, Encoding encoding = Encoding::ExplicitLittle) {
    // The data set is built alone in the requested encoding and appended raw after the preamble
    // and meta group. Only the meta group stays explicit VR.
    DicomBuilder data(encoding);
    data.Text(0x0008, 0x0060, "CS", modality)
        .BeginSequence(0x0008, 0x1140)
        .BeginItem()
        .Text(0x0008, 0x1150, "UI", "1.2.3")
        .EndItem()
        .BeginItem()
        .Text(0x0008, 0x1150, "UI", "1.2.4")
        .EndItem()
        .EndSequence()
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .Element(0x0028, 0x0010, "US", data.U16(512));
    DicomBuilder file;
    // The meta group's transfer syntax must match the encoding the data set was built in.
    // Otherwise the parser would read the data set with the wrong VR rules.
    file.Preamble().Meta(encoding == Encoding::ImplicitLittle ? "1.2.840.10008.1.2" : "1.2.840.10008.1.2.1");
    file.Raw(data.bytes());
    return file.bytes();
}

// HexToInt reads hex digits until the first other character, in upper or lower case. An empty or
// non-hex start gives 0.
TEST(Extraction, HexToIntReadsTheLeadingHexadecimalDigits) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"10", 0x10},
        {"7FE0", 0x7FE0},
        {"7fe0", 0x7FE0},
        {"0010", 0x10},
        {"", 0},
        {"xyz", 0},
        {"12g4", 0x12},
        {"ffffffff", 0xFFFFFFFF},
        {"123456789", 0x23456789}, // 32-bit arithmetic: the first digit falls off
    };
    for (const Case& c : cases) EXPECT_EQ(HexToInt(c.text), c.value) << c.text;
    // At most 128 digits are read.
    EXPECT_EQ(HexToInt(std::string(128, '0') + "5"), 0u);
    EXPECT_EQ(HexToInt(std::string(127, '0') + "5"), 5u);
}

// A pair already requested is refused even when its difference text differs. The first request is
// kept as it was, here without any text.
TEST(Extraction, RequestsKeepOnePerPairAndShowAsMemoLines) {
    ExtractRequests requests;
    EXPECT_TRUE(AddExtractRequest(requests, Request(0x10, 0x10)));
    EXPECT_TRUE(AddExtractRequest(requests, Request(0x7FE0, 0x10, "CT")));
    EXPECT_FALSE(AddExtractRequest(requests, Request(0x10, 0x10, "X")));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].OnlyIfDifferent.has_value());
    EXPECT_EQ(requests[1].OnlyIfDifferent, "CT");
    // Memo lines use lower-case hex without zero padding, and the element keeps all 32 bits given.
    EXPECT_EQ(TextToUtf8(ExtractMemoLine(0x10, 0x10)), "10 - 10");
    EXPECT_EQ(TextToUtf8(ExtractMemoLine(0x7FE0, 0xABCDEF01)), "7fe0 - abcdef01");
    // Difference texts are compared in the system code page.
    EXPECT_EQ(DifferenceText(u"M\u00FCller"), "M\xFCller");
}

// Lines are grouped by request in the order of the requests. Within one request, matches come in
// table order, so both (0008,1150) values inside the sequence items follow the patient name.
TEST(Extraction, LinesFollowTheRequestsThenTheTableAndNameTheFile) {
    TempFolder temp;
    const std::string path = temp.Write("study.dcm", StudyFile("CT"));
    auto dicom = Parse(path);
    ASSERT_TRUE(dicom);
    const std::vector<std::string> lines = Lines(
        *dicom, path, {Request(0x10, 0x10), Request(0x8, 0x1150), Request(0x8, 0x60), Request(0x9, 0x9)});
    const std::vector<std::string> expected = {
        " " + path,
        "(0x0010),(0x0010)  PN           8 : Doe^John",
        "(0x0008),(0x1150)  UI           6 : 1.2.3",
        "(0x0008),(0x1150)  UI           6 : 1.2.4",
        "(0x0008),(0x0060)  CS           2 : CT",
        "",
    };
    EXPECT_EQ(lines, expected);
    // A file without any requested element gives no line at all, not even its name.
    EXPECT_TRUE(Lines(*dicom, path, {Request(0x9, 0x9), Request(0x10010, 0x10)}).empty());
    EXPECT_TRUE(Lines(*dicom, path, {}).empty());
}

// Because lines follow the request order, both item lines come before both item delimiters. The
// sequence and items show length -1 for undefined length.
TEST(Extraction, ElementLinesOfSequencesItemsDelimitersAndNumbers) {
    TempFolder temp;
    const std::string path = temp.Write("study.dcm", StudyFile("CT"));
    auto dicom = Parse(path);
    ASSERT_TRUE(dicom);
    const std::vector<std::string> lines =
        Lines(*dicom, path,
              {Request(0x8, 0x1140), Request(0xFFFE, 0xE000), Request(0xFFFE, 0xE00D),
               Request(0xFFFE, 0xE0DD), Request(0x28, 0x10)});
    // Items carry no VR in the VR column. Delimiters drop the VR and the length column entirely,
    // which gives them their shorter form.
    const std::vector<std::string> expected = {
        " " + path,
        "(0x0008),(0x1140)  SQ          -1 : [sequence]",
        "(0xfffe),(0xe000)              -1 : ",
        "(0xfffe),(0xe000)              -1 : ",
        "(0xfffe),(0xe00d)       : ",
        "(0xfffe),(0xe00d)       : ",
        "(0xfffe),(0xe0dd)       : ",
        "(0x0028),(0x0010)  US           2 : 512",
        "",
    };
    EXPECT_EQ(lines, expected);
}

// The implicit file stores no VR, yet PN appears: the line shows the VR the parser assigned from
// the dictionary.
TEST(Extraction, ImplicitVRFilesShowTheVRTheParserGave) {
    TempFolder temp;
    const std::string path = temp.Write("implicit.dcm", StudyFile("MR", Encoding::ImplicitLittle));
    auto dicom = Parse(path);
    ASSERT_TRUE(dicom);
    EXPECT_EQ(Lines(*dicom, path, {Request(0x10, 0x10)}),
              (std::vector<std::string>{" " + path, "(0x0010),(0x0010)  PN           8 : Doe^John", ""}));
}

// Each case rewrites the same file name, so every pass parses only its own one-element file.
TEST(Extraction, DifferenceTextIsAnExactComparisonOfTheValueBytes) {
    struct Case {
        Bytes value;
        bool written;
    };
    // "CT\0\0" matches because comparison stops at the first zero byte. A trailing blank or lower
    // case is a difference, so that line is written.
    const Case cases[] = {
        {TextBytes("CT"), false}, {TextBytes("CT "), true},       // the blank counts
        {TextBytes("ct"), true},  {Bytes{'C', 'T', 0, 0}, false}, // compared up to the first zero byte
        {TextBytes("MR"), true},
    };
    TempFolder temp;
    for (const Case& c : cases) {
        DicomBuilder file;
        file.Preamble().Meta("1.2.840.10008.1.2.1").Element(0x0008, 0x0060, "CS", c.value, false);
        const std::string path = temp.Write("modality.dcm", file.bytes());
        auto dicom = Parse(path);
        ASSERT_TRUE(dicom);
        const std::string value(c.value.begin(), c.value.end());
        // Three lines means name, element and blank line. Zero means the file produced nothing at
        // all.
        EXPECT_EQ(Lines(*dicom, path, {Request(0x8, 0x60, "CT")}).size(), c.written ? 3u : 0u) << value;
        // Without difference text every value is written.
        EXPECT_EQ(Lines(*dicom, path, {Request(0x8, 0x60)}).size(), 3u) << value;
    }
}

// The ViewPoint video record holds only the first 16 bytes of its value: the comparison reads no further.
TEST(Extraction, TheVideoRecordIsComparedByTheBytesItHolds) {
    // The value is 2000 bytes, but only its first 16 ("RIFF....AVI LIST") are held. Matching those
    // 16 means equal, while "RIFF" alone differs from them and is written.
    TempFolder temp;
    Bytes video = TextBytes("RIFF....AVI LIST");
    video.resize(2000, 0x41);
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0008, 0x0070, "LO", "GE ViewPoint 6");
    // An encapsulated pixel data sequence, with an empty first item and one 20-byte fragment,
    // comes before the private record as in such files.
    file.BeginSequence(0x7FE0, 0x0010, "OB").Item({}).Item(Bytes(20, 0x11)).EndSequence();
    file.Text(0x7FE1, 0x0010, "LO", "VP").Element(0x7FE1, 0x1000, "OB", video);
    const std::string path = temp.Write("video.dcm", file.bytes());
    auto dicom = Parse(path);
    ASSERT_TRUE(dicom);
    EXPECT_TRUE(Lines(*dicom, path, {Request(0x7FE1, 0x1000, "RIFF....AVI LIST")}).empty());
    EXPECT_EQ(Lines(*dicom, path, {Request(0x7FE1, 0x1000, "RIFF")}),
              (std::vector<std::string>{" " + path, "(0x7fe1),(0x1000)  OB        2000 : [binary 8-bit data]",
                                        ""}));
}

// Six hundred values of 200 joined by backslashes make 600×3+599 = 2399 characters. That is far
// past 1024, and the value is still written whole, with no cut and no trailing separator.
TEST(Extraction, LongValuesAreWrittenAsTheHeaderFormatsThemWithoutTheLineCut) {
    TempFolder temp;
    DicomBuilder file;
    file.Preamble()
        .Meta("1.2.840.10008.1.2.1")
        .Element(0x0018, 0x9999, "OB", Bytes(600, 200)) // a list of 600 numbers: past 1,024 characters
        .Text(0x0020, 0x4000, "LT", std::string(400, 'x'));
    const std::string path = temp.Write("long.dcm", file.bytes());
    auto dicom = Parse(path);
    ASSERT_TRUE(dicom);
    const std::vector<std::string> lines =
        Lines(*dicom, path, {Request(0x18, 0x9999), Request(0x20, 0x4000)});
    // Expected lines: name line, two element lines, closing blank line.
    ASSERT_EQ(lines.size(), 4u);
    const std::string list = lines[1].substr(lines[1].find(" : ") + 3);
    EXPECT_GT(list.size(), 1024u);
    EXPECT_EQ(list.substr(0, 8), "200\\200\\");
    EXPECT_NE(list.back(), '\\');
    EXPECT_EQ(lines[2], "(0x0020),(0x4000)  LT         400 : " + std::string(400, 'x'));
}

// ExtractionFile works in three steps: Open checks the target, Add buffers a file's lines, and
// Commit puts the result in place.
TEST(Extraction, TheFileIsWrittenWholeOrNotAtAllAndNeverOverADICOMFile) {
    TempFolder temp;
    const std::string dicomPath = temp.Write("study.dcm", StudyFile("CT"));
    auto dicom = Parse(dicomPath);
    ASSERT_TRUE(dicom);
    const ExtractRequests requests = {Request(0x10, 0x10)};

    // Written: the byte-order mark, UTF-16 LE, CR LF after every line.
    const std::string out = temp.path() + "/Extraction.txt";
    {
        ExtractionFile file;
        ASSERT_TRUE(file.Open(TextFromUtf8(out)));
        // Open must not create the target. Until Commit, an existing file keeps its old text.
        EXPECT_FALSE(fs::exists(out)) << "the name is taken only at the end";
        EXPECT_TRUE(file.Add(*dicom, TextFromUtf8(dicomPath), requests));
        // Add returns false when the file gives no line, and nothing is added for it.
        EXPECT_FALSE(file.Add(*dicom, TextFromUtf8(dicomPath), {Request(0x9, 0x9)}));
        EXPECT_TRUE(file.Commit());
    }
    EXPECT_EQ(ReadUtf16File(out),
              " " + dicomPath + "\r\n(0x0010),(0x0010)  PN           8 : Doe^John\r\n\r\n");

    // Abandoned (or never committed): the old file stays, no other file is left.
    {
        ExtractionFile file;
        ASSERT_TRUE(file.Open(TextFromUtf8(out)));
        file.Add(*dicom, u"other", requests);
    }
    EXPECT_EQ(ReadUtf16File(out),
              " " + dicomPath + "\r\n(0x0010),(0x0010)  PN           8 : Doe^John\r\n\r\n");
    // Only study.dcm and Extraction.txt remain, so no working file survives an abandoned run.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);

    // Never over a DICOM file or a folder.
    ExtractionFile refused;
    // The refusal names a DICOM file in Error. A folder is refused as well, and the DICOM file
    // keeps its full size.
    EXPECT_FALSE(refused.Open(TextFromUtf8(dicomPath)));
    EXPECT_NE(TextToUtf8(refused.Error()).find("DICOM file"), std::string::npos);
    EXPECT_FALSE(refused.Open(TextFromUtf8(temp.path())));
    EXPECT_EQ(ReadAll(dicomPath).size(), StudyFile("CT").size());

    // A link to a DICOM file is refused, and both stay as they were.
    const std::string link = temp.path() + "/link.txt";
    // The link is checked by its target, so a link to a DICOM file is refused like the file
    // itself. The link and the file both stay untouched.
    fs::create_symlink(dicomPath, link);
    ExtractionFile throughLink;
    EXPECT_FALSE(throughLink.Open(TextFromUtf8(link)));
    EXPECT_NE(TextToUtf8(throughLink.Error()).find("DICOM file"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(link));
    const Bytes study = StudyFile("CT");
    EXPECT_EQ(ReadAll(dicomPath), std::string(study.begin(), study.end()));

    // A link to a text file writes that file, whole, and stays a link.
    fs::remove(link);
    fs::create_symlink(out, link);
    // The same ExtractionFile is opened again after its failed Open. A link to a text file is
    // written through to that file, and the link itself stays a link.
    ASSERT_TRUE(throughLink.Open(TextFromUtf8(link)));
    throughLink.Add(*dicom, u"linked", requests);
    EXPECT_TRUE(throughLink.Commit());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadUtf16File(out), " linked\r\n(0x0010),(0x0010)  PN           8 : Doe^John\r\n\r\n");
}

// A line end or another control character in a value or a file name is shown as the console's escape, so
// that every element keeps one line of the extraction file and no value can fake a line.
TEST(Extraction, ControlCharactersAreEscapedInTheLines) {
    // The value carries CR LF followed by text shaped like another element line. The file name
    // holds a line feed.
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", "Doe\r\n(0x0008),(0x0060)  CS");
    TempFolder temp;
    const std::string path = temp.Write("a\nb.dcm", file.bytes());
    std::unique_ptr<DICOM> dicom = Parse(path);
    ASSERT_NE(dicom, nullptr);
    std::vector<std::u16string> lines;
    ExtractionLines(*dicom, TextFromUtf8(path), {Request(0x10, 0x10)},
                    [&](std::u16string&& line) { lines.push_back(std::move(line)); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(TextToUtf8(lines[0]), " " + temp.path() + "/a\\nb.dcm");
    // Length 26 is the stored byte count: 3 for "Doe", 2 for CR LF, 17 for the tag pair and 4 for
    // "  CS". The line shows the control characters as backslash escapes.
    EXPECT_EQ(TextToUtf8(lines[1]), "(0x0010),(0x0010)  PN          26 : Doe\\r\\n(0x0008),(0x0060)  CS");
}

// --encoding utf-8 of the extraction: the same lines in UTF-8 with LF, without a byte-order mark.
TEST(Extraction, Utf8FileHoldsTheSameLines) {
    // The value is the single byte 0xFC with no Specific Character Set. It is decoded as Latin-1
    // and written as UTF-8 C3 BC, while the length stays 6 stored bytes.
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", "M\xFCller");
    TempFolder temp;
    const std::string path = temp.Write("in/a.dcm", file.bytes());
    const std::string out = temp.path() + "/x.txt";
    ExtractionSettings settings;
    settings.folder = TextFromUtf8(temp.path() + "/in");
    settings.outputFile = TextFromUtf8(out);
    settings.requests = {Request(0x10, 0x10)};
    settings.encoding = TextFileEncoding::Utf8Lf;
    // An extraction is driven as Start, then Step until it returns false, then Finish, which
    // writes the file.
    Extraction extraction(settings, EmbeddedDictionary());
    ASSERT_TRUE(extraction.Start());
    while (extraction.Step()) {
    }
    ASSERT_TRUE(extraction.Finish());
    EXPECT_EQ(ReadAll(out), " " + path + "\n(0x0010),(0x0010)  PN           6 : M\xC3\xBCller\n\n");
}

// A folder: files in sub-folders (a hidden one too), a text file, a link back to the top, and a file
// without any requested element.
struct ExtractionTree {
    // The order matters: temp is declared before in, so it exists when in is built from
    // temp.path().
    TempFolder temp;
    std::string in = temp.path() + "/in";
    ExtractionTree() {
        temp.Write("in/a.dcm", StudyFile("CT"));
        temp.Write("in/b.dcm", StudyFile("MR"));
        temp.Write("in/notes.txt",
                   TextBytes("not a DICOM file, just a note that is long enough to be tested"));
        temp.Write("in/sub/c.dcm", StudyFile("CT"));
        temp.Write("in/.hidden/d.dcm", StudyFile("US"));
        DicomBuilder bare;
        bare.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0020, 0x0010, "SH", "S1");
        temp.Write("in/sub/e.dcm", bare.bytes());
        // "sub/loop" points back at "in". The walk must not enter it, or the top folder's files
        // would be seen again.
        fs::create_directory_symlink("..", in + "/sub/loop");
    }
};

// The output lies in the folder being read, yet it is not among the six files seen. It is written
// only at Finish.
TEST(Extraction, WalksEverySubFolderOnceAndWritesOnlyTheFilesWithLines) {
    ExtractionTree tree;
    ExtractionSettings settings;
    settings.folder = TextFromUtf8(tree.in);
    settings.outputFile = TextFromUtf8(tree.in + "/Extraction.txt"); // in the folder it reads
    settings.requests = {Request(0x8, 0x60, "CT")};
    Extraction extraction(settings, EmbeddedDictionary());
    ASSERT_TRUE(extraction.Start()) << TextToUtf8(extraction.Error());
    while (extraction.Step()) EXPECT_TRUE(extraction.StepProblems().empty());
    EXPECT_TRUE(extraction.Finish()) << TextToUtf8(extraction.Error());
    EXPECT_FALSE(extraction.Failed());
    // Six files seen: a, b, notes.txt, c, d and e. Five are DICOM and notes.txt is not.
    EXPECT_EQ(extraction.FilesSeen(), 6u);
    EXPECT_EQ(extraction.DICOMFound(), 5u);
    EXPECT_EQ(extraction.NotDICOMFiles(), 1u);
    // Only b (MR) and d (US) differ from CT. a and c equal it, and e has no (0008,0060), so none
    // of those three is written.
    EXPECT_EQ(extraction.FilesWithLines(), 2u);
    EXPECT_EQ(ReadUtf16File(tree.in + "/Extraction.txt"),
              " " + tree.in + "/b.dcm\r\n(0x0008),(0x0060)  CS           2 : MR\r\n\r\n" + " " + tree.in +
                  "/.hidden/d.dcm\r\n(0x0008),(0x0060)  CS           2 : US\r\n\r\n");
}

// With no DICOM file at all, Finish returns false, writes no file and leaves Error empty. With
// DICOM files but no lines, the file is written.
TEST(Extraction, NoDICOMFileFoundWritesNothingAndAFileWithoutLinesHoldsOnlyTheMark) {
    TempFolder temp;
    temp.Write("in/notes.txt", TextBytes("not a DICOM file, just a note that is long enough to be tested"));
    temp.Write("other/a.dcm", StudyFile("CT"));
    struct Case {
        std::string folder;
        bool written;
    };
    for (const Case& c : {Case{temp.path() + "/in", false}, Case{temp.path() + "/other", true}}) {
        const std::string out = temp.path() + "/out.txt";
        fs::remove(out);
        ExtractionSettings settings;
        settings.folder = TextFromUtf8(c.folder);
        settings.outputFile = TextFromUtf8(out);
        settings.requests = {Request(0x9, 0x9)};
        Extraction extraction(settings, EmbeddedDictionary());
        ASSERT_TRUE(extraction.Start());
        while (extraction.Step()) {
        }
        EXPECT_EQ(extraction.Finish(), c.written);
        EXPECT_TRUE(extraction.Error().empty());
        EXPECT_EQ(fs::exists(out), c.written);
        if (c.written) {
            // A UTF-16 file with no lines holds only the byte-order mark FF FE.
            EXPECT_EQ(ReadAll(out), "\xFF\xFE");
        }
    }
    // A missing folder or a DICOM file as output is refused before anything is read.
    for (const auto& [folder, output] : {std::pair{temp.path() + "/missing", temp.path() + "/x.txt"},
                                         std::pair{temp.path() + "/other", temp.path() + "/other/a.dcm"}}) {
        ExtractionSettings settings;
        settings.folder = TextFromUtf8(folder);
        settings.outputFile = TextFromUtf8(output);
        Extraction extraction(settings, EmbeddedDictionary());
        EXPECT_FALSE(extraction.Start());
        EXPECT_FALSE(extraction.Error().empty());
    }
}

// ---- orvane-dump --extract ----

DumpRun Dump(const std::string& arguments, const TempFolder& folder) {
    // Runs orvane-dump with the given arguments and keeps its exit status, stdout and stderr apart
    // so each can be checked.
    return RunWithErrors(std::string(ORVANE_DUMP_PATH) + " " + arguments, folder);
}

// The repeated 8,60 is dropped. --only-if-different applies to every --extract, so the equivalent
// core requests both carry "CT".
TEST(DumpExtractMode, WritesTheSameFileAsTheSharedCode) {
    ExtractionTree tree;
    const std::string out = tree.temp.path() + "/dump.txt";
    const DumpRun run =
        Dump("--extract 8,60 --extract 0010,0010 --extract 8,60 --only-if-different CT --out " + Quote(out) +
                 " " + Quote(tree.in),
             tree.temp);
    // A successful extraction prints nothing on either stream.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    ExtractionSettings settings;
    settings.folder = TextFromUtf8(tree.in);
    settings.outputFile = TextFromUtf8(tree.temp.path() + "/core.txt");
    settings.requests = {Request(0x8, 0x60, "CT"), Request(0x10, 0x10, "CT")};
    Extraction extraction(settings, EmbeddedDictionary());
    ASSERT_TRUE(extraction.Start());
    while (extraction.Step()) {
    }
    ASSERT_TRUE(extraction.Finish());
    EXPECT_EQ(ReadAll(out), ReadAll(tree.temp.path() + "/core.txt"));
    // Each file with a line, in the walk's order, with its lines: (0008,0060) only where it is not CT.
    const auto file = [&tree](const std::string& path, const std::string& lines) {
        return " " + tree.in + "/" + path + "\r\n" + lines + "\r\n";
    };
    const std::string name = "(0x0010),(0x0010)  PN           8 : Doe^John\r\n";
    EXPECT_EQ(ReadUtf16File(out),
              file("a.dcm", name) + file("b.dcm", "(0x0008),(0x0060)  CS           2 : MR\r\n" + name) +
                  file(".hidden/d.dcm", "(0x0008),(0x0060)  CS           2 : US\r\n" + name) +
                  file("sub/c.dcm", name));
}

// Exit status 1 marks a problem met while running, and 2 a wrong command line. No case may create
// out.txt.
TEST(DumpExtractMode, ProblemsAndUsage) {
    TempFolder temp;
    temp.Write("in/a.dcm", StudyFile("CT"));
    temp.Write("empty/notes.txt",
               TextBytes("not a DICOM file, just a note that is long enough to be tested"));
    const std::string in = Quote(temp.path() + "/in");
    const std::string out = Quote(temp.path() + "/out.txt");
    struct Case {
        std::string arguments;
        int exitCode;
        const char* error; // a piece of stderr
    };
    const Case cases[] = {
        {"--extract 10,10 --out " + out + " " + Quote(temp.path() + "/empty"), 1, "no DICOM file found"},
        {"--extract 10,10 --out " + out + " " + Quote(temp.path() + "/missing"), 1, "Cannot open folder"},
        {"--extract 10,10 --out " + Quote(temp.path() + "/in/a.dcm") + " " + in, 1, "DICOM file"},
        {"--extract 10,10 " + in, 2, "--extract needs --out FILE"},
        {"--extract 10 --out " + out + " " + in, 2, "--extract needs a pair GGGG,EEEE"},
        {"--extract 10,xy --out " + out + " " + in, 2, "--extract needs a pair GGGG,EEEE"},
        {"--extract ,10 --out " + out + " " + in, 2, "--extract needs a pair GGGG,EEEE"},
        {"--extract", 2, "--extract needs a value"},
        {"--extract 10,10 --table --out " + out + " " + in, 2, "neither --table nor --frames"},
        {"--extract 10,10 --out " + out + " " + in + " " + in, 2, "one folder"},
        {"--extract 10,10 -s --out " + out + " " + in, 2, "without -f, -o, -w, -s or --threads"},
        {"--only-if-different CT " + in, 2, "--only-if-different goes with --extract"},
    };
    for (const Case& c : cases) {
        const DumpRun run = Dump(c.arguments, temp);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << c.arguments << "\n" << run.err;
        EXPECT_FALSE(fs::exists(temp.path() + "/out.txt")) << c.arguments;
    }
    // The failed run against a.dcm as output left that file at its original size.
    EXPECT_EQ(ReadAll(temp.path() + "/in/a.dcm").size(), StudyFile("CT").size());

    // A damaged file is named with its damage and the exit status is 3; its elements are still written.
    Bytes damaged = StudyFile("CT");
    // The appended header declares 4000 value bytes that are not there. Its value runs past the
    // end of the file, which makes the file damaged.
    const Bytes tail = DicomBuilder().Header(0x0010, 0x0020, "LO", 4000).bytes();
    damaged.insert(damaged.end(), tail.begin(), tail.end());
    temp.Write("in/a.dcm", damaged);
    const DumpRun run = Dump("--extract 10,10 --out " + out + " " + in, temp);
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find("a.dcm: damaged: "), std::string::npos) << run.err;
    // Elements read before the damage, such as the patient name, are still written.
    EXPECT_NE(ReadUtf16File(temp.path() + "/out.txt").find("Doe^John"), std::string::npos);
}

} // namespace
