#pragma once

#include <QPlainTextEdit>

// The lyrics pane: an editable plain text box that reports a mouse press after it has handled
// the press itself, so the caret already stands where the press put it.
class LyricsPane : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit LyricsPane(QWidget *parent = nullptr);

signals:
    void mousePressed(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint pos);

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

// The pane line holding the start of the selection, and the column of that start in it; both
// count from 0. With no wrapping a pane line is one text block.
struct CaretPlace
{
    int line = 0;
    int column = 0;
};
CaretPlace GetCaretLine(const QPlainTextEdit *pane);
