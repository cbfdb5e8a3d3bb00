// SPDX-License-Identifier: GPL-3.0-or-later
// The stretch decoder on its own, no window and no sound server:
// - open + seek + first block (20 ms of audio) on late lines of hour-long songs, MPEG-1 beside
//   MPEG-2 and MPEG-2.5, stereo and mono, with the song's frame index (p50/p95/max);
// - the answer to a line past the end of a short song whose file ends in 3 GB of zeros (what a
//   preallocated or partly downloaded file leaves), with and without the index;
// - the time a seek takes to return after its stop is requested, on the longest seek there
//   is: a late line of an hour-long song before its index is built.
// Usage: bench_decoder [SONG_SECONDS] (default 3600).
#include "benchsupport.h"
#include "mp3decoder.h"
#include "mp3fixture.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Song
{
    const char *what;
    Mp3FixtureOptions recipe;
    QString path;
};

// Encodes every song at once, each in a child process.
void makeSongs(std::vector<Song> &songs)
{
    std::vector<pid_t> children;
    for (const Song &song : songs) {
        const pid_t child = ::fork();
        if (child == 0) {
            QString error;
            ::_exit(writeMp3Fixture(song.path, song.recipe, &error) ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            qFatal("could not encode a song");
    }
}

// Milliseconds from open to the first block of the line at startFrame; -1 on a failure.
double pressMs(const QByteArray &path, const Mp3FrameIndex *index, std::int64_t startFrame,
               std::int64_t *framesRead = nullptr)
{
    const Clock::time_point start = Clock::now();
    Mp3Decoder decoder;
    QString error;
    if (!decoder.open(path, index, &error) || !decoder.seek(startFrame, &error))
        return -1;
    const PcmFormat format = decoder.format();
    std::vector<std::int16_t> block(std::size_t(format.sampleRate / 50 * format.channels));
    const std::int64_t n = decoder.read(block.data(), format.sampleRate / 50, &error);
    if (n < 0)
        return -1;
    if (framesRead)
        *framesRead = n;
    return msSince(start);
}

void benchLateLines(std::vector<Song> &songs, double seconds)
{
    std::printf("\nopen + seek + first block on 100 late lines (the last tenth of the song), "
                "with the index; goal p95 <= 10 ms\n");
    std::printf("%-32s %9s %8s %8s %8s %14s\n", "song", "index ms", "p50 ms", "p95 ms", "max ms",
                "no index p50");
    for (const Song &song : songs) {
        const QByteArray path = QFile::encodeName(song.path);
        QString error;
        const Clock::time_point scanStart = Clock::now();
        const std::shared_ptr<const Mp3FrameIndex> index =
            buildMp3FrameIndex(path, nullptr, &error);
        const double scanMs = msSince(scanStart);
        if (!index)
            qFatal("no index: %s", qPrintable(error));
        std::vector<double> times;
        const int rate = song.recipe.sampleRate;
        for (int line = 0; line < 100; ++line) {
            const double at = seconds * (0.9 + 0.099 * line / 100.0);
            const double ms = pressMs(path, index.get(), std::int64_t(at * rate));
            if (ms < 0)
                qFatal("a line failed");
            times.push_back(ms);
        }
        // The first press after a song is selected may come before its index is built.
        std::vector<double> unindexed;
        for (int line = 0; line < 5; ++line) {
            const double at = seconds * (0.9 + 0.099 * line / 5.0);
            unindexed.push_back(pressMs(path, nullptr, std::int64_t(at * rate)));
        }
        const Percentiles p = percentiles(times);
        std::printf("%-32s %9.1f %8.2f %8.2f %8.2f %11.1f ms\n", song.what, scanMs, p.p50, p.p95,
                    p.max, percentiles(unindexed).p50);
    }
}

void benchZeroTail(const QString &folder)
{
    Mp3FixtureOptions recipe;
    recipe.mode = Mp3FixtureOptions::Vbr;
    recipe.seconds = 180;
    recipe.signal = Mp3FixtureOptions::Tones;
    const QString song = folder + "/zero-tail.mp3";
    QString error;
    if (!writeMp3Fixture(song, recipe, &error) || !appendZeroTail(song, 3LL << 30, &error))
        qFatal("%s", qPrintable(error));
    const QByteArray path = QFile::encodeName(song);
    std::printf("\na 3-minute song followed by 3 GB of zeros; goal: a line past the end answers "
                "within 50 ms\n");
    Clock::time_point start = Clock::now();
    const std::shared_ptr<const Mp3FrameIndex> index = buildMp3FrameIndex(path, nullptr, &error);
    std::printf("  index built in %.1f ms%s\n", msSince(start), index ? "" : " (failed)");
    for (const bool withIndex : {true, false}) {
        for (const double at : {180.5, 3590.0}) {
            std::int64_t frames = -1;
            const double ms = pressMs(path, withIndex ? index.get() : nullptr,
                                      std::int64_t(at * recipe.sampleRate), &frames);
            std::printf("  line at %6.1f s, %-8s: answered in %8.2f ms (%lld frames)\n", at,
                        withIndex ? "index" : "no index", ms, static_cast<long long>(frames));
        }
    }
}

void benchStop(const Song &song, double seconds)
{
    const QByteArray path = QFile::encodeName(song.path);
    QString error;
    const std::int64_t target = std::int64_t((seconds - 10) * song.recipe.sampleRate);
    // The longest seek there is: no index yet, so libmpg123 reads its way to the line.
    double seekMs = 0;
    {
        Mp3Decoder decoder;
        const Clock::time_point start = Clock::now();
        if (!decoder.open(path, nullptr, &error) || !decoder.seek(target, &error))
            qFatal("%s", qPrintable(error));
        seekMs = msSince(start);
    }
    std::printf("\nstop during a seek to %.0f s of the %s without its index (%.1f ms unstopped), "
                "20 times: time from the stop to the seek's return\n",
                seconds - 10, song.what, seekMs);
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        Mp3Decoder decoder;
        if (!decoder.open(path, nullptr, &error))
            qFatal("%s", qPrintable(error));
        std::stop_source stop;
        Clock::time_point returned;
        bool seekResult = true;
        std::thread seeker([&] {
            QString seekError;
            seekResult = decoder.seek(target, &seekError, stop.get_token());
            returned = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(seekMs * i / 25));
        const Clock::time_point stopped = Clock::now();
        stop.request_stop();
        seeker.join();
        if (seekResult)
            continue; // the seek ended before the stop: nothing to measure
        times.push_back(std::chrono::duration<double, std::milli>(returned - stopped).count());
    }
    if (times.empty()) {
        std::printf("  every seek ended before its stop\n");
        return;
    }
    const Percentiles p = percentiles(times);
    std::printf("  %zu stopped: p50 %.3f ms, p95 %.3f ms, max %.3f ms\n", times.size(), p.p50,
                p.p95, p.max);
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3600;
    QTemporaryDir dir;
    const auto recipe = [seconds](int rate, int channels, Mp3FixtureOptions::Mode mode) {
        Mp3FixtureOptions options;
        options.sampleRate = rate;
        options.channels = channels;
        options.mode = mode;
        options.bitrateKbps = rate >= 32000 ? 128 : rate >= 16000 ? 48 : 16;
        // A LAME tag on the low-rate VBR song: its gapless start lies past the first frame.
        options.xingHeader = mode == Mp3FixtureOptions::Vbr && rate < 32000;
        options.signal = Mp3FixtureOptions::Tones;
        options.seconds = seconds;
        return options;
    };
    std::vector<Song> songs = {
        {"MPEG-1 44.1 kHz stereo VBR", recipe(44100, 2, Mp3FixtureOptions::Vbr), {}},
        {"MPEG-1 32 kHz mono CBR", recipe(32000, 1, Mp3FixtureOptions::Cbr), {}},
        {"MPEG-2 22.05 kHz stereo CBR", recipe(22050, 2, Mp3FixtureOptions::Cbr), {}},
        {"MPEG-2 22.05 kHz mono VBR+LAME", recipe(22050, 1, Mp3FixtureOptions::Vbr), {}},
        {"MPEG-2.5 11.025 kHz stereo", recipe(11025, 2, Mp3FixtureOptions::Cbr), {}},
        {"MPEG-2.5 8 kHz mono CBR", recipe(8000, 1, Mp3FixtureOptions::Cbr), {}},
    };
    for (std::size_t i = 0; i < songs.size(); ++i)
        songs[i].path = dir.filePath(QStringLiteral("song%1.mp3").arg(i));
    std::printf("encoding %zu songs of %.0f minutes...\n", songs.size(), seconds / 60);
    std::fflush(stdout);
    makeSongs(songs);

    benchLateLines(songs, seconds);
    benchZeroTail(dir.path());
    benchStop(songs[0], seconds);
    return 0;
}
