// The element table and the header parser on small built files: nesting, recovery, byte order, stops.
#include "DICOM.h"
#include "DicomBuilder.h"
#include "LogFile.h"
#include "MemoryBlocks.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drives the DICOM element table and header parser over small files built in memory with
// DicomBuilder, written to a temporary folder and parsed back. Parse is the shared path: it writes
// the bytes under a fresh name, makes a DICOM object with or without a LogFile, runs ParseHeader
// and collects the log text. Shape and DataSetShape turn the resulting table into
// "level:GGGG,EEEE" strings that most tests compare with an expected list. The tests cover the
// sequence-end stack, transfer syntax choice and mislabelled syntaxes, byte order, sequences
// hidden in UN values, read-window boundaries, and the points where a parse stops.
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kImplicitLE = "1.2.840.10008.1.2";

// What one Parse call gives back: the parsed object, ParseHeader's result and the whole log text,
// which stays empty when no log level was given.
struct Parsed {
    std::unique_ptr<DICOM> dicom;
    // ParseHeader's return value; in these tests 1 goes with a file read as DICOM and 0 with the
    // plain text file.
    int result = 0;
    std::string log;
};

// Writes bytes to a file, parses it (optionally with a log at the given level) and gives the result.
Parsed Parse(const Bytes& bytes, bool fullScan = false, unsigned logLevel = 0) {
    // Static, so every call in the run writes into one folder, and the counter gives each call its
    // own name (f1.dcm, f2.dcm, ...) instead of overwriting an earlier file.
    static TempFolder folder;
    static int counter = 0;
    const std::string path = folder.Write("f" + std::to_string(++counter) + ".dcm", bytes);
    Parsed parsed;
    std::unique_ptr<LogFile> log;
    // A level of 0 means no LogFile, and the DICOM object then gets a null log pointer.
    if (logLevel != 0)
        log = std::make_unique<LogFile>(TextFromUtf8(folder.path()), u"", logLevel, u"test", 0);
    parsed.dicom = std::make_unique<DICOM>(log.get());
    parsed.dicom->SetFileName(TextFromUtf8(path));
    parsed.result = parsed.dicom->ParseHeader(fullScan);
    // With a log, the object is released before returning, so callers that pass a log level may
    // use only result and log; the tests that also need the table parse a second time without a
    // log.
    if (log != nullptr) {
        // The path comes from the LogFile itself, since only its folder was passed to the
        // constructor.
        const std::string logPath = TextToUtf8(log->GetFilePath());
        log->Print("end of test");
        // Read in binary so the text the tests search is exactly the bytes written.
        std::ifstream in(logPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        parsed.log = text.str();
        parsed.dicom.reset(); // the object must not outlive its log
    }
    return parsed;
}

// The table as "level:GGGG,EEEE" entries, the shape most tests compare.
std::vector<std::string> Shape(const DICOM& dicom) {
    std::vector<std::string> out;
    // Walks the table by index from 0 to GetTagCount() - 1, so entries appear in table order;
    // level is the nesting depth, 0 for the top data set and one more inside each sequence item.
    for (int i = 0; i < dicom.GetTagCount(); ++i) {
        const DICOMTag* t = dicom.GetHeader(i);
        char text[32];
        // Uppercase four-digit hex: group 0x7FE0, element 0x10 at level 0 gives "0:7FE0,0010". The
        // 32-byte buffer holds this form with room to spare.
        std::snprintf(text, sizeof text, "%d:%04X,%04X", t->level, t->group, t->element);
        out.emplace_back(text);
    }
    return out;
}

// Drops the meta group by searching each entry for ":0002,"; because the colon comes right before
// the group, an element numbered 0002 in another group is kept. The expected lists thus do not
// depend on what Meta() writes.
std::vector<std::string> DataSetShape(const DICOM& dicom) {
    std::vector<std::string> all = Shape(dicom), out;
    for (const std::string& s : all)
        if (s.find(":0002,") == std::string::npos) out.push_back(s);
    return out;
}

// Starts a Part 10 file: preamble plus a meta group naming syntax, with later elements written in
// encoding. Returned by value so each test appends its own data set after the meta group.
DicomBuilder Part10(const char* syntax = kExplicitLE, Encoding encoding = Encoding::ExplicitLittle) {
    DicomBuilder b(encoding);
    b.Preamble().Meta(syntax);
    return b;
}

// The state before any parse: empty table, null for index -1 and 0, explicit VR, file kind 1, and
// -1 from popping an empty sequence-end stack.
TEST(ElementTable, NewObjectAndAccessors) {
    DICOM dicom;
    EXPECT_EQ(dicom.GetTagCount(), 0);
    EXPECT_EQ(dicom.GetHeader(), nullptr);
    EXPECT_TRUE(dicom.IsExplicit());
    EXPECT_EQ(dicom.GetFileKind(), 1);
    EXPECT_EQ(dicom.GetHeader(-1), nullptr);
    EXPECT_EQ(dicom.GetHeader(0), nullptr);
    EXPECT_EQ(dicom.PopSequenceEnd(), -1);
}

TEST(ElementTable, SequenceEndStack) {
    DICOM dicom;
    std::int32_t level = 2;
    // Ends are pushed outermost first, so 600 (the inner sequence) is on top and 1000 below it.
    dicom.PushSequenceEnd(1000);
    dicom.PushSequenceEnd(600);
    // PeepSequence starts from the object's level, which only the parser moves; AddTag takes the caller's.
    DICOMTag* added = dicom.AddTag(0x0010, 0x0010, 0, 0, 600, 608, nullptr, level);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->level, 1);
    EXPECT_EQ(dicom.GetSequenceDepth(), 1);
    EXPECT_EQ(dicom.PopSequenceEnd(), 1000);

    // A marker entry on top is removed and leaves the level alone.
    level = 3;
    // The stack is empty here after popping 1000, so the marker is its only entry and the depth
    // afterwards is 0.
    dicom.PushSequenceEnd(-1);
    added = dicom.AddTag(0x0010, 0x0020, 0, 0, 5000, 5008, nullptr, level);
    EXPECT_EQ(added->level, 3);
    EXPECT_EQ(dicom.GetSequenceDepth(), 0);

    // At most 2,047 entries: the 2,048th push is dropped.
    for (int i = 0; i < 2048; ++i) dicom.PushSequenceEnd(i);
    EXPECT_EQ(dicom.GetSequenceDepth(), 2047);
}

TEST(ElementTable, PeepSequenceThroughParse) {
    // Two nested defined-length sequences; the table's levels show what PeepSequence computed.
    DicomBuilder inner;
    inner.Text(0x0008, 0x0100, "SH", "AB");
    DicomBuilder item;
    // A defined-length sequence value built by hand: the item tag (FFFE,E000 as the 32-bit little
    // endian 0xE000FFFE), the item length, then the item's elements. No delimiters follow, so each
    // level has to end by length.
    item.Element(0x0040, 0xA043, "SQ",
                 Concat({Le32(0xE000FFFE), Le32(static_cast<std::uint32_t>(inner.size())), inner.bytes()}));
    DicomBuilder b = Part10();
    b.Element(0x0040, 0xA730, "SQ",
              Concat({Le32(0xE000FFFE), Le32(static_cast<std::uint32_t>(item.size())), item.bytes()}));
    b.Text(0x0040, 0xA731, "LO", "after");
    const Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    // The outer SQ and the element after it sit at level 0, the outer item and the inner SQ at 1,
    // and the inner item and its content at 2. No delimiter entries appear, and 0040,A731 is back
    // at 0 once both ends are passed.
    EXPECT_EQ(DataSetShape(*p.dicom),
              (std::vector<std::string>{"0:0040,A730", "1:FFFE,E000", "1:0040,A043", "2:FFFE,E000",
                                        "2:0008,0100", "0:0040,A731"}));
}

TEST(ElementTable, CreateTagFromText) {
    DICOM dicom;
    // PN text "AB" becomes a two-byte value holding the characters as single bytes.
    DICOMTag* tag = dicom.CreateTag(0x0010, 0x0010, VR::PN, u"AB");
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->length, 2u);
    EXPECT_EQ(tag->data[0], 'A');
    EXPECT_EQ(tag->data[1], 'B');
    // The test releases the tag itself: first its data with FreeTagData, then the tag's own block,
    // so the data pointer is not read after the tag's memory is gone.
    dicom.FreeTagData(tag);
    ReleaseBlock(tag);
}

// The syntax a mislabelled data set shows is judged on its first element only: elements of group 0000
// further on (zero bytes) followed by one without VR letters do not switch a file read in explicit VR.
TEST(Parser, OnlyTheFirstElementOfTheDataSetTellsItsSyntax) {
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1");
    b.Text(0x0008, 0x0005, "CS", "ISO_IR 100");
    // Zero bytes placed after the first data set element, so only elements after it lack proper VR
    // letters.
    b.Raw(Bytes(24, 0));
    // Raw bytes written without the builder's VR handling; whatever they read as, they come after
    // the first element and so must not change the syntax.
    b.Raw(Concat({Le16(0x4400), Le16(0x4349), Le32(4), TextBytes("ABCD")}));
    const Parsed p = Parse(b.bytes());
    // An empty note means no mislabelling was reported, and the syntax stays the explicit little
    // endian the meta group names.
    EXPECT_EQ(p.dicom->GetSyntaxNote(), "");
    EXPECT_EQ(p.dicom->GetSyntax(), ExplicitLittleEndian);
}

TEST(Parser, Part10FileWithImplicitDataSet) {
    DicomBuilder b(Encoding::ImplicitLittle);
    b.Preamble().Meta(kImplicitLE);
    b.Text(0x0008, 0x0060, "CS", "MR");
    b.Text(0x0010, 0x0010, "PN", "Doe^John");
    const Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.dicom->GetFileKind(), 1);
    EXPECT_TRUE(p.dicom->IsImplicit());
    const DICOMTag* first = p.dicom->GetHeader(0);
    // 132 is the 128-byte preamble plus the four-byte "DICM" prefix, where group 0002 begins.
    EXPECT_EQ(first->tagOffset, 132u); // parsed from behind the preamble
    // The first entry is the meta group's length element, read with its explicit VR UL although
    // the data set after it is implicit.
    EXPECT_EQ(first->vr, VR::UL);
    const DICOMTag* last = p.dicom->GetHeader(p.dicom->GetTagCount() - 1);
    EXPECT_EQ(last->group, 0x0010u);
    EXPECT_EQ(last->vr, kUnknownImplicitVR); // no dictionary attached
    ASSERT_NE(last->data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(last->data), last->length), "Doe^John");
}

// A file its test left open is parsed through that open file: the file tested is the file read, even
// when another takes its name in between.
TEST(Parser, AdoptedStreamIsTheFileRead) {
    TempFolder folder;
    DicomBuilder tested = Part10();
    tested.Text(0x0010, 0x0010, "PN", "Tested^File");
    DicomBuilder other = Part10();
    other.Text(0x0010, 0x0020, "LO", "other");
    const std::string path = folder.Write("a.dcm", tested.bytes());
    std::unique_ptr<FileStream> opened;
    // IsDICOM leaves the file open and hands the stream back through opened; the rename below then
    // puts other's bytes under the same path.
    ASSERT_EQ(IsDICOM(TextFromUtf8(path), nullptr, opened), 1);
    ASSERT_NE(opened, nullptr);
    folder.Write("b.dcm", other.bytes());
    std::filesystem::rename(folder.path() + "/b.dcm", path);

    DICOM dicom;
    // Adoption is refused (0) without a file name and for a stream that is not open. Only the open
    // stream from IsDICOM, given after SetFileName, is taken.
    EXPECT_EQ(dicom.AdoptStream(std::make_unique<FileStream>()), 0); // no name set
    dicom.SetFileName(TextFromUtf8(path));
    EXPECT_EQ(dicom.AdoptStream(std::make_unique<FileStream>()), 0); // not open
    ASSERT_EQ(dicom.AdoptStream(std::move(opened)), 1);
    ASSERT_EQ(dicom.ParseHeader(false), 1);
    // tested ends with 0010,0010 and other with 0010,0020, so this last entry shows the bytes came
    // through the adopted stream and not from reopening the path.
    const DICOMTag* last = dicom.GetHeader(dicom.GetTagCount() - 1);
    EXPECT_EQ(last->group, 0x0010u);
    EXPECT_EQ(last->element, 0x0010u);
}

// Without a transfer syntax in the meta group (none, or an empty value, or no meta group at all), the first
// data set element decides: VR letters after its tag mean explicit VR, else implicit VR little endian.
TEST(Parser, MissingTransferSyntaxIsTakenFromTheDataSet) {
    // Builds the meta group by hand so (0002,0010) can be left out or given an empty value. Its
    // (0002,0000) length is taken from the group's actual size, so the group stays consistent
    // whichever elements it holds.
    const auto meta = [](const char* syntax) {
        DicomBuilder group(Encoding::ExplicitLittle);
        group.Element(0x0002, 0x0001, "OB", Bytes{0, 1}).Text(0x0002, 0x0003, "UI", "1.2.3.4");
        if (syntax != nullptr) group.Text(0x0002, 0x0010, "UI", syntax);
        DicomBuilder b(Encoding::ExplicitLittle);
        b.Preamble().Element(0x0002, 0x0000, "UL", Le32(static_cast<std::uint32_t>(group.size())));
        return b.Raw(group.bytes()).bytes();
    };
    const auto dataSet = [](Encoding encoding) {
        DicomBuilder b(encoding);
        b.Text(0x0008, 0x0060, "CS", "MR").Text(0x0010, 0x0010, "PN", "Doe^John");
        return b.bytes();
    };
    // A preamble alone, so the data set follows it directly with no meta group.
    const Bytes preambleOnly = DicomBuilder().Preamble().bytes();
    struct Case {
        const char* name;
        Bytes file;
        bool implicitExpected;
        // Whether the log must say that no transfer syntax was found; false only where the meta
        // group names one.
        bool reported;
    };
    // Only the last two cases name a syntax, so only they keep the log quiet. All six must still
    // give the same two data set elements and the same patient name.
    const Case cases[] = {
        {"no (0002,0010), implicit data", Concat({meta(nullptr), dataSet(Encoding::ImplicitLittle)}), true,
         true},
        {"no (0002,0010), explicit data", Concat({meta(nullptr), dataSet(Encoding::ExplicitLittle)}), false,
         true},
        {"empty (0002,0010), implicit data", Concat({meta(""), dataSet(Encoding::ImplicitLittle)}), true,
         true},
        {"no meta group, implicit data", Concat({preambleOnly, dataSet(Encoding::ImplicitLittle)}), true,
         true},
        {"explicit syntax, explicit data", Concat({meta(kExplicitLE), dataSet(Encoding::ExplicitLittle)}),
         false, false},
        {"implicit syntax, implicit data", Concat({meta(kImplicitLE), dataSet(Encoding::ImplicitLittle)}),
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed twice: with a log for the messages (that object is released), and again without a
        // log for the table and values.
        const Parsed logged = Parse(c.file, false, 1);
        EXPECT_EQ(logged.log.find("ParseHeader, no transfer syntax in '") != std::string::npos, c.reported)
            << logged.log;
        if (c.reported) {
            EXPECT_NE(logged.log.find(c.implicitExpected ? "the data set reads as Implicit Little Endian"
                                                         : "the data set reads as Explicit Little Endian"),
                      std::string::npos);
        }
        const Parsed p = Parse(c.file);
        ASSERT_EQ(p.result, 1);
        EXPECT_EQ(p.dicom->IsImplicit(), c.implicitExpected);
        EXPECT_EQ(DataSetShape(*p.dicom), (std::vector<std::string>{"0:0008,0060", "0:0010,0010"}));
        EXPECT_EQ(p.dicom->ValueW(0x0010, 0x0010), u"Doe^John");
    }
}

TEST(Parser, RawImplicitFile) {
    DicomBuilder b(Encoding::ImplicitLittle);
    b.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    b.Text(0x0010, 0x0010, "PN", "Doe");
    const Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    // Kind 2: no preamble or meta group and an implicit data set, so the first element starts at
    // offset 0.
    EXPECT_EQ(p.dicom->GetFileKind(), 2);
    ASSERT_EQ(p.dicom->GetTagCount(), 2);
    EXPECT_EQ(p.dicom->GetHeader(0)->tagOffset, 0u);
    // Without a dictionary this element gets kUnknownRawVR, whereas an implicit element in a Part
    // 10 file got kUnknownImplicitVR.
    EXPECT_EQ(p.dicom->GetHeader(1)->vr, kUnknownRawVR);
}

// A data set without preamble and meta group that starts with any element of group 0008 is read in the
// syntax its first element shows: implicit VR as a raw file (kind 2), explicit VR as a file that starts
// with an explicit element (kind 1).
TEST(Parser, RawDataSetsInEverySyntax) {
    struct Case {
        const char* name;
        Encoding encoding;
        std::uint16_t first; // the element of group 0008 the data set starts with
        bool sequence;       // the first element is an undefined-length sequence holding one item
        int fileKind;
        std::int32_t syntax;
    };
    // Three first elements per syntax; the big endian rows use 0008,0020 in place of 0008,0016.
    // Only the implicit rows expect kind 2, and every explicit row, big endian included, expects
    // kind 1.
    const Case cases[] = {
        {"implicit (0008,0005)", Encoding::ImplicitLittle, 0x0005, false, 2, ImplicitLittleEndian},
        {"implicit (0008,0016)", Encoding::ImplicitLittle, 0x0016, false, 2, ImplicitLittleEndian},
        {"implicit (0008,1110) sequence", Encoding::ImplicitLittle, 0x1110, true, 2, ImplicitLittleEndian},
        {"explicit (0008,0005)", Encoding::ExplicitLittle, 0x0005, false, 1, ExplicitLittleEndian},
        {"explicit (0008,0016)", Encoding::ExplicitLittle, 0x0016, false, 1, ExplicitLittleEndian},
        {"explicit (0008,1110) sequence", Encoding::ExplicitLittle, 0x1110, true, 1, ExplicitLittleEndian},
        {"big endian (0008,0005)", Encoding::ExplicitBig, 0x0005, false, 1, ExplicitBigEndian},
        {"big endian (0008,0020)", Encoding::ExplicitBig, 0x0020, false, 1, ExplicitBigEndian},
        {"big endian (0008,1110) sequence", Encoding::ExplicitBig, 0x1110, true, 1, ExplicitBigEndian},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomBuilder b(c.encoding);
        std::vector<std::string> shape;
        if (c.sequence) {
            b.BeginSequence(0x0008, c.first).BeginItem().Text(0x0008, 0x1150, "UI", "1.2.3.4").EndItem();
            b.EndSequence();
            // Undefined length: the item delimiter FFFE,E00D and the sequence delimiter FFFE,E0DD
            // both appear, at level 1, inside the sequence they close.
            shape = {"0:0008,1110", "1:FFFE,E000", "1:0008,1150", "1:FFFE,E00D", "1:FFFE,E0DD"};
        } else {
            // The VR and value follow the chosen element: CS for 0005, UI for 0016, and otherwise
            // DA, here for 0020.
            b.Text(0x0008, c.first,
                   c.first == 0x0005   ? "CS"
                   : c.first == 0x0016 ? "UI"
                                       : "DA",
                   c.first == 0x0005   ? "ISO_IR 100"
                   : c.first == 0x0016 ? "1.2.840.10008.5.1.4.1.1.7"
                                       : "20240101");
            shape = {"0:0008," + std::string(c.first == 0x0005   ? "0005"
                                             : c.first == 0x0016 ? "0016"
                                                                 : "0020")};
        }
        // ValueI reading back 512 checks that this two-byte value is read in the byte order it was
        // written in.
        b.Element(0x0028, 0x0010, "US", b.U16(512)).Text(0x0010, 0x0010, "PN", "Doe^John");
        shape.insert(shape.end(), {"0:0028,0010", "0:0010,0010"});
        const Parsed p = Parse(b.bytes());
        ASSERT_EQ(p.result, 1);
        EXPECT_EQ(p.dicom->GetFileKind(), c.fileKind);
        EXPECT_EQ(p.dicom->GetSyntax(), c.syntax);
        EXPECT_EQ(Shape(*p.dicom), shape);
        EXPECT_EQ(p.dicom->ValueI(0x0028, 0x0010), 512);
        EXPECT_EQ(p.dicom->ValueW(0x0010, 0x0010), u"Doe^John");
        // IsParsedWhole shows no bytes were left unread; DescribeUnparsed is printed only when it
        // fails.
        EXPECT_TRUE(p.dicom->IsParsedWhole()) << p.dicom->DescribeUnparsed();
        EXPECT_EQ(p.dicom->GetSyntaxNote(), "");
    }
}

// A meta group that names the other VR form than the data set's bytes show: the data set is read in the
// form its first element shows, and one line says so. Where the other form does not read either, the
// data set is read as named (and its damage found as before).
TEST(Parser, MislabelledSyntaxIsReadAsTheBytesShow) {
    const auto dataSet = [](Encoding encoding) {
        DicomBuilder b(encoding);
        b.Text(0x0008, 0x0005, "CS", "ISO_IR 100").Text(0x0008, 0x0060, "CS", "MR");
        b.BeginSequence(0x0008, 0x1110).BeginItem().Text(0x0008, 0x1150, "UI", "1.2.3.4").EndItem();
        b.EndSequence().Element(0x0028, 0x0010, "US", b.U16(512)).Text(0x0010, 0x0010, "PN", "Doe^John");
        return b.bytes();
    };
    // Every case puts the same data set behind a meta group naming syntax, so only the label and
    // the encoding vary.
    const auto file = [&](const char* syntax, Encoding encoding) {
        return Concat({DicomBuilder().Preamble().Meta(syntax).bytes(), dataSet(encoding)});
    };
    constexpr const char* kBigEndian = "1.2.840.10008.1.2.2";
    constexpr const char* kJPEGBaseline = "1.2.840.10008.1.2.4.50";
    struct Case {
        const char* syntax;
        Encoding encoding;
        std::int32_t read;
        const char* note;
    };
    // The first six cases disagree. The note names the form read, then the label, giving the
    // syntax's name with its UID in parentheses where the name is known and the bare UID
    // (1.2.3.4.5) where not.
    const Case cases[] = {
        {kExplicitLE, Encoding::ImplicitLittle, ImplicitLittleEndian,
         "read as implicit VR little endian; the meta names Explicit VR Little Endian (1.2.840.10008.1.2.1)"},
        {kImplicitLE, Encoding::ExplicitLittle, ExplicitLittleEndian,
         "read as explicit VR little endian; the meta names Implicit VR Little Endian (1.2.840.10008.1.2)"},
        {kBigEndian, Encoding::ImplicitLittle, ImplicitLittleEndian,
         "read as implicit VR little endian; the meta names Explicit VR Big Endian (Retired) "
         "(1.2.840.10008.1.2.2)"},
        {kImplicitLE, Encoding::ExplicitBig, ExplicitBigEndian,
         "read as explicit VR big endian; the meta names Implicit VR Little Endian (1.2.840.10008.1.2)"},
        {kJPEGBaseline, Encoding::ImplicitLittle, ImplicitLittleEndian,
         "read as implicit VR little endian; the meta names JPEG Baseline (Process 1) "
         "(1.2.840.10008.1.2.4.50)"},
        {"1.2.3.4.5", Encoding::ImplicitLittle, ImplicitLittleEndian,
         "read as implicit VR little endian; the meta names 1.2.3.4.5"},
        // Correctly labelled, and the byte-order switch the data set's first tag shows: no note.
        {kExplicitLE, Encoding::ExplicitLittle, ExplicitLittleEndian, ""},
        {kImplicitLE, Encoding::ImplicitLittle, ImplicitLittleEndian, ""},
        {kExplicitLE, Encoding::ExplicitBig, ExplicitBigEndian, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.syntax) + " " + c.note);
        const Bytes bytes = file(c.syntax, c.encoding);
        const Parsed p = Parse(bytes);
        ASSERT_EQ(p.result, 1);
        EXPECT_EQ(p.dicom->GetSyntax(), c.read);
        EXPECT_EQ(DataSetShape(*p.dicom),
                  (std::vector<std::string>{"0:0008,0005", "0:0008,0060", "0:0008,1110", "1:FFFE,E000",
                                            "1:0008,1150", "1:FFFE,E00D", "1:FFFE,E0DD", "0:0028,0010",
                                            "0:0010,0010"}));
        EXPECT_EQ(p.dicom->ValueI(0x0028, 0x0010), 512);
        EXPECT_EQ(p.dicom->ValueW(0x0010, 0x0010), u"Doe^John");
        EXPECT_TRUE(p.dicom->IsParsedWhole()) << p.dicom->DescribeUnparsed();
        EXPECT_EQ(p.dicom->GetSyntaxNote(), c.note);
        const Parsed logged = Parse(bytes, false, 1);
        // The note follows "': " in the log line. For an empty note only "': " is searched and
        // must be missing, so a correctly labelled file must leave no such text anywhere in the
        // log.
        EXPECT_EQ(logged.log.find(std::string("': ") + c.note) != std::string::npos, *c.note != '\0')
            << logged.log;
    }

    // The first element reads in neither form (no VR letters, and as implicit VR its length runs past the
    // end): read as named, the damage found as before, nothing said about the syntax.
    DicomBuilder damaged;
    // Explicit label, then eight raw bytes as the first data set element and 20 filler bytes after
    // them.
    damaged.Preamble().Meta(kExplicitLE).Raw(Bytes{0x08, 0x00, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04});
    damaged.Raw(Bytes(20, 'x'));
    const Parsed p = Parse(damaged.bytes());
    EXPECT_EQ(p.dicom->GetSyntax(), ExplicitLittleEndian);
    EXPECT_EQ(p.dicom->GetSyntaxNote(), "");
    // The damage shows as unparsed bytes, not as a switched syntax or a note.
    EXPECT_FALSE(p.dicom->IsParsedWhole());
}

TEST(Parser, NotDICOM) {
    // Plain text gives result 0 and file kind 0.
    const Parsed p = Parse(TextBytes("This is a plain text file, not a DICOM file at all.\n"));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.dicom->GetFileKind(), 0);
}

TEST(Parser, OnlyPreambleIsAnEmptyTable) {
    // A preamble with nothing after it still gives result 1, so result 1 alone does not promise
    // any elements.
    const Parsed p = Parse(DicomBuilder().Preamble().bytes());
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.dicom->GetTagCount(), 0);
}

TEST(Parser, ByteOrderSwitchAfterMetaGroup) {
    // The meta group announces explicit little endian, but the data set is big endian.
    DicomBuilder meta = Part10();
    DicomBuilder data(Encoding::ExplicitBig);
    data.Text(0x0008, 0x0060, "CS", "MR");
    data.Element(0x0028, 0x0010, "US", data.U16(512));
    // The little endian meta group and the big endian data set are joined directly. GetSyntax
    // reports the order the data set was read in, not the label.
    const Parsed p = Parse(Concat({meta.bytes(), data.bytes()}));
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.dicom->GetSyntax(), ExplicitBigEndian);
    EXPECT_EQ(DataSetShape(*p.dicom), (std::vector<std::string>{"0:0008,0060", "0:0028,0010"}));
}

TEST(Parser, BigEndianNumbersAndLengths) {
    DicomBuilder b(Encoding::ExplicitBig);
    b.Preamble().Meta("1.2.840.10008.1.2.2");
    const Bytes fd{0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}; // 3.141592653589793 big endian
    b.Element(0x0018, 0x9087, "FD", fd);
    // 70,000 bytes is more than 16 bits can hold, so both halves of this 32-bit big endian length
    // matter.
    b.Element(0x0040, 0xA160, "UT", TextBytes(std::string(70000, 'x')));
    b.Text(0x0040, 0xA161, "LO", "next");
    const Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    const std::vector<std::string> shape = DataSetShape(*p.dicom);
    ASSERT_EQ(shape, (std::vector<std::string>{"0:0018,9087", "0:0040,A160", "0:0040,A161"}));
    // Counted back from the end: the FD element is third from last and the UT second from last.
    const DICOMTag* number = p.dicom->GetHeader(p.dicom->GetTagCount() - 3);
    double value = 0;
    std::memcpy(&value, number->data, 8);
    EXPECT_DOUBLE_EQ(value, 3.141592653589793); // all eight bytes reversed as one number
    EXPECT_EQ(p.dicom->GetHeader(p.dicom->GetTagCount() - 2)->length,
              70000u); // a 32-bit length is one number
}

TEST(Parser, TransferSyntaxSelection) {
    struct Case {
        std::u16string uid;
        int result;
        std::int32_t syntax;
        std::int32_t compression;
    };
    // Every case starts from implicit little endian, so a rejected UID shows as that syntax left
    // in place. A trailing NUL and surrounding spaces are accepted, and a UID that only extends a
    // known one still maps to a different syntax.
    const Case cases[] = {
        {u"1.2.840.10008.1.2.1", 1, ExplicitLittleEndian, 0},
        {std::u16string(u"1.2.840.10008.1.2.1") + u'\0', 1, ExplicitLittleEndian, 0},
        {u" 1.2.840.10008.1.2 ", 1, ImplicitLittleEndian, 0},
        {u"1.2.840.10008.1.2.1.99", 1, DeflatedExplicitLittleEndian, 0},
        {u"1.2.840.10008.1.2.2", 1, ExplicitBigEndian, 0},
        {u"1.2.840.10008.1.2.4.90", 1, ExplicitLittleEndian, 5},
        {u"1.2.840.10008.1.2.4.100", 0, ImplicitLittleEndian, 10}, // unsupported: the state stays
        {u"", 0, ImplicitLittleEndian, 0},
    };
    for (const Case& c : cases) {
        DICOM dicom;
        dicom.SetTransferSyntax(u"1.2.840.10008.1.2");
        EXPECT_EQ(dicom.SetTransferSyntax(c.uid), c.result) << TextToUtf8(c.uid);
        EXPECT_EQ(dicom.GetSyntax(), c.syntax) << TextToUtf8(c.uid);
        EXPECT_EQ(dicom.GetCompression(), c.compression) << TextToUtf8(c.uid);
    }
    // For index 7 GetTransferSyntaxName gives its fallback text.
    EXPECT_STREQ(reinterpret_cast<const char*>(TextToUtf8(DICOM::GetTransferSyntaxName(7)).c_str()),
                 "Unknown Transfer Syntax");
}

TEST(Parser, CheckEndianAndSwaps) {
    DICOM dicom;
    // A big endian syntax, so CheckEndian reverses numeric values outside group 0002.
    dicom.SetTransferSyntax(u"1.2.840.10008.1.2.2");
    std::uint8_t ul[4] = {0x00, 0x00, 0x00, 0x10};
    dicom.CheckEndian(ul, 4, VR::UL, 0x0028);
    std::uint32_t n = 0;
    std::memcpy(&n, ul, 4);
    EXPECT_EQ(n, 0x10u);
    std::uint8_t meta[4] = {0x00, 0x00, 0x00, 0x10};
    dicom.CheckEndian(meta, 4, VR::UL, 0x0002);
    EXPECT_EQ(meta[3], 0x10); // group 0002 is always little endian
    std::uint8_t us[2] = {0x01, 0x00};
    // US reverses only its two bytes: 01 00 reads back as 0x0100.
    dicom.CheckEndian(us, 2, VR::US, 0x0028);
    std::uint16_t s = 0;
    std::memcpy(&s, us, 2);
    EXPECT_EQ(s, 0x0100);
    std::uint8_t five[5] = {1, 2, 3, 4, 5};
    // ByteSwap swaps byte pairs; with the odd length 5 the last byte has no partner and stays
    // where it is.
    dicom.ByteSwap(five, 5);
    EXPECT_EQ(std::vector<int>(five, five + 5), (std::vector<int>{2, 1, 4, 3, 5}));
}

TEST(Parser, UndefinedPixelDataStopsUnlessFullScan) {
    DicomBuilder b = Part10();
    b.Text(0x0008, 0x0060, "CS", "OT");
    // Pixel data of undefined length holding an empty first item and a 10-byte second item,
    // followed by an element after it.
    b.BeginSequence(0x7FE0, 0x0010, "OB");
    b.Item(Bytes{});
    b.Item(Bytes(10, 0xAA));
    b.EndSequence();
    b.Text(0xFFFA, 0xFFFA, "LO", "trailer");
    const Parsed quick = Parse(b.bytes());
    ASSERT_EQ(quick.result, 1);
    // Without fullScan the table ends at the pixel data. With it, the items inside the pixel data
    // are still not listed, but the trailing FFFA,FFFA is.
    EXPECT_EQ(DataSetShape(*quick.dicom).back(), "0:7FE0,0010");
    const Parsed full = Parse(b.bytes(), true);
    ASSERT_EQ(full.result, 1);
    EXPECT_EQ(DataSetShape(*full.dicom),
              (std::vector<std::string>{"0:0008,0060", "0:7FE0,0010", "0:FFFA,FFFA"}));
}

TEST(Parser, DataSetStartingWithAHighGroupKeepsItsByteOrder) {
    DicomBuilder b = Part10();
    // The data set starts in a group above 0008; the byte order stays as labelled and both
    // elements are read.
    b.Text(0x3F03, 0x0010, "LO", "private creator");
    b.Element(0x7FE0, 0x0010, "OW", Bytes(4, 0));
    const Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.dicom->GetSyntax(), ExplicitLittleEndian);
    EXPECT_EQ(DataSetShape(*p.dicom), (std::vector<std::string>{"0:3F03,0010", "0:7FE0,0010"}));
}

TEST(Parser, DefinedPixelDataThenPaddingThenStop) {
    DicomBuilder b = Part10();
    b.Element(0x7FE0, 0x0010, "OW", Bytes(16, 0));
    b.Element(0xFFFC, 0xFFFC, "OB", Bytes(8, 0));
    b.Text(0x0008, 0x0010, "SH", "late"); // out of order after the pixel data: the parse ends here
    b.Text(0x0008, 0x0020, "DA", "20240101");
    const Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    // After the pixel data only the padding element is taken in; neither 0008 element appears.
    EXPECT_EQ(DataSetShape(*p.dicom), (std::vector<std::string>{"0:7FE0,0010", "0:FFFC,FFFC"}));
}

TEST(Parser, SequenceLevels) {
    DicomBuilder content;
    content.Text(0x0008, 0x0100, "SH", "CODE");
    DicomBuilder b = Part10();
    b.Element(0x0008, 0x1110, "SQ", Bytes{}); // empty: does not nest
    b.Text(0x0008, 0x1111, "LO", "same level");
    // A defined-length sequence holding one item and no delimiters; the element after it is back
    // at level 0 once the length is used up.
    b.Element(0x0008, 0x1115, "SQ",
              Concat({Le32(0xE000FFFE), Le32(static_cast<std::uint32_t>(content.size())), content.bytes()}));
    b.Text(0x0008, 0x1120, "LO", "after a defined-length sequence");
    // Undefined length, so its item and sequence delimiters are listed at level 1 before 0010,0010
    // returns to level 0.
    b.BeginSequence(0x0008, 0x1140);
    b.BeginItem().Text(0x0008, 0x1150, "UI", "1.2.3").EndItem();
    b.EndSequence();
    b.Text(0x0010, 0x0010, "PN", "Doe");
    const Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(DataSetShape(*p.dicom),
              (std::vector<std::string>{"0:0008,1110", "0:0008,1111", "0:0008,1115", "1:FFFE,E000",
                                        "1:0008,0100", "0:0008,1120", "0:0008,1140", "1:FFFE,E000",
                                        "1:0008,1150", "1:FFFE,E00D", "1:FFFE,E0DD", "0:0010,0010"}));
}

TEST(Parser, UNSequenceWithImplicitContent) {
    // A UN element of undefined length holding an item: parsed as a sequence whose content has no VRs.
    DicomBuilder implicitItem(Encoding::ImplicitLittle);
    implicitItem.Text(0x0008, 0x0100, "SH", "CODE");
    implicitItem.Text(0x0008, 0x0102, "SH", "DCM");
    DicomBuilder b = Part10();
    b.BeginSequence(0x0009, 0x1010, "UN");
    // The item has undefined length (0xFFFFFFFF) and is closed by an item delimiter FFFE,E00D with
    // a zero length; EndSequence adds the sequence delimiter.
    b.Raw(Concat({Le32(0xE000FFFE), Le32(0xFFFFFFFF), implicitItem.bytes(), Le32(0xE00DFFFE), Le32(0)}));
    b.EndSequence();
    b.Text(0x0010, 0x0010, "PN", "Doe");
    const Parsed p = Parse(b.bytes(), false, 1);
    ASSERT_EQ(p.result, 1);
    const std::vector<std::string> shape = {"0:0009,1010", "1:FFFE,E000", "1:0008,0100", "1:0008,0102",
                                            "1:FFFE,E00D", "1:FFFE,E0DD", "0:0010,0010"};
    // A second parse without a log gives the table, since the logged object is released.
    Parsed again = Parse(b.bytes());
    EXPECT_EQ(DataSetShape(*again.dicom), shape);
    const DICOM& d = *again.dicom;
    // Counted back from the end: the UN element is seventh from last and the first content element
    // fifth from last.
    const DICOMTag* un = d.GetHeader(d.GetTagCount() - 7);
    EXPECT_EQ(un->vr, VR::UN);
    // The UN element keeps VR UN and records SQ as its alternative.
    EXPECT_EQ(un->altVR, VR::SQ);
    EXPECT_EQ(d.GetHeader(d.GetTagCount() - 5)->vr, kUnknownImplicitVR);
    // The messages show the item was first tried as explicit VR and an unknown VR was reported,
    // while the table shows its content ended up read without VRs.
    EXPECT_NE(p.log.find("File is explicit, expecting a VR"), std::string::npos);
    EXPECT_NE(p.log.find("Tag (0x0008,0x0100): unknown VR (0x0004) at offset"), std::string::npos) << p.log;
    EXPECT_NE(p.log.find("Found more unknown VRs"), std::string::npos);
}

TEST(Parser, DefinedLengthUNSequenceWithNestedImplicitContent) {
    // As pydicom's rtdose_rle.dcm: a UN element of defined length holding an item whose content, and the
    // content of a sequence nested in it, has no VRs. Nothing is skipped and no damage is recorded.
    DicomBuilder beam(Encoding::ImplicitLittle);
    beam.Text(0x300C, 0x0006, "IS", "1");
    DicomBuilder fraction(Encoding::ImplicitLittle);
    // Lengths are built inward out: each SQ or UN length is 8 (item tag and item length) plus the
    // item's content size, so every defined length covers its content exactly.
    fraction.Header(0x300C, 0x0004, "SQ", static_cast<std::uint32_t>(8 + beam.size()));
    fraction.Item(beam.bytes());
    DicomBuilder plan(Encoding::ImplicitLittle);
    plan.Text(0x0008, 0x1150, "UI", "1.2.840.10008.5.1.4.1.1.481.5");
    plan.Header(0x300C, 0x0020, "SQ", static_cast<std::uint32_t>(8 + fraction.size()));
    plan.Item(fraction.bytes());
    DicomBuilder b = Part10();
    b.Header(0x300C, 0x0002, "UN", static_cast<std::uint32_t>(8 + plan.size()));
    b.Item(plan.bytes());
    b.Text(0x0010, 0x0010, "PN", "Doe");
    Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.dicom->GetAnomalyCount(), 0u);
    const std::vector<std::string> shape = {"0:300C,0002", "1:FFFE,E000", "1:0008,1150",
                                            "1:300C,0020", "2:FFFE,E000", "2:300C,0004",
                                            "3:FFFE,E000", "3:300C,0006", "0:0010,0010"};
    // Each nested item adds a level, 1 to 3, and the element after the UN returns to level 0.
    EXPECT_EQ(DataSetShape(*p.dicom), shape);
}

// The items of a UN element are implicit VR little endian in every file (PS3.5 6.2.2): in a big endian file
// too (as dcmconv +tb writes private sequences), with sequences nested in them, an element whose length
// begins with bytes that read as VR letters, and of defined or undefined length. An item whose elements
// kept the VRs the dictionary gives them is read with them.
TEST(Parser, UNSequenceContentIsImplicitLittleEndianInEveryByteOrder) {
    DicomBuilder nested(Encoding::ImplicitLittle);
    nested.Text(0x0008, 0x1155, "UI", "1.2.3.44");
    DicomBuilder implicitItem(Encoding::ImplicitLittle);
    implicitItem.Text(0x0008, 0x0100, "SH", "CODE")
        .Element(0x0008, 0x0102, "SH", Bytes(0x4F4C, 'x')) // its length starts with "LO"
        .Header(0x0008, 0x1140, "SQ", static_cast<std::uint32_t>(nested.size() + 8))
        .Item(nested.bytes())
        .Element(0x0028, 0x0010, "US", Le16(512));
    DicomBuilder explicitItem(Encoding::ExplicitLittle);
    explicitItem.Text(0x0008, 0x0100, "SH", "KEPT");
    DicomBuilder content(Encoding::ImplicitLittle);
    // Two items: the first without VRs, the second with the explicit VRs its elements keep when
    // read.
    content.Item(implicitItem.bytes()).Item(explicitItem.bytes());
    const std::vector<std::string> inner = {"1:FFFE,E000", "1:0008,0100", "1:0008,0102",
                                            "1:0008,1140", "2:FFFE,E000", "2:0008,1155",
                                            "1:0028,0010", "1:FFFE,E000", "1:0008,0100"};
    // Four runs: little and big endian files, each with the UN value of defined and of undefined
    // length.
    for (const Encoding encoding : {Encoding::ExplicitLittle, Encoding::ExplicitBig})
        for (const bool defined : {true, false}) {
            SCOPED_TRACE(std::string(encoding == Encoding::ExplicitBig ? "big endian" : "little endian") +
                         (defined ? ", defined length" : ", undefined length"));
            DicomBuilder b =
                Part10(encoding == Encoding::ExplicitBig ? "1.2.840.10008.1.2.2" : kExplicitLE, encoding);
            b.Text(0x0009, 0x0010, "LO", "ACME");
            // 0xFFFFFFFF marks undefined length; in that case a sequence delimiter is added by
            // hand after the items.
            b.Header(0x0009, 0x1010, "UN", defined ? static_cast<std::uint32_t>(content.size()) : 0xFFFFFFFF);
            b.Raw(content.bytes());
            if (!defined) b.Raw(Concat({Le32(0xE0DDFFFE), Le32(0)}));
            b.Text(0x0010, 0x0010, "PN", "Doe");
            b.Element(0x7FE0, 0x0010, "OW", Bytes(16, 1));
            TempFolder folder;
            DICOM dicom;
            dicom.SetFileName(TextFromUtf8(folder.Write("un.dcm", b.bytes())));
            // A dictionary is attached here, yet the elements of the implicit item are still
            // expected with kUnknownImplicitVR.
            dicom.SetDictionary(EmbeddedDictionary());
            ASSERT_EQ(dicom.ParseHeader(true), 1);
            EXPECT_EQ(dicom.GetAnomalyCount(), 0u);
            EXPECT_TRUE(dicom.IsParsedWhole()) << dicom.DescribeUnparsed();
            std::vector<std::string> shape = {"0:0009,0010", "0:0009,1010"};
            shape.insert(shape.end(), inner.begin(), inner.end());
            if (!defined) shape.push_back("1:FFFE,E0DD");
            shape.insert(shape.end(), {"0:0010,0010", "0:7FE0,0010"});
            EXPECT_EQ(DataSetShape(dicom), shape);
            const DICOMTag* un = dicom.GetHeader(0x0009, 0x1010, 0);
            ASSERT_NE(un, nullptr);
            EXPECT_EQ(un->altVR, VR::SQ);
            EXPECT_EQ(un->length, defined ? content.size() : kUndefinedLength);
            const std::int32_t first = dicom.GetHeaderNr(0x0008, 0x0100, 1);
            ASSERT_GE(first, 0);
            EXPECT_EQ(dicom.GetHeader(first)->vr, kUnknownImplicitVR);
            // first + 1 is 0008,0102: its full 0x4F4C length shows the leading bytes were not
            // taken as VR letters.
            EXPECT_EQ(dicom.GetHeader(first + 1)->length, 0x4F4Cu);
            // first + 4 is the nested 0008,1155, whose 8-byte UID shows the sequence inside the
            // item was read without VRs too.
            EXPECT_EQ(dicom.GetHeader(first + 4)->length, 8u);
            // The kept SH is third from last, before 0010,0010 and the pixel data, or fourth from
            // last when the sequence delimiter follows it.
            const DICOMTag* kept = dicom.GetHeader(dicom.GetTagCount() - 3 - (defined ? 0 : 1));
            EXPECT_EQ(kept->vr, VR::SH);
            EXPECT_EQ(kept->length, 4u);
        }
}

// A sequence hidden in an undefined-length value (UN in an explicit file, a private element without VR in an
// implicit one) is found wherever its value begins relative to the ends of the first and second read
// windows. The fillers before it are sized so that the value begins d bytes from a window's end.
TEST(Parser, HiddenSequenceAtEveryOffsetAroundTheWindowEnds) {
    constexpr std::int64_t kWindow = 65536;
    for (const Encoding encoding : {Encoding::ExplicitLittle, Encoding::ImplicitLittle}) {
        const bool explicitVR = encoding == Encoding::ExplicitLittle;
        // Header sizes: 12 bytes for an explicit OB or UN header (tag, VR, two reserved bytes,
        // 32-bit length), 8 bytes for an implicit one.
        const std::int64_t fillerHeader = explicitVR ? 12 : 8, hiddenHeader = explicitVR ? 12 : 8;
        // The size of preamble plus meta group, which is where the data set begins.
        const std::int64_t prefix =
            static_cast<std::int64_t>(Part10(explicitVR ? kExplicitLE : kImplicitLE, encoding).size());
        DicomBuilder content(Encoding::ImplicitLittle);
        content.Text(0x0009, 0x1011, "LO", "NESTED");
        for (const int window : {1, 2})
            for (std::int64_t d = -12; d <= 4; ++d) {
                SCOPED_TRACE((explicitVR ? "explicit, window " : "implicit, window ") +
                             std::to_string(window) + ", value at end " + std::to_string(d));
                DicomBuilder b = Part10(explicitVR ? kExplicitLE : kImplicitLE, encoding);
                std::vector<std::string> shape = {"0:0009,0011"};
                if (window == 1) {
                    // The filler ends where the hidden header begins, so the hidden value starts
                    // at kWindow + d; with d = -12 it starts 12 bytes before the first window's
                    // end.
                    b.Element(
                        0x0009, 0x0011, "OB",
                        Bytes(static_cast<std::size_t>(kWindow + d - prefix - fillerHeader - hiddenHeader)),
                        false);
                } else {
                    // The second filler does not fit into the first window: the window moves to its tag.
                    const std::int64_t secondTag = prefix + fillerHeader + 40000;
                    b.Element(0x0009, 0x0011, "OB", Bytes(40000), false);
                    b.Element(0x0009, 0x0012, "OB",
                              Bytes(static_cast<std::size_t>(kWindow + d - fillerHeader - hiddenHeader)),
                              false);
                    ASSERT_GT(kWindow - secondTag, 0);
                    shape.push_back("0:0009,0012");
                }
                // Checks the arithmetic: the hidden value's first byte lies kWindow + d past
                // offset 0 or past the second filler's tag.
                ASSERT_EQ(static_cast<std::int64_t>(b.size()) + hiddenHeader,
                          (window == 1 ? 0 : prefix + fillerHeader + 40000) + kWindow + d);
                b.Header(0x0009, 0x1010, "UN", 0xFFFFFFFF);
                // An undefined-length item holding the content, then the item delimiter and the
                // sequence delimiter, all written raw behind an undefined-length header.
                b.Raw(Concat({Le32(0xE000FFFE), Le32(0xFFFFFFFF), content.bytes(), Le32(0xE00DFFFE), Le32(0),
                              Le32(0xE0DDFFFE), Le32(0)}));
                b.Text(0x0010, 0x0010, "PN", "Doe");
                const Parsed p = Parse(b.bytes());
                ASSERT_EQ(p.result, 1);
                shape.insert(shape.end(), {"0:0009,1010", "1:FFFE,E000", "1:0009,1011", "1:FFFE,E00D",
                                           "1:FFFE,E0DD", "0:0010,0010"});
                EXPECT_EQ(DataSetShape(*p.dicom), shape);
                const DICOM& dicom = *p.dicom;
                const DICOMTag* hidden = dicom.GetHeader(dicom.GetHeaderNr(0x0009, 0x1010, 0));
                ASSERT_NE(hidden, nullptr);
                // In explicit files the UN keeps its VR and gains altVR SQ; in implicit files the
                // element's vr itself becomes SQ.
                EXPECT_EQ(explicitVR ? hidden->altVR : hidden->vr, VR::SQ);
            }
    }
}

TEST(Parser, UnknownVRInDefinedSequenceSkipsIt) {
    DicomBuilder item;
    item.Text(0x0008, 0x0100, "SH", "AB");
    item.Raw(Concat({Le16(0x0008), Le16(0x0102), TextBytes("??"), Le16(2), TextBytes("XY")}));
    DicomBuilder b = Part10();
    b.Element(0x0008, 0x1115, "SQ",
              Concat({Le32(0xE000FFFE), Le32(static_cast<std::uint32_t>(item.size())), item.bytes()}));
    b.Text(0x0010, 0x0010, "PN", "Doe");
    const Parsed logged = Parse(b.bytes(), false, 1);
    // The log names the enclosing sequence as the tag skipped.
    EXPECT_NE(logged.log.find("Skipping last tag (0x0008,0x1115)"), std::string::npos) << logged.log;
    const Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    // The element with the unknown VR is missing, and the parse resumes at 0010,0010 after the
    // sequence.
    EXPECT_EQ(DataSetShape(*p.dicom),
              (std::vector<std::string>{"0:0008,1115", "1:FFFE,E000", "1:0008,0100", "0:0010,0010"}));
}

TEST(Parser, ImplicitVRGuesses) {
    // Without a dictionary, implicit elements get SQ when the value starts with an item, UI when it looks
    // like a UID of 7 to 64 characters.
    DicomBuilder b(Encoding::ImplicitLittle);
    b.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    b.Element(0x0009, 0x1001, "UN", TextBytes("1.2.3.4"), false);                     // 7 bytes: a UID
    b.Element(0x0009, 0x1002, "UN", Concat({TextBytes("1.2.3.4"), Bytes{0}}), false); // zero-padded: not
    const Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    ASSERT_EQ(p.dicom->GetTagCount(), 3);
    EXPECT_EQ(p.dicom->GetHeader(1)->vr, VR::UI);
    // The zero-padded value is not taken as a UID and keeps kUnknownRawVR.
    EXPECT_EQ(p.dicom->GetHeader(2)->vr, kUnknownRawVR);
}

TEST(Parser, ShortTextCopies) {
    DicomBuilder b = Part10();
    // 1,023 and 1,024 bytes: data is kept for the shorter value and left null for the longer one,
    // so the limit lies between them.
    b.Element(0x0040, 0xA160, "UT", TextBytes(std::string(1023, 'a')), false);
    b.Element(0x0040, 0xA161, "UT", TextBytes(std::string(1024, 'b')));
    const Parsed p = Parse(b.bytes());
    ASSERT_EQ(p.result, 1);
    const int n = p.dicom->GetTagCount();
    EXPECT_NE(p.dicom->GetHeader(n - 2)->data, nullptr);
    EXPECT_EQ(p.dicom->GetHeader(n - 1)->data, nullptr);
}

TEST(Parser, OrderCheckIsReported) {
    DicomBuilder b = Part10();
    // The same tag twice: the parse still succeeds, and only the log reports the order.
    b.Text(0x0010, 0x0010, "PN", "A");
    b.Text(0x0010, 0x0010, "PN", "B");
    const Parsed p = Parse(b.bytes(), false, 1);
    ASSERT_EQ(p.result, 1);
    EXPECT_NE(p.log.find("Tag (0x0010, 0x0010) is placed behind previous tag (0x0010, 0x0010)"),
              std::string::npos)
        << p.log;
}

TEST(Parser, StopTag) {
    DicomBuilder b = Part10();
    b.Text(0x0008, 0x0060, "CS", "MR");
    b.Text(0x0010, 0x0010, "PN", "Doe");
    b.Text(0x0020, 0x000D, "UI", "1.2.3");
    TempFolder folder;
    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(folder.Write("s.dcm", b.bytes())));
    // With stop tag 0010,0000 the parse ends at the first element not below it, so only 0008,0060
    // is kept.
    dicom.SetStopTag(0x0010, 0x0000);
    ASSERT_EQ(dicom.ParseHeader(false), 1);
    EXPECT_EQ(DataSetShape(dicom), (std::vector<std::string>{"0:0008,0060"}));
}

TEST(Parser, ParsesAGivenBuffer) {
    DicomBuilder b = Part10();
    b.Text(0x0010, 0x0010, "PN", "Doe");
    const Bytes& bytes = b.bytes();
    // A block 1,024 bytes larger than the file, holding the file's bytes at its start.
    auto* block = static_cast<std::uint8_t*>(AllocBlock(bytes.size() + 1024));
    std::memcpy(block, bytes.data(), bytes.size());
    DICOM dicom;
    // The file's size is given in all three size arguments. No file name is set, so ParseHeader
    // reads from this buffer.
    dicom.SetBuffer(block, static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(bytes.size()),
                    static_cast<std::uint32_t>(bytes.size()));
    ASSERT_EQ(dicom.ParseHeader(false), 1);
    EXPECT_EQ(DataSetShape(dicom), (std::vector<std::string>{"0:0010,0010"}));
}

} // namespace
