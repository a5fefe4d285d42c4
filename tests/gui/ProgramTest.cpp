// The program started where there is no display: help on the console, else a clear refusal. With a display,
// help asked for on the command line is all the program does.
#include "DicomBuilder.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct ProgramRun {
    int exitCode = -1;
    QString output;
    QString errors;
};

ProgramRun RunWithoutDisplay(const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(ORVANE_VIEWER_PATH, arguments);
    ProgramRun run;
    if (!process.waitForFinished(60000)) return run;
    run.exitCode = process.exitCode();
    run.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

TEST(ProgramWithoutDisplay, PrintsTheHelpWhenAskedFor) {
    for (const QString& help : {QString("-?"), QString("?")}) {
        const ProgramRun run = RunWithoutDisplay({help});
        EXPECT_EQ(run.exitCode, 0) << help.toStdString();
        EXPECT_TRUE(run.output.startsWith("  Command line options:\n")) << run.output.toStdString();
        EXPECT_TRUE(
            run.output.contains("\n-full           Full scan. Normal DICOM header scan stops when image "
                                "data is found\n"));
        EXPECT_TRUE(run.errors.isEmpty());
    }
}

// --help and --version print on stdout and end with 0, with or without a display, opening no window.
TEST(ProgramWithoutDisplay, HelpAndVersionPrintOnTheConsole) {
    const ProgramRun version = RunWithoutDisplay({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, "Orvane " ORVANE_VERSION_TEXT "\n");
    EXPECT_TRUE(version.errors.isEmpty());
    for (const QStringList& arguments : {QStringList{"--help"}, QStringList{"scan.dcm", "--help"}}) {
        const ProgramRun help = RunWithoutDisplay(arguments);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_TRUE(help.output.startsWith("Usage: Orvane ")) << help.output.toStdString();
        EXPECT_TRUE(help.output.contains("\n  Command line options:\n"));
        EXPECT_TRUE(help.errors.isEmpty()) << help.errors.toStdString();
    }
    // With a display (offscreen) as well: nothing but the text.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(ORVANE_VIEWER_PATH, {"--version"});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(QString::fromLocal8Bit(process.readAllStandardOutput()), "Orvane " ORVANE_VERSION_TEXT "\n");
}

TEST(ProgramWithoutDisplay, OtherwiseSaysADisplayIsNeeded) {
    for (const QStringList& arguments : {QStringList{}, QStringList{"scan.dcm"}, QStringList{"-h"}}) {
        const ProgramRun run = RunWithoutDisplay(arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.output.isEmpty());
        EXPECT_TRUE(run.errors.contains("display")) << run.errors.toStdString();
        EXPECT_TRUE(run.errors.contains("orvane-dump"));
    }
}

// The help window stays up for two minutes unless closed; meanwhile neither the file nor the folder named
// before the help option may be read, no header text file written and no setting changed.
TEST(ProgramWithHelp, DoesNothingElse) {
    TempFolder temp;
    DicomBuilder file;
    file.Preamble().Meta("1.2.840.10008.1.2.1").Text(0x0010, 0x0010, "PN", "Doe^John");
    const std::string dicom = temp.Write("in/a.dcm", file.bytes());
    const std::string in = temp.path() + "/in", out = temp.path() + "/out",
                      settings = temp.path() + "/config";
    const QStringList cases[] = {
        {"-f" + QString::fromStdString(in), "-o" + QString::fromStdString(out), "-?"},
        {QString::fromStdString(dicom), "-?"},
        {QString::fromStdString(dicom), "x?"},
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        for (const std::string& folder : {out, settings}) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(settings));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(ORVANE_VIEWER_PATH, arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
        // Long past the start timer's 100 ms: a batch of one file or a load would be done by now.
        EXPECT_FALSE(process.waitForFinished(2000)) << "the help window was not shown";
        process.kill();
        process.waitForFinished(10000);
        EXPECT_TRUE(std::filesystem::is_empty(out)) << "header text files were written";
        EXPECT_TRUE(QDir(QString::fromStdString(settings))
                        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                        .isEmpty())
            << "a setting was stored";
    }
}

} // namespace
