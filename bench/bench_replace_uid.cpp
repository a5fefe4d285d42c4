// The UID replacement store: Replace over 100,000 distinct UIDs, the per-UID cost of new and known UIDs
// in stores of 1,000 and 100,000 pairs (near equal when lookups do not grow with the store), and a save and
// load of the 100,000-pair store. Then the shared store, whose every new pair goes into its file at once:
// new pairs per second without and with a flush to the disk after each, and what it adds to an
// orvane-anonymize run over 1,000 small files (goal: under 10 %).
#include "ChildFigures.h"
#include "DicomBuilder.h"
#include "ReplaceUID.h"
#include "TextFunctions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::u16string Original(const char* prefix, int index) {
    return TextFromUtf8(std::string(prefix) + std::to_string(index) + ".2");
}

// Microseconds per Replace of count UIDs made from prefix.
double MicrosecondsPerUID(ReplaceUID& store, const char* prefix, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) store.Replace(Original(prefix, i), 1);
    return SecondsSince(start) * 1e6 / count;
}

// New pairs per second in a shared store, with a flush to the disk after each when syncEach.
double SharedPairsPerSecond(const std::string& path, int count, bool syncEach) {
    ReplaceUID store(TextFromUtf8(path));
    if (store.OpenStore() == 0) return 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        store.Replace(Original("1.2.826.0.1.3680043.77.", i), 1);
        if (syncEach) store.Sync();
    }
    store.Sync();
    return count / SecondsSince(start);
}

// A study of count small files, each with UIDs of its own and of the study.
void WriteStudy(const TempFolder& folder, int count) {
    std::filesystem::create_directories(folder.path() + "/study");
    for (int i = 0; i < count; ++i) {
        const std::string instance = "1.2.826.0.1.3680043.10.7." + std::to_string(i);
        DicomBuilder d;
        d.Preamble().Meta("1.2.840.10008.1.2.1", instance);
        d.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
            .Text(0x0008, 0x0018, "UI", instance)
            .Text(0x0010, 0x0010, "PN", "Doe^John")
            .Text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.10.1")
            .Text(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.10.2")
            .Element(0x7FE0, 0x0010, "OW", Bytes(512, 0x11));
        folder.Write("study/f" + std::to_string(i) + ".dcm", d.bytes());
    }
}

// Best of rounds runs of orvane-anonymize over the study, each into a new output folder: with the store, a
// new store (so that every UID is a new pair), else with the UIDs kept.
double BestRun(const TempFolder& folder, bool withStore, int rounds) {
    double best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const std::string tag = (withStore ? "s" : "n") + std::to_string(round);
        // Without the store the UIDs are kept: the run would otherwise use the user's own store.
        std::vector<std::string> arguments{ORVANE_ANONYMIZE_PATH, "--keep-uids"};
        if (withStore) arguments = {ORVANE_ANONYMIZE_PATH, "--store", folder.path() + "/" + tag + ".ini"};
        arguments.insert(arguments.end(), {"-o", folder.path() + "/out-" + tag, folder.path() + "/study"});
        const ChildFigures run = MeasureProgram(arguments);
        if (run.exitCode != 0) std::printf("  orvane-anonymize ended with status %d\n", run.exitCode);
        best = std::min(best, run.seconds);
    }
    return best;
}

void BenchSharedStore(const TempFolder& folder) {
    std::printf("Shared store: %.0f new pairs per second; %.0f with a flush to the disk after each\n",
                SharedPairsPerSecond(folder.path() + "/shared-a.ini", 20000, false),
                SharedPairsPerSecond(folder.path() + "/shared-b.ini", 500, true));
    constexpr int Files = 1000;
    WriteStudy(folder, Files);
    // Alternating, so that a change in the machine's load touches both alike.
    double without = 1e9, with = 1e9;
    for (int round = 0; round < 5; ++round) {
        without = std::min(without, BestRun(folder, false, 1));
        with = std::min(with, BestRun(folder, true, 1));
    }
    std::printf("orvane-anonymize of %d small files: %.3f s without UID replacement, %.3f s with a new store "
                "(%d new pairs); the store adds %.1f %% (goal: under 10 %%)\n",
                Files, without, with, Files + 2, (with / without - 1) * 100);
}

} // namespace

int main() {
    TempFolder folder;
    constexpr int Probe = 1000;
    constexpr int Rounds = 7;
    double newCost[2] = {0, 0};
    double knownCost[2] = {0, 0};
    const int sizes[2] = {1000, 100000};
    for (int s = 0; s < 2; ++s) {
        ReplaceUID store(TextFromUtf8(folder.path() + "/store" + std::to_string(s) + ".ini"));
        const auto start = Clock::now();
        for (int i = 0; i < sizes[s]; ++i) store.Replace(Original("1.2.826.0.1.3680043.", i), 1);
        const double fill = SecondsSince(start);
        std::printf("Replace of %d distinct UIDs: %.3f s (%.2f us per UID)\n", sizes[s], fill,
                    fill * 1e6 / sizes[s]);
        // Best of several rounds, as other work on the machine disturbs single ones.
        knownCost[s] = newCost[s] = 1e9;
        for (int round = 0; round < Rounds; ++round) {
            const std::string prefix = "1.3.6.1.4.1.9999" + std::to_string(round) + ".";
            knownCost[s] = std::min(knownCost[s], MicrosecondsPerUID(store, "1.2.826.0.1.3680043.", Probe));
            newCost[s] = std::min(newCost[s], MicrosecondsPerUID(store, prefix.c_str(), Probe));
        }
        std::printf("  with %d pairs: %.2f us per new UID, %.2f us per known UID\n", sizes[s], newCost[s],
                    knownCost[s]);
        if (s == 1) {
            auto timed = Clock::now();
            store.SaveReplacements();
            std::printf("Save of %zu pairs: %.3f s\n", store.GetCount(), SecondsSince(timed));
            ReplaceUID loaded(store.GetStoreFileName());
            timed = Clock::now();
            loaded.LoadReplacements();
            std::printf("Load of %zu pairs: %.3f s\n", loaded.GetCount(), SecondsSince(timed));
        }
    }
    std::printf("Per-UID cost at 100,000 pairs over that at 1,000: new %.2f, known %.2f\n",
                newCost[1] / newCost[0], knownCost[1] / knownCost[0]);
    BenchSharedStore(folder);
    return 0;
}
