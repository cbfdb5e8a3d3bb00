// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audiodecoder.h"
#include "backgroundjob.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Moving line boundaries to the pauses of the song.
//
// Every distinct line time (a stamp; lines that share a time share it, and a line ends where
// the next later stamp begins, so moving a stamp moves the end of one line and the start of the
// next together) moves to the quietest point near it. Candidates are 10 ms windows centred
// within 250 ms of the stamp, in steps of 1 ms, each with its short-time energy (the sum of the
// squared samples of every channel) on the decoded audio. The windows as quiet as the quietest
// (within twice its energy, plus a floor of 4 LSB rms) form runs; the longest run is the pause
// (a stop consonant's closure is as quiet, but short), on equal runs the one nearer the stamp,
// and the stamp moves to the middle of it.
// It never moves past a neighbouring stamp, nor past the point halfway to it, so two stamps can
// never cross or meet and every stamp is found from its own neighbourhood alone (a single line
// at press time gets the same times as the whole song in advance). A stamp whose windows would
// reach outside the song keeps only the windows inside it; with none left it stays as it is.
//
// Units: offsets of 1/4000 s, as LineOffsets; only lines 0..lineCount-1 take part.

inline constexpr std::int32_t kSnapReachOffset = 1000; // 250 ms each way
inline constexpr std::int32_t kSnapWindowOffset = 40;  // 10 ms
inline constexpr std::int32_t kSnapStepOffset = 4;     // 1 ms between candidate windows

// The snapped times of a song's lines, shaped as the LineOffsets they came from: a drop-in for
// them when playing (line i plays from lineOffsets[i] to the next later one), and the times the
// line's tooltip shows ("starts 12.34 s, snapped from 12.20 s").
struct SnappedLines
{
    QList<std::int32_t> lineOffsets;     // snapped; lineOffsets.size() == lineCount
    QList<std::int32_t> originalOffsets; // the stamps as read
    // Empty when every stamp was searched; else why not (the song could not be decoded): the
    // stamps from there on are kept as read.
    QString error;
};

// The stretch of one line with snapped boundaries: end is none for the song's last stretch.
struct SnappedStretch
{
    std::int32_t startOffset = 0;
    std::optional<std::int32_t> endOffset;
};

// Snaps the boundaries of one line: its start and the next later stamp (if any). Decodes only
// the half second around each (a few milliseconds with the frame index). index may be null.
// Returns false with one short sentence in *error when the song cannot be read.
// Thread: any; blocking.
bool snapLineStretch(const QByteArray &audioPath, const SeekIndex *index,
                     const QList<std::int32_t> &lineOffsets, int lineCount, int line,
                     SnappedStretch *stretch, QString *error);

// Snaps every line of a song. cancel, when set, stops it between stamps (the result then
// holds the stamps not reached as read, and error says it was cancelled).
// Thread: any; blocking (about a second for an hour-long song with the frame index).
SnappedLines snapAllLines(const QByteArray &audioPath, const SeekIndex *index,
                          const QList<std::int32_t> &lineOffsets, int lineCount,
                          const std::atomic<bool> *cancel);

// Snaps every line of a song aside (a BackgroundJob), as soon as the song is selected.
// Lifecycle: the constructor starts the work; the destructor cancels it and waits (within one
// stamp's search, a few milliseconds).
// Thread: created, used and destroyed on one thread (the owner's, which runs an event loop);
// the result arrives there. onFinished, if given, runs there once result() has it (not after a
// cancel).
class PauseSnapJob
{
public:
    PauseSnapJob(QByteArray audioPath, QList<std::int32_t> lineOffsets, int lineCount,
                 std::shared_ptr<const SeekIndex> index, std::function<void()> onFinished = {});
    PauseSnapJob(const PauseSnapJob &) = delete;
    PauseSnapJob &operator=(const PauseSnapJob &) = delete;

    QByteArray path() const { return m_path; }
    // The snapped lines once the work has finished, else null.
    std::shared_ptr<const SnappedLines> result() const { return m_result; }

private:
    const QByteArray m_path;
    std::shared_ptr<const SnappedLines> m_result; // owner's thread
    BackgroundJob m_job;                          // last: gone (and its thread joined) first
};
