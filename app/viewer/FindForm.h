// The find window: a search text and two buttons that find the next or previous tree node holding it.
// Not modal; its position is kept between runs.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;
class QLabel;
class TOrvaneForm;

class TFindForm final : public QDialog {
  public:
    explicit TFindForm(TOrvaneForm* mainForm);
    ~TFindForm() override;

    QLineEdit* FindEdit = nullptr;
    QPushButton* FindPreviousButton = nullptr;
    QPushButton* FindNextButton = nullptr;
    QLabel* Label1 = nullptr;

    void FindEditChange();
    void FindNextButtonClick();
    void FindPreviousButtonClick();

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    TOrvaneForm* mainForm;
    bool centreOnShow = false; // no stored position: centre on the main window when first shown
};
