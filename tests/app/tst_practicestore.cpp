// SPDX-License-Identifier: GPL-3.0-or-later
// The practice settings file as a user may leave it: values hand-edited into nonsense read as
// their defaults, values out of range as the nearest allowed one, the speed stays on its 0.05
// grid, and a settings file that cannot be written is said, once. Runs without root's file
// access override, so a read-only file is read-only.
#include "practicestore.h"
#include "privileges.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

using Expect = std::function<void(PracticeChoices &)>;

// A file that cannot be opened gives the same empty result as an empty file, so a missing settings
// file can be compared with QByteArray() directly.
QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The column type has to be known to QVariant, which carries test data from addColumn to QFETCH.
// The macro specialises a template of the global namespace, so it stands outside the unnamed one.
Q_DECLARE_METATYPE(Expect)

class TstPracticeStore : public QObject
{
    Q_OBJECT
private slots:
    // QtTest runs no test function if this one fails, so none of the cases starts while read-only
    // files could still be written.
    void initTestCase();
    void init();

    // QtTest pairs a slot with its "_data" slot by name: the table is filled first, then the test
    // runs once for each row, with init() before each.
    void valuesInTheFileRead_data();
    void valuesInTheFileRead();
    void speedIsSavedOnItsGrid_data();
    void speedIsSavedOnItsGrid();
    void recordChoicesRoundTrip();
    void aFileThatCannotBeWrittenIsSaidOnce_data();
    void aFileThatCannotBeWrittenIsSaidOnce();

private:
    // A settings folder of each case's own: QSettings keeps what it read of a file by its
    // name, so a file rewritten under the same name within a second could read as before.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Full path of the settings file in m_dir. init() sets only the name: neither the file nor its
    // folder exists until a test or a save makes it.
    QString m_file;
};

void TstPracticeStore::initTestCase()
{
    QVERIFY(dropFileAccessOverride());
}

void TstPracticeStore::init()
{
    // The new folder is made before the assignment deletes the old one, so two cases in a row
    // cannot get the same path.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->path());
    // QSettings puts a user's native file at organisation/application.conf below the path set
    // above, so this must match the names the store opens its settings with.
    m_file = m_dir->filePath("lineplay/lineplay.conf");
}

// Each row pairs raw lines of the file with a function that edits a default PracticeChoices, so a
// row names only the fields that should differ from the defaults.
void TstPracticeStore::valuesInTheFileRead_data()
{
    QTest::addColumn<QByteArray>("lines"); // under [practice]
    QTest::addColumn<Expect>("expect");    // the defaults changed as they should read

    const auto same = [](PracticeChoices &) {};
    // Nonsense reads as the default.
    QTest::newRow("speed abc") << QByteArray("speed=abc") << Expect(same);
    QTest::newRow("speed empty") << QByteArray("speed=") << Expect(same);
    QTest::newRow("speed nan") << QByteArray("speed=nan") << Expect(same);
    QTest::newRow("speed inf") << QByteArray("speed=inf") << Expect(same);
    // The quotes keep the comma inside one string. Without them QSettings splits the value at the
    // comma into a list, which is what the next row tests.
    QTest::newRow("speed 0,75") << QByteArray("speed=\"0,75\"") << Expect(same);
    QTest::newRow("speed list") << QByteArray("speed=0.5, 0.75") << Expect(same);
    QTest::newRow("playOn maybe") << QByteArray("playOn=maybe") << Expect(same);
    // QVariant's own toBool() would take "yes", "maybe" or "2" as true, so these rows hold only if
    // the store checks the spelling itself.
    QTest::newRow("playOn yes") << QByteArray("playOn=yes") << Expect(same);
    QTest::newRow("playOn 2") << QByteArray("playOn=2") << Expect(same);
    QTest::newRow("blind 12") << QByteArray("blind=12") << Expect(same);
    QTest::newRow("snap on") << QByteArray("snapToPauses=on") << Expect(same);
    QTest::newRow("plays abc") << QByteArray("playsPerLine=abc") << Expect(same);
    // A fraction is nonsense for a count: it gives the default and is not cut to 2 or rounded to
    // 3.
    QTest::newRow("plays 2.5") << QByteArray("playsPerLine=2.5") << Expect(same);
    QTest::newRow("pause factor lots") << QByteArray("pauseFactor=lots") << Expect(same);
    QTest::newRow("pause seconds 1s") << QByteArray("pauseSeconds=1s") << Expect(same);
    QTest::newRow("pause mode minutes") << QByteArray("pauseMode=minutes") << Expect(same);
    QTest::newRow("record me yes") << QByteArray("recordMe=yes") << Expect(same);
    QTest::newRow("hear it loud") << QByteArray("hearIt=loud") << Expect(same);
    QTest::newRow("hear it 1") << QByteArray("hearIt=1") << Expect(same);
    // The spellings QSettings writes, and the digits.
    QTest::newRow("playOn true") << QByteArray("playOn=true")
                                 << Expect([](PracticeChoices &c) { c.settings.playOn = true; });
    QTest::newRow("playOn 1") << QByteArray("playOn=1")
                              << Expect([](PracticeChoices &c) { c.settings.playOn = true; });
    QTest::newRow("blind true, snap 1")
        << QByteArray("blind=true\nsnapToPauses=1") << Expect([](PracticeChoices &c) {
               c.blind = true;
               c.settings.snapToPauses = true;
           });
    QTest::newRow("record me, hear the take")
        << QByteArray("recordMe=true\nhearIt=take") << Expect([](PracticeChoices &c) {
               c.settings.recordMe = true;
               c.settings.hearIt = PracticeSettings::HearIt::Take;
           });
    // recordMe=0 agrees with the default, so hearIt is the one field expected to change. What
    // follows a take is read even with recording off.
    QTest::newRow("hear both, record me 0")
        << QByteArray("recordMe=0\nhearIt=both") << Expect([](PracticeChoices &c) {
               c.settings.hearIt = PracticeSettings::HearIt::OriginalThenTake;
           });
    QTest::newRow("blind false") << QByteArray("blind=false") << Expect(same);
    QTest::newRow("blind 0") << QByteArray("blind=0") << Expect(same);
    QTest::newRow("dictation on, hint 1")
        << QByteArray("dictation=true\ndictationHint=1") << Expect([](PracticeChoices &c) {
               c.dictation = true;
               c.dictationHint = true;
           });
    QTest::newRow("dictation yes") << QByteArray("dictation=yes") << Expect(same);
    // The hint is read by itself; dictation being off does not clear it.
    QTest::newRow("hint without dictation")
        << QByteArray("dictationHint=true")
        << Expect([](PracticeChoices &c) { c.dictationHint = true; });
    QTest::newRow("plays 3") << QByteArray("playsPerLine=3")
                             << Expect([](PracticeChoices &c) { c.settings.playsPerLine = 3; });
    // Both pause lengths are read whichever mode is chosen, so the factor survives while the pause
    // is counted in seconds.
    QTest::newRow("pause in seconds")
        << QByteArray("pauseMode=seconds\npauseSeconds=4.5\npauseFactor=1.25")
        << Expect([](PracticeChoices &c) {
               c.settings.pauseMode = PracticeSettings::PauseMode::Seconds;
               c.settings.pauseSeconds = 4.5;
               c.settings.pauseFactor = 1.25;
           });
    // Out of range: the nearest allowed value.
    QTest::newRow("plays 99") << QByteArray("playsPerLine=99")
                              << Expect([](PracticeChoices &c) { c.settings.playsPerLine = 10; });
    // The nearest allowed value is the default here, so nothing changes; the same goes for the
    // pause of -4 seconds below.
    QTest::newRow("plays 0") << QByteArray("playsPerLine=0") << Expect(same);
    QTest::newRow("pause factor 7")
        << QByteArray("pauseFactor=7")
        << Expect([](PracticeChoices &c) { c.settings.pauseFactor = 3.0; });
    QTest::newRow("pause seconds -4") << QByteArray("pauseSeconds=-4") << Expect(same);
    QTest::newRow("speed 9") << QByteArray("speed=9")
                             << Expect([](PracticeChoices &c) { c.settings.speed = 1.5; });
    QTest::newRow("speed 0.1") << QByteArray("speed=0.1")
                               << Expect([](PracticeChoices &c) { c.settings.speed = 0.5; });
    // The speed on its grid.
    QTest::newRow("speed as once saved")
        << QByteArray("speed=0.7499999999999998")
        << Expect([](PracticeChoices &c) { c.settings.speed = 0.75; });
    // 0.77 / 0.05 = 15.4, which rounds to 15 steps, or 0.75; in the next row 0.78 gives 15.6, so
    // 16 steps, or 0.8.
    QTest::newRow("speed 0.77") << QByteArray("speed=0.77")
                                << Expect([](PracticeChoices &c) { c.settings.speed = 0.75; });
    QTest::newRow("speed 0.78") << QByteArray("speed=0.78")
                                << Expect([](PracticeChoices &c) { c.settings.speed = 0.8; });
}

void TstPracticeStore::valuesInTheFileRead()
{
    QFETCH(QByteArray, lines);
    QFETCH(Expect, expect);
    // init() makes only the outer temporary folder, and QFile::open does not create missing
    // parents.
    QVERIFY(QDir().mkpath(QFileInfo(m_file).path()));
    QFile file(m_file);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray text = "[practice]\n" + lines + "\n";
    QCOMPARE(file.write(text), text.size());
    // Closing flushes the buffered text; the load below opens the file separately and could
    // otherwise find it empty.
    file.close();

    PracticeChoices expected;
    expect(expected);
    const PracticeChoices got = loadPracticeChoices();
    const PracticeSettings &s = got.settings, &e = expected.settings;
    QCOMPARE(s.playsPerLine, e.playsPerLine);
    QCOMPARE(s.pauseMode, e.pauseMode);
    QCOMPARE(s.pauseFactor, e.pauseFactor);
    QCOMPARE(s.pauseSeconds, e.pauseSeconds);
    QCOMPARE(s.playOn, e.playOn);
    QCOMPARE(s.speed, e.speed);
    QCOMPARE(s.snapToPauses, e.snapToPauses);
    QCOMPARE(got.blind, expected.blind);
    QCOMPARE(s.recordMe, e.recordMe);
    QCOMPARE(int(s.hearIt), int(e.hearIt));
    QCOMPARE(got.dictation, expected.dictation);
    QCOMPARE(got.dictationHint, expected.dictationHint);
}

void TstPracticeStore::speedIsSavedOnItsGrid_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<QByteArray>("line"); // as the file has it
    QTest::addColumn<double>("readBack");
    // What three steps down from 0.9 in the speed box once left.
    QTest::newRow("0.75 from steps") << 0.7499999999999998 << QByteArray("speed=0.75") << 0.75;
    QTest::newRow("0.95 from steps") << 0.9500000000000002 << QByteArray("speed=0.95") << 0.95;
    // 0.6124 / 0.05 is about 12.2, so it is saved as 12 steps, 0.6.
    QTest::newRow("between steps") << 0.6124 << QByteArray("speed=0.6") << 0.6;
    QTest::newRow("untouched") << 1.0 << QByteArray("speed=1") << 1.0;
    QTest::newRow("slowest") << 0.5 << QByteArray("speed=0.5") << 0.5;
    QTest::newRow("fastest") << 1.5 << QByteArray("speed=1.5") << 1.5;
}

void TstPracticeStore::speedIsSavedOnItsGrid()
{
    QFETCH(double, speed);
    QFETCH(QByteArray, line);
    QFETCH(double, readBack);
    PracticeChoices choices;
    choices.settings.speed = speed;
    // An empty string means the save succeeded; otherwise the return value is the message for the
    // user.
    QCOMPARE(savePracticeChoices(choices), QString());
    // Whole lines are compared because a plain search for "speed=1" would also find "speed=1.5".
    const QList<QByteArray> lines = fileText(m_file).split('\n');
    // The text shows what the number check below cannot: QCOMPARE is fuzzy on doubles and takes
    // 0.7499999999999998 as equal to 0.75.
    QVERIFY2(lines.contains(line), fileText(m_file).constData());
    QCOMPARE(loadPracticeChoices().settings.speed, readBack);
}

// Record me and what follows a take are written as they read.
void TstPracticeStore::recordChoicesRoundTrip()
{
    for (const auto hearIt : {PracticeSettings::HearIt::Nothing, PracticeSettings::HearIt::Take,
                              PracticeSettings::HearIt::OriginalThenTake}) {
        PracticeChoices choices;
        // False for Take and true for the other two, so both values of recordMe are written and
        // read back within the three passes.
        choices.settings.recordMe = hearIt != PracticeSettings::HearIt::Take;
        choices.settings.hearIt = hearIt;
        QCOMPARE(savePracticeChoices(choices), QString());
        QVERIFY(loadPracticeChoices() == choices);
    }
}

void TstPracticeStore::aFileThatCannotBeWrittenIsSaidOnce_data()
{
    QTest::addColumn<bool>("fileExists"); // else the folder it would be made in is read-only
    QTest::newRow("read-only file") << true;
    QTest::newRow("read-only folder") << false;
}

// Takes one store through a failure, a repeated failure, a success and a fresh failure. The order
// matters, since what save() returns depends on the calls before it.
void TstPracticeStore::aFileThatCannotBeWrittenIsSaidOnce()
{
    QFETCH(bool, fileExists);
    const QString folder = QFileInfo(m_file).path();
    QVERIFY(QDir().mkpath(folder));
    const QString locked = fileExists ? m_file : folder;
    const auto lock = [&] {
        // A folder also needs its execute bit, or the files in it could not be looked up at all;
        // only writing is to be refused.
        const QFile::Permissions readable =
            QFile::ReadOwner | (fileExists ? QFile::Permissions() : QFile::ExeOwner);
        return QFile::setPermissions(locked, readable);
    };
    const auto unlock = [&] {
        return QFile::setPermissions(locked,
                                     QFile::ReadOwner | QFile::WriteOwner |
                                         (fileExists ? QFile::Permissions() : QFile::ExeOwner));
    };
    if (fileExists) {
        // The inner scope closes the file, and so writes its text out, before it is locked.
        QFile file(m_file);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[practice]\nplaysPerLine=2\n");
    }
    QVERIFY(lock());

    PracticeChoices choices;
    choices.settings.playsPerLine = 4;
    const QString expected = QString("The practice settings cannot be saved in %1; they last "
                                     "until lineplay closes.")
                                 .arg(m_file);
    // Every write says it failed; the window's store says so once.
    QCOMPARE(savePracticeChoices(choices), expected);
    QCOMPARE(savePracticeChoices(choices), expected);
    PracticeStore store;
    QCOMPARE(store.save(choices), expected);
    // The choices now differ from those of the reported failure, yet the store stays silent: a new
    // value does not bring the message back.
    choices.settings.playsPerLine = 5;
    QCOMPARE(store.save(choices), QString());
    QCOMPARE(store.save(choices), QString());
    // Nothing reached the file.
    QCOMPARE(fileText(m_file),
             fileExists ? QByteArray("[practice]\nplaysPerLine=2\n") : QByteArray());

    // Writable again: the next write lands and says nothing; a new failure is said again.
    QVERIFY(unlock());
    // An empty result alone could also be a failure kept quiet, so the checks that follow prove
    // that the value 5 arrived.
    QCOMPARE(store.save(choices), QString());
    QCOMPARE(store.load().settings.playsPerLine, 5);
    // Read from the disk itself, as QSettings may answer a load from what it holds in memory.
    QVERIFY(fileText(m_file).contains("playsPerLine=5"));
    // The save that succeeded created the file. Removing it restores the starting state of this
    // row, a locked folder with no file in it.
    if (!fileExists)
        QVERIFY(QFile::remove(m_file));
    QVERIFY(lock());
    // The success in between has reset the store, so the message is returned once more and then
    // withheld again.
    QCOMPARE(store.save(choices), expected);
    QCOMPARE(store.save(choices), QString());
    // Entries of a folder without write permission cannot be deleted, so the lock is lifted before
    // the temporary folder is removed.
    QVERIFY(unlock());
}

// No widgets are used, so a QCoreApplication is enough and the test needs no display.
QTEST_GUILESS_MAIN(TstPracticeStore)
#include "tst_practicestore.moc"
