/*
 * Draws and drives the hex box as a scroll area whose vertical bar counts lines, so painting walks
 * only the lines from the bar's value to the viewport's bottom. Line text comes from the dump, or
 * from the message when one is set. Every caret move from keys, clicks and drags goes through
 * Clamped, so positions stay within the lines' lengths. SetDump and SetMessage reset marks,
 * selection and scrolling, and recompute the scroll ranges first. MarkOnLine cuts marks to one
 * line's bytes; weak ones are painted under the text, strong ones over it like the selection.
 */
#include "HexView.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Pixels kept free above and left of the text; the horizontal range adds it on both sides.
constexpr int Margin = 3;

// Control characters would not take up a column of their own.
QString Printable(QString text) {
    // Only the painted text is changed this way: SelectedText copies the line as LineText gives
    // it.
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = u'.';
    return text;
}

} // namespace

HexView::HexView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    UpdateScrollBars();
}

void HexView::SetDump(HexDump newDump) {
    dump = std::move(newDump);
    marks.clear();
    message.clear();
    anchor = caret = {};
    // The range follows the new line count first, so zeroing the bars afterwards puts the new
    // content at its top-left whatever was scrolled before.
    UpdateScrollBars();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    viewport()->update();
}

void HexView::SetMessage(const QString& text) {
    dump = HexDump();
    marks.clear();
    message = text;
    anchor = caret = {};
    UpdateScrollBars();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    viewport()->update();
}

void HexView::SetMarks(std::vector<Mark> newMarks) {
    marks = std::move(newMarks);
    viewport()->update();
}

HexSelection HexView::MarkOnLine(const Mark& mark, qsizetype line) const {
    // Only lines that show bytes: not a message, not the snip line.
    const std::size_t byteLines = (dump.ByteCount() + HexBytesPerLine - 1) / HexBytesPerLine;
    if (!message.isEmpty() || line < 0 || static_cast<std::size_t>(line) >= byteLines) return {};
    // A mark that runs past the dump's last byte is cut there.
    const std::uint64_t end = std::min<std::uint64_t>(mark.end, dump.ByteCount());
    return HexSpanOnLine(mark.first, end, static_cast<std::size_t>(line));
}

void HexView::Clear() {
    // An empty message leaves the empty default dump showing.
    SetMessage(QString());
}

qsizetype HexView::LineCount() const {
    if (!message.isEmpty()) return 1;
    return static_cast<qsizetype>(dump.LineCount());
}

QString HexView::LineText(qsizetype line) const {
    if (!message.isEmpty()) return line == 0 ? message : QString();
    if (line < 0) return {};
    return QString::fromStdString(dump.Line(static_cast<std::size_t>(line)));
}

qsizetype HexView::LineLength(qsizetype line) const {
    if (!message.isEmpty()) return line == 0 ? message.size() : 0;
    if (line < 0 || line >= LineCount()) return 0;
    // The snip line is the last one, as long as the HexSnipLine text without its terminating null.
    if (dump.Snipped() && line == LineCount() - 1) return qsizetype(sizeof(HexSnipLine) - 1);
    const std::size_t start = static_cast<std::size_t>(line) * HexBytesPerLine;
    return qsizetype(HexCharacterColumn + std::min(HexBytesPerLine, dump.ByteCount() - start));
}

HexView::Position HexView::Clamped(Position position) const {
    const qsizetype count = LineCount();
    if (count == 0) return {};
    // Any line past the end lands after the last character, so select-all and Ctrl+End, which ask
    // for line LineCount(), reach the dump's end.
    if (position.line >= count) return {count - 1, LineLength(count - 1)};
    position.line = std::max<qsizetype>(position.line, 0);
    position.column = std::clamp<qsizetype>(position.column, 0, LineLength(position.line));
    return position;
}

void HexView::Select(Position position, qsizetype length) {
    const Position start = Clamped(position);
    Position end = start;
    // A position that had to be clamped gives an empty selection, a caret only.
    if (start == position)
        end.column = std::min(start.column + std::max<qsizetype>(length, 0), LineLength(start.line));
    anchor = start;
    caret = end;
    EnsureLineVisible(caret.line);
    viewport()->update();
}

QString HexView::SelectedText() const {
    const Position start = SelectionStart();
    const Position end = SelectionEnd();
    QString text;
    for (qsizetype line = start.line; line <= end.line; ++line) {
        const QString whole = LineText(line);
        const qsizetype from = line == start.line ? start.column : 0;
        // Lines between the first and the last are taken whole; lines are joined by newlines, with
        // none after the last.
        const qsizetype to = line == end.line ? end.column : whole.size();
        if (line > start.line) text += u'\n';
        text += whole.mid(from, to - from);
    }
    return text;
}

int HexView::LineHeight() const {
    // At least 1 pixel, since the visible count and PositionAt divide by it.
    return std::max(fontMetrics().lineSpacing(), 1);
}
qreal HexView::CharacterWidth() const {
    // The advance of '0' is used as the width of every column; kept at least 1 so PositionAt can
    // divide by it.
    return std::max(QFontMetricsF(font()).horizontalAdvance(u'0'), 1.0);
}

qsizetype HexView::FirstVisibleLine() const {
    // The bar's value is a line number: the view scrolls in whole lines.
    return verticalScrollBar()->value();
}

qsizetype HexView::VisibleLineCount() const {
    // Never below 1, so paging and EnsureLineVisible move by at least a line on a tiny viewport.
    return std::max((viewport()->height() - Margin) / LineHeight(), 1);
}

void HexView::EnsureLineVisible(qsizetype line) {
    QScrollBar* bar = verticalScrollBar();
    const qsizetype visible = VisibleLineCount();
    if (line < bar->value())
        bar->setValue(int(line));
    else if (line >= bar->value() + visible)
        bar->setValue(int(std::min<qsizetype>(line - visible + 1, INT_MAX)));
}

void HexView::UpdateScrollBars() {
    const qsizetype count = LineCount();
    const qsizetype visible = VisibleLineCount();
    // The range ends at the last full page: 100 lines with 30 visible give 0 to 70; fewer lines
    // than fit give 0 to 0.
    verticalScrollBar()->setRange(0, int(std::clamp<qsizetype>(count - visible, 0, INT_MAX)));
    verticalScrollBar()->setPageStep(int(visible));
    verticalScrollBar()->setSingleStep(1);
    // The width comes from HexFullLineLength for any dump, so no line is measured.
    const qsizetype longest = message.isEmpty() ? qsizetype(HexFullLineLength) : message.size();
    const int width = int(std::ceil(qreal(longest) * CharacterWidth())) + 2 * Margin;
    horizontalScrollBar()->setRange(0, std::max(width - viewport()->width(), 0));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(int(std::ceil(CharacterWidth())));
}

void HexView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QPalette& colours = palette();
    painter.fillRect(viewport()->rect(), colours.color(QPalette::Active, QPalette::Base));
    painter.setFont(font());
    const int height = LineHeight();
    const qreal width = CharacterWidth();
    const int ascent = fontMetrics().ascent();
    const qreal left = Margin - horizontalScrollBar()->value();
    const qsizetype first = FirstVisibleLine();
    // Two extra lines cover a part-shown line at the bottom and the rounding of the division.
    const qsizetype last = std::min(LineCount(), first + viewport()->height() / height + 2);
    const Position start = SelectionStart();
    const Position end = SelectionEnd();
    const QFontMetricsF metrics(font(), viewport());
    for (qsizetype line = first; line < last; ++line) {
        const int top = Margin + int(line - first) * height;
        const QString text = Printable(LineText(line));
        // Columns are placed where the text's own glyphs put them.
        auto columnX = [&](qsizetype column) {
            // Columns past the text's end, such as the selection's extra column at a line end or a
            // strong mark running on, continue at the fixed character width.
            const qsizetype inText = std::min(column, text.size());
            return left + metrics.horizontalAdvance(text.left(inText)) + qreal(column - inText) * width;
        };
        const QPointF origin(left, top + ascent);
        // The value's bytes under the text, in a lighter shade of the selection's colour.
        QColor light = colours.color(QPalette::Active, QPalette::Highlight);
        light.setAlpha(70);
        // Weak marks are filled before the text is drawn, so the text stays over them.
        for (const Mark& mark : marks) {
            const HexSelection span = MarkOnLine(mark, line);
            if (span.length == 0 || mark.strong) continue;
            const qsizetype from = qsizetype(span.column);
            painter.fillRect(QRectF(QPointF(columnX(from), top),
                                    QPointF(columnX(from + qsizetype(span.length)), top + height)),
                             light);
        }
        painter.setPen(colours.color(QPalette::Active, QPalette::Text));
        painter.drawText(origin, text);
        // Fills the span and draws the whole line again clipped to it, so only the characters
        // inside change colour.
        const auto highlight = [&](qsizetype from, qsizetype to) {
            // The selection stays visible when the box has no focus.
            const QRectF area(QPointF(columnX(from), top), QPointF(columnX(to), top + height));
            painter.fillRect(area, colours.color(QPalette::Active, QPalette::Highlight));
            painter.save();
            painter.setClipRect(area);
            painter.setPen(colours.color(QPalette::Active, QPalette::HighlightedText));
            painter.drawText(origin, text);
            painter.restore();
        };
        // Strong marks come after the text; the selection, drawn next, covers them where they
        // meet.
        for (const Mark& mark : marks) {
            const HexSelection span = MarkOnLine(mark, line);
            if (span.length != 0 && mark.strong)
                highlight(qsizetype(span.column), qsizetype(span.column + span.length));
        }
        if (start != end && line >= start.line && line <= end.line) {
            const qsizetype from = line == start.line ? start.column : 0;
            // A line the selection runs on past shows one column beyond its text, for the line
            // break.
            const qsizetype to = line == end.line ? end.column : text.size() + 1;
            if (to > from) highlight(from, to);
        }
        if (hasFocus() && line == caret.line)
            painter.fillRect(QRectF(columnX(caret.column), top, 1, height),
                             colours.color(QPalette::Active, QPalette::Text));
    }
}

void HexView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The visible line count and viewport width both change with the size, and the scroll ranges
    // depend on them.
    UpdateScrollBars();
}

void HexView::MoveCaret(Position position, bool keepAnchor) {
    caret = Clamped(position);
    // Without keepAnchor the selection collapses onto the caret.
    if (!keepAnchor) anchor = caret;
    EnsureLineVisible(caret.line);
    viewport()->update();
}

void HexView::keyPressEvent(QKeyEvent* event) {
    if (event == QKeySequence::Copy) {
        // The key is taken even with nothing selected, so it never reaches the scroll area.
        if (SelectionStart() != SelectionEnd()) QApplication::clipboard()->setText(SelectedText());
        return;
    }
    if (event == QKeySequence::SelectAll) {
        // The caret asks for line LineCount(), which Clamped turns into the end of the last line.
        anchor = {};
        MoveCaret({LineCount(), 0}, true);
        return;
    }
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool control = event->modifiers() & Qt::ControlModifier;
    const qsizetype page = VisibleLineCount();
    Position to = caret;
    switch (event->key()) {
    case Qt::Key_Left:
        to.column = std::max<qsizetype>(to.column - 1, 0);
        break;
    case Qt::Key_Right:
        // May run past the line's end; MoveCaret clamps it back.
        to.column += 1;
        break;
    case Qt::Key_Up:
        // Up and Down keep the column; Clamped shortens it on a shorter line.
        to.line = std::max<qsizetype>(to.line - 1, 0);
        break;
    case Qt::Key_Down:
        to.line = std::min(to.line + 1, std::max<qsizetype>(LineCount() - 1, 0));
        break;
    case Qt::Key_PageUp:
        to.line = std::max<qsizetype>(to.line - page, 0);
        break;
    case Qt::Key_PageDown:
        to.line = std::min(to.line + page, std::max<qsizetype>(LineCount() - 1, 0));
        break;
    case Qt::Key_Home:
        to = control ? Position{} : Position{to.line, 0};
        break;
    case Qt::Key_End:
        to = control ? Position{LineCount(), 0} : Position{to.line, LineLength(to.line)};
        break;
    default:
        // Keys not handled here are left to the scroll area and move no caret.
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    MoveCaret(to, shift);
}

HexView::Position HexView::PositionAt(const QPoint& point) const {
    // A click in the top margin counts as the first visible line.
    const qsizetype line = FirstVisibleLine() + std::max(point.y() - Margin, 0) / LineHeight();
    // Rounded to the nearest column boundary: with character width 8, x = 15 and no scroll, (15 -
    // 3) / 8 + 0.5 = 2.0 gives column 2.
    const qsizetype column =
        qsizetype(std::floor((point.x() - Margin + horizontalScrollBar()->value()) / CharacterWidth() + 0.5));
    // Anywhere below the last line means the end of the dump.
    if (line >= LineCount()) return Clamped({LineCount(), 0});
    return Clamped({line, column});
}

void HexView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        MoveCaret(PositionAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
    QAbstractScrollArea::mousePressEvent(event);
}

void HexView::mouseMoveEvent(QMouseEvent* event) {
    // A drag always keeps the anchor set by the press.
    if (event->buttons() & Qt::LeftButton) MoveCaret(PositionAt(event->position().toPoint()), true);
}

void HexView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The handler may be left empty, and then a double click does nothing.
    if (event->button() == Qt::LeftButton && onDoubleClick) onDoubleClick();
}

void HexView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // The caret bar is drawn only with focus, so gaining or losing it needs a repaint.
    viewport()->update();
}

void HexView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}
