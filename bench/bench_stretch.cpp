// SPDX-License-Identifier: GPL-3.0-or-later
// Stretch quality first: espeak-ng speech and a click track slowed to 0.75x and 0.5x by
// lineplay's stretcher (Rubber Band R3, short and standard window), mpv and sox tempo -s: the
// MFCC distance to the original after DTW alignment, the clicks smeared wider than 5 ms, the
// length error and the CPU (% of one core). Then
// slowed-down lines and snapped line boundaries on a one-hour VBR song without a TOC (lines
// every 3 s), on the playback layer alone (no window, no sound server):
// - at 0.75x, the time from the start of a stretch (open, seek, prime) to its first stretched
//   block, over every line; beside it the same at 1.0x (no stretcher);
// - the CPU time (user + sys) per second of output of stretching whole lines at 0.75x, beside
//   mpv --speed=0.75 (its scaletempo2 filter) on the same lines in the same run, and on one
//   30 s stretch (where mpv's start-up weighs little);
// - the time to snap the boundaries of every line of the song, and to snap one line's at a
//   press, with what a press then costs in all at 1.0x.
#include "benchsupport.h"
#include "mp3decoder.h"
#include "mp3fixture.h"
#include "pausesnapper.h"
#include "timestretcher.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSongSeconds = 3600;
constexpr int kLineSeconds = 3;
constexpr double kSpeed = 0.75;
constexpr int kCpuLines = 8; // whole lines stretched, by lineplay and by mpv (4 s each at 0.75x)
constexpr int kLongSeconds = 30; // and one long stretch

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double threadCpuSeconds()
{
    rusage usage = {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Plays line [startFrame, endFrame) of the song as the player does at speed, to no server:
// open, seek to the priming, prime, then block by block. Stops after the first stretched block
// when firstBlockOnly. Returns the output frames; *firstBlockMs the time to the first block.
std::int64_t playLine(const QByteArray &path, const Mp3FrameIndex *index, std::int64_t startFrame,
                      std::int64_t endFrame, double speed, TimeStretcher::Window window,
                      bool firstBlockOnly, double *firstBlockMs)
{
    const Clock::time_point started = Clock::now();
    QString error;
    Mp3Decoder decoder;
    if (!decoder.open(path, index, &error))
        qFatal("%s", qPrintable(error));
    const PcmFormat format = decoder.format();
    std::vector<std::int16_t> block;
    std::int64_t outputFrames = 0;
    const auto read = [&](std::int64_t frames) {
        block.resize(std::size_t(frames * format.channels));
        const std::int64_t got = decoder.read(block.data(), frames, &error);
        if (got < 0)
            qFatal("%s", qPrintable(error));
        return got;
    };
    if (!TimeStretcher::needed(speed)) {
        if (!decoder.seek(startFrame, &error))
            qFatal("%s", qPrintable(error));
        for (std::int64_t at = startFrame; at < endFrame;) {
            const std::int64_t got =
                read(std::min<std::int64_t>(format.sampleRate / 50, endFrame - at));
            if (got == 0)
                break;
            if (outputFrames == 0)
                *firstBlockMs = msSince(started);
            outputFrames += got;
            at += got;
            if (firstBlockOnly)
                break;
        }
        return outputFrames;
    }
    TimeStretcher stretcher(format, speed, window);
    const std::int64_t primeFrames = std::min(stretcher.primeFrameCount(), startFrame);
    if (!decoder.seek(startFrame - primeFrames, &error))
        qFatal("%s", qPrintable(error));
    const std::int64_t primed = read(primeFrames);
    stretcher.prime(block.data(), primed);
    for (std::int64_t at = startFrame; at < endFrame;) {
        const std::int64_t got = read(std::min(stretcher.maxBlockFrames(), endFrame - at));
        if (got == 0)
            break;
        at += got;
        const std::int64_t out =
            std::int64_t(stretcher.process(block.data(), got).size()) / format.channels;
        if (out > 0 && outputFrames == 0)
            *firstBlockMs = msSince(started);
        outputFrames += out;
        if (firstBlockOnly && outputFrames > 0)
            return outputFrames;
    }
    outputFrames += std::int64_t(stretcher.finish().size()) / format.channels;
    return outputFrames;
}

// Quality of a stretch, beside its cost.
struct Quality
{
    double mfccDtw = -1;      // MFCC distance to the original speech after DTW alignment
    int smeared = -1;         // clicks of the click track wider than 5 ms
    int clicks = 0;           // of so many
    double lengthErrorMs = 0; // the stretched speech's length minus its length / speed
    double cpuPercent = -1;   // CPU per second of output, in % of one core
};

constexpr int kClicks = 16;
constexpr double kClickSpacingSeconds = 0.25;

MonoSound clickTrack(int sampleRate)
{
    MonoSound sound;
    sound.sampleRate = sampleRate;
    sound.samples.assign(std::size_t((kClicks + 2) * kClickSpacingSeconds * sampleRate), 0.0f);
    for (int i = 1; i <= kClicks; ++i)
        sound.samples[std::size_t(std::llround(i * kClickSpacingSeconds * sampleRate))] = 0.9f;
    return sound;
}

// Through lineplay's stretcher, as a line with nothing before it. *cpuSeconds: this thread's.
MonoSound stretchInProcess(const MonoSound &in, double speed, TimeStretcher::Window window,
                           double *cpuSeconds)
{
    std::vector<std::int16_t> pcm(in.samples.size());
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::int16_t(std::clamp(std::lround(in.samples[i] * 32767.0), -32768L, 32767L));
    MonoSound out;
    out.sampleRate = in.sampleRate;
    const auto take = [&](std::span<const std::int16_t> samples) {
        for (const std::int16_t v : samples)
            out.samples.push_back(float(v / 32768.0));
    };
    const double before = threadCpuSeconds();
    TimeStretcher stretcher(PcmFormat{in.sampleRate, 1}, speed, window);
    for (std::size_t at = 0; at < pcm.size();) {
        const std::size_t n = std::min(std::size_t(stretcher.maxBlockFrames()), pcm.size() - at);
        take(stretcher.process(pcm.data() + at, std::int64_t(n)));
        at += n;
    }
    take(stretcher.finish());
    *cpuSeconds = threadCpuSeconds() - before;
    return out;
}

// Through mpv (scaletempo2, to a WAV file as fast as it goes) or sox tempo -s. *cpuSeconds: the
// process's, less its start-up (the same run on a 10 ms file); -1 when it did not run.
MonoSound stretchByTool(const QString &tool, const QString &folder, const MonoSound &in,
                        double speed, double *cpuSeconds)
{
    const auto run = [&](const MonoSound &sound, const QString &name, MonoSound *out) {
        const QString input = folder + "/" + name + "-in.wav";
        const QString output = folder + "/" + name + "-" + tool + ".wav";
        if (!writeWav(input, sound))
            qFatal("cannot write %s", qPrintable(input));
        const QByteArray rate = QByteArray::number(sound.sampleRate);
        const QByteArray tempo = QByteArray::number(speed);
        std::vector<QByteArray> argv;
        if (tool == "mpv")
            argv = {"mpv",
                    "--no-config",
                    "--no-video",
                    "--ao=pcm",
                    "--ao-pcm-waveheader=yes",
                    "--ao-pcm-file=" + output.toLocal8Bit(),
                    "--audio-format=s16",
                    "--audio-samplerate=" + rate,
                    "--audio-channels=mono",
                    "--speed=" + tempo,
                    input.toLocal8Bit()};
        else
            argv = {"sox", input.toLocal8Bit(), output.toLocal8Bit(), "tempo", "-s", tempo};
        const double seconds = processCpuSeconds(argv);
        if (seconds < 0 || (out && !readWav(output, out)))
            return -1.0;
        return seconds;
    };
    MonoSound out;
    const double seconds = run(in, "quality", &out);
    MonoSound blip;
    blip.sampleRate = in.sampleRate;
    blip.samples.assign(std::size_t(in.sampleRate / 100), 0.0f);
    std::vector<double> startup;
    for (int i = 0; i < 3; ++i)
        startup.push_back(run(blip, "startup", nullptr));
    const double startupSeconds = percentiles(startup).p50;
    *cpuSeconds = seconds < 0 || startupSeconds < 0 ? -1 : std::max(0.0, seconds - startupSeconds);
    return out;
}

void printQuality(const char *name, double speed, const Quality &q)
{
    if (q.cpuPercent < 0) {
        std::printf("  %-26s %.2fx: did not run (is it installed?)\n", name, speed);
        return;
    }
    std::printf("  %-26s %.2fx: MFCC-DTW %.2f, %d of %d clicks wider than 5 ms, length %+.1f ms, "
                "CPU %.1f %% of one core\n",
                name, speed, q.mfccDtw, q.smeared, q.clicks, q.lengthErrorMs, q.cpuPercent);
}

// espeak-ng speech and a click train at 0.75x and 0.5x through both of lineplay's windows,
// mpv and sox.
void measureQuality(const QString &folder)
{
    const QString speechPath = folder + "/speech.wav";
    const std::vector<QByteArray> speak = {
        "espeak-ng", "-w", speechPath.toLocal8Bit(),
        "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, "
        "and the shells she sells are surely sea shells."};
    MonoSound speech;
    if (processCpuSeconds(speak) < 0 || !readWav(speechPath, &speech))
        qFatal("espeak-ng did not speak");
    const MonoSound clicks = clickTrack(speech.sampleRate);
    std::vector<double> clickSeconds;
    std::printf("stretch quality: %.1f s of espeak-ng speech and %d clicks %.0f ms apart, "
                "%d Hz mono (MFCC-DTW: lower is closer to the original)\n",
                double(speech.samples.size()) / speech.sampleRate, kClicks,
                kClickSpacingSeconds * 1000, speech.sampleRate);
    for (const double speed : {0.75, 0.5}) {
        clickSeconds.clear();
        for (int i = 1; i <= kClicks; ++i)
            clickSeconds.push_back(i * kClickSpacingSeconds / speed);
        const double wantedSeconds = double(speech.samples.size()) / speech.sampleRate / speed;
        const auto judge = [&](const MonoSound &speechOut, const MonoSound &clicksOut,
                               double cpuSeconds) {
            Quality q;
            q.clicks = kClicks;
            if (cpuSeconds < 0 || speechOut.samples.empty())
                return q;
            q.mfccDtw = mfccDtwDistance(speech, speechOut);
            q.smeared = smearedClicks(clicksOut, clickSeconds, 5.0);
            const double gotSeconds = double(speechOut.samples.size()) / speechOut.sampleRate;
            q.lengthErrorMs = (gotSeconds - wantedSeconds) * 1000;
            q.cpuPercent = 100 * cpuSeconds / gotSeconds;
            return q;
        };
        for (const auto &[name, window] :
             {std::pair{"lineplay R3, short window", TimeStretcher::Window::Short},
              std::pair{"lineplay R3, standard", TimeStretcher::Window::Standard}}) {
            double cpu = 0;
            const MonoSound speechOut = stretchInProcess(speech, speed, window, &cpu);
            double unused = 0;
            const MonoSound clicksOut = stretchInProcess(clicks, speed, window, &unused);
            printQuality(name, speed, judge(speechOut, clicksOut, cpu));
        }
        for (const auto &[name, tool] :
             {std::pair{"mpv --speed (scaletempo2)", "mpv"}, std::pair{"sox tempo -s", "sox"}}) {
            double cpu = 0;
            const MonoSound speechOut = stretchByTool(tool, folder, speech, speed, &cpu);
            double unused = 0;
            const MonoSound clicksOut = stretchByTool(tool, folder, clicks, speed, &unused);
            printQuality(name, speed, judge(speechOut, clicksOut, cpu));
        }
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    measureQuality(dir.path());
    if (argc > 1 && QByteArray(argv[1]) == "--quality-only")
        return 0;
    const QString song = dir.filePath("hour.mp3");
    const QByteArray path = song.toLocal8Bit();
    std::printf("encoding a %.0f-minute VBR song without a TOC...\n", kSongSeconds / 60);
    std::fflush(stdout);
    makeLongSong(song, kSongSeconds);
    QString error;
    const std::shared_ptr<const Mp3FrameIndex> index = buildMp3FrameIndex(path, nullptr, &error);
    if (!index)
        qFatal("%s", qPrintable(error));
    const int rate = 44100;
    const int lines = int(kSongSeconds / kLineSeconds);
    QList<std::int32_t> offsets;
    for (int line = 0; line < lines; ++line)
        offsets << line * kLineSeconds * 4000;
    const auto lineStart = [&](int line) { return std::int64_t(line) * kLineSeconds * rate; };

    // Start of a stretch to its first block, every line.
    std::vector<double> firstStretched;
    std::vector<double> firstStretchedStandard;
    std::vector<double> firstPlain;
    for (int line = 0; line < lines; ++line) {
        double ms = -1;
        playLine(path, index.get(), lineStart(line), lineStart(line + 1), kSpeed,
                 TimeStretcher::Window::Short, true, &ms);
        firstStretched.push_back(ms);
        playLine(path, index.get(), lineStart(line), lineStart(line + 1), kSpeed,
                 TimeStretcher::Window::Standard, true, &ms);
        firstStretchedStandard.push_back(ms);
        playLine(path, index.get(), lineStart(line), lineStart(line + 1), 1.0,
                 TimeStretcher::Window::Short, true, &ms);
        firstPlain.push_back(ms);
    }

    // CPU per second of output on whole lines, lineplay and mpv.
    double cpuShort = 0;
    double cpuStandard = 0;
    double cpuPlain = 0;
    double outputSeconds = 0;
    double plainSeconds = 0;
    double mpvCpu = 0;
    double mpvSeconds = 0;
    int mpvFailures = 0;
    for (int i = 0; i < kCpuLines; ++i) {
        const int line = 1 + i * (lines - 2) / kCpuLines;
        double ms = 0;
        double before = threadCpuSeconds();
        outputSeconds += double(playLine(path, index.get(), lineStart(line), lineStart(line + 1),
                                         kSpeed, TimeStretcher::Window::Short, false, &ms)) /
                         rate;
        cpuShort += threadCpuSeconds() - before;
        before = threadCpuSeconds();
        playLine(path, index.get(), lineStart(line), lineStart(line + 1), kSpeed,
                 TimeStretcher::Window::Standard, false, &ms);
        cpuStandard += threadCpuSeconds() - before;
        before = threadCpuSeconds();
        plainSeconds += double(playLine(path, index.get(), lineStart(line), lineStart(line + 1),
                                        1.0, TimeStretcher::Window::Short, false, &ms)) /
                        rate;
        cpuPlain += threadCpuSeconds() - before;
        const double seconds =
            mpvCpuSeconds(song, line * kLineSeconds, (line + 1) * kLineSeconds, kSpeed);
        if (seconds < 0) {
            ++mpvFailures;
            continue;
        }
        mpvCpu += seconds;
        mpvSeconds += kLineSeconds / kSpeed;
    }

    // One long stretch, so that mpv's start-up weighs little: its filter's own cost.
    const std::int64_t longStart = std::int64_t(kSongSeconds / 2) * rate;
    double unusedMs = 0;
    const double longBefore = threadCpuSeconds();
    const double longOutputSeconds =
        double(playLine(path, index.get(), longStart, longStart + kLongSeconds * rate, kSpeed,
                        TimeStretcher::Window::Short, false, &unusedMs)) /
        rate;
    const double longCpu = threadCpuSeconds() - longBefore;
    const double mpvLongCpu =
        mpvCpuSeconds(song, kSongSeconds / 2, kSongSeconds / 2 + kLongSeconds, kSpeed);
    const double mpvStartup = mpvStartupCpuSeconds(song, kSongSeconds / 2, kSpeed);

    // Snapping: every line in advance, and one line at a press (then its first block at 1.0x).
    Clock::time_point started = Clock::now();
    const SnappedLines snapped = snapAllLines(path, index.get(), offsets, lines, nullptr);
    const double allLinesMs = msSince(started);
    if (!snapped.error.isEmpty())
        qFatal("%s", qPrintable(snapped.error));
    // As at the song's selection, when its index is still being built.
    started = Clock::now();
    const SnappedLines unindexed = snapAllLines(path, nullptr, offsets, lines, nullptr);
    const double allLinesUnindexedMs = msSince(started);
    if (unindexed.lineOffsets != snapped.lineOffsets)
        qFatal("snapping without the index gave other times");
    std::vector<double> snapOneLine;
    std::vector<double> snappedPress;
    for (int line = 0; line < lines; ++line) {
        started = Clock::now();
        SnappedStretch stretch;
        if (!snapLineStretch(path, index.get(), offsets, lines, line, &stretch, &error))
            qFatal("%s", qPrintable(error));
        snapOneLine.push_back(msSince(started));
        double ms = 0;
        playLine(path, index.get(), offsetToFrame(stretch.startOffset, rate),
                 stretch.endOffset ? offsetToFrame(*stretch.endOffset, rate) : INT64_MAX, 1.0,
                 TimeStretcher::Window::Short, true, &ms);
        snappedPress.push_back(msSince(started));
    }

    const Percentiles s = percentiles(firstStretched);
    const Percentiles sl = percentiles(firstStretchedStandard);
    const Percentiles p = percentiles(firstPlain);
    std::printf("start of a stretch (open, seek, prime) -> first block, %d lines:\n", lines);
    std::printf("  %.2fx (R3, short window): p50 %.2f ms, p95 %.2f ms, max %.2f ms "
                "(goal p95 <= 30 ms)\n",
                kSpeed, s.p50, s.p95, s.max);
    std::printf("  %.2fx (R3, standard window): p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", kSpeed,
                sl.p50, sl.p95, sl.max);
    std::printf("  1.00x (no stretcher): p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", p.p50, p.p95,
                p.max);
    std::printf("CPU (user + sys) per second of output, %d whole %d s lines at %.2fx:\n", kCpuLines,
                kLineSeconds, kSpeed);
    std::printf("  lineplay, R3 short window: %.1f ms/s (decode + stretch)\n",
                1000 * cpuShort / outputSeconds);
    std::printf("  lineplay, R3 standard window: %.1f ms/s\n", 1000 * cpuStandard / outputSeconds);
    std::printf("  lineplay at 1.00x, decode only: %.1f ms/s\n", 1000 * cpuPlain / plainSeconds);
    if (mpvSeconds > 0 && mpvStartup >= 0) {
        const int runs = kCpuLines - mpvFailures;
        std::printf("  mpv --speed=%.2f --ao=null --ao-null-untimed, same lines, process against "
                    "process: %.1f ms/s (a process a line)%s\n",
                    kSpeed, 1000 * mpvCpu / mpvSeconds, mpvFailures ? " (some runs failed)" : "");
        std::printf("  mpv in process (its start-up, a 1 ms run: %.0f ms, taken off): "
                    "%.1f ms/s\n",
                    1000 * mpvStartup, 1000 * (mpvCpu - runs * mpvStartup) / mpvSeconds);
    } else {
        std::printf("  mpv did not run (is it installed?)\n");
    }
    std::printf("  one %d s stretch: lineplay %.1f ms/s; mpv process against process %.1f ms/s, "
                "in process %.1f ms/s\n",
                kLongSeconds, 1000 * longCpu / longOutputSeconds,
                1000 * mpvLongCpu / (kLongSeconds / kSpeed),
                1000 * (mpvLongCpu - mpvStartup) / (kLongSeconds / kSpeed));
    const Percentiles one = percentiles(snapOneLine);
    const Percentiles press = percentiles(snappedPress);
    std::printf("snapping to pauses:\n");
    std::printf("  every line of the hour (%d stamps), in advance: %.0f ms with the frame index, "
                "%.0f ms without\n",
                lines, allLinesMs, allLinesUnindexedMs);
    std::printf("  one line at a press (start and end): p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
                one.p50, one.p95, one.max);
    std::printf("  press with snapping at 1.00x, snap + open + seek -> first block: p50 %.2f ms, "
                "p95 %.2f ms, max %.2f ms (goal p95 <= 10 ms)\n",
                press.p50, press.p95, press.max);
    return 0;
}
