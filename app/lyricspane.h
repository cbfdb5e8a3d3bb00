// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "lyricsreader.h"

#include <QList>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTimer>

#include <optional>

class QTextDocument;

// The lyrics pane: an editable plain text box that shows a song's lyrics one block per lyrics
// line, and reports a mouse press after it has handled the press itself, so the caret already
// stands where the press put it.
//
// Every block carries the lyrics line it shows (0-based index into the song's lines) as its
// user state, or -1 for a line that is not a lyrics line (typed or pasted by the user, the words
// of a line that stopped the loading, the empty last line). A press is mapped through the
// pressed block's own tag, so lines typed into the pane never shift which stretch a press
// plays. The tags follow the text through edits: a line break typed at the start of a line
// leaves the line's words tagged and the new empty line untagged; joining two lines keeps the
// first tag of the joined ones.
//
// Blind listening shows a neutral placeholder in place of each lyrics line, with the same
// blocks and tags; the text itself (with any edits) is kept aside and comes back at once.
// While blind the pane can be navigated but not edited.
//
// The playing line's highlight is an extra selection with a background colour, never the
// selection itself, so it neither moves the caret nor is changed by it.
// Thread: UI thread only.
class LyricsPane : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit LyricsPane(QWidget *parent = nullptr);

    // Shows lyrics: one block per lyrics line, tagged with its index; then, when the loading
    // stopped at a line, that line's words, untagged. Every line ends with a line break, so
    // the pane ends in an empty, untagged line. Caret and view go back to the first line; the
    // undo history and the highlight are dropped.
    // The pane is filled in steps of at most kFillStepLines lines and kFillStepChars
    // characters, the first one here, each further one in a turn of the event loop of its
    // own, so that no step holds the UI for long; filled() says when the last one is in. A
    // newer showLyrics() or clear() ends a fill underway. While it runs, the lines filled so
    // far can be pressed, navigated and edited as usual.
    void showLyrics(const Lyrics &lyrics);
    // Empties the pane (also the text kept aside while blind) and ends a fill underway. Hides
    // QPlainTextEdit::clear(), which would empty only the document on show.
    void clear();
    // Whether a showLyrics() has steps left to fill.
    bool isFilling() const { return m_fillTimer.isActive(); }
    // How many of the shown lyrics' lines (0 .. filledLineCount()-1) are in the pane so far.
    int filledLineCount() const { return m_fillNext; }

    // Fill step sizes: ~15-20 ms each for a step of short lines here.
    static constexpr int kFillStepLines = 2000;
    static constexpr qsizetype kFillStepChars = 256 * 1024;

    void setBlind(bool blind);
    bool isBlind() const { return m_blind; }
    // The placeholder a lyrics line shows while blind.
    static QString blindPlaceholder();

    // The lyrics line a block shows, or -1.
    static int lyricsLineOf(const QTextBlock &block);
    // The lyrics line of the caret's block, or -1.
    int caretLyricsLine() const;
    // The block tagged with lyricsLine in the document on show, or an invalid block.
    QTextBlock blockOfLyricsLine(int lyricsLine) const;

    // Highlights the blocks of these lyrics lines (none: no highlight); the first of them is
    // scrolled into view if it is not in view.
    void setHighlightedLines(const QList<int> &lyricsLines);
    QList<int> highlightedLines() const { return m_highlighted; }
    static QColor highlightColour();
    // Marks the blocks of these lyrics lines as the line just played, in the pause after it,
    // in a colour of its own (none: no mark). Drawn under the highlight; emptied with the pane.
    void setPauseMarkedLines(const QList<int> &lyricsLines);
    QList<int> pauseMarkedLines() const { return m_pauseMarked; }
    static QColor pauseMarkColour();

signals:
    // The last step of showLyrics() is in: the pane shows all its lines.
    void filled();
    void mousePressed(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint pos);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    void retag(int position, int charsRemoved, int charsAdded);
    void rememberTags();
    void showDocument(QTextDocument *document);
    void fillStep();
    void endFill();
    void applyHighlight();

    QTextDocument *m_text;                // the lyrics as shown and edited; owned by this pane
    QTextDocument *m_blindText = nullptr; // the placeholders while blind
    bool m_blind = false;
    bool m_filling = false; // showLyrics() is writing m_text: its changes are not edits
    QList<int> m_tags;      // m_text's block tags in block order, as of the last change
    int m_length = 0;       // m_text's characterCount(), as of the last change
    QList<int> m_highlighted;
    QList<int> m_pauseMarked;

    // The fill underway: the lines still to be shown from m_fillNext on, then the words of the
    // line that stopped the loading. m_fillAt stands in m_text where the next step goes, at the
    // start of the block after the last filled line, so that edits elsewhere move it along.
    QList<LyricLine> m_fillLines;
    std::optional<QString> m_fillFailedWords;
    int m_fillNext = 0;
    QTextCursor m_fillAt;
    QTimer m_fillTimer; // a zero timer: one step per turn of the event loop
};
