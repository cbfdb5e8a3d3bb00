// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "songentry.h"

#include <QString>

// Two songs of a test folder, made at test time: "noise" (white noise, lines at 0.5, 1.25 (twice),
// 2.0 and 3.5 s: "one", "two", "deux", "three", "last") and "tones" (sine tones, lines at 0.25
// and 1.0 s: "alpha", "beta"); seconds long each, 44.1 kHz stereo CBR MP3, beside their .lrc.
struct TwoSongs
{
    SongEntry noise;
    SongEntry tones;
};

// Writes only the noise song of the two into folder.
bool writeNoiseSong(const QString &folder, double seconds, SongEntry *song, QString *error);
// Writes both songs into folder. Returns false with a sentence in *error.
bool writeTwoSongs(const QString &folder, double seconds, TwoSongs *songs, QString *error);
