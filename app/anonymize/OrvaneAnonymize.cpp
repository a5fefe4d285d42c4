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
#include "StandardStreams.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"

#include <unistd.h>

#include <algorithm>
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
    "                        [--keep-curves] [--allow-burned-in] [--patient-id TEXT] [--rename]\n"
    "                        -o OUTPUT_FOLDER INPUT...\n"
    "\n"
    "Writes an anonymised copy of every DICOM file given, and of every DICOM file in the folders given\n"
    "(with their sub-folders), into OUTPUT_FOLDER: a file given goes to OUTPUT_FOLDER/NAME, a file found in\n"
    "a folder goes to the same place below OUTPUT_FOLDER as below that folder. File and folder names are\n"
    "copied as they are: a name that identifies the patient (DOE^JOHN_19610203/CT.dcm) stays in the copy's\n"
    "path unless --rename is given. An input file is never written over.\n"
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
    "  - so that a copy stays as valid as its source, at the top level the table's attributes to remove\n"
    "    (X) are left out, those it empties (Z, X/Z) get zero length, its texts to replace by a dummy (D,\n"
    "    X/D, X/Z/D, Z/D) the text ANONYMIZED, and its sequences to empty or replace by a dummy no items;\n"
    "    below it they keep their size: blanks, the dummy cut to fit, and a blanked sequence one item\n"
    "    holding a private block of its own, \"ORVANE FILLER\" (4001,0010) and (4001,1001); a blanked code\n"
    "    string (CS) is blanks (an empty value, never a code its attribute does not define);\n"
    "  - Patient Identity Removed (0012,0062) \"YES\", De-identification Method (0012,0063), the file's own\n"
    "    methods followed by one naming the profile, Orvane and what was kept, and De-identification\n"
    "    Method Code Sequence (0012,0064) with the codes of the profile (113100) and of the Retain UIDs\n"
    "    Option (113110) when it applies, are written at the top level.\n"
    "Pixel data and every sequence and item length stay as they were. Every copy gets a new meta group\n"
    "naming Orvane and the transfer syntax its data set was read in; a data set without one (a raw file)\n"
    "gets one too, and is refused when it has no SOP Class UID. A file whose pixel data its transfer\n"
    "syntax cannot describe (encapsulated pixel data in an implicit VR data set) is refused. Copies are\n"
    "written whole or not at all, readable by their owner only. They take their names in groups (up to\n"
    "1,024 copies, or what half a second finished): the group's copies and the store's new pairs are\n"
    "flushed to the disk, then the copies are named.\n"
    "Values stored as UN are treated by the VR the data dictionary gives their tag; a DICOMDIR's record\n"
    "offsets follow its records to their places in the copy.\n"
    "\n"
    "A damaged file (a length past the end, an unknown VR inside a sequence, a file cut short or with bytes\n"
    "after its last element: anything that keeps its elements from reading cleanly to its end) is never\n"
    "copied; it is named with its damage.\n"
    "\n"
    "  -o FOLDER, -oFOLDER, --output FOLDER, --out FOLDER\n"
    "                    the output folder (created when missing); it must not be, lie inside or lead\n"
    "                    (through links) into an input folder\n"
    "  --keep-uids       keep the UIDs (the profile's Retain UIDs Option): every UID at every level, and "
    "the\n"
    "                    Referenced and Source Image Sequences; no UID store is used\n"
    "  --keep-private    keep private groups as they are\n"
    "  --keep-curves     keep curves (groups 5000-50FF) as they are\n"
    "  --allow-burned-in copy files whose Burned In Annotation (0028,0301) is YES, which are refused\n"
    "                    otherwise (their pixels may show names); their Patient Identity Removed\n"
    "                    (0012,0062) stays as it was. Files of modalities that often carry burned-in\n"
    "                    text (US, SC, XC, ES, OT) without (0028,0301) are copied and named on stderr\n"
    "  --store FILE      the UID store (default: ReplaceUIDs.ini in the folder Quenta of the documents\n"
    "                    folder); it holds the original UIDs, keep it private. Each new pair is in it, on\n"
    "                    the disk, before a copy holding it takes its name; runs at the same time (also on\n"
    "                    other machines, on a shared folder) may share it. A store file that does not read\n"
    "                    whole (or whose pairs are not one to one, or hold a replacement that is not a\n"
    "                    valid UID) stops the run before any copy, is named with its line, and is left\n"
    "                    as it is\n"
    "  --replace-uids, --remove-private, --remove-curves\n"
    "                    what is done anyway; accepted for older scripts\n"
    "  --patient-id TEXT write TEXT as Patient ID (0010,0020) instead of blanking it: at most 64 printable\n"
    "                    ASCII characters without backslash\n"
    "  --rename          name each copy by the UIDs it carries instead of its source's path:\n"
    "                    OUTPUT_FOLDER/STUDY/SERIES/INSTANCE.dcm (Study, Series and SOP Instance UID, the\n"
    "                    replacements unless --keep-uids); two files that would get the same name are not\n"
    "                    both written (the second is refused), and a DICOMDIR is refused: its Referenced\n"
    "                    File IDs cannot name files named by UIDs\n"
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
    "read (or the UID store could not be read or saved, or stdout could not be written), 2 for bad usage.\n";

struct Options {
    bool replaceUIDs = false; // --replace-uids given
    bool storeGiven = false;
    bool removePrivate = false; // --remove-private given
    bool removeCurves = false;  // --remove-curves given
    bool keepUIDs = false;
    bool keepPrivate = false;
    bool keepCurves = false;
    bool rename = false;
    bool allowBurnedIn = false;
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
            FolderWalk walk(path, u"*", true);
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

// The identities of the files given and found.
std::set<std::pair<std::uint64_t, std::uint64_t>> SourceIdentities(const std::vector<Job>& jobs) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> sources;
    for (const Job& job : jobs)
        if (const auto identity = Identity(job.source)) sources.insert(*identity);
    return sources;
}

// The first copy that would be written over an input file (a folder given inside the output folder), or
// nothing.
const Job* CopyOverAnInput(const std::vector<Job>& jobs) {
    const auto sources = SourceIdentities(jobs);
    for (const Job& job : jobs)
        if (const auto identity = Identity(job.target); identity && sources.count(*identity) != 0)
            return &job;
    return nullptr;
}

// What names the copies under --rename: the files already named, by their sources, and the inputs, which
// a copy never replaces.
struct RenameState {
    std::u16string output;
    std::map<std::u16string, std::u16string> named; // target, source
    std::set<std::pair<std::uint64_t, std::uint64_t>> sources;
};

// A UID as a file or folder name: digits and dots only, with a digit (never "." or ".."), so that no UID
// (a kept one may hold anything) leads out of its folder or carries a name.
bool IsUIDName(std::u16string_view uid) {
    return !uid.empty() && uid.size() <= 64 && std::all_of(uid.begin(), uid.end(), [](char16_t c) {
        return (c >= u'0' && c <= u'9') || c == u'.';
    }) && uid.find_first_not_of(u'.') != std::u16string_view::npos;
}

// The copy's name under --rename: OUTPUT/STUDY/SERIES/INSTANCE.dcm by the UIDs the copy will carry (those
// of the store, which gives the copy the same ones). Empty, with why, when the file cannot be named so.
std::u16string RenamedTarget(DICOM& dicom, const std::u16string& output, ReplaceUID* store,
                             std::u16string& why) {
    if (UIDWithoutPadding(dicom.ValueW(0x0002, 0x0002)) == u"1.2.840.10008.1.3.10" ||
        dicom.GetHeader(0x0004, 0x1220, 0) != nullptr) {
        why =
            u"a DICOMDIR is not copied with --rename: its Referenced File IDs (at most 8 folder levels of up "
            u"to 8 characters A-Z, 0-9 and _) cannot name files named by UIDs; copy its folder without "
            u"--rename";
        return {};
    }
    struct Part {
        std::uint16_t group, element;
        const char16_t* name;
    };
    const Part parts[] = {{0x0020, 0x000D, u"Study Instance UID"},
                          {0x0020, 0x000E, u"Series Instance UID"},
                          {0x0008, 0x0018, u"SOP Instance UID"}};
    std::u16string target = output;
    for (const Part& part : parts) {
        std::u16string uid(UIDWithoutPadding(dicom.ValueW(part.group, part.element)));
        if (uid.empty() && part.group == 0x0008) uid = UIDWithoutPadding(dicom.ValueW(0x0002, 0x0003));
        if (uid.empty()) {
            why = u"no " + std::u16string(part.name) + u" to name the copy by (--rename)";
            return {};
        }
        const std::u16string name = store != nullptr ? store->Replace(uid, 1) : uid;
        if (!IsUIDName(name)) {
            why = u"its " + std::u16string(part.name) + u" cannot name the copy (--rename)";
            return {};
        }
        target += u"/" + name;
    }
    return target + u".dcm";
}

// Takes target for source: false, with why, when another source's copy has it, or an input file is there.
bool ClaimRenamedTarget(RenameState& rename, const std::u16string& source, const std::u16string& target,
                        std::u16string& why) {
    const auto [claimed, fresh] = rename.named.emplace(target, source);
    if (!fresh) {
        why = u"its copy would be named '" + target + u"' as that of '" + claimed->second +
              u"' (the same Study, Series and SOP Instance UIDs)";
        return false;
    }
    if (const auto identity = Identity(target); identity && rename.sources.count(*identity) != 0) {
        rename.named.erase(claimed);
        why = u"its copy would be written over the input file '" + target + u"'";
        return false;
    }
    return true;
}

// Creates the folders of a target below the output folder, one at a time; a link or a file in the way is
// never followed nor replaced: false, with why.
bool CreateRenamedFolders(const std::u16string& output, const std::u16string& target, std::u16string& why) {
    for (std::size_t at = output.size() + 1; (at = target.find(u'/', at)) != std::u16string::npos; ++at) {
        const std::u16string folder = target.substr(0, at);
        const FileStatus status = GetFileStatus(folder, 0);
        if (status.kind == FileKind::Folder) continue;
        if (status.kind != FileKind::Missing || CreateDirectory(folder) == 0 ||
            GetFileStatus(folder, 0).kind != FileKind::Folder) {
            why = u"cannot create folder '" + folder + u"': " +
                  (status.kind == FileKind::Missing ? SystemErrorText() : u"something else is in its place");
            return false;
        }
    }
    return true;
}

// Names a copied file of a modality whose pixels often carry burned-in text (ultrasound, secondary capture,
// external camera, endoscopy, other) when it does not say whether they do: (0028,0301) is missing.
void WarnOfUnmarkedPixels(const std::u16string& source, DICOM& dicom, Console& console) {
    static const std::set<std::u16string> kModalities = {u"US", u"SC", u"XC", u"ES", u"OT"};
    const std::u16string modality(TrimmedText(dicom.ValueW(0x0008, 0x0060)));
    if (kModalities.count(modality) == 0 || dicom.GetGroupOffset(0x0028, 0x0301, 0) >= 0) return;
    console.Problem(source, u"warning: modality " + modality +
                                u" often carries burned-in text, and Burned In Annotation (0028,0301) is "
                                u"missing: check the pixels of the copy");
}

// Where copies go: the group that names them together, the sources of the copies waiting for their names
// (by target), and the names given under --rename.
struct Naming {
    CommitGroup& group;
    std::map<std::u16string, std::u16string>& waiting;
    RenameState* rename;
};

// Anonymises one file into the naming's group, which names the copy with the others; reports why not. The
// outcome: 1 written (waiting for its name), 0 skipped (not DICOM, found in a walk), -1 failed.
int AnonymizeOne(const Job& job, const Options& options, DICOMDataDictionary* dictionary, ReplaceUID* store,
                 Naming& naming, Console& console) {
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
    std::u16string target = job.target;
    if (naming.rename != nullptr) {
        RenameState& rename = *naming.rename;
        std::u16string why;
        target = RenamedTarget(dicom, rename.output, store, why);
        if (target.empty() || !ClaimRenamedTarget(rename, job.source, target, why) ||
            !CreateRenamedFolders(rename.output, target, why)) {
            console.Problem(job.source, u"not anonymised: " + why);
            return -1;
        }
    } else if (const std::u16string folder = GetDirectoryName(target); CreateDirectory(folder) == 0) {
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
    settings.allowBurnedIn = options.allowBurnedIn;
    dicom.SetAnonymizeSettings(settings);
    naming.waiting[target] = job.source;
    const int result = dicom.SaveFileAnonymous(target, naming.group);
    if (result != DICOM::AnonymizeOK) {
        naming.waiting.erase(target);
        // The name stays free for another file with the same UIDs.
        if (naming.rename != nullptr) naming.rename->named.erase(target);
        console.Problem(job.source,
                        u"not anonymised: " + dicom.GetLastMessage() +
                            (result == DICOM::AnonymizeBurnedIn ? u" (see --allow-burned-in)" : u""));
        return -1;
    }
    WarnOfUnmarkedPixels(job.source, dicom, console);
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
        } else if (arg == "--rename") {
            options.rename = true;
        } else if (arg == "--allow-burned-in") {
            options.allowBurnedIn = true;
        } else if (arg == "--store") {
            if (!value(options.store) || options.store.empty()) return Usage("--store needs a file name");
            options.storeGiven = true;
        } else if (arg == "--patient-id") {
            if (!value(options.patientID)) return Usage("--patient-id needs a text");
        } else if (arg == "-o" || arg == "--output" || arg == "--out") {
            if (!value(options.output) || options.output.empty()) return Usage("-o needs a folder");
        } else if (arg.size() > 2 && arg.substr(0, 2) == "-o") {
            options.output = arg.substr(2); // -oFOLDER, as in orvane-dump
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

// Whether everything printed on stdout reached it; else one line says why.
bool StdoutFinished() {
    const std::string error = FinishStdout();
    if (!error.empty()) std::fprintf(stderr, "stdout: cannot be written: %s\n", error.c_str());
    return error.empty();
}

} // namespace

int main(int argc, char** argv) {
    HoldClosedStandardDescriptors();
    // Inflated copies of deflated files are removed also when the program is interrupted.
    InstallTemporaryFileCleanup();
    Options options;
    if (const int status = ParseArguments(argc, argv, options); status != 0)
        return status > 0 ? status : StdoutFinished() ? 0 : 1;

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
    // Under --rename the names are known only once each file is read: each is checked then.
    if (const Job* job = options.rename ? nullptr : CopyOverAnInput(jobs))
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
    std::optional<RenameState> rename;
    if (options.rename) rename = RenameState{output, {}, SourceIdentities(jobs)};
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
    Naming naming{group, waiting, rename ? &*rename : nullptr};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        group.CommitIfDue();
        console.Progress(i, jobs.size(), job.source);
        if (!rename && !targets.insert(job.target).second) {
            console.Problem(job.source,
                            u"not anonymised: another input's copy is written to '" + job.target + u"'");
            ++failed;
            continue;
        }
        const int outcome = AnonymizeOne(job, options, dictionary, store.get(), naming, console);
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
    // The list of copies is the run's result: a line that did not reach stdout fails the run.
    fine = StdoutFinished() && fine;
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
