// orvane-dump: the console face of Orvane, for scripting, testing and benchmarks; needs no display.
#include "BatchScan.h"
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "ElementTable.h"
#include "FileServices.h"
#include "FileStream.h"
#include "FrameList.h"
#include "HeaderText.h"
#include "LogFile.h"
#include "TemporaryFiles.h"
#include "TextFunctions.h"
#include "UidQuery.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "Usage: orvane-dump [--full] [--out FILE] [--log FOLDER [--log-level N]] FILE...\n"
    "       orvane-dump --table [--full] [--log FOLDER [--log-level N]] FILE...\n"
    "       orvane-dump --frames [--full] [--log FOLDER [--log-level N]] FILE...\n"
    "       orvane-dump -fFOLDER [-oFOLDER] [-wWILDCARD] [-s] [-full] [--log FOLDER [--log-level N]]\n"
    "       orvane-dump --uid UID...\n"
    "       orvane-dump --sop-class FILE...\n"
    "\n"
    "Header text (the default): each file's header as Orvane shows and saves it: title lines, the heading,\n"
    "then one line per element with tag, VR, size, name and value, items and nested sequences indented by\n"
    "two blanks per level. Printed to stdout as UTF-8 with LF line ends.\n"
    "  --out FILE       write the header text file instead (one input file): UTF-16 little endian with\n"
    "                   byte-order mark, CR LF after every line, as the viewer's Save Header writes it\n"
    "  --table          print each file's element table instead, one record a line, fields separated by a\n"
    "                   tab: index, level, tag (GGGG,EEEE), VR, length, tag offset, value offset\n"
    "  --frames         print where each file's pixel data lies instead: a line naming the file and its\n"
    "                   (7FE0,0010), then tab-separated records, offsets and lengths in bytes, decimal:\n"
    "                     offset table  OFFSET LENGTH ENTRIES   (encapsulated: the basic offset table)\n"
    "                     table entry   K VALUE                 (its K-th entry)\n"
    "                     fragment      K OFFSET LENGTH         (encapsulated: the K-th fragment's data)\n"
    "                     sequence end  OFFSET                  (the sequence delimitation item)\n"
    "                     frame         K OFFSET LENGTH         (the K-th frame, \"-\" where not known)\n"
    "                   Damage found in the pixel data is named on stderr, and the exit status is 3.\n"
    "  --full           full scan: parse past the top-level pixel data to the end of the file\n"
    "\n"
    "Batch, the viewer's command-line scan without a display (each value may also follow as the next\n"
    "argument, as in -f FOLDER):\n"
    "  -fFOLDER         parse every DICOM file in FOLDER and write its header text file\n"
    "  -oFOLDER         the folder for the header text files; without it each one is written next to its\n"
    "                   source\n"
    "  -wWILDCARD       only files whose names match WILDCARD (\"*\" and \"?\", any case; default *.*)\n"
    "  -s               search the sub-folders too\n"
    "  -full            full scan, as --full\n"
    "  The header text of the n-th DICOM file found goes to OUTPUT/NAME.nnnnnn.txt (SOURCE.nnnnnn.txt "
    "without\n"
    "  -o), in the header text file format. Files are read one at a time, so memory stays flat; progress is\n"
    "  shown on stderr when that is a terminal, and every file that could not be read or written is listed\n"
    "  there.\n"
    "\n"
    "UID registry (one line per UID or file, fields separated by a tab):\n"
    "  --uid UID...     each UID's name, type and group codes; an unknown UID has the name 0\n"
    "  --sop-class FILE...\n"
    "                   each file's SOP class UID, read from its first 4096 bytes without parsing, and the\n"
    "                   UID's name; empty fields when none is found\n"
    "\n"
    "  --log FOLDER     write a log of every parse into FOLDER (why a damaged file parsed as it did)\n"
    "  --log-level N    the log's level (default 1; 4 adds every element read, 8 the first read buffer)\n"
    "  --help           this text\n"
    "\n"
    "Exit status: 0 when every file was read (and written), 1 when any was not (or a UID is unknown, or a\n"
    "file has no SOP class UID), 2 for bad usage, 3 (with --frames) when every file was read but one is\n"
    "damaged.\n";

struct Options {
    bool table = false;
    bool frames = false;
    bool fullScan = false;
    std::string logFolder;
    unsigned logLevel = 1;
    std::vector<std::string> files;
    std::string outFile;
    // The viewer's batch options.
    std::string scanFolder, outputFolder, wildcard = "*.*";
    bool scanGiven = false, outputGiven = false, wildcardGiven = false, subFolders = false;
};

int Usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "orvane-dump: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

// Parses one file; prints its table, or a one-line reason on stderr. True when the file was parsed.
bool DumpTable(const std::string& file, const Options& options, DICOMDataDictionary* dictionary,
               LogFile* log) {
    const std::u16string name = TextFromUtf8(file);
    {
        FileStream probe;
        if (probe.OpenRead(name) == 0) {
            std::fprintf(stderr, "%s: cannot be read: %s\n", file.c_str(),
                         TextToUtf8(probe.ErrorMessage()).c_str());
            return false;
        }
    }
    DICOM dicom(log);
    dicom.SetFileName(name);
    dicom.SetDictionary(dictionary);
    // Whoever asks for the dump of the first read buffer wants to read it afterwards.
    if (log != nullptr && log->HasLevel(8)) dicom.KeepDumpFile();
    const int parsed = dicom.ParseHeader(options.fullScan);
    if (parsed == 0 && dicom.fileKind == 0) {
        std::fprintf(stderr, "%s: not recognised: No DICOM header detected\n", file.c_str());
        return false;
    }
    const std::string table = FormatElementTable(dicom);
    std::fwrite(table.data(), 1, table.size(), stdout);
    if (parsed == 0) {
        std::fprintf(stderr, "%s: the parse stopped early (damaged file, or the time limit was reached)\n",
                     file.c_str());
        return false;
    }
    return true;
}

std::string Utf8(std::u16string_view text) {
    return TextToUtf8(text);
}

// Prints (or, with --out, saves) one file's header text. True when the file was read whole (and saved).
// Appends text as UTF-8: plain ASCII directly, anything else through TextToUtf8.
void AppendUtf8(std::string& out, std::u16string_view text) {
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char* p = out.data() + start;
    for (const char16_t c : text) {
        if (c >= 0x80) {
            out.resize(start);
            out += TextToUtf8(text);
            return;
        }
        *p++ = static_cast<char>(c);
    }
}

bool DumpHeader(const std::string& file, const Options& options, DICOMDataDictionary* dictionary,
                LogFile* log) {
    const std::u16string name = TextFromUtf8(file);
    BatchFile parsed = ParseBatchFile(name, dictionary, options.fullScan, log);
    switch (parsed.status) {
    case BatchFileStatus::NotDICOM:
        std::fprintf(stderr, "%s: not recognised: No DICOM header detected\n", file.c_str());
        return false;
    case BatchFileStatus::Unreadable:
    case BatchFileStatus::Empty:
        std::fprintf(stderr, "%s: %s\n", file.c_str(), Utf8(parsed.reason).c_str());
        return false;
    case BatchFileStatus::Parsed:
    case BatchFileStatus::Partial:
        break;
    }
    HeaderLines lines;
    std::u16string fullPath = GetFullPath(name);
    if (fullPath.empty()) fullPath = name;
    BuildHeader(parsed.dicom.get(), fullPath, dictionary, lines);
    bool done = true;
    if (!options.outFile.empty()) {
        std::u16string error;
        if (!SaveHeaderText(lines, TextFromUtf8(options.outFile), &error)) {
            std::fprintf(stderr, "%s: cannot be written: %s\n", options.outFile.c_str(), Utf8(error).c_str());
            done = false;
        }
    } else {
        std::string text;
        text.reserve(1 << 17);
        for (const HeaderLine& line : lines) {
            text.append(static_cast<std::size_t>(line.level > 0 ? line.level : 0) * 2, ' ');
            AppendUtf8(text, line.text);
            text += '\n';
            if (text.size() >= (1 << 16)) {
                std::fwrite(text.data(), 1, text.size(), stdout);
                text.clear();
            }
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    if (parsed.status == BatchFileStatus::Partial) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), Utf8(parsed.reason).c_str());
        done = false;
    }
    return done;
}

// The batch: walks the folder, writes a header text file per DICOM file; progress on a terminal's stderr.
int RunBatch(const Options& options, DICOMDataDictionary* dictionary, LogFile* log) {
    BatchSettings settings;
    settings.scanFolder = TextFromUtf8(options.scanFolder);
    settings.outputFolder = TextFromUtf8(options.outputFolder);
    settings.wildcard = TextFromUtf8(options.wildcard);
    settings.subFolders = options.subFolders;
    settings.fullScan = options.fullScan;
    BatchScan batch(settings, dictionary, log);
    if (!batch.Start()) {
        std::fprintf(stderr, "orvane-dump: %s\n", Utf8(batch.Error()).c_str());
        return 1;
    }
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    using Clock = std::chrono::steady_clock;
    auto lastShown = Clock::now() - std::chrono::seconds(1);
    bool lineShown = false;
    const auto clearLine = [&] {
        if (lineShown) std::fputs("\r\033[K", stderr);
        lineShown = false;
    };
    const auto showProgress = [&] {
        clearLine();
        std::fprintf(stderr, "%u files seen, %u DICOM, %u written  %s", batch.FilesSeen(), batch.DICOMFound(),
                     batch.HeadersWritten(), Utf8(batch.CurrentFolder()).c_str());
        std::fflush(stderr);
        lineShown = true;
    };
    while (batch.Step()) {
        if (!batch.StepProblems().empty()) clearLine();
        for (const BatchProblem& problem : batch.StepProblems())
            std::fprintf(stderr, "%s: %s\n", Utf8(problem.path).c_str(), Utf8(problem.reason).c_str());
        if (terminal && Clock::now() - lastShown >= std::chrono::milliseconds(100)) {
            lastShown = Clock::now();
            showProgress();
        }
    }
    if (terminal) {
        clearLine();
        std::fprintf(stderr, "%u files seen, %u DICOM files, %u header text files written, %u problems\n",
                     batch.FilesSeen(), batch.DICOMFound(), batch.HeadersWritten(), batch.ProblemCount());
    }
    return batch.Failed() ? 1 : 0;
}

// The viewer's option letters f, o, w (with their value attached or as the next argument), s and "full".
// Returns 0 when arg is not one of them, 1 when taken, -1 when its value is missing.
int TakeViewerOption(std::string_view arg, int& i, int argc, char** argv, Options& options) {
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return 0;
    const std::string_view rest = arg.substr(1);
    if (rest == "full") {
        options.fullScan = true;
        return 1;
    }
    const char letter = static_cast<char>(rest[0] | 0x20);
    if (letter == 's') {
        options.subFolders = true;
        return 1;
    }
    if (letter != 'f' && letter != 'o' && letter != 'w') return 0;
    std::string value(arg.substr(2));
    if (value.empty()) {
        if (i + 1 >= argc) return -1;
        value = argv[++i];
    }
    if (letter == 'f') {
        options.scanFolder = value;
        options.scanGiven = true;
    } else if (letter == 'o') {
        options.outputFolder = value;
        options.outputGiven = true;
    } else {
        options.wildcard = value;
        options.wildcardGiven = true;
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // Inflated copies of deflated files are removed also when the program is interrupted.
    InstallTemporaryFileCleanup();
    if (const RegistryQuery query = ParseRegistryQuery(argc, argv); query.mode != RegistryMode::None)
        return query.problem.empty() ? RunRegistryQuery(query, stdout, stderr) : Usage(query.problem.c_str());
    Options options;
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                endOfOptions = true;
            } else if (arg == "--table") {
                options.table = true;
            } else if (arg == "--frames") {
                options.frames = true;
            } else if (arg == "--full") {
                options.fullScan = true;
            } else if (arg == "--help" || arg == "-h" || arg == "-?") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (arg == "--out") {
                if (i + 1 >= argc) return Usage("--out needs a file name");
                options.outFile = argv[++i];
            } else if (const int taken = TakeViewerOption(arg, i, argc, argv, options); taken != 0) {
                if (taken < 0) return Usage(("option " + std::string(arg) + " needs a value").c_str());
            } else if (arg == "--log" || arg == "--log-level") {
                if (i + 1 >= argc) return Usage("an option needs a value");
                const std::string value = argv[++i];
                if (arg == "--log") {
                    options.logFolder = value;
                } else {
                    char* end = nullptr;
                    const unsigned long level = std::strtoul(value.c_str(), &end, 10);
                    if (end == value.c_str() || *end != '\0') return Usage("--log-level needs a number");
                    options.logLevel = static_cast<unsigned>(level);
                }
            } else {
                return Usage(("unknown option " + std::string(arg)).c_str());
            }
        } else {
            options.files.emplace_back(arg);
        }
    }
    const bool batch = options.scanGiven;
    if (batch) {
        if (options.scanFolder.empty()) return Usage("-f needs a folder");
        if (!options.files.empty()) return Usage("give either files or a folder (-f), not both");
        if (options.table || options.frames || !options.outFile.empty())
            return Usage("--table, --frames and --out do not go with -f");
    } else {
        if (options.outputGiven || options.wildcardGiven || options.subFolders)
            return Usage("-o, -w and -s go with a scan folder (-f)");
        if (options.files.empty()) return Usage("no file given");
        if (options.frames && (options.table || !options.outFile.empty()))
            return Usage("--frames goes with neither --table nor --out");
        if (options.table && !options.outFile.empty())
            return Usage("--out writes a header text, not a table");
        if (!options.outFile.empty() && options.files.size() != 1) return Usage("--out takes one input file");
    }

    std::unique_ptr<LogFile> log;
    if (!options.logFolder.empty())
        log = std::make_unique<LogFile>(TextFromUtf8(options.logFolder), u"", options.logLevel,
                                        u"orvane-dump", 0);
    // The dictionary gives implicit-VR elements their VRs; the process-wide one also lets files without
    // preamble that start with an explicit-VR element be recognised.
    DICOMDataDictionary* dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, log.get());

    int status = 0;
    if (batch) {
        status = RunBatch(options, dictionary, log.get());
    } else {
        for (const std::string& file : options.files) {
            if (options.frames) {
                const int result = DumpFrames(file, dictionary, options.fullScan, log.get(), stdout, stderr);
                if (result == 1 || (result == 3 && status == 0)) status = result;
                continue;
            }
            const bool done = options.table ? DumpTable(file, options, dictionary, log.get())
                                            : DumpHeader(file, options, dictionary, log.get());
            if (!done) status = 1;
        }
    }
    std::fflush(stdout);
    ReleaseDICOMDictionary();
    return status;
}
