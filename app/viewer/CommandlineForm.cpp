/*
 * Builds and shows a frameless, fixed-size help dialog. CommandLineHelpText joins the help lines
 * into one text. The constructor lays out a read-only title, that text in a fixed-width view that
 * does not wrap, and a Close button. ShowCommandLineHelp runs the dialog modally and accepts it
 * itself after LongestWaitMs.
 */
#include "CommandlineForm.h"

#include "CommandLine.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int ClientWidth = 982;
constexpr int ClientHeight = 544;
// 120000 ms is two minutes, the longest the help stays open without a click.
constexpr int LongestWaitMs = 120000;

} // namespace

QString CommandLineHelpText() {
    QString text;
    // Every line, the last one too, gets a trailing newline; an empty list gives an empty text.
    for (const std::u16string& line : CommandLineHelpLines()) text += QString::fromStdU16String(line) + u'\n';
    return text;
}

TCommandline::TCommandline(QWidget* owner) : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint) {
    setWindowTitle("Commandline");
    setFixedSize(ClientWidth, ClientHeight);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);

    TitleEdit = new QLineEdit(QString::fromStdU16String(CommandLineHelpTitle), this);
    TitleEdit->setReadOnly(true);
    TitleEdit->setFocusPolicy(Qt::NoFocus);
    TitleEdit->setFont(fixed);

    Memo = new QPlainTextEdit(this);
    Memo->setReadOnly(true);
    Memo->setFocusPolicy(Qt::NoFocus);
    Memo->setFont(fixed);
    Memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo->setPlainText(CommandLineHelpText());

    CloseButton = new QPushButton("Close", this);
    // As the default button, it takes Enter; the title and text take no focus.
    CloseButton->setDefault(true);
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(CloseButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(TitleEdit);
    layout->addWidget(Memo, 1);
    layout->addLayout(buttons);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres the window on the free area of the primary screen; with no primary screen, it
        // stays where Qt places it.
        move(area.center() - QPoint(ClientWidth / 2, ClientHeight / 2));
    }
}

void ShowCommandLineHelp(QWidget* owner) {
    TCommandline help(owner);
    // The dialog is the timer's context object: if Close ends exec first, the dialog is destroyed
    // on return and the pending call is dropped with it.
    QTimer::singleShot(LongestWaitMs, &help, &QDialog::accept);
    help.exec();
}
