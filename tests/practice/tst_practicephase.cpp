// SPDX-License-Identifier: GPL-3.0-or-later
// What every event does in every phase: the whole table, written out.
#include "practicephase.h"

#include <QtTest>

Q_DECLARE_METATYPE(PracticeEvent)
Q_DECLARE_METATYPE(PracticeAction)

class TstPracticePhase : public QObject
{
    Q_OBJECT
private slots:
    void decides_data();
    void decides();
};

void TstPracticePhase::decides_data()
{
    QTest::addColumn<Phase>("phase");
    QTest::addColumn<PracticeEvent>("event");
    QTest::addColumn<PracticeAction>("action");
    using P = Phase;
    using E = PracticeEvent;
    using A = PracticeAction;
    const struct
    {
        const char *name;
        P phase;
        E event;
        A action;
    } rows[] = {
        {"idle mouse", P::Idle, E::MousePress, A::Play},
        {"idle key", P::Idle, E::KeyPress, A::Play},
        {"idle space", P::Idle, E::Space, A::Play},
        {"idle escape", P::Idle, E::Escape, A::Ignore},
        {"idle stop", P::Idle, E::Stop, A::Ignore},
        {"idle select", P::Idle, E::Select, A::Select},
        {"idle open", P::Idle, E::Open, A::Open},

        // A mouse press and "open" never cut a line; a selection lets it finish.
        {"sounding mouse", P::Sounding, E::MousePress, A::Ignore},
        {"sounding key", P::Sounding, E::KeyPress, A::Play},
        {"sounding space", P::Sounding, E::Space, A::Stop},
        {"sounding escape", P::Sounding, E::Escape, A::Stop},
        {"sounding stop", P::Sounding, E::Stop, A::Stop},
        {"sounding select", P::Sounding, E::Select, A::FinishLineThenSelect},
        {"sounding open", P::Sounding, E::Open, A::Ignore},

        // Nothing is heard in a pause: every event ends it.
        {"pausing mouse", P::Pausing, E::MousePress, A::PlayOrEndPause},
        {"pausing key", P::Pausing, E::KeyPress, A::Play},
        {"pausing space", P::Pausing, E::Space, A::Stop},
        {"pausing escape", P::Pausing, E::Escape, A::Stop},
        {"pausing stop", P::Pausing, E::Stop, A::Stop},
        {"pausing select", P::Pausing, E::Select, A::EndPauseThenSelect},
        {"pausing open", P::Pausing, E::Open, A::EndPauseThenOpen},

        // The last line of a sequence sounds: as Sounding, but a selection needs no finish.
        {"finishing mouse", P::Finishing, E::MousePress, A::Ignore},
        {"finishing key", P::Finishing, E::KeyPress, A::Play},
        {"finishing space", P::Finishing, E::Space, A::Stop},
        {"finishing escape", P::Finishing, E::Escape, A::Stop},
        {"finishing stop", P::Finishing, E::Stop, A::Stop},
        {"finishing select", P::Finishing, E::Select, A::Select},
        {"finishing open", P::Finishing, E::Open, A::Ignore},

        // A take is recorded in the pause, and nothing of the song is heard: as a pause.
        {"recording mouse", P::Recording, E::MousePress, A::PlayOrEndPause},
        {"recording key", P::Recording, E::KeyPress, A::Play},
        {"recording space", P::Recording, E::Space, A::Stop},
        {"recording escape", P::Recording, E::Escape, A::Stop},
        {"recording stop", P::Recording, E::Stop, A::Stop},
        {"recording select", P::Recording, E::Select, A::EndPauseThenSelect},
        {"recording open", P::Recording, E::Open, A::EndPauseThenOpen},
        // Dictation: the replay key and a press on a checked word are asked for on purpose
        // while typing: they replace what sounds (also a mouse press on a word) and end a
        // pause.
        {"idle replay", P::Idle, E::Replay, A::Play},
        {"sounding replay", P::Sounding, E::Replay, A::Play},
        {"pausing replay", P::Pausing, E::Replay, A::Play},
        {"finishing replay", P::Finishing, E::Replay, A::Play},
        {"idle word", P::Idle, E::WordPress, A::Play},
        {"sounding word", P::Sounding, E::WordPress, A::Play},
        {"pausing word", P::Pausing, E::WordPress, A::Play},
        {"finishing word", P::Finishing, E::WordPress, A::Play},
        {"recording replay", P::Recording, E::Replay, A::Play},
        {"recording word", P::Recording, E::WordPress, A::Play},
    };
    for (const auto &row : rows)
        QTest::newRow(row.name) << row.phase << row.event << row.action;
}

void TstPracticePhase::decides()
{
    QFETCH(Phase, phase);
    QFETCH(PracticeEvent, event);
    QFETCH(PracticeAction, action);
    QCOMPARE(int(decide(phase, event)), int(action));
}

QTEST_GUILESS_MAIN(TstPracticePhase)
#include "tst_practicephase.moc"
