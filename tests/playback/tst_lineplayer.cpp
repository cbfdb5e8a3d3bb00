// SPDX-License-Identifier: GPL-3.0-or-later
#include "envoverride.h"
#include "fakesoundoutput.h"
#include "lineplayer.h"
#include "mp3decoder.h"
#include "mp3fixture.h"
#include "pulsesoundoutput.h"
#include "soundcapture.h"
#include "soundserverguard.h"
#include "testmicrophone.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

extern char **environ;

// The player's signals as one list of events, in the order they came.
class SignalLog : public QObject
{
public:
    explicit SignalLog(LinePlayer *player)
    {
        connect(player, &LinePlayer::lineStarted, this, [this](int line, int play, int plays) {
            events << QStringLiteral("started %1 %2/%3").arg(line).arg(play).arg(plays);
        });
        connect(player, &LinePlayer::pauseStarted, this,
                [this](int line, int play, int plays, int pauseMs) {
                    events << QStringLiteral("pause %1 %2/%3 %4ms")
                                  .arg(line)
                                  .arg(play)
                                  .arg(plays)
                                  .arg(pauseMs);
                });
        connect(player, &LinePlayer::lineEnded, this,
                [this](int line) { events << QStringLiteral("ended %1").arg(line); });
        connect(player, &LinePlayer::statusChanged, this,
                [this](const QString &status) { events << QStringLiteral("status ") + status; });
        connect(player, &LinePlayer::finished, this, [this](const QString &status) {
            events << QStringLiteral("finished ") + status;
            ++finishedCount;
        });
    }
    QStringList events;
    int finishedCount = 0;
};

// The test song: seconds of noise at the sink's own format, so the monitor records it sample
// for sample, and its whole decode.
struct TestSong
{
    QByteArray path;
    PcmFormat format;
    std::vector<std::int16_t> samples;
    std::int64_t frameCount() const { return std::int64_t(samples.size()) / format.channels; }
    // The song's frames [start, end), end clipped to the song.
    std::vector<std::int16_t> stretch(std::int64_t start, std::int64_t end) const
    {
        end = std::min(end, frameCount());
        return {samples.begin() + std::ptrdiff_t(start * format.channels),
                samples.begin() + std::ptrdiff_t(end * format.channels)};
    }
};

// Bounds a wait for the worker; reached only when something is broken.
static constexpr int kWaitMs = 30'000;

using Offsets = QList<std::int32_t>;

// One play of a sequence as the tests expect it: the line, its stretch in 1/4000 s units
// (endOffset -1 = to the song's end).
struct ExpectedVisit
{
    int line = 0;
    std::int32_t endOffset = -1;
    // The silence after each of its plays that something follows, in frames of the 44.1 kHz
    // song, written out (0: none).
    std::int64_t pauseFrames = 0;
};
Q_DECLARE_METATYPE(ExpectedVisit)
Q_DECLARE_METATYPE(PracticeSettings)
Q_DECLARE_METATYPE(PressSource)
using Visits = QList<ExpectedVisit>;

class TstLinePlayer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void sequence_data();
    void sequence();
    void settingsOutOfRange_data();
    void settingsOutOfRange();
    void refusesLineOutsideSong_data();
    void refusesLineOutsideSong();
    void pressWhileSounding_data();
    void pressWhileSounding();
    void pressDuringPause_data();
    void pressDuringPause();
    void endPause();
    void lineEndsWhenHeard();
    void finishAfterCurrentPlay_data();
    void finishAfterCurrentPlay();
    void stopIsAtOnce_data();
    void stopIsAtOnce();
    void eachSequenceLeavesTheStreamFlushed_data();
    void eachSequenceLeavesTheStreamFlushed();
    void lateStatusOfReplacedSequence_data();
    void lateStatusOfReplacedSequence();
    void badInput_data();
    void badInput();
    void songVanishesDuringPlayOn();
    void songIsCutDuringPlayOn_data();
    void songIsCutDuringPlayOn();
    void aSlowedLineAtTheSongsStart_data();
    void aSlowedLineAtTheSongsStart();
    void shutdownStopsWorker_data();
    void shutdownStopsWorker();
    void theSinkGoesAwayMidLine();
    void hungServerDoesNotHoldShutdown_data();
    void hungServerDoesNotHoldShutdown();
    void stuckWorkerAbortsShutdown_data();
    void stuckWorkerAbortsShutdown();

    void recordedSequence_data();
    void recordedSequence();
    void pauseEndedAtLineEndKeepsTheTail();

private:
    SongLines songLines(const Offsets &offsets) const;
    std::int64_t frameOf(std::int32_t offset) const
    {
        return offsetToFrame(offset, m_song.format.sampleRate);
    }
    std::vector<std::int16_t> stretch(std::int32_t startOffset, std::int32_t endOffset) const
    {
        return m_song.stretch(frameOf(startOffset),
                              endOffset < 0 ? m_song.frameCount() : frameOf(endOffset));
    }

    QTemporaryDir m_dir;
    TestSong m_song;
};

void TstLinePlayer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    Mp3FixtureOptions recipe;
    recipe.seconds = 3.0;
    recipe.signal = Mp3FixtureOptions::Noise;
    QString error;
    const QString path = m_dir.filePath(QStringLiteral("song.mp3"));
    QVERIFY2(writeMp3Fixture(path, recipe, &error), qPrintable(error));
    m_song.path = QFile::encodeName(path);
    QVERIFY2(decodeWholeMp3(m_song.path, &m_song.samples, &m_song.format, &error),
             qPrintable(error));
    QCOMPARE(m_song.format, (PcmFormat{SoundCapture::sampleRate, SoundCapture::channels}));
}

SongLines TstLinePlayer::songLines(const Offsets &offsets) const
{
    SongLines lines;
    lines.audioPath = m_song.path;
    lines.lineOffsets = offsets;
    lines.lineCount = int(offsets.size());
    return lines;
}

// The frames of silence after a play of playedFrames frames.
static PracticeSettings practice(int plays, PracticeSettings::PauseMode mode, double pause,
                                 bool playOn)
{
    PracticeSettings settings;
    settings.playsPerLine = plays;
    settings.pauseMode = mode;
    (mode == PracticeSettings::PauseMode::Factor ? settings.pauseFactor : settings.pauseSeconds) =
        pause;
    settings.playOn = playOn;
    return settings;
}

static constexpr auto Factor = PracticeSettings::PauseMode::Factor;
static constexpr auto Seconds = PracticeSettings::PauseMode::Seconds;

// What a sequence must sound like and say: every play the exact stretch, a pause of exact
// silence after each play that something follows, statuses in order, one stream.
struct ExpectedSequence
{
    std::vector<std::int16_t> audio;
    QStringList events;
    QList<std::int64_t> pauseFrames;   // in order
    QList<std::int64_t> stretchFrames; // in order
    QList<std::vector<std::int16_t>> stretches;
};

static ExpectedSequence expectSequence(const TestSong &song, const Offsets &offsets,
                                       const Visits &visits, const PracticeSettings &settings)
{
    ExpectedSequence expected;
    const int rate = song.format.sampleRate;
    const int plays = settings.playsPerLine;
    QString shownStatus = LinePlayer::playingText(1, plays);
    expected.events << QStringLiteral("status ") + shownStatus;
    auto status = [&](const QString &text) {
        if (text != shownStatus)
            expected.events << QStringLiteral("status ") + text;
        shownStatus = text;
    };
    for (qsizetype v = 0; v < visits.size(); ++v) {
        const ExpectedVisit &visit = visits[v];
        const std::int64_t start = offsetToFrame(offsets[visit.line], rate);
        const std::int64_t end =
            visit.endOffset < 0 ? song.frameCount() : offsetToFrame(visit.endOffset, rate);
        const std::vector<std::int16_t> audio = song.stretch(start, end);
        for (int play = 1; play <= plays; ++play) {
            expected.events
                << QStringLiteral("started %1 %2/%3").arg(visit.line).arg(play).arg(plays);
            status(LinePlayer::playingText(play, plays));
            expected.audio.insert(expected.audio.end(), audio.begin(), audio.end());
            expected.stretches << audio;
            expected.stretchFrames << std::int64_t(audio.size()) / song.format.channels;
            expected.events << QStringLiteral("ended %1").arg(visit.line);
            if (play == plays && v + 1 == visits.size())
                break;
            const std::int64_t pause = visit.pauseFrames;
            expected.pauseFrames << pause;
            if (pause > 0) {
                const int pauseMs = int(std::llround(pause * 1000.0 / rate));
                expected.events << QStringLiteral("pause %1 %2/%3 %4ms")
                                       .arg(visit.line)
                                       .arg(play)
                                       .arg(plays)
                                       .arg(pauseMs);
                status(LinePlayer::pauseText(pauseMs));
                expected.audio.insert(expected.audio.end(),
                                      std::size_t(pause * song.format.channels), 0);
            }
        }
    }
    expected.events << QStringLiteral("finished ");
    return expected;
}

static void addSequenceRows()
{
    QTest::addColumn<Offsets>("offsets");
    QTest::addColumn<int>("line");
    QTest::addColumn<PracticeSettings>("settings");
    QTest::addColumn<Visits>("visits");

    const Offsets four{0, 2000, 4000, 8000};
    // Lines 1-2 and 3-4 share their times: each pair is one stretch.
    const Offsets shared{0, 2000, 2000, 6000, 6000, 10000};
    QTest::newRow("defaults: one play") << four << 1 << PracticeSettings{} << Visits{{1, 4000}};
    QTest::newRow("three plays, no pause")
        << four << 1 << practice(3, Factor, 0, false) << Visits{{1, 4000}};
    QTest::newRow("two plays, pause half the line")
        << four << 2 << practice(2, Factor, 0.5, false) << Visits{{2, 8000, 22050}};
    QTest::newRow("three plays, pause 0.25 s")
        << four << 0 << practice(3, Seconds, 0.25, false) << Visits{{0, 2000, 11025}};
    QTest::newRow("last line, two plays: to the song's end")
        << four << 3 << practice(2, Factor, 0.2, false) << Visits{{3, -1, 8820}};
    QTest::newRow("play on, no pause")
        << four << 1 << practice(1, Factor, 0, true) << Visits{{1, 4000}, {2, 8000}, {3, -1}};
    QTest::newRow("play on, pause 1.5 x the line")
        << four << 0 << practice(1, Factor, 1.5, true)
        << Visits{{0, 2000, 33075}, {1, 4000, 33075}, {2, 8000, 66150}, {3, -1}};
    // 0.25 x 22050 frames is 5512.5: rounded away from zero.
    QTest::newRow("play on, shared times, two plays and pauses")
        << shared << 0 << practice(2, Factor, 0.25, true)
        << Visits{{0, 2000, 5513}, {1, 6000, 11025}, {3, 10000, 11025}, {5, -1, 5513}};
    QTest::newRow("play on from the second of a shared time")
        << shared << 2 << practice(1, Seconds, 0.1, true)
        << Visits{{2, 6000, 4410}, {3, 10000, 4410}, {5, -1}};
}

void TstLinePlayer::sequence_data()
{
    addSequenceRows();
}

// Against a fake output that takes everything at once: the exact audio of every play and
// pause, in one stream drained once at the end, and what the player says, in order.
void TstLinePlayer::sequence()
{
    QFETCH(Offsets, offsets);
    QFETCH(int, line);
    QFETCH(PracticeSettings, settings);
    QFETCH(Visits, visits);

    auto sink = std::make_shared<FakeSink>();
    LinePlayer player(fakeFactory(sink));
    player.setSettings(settings);
    SignalLog log(&player);
    QVERIFY(player.play(songLines(offsets), line, PressSource::Mouse));
    QVERIFY(player.isSounding());
    QVERIFY(player.isBusy());
    // New settings wait for the next press; the running sequence keeps its own.
    player.setSettings(practice(5, Seconds, 2.0, !settings.playOn));
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    QVERIFY(!player.isBusy());
    QVERIFY(!player.isSounding());
    QCOMPARE(player.currentLine(), visits.last().line);
    player.shutdown();

    const ExpectedSequence expected = expectSequence(m_song, offsets, visits, settings);
    QCOMPARE(log.events, expected.events);
    const std::lock_guard lock(sink->mutex);
    QCOMPARE(sink->opens, 1);
    QCOMPARE(sink->drains, 1);
    QCOMPARE(sink->destroyed, 0); // kept open for the next press
    QCOMPARE(sink->written.size(), expected.audio.size());
    QVERIFY(sink->written == expected.audio);
}

void TstLinePlayer::settingsOutOfRange_data()
{
    QTest::addColumn<PracticeSettings>("given");
    QTest::addColumn<PracticeSettings>("taken");

    const double nan = std::nan("");
    QTest::newRow("no plays") << practice(0, Factor, 0.5, false) << practice(1, Factor, 0.5, false);
    QTest::newRow("too many plays")
        << practice(1000, Factor, 0, true) << practice(10, Factor, 0, true);
    QTest::newRow("negative factor")
        << practice(2, Factor, -1, false) << practice(2, Factor, 0, false);
    QTest::newRow("huge factor") << practice(2, Factor, 1e300, false)
                                 << practice(2, Factor, 3, false);
    QTest::newRow("NaN factor") << practice(2, Factor, nan, false) << practice(2, Factor, 0, false);
    QTest::newRow("NaN seconds") << practice(2, Seconds, nan, false)
                                 << practice(2, Seconds, 0, false);
    QTest::newRow("huge seconds") << practice(2, Seconds, 1e9, false)
                                  << practice(2, Seconds, 30, false);
    PracticeSettings slow;
    slow.speed = 0.01;
    PracticeSettings slowest;
    slowest.speed = 0.5;
    QTest::newRow("speed too low") << slow << slowest;
}

// Settings kept from an earlier run (or a broken settings file) can hold anything: the
// player takes them into their ranges, so a pause never turns into hours or undefined frame
// counts.
void TstLinePlayer::settingsOutOfRange()
{
    QFETCH(PracticeSettings, given);
    QFETCH(PracticeSettings, taken);

    LinePlayer player(fakeFactory(std::make_shared<FakeSink>()));
    player.setSettings(given);
    QCOMPARE(player.settings(), taken);
}

void TstLinePlayer::refusesLineOutsideSong_data()
{
    QTest::addColumn<Offsets>("offsets");
    QTest::addColumn<int>("lineCount");
    QTest::addColumn<int>("line");

    QTest::newRow("before the first line") << Offsets{0, 4000} << 2 << -1;
    QTest::newRow("the line after the last") << Offsets{0, 4000} << 2 << 2;
    QTest::newRow("a line past the playable ones") << Offsets{0, 4000, 6000} << 2 << 2;
    QTest::newRow("a song with no lines") << Offsets{} << 0 << 0;
    QTest::newRow("more lines than times") << Offsets{0} << 3 << 1;
}

void TstLinePlayer::refusesLineOutsideSong()
{
    QFETCH(Offsets, offsets);
    QFETCH(int, lineCount);
    QFETCH(int, line);

    auto sink = std::make_shared<FakeSink>();
    LinePlayer player(fakeFactory(sink));
    SignalLog log(&player);
    SongLines lines = songLines(offsets);
    lines.lineCount = lineCount;
    for (const PressSource source : {PressSource::Mouse, PressSource::Key})
        QVERIFY(!player.play(lines, line, source));
    QVERIFY(!player.isBusy());
    QCOMPARE(player.currentLine(), -1);
    QCoreApplication::processEvents();
    QCOMPARE(log.events, QStringList());
    QCOMPARE(sink->opens, 0);
}

void TstLinePlayer::pressWhileSounding_data()
{
    QTest::addColumn<PressSource>("source");
    QTest::addColumn<bool>("taken");

    QTest::newRow("mouse: ignored") << PressSource::Mouse << false;
    QTest::newRow("key: stops the line, plays the new one") << PressSource::Key << true;
}

// A press while a line sounds (the worker held inside the line, as a full server buffer holds
// it): a mouse press changes nothing; a key press ends the line at once, and only the new
// line's events follow, its stretch played whole in a stream of its own.
void TstLinePlayer::pressWhileSounding()
{
    QFETCH(PressSource, source);
    QFETCH(bool, taken);

    auto sink = std::make_shared<FakeSink>();
    sink->gateFrames = 1;
    LinePlayer player(fakeFactory(sink));
    player.setSettings(practice(2, Factor, 0.5, false));
    SignalLog log(&player);
    const Offsets offsets{0, 2000, 4000, 8000};
    const SongLines lines = songLines(offsets);
    QVERIFY(player.play(lines, 0, PressSource::Mouse));
    QVERIFY(sink->waitAtGate(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(log.events.contains("started 0 1/2"), kWaitMs);

    QCOMPARE(player.play(lines, 2, source), taken);
    // The stopped line's highlight goes with the press, not when the new line sounds.
    QCOMPARE(log.events.last(), QString(taken ? "ended 0" : "started 0 1/2"));
    QVERIFY(player.isSounding());
    QCOMPARE(player.currentLine(), taken ? 2 : 0);
    sink->openGate();
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    player.shutdown();

    const std::lock_guard lock(sink->mutex);
    if (!taken) {
        const ExpectedSequence expected =
            expectSequence(m_song, offsets, {{0, 2000, 11025}}, practice(2, Factor, 0.5, false));
        QCOMPARE(log.events, expected.events);
        QVERIFY(sink->written == expected.audio);
        QCOMPARE(sink->opens, 1);
        return;
    }
    QCOMPARE(log.events,
             (QStringList{"status Playing... 1/2", "started 0 1/2", "ended 0", "started 2 1/2",
                          "ended 2", "pause 2 1/2 500ms", "status Pause 0.5 s", "started 2 2/2",
                          "status Playing... 2/2", "ended 2", "finished "}));
    // The stopped line got at most the block it was handing over, then was dropped from the
    // same stream; the new line follows whole.
    QCOMPARE(sink->opens, 1);
    QVERIFY(sink->flushes >= 1);
    QCOMPARE(sink->drains, 1);
    const ExpectedSequence expected =
        expectSequence(m_song, offsets, {{2, 8000, 22050}}, practice(2, Factor, 0.5, false));
    QVERIFY(sink->written.size() >= expected.audio.size());
    const std::vector<std::int16_t> stopped(
        sink->written.begin(), sink->written.end() - std::ptrdiff_t(expected.audio.size()));
    QVERIFY(std::equal(sink->written.end() - std::ptrdiff_t(expected.audio.size()),
                       sink->written.end(), expected.audio.begin()));
    QVERIFY(stopped.size() <= 2 * 882 * 2);
    const std::vector<std::int16_t> line0 = stretch(0, 2000);
    QVERIFY(std::equal(stopped.begin(), stopped.end(), line0.begin()));
}

void TstLinePlayer::pressDuringPause_data()
{
    QTest::addColumn<PressSource>("source");
    QTest::newRow("mouse") << PressSource::Mouse;
    QTest::newRow("key") << PressSource::Key;
}

// During a pause nothing sounds: a press of either kind is taken as when idle; the repeat it
// interrupts says nothing more, and the new line plays whole.
void TstLinePlayer::pressDuringPause()
{
    QFETCH(PressSource, source);

    auto sink = std::make_shared<FakeSink>();
    const Offsets offsets{0, 2000, 4000, 8000};
    // Held in the first block of the pause after line 0's first play.
    sink->gateFrames = frameOf(2000) + 1;
    LinePlayer player(fakeFactory(sink));
    player.setSettings(practice(3, Seconds, 5.0, false));
    SignalLog log(&player);
    const SongLines lines = songLines(offsets);
    QVERIFY(player.play(lines, 0, PressSource::Key));
    QVERIFY(sink->waitAtGate(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(log.events.contains("status Pause 5.0 s"), kWaitMs);
    QVERIFY(!player.isSounding());
    QVERIFY(player.isBusy());

    player.setSettings(PracticeSettings{});
    QVERIFY(player.play(lines, 1, source));
    QVERIFY(player.isSounding());
    sink->openGate();
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    player.shutdown();

    QCOMPARE(log.events,
             (QStringList{"status Playing... 1/3", "started 0 1/3", "ended 0", "pause 0 1/3 5000ms",
                          "status Pause 5.0 s", "status Playing...", "started 1 1/1", "ended 1",
                          "finished "}));
    const std::lock_guard lock(sink->mutex);
    const std::vector<std::int16_t> line1 = stretch(2000, 4000);
    QCOMPARE(sink->opens, 1);
    QCOMPARE(sink->drains, 1);
    QVERIFY(sink->written.size() > line1.size());
    QVERIFY(
        std::equal(line1.begin(), line1.end(), sink->written.end() - std::ptrdiff_t(line1.size())));
}

// endPause() ends a sequence in its pause at once, with a status that says so, and writes
// nothing more; while a line sounds it does nothing.
void TstLinePlayer::endPause()
{
    auto sink = std::make_shared<FakeSink>();
    sink->gateFrames = 1;
    LinePlayer player(fakeFactory(sink));
    player.setSettings(practice(2, Factor, 3.0, true));
    SignalLog log(&player);
    QVERIFY(player.play(songLines({0, 2000, 4000}), 0, PressSource::Mouse));
    QVERIFY(sink->waitAtGate(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(log.events.contains("started 0 1/2"), kWaitMs);
    QVERIFY(!player.endPause());
    QVERIFY(player.isSounding());

    {
        const std::lock_guard lock(sink->mutex);
        sink->heldAtGate = false;
        sink->gateFrames = frameOf(2000) + 1; // the line's first play, then the pause
        sink->changed.notify_all();
    }
    QVERIFY(sink->waitAtGate(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(log.events.contains("pause 0 1/2 1500ms"), kWaitMs);
    const QStringList before = log.events;
    QVERIFY(player.endPause());
    QCOMPARE(log.events.mid(before.size()),
             QStringList{"finished " + LinePlayer::pauseEndedText()});
    QVERIFY(!player.isBusy());
    QVERIFY(!player.endPause());

    const std::int64_t held = [&] {
        const std::lock_guard lock(sink->mutex);
        return sink->writtenFrames();
    }();
    // Interrupted, the worker ends with the gate still shut, dropping what it queued.
    QTRY_COMPARE_WITH_TIMEOUT(sink->flushCount(), 1, kWaitMs);
    sink->openGate();
    player.shutdown();
    QCoreApplication::processEvents();
    QCOMPARE(log.events.size(), before.size() + 1);
    const std::lock_guard lock(sink->mutex);
    QCOMPARE(sink->drains, 0);
    QVERIFY(sink->writtenFrames() <= held + 882);
}

// With the server's buffer in front of the speaker, a play has ended, and its pause begun, only
// once its last sample is heard: until then the line sounds and a pause cannot be ended (which
// would drop the line's tail), and the next play starts to be heard only after the pause.
void TstLinePlayer::lineEndsWhenHeard()
{
    auto sink = std::make_shared<FakeSink>();
    constexpr std::int64_t latencyFrames = 4410; // 100 ms
    const std::int64_t lineFrames = frameOf(2000);
    const std::int64_t pauseFrames = SoundCapture::sampleRate; // 1 s
    sink->latencyFrames = latencyFrames;
    // The gate is set before the worker may reach it (the first one before the play starts,
    // which the worker could otherwise run past), then the worker is waited for there.
    const auto setGate = [&](std::int64_t frames) {
        const std::lock_guard lock(sink->mutex);
        sink->heldAtGate = false;
        sink->gateFrames = frames;
        sink->changed.notify_all();
    };
    const auto waitAtGate = [&] {
        QVERIFY(sink->waitAtGate(kWaitMs));
        QCoreApplication::processEvents(); // what the worker posted before it was held
    };
    const auto holdAt = [&](std::int64_t frames) {
        setGate(frames);
        waitAtGate();
    };
    LinePlayer player(fakeFactory(sink));
    player.setSettings(practice(2, Seconds, 1.0, false));
    SignalLog log(&player);
    // The whole line and a block less than the latency of the pause written: the line's tail
    // is still queued.
    setGate(lineFrames + latencyFrames - 882);
    QVERIFY(player.play(songLines({0, 2000, 4000}), 0, PressSource::Mouse));
    waitAtGate();
    QCOMPARE(log.events, (QStringList{"status Playing... 1/2", "started 0 1/2"}));
    QVERIFY(player.isSounding());
    QVERIFY(!player.endPause());

    // One block more: the tail has been heard.
    holdAt(lineFrames + latencyFrames);
    QCOMPARE(log.events.mid(2),
             (QStringList{"ended 0", "pause 0 1/2 1000ms", "status Pause 1.0 s"}));
    QVERIFY(!player.isSounding());

    // The second play is handed over; it is heard once the pause before it has been.
    holdAt(lineFrames + pauseFrames + latencyFrames - 882);
    QCOMPARE(log.events.size(), 5);
    holdAt(lineFrames + pauseFrames + latencyFrames);
    QCOMPARE(log.events.mid(5), (QStringList{"started 0 2/2", "status Playing... 2/2"}));

    sink->openGate();
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    QCOMPARE(log.events.mid(7), (QStringList{"ended 0", "finished "}));
}

void TstLinePlayer::finishAfterCurrentPlay_data()
{
    QTest::addColumn<PracticeSettings>("settings");
    QTest::addColumn<qint64>("latencyFrames"); // the fake server's buffer; -1: not told
    QTest::addColumn<qint64>("askAtFrame");    // the request comes while this much is written
    QTest::addColumn<bool>("taken");

    // Line 0 lasts 22050 frames; blocks are 882.
    QTest::newRow("repeat, in the line")
        << practice(3, Factor, 1.0, false) << qint64(-1) << qint64(8820) << true;
    QTest::newRow("play on, in the line")
        << practice(1, Seconds, 0.5, true) << qint64(-1) << qint64(8820) << true;
    QTest::newRow("play on without a pause, in the line")
        << practice(1, Factor, 0, true) << qint64(-1) << qint64(8820) << true;
    QTest::newRow("repeat, the line's tail still heard in the pause")
        << practice(2, Factor, 1.0, false) << qint64(4410) << qint64(22050 + 2646) << true;
    QTest::newRow("in the pause, once the line was heard")
        << practice(2, Factor, 1.0, false) << qint64(-1) << qint64(22050 + 2646) << false;
}

// Another song selected while a sequence sounds: the play that sounds is heard to its end, and
// nothing of the sequence follows it. In a pause that already shows, there is nothing to let
// finish (endPause() is for that).
void TstLinePlayer::finishAfterCurrentPlay()
{
    QFETCH(PracticeSettings, settings);
    QFETCH(qint64, latencyFrames);
    QFETCH(qint64, askAtFrame);
    QFETCH(bool, taken);

    auto sink = std::make_shared<FakeSink>();
    sink->latencyFrames = latencyFrames;
    sink->gateFrames = askAtFrame;
    LinePlayer player(fakeFactory(sink));
    player.setSettings(settings);
    SignalLog log(&player);
    QVERIFY(player.play(songLines({0, 2000, 4000}), 0, PressSource::Mouse));
    QVERIFY(sink->waitAtGate(kWaitMs));
    QCoreApplication::processEvents();
    const bool asked = player.finishAfterCurrentPlay();
    if (asked != taken || !taken)
        sink->openGate(); // lets the worker go before a failure or the stop below
    QCOMPARE(asked, taken);
    if (!taken) {
        QVERIFY(player.isBusy());
        player.stop();
        return;
    }
    QVERIFY(player.isSounding());
    sink->openGate();
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    QCOMPARE(log.events.filter(QRegularExpression("^(started|pause|ended|finished)")),
             (QStringList{"started 0 1/" + QString::number(settings.playsPerLine), "ended 0",
                          "finished "}));
    QVERIFY(!player.isBusy());
    const std::lock_guard lock(sink->mutex);
    QCOMPARE(sink->drains, 1);
    // The line whole, then at most the silence written before the request and its block.
    const std::vector<std::int16_t> line = stretch(0, 2000);
    QVERIFY(sink->written.size() >= line.size());
    QVERIFY(std::equal(line.begin(), line.end(), sink->written.begin()));
    QVERIFY(std::all_of(sink->written.begin() + std::ptrdiff_t(line.size()), sink->written.end(),
                        [](std::int16_t s) { return s == 0; }));
    QVERIFY(sink->writtenFrames() <= std::max<std::int64_t>(askAtFrame, 22050) + 882);
}

void TstLinePlayer::stopIsAtOnce_data()
{
    QTest::addColumn<bool>("inPause");
    QTest::newRow("while a line sounds") << false;
    QTest::newRow("during a pause") << true;
}

// stop() ends the sequence within the call (the window's Escape): lineEnded for a sounding
// line, finished with no status, idle at once; the worker hands over at most the block it was
// in, never drains, and drops its stream.
void TstLinePlayer::stopIsAtOnce()
{
    QFETCH(bool, inPause);

    auto sink = std::make_shared<FakeSink>();
    sink->gateFrames = inPause ? frameOf(2000) + 1 : 1;
    LinePlayer player(fakeFactory(sink));
    player.setSettings(practice(3, Factor, 1.0, true));
    SignalLog log(&player);
    QVERIFY(player.play(songLines({0, 2000, 4000}), 0, PressSource::Mouse));
    QVERIFY(sink->waitAtGate(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(log.events.contains(inPause ? "pause 0 1/3 500ms" : "started 0 1/3"),
                             kWaitMs);
    const QStringList before = log.events;
    player.stop();
    QStringList said = inPause ? QStringList{} : QStringList{"ended 0"};
    said << "finished ";
    QCOMPARE(log.events.mid(before.size()), said);
    QVERIFY(!player.isBusy());
    QVERIFY(!player.isSounding());
    player.stop(); // twice is harmless

    const std::int64_t held = [&] {
        const std::lock_guard lock(sink->mutex);
        return sink->writtenFrames();
    }();
    // Interrupted, the worker ends with the gate still shut, dropping what it queued.
    QTRY_COMPARE_WITH_TIMEOUT(sink->flushCount(), 1, kWaitMs);
    sink->openGate();
    player.shutdown();
    QCoreApplication::processEvents();
    QCOMPARE(log.events.size(), before.size() + said.size());
    const std::lock_guard lock(sink->mutex);
    QCOMPARE(sink->drains, 0);
    QVERIFY(sink->writtenFrames() <= held + 882);
}

void TstLinePlayer::eachSequenceLeavesTheStreamFlushed_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::newRow("heard to its end") << false;
    QTest::newRow("stopped while it sounds") << true;
}

// A sequence drops what is left queued on the kept stream as it ends, heard whole or stopped:
// the next press then writes its first block with no flush (a round trip to the server) before
// it. Three presses on one stream: one flush each, none more.
void TstLinePlayer::eachSequenceLeavesTheStreamFlushed()
{
    QFETCH(bool, stopped);
    auto sink = std::make_shared<FakeSink>();
    sink->paced = true; // the line lasts its half second
    LinePlayer player(fakeFactory(sink));
    const SongLines song = songLines({0, 2000, 4000});
    QSignalSpy finished(&player, &LinePlayer::finished);
    const auto written = [&] {
        const std::lock_guard lock(sink->mutex);
        return sink->writtenFrames();
    };
    for (int press = 1; press <= 3; ++press) {
        const std::int64_t before = written();
        QVERIFY(player.play(song, 0, PressSource::Key));
        if (stopped) {
            QTRY_VERIFY_WITH_TIMEOUT(written() > before, kWaitMs);
            player.stop();
        } else {
            QVERIFY(finished.wait(kWaitMs));
        }
        QTRY_VERIFY_WITH_TIMEOUT(sink->flushCount() >= press, kWaitMs);
    }
    player.shutdown();
    const std::lock_guard lock(sink->mutex);
    QCOMPARE(sink->opens, 1);
    QCOMPARE(sink->flushes, 3);
    if (!stopped)
        QCOMPARE(sink->writtenFrames(), 3 * 22050);
}

void TstLinePlayer::lateStatusOfReplacedSequence_data()
{
    QTest::addColumn<bool>("stopFirst");
    QTest::newRow("a key press replaced it") << false;
    QTest::newRow("stopped, then a mouse press") << true;
}

// The old worker fails only after a newer press has taken over (its write was held, then the
// server went away): its status must not overwrite the new line's "Playing..." nor end it.
void TstLinePlayer::lateStatusOfReplacedSequence()
{
    QFETCH(bool, stopFirst);

    auto sink = std::make_shared<FakeSink>();
    sink->gateFrames = 1;
    sink->failAfterGate = QStringLiteral("The sound server went away.");
    LinePlayer player(fakeFactory(sink));
    SignalLog log(&player);
    const SongLines lines = songLines({0, 2000, 4000, 8000});
    QVERIFY(player.play(lines, 0, PressSource::Key));
    QVERIFY(sink->waitAtGate(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(log.events.contains("started 0 1/1"), kWaitMs);

    if (stopFirst)
        player.stop();
    QVERIFY(player.play(lines, 2, stopFirst ? PressSource::Mouse : PressSource::Key));
    {
        const std::lock_guard lock(sink->mutex);
        sink->gateFrames = INT64_MAX; // the held write fails; the new stream then plays
        sink->changed.notify_all();
    }
    // The new worker starts only once the old one has ended, so the old one's event is posted
    // before the new one's first.
    QTRY_VERIFY_WITH_TIMEOUT(
        log.events.contains("started 2 1/1") && log.events.last().startsWith("finished"), kWaitMs);
    player.shutdown();
    QCOMPARE(log.finishedCount, stopFirst ? 2 : 1);
    QCOMPARE(log.events.filter("went away"), QStringList{});
    QCOMPARE(log.events.last(), QStringLiteral("finished "));
    QCOMPARE(log.events.filter("started"), (QStringList{"started 0 1/1", "started 2 1/1"}));
}

void TstLinePlayer::badInput_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Offsets>("offsets");
    QTest::addColumn<int>("line");
    QTest::addColumn<PracticeSettings>("settings");
    QTest::addColumn<bool>("noOutput");
    QTest::addColumn<QString>("status");
    QTest::addColumn<Visits>("heard"); // what plays before the status

    const QByteArray song = m_song.path;
    const QByteArray missing = QFile::encodeName(m_dir.filePath("missing.mp3"));
    QString missingStatus;
    Mp3Decoder decoder;
    QVERIFY(!decoder.open(missing, nullptr, &missingStatus));
    const QString pastEnd = QStringLiteral("This line starts after the end of the song.");

    QTest::newRow("missing song file") << missing << Offsets{0, 4000} << 0 << PracticeSettings{}
                                       << false << missingStatus << Visits{};
    QTest::newRow("missing song file, play on")
        << missing << Offsets{0, 4000} << 0 << practice(2, Factor, 1, true) << false
        << missingStatus << Visits{};
    QTest::newRow("line past the end of the song")
        << song << Offsets{0, 16000} << 1 << PracticeSettings{} << false << pastEnd << Visits{};
    QTest::newRow("play on reaches a line past the end")
        << song << Offsets{0, 4000, 16000, 20000} << 0 << practice(1, Factor, 1.0, true) << false
        << pastEnd << Visits{{0, 4000, 44100}, {1, -1}};
    QTest::newRow("play on reaches a line past the end, repeats")
        << song << Offsets{0, 8000, 16000} << 1 << practice(2, Seconds, 0.1, true) << false
        << pastEnd << Visits{{1, -1, 4410}};
    QTest::newRow("no sound output")
        << song << Offsets{0, 4000} << 0 << practice(2, Factor, 1, true) << true
        << QStringLiteral("No sound output is available.") << Visits{};
}

// A sequence that cannot go on ends with the sentence a single press would show, after
// everything before it was heard to its end (drained), and no pause before the failing line.
void TstLinePlayer::badInput()
{
    QFETCH(QByteArray, path);
    QFETCH(Offsets, offsets);
    QFETCH(int, line);
    QFETCH(PracticeSettings, settings);
    QFETCH(bool, noOutput);
    QFETCH(QString, status);
    QFETCH(Visits, heard);

    auto sink = std::make_shared<FakeSink>();
    sink->noOutput = noOutput;
    LinePlayer player(fakeFactory(sink));
    player.setSettings(settings);
    SignalLog log(&player);
    SongLines lines = songLines(offsets);
    lines.audioPath = path;
    QVERIFY(player.play(lines, line, PressSource::Mouse));
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    player.shutdown();
    QCOMPARE(log.events.last(), "finished " + status);
    QVERIFY(!player.isBusy());

    const std::lock_guard lock(sink->mutex);
    if (heard.isEmpty()) {
        QCOMPARE(log.events.filter("started"), QStringList{});
        QCOMPARE(sink->opens, 0);
        return;
    }
    ExpectedSequence expected = expectSequence(m_song, offsets, heard, settings);
    expected.events.removeLast();
    expected.events << "finished " + status;
    QCOMPARE(log.events, expected.events);
    QCOMPARE(sink->opens, 1);
    QCOMPARE(sink->drains, 1);
    QVERIFY(sink->written == expected.audio);
}

// The song file is deleted while play on is at its first line: that line plays to its end
// (it is open), then the next line stops the sequence as a press on the missing file would.
void TstLinePlayer::songVanishesDuringPlayOn()
{
    const QString copyPath = m_dir.filePath(QStringLiteral("vanishing.mp3"));
    QVERIFY(QFile::copy(QFile::decodeName(m_song.path), copyPath));
    auto sink = std::make_shared<FakeSink>();
    sink->gateFrames = 1;
    LinePlayer player(fakeFactory(sink));
    const PracticeSettings settings = practice(1, Factor, 0.5, true);
    player.setSettings(settings);
    SignalLog log(&player);
    const Offsets offsets{0, 2000, 4000};
    SongLines lines = songLines(offsets);
    lines.audioPath = QFile::encodeName(copyPath);
    QVERIFY(player.play(lines, 0, PressSource::Mouse));
    QVERIFY(sink->waitAtGate(kWaitMs));
    QVERIFY(QFile::remove(copyPath));
    sink->openGate();
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    player.shutdown();

    QString missingStatus;
    Mp3Decoder decoder;
    QVERIFY(!decoder.open(lines.audioPath, nullptr, &missingStatus));
    ExpectedSequence expected = expectSequence(m_song, offsets, {{0, 2000}}, settings);
    expected.events.removeLast();
    expected.events << "finished " + missingStatus;
    QCOMPARE(log.events, expected.events);
    const std::lock_guard lock(sink->mutex);
    QCOMPARE(sink->drains, 1);
    QVERIFY(sink->written == expected.audio);
}

void TstLinePlayer::songIsCutDuringPlayOn_data()
{
    QTest::addColumn<int>("pausePercent"); // of the line's length, after each play
    QTest::newRow("no pause") << 0;
    QTest::newRow("a pause after each line") << 50;
}

// The song file is cut short while play on is in its first line, inside the second line's
// stretch: the line the cut falls in says so, as a single press on it would, and play on ends
// there; no later line is said to start after the end of the song.
void TstLinePlayer::songIsCutDuringPlayOn()
{
    QFETCH(int, pausePercent);
    const QString copyPath = m_dir.filePath(QStringLiteral("cut.mp3"));
    QFile::remove(copyPath);
    QVERIFY(QFile::copy(QFile::decodeName(m_song.path), copyPath));
    auto sink = std::make_shared<FakeSink>();
    sink->gateFrames = 1;
    LinePlayer player(fakeFactory(sink));
    player.setSettings(practice(1, Factor, pausePercent / 100.0, true));
    SignalLog log(&player);
    // 0 - 0.5 s, 0.5 - 1.5 s, 1.5 - 2.5 s, 2.5 s to the end (3 s); the cut at about 1 s.
    SongLines lines = songLines({0, 2000, 6000, 10000});
    lines.audioPath = QFile::encodeName(copyPath);
    QVERIFY(player.play(lines, 0, PressSource::Mouse));
    QVERIFY(sink->waitAtGate(kWaitMs));
    {
        QFile cut(copyPath);
        QVERIFY(cut.resize(cut.size() / 3));
    }
    sink->openGate();
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    player.shutdown();
    const QString changed = QStringLiteral("The song file changed while it was read.");
    QVERIFY2(log.events.last() == "finished " + changed, qPrintable(log.events.join(" | ")));
    QVERIFY2(!log.events.join('|').contains(pastEndOfSongText()),
             qPrintable(log.events.join(" | ")));
    QVERIFY2(!log.events.contains("started 2 1/1") && !log.events.contains("started 3 1/1"),
             qPrintable(log.events.join(" | ")));
}

void TstLinePlayer::aSlowedLineAtTheSongsStart_data()
{
    QTest::addColumn<std::int32_t>("startOffset");
    QTest::newRow("at 0:00") << std::int32_t(0);
    QTest::newRow("10 ms in, within the stretcher's priming") << std::int32_t(40);
}

// A slowed line that starts closer to 0:00 than the audio the stretcher is primed with: the
// priming takes what there is, and the line plays whole, 1/0.75 as long.
void TstLinePlayer::aSlowedLineAtTheSongsStart()
{
    QFETCH(std::int32_t, startOffset);
    auto sink = std::make_shared<FakeSink>();
    LinePlayer player(fakeFactory(sink));
    PracticeSettings settings = practice(1, Factor, 0, false);
    settings.speed = 0.75;
    player.setSettings(settings);
    SignalLog log(&player);
    QVERIFY(player.play(songLines({startOffset, 4000}), 0, PressSource::Key));
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    player.shutdown();
    QVERIFY2(log.events.last() == "finished ", qPrintable(log.events.join(" | ")));
    // 1 s (or 0.99 s) of the song at 44.1 kHz, slowed: 58800 (58212) frames, within 2 %.
    const std::int64_t expected = startOffset == 0 ? 58800 : 58212;
    const std::lock_guard lock(sink->mutex);
    const std::int64_t written = sink->writtenFrames();
    QVERIFY2(std::abs(written - expected) <= expected / 50,
             qPrintable(QString("%1 frames written").arg(written)));
}

void TstLinePlayer::shutdownStopsWorker_data()
{
    QTest::addColumn<bool>("callShutdown");
    QTest::newRow("shutdown()") << true;
    QTest::newRow("the destructor alone") << false;
}

// Closing while a line plays at the pace of real sound: the player returns once the worker
// has dropped its stream, without draining it and without an event to the window.
void TstLinePlayer::shutdownStopsWorker()
{
    QFETCH(bool, callShutdown);

    auto sink = std::make_shared<FakeSink>();
    sink->paced = true;
    auto player = std::make_unique<LinePlayer>(fakeFactory(sink));
    const SignalLog log(player.get());
    QVERIFY(player->play(songLines({0}), 0, PressSource::Mouse));
    QTRY_VERIFY_WITH_TIMEOUT(log.events.contains("started 0 1/1"), kWaitMs);
    if (callShutdown) {
        player->shutdown();
        QVERIFY(!player->isBusy());
    }
    player.reset();
    {
        const std::lock_guard lock(sink->mutex);
        QCOMPARE(sink->destroyed, 1);
        QCOMPARE(sink->drains, 0);
        QVERIFY(sink->writtenFrames() < m_song.frameCount());
    }
    QCoreApplication::processEvents();
    QCOMPARE(log.finishedCount, 0);
}

static const char kStuckChildArgument[] = "--stuck-worker-child";

// In a child process: a worker stuck in the output for good, then the window closes.
static int runStuckWorkerChild(const QByteArray &where)
{
    auto sink = std::make_shared<FakeSink>();
    sink->stuck = true;
    sink->deaf = true;
    sink->stuckInDrain = where == "drain";
    LinePlayer player(fakeFactory(sink));
    if (!player.play(SongLines{qgetenv("LINEPLAY_STUCK_SONG"), {0, 400}, 2, nullptr}, 0,
                     PressSource::Mouse))
        return 3;
    if (!sink->waitAtGate(kWaitMs))
        return 4;
    player.shutdown();
    return 0; // a shutdown that returns here hides the stuck worker
}

// The sink the line plays to goes away while the line sounds (its module unloaded, as a USB
// headset unplugged), the server running on. On PulseAudio, with no other sink to move the
// stream to (the other one goes first), the line ends there with the server's reason as its
// status, not with "did not answer" once the output's 2 s wait runs out, and the rest of the
// line is not written. pipewire-pulse moves the stream to the null sink it keeps for when there
// is none: the line plays to its end and ends without a word.
void TstLinePlayer::theSinkGoesAwayMidLine()
{
    PrivateSoundServer server;
    START_PRIVATE_SERVER(server);
    QString why;
    const bool moved = PrivateSoundServer::kind(&why) == QLatin1String("pipewire");
    const EnvOverride useServer("PULSE_SERVER", server.address());
    QString error;
    const QString module = onlyTheTestSinkLeft(&error);
    QVERIFY2(!module.isEmpty(), qPrintable(error));
    // What the player hands over, passed on to the server.
    auto tap = std::make_shared<FakeSink>();
    tap->forwardTo = createPulseSoundOutput;
    {
        LinePlayer player(fakeFactory(tap));
        player.setSettings(practice(1, Factor, 0, false));
        SignalLog log(&player);
        // 0 to 2.5 s of the song; the sink goes half a second into it.
        const Offsets offsets{0, 10000};
        QVERIFY(player.play(songLines(offsets), 0, PressSource::Mouse));
        QTRY_VERIFY_WITH_TIMEOUT(log.events.contains("started 0 1/1"), kWaitMs);
        QTest::qWait(500);
        QVERIFY2(pactl({QStringLiteral("unload-module"), module}, nullptr, &error),
                 qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
        player.shutdown();
        const std::int64_t lineFrames = frameOf(offsets[1]);
        const std::lock_guard lock(tap->mutex);
        if (moved) {
            QVERIFY2(log.events.last() == "finished ", qPrintable(log.events.join(" | ")));
            QCOMPARE(tap->writtenFrames(), lineFrames);
        } else {
            QVERIFY2(log.events.last() ==
                         "finished The sound server refused to play: Entity killed.",
                     qPrintable(log.events.join(" | ")));
            QVERIFY2(
                tap->writtenFrames() < lineFrames,
                qPrintable(
                    QString("%1 of %2 frames written").arg(tap->writtenFrames()).arg(lineFrames)));
        }
    }
    server.stop();
}

void TstLinePlayer::hungServerDoesNotHoldShutdown_data()
{
    QTest::addColumn<bool>("inDrain");
    QTest::newRow("stuck in a write") << false;
    QTest::newRow("stuck in the drain") << true;
}

// A server that stops answering holds the worker in a write or the drain; closing the window
// interrupts the stream and the worker ends at once.
void TstLinePlayer::hungServerDoesNotHoldShutdown()
{
    QFETCH(bool, inDrain);
    auto sink = std::make_shared<FakeSink>();
    sink->stuck = true;
    sink->stuckInDrain = inDrain;
    LinePlayer player(fakeFactory(sink));
    QVERIFY(player.play(songLines({0, 400}), 0, PressSource::Mouse));
    QVERIFY(sink->waitAtGate(kWaitMs));
    player.shutdown(); // aborts the process if the worker does not end
    QVERIFY(!player.isBusy());
}

void TstLinePlayer::stuckWorkerAbortsShutdown_data()
{
    QTest::addColumn<QByteArray>("where");
    QTest::newRow("stuck in a write") << QByteArray("write");
    QTest::newRow("stuck in the drain") << QByteArray("drain");
}

// A worker that ignores stop must make closing fail loudly: the child logs and dies of
// SIGABRT, never exits 0 (which CTest would count as passed).
void TstLinePlayer::stuckWorkerAbortsShutdown()
{
    QFETCH(QByteArray, where);

    QTemporaryDir dir;
    const QString errorPath = dir.filePath("stderr");
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    QByteArray argument(kStuckChildArgument);
    QByteArray whereArgument = where;
    char *argv[] = {const_cast<char *>(program.constData()), argument.data(), whereArgument.data(),
                    nullptr};
    qputenv("LINEPLAY_STUCK_SONG", m_song.path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray errorFile = QFile::encodeName(errorPath);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    QCOMPARE(spawned, 0);

    int status = 0;
    QDeadlineTimer deadline(kWaitMs * 2);
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        QThread::msleep(10);
    if (done == 0) {
        ::kill(child, SIGKILL);
        waitpid(child, &status, 0);
        QFAIL("the child hung in shutdown");
    }
    QFile errors(errorPath);
    QVERIFY(errors.open(QIODevice::ReadOnly));
    const QByteArray said = errors.readAll();
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT,
             qPrintable(QStringLiteral("the child ended with status %1: %2")
                            .arg(status)
                            .arg(QString::fromLocal8Bit(said))));
    QVERIFY2(said.contains("did not stop"), said.constData());
}

void TstLinePlayer::recordedSequence_data()
{
    QTest::addColumn<Offsets>("offsets");
    QTest::addColumn<int>("line");
    QTest::addColumn<PracticeSettings>("settings");
    QTest::addColumn<Visits>("visits");

    const Offsets four{0, 2000, 4000, 8000};
    QTest::newRow("defaults: one play") << four << 2 << PracticeSettings{} << Visits{{2, 8000}};
    QTest::newRow("three plays, no pause")
        << four << 1 << practice(3, Factor, 0, false) << Visits{{1, 4000}};
    QTest::newRow("two plays, pause 0.5 x the line")
        << four << 1 << practice(2, Factor, 0.5, false) << Visits{{1, 4000, 11025}};
    QTest::newRow("play on, pause 0.3 s") << four << 1 << practice(1, Seconds, 0.3, true)
                                          << Visits{{1, 4000, 13230}, {2, 8000, 13230}, {3, -1}};
    QTest::newRow("play on, two plays, no pause")
        << Offsets{0, 8000, 9000, 10000} << 1 << practice(2, Factor, 0, true)
        << Visits{{1, 9000}, {2, 10000}, {3, -1}};
}

// Recorded from the test server's monitor: every play is the stretch (sample for sample where
// the recording is exact), each pause is silence within 5 ms of its setting (no pause: under
// 5 ms of it; plus the edge tolerance where the recording is only as sound), and nothing else
// sounds.
void TstLinePlayer::recordedSequence()
{
    QFETCH(Offsets, offsets);
    QFETCH(int, line);
    QFETCH(PracticeSettings, settings);
    QFETCH(Visits, visits);
    REQUIRE_TEST_SERVER();

    const SongLines lines = songLines(offsets);
    LinePlayer player([] { return createPulseSoundOutput(); });
    player.setSettings(settings);
    SignalLog log(&player);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    QVERIFY(player.play(lines, line, PressSource::Mouse));
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(log.events.last(), QStringLiteral("finished "));

    const ExpectedSequence expected = expectSequence(m_song, offsets, visits, settings);
    const int channels = m_song.format.channels;
    // Where the recording is only as sound, each edge is found to within edgeToleranceFrames,
    // and the resamplers ring a little into the silence next to it.
    const bool exact = recordingIsExact();
    const std::int64_t edgeFrames = exact ? 0 : edgeToleranceFrames;
    const std::int64_t toleranceFrames = m_song.format.sampleRate * 5 / 1000 + edgeFrames;
    const auto silentBetween = [&](std::size_t from, std::size_t to) {
        const std::size_t edge = std::size_t(edgeFrames * channels);
        if (from + 2 * edge >= to)
            return true;
        return std::all_of(recorded.begin() + std::ptrdiff_t(from + edge),
                           recorded.begin() + std::ptrdiff_t(to - edge),
                           [exact](std::int16_t s) { return exact ? s == 0 : std::abs(s) < 64; });
    };
    QStringList measured;
    std::size_t cursor = 0; // samples
    for (qsizetype i = 0; i < expected.stretches.size(); ++i) {
        const std::vector<std::int16_t> &audio = expected.stretches[i];
        // Searched only up to where the play belongs, so that a later play of the same
        // stretch is never taken for this one.
        const std::int64_t pauseFrames = i > 0 ? expected.pauseFrames[i - 1] : 0;
        const std::size_t searchEnd = std::min(
            recorded.size(),
            cursor + std::size_t((pauseFrames + toleranceFrames) * channels) + audio.size());
        const qint64 offset = findSamples({recorded.begin() + std::ptrdiff_t(cursor),
                                           recorded.begin() + std::ptrdiff_t(searchEnd)},
                                          audio, channels);
        QVERIFY2(offset >= 0, qPrintable(QStringLiteral("play %1 was not heard").arg(i + 1)));
        const std::size_t found = cursor + std::size_t(offset);
        QVERIFY2(silentBetween(cursor, found),
                 "something other than silence sounded between two plays");
        if (i > 0) {
            const std::int64_t gapFrames = std::int64_t(found - cursor) / channels;
            const std::int64_t wantFrames = expected.pauseFrames[i - 1];
            measured << QStringLiteral("%1 ms (set %2 ms)")
                            .arg(gapFrames * 1000.0 / m_song.format.sampleRate, 0, 'f', 2)
                            .arg(wantFrames * 1000.0 / m_song.format.sampleRate, 0, 'f', 2);
            QVERIFY2(std::abs(gapFrames - wantFrames) <= toleranceFrames,
                     qPrintable(measured.last()));
        } else {
            QVERIFY2(std::int64_t(found) <= edgeFrames * channels,
                     qPrintable(QStringLiteral("the first play began %1 frames in")
                                    .arg(found / std::size_t(channels))));
        }
        cursor = found + audio.size();
    }
    const std::int64_t afterFrames =
        (std::int64_t(recorded.size()) - std::int64_t(cursor)) / channels;
    QVERIFY2(
        std::abs(afterFrames) <= edgeFrames,
        qPrintable(QStringLiteral("%1 frames were heard after the last play").arg(afterFrames)));
    qInfo("pauses between plays: %s", qPrintable(measured.join(", ")));
}

// The window ends a pause as soon as a selection comes, which may be the moment the line is
// shown as ended: by then the line has been heard to its end, and only silence is dropped.
void TstLinePlayer::pauseEndedAtLineEndKeepsTheTail()
{
    REQUIRE_TEST_SERVER();
    LinePlayer player([] { return createPulseSoundOutput(); });
    player.setSettings(practice(2, Seconds, 2.0, false));
    SignalLog log(&player);
    bool ended = false;
    connect(&player, &LinePlayer::lineEnded, this, [&] { ended = player.endPause(); });
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    QVERIFY(player.play(songLines({0, 2000, 4000}), 1, PressSource::Mouse));
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    QVERIFY(ended);
    QCOMPARE(log.events.last(), "finished " + LinePlayer::pauseEndedText());
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(soundsLike(recorded, m_song.stretch(frameOf(2000), frameOf(4000)), &error),
             qPrintable(error));
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], kStuckChildArgument) == 0) {
        QCoreApplication app(argc, argv);
        return runStuckWorkerChild(argv[2]);
    }
    // A call that hangs fails its test function well before CTest's limit.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "120000");
    QCoreApplication app(argc, argv);
    TstLinePlayer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_lineplayer.moc"
