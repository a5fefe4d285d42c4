// orvane-anonymize: writes anonymised copies of DICOM files and folders into an output folder whose tree
// mirrors the input's, through the library's anonymiser and, when asked, its UID replacement store.
#include "BatchScan.h"
#include "ConsoleText.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "FileServices.h"
#include "ReplaceUID.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "Usage: orvane-anonymize [--replace-uids [--store FILE]] [--remove-private] [--remove-curves]\n"
    "                        [--patient-id TEXT] -o OUTPUT_FOLDER INPUT...\n"
    "\n"
    "Writes an anonymised copy of every DICOM file given, and of every DICOM file in the folders given\n"
    "(with their sub-folders), into OUTPUT_FOLDER: a file given goes to OUTPUT_FOLDER/NAME, a file found in\n"
    "a folder goes to the same place below OUTPUT_FOLDER as below that folder. Files that are not DICOM are\n"
    "skipped in folders and reported when named. An input file is never written over.\n"
    "\n"
    "Each copy is the source byte for byte, except that identifying values (names, dates, times, IDs,\n"
    "institutions, free texts: 577 attributes) are overwritten by blanks, zeros or \"19700101\" of the same\n"
    "length at every level, identifying sequences become a filler of the same size, and, at the top level\n"
    "only, group lengths, overlays (60xx) and (0008,0001) are left out. Pixel data and every length stay as\n"
    "they were. A file with a meta group gets a new one naming Orvane. Copies are written whole or not at\n"
    "all, readable by their owner only. Values stored as UN are treated by the VR the data dictionary gives\n"
    "their tag; a DICOMDIR's record offsets follow its records to their places in the copy.\n"
    "\n"
    "A damaged file (a length past the end, an unknown VR inside a sequence, a file cut short or with bytes\n"
    "after its last element: anything that keeps its elements from reading cleanly to its end) is never\n"
    "copied; it is named with its damage.\n"
    "\n"
    "  -o FOLDER         the output folder (created when missing); it must not be an input folder\n"
    "  --replace-uids    replace every UID (except those of the DICOM standard, 1.2.840.10008...) by one of\n"
    "                    the same length and shape, the same replacement for the same original in every\n"
    "                    file, this run and later ones: the pairs are kept in the UID store\n"
    "  --store FILE      the UID store (default: ReplaceUIDs.ini in the folder Quenta of the documents\n"
    "                    folder); it holds the original UIDs, keep it private\n"
    "  --remove-private  leave out private (odd) groups at the top level, blank them below it\n"
    "  --remove-curves   leave out curves (groups 5000-50FF) at the top level, blank them below it\n"
    "  --patient-id TEXT write TEXT as Patient ID (0010,0020) instead of blanking it\n"
    "  --help            this text\n"
    "  --version         the program's version\n"
    "\n"
    "Progress is shown on stderr when that is a terminal; every file that was not anonymised is named there\n"
    "with the reason. Each copy written is printed on stdout.\n"
    "Exit status: 0 when every file was anonymised, 1 when any was not (or the UID store could not be read\n"
    "or saved), 2 for bad usage.\n";

struct Options {
    bool replaceUIDs = false;
    bool storeGiven = false;
    bool removePrivate = false;
    bool removeCurves = false;
    std::string store;
    std::string patientID;
    std::string output;
    std::vector<std::string> inputs;
};

// One file to anonymise: where it is, where its copy goes, and whether it was named (not found in a walk).
struct Job {
    std::u16string source;
    std::u16string target;
    bool named = false;
};

// One line naming the problem; the whole usage is in --help.
int Usage(const std::string& problem) {
    std::string line = "orvane-anonymize: ";
    AppendConsoleText(line, problem);
    line += " (see orvane-anonymize --help)\n";
    std::fputs(line.c_str(), stderr);
    return 2;
}

std::string Utf8(std::u16string_view text) {
    return TextToUtf8(text);
}

// A path without trailing slashes ("/" stays).
std::u16string WithoutTrailingSlash(std::u16string path) {
    while (path.size() > 1 && path.back() == u'/') path.pop_back();
    return path;
}

bool SameFolder(const std::u16string& a, const std::u16string& b) {
    const FileStatus x = GetFileStatus(a);
    const FileStatus y = GetFileStatus(b);
    return x.error == 0 && y.error == 0 && x.device == y.device && x.inode == y.inode;
}

// Prints one problem line, clearing the progress line first.
class Console {
  public:
    Console() : terminal_(::isatty(STDERR_FILENO) != 0) {}
    bool Terminal() const { return terminal_; }
    void Problem(std::u16string_view path, std::u16string_view reason) {
        Clear();
        std::fprintf(stderr, "%s: %s\n", ConsoleText(path).c_str(), ConsoleText(reason).c_str());
    }
    void Written(std::u16string_view path) {
        Clear();
        std::fprintf(stdout, "%s\n", ConsoleText(path).c_str());
    }
    void Progress(std::size_t done, std::size_t total, std::u16string_view path) {
        if (!terminal_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        Clear();
        std::fflush(stdout);
        std::fprintf(stderr, "%zu of %zu  %s", done, total, ConsoleText(path).c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void Clear() {
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

  private:
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// The jobs of every input; inputs that cannot be used are reported. False when any could not.
bool CollectJobs(const Options& options, const std::u16string& output, Console& console,
                 std::vector<Job>& jobs) {
    bool fine = true;
    for (const std::string& input : options.inputs) {
        std::u16string path = WithoutTrailingSlash(TextFromUtf8(input));
        if (DirectoryExists(path)) {
            path = GetFullPath(path);
            FolderWalk walk(path, u"*", true);
            if (!walk.Start()) {
                console.Problem(path, u"cannot be read: " + SystemErrorText());
                fine = false;
                continue;
            }
            const std::u16string prefix = path == u"/" ? path : path + u"/";
            std::u16string file;
            while (walk.Next(file)) {
                // The output folder inside an input folder is not walked: its files are copies.
                if (file.compare(0, prefix.size(), prefix) != 0) continue;
                if (file.compare(0, output.size() + 1, output + u"/") == 0) continue;
                jobs.push_back({file, output + u"/" + file.substr(prefix.size()), false});
            }
        } else if (FileExists(path)) {
            jobs.push_back({path, output + u"/" + GetFileName(path), true});
        } else {
            console.Problem(path, u"cannot be read: no such file or folder");
            fine = false;
        }
    }
    return fine;
}

// Anonymises one file; reports why not. The outcome: 1 written, 0 skipped (not DICOM, found in a walk),
// -1 failed.
int AnonymizeOne(const Job& job, const Options& options, DICOMDataDictionary* dictionary, ReplaceUID* store,
                 Console& console) {
    if (IsDICOM(job.source) == 0 && IsRawDICOM(job.source) == 0) {
        if (!job.named) return 0;
        console.Problem(job.source, u"not recognised: No DICOM header detected");
        return -1;
    }
    DICOM dicom;
    dicom.SetFileName(job.source);
    dicom.SetDictionary(dictionary);
    // Every element must be known: what the parse did not reach would be copied as it is. A damaged file
    // is refused (here, or by SaveFileAnonymous after a parse that went on), with the damage named.
    if (dicom.ParseHeader(true) == 0) {
        console.Problem(job.source, u"not anonymised: " + TextFromUtf8(dicom.DescribeUnparsed()));
        return -1;
    }
    const std::u16string folder = GetDirectoryName(job.target);
    if (CreateDirectory(folder) == 0) {
        console.Problem(job.source,
                        u"not anonymised: cannot create folder '" + folder + u"': " + SystemErrorText());
        return -1;
    }
    dicom.SetImplementationClassUID(DICOM::OrvaneUIDRoot());
    dicom.SetImplementationName(DICOM::OrvaneImplementationName);
    dicom.SetBuildString(DICOM::OrvaneBuildString());
    dicom.SetRemovePrivateGroups(options.removePrivate ? 1 : 0);
    dicom.SetRemoveCurves(options.removeCurves ? 1 : 0);
    dicom.SetPatientID(TextFromUtf8(options.patientID));
    if (store != nullptr) {
        dicom.SetReplaceUIDs(1);
        dicom.SetReplaceUID(store);
    }
    const int result = dicom.SaveFileAnonymous(job.target);
    if (result != DICOM::AnonymizeOK) {
        console.Problem(job.source, u"not anonymised: " + dicom.lastMessage);
        return -1;
    }
    console.Written(job.target);
    return 1;
}

// Parses the command line: 0 to go on, else the exit status.
int ParseArguments(int argc, char** argv, Options& options) {
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (endOfOptions || arg.size() < 2 || arg[0] != '-') {
            options.inputs.emplace_back(arg);
        } else if (arg == "--") {
            endOfOptions = true;
        } else if (arg == "--help" || arg == "-h" || arg == "-?") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (arg == "--version") {
            std::printf("orvane-anonymize (Orvane) %s\n", Utf8(DICOM::OrvaneBuildString().substr(1)).c_str());
            return -1;
        } else if (arg == "--replace-uids") {
            options.replaceUIDs = true;
        } else if (arg == "--remove-private") {
            options.removePrivate = true;
        } else if (arg == "--remove-curves") {
            options.removeCurves = true;
        } else if (arg == "--store") {
            if (!value(options.store) || options.store.empty()) return Usage("--store needs a file name");
            options.storeGiven = true;
        } else if (arg == "--patient-id") {
            if (!value(options.patientID)) return Usage("--patient-id needs a text");
        } else if (arg == "-o" || arg == "--output") {
            if (!value(options.output) || options.output.empty()) return Usage("-o needs a folder");
        } else {
            return Usage("unknown option " + std::string(arg));
        }
    }
    if (options.output.empty()) return Usage("no output folder (-o) given");
    if (options.inputs.empty()) return Usage("no input given");
    if (options.storeGiven && !options.replaceUIDs) return Usage("--store goes with --replace-uids");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Inflated copies of deflated files are removed also when the program is interrupted.
    InstallTemporaryFileCleanup();
    Options options;
    if (const int status = ParseArguments(argc, argv, options); status != 0) return status < 0 ? 0 : status;

    Console console;
    std::u16string output = GetFullPath(WithoutTrailingSlash(TextFromUtf8(options.output)));
    for (const std::string& input : options.inputs) {
        const std::u16string path = TextFromUtf8(input);
        if (DirectoryExists(path) && (SameFolder(path, output) || GetFullPath(path) == output))
            return Usage("the output folder " + options.output + " is an input folder");
    }
    if (CreateDirectory(output) == 0) {
        console.Problem(output, u"cannot create the output folder: " + SystemErrorText());
        return 1;
    }

    std::vector<Job> jobs;
    bool fine = CollectJobs(options, output, console, jobs);

    std::unique_ptr<ReplaceUID> store;
    if (options.replaceUIDs) {
        store = std::make_unique<ReplaceUID>(TextFromUtf8(options.store));
        bool troubled = false;
        store->SetMessageCallback([&](const std::u16string& line) {
            if (line.rfind(u"Issues", 0) == 0) troubled = true;
            if (console.Terminal() || line.rfind(u"Issues", 0) == 0)
                console.Problem(u"orvane-anonymize", line);
        });
        // An existing store that cannot be read is never replaced by a new one: its pairs would be lost.
        if ((store->LoadReplacements() == 0 && FileExists(store->GetStoreFileName())) || troubled) {
            console.Problem(store->GetStoreFileName(),
                            u"the UID store cannot be read; nothing was anonymised");
            // The store saves itself when it ends, which would put an empty list in place of the pairs it
            // could not read: it is left to the end of the process instead.
            (void)store.release();
            return 1;
        }
        // Replacements that could not be kept would differ from those of every later run.
        if (store->SaveReplacements() == 0) {
            console.Problem(store->GetStoreFileName(),
                            u"the UID store cannot be written; nothing was anonymised");
            (void)store.release();
            return 1;
        }
    }

    DICOMDataDictionary* dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    std::set<std::u16string> targets;
    std::size_t written = 0, skipped = 0, failed = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        console.Progress(i, jobs.size(), job.source);
        if (!targets.insert(job.target).second) {
            console.Problem(job.source,
                            u"not anonymised: another input's copy is written to '" + job.target + u"'");
            ++failed;
            continue;
        }
        const int outcome = AnonymizeOne(job, options, dictionary, store.get(), console);
        if (outcome > 0) ++written;
        if (outcome == 0) ++skipped;
        if (outcome < 0) ++failed;
    }
    std::fflush(stdout);
    if (store && store->SaveReplacements() == 0) {
        console.Problem(store->GetStoreFileName(), u"the UID store could not be saved");
        fine = false;
    }
    store.reset();
    if (console.Terminal()) {
        console.Clear();
        std::fprintf(stderr, "%zu copies written, %zu files not DICOM, %zu not anonymised\n", written,
                     skipped, failed);
    }
    ReleaseDICOMDictionary();
    return fine && failed == 0 ? 0 : 1;
}
