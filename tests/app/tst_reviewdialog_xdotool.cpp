// SPDX-License-Identifier: GPL-3.0-or-later
// The review drill graded by a real key from the X server (xdotool under Xvfb). Registered to
// run under xvfb-run; on any other platform it fails rather than pass without a real key.
#include "reviewdialog.h"
#include "reviewstore.h"
#include "storedatabase.h"
#include "xdotool.h"

#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

class TstReviewDialogXdotool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void aRealKeyGradesTheLine();
};

void TstReviewDialogXdotool::initTestCase()
{
    REQUIRE_X_TEST();
}

void TstReviewDialogXdotool::aRealKeyGradesTheLine()
{
    QTemporaryDir dir;
    const QString storePath = dir.filePath("lineplay.sqlite");
    const QString song = dir.filePath("song.mp3");
    QFile audio(song); // the queue only needs the file to be there
    QVERIFY(audio.open(QIODevice::WriteOnly));
    audio.write(QByteArray(4096, 'a'));
    audio.close();
    qint64 id = 0;
    {
        StoreDatabase db(storePath);
        id = db.setHard({song, 2000, "a line"}, true, 1000);
        ReviewState state;
        state.dueMs = 1000;
        db.updateReviewState(id, state);
    }
    ReviewStore store(storePath);
    ReviewQueue queue(&store);
    ReviewDialog dialog(&queue);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTRY_COMPARE(dialog.list()->topLevelItemCount(), 1);
    QTest::qWait(200); // laid out where the pointer will go
    QSignalSpy playing(&dialog, &ReviewDialog::drillLine);
    QSignalSpy ended(&dialog, &ReviewDialog::drillEnded);
    QVERIFY(click(dialog.drillButton(), dialog.drillButton()->rect().center()));
    QTRY_COMPARE(playing.size(), 1);
    QVERIFY(xdotool({"key", "5"})); // a key the dialog does not use grades nothing
    QTest::qWait(200);
    QCOMPARE(ended.size(), 0);
    QVERIFY(xdotool({"key", "3"}));
    QTRY_COMPARE(ended.size(), 1);
    QSignalSpy history(&store, &ReviewStore::lineHistoryReady);
    store.requestLineHistory(id); // after the grade's write
    QVERIFY(history.wait());
    const std::optional<ReviewState> got = StoreDatabase(storePath).reviewState(id);
    QVERIFY(got);
    QCOMPARE(got->reps, 1);
    QCOMPARE(got->dueMs - got->lastReviewMs, 600'000); // Good: the second learning step
}

QTEST_MAIN(TstReviewDialogXdotool)
#include "tst_reviewdialog_xdotool.moc"
