// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audiodecoder.h"
#include "pausesnapper.h"
#include "practicesettings.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// What the session hands the player per press: the current song's lines, copied (cheaply:
// the lists are shared until written).
struct SongLines
{
    QByteArray audioPath;                   // file system bytes
    QList<std::int32_t> lineOffsets;        // LineOffsets: start of line i in 1/4000 s units
    int lineCount = 0;                      // LineCount: lines 0..lineCount-1 are playable
    std::shared_ptr<const SeekIndex> index; // may be null
    // The song's snapped line times once its PauseSnapJob has finished, else null. Used only
    // with snapToPauses, and only when made from these very lineOffsets; without it each line
    // is snapped on the worker as it comes.
    std::shared_ptr<const SnappedLines> snappedLines = nullptr;
};

// Where the stretch of line (0-based, < lineCount) ends: the next later time among the playable
// lines (lines sharing a time share a stretch), or none when it runs to the end of the song.
std::optional<std::int32_t> stretchEndOffset(const SongLines &song, int line);
// The line play-on goes on with after line: the first later line that starts later, or -1.
int nextLaterLine(const SongLines &song, int line);

// One step of what a press plays. The player's worker carries the steps out in order; a new
// kind of step (recording the learner, an answer) is a new Kind here and a new case there.
struct PlanStep
{
    enum class Kind {
        // Opens the song file afresh (one that vanished or changed since stops here) and finds
        // the line's stretch (snapped on the worker when the song's snapped times are not there).
        OpenLine,
        // Seeks to the stretch and decodes its first block, so that a line past the song's end
        // is known before the pause in front of it is written.
        Prepare,
        // The silence after play `play` of `line`; its length is pauseFrameCount() of that play.
        Silence,
        // Play number `play` (1-based) of `line`: the prepared stretch, heard to its end.
        Play,
        // With recordMe, the pause after play `play` of `line`: once the play has been heard to
        // its end, takeFrameCount() of that play are recorded from the microphone (the take).
        Record,
        // With hearIt, the take just recorded (after play `play` of `line`, with
        // OriginalThenTake first the play itself) played through the same stream.
        HearTake,
    };
    Kind kind = Kind::Play;
    int line = 0;
    int play = 1;

    bool operator==(const PlanStep &) const = default;
};

// The steps one press on line plays with settings (clamped): playsPerLine plays of the line,
// each but the first after its pause, then (playOn) the same for each later line of another
// time to the song's end. No Silence step where the settings make the pause nothing. With
// recordMe every play is followed by its Record step (and HearTake, unless hearIt is Nothing)
// in place of the silence, the last play too. Pure.
// line must be playable (0 <= line < song.lineCount, with a time in lineOffsets).
std::vector<PlanStep> buildPracticePlan(const PracticeSettings &settings, const SongLines &song,
                                        int line);

// Frames of silence after a play of playedFrames frames (what was handed to the server for it,
// so a play slowed down gets a pause in proportion to what the learner heard), at sampleRate.
std::int64_t pauseFrameCount(const PracticeSettings &settings, std::int64_t playedFrames,
                             int sampleRate);

// Frames of the take recorded after a play of playedFrames frames: the pause's length, or
// 1.2 x the play when the settings make the pause nothing.
std::int64_t takeFrameCount(const PracticeSettings &settings, std::int64_t playedFrames,
                            int sampleRate);
