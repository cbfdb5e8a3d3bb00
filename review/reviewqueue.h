// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "fsrs.h"
#include "storetypes.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <cstdint>
#include <optional>

class ReviewStore;

// One line under review, with what the drill needs to play it and the scheduler to grade it.
struct ReviewItem
{
    qint64 lineId = 0;
    QString songName;   // the audio file's name up to its first "." (as the song list shows it)
    QString audioPath;  // where the store last saw the song's audio
    QString lyricsPath; // the .lrc beside the audio; empty when there is none
    std::int32_t startUnits = 0;          // 1/4000 s
    std::optional<std::int32_t> endUnits; // 1/4000 s, exclusive; none: to the end of the song
    QString text;
    QString translation;       // the other line of the lyrics at the same time; empty when none
    ReviewState review;        // the line's review state as stored (or as graded since)
    int hardReasons = 0;       // HardReason flags, for hard lines
    bool audioMissing = false; // the song's audio is no longer where the store saw it
};

Q_DECLARE_METATYPE(ReviewItem)

// Between the store's review state and the scheduler's card (lastReviewMs 0 = never).
FsrsCard fsrsCardOf(const ReviewState &state);
ReviewState reviewStateOf(const FsrsCard &card);

// The review of the due lines over every song, as the review list and the drill use it.
//
// refresh(nowMs) asks the store for the due list; each line is then looked up on the queue's
// own thread (its audio still there, its lyrics beside it read for the line's end and
// translation) and the list comes back by listReady(). startDrill() walks the given lines (or
// all of the list) in due order, earliest first: current() is the line to play and grade;
// grade() works out its next state with fsrsNext() at nowMs, writes it through
// ReviewStore::updateReviewState() and moves on. A line whose song is gone is skipped, said
// by status(). At the end drillEnded() says "No lines are due." A graded line is not asked
// again within the same drill, even when its next review is minutes away; the next refresh()
// lists it when due.
//
// exportLines() writes lines as an Anki package on the queue's thread: exportFinished().
//
// Thread: created, used and destroyed on the owner's thread (the UI thread), which receives
// every signal; the store must outlive the queue. The destructor waits for a lookup or an
// export underway (an export takes up to seconds per line: the window should keep the queue
// for its whole life).
class ReviewQueue : public QObject
{
    Q_OBJECT
public:
    explicit ReviewQueue(ReviewStore *store, QObject *parent = nullptr);
    ~ReviewQueue() override;

    // Asks for the lines due at nowMs (ms since 1970 UTC); listReady() answers. A refresh
    // replaces one underway and ends a drill.
    void refresh(qint64 nowMs);
    // The lines of the latest listReady(), earliest due first.
    const QList<ReviewItem> &items() const { return m_items; }

    // Drills the lines of items() with these ids (all of them when empty), in due order:
    // currentChanged() for the first playable one, or drillEnded() when there is none.
    void startDrill(const QList<qint64> &lineIds = {});
    bool drilling() const { return m_drill.has_value(); }
    // The line being drilled, if any.
    std::optional<ReviewItem> current() const;
    // The current line's card after grade at nowMs, without grading it (to show intervals).
    std::optional<FsrsCard> preview(FsrsGrade grade, qint64 nowMs) const;
    // Grades the current line at nowMs, stores its next state and moves on. False when no line
    // is being drilled.
    bool grade(FsrsGrade grade, qint64 nowMs);
    void stopDrill();

    // Asks for every hard line, looked up like the due lines; hardLinesReady() answers.
    void requestHardLines();
    // Writes lines to an Anki package at path on the queue's thread (see exportApkg(): a
    // failure leaves no file); exportFinished() answers. One export at a time: false, with
    // nothing started, while one is underway.
    bool exportLines(const QString &path, const QList<ReviewItem> &lines);
    bool exporting() const { return m_exporting; }

signals:
    void listReady();
    void hardLinesReady(const QList<ReviewItem> &lines, const QString &error);
    void currentChanged(const ReviewItem &item);
    void drillEnded(const QString &message);
    // Something to show in the status line: a skipped line, a store that could not be read.
    void status(const QString &message);
    // ok false: message says why; ok true: message says what was written.
    void exportFinished(bool ok, const QString &message);

private:
    void onDueLines(const DueList &due);
    void advance();

    ReviewStore *m_store;
    QThread m_thread;
    QObject *m_worker; // lives on m_thread
    QList<ReviewItem> m_items;
    std::optional<QList<ReviewItem>> m_drill; // the lines still to drill, current first
    quint64 m_lookupGeneration = 0;           // the latest refresh(), owner's thread only
    bool m_exporting = false;
    bool m_hardAsked = false; // owner's thread: requestHardLines() waits for its answer
};
