// The help window that lists the command-line options.
#pragma once

#include <QDialog>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TCommandline final : public QDialog {
  public:
    explicit TCommandline(QWidget* owner);

    QLineEdit* TitleEdit = nullptr;
    QPlainTextEdit* Memo = nullptr;
    QPushButton* CloseButton = nullptr;
};

// The help text as one text, a line break after every line.
QString CommandLineHelpText();

// Shows the help window until it is closed, or for two minutes at most.
void ShowCommandLineHelp(QWidget* owner);
