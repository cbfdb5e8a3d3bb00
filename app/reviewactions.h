// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "dictationresultsink.h"
#include "lyricsreader.h"
#include "reviewqueue.h"
#include "storetypes.h"

#include <QByteArray>
#include <QList>
#include <QMultiHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class ReviewDialog;
class ReviewStore;
class SongScanJob;
class TForm1;

// The window's side of the practice history: it opens the review store, records what the
// learner does without asking, lets lines be marked hard, and opens the review list and its
// drill.
//
// What is recorded: the lines of each song's lyrics as they are shown (ReviewStore::noteLyrics),
// every play of a line with how many times its loop played it again (one recordPlay() when the
// line stops being the one that plays: another line starts or the sequence ends; none when the
// sequence ended on a failure, which its status tells), the checked
// dictation answers given to dictationResultSink(), and takes handed to recordTake().
//
// Hard: Ctrl+H (a key that types nothing in the pane) toggles the learner's mark on the caret's
// line, the pane's context menu on the line under the pointer. A marked line shows a filled
// dot after its words, a line hard by the store's rule (dictation errors, many replays) a
// hollow one. The marks are those of the song's audio (ReviewStore::requestSongHardLines()):
// a copy of the song in another folder, or the song moved, shows the same ones.
//
// Review: the practice bar's Review button, "Review…" in the pane's context menu and Ctrl+R open
// the review list over every song (ReviewDialog, not modal). The button shows how many lines are
// due, asked of the store at start, after each mark, play, dictation answer and grade, and when
// the next line falls due. The drill plays each line through the
// window's session with the practice settings; a line of another song selects that song first
// (its row in the song list, when the list has it) and plays once its lyrics are in the pane.
//
// The store: lineplay/lineplay.sqlite under $XDG_DATA_HOME, opened on its own thread at start-up
// (ReviewStore); when it cannot be used (a folder that cannot be written, a damaged file set
// aside), the status label says so once, when no song walk or line is running that would
// replace it at once, and practice goes on, its history kept for the session. A write that
// fails later (a full disk) is said the same way, unless the label holds why a line did not
// play: that write failed of the same cause (the song file gone), which the player has said.
//
// Thread: the UI thread (every call and signal); the store writes on its own thread.
// Lifecycle: a child of the window, made once its pane, list and session exist; the window's
// session is gone by the time this is destroyed, so nothing here calls it then.
class ReviewActions : public QObject, public DictationResultSink
{
    Q_OBJECT
public:
    // storePath: the store file (StoreDatabase::defaultPath() in the program).
    ReviewActions(TForm1 *window, const QString &storePath);
    ~ReviewActions() override;

    ReviewStore *store() const { return m_store.get(); }
    ReviewQueue *queue() const { return m_queue.get(); }
    // The review list, once it has been opened (null before).
    ReviewDialog *dialog() const;

    // The window shows lyrics as the lines of the song whose audio is audioPath (file system
    // bytes; empty: lines of no song, nothing is recorded). Call it from the one place a song's
    // lyrics reach the window.
    void lyricsShown(const QByteArray &audioPath, const Lyrics &lyrics);

    // Whether the learner marked lyricsLine of the song shown hard (as far as this window knows:
    // the store's answer at the lyrics' showing, and every mark since).
    bool isMarkedHard(int lyricsLine) const { return m_marked.contains(lyricsLine); }
    // Whether lyricsLine of the song shown is hard by the store's rule alone.
    bool isHardByRule(int lyricsLine) const { return m_hardByRule.contains(lyricsLine); }
    // Marks lyricsLine of the song shown hard, or takes the mark away.
    void setMarkedHard(int lyricsLine, bool hard);
    void toggleMarkedHard(int lyricsLine);

    // Opens the review list (or brings it to the front).
    void openReview();

    // For the takes: a take of lyricsLine of the song shown was recorded and kept at takePath.
    // False, recording nothing, when there is no such line.
    bool recordTake(int lyricsLine, const QString &takePath);

    // DictationResultSink: into the store, on its thread.
    void recordDictation(const DictationAttempt &attempt) override;

signals:
    // The marks the pane shows changed (a mark set or taken away here, or the store's answer).
    void hardMarksChanged();
    // The drill asked for a line and it started through the session (lyricsLine of the song
    // now shown).
    void drillLineStarted(int lyricsLine);

private:
    class MarkOverlay;

    std::optional<StoreLine> storeLine(int lyricsLine) const;
    void lineStarted(int line);
    void flushPlay();
    // Asks the store for the hard lines of the song shown (none: nothing to ask).
    void requestHardLines();
    void hardLinesArrived(const QString &audioPath, const HardLineList &hard);
    void requestDueCount();
    void dueCountArrived(const DueCount &due);
    void showContextMenu(const QPoint &pos);
    void showProblem(const QString &message);
    void showPendingProblem();
    void playDrillLine(const ReviewItem &item);
    void playPendingDrillLine();

    TForm1 *m_window;
    std::unique_ptr<ReviewStore> m_store;
    std::unique_ptr<ReviewQueue> m_queue; // destroyed before the store it uses
    QPointer<ReviewDialog> m_dialog;      // a child of the window, deleted before the queue
    QPointer<SongScanJob> m_scan;         // the window's song list walk
    MarkOverlay *m_overlay;
    QTimer m_dueTimer; // runs until the next line falls due (a day at most)
    static constexpr qint64 kDayMs = 86'400'000;

    // The song shown: its audio (as the store names it) and lines, by lyrics line.
    QString m_audioPath;
    QList<LineText> m_lines;
    QMultiHash<std::int32_t, int> m_linesByStart; // m_lines' indices by their start
    QSet<int> m_marked;                           // lyrics lines the learner marked hard
    QSet<int> m_hardByRule;                       // lyrics lines hard by the rule only

    // The line that plays and how many times its loop played it again; -1: none.
    int m_playLine = -1;
    int m_playRepeats = 0;
    // The store's problem, until the label is free to show it: no walk or line running. Dropped
    // when the label holds why the last line did not play (m_labelHoldsReason).
    QString m_problem;
    bool m_labelHoldsReason = false;
    // A drill line waiting for its song's lyrics to be in the pane.
    std::optional<ReviewItem> m_pendingDrill;
};
