// orvane-dump on the three hostile files (a header before a 5 GiB hole, the same inside a sequence, a
// deflated gibibyte of zeros): peak memory and time of each mode, each run in a child of its own. Then
// what claims cost: --frames of a sparse file claiming 100 million frames, a batch of eight files at the
// record limit on eight threads (one memory budget), and a batch of eight deflated gibibytes on eight
// threads, with the lowest free space its temporary folder came to (one room for all inflated copies).
#include "ChildFigures.h"
#include "DicomBuilder.h"
#include "HostileFiles.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

std::uint64_t FreeBytes(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// A sparse file whose Number of Frames claims 100 million one-byte frames.
std::string MakeFrameClaim(const TempFolder& folder) {
    constexpr std::uint32_t kFrames = 100000000;
    DicomBuilder b;
    b.Preamble().Meta("1.2.840.10008.1.2.1");
    b.Element(0x0028, 0x0002, "US", Le16(1));
    b.Text(0x0028, 0x0008, "IS", std::to_string(kFrames));
    b.Element(0x0028, 0x0010, "US", Le16(1));
    b.Element(0x0028, 0x0011, "US", Le16(1));
    b.Element(0x0028, 0x0100, "US", Le16(8));
    b.Raw(Concat({{0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0}, Le32(kFrames)}));
    const std::string written = folder.Write("claims.dcm", b.bytes());
    if (::truncate(written.c_str(), static_cast<off_t>(b.bytes().size() + kFrames)) != 0) return {};
    return written;
}

void Row(const char* what, const char* mode, const ChildFigures& f, const std::string& more = {}) {
    std::printf("%-26s %-10s %6d %10.2f %11.1f MiB %s\n", what, mode, f.exitCode, f.seconds,
                f.peakKiB / 1024.0, more.c_str());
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
            const ChildFigures f = MeasureChild(dump + (std::string(mode) == "header" ? "" : " --table") +
                                                " '" + file.path + "'");
            Row(file.name.c_str(), mode, f);
        }
    }

    const std::string claim = MakeFrameClaim(folder);
    Row("100 M frames claimed", "--frames", MeasureChild(dump + " --frames '" + claim + "'"));

    // Eight copies of the hole at the record limit, eight threads: the batch's one memory budget.
    const std::string holes = folder.path() + "/holes", out = folder.path() + "/out";
    std::filesystem::create_directories(holes);
    std::filesystem::create_directories(out);
    for (int i = 0; i < 8; ++i)
        std::filesystem::copy_file(files[0].path, holes + "/hole" + std::to_string(i) + ".dcm");
    Row("8 holes, batch", "8 threads",
        MeasureChild(dump + " -f '" + holes + "' -o '" + out + "' --threads 8"));
    std::filesystem::remove_all(holes);
    std::filesystem::remove_all(out);

    // Eight deflated gibibytes, eight threads: the lowest free space of the temporary folder during the run.
    const std::string deflated = folder.path() + "/deflated";
    std::filesystem::create_directories(deflated);
    std::filesystem::create_directories(out);
    for (int i = 0; i < 8; ++i)
        std::filesystem::copy_file(files[2].path, deflated + "/zeros" + std::to_string(i) + ".dcm");
    const char* tmp = std::getenv("TMPDIR");
    const std::string tmpFolder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    const std::uint64_t freeBefore = FreeBytes(tmpFolder);
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> lowest{freeBefore};
    std::thread watch([&] {
        while (running) {
            const std::uint64_t now = FreeBytes(tmpFolder);
            if (now < lowest) lowest = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const ChildFigures f = MeasureChild(dump + " -f '" + deflated + "' -o '" + out + "' --threads 8");
    running = false;
    watch.join();
    char more[160];
    std::snprintf(more, sizeof more, "temporary folder %s: %.0f MiB free before, at least %.0f MiB during",
                  tmpFolder.c_str(), freeBefore / 1048576.0, lowest / 1048576.0);
    Row("8 deflated GiB, batch", "8 threads", f, more);
    return 0;
}
