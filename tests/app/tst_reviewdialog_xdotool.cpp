// SPDX-License-Identifier: GPL-3.0-or-later
// The review drill graded by a real key from the X server (xdotool under Xvfb). Registered to
// run under xvfb-run; on any other platform it fails rather than pass without a real key.
#include "reviewdialog.h"
#include "reviewstore.h"
#include "storedatabase.h"

#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

// Runs xdotool with args and waits for it (posix_spawn: QProcess's start marks the process as
// forked under ThreadSanitizer). Returns whether it exited 0.
bool xdotool(const QStringList &args)
{
    QList<QByteArray> bytes{"xdotool"};
    for (const QString &arg : args)
        bytes << arg.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &arg : bytes)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool click(QWidget *widget)
{
    const QPoint global = widget->mapToGlobal(widget->rect().center());
    return xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y()),
                    "click", "1"});
}

} // namespace

class TstReviewDialogXdotool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void aRealKeyGradesTheLine();
};

void TstReviewDialogXdotool::initTestCase()
{
    QVERIFY2(QGuiApplication::platformName() == "xcb",
             qPrintable("needs an X server (run under xvfb-run), not " +
                        QGuiApplication::platformName()));
    QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool is not installed");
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
    QVERIFY(click(dialog.drillButton()));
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
