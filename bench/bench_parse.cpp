// Parser throughput: generated headers of 20,000 and 200,000 elements with nested sequences, and the
// sample corpus of python3-pydicom. Prints elements per second and the ratio of the per-element cost at
// 200,000 to that at 20,000 elements (near 1 when the parse grows linearly).
#include "DICOM.h"
#include "DICOMDataDictionary.h"
#include "DicomBuilder.h"
#include "TextFunctions.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct ParseTime {
    int elements = 0;
    double seconds = 1e9; // the best of the runs
    bool dicom = false;   // recognised as DICOM, with at least one element read
};

// Best of several runs of one parse.
ParseTime TimeParse(const std::string& path, DICOMDataDictionary* dictionary, int runs) {
    ParseTime time;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        DICOM dicom;
        dicom.SetFileName(TextFromUtf8(path));
        dicom.SetDictionary(dictionary);
        dicom.ParseHeader(false);
        time.elements = dicom.GetTagCount();
        time.dicom = dicom.GetFileKind() != 0 && time.elements > 0;
        time.seconds = std::min(time.seconds, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return time;
}

} // namespace

int main() {
    DICOMDataDictionary* dictionary = LoadDICOMDictionary(DICOMDataDictionary::ResourceName, nullptr);
    TempFolder folder;
    double perElement[2] = {0, 0};
    const int sizes[2] = {20000, 200000};
    for (int i = 0; i < 2; ++i) {
        const std::string path = folder.Write("gen.dcm", LargeHeader(sizes[i]));
        const ParseTime time = TimeParse(path, dictionary, 5);
        perElement[i] = time.seconds / time.elements;
        std::printf("generated %7d elements: %8.2f ms, %6.2f M elements/s\n", time.elements,
                    time.seconds * 1e3, time.elements / time.seconds / 1e6);
    }
    std::printf("per-element cost at 200,000 / at 20,000: %.2f\n", perElement[1] / perElement[0]);

    // The corpus: the figures a file are over the DICOM files only; the other files (texts, JSON, archives)
    // are counted apart.
    long long total = 0;
    double seconds = 0, otherSeconds = 0;
    int files = 0, others = 0;
    for (const std::string& dir : {PydicomTestFiles(), PydicomCharsetFiles()}) {
        if (dir.empty()) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            const ParseTime time = TimeParse(entry.path().string(), dictionary, 3);
            if (!time.dicom) {
                ++others;
                otherSeconds += time.seconds;
                continue;
            }
            total += time.elements;
            seconds += time.seconds;
            ++files;
        }
    }
    if (files > 0)
        std::printf(
            "sample corpus: %d DICOM files, %lld elements, %.2f ms, %.2f M elements/s, %.3f ms a file\n",
            files, total, seconds * 1e3, total / seconds / 1e6, seconds * 1e3 / files);
    if (others > 0)
        std::printf("  besides: %d files not read as DICOM, %.2f ms in all\n", others, otherSeconds * 1e3);
    ReleaseDICOMDictionary();
    return 0;
}
