// SPDX-License-Identifier: GPL-3.0-or-later
#include "audiofixture.h"
#include "mp3fixture.h"
#include "pausesnapper.h"
#include "speechfixture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <future>

namespace {

std::int32_t frameToOffset(std::int64_t frame, int sampleRate)
{
    return std::int32_t(frame * 4000 / sampleRate);
}

std::int32_t msToOffset(double ms)
{
    return std::int32_t(std::lround(ms * 4));
}

QString describe(const QList<std::int32_t> &offsets)
{
    QStringList parts;
    for (std::int32_t offset : offsets)
        parts << QString::number(offset / 4000.0, 'f', 4);
    return parts.join(", ");
}

} // namespace

class TstPauseSnapper : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void boundariesLandInSilence_data();
    void boundariesLandInSilence();
    void sharedStampsMoveTogether();
    void neverPastNeighbour();
    void jobGivesTheSameTimes();
    void unreadableSongKeepsStamps();
    void snappedPointsOnMadeSilence_data();
    void snappedPointsOnMadeSilence();

private:
    // The lesson's sentence onsets, each moved by shiftsMs[i % size].
    QList<std::int32_t> shiftedStamps(const QList<int> &shiftsMs) const;

    QTemporaryDir m_dir;
    QByteArray m_lessonPath;
    SpeechLesson m_lesson;
};

void TstPauseSnapper::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_lessonPath = m_dir.filePath("lesson.mp3").toLocal8Bit();
    QString error;
    QVERIFY2(writeSpeechLesson(QString::fromLocal8Bit(m_lessonPath), &m_lesson, &error),
             qPrintable(error));
}

using Ranges = QList<QPair<int, int>>;

void TstPauseSnapper::snappedPointsOnMadeSilence_data()
{
    // Loud noise at 16 kHz mono, 3 s, silent only in the frames given; the stamps and where
    // they must land (1/4000 s; ranges: at least, at most).
    QTest::addColumn<Ranges>("silentFrames"); // [first, end)
    QTest::addColumn<QList<std::int32_t>>("stamps");
    QTest::addColumn<Ranges>("landsIn");

    // 1.00 - 1.20 s silent, the stamp at 1.05 s: the middle of the run, 1.10 s (not its start,
    // 1.005 s, where the first quiet window is centred).
    QTest::newRow("the middle of the quiet run")
        << Ranges{{16000, 19200}} << QList<std::int32_t>{4200} << Ranges{{4392, 4408}};
    // One 10 ms window of silence centred at 1.15 s, halfway between 1.0 s and 1.3 s: it
    // belongs to the later stamp; the earlier stays short of it, and the line between them
    // keeps a stretch.
    QTest::newRow("the halfway point belongs to the later stamp")
        << Ranges{{18320, 18480}} << QList<std::int32_t>{4000, 5200}
        << Ranges{{4000, 4599}, {4600, 4600}};
    // Stamps 0.2 s apart, their search windows overlapping: each finds its own pause, 0.94 s
    // and 1.38 s.
    QTest::newRow("stamps closer than their windows")
        << Ranges{{14720, 15360}, {21760, 22400}} << QList<std::int32_t>{4000, 4800}
        << Ranges{{3752, 3768}, {5512, 5528}};
}

void TstPauseSnapper::snappedPointsOnMadeSilence()
{
    QFETCH(Ranges, silentFrames);
    QFETCH(QList<std::int32_t>, stamps);
    QFETCH(Ranges, landsIn);
    const PcmFormat format{16000, 1};
    std::vector<std::int16_t> pcm = makeTestSignal(format, 3 * 16000, 7);
    for (std::int16_t &sample : pcm)
        sample =
            std::int16_t(sample >= 0 ? std::max<int>(sample, 4000) : std::min<int>(sample, -4000));
    for (const auto &[first, end] : silentFrames)
        std::fill(pcm.begin() + first, pcm.begin() + end, std::int16_t(0));
    const QString path = m_dir.filePath(QString("made-%1.wav").arg(QTest::currentDataTag()));
    QString error;
    QVERIFY2(writeWav(path, pcm, format, &error), qPrintable(error));
    const SnappedLines snapped =
        snapAllLines(QFile::encodeName(path), nullptr, stamps, int(stamps.size()), nullptr);
    QCOMPARE(snapped.error, QString());
    QCOMPARE(snapped.lineOffsets.size(), stamps.size());
    for (qsizetype i = 0; i < stamps.size(); ++i) {
        const std::int32_t at = snapped.lineOffsets[i];
        QVERIFY2(at >= landsIn[i].first && at <= landsIn[i].second,
                 qPrintable(QString("stamp %1 snapped to %2").arg(stamps[i]).arg(at)));
    }
}

QList<std::int32_t> TstPauseSnapper::shiftedStamps(const QList<int> &shiftsMs) const
{
    QList<std::int32_t> stamps;
    for (std::size_t i = 0; i < m_lesson.sentences.size(); ++i) {
        const std::int32_t onset =
            frameToOffset(m_lesson.sentences[i].startFrame, m_lesson.format.sampleRate);
        stamps << std::max(0, onset + msToOffset(shiftsMs[qsizetype(i) % shiftsMs.size()]));
    }
    return stamps;
}

void TstPauseSnapper::boundariesLandInSilence_data()
{
    QTest::addColumn<QList<int>>("shiftsMs");
    QTest::newRow("on time") << QList<int>{0};
    QTest::newRow("200 ms early") << QList<int>{-200};
    QTest::newRow("100 ms early") << QList<int>{-100};
    QTest::newRow("100 ms late") << QList<int>{100};
    QTest::newRow("200 ms late") << QList<int>{200};
    QTest::newRow("mixed") << QList<int>{-200, 150, -60, 200, -130, 80};
    QTest::newRow("mixed late first") << QList<int>{190, -180, 120, -90, 40, -200};
}

// Stamps that start a line in the previous sentence's last word, or in the line's own first
// word, move into the silence between the sentences: every line then starts in the silence
// before its sentence and ends (where the next starts) in the silence after it.
void TstPauseSnapper::boundariesLandInSilence()
{
    QFETCH(QList<int>, shiftsMs);
    const QList<std::int32_t> stamps = shiftedStamps(shiftsMs);
    const SnappedLines snapped =
        snapAllLines(m_lessonPath, nullptr, stamps, int(stamps.size()), nullptr);
    QVERIFY2(snapped.error.isEmpty(), qPrintable(snapped.error));
    QCOMPARE(snapped.originalOffsets, stamps);
    QCOMPARE(snapped.lineOffsets.size(), stamps.size());
    const int rate = m_lesson.format.sampleRate;
    for (qsizetype i = 0; i < stamps.size(); ++i) {
        const std::int64_t frame = offsetToFrame(snapped.lineOffsets[i], rate);
        const SpeechLesson::Span &silence = m_lesson.silences[std::size_t(i)];
        QVERIFY2(frame >= silence.startFrame && frame < silence.endFrame,
                 qPrintable(QString("line %1 starts at %2 s (stamp %3 s), outside the silence "
                                    "%4..%5 s; all: %6")
                                .arg(i)
                                .arg(double(frame) / rate)
                                .arg(stamps[i] / 4000.0)
                                .arg(double(silence.startFrame) / rate)
                                .arg(double(silence.endFrame) / rate)
                                .arg(describe(snapped.lineOffsets))));
    }
}

// Lines that share a time share their snapped time, and the line before them ends there.
void TstPauseSnapper::sharedStampsMoveTogether()
{
    QList<std::int32_t> stamps = shiftedStamps({150, -120, 180, -60, 90, 200});
    stamps.insert(2, stamps[2]); // lines 2 and 3 share a time
    stamps.insert(2, stamps[2]); // and line 4
    const int lineCount = int(stamps.size());
    const SnappedLines snapped = snapAllLines(m_lessonPath, nullptr, stamps, lineCount, nullptr);
    QVERIFY2(snapped.error.isEmpty(), qPrintable(snapped.error));
    QVERIFY(snapped.lineOffsets[2] != stamps[2]); // it did move
    QCOMPARE(snapped.lineOffsets[3], snapped.lineOffsets[2]);
    QCOMPARE(snapped.lineOffsets[4], snapped.lineOffsets[2]);
    for (int line : {1, 2, 3, 4}) {
        SnappedStretch stretch;
        QString error;
        QVERIFY2(snapLineStretch(m_lessonPath, nullptr, stamps, lineCount, line, &stretch, &error),
                 qPrintable(error));
        QCOMPARE(stretch.startOffset, snapped.lineOffsets[line]);
        QCOMPARE(stretch.endOffset, std::optional(snapped.lineOffsets[line < 2 ? 2 : 5]));
    }
}

// A stamp never moves past its neighbour (nor halfway to it), even where the only pause near it
// lies beyond; and one past the end of the song stays where it is.
void TstPauseSnapper::neverPastNeighbour()
{
    const PcmFormat format{44100, 2};
    // Tone, a pause at 1.00..1.30 s, tone to 3 s.
    std::vector<std::int16_t> pcm = sineTone(300, 3, format);
    std::fill(pcm.begin() + 44100 * 2, pcm.begin() + std::ptrdiff_t(1.3 * 44100) * 2, 0);
    const QString path = m_dir.filePath("pause.mp3");
    QString error;
    QVERIFY2(writeMp3FromPcm(path, pcm, format, 128, &error), qPrintable(error));

    const QList<std::int32_t> stamps{0,
                                     msToOffset(1450),
                                     msToOffset(1550),
                                     msToOffset(1600),
                                     msToOffset(2500),
                                     msToOffset(10000)};
    const SnappedLines snapped =
        snapAllLines(path.toLocal8Bit(), nullptr, stamps, int(stamps.size()), nullptr);
    QVERIFY2(snapped.error.isEmpty(), qPrintable(snapped.error));
    const QList<std::int32_t> &got = snapped.lineOffsets;
    // 1.45 s reaches the pause, short of halfway to 1.55 s.
    QVERIFY2(got[1] >= msToOffset(1200) && got[1] < msToOffset(1300), qPrintable(describe(got)));
    // 1.55 s would reach the pause too, but not past its neighbour: it stays at or after the
    // point halfway to 1.45 s, and before halfway to 1.60 s.
    QVERIFY2(got[2] >= msToOffset(1500) && got[2] < msToOffset(1575), qPrintable(describe(got)));
    QVERIFY2(got[3] >= msToOffset(1575) && got[3] < msToOffset(2050), qPrintable(describe(got)));
    for (qsizetype i = 1; i < got.size(); ++i)
        QVERIFY2(got[i - 1] < got[i], qPrintable(describe(got)));
    QCOMPARE(got.last(), stamps.last());
}

// The job, run off this thread, gives what the one-line search gives at a press.
void TstPauseSnapper::jobGivesTheSameTimes()
{
    const QList<std::int32_t> stamps = shiftedStamps({-170, 130, 60, -200, 200, -40});
    int finished = 0;
    PauseSnapJob job(m_lessonPath, stamps, int(stamps.size()), nullptr,
                     [&finished] { ++finished; });
    QCOMPARE(job.path(), m_lessonPath);
    QVERIFY(!job.result()); // it arrives on this thread, with its events
    QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 30000);
    const std::shared_ptr<const SnappedLines> result = job.result();
    QVERIFY(result);
    QVERIFY2(result->error.isEmpty(), qPrintable(result->error));
    QCOMPARE(result->originalOffsets, stamps);
    for (int line = 0; line < int(stamps.size()); ++line) {
        SnappedStretch stretch;
        QString error;
        QVERIFY2(snapLineStretch(m_lessonPath, nullptr, stamps, int(stamps.size()), line, &stretch,
                                 &error),
                 qPrintable(error));
        QCOMPARE(stretch.startOffset, result->lineOffsets[line]);
        if (line + 1 < stamps.size())
            QCOMPARE(stretch.endOffset, std::optional(result->lineOffsets[line + 1]));
        else
            QCOMPARE(stretch.endOffset, std::nullopt);
    }
}

// A song that cannot be read keeps every stamp as it is and says why; nothing looks snapped.
void TstPauseSnapper::unreadableSongKeepsStamps()
{
    const QByteArray missing = m_dir.filePath("missing.mp3").toLocal8Bit();
    const QList<std::int32_t> stamps{0, 4000, 8000};
    const SnappedLines snapped = snapAllLines(missing, nullptr, stamps, 3, nullptr);
    QVERIFY(snapped.error.startsWith("Cannot open the song file"));
    QCOMPARE(snapped.lineOffsets, stamps);
    SnappedStretch stretch;
    QString error;
    QVERIFY(!snapLineStretch(missing, nullptr, stamps, 3, 1, &stretch, &error));
    QVERIFY(error.startsWith("Cannot open the song file"));
}

QTEST_GUILESS_MAIN(TstPauseSnapper)
#include "tst_pausesnapper.moc"
