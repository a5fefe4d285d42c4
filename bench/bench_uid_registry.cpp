// The UID registry: (a) ReadSOPClass over 2,000 files (pydicom's sample files, copied round), (b) FindUID,
// GetName and IsWaveform over every row's UID, per call, and (c) the SOP class of the same 2,000 files from
// the console: orvane-dump --sop-class against DCMTK's dcmdump +P 0008,0016, one process over all files and
// one process per file (over the first 200). Times are the best of a few runs, files in the page cache.
#include "DICOMSOP.h"
#include "DicomBuilder.h"
#include "TextFunctions.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
constexpr std::size_t kFiles = 2000;
constexpr std::size_t kPerFileProcesses = 200;

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The best of kRepeats runs of work, in milliseconds.
double Best(const std::function<void()>& work) {
    double best = std::numeric_limits<double>::max();
    for (int r = 0; r < kRepeats; ++r) {
        const auto start = Clock::now();
        work();
        best = std::min(best, Milliseconds(start));
    }
    return best;
}

// Runs a program with stdout and stderr sent to /dev/null; false when it could not be run.
bool Execute(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

// kFiles copies of the samples, taken in turn, in folder.
std::vector<std::string> CopyRound(const std::vector<std::string>& samples, const std::string& folder) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < kFiles; ++i) {
        const fs::path& sample = samples[i % samples.size()];
        const std::string copy = folder + "/" + std::to_string(i) + "-" + sample.filename().string();
        fs::copy_file(sample, copy);
        files.push_back(copy);
    }
    return files;
}

void Row(const char* what, double ms, std::size_t calls, const char* unit) {
    std::printf("  %-34s %10.2f ms  %10.3f %s a call\n", what, ms,
                ms * (unit[0] == 'u' ? 1000.0 : 1e6) / calls, unit);
}

} // namespace

int main() {
    DICOMSOP registry;
    registry.AddAllSOPs();
    const std::vector<std::string> samples = PydicomSampleFiles();
    if (samples.empty()) {
        std::printf("python3-pydicom is not installed: no sample files\n");
        return 0;
    }
    TempFolder temp;
    const std::vector<std::string> files = CopyRound(samples, temp.path());
    std::vector<std::u16string> names;
    for (const std::string& f : files) names.push_back(TextFromUtf8(f));

    // (a) In the process.
    std::size_t found = 0;
    const double read = Best([&] {
        found = 0;
        for (const std::u16string& name : names) found += registry.ReadSOPClass(name, 0).empty() ? 0 : 1;
    });
    std::printf("(a) ReadSOPClass over %zu files (%zu with a SOP class UID)\n", files.size(), found);
    Row("ReadSOPClass(file)", read, files.size(), "us");

    // (b) Lookups over every row.
    std::vector<std::u16string> uids, padded;
    for (std::int32_t i = 0; i < registry.GetCount(); ++i) {
        uids.emplace_back(registry.GetEntry(i)->UID);
        padded.push_back(u" " + uids.back() + u" ");
    }
    constexpr int kRounds = 2000;
    const std::size_t lookups = uids.size() * kRounds;
    long sink = 0;
    const auto over = [&](const std::vector<std::u16string>& texts, auto&& query) {
        return Best([&] {
            for (int round = 0; round < kRounds; ++round)
                for (const std::u16string& text : texts) sink += query(text);
        });
    };
    std::printf("(b) lookups of every one of the %d rows' UIDs, %d rounds\n", registry.GetCount(), kRounds);
    Row("FindUID", over(uids, [&](const std::u16string& t) { return registry.FindUID(t); }), lookups, "ns");
    Row("FindUID, blank before and after",
        over(padded, [&](const std::u16string& t) { return registry.FindUID(t); }), lookups, "ns");
    Row("GetName",
        over(uids, [&](const std::u16string& t) { return static_cast<long>(registry.GetName(t).size()); }),
        lookups, "ns");
    Row("IsWaveform", over(uids, [&](const std::u16string& t) { return registry.IsWaveform(t); }), lookups,
        "ns");
    // What the index saves: a scan of the rows with a trimmed, case-blind comparison per row.
    const auto scan = [&](const std::u16string& text) -> long {
        const std::u16string_view wanted = TrimmedText(std::u16string_view(text));
        for (std::int32_t i = 0; i < registry.GetCount(); ++i) {
            const std::u16string_view uid = registry.GetEntry(i)->UID;
            if (uid.size() == wanted.size() &&
                std::equal(uid.begin(), uid.end(), wanted.begin(), [](char16_t a, char16_t b) {
                    return (a >= u'a' && a <= u'z' ? a - 32 : a) == (b >= u'a' && b <= u'z' ? b - 32 : b);
                }))
                return i;
        }
        return -1;
    };
    Row("a scan of the rows, for comparison", over(uids, scan), lookups, "ns");
    std::printf("  (checksum %ld)\n", sink);

    // (c) From the console, against dcmdump.
    const bool dcmdump = !RunCommand("command -v dcmdump").empty();
    const auto allFiles = [&](std::vector<std::string> command) {
        command.insert(command.end(), files.begin(), files.end());
        return Best([&] { Execute(command); });
    };
    const auto perFile = [&](std::vector<std::string> command) {
        return Best([&] {
            for (std::size_t i = 0; i < kPerFileProcesses; ++i) {
                std::vector<std::string> one = command;
                one.push_back(files[i]);
                Execute(one);
            }
        });
    };
    const std::vector<std::string> orvane = {ORVANE_DUMP_PATH, "--sop-class", "--"};
    const std::vector<std::string> peer = {"dcmdump", "+P", "0008,0016"};
    std::printf("(c) the SOP class of each file from the console\n");
    const double orvaneAll = allFiles(orvane);
    Row("orvane-dump --sop-class, 1 process", orvaneAll, files.size(), "us");
    if (dcmdump) {
        const double peerAll = allFiles(peer);
        Row("dcmdump +P 0008,0016, 1 process", peerAll, files.size(), "us");
        std::printf("  ratio %.3f\n", orvaneAll / peerAll);
    }
    const double orvaneEach = perFile(orvane);
    Row("orvane-dump --sop-class, per file", orvaneEach, kPerFileProcesses, "us");
    if (dcmdump) {
        const double peerEach = perFile(peer);
        Row("dcmdump +P 0008,0016, per file", peerEach, kPerFileProcesses, "us");
        std::printf("  ratio %.3f\n", orvaneEach / peerEach);
    } else {
        std::printf("dcmdump is not installed: left out\n");
    }
    return 0;
}
