// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "sqliteconnection.h"
#include "sqlitestatement.h"
#include "storetypes.h"

#include <QHash>
#include <QString>

#include <memory>
#include <optional>

// The practice history in one SQLite file: what was played, dictated, recorded and marked hard
// per lyrics line, and the scheduler's review state. Synchronous: ReviewStore runs it on a thread
// of its own; tests and child processes use it directly.
//
// Schema, version 1 (PRAGMA user_version = 1):
//   songs(id, audio_key BLOB UNIQUE = songAudioKey(), path = where the audio was last seen
//         (its lyrics shown or a line recorded), seen_ms = when it was first seen there)
//   lines(id, song_id -> songs, start_units (1/4000 s), text; UNIQUE(song_id, start_units, text))
//   events(id, line_id -> lines, kind 1 play | 2 dictation | 3 take, at_ms,
//          repeats (play: loop repeats after the first playing), attempts and words_wrong
//          (dictation), take_path (take))
//   hard_marks(line_id -> lines PRIMARY KEY, marked_ms): the lines the learner marked hard
//   review_state(line_id -> lines PRIMARY KEY, due_ms, stability, difficulty, elapsed_days,
//                scheduled_days, learning_steps, reps, lapses, state, last_review_ms NULL =
//                never): ReviewState, one row per line under review
// Times are ms since 1970-01-01 UTC. Version 0 is the first layout, migrated on open: lines
// had start_ms (milliseconds) and a hard column, and there was no review state.
//
// Identity: a song is its audio key, so moving or renaming its folder keeps its history (the
// path is updated when seen), and two copies of one audio file share one history (the path is
// the one seen last; hardLines(audioPath) answers for either). A line is exact (song, start_units,
// text); noteLyrics() moves the lines of a lyrics file whose times changed onto their new times by
// their text.
//
// Hard rule: a line is hard when the learner marked it, or when any of its latest 3 dictation
// results had a wrong word, or when it was played 5 or more times (each play counting 1 + its
// repeats) in the hour up to its latest play. A line that becomes hard enters review: it gets a
// New review state due at that moment, unless it has one already. Unmarking keeps the state.
//
// Failures: every change is one transaction; a failing one throws SqliteError and leaves the
// store as before it, ready for the next change (a full disk refuses that write only).
//
// Thread: created, used and destroyed on one thread.
class StoreDatabase
{
public:
    static constexpr int kSchemaVersion = 1;
    // How long a change waits for another process (a second window) holding the write lock.
    static constexpr int kBusyTimeoutMs = 5000;

    // The file the store uses when none is given: lineplay/lineplay.sqlite under the
    // generic data folder ($XDG_DATA_HOME, ~/.local/share).
    static QString defaultPath();

    // Opens or creates the store at path, creating its folder, and brings its schema up to
    // date. Never throws: when the file is found damaged (not a database, a damaged header or
    // schema) it is set aside as "<path>.damaged-YYYYMMDD-HHMMSS" (UTC; its -wal and -shm files
    // beside it with the same suffix) and a new store started; when the folder or file cannot
    // be written, or the file comes from a newer schema, the store keeps its history in memory
    // for this session only. openProblem() then says what happened. Takes about a millisecond
    // whatever the store's size: the pages are checked by checkPages().
    explicit StoreDatabase(const QString &path);
    // Checks the structure of every page (SQLite's quick check: ~0.15 s for 100,000 lines'
    // history), so a file cut short or with damaged pages is found at the start of a session,
    // not halfway through it; a damaged one is set aside as by the constructor and a new store
    // started. Returns whether it did so (openProblem() then says it). Reads under a read
    // transaction: another window may write meanwhile.
    bool checkPages();
    ~StoreDatabase();
    StoreDatabase(const StoreDatabase &) = delete;
    StoreDatabase &operator=(const StoreDatabase &) = delete;

    // What opening had to do or give up, one sentence or two; empty when it went plainly.
    QString openProblem() const { return m_openProblem; }
    // Whether history goes to the file (false: in memory for this session only).
    bool keepsHistory() const { return m_keepsHistory; }
    // The name a damaged file was set aside under, empty when none was.
    QString setAsidePath() const { return m_setAsidePath; }

    // Re-keys the stored lines of the song to the times of its lyrics as now loaded, matching by
    // text where the exact (start, text) is gone. Call it when a song's lyrics are loaded,
    // before recording its lines. Lines with the same text are paired nearest first, after
    // shifting the stored times by the median shift of the lines whose text occurs once; stored
    // lines left unpaired keep their history and times; new lines are stored when first recorded.
    void noteLyrics(const QString &audioPath, const QList<LineText> &lines, qint64 nowMs);

    // Each records one event and returns the line's id.
    qint64 recordPlay(const StoreLine &line, int repeats, qint64 atMs);
    qint64 recordDictation(const StoreLine &line, int attempts, int wordsWrong, qint64 atMs);
    qint64 recordTake(const StoreLine &line, const QString &takePath, qint64 atMs);
    qint64 setHard(const StoreLine &line, bool hard, qint64 atMs);
    // Sets the review state of a line (an id from dueLines() or lineHistory()); throws when
    // there is no such line.
    void updateReviewState(qint64 lineId, const ReviewState &state);

    // The lines whose review is due at nowMs over every song, earliest first, at most limit.
    DueList dueLines(qint64 nowMs, int limit);
    // How many lines are due at nowMs, and when the next one falls due after it.
    DueCount dueCount(qint64 nowMs);
    std::optional<ReviewState> reviewState(qint64 lineId);
    // What is known of the line; lineId 0 when nothing is. Reads only.
    LineHistory lineHistory(const StoreLine &line);
    // The same by the line's id (from dueLines()), whether or not its audio is still there.
    LineHistory lineHistory(qint64 lineId);
    // The ids of every hard line, in id order.
    QList<qint64> hardLineIds();
    // Every hard line with its place, words and reasons, in id order.
    HardLineList hardLines();
    // The same of one song: the song whose audio is at audioPath, whatever path it was last seen
    // at (the lines' songPath). Empty when the store does not know that audio, or when the file
    // cannot be read (gone, or not readable): no song is there now. Reads only.
    HardLineList hardLines(const QString &audioPath);

private:
    SqliteConnection &db(); // throws when even the in-memory store could not be made
    void open(const QString &path);
    void openInMemory(const QString &why);
    void setAside(const QString &path, const QString &reason);
    static void refuseNewerSchema(qint64 version); // throws for a version above kSchemaVersion
    void configure();
    void bringSchemaUpToDate();
    // What songId() does besides finding the song: nothing, note where it was seen (when it is
    // known), or also store it when it is not.
    enum class SongUse { Find, See, Create };
    // The song's id, 0 when it is not stored (Find, See). When the audio cannot be read: throws,
    // or with unreadable given, returns 0 and sets *unreadable.
    qint64 songId(const QString &audioPath, qint64 nowMs, SongUse use, bool *unreadable = nullptr);
    qint64 lineId(const StoreLine &line, qint64 nowMs, bool create);
    qint64 record(const StoreLine &line, qint64 atMs, int kind, qint64 repeats, qint64 attempts,
                  qint64 wordsWrong, const QString *takePath);
    int hardReasons(qint64 lineId);
    HardLineList readHardLines(SqliteStatement &rows);
    void enterReviewWhenHard(qint64 lineId, qint64 atMs);

    struct KnownFile
    {
        qint64 size = 0;
        qint64 modifiedNs = 0;
        qint64 songId = 0;
    };

    QString m_path; // as given
    std::unique_ptr<SqliteConnection> m_db;
    QString m_openProblem;
    QString m_setAsidePath;
    bool m_keepsHistory = false;
    // Audio files already hashed, by path, while their size and time stay the same.
    QHash<QString, KnownFile> m_knownFiles;
};
