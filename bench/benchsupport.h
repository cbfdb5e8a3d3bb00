// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

#include <vector>

// What the benchmarks share: the long test song and the figures they print.

// Median, 95th percentile and maximum of a set of times (all 0 for an empty set).
struct Percentiles
{
    double p50 = 0, p95 = 0, max = 0;
};
Percentiles percentiles(std::vector<double> values);

// Runs mpv --no-video --ao=null --ao-null-untimed on [fromSeconds, toSeconds) of song at speed
// (its scaletempo2 filter) and returns the user + sys seconds it took, or -1 when it could not
// run or failed. Untimed: the null output takes the sound as fast as it comes, as a benchmark's
// output does, instead of pacing it in real time.
double mpvCpuSeconds(const QString &song, double fromSeconds, double toSeconds, double speed);
// What an mpv process costs besides its filter: the median of 5 runs on a 1 ms stretch at
// fromSeconds (start-up, open, seek, exit). Subtracted from mpvCpuSeconds() it gives mpv's cost
// in process, as lineplay's own figures are. -1 when mpv could not run.
double mpvStartupCpuSeconds(const QString &song, double fromSeconds, double speed);

// Runs the event loop until done() holds, checking it every 5 ms; blocks between the checks
// (a busy loop of processEvents() would charge its spinning to the process measured).
void waitUntil(const std::function<bool()> &done);
// Runs the event loop for ms milliseconds, blocked while nothing happens.
void runEventLoopFor(int ms);

// Writes a VBR song of that many seconds of changing tones without a Xing header or TOC (so a
// seek has to find its frames), 44.1 kHz stereo. Encoded in a child process, so its PCM never
// counts in the benchmark's own RSS. Ends the benchmark when lame fails.
void makeLongSong(const QString &path, double seconds);
// The same song as dir/hour.mp3 beside its lyrics dir/hour.lrc, a line every lineSeconds
// ("line at 3 s"), as a learner's folder holds them. Returns the song's path.
QString makeLongLesson(const QString &dir, double seconds, int lineSeconds);

// Stretch quality, for bench_stretch: a small MFCC + DTW and a click-width measure.

// Mono PCM at its rate (frames a second).
struct MonoSound
{
    std::vector<float> samples; // -1 .. 1
    int sampleRate = 0;
};

// Reads a RIFF WAVE file of 16-bit PCM (channels mixed to one). False when it is not one.
bool readWav(const QString &path, MonoSound *sound);
// Writes sound as a 16-bit mono RIFF WAVE file. False when it cannot be written.
bool writeWav(const QString &path, const MonoSound &sound);

// 12 mel-frequency cepstral coefficients (c1..c12) a 10 ms hop, of 25 ms Hamming-windowed
// frames through 26 mel filters up to 8 kHz.
std::vector<std::vector<double>> mfcc(const MonoSound &sound);
// The mean Euclidean distance of the MFCC frames of a and b paired by dynamic time warping
// (steps (1,0), (0,1), (1,1)): how unlike two sounds are once their timing is taken out.
double mfccDtwDistance(const MonoSound &a, const MonoSound &b);

// Of the clicks expected at expectedSeconds (each within 40 ms), how many spread their
// energy (the middle 90 % of it, within 60 ms of the click's peak) wider than widthMs.
int smearedClicks(const MonoSound &sound, const std::vector<double> &expectedSeconds,
                  double widthMs);

// Runs a program with argv (argv[0] found on the PATH), stdin/stdout/stderr on /dev/null, and
// returns its user + sys seconds, or -1 when it could not run or failed.
double processCpuSeconds(const std::vector<QByteArray> &argv);
