// SPDX-License-Identifier: GPL-3.0-or-later
// The practice loop of the line player, without a window, through the sound server that
// PULSE_SERVER names (./dev.sh bench starts the test one), on a short song of short lines:
// - over more than 1,000 plays with repeats, pauses and play on: the RSS and the thread count
//   before and after (goal: no growth);
// - the delay from the worker handing a play's first block to the server to lineStarted
//   arriving on the UI thread: lineStarted comes when the block is heard, after the output's
//   buffer of about 80 ms has played (goal p95 <= 80 + 20 ms: the highlight follows the sound
//   at once);
// - a key press -> the first block handed to the server, pressed while idle and while a line
//   sounds (the press then stops that line first): as the worker hands it over (the
//   player's play-start observer, just before the write) and as the output has sent it (the
//   write returned), which includes any wait for room that the server grants once the
//   stopped line's queue is dropped.
#include "benchsupport.h"
#include "lineplayer.h"
#include "mp3fixture.h"
#include "pulsesoundoutput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSongSeconds = 10;
constexpr int kLineMs = 30;
constexpr int kPlaysPerLine = 2;
constexpr int kWantedPlays = 1000;
constexpr int kPresses = 100;

// A field of /proc/self/status ("VmRSS", "Threads"), as its first number.
long procStatus(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The output the player writes through, noting when the first write() after open() or flush()
// has returned: the first block of a play after a stop or from idle, sent to the server.
// Thread: the worker's, but interrupt() (any).
class StampingOutput final : public SoundOutput
{
public:
    StampingOutput(std::unique_ptr<SoundOutput> output, std::function<void()> sent)
        : m_output(std::move(output)), m_sent(std::move(sent))
    {}
    bool open(const PcmFormat &format, QString *error) override
    {
        m_fresh = true;
        return m_output->open(format, error);
    }
    bool write(const std::int16_t *samples, std::int64_t frameCount, QString *error) override
    {
        const bool wrote = m_output->write(samples, frameCount, error);
        if (wrote && frameCount > 0 && std::exchange(m_fresh, false))
            m_sent();
        return wrote;
    }
    bool drain(QString *error) override { return m_output->drain(error); }
    std::int64_t latencyUs() override { return m_output->latencyUs(); }
    void interrupt() override { m_output->interrupt(); }
    void clearInterrupt() override { m_output->clearInterrupt(); }
    bool flush(QString *error) override
    {
        m_fresh = true;
        return m_output->flush(error);
    }

private:
    std::unique_ptr<SoundOutput> m_output;
    std::function<void()> m_sent;
    bool m_fresh = false; // open() or flush() came last: the next write is a play's first
};

// Runs the event loop until done() or the bound passes (then the benchmark fails).
template <typename Done> void waitFor(Done done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            qFatal("the player did not answer within %d ms", timeoutMs);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        std::printf("(PULSE_SERVER is not set: using the default sound server)\n");

    QTemporaryDir dir;
    const QString path = dir.filePath("song.mp3");
    Mp3FixtureOptions recipe;
    recipe.seconds = kSongSeconds;
    recipe.signal = Mp3FixtureOptions::Tones;
    QString error;
    if (!writeMp3Fixture(path, recipe, &error))
        qFatal("could not encode the song: %s", qPrintable(error));

    SongLines song;
    song.audioPath = QFile::encodeName(path);
    for (int ms = 0; ms < kSongSeconds * 1000; ms += kLineMs)
        song.lineOffsets.append(ms * 4);
    song.lineCount = int(song.lineOffsets.size());

    std::mutex handedMutex;
    std::deque<Clock::time_point> handed; // first blocks handed over, not yet announced
    std::deque<Clock::time_point> sent;   // first writes after a flush that returned
    LinePlayer player([&] {
        return std::make_unique<StampingOutput>(createPulseSoundOutput(), [&] {
            const std::lock_guard lock(handedMutex);
            sent.push_back(Clock::now());
        });
    });
    player.setPlayStartObserver([&](int, int) {
        const std::lock_guard lock(handedMutex);
        handed.push_back(Clock::now());
    });
    std::vector<double> announceMs;
    std::vector<long> rssTrendKb; // every 250 plays
    int plays = 0;
    bool measuring = false;
    QObject::connect(&player, &LinePlayer::lineStarted, [&](int, int, int) {
        if (!measuring)
            return;
        const Clock::time_point now = Clock::now();
        Clock::time_point at;
        {
            const std::lock_guard lock(handedMutex);
            if (handed.empty())
                qFatal("lineStarted came without its first block");
            at = handed.front();
            handed.pop_front();
        }
        announceMs.push_back(msBetween(at, now));
        if (++plays % 250 == 0)
            rssTrendKb.push_back(procStatus("VmRSS"));
    });
    QString lastStatus;
    int finishedCount = 0;
    QObject::connect(&player, &LinePlayer::finished, [&](const QString &status) {
        lastStatus = status;
        ++finishedCount;
    });
    auto runToEnd = [&](int line) {
        const int before = finishedCount;
        if (!player.play(song, line, PressSource::Key))
            qFatal("the press was refused");
        waitFor([&] { return finishedCount > before || (measuring && plays >= kWantedPlays); },
                600'000);
        if (!lastStatus.isEmpty())
            qFatal("the sequence failed: %s", qPrintable(lastStatus));
    };
    auto settle = [&] {
        {
            const std::lock_guard lock(handedMutex);
            handed.clear();
        }
        // The worker's thread and the stream's end a moment after the last word.
        QThread::msleep(300);
        QCoreApplication::processEvents();
    };

    PracticeSettings settings;
    settings.playsPerLine = kPlaysPerLine;
    settings.pauseMode = PracticeSettings::PauseMode::Factor;
    settings.pauseFactor = 0.2;
    settings.playOn = true;
    player.setSettings(settings);

    // Warm up with one whole sequence (some 650 plays): the sound server connection, Qt's
    // event dispatcher, and the allocator's pools, which settle over the first few hundred
    // plays (a 4,000-play run: +0.8 MB over the first 1,000, +0.08 MB over the next 3,000).
    runToEnd(0);
    settle();
    const long rssBeforeKb = procStatus("VmRSS");
    const long threadsBefore = procStatus("Threads");

    std::printf("%d plays of %d ms lines, %d plays a line, pause 0.2 x the line, play on...\n",
                kWantedPlays, kLineMs, kPlaysPerLine);
    measuring = true;
    QElapsedTimer wall;
    wall.start();
    while (plays < kWantedPlays)
        runToEnd(0);
    player.stop();
    measuring = false;
    const double wallSeconds = wall.elapsed() / 1000.0;
    settle();
    const long rssAfterKb = procStatus("VmRSS");
    const long threadsAfter = procStatus("Threads");

    const Percentiles announce = percentiles(announceMs);
    std::printf("first block handed to the server -> lineStarted on the UI thread, %zu plays:\n"
                "  p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 <= 100 ms: the 80 ms buffer + "
                "20 ms)\n",
                announceMs.size(), announce.p50, announce.p95, announce.max);
    std::printf("RSS before %.1f MB, after %.1f MB (%+ld kB); threads before %ld, after %ld "
                "(goal: no growth) -- %.1f s of playing\n",
                rssBeforeKb / 1024.0, rssAfterKb / 1024.0, rssAfterKb - rssBeforeKb, threadsBefore,
                threadsAfter, wallSeconds);
    std::printf("RSS every 250 plays:");
    for (const long kb : rssTrendKb)
        std::printf(" %.2f", kb / 1024.0);
    std::printf(" MB\n");

    // Key presses on half-second lines: from idle, then each while the previous one sounds.
    player.setSettings(PracticeSettings{});
    song.lineOffsets.clear();
    for (int ms = 0; ms < kSongSeconds * 1000; ms += 500)
        song.lineOffsets.append(ms * 4);
    song.lineCount = int(song.lineOffsets.size());
    std::vector<double> idleMs, replacingMs, idleSentMs, replacingSentMs;
    for (const bool whileSounding : {false, true}) {
        std::vector<double> &into = whileSounding ? replacingMs : idleMs;
        std::vector<double> &intoSent = whileSounding ? replacingSentMs : idleSentMs;
        for (int i = 0; i < kPresses; ++i) {
            const int line = (i * 7) % (song.lineCount - 1);
            if (!whileSounding) {
                player.stop();
                settle();
            }
            {
                const std::lock_guard lock(handedMutex);
                handed.clear();
                sent.clear();
            }
            const Clock::time_point pressed = Clock::now();
            if (!player.play(song, line, PressSource::Key))
                qFatal("the key press was refused");
            Clock::time_point first;
            waitFor(
                [&] {
                    const std::lock_guard lock(handedMutex);
                    if (handed.empty())
                        return false;
                    first = handed.front();
                    return true;
                },
                60'000);
            into.push_back(msBetween(pressed, first));
            waitFor(
                [&] {
                    const std::lock_guard lock(handedMutex);
                    if (sent.empty())
                        return false;
                    first = sent.front();
                    return true;
                },
                60'000);
            intoSent.push_back(msBetween(pressed, first));
            QThread::msleep(50); // well inside the line: its stream is full
        }
    }
    player.shutdown();
    const Percentiles idle = percentiles(idleMs);
    const Percentiles replacing = percentiles(replacingMs);
    const Percentiles idleSent = percentiles(idleSentMs);
    const Percentiles replacingSent = percentiles(replacingSentMs);
    std::printf("key press -> first block handed to the server, %d presses each:\n"
                "  while idle:          p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 <= 10 ms)\n"
                "  while a line sounds: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
                kPresses, idle.p50, idle.p95, idle.max, replacing.p50, replacing.p95,
                replacing.max);
    std::printf("key press -> the first block's write() returned (sent to the server):\n"
                "  while idle:          p50 %.2f ms, p95 %.2f ms, max %.2f ms\n"
                "  while a line sounds: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
                idleSent.p50, idleSent.p95, idleSent.max, replacingSent.p50, replacingSent.p95,
                replacingSent.max);
    return 0;
}
