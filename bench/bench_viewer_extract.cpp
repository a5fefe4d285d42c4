// The viewer's element extraction (the window's run, its dialogs answered by a timer) over 2,000 and 20,000
// generated files, each run as a child process: wall time and peak memory, and whether the extraction file
// is byte for byte orvane-dump --extract's.
#include "ChildFigures.h"
#include "DicomBuilder.h"
#include "ExtractBenchFiles.h"
#include "ExtractForm.h"
#include "MessageBox.h"
#include "OrvaneForm.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The child: the main window, offscreen, extracting three pairs from folder into output; exit 0 when the
// file was written.
int RunViewerExtraction(const QString& folder, const QString& output) {
    // The offscreen platform lets the child build and show its windows without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "bench_viewer_extract";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    // Every message box is answered Ok at once, so no confirmation stops the extraction.
    SetMessageHandler([](const MessageRequest&) { return MessageAnswer::Ok; });
    TOrvaneForm form(MakeHeaderSource(), {u"-nobanner"});
    form.show();
    // A zero-interval timer plays the user. It fires each time the event loop turns, including
    // inside the modal dialogs that ExtractFromFolder opens.
    QTimer user;
    user.setInterval(0);
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            // The property marks a dialog as already handled, so later ticks do not select a file
            // and accept it a second time.
            if (dialog->property("answered").toBool()) return;
            dialog->setProperty("answered", true);
            // A folder-mode dialog is given the input folder; any other file dialog is given the
            // output file.
            dialog->selectFile(dialog->fileMode() == QFileDialog::Directory ? folder : output);
            // The dialog is accepted on a later turn of the event loop, after this tick has
            // returned.
            QTimer::singleShot(0, dialog, [dialog] { static_cast<QDialog*>(dialog)->accept(); });
            return;
        }
        TExtractForm* extract = form.ExtractForm();
        // Nothing is done until the extraction form exists and is visible.
        if (!extract || !extract->isVisible()) return;
        // These three group/element pairs match the dump tool's three --extract arguments in main,
        // so the two extraction files can be compared byte for byte.
        for (const auto& [group, element] : {std::pair{"8", "1010"}, {"8", "103e"}, {"8", "1150"}}) {
            extract->GroupEdit->setText(group);
            extract->ElementEdit->setText(element);
            extract->AddButtonClick();
        }
        extract->ExtractButtonClick();
    });
    user.start();
    // The child exits 0 only when ExtractFromFolder returns true.
    return form.ExtractFromFolder() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--viewer-extract")
        return RunViewerExtraction(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

    TempFolder temp;
    // Two sizes, ten times apart, show whether the viewer's peak memory grows with the number of
    // files.
    const int counts[] = {2000, 20000};
    std::printf("making %d and %d files...\n", counts[0], counts[1]);
    for (const int count : counts) MakeFolder(temp, "in" + std::to_string(count), count);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::printf("%-8s %-12s %6s %10s %10s %14s %8s\n", "files", "program", "exit", "seconds", "files/s",
                "peak memory", "same");
    long peaks[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(counts[i]);
        const std::string folder = temp.path() + "/in" + n;
        const std::string window = temp.path() + "/window" + n + ".txt";
        const std::string dumped = temp.path() + "/dump" + n + ".txt";
        // Paths are wrapped in single quotes because MeasureChild takes a whole command line as
        // one string.
        const ChildFigures viewer =
            MeasureChild("'" + self + "' --viewer-extract '" + folder + "' '" + window + "'");
        const ChildFigures dump = MeasureChild(std::string(ORVANE_DUMP_PATH) +
                                               " --extract 8,1010 --extract 8,103e --extract 8,1150 --out '" +
                                               dumped + "' '" + folder + "'");
        peaks[i] = viewer.peakKiB;
        // Both files must also be non-empty, so that two failed runs writing nothing are not
        // reported as the same.
        const bool same = ReadAll(window) == ReadAll(dumped) && !ReadAll(window).empty();
        for (const auto& [program, f] : {std::pair{"Orvane", viewer}, {"orvane-dump", dump}})
            std::printf("%-8d %-12s %6d %10.2f %10.0f %11.1f MiB %8s\n", counts[i], program, f.exitCode,
                        f.seconds, counts[i] / f.seconds, f.peakKiB / 1024.0, same ? "yes" : "NO");
    }
    // Growth of the viewer's peak from 2,000 to 20,000 files, in percent: 100 MiB then 110 MiB
    // prints +10.0 %.
    std::printf("Orvane's peak memory, 20,000 files against 2,000: %+.1f %%\n",
                100.0 * (peaks[1] - peaks[0]) / peaks[0]);
    return 0;
}
