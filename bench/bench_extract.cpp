// The element extraction (orvane-dump --extract) over 2,000 and 20,000 generated files, every one of which
// holds the requested elements: time and peak memory of each run, in a child of its own. The extraction
// file is written as the files are read, so the peak should not grow with the number of files.
#include "ChildFigures.h"
#include "DicomBuilder.h"
#include "ExtractBenchFiles.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

int main() {
    TempFolder temp;
    const int counts[] = {2000, 20000};
    std::printf("making %d and %d files...\n", counts[0], counts[1]);
    for (const int count : counts) MakeFolder(temp, "in" + std::to_string(count), count);
    const std::string dump = ORVANE_DUMP_PATH;
    std::printf("%-8s %6s %10s %10s %14s %14s\n", "files", "exit", "seconds", "files/s", "peak memory",
                "output");
    long peaks[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const std::string folder = temp.path() + "/in" + std::to_string(counts[i]);
        const std::string out = temp.path() + "/out" + std::to_string(counts[i]) + ".txt";
        const ChildFigures f =
            MeasureChild(dump + " --extract 8,1010 --extract 8,103e --extract 8,1150 --out '" + out + "' '" +
                         folder + "'");
        peaks[i] = f.peakKiB;
        std::printf("%-8d %6d %10.2f %10.0f %11.1f MiB %11.1f MiB\n", counts[i], f.exitCode, f.seconds,
                    counts[i] / f.seconds, f.peakKiB / 1024.0, ReadAll(out).size() / 1048576.0);
    }
    std::printf("peak memory, 20,000 files against 2,000: %+.1f %%\n",
                100.0 * (peaks[1] - peaks[0]) / peaks[0]);
    return 0;
}
