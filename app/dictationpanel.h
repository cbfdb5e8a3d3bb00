// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "dictationcheck.h"

#include <QHash>
#include <QString>
#include <QWidget>

#include <memory>

class DictationResultSink;
class DictationView;
class HanVariantFolder;
class LyricsPane;
class PracticeSession;
class QCheckBox;
class QLabel;
class QLineEdit;

// Dictation under the lyrics: hear a line, type it, have it checked word by word.
//
// A one-line answer box for the caret's line of the lyrics pane, with the Hint box beside it;
// the hint (the other lines sharing its time: the translation in bilingual lyrics) above it,
// and the checked line (DictationView) below. While dictation is on the box has the keyboard: the
// pane's focus is handed to it, and the keys that are not typing act as in the pane (it gets them):
//   Enter        checks what is typed; with nothing typed, plays the caret's line
//   Down / Up    the next / previous line: plays it; the box starts afresh for it
//   Escape       stops the line or the pause
//   Ctrl+R, F5   plays the caret's line again; what is typed stays
// A click on a wrong, missing or accent-marked word of the checked line plays that word's
// stretch when the line has word stamps, else the line. What plays when is the session's
// (PracticeSession::replay(), pressWord()).
//
// Each check's summary goes to the window's status (statusChanged()) and is the accessible
// description of the answer box and the checked line, so a screen reader says it; each check
// is handed to the result sink, when there is one. The same answer checked again is no new
// attempt.
//
// Thread: UI thread. Lifecycle: made by the window with the session and pane it works on, which
// outlive it. The traditional/simplified folding (OpenCC) is loaded the first time dictation is
// turned on.
class DictationPanel : public QWidget
{
    Q_OBJECT
public:
    DictationPanel(PracticeSession *session, LyricsPane *pane, QWidget *parent = nullptr);
    ~DictationPanel() override;

    // Shows or hides the panel; shown, the answer box takes the keyboard.
    void setDictation(bool on);
    bool isDictation() const { return m_on; }
    // Shows the hint or not (no hintToggled() for it).
    void setHint(bool on);
    // Where checked answers go (null: nowhere). Not owned; must outlive the panel or be reset.
    void setResultSink(DictationResultSink *sink) { m_sink = sink; }

    QLineEdit *answerBox() const { return m_answer; }
    QLabel *hintLabel() const { return m_hint; }
    QCheckBox *hintBox() const { return m_hintBox; }
    DictationView *view() const { return m_view; }
    // The summary of the check shown, or empty.
    QString summary() const { return m_summary; }

    // Checks what the answer box holds against its line (the caret's, or the one it was typed
    // for while the caret followed play on). Returns false when there is no line to check
    // against or nothing new to check.
    bool check();

    // The placeholder of the empty answer box.
    static QString answerPlaceholder();

signals:
    // A sentence for the window's status label.
    void statusChanged(const QString &status);
    // The learner turned the hint on or off (the box beside the answer).
    void hintToggled(bool on);
    // A check was made (summary() says how it went).
    void checked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool answerKey(const QKeyEvent *event);
    void forwardToPane(const QKeyEvent *event);
    enum class CaretMove {
        Followed, // the caret moved by itself (following the line that plays, an edit)
        Chosen,   // the learner chose the caret's line (a press on it, Down or Up)
        NewLines, // another song's lines are in, or dictation was turned on
    };
    // The caret moved: the answer is for the caret's line from now on, starting afresh; but
    // an answer typed and not checked yet stays with its line while the caret only follows
    // what plays (play on).
    void caretMoved(CaretMove move);
    void clearCheck();
    void updateHint();
    void wordClicked(int wordIndex);

    PracticeSession *m_session;
    LyricsPane *m_pane;
    QLabel *m_hint;
    QLineEdit *m_answer;
    QCheckBox *m_hintBox;
    DictationView *m_view;
    DictationResultSink *m_sink = nullptr;
    bool m_on = false;
    bool m_hintOn = false;

    std::unique_ptr<HanVariantFolder> m_hanFolder; // loaded at the first setDictation(true)
    std::unique_ptr<DictationChecker> m_checker;

    int m_line = -1;        // the lyrics line the answer is for (usually the caret's), or -1
    int m_checkedLine = -1; // the line of the check shown, or -1
    QString m_checkedText;  // its words, as checked
    QString m_checkedAnswer;
    DictationCheck m_check;
    QString m_summary; // of the check shown; shown again after a replay of its line
    // Checks so far this session, by song, line time and words.
    QHash<QString, int> m_attempts;
};
