// The extraction window: the (group, element) pairs to extract from every DICOM file of a folder, each with
// an optional text its value must differ from. Shown by the main window's extraction, which waits until
// EXTRACT hides it (once a pair is listed), or Escape or the close button cancel it; the pairs stay listed
// for the next extraction until "Clear all".
#pragma once

#include "Extraction.h"

#include <QWidget>

#include <string_view>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QToolButton;

class TExtractForm final : public QWidget {
  public:
    explicit TExtractForm(QWidget* mainForm);

    QListWidget* GroupMemo = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* GroupEdit = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* ElementEdit = nullptr;
    QPushButton* AddButton = nullptr;
    QCheckBox* DifferentCheckBox = nullptr;
    QLineEdit* DifferentEdit = nullptr;
    QToolButton* SpeedButton2 = nullptr;
    QPushButton* ExtractButton = nullptr;

    // The requests, in the order added.
    ExtractRequests Requests;

    // Clears the edits, unticks the box and shows the window in front of the main window.
    void PrepareForExtraction();
    void AddButtonClick();
    // The key rule of the group and element edits: hexadecimal digits and backspace pass, Enter adds the pair
    // (and passes); any other key that types something is swallowed. True when the key is swallowed.
    bool GroupEditKeyPress(QKeyEvent* event);
    void SpeedButton2Click();
    void ExtractButtonClick();
    // Hides the window with the extraction cancelled (Escape, the close button).
    void Cancel();
    // True when the window was last hidden by Cancel, not by EXTRACT.
    bool Cancelled() const { return cancelled; }
    static std::uint32_t HexToInt(std::string_view text) { return ::HexToInt(text); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QWidget* mainForm;
    bool cancelled = false;
};
