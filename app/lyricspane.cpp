// SPDX-License-Identifier: GPL-3.0-or-later
#include "lyricspane.h"

#include <QMouseEvent>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

namespace {

constexpr int kUntagged = -1;

QTextDocument *newDocument(QObject *parent)
{
    auto *document = new QTextDocument(parent);
    document->setDocumentLayout(new QPlainTextDocumentLayout(document));
    return document;
}

} // namespace

LyricsPane::LyricsPane(QWidget *parent) : QPlainTextEdit(parent), m_text(newDocument(this))
{
    m_fillTimer.setInterval(0);
    m_fillTimer.setSingleShot(true);
    connect(&m_fillTimer, &QTimer::timeout, this, &LyricsPane::fillStep);
    // Both documents are children of the pane, so setDocument() never deletes them.
    setDocument(m_text);
    rememberTags();
    connect(m_text, &QTextDocument::contentsChange, this, &LyricsPane::retag);
}

QString LyricsPane::blindPlaceholder()
{
    return QString::fromUtf8("· · ·");
}

QColor LyricsPane::highlightColour()
{
    return QColor(255, 236, 140);
}

QColor LyricsPane::pauseMarkColour()
{
    return QColor(190, 225, 255); // a pale blue: the line is not sounding, unlike the yellow
}

void LyricsPane::showLyrics(const Lyrics &lyrics)
{
    clear();
    m_fillLines = lyrics.lines;
    m_fillFailedWords = lyrics.failedWords;
    // Steps are not edits to undo; undo comes back with the last step, its history empty.
    m_text->setUndoRedoEnabled(false);
    m_fillAt = QTextCursor(m_text);
    fillStep();                     // the lyrics of a usual song are in at once
    moveCursor(QTextCursor::Start); // caret and view back at the first line
}

void LyricsPane::fillStep()
{
    QString text;
    QList<int> tags;
    const auto full = [&] {
        return tags.size() >= kFillStepLines || text.size() >= kFillStepChars;
    };
    while (m_fillNext < m_fillLines.size() && !full()) {
        text += m_fillLines.at(m_fillNext).words;
        text += u'\n';
        tags.append(m_fillNext++);
    }
    if (m_fillNext == m_fillLines.size() && m_fillFailedWords && !full()) {
        text += *m_fillFailedWords;
        text += u'\n';
        tags.append(kUntagged);
        m_fillFailedWords.reset();
    }

    // The new lines go in before the block at m_fillAt, which keeps its tag and stays after
    // them.
    const int first = m_fillAt.blockNumber();
    const int after = lyricsLineOf(m_fillAt.block());
    m_filling = true;
    m_fillAt.insertText(text);
    m_filling = false;
    QTextBlock block = m_text->findBlockByNumber(first);
    for (const int tag : std::as_const(tags)) {
        block.setUserState(tag);
        block = block.next();
    }
    block.setUserState(after);
    m_tags.insert(first, tags.size(), kUntagged);
    std::copy(tags.begin(), tags.end(), m_tags.begin() + first);
    m_length = m_text->characterCount();

    if (m_blindText) {
        // The placeholders follow, block for block.
        QString placeholders;
        placeholders.reserve(tags.size() * (blindPlaceholder().size() + 1));
        for (const int tag : std::as_const(tags)) {
            if (tag >= 0)
                placeholders += blindPlaceholder();
            placeholders += u'\n';
        }
        QTextCursor at(m_blindText->findBlockByNumber(first));
        at.insertText(placeholders);
        QTextBlock shown = m_blindText->findBlockByNumber(first);
        for (const int tag : std::as_const(tags)) {
            shown.setUserState(tag);
            shown = shown.next();
        }
        shown.setUserState(after);
    }

    if (m_fillNext < m_fillLines.size() || m_fillFailedWords)
        m_fillTimer.start();
    else
        endFill();
}

void LyricsPane::endFill()
{
    const bool wasFilling = m_fillAt.document() != nullptr;
    m_fillTimer.stop();
    m_fillLines.clear();
    m_fillFailedWords.reset();
    m_fillAt = QTextCursor();
    m_text->setUndoRedoEnabled(true);
    m_text->setModified(false);
    if (wasFilling)
        emit filled();
}

void LyricsPane::clear()
{
    m_fillTimer.stop();
    m_fillLines.clear();
    m_fillFailedWords.reset();
    m_fillAt = QTextCursor();
    m_fillNext = 0;
    m_text->setUndoRedoEnabled(true);
    m_highlighted.clear();
    m_pauseMarked.clear();
    m_filling = true;
    m_text->clear(); // also empties the undo stack
    m_filling = false;
    m_text->setModified(false);
    rememberTags();
    if (m_blind)
        setBlind(true);
    else
        applyHighlight();
}

void LyricsPane::setBlind(bool blind)
{
    QTextDocument *previous = m_blindText;
    m_blind = blind;
    if (blind) {
        // The same blocks and tags as the text, each lyrics line a placeholder.
        QString text;
        text.reserve(m_text->blockCount() * (blindPlaceholder().size() + 1));
        for (QTextBlock block = m_text->begin(); block.isValid(); block = block.next()) {
            if (lyricsLineOf(block) >= 0)
                text += blindPlaceholder();
            if (block.next().isValid())
                text += u'\n';
        }
        m_blindText = newDocument(this);
        m_blindText->setUndoRedoEnabled(false); // never edited
        m_blindText->setDefaultFont(font());
        m_blindText->setPlainText(text);
        QTextBlock shown = m_blindText->begin();
        for (QTextBlock block = m_text->begin(); block.isValid() && shown.isValid();
             block = block.next(), shown = shown.next())
            shown.setUserState(block.userState());
        showDocument(m_blindText);
        // Navigable but not editable: edits to placeholders would have nowhere to go.
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    } else {
        m_blindText = nullptr;
        if (document() != m_text) {
            showDocument(m_text);
            setReadOnly(false);
        }
    }
    delete previous;
}

void LyricsPane::showDocument(QTextDocument *shown)
{
    const int caretBlock = textCursor().blockNumber();
    const int scrolled = verticalScrollBar()->value();
    shown->setDefaultFont(font());
    setDocument(shown);
    QTextCursor caret(shown->findBlockByNumber(qMin(caretBlock, shown->blockCount() - 1)));
    setTextCursor(caret);
    verticalScrollBar()->setValue(scrolled);
    applyHighlight();
}

int LyricsPane::lyricsLineOf(const QTextBlock &block)
{
    return block.isValid() ? qMax(block.userState(), kUntagged) : kUntagged;
}

int LyricsPane::caretLyricsLine() const
{
    return lyricsLineOf(document()->findBlock(textCursor().selectionStart()));
}

QTextBlock LyricsPane::blockOfLyricsLine(int lyricsLine) const
{
    if (lyricsLine < 0)
        return {};
    // Untouched lyrics have line i in block i; edits above it move it down.
    const QTextBlock guess = document()->findBlockByNumber(lyricsLine);
    if (lyricsLineOf(guess) == lyricsLine)
        return guess;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (lyricsLineOf(block) == lyricsLine)
            return block;
    }
    return {};
}

void LyricsPane::setHighlightedLines(const QList<int> &lyricsLines)
{
    m_highlighted = lyricsLines;
    applyHighlight();
    if (m_highlighted.isEmpty())
        return;
    const QTextBlock first = blockOfLyricsLine(m_highlighted.first());
    if (!first.isValid())
        return;
    const QRect line = cursorRect(QTextCursor(first));
    if (!viewport()->rect().contains(line)) {
        // Scrolled to stand a third down the view; the caret stays where it is. Without
        // wrapping the scroll bar counts blocks.
        const int linesInView = viewport()->height() / qMax(1, line.height());
        verticalScrollBar()->setValue(qMax(0, first.blockNumber() - linesInView / 3));
    }
}

void LyricsPane::setPauseMarkedLines(const QList<int> &lyricsLines)
{
    if (lyricsLines == m_pauseMarked)
        return;
    m_pauseMarked = lyricsLines;
    applyHighlight();
}

void LyricsPane::applyHighlight()
{
    QList<QTextEdit::ExtraSelection> selections;
    const auto mark = [&](const QList<int> &lines, const QColor &colour) {
        for (const int line : lines) {
            const QTextBlock block = blockOfLyricsLine(line);
            if (!block.isValid())
                continue;
            QTextEdit::ExtraSelection selection;
            selection.cursor = QTextCursor(block);
            selection.format.setBackground(colour);
            selection.format.setProperty(QTextFormat::FullWidthSelection, true);
            selections.append(selection);
        }
    };
    mark(m_pauseMarked, pauseMarkColour()); // first: the highlight is drawn over it
    mark(m_highlighted, highlightColour());
    setExtraSelections(selections);
}

void LyricsPane::rememberTags()
{
    m_tags.clear();
    m_tags.reserve(m_text->blockCount());
    for (QTextBlock block = m_text->begin(); block.isValid(); block = block.next())
        m_tags.append(lyricsLineOf(block));
    m_length = m_text->characterCount();
}

// The document has replaced the old blocks of [position, position + charsRemoved) by the new
// blocks of [position, position + charsAdded); blocks outside stay as they were. The document
// itself keeps a split block's tag on its first part and a joined block's on the last: this
// gives the tag to the part that holds the line's words instead.
void LyricsPane::retag(int position, int charsRemoved, int charsAdded)
{
    if (m_filling)
        return;
    if (position == 0 && charsRemoved >= m_length - 1) {
        // Everything replaced (all selected and typed or pasted over): no lyrics line is left.
        for (QTextBlock block = m_text->begin(); block.isValid(); block = block.next())
            block.setUserState(kUntagged);
        rememberTags();
        return;
    }
    const int end = qMin(position + charsAdded, m_text->characterCount() - 1);
    const QTextBlock firstBlock = m_text->findBlock(position);
    const int first = firstBlock.blockNumber();
    const int shownBlocks = m_text->findBlock(end).blockNumber() - first + 1;
    const int oldBlocks = shownBlocks + int(m_tags.size()) - m_text->blockCount();
    if (first < 0 || oldBlocks < 1 || first + oldBlocks > m_tags.size()) {
        rememberTags(); // not a change this can follow; keep what the document says
        return;
    }
    const QList<int> old = m_tags.mid(first, oldBlocks);
    QList<int> tags(shownBlocks, kUntagged);
    if (shownBlocks == oldBlocks) {
        tags = old;
    } else if (shownBlocks > oldBlocks) {
        // Line breaks came in. Typed at the very start of a line, they push its words down.
        const int added = shownBlocks - oldBlocks;
        const bool beforeTheWords = charsRemoved == 0 && position == firstBlock.position();
        tags[beforeTheWords ? added : 0] = old[0];
        for (int i = 1; i < oldBlocks; ++i)
            tags[added + i] = old[i];
    } else {
        // Line breaks went: the joined line keeps the first tag among the lines it joined.
        const int joined = oldBlocks - shownBlocks + 1;
        for (int i = 0; i < joined && tags[0] == kUntagged; ++i)
            tags[0] = old[i];
        for (int i = 1; i < shownBlocks; ++i)
            tags[i] = old[joined + i - 1];
    }
    QTextBlock block = firstBlock;
    for (int i = 0; i < shownBlocks && block.isValid(); ++i, block = block.next())
        block.setUserState(tags[i]);
    m_tags.remove(first, oldBlocks);
    m_tags.insert(first, shownBlocks, kUntagged);
    std::copy(tags.begin(), tags.end(), m_tags.begin() + first);
    m_length = m_text->characterCount();
    if (!m_highlighted.isEmpty() || !m_pauseMarked.isEmpty())
        applyHighlight();
}

void LyricsPane::mousePressEvent(QMouseEvent *event)
{
    QPlainTextEdit::mousePressEvent(event);
    emit mousePressed(event->button(), event->modifiers(), event->position().toPoint());
}
