// The program entry of the viewer.
#include "CommandLine.h"
#include "CommandlineForm.h"
#include "HeaderSource.h"
#include "MessageBox.h"
#include "OrvaneForm.h"
#include "TemporaryFiles.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// A window can be shown when there is a display server, or when Qt is told to use a platform that needs
// none (offscreen, vnc, linuxfb and the like).
bool CanShowWindows() {
    if (EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY")) return true;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM").split(':').first().trimmed();
    return !platform.isEmpty() && platform != "xcb" && !platform.startsWith("wayland");
}

// Without a display only the help can be given, on the console.
int RunWithoutDisplay(int argc, char** argv) {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(QString::fromLocal8Bit(argv[i]).toStdU16String());
    if (ParseCommandLine(arguments).showHelp) {
        std::fputs(CommandLineHelpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    std::fputs(
        "Orvane needs a graphical display, and none was found (DISPLAY and WAYLAND_DISPLAY are not set).\n"
        "orvane-dump shows the header of a DICOM file without one.\n",
        stderr);
    return 1;
}

constexpr char kConsoleUsage[] =
    "Usage: Orvane [FILE | -fFOLDER [-oFOLDER] [-wWILDCARD] [-s] [-full] | -? | --help | --version]\n"
    "\n"
    "The DICOM header viewer. -? shows this help in a window; --help prints it here and --version the\n"
    "version, both without a display. orvane-dump does the viewer's work on the console.\n"
    "\n";

// --help and --version are answered on the console before anything else, with or without a display:
// the exit status, or -1 when neither was given.
int AnswerConsoleOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::fputs(kConsoleUsage, stdout);
            std::fputs(CommandLineHelpText().toLocal8Bit().constData(), stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("Orvane %s\n", ORVANE_VERSION);
            return 0;
        }
    }
    return -1;
}

QIcon ProgramIcon() {
    QIcon icon = QIcon::fromTheme("orvane");
    if (!icon.isNull()) return icon;
    QPixmap picture(64, 64);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x4e, 0x79));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(2, 2, 60, 60, 10, 10);
    painter.setBrush(Qt::white);
    for (int row = 0; row < 4; ++row)
        painter.drawRect(14 + (row % 2) * 8, 14 + row * 10, 36 - (row % 2) * 8, 5);
    painter.setBrush(QColor(0x8f, 0xd3, 0xf5));
    painter.drawRect(14, 54, 36, 3);
    return QIcon(picture);
}

std::vector<std::u16string> ProgramArguments() {
    std::vector<std::u16string> arguments;
    const QStringList all = QCoreApplication::arguments();
    for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(all[i].toStdU16String());
    return arguments;
}

} // namespace

int main(int argc, char** argv) {
    if (const int status = AnswerConsoleOption(argc, argv); status >= 0) return status;
    if (!CanShowWindows()) return RunWithoutDisplay(argc, argv);
    // Inflated copies of deflated files are removed also when the program is ended by a signal.
    InstallTemporaryFileCleanup();
    QApplication application(argc, argv);
    QApplication::setApplicationName("Orvane");
    QApplication::setApplicationVersion(ORVANE_VERSION);
    QApplication::setWindowIcon(ProgramIcon());
    try {
        TOrvaneForm form(MakeHeaderSource(), ProgramArguments());
        if (form.HelpRequested()) {
            form.MarkHelpShown();
            ShowCommandLineHelp(&form);
            return 0;
        }
        form.CreateFindForm();
        form.show();
        return QApplication::exec();
    } catch (const std::exception& error) {
        ShowMessage(nullptr, {"Orvane", QString::fromLocal8Bit(error.what()), MessageIcon::Critical,
                              MessageButtons::Ok});
        return 1;
    }
}
