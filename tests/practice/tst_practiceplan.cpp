// SPDX-License-Identifier: GPL-3.0-or-later
// The plan of steps a press plays, and the pause lengths, as numbers.
#include "practiceplan.h"

#include <QtTest>

#include <vector>

using Steps = std::vector<PlanStep>;
// Test columns keep their values in a QVariant, so Steps is made a metatype for addColumn and
// QFETCH to carry it.
Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(PracticeSettings)

namespace {

// Puts the pause into the field that mode selects and leaves the other one at its default:
// practice(2, Seconds, 1.5, false) sets pauseSeconds to 1.5 and does not touch pauseFactor. Fields
// without a parameter, such as recordMe and hearIt, keep their defaults too.
PracticeSettings practice(int plays, PracticeSettings::PauseMode mode, double pause, bool playOn)
{
    PracticeSettings s;
    s.playsPerLine = plays;
    s.pauseMode = mode;
    (mode == PracticeSettings::PauseMode::Seconds ? s.pauseSeconds : s.pauseFactor) = pause;
    s.playOn = playOn;
    return s;
}

constexpr auto Factor = PracticeSettings::PauseMode::Factor;
constexpr auto Seconds = PracticeSettings::PauseMode::Seconds;

// Opening takes no play number, as a line is opened once, before its first play; the step carries
// 1.
PlanStep open(int line)
{
    return {PlanStep::Kind::OpenLine, line, 1};
}
// The number is that of the play being prepared. In a plan with pauses this step stands before the
// silence, so play 2 is prepared ahead of the pause that follows play 1.
PlanStep prepare(int line, int play)
{
    return {PlanStep::Kind::Prepare, line, play};
}
// The number is that of the play just heard, not of the one to come: silence(0, 1) stands between
// play(0, 1) and play(0, 2), and also between play(0, 1) and play(1, 1) when playing on.
PlanStep silence(int line, int play)
{
    return {PlanStep::Kind::Silence, line, play};
}
PlanStep play(int line, int play)
{
    return {PlanStep::Kind::Play, line, play};
}
// A take bears the line and number of the play it repeats, as silence does.
PlanStep record(int line, int play)
{
    return {PlanStep::Kind::Record, line, play};
}
PlanStep hear(int line, int play)
{
    return {PlanStep::Kind::HearTake, line, play};
}

// Works on its own copy of s, so it can wrap practice(...) inside a row. It turns recording on
// even with HearIt::Nothing, which means a take is made but not played back.
PracticeSettings recording(PracticeSettings s, PracticeSettings::HearIt hearIt)
{
    s.recordMe = true;
    s.hearIt = hearIt;
    return s;
}

// Turns a plan into text so that a failed comparison shows both plans: {Play, 0, 2} becomes "play
// 0/2". A kind not named in the chain is printed as "play", so a new kind needs its own branch
// here.
QString describe(const Steps &steps)
{
    QStringList parts;
    for (const PlanStep &s : steps) {
        const char *kind = s.kind == PlanStep::Kind::OpenLine   ? "open"
                           : s.kind == PlanStep::Kind::Prepare  ? "prepare"
                           : s.kind == PlanStep::Kind::Silence  ? "silence"
                           : s.kind == PlanStep::Kind::Record   ? "record"
                           : s.kind == PlanStep::Kind::HearTake ? "hear"
                                                                : "play";
        parts << QString("%1 %2/%3").arg(kind).arg(s.line).arg(s.play);
    }
    return parts.join(", ");
}

} // namespace

// Qt Test pairs the slots by name: it calls plan_data() first and then plan() once for each row,
// and likewise for the other two pairs.
class TstPracticePlan : public QObject
{
    Q_OBJECT
private slots:
    void plan_data();
    void plan();
    void pauseFrames_data();
    void pauseFrames();
    void takeFrames_data();
    void takeFrames();
};

void TstPracticePlan::plan_data()
{
    QTest::addColumn<PracticeSettings>("settings");
    QTest::addColumn<QList<std::int32_t>>("offsets");
    QTest::addColumn<int>("line");
    QTest::addColumn<Steps>("expected");

    const QList<std::int32_t> three{0, 2000, 4000};
    // The default settings play the line once and do not go on to the next.
    QTest::newRow("one play") << PracticeSettings{} << three << 1
                              << Steps{open(1), prepare(1, 1), play(1, 1)};
    // Three plays have two pauses: no silence follows the last play.
    QTest::newRow("three plays, pauses")
        << practice(3, Factor, 1.0, false) << three << 0
        << Steps{open(0),    prepare(0, 1), play(0, 1),    prepare(0, 2), silence(0, 1),
                 play(0, 2), prepare(0, 3), silence(0, 2), play(0, 3)};
    // A pause of zero leaves out the Silence step altogether, instead of adding one without
    // length.
    QTest::newRow("two plays, no pause")
        << practice(2, Seconds, 0.0, false) << three << 2
        << Steps{open(2), prepare(2, 1), play(2, 1), prepare(2, 2), play(2, 2)};
    QTest::newRow("play on to the end") << practice(1, Seconds, 1.5, true) << three << 0
                                        << Steps{open(0),       prepare(0, 1), play(0, 1), open(1),
                                                 prepare(1, 1), silence(0, 1), play(1, 1), open(2),
                                                 prepare(2, 1), silence(1, 1), play(2, 1)};
    QTest::newRow("play on, two plays, from the last but one")
        << practice(2, Factor, 0.5, true) << three << 1
        << Steps{open(1),       prepare(1, 1), play(1, 1),    prepare(1, 2), silence(1, 1),
                 play(1, 2),    open(2),       prepare(2, 1), silence(1, 2), play(2, 1),
                 prepare(2, 2), silence(2, 1), play(2, 2)};
    // Lines that share a time share a stretch: play on goes to the next later time.
    QTest::newRow("play on skips same-time lines")
        << practice(1, Factor, 0.0, true) << QList<std::int32_t>{0, 0, 800, 800, 1600} << 0
        << Steps{open(0),    prepare(0, 1), play(0, 1),    open(2),   prepare(2, 1),
                 play(2, 1), open(4),       prepare(4, 1), play(4, 1)};
    // Out of range settings are taken as clamped: 0 plays is one, 99 is ten.
    QTest::newRow("plays clamped to one") << practice(0, Factor, 1.0, false) << three << 0
                                          << Steps{open(0), prepare(0, 1), play(0, 1)};
    // A negative length counts as no pause, so the plan equals that of a zero pause.
    QTest::newRow("negative pause is none")
        << practice(2, Seconds, -3.0, false) << three << 0
        << Steps{open(0), prepare(0, 1), play(0, 1), prepare(0, 2), play(0, 2)};

    // Record me: the pause after every play, the last one too, is a take instead of silence.
    using H = PracticeSettings::HearIt;
    QTest::newRow("record, one play") << recording(PracticeSettings{}, H::Nothing) << three << 1
                                      << Steps{open(1), prepare(1, 1), play(1, 1), record(1, 1)};
    // With recording, the next play is prepared after the take was recorded and heard, not before
    // the pause as in the silent plans.
    QTest::newRow("record, two plays with pauses, hear the take")
        << recording(practice(2, Factor, 1.0, false), H::Take) << three << 0
        << Steps{open(0),       prepare(0, 1), play(0, 1),   record(0, 1), hear(0, 1),
                 prepare(0, 2), play(0, 2),    record(0, 2), hear(0, 2)};
    // The plan has the same single HearTake step as for HearIt::Take; the original to be heard
    // first gets no step of its own.
    QTest::newRow("record, play on, hear both")
        << recording(practice(1, Seconds, 2.0, true), H::OriginalThenTake) << three << 1
        << Steps{open(1), prepare(1, 1), play(1, 1), record(1, 1), hear(1, 1),
                 open(2), prepare(2, 1), play(2, 1), record(2, 1), hear(2, 1)};
    // Built by hand because recording() would also set recordMe. With recordMe off, hearIt has no
    // effect and the pause stays silent.
    QTest::newRow("hear it without record me is nothing") << [] {
        PracticeSettings s = practice(2, Seconds, 1.0, false);
        s.hearIt = PracticeSettings::HearIt::Take;
        return s;
    }() << three << 2 << Steps{open(2),       prepare(2, 1), play(2, 1),
                               prepare(2, 2), silence(2, 1), play(2, 2)};
}

void TstPracticePlan::plan()
{
    QFETCH(PracticeSettings, settings);
    QFETCH(QList<std::int32_t>, offsets);
    QFETCH(int, line);
    QFETCH(Steps, expected);
    SongLines song;
    song.lineOffsets = offsets;
    // The count is a field of its own and must agree with the offsets given here.
    song.lineCount = int(offsets.size());
    const Steps steps = buildPracticePlan(settings, song, line);
    // Compared as text first for a readable failure; the check after it compares the steps
    // themselves, which also tells apart kinds that print alike.
    QCOMPARE(describe(steps), describe(expected));
    QVERIFY(steps == expected);
}

void TstPracticePlan::pauseFrames_data()
{
    QTest::addColumn<PracticeSettings>("settings");
    QTest::addColumn<qint64>("playedFrames");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<qint64>("frames");
    QTest::newRow("factor 1 of 1 s")
        << practice(1, Factor, 1.0, false) << qint64(44100) << 44100 << qint64(44100);
    QTest::newRow("factor 0.5 of 0.75 s at 48 kHz")
        << practice(1, Factor, 0.5, false) << qint64(36000) << 48000 << qint64(18000);
    // 3 x 1001 = 3003: the factor works on frames, whatever the sample rate.
    QTest::newRow("factor 3 of an odd count")
        << practice(1, Factor, 3.0, false) << qint64(1001) << 8000 << qint64(3003);
    // 0.25 x 10 = 2.5 frames, and a half goes up to 3; cutting off the fraction would give 2.
    QTest::newRow("factor 0.25 rounds")
        << practice(1, Factor, 0.25, false) << qint64(10) << 44100 << qint64(3);
    QTest::newRow("factor 0") << practice(1, Factor, 0.0, false) << qint64(44100) << 44100
                              << qint64(0);
    QTest::newRow("2.5 s at 44.1 kHz")
        << practice(1, Seconds, 2.5, false) << qint64(1) << 44100 << qint64(110250);
    // 1.5 x 22050 = 33075. In Seconds mode the length of the play does not count.
    QTest::newRow("1.5 s at 22.05 kHz, whatever was played")
        << practice(1, Seconds, 1.5, false) << qint64(999999) << 22050 << qint64(33075);
    QTest::newRow("0 s") << practice(1, Seconds, 0.0, false) << qint64(44100) << 44100 << qint64(0);
}

void TstPracticePlan::pauseFrames()
{
    QFETCH(PracticeSettings, settings);
    QFETCH(qint64, playedFrames);
    QFETCH(int, sampleRate);
    QFETCH(qint64, frames);
    // QCOMPARE wants the same type on both sides, hence the conversion.
    QCOMPARE(qint64(pauseFrameCount(settings, playedFrames, sampleRate)), frames);
}

// A take is as long as the pause; without a pause, 1.2 x the play.
void TstPracticePlan::takeFrames_data()
{
    QTest::addColumn<PracticeSettings>("settings");
    QTest::addColumn<qint64>("playedFrames");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<qint64>("frames");
    QTest::newRow("factor 1.5 of 1 s")
        << practice(1, Factor, 1.5, false) << qint64(44100) << 44100 << qint64(66150);
    // 3 x 48000 = 144000; the 1000 frames played have no influence, as there is a pause to go by.
    QTest::newRow("3 s at 48 kHz")
        << practice(1, Seconds, 3.0, false) << qint64(1000) << 48000 << qint64(144000);
    QTest::newRow("factor 0: 1.2 x the play")
        << practice(1, Factor, 0.0, false) << qint64(44100) << 44100 << qint64(52920);
    // 1.2 x 10001 = 12001.2, which rounds to 12001. The sample rate does not matter here, as the
    // length comes from the play.
    QTest::newRow("0 s: 1.2 x the play")
        << practice(1, Seconds, 0.0, false) << qint64(10001) << 22050 << qint64(12001);
}

void TstPracticePlan::takeFrames()
{
    QFETCH(PracticeSettings, settings);
    QFETCH(qint64, playedFrames);
    QFETCH(int, sampleRate);
    QFETCH(qint64, frames);
    QCOMPARE(qint64(takeFrameCount(settings, playedFrames, sampleRate)), frames);
}

QTEST_GUILESS_MAIN(TstPracticePlan)
#include "tst_practiceplan.moc"
