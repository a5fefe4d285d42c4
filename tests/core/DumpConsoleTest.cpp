// orvane-dump on the console: damage reported a line each with exit 3 (single files, tables and the
// batch), control characters escaped on stdout and stderr while --out keeps the exact bytes, tables of
// several files named, --version, one-line usage errors, --out that never destroys an input and writes
// where a name points (stdout, a link's file, a FIFO, a device), and the batch's --encoding utf-8.
#include "ConsoleText.h"
#include "DicomBuilder.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kDump = ORVANE_DUMP_PATH;

DumpRun Dump(const std::string& arguments, const TempFolder& folder) {
    return RunWithErrors(kDump + " " + arguments, folder);
}

DicomBuilder Sound() {
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", "CONSOLE^TEST");
    return b;
}

int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ConsoleText, ControlCharactersAndBrokenBytesBecomeEscapes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain text \\ backslash", "plain text \\ backslash"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {"\x1B[31mred\x07\x7F", "\\x1B[31mred\\x07\\x7F"},
        {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"}, // UTF-8 stays
        {"c1 \xC2\x9B"
         "2J",
         "c1 \\u009B2J"},                                                        // CSI as a C1 control
        {"bad \xFF\xC3 end \xED\xA0\x80", "bad \\xFF\\xC3 end \\xED\\xA0\\x80"}, // not UTF-8, a surrogate
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const Case& c : cases) EXPECT_EQ(ConsoleText(c.in), c.out) << c.in;
    // A name that was not UTF-8 keeps its byte on the console and shows U+FFFD in texts.
    const std::u16string name = TextFromUtf8("a\xFFz");
    EXPECT_EQ(ConsoleText(name), "a\\xFFz");
    EXPECT_EQ(DisplayText(name), u"a\uFFFDz");
    EXPECT_EQ(DisplayText(u"\U0001F600"), u"\U0001F600");
    // 16-bit texts are copied a piece at a time: a control character or a non-ASCII character in a later
    // piece still makes the whole text go through the escapes, and what went before stays once.
    const std::string plain(300, 'a');
    std::string out = "> ";
    AppendConsoleText(out, TextFromUtf8(plain + "\n" + plain + "\xC3\xA9"));
    EXPECT_EQ(out, "> " + plain + "\\n" + plain + "\xC3\xA9");
    out = "> ";
    AppendConsoleText(out, TextFromUtf8(plain + plain));
    EXPECT_EQ(out, "> " + plain + plain);
    // Plain text is tested four characters at once: each edge of the plain range, in each of the four
    // places and in the tail, must be shown as the UTF-8 path shows it.
    for (const char16_t c : {u'\x1F', u' ', u'~', u'\x7F', u'\x80', u'\xFF', u'\x100', u'\x7FFF', u'\x8000',
                             u'\xFFFD', u'\x20AC'}) {
        for (std::size_t at = 0; at < 7; ++at) {
            std::u16string text = u"abcdefg";
            text[at] = c;
            EXPECT_EQ(ConsoleText(text), ConsoleText(std::string_view(TextToUtf8(text))))
                << static_cast<unsigned>(c) << " at " << at;
        }
    }
}

TEST(DumpConsole, DamageIsReportedALineEachWithExitThree) {
    TempFolder folder;
    const Bytes sound = Sound().bytes();
    DicomBuilder recovery = Sound();
    recovery.Header(0x0040, 0xA730, "SQ", 8 + 10)
        .Item(Bytes{0x40, 0x00, 0x10, 0xA0, 'Z', 'Z', 2, 0, 'A', 'B'});
    recovery.Text(0x0040, 0xA731, "LO", "AFTER");
    struct Case {
        const char* name;
        Bytes bytes;
        const char* report;
    };
    const Case cases[] = {
        {"truncated.dcm", Concat({sound, Bytes{0x10, 0x00, 0x20, 0x00, 'L', 'O'}}),
         "damaged: the file ends inside element (0010,0020) at offset 278: its header is cut after 6 bytes"},
        {"past-end.dcm",
         Concat({DicomBuilder(Sound()).Header(0x7FE0, 0x0010, "OW", 8192).bytes(), Bytes(100, 0)}),
         "damaged: element (7FE0,0010) at offset 278 declares 8192 value bytes, but only 100 follow before "
         "the "
         "end of the file"},
        {"recovery.dcm", recovery.bytes(),
         "damaged: element (0040,A010) at offset 298 has an unknown VR: 10 bytes skipped to go on"},
    };
    const std::string in = folder.path() + "/in", out = folder.path() + "/out";
    fs::create_directories(out);
    for (const Case& c : cases) {
        const std::string file = folder.Write(std::string("in/") + c.name, c.bytes);
        for (const char* mode : {"", "--table "}) {
            const DumpRun run = Dump(mode + Quote(file), folder);
            EXPECT_EQ(run.exitCode, 3) << c.name << " " << mode;
            EXPECT_EQ(run.err, file + ": " + c.report + "\n") << c.name << " " << mode;
            EXPECT_FALSE(run.out.empty());
        }
    }
    folder.Write("in/sound.dcm", sound);
    const DumpRun batch = Dump("-f " + Quote(in) + " -o " + Quote(out), folder);
    EXPECT_EQ(batch.exitCode, 3);
    EXPECT_EQ(Lines(batch.err), 3) << batch.err;
    for (const Case& c : cases)
        EXPECT_NE(batch.err.find(in + "/" + c.name + ": " + c.report + "\n"), std::string::npos) << batch.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 4);

    // All well: nothing on stderr, exit 0; a file not read outweighs damage: exit 1.
    const DumpRun well = Dump(Quote(in + "/sound.dcm"), folder);
    EXPECT_EQ(well.exitCode, 0);
    EXPECT_EQ(well.err, "");
    const DumpRun mixed = Dump(Quote(in + "/recovery.dcm") + " " + Quote(in + "/missing.dcm"), folder);
    EXPECT_EQ(mixed.exitCode, 1);
    EXPECT_EQ(Lines(mixed.err), 2) << mixed.err;
}

// A data set whose meta group names the other VR form is read whole: exit 0 and one line on stderr, in the
// file modes and the batch alike. Raw data sets in every syntax are read without a word; text, images and
// random bytes stay refused.
TEST(DumpConsole, MislabelledAndRawDataSets) {
    TempFolder folder;
    DicomBuilder implicitData(Encoding::ImplicitLittle);
    implicitData.Text(0x0008, 0x0060, "CS", "MR").Text(0x0010, 0x0010, "PN", "CONSOLE^TEST");
    DicomBuilder mislabelled;
    mislabelled.Preamble().Meta("1.2.840.10008.1.2.1").Raw(implicitData.bytes());
    const std::string in = folder.path() + "/in", out = folder.path() + "/out";
    fs::create_directories(out);
    const std::string file = folder.Write("in/mislabelled.dcm", mislabelled.bytes());
    const std::string note =
        "read as implicit VR little endian; the meta names Explicit VR Little Endian (1.2.840.10008.1.2.1)";
    for (const char* mode : {"", "--table "}) {
        const DumpRun run = Dump(mode + Quote(file), folder);
        EXPECT_EQ(run.exitCode, 0) << mode;
        EXPECT_EQ(run.err, file + ": " + note + "\n") << mode;
        EXPECT_NE(run.out.find(mode[0] == '\0' ? "CONSOLE^TEST" : "(0010,0010)"), std::string::npos)
            << run.out;
    }
    for (const Encoding encoding :
         {Encoding::ImplicitLittle, Encoding::ExplicitLittle, Encoding::ExplicitBig}) {
        DicomBuilder raw(encoding);
        raw.Text(0x0008, 0x0005, "CS", "ISO_IR 100").Text(0x0008, 0x0060, "CS", "MR");
        raw.Text(0x0010, 0x0010, "PN", "CONSOLE^TEST").Element(0x7FE0, 0x0010, "OW", Bytes(128, 0));
        const std::string path =
            folder.Write("in/raw" + std::to_string(static_cast<int>(encoding)) + ".dcm", raw.bytes());
        const DumpRun run = Dump(Quote(path), folder);
        EXPECT_EQ(run.exitCode, 0) << path;
        EXPECT_EQ(run.err, "") << path;
        EXPECT_NE(run.out.find("CONSOLE^TEST"), std::string::npos) << run.out;
    }
    const DumpRun batch = Dump("-f " + Quote(in) + " -o " + Quote(out), folder);
    EXPECT_EQ(batch.exitCode, 0);
    EXPECT_EQ(batch.err, file + ": " + note + "\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 4);
    const DumpRun extracted = Dump("--extract 10,10 --encoding utf-8 --out - " + Quote(in), folder);
    EXPECT_EQ(extracted.exitCode, 0);
    EXPECT_EQ(extracted.err, file + ": " + note + "\n");
    std::size_t found = 0;
    for (std::size_t at = 0; (at = extracted.out.find("CONSOLE^TEST", at)) != std::string::npos; ++at)
        ++found;
    EXPECT_EQ(found, 4u) << extracted.out;

    Bytes random(4096);
    std::uint32_t state = 24;
    for (std::uint8_t& b : random)
        b = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    const std::string readme = ReadAll(std::string(ORVANE_SOURCE_DIR) + "/README.md");
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const auto& [name, bytes] :
         {std::pair{"random.bin", random}, std::pair{"README.md", Bytes(readme.begin(), readme.end())},
          std::pair{"image.png", Concat({png, Bytes(300, 0x41)})}}) {
        const std::string path = folder.Write(name, bytes);
        const DumpRun run = Dump(Quote(path), folder);
        EXPECT_EQ(run.exitCode, 1) << name;
        EXPECT_EQ(run.err, path + ": not recognised: No DICOM header detected\n") << name;
    }
}

TEST(DumpConsole, ControlCharactersAreEscapedOnTheConsoleAndKeptInTheFile) {
    TempFolder folder;
    const std::string value = "line one\nline two \x1B[2J end";
    const std::string file =
        folder.Write("esc.dcm", DicomBuilder(Sound()).Text(0x0040, 0xA160, "UT", value).bytes());
    const DumpRun run = Dump(Quote(file), folder);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find('\x1B'), std::string::npos);
    EXPECT_NE(run.out.find("line one\\nline two \\x1B[2J end\n"), std::string::npos) << run.out;
    EXPECT_EQ(Lines(run.out), 4 + 6 + 2); // title lines and heading, the meta group, two elements

    const std::string saved = folder.path() + "/esc.txt";
    EXPECT_EQ(Dump("--out " + Quote(saved) + " " + Quote(file), folder).exitCode, 0);
    EXPECT_NE(ReadUtf16File(saved).find("line one\nline two \x1B[2J end\r\n"), std::string::npos);

    // A name with a line break and an escape stays one line on stderr.
    const std::string odd = folder.path() + "/odd\nname\x1B.dcm";
    const DumpRun missing = Dump(Quote(odd), folder);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(Lines(missing.err), 1) << missing.err;
    EXPECT_EQ(missing.err.rfind(folder.path() + "/odd\\nname\\x1B.dcm: cannot be read", 0), 0u)
        << missing.err;
}

TEST(DumpConsole, TablesOfSeveralFilesAreNamed) {
    TempFolder folder;
    const std::string a = folder.Write("a.dcm", Sound().bytes());
    const std::string b = folder.Write("b.dcm", Sound().Text(0x0010, 0x0020, "LO", "ID").bytes());
    const DumpRun one = Dump("--table " + Quote(a), folder);
    EXPECT_EQ(one.out.find("==>"), std::string::npos);
    const DumpRun two = Dump("--table " + Quote(a) + " " + Quote(b), folder);
    EXPECT_EQ(two.exitCode, 0);
    const std::size_t first = two.out.find("==> " + a + " <==\n0\t0\t(0002,0000)");
    const std::size_t second = two.out.find("==> " + b + " <==\n0\t0\t(0002,0000)");
    EXPECT_EQ(first, 0u) << two.out;
    ASSERT_NE(second, std::string::npos) << two.out;
    EXPECT_EQ(Lines(two.out.substr(first, second)), 1 + 7);
    EXPECT_EQ(Lines(two.out.substr(second)), 1 + 8);
}

// Every mode that prints checks what it writes and the final flush and close of stdout: a full device or
// a closed stdout is named on stderr with exit 1, never an exit 0 with nothing written.
TEST(DumpConsole, AFullOrClosedStdoutIsAnError) {
    TempFolder folder;
    const std::string scan = folder.path() + "/scan";
    fs::create_directory(scan);
    const std::string file =
        folder.Write("scan/x.dcm", Sound().Element(0x7FE0, 0x0010, "OW", Bytes(16, 7)).bytes());
    const std::string list = folder.Write("list.txt", TextBytes(file + "\n"));
    const std::string quoted = Quote(file);
    const std::string modes[] = {
        quoted,
        "--private-names " + quoted,
        "--table " + quoted,
        "--frames " + quoted,
        "--json " + quoted,
        "--json --files-from " + Quote(list),
        "--csv PatientName " + quoted,
        "--csv PatientName --files-from " + Quote(list),
        "--csv PatientName -f " + Quote(scan),
        "--uid 1.2.840.10008.1.2",
        "--sop-class " + quoted,
        "--help",
        "--version",
    };
    for (const std::string& mode : modes) {
        SCOPED_TRACE(mode);
        const DumpRun sound = Dump(mode, folder);
        EXPECT_EQ(sound.exitCode, 0) << sound.err;
        EXPECT_NE(sound.out, "");
        const DumpRun full = Dump(mode + " >/dev/full", folder);
        EXPECT_EQ(full.exitCode, 1);
        EXPECT_EQ(full.err, "stdout: cannot be written: No space left on device\n");
        const DumpRun closed = Dump(mode + " >&-", folder);
        EXPECT_EQ(closed.exitCode, 1);
        EXPECT_EQ(closed.err, "stdout: cannot be written: Bad file descriptor\n");
    }
    // A mode that writes nothing to stdout does not mind it closed.
    const std::string out = folder.path() + "/out";
    fs::create_directory(out);
    const DumpRun batch = Dump("-f " + Quote(scan) + " -o " + Quote(out) + " >&-", folder);
    EXPECT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_EQ(batch.err, "");
}

TEST(DumpConsole, VersionAndOneLineUsageErrors) {
    TempFolder folder;
    const DumpRun version = Dump("--version", folder);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("orvane-dump ", 0), 0u);
    EXPECT_EQ(Lines(version.out), 1);
    for (const char* arguments : {"--bogus x.dcm", "", "--out", "--table --out a.txt x.dcm", "-s x.dcm"}) {
        const DumpRun run = Dump(arguments, folder);
        EXPECT_EQ(run.exitCode, 2) << arguments;
        EXPECT_EQ(Lines(run.err), 1) << arguments << ": " << run.err;
        EXPECT_NE(run.err.find("(see orvane-dump --help)"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_NE(Dump("--help", folder).out.find("3 every file was read, but one or more are"),
              std::string::npos);
}

TEST(DumpConsole, OutNeverReplacesAnInputOrADicomFile) {
    TempFolder folder;
    const Bytes bytes = Sound().bytes();
    const std::string input = folder.Write("x.dcm", bytes);
    const std::string other = folder.Write("other.dcm", bytes);
    fs::create_symlink(input, folder.path() + "/link.txt");
    for (const std::string& target : {input, other, folder.path() + "/link.txt"}) {
        const DumpRun run = Dump("--out " + Quote(target) + " " + Quote(input), folder);
        EXPECT_EQ(run.exitCode, 2) << target;
        EXPECT_NE(run.err.find("is never replaced"), std::string::npos) << run.err;
    }
    EXPECT_EQ(ReadAll(input), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(ReadAll(other), std::string(bytes.begin(), bytes.end()));

    // "orvane-dump *" in a folder that holds a file named --out: the DICOM file after it stays whole.
    folder.Write("--out", TextBytes("planted"));
    const DumpRun star = Dump("--out " + Quote(other) + " " + Quote(input), folder);
    EXPECT_EQ(star.exitCode, 2);
    // After --, "--out" is a file name like any other.
    const DumpRun ended = Dump("-- " + Quote(folder.path() + "/--out"), folder);
    EXPECT_EQ(ended.exitCode, 1);
    EXPECT_NE(ended.err.find("--out: not recognised"), std::string::npos) << ended.err;

    // An earlier header text is replaced, and the new file is an ordinary one (umask 022: rw-r--r--).
    const std::string text = folder.path() + "/x.txt";
    folder.Write("x.txt", TextBytes("old"));
    const DumpRun saved = Dump("--out " + Quote(text) + " " + Quote(input), folder);
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(ReadUtf16File(text).rfind("Orvane DICOM header viewer", 0), 0u);
    struct stat status {};
    ASSERT_EQ(::stat(text.c_str(), &status), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0666u & ~mask);
}

// --out goes where the name points: "-" and /dev/stdout and a link to /proc/self/fd/1 are stdout, a FIFO
// gets the bytes directly, a link to a text file writes that file and stays a link; a link to a DICOM file,
// a folder or a link to the input are refused. Every output holds the same bytes as a regular file.
TEST(DumpConsole, OutIsWrittenWhereTheNamePoints) {
    TempFolder folder;
    const Bytes bytes = Sound().bytes();
    const std::string input = folder.Write("x.dcm", bytes);
    const std::string reference = folder.path() + "/reference.txt";
    ASSERT_EQ(Dump("--out " + Quote(reference) + " " + Quote(input), folder).exitCode, 0);
    const std::string expected = ReadAll(reference);
    ASSERT_EQ(expected.rfind("\xFF\xFE", 0), 0u);

    fs::create_symlink("/proc/self/fd/1", folder.path() + "/to-stdout");
    for (const std::string& target :
         {std::string("-"), std::string("/dev/stdout"), folder.path() + "/to-stdout"}) {
        const DumpRun run = Dump("--out " + Quote(target) + " " + Quote(input), folder);
        EXPECT_EQ(run.exitCode, 0) << target << ": " << run.err;
        EXPECT_EQ(run.out, expected) << target;
    }
    EXPECT_TRUE(fs::is_symlink(folder.path() + "/to-stdout"));

    // A link to a text file: the file is replaced whole, the link stays a link.
    const std::string text = folder.Write("old.txt", TextBytes("old"));
    const std::string link = folder.path() + "/link.txt";
    fs::create_symlink("old.txt", link);
    EXPECT_EQ(Dump("--out " + Quote(link) + " " + Quote(input), folder).exitCode, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadAll(text), expected);
    // A link to a file yet to be made makes it where the link points.
    fs::create_symlink("new.txt", folder.path() + "/dangling.txt");
    EXPECT_EQ(Dump("--out " + Quote(folder.path() + "/dangling.txt") + " " + Quote(input), folder).exitCode,
              0);
    EXPECT_TRUE(fs::is_symlink(folder.path() + "/dangling.txt"));
    EXPECT_EQ(ReadAll(folder.path() + "/new.txt"), expected);

    // A FIFO is written into directly.
    const std::string fifo = folder.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = ReadAll(fifo); });
    const DumpRun piped = Dump("--out " + Quote(fifo) + " " + Quote(input), folder);
    reader.join();
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(received, expected);

    // Refused, also through links: nothing written, the link left as it was.
    const std::string other = folder.Write("other.dcm", bytes);
    fs::create_symlink(other, folder.path() + "/to-dicom.txt");
    fs::create_symlink(input, folder.path() + "/to-input.txt");
    fs::create_symlink(folder.path(), folder.path() + "/to-folder");
    const std::pair<std::string, std::string> refused[] = {
        {folder.path() + "/to-dicom.txt", "is a DICOM file"},
        {folder.path() + "/to-input.txt", "is an input file"},
        {folder.path() + "/to-folder", "is a folder"},
        {folder.path(), "is a folder"},
    };
    for (const auto& [target, reason] : refused) {
        const DumpRun run = Dump("--out " + Quote(target) + " " + Quote(input), folder);
        EXPECT_EQ(run.exitCode, 2) << target;
        EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(fs::is_symlink(folder.path() + "/to-dicom.txt"));
    EXPECT_EQ(ReadAll(other), std::string(bytes.begin(), bytes.end()));
}

// --encoding utf-8: each batch file holds what orvane-dump prints for its file (UTF-8, LF, escapes); the
// extraction's --out - writes its lines to stdout; --encoding goes only with a folder.
TEST(DumpConsole, EncodingUtf8ForTheBatchAndTheExtraction) {
    TempFolder folder;
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", "Line\r\nBreak");
    const std::string input = folder.Write("in/a.dcm", file.bytes());
    folder.Write("in/notes.txt", TextBytes("not a DICOM file, just a note that is long enough to be tested"));
    fs::create_directory(folder.path() + "/out");
    const DumpRun batch = Dump("-f" + Quote(folder.path() + "/in") + " -o" + Quote(folder.path() + "/out") +
                                   " --encoding utf-8",
                               folder);
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    std::string written;
    for (const auto& entry : fs::directory_iterator(folder.path() + "/out")) written = ReadAll(entry.path());
    const DumpRun printed = Dump(Quote(input), folder);
    EXPECT_EQ(written, printed.out);
    EXPECT_NE(written.find("Line\\r\\nBreak"), std::string::npos) << written;

    const DumpRun extracted =
        Dump("--extract 10,10 --encoding utf-8 --out - " + Quote(folder.path() + "/in"), folder);
    EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
    EXPECT_EQ(extracted.out, " " + input + "\n(0x0010),(0x0010)  PN          12 : Line\\r\\nBreak \n\n");

    for (const char* arguments : {"--encoding utf-8 x.dcm", "--encoding latin-1 -fx", "--encoding"}) {
        const DumpRun run = Dump(arguments, folder);
        EXPECT_EQ(run.exitCode, 2) << arguments;
        EXPECT_EQ(Lines(run.err), 1) << run.err;
    }
}

} // namespace

namespace {

// A sparse file of a little over 4 GiB whose study UID lies past the 4 GiB mark: read whole, exit 0.
TEST(DumpConsole, AFilePastFourGiBIsNotDamaged) {
    TempFolder folder;
    DicomBuilder head = Sound();
    head.Text(0x0011, 0x0010, "LO", "FILLER").Header(0x0011, 0x1010, "OB", 0xFFFFFFF0u);
    const Bytes tail = DicomBuilder().Text(0x0020, 0x000D, "UI", "1.2.3.4").bytes();
    const std::string file = folder.Write("large.dcm", head.bytes());
    {
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(head.size()) + 0xFFFFFFF0LL);
        out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(out.good()) << "no room for a sparse file of 4 GiB here";
    }
    const DumpRun header = Dump(Quote(file), folder);
    EXPECT_EQ(header.exitCode, 0) << header.err;
    EXPECT_EQ(header.err, "");
    EXPECT_NE(header.out.find("1.2.3.4"), std::string::npos);
    const DumpRun table = Dump("--table " + Quote(file), folder);
    EXPECT_EQ(table.exitCode, 0) << table.err;
    const std::string offset = std::to_string(head.size() + 0xFFFFFFF0ull);
    EXPECT_NE(table.out.find("(0020,000D)\tUI\t8\t" + offset + "\t"), std::string::npos) << table.out;
}

} // namespace
