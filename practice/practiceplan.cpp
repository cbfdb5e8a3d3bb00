// SPDX-License-Identifier: GPL-3.0-or-later
#include "practiceplan.h"

#include <algorithm>
#include <cmath>

// Turns one press into a flat list of steps and works out how long the gaps between plays last.
// The end of a line's stretch and the line play-on moves to both come from nextLaterLine(), so by
// the stamps a stretch ends where the next one played begins. Only buildPracticePlan() clamps the
// settings; the frame counts use them as given.
std::optional<std::int32_t> stretchEndOffset(const SongLines &song, int line)
{
    const int next = nextLaterLine(song, line);
    if (next < 0)
        return std::nullopt;
    return song.lineOffsets.at(next);
}

int nextLaterLine(const SongLines &song, int line)
{
    // The smaller of the two counts, so a lineCount above the number of times cannot take at()
    // past the list.
    const int lineCount = int(std::min<qsizetype>(song.lineCount, song.lineOffsets.size()));
    const std::int32_t start = song.lineOffsets.at(line);
    for (int next = line + 1; next < lineCount; ++next) {
        if (song.lineOffsets.at(next) > start)
            return next;
    }
    return -1;
}

std::vector<PlanStep> buildPracticePlan(const PracticeSettings &given, const SongLines &song,
                                        int line)
{
    using Kind = PlanStep::Kind;
    const PracticeSettings settings = clampedPracticeSettings(given);
    const bool pauses = settings.pauseMode == PracticeSettings::PauseMode::Seconds
                            ? settings.pauseSeconds > 0
                            : settings.pauseFactor > 0;
    std::vector<PlanStep> steps;
    int heardLine = -1; // the play before the next one, whose pause comes first
    int heardPlay = 0;
    // Each pass moves to a strictly later time, so play-on comes to an end.
    for (; line >= 0; line = settings.playOn ? nextLaterLine(song, line) : -1) {
        steps.push_back({Kind::OpenLine, line, 1});
        for (int play = 1; play <= settings.playsPerLine; ++play) {
            steps.push_back({Kind::Prepare, line, play});
            if (pauses && heardLine >= 0 && !settings.recordMe)
                steps.push_back({Kind::Silence, heardLine, heardPlay});
            steps.push_back({Kind::Play, line, play});
            if (settings.recordMe) {
                steps.push_back({Kind::Record, line, play});
                if (settings.hearIt != PracticeSettings::HearIt::Nothing)
                    steps.push_back({Kind::HearTake, line, play});
            }
            heardLine = line;
            heardPlay = play;
        }
    }
    return steps;
}

std::int64_t pauseFrameCount(const PracticeSettings &settings, std::int64_t playedFrames,
                             int sampleRate)
{
    // 1.5 s at 44100 Hz is 66150 frames, however long the play was.
    if (settings.pauseMode == PracticeSettings::PauseMode::Seconds)
        return std::llround(settings.pauseSeconds * sampleRate);
    return std::llround(settings.pauseFactor * double(playedFrames));
}

std::int64_t takeFrameCount(const PracticeSettings &settings, std::int64_t playedFrames,
                            int sampleRate)
{
    const std::int64_t pause = pauseFrameCount(settings, playedFrames, sampleRate);
    if (pause > 0)
        return pause;
    // A pause of nothing would leave no room for a take: after 44100 frames played, 52920 are
    // recorded.
    return std::llround(1.2 * double(playedFrames));
}
