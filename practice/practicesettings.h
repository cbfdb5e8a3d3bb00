// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How the learner practises a line: repeats, a pause after each play, going on to the next line,
// the speed and where lines start and end.
// A plain value: the session keeps it between presses; LinePlayer takes a copy per sequence.
// The defaults play one press as one stretch, as the program always did.
struct PracticeSettings
{
    int playsPerLine = 1; // 1..10
    enum class PauseMode { Factor, Seconds } pauseMode = PauseMode::Factor;
    double pauseFactor = 0.0;  // pause after each play = factor x the play's length, 0..3
    double pauseSeconds = 0.0; // pause after each play when pauseMode == Seconds, 0..30
    bool playOn = false; // after a line's last play go on with the next line, to the song's end
    double speed = 1.0;  // playback rate, 0.5..1.5; 1.0 = the decoded samples untouched
    bool snapToPauses = false; // lines start and end in the song's pauses near their stamps
    // The pause after each play records the learner instead (a take, as long as the pause;
    // with no pause, 1.2 x the play), from the moment the play's last sample is heard.
    bool recordMe = false;
    // What follows each take (with recordMe): nothing, the take, or the play then the take,
    // through the same output stream.
    enum class HearIt { Nothing, Take, OriginalThenTake } hearIt = HearIt::Nothing;

    bool operator==(const PracticeSettings &) const = default;
};

// The settings with every value brought into its range (a NaN counts as the default).
PracticeSettings clampedPracticeSettings(PracticeSettings settings);
