// orvane-anonymize: writes anonymised copies of DICOM files and folders into an output folder whose tree
// mirrors the input's, through the library's anonymiser and, when asked, its UID replacement store.
#include "BatchScan.h"
#include "ConsoleText.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "FileServices.h"
#include "FileStream.h"
#include "ReplaceUID.h"
#include "SafeFileWriter.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "Usage: orvane-anonymize [--keep-uids | [--replace-uids] [--store FILE]] [--keep-private]\n"
    "                        [--keep-curves] [--patient-id TEXT] -o OUTPUT_FOLDER INPUT...\n"
    "\n"
    "Writes an anonymised copy of every DICOM file given, and of every DICOM file in the folders given\n"
    "(with their sub-folders), into OUTPUT_FOLDER: a file given goes to OUTPUT_FOLDER/NAME, a file found in\n"
    "a folder goes to the same place below OUTPUT_FOLDER as below that folder. An input file is never\n"
    "written over.\n"
    "\n"
    "Each copy follows the Basic Application Level Confidentiality Profile of the DICOM standard (PS3.15\n"
    "table E.1-1) and is otherwise the source byte for byte:\n"
    "  - identifying values (names, dates, times, IDs, institutions, devices, free texts: the 577 "
    "attributes\n"
    "    of Orvane's blank list) are overwritten by blanks, zeros or \"19700101\" of the same length at "
    "every\n"
    "    level; identifying sequences become a filler of the same size;\n"
    "  - the profile's other attributes (Original Attributes Sequence, Referenced Image Sequence, Source\n"
    "    Image Sequence, digital signatures and MACs, the clinical trial issuers, ROI creators and "
    "dates...)\n"
    "    are left out at the top level and blanked below it;\n"
    "  - every UID except those of the DICOM standard (1.2.840.10008...) is replaced by one of the same\n"
    "    length and shape, the same replacement for the same original in every file, this run and later\n"
    "    ones: the pairs are kept in the UID store;\n"
    "  - private (odd) groups, curves (5000-50FF), overlays (6000-60FF), group lengths and (0008,0001) are\n"
    "    left out at the top level; private groups, curves and overlays are blanked below it;\n"
    "  - Patient Identity Removed (0012,0062) \"YES\" and De-identification Method (0012,0063), naming the\n"
    "    profile, Orvane and what was kept, are written at the top level.\n"
    "Pixel data and every sequence and item length stay as they were. Every copy gets a new meta group\n"
    "naming Orvane and the transfer syntax its data set was read in; a data set without one (a raw file)\n"
    "gets one too, and is refused when it has no SOP Class UID. Copies are written whole or not at all,\n"
    "readable by their owner only. They take their names in groups (up to 1,024 copies, or what half a\n"
    "second finished): the group's copies and the store's new pairs are flushed to the disk, then the\n"
    "copies are named.\n"
    "Values stored as UN are treated by the VR the data dictionary gives their tag; a DICOMDIR's record\n"
    "offsets follow its records to their places in the copy.\n"
    "\n"
    "A damaged file (a length past the end, an unknown VR inside a sequence, a file cut short or with bytes\n"
    "after its last element: anything that keeps its elements from reading cleanly to its end) is never\n"
    "copied; it is named with its damage.\n"
    "\n"
    "  -o FOLDER         the output folder (created when missing); it must not be, lie inside or lead "
    "(through\n"
    "                    links) into an input folder\n"
    "  --keep-uids       keep the UIDs (the profile's Retain UIDs Option); no UID store is used\n"
    "  --keep-private    keep private groups as they are\n"
    "  --keep-curves     keep curves (groups 5000-50FF) as they are\n"
    "  --store FILE      the UID store (default: ReplaceUIDs.ini in the folder Quenta of the documents\n"
    "                    folder); it holds the original UIDs, keep it private. Each new pair is in it, on\n"
    "                    the disk, before a copy holding it takes its name; runs at the same time (also on\n"
    "                    other machines, on a shared folder) may share it. A store file that does not read\n"
    "                    whole stops the run before any copy and is left as it is\n"
    "  --replace-uids, --remove-private, --remove-curves\n"
    "                    what is done anyway; accepted for older scripts\n"
    "  --patient-id TEXT write TEXT as Patient ID (0010,0020) instead of blanking it: at most 64 printable\n"
    "                    ASCII characters without backslash\n"
    "  --help            this text\n"
    "  --version         the program's version\n"
    "\n"
    "Each copy written is printed on stdout once it has its name. On stderr every file that was not "
    "anonymised is named with the\n"
    "reason, and so is every file in a folder that is not DICOM and every folder that cannot be entered; on "
    "a\n"
    "terminal, progress and a last line of counts are shown there.\n"
    "Exit status: 0 when every DICOM file was anonymised, 1 when any was not or a file or folder could not "
    "be\n"
    "read (or the UID store could not be read or saved), 2 for bad usage.\n";

struct Options {
    bool replaceUIDs = false; // --replace-uids given
    bool storeGiven = false;
    bool removePrivate = false; // --remove-private given
    bool removeCurves = false;  // --remove-curves given
    bool keepUIDs = false;
    bool keepPrivate = false;
    bool keepCurves = false;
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

// A file's or folder's identity (device and inode, links followed); none when it cannot be found.
std::optional<std::pair<std::uint64_t, std::uint64_t>> Identity(const std::u16string& path) {
    const FileStatus status = GetFileStatus(path);
    if (status.error != 0 || status.kind == FileKind::Missing) return std::nullopt;
    return std::pair{status.device, status.inode};
}

// True when the output folder is an input folder or lies inside one, also through links: the deepest part
// of the output that exists (the rest is created below it), or a folder above it as the system finds them
// (".." of the folder a link leads to), is the input folder.
bool OutputReachesInput(const std::u16string& output, const std::u16string& inputFolder) {
    const auto input = Identity(inputFolder);
    if (!input) return false;
    std::u16string path = output;
    while (!Identity(path)) {
        const std::u16string parent = GetDirectoryName(path);
        if (parent.empty() || parent == path) return false;
        path = parent;
    }
    // Bounded: a path too long for the system ends the climb.
    for (int depth = 0; depth < 4096; ++depth) {
        const auto here = Identity(path);
        if (!here) return false;
        if (here == input) return true;
        const std::u16string up = path + u"/..";
        if (Identity(up) == here) return false; // the root
        path = up;
    }
    return false;
}

// A Patient ID that every character set holds, as one LO value: at most 64 printable ASCII characters
// without backslash. Empty when fine, else the problem.
std::string PatientIDProblem(const std::string& text) {
    if (text.size() > 64) return "--patient-id takes at most 64 characters (LO)";
    for (const char c : text)
        if (c < 0x20 || c > 0x7E || c == '\\')
            return "--patient-id takes printable ASCII characters without backslash only (held by every "
                   "character set)";
    return {};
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
            // Hidden folders are walked too: nothing in the input is passed over unsaid.
            FolderWalk walk(path, u"*", true, true);
            if (!walk.Start()) {
                console.Problem(path, u"cannot be read: " + SystemErrorText());
                fine = false;
                continue;
            }
            const std::u16string prefix = path == u"/" ? path : path + u"/";
            std::u16string file;
            const auto reportSkipped = [&] {
                for (const BatchProblem& problem : walk.Skipped()) {
                    console.Problem(problem.path, problem.reason);
                    fine = false;
                }
            };
            while (walk.Next(file)) {
                reportSkipped();
                if (file.compare(0, prefix.size(), prefix) != 0) continue;
                jobs.push_back({file, output + u"/" + file.substr(prefix.size()), false});
            }
            reportSkipped();
        } else if (FileExists(path)) {
            jobs.push_back({path, output + u"/" + GetFileName(path), true});
        } else {
            console.Problem(path, u"cannot be read: no such file or folder");
            fine = false;
        }
    }
    return fine;
}

// The first copy that would be written over an input file (a folder given inside the output folder), or
// nothing.
const Job* CopyOverAnInput(const std::vector<Job>& jobs) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> sources;
    for (const Job& job : jobs)
        if (const auto identity = Identity(job.source)) sources.insert(*identity);
    for (const Job& job : jobs)
        if (const auto identity = Identity(job.target); identity && sources.count(*identity) != 0)
            return &job;
    return nullptr;
}

// Anonymises one file into group, which names the copy with the others; reports why not. The outcome: 1
// written (waiting for its name), 0 skipped (not DICOM, found in a walk), -1 failed.
int AnonymizeOne(const Job& job, const Options& options, DICOMDataDictionary* dictionary, ReplaceUID* store,
                 CommitGroup& group, Console& console) {
    {
        FileStream readable;
        if (readable.OpenRead(job.source) == 0) {
            console.Problem(job.source, u"cannot be read: " + readable.ErrorMessage());
            return -1;
        }
    }
    if (IsDICOM(job.source) == 0 && IsRawDICOM(job.source) == 0) {
        if (!job.named) {
            console.Problem(job.source, u"skipped: not recognised as DICOM");
            return 0;
        }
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
    DICOM::AnonymizeSettings settings = DICOM::OrvaneAnonymizeSettings();
    settings.basicProfile = true;
    settings.retainUIDs = options.keepUIDs;
    settings.removePrivateGroups = !options.keepPrivate;
    settings.removeCurves = !options.keepCurves;
    settings.patientIDText = TextFromUtf8(options.patientID);
    settings.replaceUIDs = store != nullptr;
    settings.replaceStore = store;
    dicom.SetAnonymizeSettings(settings);
    const int result = dicom.SaveFileAnonymous(job.target, group);
    if (result != DICOM::AnonymizeOK) {
        console.Problem(job.source, u"not anonymised: " + dicom.GetLastMessage());
        return -1;
    }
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
        } else if (arg == "--keep-uids") {
            options.keepUIDs = true;
        } else if (arg == "--keep-private") {
            options.keepPrivate = true;
        } else if (arg == "--keep-curves") {
            options.keepCurves = true;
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
    if (options.keepUIDs && options.replaceUIDs) return Usage("--keep-uids and --replace-uids contradict");
    if (options.keepUIDs && options.storeGiven)
        return Usage("--store goes with replacing UIDs, not --keep-uids");
    if (options.keepPrivate && options.removePrivate)
        return Usage("--keep-private and --remove-private contradict");
    if (options.keepCurves && options.removeCurves)
        return Usage("--keep-curves and --remove-curves contradict");
    if (const std::string problem = PatientIDProblem(options.patientID); !problem.empty())
        return Usage(problem);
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
    // Before anything is read: copies written into an input folder would be taken for inputs, or written
    // over them.
    for (const std::string& input : options.inputs) {
        const std::u16string path = TextFromUtf8(input);
        if (DirectoryExists(path) && OutputReachesInput(output, path))
            return Usage("the output folder " + options.output + " is an input folder or lies inside one (" +
                         input + ")");
    }
    std::vector<Job> jobs;
    bool fine = CollectJobs(options, output, console, jobs);
    if (const Job* job = CopyOverAnInput(jobs))
        return Usage("the copy of " + Utf8(job->source) + " would be written over the input file " +
                     Utf8(job->target));
    if (CreateDirectory(output) == 0) {
        console.Problem(output, u"cannot create the output folder: " + SystemErrorText());
        return 1;
    }

    std::unique_ptr<ReplaceUID> store;
    if (!options.keepUIDs) {
        store = std::make_unique<ReplaceUID>(TextFromUtf8(options.store));
        store->SetMessageCallback([&](const std::u16string& line) {
            if (console.Terminal() || line.rfind(u"Issues", 0) == 0)
                console.Problem(u"orvane-anonymize", line);
        });
        // The store is shared with other runs from here on: each new pair goes into its file at once, and
        // a copy takes its name only when its pairs are on the disk. A store file that does not decode whole
        // is left as it is, and nothing is copied: replacements made now would differ from those it holds.
        if (store->OpenStore() == 0) {
            console.Problem(store->GetStoreFileName(),
                            u"the UID store cannot be used; nothing was anonymised");
            return 1;
        }
    }

    DICOMDataDictionary* dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    std::set<std::u16string> targets;
    std::size_t written = 0, skipped = 0, failed = 0;
    // Copies take their names in groups: each group once its copies and the store's pairs are on the disk.
    // A copy is printed, or named with why it failed, when its group is committed.
    std::map<std::u16string, std::u16string> waiting; // target: source
    CommitGroup group([&](const std::u16string& target, const std::u16string& error) {
        const auto source = waiting.find(target);
        if (error.empty()) {
            console.Written(target);
            ++written;
        } else {
            console.Problem(source != waiting.end() ? source->second : target, u"not anonymised: " + error);
            ++failed;
        }
        if (source != waiting.end()) waiting.erase(source);
    });
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        group.CommitIfDue();
        console.Progress(i, jobs.size(), job.source);
        if (!targets.insert(job.target).second) {
            console.Problem(job.source,
                            u"not anonymised: another input's copy is written to '" + job.target + u"'");
            ++failed;
            continue;
        }
        waiting[job.target] = job.source;
        const int outcome = AnonymizeOne(job, options, dictionary, store.get(), group, console);
        if (outcome <= 0) waiting.erase(job.target);
        if (outcome == 0) ++skipped;
        if (outcome < 0) ++failed;
        // A store that cannot keep new pairs would refuse every later copy that needs one.
        if (store && !store->GetStoreError().empty() && i + 1 < jobs.size()) {
            console.Problem(store->GetStoreFileName(), u"the UID store failed; " +
                                                           WidenText(std::to_string(jobs.size() - i - 1)) +
                                                           u" more files were not anonymised");
            failed += jobs.size() - i - 1;
            break;
        }
    }
    group.Commit();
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
