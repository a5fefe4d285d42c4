/*
 * Builds a borderless white progress window of fixed size and lays its bar, two text lines and
 * stop button out at fixed pixel positions. Callers set the bar's position and the lines as often
 * as they like; only Refresh copies them into the controls. Pressing Escape sets the cancel flag
 * just as the button does.
 */
#include "ProgressUnit.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

namespace {

constexpr int ClientWidth = 612;
constexpr int ClientHeight = 142;
constexpr int Margin = 8;
constexpr int LineWidth = ClientWidth - 2 * Margin;
constexpr int BarHeight = 41;
constexpr int LineHeight = 18;
constexpr int ButtonWidth = 112;
constexpr int ButtonHeight = 28;
constexpr int FontPixels = 13;

} // namespace

TProgressUnit::TProgressUnit(QWidget* owner, const QString& buttonCaption)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint) {
    setFixedSize(ClientWidth, ClientHeight);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);
    QFont text = font();
    text.setPixelSize(FontPixels);
    setFont(text);

    ProgressBar = new QProgressBar(this);
    ProgressBar->setGeometry(Margin, Margin, LineWidth, BarHeight);
    // Positions are read against the range 0 to 99.
    ProgressBar->setRange(0, 99);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);

    // The lines sit below the bar: the first at 8 + 41 + 6 = 55 pixels, the second 20 pixels lower
    // at 75.
    int top = Margin + BarHeight + 6;
    for (QLabel** label : {&Label1, &Label2}) {
        *label = new QLabel(this);
        (*label)->setGeometry(Margin, top, LineWidth, LineHeight);
        (*label)->setAlignment(Qt::AlignCenter);
        (*label)->setTextFormat(Qt::PlainText);
        top += LineHeight + 2;
    }

    CancelButton = new QPushButton(buttonCaption, this);
    // The button is centred: x = (612 - 112) / 2 = 250, y = 142 - 8 - 28 = 106.
    CancelButton->setGeometry((ClientWidth - ButtonWidth) / 2, ClientHeight - Margin - ButtonHeight,
                              ButtonWidth, ButtonHeight);
    connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
}

void TProgressUnit::SetPending(int line, const QString& text) {
    // Setting the same text again leaves the line unmarked, so Refresh does not redo it.
    if (pendingLines[line] == text) return;
    pendingLines[line] = text;
    linesChanged[line] = true;
}

void TProgressUnit::Refresh() {
    // The bar repaints itself at once whenever its value moves it.
    if (ProgressBar->value() != pendingPosition) ProgressBar->setValue(pendingPosition);
    QLabel* labels[2] = {Label1, Label2};
    for (int line = 0; line < 2; ++line) {
        if (!linesChanged[line]) continue;
        linesChanged[line] = false;
        // Each changed line is shortened to the 596-pixel line width with the label's own 13-pixel
        // font, then its mark is cleared.
        labels[line]->setText(
            labels[line]->fontMetrics().elidedText(pendingLines[line], Qt::ElideMiddle, LineWidth));
    }
}

void TProgressUnit::ShowCentred() {
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    // With no screen found, the window keeps its position.
    if (screen) move(screen->geometry().center() - rect().center());
    // Refresh comes before show, so the first paint already holds the pending values.
    Refresh();
    show();
}

void TProgressUnit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape)
        CancelButtonClick();
    else
        QWidget::keyPressEvent(event);
}
