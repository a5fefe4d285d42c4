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

    // The bar's position and the two text lines take effect at the next Refresh, so that an operation can
    // set them for every file and pay for showing them only when the window is painted. A text wider than the
    // window is shortened in the middle, so that both the start of a path and the file's name stay in sight.
    void SetPosition(int position) { pendingPosition = position; }
    void SetLine1(const QString& text) { SetPending(0, text); }
    void SetLine2(const QString& text) { SetPending(1, text); }
    void Refresh();
    // Shows the window in the middle of the screen.
    void ShowCentred();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void SetPending(int line, const QString& text);

    std::int32_t cancelFlag = 0;
    int pendingPosition = 0;
    QString pendingLines[2];
    bool linesChanged[2] = {false, false};
};
