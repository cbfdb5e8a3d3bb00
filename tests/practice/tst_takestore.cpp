// SPDX-License-Identifier: GPL-3.0-or-later
// The takes kept on disk: the last three of each line as FLAC files that read back as the
// takes, by song and line; never a file half-written (a full disk is a file size limit here),
// an unwritable folder said once, and "forget takes".
#include "privileges.h"
#include "takestore.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>

namespace {

// A take of noise (FLAC cannot pack it small), frames long, mono at 44.1 kHz.
PcmClip noiseTake(int frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> sample(-12000, 12000);
    PcmClip take;
    take.channels = 1;
    take.sampleRate = 44100;
    for (int i = 0; i < frames; ++i)
        take.samples.push_back(std::int16_t(sample(random)));
    return take;
}

// Every file under folder, hidden ones too, relative to it.
QStringList filesUnder(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

void writeAll(int fd, const QByteArray &report)
{
    for (qsizetype written = 0; written < report.size();) {
        const ssize_t count =
            ::write(fd, report.constData() + written, size_t(report.size() - written));
        if (count <= 0)
            break;
        written += count;
    }
}

} // namespace

class TstTakeStore : public QObject
{
    Q_OBJECT
private slots:
    void keepsTheLastThreeOfEachLine();
    void fullDiskKeepsNothing();
    void unwritableFolderIsSaidOnce();
    void forgetDeletesEveryTake();
};

void TstTakeStore::keepsTheLastThreeOfEachLine()
{
    QTemporaryDir dir;
    TakeStore store(dir.path() + QStringLiteral("/takes"));
    const QByteArray song = "/songs/Ünter den Linden.mp3";
    const QByteArray sameName = "/other/Ünter den Linden.mp3";
    std::vector<PcmClip> takes;
    QStringList paths;
    for (unsigned i = 0; i < 5; ++i) {
        takes.push_back(noiseTake(4410 + int(i), i));
        QString notice;
        paths << store.keep(song, 2, takes.back(), &notice);
        QVERIFY2(!paths.back().isEmpty(), qPrintable(notice));
        QVERIFY(notice.isEmpty());
    }
    QString notice;
    const QString otherLine = store.keep(song, 3, noiseTake(100, 9), &notice);
    const QString otherSong = store.keep(sameName, 2, noiseTake(100, 10), &notice);
    QVERIFY(!otherLine.isEmpty() && !otherSong.isEmpty());

    // The newest three of line 3 (the file names count lines from 1), oldest first.
    const QStringList kept = store.takesOf(song, 2);
    QCOMPARE(kept, paths.mid(2));
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(QFileInfo(kept.at(i)).fileName().startsWith(QStringLiteral("line-0003-")),
                 qPrintable(kept.at(i)));
        QVERIFY(kept.at(i).endsWith(QStringLiteral(".flac")));
        PcmClip read;
        QString error;
        QVERIFY2(TakeStore::read(kept.at(i), &read, &error), qPrintable(error));
        QCOMPARE(read.channels, 1);
        QCOMPARE(read.sampleRate, 44100);
        QVERIFY(read.samples == takes[std::size_t(i) + 2].samples);
    }
    QCOMPARE(store.takesOf(song, 3), QStringList{otherLine});
    // A song of the same name elsewhere has takes of its own.
    QCOMPARE(store.takesOf(sameName, 2), QStringList{otherSong});
    QVERIFY(QFileInfo(otherSong).dir() != QFileInfo(otherLine).dir());
    // Nothing else is left: no temporary file.
    QCOMPARE(filesUnder(store.folder()).size(), 5);
    for (const QString &file : filesUnder(store.folder()))
        QVERIFY2(file.endsWith(QStringLiteral(".flac")) && !file.contains(QStringLiteral("/.")),
                 qPrintable(file));
}

// The disk fills while a take is written (a file size limit of 16 KiB, and the take is more):
// no take file appears, not even part of one, and the take kept before is untouched.
void TstTakeStore::fullDiskKeepsNothing()
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/takes");
    {
        TakeStore store(folder);
        QString notice;
        QVERIFY(!store.keep("/songs/a.mp3", 0, noiseTake(100, 1), &notice).isEmpty());
    }
    const QStringList before = filesUnder(folder);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16384, 16384};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        TakeStore store(folder);
        QString notice;
        const QString path = store.keep("/songs/a.mp3", 0, noiseTake(3 * 44100, 2), &notice);
        ::_exit(path.isEmpty() && notice.contains(QStringLiteral("File too large")) ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(filesUnder(folder), before);
}

// Without root's override, a takes folder that cannot be written: the first take says so, in a
// sentence naming the folder; the next ones say nothing; once a take has been kept again, a
// later failure is said again.
void TstTakeStore::unwritableFolderIsSaidOnce()
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/takes");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
    bool ran = false;
    const QByteArray out = runWithoutFileAccessOverride(
        [&](int fd) {
            TakeStore store(folder);
            QStringList report;
            QString notice;
            report << store.keep("/songs/a.mp3", 0, noiseTake(100, 1), &notice) << notice;
            report << store.keep("/songs/a.mp3", 0, noiseTake(100, 2), &notice) << notice;
            ::chmod(QFile::encodeName(folder).constData(), 0755);
            report << (store.keep("/songs/a.mp3", 0, noiseTake(100, 3), &notice).isEmpty()
                           ? QStringLiteral("not kept")
                           : QStringLiteral("kept"))
                   << notice;
            ::chmod(QFile::encodeName(folder).constData(), 0555);
            report << store.keep("/songs/b.mp3", 0, noiseTake(100, 4), &notice) << notice;
            writeAll(fd, report.join(QLatin1Char('\n')).toUtf8());
        },
        &ran);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    QVERIFY(ran);
    const QString said =
        QStringLiteral("The takes cannot be kept in %1: the folder cannot be made.").arg(folder);
    QCOMPARE(QString::fromUtf8(out).split(QLatin1Char('\n')),
             (QStringList{QString(), said, QString(), QString(), QStringLiteral("kept"), QString(),
                          QString(), said}));
}

void TstTakeStore::forgetDeletesEveryTake()
{
    QTemporaryDir dir;
    TakeStore store(dir.path() + QStringLiteral("/takes"));
    QString notice;
    QVERIFY(!store.keep("/songs/a.mp3", 0, noiseTake(100, 1), &notice).isEmpty());
    QVERIFY(!store.keep("/songs/b.mp3", 4, noiseTake(100, 2), &notice).isEmpty());
    QString error;
    QVERIFY2(store.forget(&error), qPrintable(error));
    QVERIFY(store.takesOf("/songs/a.mp3", 0).isEmpty());
    QVERIFY(store.takesOf("/songs/b.mp3", 4).isEmpty());
    QVERIFY(filesUnder(dir.path()).isEmpty());
    // Forgetting nothing is no failure; a take after it is kept as before.
    QVERIFY2(store.forget(&error), qPrintable(error));
    QVERIFY(!store.keep("/songs/a.mp3", 0, noiseTake(100, 3), &notice).isEmpty());
}

QTEST_GUILESS_MAIN(TstTakeStore)
#include "tst_takestore.moc"
