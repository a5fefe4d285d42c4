// The program started where there is no display: help on the console, else a clear refusal.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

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

TEST(ProgramWithoutDisplay, OtherwiseSaysADisplayIsNeeded) {
    for (const QStringList& arguments : {QStringList{}, QStringList{"scan.dcm"}, QStringList{"-h"}}) {
        const ProgramRun run = RunWithoutDisplay(arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.output.isEmpty());
        EXPECT_TRUE(run.errors.contains("display")) << run.errors.toStdString();
        EXPECT_TRUE(run.errors.contains("orvane-dump"));
    }
}

} // namespace
