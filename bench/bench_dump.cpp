// orvane-dump's header text against DCMTK's dcmdump and GDCM's gdcmdump, side by side: (a) one process per
// file over pydicom's sample files, (b) one batch over a folder of them (and the batch's peak memory for ten
// times the files), (c) one file with a 200,000-element header. Times are the best of a few runs; ratios
// are orvane-dump's time over the fastest peer's.
#include "ChildFigures.h"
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

constexpr int kRepeats = 3;

struct Run {
    double ms = 0;
    long peakKB = 0;
    bool ok = false;
};

// Runs a program with stdout and stderr sent to /dev/null; its wall time and peak resident memory.
Run Execute(const std::vector<std::string>& arguments) {
    const ChildFigures figures = MeasureProgram(arguments);
    return {figures.seconds * 1000, figures.peakKiB, figures.exitCode != -1 && figures.exitCode != 127};
}

bool Available(const std::string& program) {
    return !RunCommand("command -v " + program).empty();
}

struct Tool {
    std::string name;
    bool available = true;
};

// The best of kRepeats runs of a whole set of commands, in milliseconds, and the largest peak memory.
template <typename Commands> Run Best(Commands commands, const std::function<void()>& before = nullptr) {
    Run best;
    best.ms = std::numeric_limits<double>::max();
    for (int r = 0; r < kRepeats; ++r) {
        if (before) before();
        Run total;
        total.ok = true;
        for (const std::vector<std::string>& command : commands()) {
            const Run one = Execute(command);
            total.ms += one.ms;
            total.peakKB = std::max(total.peakKB, one.peakKB);
            total.ok = total.ok && one.ok;
        }
        if (total.ms < best.ms) best = total;
    }
    return best;
}

void PrintRow(const std::string& what, const std::vector<std::pair<std::string, Run>>& runs, double perUnit,
              const char* unit) {
    double fastestPeer = std::numeric_limits<double>::max();
    // A peer that crashed did less than the whole work: its time is shown but not taken as the basis.
    for (const auto& [name, run] : runs)
        if (name != "orvane-dump" && run.ok) fastestPeer = std::min(fastestPeer, run.ms);
    std::printf("%s\n", what.c_str());
    for (const auto& [name, run] : runs) {
        std::printf("  %-12s %10.1f ms  %9.3f ms %-9s peak %7ld KB", name.c_str(), run.ms, run.ms / perUnit,
                    unit, run.peakKB);
        if (fastestPeer < std::numeric_limits<double>::max())
            std::printf("  ratio %.2f", run.ms / fastestPeer);
        std::printf("%s\n", run.ok ? "" : "  (crashed on some input)");
    }
}

} // namespace

int main() {
    const std::string dump = ORVANE_DUMP_PATH;
    std::vector<Tool> peers = {{"dcmdump", Available("dcmdump")}, {"gdcmdump", Available("gdcmdump")}};
    for (const Tool& peer : peers)
        if (!peer.available) std::printf("%s is not installed: left out\n", peer.name.c_str());
    std::printf("Target: orvane-dump needs at most half the time of the fastest peer (ratio <= 0.50).\n\n");

    // (a) One process per file.
    const std::vector<std::string> files = PydicomSampleFiles();
    if (files.empty()) {
        std::printf("(a), (b): python3-pydicom is not installed: no sample files\n");
    } else {
        std::vector<std::pair<std::string, Run>> runs;
        const auto perFile = [&](std::vector<std::string> prefix) {
            return [&files, prefix] {
                std::vector<std::vector<std::string>> commands;
                for (const std::string& f : files) {
                    std::vector<std::string> command = prefix;
                    command.push_back(f);
                    commands.push_back(command);
                }
                return commands;
            };
        };
        runs.emplace_back("orvane-dump", Best(perFile({dump})));
        if (peers[0].available) runs.emplace_back("dcmdump", Best(perFile({"dcmdump"})));
        if (peers[1].available) runs.emplace_back("gdcmdump", Best(perFile({"gdcmdump"})));
        PrintRow("(a) one process per file, " + std::to_string(files.size()) + " sample files", runs,
                 static_cast<double>(files.size()), "a file");

        // (b) One batch over a folder of them, and over ten such folders.
        TempFolder temp;
        for (int copies : {1, 10}) {
            const std::string in = temp.path() + "/in" + std::to_string(copies);
            const std::string out = temp.path() + "/out";
            for (int c = 0; c < copies; ++c) {
                const std::string folder = in + "/copy" + std::to_string(c);
                fs::create_directories(folder);
                for (const std::string& f : files)
                    fs::copy_file(f, folder + "/" + fs::path(f).filename().string());
            }
            const auto freshOutput = [&] {
                fs::remove_all(out);
                fs::create_directories(out);
            };
            const auto one = [](std::vector<std::string> command) {
                return [command] { return std::vector<std::vector<std::string>>{command}; };
            };
            std::vector<std::pair<std::string, Run>> batch;
            batch.emplace_back("orvane-dump", Best(one({dump, "-f" + in, "-o" + out, "-s"}), freshOutput));
            if (peers[0].available) batch.emplace_back("dcmdump", Best(one({"dcmdump", "+sd", "+r", in})));
            if (peers[1].available) batch.emplace_back("gdcmdump", Best(one({"gdcmdump", "-r", "-i", in})));
            const std::size_t count = files.size() * static_cast<std::size_t>(copies);
            PrintRow("(b) one batch over " + std::to_string(count) + " files (" + std::to_string(copies) +
                         "x the samples; orvane-dump writes a header text file for each, the peers print to "
                         "/dev/null)",
                     batch, static_cast<double>(count), "a file");
            static long onceKB = 0;
            if (copies == 1) onceKB = batch[0].second.peakKB;
            if (copies == 10 && onceKB > 0)
                std::printf("  orvane-dump peak memory: %ld KB for 1x, %ld KB for 10x (%+.1f %%; target "
                            "within 10 %%)\n",
                            onceKB, batch[0].second.peakKB,
                            100.0 * (batch[0].second.peakKB - onceKB) / onceKB);
            fs::remove_all(in);
        }
    }

    // (c) One file with a 200,000-element header.
    {
        TempFolder temp;
        const std::string file = temp.Write("large.dcm", LargeHeader(200000));
        std::vector<std::pair<std::string, Run>> runs;
        const auto one = [](std::vector<std::string> command) {
            return [command] { return std::vector<std::vector<std::string>>{command}; };
        };
        runs.emplace_back("orvane-dump", Best(one({dump, file})));
        if (peers[0].available) runs.emplace_back("dcmdump", Best(one({"dcmdump", file})));
        if (peers[1].available) runs.emplace_back("gdcmdump", Best(one({"gdcmdump", file})));
        PrintRow("(c) one file with a header of about 200,000 elements", runs, 1.0, "");
    }
    return 0;
}
