// SPDX-License-Identifier: GPL-3.0-or-later
// The YIN pitch track and the conversion in front of it, on sox-made sounds of known pitch:
// pure tones, glottal-like band-limited sawtooths and narrow pulses, at the rates songs and
// microphones use; unvoiced sounds; and where voicing starts and stops.
#include "pitchtracker.h"
#include "speechtakes.h"

#include <QFile>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>

class PitchTrackerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void knownPitch_data();
    void knownPitch();
    void unvoiced_data();
    void unvoiced();
    void voicingFollowsTheSound();
    void resamplingKeepsPitchAndDropsWhatFoldsBack();

private:
    AnalysisSignal synth(const QStringList &effects, int rate, int channels = 1);

    SpeechTakes m_takes;
    int m_made = 0;
};

void PitchTrackerTest::initTestCase()
{
    QString error;
    QVERIFY2(m_takes.isValid(&error), qPrintable(error));
}

// sox -n at that rate, 16-bit, with the given synth and effects, read back.
AnalysisSignal PitchTrackerTest::synth(const QStringList &effects, int rate, int channels)
{
    const QString name = QStringLiteral("s%1.wav").arg(m_made++);
    QString error;
    const QStringList args = QStringList{"-n",
                                         "-r",
                                         QString::number(rate),
                                         "-b",
                                         "16",
                                         "-e",
                                         "signed-integer",
                                         "-c",
                                         QString::number(channels),
                                         name} +
                             effects;
    if (!m_takes.sox(args, &error))
        qFatal("%s", qPrintable(error));
    if (channels == 1) {
        const MonoPcm pcm = SpeechTakes::readWav(m_takes.path(name), &error);
        if (pcm.samples.empty())
            qFatal("%s", qPrintable(error));
        return AnalysisSignal::fromInt16(pcm.samples, 1, pcm.sampleRate);
    }
    // Several channels: sox writes raw samples beside the WAV for this reader of mono files.
    const QString raw = name + QStringLiteral(".raw");
    if (!m_takes.sox({name, "-t", "raw", raw}, &error))
        qFatal("%s", qPrintable(error));
    QFile file(m_takes.path(raw));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(raw));
    const QByteArray bytes = file.readAll();
    std::vector<std::int16_t> samples(std::size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return AnalysisSignal::fromInt16(samples, channels, rate);
}

void PitchTrackerTest::knownPitch_data()
{
    QTest::addColumn<QStringList>("effects");
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("hz");
    const auto sine = [](double hz) {
        return QStringList{"synth", "1.5", "sine", QString::number(hz), "vol", "0.5"};
    };
    // Harmonics falling 12 dB an octave past 900 Hz, as a voice's glottal pulses do.
    const auto glottal = [](double hz) {
        return QStringList{"synth", "1.5",     "sawtooth", QString::number(hz), "vol",
                           "0.3",   "lowpass", "900",      "lowpass",           "900"};
    };
    // 5 % duty cycle: strong harmonics, the period's dip among many.
    const auto pulses = [](double hz) {
        return QStringList{"synth", "1.5",     "square", QString::number(hz), "95", "vol",
                           "0.3",   "lowpass", "2000"};
    };
    for (const double hz : {65.0, 110.0, 220.0, 450.0, 580.0}) {
        QTest::addRow("sine %g Hz, 16 kHz", hz) << sine(hz) << 16000 << hz;
        QTest::addRow("sine %g Hz, 44.1 kHz", hz) << sine(hz) << 44100 << hz;
    }
    for (const double hz : {80.0, 150.0, 330.0}) {
        QTest::addRow("glottal %g Hz, 22.05 kHz", hz) << glottal(hz) << 22050 << hz;
        QTest::addRow("pulses %g Hz, 48 kHz", hz) << pulses(hz) << 48000 << hz;
    }
}

void PitchTrackerTest::knownPitch()
{
    QFETCH(QStringList, effects);
    QFETCH(int, rate);
    QFETCH(double, hz);
    const PitchTrack track = PitchTracker::track(synth(effects, rate));
    // 1.5 s: 148 whole 25 ms windows every 10 ms.
    QCOMPARE(track.hz.size(), std::size_t(148));
    int within = 0;
    for (const float f : track.hz)
        if (std::abs(f - hz) <= 0.005 * hz)
            ++within;
    // Every frame but the last few, whose window reaches past the sound's end, within 0.5 %.
    QVERIFY2(within >= 145, qPrintable(QStringLiteral("%1 of 148 frames").arg(within)));
}

void PitchTrackerTest::unvoiced_data()
{
    QTest::addColumn<QStringList>("effects");
    QTest::addColumn<int>("maxVoiced");
    QTest::addRow("silence") << QStringList{"trim", "0", "1.5"} << 0;
    QTest::addRow("white noise") << QStringList{"synth", "1.5", "whitenoise", "vol", "0.3"} << 3;
    QTest::addRow("pink noise") << QStringList{"synth", "1.5", "pinknoise", "vol", "0.3"} << 3;
    // A tone at -60 dBFS: below the floor for speech.
    QTest::addRow("faint tone") << QStringList{"synth", "1.5", "sine", "200", "vol", "0.001"} << 0;
}

void PitchTrackerTest::unvoiced()
{
    QFETCH(QStringList, effects);
    QFETCH(int, maxVoiced);
    const PitchTrack track = PitchTracker::track(synth(effects, 16000));
    QCOMPARE(track.hz.size(), std::size_t(148));
    QVERIFY2(track.voicedCount() <= maxVoiced, qPrintable(QString::number(track.voicedCount())));
}

void PitchTrackerTest::voicingFollowsTheSound()
{
    // 0.5 s of silence, 1 s of a 200 Hz tone, 0.5 s of silence.
    const PitchTrack track = PitchTracker::track(
        synth({"synth", "1", "sine", "200", "vol", "0.5", "pad", "0.5", "0.5"}, 16000));
    const auto first =
        std::find_if(track.hz.begin(), track.hz.end(), [](float f) { return f > 0; });
    const auto last =
        std::find_if(track.hz.rbegin(), track.hz.rend(), [](float f) { return f > 0; });
    QVERIFY(first != track.hz.end());
    // Frame k spans k * 10 ms .. k * 10 ms + 25 ms: the first voiced frame holds the onset at
    // 500 ms; the last one ends past 1500 ms by less than a window.
    const auto firstFrame = first - track.hz.begin();
    const auto lastFrame = std::ptrdiff_t(track.hz.size()) - 1 - (last - track.hz.rbegin());
    QVERIFY2(firstFrame >= 46 && firstFrame <= 50, qPrintable(QString::number(firstFrame)));
    QVERIFY2(lastFrame >= 146 && lastFrame <= 150, qPrintable(QString::number(lastFrame)));
    QCOMPARE(track.voicedCount(), int(lastFrame - firstFrame + 1));
}

void PitchTrackerTest::resamplingKeepsPitchAndDropsWhatFoldsBack()
{
    // Stereo at 44.1 kHz: 300 Hz on the left, 11 kHz (which 16 kHz would fold to 5 kHz) on the
    // right. The mono signal keeps the 300 Hz at half the amplitude and drops the 11 kHz.
    const AnalysisSignal mixed =
        synth({"synth", "1", "sine", "300", "sine", "11000", "vol", "0.5"}, 44100, 2);
    QCOMPARE(mixed.frameCount(), std::size_t(16000));
    double fundamental = 0, rest = 0;
    // Project onto 300 Hz and measure what is left, away from the edges.
    double c = 0, s = 0;
    for (std::size_t i = 1000; i < 15000; ++i) {
        const double phase = 2 * 3.14159265358979 * 300 * double(i) / 16000;
        c += mixed.samples()[i] * std::cos(phase);
        s += mixed.samples()[i] * std::sin(phase);
    }
    const double amplitude = 2 * std::sqrt(c * c + s * s) / 14000;
    for (std::size_t i = 1000; i < 15000; ++i) {
        const double phase = 2 * 3.14159265358979 * 300 * double(i) / 16000;
        const double fitted = 2 * (c * std::cos(phase) + s * std::sin(phase)) / 14000;
        fundamental += fitted * fitted;
        rest += (mixed.samples()[i] - fitted) * (mixed.samples()[i] - fitted);
    }
    // sox's 0.5 on each channel, averaged with the other channel's tone: 0.25.
    QVERIFY2(std::abs(amplitude - 0.25) < 0.005, qPrintable(QString::number(amplitude)));
    // What is left of the 11 kHz tone (0.25 before): more than 40 dB down.
    QVERIFY2(rest < fundamental * 1e-4, qPrintable(QString::number(rest / fundamental)));
}

QTEST_GUILESS_MAIN(PitchTrackerTest)
#include "tst_pitchtracker.moc"
