/*
 * Implements the non-modal find window. The constructor lays out the search edit and two buttons,
 * enables the buttons only while the edit holds text, and restores the position stored under "Find
 * Left" and "Find Top". Either button, or Enter in the edit, passes the text and a direction to
 * the main window's FindNodeText. The destructor stores the window position for the next run.
 */
#include "FindForm.h"

#include "OrvaneForm.h"
#include "Settings.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <climits>

namespace {

constexpr int ClientWidth = 374;
constexpr int ClientHeight = 88;
// Read as the default value, it tells that no position was stored.
constexpr int NoPosition = INT_MIN;

} // namespace

TFindForm::TFindForm(TOrvaneForm* main) : QDialog(main), mainForm(main) {
    setWindowTitle("Find text");
    setModal(false);
    setFixedSize(ClientWidth, ClientHeight);

    Label1 = new QLabel("Text:", this);
    FindEdit = new QLineEdit(this);
    FindPreviousButton = new QPushButton("Find previous", this);
    FindNextButton = new QPushButton("Find next", this);
    for (QPushButton* button : {FindPreviousButton, FindNextButton}) {
        button->setAutoDefault(false);
        // Neither button is default or auto-default, so Enter in the edit is left to the event
        // filter.
        button->setDefault(false);
    }
    auto* layout = new QGridLayout(this);
    layout->addWidget(Label1, 0, 0);
    layout->addWidget(FindEdit, 0, 1, 1, 2);
    layout->addWidget(FindPreviousButton, 1, 1);
    layout->addWidget(FindNextButton, 1, 2);
    Label1->setBuddy(FindEdit);
    layout->setColumnStretch(1, 1);
    layout->setColumnStretch(2, 1);

    connect(FindEdit, &QLineEdit::textChanged, this, [this] { FindEditChange(); });
    connect(FindNextButton, &QPushButton::clicked, this, [this] { FindNextButtonClick(); });
    connect(FindPreviousButton, &QPushButton::clicked, this, [this] { FindPreviousButtonClick(); });
    FindEdit->installEventFilter(this);
    // Called once so that both buttons start disabled for the empty edit.
    FindEditChange();

    const int left = ReadRegInteger("Find Left", NoPosition);
    const int top = ReadRegInteger("Find Top", NoPosition);
    // Both coordinates must be stored; if either is missing, the window is centred when first
    // shown.
    if (left == NoPosition || top == NoPosition)
        centreOnShow = true;
    else
        move(left, top);
}

TFindForm::~TFindForm() {
    if (centreOnShow) return; // never shown: nothing to remember
    // x() and y() give the frame position, which the constructor's move restores on the next run.
    WriteRegInteger("Find Left", x());
    WriteRegInteger("Find Top", y());
}

void TFindForm::showEvent(QShowEvent* event) {
    if (centreOnShow && mainForm) {
        // The main window has its place on the screen only once it is shown.
        centreOnShow = false;
        const QRect main = mainForm->frameGeometry();
        // For example, a main window at left 100 and 800 wide with this frame 390 wide gives left
        // 100 + 205 = 305.
        move(main.left() + (main.width() - frameGeometry().width()) / 2,
             main.top() + (main.height() - frameGeometry().height()) / 2);
    }
    QDialog::showEvent(event);
}

void TFindForm::FindEditChange() {
    // Both buttons follow whether the edit holds any text.
    const bool enabled = !FindEdit->text().isEmpty();
    FindNextButton->setEnabled(enabled);
    FindPreviousButton->setEnabled(enabled);
}

void TFindForm::FindNextButtonClick() {
    // True searches forward and false searches backward.
    if (mainForm) mainForm->FindNodeText(FindEdit->text(), true);
}

void TFindForm::FindPreviousButtonClick() {
    if (mainForm) mainForm->FindNodeText(FindEdit->text(), false);
}

bool TFindForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == FindEdit && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Enter searches forward only when there is text, and is swallowed either way, so it
            // goes no further than the filter.
            if (FindNextButton->isEnabled()) FindNextButtonClick();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
