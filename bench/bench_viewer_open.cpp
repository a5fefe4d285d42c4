// Opening a file with a 200,000-element header in the viewer until its tree shows, against dcmdump printing
// the same header, in one run. Both are timed alike, as processes from their start until the header is
// shown or printed: the viewer is this program started again with --open FILE, which builds the window,
// loads the file, paints the tree and ends at once. Prints both times and their ratio (goal: at most 0.5),
// and, beside them, the viewer's load alone in an open window.
#include "ChildFigures.h"
#include "DicomBuilder.h"
#include "HeaderTreeModel.h"
#include "OrvaneForm.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The window opening a file until its tree is painted; prints the tree's node count and ends without
// tearing the window down, as the process timed from its start.
int OpenAndQuit(int argc, char** argv, const char* file) {
    QApplication application(argc, argv);
    TOrvaneForm form(MakeHeaderSource(), {u"-nobanner"});
    form.show();
    form.LoadDICOMFile(QString::fromUtf8(file));
    QApplication::processEvents(); // until the tree is painted
    std::printf("%d\n", form.TreeModel()->NodeCount());
    std::fflush(stdout);
    std::_Exit(0);
}

// The best wall time of a program over kRuns runs, from its start to its end.
double BestProcessSeconds(const std::vector<std::string>& arguments, bool& ok) {
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        const ChildFigures figures = MeasureProgram(arguments);
        ok = ok && figures.exitCode == 0;
        best = std::min(best, figures.seconds);
    }
    return best;
}
} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (argc == 3 && std::strcmp(argv[1], "--open") == 0) return OpenAndQuit(argc, argv, argv[2]);

    TempFolder folder;
    const std::string file = folder.Write("large.dcm", LargeHeader(200000));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const int nodes = std::atoi(RunCommand("'" + self + "' --open '" + file + "' 2>/dev/null").c_str());
    bool viewerOk = true;
    const double viewer = BestProcessSeconds({self, "--open", file}, viewerOk);

    // The load alone in a window already built (no start-up), for comparison.
    double load = 1e9;
    {
        QApplication application(argc, argv);
        for (int run = 0; run < 3; ++run) {
            TOrvaneForm form(MakeHeaderSource(), {u"-nobanner"});
            form.show();
            QApplication::processEvents();
            const auto start = Clock::now();
            form.LoadDICOMFile(QString::fromStdString(file));
            QApplication::processEvents();
            load = std::min(load, Seconds(start));
        }
    }

    std::printf("viewer process, start to %d tree nodes shown: %.1f ms%s\n", nodes, viewer * 1e3,
                viewerOk ? "" : " (failed)");
    std::printf("  (the load alone in a window already open: %.1f ms)\n", load * 1e3);
    if (RunCommand("command -v dcmdump").empty()) return 0;
    bool dcmdumpOk = true;
    const double dcmdump = BestProcessSeconds({"dcmdump", file}, dcmdumpOk);
    std::printf("dcmdump process, start to the header printed: %.1f ms%s\n", dcmdump * 1e3,
                dcmdumpOk ? "" : " (failed)");
    std::printf("ratio viewer / dcmdump, both from their start: %.2f (goal <= 0.50)\n", viewer / dcmdump);
    return 0;
}
