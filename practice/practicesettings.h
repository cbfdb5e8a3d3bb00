// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How the learner practises a line: repeats, a pause after each play, going on to the next line.
// A plain value: the window keeps it between runs; LinePlayer takes a copy per sequence.
// The defaults play one press as one stretch, as the program always did.
struct PracticeSettings
{
    int playsPerLine = 1; // 1..10
    enum class PauseMode { Factor, Seconds } pauseMode = PauseMode::Factor;
    double pauseFactor = 0.0;  // pause after each play = factor x the play's length, 0..3
    double pauseSeconds = 0.0; // pause after each play when pauseMode == Seconds, 0..30
    bool playOn = false; // after a line's last play go on with the next line, to the song's end
    double speed = 1.0;  // reserved for playing slower or faster (0.5..1.5); 1.0 = untouched
    bool snapToPauses = false; // reserved for moving line times onto the song's pauses

    bool operator==(const PracticeSettings &) const = default;
};

// The settings with every value brought into its range (a NaN counts as the default).
PracticeSettings clampedPracticeSettings(PracticeSettings settings);
