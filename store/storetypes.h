// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <cstdint>

// A lyrics line's place and words, as the lyrics give them.
struct LineText
{
    std::int32_t startUnits = 0; // start time, 1/4000 s (kOffsetUnitsPerSecond), never negative
    QString text;
};

// A lyrics line of a song, as the practice core names it. The store knows the song by its audio
// (songAudioKey() of audioPath, worked out on the store's thread), so the path only has to
// name the file as it is now; the line is (song, startUnits, text).
struct StoreLine
{
    QString audioPath;           // the song's audio file, as the file system names it now
    std::int32_t startUnits = 0; // 1/4000 s
    QString text;
};

// The scheduler's state of one line under review, FSRS's card fields under ts-fsrs's names.
// The store keeps them as given; working them out is the scheduler's business.
struct ReviewState
{
    qint64 dueMs = 0;         // when the next review is due, ms since 1970-01-01 UTC
    double stability = 0;     // days
    double difficulty = 0;    // FSRS difficulty, 1..10 once reviewed
    qint64 elapsedDays = 0;   // days between the last two reviews
    qint64 scheduledDays = 0; // days from the last review to dueMs
    qint64 learningSteps = 0; // the learning step reached (FSRS-6 short-term steps)
    qint64 reps = 0;          // reviews so far
    qint64 lapses = 0;        // times forgotten (graded Again in the Review state)
    qint64 state = 0;         // 0 New, 1 Learning, 2 Review, 3 Relearning (ts-fsrs State)
    qint64 lastReviewMs = 0;  // ms since 1970-01-01 UTC; 0 = never reviewed
};

// Why a line counts as hard (flags, see StoreDatabase for the rule).
enum HardReason : int {
    HardMarked = 1,          // the learner marked it
    HardDictationErrors = 2, // one of its latest 3 dictation results had a wrong word
    HardReplays = 4,         // played 5 or more times in the hour up to its latest play
};

// One line of the due list.
struct DueLine
{
    qint64 lineId = 0;
    QString songPath;            // where the song's audio was last seen
    std::int32_t startUnits = 0; // 1/4000 s
    QString text;
    qint64 dueMs = 0;   // ms since 1970-01-01 UTC
    ReviewState review; // the line's whole review state (review.dueMs == dueMs)
};

// The lines due for review at a moment, earliest due first.
struct DueList
{
    QList<DueLine> lines; // at most the limit asked for
    qint64 dueCount = 0;  // how many are due in all (may exceed lines.size())
    QString error;        // set when the store could not be read; the rest is then empty
};

// How many lines are due for review at a moment, and when the next one after it falls due.
struct DueCount
{
    qint64 dueCount = 0;  // due at or before the moment
    qint64 nextDueMs = 0; // the earliest due after the moment, ms since 1970 UTC; 0: none
    QString error;        // set when the store could not be read; the rest is then 0
};

// One line that counts as hard (see StoreDatabase for the rule).
struct HardLine
{
    qint64 lineId = 0;
    QString songPath;            // where the song's audio was last seen
    std::int32_t startUnits = 0; // 1/4000 s
    QString text;
    int hardReasons = 0; // HardReason flags, never 0
};

// Every hard line over every song, in id order.
struct HardLineList
{
    QList<HardLine> lines;
    QString error; // set when the store could not be read; the rest is then empty
};

// What the store holds about one line.
struct LineHistory
{
    qint64 lineId = 0;           // 0 when the store has never seen the line
    QString songPath;            // where the song's audio was last seen
    std::int32_t startUnits = 0; // 1/4000 s
    QString text;
    qint64 playCount = 0;
    qint64 repeatCount = 0;
    qint64 dictationCount = 0;
    QStringList takePaths; // oldest first
    int hardReasons = 0;   // HardReason flags
    bool inReview = false; // whether review has a state for it
    ReviewState review;    // set when inReview
    QString error;         // set when the store could not be read; the rest is then empty
};

Q_DECLARE_METATYPE(ReviewState)
Q_DECLARE_METATYPE(DueList)
Q_DECLARE_METATYPE(DueCount)
Q_DECLARE_METATYPE(LineHistory)
Q_DECLARE_METATYPE(HardLineList)
