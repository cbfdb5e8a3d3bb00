// SPDX-License-Identifier: GPL-3.0-or-later
// The hard marks and the review list driven as a person drives them: real clicks and keys from
// the X server (xdotool under Xvfb), on a real store file under a temporary $XDG_DATA_HOME.
// Playback goes to a fake output. Registered to run under xvfb-run; on any other platform it
// fails rather than pass without a real click.
#include "envoverride.h"
#include "fakesoundoutput.h"
#include "practicestore.h"
#include "reviewactions.h"
#include "reviewdialog.h"
#include "reviewstore.h"
#include "songfolderfixture.h"
#include "storedatabase.h"
#include "unit1.h"
#include "xdotool.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTreeWidget>
#include <QtTest>

class TstReviewActionsXdotool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void markHardAndReviewByHand();
    void theBarsReviewAndRecordControlsLeaveTheKeysToTheLyrics();

private:
    QTemporaryDir m_settings;
};

void TstReviewActionsXdotool::initTestCase()
{
    REQUIRE_X_TEST();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
}

void TstReviewActionsXdotool::markHardAndReviewByHand()
{
    QTemporaryDir data;
    const EnvOverride dataHome("XDG_DATA_HOME", data.path());
    QTemporaryDir folder;
    TwoSongs songs;
    QString error;
    QVERIFY2(writeTwoSongs(folder.path(), 5, &songs, &error), qPrintable(error));
    const QString noise = QFile::decodeName(songs.noise.audioPath);

    TForm1 form;
    auto sink = std::make_shared<FakeSink>();
    form.setSoundOutputFactory([sink] { return std::make_unique<FakeOutput>(sink); });
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.openSongFolder(QFile::encodeName(folder.path() + '/'));
    QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), QString("2 songs"), 20000);
    QTest::qWait(200); // laid out where the pointer will go
    const QList<QListWidgetItem *> rows = form.ListBox1->findItems("noise", Qt::MatchExactly);
    QCOMPARE(rows.size(), 1);
    QVERIFY(click(form.ListBox1->viewport(), form.ListBox1->visualItemRect(rows[0]).center()));
    QTRY_VERIFY_WITH_TIMEOUT(form.session()->lineCount() == 5 && !form.RichEdit1->isFilling(),
                             10000);

    LyricsPane *pane = form.RichEdit1;
    const QString text = pane->toPlainText();
    const auto lineAt = [pane](int line) {
        return pane->cursorRect(QTextCursor(pane->blockOfLyricsLine(line))).center() + QPoint(4, 0);
    };
    ReviewActions *review = form.reviewActions();

    // The context menu of "last": "Mark as hard", clicked.
    QVERIFY(click(pane->viewport(), lineAt(4), 3));
    QMenu *menu = nullptr;
    QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr);
    QAction *mark = menu->findChild<QAction *>("HardAction");
    QVERIFY(mark);
    QCOMPARE(mark->text(), QString("Mark as hard"));
    QTest::qWait(200); // shown where the pointer will go
    QVERIFY(click(menu, menu->actionGeometry(mark).center()));
    QTRY_VERIFY(review->isMarkedHard(4));
    QTRY_VERIFY(!QApplication::activePopupWidget());

    // Ctrl+H on the caret's line ("one", clicked): marked, and nothing typed into the lyrics.
    QVERIFY(click(pane->viewport(), lineAt(0)));
    QTRY_COMPARE(pane->caretLyricsLine(), 0);
    QVERIFY(key("ctrl+h"));
    QTRY_VERIFY(review->isMarkedHard(0));
    QCOMPARE(pane->toPlainText(), text);
    QVERIFY(!review->isMarkedHard(1) && !review->isMarkedHard(2) && !review->isMarkedHard(3));

    // Ctrl+R: the review list with both; Drill, then the grade keys, one line after the other.
    QVERIFY(key("ctrl+r"));
    QTRY_VERIFY(review->dialog() && review->dialog()->isVisible());
    ReviewDialog *dialog = review->dialog();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QTRY_COMPARE(dialog->list()->topLevelItemCount(), 2);
    QTest::qWait(200);
    QSignalSpy played(review, &ReviewActions::drillLineStarted);
    QSignalSpy ended(dialog, &ReviewDialog::drillEnded);
    QVERIFY(click(dialog->drillButton(), dialog->drillButton()->rect().center()));
    QTRY_COMPARE(played.size(), 1);
    const int first = played.first().first().toInt();
    QVERIFY(first == 0 || first == 4);
    QVERIFY(key("3")); // Good
    QTRY_COMPARE(played.size(), 2);
    QCOMPARE(played.at(1).first().toInt(), 4 - first);
    QVERIFY(key("1")); // Again
    QTRY_COMPARE(ended.size(), 1);
    dialog->close();

    // The grades' writes reach the file before a fresh connection reads it.
    QSignalSpy hard(form.reviewStore(), &ReviewStore::hardLinesReady);
    form.reviewStore()->requestHardLines();
    QVERIFY(hard.wait());
    StoreDatabase db(StoreDatabase::defaultPath());
    const LineHistory good =
        db.lineHistory(StoreLine{noise, first == 0 ? 2000 : 14000, first == 0 ? "one" : "last"});
    const LineHistory again =
        db.lineHistory(StoreLine{noise, first == 0 ? 14000 : 2000, first == 0 ? "last" : "one"});
    QVERIFY(good.inReview && again.inReview);
    QCOMPARE(good.review.reps, 1);
    QCOMPARE(good.review.dueMs - good.review.lastReviewMs, 600'000); // Good: 10 min
    QCOMPARE(again.review.reps, 1);
    QCOMPARE(again.review.dueMs - again.review.lastReviewMs, 60'000); // Again: 1 min
    QCOMPARE(good.hardReasons, int(HardMarked));
}

// Review and Record me on the practice bar, clicked: each does what it says, and the keys that
// follow act on the lyrics at once (the bar keeps none).
void TstReviewActionsXdotool::theBarsReviewAndRecordControlsLeaveTheKeysToTheLyrics()
{
    QTemporaryDir data;
    const EnvOverride dataHome("XDG_DATA_HOME", data.path());
    QTemporaryDir folder;
    TwoSongs songs;
    QString error;
    QVERIFY2(writeTwoSongs(folder.path(), 5, &songs, &error), qPrintable(error));
    openUserSettings()->clear();

    TForm1 form;
    auto sink = std::make_shared<FakeSink>();
    form.setSoundOutputFactory([sink] { return std::make_unique<FakeOutput>(sink); });
    // No microphone: a sequence with Record me on ends at once, saying so.
    form.session()->setSoundInputFactory([] { return std::unique_ptr<SoundInput>(); });
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.openSongFolder(QFile::encodeName(folder.path() + '/'));
    QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), QString("2 songs"), 20000);
    QTest::qWait(200); // laid out where the pointer will go
    const QList<QListWidgetItem *> rows = form.ListBox1->findItems("noise", Qt::MatchExactly);
    QCOMPARE(rows.size(), 1);
    QVERIFY(click(form.ListBox1->viewport(), form.ListBox1->visualItemRect(rows[0]).center()));
    QTRY_VERIFY_WITH_TIMEOUT(form.session()->lineCount() == 5 && !form.RichEdit1->isFilling(),
                             10000);
    LyricsPane *pane = form.RichEdit1;
    const auto lineAt = [pane](int line) {
        return pane->cursorRect(QTextCursor(pane->blockOfLyricsLine(line))).center() + QPoint(4, 0);
    };
    QSignalSpy finished(&form, &TForm1::playbackFinished);
    QSignalSpy started(form.session(), &PracticeSession::lineStarted);
    QVERIFY(click(pane->viewport(), lineAt(0)));
    QVERIFY(finished.wait(20000));
    QCOMPARE(form.ReviewButton->text(), QString("Review…")); // nothing due yet

    // Record me, clicked on: kept in the settings; Down then goes on in the lyrics.
    QVERIFY(click(form.RecordBox, QPoint(8, form.RecordBox->height() / 2)));
    QTRY_VERIFY(form.session()->settings().recordMe);
    QVERIFY(form.RecordBox->isChecked());
    QVERIFY(loadPracticeChoices().settings.recordMe);
    QVERIFY(key("Down"));
    QVERIFY(finished.wait(20000));
    QCOMPARE(pane->caretLyricsLine(), 1);
    QCOMPARE(finished.last().first().toString(), QString("No microphone was found."));
    // And off again: Down plays the next line as it always did.
    QVERIFY(click(form.RecordBox, QPoint(8, form.RecordBox->height() / 2)));
    QTRY_VERIFY(!form.session()->settings().recordMe);
    QVERIFY(!loadPracticeChoices().settings.recordMe);
    started.clear();
    QVERIFY(key("Down"));
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.last().first().toString(), QString());
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.first().first().toInt(), 3); // past "deux", of the same time as "two"
    QCOMPARE(pane->caretLyricsLine(), 3);

    // A line marked hard is due at once: the button counts it.
    QVERIFY(key("ctrl+h"));
    QTRY_COMPARE(form.ReviewButton->text(), QString("Review (1)…"));
    QVERIFY(form.ReviewButton->toolTip().contains("1 line is due now."));

    // Review, clicked: the list of the due line. Escape closes it, and Up then plays the line
    // before the caret's ("deux") at once.
    QVERIFY(click(form.ReviewButton, form.ReviewButton->rect().center()));
    ReviewActions *review = form.reviewActions();
    QTRY_VERIFY(review->dialog() && review->dialog()->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(review->dialog()));
    QTRY_COMPARE(review->dialog()->list()->topLevelItemCount(), 1);
    QTRY_VERIFY(review->dialog()->isActiveWindow());
    QVERIFY(key("Escape"));
    QTRY_VERIFY(!review->dialog()->isVisible());
    // The keys back to the window, as a window manager gives them (Xvfb has none).
    QVERIFY(xdotool({"windowfocus", "--sync", QString::number(form.winId())}));
    QTRY_VERIFY(form.isActiveWindow());
    started.clear();
    QVERIFY(key("Up"));
    QVERIFY(finished.wait(20000));
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.first().first().toInt(), 2);
    QCOMPARE(pane->caretLyricsLine(), 2);
    QVERIFY(pane->hasFocus());
}

QTEST_MAIN(TstReviewActionsXdotool)
#include "tst_reviewactions_xdotool.moc"
