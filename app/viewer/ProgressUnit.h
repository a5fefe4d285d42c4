// The progress window of the folder operations: a bar, two lines of text and one button that asks the
// running operation to stop. Each operation makes its own window, shows it without modality, polls
// Cancelled() between two files and destroys the window when done.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>

class QLabel;
class QProgressBar;
class QPushButton;

class TProgressUnit final : public QWidget {
  public:
    // `buttonCaption` is the operation's own name for stopping ("Stop searching", "Cancel").
    TProgressUnit(QWidget* owner, const QString& buttonCaption);

    QProgressBar* ProgressBar = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* CancelButton = nullptr;

    void CancelButtonClick() { cancelFlag = 1; }
    bool Cancelled() const { return cancelFlag != 0; }

    // The two text lines; a text wider than the window is shortened in the middle, so that both the start
    // of a path and the file's name stay in sight.
    void SetLine1(const QString& text) { SetLine(Label1, text); }
    void SetLine2(const QString& text) { SetLine(Label2, text); }
    // Shows the window in the middle of the screen.
    void ShowCentred();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    static void SetLine(QLabel* label, const QString& text);

    std::int32_t cancelFlag = 0;
};
