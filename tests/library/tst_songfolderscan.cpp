#include "privileges.h"
#include "songfolderscan.h"
#include "songscanjob.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a tree from lines: "dir/" makes a folder, "a -> b" a symlink named a pointing at b,
// anything else an empty file (folders on the way are made).
void buildTree(const QString &root, const QStringList &items)
{
    for (const QString &item : items) {
        if (item.contains(" -> ")) {
            const QString link = root + '/' + item.section(" -> ", 0, 0);
            QDir().mkpath(QFileInfo(link).path());
            QVERIFY(QFile::link(item.section(" -> ", 1), link));
        } else if (item.endsWith('/')) {
            QVERIFY(QDir().mkpath(root + '/' + item));
        } else {
            QDir().mkpath(QFileInfo(root + '/' + item).path());
            QFile f(root + '/' + item);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
    }
}

// "name|mp3 path|lyrics path", paths relative to root.
QString describe(const SongEntry &song, const QByteArray &root)
{
    auto rel = [&](const QByteArray &p) {
        return QFile::decodeName(p.startsWith(root) ? p.mid(root.size()) : p);
    };
    return song.name + '|' + rel(song.mp3Path) + '|' + rel(song.lrcPath);
}

QStringList scan(const QByteArray &folder, const std::atomic<bool> *cancel = nullptr)
{
    QStringList found;
    ScanSongFolder(
        folder, [&](SongEntry &&song) { found << describe(song, folder); }, cancel);
    return found;
}

} // namespace

class TstSongFolderScan : public QObject
{
    Q_OBJECT
private slots:
    void listsSongs_data();
    void listsSongs();
    void walksDepthFirst();
    void unreadableFolderIsPassedOver();
    void cancelStopsTheWalk();
    void jobDeliversInOrderAndCancelDropsStaleBatches();
};

void TstSongFolderScan::listsSongs_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("expected"); // sorted

    QTest::newRow("plain pair") << QStringList{"song.mp3", "song.lrc"}
                                << QStringList{"song|song.mp3|song.lrc"};
    QTest::newRow("upper-case extension")
        << QStringList{"Song.MP3", "Song.lrc"} << QStringList{"Song|Song.MP3|Song.lrc"};
    QTest::newRow("lyrics name is case-exact")
        << QStringList{"Song.mp3", "song.lrc"} << QStringList{};
    QTest::newRow("backup is not a song")
        << QStringList{"song.mp3.bak", "song.lrc"} << QStringList{};
    QTest::newRow("name up to the first dot")
        << QStringList{"Track.01.mp3", "Track.lrc", "Track.01.lrc"}
        << QStringList{"Track|Track.01.mp3|Track.lrc"};
    QTest::newRow("duplicates are kept") << QStringList{"a.mp3", "a.b.mp3", "a.lrc"}
                                         << QStringList{"a|a.b.mp3|a.lrc", "a|a.mp3|a.lrc"};
    QTest::newRow("hidden files") << QStringList{".take.mp3", ".take.lrc", ".hid/x.mp3", "x.lrc"}
                                  << QStringList{".take|.take.mp3|.take.lrc", "x|.hid/x.mp3|x.lrc"};
    QTest::newRow("mp3 without lyrics") << QStringList{"a.mp3", "b.lrc"} << QStringList{};
    QTest::newRow("lyrics without mp3") << QStringList{"a.lrc"} << QStringList{};
    QTest::newRow("lyrics that is a folder") << QStringList{"a.mp3", "a.lrc/"} << QStringList{};
    QTest::newRow("folder named like an mp3") << QStringList{"a.mp3/", "a.lrc"} << QStringList{};
    QTest::newRow("empty folder") << QStringList{} << QStringList{};
    QTest::newRow("subfolder, lyrics beside it")
        << QStringList{"cd1/a.mp3", "cd1/a.lrc"} << QStringList{"a|cd1/a.mp3|cd1/a.lrc"};
    QTest::newRow("subfolder, lyrics in the chosen folder")
        << QStringList{"cd1/deep/a.mp3", "a.lrc"} << QStringList{"a|cd1/deep/a.mp3|a.lrc"};
    QTest::newRow("lyrics beside win over the chosen folder's")
        << QStringList{"cd1/a.mp3", "cd1/a.lrc", "a.lrc"} << QStringList{"a|cd1/a.mp3|cd1/a.lrc"};
    QTest::newRow("same name in two folders")
        << QStringList{"cd1/a.mp3", "cd2/a.mp3", "cd2/a.lrc", "a.lrc"}
        << QStringList{"a|cd1/a.mp3|a.lrc", "a|cd2/a.mp3|cd2/a.lrc"};
    QTest::newRow("lyrics in a sibling folder do not count")
        << QStringList{"cd1/a.mp3", "cd2/a.lrc"} << QStringList{};
    QTest::newRow("symlinked lyrics and mp3")
        << QStringList{"store/a.mp3", "store/a.lrc", "b.mp3 -> store/a.mp3", "b.lrc -> store/a.lrc"}
        << QStringList{"a|store/a.mp3|store/a.lrc", "b|b.mp3|b.lrc"};
    QTest::newRow("symlink loop back up the tree")
        << QStringList{"sub/a.mp3", "a.lrc", "sub/up -> ..", "sub/self -> ."}
        << QStringList{"a|sub/a.mp3|a.lrc"};
    QTest::newRow("dangling symlink") << QStringList{"gone.mp3 -> nowhere.mp3"} << QStringList{};
}

void TstSongFolderScan::listsSongs()
{
    QFETCH(QStringList, tree);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    buildTree(dir.path(), tree);
    const QByteArray root = QFile::encodeName(dir.path()) + '/';

    QStringList found = scan(root);
    found.sort();
    QCOMPARE(found, expected);

    // The lyrics are found by full path, whatever the current directory is.
    const QString before = QDir::currentPath();
    QDir::setCurrent(QDir::rootPath());
    QStringList again = scan(root);
    QDir::setCurrent(before);
    again.sort();
    QCOMPARE(again, expected);
}

void TstSongFolderScan::walksDepthFirst()
{
    QTemporaryDir dir;
    QStringList tree{"top1.mp3", "top2.mp3", "z.mp3", "a.lrc", "top1.lrc", "top2.lrc", "z.lrc"};
    for (const char *sub : {"s1", "s2", "s3"})
        for (int i = 0; i < 5; ++i)
            tree << QString("%1/deeper/a%2.mp3").arg(sub).arg(i)
                 << QString("%1/x%2.mp3").arg(sub).arg(i) << QString("%1/x%2.lrc").arg(sub).arg(i)
                 << QString("%1/deeper/a%2.lrc").arg(sub).arg(i);
    buildTree(dir.path(), tree);
    const QStringList found = scan(QFile::encodeName(dir.path()) + '/');
    QCOMPARE(found.size(), 3 + 30);

    // Each subfolder is walked whole where the walk meets it: all songs of its subtree stand
    // in one unbroken run, between the chosen folder's own songs.
    for (const char *sub : {"s1", "s2", "s3"}) {
        QList<int> at;
        for (int i = 0; i < found.size(); ++i)
            if (found[i].section('|', 1, 1).startsWith(QString(sub) + '/'))
                at << i;
        QCOMPARE(at.size(), 10);
        QCOMPARE(at.last() - at.first(), 9);
    }
}

void TstSongFolderScan::unreadableFolderIsPassedOver()
{
    QTemporaryDir dir;
    buildTree(dir.path(), {"a.mp3", "a.lrc", "locked/b.mp3", "b.lrc", "later/c.mp3", "c.lrc"});
    QVERIFY(::chmod(QFile::encodeName(dir.path() + "/locked").constData(), 0) == 0);
    const QByteArray root = QFile::encodeName(dir.path()) + '/';

    // With the override root enters the locked folder; without it the folder contributes
    // nothing and the walk goes on. Seeing both shows the check can fail.
    if (::geteuid() == 0) {
        QStringList privileged = scan(root);
        privileged.sort();
        QCOMPARE(privileged,
                 QStringList({"a|a.mp3|a.lrc", "b|locked/b.mp3|b.lrc", "c|later/c.mp3|c.lrc"}));
    }
    bool ok = false;
    const QByteArray out = runWithoutFileAccessOverride(
        [&](int fd) {
            const QByteArray text = scan(root).join('\n').toUtf8();
            (void)!::write(fd, text.constData(), text.size());
        },
        &ok);
    QVERIFY2(ok, "could not run the scan without the file access override");
    QStringList unprivileged = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    unprivileged.sort();
    QCOMPARE(unprivileged, QStringList({"a|a.mp3|a.lrc", "c|later/c.mp3|c.lrc"}));
    ::chmod(QFile::encodeName(dir.path() + "/locked").constData(), 0700);
}

void TstSongFolderScan::cancelStopsTheWalk()
{
    QTemporaryDir dir;
    buildTree(dir.path(), {"a.mp3", "a.lrc", "b.mp3", "b.lrc"});
    std::atomic<bool> cancel{true};
    QCOMPARE(scan(QFile::encodeName(dir.path()) + '/', &cancel), QStringList());
}

void TstSongFolderScan::jobDeliversInOrderAndCancelDropsStaleBatches()
{
    QTemporaryDir dir;
    QStringList tree;
    for (int i = 0; i < 700; ++i)
        tree << QString("d%1/s%2.mp3").arg(i % 7).arg(i) << QString("s%1.lrc").arg(i);
    buildTree(dir.path(), tree);
    const QByteArray root = QFile::encodeName(dir.path()) + '/';
    const QStringList direct = scan(root);

    SongScanJob job;
    QStringList delivered;
    connect(&job, &SongScanJob::songsFound, this, [&](const QList<SongEntry> &batch) {
        for (const SongEntry &song : batch)
            delivered << describe(song, root);
    });
    QSignalSpy finished(&job, &SongScanJob::finished);
    job.start(root);
    QVERIFY(job.isRunning());
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().first().toInt(), 700);
    QCOMPARE(delivered, direct);
    QVERIFY(!job.isRunning());

    // A cancelled walk signals nothing more, even what it had already sent on its way.
    delivered.clear();
    finished.clear();
    job.start(root);
    job.cancel();
    QTest::qWait(100);
    QCOMPARE(delivered, QStringList());
    QCOMPARE(finished.size(), 0);
}

QTEST_GUILESS_MAIN(TstSongFolderScan)
#include "tst_songfolderscan.moc"
