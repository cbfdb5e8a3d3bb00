// SPDX-License-Identifier: GPL-3.0-or-later
// Comparing takes with the original line on espeak-ng speech changed by sox: the figures for a
// take that is the line itself, shifted, slowed, in another voice, another sentence, silence,
// and the echo check on the line's own sound against a real different take.
#include "speechtakes.h"
#include "takecomparer.h"

#include <QTest>

#include <cmath>
#include <thread>

namespace {

// Speech and noise files are made once, before the tests, by initTestCase(), which speaks
// sentences and then runs sox over them; the tests only read those files back through wav(). Each
// data-driven test compares a take with an original by TakeComparer::compare() and holds the
// result to the bounds in its row. The last test runs the same comparison on six threads and
// checks it against a single run. A new row can only name a file that initTestCase() writes.
const QString kSentence = QStringLiteral("Please repeat after me, the weather is fine today.");
// line.wav and other.wav use the same voice and pitch, so a low score between them comes from the
// words, not the speaker.
const QString kOtherSentence = QStringLiteral("Tomorrow the sun will shine again over the hills.");

} // namespace

// Qt Test calls initTestCase() first and skips the tests if it fails. A slot ending in _data fills
// the table for the slot of the same name, which then runs once per row.
class TakeComparerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void figures_data();
    void figures();
    void nothingHeard_data();
    void nothingHeard();
    void echo_data();
    void echo();
    void stampsFollowTheTake_data();
    void stampsFollowTheTake();
    void comparisonsRunAtOnce();

private:
    MonoPcm wav(const QString &name);

    // Holds the generated files for the whole run, so every test shares one set and none may
    // overwrite a file.
    SpeechTakes m_takes;
};

MonoPcm TakeComparerTest::wav(const QString &name)
{
    QString error;
    MonoPcm pcm = SpeechTakes::readWav(m_takes.path(name), &error);
    // An empty result is the sign of a failed read. QVERIFY2 works by a bare return, which does
    // not fit a function that returns a value, so qFatal ends the whole run here.
    if (pcm.samples.empty())
        qFatal("%s", qPrintable(error));
    return pcm;
}

void TakeComparerTest::initTestCase()
{
    QString error;
    QVERIFY2(m_takes.isValid(&error), qPrintable(error));
    // Returns a bool rather than verifying inside, because a QVERIFY2 in the lambda would leave
    // only the lambda and let initTestCase() go on. The reason for a failure comes back through
    // the captured error.
    const auto speak = [&](const char *name, const QString &text, const char *voice, int pitch) {
        return !m_takes
                    .speak(QString::fromLatin1(name), text, QString::fromLatin1(voice), pitch, 160,
                           &error)
                    .isEmpty();
    };
    QVERIFY2(speak("line.wav", kSentence, "en", 50), qPrintable(error));
    QVERIFY2(speak("low.wav", kSentence, "en", 30), qPrintable(error));
    QVERIFY2(speak("high.wav", kSentence, "en", 80), qPrintable(error));
    QVERIFY2(speak("woman.wav", kSentence, "en+f3", 50), qPrintable(error));
    QVERIFY2(speak("other.wav", kOtherSentence, "en", 50), qPrintable(error));
    QVERIFY2(speak("otherhigh.wav", kOtherSentence, "en", 80), qPrintable(error));
    const MonoPcm line = wav(QStringLiteral("line.wav"));
    const QString rate = QString::number(line.sampleRate);
    // The noise outlasts the line by 0.2 s, so it covers the line to its end when the two are
    // mixed into echoed.wav.
    const QString seconds = QString::number(line.seconds() + 0.2);
    // Placed after -n, these options describe the output file. The noise must have the line's
    // sample rate because sox -m refuses to mix inputs with different rates.
    const QStringList mono{"-r", rate, "-b", "16", "-e", "signed-integer", "-c", "1"};
    // Order matters: noise.wav must exist before echoed.wav is mixed, and leak.wav before
    // leaky.wav. The tempo effect changes speed but keeps pitch, so 0.9 gives a take 1 / 0.9 =
    // 1.11 times as long, and 1.1 one 0.91 times as long. A pad value adds that many seconds of
    // silence at the start.
    const QList<QStringList> soxRuns = {
        {"line.wav", "shifted.wav", "pad", "0.3"},
        {"line.wav", "slowed.wav", "tempo", "-s", "0.9"},
        {"line.wav", "faster.wav", "tempo", "-s", "1.1"},
        QStringList{"-n"} + mono + QStringList{"silence.wav", "trim", "0", "3"},
        // Room noise near -70 dBFS: no voice in it.
        QStringList{"-n"} + mono +
            QStringList{"hiss.wav", "synth", "3", "whitenoise", "vol", "0.0003"},
        QStringList{"-n"} + mono +
            QStringList{"noise.wav", "synth", seconds, "pinknoise", "vol", "0.05"},
        // A fan and traffic heard through the microphone, loud but with no voice in it.
        QStringList{"-n"} + mono + QStringList{"fan.wav", "synth", "3", "pinknoise", "vol", "0.03"},
        QStringList{"-n"} + mono +
            QStringList{"traffic.wav", "synth", "3", "brownnoise", "vol", "0.1"},
        // The line's own sound as a microphone hears it from the speakers: under noise,
        // 120 ms late.
        {"-m", "line.wav", "noise.wav", "echoed.wav", "pad", "0.12"},
        // A real take with the speakers leaking the line at a quarter of the voice's level,
        // band-limited as small speakers are.
        {"line.wav", "leak.wav", "highpass", "300", "lowpass", "5000", "vol", "0.25", "pad", "0.2"},
        {"-m", "woman.wav", "leak.wav", "leaky.wav"},
    };
    for (const QStringList &args : soxRuns)
        QVERIFY2(m_takes.sox(args, &error), qPrintable(error));
}

void TakeComparerTest::figures_data()
{
    // Both ends of each range are allowed, so equal bounds, as for coverage and ratio in the first
    // row, demand exactly that value.
    QTest::addColumn<QString>("original");
    QTest::addColumn<QString>("take");
    QTest::addColumn<double>("minCorrelation");
    QTest::addColumn<double>("maxCorrelation");
    QTest::addColumn<double>("minCoverage");
    QTest::addColumn<double>("maxCoverage");
    QTest::addColumn<double>("minRatio");
    QTest::addColumn<double>("maxRatio");
    // Measured: the same sentence, however changed or spoken, correlates at >= 0.98 and covers
    // >= 0.88 of the original's voiced time; another sentence correlates at about 0.5 and
    // covers 0.65..0.75. A take "clearly lower" is below 0.7 and below 0.85.
    // clang-format off
    QTest::addRow("itself")            << "line.wav" << "line.wav"    << 0.995 << 1.0 << 1.0  << 1.0  << 1.0  << 1.0;
    // The ratio must stay near 1 although the file is 0.3 s longer: it has to measure the speech,
    // not the leading silence.
    QTest::addRow("300 ms late")       << "line.wav" << "shifted.wav" << 0.95  << 1.0 << 0.95 << 1.0  << 0.98 << 1.02;
    // The expected ratio is 1 / 0.9 = 1.11, inside 1.08 to 1.14.
    QTest::addRow("a tenth slower")    << "line.wav" << "slowed.wav"  << 0.9   << 1.0 << 0.9  << 1.0  << 1.08 << 1.14;
    // The expected ratio is 1 / 1.1 = 0.91, inside 0.86 to 0.95.
    QTest::addRow("a tenth faster")    << "line.wav" << "faster.wav"  << 0.9   << 1.0 << 0.88 << 1.0  << 0.86 << 0.95;
    QTest::addRow("higher voice")      << "low.wav"  << "high.wav"    << 0.9   << 1.0 << 0.9  << 1.0  << 0.95 << 1.05;
    QTest::addRow("woman's voice")     << "line.wav" << "woman.wav"   << 0.9   << 1.0 << 0.85 << 1.0  << 0.9  << 1.1;
    // Here the upper bounds do the testing: correlation and coverage have minimums of -1 and 0,
    // and the ratio range is wide because the sentences need not be equally long.
    QTest::addRow("another sentence")  << "line.wav" << "other.wav"   << -1.0  << 0.7 << 0.0  << 0.85 << 0.5  << 2.0;
    QTest::addRow("another sentence, voice") << "low.wav" << "otherhigh.wav" << -1.0 << 0.7 << 0.0 << 0.85 << 0.5 << 2.0;
    // clang-format on
}

void TakeComparerTest::figures()
{
    QFETCH(QString, original);
    QFETCH(QString, take);
    QFETCH(double, minCorrelation);
    QFETCH(double, maxCorrelation);
    QFETCH(double, minCoverage);
    QFETCH(double, maxCoverage);
    QFETCH(double, minRatio);
    QFETCH(double, maxRatio);
    const MonoPcm a = wav(original);
    const MonoPcm b = wav(take);
    const TakeComparison c =
        TakeComparer::compare(a.samples, 1, a.sampleRate, b.samples, 1, b.sampleRate);
    // Printed before the checks, so a failing row still shows all its figures and not just the
    // first one out of range.
    qInfo("correlation %.3f coverage %.3f ratio %.3f (%.2f s / %.2f s) echo %.3f",
          c.pitchCorrelation, c.voicedCoverage, c.lengthRatio, c.takeSeconds, c.originalSeconds,
          c.echo.correlation);
    QVERIFY(c.heard);
    QVERIFY2(c.pitchCorrelation >= minCorrelation && c.pitchCorrelation <= maxCorrelation,
             qPrintable(QString::number(c.pitchCorrelation)));
    QVERIFY2(c.voicedCoverage >= minCoverage && c.voicedCoverage <= maxCoverage,
             qPrintable(QString::number(c.voicedCoverage)));
    QVERIFY2(c.lengthRatio >= minRatio && c.lengthRatio <= maxRatio,
             qPrintable(QString::number(c.lengthRatio)));
    // A path entry pairs an original position with a take position in steps of 10 ms, and the
    // first entry must be where speech starts in both. Speech starting at 0.30 s gives index 30.
    QCOMPARE(c.path.front(), std::make_pair(int(std::lround(c.originalSpeechStartSeconds * 100)),
                                            int(std::lround(c.takeSpeechStartSeconds * 100))));
}

void TakeComparerTest::nothingHeard_data()
{
    QTest::addColumn<QString>("take");
    QTest::addRow("digital silence") << "silence.wav";
    QTest::addRow("room noise") << "hiss.wav";
    QTest::addRow("fan noise") << "fan.wav";
    QTest::addRow("traffic noise") << "traffic.wav";
}

void TakeComparerTest::nothingHeard()
{
    QFETCH(QString, take);
    const MonoPcm a = wav(QStringLiteral("line.wav"));
    const MonoPcm b = wav(take);
    // Stamps are passed even though the take has no voice, to check below that each still gets an
    // entry in the result.
    const double stamps[] = {0.5, 1.0};
    const TakeComparison c =
        TakeComparer::compare(a.samples, 1, a.sampleRate, b.samples, 1, b.sampleRate, stamps);
    QVERIFY(!c.heard);
    QCOMPARE(c.status, QStringLiteral("Nothing was heard."));
    // Qt's fuzzy comparison is relative, so against 0.0 it accepts only an exact zero, not a
    // merely small figure.
    QCOMPARE(c.voicedCoverage, 0.0);
    QCOMPARE(c.pitchCorrelation, 0.0);
    QVERIFY(c.path.empty());
    QCOMPARE(c.takeStampSeconds.size(), std::size_t(2));
}

void TakeComparerTest::echo_data()
{
    QTest::addColumn<QString>("take");
    QTest::addColumn<bool>("echo");
    // Read only when an echo is expected; the 0.0 in the other rows is not checked.
    QTest::addColumn<double>("lagMs");
    QTest::addRow("the line under noise, 120 ms late") << "echoed.wav" << true << 120.0;
    // The lag is the 0.2 s pad given to leak.wav. The woman's voice in the same recording must not
    // hide the leak.
    QTest::addRow("a take with the speakers leaking") << "leaky.wav" << true << 200.0;
    // The same sentence in a different voice: matching words alone must not count as an echo.
    QTest::addRow("another voice") << "woman.wav" << false << 0.0;
    QTest::addRow("another voice, pitch") << "high.wav" << false << 0.0;
}

void TakeComparerTest::echo()
{
    QFETCH(QString, take);
    QFETCH(bool, echo);
    QFETCH(double, lagMs);
    const MonoPcm a = wav(QStringLiteral("line.wav"));
    const MonoPcm b = wav(take);
    const TakeComparison c =
        TakeComparer::compare(a.samples, 1, a.sampleRate, b.samples, 1, b.sampleRate);
    qInfo("echo correlation %.3f at %.1f ms", c.echo.correlation, c.echo.lagMs);
    QCOMPARE(c.echo.echo, echo);
    if (echo) {
        QCOMPARE(c.status, QStringLiteral("The recording holds the song's sound: use headphones."));
        // The lag may be off by 1 ms either way, so the 120 ms row accepts 119 to 121.
        QVERIFY2(std::abs(c.echo.lagMs - lagMs) <= 1, qPrintable(QString::number(c.echo.lagMs)));
    } else {
        QVERIFY(c.status.isEmpty());
    }
}

void TakeComparerTest::stampsFollowTheTake_data()
{
    QTest::addColumn<QString>("take");
    // An original stamp t is expected at delaySeconds + t * scale in the take: 1.0 s becomes 1.3 s
    // in the late take and 1.11 s in the slowed one.
    QTest::addColumn<double>("delaySeconds");
    QTest::addColumn<double>("scale");
    QTest::addRow("itself") << "line.wav" << 0.0 << 1.0;
    QTest::addRow("300 ms late") << "shifted.wav" << 0.3 << 1.0;
    QTest::addRow("a tenth slower") << "slowed.wav" << 0.0 << 1 / 0.9;
}

void TakeComparerTest::stampsFollowTheTake()
{
    QFETCH(QString, take);
    QFETCH(double, delaySeconds);
    QFETCH(double, scale);
    const MonoPcm a = wav(QStringLiteral("line.wav"));
    const MonoPcm b = wav(take);
    const std::vector<double> stamps = {0.4, 1.0, 1.6, 2.2};
    const TakeComparison c =
        TakeComparer::compare(a.samples, 1, a.sampleRate, b.samples, 1, b.sampleRate, stamps);
    // Must come before the loop, which indexes takeStampSeconds by the position in stamps; a
    // mismatch returns here.
    QCOMPARE(c.takeStampSeconds.size(), stamps.size());
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        const double expected = delaySeconds + stamps[i] * scale;
        qInfo("stamp %.2f s -> %.3f s (expected %.3f s)", stamps[i], c.takeStampSeconds[i],
              expected);
        // The tolerance of 0.05 s equals five 10 ms steps of the path.
        QVERIFY2(std::abs(c.takeStampSeconds[i] - expected) <= 0.05,
                 qPrintable(QString::number(c.takeStampSeconds[i])));
    }
}

// Comparisons on several threads at once (the first of them making the shared FFT plans) give
// what one alone gives.
void TakeComparerTest::comparisonsRunAtOnce()
{
    const MonoPcm a = wav(QStringLiteral("line.wav"));
    const MonoPcm b = wav(QStringLiteral("woman.wav"));
    // Sized before the threads start and not resized afterwards, so the references they write
    // through stay valid. Each thread writes only its own element.
    std::vector<TakeComparison> results(6);
    {
        // The jthread destructors join at the closing brace, so all results are complete before
        // they are read below.
        std::vector<std::jthread> threads;
        for (TakeComparison &result : results)
            threads.emplace_back([&] {
                // Capturing result by reference reaches the vector element itself, so the thread
                // may still write to it after the loop has moved on.
                result =
                    TakeComparer::compare(a.samples, 1, a.sampleRate, b.samples, 1, b.sampleRate);
            });
    }
    const TakeComparison alone =
        TakeComparer::compare(a.samples, 1, a.sampleRate, b.samples, 1, b.sampleRate);
    for (const TakeComparison &result : results) {
        // QCOMPARE allows a tiny relative difference between doubles, while the path below must
        // match entry for entry.
        QCOMPARE(result.pitchCorrelation, alone.pitchCorrelation);
        QCOMPARE(result.voicedCoverage, alone.voicedCoverage);
        QCOMPARE(result.echo.correlation, alone.echo.correlation);
        QVERIFY(result.path == alone.path);
    }
}

QTEST_GUILESS_MAIN(TakeComparerTest)
#include "tst_takecomparer.moc"
