// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3fixture.h"
#include "pulsesoundoutput.h"
#include "soundcapture.h"
#include "soundserverguard.h"
#include "speechfixture.h"
#include "timestretcher.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

const PcmFormat kSinkFormat{SoundCapture::sampleRate, SoundCapture::channels};

struct Stretched
{
    std::vector<std::int16_t> pcm;
    std::int64_t lineFramesBeforeFirstOutput = -1; // line frames fed when output first came
};

// Stretches frames [start, end) of song as the player does: the frames before start as
// priming (unless primeWith is given: then those), then the line in blocks of blockFrames.
Stretched stretchLine(const std::vector<std::int16_t> &song, const PcmFormat &format,
                      std::int64_t start, std::int64_t end, double speed, std::int64_t blockFrames,
                      const std::vector<std::int16_t> *primeWith = nullptr)
{
    TimeStretcher stretcher(format, speed);
    const int channels = format.channels;
    if (primeWith) {
        stretcher.prime(primeWith->data(), std::int64_t(primeWith->size()) / channels);
    } else {
        const std::int64_t primeFrames = std::min(stretcher.primeFrameCount(), start);
        stretcher.prime(song.data() + (start - primeFrames) * channels, primeFrames);
    }
    Stretched out;
    for (std::int64_t at = start; at < end; at += blockFrames) {
        const std::int64_t frames = std::min(blockFrames, end - at);
        const std::span<const std::int16_t> block =
            stretcher.process(song.data() + at * channels, frames);
        if (!block.empty() && out.lineFramesBeforeFirstOutput < 0)
            out.lineFramesBeforeFirstOutput = at + frames - start;
        out.pcm.insert(out.pcm.end(), block.begin(), block.end());
    }
    const std::span<const std::int16_t> tail = stretcher.finish();
    out.pcm.insert(out.pcm.end(), tail.begin(), tail.end());
    return out;
}

double rms(const std::vector<std::int16_t> &pcm, int channels, std::int64_t from,
           std::int64_t frames)
{
    double sum = 0;
    for (std::int64_t f = from; f < from + frames; ++f) {
        const double s = pcm[std::size_t(f * channels)];
        sum += s * s;
    }
    return std::sqrt(sum / double(frames));
}

std::int64_t ms(double milliseconds, int sampleRate)
{
    return std::llround(milliseconds * sampleRate / 1000);
}

} // namespace

class TstTimeStretcher : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pitchIsKept_data();
    void pitchIsKept();
    void lengthIsLineOverSpeed_data();
    void lengthIsLineOverSpeed();
    void primingIsDroppedAndLinedUp_data();
    void primingIsDroppedAndLinedUp();
    void startIsNotFadedIn_data();
    void startIsNotFadedIn();
    void playsAtPitchOnSink_data();
    void playsAtPitchOnSink();

private:
    QTemporaryDir m_dir;
    std::vector<std::int16_t> m_tone; // a 440 Hz song, decoded by the player's decoder
    PcmFormat m_toneFormat;
};

void TstTimeStretcher::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString path = m_dir.filePath("tone.mp3");
    QString error;
    QVERIFY2(writeToneSong(path, 440, 6, kSinkFormat, &error), qPrintable(error));
    QVERIFY2(decodeWholeMp3(path.toLocal8Bit(), &m_tone, &m_toneFormat, &error), qPrintable(error));
    QCOMPARE(m_toneFormat, kSinkFormat);
}

void TstTimeStretcher::pitchIsKept_data()
{
    QTest::addColumn<double>("speed");
    QTest::newRow("0.5") << 0.5;
    QTest::newRow("0.75") << 0.75;
    QTest::newRow("1.5") << 1.5;
}

// The tone keeps its frequency (to 1 %) while it gets longer or shorter.
void TstTimeStretcher::pitchIsKept()
{
    QFETCH(double, speed);
    const int rate = m_toneFormat.sampleRate;
    const std::int64_t start = 2 * rate;
    const std::int64_t end = 4 * rate;
    const Stretched out = stretchLine(m_tone, m_toneFormat, start, end, speed, rate / 50);
    const std::int64_t outFrames = std::int64_t(out.pcm.size()) / m_toneFormat.channels;
    const double hz = measureFrequency(out.pcm, m_toneFormat.channels, rate, ms(100, rate),
                                       outFrames - ms(100, rate));
    qInfo("%.2fx: %.2f Hz over %.2f s of output", speed, hz, double(outFrames) / rate);
    QVERIFY2(std::abs(hz - 440) <= 4.4, qPrintable(QString("%1 Hz").arg(hz)));
}

void TstTimeStretcher::lengthIsLineOverSpeed_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<double>("speed");
    QTest::addColumn<double>("lineSeconds");
    QTest::addColumn<int>("blockFrames");
    QTest::newRow("stereo 0.75x 20 ms blocks") << 2 << 0.75 << 2.0 << 882;
    QTest::newRow("stereo 0.5x odd blocks") << 2 << 0.5 << 1.3 << 317;
    QTest::newRow("stereo 1.5x blocks past the engine's") << 2 << 1.5 << 2.0 << 5000;
    QTest::newRow("mono 0.55x one block") << 1 << 0.55 << 0.7 << 44100;
    QTest::newRow("mono 1.25x 20 ms blocks") << 1 << 1.25 << 1.0 << 882;
    // Shorter than the engine's window: only the flush brings it out.
    QTest::newRow("stereo 0.5x 10 ms line") << 2 << 0.5 << 0.01 << 882;
    QTest::newRow("stereo 0.75x empty line") << 2 << 0.75 << 0.0 << 882;
}

// Every frame of the line goes through and the tail comes out: the output is the line's length
// over the speed, within one output block; and the first output comes within 100 ms of input.
void TstTimeStretcher::lengthIsLineOverSpeed()
{
    QFETCH(int, channels);
    QFETCH(double, speed);
    QFETCH(double, lineSeconds);
    QFETCH(int, blockFrames);
    const PcmFormat format{44100, channels};
    QRandomGenerator random(7);
    std::vector<std::int16_t> song(std::size_t(3 * format.sampleRate * channels));
    for (std::int16_t &s : song)
        s = std::int16_t(random.bounded(-8000, 8000));
    const std::int64_t start = format.sampleRate / 2;
    const std::int64_t lineFrames = std::llround(lineSeconds * format.sampleRate);
    const Stretched out = stretchLine(song, format, start, start + lineFrames, speed, blockFrames);
    const std::int64_t outFrames = std::int64_t(out.pcm.size()) / channels;
    const std::int64_t expected = std::llround(double(lineFrames) / speed);
    TimeStretcher probe(format, speed);
    const std::int64_t oneBlock = std::llround(double(probe.maxBlockFrames()) / speed);
    qInfo("%lld line frames -> %lld output frames (line / speed = %lld)",
          static_cast<long long>(lineFrames), static_cast<long long>(outFrames),
          static_cast<long long>(expected));
    QCOMPARE(std::int64_t(out.pcm.size()) % channels, std::int64_t(0));
    QVERIFY2(outFrames <= expected && outFrames >= expected - oneBlock,
             qPrintable(QString("%1 frames, expected %2").arg(outFrames).arg(expected)));
    if (lineFrames >= format.sampleRate / 10)
        QVERIFY2(
            out.lineFramesBeforeFirstOutput >= 0 &&
                out.lineFramesBeforeFirstOutput <=
                    format.sampleRate / 10 + std::int64_t(blockFrames),
            qPrintable(
                QString("first output after %1 line frames").arg(out.lineFramesBeforeFirstOutput)));
}

void TstTimeStretcher::primingIsDroppedAndLinedUp_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<int>("noiseMs");
    QTest::addColumn<int>("quietBeforeLineMs");
    QTest::newRow("0.5") << 0.5 << 1000 << 0;
    QTest::newRow("0.75") << 0.75 << 1000 << 0;
    QTest::newRow("1.5") << 1.5 << 1000 << 0;
    QTest::newRow("0.75, noise long before the line") << 0.75 << 1000 << 500;
    QTest::newRow("0.75, the song starts 5 ms before the line") << 0.75 << 5 << 0;
}

// Primed with loud noise, a line of silence and then a tone: the noise does not come out
// (beyond the engine's window reaching 30 ms of input back), and the tone starts where the line
// has it, over the speed; also when the song has less than the priming before the line. Noise
// that ends long before the line (priming longer than needed, ending in silence) does not come
// out at all.
void TstTimeStretcher::primingIsDroppedAndLinedUp()
{
    QFETCH(double, speed);
    QFETCH(int, noiseMs);
    QFETCH(int, quietBeforeLineMs);
    const PcmFormat format = kSinkFormat;
    const int rate = format.sampleRate;
    QRandomGenerator random(11);
    std::vector<std::int16_t> noise(std::size_t(ms(noiseMs, rate) * format.channels));
    for (std::int16_t &s : noise)
        s = std::int16_t(random.bounded(-30000, 30000));
    noise.resize(noise.size() + std::size_t(ms(quietBeforeLineMs, rate) * format.channels), 0);
    std::vector<std::int16_t> line(std::size_t(ms(400, rate) * format.channels), 0);
    const std::vector<std::int16_t> tone = sineTone(440, 0.6, format);
    line.insert(line.end(), tone.begin(), tone.end());

    const Stretched out =
        stretchLine(line, format, 0, std::int64_t(line.size()) / 2, speed, rate / 50, &noise);
    const std::int64_t toneAt = std::llround(double(ms(400, rate)) / speed);
    // Quiet from one window after the start until one window before the tone.
    const std::int64_t window = std::llround(double(ms(32, rate)) / speed);
    const std::int64_t quietFrom = quietBeforeLineMs > 0 ? 0 : window;
    const double quiet = rms(out.pcm, format.channels, quietFrom, toneAt - window - quietFrom);
    // The tone's onset: the first frame louder than a tenth of its amplitude.
    std::int64_t onset = -1;
    for (std::int64_t f = window; f < std::int64_t(out.pcm.size()) / 2; ++f) {
        if (std::abs(int(out.pcm[std::size_t(f * 2)])) > 1300) {
            onset = f;
            break;
        }
    }
    qInfo("%.2fx: rms %.1f after the priming; tone at %.1f ms (line / speed: %.1f ms)", speed,
          quiet, onset * 1000.0 / rate, toneAt * 1000.0 / rate);
    QVERIFY2(quiet < 30, qPrintable(QString("rms %1").arg(quiet)));
    QVERIFY2(std::abs(onset - toneAt) <= ms(15, rate),
             qPrintable(QString("onset at frame %1, expected %2").arg(onset).arg(toneAt)));
}

void TstTimeStretcher::startIsNotFadedIn_data()
{
    QTest::addColumn<double>("speed");
    QTest::newRow("0.5") << 0.5;
    QTest::newRow("0.75") << 0.75;
    QTest::newRow("1.5") << 1.5;
}

// A line that starts in the middle of a tone, primed with the audio before it, starts at the
// tone's full level: the engine's window is filled by the priming, not by silence.
void TstTimeStretcher::startIsNotFadedIn()
{
    QFETCH(double, speed);
    const int rate = m_toneFormat.sampleRate;
    const std::int64_t start = 2 * rate + 123;
    const Stretched out = stretchLine(m_tone, m_toneFormat, start, start + rate, speed, rate / 50);
    const double head = rms(out.pcm, m_toneFormat.channels, 0, ms(10, rate));
    const double steady = rms(out.pcm, m_toneFormat.channels, ms(300, rate), ms(100, rate));
    qInfo("%.2fx: first 10 ms at %.1f %% of the steady level", speed, 100 * head / steady);
    QVERIFY2(head >= 0.9 * steady && head <= 1.1 * steady,
             qPrintable(QString("rms %1 at the start, %2 steady").arg(head).arg(steady)));
}

void TstTimeStretcher::playsAtPitchOnSink_data()
{
    pitchIsKept_data();
}

// Through the real sound server: what the sink plays is the stretched output sample for sample,
// and its tone is still 440 Hz.
void TstTimeStretcher::playsAtPitchOnSink()
{
    REQUIRE_TEST_SERVER();
    QFETCH(double, speed);
    const int rate = m_toneFormat.sampleRate;
    const Stretched out = stretchLine(m_tone, m_toneFormat, 2 * rate, 3 * rate, speed, rate / 50);

    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    {
        const std::unique_ptr<SoundOutput> output = createPulseSoundOutput();
        QVERIFY2(output->open(m_toneFormat, &error), qPrintable(error));
        QVERIFY2(output->write(out.pcm.data(), std::int64_t(out.pcm.size()) / 2, &error),
                 qPrintable(error));
        QVERIFY2(output->drain(&error), qPrintable(error));
    }
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(!recorded.empty(), qPrintable(error));
    QVERIFY2(findSamples(recorded, out.pcm) >= 0, "the sink did not play the stretched samples");
    const std::int64_t frames = std::int64_t(recorded.size()) / 2;
    const double hz = measureFrequency(recorded, 2, rate, ms(100, rate), frames - ms(100, rate));
    qInfo("%.2fx on the sink: %.2f Hz over %.2f s", speed, hz, double(frames) / rate);
    QVERIFY2(std::abs(hz - 440) <= 4.4, qPrintable(QString("%1 Hz").arg(hz)));
}

QTEST_GUILESS_MAIN(TstTimeStretcher)
#include "tst_timestretcher.moc"
