// The speed goals, each ratio printed beside its goal, with the peers (DCMTK's dcmdump, GDCM's gdcmdump)
// measured in the same run on the same files:
//   1. start-up: loading the embedded dictionary; orvane-dump file by file against dcmdump;
//   2. the folder batch against `dcmdump +sd +r` and against dcmdump on as many processes as the batch has
//      threads (xargs -P), on one thread and on all, and its peak memory for 1x and 10x the files;
//   3. one 200,000-element header against the fastest peer, and the viewer opening it (bench_viewer_open,
//      when the viewer is built);
//   4. the UID mode (--sop-class) and the extraction (--extract) per file against the plain header dump.
// The sample folder is pydicom's sample files with their DCMTK-converted twins (tools/make-bench-samples.sh).
// Times are wall-clock, the best of a few runs, with the slowest beside it to show how noisy the machine is.
#include "BatchScan.h"
#include "ChildFigures.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Command = std::vector<std::string>;
constexpr int kRepeats = 5;

struct Run {
    double ms = 0;
    long peakKB = 0;
    bool ok = true;
};

// Runs a program with stdout and stderr sent to /dev/null; its wall time and peak resident memory.
Run Execute(const Command& arguments) {
    const ChildFigures figures = MeasureProgram(arguments);
    return {figures.seconds * 1000, figures.peakKiB, figures.exitCode != -1 && figures.exitCode != 127};
}

// A piece of work: best and worst of kRepeats runs of all its commands.
struct Timing {
    double best = std::numeric_limits<double>::max(), worst = 0;
    long peakKB = 0;
    bool ok = true;
};

Timing Measure(const std::vector<Command>& commands, const std::function<void()>& before = nullptr) {
    Timing timing;
    for (int r = 0; r < kRepeats; ++r) {
        if (before) before();
        double total = 0;
        for (const Command& command : commands) {
            const Run run = Execute(command);
            total += run.ms;
            timing.peakKB = std::max(timing.peakKB, run.peakKB);
            timing.ok = timing.ok && run.ok;
        }
        timing.best = std::min(timing.best, total);
        timing.worst = std::max(timing.worst, total);
    }
    return timing;
}

bool Available(const std::string& program) {
    return !RunCommand("command -v " + program).empty();
}

void PrintTiming(const char* name, const Timing& timing, double units, const char* unit) {
    std::printf("    %-24s best %9.1f ms (%8.3f ms %s), slowest %9.1f ms%s\n", name, timing.best,
                timing.best / units, unit, timing.worst, timing.ok ? "" : "  (failed on some input)");
}

void PrintRatio(const char* what, double ratio, const char* comparison, double goal) {
    const bool met = comparison[0] == '<' ? ratio <= goal : ratio >= goal;
    std::printf("  => %-58s %6.2f   goal %s %.2f   %s\n", what, ratio, comparison, goal,
                met ? "met" : "NOT MET");
}

std::vector<Command> PerFile(const Command& prefix, const std::vector<std::string>& files) {
    std::vector<Command> commands;
    for (const std::string& file : files) {
        Command command = prefix;
        command.push_back(file);
        commands.push_back(command);
    }
    return commands;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

double DictionaryLoadMs() {
    constexpr int loads = 200;
    const auto start = Clock::now();
    for (int i = 0; i < loads; ++i) {
        DICOMDataDictionary dictionary;
        dictionary.ReadResource(DICOMDataDictionary::ResourceName);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / loads;
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string dump = ORVANE_DUMP_PATH;
    const bool haveDcmdump = Available("dcmdump"), haveGdcmdump = Available("gdcmdump");
    std::printf("peers: dcmdump %s, gdcmdump %s; %ld cores; load average at start: %s",
                haveDcmdump ? "yes" : "MISSING", haveGdcmdump ? "yes" : "MISSING",
                sysconf(_SC_NPROCESSORS_ONLN), RunCommand("cut -d' ' -f1-3 /proc/loadavg").c_str());
    std::printf("times: best and slowest of %d runs (wall clock)\n\n", kRepeats);

    TempFolder temp;
    const std::string samples = temp.path() + "/samples";
    RunCommand(std::string(ORVANE_SOURCE_DIR) + "/tools/make-bench-samples.sh '" + samples + "'");
    const std::vector<std::string> files =
        fs::exists(samples) ? FilesIn(samples) : std::vector<std::string>{};

    // 1. Start-up and file by file.
    std::printf("1. start-up and file by file\n");
    const double loadMs = DictionaryLoadMs();
    std::printf("    loading the embedded dictionary (ReadResource, mean of 200): %.3f ms\n", loadMs);
    PrintRatio("dictionary load in ms", loadMs, "<=", 0.5);
    PrintTiming("orvane-dump --help", Measure({{dump, "--help"}}), 1, "");
    double perFileRatio = -1;
    if (files.empty()) {
        std::printf("    no sample folder (python3-pydicom and dcmtk are needed)\n");
    } else {
        std::printf("    %zu sample files, one process each:\n", files.size());
        const Timing orvane = Measure(PerFile({dump}, files));
        PrintTiming("orvane-dump FILE", orvane, double(files.size()), "a file");
        const Timing table = Measure(PerFile({dump, "--table"}, files));
        PrintTiming("orvane-dump --table FILE", table, double(files.size()), "a file");
        if (haveGdcmdump)
            PrintTiming("gdcmdump FILE", Measure(PerFile({"gdcmdump"}, files)), double(files.size()),
                        "a file");
        if (haveDcmdump) {
            const Timing peer = Measure(PerFile({"dcmdump"}, files));
            PrintTiming("dcmdump FILE", peer, double(files.size()), "a file");
            perFileRatio = orvane.best / peer.best;
            PrintRatio("orvane-dump / dcmdump, file by file", perFileRatio, "<=", 0.25);
        }
    }

    // 2. The folder batch.
    std::printf("\n2. folder batch\n");
    if (!files.empty()) {
        const std::string out = temp.path() + "/out";
        const auto freshOutput = [&] {
            fs::remove_all(out);
            fs::create_directories(out);
        };
        const Timing all = Measure({{dump, "-f" + samples, "-o" + out, "-s"}}, freshOutput);
        PrintTiming("orvane-dump -f (threads)", all, double(files.size()), "a file");
        const Timing one = Measure({{dump, "-f" + samples, "-o" + out, "-s", "--threads", "1"}}, freshOutput);
        PrintTiming("orvane-dump -f --threads 1", one, double(files.size()), "a file");
        if (haveGdcmdump)
            PrintTiming("gdcmdump -r -i", Measure({{"gdcmdump", "-r", "-i", samples}}), double(files.size()),
                        "a file");
        if (haveDcmdump) {
            const Timing peer = Measure({{"dcmdump", "+sd", "+r", samples}});
            PrintTiming("dcmdump +sd +r", peer, double(files.size()), "a file");
            PrintRatio("orvane-dump batch / dcmdump +sd +r", all.best / peer.best, "<=", 0.3);
            std::printf("     (on one thread: %.2f of dcmdump +sd +r)\n", one.best / peer.best);
            // The same files shared out among as many dcmdump processes as the batch has threads, so that
            // parallelism alone cannot meet the goal.
            const unsigned threads = DefaultBatchThreads();
            const std::size_t share = (files.size() + threads - 1) / threads;
            const Timing parallel =
                Measure({{"sh", "-c",
                          "find '" + samples + "' -type f -print0 | xargs -0 -P " + std::to_string(threads) +
                              " -n " + std::to_string(share) + " dcmdump"}});
            const std::string name = "dcmdump, xargs -P " + std::to_string(threads);
            PrintTiming(name.c_str(), parallel, double(files.size()), "a file");
            const std::string what =
                "orvane-dump batch / dcmdump on " + std::to_string(threads) + " processes (xargs -P)";
            PrintRatio(what.c_str(), all.best / parallel.best, "<=", 0.3);
        }
        // Memory: the same batch over ten times the files.
        const std::string ten = temp.path() + "/ten";
        fs::create_directories(ten);
        for (int c = 0; c < 10; ++c)
            fs::copy(samples, ten + "/copy" + std::to_string(c), fs::copy_options::recursive);
        const Timing tenTimes = Measure({{dump, "-f" + ten, "-o" + out, "-s"}}, freshOutput);
        std::printf("    peak memory of the batch: %ld KB for %zu files, %ld KB for %zu\n", all.peakKB,
                    files.size(), tenTimes.peakKB, 10 * files.size());
        PrintRatio("peak memory 10x / 1x", double(tenTimes.peakKB) / double(all.peakKB), "<=", 1.1);
        fs::remove_all(ten);
    }

    // 3. One 200,000-element header.
    std::printf("\n3. one header of about 200,000 elements\n");
    {
        const std::string file = temp.Write("large.dcm", LargeHeader(200000));
        const Timing orvane = Measure({{dump, file}});
        PrintTiming("orvane-dump", orvane, 1, "");
        double fastest = std::numeric_limits<double>::max();
        if (haveDcmdump) {
            const Timing peer = Measure({{"dcmdump", file}});
            PrintTiming("dcmdump", peer, 1, "");
            fastest = std::min(fastest, peer.best);
        }
        if (haveGdcmdump) {
            const Timing peer = Measure({{"gdcmdump", file}});
            PrintTiming("gdcmdump", peer, 1, "");
            fastest = std::min(fastest, peer.best);
        }
        if (fastest < std::numeric_limits<double>::max())
            PrintRatio("orvane-dump / fastest peer", orvane.best / fastest, "<=", 0.3);
#ifdef ORVANE_VIEWER_BENCH_PATH
        std::printf("    the viewer (bench_viewer_open, same file, dcmdump measured in its run):\n");
        std::printf(
            "%s",
            RunCommand(std::string(ORVANE_VIEWER_BENCH_PATH) + " 2>/dev/null | sed 's/^/      /'").c_str());
#else
        std::printf("    the viewer is not built: bench_viewer_open left out\n");
#endif
    }

    // 4. The other console modes per file against the plain header dump: one process per file, and one
    // process over all the files (the extraction walks the folder itself).
    std::printf("\n4. other modes against the plain header dump\n");
    if (!files.empty()) {
        const Timing header = Measure(PerFile({dump}, files));
        PrintTiming("orvane-dump FILE", header, double(files.size()), "a file");
        const Timing sop = Measure(PerFile({dump, "--sop-class"}, files));
        PrintTiming("orvane-dump --sop-class FILE", sop, double(files.size()), "a file");
        PrintRatio("--sop-class / header dump, one process a file", sop.best / header.best, "<=", 1.2);
        Command all = {dump, "--"};
        all.insert(all.end(), files.begin(), files.end());
        const Timing headers = Measure({all});
        PrintTiming("orvane-dump FILE...", headers, double(files.size()), "a file");
        all.insert(all.begin() + 1, "--sop-class");
        const Timing sops = Measure({all});
        PrintTiming("orvane-dump --sop-class FILE...", sops, double(files.size()), "a file");
        PrintRatio("--sop-class / header dump, one process", sops.best / headers.best, "<=", 1.2);
        const std::string help = RunCommand(dump + " --help");
        if (help.find("--extract") != std::string::npos) {
            const std::string out = temp.path() + "/Extraction.txt";
            const Timing extract =
                Measure({{dump, "--extract", "0010,0010", "--extract", "0008,0060", "--out", out, samples}},
                        [&] { fs::remove(out); });
            PrintTiming("orvane-dump --extract FOLDER", extract, double(files.size()), "a file");
            PrintRatio("--extract / header dump, one process", extract.best / headers.best, "<=", 1.2);
        } else {
            std::printf("    orvane-dump has no extraction mode: left out\n");
        }
    }
    return 0;
}
