// The element extraction (orvane-dump --extract) over 2,000 and 20,000 generated files, every one of which
// holds the requested elements: time and peak memory of each run, in a child of its own. The extraction
// file is written as the files are read, so the peak should not grow with the number of files.
#include "DicomBuilder.h"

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

// A CT image header of some 40 elements with a referenced series sequence, and a small pixel data element.
Bytes ImageFile(int number) {
    const std::string n = std::to_string(number);
    DicomBuilder file;
    file.Preamble()
        .Meta("1.2.840.10008.1.2.1", "1.2.826.0.1.3680043.2.1143." + n)
        .Text(0x0008, 0x0005, "CS", "ISO_IR 100")
        .Text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL")
        .Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2")
        .Text(0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.2.1143." + n)
        .Text(0x0008, 0x0020, "DA", "20260101")
        .Text(0x0008, 0x0030, "TM", "101010")
        .Text(0x0008, 0x0060, "CS", "CT")
        .Text(0x0008, 0x0070, "LO", "Vendor")
        .Text(0x0008, 0x0080, "LO", "Hospital of the benchmark")
        .Text(0x0008, 0x1010, "SH", number % 97 == 0 ? "CT_OTHER" : "CT_MAIN")
        .Text(0x0008, 0x103E, "LO", "Series " + std::to_string(number / 100))
        .BeginSequence(0x0008, 0x1115)
        .BeginItem()
        .Text(0x0008, 0x1150, "UI", "1.2.840.10008.5.1.4.1.1.2")
        .Text(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.2.1143.9." + std::to_string(number / 100))
        .EndItem()
        .EndSequence()
        .Text(0x0010, 0x0010, "PN", "Bench^Patient" + std::to_string(number / 1000))
        .Text(0x0010, 0x0020, "LO", "ID" + std::to_string(number / 1000))
        .Text(0x0018, 0x0050, "DS", "1.25")
        .Text(0x0018, 0x0060, "DS", "120")
        .Text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.2.1143.7")
        .Text(0x0020, 0x0013, "IS", n)
        .Text(0x0020, 0x0032, "DS", "-125\\-125\\" + n)
        .Text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0")
        .Element(0x0028, 0x0002, "US", file.U16(1))
        .Text(0x0028, 0x0004, "CS", "MONOCHROME2")
        .Element(0x0028, 0x0010, "US", file.U16(16))
        .Element(0x0028, 0x0011, "US", file.U16(16))
        .Element(0x0028, 0x0100, "US", file.U16(16))
        .Element(0x0028, 0x0101, "US", file.U16(12))
        .Element(0x7FE0, 0x0010, "OW", Bytes(512, 0x11));
    return file.bytes();
}

void MakeFolder(const TempFolder& temp, const std::string& name, int count) {
    for (int i = 0; i < count; ++i)
        temp.Write(name + "/s" + std::to_string(i / 200) + "/IM" + std::to_string(i), ImageFile(i));
}

} // namespace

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
        const Figures f = Measure(dump + " --extract 8,1010 --extract 8,103e --extract 8,1150 --out '" + out +
                                  "' '" + folder + "'");
        peaks[i] = f.peakKiB;
        std::printf("%-8d %6d %10.2f %10.0f %11.1f MiB %11.1f MiB\n", counts[i], f.exitCode, f.seconds,
                    counts[i] / f.seconds, f.peakKiB / 1024.0, ReadAll(out).size() / 1048576.0);
    }
    std::printf("peak memory, 20,000 files against 2,000: %+.1f %%\n",
                100.0 * (peaks[1] - peaks[0]) / peaks[0]);
    return 0;
}
