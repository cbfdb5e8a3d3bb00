// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3fixture.h"
#include "opendialoganswer.h"
#include "reviewdialog.h"
#include "reviewstore.h"
#include "storedatabase.h"

#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// Checks the review dialog end to end against a database file in a temporary folder that is new
// for each test row. A test seeds lines through short-lived StoreDatabase connections, then builds
// ReviewStore, ReviewQueue and ReviewDialog in that order, as each is given a pointer to the one
// before and must not outlive it. Keys and clicks drive the dialog while signal spies record the
// drill. What a grade wrote is read back through a new connection, after the store has answered a
// later request.
extern char **environ;

namespace {

// Runs a program with args, its output into the file outPath, and waits for it. posix_spawn,
// not QProcess: a fork with the store's threads running is refused under ThreadSanitizer.
// Returns its exit code, -1 when it did not run or exit.
int run(const QByteArray &program, const QList<QByteArray> &args, const QByteArray &outPath)
{
    // Owns the argument bytes, with the program first as argv[0]. The pointers gathered below
    // point into these arrays, so the list has to live until the spawn call.
    QList<QByteArray> bytes{program};
    bytes += args;
    std::vector<char *> argv;
    for (QByteArray &arg : bytes)
        argv.push_back(arg.data());
    // The argument vector must end in a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to the file; standard error stays with the test. O_TRUNC drops
    // what an earlier run left there.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    // Searches PATH for the program and returns an error number directly. When that is not zero
    // there is no child to wait for.
    const int spawned =
        posix_spawnp(&pid, program.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    // A child ended by a signal has no exit code, so it counts as -1 too.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

// The review list and drill on a real store file, driven by keys as a person drives it.
class TestReviewDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void dueText_data();
    void dueText();
    void intervalText_data();
    void intervalText();
    void listFillsFromTheStore();
    void gradeKeysWriteTheStore_data();
    void gradeKeysWriteTheStore();
    void drillsTheSelectedLinesAndEnds();
    void exportWritesAPackage_data();
    void exportWritesAPackage();
    void exportFailureSaysWhyAndLeavesNoFile();
    void escapeCloses();

private:
    qint64 dueLine(const QString &song, std::int32_t startUnits, const QString &text, qint64 dueMs);
    // Shows the dialog active and waits for its list.
    void showAndWait(ReviewDialog &dialog, int rows);

    // Held by pointer so that init() can replace the folder, which also deletes the previous one.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_store;
    QString m_song;
    QString m_other;
};

void TestReviewDialog::initTestCase()
{
    // Dates below are UTC days, shown in the C-like English of en_US.
    qputenv("TZ", "UTC");
    // The C library takes up the changed TZ here.
    tzset();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// Qt Test runs this before every test function and every data row, so no row sees lines or grades
// of another.
void TestReviewDialog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_store = m_dir->filePath("lineplay.sqlite");
    m_song = m_dir->filePath("Morning walk.mp3");
    m_other = m_dir->filePath("Evening tea.mp3");
    Mp3FixtureOptions options;
    options.signal = Mp3FixtureOptions::Tones;
    options.seconds = 6;
    QString error;
    QVERIFY2(writeMp3Fixture(m_song, options, &error), qPrintable(error));
    options.seconds = 7; // another song: other audio
    QVERIFY2(writeMp3Fixture(m_other, options, &error), qPrintable(error));
    QFile lyrics(m_dir->filePath("Morning walk.lrc"));
    QVERIFY(lyrics.open(QIODevice::WriteOnly));
    // Times become units of 4000 a second: 0.50 s is 2000, 2.00 s is 8000 and 4.00 s is 16000, the
    // starts the tests seed. The two lines at 0.50 s are a line and its translation. Only m_song
    // gets lyrics; m_other has none on purpose.
    lyrics.write("[00:00.50]The sun is up\n[00:00.50]太阳出来了\n[00:02.00]We walk to the park\n"
                 "[00:04.00]Birds are singing\n");
}

// Marks the line hard, then replaces its review state with a default one that has only the due
// time set, so the first grade brings reps to 1. The connection closes on return, before the test
// opens its ReviewStore. Returns the line's id in the store.
qint64 TestReviewDialog::dueLine(const QString &song, std::int32_t startUnits, const QString &text,
                                 qint64 dueMs)
{
    StoreDatabase db(m_store);
    const qint64 id = db.setHard({song, startUnits, text}, true, dueMs);
    ReviewState state;
    state.dueMs = dueMs;
    db.updateReviewState(id, state);
    return id;
}

void TestReviewDialog::showAndWait(ReviewDialog &dialog, int rows)
{
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // The rows arrive some time after the dialog is shown, so the count is polled. It covers due
    // lines only, not all that were seeded.
    QTRY_COMPARE(dialog.list()->topLevelItemCount(), rows);
}

void TestReviewDialog::dueText_data()
{
    QTest::addColumn<qint64>("dueMs");
    QTest::addColumn<QString>("shown");
    // Now is 2026-03-10 12:00 UTC (1773144000000).
    QTest::newRow("a minute ago") << qint64(1773143940000) << "now";
    // Exactly 00:00 of the same day, the earliest time that still reads "now".
    QTest::newRow("this morning") << qint64(1773100800000) << "now";
    // Noon of the day before: a line is overdue once its day has passed, not once its time has.
    QTest::newRow("yesterday") << qint64(1773057600000) << "overdue";
    // One hour ahead (3,600,000 ms) is 13:00 on the same day, so the time is shown; a later day
    // shows its date.
    QTest::newRow("later today") << qint64(1773147600000) << "1:00 PM";
    QTest::newRow("in three days") << qint64(1773403200000) << "3/13/26";
}

void TestReviewDialog::dueText()
{
    QFETCH(qint64, dueMs);
    QFETCH(QString, shown);
    // The current time is passed in, so the result does not depend on the clock.
    QCOMPARE(ReviewDialog::dueText(dueMs, 1773144000000), shown);
}

void TestReviewDialog::intervalText_data()
{
    QTest::addColumn<qint64>("afterMs");
    QTest::addColumn<QString>("shown");
    QTest::newRow("1 min") << qint64(60'000) << "1 min";
    QTest::newRow("10 min") << qint64(600'000) << "10 min";
    QTest::newRow("2 h") << qint64(7'200'000) << "2 h";
    QTest::newRow("8 d") << qint64(8 * 86'400'000LL) << "8 d";
}

void TestReviewDialog::intervalText()
{
    QFETCH(qint64, afterMs);
    QFETCH(QString, shown);
    // The method takes the due time and the current time, not a length, so the interval is added
    // to a fixed base.
    QCOMPARE(ReviewDialog::intervalText(1773144000000 + afterMs, 1773144000000), shown);
}

void TestReviewDialog::listFillsFromTheStore()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Three days back is overdue at any hour of the day, and being the oldest it comes first in
    // the list.
    dueLine(m_song, 2000, "The sun is up", now - 3 * 86'400'000LL);
    dueLine(m_other, 0, "A cup of tea", now - 1000);
    dueLine(m_song, 8000, "We walk to the park", now + 86'400'000); // not due
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    ReviewDialog dialog(&queue);
    showAndWait(dialog, 2);
    QTreeWidget *list = dialog.list();
    QCOMPARE(list->topLevelItem(0)->text(0), "Morning walk");
    QCOMPARE(list->topLevelItem(0)->text(1), "The sun is up");
    QCOMPARE(list->topLevelItem(0)->text(2), "overdue");
    QCOMPARE(list->topLevelItem(1)->text(0), "Evening tea");
    QCOMPARE(list->topLevelItem(1)->text(1), "A cup of tea");
    // A new day may have begun in the last second; then it is overdue too.
    QVERIFY(list->topLevelItem(1)->text(2) == "now" || list->topLevelItem(1)->text(2) == "overdue");
    QVERIFY(list->isSortingEnabled());
    list->sortByColumn(0, Qt::AscendingOrder);
    QCOMPARE(list->topLevelItem(0)->text(0), "Evening tea");
    // The sort by song has just put "Evening tea" on top. Sorted as words, "now" would keep it
    // there before "overdue"; sorted by due time, the line three days old moves up.
    list->sortByColumn(2, Qt::AscendingOrder);
    QCOMPARE(list->topLevelItem(0)->text(1), "The sun is up"); // by time, not by word
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
}

void TestReviewDialog::gradeKeysWriteTheStore_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<qint64>("intervalMs");
    QTest::addColumn<qint64>("state");
    QTest::addColumn<QString>("shown");
    // A new card's first grades (ts-fsrs, default parameters): the learning steps, or Review.
    QTest::newRow("1 Again") << int(Qt::Key_1) << qint64(60'000) << qint64(1) << "Again (1)\n1 min";
    QTest::newRow("2 Hard") << int(Qt::Key_2) << qint64(360'000) << qint64(1) << "Hard (2)\n6 min";
    QTest::newRow("3 Good") << int(Qt::Key_3) << qint64(600'000) << qint64(1) << "Good (3)\n10 min";
    // Easy skips the minute-long steps: the state is 2 at once and the interval is 8 days.
    QTest::newRow("4 Easy") << int(Qt::Key_4) << qint64(8 * 86'400'000LL) << qint64(2)
                            << "Easy (4)\n8 d";
}

void TestReviewDialog::gradeKeysWriteTheStore()
{
    QFETCH(int, key);
    QFETCH(qint64, intervalMs);
    QFETCH(qint64, state);
    QFETCH(QString, shown);
    // Due one second after the epoch, so it is due whatever the clock says.
    const qint64 id = dueLine(m_song, 2000, "The sun is up", 1000);
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    ReviewDialog dialog(&queue);
    showAndWait(dialog, 1);
    QSignalSpy playing(&dialog, &ReviewDialog::drillLine);
    QSignalSpy ended(&dialog, &ReviewDialog::drillEnded);

    // Before the drill a digit grades nothing.
    QTest::keyClick(dialog.list(), Qt::Key(key));
    QCOMPARE(playing.size(), 0);
    QVERIFY(!dialog.gradeButton(FsrsGrade::Good)->isEnabled());

    dialog.drillButton()->setFocus();
    // Qt presses a focused button with Space. The signal is counted right after, without waiting,
    // so the drill must start within the key event.
    QTest::keyClick(dialog.drillButton(), Qt::Key_Space); // presses Drill
    QCOMPARE(playing.size(), 1);
    const ReviewItem item = playing[0][0].value<ReviewItem>();
    QCOMPARE(item.text, "The sun is up");
    QCOMPARE(item.audioPath, m_song);
    QCOMPARE(item.startUnits, 2000);
    // The end is the start of the next later time, 2.00 s or 8000 units; the translation sharing
    // 0.50 s does not cut the line short.
    QCOMPARE(item.endUnits, std::optional<std::int32_t>(8000));
    QCOMPARE(item.translation, "太阳出来了");
    // The digit keys have consecutive codes, so Key_3 - Key_0 is 3, the value of Good. The button
    // already names the interval its grade would give.
    QCOMPARE(dialog.gradeButton(FsrsGrade(key - Qt::Key_0))->text(), shown);

    QTest::keyClick(dialog.list(), Qt::Key(key));
    // The only line has been graded, so the same key press also ends the drill.
    QCOMPARE(ended.size(), 1);
    QCOMPARE(dialog.statusLabel()->text(), "No lines are due.");
    QSignalSpy history(&store, &ReviewStore::lineHistoryReady);
    store.requestLineHistory(id); // after the grade's write
    // The answer shows that the earlier write is done; reading the file before it could find the
    // old state.
    QVERIFY(history.wait());
    const std::optional<ReviewState> got = StoreDatabase(m_store).reviewState(id);
    QVERIFY(got);
    QCOMPARE(got->state, state);
    QCOMPARE(got->reps, 1);
    // The review time comes from the clock, not from the seeded due time of 1000.
    QVERIFY(got->lastReviewMs > 1000);
    // The new due time counts from the review: for Good, 600,000 ms after it, however late the
    // line was.
    QCOMPARE(got->dueMs - got->lastReviewMs, intervalMs);
}

void TestReviewDialog::drillsTheSelectedLinesAndEnds()
{
    // Due times of 1000, 2000 and 3000 fix the row order, so rows 1 and 2 below are the second and
    // third lines.
    dueLine(m_song, 2000, "The sun is up", 1000);
    const qint64 second = dueLine(m_song, 8000, "We walk to the park", 2000);
    const qint64 third = dueLine(m_other, 0, "A cup of tea", 3000);
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    ReviewDialog dialog(&queue);
    showAndWait(dialog, 3);
    dialog.list()->topLevelItem(1)->setSelected(true);
    dialog.list()->topLevelItem(2)->setSelected(true);
    QSignalSpy started(&dialog, &ReviewDialog::drillStarted);
    QSignalSpy playing(&dialog, &ReviewDialog::drillLine);
    QSignalSpy ended(&dialog, &ReviewDialog::drillEnded);
    QTest::mouseClick(dialog.drillButton(), Qt::LeftButton);
    QCOMPARE(started.size(), 1);
    const auto lines = started[0][0].value<QList<ReviewItem>>();
    // The unselected first line stays out, though it is due as well.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0].lineId, second);
    QCOMPARE(lines[1].lineId, third);
    QCOMPARE(playing[0][0].value<ReviewItem>().lineId, second);
    QTest::keyClick(dialog.list(), Qt::Key_3);
    QCOMPARE(playing.size(), 2);
    QCOMPARE(playing[1][0].value<ReviewItem>().lineId, third);
    QCOMPARE(playing[1][0].value<ReviewItem>().endUnits, std::nullopt); // no lyrics beside it
    QTest::mouseClick(dialog.gradeButton(FsrsGrade::Hard), Qt::LeftButton);
    QCOMPARE(ended.size(), 1);
    // The lines graded Good and Hard fall due again within minutes, yet neither comes back in this
    // drill.
    QCOMPARE(playing.size(), 2);
}

void TestReviewDialog::exportWritesAPackage_data()
{
    QTest::addColumn<bool>("selectOne");
    QTest::addColumn<QString>("said");
    QTest::newRow("the selected line") << true << "1 line exported to %1.";
    // Without a selection the export takes in hard lines that are not due: the list shows two
    // rows, but three lines are exported.
    QTest::newRow("every hard line") << false << "3 lines exported to %1.";
}

void TestReviewDialog::exportWritesAPackage()
{
    QFETCH(bool, selectOne);
    QFETCH(QString, said);
    dueLine(m_song, 2000, "The sun is up", 1000);
    dueLine(m_song, 16000, "Birds are singing", 2000); // the last line: to the song's end
    {
        // The inner block closes this connection before the ReviewStore opens the file.
        StoreDatabase db(m_store); // hard, though not due
        db.setHard({m_other, 0, "A cup of tea"}, true, QDateTime::currentMSecsSinceEpoch() + 9999);
    }
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    ReviewDialog dialog(&queue);
    showAndWait(dialog, 2);
    if (selectOne)
        dialog.list()->topLevelItem(1)->setSelected(true);
    const QString package = m_dir->filePath("lines.apkg");
    // Set up before the click, so that it is ready when the file dialog opens.
    OpenDialogAnswer answer(package);
    QTest::mouseClick(dialog.exportButton(), Qt::LeftButton);
    QTRY_VERIFY(answer.answered());
    // The export goes on after the click; its closing message is awaited for up to 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(dialog.statusLabel()->text(), said.arg(package), 30000);
    QVERIFY(dialog.exportButton()->isEnabled());
    const QByteArray listing = QFile::encodeName(m_dir->filePath("unzip.txt"));
    // With -t, unzip checks every entry without extracting it and exits with 0 only when all are
    // sound. It prints a "testing:" line for each entry.
    QCOMPARE(run("unzip", {"-t", QFile::encodeName(package)}, listing), 0);
    QFile listedFile(QString::fromLocal8Bit(listing));
    QVERIFY(listedFile.open(QIODevice::ReadOnly));
    const QByteArray listed = listedFile.readAll();
    QVERIFY2(listed.contains("collection.anki2"), listed.constData());
    // The prefix ties the match to an entry's name, since the listing also holds the package's
    // path.
    QVERIFY2(listed.contains("testing: media"), listed.constData());
}

void TestReviewDialog::exportFailureSaysWhyAndLeavesNoFile()
{
    dueLine(m_song, 2000, "The sun is up", 1000);
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    ReviewDialog dialog(&queue);
    showAndWait(dialog, 1);
    dialog.list()->topLevelItem(0)->setSelected(true);
    // Removed only after the row is listed, so that the export is what meets the missing file.
    QVERIFY(QFile::remove(m_song)); // gone since the list was made
    const QString package = m_dir->filePath("lines.apkg");
    OpenDialogAnswer answer(package);
    QTest::mouseClick(dialog.exportButton(), Qt::LeftButton);
    QTRY_VERIFY(answer.answered());
    QTRY_VERIFY_WITH_TIMEOUT(dialog.statusLabel()->text().startsWith("Export failed: "), 30000);
    QVERIFY2(dialog.statusLabel()->text().contains("Morning walk"),
             qPrintable(dialog.statusLabel()->text()));
    // A failed export leaves no partial package behind, and the button can be used again.
    QVERIFY(!QFile::exists(package));
    QVERIFY(dialog.exportButton()->isEnabled());
}

void TestReviewDialog::escapeCloses()
{
    dueLine(m_song, 2000, "The sun is up", 1000);
    ReviewStore store(m_store);
    ReviewQueue queue(&store);
    ReviewDialog dialog(&queue);
    showAndWait(dialog, 1);
    QSignalSpy ended(&dialog, &ReviewDialog::drillEnded);
    QTest::mouseClick(dialog.drillButton(), Qt::LeftButton);
    QTest::keyClick(dialog.list(), Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(ended.size(), 1); // closing ends the drill
    // The queue has left the drill as well, although its line was never graded.
    QVERIFY(!queue.drilling());
}

// The test class is declared in a .cpp file, so its moc output has to be included below.
QTEST_MAIN(TestReviewDialog)
#include "tst_reviewdialog.moc"
