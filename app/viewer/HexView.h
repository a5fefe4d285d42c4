// The hex box: a read-only view of a hex dump that draws only the lines in sight, so that a dump of many
// megabytes costs no more than its bytes. It keeps a caret and a selection within the dump's text like a
// text box (line and column), and can instead show a single line of text (a stand-by message).
#pragma once

#include "HexDump.h"

#include <QAbstractScrollArea>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class HexView final : public QAbstractScrollArea {
  public:
    struct Position {
        qsizetype line = 0;
        qsizetype column = 0;
        auto operator<=>(const Position&) const = default;
    };

    explicit HexView(QWidget* parent = nullptr);

    void SetDump(HexDump dump);           // shows a dump, caret at its start
    void SetMessage(const QString& text); // shows one line of text instead of a dump
    void Clear();

    const HexDump& Dump() const { return dump; }
    qsizetype LineCount() const;
    QString LineText(qsizetype line) const;

    // Puts the caret at `caret` and selects `length` characters from there on the same line.
    void Select(Position caret, qsizetype length);
    Position Caret() const { return caret; }
    Position SelectionStart() const { return std::min(anchor, caret); }
    Position SelectionEnd() const { return std::max(anchor, caret); }
    QString SelectedText() const;
    // Scrolls as little as needed to bring the line into sight.
    void EnsureLineVisible(qsizetype line);
    qsizetype FirstVisibleLine() const;
    qsizetype VisibleLineCount() const;

    // Bytes of the file [first, end) marked beside the selection, on every line they cross: strong ones in
    // the selection's colours (an element's tag, also past a line end), the others in a lighter shade of it
    // (its value). A new dump or message clears them.
    struct Mark {
        std::uint64_t first = 0;
        std::uint64_t end = 0;
        bool strong = false;
    };
    void SetMarks(std::vector<Mark> newMarks);
    const std::vector<Mark>& Marks() const { return marks; }

    std::function<void()> onDoubleClick;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    qsizetype LineLength(qsizetype line) const;
    Position Clamped(Position position) const;
    Position PositionAt(const QPoint& point) const;
    void MoveCaret(Position position, bool keepAnchor);
    void UpdateScrollBars();
    int LineHeight() const;
    qreal CharacterWidth() const;
    // The characters of a line a mark covers (length 0: none).
    HexSelection MarkOnLine(const Mark& mark, qsizetype line) const;

    HexDump dump;
    QString message; // shown instead of the dump when not empty
    Position anchor;
    Position caret;
    std::vector<Mark> marks;
};
