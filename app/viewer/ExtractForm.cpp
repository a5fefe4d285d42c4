/*
 * Implements the extraction window. The constructor builds a grid with the list of added pairs,
 * hexadecimal edits for group and element, an optional difference text, and Add, Clear all and
 * EXTRACT buttons. AddButtonClick turns the edits into an ExtractRequest and appends it to
 * Requests and to the list. The event filter sends both edits' key presses through
 * GroupEditKeyPress. PrepareForExtraction resets the inputs and shows the window; EXTRACT hides
 * it, while Escape and the close button go through Cancel, which sets the flag Cancelled reports.
 */
#include "ExtractForm.h"

#include "MessageBox.h"
#include "TextFunctions.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>

namespace {

constexpr int ClientWidth = 656;
constexpr int ClientHeight = 192;
constexpr int FontPixels = 13;
// Four hex digits reach FFFF, the largest 16-bit value.
constexpr int MaxHexDigits = 4;

bool IsHexDigit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// An edit's text as the 8-bit text of the system code page.
std::string EightBit(const QLineEdit* edit) {
    return NarrowText(edit->text().toStdU16String());
}

} // namespace

TExtractForm::TExtractForm(QWidget* main)
    : QWidget(main, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                        Qt::WindowStaysOnTopHint),
      mainForm(main) {
    setWindowTitle("Add groups and elements to extract from the DICOM headers");
    setFixedSize(ClientWidth, ClientHeight);
    QFont text = font();
    text.setPixelSize(FontPixels);
    setFont(text);

    GroupMemo = new QListWidget(this);
    GroupMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    GroupMemo->setSelectionMode(QAbstractItemView::NoSelection);
    GroupMemo->setFocusPolicy(Qt::NoFocus);
    Label1 = new QLabel("Group:", this);
    GroupEdit = new QLineEdit(this);
    Label2 = new QLabel("Element:", this);
    ElementEdit = new QLineEdit(this);
    AddButton = new QPushButton("Add", this);
    DifferentCheckBox = new QCheckBox("Only if different from this text:", this);
    DifferentEdit = new QLineEdit(this);
    SpeedButton2 = new QToolButton(this);
    SpeedButton2->setText("Clear all");
    SpeedButton2->setAutoRaise(true);
    ExtractButton = new QPushButton("EXTRACT", this);
    // The difference box and its text are reached by the mouse, not by Tab.
    DifferentCheckBox->setFocusPolicy(Qt::ClickFocus);
    DifferentEdit->setFocusPolicy(Qt::ClickFocus);
    // Neither button is auto-default, so Enter in an edit does not also click Add or EXTRACT; the
    // edits' filter handles Enter itself.
    for (QPushButton* button : {AddButton, ExtractButton}) button->setAutoDefault(false);
    // A group and an element are 16-bit numbers.
    for (QLineEdit* edit : {GroupEdit, ElementEdit}) edit->setMaxLength(MaxHexDigits);
    Label1->setBuddy(GroupEdit);
    Label2->setBuddy(ElementEdit);

    auto* layout = new QGridLayout(this);
    // The list fills column 0 down all four rows; Add spans the group and element rows and, with
    // the expanding size policy set below, grows to their height.
    layout->addWidget(GroupMemo, 0, 0, 4, 1);
    layout->addWidget(Label1, 0, 1);
    layout->addWidget(GroupEdit, 0, 2);
    layout->addWidget(Label2, 1, 1);
    layout->addWidget(ElementEdit, 1, 2);
    layout->addWidget(AddButton, 0, 3, 2, 1);
    layout->addWidget(DifferentCheckBox, 2, 1, 1, 2);
    layout->addWidget(DifferentEdit, 2, 3, 1, 2);
    layout->addWidget(SpeedButton2, 3, 1);
    layout->addWidget(ExtractButton, 3, 3, 1, 2);
    layout->setColumnStretch(0, 2);
    layout->setColumnStretch(2, 1);
    AddButton->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // Tab runs group, element, Add, EXTRACT; the difference widgets take click focus only and are
    // left out.
    setTabOrder(GroupEdit, ElementEdit);
    setTabOrder(ElementEdit, AddButton);
    setTabOrder(AddButton, ExtractButton);

    connect(AddButton, &QPushButton::clicked, this, [this] { AddButtonClick(); });
    connect(SpeedButton2, &QToolButton::clicked, this, [this] { SpeedButton2Click(); });
    connect(ExtractButton, &QPushButton::clicked, this, [this] { ExtractButtonClick(); });
    // Both edits share one filter, so keys typed in either one follow the same rule.
    GroupEdit->installEventFilter(this);
    ElementEdit->installEventFilter(this);
}

void TExtractForm::PrepareForExtraction() {
    // Reset on every run, so a Cancel in an earlier run does not make this run look cancelled.
    cancelled = false;
    GroupEdit->clear();
    ElementEdit->clear();
    DifferentEdit->clear();
    DifferentCheckBox->setChecked(false);
    show();
    raise();
    activateWindow();
    GroupEdit->setFocus();
}

void TExtractForm::AddButtonClick() {
    const std::string groupText = EightBit(GroupEdit);
    // An empty group or element adds nothing and leaves both edits as they are.
    if (groupText.empty()) return;
    const std::string elementText = EightBit(ElementEdit);
    if (elementText.empty()) return;
    ExtractRequest request;
    request.Group = HexToInt(groupText);
    request.Element = HexToInt(elementText);
    // The difference text is used only when the box is ticked and the text is not empty; otherwise
    // the request keeps its default.
    if (DifferentCheckBox->isChecked() && !DifferentEdit->text().isEmpty())
        request.OnlyIfDifferent = DifferenceText(DifferentEdit->text().toStdU16String());
    // A pair listed already is not added again; its line is shown all the same, as the answer to the entry.
    AddExtractRequest(Requests, request);
    // The difference text itself is kept, so ticking the box again reuses it for the next pair.
    GroupEdit->clear();
    ElementEdit->clear();
    DifferentCheckBox->setChecked(false);
    GroupMemo->addItem(QString::fromStdU16String(ExtractMemoLine(request.Group, request.Element)));
    GroupMemo->scrollToBottom();
    GroupEdit->setFocus();
}

bool TExtractForm::GroupEditKeyPress(QKeyEvent* event) {
    const int key = event->key();
    // Returning false lets the edit handle the key.
    if (key == Qt::Key_Backspace || key == Qt::Key_Escape) return false;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        AddButtonClick();
        // Enter adds the pair and still passes to the edit; no button is auto-default, so no click
        // follows.
        return false;
    }
    const QString typed = event->text();
    if (typed.isEmpty()) return false; // moves the cursor, deletes or the like: types nothing
    // Only a single hexadecimal character passes: "A" or "7" is typed, while "g", "-" or a
    // multi-character text from one event is swallowed.
    return !(typed.size() == 1 && IsHexDigit(typed[0]));
}

void TExtractForm::SpeedButton2Click() {
    GroupMemo->clear();
    // Empties the list and the requests together.
    Requests.clear();
}

void TExtractForm::ExtractButtonClick() {
    // Nothing to extract would write an empty file: a pair is asked for instead.
    if (Requests.empty()) {
        ShowMessage(this, {"Extract", "Add a group and an element to extract first.",
                           MessageIcon::Information, MessageButtons::Ok});
        GroupEdit->setFocus();
        return;
    }
    // Hiding with cancelled still false lets the waiting extraction go ahead.
    hide();
}

void TExtractForm::Cancel() {
    cancelled = true;
    hide();
}

bool TExtractForm::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == GroupEdit || watched == ElementEdit) && event->type() == QEvent::KeyPress)
        return GroupEditKeyPress(static_cast<QKeyEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

void TExtractForm::showEvent(QShowEvent* event) {
    if (mainForm) {
        const QRect main = mainForm->frameGeometry();
        // Centres on the main window's frame at every show.
        move(main.left() + (main.width() - frameGeometry().width()) / 2,
             main.top() + (main.height() - frameGeometry().height()) / 2);
    }
    QWidget::showEvent(event);
}

void TExtractForm::closeEvent(QCloseEvent* event) {
    // The close button ends the extraction that waits for the window; the pairs stay listed.
    event->ignore();
    Cancel();
}

void TExtractForm::keyPressEvent(QKeyEvent* event) {
    // Escape anywhere in the window cancels, as the close button does.
    if (event->key() == Qt::Key_Escape) {
        Cancel();
        return;
    }
    QWidget::keyPressEvent(event);
}
