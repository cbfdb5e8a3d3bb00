// SPDX-License-Identifier: GPL-3.0-or-later
// The window's practice history on a real store file under a temporary $XDG_DATA_HOME: what is
// recorded without asking, the hard mark across a restart of the window, the review list and
// its drill through the window's session, and a data folder that cannot be written. Playback
// goes to a fake output: what matters here is which line the session starts.
// The suite runs without root's file access override, so a folder's modes mean what they say.
#include "envoverride.h"
#include "fakesoundoutput.h"
#include "opendialoganswer.h"
#include "practicestore.h"
#include "privileges.h"
#include "reviewactions.h"
#include "reviewdialog.h"
#include "reviewstore.h"
#include "songfolderfixture.h"
#include "songscanjob.h"
#include "storedatabase.h"
#include "unit1.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTreeWidget>
#include <QtTest>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>

extern char **environ;

namespace {

// Runs a program with args, its output into the file outPath, and waits for it (posix_spawn:
// a fork with the store's threads running is refused under ThreadSanitizer). Returns its exit
// code, -1 when it did not run or exit.
int run(const QByteArray &program, const QList<QByteArray> &args, const QByteArray &outPath)
{
    QList<QByteArray> bytes{program};
    bytes += args;
    std::vector<char *> argv;
    for (QByteArray &arg : bytes)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, program.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

constexpr int kNoiseLines = 5; // one, two, deux, three, last
constexpr int kTonesLines = 2; // alpha, beta

} // namespace

class TstReviewActions : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void playsAndRepeatsAreRecorded();
    void hardMarkSurvivesARestart();
    void contextMenuMarksTheLineUnderThePointer();
    void marksShowWhereverTheSongsAudioIs_data();
    void marksShowWhereverTheSongsAudioIs();
    void theDrillPlaysTheDueLineAndTheGradeSchedulesIt_data();
    void theDrillPlaysTheDueLineAndTheGradeSchedulesIt();
    void theReviewButtonCountsTheDueLines();
    void dictationResultsAndTakesAreRecorded();
    void theHardLinesExportFromTheWindowsReviewList();
    void anUnwritableDataFolderIsSaidOnce_data();
    void anUnwritableDataFolderIsSaidOnce();
    void aDamagedStoreIsSetAsideAndSaidOnce();
    void aFailedWriteNeverHidesWhyALineDidNotPlay();

private:
    // A window as the learner starts it: the songs of m_songs's folder listed.
    std::unique_ptr<TForm1> openWindow(const QString &folder);
    // Selects the song named name in the list and waits until its lyrics are in the pane.
    bool selectSong(TForm1 &form, const QString &name, int lineCount);
    static void placeCaret(TForm1 &form, int line);
    // The lyrics lines of the song shown that the learner marked hard, as the window shows them.
    static QList<int> markedLines(const TForm1 &form, int lineCount);
    QString storePath() const { return m_data->filePath("lineplay/lineplay.sqlite"); }

    QTemporaryDir m_settings;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<EnvOverride> m_dataHome;
    QTemporaryDir m_folder;
    TwoSongs m_songs;
    std::shared_ptr<FakeSink> m_sink;
};

void TstReviewActions::initTestCase()
{
    QVERIFY(dropFileAccessOverride());
    QVERIFY(m_settings.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    QString error;
    QVERIFY2(writeTwoSongs(m_folder.path(), 5, &m_songs, &error), qPrintable(error));
}

void TstReviewActions::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    m_dataHome = std::make_unique<EnvOverride>("XDG_DATA_HOME", m_data->path());
    m_sink = std::make_shared<FakeSink>();
    openUserSettings()->clear(); // every case starts from the default practice settings
}

void TstReviewActions::cleanup()
{
    ::chmod(QFile::encodeName(m_data->path()).constData(), 0700);
    m_dataHome.reset();
    m_data.reset();
}

std::unique_ptr<TForm1> TstReviewActions::openWindow(const QString &folder)
{
    auto form = std::make_unique<TForm1>();
    const std::shared_ptr<FakeSink> sink = m_sink;
    form->setSoundOutputFactory([sink] { return std::make_unique<FakeOutput>(sink); });
    form->PauseBox->setValue(0); // no silence between plays: the tests wait for none
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        return nullptr;
    form->openSongFolder(QFile::encodeName(folder + '/'));
    const auto *scan = form->findChild<SongScanJob *>();
    if (!scan ||
        !QTest::qWaitFor([&] { return form->ListBox1->count() == 2 && !scan->isRunning(); }, 20000))
        return nullptr;
    QTest::qWait(50); // the walk's last word is in the label
    return form;
}

bool TstReviewActions::selectSong(TForm1 &form, const QString &name, int lineCount)
{
    const QList<QListWidgetItem *> rows = form.ListBox1->findItems(name, Qt::MatchExactly);
    if (rows.size() != 1)
        return false;
    // The list makes its first row current when it takes the keys: that song may be selected
    // already.
    if (form.ListBox1->currentItem() != rows.first()) {
        QSignalSpy shown(&form, &TForm1::lyricsShown);
        form.ListBox1->setCurrentItem(rows.first());
        if (!QTest::qWaitFor([&] { return !shown.isEmpty(); }, 10000))
            return false;
    }
    return QTest::qWaitFor(
        [&] { return form.session()->lineCount() == lineCount && !form.RichEdit1->isFilling(); },
        10000);
}

void TstReviewActions::placeCaret(TForm1 &form, int line)
{
    form.RichEdit1->setTextCursor(QTextCursor(form.RichEdit1->blockOfLyricsLine(line)));
}

QList<int> TstReviewActions::markedLines(const TForm1 &form, int lineCount)
{
    QList<int> marked;
    for (int line = 0; line < lineCount; ++line) {
        if (form.reviewActions()->isMarkedHard(line))
            marked.append(line);
    }
    return marked;
}

void TstReviewActions::playsAndRepeatsAreRecorded()
{
    const QString noise = QFile::decodeName(m_songs.noise.audioPath);
    {
        std::unique_ptr<TForm1> form = openWindow(m_folder.path());
        QVERIFY(form);
        QVERIFY(selectSong(*form, "noise", kNoiseLines));
        QSignalSpy finished(form.get(), &TForm1::playbackFinished);
        QSignalSpy started(form->session(), &PracticeSession::lineStarted);
        form->PlaysBox->setValue(3);
        placeCaret(*form, 1);
        QTest::keyClick(form->RichEdit1, Qt::Key_Return); // "two": three plays
        QVERIFY(finished.wait(20000));
        QCOMPARE(started.size(), 3);
        form->PlaysBox->setValue(1);
        placeCaret(*form, 3);
        QTest::keyClick(form->RichEdit1, Qt::Key_Return); // "three": once
        QVERIFY(finished.wait(20000));
        QTest::keyClick(form->RichEdit1, Qt::Key_Space); // "three" again, a play of its own
        QVERIFY(finished.wait(20000));
    } // the window closes; the store has written what was asked of it

    StoreDatabase db(storePath());
    QVERIFY2(db.openProblem().isEmpty(), qPrintable(db.openProblem()));
    const LineHistory two = db.lineHistory(StoreLine{noise, 5000, "two"});
    QVERIFY(two.lineId != 0);
    QCOMPARE(two.playCount, 1);
    QCOMPARE(two.repeatCount, 2);
    const LineHistory three = db.lineHistory(StoreLine{noise, 8000, "three"});
    QCOMPARE(three.playCount, 2);
    QCOMPARE(three.repeatCount, 0);
    // Lines shown but never played are known to the store's lyrics only, not played.
    QCOMPARE(db.lineHistory(StoreLine{noise, 2000, "one"}).playCount, 0);
    QCOMPARE(db.lineHistory(StoreLine{noise, 5000, "deux"}).playCount, 0);
}

void TstReviewActions::hardMarkSurvivesARestart()
{
    const QString noise = QFile::decodeName(m_songs.noise.audioPath);
    const auto marksAfterStart = [&](QList<int> *marked) {
        std::unique_ptr<TForm1> form = openWindow(m_folder.path());
        QVERIFY(form);
        QSignalSpy changed(form->reviewActions(), &ReviewActions::hardMarksChanged);
        QVERIFY(selectSong(*form, "noise", kNoiseLines));
        QVERIFY(changed.wait(5000) || !changed.isEmpty()); // the store's answer, once in
        QTest::qWait(100);
        marked->clear();
        for (int line = 0; line < kNoiseLines; ++line) {
            if (form->reviewActions()->isMarkedHard(line))
                marked->append(line);
        }
    };

    {
        std::unique_ptr<TForm1> form = openWindow(m_folder.path());
        QVERIFY(form);
        QVERIFY(selectSong(*form, "noise", kNoiseLines));
        const QString text = form->RichEdit1->toPlainText();
        placeCaret(*form, 3);
        QTest::keyClick(form->RichEdit1, Qt::Key_H, Qt::ControlModifier);
        QVERIFY(form->reviewActions()->isMarkedHard(3));
        placeCaret(*form, 0);
        QTest::keyClick(form->RichEdit1, Qt::Key_H, Qt::ControlModifier);
        QTest::keyClick(form->RichEdit1, Qt::Key_H, Qt::ControlModifier); // and off again
        QVERIFY(!form->reviewActions()->isMarkedHard(0));
        QCOMPARE(form->RichEdit1->toPlainText(), text); // the key typed nothing
    }
    QList<int> marked;
    marksAfterStart(&marked);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(marked, QList<int>{3});
    {
        StoreDatabase db(storePath());
        const HardLineList hard = db.hardLines();
        QCOMPARE(hard.lines.size(), 1);
        QCOMPARE(hard.lines.first().text, QString("three"));
        QCOMPARE(hard.lines.first().hardReasons, int(HardMarked));
    }

    // Taken away, it stays away after the next start.
    {
        std::unique_ptr<TForm1> form = openWindow(m_folder.path());
        QVERIFY(form);
        QSignalSpy changed(form->reviewActions(), &ReviewActions::hardMarksChanged);
        QVERIFY(selectSong(*form, "noise", kNoiseLines));
        QTRY_VERIFY(form->reviewActions()->isMarkedHard(3));
        placeCaret(*form, 3);
        QTest::keyClick(form->RichEdit1, Qt::Key_H, Qt::ControlModifier);
        QVERIFY(!form->reviewActions()->isMarkedHard(3));
    }
    marksAfterStart(&marked);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(marked, QList<int>{});
}

void TstReviewActions::contextMenuMarksTheLineUnderThePointer()
{
    std::unique_ptr<TForm1> form = openWindow(m_folder.path());
    QVERIFY(form);
    QVERIFY(selectSong(*form, "noise", kNoiseLines));
    LyricsPane *pane = form->RichEdit1;
    placeCaret(*form, 0); // the caret elsewhere: the menu acts on the pointer's line
    const QPoint at =
        pane->cursorRect(QTextCursor(pane->blockOfLyricsLine(4))).center() + QPoint(4, 0);
    const auto menuAction = [&](const QString &name) -> QAction * {
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, pane->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(pane->viewport(), &event);
        QMenu *menu = nullptr;
        if (!QTest::qWaitFor(
                [&] {
                    return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) !=
                           nullptr;
                },
                5000))
            return nullptr;
        return menu->findChild<QAction *>(name);
    };
    QAction *mark = menuAction("HardAction");
    QVERIFY(mark);
    QCOMPARE(mark->text(), QString("Mark as hard"));
    mark->trigger();
    QApplication::activePopupWidget()->close();
    QVERIFY(form->reviewActions()->isMarkedHard(4));
    QVERIFY(!form->reviewActions()->isMarkedHard(0));
    QAction *unmark = menuAction("HardAction");
    QVERIFY(unmark);
    QCOMPARE(unmark->text(), QString("Not hard"));
    QApplication::activePopupWidget()->close();
}

void TstReviewActions::marksShowWhereverTheSongsAudioIs_data()
{
    QTest::addColumn<bool>("copied"); // the folder copied (both kept) or moved
    QTest::newRow("a copy of the folder") << true;
    QTest::newRow("the folder moved") << false;
}

void TstReviewActions::marksShowWhereverTheSongsAudioIs()
{
    QFETCH(bool, copied);
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString first = parent.filePath("first");
    const QString second = parent.filePath("second");
    QVERIFY(QDir().mkpath(first));
    for (const SongEntry &song : {m_songs.noise, m_songs.tones}) {
        for (const QByteArray &path : {song.audioPath, song.lrcPath}) {
            const QString name = QFileInfo(QFile::decodeName(path)).fileName();
            QVERIFY(QFile::copy(QFile::decodeName(path), first + '/' + name));
        }
    }
    {
        std::unique_ptr<TForm1> form = openWindow(first);
        QVERIFY(form);
        QVERIFY(selectSong(*form, "noise", kNoiseLines));
        placeCaret(*form, 3);
        QTest::keyClick(form->RichEdit1, Qt::Key_H, Qt::ControlModifier);
        QCOMPARE(markedLines(*form, kNoiseLines), QList<int>{3});
    }
    if (copied) {
        QVERIFY(QDir().mkpath(second));
        for (const QString &name : QDir(first).entryList(QDir::Files))
            QVERIFY(QFile::copy(first + '/' + name, second + '/' + name));
    } else {
        QVERIFY(QDir().rename(first, second));
    }

    // The same audio at its other place: its marks, before anything is recorded there.
    {
        std::unique_ptr<TForm1> form = openWindow(second);
        QVERIFY(form);
        QVERIFY(selectSong(*form, "noise", kNoiseLines));
        QTRY_COMPARE(markedLines(*form, kNoiseLines), QList<int>{3});
    }
    {
        // Showing the song was seeing its audio there: the review list finds it there.
        StoreDatabase db(storePath());
        const HardLineList hard = db.hardLines();
        QCOMPARE(hard.lines.size(), 1);
        QCOMPARE(hard.lines.first().songPath, second + "/noise.mp3");
    }
    {
        std::unique_ptr<TForm1> form = openWindow(second);
        QVERIFY(form);
        QVERIFY(selectSong(*form, "noise", kNoiseLines));
        QTRY_COMPARE(markedLines(*form, kNoiseLines), QList<int>{3});
        placeCaret(*form, 0);
        QTest::keyClick(form->RichEdit1, Qt::Key_H, Qt::ControlModifier);
        QCOMPARE(markedLines(*form, kNoiseLines), (QList<int>{0, 3}));
    }
    if (!copied)
        return;
    // Back at the first copy, seen last at the second: it shares the history, the new mark too.
    std::unique_ptr<TForm1> form = openWindow(first);
    QVERIFY(form);
    QVERIFY(selectSong(*form, "noise", kNoiseLines));
    QTRY_COMPARE(markedLines(*form, kNoiseLines), (QList<int>{0, 3}));
    QTest::qWait(200); // no later answer takes them away
    QCOMPARE(markedLines(*form, kNoiseLines), (QList<int>{0, 3}));
}

void TstReviewActions::theDrillPlaysTheDueLineAndTheGradeSchedulesIt_data()
{
    QTest::addColumn<bool>("songListed"); // the due line's song is in the window's song list
    QTest::newRow("a song of the list") << true;
    QTest::newRow("a song the list does not show") << false;
}

void TstReviewActions::theDrillPlaysTheDueLineAndTheGradeSchedulesIt()
{
    QFETCH(bool, songListed);
    const QString noise = QFile::decodeName(m_songs.noise.audioPath);
    // "deux", marked hard in an earlier session: it entered review, due at once.
    qint64 lineId = 0;
    {
        StoreDatabase db(storePath());
        lineId = db.setHard({noise, 5000, "deux"}, true, QDateTime::currentMSecsSinceEpoch());
    }
    // The other song alone, in a folder of its own, when the due line's song is not listed.
    QTemporaryDir otherFolder;
    if (!songListed) {
        QVERIFY(QFile::copy(QFile::decodeName(m_songs.tones.audioPath),
                            otherFolder.filePath("tones.mp3")));
        QVERIFY(QFile::copy(QFile::decodeName(m_songs.tones.lrcPath),
                            otherFolder.filePath("tones.lrc")));
        QVERIFY(QFile::copy(QFile::decodeName(m_songs.tones.audioPath),
                            otherFolder.filePath("tones 2.mp3")));
        QVERIFY(QFile::copy(QFile::decodeName(m_songs.tones.lrcPath),
                            otherFolder.filePath("tones 2.lrc")));
    }
    std::unique_ptr<TForm1> form = openWindow(songListed ? m_folder.path() : otherFolder.path());
    QVERIFY(form);
    QVERIFY(selectSong(*form, "tones", kTonesLines)); // another song is on show
    form->PlaysBox->setValue(2);                      // the practice settings apply

    // Ctrl+R opens the review list: the due line, with its song and "now".
    QTest::keyClick(form->RichEdit1, Qt::Key_R, Qt::ControlModifier);
    ReviewDialog *dialog = form->reviewActions()->dialog();
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QTRY_COMPARE(dialog->list()->topLevelItemCount(), 1);
    QCOMPARE(dialog->list()->topLevelItem(0)->text(0), QString("noise"));
    QCOMPARE(dialog->list()->topLevelItem(0)->text(1), QString("deux"));
    QCOMPARE(dialog->list()->topLevelItem(0)->text(2), QString("now"));

    // The drill loads its song and plays it, with the practice settings (two plays).
    QSignalSpy started(form->session(), &PracticeSession::lineStarted);
    QSignalSpy finished(form.get(), &TForm1::playbackFinished);
    QTest::mouseClick(dialog->drillButton(), Qt::LeftButton);
    QVERIFY(finished.wait(20000));
    QCOMPARE(form->session()->audioPath(), m_songs.noise.audioPath);
    QCOMPARE(form->Label1->text(), noise);
    QCOMPARE(started.size(), 2);
    QCOMPARE(started.first().first().toInt(), 2);
    QCOMPARE(started.first().at(1).value<QList<int>>(), (QList<int>{1, 2}));
    QCOMPARE(form->RichEdit1->caretLyricsLine(), 2);
    QCOMPARE(form->ListBox1->currentItem() ? form->ListBox1->currentItem()->text() : QString(),
             songListed ? QString("noise") : QString());

    // Good (key 3): the second learning step, ten minutes on.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QTest::keyClick(dialog->list(), Qt::Key_3);
    QTRY_VERIFY(!dialog->gradeButton(FsrsGrade::Good)->isEnabled()); // the drill is over
    dialog->close();
    form.reset(); // the grade's write is done before the store closes
    const std::optional<ReviewState> state = StoreDatabase(storePath()).reviewState(lineId);
    QVERIFY(state);
    QCOMPARE(state->reps, 1);
    QCOMPARE(state->state, 1); // Learning
    QVERIFY(state->lastReviewMs >= before);
    QCOMPARE(state->dueMs - state->lastReviewMs, 600'000);
}

void TstReviewActions::theReviewButtonCountsTheDueLines()
{
    const QString noise = QFile::decodeName(m_songs.noise.audioPath);
    // From an earlier session: "deux" due now, "one" due in two seconds.
    {
        StoreDatabase db(storePath());
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        db.setHard({noise, 5000, "deux"}, true, nowMs);
        const qint64 soon = db.setHard({noise, 2000, "one"}, true, nowMs);
        ReviewState state;
        state.dueMs = nowMs + 2000;
        state.state = 1;
        state.reps = 1;
        state.lastReviewMs = nowMs;
        db.updateReviewState(soon, state);
    }
    std::unique_ptr<TForm1> form = openWindow(m_folder.path());
    QVERIFY(form);
    QPushButton *button = form->ReviewButton;
    QTRY_COMPARE(button->text(), QString("Review (1)…"));
    QVERIFY(button->toolTip().contains("1 line is due now."));
    // Nothing else happens: the button counts the next line once it falls due.
    QTRY_COMPARE_WITH_TIMEOUT(button->text(), QString("Review (2)…"), 5000);
    QVERIFY(button->toolTip().contains("2 lines are due now."));

    // A line marked hard enters review, due at once.
    QVERIFY(selectSong(*form, "noise", kNoiseLines));
    placeCaret(*form, 3);
    QTest::keyClick(form->RichEdit1, Qt::Key_H, Qt::ControlModifier);
    QTRY_COMPARE(button->text(), QString("Review (3)…"));

    // The button opens the list; a line graded Good is due again in ten minutes, not now.
    QTest::mouseClick(button, Qt::LeftButton);
    ReviewDialog *dialog = form->reviewActions()->dialog();
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QTRY_COMPARE(dialog->list()->topLevelItemCount(), 3);
    QSignalSpy drilled(form->reviewActions(), &ReviewActions::drillLineStarted);
    QTest::mouseClick(dialog->drillButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!drilled.isEmpty(), 20000);
    QTest::mouseClick(dialog->gradeButton(FsrsGrade::Good), Qt::LeftButton);
    QTRY_COMPARE(button->text(), QString("Review (2)…"));
    dialog->close();
}

void TstReviewActions::dictationResultsAndTakesAreRecorded()
{
    const QString noise = QFile::decodeName(m_songs.noise.audioPath);
    {
        std::unique_ptr<TForm1> form = openWindow(m_folder.path());
        QVERIFY(form);
        QVERIFY(selectSong(*form, "noise", kNoiseLines));
        DictationAttempt attempt;
        attempt.songKey = noise;
        attempt.lineOffset = 8000;
        attempt.lineText = "three";
        attempt.answer = "tree";
        attempt.attemptNumber = 2;
        attempt.wordCount = 1;
        attempt.wrongWords = {"three"};
        attempt.checkedAtUtc = QDateTime::currentDateTimeUtc();
        form->dictationResultSink()->recordDictation(attempt);
        QVERIFY(form->reviewActions()->recordTake(1, "/takes/two-1.wav"));
        QVERIFY(!form->reviewActions()->recordTake(kNoiseLines, "/takes/none.wav"));
        // A line wrong in dictation is hard by the rule: a hollow mark, not the learner's.
        QTRY_VERIFY(form->reviewActions()->isHardByRule(3));
        QVERIFY(!form->reviewActions()->isMarkedHard(3));
    }
    StoreDatabase db(storePath());
    const LineHistory three = db.lineHistory(StoreLine{noise, 8000, "three"});
    QCOMPARE(three.dictationCount, 1);
    QCOMPARE(three.hardReasons, int(HardDictationErrors));
    const LineHistory two = db.lineHistory(StoreLine{noise, 5000, "two"});
    QCOMPARE(two.takePaths, QStringList{"/takes/two-1.wav"});
}

void TstReviewActions::theHardLinesExportFromTheWindowsReviewList()
{
    std::unique_ptr<TForm1> form = openWindow(m_folder.path());
    QVERIFY(form);
    QVERIFY(selectSong(*form, "noise", kNoiseLines));
    for (const int line : {0, 4}) {
        placeCaret(*form, line);
        QTest::keyClick(form->RichEdit1, Qt::Key_H, Qt::ControlModifier);
    }
    QTest::keyClick(form->RichEdit1, Qt::Key_R, Qt::ControlModifier);
    ReviewDialog *dialog = form->reviewActions()->dialog();
    QVERIFY(dialog);
    QTRY_COMPARE(dialog->list()->topLevelItemCount(), 2);
    // Nothing selected: every hard line goes into the package.
    const QString package = m_data->filePath("hard lines.apkg");
    OpenDialogAnswer answer(package);
    QTest::mouseClick(dialog->exportButton(), Qt::LeftButton);
    QTRY_VERIFY(answer.answered());
    QTRY_COMPARE_WITH_TIMEOUT(dialog->statusLabel()->text(),
                              QString("2 lines exported to %1.").arg(package), 30000);
    const QByteArray listing = QFile::encodeName(m_data->filePath("unzip.txt"));
    QCOMPARE(run("unzip", {"-Z1", QFile::encodeName(package)}, listing), 0);
    QFile listed(QString::fromLocal8Bit(listing));
    QVERIFY(listed.open(QIODevice::ReadOnly));
    QStringList entries = QString::fromUtf8(listed.readAll()).split('\n', Qt::SkipEmptyParts);
    entries.sort();
    QCOMPARE(entries, (QStringList{"0", "1", "collection.anki2", "media"}));
}

void TstReviewActions::anUnwritableDataFolderIsSaidOnce_data()
{
    QTest::addColumn<bool>("startedOnAFolder"); // as "lineplay FOLDER" starts: its walk runs
    QTest::newRow("started empty") << false;
    QTest::newRow("started on a folder") << true;
}

void TstReviewActions::anUnwritableDataFolderIsSaidOnce()
{
    QFETCH(bool, startedOnAFolder);
    QVERIFY(::chmod(QFile::encodeName(m_data->path()).constData(), 0500) == 0);
    const QString said = QString("Cannot create the folder \"%1\". Practice history is not "
                                 "kept this session.")
                             .arg(m_data->filePath("lineplay"));
    TForm1 form;
    const std::shared_ptr<FakeSink> sink = m_sink;
    form.setSoundOutputFactory([sink] { return std::make_unique<FakeOutput>(sink); });
    QSignalSpy problems(form.reviewStore(), &ReviewStore::problem);
    if (startedOnAFolder)
        form.openSongFolder(QFile::encodeName(m_folder.path() + '/'));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Said where the walk's own status does not replace it at once: after its count.
    QTRY_COMPARE(form.Label3->text(), said);
    QTRY_COMPARE(form.ListBox1->count(), startedOnAFolder ? 2 : 0);
    QTest::qWait(300); // the walk's last word, had it one to come
    QCOMPARE(form.Label3->text(), said);
    QCOMPARE(problems.size(), 1);
    if (!startedOnAFolder) {
        form.openSongFolder(QFile::encodeName(m_folder.path() + '/'));
        QTRY_COMPARE(form.Label3->text(), QString("2 songs"));
    }
    QVERIFY(selectSong(form, "noise", kNoiseLines));

    // Practice goes on: a line plays, is marked hard and listed for review, in memory.
    QSignalSpy finished(&form, &TForm1::playbackFinished);
    placeCaret(form, 1);
    QTest::keyClick(form.RichEdit1, Qt::Key_Return);
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().first().toString(), QString());
    QTest::keyClick(form.RichEdit1, Qt::Key_H, Qt::ControlModifier);
    QTest::keyClick(form.RichEdit1, Qt::Key_R, Qt::ControlModifier);
    ReviewDialog *dialog = form.reviewActions()->dialog();
    QVERIFY(dialog);
    QTRY_COMPARE(dialog->list()->topLevelItemCount(), 1);
    QTest::qWait(200);
    QCOMPARE(problems.size(), 1); // said once, at the start, never again
    QCOMPARE(form.Label3->text(), QString());
    QVERIFY(!QFileInfo::exists(m_data->filePath("lineplay")));
}

void TstReviewActions::aDamagedStoreIsSetAsideAndSaidOnce()
{
    const QByteArray damaged = QByteArray("these are not the pages of a store\n").repeated(200);
    QVERIFY(QDir().mkpath(m_data->filePath("lineplay")));
    {
        QFile file(storePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(damaged), damaged.size());
    }
    std::unique_ptr<TForm1> form = openWindow(m_folder.path());
    QVERIFY(form);
    // Said once the walk has said its count, which would otherwise replace it.
    QTRY_VERIFY(form->Label3->text().startsWith(
        QString("The store \"%1\" was damaged (").arg(storePath())));
    QVERIFY(form->Label3->text().contains("It was set aside as"));
    const QStringList aside =
        QDir(m_data->filePath("lineplay")).entryList({"lineplay.sqlite.damaged-*"}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QVERIFY(form->Label3->text().contains(aside.first()));
    QFile kept(m_data->filePath("lineplay/" + aside.first()));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), damaged); // set aside whole, never emptied

    // The new store keeps this session's history.
    QVERIFY(selectSong(*form, "noise", kNoiseLines));
    placeCaret(*form, 2);
    QTest::keyClick(form->RichEdit1, Qt::Key_H, Qt::ControlModifier);
    form.reset();
    StoreDatabase db(storePath());
    QVERIFY2(db.openProblem().isEmpty(), qPrintable(db.openProblem()));
    QCOMPARE(db.hardLines().lines.size(), 1);
    QCOMPARE(db.hardLines().lines.first().text, QString("deux"));
}

void TstReviewActions::aFailedWriteNeverHidesWhyALineDidNotPlay()
{
    std::unique_ptr<TForm1> form = openWindow(m_folder.path());
    QVERIFY(form);
    QVERIFY(selectSong(*form, "noise", kNoiseLines));
    ReviewStore *store = form->reviewStore();
    // Every write asked so far has run on the store's thread once a read asked now is answered.
    const auto writesDone = [store] {
        QSignalSpy hard(store, &ReviewStore::hardLinesReady);
        store->requestHardLines();
        return hard.wait(20000);
    };
    // The lyrics' note reads the song's audio (the store knows a song by it): it must have run
    // before the file goes, or it is the write that starts failing, and the only one said.
    QVERIFY(writesDone());
    QSignalSpy problems(store, &ReviewStore::problem);
    QSignalSpy finished(form.get(), &TForm1::playbackFinished);
    const QString song = QFile::decodeName(m_songs.noise.audioPath);
    QVERIFY(QFile::rename(song, song + ".away"));
    placeCaret(*form, 0);
    QTest::keyClick(form->RichEdit1, Qt::Key_Return);
    QVERIFY(finished.wait(20000));
    const QString failure("Cannot open the song file: No such file or directory.");
    QCOMPARE(form->Label3->text(), failure);
    QVERIFY(writesDone());
    QVERIFY(problems.isEmpty()); // the line that did not play was not written
    // Marking the line cannot be written either (the store knows a song by its audio).
    QTest::keyClick(form->RichEdit1, Qt::Key_H, Qt::ControlModifier);
    QVERIFY(problems.wait());
    const QString said = problems.first().first().toString();
    QVERIFY2(said.startsWith("Practice history was not saved."), qPrintable(said));
    QTest::qWait(100);
    QCOMPARE(form->Label3->text(), failure);              // the player's reason stays
    QTRY_VERIFY(!form->reviewActions()->isMarkedHard(0)); // the store's answer: not marked

    // The player has said why: the next line that plays whole leaves the label empty, and
    // the store, writing again, says nothing more.
    QVERIFY(QFile::rename(song + ".away", song));
    placeCaret(*form, 3);
    QTest::keyClick(form->RichEdit1, Qt::Key_Return);
    QVERIFY(finished.wait(20000));
    QCOMPARE(form->Label3->text(), QString());
    QTest::qWait(200);
    QCOMPARE(form->Label3->text(), QString());
    QCOMPARE(problems.size(), 1);
}

QTEST_MAIN(TstReviewActions)
#include "tst_reviewactions.moc"
