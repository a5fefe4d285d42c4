// orvane-dump on the three hostile files (a header before a 5 GiB hole, the same inside a sequence, a
// deflated gibibyte of zeros): peak memory and time of each mode, each run in a child of its own.
#include "ChildFigures.h"
#include "DicomBuilder.h"
#include "HostileFiles.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

int main() {
    TempFolder folder;
    std::printf("making the hostile files...\n");
    const auto files = MakeHostileFiles(folder.path());
    const std::string dump = ORVANE_DUMP_PATH;
    std::printf("%-26s %-10s %6s %10s %14s\n", "file", "mode", "exit", "seconds", "peak memory");
    for (const HostileFile& file : files) {
        for (const char* mode : {"header", "--table"}) {
            const ChildFigures f = MeasureChild(dump + (std::string(mode) == "header" ? "" : " --table") +
                                                " '" + file.path + "'");
            std::printf("%-26s %-10s %6d %10.2f %11.1f MiB\n", file.name.c_str(), mode, f.exitCode, f.seconds,
                        f.peakKiB / 1024.0);
        }
    }
    return 0;
}
