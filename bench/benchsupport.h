// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <vector>

// What the benchmarks share: the long test song and the figures they print.

// Median, 95th percentile and maximum of a set of times (all 0 for an empty set).
struct Percentiles
{
    double p50 = 0, p95 = 0, max = 0;
};
Percentiles percentiles(std::vector<double> values);

// Runs mpv --no-video --ao=null on [fromSeconds, toSeconds) of song at speed (its scaletempo2
// filter) and returns the user + sys seconds it took, or -1 when it could not run or failed.
double mpvCpuSeconds(const QString &song, double fromSeconds, double toSeconds, double speed);

// Writes a VBR song of that many seconds of changing tones without a Xing header or TOC (so a
// seek has to find its frames), 44.1 kHz stereo. Encoded in a child process, so its PCM never
// counts in the benchmark's own RSS. Ends the benchmark when lame fails.
void makeLongSong(const QString &path, double seconds);
