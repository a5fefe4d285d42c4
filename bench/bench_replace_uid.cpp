// The UID replacement store: Replace over 100,000 distinct UIDs, the per-UID cost of new and known UIDs
// in stores of 1,000 and 100,000 pairs (near equal when lookups do not grow with the store), and a save and
// load of the 100,000-pair store.
#include "DicomBuilder.h"
#include "ReplaceUID.h"
#include "TextFunctions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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
    return 0;
}
