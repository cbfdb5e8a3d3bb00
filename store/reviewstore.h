// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "storetypes.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>

class StoreDatabase;

// The practice history as the window and the practice core use it: every write is queued to a
// thread of the store's own (StoreDatabase there, one transaction each), so a call on the UI
// thread only queues its request (a few microseconds; bench_store measures it); reads come
// back later by signal on the owner's thread.
//
// Use: construct it (the file opens on the store's thread and its pages are checked there,
// StoreDatabase::checkPages(), ~0.3 s for 100,000 lines' history, which requests queue behind;
// a problem opening it, such as a damaged file set aside or a folder that cannot be written, is
// said by problem() once, and practice goes on with history in memory), record what happens,
// ask for the due list.
// Writes keep their order, and a read sees every write asked for before it.
//
// Reads: requestDueLines(), requestDueCount(), requestLineHistory(), requestHardLines() and
// requestSongHardLines() each replace their kind's read underway: a result of a replaced or
// cancelled read is dropped, never signalled, however late it comes.
//
// Failures: a write that fails (a full disk, another window holding the lock past
// StoreDatabase::kBusyTimeoutMs) changes nothing and is said by problem() when writing starts
// failing, not again until a write has succeeded. A read that fails delivers its error.
//
// Thread: created, used and destroyed on one thread (the owner's, the UI thread), which also
// receives every signal. No call blocks but the destructor, which waits for the writes already
// queued (each a few milliseconds at most, or the busy timeout).
class ReviewStore : public QObject
{
    Q_OBJECT
public:
    // How many due lines a due list holds at most (its dueCount counts all).
    static constexpr int kDueListLimit = 1000;

    // path: the store file; StoreDatabase::defaultPath() in the program, a temporary file in
    // tests.
    explicit ReviewStore(const QString &path, QObject *parent = nullptr);
    ~ReviewStore() override;

    // Writes; each is timed when called (the clock of the calling moment, ms since 1970 UTC).
    // See StoreDatabase::noteLyrics(): call it when a song's lyrics have loaded.
    void noteLyrics(const QString &audioPath, const QList<LineText> &lines);
    // One play of the line, repeats: how many times its loop played it again after the first.
    void recordPlay(const StoreLine &line, int repeats);
    // One dictation result: attempts (answers checked), wordsWrong (in the final check).
    void recordDictation(const StoreLine &line, int attempts, int wordsWrong);
    // A take recorded of the line, kept at takePath.
    void recordTake(const StoreLine &line, const QString &takePath);
    void setHard(const StoreLine &line, bool hard);
    // For the scheduler: the line's new review state (lineId from a due list or line history).
    void updateReviewState(qint64 lineId, const ReviewState &state);

    // Reads, answered by dueLinesReady() and lineHistoryReady().
    void requestDueLines(qint64 nowMs, int limit = kDueListLimit);
    void cancelDueLines();
    // How many lines are due at nowMs (and when the next falls due), answered by
    // dueCountReady(); replaces the count underway, not requestDueLines().
    void requestDueCount(qint64 nowMs);
    void requestLineHistory(const StoreLine &line);
    // By the line's id (a due line's, for the scheduler: the history holds its review state).
    void requestLineHistory(qint64 lineId);
    void cancelLineHistory();
    // Every hard line (to show a line's mark, or to export them all), answered by
    // hardLinesReady(); replaces the hard-line read underway like the reads above.
    void requestHardLines();
    // The hard lines of the song whose audio is at audioPath (to show its lines' marks), by its
    // audio: a copy or a moved file has the same, whatever path the store saw it at last.
    // Answered by songHardLinesReady(); replaces the song read underway, not requestHardLines().
    void requestSongHardLines(const QString &audioPath);

signals:
    // Something the learner should read once: the store could not be opened or written.
    void problem(const QString &message);
    // The answer to the latest requestDueLines().
    void dueLinesReady(const DueList &due);
    // The answer to the latest requestDueCount().
    void dueCountReady(const DueCount &due);
    // The answer to the latest requestLineHistory().
    void lineHistoryReady(const LineHistory &history);
    // The answer to the latest requestHardLines().
    void hardLinesReady(const HardLineList &hard);
    // The answer to the latest requestSongHardLines(audioPath).
    void songHardLinesReady(const QString &audioPath, const HardLineList &hard);

private:
    // Queue change(StoreDatabase &, qint64 nowMs) / read(StoreDatabase &) -> LineHistory to the
    // store's thread; templates, so the captures travel inside Qt's queued call itself.
    template <typename Change> void write(Change change);
    template <typename Read> void readHistory(Read read);
    // read(StoreDatabase &) -> Result (a struct with an error) on the store's thread;
    // answer(result) on the owner's, unless a newer read of the same generation counter was
    // asked for meanwhile.
    template <typename Result, typename Read, typename Answer>
    void readLatest(quint64 &generation, std::atomic<quint64> &wanted, Read read, Answer answer);
    void tellProblem(const QString &message);

    QThread m_thread;
    QObject *m_worker; // lives on m_thread, where every request runs
    // Lives on m_thread: created by the first request, deleted by the destructor's last one.
    StoreDatabase *m_database = nullptr;
    bool m_writesFailing = false;     // m_thread only
    quint64 m_dueGeneration = 0;      // owner's thread only: the latest requestDueLines()
    quint64 m_historyGeneration = 0;  // owner's thread only: the latest requestLineHistory()
    quint64 m_hardGeneration = 0;     // owner's thread only: the latest requestHardLines()
    quint64 m_songHardGeneration = 0; // owner's thread only: the latest requestSongHardLines()
    quint64 m_dueCountGeneration = 0; // owner's thread only: the latest requestDueCount()
    // Which reads are still wanted: written on the owner's thread, read on m_thread to skip the
    // work of a read replaced before it began.
    std::atomic<quint64> m_dueWanted{0};
    std::atomic<quint64> m_historyWanted{0};
    std::atomic<quint64> m_hardWanted{0};
    std::atomic<quint64> m_songHardWanted{0};
    std::atomic<quint64> m_dueCountWanted{0};
};
