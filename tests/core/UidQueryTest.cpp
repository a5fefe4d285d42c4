// orvane-dump --uid and --sop-class: the command line, the lines and the exit status.
#include "UidQuery.h"
#include "DICOMSOP.h"
#include "DicomBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";

// Runs the built orvane-dump with one already joined argument string, so callers must quote paths
// that hold spaces, tabs or a leading dash; the result carries stdout, stderr and the exit status.
DumpRun Dump(const std::string& arguments) {
    return RunWithErrors(std::string(ORVANE_DUMP_PATH) + " " + arguments, TempFolder());
}

// Puts a program name in front so the vector reads as argv, with the real arguments from index 1,
// as ParseRegistryQuery expects.
RegistryQuery Parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "orvane-dump");
    return ParseRegistryQuery(static_cast<int>(arguments.size()), arguments.data());
}

TEST(UidQuery, ParsesTheCommandLine) {
    const struct {
        std::vector<const char*> arguments;
        RegistryMode mode;
        std::vector<std::string> values;
        // True when the parser must report a problem; values are then not compared. In the rows
        // below, "--" ends the options, so "-b.dcm" and "--uid" after it are file names, a lone
        // "-" is a value, the later of --uid and --sop-class sets the mode, and --help anywhere
        // leaves the mode None.
        bool bad;
    } cases[] = {
        {{"--uid", "1.2", "3.4"}, RegistryMode::Uid, {"1.2", "3.4"}, false},
        {{"1.2", "--uid"}, RegistryMode::Uid, {"1.2"}, false},
        {{"--sop-class", "a.dcm", "--", "-b.dcm", "--uid"},
         RegistryMode::SOPClass,
         {"a.dcm", "-b.dcm", "--uid"},
         false},
        {{"--sop-class", "-"}, RegistryMode::SOPClass, {"-"}, false},
        {{"--uid"}, RegistryMode::Uid, {}, true},
        {{"--sop-class", "--"}, RegistryMode::SOPClass, {}, true},
        {{"--uid", "--full", "1.2"}, RegistryMode::Uid, {"1.2"}, true},
        {{"--uid", "1.2", "--sop-class", "a"}, RegistryMode::SOPClass, {"1.2", "a"}, true},
        // Other modes, and help, are not this one's.
        {{"--table", "a.dcm"}, RegistryMode::None, {}, false},
        {{"--", "--uid"}, RegistryMode::None, {}, false},
        {{"--uid", "1.2", "--help"}, RegistryMode::None, {}, false},
    };
    for (const auto& c : cases) {
        const RegistryQuery query = Parse(c.arguments);
        // A short label for failure messages, guarded because a case could list no arguments.
        const std::string name = c.arguments.empty() ? "" : c.arguments[0] + std::string(" ...");
        EXPECT_EQ(query.mode, c.mode) << name;
        // Command lines of other modes or help are not this parser's, so their problem and values
        // are not checked.
        if (c.mode == RegistryMode::None) continue;
        EXPECT_EQ(!query.problem.empty(), c.bad) << name << ": " << query.problem;
        if (!c.bad) {
            EXPECT_EQ(query.arguments, c.values) << name;
        }
    }
}

TEST(UidQuery, FieldsStayOnOneLine) {
    EXPECT_EQ(ConsoleField("1.2.840"), "1.2.840");
    // Tab, newline and DEL become \xHH with upper-case hex, and a backslash is doubled, so an
    // escape in the output is never ambiguous: "a\tb" gives "a\x09b".
    EXPECT_EQ(ConsoleField("a\tb\nc\\d\x7f"), "a\\x09b\\x0Ac\\\\d\\x7F");
    // Built with an explicit length of 3 so the embedded NUL is kept and shows as \x00.
    EXPECT_EQ(ConsoleField(std::string("x\0y", 3)), "x\\x00y");
    EXPECT_EQ(ConsoleField("\xC3\xA9"), "\xC3\xA9") << "UTF-8 stays";
}

TEST(UidQuery, UidLines) {
    DICOMSOP registry;
    registry.AddAllSOPs();
    bool known = false;
    // A line is UID, name, type and group, separated by tabs; a known UID sets known to true.
    EXPECT_EQ(UidLine(registry, "1.2.840.10008.5.1.4.1.1.481.5", known),
              "1.2.840.10008.5.1.4.1.1.481.5\tRT Plan Storage\t10\t1\n");
    EXPECT_TRUE(known);
    // The UID is echoed as given, leading space included, yet still found in the registry.
    EXPECT_EQ(UidLine(registry, " 1.2.840.10008.1.2.1", known),
              " 1.2.840.10008.1.2.1\tExplicit VR Little Endian\t0\t2\n");
    EXPECT_TRUE(known);
    // An unknown UID prints 0 for name, type and group and clears known.
    EXPECT_EQ(UidLine(registry, "9.9", known), "9.9\t0\t0\t0\n");
    EXPECT_FALSE(known);
}

TEST(UidQuery, UidModeOfTheProgram) {
    // With only known UIDs: a header line, one line per UID in argument order, exit 0 and nothing
    // on stderr.
    DumpRun run = Dump("--uid 1.2.840.10008.5.1.4.1.1.481.5 1.2.840.10008.1.2.4.50");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "UID\tName\tType\tGroup\n"
                       "1.2.840.10008.5.1.4.1.1.481.5\tRT Plan Storage\t10\t1\n"
                       "1.2.840.10008.1.2.4.50\tJPEG Baseline (Process 1)\t0\t2\n");
    EXPECT_EQ(run.err, "");

    // One unknown UID still gets its line, but the run exits 1 and names it on stderr.
    run = Dump("--uid 1.2.840.10008.1.1 9.9");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out,
              "UID\tName\tType\tGroup\n1.2.840.10008.1.1\tVerification SOP Class\t0\t0\n9.9\t0\t0\t0\n");
    EXPECT_EQ(run.err, "9.9: unknown UID\n");

    // No UID at all is a usage error: exit 2 and nothing on stdout.
    run = Dump("--uid");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("--uid needs at least one UID"), std::string::npos);
    EXPECT_EQ(run.out, "");

    run = Dump("--help");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("orvane-dump --uid UID..."), std::string::npos);
    EXPECT_NE(run.out.find("orvane-dump --sop-class FILE..."), std::string::npos);
}

TEST(UidQuery, SOPClassModeOfTheProgram) {
    TempFolder folder;
    const std::string ct =
        folder.Write("ct.dcm", DicomBuilder().Preamble().Meta("1.2.840.10008.1.2.1", "1.2.3", kCT).bytes());
    const std::string raw =
        folder.Write("raw explicit.dcm",
                     DicomBuilder().Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.481.5").bytes());
    // The leading dash makes this name look like an option, so the command line below puts it
    // after "--".
    const std::string priv =
        folder.Write("-private.dcm", DicomBuilder().Text(0x0008, 0x0016, "UI", "1.2.3.4").bytes());
    const std::string implicitVR = folder.Write(
        "implicit.dcm", DicomBuilder(Encoding::ImplicitLittle).Text(0x0008, 0x0016, "UI", kCT).bytes());
    const std::string tab = folder.Write("a\tb.dcm", DicomBuilder().Text(0x0008, 0x0016, "UI", kCT).bytes());
    const std::string missing = folder.path() + "/missing.dcm";

    DumpRun run = Dump("--sop-class " + Quote(ct) + " " + Quote(raw) + " -- " + Quote(priv));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, ct + "\t" + kCT + "\tCT Image Storage\n" + raw +
                           "\t1.2.840.10008.5.1.4.1.1.481.5\tRT Plan Storage\n" + priv + "\t1.2.3.4\t0\n");

    run =
        Dump("--sop-class " + Quote(implicitVR) + " " + Quote(missing) + " " + Quote(ct) + " " + Quote(tab));
    EXPECT_EQ(run.exitCode, 1);
    // A missing file gets a line with empty UID and name, a message on stderr and exit 1, and the
    // files after it are still read; the tab in the last path is escaped.
    EXPECT_EQ(run.out, implicitVR + "\t" + kCT + "\tCT Image Storage\n" + missing + "\t\t\n" + ct + "\t" +
                           kCT + "\tCT Image Storage\n" + folder.path() + "/a\\x09b.dcm\t" + kCT +
                           "\tCT Image Storage\n");
    EXPECT_EQ(run.err, missing + ": cannot be read: open: No such file or directory\n") << run.err;

    // A folder given as a file is reported as unreadable.
    run = Dump("--sop-class " + Quote(folder.path()));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot be read"), std::string::npos) << run.err;
}

// Explicit VR big endian data sets without meta group: their SOP Class UID, with a name from the newer
// registry; a value that runs past the first 4,096 bytes is none.
TEST(UidQuery, SOPClassOfBigEndianDataSets) {
    TempFolder folder;
    const std::string big =
        folder.Write("big.dcm", DicomBuilder(Encoding::ExplicitBig)
                                    .Text(0x0008, 0x0005, "CS", "ISO_IR 100")
                                    .Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.481.23")
                                    .bytes());
    DicomBuilder cut(Encoding::ExplicitBig);
    // In explicit VR the OB header takes 12 bytes and the UI header 8, so the 30-byte value starts
    // at byte 4090 and ends at 4120, past the 4,096 bytes read.
    cut.Element(0x0008, 0x0012, "OB", Bytes(4070, 0x41)).Header(0x0008, 0x0016, "UI", 30);
    // The value bytes follow the header that declared their length of 30.
    const std::string past = folder.Write("past.dcm", Concat({cut.bytes(), TextBytes(std::string(30, '1'))}));
    DumpRun run = Dump("--sop-class " + Quote(big) + " " + Quote(past));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out,
              big + "\t1.2.840.10008.5.1.4.1.1.481.23\tEnhanced RT Image Storage\n" + past + "\t\t\n");
    EXPECT_EQ(run.err, past + ": no SOP class UID in its first 4096 bytes\n");

    const std::string samples = PydicomTestFiles();
    // The pydicom sample files are optional; without them the test ends here.
    if (samples.empty()) return;
    run = Dump("--sop-class " + samples + "/ExplVR_BigEndNoMeta.dcm");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              samples + "/ExplVR_BigEndNoMeta.dcm\t1.2.840.10008.5.1.4.1.1.481.8\tRT Ion Plan Storage\n");
}

} // namespace
