// SPDX-License-Identifier: GPL-3.0-or-later
// The line player at other speeds and with snapped line times, through the real sound server:
// what the sink plays (recorded from its monitor) and, sample for sample, what was handed to it.
#include "fakesoundoutput.h"
#include "lineplayer.h"
#include "mp3fixture.h"
#include "pausesnapper.h"
#include "pulsesoundoutput.h"
#include "soundcapture.h"
#include "soundserverguard.h"
#include "speechfixture.h"
#include "timestretcher.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <mutex>

namespace {

const PcmFormat kSinkFormat{SoundCapture::sampleRate, SoundCapture::channels};
constexpr int kWaitMs = 30000;

std::int32_t secondsToOffset(double seconds)
{
    return std::int32_t(std::llround(seconds * 4000));
}

std::int64_t msFrames(double ms, int rate)
{
    return std::llround(ms * rate / 1000);
}

std::vector<std::int16_t> framesOf(const std::vector<std::int16_t> &pcm, int channels,
                                   std::int64_t from, std::int64_t to)
{
    return {pcm.begin() + std::ptrdiff_t(from * channels),
            pcm.begin() + std::ptrdiff_t(to * channels)};
}

// The longest run of quiet frames (every channel within threshold of 0): [*from, *to).
void longestQuietRun(const std::vector<std::int16_t> &pcm, int channels, int threshold,
                     std::int64_t *from, std::int64_t *to)
{
    const auto frames = std::int64_t(pcm.size()) / channels;
    *from = *to = 0;
    std::int64_t runStart = -1;
    for (std::int64_t f = 0; f <= frames; ++f) {
        bool quiet = f < frames;
        for (int c = 0; quiet && c < channels; ++c)
            quiet = std::abs(int(pcm[std::size_t(f * channels + c)])) <= threshold;
        if (quiet && runStart < 0)
            runStart = f;
        if (!quiet && runStart >= 0) {
            if (f - runStart > *to - *from) {
                *from = runStart;
                *to = f;
            }
            runStart = -1;
        }
    }
}

// The energy of pcm's frames [from, to) (all channels), and where its centre lies (the frame
// weighted by its energy), clamped to the samples there are.
struct Energy
{
    double total = 0;
    double centreFrame = 0;
};
Energy energyIn(const std::vector<std::int16_t> &pcm, int channels, std::int64_t from,
                std::int64_t to)
{
    from = std::max<std::int64_t>(from, 0);
    to = std::min<std::int64_t>(to, std::int64_t(pcm.size()) / channels);
    Energy energy;
    double weighted = 0;
    for (std::int64_t f = from; f < to; ++f) {
        double e = 0;
        for (int c = 0; c < channels; ++c)
            e += double(pcm[std::size_t(f * channels + c)]) * pcm[std::size_t(f * channels + c)];
        energy.total += e;
        weighted += e * double(f);
    }
    energy.centreFrame = energy.total > 0 ? weighted / energy.total : -1;
    return energy;
}

// What the stretcher makes of samples on its own, fed from the start in the player's 20 ms
// blocks with nothing before them: the stretch the player should hand over for a line at 0:00.
std::vector<std::int16_t> stretchedFromSilence(const std::vector<std::int16_t> &samples,
                                               const PcmFormat &format, double speed)
{
    TimeStretcher stretcher(format, speed);
    std::vector<std::int16_t> out;
    const std::int64_t block = format.sampleRate / 50;
    const auto frames = std::int64_t(samples.size()) / format.channels;
    for (std::int64_t at = 0; at < frames; at += block) {
        const std::span<const std::int16_t> got =
            stretcher.process(samples.data() + at * format.channels, std::min(block, frames - at));
        out.insert(out.end(), got.begin(), got.end());
    }
    const std::span<const std::int16_t> tail = stretcher.finish();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

} // namespace

class TstSpeedPlayer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pitchAndLength_data();
    void pitchAndLength();
    void untouchedAtNormalSpeed();
    void repeatsWithPauseWhenSlow();
    void snapsToPauses_data();
    void snapsToPauses();
    void slowedLineAtTheSongsStart_data();
    void slowedLineAtTheSongsStart();

private:
    // Plays line of song with settings and waits for the end; *heard is the trimmed
    // recording, *handed what was handed to the server.
    void playAndRecord(const SongLines &song, int line, const PracticeSettings &settings,
                       std::vector<std::int16_t> *heard, std::vector<std::int16_t> *handed);

    QTemporaryDir m_dir;
    SongLines m_tone; // 440 Hz, 6 s, at the sink's format
    std::vector<std::int16_t> m_tonePcm;
    SongLines m_noise; // 3 s of noise at the sink's format
    std::vector<std::int16_t> m_noisePcm;
};

void TstSpeedPlayer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    PcmFormat format;
    const QString tonePath = m_dir.filePath("tone.mp3");
    QVERIFY2(writeToneSong(tonePath, 440, 6, kSinkFormat, &error), qPrintable(error));
    m_tone.audioPath = QFile::encodeName(tonePath);
    QVERIFY2(decodeWholeMp3(m_tone.audioPath, &m_tonePcm, &format, &error), qPrintable(error));
    QCOMPARE(format, kSinkFormat);

    QRandomGenerator random(5);
    std::vector<std::int16_t> noise(std::size_t(3 * kSinkFormat.sampleRate * kSinkFormat.channels));
    for (std::int16_t &s : noise)
        s = std::int16_t(random.bounded(-9000, 9000));
    const QString noisePath = m_dir.filePath("noise.mp3");
    QVERIFY2(writeMp3FromPcm(noisePath, noise, kSinkFormat, 192, &error), qPrintable(error));
    m_noise.audioPath = QFile::encodeName(noisePath);
    QVERIFY2(decodeWholeMp3(m_noise.audioPath, &m_noisePcm, &format, &error), qPrintable(error));
}

void TstSpeedPlayer::playAndRecord(const SongLines &song, int line,
                                   const PracticeSettings &settings,
                                   std::vector<std::int16_t> *heard,
                                   std::vector<std::int16_t> *handed)
{
    // Everything the player hands to the sound server, in order, passed on to it.
    auto tap = std::make_shared<FakeSink>();
    tap->forwardTo = createPulseSoundOutput;
    LinePlayer player(fakeFactory(tap));
    player.setSettings(settings);
    QSignalSpy finished(&player, &LinePlayer::finished);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    QVERIFY(player.play(song, line, PressSource::Mouse));
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(finished.at(0).at(0).toString(), QString());
    *heard = trimSilence(capture.stop(&error));
    QVERIFY2(!heard->empty(), qPrintable(error.isEmpty() ? QString("nothing was heard") : error));
    const std::lock_guard lock(tap->mutex);
    *handed = tap->written;
}

void TstSpeedPlayer::pitchAndLength_data()
{
    QTest::addColumn<double>("speed");
    QTest::newRow("0.5") << 0.5;
    QTest::newRow("0.75") << 0.75;
    QTest::newRow("1.5") << 1.5;
}

// A 2 s line of a 440 Hz tone sounds at 440 Hz (to 1 %) on the sink, as long as the line over
// the speed (within one block), handed over and heard.
void TstSpeedPlayer::pitchAndLength()
{
    REQUIRE_TEST_SERVER();
    QFETCH(double, speed);
    SongLines song = m_tone;
    song.lineOffsets = {secondsToOffset(2), secondsToOffset(4)};
    song.lineCount = 2;
    PracticeSettings settings;
    settings.speed = speed;
    std::vector<std::int16_t> heard, handed;
    playAndRecord(song, 0, settings, &heard, &handed);
    if (QTest::currentTestFailed())
        return;
    const int rate = kSinkFormat.sampleRate;
    const int channels = kSinkFormat.channels;
    const auto heardFrames = std::int64_t(heard.size()) / channels;
    const auto handedFrames = std::int64_t(handed.size()) / channels;
    const std::int64_t expected = std::llround(2.0 * rate / speed);
    const std::int64_t oneBlock = std::llround(double(rate / 50) / speed);
    // The pitch of what was handed over, and of what the sink played: the median of 100 ms
    // windows, so that a few ms the server mangled on its way to the monitor (PipeWire's, now
    // and then, on a machine slowed by a sanitizer) do not pass for a pitch of the player's.
    const double handedHz = measureFrequency(handed, channels, rate, msFrames(100, rate),
                                             handedFrames - msFrames(100, rate));
    const WindowedFrequency heardHz =
        measureWindowedFrequency(heard, channels, rate, msFrames(100, rate),
                                 heardFrames - msFrames(100, rate), msFrames(100, rate));
    qInfo("%.2fx: handed %.2f Hz, heard %.2f Hz (windows %.2f to %.2f); heard %lld frames, "
          "handed %lld, line / speed %lld",
          speed, handedHz, heardHz.medianHz, heardHz.lowestHz, heardHz.highestHz,
          static_cast<long long>(heardFrames), static_cast<long long>(handedFrames),
          static_cast<long long>(expected));
    QVERIFY2(std::abs(handedHz - 440) <= 4.4, qPrintable(QString("handed %1 Hz").arg(handedHz)));
    QVERIFY2(std::abs(heardHz.medianHz - 440) <= 4.4,
             qPrintable(QString("heard %1 Hz").arg(heardHz.medianHz)));
    QVERIFY2(handedFrames <= expected && handedFrames >= expected - oneBlock,
             qPrintable(QString("handed %1 frames, expected %2").arg(handedFrames).arg(expected)));
    const std::int64_t slack = recordingIsExact() ? 0 : edgeToleranceFrames;
    QVERIFY2(heardFrames <= expected + slack && heardFrames >= expected - oneBlock - slack,
             qPrintable(QString("heard %1 frames, expected %2").arg(heardFrames).arg(expected)));
}

// At 1.0, set as such, the line's samples reach the server untouched and nothing else does.
void TstSpeedPlayer::untouchedAtNormalSpeed()
{
    REQUIRE_TEST_SERVER();
    SongLines song = m_noise;
    song.lineOffsets = {secondsToOffset(0.5), secondsToOffset(1.7)};
    song.lineCount = 2;
    PracticeSettings settings;
    settings.speed = 1.0;
    std::vector<std::int16_t> heard, handed;
    playAndRecord(song, 0, settings, &heard, &handed);
    if (QTest::currentTestFailed())
        return;
    const int rate = kSinkFormat.sampleRate;
    const std::vector<std::int16_t> line =
        framesOf(m_noisePcm, kSinkFormat.channels, offsetToFrame(song.lineOffsets[0], rate),
                 offsetToFrame(song.lineOffsets[1], rate));
    QVERIFY(handed == line);
    QString why;
    QVERIFY2(soundsLike(heard, trimSilence(line), &why), qPrintable(why));
}

// Two plays at 0.75 with a pause of once the play's length: the pause is as long as the slowed
// play (to 5 ms), and the second play sounds as the first.
void TstSpeedPlayer::repeatsWithPauseWhenSlow()
{
    REQUIRE_TEST_SERVER();
    SongLines song = m_tone;
    song.lineOffsets = {secondsToOffset(1), secondsToOffset(2)};
    song.lineCount = 2;
    PracticeSettings settings;
    settings.speed = 0.75;
    settings.playsPerLine = 2;
    settings.pauseFactor = 1.0;
    std::vector<std::int16_t> heard, handed;
    playAndRecord(song, 0, settings, &heard, &handed);
    if (QTest::currentTestFailed())
        return;
    const int rate = kSinkFormat.sampleRate;
    const int channels = kSinkFormat.channels;
    std::int64_t pauseFrom = 0, pauseTo = 0;
    longestQuietRun(heard, channels, recordingIsExact() ? 0 : 64, &pauseFrom, &pauseTo);
    const std::int64_t firstPlay = pauseFrom;
    const std::int64_t pause = pauseTo - pauseFrom;
    const std::int64_t secondPlay = std::int64_t(heard.size()) / channels - pauseTo;
    qInfo("heard: play %.1f ms, pause %.1f ms, play %.1f ms", firstPlay * 1000.0 / rate,
          pause * 1000.0 / rate, secondPlay * 1000.0 / rate);
    const std::int64_t slowed = std::llround(rate / 0.75);
    const std::int64_t oneBlock = std::llround(double(rate / 50) / 0.75);
    QVERIFY2(firstPlay <= slowed + edgeToleranceFrames && firstPlay >= slowed - 2 * oneBlock,
             qPrintable(QString("first play %1 frames, expected %2").arg(firstPlay).arg(slowed)));
    QVERIFY2(std::abs(pause - firstPlay) <= msFrames(5, rate),
             qPrintable(QString("pause %1 frames after a play of %2").arg(pause).arg(firstPlay)));
    QVERIFY2(std::abs(secondPlay - firstPlay) <= msFrames(5, rate),
             qPrintable(QString("second play %1 frames, first %2").arg(secondPlay).arg(firstPlay)));
}

void TstSpeedPlayer::snapsToPauses_data()
{
    QTest::addColumn<bool>("snap");
    QTest::addColumn<bool>("jobResult"); // the song's snap job has finished before the press
    QTest::newRow("off") << false << false;
    QTest::newRow("on, snapped on the worker") << true << false;
    QTest::newRow("on, the job's times") << true << true;
}

// A spoken lesson with stamps up to 200 ms off: with snapping on every line plays from and to
// a point inside the silence around it, exactly [snapped start, snapped end); off, exactly the
// stamps.
void TstSpeedPlayer::snapsToPauses()
{
    REQUIRE_TEST_SERVER();
    QFETCH(bool, snap);
    QFETCH(bool, jobResult);
    // The lesson at the sink's rate and channels, so that the recording can be exact.
    QString error;
    SpeechLesson lesson;
    const QString spokenPath = m_dir.filePath("spoken.mp3");
    if (!writeSpeechLesson(spokenPath, &lesson, &error))
        QFAIL(qPrintable(error));
    std::vector<std::int16_t> spoken;
    PcmFormat spokenFormat;
    QVERIFY2(decodeWholeMp3(QFile::encodeName(spokenPath), &spoken, &spokenFormat, &error),
             qPrintable(error));
    QCOMPARE(spokenFormat.channels, 1);
    const int factor = kSinkFormat.sampleRate / spokenFormat.sampleRate;
    QCOMPARE(factor * spokenFormat.sampleRate, kSinkFormat.sampleRate);
    std::vector<std::int16_t> wide;
    for (std::int16_t s : spoken)
        wide.insert(wide.end(), std::size_t(factor * kSinkFormat.channels), s);
    const QString lessonPath = m_dir.filePath("lesson.mp3");
    QVERIFY2(writeMp3FromPcm(lessonPath, wide, kSinkFormat, 192, &error), qPrintable(error));
    SongLines song;
    song.audioPath = QFile::encodeName(lessonPath);
    std::vector<std::int16_t> pcm;
    PcmFormat format;
    QVERIFY2(decodeWholeMp3(song.audioPath, &pcm, &format, &error), qPrintable(error));
    const int rate = format.sampleRate;
    const int shiftsMs[] = {150, -200, 180, -60, 200, -140, 90};
    for (std::size_t i = 0; i < lesson.sentences.size(); ++i) {
        const double onsetMs = lesson.sentences[i].startFrame * 1000.0 / spokenFormat.sampleRate;
        song.lineOffsets << secondsToOffset((onsetMs + shiftsMs[i % std::size(shiftsMs)]) / 1000);
    }
    song.lineCount = int(song.lineOffsets.size());
    if (jobResult) {
        PauseSnapJob job(song.audioPath, song.lineOffsets, song.lineCount, nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(job.result() != nullptr, kWaitMs);
        song.snappedLines = job.result();
        QCOMPARE(song.snappedLines->error, QString());
    }
    // Where each boundary must land: inside the silence before sentence i (and after the
    // last), in the lesson's frames times factor.
    const auto inSilence = [&](std::int64_t frame, std::size_t silence) {
        const SpeechLesson::Span &span = lesson.silences[silence];
        return frame >= span.startFrame * factor && frame < span.endFrame * factor;
    };
    PracticeSettings settings;
    settings.snapToPauses = snap;
    for (const int line : {1, 4}) {
        SnappedStretch snapped;
        QVERIFY2(snapLineStretch(song.audioPath, nullptr, song.lineOffsets, song.lineCount, line,
                                 &snapped, &error),
                 qPrintable(error));
        QVERIFY(snapped.endOffset);
        const std::int64_t start =
            offsetToFrame(snap ? snapped.startOffset : song.lineOffsets[line], rate);
        const std::int64_t end =
            offsetToFrame(snap ? *snapped.endOffset : song.lineOffsets[line + 1], rate);
        if (snap) {
            QVERIFY2(inSilence(start, std::size_t(line)), qPrintable(QString::number(start)));
            QVERIFY2(inSilence(end, std::size_t(line) + 1), qPrintable(QString::number(end)));
        } else {
            QVERIFY(!inSilence(start, std::size_t(line)) || !inSilence(end, std::size_t(line) + 1));
        }
        std::vector<std::int16_t> heard, handed;
        playAndRecord(song, line, settings, &heard, &handed);
        if (QTest::currentTestFailed())
            return;
        const std::vector<std::int16_t> expected = framesOf(pcm, format.channels, start, end);
        QVERIFY2(handed == expected,
                 qPrintable(QString("line %1: %2 frames handed, [%3, %4) expected")
                                .arg(line)
                                .arg(handed.size() / 2)
                                .arg(start)
                                .arg(end)));
        // What was handed over is exact on any server; the sink plays it. Where the recording
        // is resampled, the quiet ends of a snapped stretch blur into the silence around it,
        // so there it is found as sound.
        QString why;
        if (recordingIsExact())
            QVERIFY2(soundsLike(heard, trimSilence(expected), &why), qPrintable(why));
        else
            QVERIFY2(findSamples(heard, trimSilence(expected)) >= 0,
                     qPrintable(QString("line %1 was not heard").arg(line)));
    }
}

void TstSpeedPlayer::slowedLineAtTheSongsStart_data()
{
    QTest::addColumn<double>("speed");
    QTest::newRow("0.5") << 0.5;
    QTest::newRow("0.75") << 0.75;
    QTest::newRow("1.5") << 1.5;
}

// A line that starts at 0:00 has no audio before it to prime the stretcher with: silence
// stands in for it, and the line is still the song from its first frame. Clicks (5 ms of 2 kHz)
// at 10 ms (within the stretcher's priming of about 30 ms), 150 ms and 500 ms each sound at their
// time over the speed, whole, and nothing else sounds; what is handed over is the stretch of the
// song's own first second as the stretcher makes it on its own.
void TstSpeedPlayer::slowedLineAtTheSongsStart()
{
    REQUIRE_TEST_SERVER();
    QFETCH(double, speed);
    const int rate = kSinkFormat.sampleRate;
    const int channels = kSinkFormat.channels;
    const double clicksMs[] = {10, 150, 500};
    const std::int64_t clickFrames = msFrames(5, rate);
    std::vector<std::int16_t> clicks(std::size_t(2 * rate * channels), 0);
    for (const double ms : clicksMs) {
        const std::int64_t from = msFrames(ms, rate);
        for (std::int64_t f = 0; f < clickFrames; ++f) {
            const auto sample =
                std::int16_t(std::lround(16000 * std::sin(2 * M_PI * 2000 * double(f) / rate)));
            for (int c = 0; c < channels; ++c)
                clicks[std::size_t((from + f) * channels + c)] = sample;
        }
    }
    QString error;
    const QString path = m_dir.filePath(QStringLiteral("clicks%1.mp3").arg(speed));
    QVERIFY2(writeMp3FromPcm(path, clicks, kSinkFormat, 192, &error), qPrintable(error));
    SongLines song;
    song.audioPath = QFile::encodeName(path);
    std::vector<std::int16_t> decoded;
    PcmFormat format;
    QVERIFY2(decodeWholeMp3(song.audioPath, &decoded, &format, &error), qPrintable(error));
    QCOMPARE(format, kSinkFormat);
    song.lineOffsets = {0, secondsToOffset(1)};
    song.lineCount = 2;
    PracticeSettings settings;
    settings.speed = speed;
    std::vector<std::int16_t> heard, handed;
    playAndRecord(song, 0, settings, &heard, &handed);
    if (QTest::currentTestFailed())
        return;

    // Each click in its own window of 30 ms to either side of where it belongs, slowed.
    const double clickEnergy = energyIn(decoded, channels, msFrames(clicksMs[1] - 5, rate),
                                        msFrames(clicksMs[1] + 10, rate))
                                   .total;
    const double allEnergy = energyIn(handed, channels, 0, INT64_MAX).total;
    double inWindows = 0;
    QStringList report;
    bool placed = true;
    for (const double ms : clicksMs) {
        const double centreMs = (ms + 2.5) / speed;
        const Energy e = energyIn(handed, channels, msFrames(centreMs - 30, rate),
                                  msFrames(centreMs + 30, rate));
        inWindows += e.total;
        const double foundMs = e.centreFrame * 1000.0 / rate;
        report << QString("%1 ms: at %2 ms (%3 of a click)")
                      .arg(centreMs, 0, 'f', 1)
                      .arg(foundMs, 0, 'f', 1)
                      .arg(e.total * speed / clickEnergy, 0, 'f', 2);
        // Measured: within 14 ms at 0.5x, 5 ms at 0.75x, 3 ms at 1.5x, with at least 0.29 of
        // the click's energy (times the speed); a line taken 30 ms late (primed from the song's
        // start) leaves the first window empty and, slowed, the others too.
        placed = placed && std::abs(foundMs - centreMs) <= 10 / speed &&
                 e.total * speed > clickEnergy / 5;
    }
    report << QString("outside the clicks: %1").arg((allEnergy - inWindows) / allEnergy, 0, 'f', 3);
    qInfo("%.2fx: %s", speed, qPrintable(report.join("; ")));
    QVERIFY2(placed, qPrintable(report.join("; ")));
    QVERIFY2(allEnergy - inWindows < 0.1 * allEnergy, qPrintable(report.join("; ")));

    const std::vector<std::int16_t> offline =
        stretchedFromSilence(framesOf(decoded, channels, 0, rate), kSinkFormat, speed);
    QCOMPARE(handed.size(), offline.size());
    int worst = 0;
    for (std::size_t i = 0; i < handed.size(); ++i)
        worst = std::max(worst, std::abs(int(handed[i]) - int(offline[i])));
    QVERIFY2(worst == 0,
             qPrintable(QString("%1 apart from the stretch made on its own").arg(worst)));
    // And that is what the sink played.
    QString why;
    if (recordingIsExact())
        QVERIFY2(soundsLike(heard, trimSilence(handed), &why), qPrintable(why));
    else
        QVERIFY2(findSamples(heard, trimSilence(handed)) >= 0, "the line was not heard");
}

QTEST_MAIN(TstSpeedPlayer)
#include "tst_speedplayer.moc"
