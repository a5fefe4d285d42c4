// The habits the console programs share: one folder walk (the same files in the same order in the batch,
// --csv -f, --extract, orvane-anonymize and orvane-index), the same spellings of the output folder, made
// when missing, "-" for a file read from stdin, and the batch's last line on a terminal.
#include "BatchScan.h"
#include "DicomBuilder.h"
#include "TextFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kDump = ORVANE_DUMP_PATH;
const std::string kAnonymize = ORVANE_ANONYMIZE_PATH;
const std::string kIndex = ORVANE_SOURCE_DIR "/app/index/orvane-index";

Bytes DataSet(const std::string& id) {
    return DicomBuilder()
        .Preamble()
        .Meta("1.2.840.10008.1.2.1")
        .Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .Text(0x0008, 0x0018, "UI",
              "1.2.3.4.5." + std::to_string(id.size() * 7 + static_cast<unsigned char>(id[0])))
        .Text(0x0010, 0x0020, "LO", id)
        .bytes();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A hostile tree: files whose names differ in case, hidden files and folders, a link to a folder outside,
// a link back up (a loop), a link to itself and a link that leads nowhere, and a file that is not DICOM.
// The DICOM files in the order of the one walk, relative to "in".
struct HostileTree {
    TempFolder temp;
    std::string in = temp.path() + "/in";
    std::vector<std::string> dicom = {"A.dcm", "b.dcm", ".hidden/h.dcm", "sub/.d.dcm", "sub/c.dcm"};
    HostileTree() {
        for (const std::string& name : dicom) temp.Write("in/" + name, DataSet(name));
        temp.Write("in/notes.txt", TextBytes("not a DICOM file, only a note long enough to be tested"));
        temp.Write("elsewhere/e.dcm", DataSet("elsewhere"));
        fs::create_directory_symlink(temp.path() + "/elsewhere", in + "/out-link");
        fs::create_directory_symlink("..", in + "/sub/loop");
        fs::create_symlink("self", in + "/self");
        fs::create_symlink(temp.path() + "/missing.dcm", in + "/gone.dcm");
    }
    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const std::string& name : dicom) paths.push_back(in + "/" + name);
        return paths;
    }
};

// The DICOM files every program finds, in the order found.
TEST(OneWalk, EveryProgramFindsTheSameFilesInTheSameOrder) {
    HostileTree tree;
    const std::vector<std::string> expected = tree.Paths();
    int code = -1;

    // --csv -f -s: the rows in found order.
    std::vector<std::string> rows =
        Lines(RunCommand(kDump + " --csv PatientID -f " + Quote(tree.in) + " -s 2>/dev/null", &code));
    ASSERT_FALSE(rows.empty());
    rows.erase(rows.begin());
    for (std::string& row : rows) row = row.substr(0, row.find(','));
    EXPECT_EQ(rows, expected) << "--csv -f";
    EXPECT_EQ(code, 1) << "the link that leads nowhere and the one to itself cannot be read";

    // The batch: the n-th DICOM file found is NAME.00000n.txt.
    const std::string out = tree.temp.path() + "/batch";
    RunCommand(kDump + " -f " + Quote(tree.in) + " -s -o " + Quote(out) + " --encoding utf-8 2>/dev/null",
               &code);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string text = ReadAll(out + "/" + fs::path(expected[i]).filename().string() + ".00000" +
                                         std::to_string(i + 1) + ".txt");
        EXPECT_NE(text.find("'" + expected[i] + "'"), std::string::npos) << "batch: " << expected[i];
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(expected.size()));

    // --extract: a path line (after a blank) before each file's elements.
    const std::string extraction = tree.temp.path() + "/extraction.txt";
    RunCommand(kDump + " --extract 0010,0020 --encoding utf-8 --out " + Quote(extraction) + " " +
                   Quote(tree.in) + " 2>/dev/null",
               &code);
    std::vector<std::string> extracted;
    for (const std::string& line : Lines(ReadAll(extraction)))
        if (line.rfind(" " + tree.in, 0) == 0) extracted.push_back(line.substr(1));
    EXPECT_EQ(extracted, expected) << "--extract";

    // orvane-anonymize: a copy of each, in the same place below the output folder, printed once named.
    const std::string copies = tree.temp.path() + "/copies";
    const std::vector<std::string> printed = Lines(RunCommand(
        kAnonymize + " --keep-uids -o " + Quote(copies) + " " + Quote(tree.in) + " 2>/dev/null", &code));
    std::vector<std::string> copied;
    for (const std::string& name : tree.dicom) {
        EXPECT_TRUE(fs::exists(copies + "/" + name)) << "orvane-anonymize: " << name;
        copied.push_back(copies + "/" + name);
    }
    std::vector<std::string> named;
    for (const std::string& line : printed)
        for (const std::string& copy : copied)
            if (line.find(copy) != std::string::npos && line.find(copy + "/") == std::string::npos)
                named.push_back(copy);
    EXPECT_EQ(named, copied) << "orvane-anonymize's copies in found order";
    EXPECT_FALSE(fs::exists(copies + "/out-link")) << "a link to a folder is not entered";

    // orvane-index's walk: every file of the library's walk, in its order (DICOM or not; the parts'
    // orvane-dump tells them apart).
    std::vector<std::string> walked;
    FolderWalk walk(TextFromUtf8(tree.in), u"*", true);
    ASSERT_TRUE(walk.Start());
    for (std::u16string path; walk.Next(path);) walked.push_back(TextToUtf8(path));
    const std::string script = "import importlib.machinery,sys\n"
                               "index = importlib.machinery.SourceFileLoader('index', '" +
                               kIndex +
                               "').load_module()\n"
                               "for path in index.walk([sys.argv[1]]): print(path.decode())\n";
    const std::string scriptFile = tree.temp.Write("walk.py", TextBytes(script));
    EXPECT_EQ(
        Lines(RunCommand("python3 " + Quote(scriptFile) + " " + Quote(tree.in) + " 2>/dev/null", &code)),
        walked)
        << "orvane-index";
    std::vector<std::string> walkedDICOM;
    for (const std::string& path : walked)
        if (std::find(expected.begin(), expected.end(), path) != expected.end()) walkedDICOM.push_back(path);
    EXPECT_EQ(walkedDICOM, expected);
}

// -o FOLDER, -oFOLDER and --output FOLDER (and orvane-anonymize's and orvane-index's --out FOLDER) name the
// output folder, which is made when missing, with its parents.
TEST(OutputFolder, EverySpellingAndAMissingFolderMade) {
    TempFolder temp;
    const std::string source = temp.Write("in/one.dcm", DataSet("ONE"));
    const std::string in = temp.path() + "/in";
    const std::string notFolder = temp.Write("plain.txt", TextBytes("a file"));
    struct Case {
        const char* spelling; // OUT stands for the folder
        bool anonymizeOnly;
    };
    const Case cases[] = {{"-o OUT", false}, {"-oOUT", false}, {"--output OUT", false}, {"--out OUT", true}};
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spelling);
        const auto spelled = [&](const std::string& folder) {
            std::string text = c.spelling;
            const std::size_t at = text.find("OUT");
            return text.substr(0, at) + Quote(folder) + text.substr(at + 3);
        };
        int code = -1;
        const std::string copies = temp.path() + "/new" + std::to_string(++number) + "/copies";
        RunCommand(kAnonymize + " --keep-uids " + spelled(copies) + " " + Quote(source) + " 2>&1", &code);
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(fs::exists(copies + "/one.dcm"));
        // orvane-index takes the folder by every spelling: a plain file is refused as not a folder.
        const std::string refused =
            RunCommand("python3 " + kIndex + " --columns PatientID --dump " + Quote(kDump) + " " +
                           spelled(notFolder) + " " + Quote(in) + " 2>&1",
                       &code);
        EXPECT_EQ(code, 2);
        EXPECT_NE(refused.find(notFolder + ": not a folder"), std::string::npos) << refused;
        if (c.anonymizeOnly) continue; // orvane-dump's --out is the file of one header text
        const std::string texts = temp.path() + "/new" + std::to_string(number) + "/texts";
        const std::string printed =
            RunCommand(kDump + " -f " + Quote(in) + " " + spelled(texts) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << printed;
        EXPECT_TRUE(fs::exists(texts + "/one.dcm.000001.txt")) << printed;
    }
}

// "-" is the file on stdin: the same output as the file named, "-" in the header text and in messages.
TEST(StandardInput, ReadAsAFile) {
    TempFolder temp;
    const std::string file = temp.Write("one.dcm", DataSet("ONE"));
    const std::string text = temp.Write("notes.txt", TextBytes("not a DICOM file, only a note long enough"));
    const std::string errors = temp.path() + "/stderr.txt";
    for (const char* mode : {"", "--table", "--frames", "--json"}) {
        SCOPED_TRACE(mode);
        int named = -1, piped = -1;
        std::string expected = RunCommand(kDump + " " + mode + " " + Quote(file), &named);
        const std::string got =
            RunCommand("cat " + Quote(file) + " | " + kDump + " " + mode + " - 2>" + Quote(errors), &piped);
        EXPECT_EQ(piped, named);
        EXPECT_EQ(ReadAll(errors), "");
        // The header text names its file.
        for (std::size_t at = expected.find(file); at != std::string::npos; at = expected.find(file, at))
            expected.replace(at, file.size(), "-");
        EXPECT_EQ(got, expected);
    }
    int code = -1;
    RunCommand(kDump + " - < " + Quote(text) + " 2>" + Quote(errors), &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ReadAll(errors), "-: not recognised: No DICOM header detected\n");
    RunCommand(kDump + " - < /dev/null 2>" + Quote(errors), &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ReadAll(errors).rfind("-: ", 0), 0u);
    // --csv reads its files on the batch's threads, and takes no stdin: said, not a file named "-" read.
    RunCommand(kDump + " --csv PatientID - < " + Quote(file) + " 2>" + Quote(errors), &code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(ReadAll(errors).find("--csv reads no file from stdin"), std::string::npos);
}

// Without -o the header text files lie beside their sources: on a terminal the last line says how many
// and where; elsewhere nothing is printed.
TEST(BatchOnATerminal, SaysWhereTheFilesWent) {
    if (RunCommand("command -v script").empty()) GTEST_SKIP() << "script (util-linux) is not installed";
    HostileTree tree;
    int code = -1;
    const std::string shown = RunCommand(
        "script -qec " + Quote(kDump + " -f " + Quote(tree.in) + " -s") + " /dev/null </dev/null", &code);
    EXPECT_NE(
        shown.find("5 header text files (NAME.nnnnnn.txt) written beside their sources, under " + tree.in),
        std::string::npos)
        << shown;
    EXPECT_EQ(RunCommand(kDump + " -f " + Quote(tree.in) + " 2>&1", &code).find("written beside"),
              std::string::npos);
}

// What orvane-anonymize and orvane-index print on stdout is their result, as orvane-dump's is: a line that
// does not reach it (a full disk) is one line on stderr and exit 1, also for --help and --version.
TEST(FullStdout, EveryProgramSaysSoAndFails) {
    TempFolder folder;
    folder.Write("in/a.dcm", DataSet("PAT-A"));
    const std::string index = "python3 " + kIndex + " --dump " + Quote(kDump);
    // The line names the system's reason where it is known: a --help text longer than stdout's buffer
    // fails inside the write, which keeps no reason.
    const struct {
        std::string command, line;
    } cases[] = {
        {kAnonymize + " --keep-uids -o " + Quote(folder.path() + "/out") + " " + Quote(folder.path() + "/in"),
         "stdout: cannot be written: No space left on device"},
        {kAnonymize + " --help", "stdout: cannot be written: "},
        {kAnonymize + " --version", "stdout: cannot be written: No space left on device"},
        {index + " --help", "orvane-index: standard output: No space left on device"},
        {index + " --version", "orvane-index: standard output: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const DumpRun run = RunWithErrors(c.command + " >/dev/full", folder);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.rfind(c.line, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

} // namespace
