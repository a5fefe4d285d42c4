// Opening a file with a 200,000-element header in the viewer until its tree shows, against dcmdump printing
// the same header, in one run. Prints both times and their ratio (goal: at most 0.5).
#include "DicomBuilder.h"
#include "HeaderTreeModel.h"
#include "OrvaneForm.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    TempFolder folder;
    const std::string file = folder.Write("large.dcm", LargeHeader(200000));

    double viewer = 1e9;
    int nodes = 0;
    for (int run = 0; run < 3; ++run) {
        TOrvaneForm form(MakeHeaderSource(), {u"-nobanner"});
        form.show();
        QApplication::processEvents();
        const auto start = Clock::now();
        form.LoadDICOMFile(QString::fromStdString(file));
        QApplication::processEvents(); // until the tree is painted
        viewer = std::min(viewer, Seconds(start));
        nodes = form.TreeModel()->NodeCount();
    }
    double dcmdump = 1e9;
    const bool haveDcmdump = !RunCommand("command -v dcmdump").empty();
    for (int run = 0; haveDcmdump && run < 3; ++run) {
        const auto start = Clock::now();
        RunCommand("dcmdump '" + file + "' > /dev/null");
        dcmdump = std::min(dcmdump, Seconds(start));
    }
    std::printf("viewer: %d tree nodes shown in %.1f ms\n", nodes, viewer * 1e3);
    if (haveDcmdump)
        std::printf(
            "dcmdump printing the same header: %.1f ms\nratio viewer / dcmdump: %.2f (goal <= 0.50)\n",
            dcmdump * 1e3, viewer / dcmdump);
    return 0;
}
