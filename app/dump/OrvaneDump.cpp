// orvane-dump: the console face of Orvane, for scripting, testing and benchmarks; needs no display.
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "ElementTable.h"
#include "FileStream.h"
#include "LogFile.h"
#include "TextFunctions.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "Usage: orvane-dump --table [--full] [--log FOLDER [--log-level N]] FILE...\n"
    "\n"
    "  --table          print each file's element table, one record a line, fields separated by a tab:\n"
    "                   index, level, tag (GGGG,EEEE), VR, length, tag offset, value offset\n"
    "  --full           full scan: parse past the top-level pixel data to the end of the file\n"
    "  --log FOLDER     write a log of every parse into FOLDER (why a damaged file parsed as it did)\n"
    "  --log-level N    the log's level (default 1; 4 adds every element read, 8 the first read buffer)\n"
    "  --help           this text\n"
    "\n"
    "Exit status: 0 when every file was parsed, 1 when any was not, 2 for bad usage.\n";

struct Options {
    bool table = false;
    bool fullScan = false;
    std::string logFolder;
    unsigned logLevel = 1;
    std::vector<std::string> files;
};

int Usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "orvane-dump: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

// Parses one file; prints its table, or a one-line reason on stderr. True when the file was parsed.
bool DumpTable(const std::string& file, const Options& options, DICOMDataDictionary* dictionary, LogFile* log) {
    const std::u16string name = TextFromUtf8(file);
    {
        FileStream probe;
        if (probe.OpenRead(name) == 0) {
            std::fprintf(stderr, "%s: cannot be read: %s\n", file.c_str(), TextToUtf8(probe.ErrorMessage()).c_str());
            return false;
        }
    }
    DICOM dicom(log);
    dicom.SetFileName(name);
    dicom.SetDictionary(dictionary);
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

} // namespace

int main(int argc, char** argv) {
    Options options;
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                endOfOptions = true;
            } else if (arg == "--table") {
                options.table = true;
            } else if (arg == "--full") {
                options.fullScan = true;
            } else if (arg == "--help" || arg == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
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
    if (!options.table) return Usage("say what to print: --table");
    if (options.files.empty()) return Usage("no file given");

    std::unique_ptr<LogFile> log;
    if (!options.logFolder.empty())
        log = std::make_unique<LogFile>(TextFromUtf8(options.logFolder), u"", options.logLevel, u"orvane-dump", 0);
    // The dictionary gives implicit-VR elements their VRs; the process-wide one also lets files without
    // preamble that start with an explicit-VR element be recognised.
    DICOMDataDictionary* dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, log.get());

    bool allParsed = true;
    for (const std::string& file : options.files)
        if (!DumpTable(file, options, dictionary, log.get())) allParsed = false;
    std::fflush(stdout);
    ReleaseDICOMDictionary();
    return allParsed ? 0 : 1;
}
