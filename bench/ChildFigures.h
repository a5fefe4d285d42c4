// Runs a shell command in a child of its own, output thrown away, and gives its exit status, wall time and
// peak memory: what the benchmarks print for each program they time.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

struct ChildFigures {
    int exitCode = -1; // -1 when killed by a signal
    double seconds = 0;
    long peakKiB = 0;
};

inline ChildFigures MeasureChild(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec " + command + " >/dev/null 2>&1").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ChildFigures figures;
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    figures.peakKiB = usage.ru_maxrss;
    return figures;
}
