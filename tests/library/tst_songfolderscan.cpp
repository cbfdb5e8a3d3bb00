// SPDX-License-Identifier: GPL-3.0-or-later
#include "chosenfolder.h"
#include "privileges.h"
#include "songfolderscan.h"
#include "songscanjob.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Builds a tree from lines: "dir/" makes a folder, "a -> b" a symlink named a pointing at b,
// anything else an empty file (folders on the way are made).
void buildTree(const QString &root, const QStringList &items)
{
    // QVERIFY leaves only the function it stands in, so a failed item ends buildTree and marks the
    // test failed, but the calling test still runs on with a partial tree.
    for (const QString &item : items) {
        if (item.contains(" -> ")) {
            // The link target is stored as written and not joined to root, so a relative one
            // counts from the link's own folder: "sub/up -> .." points from sub back to root.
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
    // root has to end in '/', or the shortened paths would start with one: with root "/tmp/x/",
    // "/tmp/x/cd1/a.mp3" becomes "cd1/a.mp3". A path outside root stays whole, so it shows up as a
    // mismatch in the comparison.
    auto rel = [&](const QByteArray &p) {
        return QFile::decodeName(p.startsWith(root) ? p.mid(root.size()) : p);
    };
    return song.name + '|' + rel(song.audioPath) + '|' + rel(song.lrcPath);
}

// Collects the songs in the order the walk reports them; tests that don't care about order sort
// the result themselves. folder must end in '/', because describe() cuts it off as a prefix. The
// walk's return value is not passed on, so a folder that fails to open looks like an empty one
// here.
QStringList scan(const QByteArray &folder, const std::atomic<bool> *cancel = nullptr)
{
    QStringList found;
    ScanSongFolder(
        folder, [&](SongEntry &&song) { found << describe(song, folder); }, cancel);
    return found;
}

// How many threads this process has now.
int threadCount()
{
    // Relies on Linux's /proc. The caller checks that the count is above 0, which catches the -1
    // returned when the file or its "Threads:" line can't be read.
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Reads everything at once because files in /proc report a size of 0. "Threads:" is 8
    // characters long, so mid(8) leaves a tab and the number, and trimmed() drops the tab.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    return -1;
}

// A song name in GBK bytes: "晚风".
QByteArray gbkSongName()
{
    // 0xCD opens a two-byte UTF-8 sequence, but 0xED cannot continue one, so these bytes don't
    // survive a round trip through QString. Paths built from them have to stay QByteArray.
    return QByteArrayLiteral("\xCD\xED\xB7\xE7");
}

// Removes what QTemporaryDir cannot: its path is a QString, which loses the bytes of names that
// are not UTF-8.
struct RawTreeRemover
{
    // FTW_DEPTH visits the contents before their folder, which remove() needs since it can't
    // delete a folder that still holds something. FTW_PHYS keeps the walk from following symlinks
    // out of the tree. The root itself goes last.
    QByteArray root;
    ~RawTreeRemover()
    {
        ::nftw(
            root.constData(),
            [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
};

// Makes a file or folder with a name in raw bytes (not UTF-8) under parent.
bool makeRaw(const QByteArray &path, bool folder)
{
    // mkdir makes a single level, so a parent has to be made before its child. O_EXCL makes a name
    // that already exists a failure instead of silently reusing it.
    if (folder)
        return ::mkdir(path.constData(), 0700) == 0;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && ::close(fd) == 0;
}

} // namespace

// QtTest calls the private slots in the order they are declared. A slot ending in _data fills a
// table first, then the slot of the same name runs once for each row, with QFETCH reading that
// row's columns.
class TstSongFolderScan : public QObject
{
    Q_OBJECT
private slots:
    void listsSongs_data();
    void listsSongs();
    void walksDepthFirst();
    void sameNameInOneFolderComesInExtensionOrder();
    void unreadableFolderIsPassedOver();
    void cancelStopsTheWalk();
    void jobDeliversInOrderAndCancelDropsStaleBatches();
    void staleBatchesAreDropped_data();
    void staleBatchesAreDropped();
    void chosenFolderThatCannotBeOpened_data();
    void chosenFolderThatCannotBeOpened();
    void chosenFolderWithoutPermission();
    void resolvesChosenFolder_data();
    void resolvesChosenFolder();
};

void TstSongFolderScan::listsSongs_data()
{
    // Expected lines have the form describe() gives. They must be in sorted order because
    // listsSongs() sorts what it found before comparing.
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("expected"); // sorted

    QTest::newRow("plain pair") << QStringList{"song.mp3", "song.lrc"}
                                << QStringList{"song|song.mp3|song.lrc"};
    // The extension matches in any case, while the reported path keeps the case on disk.
    QTest::newRow("upper-case extension")
        << QStringList{"Song.MP3", "Song.lrc"} << QStringList{"Song|Song.MP3|Song.lrc"};
    QTest::newRow("lyrics name is case-exact")
        << QStringList{"Song.mp3", "song.lrc"} << QStringList{};
    QTest::newRow("backup is not a song")
        << QStringList{"song.mp3.bak", "song.lrc"} << QStringList{};
    // The song name is "Track", so Track.lrc is the match even though Track.01.lrc shares the
    // longer stem.
    QTest::newRow("name up to the first dot")
        << QStringList{"Track.01.mp3", "Track.lrc", "Track.01.lrc"}
        << QStringList{"Track|Track.01.mp3|Track.lrc"};
    // Both files have the song name "a" and stay separate entries. "a.b.mp3" sorts before "a.mp3"
    // because 'b' comes before 'm'.
    QTest::newRow("duplicates are kept") << QStringList{"a.mp3", "a.b.mp3", "a.lrc"}
                                         << QStringList{"a|a.b.mp3|a.lrc", "a|a.mp3|a.lrc"};
    // A leading dot does not end the name: ".take.mp3" gives ".take", not an empty name. Hidden
    // folders are walked too.
    QTest::newRow("hidden files") << QStringList{".take.mp3", ".take.lrc", ".hid/x.mp3", "x.lrc"}
                                  << QStringList{".take|.take.mp3|.take.lrc", "x|.hid/x.mp3|x.lrc"};
    QTest::newRow("mp3 without lyrics") << QStringList{"a.mp3", "b.lrc"} << QStringList{};
    QTest::newRow("lyrics without mp3") << QStringList{"a.lrc"} << QStringList{};
    QTest::newRow("lyrics that is a folder") << QStringList{"a.mp3", "a.lrc/"} << QStringList{};
    QTest::newRow("folder named like an mp3") << QStringList{"a.mp3/", "a.lrc"} << QStringList{};
    QTest::newRow("empty folder") << QStringList{} << QStringList{};
    QTest::newRow("subfolder, lyrics beside it")
        << QStringList{"cd1/a.mp3", "cd1/a.lrc"} << QStringList{"a|cd1/a.mp3|cd1/a.lrc"};
    // Lyrics are looked for beside the audio file, then in the chosen folder, however deep the
    // audio file lies.
    QTest::newRow("subfolder, lyrics in the chosen folder")
        << QStringList{"cd1/deep/a.mp3", "a.lrc"} << QStringList{"a|cd1/deep/a.mp3|a.lrc"};
    QTest::newRow("lyrics beside win over the chosen folder's")
        << QStringList{"cd1/a.mp3", "cd1/a.lrc", "a.lrc"} << QStringList{"a|cd1/a.mp3|cd1/a.lrc"};
    // The choice is made for each audio file by itself: cd1 has no lyrics of its own and falls
    // back to the chosen folder's, while cd2 uses its own.
    QTest::newRow("same name in two folders")
        << QStringList{"cd1/a.mp3", "cd2/a.mp3", "cd2/a.lrc", "a.lrc"}
        << QStringList{"a|cd1/a.mp3|a.lrc", "a|cd2/a.mp3|cd2/a.lrc"};
    QTest::newRow("lyrics in a sibling folder do not count")
        << QStringList{"cd1/a.mp3", "cd2/a.lrc"} << QStringList{};
    // A linked song is reported under the link's own name and path, not the target's, so the same
    // audio appears once as a and once as b.
    QTest::newRow("symlinked lyrics and mp3")
        << QStringList{"store/a.mp3", "store/a.lrc", "b.mp3 -> store/a.mp3", "b.lrc -> store/a.lrc"}
        << QStringList{"a|store/a.mp3|store/a.lrc", "b|b.mp3|b.lrc"};
    // Following "up" would reach sub/a.mp3 again as sub/up/sub/a.mp3, and so on without end; the
    // song must come out exactly once.
    QTest::newRow("symlink loop back up the tree")
        << QStringList{"sub/a.mp3", "a.lrc", "sub/up -> ..", "sub/self -> ."}
        << QStringList{"a|sub/a.mp3|a.lrc"};
    QTest::newRow("dangling symlink") << QStringList{"gone.mp3 -> nowhere.mp3"} << QStringList{};
    QTest::newRow("every audio extension")
        << QStringList{"a.m4a",  "b.MP4",  "c.m4b", "d.aac", "e.ogg", "f.oga",
                       "g.Opus", "h.flac", "i.WAV", "a.lrc", "b.lrc", "c.lrc",
                       "d.lrc",  "e.lrc",  "f.lrc", "g.lrc", "h.lrc", "i.lrc"}
        << QStringList{"a|a.m4a|a.lrc",  "b|b.MP4|b.lrc",  "c|c.m4b|c.lrc",
                       "d|d.aac|d.lrc",  "e|e.ogg|e.lrc",  "f|f.oga|f.lrc",
                       "g|g.Opus|g.lrc", "h|h.flac|h.lrc", "i|i.WAV|i.lrc"};
    // Matching lyrics are present, so only the extension can keep these out. In "a.lrc.ogg.txt"
    // the last suffix decides, not the .ogg in the middle.
    QTest::newRow("not audio") << QStringList{"a.wma", "a.aiff", "a.lrc.ogg.txt", "a.lrc"}
                               << QStringList{};
}

// Audio files that share a song name in one folder come one after another, MP3 first, then
// .m4a .mp4 .m4b .aac .ogg .oga .opus .flac .wav, whatever order the file system lists them in.
void TstSongFolderScan::sameNameInOneFolderComesInExtensionOrder()
{
    // The files are created in roughly the reverse of the expected order, so a walk that merely
    // followed creation order would fail. "a.x.mp3" has the song name "a" as well and belongs to
    // the same group.
    QTemporaryDir dir;
    const QStringList audio{"a.wav", "a.flac", "a.opus", "a.oga", "a.ogg",
                            "a.aac", "a.m4b",  "a.mp4",  "a.m4a", "a.x.mp3"};
    QStringList tree = audio;
    tree << "a.lrc"
         << "z.lrc"
         << "z.ogg";
    buildTree(dir.path(), tree);
    QStringList found = scan(QFile::encodeName(dir.path()) + '/');
    // Where another song name falls relative to "a" is not part of this check, so z is taken out.
    // The rest is compared unsorted.
    found.removeAll("z|z.ogg|z.lrc");
    QCOMPARE(found, (QStringList{"a|a.x.mp3|a.lrc", "a|a.m4a|a.lrc", "a|a.mp4|a.lrc",
                                 "a|a.m4b|a.lrc", "a|a.aac|a.lrc", "a|a.ogg|a.lrc", "a|a.oga|a.lrc",
                                 "a|a.opus|a.lrc", "a|a.flac|a.lrc", "a|a.wav|a.lrc"}));
}

void TstSongFolderScan::listsSongs()
{
    QFETCH(QStringList, tree);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    buildTree(dir.path(), tree);
    const QByteArray root = QFile::encodeName(dir.path()) + '/';

    // The file system may list entries in any order, so the result is sorted to match the row.
    QStringList found = scan(root);
    found.sort();
    QCOMPARE(found, expected);

    // The lyrics are found by full path, whatever the current directory is.
    const QString before = QDir::currentPath();
    // The old directory is restored before the comparison, because a failing QCOMPARE returns at
    // once and would leave later tests running in the root directory.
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
    // Each subfolder gets five songs of its own and five in deeper/, 10 in all. Three subfolders
    // make 30, and top1, top2 and z add 3 more.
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
        // Positions of this subfolder's songs in walk order. Ten songs in an unbroken run span
        // exactly 9, for example positions 4 to 13; a foreign song in between would make the span
        // 10 or more.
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
    // The lyrics for b and c lie in the chosen folder, so they stay readable whatever happens to
    // locked/. later/ is there to show that the walk goes on past a folder it can't enter.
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
    // The scan's result travels as text through fd and comes back in out. ok tells a scan that
    // could not be run at all from one that found nothing.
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
    // The flag is already set when the walk begins, so not even the first of the two complete
    // pairs may be reported.
    std::atomic<bool> cancel{true};
    QCOMPARE(scan(QFile::encodeName(dir.path()) + '/', &cancel), QStringList());
}

void TstSongFolderScan::jobDeliversInOrderAndCancelDropsStaleBatches()
{
    QTemporaryDir dir;
    QStringList tree;
    // Spreads the songs over seven folders, 100 in each, with the lyrics in the chosen folder: i =
    // 15 gives d1/s15.mp3 and s15.lrc.
    for (int i = 0; i < 700; ++i)
        tree << QString("d%1/s%2.mp3").arg(i % 7).arg(i) << QString("s%1.lrc").arg(i);
    buildTree(dir.path(), tree);
    const QByteArray root = QFile::encodeName(dir.path()) + '/';
    // A direct scan of the unchanged tree gives the reference order. The job's batches, joined
    // together, must match it unsorted.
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
    // wait() runs the event loop, which is what brings the batches to this thread. By the time
    // finished arrives, all songs must have been delivered, as the comparison below checks.
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().first().toInt(), 700);
    QCOMPARE(delivered, direct);
    QVERIFY(!job.isRunning());

    // A cancelled walk signals nothing more, even what it had already sent on its way.
    delivered.clear();
    finished.clear();
    // No events run between start and cancel, so anything the walk sends is still undelivered when
    // cancel is called. The wait afterwards gives such leftovers 100 ms to show up.
    job.start(root);
    job.cancel();
    QTest::qWait(100);
    QCOMPARE(delivered, QStringList());
    QCOMPARE(finished.size(), 0);
}

void TstSongFolderScan::staleBatchesAreDropped_data()
{
    QTest::addColumn<bool>("replaced"); // by a new walk, else cancelled
    QTest::newRow("cancelled walk") << false;
    QTest::newRow("walk replaced by another") << true;
}

// The first walk runs to its end and has posted all its batches and its end before the owner
// cancels or replaces it; none of them may be listed once the owner's events run.
void TstSongFolderScan::staleBatchesAreDropped()
{
    QFETCH(bool, replaced);
    QTemporaryDir big;
    QStringList tree;
    for (int i = 0; i < 600; ++i)
        tree << QString("s%1.mp3").arg(i) << QString("s%1.lrc").arg(i);
    buildTree(big.path(), tree);
    // Holds one song with a name that big lacks, so a batch left over from the first walk can't be
    // mistaken for the second walk's result.
    QTemporaryDir small;
    buildTree(small.path(), {"only.mp3", "only.lrc"});

    SongScanJob job;
    QStringList delivered;
    connect(&job, &SongScanJob::songsFound, this, [&](const QList<SongEntry> &batch) {
        for (const SongEntry &song : batch)
            delivered << song.name;
    });
    QSignalSpy finished(&job, &SongScanJob::finished);

    // The walk's thread is gone once it has posted everything: wait for that without running
    // the events it posted.
    const int threadsBefore = threadCount();
    QVERIFY(threadsBefore > 0);
    job.start(QFile::encodeName(big.path()) + '/');
    // Sleeps instead of using QTest::qWait, which would run the event loop and deliver the batches
    // before the job is cancelled or replaced. It polls every 5 ms and gives up after about 60
    // seconds, which the next check then reports.
    for (int waited = 0; threadCount() > threadsBefore && waited < 60000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QCOMPARE(threadCount(), threadsBefore);
    QCOMPARE(delivered, QStringList());

    if (replaced) {
        // Starts again without cancelling first. Just one finished signal with a count of 1 may
        // arrive; a second signal, or a count of 600, would come from the replaced walk.
        job.start(QFile::encodeName(small.path()) + '/');
        QVERIFY(finished.wait(20000));
        QCOMPARE(delivered, QStringList{"only"});
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toInt(), 1);
    } else {
        job.cancel();
        QCoreApplication::processEvents();
        QCOMPARE(delivered, QStringList());
        QCOMPARE(finished.size(), 0);
        QVERIFY(!job.isRunning());
    }
}

void TstSongFolderScan::chosenFolderThatCannotBeOpened_data()
{
    // The temporary folder doesn't exist yet when the rows are made, so a row names a kind and the
    // test builds the path from it.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("reason"); // errno
    QTest::newRow("missing") << "missing" << ENOENT;
    QTest::newRow("a file") << "file" << ENOTDIR;
    QTest::newRow("empty path") << "empty" << ENOENT;
}

// A chosen folder that cannot be opened says why, and the walk lists nothing; an empty path is
// never the root of the file system.
void TstSongFolderScan::chosenFolderThatCannotBeOpened()
{
    QFETCH(QString, kind);
    QFETCH(int, reason);
    QTemporaryDir dir;
    buildTree(dir.path(), {"file", "a.mp3", "a.lrc"});
    QByteArray folder;
    // The "empty" kind matches neither branch and leaves folder empty. No '/' may be added to it,
    // since that would turn it into the root of the file system.
    if (kind == "missing")
        folder = QFile::encodeName(dir.filePath("gone")) + '/';
    else if (kind == "file")
        folder = QFile::encodeName(dir.filePath("file")) + '/';

    int openError = 0;
    int songs = 0;
    // The reason comes back through the last argument as an errno value, next to a false return.
    // The a.mp3 pair beside "file" must not be listed in its place.
    QVERIFY(!ScanSongFolder(
        folder, [&](SongEntry &&) { ++songs; }, nullptr, &openError));
    QCOMPARE(openError, reason);
    QCOMPARE(songs, 0);

    // Through the job, a failed open still ends in a finished signal, with 0 songs and the error
    // text as its second argument, so a listener is never left waiting.
    SongScanJob job;
    QSignalSpy found(&job, &SongScanJob::songsFound);
    QSignalSpy finished(&job, &SongScanJob::finished);
    job.start(folder);
    QVERIFY(finished.wait(20000));
    QCOMPARE(found.size(), 0);
    QCOMPARE(finished.first().at(0).toInt(), 0);
    QCOMPARE(finished.first().at(1).toString(),
             QString("Cannot open the folder \"%1\": %2.")
                 .arg(QFile::decodeName(folder), qt_error_string(reason)));

    // A folder that opens finishes without an error.
    finished.clear();
    // Reuses the same job, so this also checks that the error text of the failed walk does not
    // carry over to the next one.
    job.start(QFile::encodeName(dir.path()) + '/');
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().at(0).toInt(), 1);
    QCOMPARE(finished.first().at(1).toString(), QString());
}

void TstSongFolderScan::chosenFolderWithoutPermission()
{
    // Here the chosen folder itself is locked, which is an error, unlike a locked subfolder, which
    // the walk passes over.
    QTemporaryDir dir;
    buildTree(dir.path(), {"locked/a.mp3", "locked/a.lrc"});
    const QByteArray locked = QFile::encodeName(dir.filePath("locked")) + '/';
    QVERIFY(::chmod(locked.constData(), 0) == 0);
    bool ok = false;
    const QByteArray out = runWithoutFileAccessOverride(
        [&](int fd) {
            int openError = 0;
            int songs = 0;
            const bool opened = ScanSongFolder(
                locked, [&](SongEntry &&) { ++songs; }, nullptr, &openError);
            // The error text goes in last because it holds a path: an earlier arg() would let a
            // "%" and digit in that path be taken for a place marker.
            const QByteArray text = QString("%1 %2 %3")
                                        .arg(opened ? "opened" : "failed")
                                        .arg(songs)
                                        .arg(folderOpenError(locked, openError))
                                        .toUtf8();
            (void)!::write(fd, text.constData(), text.size());
        },
        &ok);
    ::chmod(locked.constData(), 0700);
    // The mode is restored before any check, since a failed check returns at once and the folder
    // still has to be cleaned up.
    QVERIFY2(ok, "could not run the scan without the file access override");
    QCOMPARE(QString::fromUtf8(out),
             QString("failed 0 Cannot open the folder \"%1\": Permission denied.")
                 .arg(QFile::decodeName(locked)));
}

void TstSongFolderScan::resolvesChosenFolder_data()
{
    QTest::addColumn<QList<QByteArray>>("make"); // raw byte paths under the temporary folder;
                                                 // a final "/" makes a folder
    QTest::addColumn<QByteArray>("chosen");      // as the dialog's QString would have it
    QTest::addColumn<QByteArray>("expected");    // the real folder; empty: not found
    QTest::addColumn<QString>("error");          // %1: the chosen folder as shown

    // Read as UTF-8, song and music each become four U+FFFD characters and can't be told apart.
    // The last two bytes of lesson form a valid UTF-8 character, so lesson reads differently from
    // both.
    const QByteArray song = "\xB8\xE8\xC7\xFA";           // "歌曲" in GBK
    const QByteArray music = "\xD2\xF4\xC0\xD6";          // "音乐" in GBK: reads the same as song
    const QByteArray lesson = "\xBF\xCE\xCE\xC4\xD2\xBB"; // "课文一" in GBK
    const QString noError;

    QTest::newRow("UTF-8 names as they are")
        << QList<QByteArray>{"cd/", QString::fromUtf8("课文/").toUtf8()}
        << QString::fromUtf8("课文/").toUtf8() << QString::fromUtf8("课文/").toUtf8() << noError;
    QTest::newRow("GBK folder") << QList<QByteArray>{song + "/", "other/"} << song + "/"
                                << song + "/" << noError;
    // Each level of the path has to be matched on its own, and the result gains the final '/' that
    // the chosen path lacks.
    QTest::newRow("GBK inside GBK, no final slash")
        << QList<QByteArray>{lesson + "/", lesson + "/" + song + "/"} << lesson + "/" + song
        << lesson + "/" + song + "/" << noError;
    // music is made without a final '/', so it is a file. Only folders compete for the name, which
    // leaves one match.
    QTest::newRow("a file that reads the same is not the folder")
        << QList<QByteArray>{music, song + "/"} << song + "/" << song + "/" << noError;
    // These three bytes are valid UTF-8 for U+FFFD, so the character in a path does not prove that
    // bytes were lost.
    QTest::newRow("a name that holds U+FFFD itself")
        << QList<QByteArray>{"\xEF\xBF\xBD/"} << QByteArray("\xEF\xBF\xBD/")
        << QByteArray("\xEF\xBF\xBD/") << noError;
    QTest::newRow("no such folder") << QList<QByteArray>{song + "/"} << lesson + "/" << QByteArray()
                                    << "Cannot open the folder \"%1\": No such file or directory.";
    QTest::newRow("a file, not a folder")
        << QList<QByteArray>{"plain"} << QByteArray("plain/") << QByteArray()
        << "Cannot open the folder \"%1\": Not a directory.";
    // With two equal candidates the result is empty and the message gives their number, rather
    // than one of them being picked.
    QTest::newRow("two folders read the same")
        << QList<QByteArray>{song + "/", music + "/"} << song + "/" << QByteArray()
        << "Cannot tell which folder \"%1\" is: 2 folders have names that are not valid UTF-8 "
           "and read the same.";
}

// The dialog's path, which lost the bytes of a non-UTF-8 name, leads back to the real folder,
// whose songs are then found.
void TstSongFolderScan::resolvesChosenFolder()
{
    QFETCH(QList<QByteArray>, make);
    QFETCH(QByteArray, chosen);
    QFETCH(QByteArray, expected);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path()) + '/';
    // Declared after dir and so destroyed before it, which clears the raw names first. As a
    // destructor it also covers the early return below and any failed check.
    const RawTreeRemover remover{root};
    for (const QByteArray &item : make)
        QVERIFY(makeRaw(root + item, item.endsWith('/')));

    const QString chosenFolder = QFile::decodeName(root + chosen);
    // Starts non-empty so that the later check proves a successful call clears the message.
    QString why = "stale";
    const QByteArray resolved = resolveChosenFolder(chosenFolder, &why);
    if (expected.isEmpty()) {
        QCOMPARE(resolved, QByteArray());
        QCOMPARE(why, error.arg(chosenFolder));
        return;
    }
    QCOMPARE(resolved, root + expected);
    QCOMPARE(why, QString());

    // resolved ends in '/', so the raw names can be appended directly. The files can only be made
    // if the bytes lead to a folder that really exists.
    QVERIFY(makeRaw(resolved + gbkSongName() + ".mp3", false));
    QVERIFY(makeRaw(resolved + gbkSongName() + ".lrc", false));
    QStringList found;
    // Paths are compared as hex because decoding them would turn different raw names into the same
    // text.
    QVERIFY(ScanSongFolder(resolved, [&](SongEntry &&entry) {
        found << QString::fromLatin1(entry.audioPath.toHex());
    }));
    QCOMPARE(found, QStringList{QString::fromLatin1((resolved + gbkSongName() + ".mp3").toHex())});
}

// Sets up a QCoreApplication without a GUI, which gives the signal waits above their event loop.
// The .moc include after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TstSongFolderScan)
#include "tst_songfolderscan.moc"
