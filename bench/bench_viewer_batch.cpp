// The viewer's batch folder scan over 2,000 generated files (in 20 sub-folders), against orvane-dump's batch
// over the same folder. Each runs as a child process; prints the wall time and the peak memory (maximum
// resident set) of each, and checks that both wrote the same header text files.
#include "DicomBuilder.h"
#include "MessageBox.h"
#include "OrvaneForm.h"

#include <QApplication>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// posix_spawn hands this environment to each child unchanged, so the viewer child and the dump
// tool both run with the parent's variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 20 sub-folders of 100 files each give the 2,000 files; main also requires the viewer's batch to
// report exactly Folders * FilesPerFolder names.
constexpr int Folders = 20;
constexpr int FilesPerFolder = 100;
// Each pair of children runs this many times; the fastest wall time of each program is the one
// reported.
constexpr int Runs = 3;

// A CT-like file: meta group, some 60 elements with a sequence, and 80 KiB of pixel data, so that each file
// is larger than the parser's read window.
Bytes GeneratedFile(int number) {
    // The number's text goes into the instance UIDs, patient name, ID and position, so every
    // generated file differs from the others.
    const std::string id = std::to_string(number);
    DicomBuilder d;
    d.Preamble().Meta("1.2.840.10008.1.2.1", "1.2.826.0.1.3680043.2.1143." + id, "1.2.840.10008.5.1.4.1.1.2");
    d.Text(0x0008, 0x0005, "CS", "ISO_IR 100")
        .Text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL")
        .Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2")
        .Text(0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.2.1143." + id)
        .Text(0x0008, 0x0020, "DA", "20240131")
        .Text(0x0008, 0x0030, "TM", "101500.123")
        .Text(0x0008, 0x0060, "CS", "CT")
        .Text(0x0008, 0x0070, "LO", "Tessaly Imaging")
        .Text(0x0008, 0x1030, "LO", "Chest without contrast")
        .BeginSequence(0x0008, 0x1140)
        .BeginItem()
        .Text(0x0008, 0x1150, "UI", "1.2.840.10008.5.1.4.1.1.2")
        .Text(0x0008, 0x1155, "UI", "1.2.826.0.1.3680043.2.1143.9" + id)
        .EndItem()
        .EndSequence()
        .Text(0x0010, 0x0010, "PN", "Patient^" + id)
        .Text(0x0010, 0x0020, "LO", "ID" + id)
        .Text(0x0010, 0x0030, "DA", "19600101")
        .Text(0x0010, 0x0040, "CS", "O");
    // Forty private LO elements, 0x1000 up to but not including 0x1028, raise the element count
    // without changing the file's kind.
    for (std::uint16_t element = 0x1000; element < 0x1028; ++element)
        d.Text(0x0019, element, "LO", "private value " + std::to_string(element));
    // The pixel data is 160 × 256 × 2 = 81,920 bytes, and each byte is the file number cut to 8
    // bits, so file 300 is filled with 44.
    d.Text(0x0018, 0x0050, "DS", "1.25")
        .Text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.2.1143.1")
        .Text(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.2.1143.2")
        .Text(0x0020, 0x0013, "IS", id)
        .Text(0x0020, 0x0032, "DS", "-125\\-125\\" + id)
        .Element(0x0028, 0x0010, "US", d.U16(160))
        .Element(0x0028, 0x0011, "US", d.U16(256))
        .Element(0x0028, 0x0100, "US", d.U16(16))
        .Element(0x7FE0, 0x0010, "OW", Bytes(160 * 256 * 2, std::uint8_t(number)));
    return d.bytes();
}

// status stays -1 when the child could not be spawned or waited for, or when it ended by a signal.
// output holds whatever the child wrote to its standard output file.
struct ChildResult {
    double seconds = 0;
    long maxResidentKiB = 0;
    int status = -1;
    std::string output;
};

// Runs arguments[0] with the arguments, its standard output into outputFile; wall time and peak memory.
ChildResult RunChild(const std::vector<std::string>& arguments, const std::string& outputFile) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to the file. The file is truncated, so each run's output replaces
    // the previous one. Standard error stays with the parent, so message-box lines from the viewer
    // child still show.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildResult result;
    // The clock starts before the spawn, so the wall time includes the child's start-up as well as
    // its work.
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        // wait4 both reaps the child and fills in its resource use. On Linux, ru_maxrss is the
        // peak resident set in kibibytes, which is what maxResidentKiB holds.
        if (wait4(pid, &status, 0, &usage) == pid) {
            result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            result.maxResidentKiB = usage.ru_maxrss;
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    // The output file is read even when the spawn failed, so output can be empty. main treats an
    // output without the file count as a failure.
    std::ifstream in(outputFile);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Number of files in a, and whether b holds the same names with the same bytes.
bool SameFiles(const std::string& a, const std::string& b, int& count) {
    // Each entry of a must have a same-named twin in b with equal bytes. b must also hold as many
    // entries as a, so extra files in b make the result false as well.
    count = 0;
    bool same = true;
    for (const auto& entry : fs::directory_iterator(a)) {
        ++count;
        const fs::path twin = fs::path(b) / entry.path().filename();
        same = same && fs::exists(twin) && ReadAll(entry.path()) == ReadAll(twin);
    }
    int others = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(b)) ++others;
    return same && others == count;
}

// The child: the viewer's window, offscreen, running the batch of its command line; prints the batch's own
// time in milliseconds.
int RunViewerBatch(const char* folder, const char* output) {
    // The offscreen platform lets the window be built and shown without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "bench_viewer_batch";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    // Each message box the batch raises is printed to standard error and answered Ok at once, so
    // the batch never waits on a dialog.
    SetMessageHandler([](const MessageRequest& request) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(request.caption), qPrintable(request.text));
        return MessageAnswer::Ok;
    });
    // The same -f, -o and -s arguments that main gives the dump tool, so both batches walk the
    // same input and write to comparable folders.
    TOrvaneForm form(MakeHeaderSource(), {u"-nobanner", QString("-f%1").arg(folder).toStdU16String(),
                                          QString("-o%1").arg(output).toStdU16String(), u"-s"});
    form.show();
    // Pending events from showing the window are handled before the clock starts, so window set-up
    // is not counted in the batch's own time.
    QApplication::processEvents();
    const auto start = Clock::now();
    // The batch runs inside this call, so the time printed covers this call alone.
    form.StartTimerTimer();
    // The line has the form "milliseconds count", for example "1234.5 2000". main reads the time
    // with atof and the count from after the first space.
    std::printf("%.1f %zu\n", std::chrono::duration<double>(Clock::now() - start).count() * 1e3,
                form.BatchFileNames().size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Started again by itself with --viewer-batch FOLDER OUTPUT, this program becomes the viewer
    // child and never builds the files.
    if (argc == 4 && std::string(argv[1]) == "--viewer-batch") return RunViewerBatch(argv[2], argv[3]);

    TempFolder temp;
    const std::string in = temp.path() + "/in";
    std::uintmax_t bytes = 0;
    for (int folder = 0; folder < Folders; ++folder)
        for (int file = 0; file < FilesPerFolder; ++file) {
            // Files are numbered 0 to 1999 across folders; folder 3, file 7 gives 307 and the name
            // in/series03/IM00307.dcm.
            const int number = folder * FilesPerFolder + file;
            const Bytes content = GeneratedFile(number);
            bytes += content.size();
            char name[64];
            std::snprintf(name, sizeof name, "in/series%02d/IM%05d.dcm", folder, number);
            temp.Write(name, content);
        }
    std::printf("%d generated files in %d sub-folders, %.1f MB\n", Folders * FilesPerFolder, Folders,
                bytes / 1e6);

    // This binary's own path, so that it can spawn itself as the viewer child.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The viewer's own memory without files: the same batch over an empty folder.
    fs::create_directories(temp.path() + "/empty");
    fs::create_directories(temp.path() + "/none");
    // A viewer batch over an empty folder gives the memory baseline. The per-file figure later
    // subtracts it.
    const ChildResult idle = RunChild({self, "--viewer-batch", temp.path() + "/empty", temp.path() + "/none"},
                                      temp.path() + "/idle.out");
    const std::string viewerOut = temp.path() + "/viewer", dumpOut = temp.path() + "/dump";
    ChildResult bestViewer, bestDump;
    // A starting time of 1e9 seconds makes the first run always replace the best.
    bestViewer.seconds = bestDump.seconds = 1e9;
    double viewerBatchMs = 1e9;
    for (int run = 0; run < Runs; ++run) {
        // Both output folders are emptied before each run, so the final comparison sees only the
        // last run's files.
        for (const std::string& folder : {viewerOut, dumpOut}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        const ChildResult viewer =
            RunChild({self, "--viewer-batch", in, viewerOut}, temp.path() + "/viewer.out");
        const ChildResult dump =
            RunChild({ORVANE_DUMP_PATH, "-f" + in, "-o" + dumpOut, "-s"}, temp.path() + "/dump.out");
        // A run counts as failed if either child exits non-zero or if the viewer reports a file
        // count other than 2,000. The whole benchmark then stops with status 1.
        if (viewer.status != 0 || dump.status != 0 ||
            std::atoi(viewer.output.substr(viewer.output.find(' ') + 1).c_str()) !=
                Folders * FilesPerFolder) {
            std::printf("a batch failed (viewer status %d, orvane-dump status %d)\n", viewer.status,
                        dump.status);
            return 1;
        }
        // atof reads the leading milliseconds of the viewer's line and stops at the space.
        viewerBatchMs = std::min(viewerBatchMs, std::atof(viewer.output.c_str()));
        if (viewer.seconds < bestViewer.seconds) bestViewer = viewer;
        if (dump.seconds < bestDump.seconds) bestDump = dump;
        bestViewer.maxResidentKiB = std::max(bestViewer.maxResidentKiB, viewer.maxResidentKiB);
        bestDump.maxResidentKiB = std::max(bestDump.maxResidentKiB, dump.maxResidentKiB);
    }
    int written = 0;
    const bool same = SameFiles(viewerOut, dumpOut, written);

    std::printf("best of %d runs; peak memory is the largest maximum resident set of the runs\n", Runs);
    std::printf("viewer batch (whole process)  %8.1f ms  %8.1f MB peak  (the batch itself: %.1f ms)\n",
                bestViewer.seconds * 1e3, bestViewer.maxResidentKiB / 1024.0, viewerBatchMs);
    std::printf("orvane-dump batch             %8.1f ms  %8.1f MB peak\n", bestDump.seconds * 1e3,
                bestDump.maxResidentKiB / 1024.0);
    std::printf("viewer over an empty folder            %8.1f MB peak\n", idle.maxResidentKiB / 1024.0);
    // The extra peak over the idle run, in KiB, times 1.024 gives kilobytes, divided by 2,000
    // files. For example, 12,000 KiB over idle gives 12,288 KB, about 6.1 KB per file.
    std::printf("time viewer / orvane-dump: %.2f; memory the viewer holds per file found: about %.1f KB "
                "(its read window of 64 KiB released)\n",
                bestViewer.seconds / bestDump.seconds,
                double(bestViewer.maxResidentKiB - idle.maxResidentKiB) * 1.024 / (Folders * FilesPerFolder));
    std::printf("%d header text files each, %s\n", written,
                same ? "byte-identical" : "DIFFERENT between the viewer and orvane-dump");
    // The exit status is 1 when the two programs' header files differ, so a script can catch a
    // mismatch.
    return same ? 0 : 1;
}
