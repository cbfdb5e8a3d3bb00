// SPDX-License-Identifier: GPL-3.0-or-later
// Press -> first block on every format the FFmpeg backend plays, beside the ffmpeg command line:
// - one-hour songs made here by ffmpeg (AAC in M4A and ADTS, ALAC, Vorbis, Opus, FLAC with and
//   without a seek table, WAV) from pink noise with a tone, 44.1 kHz stereo (Opus 48 kHz);
// - the seek index built once, as at selection (its time and size printed);
// - each press opens the song afresh, seeks to a random line start and decodes the first 20 ms
//   block, as StretchSession::openSong() + prepare() do: the first press (cold, the file opened)
//   apart, then p50/p95/max over the rest (each takes over the decoder the one before closed);
// - RSS after the first 20 presses and after all of them (memory flat: no growth);
// - ffmpeg -ss T -t 0.02 to /dev/null at random T, its start-up subtracted (the same run at
//   T = 0), the fastest of 21 runs each.
// Usage: bench_formats [SONG_SECONDS] [PRESSES] (defaults 3600, 300). Goal: p95 <= 10 ms.
#include "audiodecoder.h"
#include "benchsupport.h"
#include "ffmpegdecoder.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long rssKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

struct Format
{
    const char *what;
    const char *file;
    QStringList codec; // ffmpeg output options
    int rate;
};

double runMs(const QString &program, const QStringList &arguments)
{
    const auto start = Clock::now();
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return -1;
    return msSince(start);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
    const int presses = argc > 2 ? std::atoi(argv[2]) : 300;
    QTemporaryDir dir;
    const std::vector<Format> formats = {
        {"AAC in M4A", "song.m4a", {"-c:a", "aac", "-b:a", "128k"}, 44100},
        {"AAC ADTS", "song.aac", {"-c:a", "aac", "-b:a", "128k", "-f", "adts"}, 44100},
        {"ALAC in M4A", "alac.m4a", {"-c:a", "alac"}, 44100},
        {"Vorbis", "song.ogg", {"-c:a", "libvorbis", "-q:a", "4"}, 44100},
        {"Opus", "song.opus", {"-c:a", "libopus", "-b:a", "96k"}, 48000},
        {"FLAC, seek table", "song.flac", {"-c:a", "flac"}, 44100},
        {"FLAC, no seek table", "noseek.flac", {"-c:a", "flac"}, 44100},
        {"WAV", "song.wav", {"-c:a", "pcm_s16le"}, 44100},
    };

    // Encode every song at once, each in its own ffmpeg.
    std::vector<std::unique_ptr<QProcess>> encoders;
    for (const Format &format : formats) {
        auto process = std::make_unique<QProcess>();
        const QString source =
            QStringLiteral("anoisesrc=d=%1:c=pink:r=%2:a=0.2[n];sine=f=330:d=%1:r=%2[s];"
                           "[n][s]amix=inputs=2")
                .arg(seconds)
                .arg(format.rate);
        QStringList arguments{"-nostdin",        "-v",   "error", "-y",
                              "-filter_complex", source, "-ac",   "2"};
        arguments << format.codec;
        arguments << dir.filePath(format.file);
        process->start("ffmpeg", arguments);
        encoders.push_back(std::move(process));
    }
    for (std::size_t i = 0; i < encoders.size(); ++i)
        if (!encoders[i]->waitForFinished(-1) || encoders[i]->exitCode() != 0) {
            std::fprintf(stderr, "ffmpeg could not make %s: %s\n", formats[i].file,
                         encoders[i]->readAllStandardError().constData());
            return 1;
        }
    // ffmpeg's FLAC muxer always writes a seek table; strip it for the second FLAC song.
    if (runMs("metaflac", {"--remove", "--block-type=SEEKTABLE", dir.filePath("noseek.flac")}) <
        0) {
        std::fprintf(stderr, "metaflac could not remove the seek table\n");
        return 1;
    }

    std::printf("press -> first 20 ms block, %g s songs, %d presses each (goal p95 <= 10 ms)\n",
                seconds, presses);
    std::printf("%-20s %9s %9s %8s %8s %8s %8s %9s %9s %14s\n", "format", "index ms", "index KB",
                "cold ms", "p50 ms", "p95 ms", "max ms", "RSS@20", "RSS@end", "ffmpeg -ss ms");
    for (const Format &format : formats) {
        const QByteArray path = QFile::encodeName(dir.filePath(format.file));
        QString error;
        auto start = Clock::now();
        const auto index = buildSeekIndex(path, nullptr, &error);
        const double indexMs = msSince(start);
        if (!index) {
            std::fprintf(stderr, "%s: %s\n", format.what, qPrintable(error));
            return 1;
        }
        const auto *own = dynamic_cast<const FfmpegSeekIndex *>(index.get());
        const double indexKb =
            own ? double(own->points.size() * sizeof(FfmpegSeekIndex::Point)) / 1024 : 0;
        std::mt19937 random(17);
        std::vector<double> times;
        std::vector<std::int16_t> block(std::size_t(format.rate / 50) * 2);
        long rssAt20 = 0;
        for (int i = 0; i < presses; ++i) {
            const std::int64_t frame =
                std::int64_t(random() % std::uint64_t((seconds - 1) * format.rate));
            start = Clock::now();
            auto decoder = makeAudioDecoder(path);
            if (!decoder->open(path, index.get(), &error) || !decoder->seek(frame, &error) ||
                decoder->read(block.data(), format.rate / 50, &error) != format.rate / 50) {
                std::fprintf(stderr, "%s at %lld: %s\n", format.what, (long long)frame,
                             qPrintable(error));
                return 1;
            }
            times.push_back(msSince(start));
            if (i == 19)
                rssAt20 = rssKb();
        }
        // The first press opens the file; the later ones take over the decoder the press
        // before closed (FfmpegDecoder keeps it open).
        const double coldMs = times.front();
        times.erase(times.begin());
        const Percentiles p = percentiles(times);
        // ffmpeg's own seek, its start-up (a run at 0) subtracted: the fastest of 21 runs each,
        // as process start-up jitters by more than the seek costs.
        std::vector<double> at0, atT;
        for (int i = 0; i < 21; ++i) {
            const QString t = QString::number(double(random() % unsigned(seconds - 1)));
            at0.push_back(
                runMs("ffmpeg", {"-nostdin", "-v", "error", "-ss", "0", "-t", "0.02", "-i",
                                 dir.filePath(format.file), "-f", "s16le", "-y", "/dev/null"}));
            atT.push_back(
                runMs("ffmpeg", {"-nostdin", "-v", "error", "-ss", t, "-t", "0.02", "-i",
                                 dir.filePath(format.file), "-f", "s16le", "-y", "/dev/null"}));
        }
        const double ffmpegMs =
            *std::min_element(atT.begin(), atT.end()) - *std::min_element(at0.begin(), at0.end());
        std::printf("%-20s %9.1f %9.1f %8.2f %8.2f %8.2f %8.2f %9ld %9ld %14.2f\n", format.what,
                    indexMs, indexKb, coldMs, p.p50, p.p95, p.max, rssAt20, rssKb(), ffmpegMs);
    }
    return 0;
}
