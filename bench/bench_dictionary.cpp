// Data dictionary figures: time to load the embedded dictionary (inflate, then inflate and parse), and
// FindEntry lookups per second for tags found exactly, tags found through a mask, and unknown tags.
#include "DICOMDataDictionary.h"
#include "EmbeddedResources.h"
#include "MemoryBlocks.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, which only moves forward, so a change to the system time cannot shorten
// or stretch a measured interval.
double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using Tags = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// Makes 2,000,000 lookups, cycling through the tags by index modulo their count, so a short list
// is simply repeated; the list must not be empty. Adding each hit into found gives every call a
// result that is used, and the count is printed beside the rate.
void Lookups(const DICOMDataDictionary& dictionary, const char* label, const Tags& tags) {
    const int rounds = 2000000;
    std::size_t found = 0;
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto& tag = tags[static_cast<std::size_t>(i) % tags.size()];
        found += dictionary.FindEntry(tag.first, tag.second) != nullptr;
    }
    double seconds = Seconds(start);
    // The rate is rounds / seconds / 1e6; for example, 2,000,000 lookups in 0.5 s prints 4.0
    // million lookups/s.
    std::printf("FindEntry, %-8s %6.1f million lookups/s (%zu of %d found)\n", label, rounds / seconds / 1e6,
                found, rounds);
}

} // namespace

int main() {
    // A missing resource gives an empty span, so the program stops before any timing is done.
    std::span<const std::uint8_t> resource = FindResource(u"Resource_DICOMtags");
    if (resource.empty()) {
        std::printf("no embedded dictionary\n");
        return 1;
    }

    const int loads = 50;
    auto start = Clock::now();
    std::size_t textSize = 0;
    // Inflates 50 times and frees each output block straight away; textSize keeps the size from
    // the last pass and is printed below.
    for (int i = 0; i < loads; ++i) {
        void* output = nullptr;
        InflateBuffer(resource.data(), static_cast<std::int64_t>(resource.size()), &output, &textSize);
        ReleaseBlock(output);
    }
    double inflate = Seconds(start) / loads;

    start = Clock::now();
    // Each pass builds and destroys a fresh dictionary, so every ReadResource starts empty. Its
    // result is ignored here and checked once below.
    for (int i = 0; i < loads; ++i) {
        DICOMDataDictionary dictionary;
        dictionary.ReadResource(u"Resource_DICOMtags");
    }
    double load = Seconds(start) / loads;

    DICOMDataDictionary dictionary;
    if (!dictionary.ReadResource(u"Resource_DICOMtags")) {
        std::printf("loading failed\n");
        return 1;
    }
    std::printf("dictionary: %zu compressed bytes, %zu text bytes, %d entries\n", resource.size(), textSize,
                dictionary.GetEntryCount());
    std::printf("inflate only:     %7.2f ms\n", inflate * 1e3);
    std::printf("inflate + parse:  %7.2f ms (ReadResource, mean of %d)\n", load * 1e3, loads);

    Tags known, masked, unknown;
    // Masked entries are left out here, and tags matching them are probed as their own set below.
    for (int i = 0; i < dictionary.GetEntryCount(); ++i) {
        const DictionaryEntry* entry = dictionary.GetEntry(i);
        if (!entry->Masked) known.emplace_back(entry->Group, entry->Element);
    }
    // These loops add 16 groups each (0x6000 to 0x601E and 0x5000 to 0x501E, in steps of 2); with
    // the six fixed pairs, that makes 38 masked tags.
    for (std::uint16_t group = 0x6000; group <= 0x601E; group += 2) masked.emplace_back(group, 0x3000);
    for (std::uint16_t group = 0x5000; group <= 0x501E; group += 2) masked.emplace_back(group, 0x0005);
    masked.insert(masked.end(), {{0x0028, 0x0410},
                                 {0x0028, 0x0822},
                                 {0x1000, 0x0013},
                                 {0x1010, 0x1234},
                                 {0x0020, 0x3105},
                                 {0x7F10, 0x0010}});
    // The fixed seed gives the same 4096 unknown tags on every run, so results can be compared.
    std::mt19937 random(1);
    while (unknown.size() < 4096) {
        std::uint16_t group =
            static_cast<std::uint16_t>(random() | 1); // odd groups: private, never registered
        std::uint16_t element = static_cast<std::uint16_t>(random());
        unknown.emplace_back(group, element);
    }
    Lookups(dictionary, "known", known);
    Lookups(dictionary, "masked", masked);
    Lookups(dictionary, "unknown", unknown);
    return 0;
}
