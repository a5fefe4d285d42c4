// orvane-anonymize: the output tree mirrors the inputs, files that are not DICOM are skipped and named,
// inputs are never written over, the Basic Profile is the default and its options relax it, the UID store is
// kept, and the exit status tells.
#include "DICOM.h"
#include "DicomBuilder.h"
#include "TextFunctions.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

// StartAnonymize passes this environment to the spawned program.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// code is the exit status (-1 until known), out the program's standard output, err its standard
// error.
struct Result {
    int code = -1;
    std::string out, err;
};

// Runs the program through the shell inside the test folder, so relative paths in arguments
// resolve there. XDG_DOCUMENTS_DIR points into the same folder, so a default UID store is written
// there too.
Result Anonymize(const TempFolder& folder, const std::string& arguments) {
    Result result;
    const std::string errFile = folder.path() + "/stderr.txt";
    // The default UID store lies in the documents folder: the test's own.
    result.out = RunCommand("cd '" + folder.path() + "' && XDG_DOCUMENTS_DIR='" + folder.path() +
                                "/documents' " ORVANE_ANONYMIZE_PATH " " + arguments + " 2>'" + errFile + "'",
                            &result.code);
    result.err = ReadAll(errFile);
    // The stderr file is removed once read, so it does not remain among the folder's files for the
    // next run.
    fs::remove(errFile);
    return result;
}

// Each file carries text markers (a private element, an OB element, a curve element) that tests
// search for in the copy's bytes to see whether those elements survived. All samples share the
// study UID 1.2.3.4.5.6.
Bytes Sample(const std::string& name, const std::string& instance) {
    DicomBuilder d;
    d.Preamble().Meta("1.2.840.10008.1.2.1", instance);
    d.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Text(0x0008, 0x0018, "UI", instance)
        .Text(0x0008, 0x0060, "CS", "OT")
        .Text(0x0009, 0x0010, "LO", "ACME")
        .Text(0x0009, 0x1001, "LO", "PRIVATEMARK")
        .Text(0x0010, 0x0010, "PN", name)
        .Text(0x0010, 0x0020, "LO", "ID42")
        .Text(0x0020, 0x000D, "UI", "1.2.3.4.5.6")
        .Text(0x0028, 0x0301, "CS", "NO") // said: no warning about burned-in text
        .Text(0x0400, 0x0310, "OB", "SIGNEDMARK")
        .Element(0x5000, 0x3000, "OB", Bytes{'C', 'U', 'R', 'V', 'E', 'M'})
        .Element(0x7FE0, 0x0010, "OW", Bytes(64, 0x11));
    return d.bytes();
}

class AnonymizeProgram : public ::testing::Test {
  protected:
    // Each test gets a fresh folder: two DICOM files, one in a sub-folder, and a text file that
    // must be skipped.
    void SetUp() override {
        fs::create_directories(folder.path() + "/in/sub");
        folder.Write("in/a.dcm", Sample("Doe^John", "1.2.3.4.5.7"));
        folder.Write("in/sub/b.dcm", Sample("Roe^Jane", "1.2.3.4.5.8"));
        folder.Write("in/notes.txt", Bytes{'h', 'i'});
    }
    TempFolder folder;
};

TEST_F(AnonymizeProgram, MirrorsTheInputTreeAndNamesWhatIsNotDICOM) {
    const Result r = Anonymize(folder, "-o out in");
    EXPECT_EQ(r.code, 0) << r.err;
    // The skipped text file is the only line on stderr and does not change the exit status of 0.
    EXPECT_EQ(r.err, folder.path() + "/in/notes.txt: skipped: not recognised as DICOM\n");
    const std::string a = ReadAll(folder.path() + "/out/a.dcm"),
                      b = ReadAll(folder.path() + "/out/sub/b.dcm");
    EXPECT_NE(a.find("ORVANE_"), std::string::npos);
    EXPECT_EQ(a.find("Doe"), std::string::npos);
    EXPECT_EQ(b.find("Roe"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder.path() + "/out/notes.txt"));
    // Standard output lists each copy's full path, one per line, a.dcm before sub/b.dcm.
    EXPECT_EQ(r.out, folder.path() + "/out/a.dcm\n" + folder.path() + "/out/sub/b.dcm\n");
    const Bytes original = Sample("Doe^John", "1.2.3.4.5.7");
    // The input is compared with a freshly built sample, so it must be unchanged byte for byte.
    EXPECT_EQ(ReadAll(folder.path() + "/in/a.dcm"), std::string(original.begin(), original.end()));
}

// Raw data sets (no preamble, no meta group) in every syntax are anonymised into Part 10 copies; one
// without SOP class UID is refused with the reason, and files of text stay skipped.
TEST_F(AnonymizeProgram, RawDataSetsGetPart10Copies) {
    // The same raw data set, without preamble or meta group, in each of the three encodings.
    for (const Encoding encoding :
         {Encoding::ImplicitLittle, Encoding::ExplicitLittle, Encoding::ExplicitBig}) {
        DicomBuilder d(encoding);
        d.Text(0x0008, 0x0005, "CS", "ISO_IR 100")
            .Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
            .Text(0x0010, 0x0010, "PN", "Doe^John")
            .Element(0x7FE0, 0x0010, "OW", Bytes(64, 0x11));
        // The file name carries the encoding's integer value; the checks below read r0, r1 and r2
        // by those numbers.
        const int n = static_cast<int>(encoding);
        folder.Write("raw/r" + std::to_string(n) + ".dcm", d.bytes());
    }
    DicomBuilder noClass(Encoding::ImplicitLittle);
    noClass.Text(0x0008, 0x0005, "CS", "ISO_IR 100").Text(0x0010, 0x0010, "PN", "Doe^John");
    noClass.Element(0x7FE0, 0x0010, "OW", Bytes(128, 0x11));
    folder.Write("raw/no-class.dcm", noClass.bytes());
    const Result r = Anonymize(folder, "-o out raw");
    // One refused file (the one without a SOP class) is enough for exit status 1, while the other
    // three are still copied.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, folder.path() + "/raw/no-class.dcm: not anonymised: no SOP class UID\n");
    for (int n = 0; n < 3; ++n) {
        const std::string copy = ReadAll(folder.path() + "/out/r" + std::to_string(n) + ".dcm");
        // A Part 10 copy has a 128-byte preamble followed by "DICM" at offset 128, so it must be
        // longer than 132 bytes.
        ASSERT_GT(copy.size(), 132u) << n;
        EXPECT_EQ(copy.substr(128, 4), "DICM") << n;
        EXPECT_EQ(copy.find("Doe"), std::string::npos) << n;
    }
    EXPECT_FALSE(fs::exists(folder.path() + "/out/no-class.dcm"));
}

TEST_F(AnonymizeProgram, OptionsReachTheCopy) {
    const Result r = Anonymize(folder, "--patient-id ANON1 --replace-uids --store store.ini -o out in/a.dcm");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string copy = ReadAll(folder.path() + "/out/a.dcm");
    // The five-character ID is padded with one space to an even length, giving "ANON1 ".
    EXPECT_NE(copy.find("ANON1 "), std::string::npos);
    EXPECT_EQ(copy.find("1.2.3.4.5.7"), std::string::npos);
    EXPECT_EQ(copy.find("1.2.3.4.5.6"), std::string::npos);
    const std::string store = ReadAll(folder.path() + "/store.ini");
    // The store records the original study UID, which is what a later run looks up.
    EXPECT_NE(store.find("<UIDORIGINAL>1.2.3.4.5.6</UIDORIGINAL>"), std::string::npos);

    // The store keeps the replacements: a second run gives the same copy's UIDs.
    const Result second = Anonymize(folder, "--replace-uids --store store.ini -o out2 in/a.dcm");
    EXPECT_EQ(second.code, 0) << second.err;
    const std::string other = ReadAll(folder.path() + "/out2/a.dcm");
    // These are the six header bytes (tag and VR) of the SOP instance and study UIDs. The 20 bytes
    // from each header (6 header, 2 length, 12 of value) must match between the two runs' copies,
    // which shows the second run reused the stored replacements.
    for (const char* header : {"\x08\x00\x18\x00UI", "\x20\x00\x0D\x00UI"}) {
        const std::string tag(header, 6);
        ASSERT_NE(copy.find(tag), std::string::npos);
        EXPECT_EQ(other.substr(other.find(tag), 20), copy.substr(copy.find(tag), 20));
    }
}

// Burned-in text: refused unless allowed (then Patient Identity Removed stays as it was); files of modalities
// that often carry it, without Burned In Annotation, are copied and named as a warning.
TEST_F(AnonymizeProgram, BurnedInTextIsRefusedUnlessAllowedAndUnmarkedModalitiesAreNamed) {
    // A null burnedIn leaves Burned In Annotation out of the file entirely.
    const auto file = [](const char* modality, const char* burnedIn) {
        DicomBuilder d;
        d.Preamble().Meta("1.2.840.10008.1.2.1", "1.2.3.4.9");
        d.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
            .Text(0x0008, 0x0018, "UI", "1.2.3.4.9")
            .Text(0x0008, 0x0060, "CS", modality)
            .Text(0x0010, 0x0010, "PN", "Doe^John");
        if (burnedIn != nullptr) d.Text(0x0028, 0x0301, "CS", burnedIn);
        return d.bytes();
    };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* options;
        int code;
        const char* err; // a part of stderr, or "" for none
    };
    // The err text is a fragment that must appear in stderr; exit 1 means the file was refused and
    // no copy was written.
    const Case cases[] = {
        {"burned in", file("US", "YES"), "", 1,
         "not anonymised: Burned In Annotation (0028,0301) is \"YES\": the pixels may show what the header "
         "no "
         "longer does (see --allow-burned-in)"},
        {"burned in, allowed", file("US", "YES"), "--allow-burned-in", 0, ""},
        {"not burned in", file("US", "NO"), "", 0, ""},
        {"unmarked ultrasound", file("US", nullptr), "", 0,
         "warning: modality US often carries burned-in text, and Burned In Annotation (0028,0301) is "
         "missing"},
        {"unmarked CT", file("CT", nullptr), "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder.path() + "/burned");
        fs::remove_all(folder.path() + "/out");
        folder.Write("burned/x.dcm", c.bytes);
        // With --keep-uids no UID store is written (as the profile test below checks), so each
        // case depends only on the burned-in handling.
        const Result r = Anonymize(folder, std::string("--keep-uids ") + c.options + " -o out burned/x.dcm");
        EXPECT_EQ(r.code, c.code) << r.err;
        // A copy exists exactly when the exit status is 0, so warnings never stop the copy.
        EXPECT_EQ(fs::exists(folder.path() + "/out/x.dcm"), c.code == 0);
        if (*c.err == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

TEST_F(AnonymizeProgram, ProblemsAreNamedAndTheStatusTells) {
    struct Case {
        const char* arguments;
        int code;
        const char* message;
    };
    // Usage errors exit with 2 before any file is touched; problems with a single input exit with
    // 1.
    const Case cases[] = {
        {"in", 2, "no output folder (-o) given"},
        {"-o out", 2, "no input given"},
        {"--keep-uids --store s.ini -o out in", 2, "--store goes with replacing UIDs"},
        {"--keep-uids --replace-uids -o out in", 2, "--keep-uids and --replace-uids contradict"},
        {"--keep-private --remove-private -o out in", 2, "--keep-private and --remove-private contradict"},
        {"--keep-curves --remove-curves -o out in", 2, "--keep-curves and --remove-curves contradict"},
        {"--bogus -o out in", 2, "unknown option --bogus"},
        {"-o in in", 2, "is an input folder"},
        {"-o out in/notes.txt", 1, "notes.txt: not recognised: No DICOM header detected"},
        {"-o out in/missing.dcm", 1, "missing.dcm: cannot be read"},
        {"-o out in/a.dcm in/a.dcm", 1, "another input's copy is written to"},
    };
    for (const Case& c : cases) {
        const Result r = Anonymize(folder, c.arguments);
        EXPECT_EQ(r.code, c.code) << c.arguments << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n" << r.err;
    }
    // A usage error is one line; control characters of names and reasons show as escapes.
    const Result usage = Anonymize(folder, "--bogus -o out in");
    EXPECT_EQ(usage.err, "orvane-anonymize: unknown option --bogus (see orvane-anonymize --help)\n");
    // The shell's printf builds a name containing a newline and an ESC character. Stderr must show
    // them as \n and \x1B and still hold only one line.
    const Result named = Anonymize(folder, "-o out \"$(printf 'in/bad\\nname\\033.dcm')\"");
    EXPECT_EQ(named.code, 1);
    EXPECT_NE(named.err.find("in/bad\\nname\\x1B.dcm: cannot be read"), std::string::npos) << named.err;
    EXPECT_EQ(std::count(named.err.begin(), named.err.end(), '\n'), 1) << named.err;
    EXPECT_EQ(Anonymize(folder, "--help").code, 0);
    EXPECT_NE(Anonymize(folder, "--version").out.find("orvane-anonymize (Orvane) "), std::string::npos);
}

TEST_F(AnonymizeProgram, AStoreThatCannotBeWrittenStopsTheRunBeforeAnyCopy) {
    // A folder sitting where the store file should be cannot be written as a store.
    fs::create_directories(folder.path() + "/store.ini");
    const Result r = Anonymize(folder, "--replace-uids --store store.ini -o out in");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the UID store cannot be used"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(folder.path() + "/out/a.dcm"));
}

TEST_F(AnonymizeProgram, AStoreThatCannotBeReadIsLeftAsItWas) {
    // A pipe at the store's name cannot be read as a store, also by root, whom permissions do not stop.
    const std::string store = folder.path() + "/store.ini";
    // mkfifo puts a named pipe at the store's path. The check at the end requires the pipe to
    // still be there, not replaced by a file.
    ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
    const Result r = Anonymize(folder, "--replace-uids --store store.ini -o out in");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the UID store cannot be used"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_fifo(store));
    EXPECT_FALSE(fs::exists(folder.path() + "/out/a.dcm"));
}

// A case lists the options, which parts must survive, and the suffix expected after the profile
// text in the mark. An empty suffix expects the base text alone.
TEST_F(AnonymizeProgram, TheBasicProfileIsTheDefaultAndEachOptionRelaxesItsPart) {
    struct Case {
        const char* options;
        bool privateKept, curvesKept, uidsKept;
        const char* method;
    };
    const Case cases[] = {
        {"", false, false, false, ""},
        {"--replace-uids --remove-private --remove-curves", false, false, false, ""},
        {"--keep-private", true, false, false, "\\private attributes kept"},
        {"--keep-curves", false, true, false, "\\curves kept"},
        {"--keep-uids", false, false, true, "\\Retain UIDs Option"},
    };
    // The default store's path under the documents folder that Anonymize points to. It must exist
    // only when UIDs are replaced.
    const std::string store = folder.path() + "/documents/Quenta/ReplaceUIDs.ini";
    for (const Case& c : cases) {
        fs::remove_all(folder.path() + "/out");
        // The documents folder is removed before each case, so the store's existence reflects only
        // that case's run.
        fs::remove_all(folder.path() + "/documents");
        const Result r = Anonymize(folder, std::string(c.options) + " -o out in/a.dcm");
        ASSERT_EQ(r.code, 0) << c.options << "\n" << r.err;
        const std::string copy = ReadAll(folder.path() + "/out/a.dcm");
        EXPECT_EQ(copy.find("PRIVATEMARK") != std::string::npos, c.privateKept) << c.options;
        EXPECT_EQ(copy.find("CURVEM") != std::string::npos, c.curvesKept) << c.options;
        EXPECT_EQ(copy.find("1.2.3.4.5.6") != std::string::npos, c.uidsKept) << c.options;
        EXPECT_EQ(fs::exists(store), !c.uidsKept) << c.options;
        // The OB element and the patient name are removed under every option, and the modality
        // value OT is kept.
        EXPECT_EQ(copy.find("SIGNEDMARK"), std::string::npos) << c.options;
        EXPECT_EQ(copy.find("Doe"), std::string::npos) << c.options;
        EXPECT_NE(copy.find("OT"), std::string::npos) << c.options;
        // The mark, in tag order between the patient's group and the study's.
        std::string method = "Basic Application Level Confidentiality Profile; Orvane " ORVANE_TEST_VERSION;
        method += c.method;
        // An odd length is padded with one space to stay even; 61 characters become 62.
        if (method.size() % 2 != 0) method += ' ';
        // Two elements in explicit little-endian form: four tag bytes, two VR letters, a two-byte
        // length, then the value. The first is a CS of length 4, "YES ". The LO's length is one
        // byte plus a zero high byte, which holds only for method texts shorter than 256
        // characters.
        const std::string mark = std::string("\x12\x00\x62\x00"
                                             "CS\x04\x00"
                                             "YES ",
                                             12) +
                                 std::string("\x12\x00\x63\x00"
                                             "LO",
                                             6) +
                                 static_cast<char>(method.size()) + '\0' + method;
        const std::size_t at = copy.find(mark);
        EXPECT_NE(at, std::string::npos) << c.options;
        // The mark must lie after the (0010,0020) element's tag and before the (0020,000D)
        // element's tag.
        EXPECT_LT(copy.find(std::string("\x10\x00\x20\x00", 4)), at) << c.options;
        EXPECT_GT(copy.find(std::string("\x20\x00\x0D\x00", 4)), at) << c.options;
    }
}

TEST_F(AnonymizeProgram, AnOutputFolderThatIsOrReachesAnInputFolderIsAUsageError) {
    // x holds a file and a nested x/x holding another, for the case where the output is the
    // current folder.
    fs::create_directories(folder.path() + "/x/x");
    folder.Write("x/a.dcm", Sample("Doe^John", "1.2.3.4.5.9"));
    folder.Write("x/x/a.dcm", Sample("Roe^Jane", "1.2.3.4.5.10"));
    // Symbolic links into the input tree check that the output path is resolved through links
    // before it is compared.
    fs::create_directory_symlink(folder.path() + "/in/sub", folder.path() + "/to-sub");
    fs::create_directory_symlink(folder.path() + "/in", folder.path() + "/to-in");
    struct Case {
        const char* arguments;
        const char* message;
    };
    // Every case but one is a usage error that names the offending input. "-o . x" mirrors x into
    // the current folder, which would put the copy of x/x/a.dcm at x/a.dcm, an input. The empty
    // message marks a case that must succeed.
    const Case cases[] = {
        {"-o in in", "is an input folder or lies inside one (in)"},
        {"-o in/ in", "is an input folder or lies inside one (in)"},
        {"-o in/sub in", "is an input folder or lies inside one (in)"},
        {"-o in/new/deeper in/", "is an input folder or lies inside one (in/)"},
        {"-o to-sub in", "is an input folder or lies inside one (in)"},
        {"-o to-in/new in", "is an input folder or lies inside one (in)"},
        {"-o out in/a.dcm in/sub", ""},
        {"-o . x", "would be written over the input file"},
    };
    const std::string before = ReadAll(folder.path() + "/in/sub/b.dcm");
    for (const Case& c : cases) {
        const Result r = Anonymize(folder, c.arguments);
        if (*c.message == '\0') {
            EXPECT_EQ(r.code, 0) << c.arguments << "\n" << r.err;
            continue;
        }
        EXPECT_EQ(r.code, 2) << c.arguments << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n" << r.err;
        // A usage error writes no copy paths to standard output.
        EXPECT_EQ(r.out, "") << c.arguments;
    }
    // No case may write into the inputs or create folders inside them.
    EXPECT_EQ(ReadAll(folder.path() + "/in/sub/b.dcm"), before);
    EXPECT_FALSE(fs::exists(folder.path() + "/in/new"));
    EXPECT_FALSE(fs::exists(folder.path() + "/in/sub/sub"));
}

TEST_F(AnonymizeProgram, NothingIsSkippedUnsaid) {
    // A dangling link cannot be read (also by root); a hidden folder is walked; a file that is not DICOM is
    // named but does not fail the run.
    fs::create_symlink(folder.path() + "/nowhere.dcm", folder.path() + "/in/dangling.dcm");
    fs::create_directories(folder.path() + "/in/.hidden");
    folder.Write("in/.hidden/c.dcm", Sample("Poe^Edgar", "1.2.3.4.5.11"));
    const Result r = Anonymize(folder, "-o out in");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("in/dangling.dcm: cannot be read: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in/notes.txt: skipped: not recognised as DICOM"), std::string::npos) << r.err;
    // Exactly two stderr lines: the dangling link and the text file.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_TRUE(fs::exists(folder.path() + "/out/.hidden/c.dcm"));
    EXPECT_TRUE(fs::exists(folder.path() + "/out/sub/b.dcm"));

    // A folder that cannot be entered (permissions stop everyone but root).
    if (::geteuid() != 0) {
        fs::remove(folder.path() + "/in/dangling.dcm");
        fs::create_directories(folder.path() + "/in/closed");
        fs::permissions(folder.path() + "/in/closed", fs::perms::none);
        const Result closed = Anonymize(folder, "-o out2 in");
        // Permissions are restored before the checks, so a failed expectation does not leave a
        // folder that cannot be entered.
        fs::permissions(folder.path() + "/in/closed", fs::perms::owner_all);
        EXPECT_EQ(closed.code, 1) << closed.err;
        EXPECT_NE(closed.err.find("in/closed: folder skipped: "), std::string::npos) << closed.err;
    }
}

TEST_F(AnonymizeProgram, APatientIDEveryCharacterSetHoldsOrAUsageError) {
    struct Case {
        std::string text;
        int code;
        const char* message;
    };
    // The cases are: 64 characters, accepted; 65, refused for length; a UTF-8 letter outside
    // ASCII; a backslash, which reaches the program as one after the shell's double quotes reduce
    // the two; a tab made by command substitution.
    const Case cases[] = {
        {std::string(64, 'P'), 0, ""},
        {std::string(65, 'P'), 2, "--patient-id takes at most 64 characters"},
        {"M\xC3\xBCller", 2, "--patient-id takes printable ASCII characters"},
        {"A\\\\B", 2, "--patient-id takes printable ASCII characters"},
        {"A$(printf '\\t')B", 2, "--patient-id takes printable ASCII characters"},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder.path() + "/out");
        const Result r = Anonymize(folder, "--patient-id \"" + c.text + "\" -o out in/a.dcm");
        EXPECT_EQ(r.code, c.code) << c.text << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.text << "\n" << r.err;
        EXPECT_EQ(fs::exists(folder.path() + "/out/a.dcm"), c.code == 0) << c.text;
        if (c.code == 0) {
            // An accepted ID must appear in the copy as given.
            EXPECT_NE(ReadAll(folder.path() + "/out/a.dcm").find(c.text), std::string::npos);
        }
    }
}

// ---- The UID store across runs ----

// A study of count files: one study, one series, an instance UID and a referenced UID of its own each.
void WriteStudy(const TempFolder& folder, const std::string& sub, int count) {
    // File i gets instance UID ...10.7.i and a referenced UID cycling through 17 values by i % 17.
    // All files share one study and one series. Names start at f1000, so their sort order follows
    // i.
    fs::create_directories(folder.path() + "/" + sub);
    for (int i = 0; i < count; ++i) {
        const std::string instance = "1.2.826.0.1.3680043.10.7." + std::to_string(i);
        DicomBuilder d;
        d.Preamble().Meta("1.2.840.10008.1.2.1", instance);
        d.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
            .Text(0x0008, 0x0018, "UI", instance)
            .Text(0x0008, 0x1155, "UI", "1.2.826.0.1.3680043.10.9." + std::to_string(i % 17))
            .Text(0x0010, 0x0010, "PN", "Doe^John")
            .Text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.10.1")
            .Text(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.10.2")
            .Element(0x7FE0, 0x0010, "OW", Bytes(64, 0x11));
        folder.Write(sub + "/f" + std::to_string(1000 + i) + ".dcm", d.bytes());
    }
}

std::string UIDOf(const std::string& path, std::uint16_t group, std::uint16_t element) {
    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(path));
    // A header that fails to parse gives a marker text instead of a UID, so the study set below
    // gains an extra member.
    if (dicom.ParseHeader(true) == 0) return "(unreadable)";
    return TextToUtf8(dicom.ValueW(group, element));
}

// The files below folder (relative names), hidden ones included.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    // A missing folder gives an empty map rather than an error. Keys are paths relative to folder,
    // in sorted order.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = ReadAll(entry.path().string());
    }
    return files;
}

// Starts the program without a shell and without waiting, in the test folder, with its output and
// errors discarded. Returns -1 when it cannot be started.
pid_t StartAnonymize(const TempFolder& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> args{ORVANE_ANONYMIZE_PATH};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The _np call is a GNU extension that makes the child change into the folder before it runs.
    posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : -1;
}

int WaitFor(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A signal gives 128 plus its number, as shells report it, so a SIGKILL gives 137. -1 means
    // waitpid failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A run killed in the middle leaves no partial copy and loses no pair: the same run again writes every copy
// the first one wrote byte for byte the same.
TEST_F(AnonymizeProgram, AKilledRunLosesNoPairAndLeavesNoPartialCopy) {
    constexpr int Files = 300;
    WriteStudy(folder, "study", Files);
    // Copies take their names in groups of at most half the files the run may open: with 64, groups of 32,
    // so that the run is killed between groups.
    rlimit open{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &open), 0);
    rlimit fewer = open;
    // The limit is only ever lowered: a current limit under 64 is kept.
    fewer.rlim_cur = std::min<rlim_t>(open.rlim_cur, 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fewer), 0);
    const pid_t pid =
        StartAnonymize(folder, {"--replace-uids", "--store", "store.ini", "-o", "first", "study"});
    // The child has already inherited the lower limit, so the test's own limit is restored at
    // once.
    setrlimit(RLIMIT_NOFILE, &open);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t written = 0;
    // The output folder is polled about every millisecond, for up to 60 seconds, until it holds at
    // least 20 entries, and then the run is killed.
    while (std::chrono::steady_clock::now() < deadline) {
        written = fs::exists(folder.path() + "/first")
                      ? static_cast<std::size_t>(std::distance(
                            fs::directory_iterator(folder.path() + "/first"), fs::directory_iterator{}))
                      : 0;
        if (written >= 20) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    WaitFor(pid);
    const auto first = FilesBelow(folder.path() + "/first");
    ASSERT_FALSE(first.empty());
    // If all 300 copies were written before the kill, nothing was interrupted and the test cannot
    // show anything.
    if (first.size() == static_cast<std::size_t>(Files)) GTEST_SKIP() << "the run ended before it was killed";
    // rfind with position 0 only finds a dot at the start of the name, so any path beginning with
    // a dot fails.
    for (const auto& [name, bytes] : first) EXPECT_EQ(name.rfind('.', 0), std::string::npos) << name;

    const Result again = Anonymize(folder, "--replace-uids --store store.ini -o second study");
    ASSERT_EQ(again.code, 0) << again.err;
    const auto second = FilesBelow(folder.path() + "/second");
    // Every copy the killed run left must exist in the second run's output with the same bytes, so
    // the pairs written to the store before the kill were kept.
    for (const auto& [name, bytes] : first) {
        ASSERT_TRUE(second.count(name)) << name;
        EXPECT_EQ(second.at(name), bytes) << name;
    }
}

// Two runs at once on one store over overlapping halves of a study: one study stays one study, the copies
// of the files both had are the same, and a later run agrees with both.
TEST_F(AnonymizeProgram, TwoRunsAtOnceShareOneMapping) {
    constexpr int Files = 120;
    WriteStudy(folder, "study", Files);
    std::vector<std::string> low{"--replace-uids", "--store", "store.ini", "-o", "low"};
    std::vector<std::string> high{"--replace-uids", "--store", "store.ini", "-o", "high"};
    // With 120 files, low takes i < 80 and high takes i >= 40. The 40 files from 40 to 79 go to
    // both runs.
    for (int i = 0; i < Files; ++i) {
        const std::string file = "study/f" + std::to_string(1000 + i) + ".dcm";
        if (i < Files * 2 / 3) low.push_back(file);
        if (i >= Files / 3) high.push_back(file);
    }
    const pid_t a = StartAnonymize(folder, low);
    const pid_t b = StartAnonymize(folder, high);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(WaitFor(a), 0);
    EXPECT_EQ(WaitFor(b), 0);
    const Result later = Anonymize(folder, "--replace-uids --store store.ini -o all study");
    ASSERT_EQ(later.code, 0) << later.err;

    const auto lowFiles = FilesBelow(folder.path() + "/low");
    const auto highFiles = FilesBelow(folder.path() + "/high");
    const auto all = FilesBelow(folder.path() + "/all");
    ASSERT_EQ(all.size(), static_cast<std::size_t>(Files));
    std::set<std::string> studies, instances;
    for (const auto& [name, bytes] : all) {
        if (lowFiles.count(name)) {
            EXPECT_EQ(lowFiles.at(name), bytes) << name;
        }
        if (highFiles.count(name)) {
            EXPECT_EQ(highFiles.at(name), bytes) << name;
        }
        const std::string path = folder.path() + "/all/" + name;
        studies.insert(UIDOf(path, 0x0020, 0x000D));
        instances.insert(UIDOf(path, 0x0008, 0x0018));
    }
    // 80 + 80 = 160 copies, which is 120 × 4 / 3.
    EXPECT_EQ(lowFiles.size() + highFiles.size(), static_cast<std::size_t>(Files * 4 / 3));
    EXPECT_EQ(studies.size(), 1u);
    // Across the one shared store, all copies share one study UID, and it is not the original one.
    EXPECT_NE(*studies.begin(), "1.2.826.0.1.3680043.10.1");
    EXPECT_EQ(instances.size(), static_cast<std::size_t>(Files));
}

// A file of one series: its Study, Series and SOP Instance UIDs, and the patient in its name and data.
Bytes SeriesSample(const std::string& study, const std::string& series, const std::string& instance) {
    DicomBuilder d;
    d.Preamble().Meta("1.2.840.10008.1.2.1", instance);
    d.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Text(0x0008, 0x0018, "UI", instance)
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .Text(0x0020, 0x000D, "UI", study)
        .Text(0x0020, 0x000E, "UI", series)
        .Element(0x7FE0, 0x0010, "OW", Bytes(64, 0x11));
    return d.bytes();
}

// A UID of a copy, without its padding.
std::string CopyUID(const std::string& path, std::uint16_t group, std::uint16_t element) {
    DICOM dicom;
    dicom.SetFileName(TextFromUtf8(path));
    if (dicom.ParseHeader(true) == 0) return "(unread)";
    // Trailing padding is removed, so the UID can be compared with the parts of a path.
    return TextToUtf8(UIDWithoutPadding(dicom.ValueW(group, element)));
}

// --rename names each copy by the UIDs it carries, never by the names of its source, with the store's
// replacements or the kept UIDs; the same UIDs twice keep the first copy.
TEST_F(AnonymizeProgram, RenameNamesCopiesByTheirUIDs) {
    // The source folder and file names carry patient data, which must not appear anywhere in the
    // copies' paths.
    const std::string patient = "in2/DOE^JOHN_19610203_MRN12345678/";
    folder.Write(patient + "SMITH_JOHN_CT.dcm", SeriesSample("1.2.3.1", "1.2.3.1.1", "1.2.3.1.1.1"));
    folder.Write(patient + "SMITH_JOHN_CT2.dcm", SeriesSample("1.2.3.1", "1.2.3.1.1", "1.2.3.1.1.2"));
    // The series UID starts with a blank. In the kept-UID case the expected folder is 1.2.3.1.2,
    // without it.
    folder.Write(patient + "x/SMITH_JOHN_MR.dcm", SeriesSample("1.2.3.1", " 1.2.3.1.2", "1.2.3.1.2.1"));
    for (const char* options : {"--store store.ini", "--keep-uids"}) {
        SCOPED_TRACE(options);
        fs::remove_all(folder.path() + "/out");
        const Result r = Anonymize(folder, std::string(options) + " --rename -o out in2");
        ASSERT_EQ(r.code, 0) << r.err;
        std::set<std::string> written;
        for (const auto& entry : fs::recursive_directory_iterator(folder.path() + "/out"))
            if (entry.is_regular_file()) written.insert(entry.path().string());
        ASSERT_EQ(written.size(), 3u);
        std::set<std::string> series;
        for (const std::string& path : written) {
            // A copy's path is out/study/series/instance.dcm, each part read back from the copy
            // itself.
            EXPECT_EQ(path, folder.path() + "/out/" + CopyUID(path, 0x0020, 0x000D) + "/" +
                                CopyUID(path, 0x0020, 0x000E) + "/" + CopyUID(path, 0x0008, 0x0018) + ".dcm");
            EXPECT_EQ(path.find("DOE"), std::string::npos);
            EXPECT_EQ(path.find("SMITH"), std::string::npos);
            EXPECT_NE(r.out.find(path + "\n"), std::string::npos) << r.out;
            series.insert(CopyUID(path, 0x0020, 0x000E));
        }
        EXPECT_EQ(series.size(), 2u);
        const bool kept = std::string(options) == "--keep-uids";
        // The original UIDs appear in the path only when they are kept.
        EXPECT_EQ(fs::exists(folder.path() + "/out/1.2.3.1/1.2.3.1.2/1.2.3.1.2.1.dcm"), kept);
    }

    // The same UIDs in another file: the second copy is refused, the first stays.
    folder.Write("in3/a.dcm", SeriesSample("1.2.3.1", "1.2.3.1.1", "1.2.3.1.1.1"));
    folder.Write("in3/b.dcm", SeriesSample("1.2.3.1", "1.2.3.1.1", "1.2.3.1.1.1"));
    // Both inputs carry the same three UIDs, so their copies would get one name. The first is
    // written; the second is refused, and the exit status is 1.
    const Result twice = Anonymize(folder, "--keep-uids --rename -o out3 in3/a.dcm in3/b.dcm");
    EXPECT_EQ(twice.code, 1);
    EXPECT_EQ(twice.out, folder.path() + "/out3/1.2.3.1/1.2.3.1.1/1.2.3.1.1.1.dcm\n");
    EXPECT_NE(twice.err.find("in3/b.dcm: not anonymised: its copy would be named '" + folder.path() +
                             "/out3/1.2.3.1/1.2.3.1.1/1.2.3.1.1.1.dcm' as that of 'in3/a.dcm'"),
              std::string::npos)
        << twice.err;
}

// What --rename refuses, each file with its reason, and the links it does not follow.
TEST_F(AnonymizeProgram, RenameRefusesWhatItCannotNameSoundly) {
    DicomBuilder directory;
    // A directory file whose (0004,1220) sequence is empty. --rename refuses it by kind, whatever
    // it holds.
    directory.Preamble().Meta("1.2.840.10008.1.2.1", "1.2.3.9", "1.2.840.10008.1.3.10");
    directory.Text(0x0004, 0x1130, "CS", "DOE").Header(0x0004, 0x1220, "SQ", 0);
    folder.Write("odd/DICOMDIR", directory.bytes());
    folder.Write("odd/no-series.dcm", Sample("Doe^John", "1.2.3.4.5.7"));
    // A study UID of "../.." would take the copy's path out of the output folder.
    folder.Write("odd/escape.dcm", SeriesSample("../..", "1.2.3.1.1", "1.2.3.1.1.1"));
    folder.Write("odd/linked.dcm", SeriesSample("1.2.3.7", "1.2.3.7.1", "1.2.3.7.1.1"));
    fs::create_directories(folder.path() + "/out");
    fs::create_directories(folder.path() + "/elsewhere");
    fs::create_directory_symlink(folder.path() + "/elsewhere", folder.path() + "/out/1.2.3.7");
    const Result r = Anonymize(folder, "--keep-uids --rename -o out odd");
    EXPECT_EQ(r.code, 1);
    struct Refusal {
        const char* file;
        const char* reason;
    };
    for (const Refusal& refusal :
         {Refusal{"DICOMDIR", "a DICOMDIR is not copied with --rename: its Referenced File IDs"},
          {"no-series.dcm", "no Series Instance UID to name the copy by"},
          {"escape.dcm", "its Study Instance UID cannot name the copy"},
          {"linked.dcm", "/out/1.2.3.7': something else is in its place"}}) {
        const std::string line = folder.path() + "/odd/" + refusal.file + ": not anonymised: ";
        const std::size_t at = r.err.find(line);
        // Each refusal is looked for only within its own stderr line.
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find(refusal.reason), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(r.out, "");
    // elsewhere must stay empty, and the link must be left in place.
    EXPECT_TRUE(fs::is_empty(folder.path() + "/elsewhere"));
    EXPECT_TRUE(fs::is_symlink(folder.path() + "/out/1.2.3.7"));
    // Without --rename the names are the sources', as --help says.
    const std::string help = Anonymize(folder, "--help").out;
    EXPECT_NE(help.find("File and folder names are\ncopied as they are"), std::string::npos) << help;
}

// A store that does not decode whole stops the run before any copy, and stays byte for byte as it was.
TEST_F(AnonymizeProgram, ADamagedStoreStopsTheRunAndIsLeftAsItWas) {
    // The opening of one store entry, pairing an original UID with its replacement.
    const std::string pair = "<UID>\r\n  <UIDORIGINAL>1.2.3.4.5.6</UIDORIGINAL>\r\n  <UIDREPLACEMENT>";
    // Four stores, each damaged in its own way: one in another text encoding, one with text before
    // its first entry, one with an entry never closed, and one mapping a UID to itself.
    for (const std::string& damaged :
         {std::string("\xFF\xFE<\0U\0I\0D\0>\0", 12),
          "junk " + pair + "1.7.8.9.1.2</UIDREPLACEMENT>\r\n</UID>\r\n",
          pair + "1.7.8.9.1.2</UIDREPLACEMENT>\r\n", pair + "1.2.3.4.5.6</UIDREPLACEMENT>\r\n</UID>\r\n"}) {
        // The store is written in binary mode, so its bytes are exactly those given and the check
        // after the run can compare them.
        std::ofstream(folder.path() + "/store.ini", std::ios::binary) << damaged;
        const Result r = Anonymize(folder, "--replace-uids --store store.ini -o out in");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("Issues decoding replacement-UID file"), std::string::npos) << r.err;
        // The message gives the byte position where decoding failed.
        EXPECT_NE(r.err.find(": byte "), std::string::npos) << r.err;
        EXPECT_EQ(ReadAll(folder.path() + "/store.ini"), damaged);
        EXPECT_FALSE(fs::exists(folder.path() + "/out/a.dcm"));
    }
}

TEST_F(AnonymizeProgram, DamagedFilesAreNamedWithTheirDamageAndNotCopied) {
    // Cut inside the pixel data, and encapsulated pixel data without its end (the parse itself fails).
    const Bytes sample = Sample("Doe^John", "1.2.3.4.5.9");
    // The last 10 bytes are cut off, which ends the file inside the pixel data.
    folder.Write("in/cut.dcm", Bytes(sample.begin(), sample.end() - 10));
    // Encapsulated pixel data whose item is opened but never closed, with no sequence end.
    DicomBuilder open;
    open.Preamble().Meta("1.2.840.10008.1.2.1", "1.2.3.4.5.10");
    open.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .BeginSequence(0x7FE0, 0x0010, "OB")
        .BeginItem()
        .Raw(Bytes(64, 0x22));
    folder.Write("in/open.dcm", open.bytes());
    const Result r = Anonymize(folder, "-o out in/cut.dcm in/open.dcm in/a.dcm");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("in/cut.dcm: not anonymised: the file is damaged: element (7FE0,0010) at offset "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("in/open.dcm: not anonymised: the file is damaged: the file ends inside element "
                         "(7FE0,0010)"),
              std::string::npos)
        << r.err;
    // Two damaged files give two stderr lines; the intact a.dcm is still copied.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_FALSE(fs::exists(folder.path() + "/out/cut.dcm"));
    EXPECT_FALSE(fs::exists(folder.path() + "/out/open.dcm"));
    EXPECT_TRUE(fs::exists(folder.path() + "/out/a.dcm"));
}

// Bytes after the last element (the parse reads them as a header that does not fit) are refused with the
// offset where the elements end, and nothing of the file reaches the output folder; an element after the
// pixel data is read, and emptied or blanked, like any other.
TEST_F(AnonymizeProgram, BytesAfterTheLastElementAreRefusedAndElementsAfterThePixelDataRead) {
    const Bytes sample = Sample("Doe^John", "1.2.3.4.5.11");
    DicomBuilder encapsulated;
    encapsulated.Preamble().Meta("1.2.840.10008.1.2.4.50", "1.2.3.4.5.12");
    encapsulated.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Text(0x0010, 0x0010, "PN", "Doe^John")
        .BeginSequence(0x7FE0, 0x0010, "OB")
        .Item(Bytes{})
        .Item(Bytes(64, 0x22))
        .EndSequence();
    DicomBuilder late;
    late.Preamble().Meta("1.2.840.10008.1.2.1", "1.2.3.4.5.13");
    late.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Element(0x7FE0, 0x0010, "OW", Bytes(64, 0x11))
        .Text(0x0010, 0x0010, "PN", "Doe^Late");
    const Bytes trailer = TextBytes("Doe^John^Trailer");
    // Two extra zero bytes end the file partway into an element header, which is the "2 of its
    // bytes" in the expected message.
    folder.Write("in/zeros.dcm", Concat({sample, Bytes{0, 0}}));
    folder.Write("in/name.dcm", Concat({sample, trailer}));
    folder.Write("in/encapsulated.dcm", Concat({encapsulated.bytes(), trailer}));
    folder.Write("in/late.dcm", late.bytes());

    const Result r =
        Anonymize(folder, "--keep-uids -o out in/zeros.dcm in/name.dcm in/encapsulated.dcm in/late.dcm");
    EXPECT_EQ(r.code, 1);
    const auto refused = [](const std::string& name, const std::string& damage) {
        return "in/" + name + ": not anonymised: the file is damaged: " + damage + "\n";
    };
    // The trailer read as a header: "Doe^" its tag, "Jo" no VR, "^Tra" its length.
    const auto trailerAt = [](std::size_t offset) {
        // The offset is the size of the file before the trailer, because the trailer is read as
        // the next element.
        return "element (6F44,5E65) at offset " + std::to_string(offset) +
               " declares 1634882654 value bytes, but only 4 follow before the end of the file (and 1 more)";
    };
    // The whole of stderr is matched exactly, one line per refused file in the order given.
    // late.dcm adds no line.
    EXPECT_EQ(r.err, refused("zeros.dcm", "the file ends inside an element header at offset " +
                                              std::to_string(sample.size()) + " (2 of its bytes)") +
                         refused("name.dcm", trailerAt(sample.size())) +
                         refused("encapsulated.dcm", trailerAt(encapsulated.size())));
    const std::map<std::string, std::string> copies = FilesBelow(folder.path() + "/out");
    // Only late.dcm is copied; an element placed after the pixel data is still anonymised.
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(copies.begin()->first, "late.dcm");
    EXPECT_EQ(copies.begin()->second.find("Doe^Late"), std::string::npos);
    // Patient's Name at the top level is emptied (zero length), as the profile's table has it.
    EXPECT_NE(copies.begin()->second.find(std::string("\x10\x00\x10\x00PN\x00\x00", 8)), std::string::npos);
}

} // namespace
