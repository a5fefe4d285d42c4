// orvane-dump on the three hostile files (a header before a 5 GiB hole, the same inside a sequence, a
// deflated gibibyte of zeros): peak memory and time of each mode, each run in a child of its own.
#include "DicomBuilder.h"
#include "HostileFiles.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

struct Figures {
    int exitCode = -1;
    double seconds = 0;
    long peakKiB = 0;
};

Figures Measure(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec " + command + " >/dev/null 2>&1").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Figures figures;
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    figures.peakKiB = usage.ru_maxrss;
    return figures;
}

} // namespace

int main() {
    TempFolder folder;
    std::printf("making the hostile files...\n");
    const auto files = MakeHostileFiles(folder.path());
    const std::string dump = ORVANE_DUMP_PATH;
    std::printf("%-26s %-10s %6s %10s %14s\n", "file", "mode", "exit", "seconds", "peak memory");
    for (const HostileFile& file : files) {
        for (const char* mode : {"header", "--table"}) {
            const Figures f =
                Measure(dump + (std::string(mode) == "header" ? "" : " --table") + " '" + file.path + "'");
            std::printf("%-26s %-10s %6d %10.2f %11.1f MiB\n", file.name.c_str(), mode, f.exitCode, f.seconds,
                        f.peakKiB / 1024.0);
        }
    }
    return 0;
}
