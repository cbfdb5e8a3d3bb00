// SPDX-License-Identifier: GPL-3.0-or-later
// A word of a line played again from its word stamps, as dictation replays a missed word: the
// lyrics read with their stamps, kept by the session, the word's stretch found from them and
// played through the test sound server, recorded from its monitor. What is heard is the word's
// stretch of the song, and only it (sample for sample where the recording is exact).
#include "lyricsreader.h"
#include "mp3fixture.h"
#include "practicesession.h"
#include "pulsesoundoutput.h"
#include "soundcapture.h"
#include "soundserverguard.h"
#include "wordstretch.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(PracticeSettings)

namespace {
constexpr int kWaitMs = 30'000;

// Line 0 has a stamp before each of its three words; line 1 starts at 2.10 s.
const char kLyrics[] = "[00:00.50]<00:00.50>one <00:00.95>two <00:01.62>three\n"
                       "[00:02.10]next line\n";
} // namespace

class TstWordReplay : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void wordHeardExactly_data();
    void wordHeardExactly();

private:
    QTemporaryDir m_dir;
    SongEntry m_song;
    std::vector<std::int16_t> m_samples; // the whole decoded song, 44.1 kHz stereo
};

void TstWordReplay::initTestCase()
{
    QVERIFY(m_dir.isValid());
    Mp3FixtureOptions recipe;
    recipe.seconds = 3.0;
    recipe.signal = Mp3FixtureOptions::Noise;
    QString error;
    const QString audio = m_dir.filePath(QStringLiteral("song.mp3"));
    QVERIFY2(writeMp3Fixture(audio, recipe, &error), qPrintable(error));
    const QString lrc = m_dir.filePath(QStringLiteral("song.lrc"));
    QFile file(lrc);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(kLyrics) == qint64(sizeof kLyrics - 1));
    file.close();
    m_song = {QStringLiteral("song"), QFile::encodeName(audio), QFile::encodeName(lrc)};
    PcmFormat format;
    QVERIFY2(decodeWholeMp3(m_song.audioPath, &m_samples, &format, &error), qPrintable(error));
    QCOMPARE(format, (PcmFormat{SoundCapture::sampleRate, SoundCapture::channels}));
}

void TstWordReplay::wordHeardExactly_data()
{
    QTest::addColumn<qsizetype>("wordStart"); // in "one two three"
    QTest::addColumn<qsizetype>("wordLength");
    QTest::addColumn<PracticeSettings>("settings");
    QTest::addColumn<qint64>("startFrame"); // the word's stretch at 44.1 kHz, written out
    QTest::addColumn<qint64>("endFrame");
    QTest::addColumn<int>("plays");

    const PracticeSettings defaults;
    // 0.95 s to 1.62 s.
    QTest::newRow("middle word") << qsizetype(4) << qsizetype(3) << defaults << qint64(41895)
                                 << qint64(71442) << 1;
    // The last stamp to the next line's time, 2.10 s.
    QTest::newRow("last word ends at the next line")
        << qsizetype(8) << qsizetype(5) << defaults << qint64(71442) << qint64(92610) << 1;
    // The settings of the line: two plays without a pause are the word twice, back to back;
    // snapping moves lines, never a word's stamps; play on never goes on past the word.
    PracticeSettings twice;
    twice.playsPerLine = 2;
    QTest::newRow("two plays") << qsizetype(0) << qsizetype(3) << twice << qint64(22050)
                               << qint64(41895) << 2;
    PracticeSettings snappedPlayOn;
    snappedPlayOn.snapToPauses = true;
    snappedPlayOn.playOn = true;
    QTest::newRow("snap and play on leave it as it is")
        << qsizetype(4) << qsizetype(3) << snappedPlayOn << qint64(41895) << qint64(71442) << 1;
}

void TstWordReplay::wordHeardExactly()
{
    QFETCH(qsizetype, wordStart);
    QFETCH(qsizetype, wordLength);
    QFETCH(PracticeSettings, settings);
    QFETCH(qint64, startFrame);
    QFETCH(qint64, endFrame);
    QFETCH(int, plays);
    REQUIRE_TEST_SERVER();

    PracticeSession session([] { return createPulseSoundOutput(); });
    session.setSettings(settings);
    QSignalSpy loaded(&session, &PracticeSession::lyricsLoaded);
    session.select(m_song);
    QVERIFY(loaded.wait(kWaitMs));
    session.setLyrics(loaded.at(0).at(0).value<LoadedLyrics>().lyrics);
    QCOMPARE(session.lineWords(0), QStringLiteral("one two three"));

    const std::optional<std::int32_t> lineEnd = session.lineEndOffset(0);
    QCOMPARE(lineEnd, std::optional<std::int32_t>(8400));
    const OffsetStretch word = wordStretch(session.lineWordStamps(0), wordStart, wordLength,
                                           {session.lineOffsets().at(0), *lineEnd});

    QSignalSpy finished(&session, &PracticeSession::finished);
    QSignalSpy started(&session, &PracticeSession::lineStarted);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    QVERIFY(session.pressWord(0, word.start, word.end));
    QVERIFY(finished.wait(kWaitMs));
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(finished.at(0).at(0).toString(), QString());
    QCOMPARE(started.size(), plays);
    QCOMPARE(started.at(0).at(0).toInt(), 0); // shown as its line

    const int channels = SoundCapture::channels;
    std::vector<std::int16_t> expected;
    for (int play = 0; play < plays; ++play)
        expected.insert(expected.end(), m_samples.begin() + std::ptrdiff_t(startFrame * channels),
                        m_samples.begin() + std::ptrdiff_t(endFrame * channels));
    QVERIFY2(soundsLike(recorded, expected, &error), qPrintable(error));
}

QTEST_GUILESS_MAIN(TstWordReplay)
#include "tst_wordreplay.moc"
