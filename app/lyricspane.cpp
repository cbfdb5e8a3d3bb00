#include "lyricspane.h"

#include <QMouseEvent>
#include <QTextBlock>

LyricsPane::LyricsPane(QWidget *parent) : QPlainTextEdit(parent) {}

void LyricsPane::mousePressEvent(QMouseEvent *event)
{
    QPlainTextEdit::mousePressEvent(event);
    emit mousePressed(event->button(), event->modifiers(), event->position().toPoint());
}

CaretPlace GetCaretLine(const QPlainTextEdit *pane)
{
    const int start = pane->textCursor().selectionStart();
    const QTextBlock block = pane->document()->findBlock(start);
    return {block.blockNumber(), start - block.position()};
}
