// The viewer opening each of the three hostile files (a header before a 5 GiB hole, the same inside a
// sequence, a deflated gibibyte of zeros), and a sparse file whose UT value claims 4 GiB with an element
// after it (the hex dump then covers more than 4 GiB), until its tree and hex dump show: peak memory and
// time, each file in a child process of its own so that the peaks do not mix.
#include "DicomBuilder.h"
#include "HeaderTreeModel.h"
#include "HostileFiles.h"
#include "OrvaneForm.h"

#include <QApplication>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// A few kilobytes on disk: a header, a UT value of almost 4 GiB in a hole, and an element after it.
std::string MakeLongValue(const TempFolder& folder) {
    constexpr std::uint32_t kLength = 0xFFF00000u; // the element after it still within 32-bit offsets
    DicomBuilder head;
    head.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", "HOSTILE^FILE");
    head.Raw(Concat({{0x40, 0x00, 0x60, 0xA1, 'U', 'T', 0, 0}, Le32(kLength)}));
    const std::string path = folder.Write("long-value.dcm", head.bytes());
    const Bytes after = Concat({{0x40, 0x00, 0x61, 0xA1, 'L', 'O'}, Le16(2), TextBytes("AB")});
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(head.bytes().size() + kLength));
    file.write(reinterpret_cast<const char*>(after.data()), static_cast<std::streamsize>(after.size()));
    return path;
}

// In the child: opens the file in a window; writes seconds and tree nodes to the pipe.
[[noreturn]] void OpenInViewer(const std::string& file, int pipe) {
    int argc = 1;
    char name[] = "bench_viewer_hostile";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    TOrvaneForm form(MakeHeaderSource(), {u"-nobanner"});
    form.show();
    QApplication::processEvents();
    const auto start = std::chrono::steady_clock::now();
    form.LoadDICOMFile(QString::fromStdString(file));
    QApplication::processEvents();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int nodes = form.TreeModel()->NodeCount();
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%f %d", seconds, nodes);
    if (::write(pipe, line, static_cast<std::size_t>(n)) < 0) std::_Exit(2);
    std::_Exit(0);
}

} // namespace

int main() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TempFolder folder;
    std::printf("making the hostile files...\n");
    auto files = MakeHostileFiles(folder.path());
    files.push_back({"4 GiB UT value, hex dump", MakeLongValue(folder)});
    std::printf("%-26s %10s %10s %14s\n", "file", "nodes", "seconds", "peak memory");
    for (const HostileFile& file : files) {
        int ends[2];
        if (::pipe(ends) != 0) return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ends[0]);
            OpenInViewer(file.path, ends[1]);
        }
        ::close(ends[1]);
        char line[64] = {};
        const ssize_t got = ::read(ends[0], line, sizeof line - 1);
        ::close(ends[0]);
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        double seconds = 0;
        int nodes = 0;
        if (got <= 0 || std::sscanf(line, "%lf %d", &seconds, &nodes) != 2) {
            std::printf("%-26s failed (status %d)\n", file.name.c_str(), status);
            continue;
        }
        std::printf("%-26s %10d %10.2f %11.1f MiB\n", file.name.c_str(), nodes, seconds,
                    usage.ru_maxrss / 1024.0);
    }
    return 0;
}
