// SPDX-License-Identifier: GPL-3.0-or-later
#include "lyricsloadjob.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray manyLines(int count, const QByteArray &words)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += QByteArray("[") + QByteArray::number(i / 60) + ':' +
                QByteArray::number(i % 60).rightJustified(2, '0') + ".00]" + words + "\n";
    return text;
}

// Watches a file for being read to its end and closed, without running the owner's events.
class ReadWatch
{
public:
    explicit ReadWatch(const QString &path) : m_fd(::inotify_init1(IN_CLOEXEC))
    {
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_CLOSE_NOWRITE);
    }
    ~ReadWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReadWatch(const ReadWatch &) = delete;
    ReadWatch &operator=(const ReadWatch &) = delete;

    // Blocks the calling (owner's) thread until some thread has closed the file after reading
    // it; what that thread posts back stays queued meanwhile. False after 20 s without.
    bool waitUntilRead()
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (m_fd < 0 || ::poll(&ready, 1, 20000) != 1)
            return false;
        alignas(inotify_event) char events[4096];
        return ::read(m_fd, events, sizeof events) > 0;
    }

private:
    int m_fd;
};

} // namespace

class TstLyricsLoadJob : public QObject
{
    Q_OBJECT
private slots:
    void loadsOffTheOwnersThread();
    void missingFileSaysWhy();
    void replacedLoadIsDropped();
    void cancelledLoadIsDropped();
};

// The file is read while the owner's thread is busy: it is gone before the owner runs its
// events, and the lines arrive all the same, on the owner's thread.
void TstLyricsLoadJob::loadsOffTheOwnersThread()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("song.lrc");
    QVERIFY(writeFile(path, "Title line\n[00:01.00]one\n[99999:59.99]bad\n[00:02.00]two\n"));

    LyricsLoadJob job;
    QList<LoadedLyrics> results;
    QList<QThread *> threads;
    connect(&job, &LyricsLoadJob::loaded, this, [&](const LoadedLyrics &result) {
        results.append(result);
        threads.append(QThread::currentThread());
    });
    ReadWatch watch(path);
    job.start(QFile::encodeName(path));
    QVERIFY(job.isRunning());
    QVERIFY(watch.waitUntilRead());
    QVERIFY(QFile::remove(path));
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 20000);
    QCOMPARE(threads.first(), thread());
    QVERIFY(!job.isRunning());
    const LoadedLyrics &result = results.first();
    QCOMPARE(result.path, QFile::encodeName(path));
    QCOMPARE(result.openError, QString());
    QCOMPARE(result.lyrics.lines.size(), 2);
    QCOMPARE(result.lyrics.lines.at(1).words, QString("two"));
    QCOMPARE(result.lyrics.skippedLineCount, 2);
    QCOMPARE(result.lyrics.error, QString());
}

void TstLyricsLoadJob::missingFileSaysWhy()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("gone.lrc");
    LyricsLoadJob job;
    QSignalSpy loaded(&job, &LyricsLoadJob::loaded);
    job.start(QFile::encodeName(path));
    QVERIFY(loaded.wait(20000));
    const auto result = loaded.first().first().value<LoadedLyrics>();
    QCOMPARE(result.openError,
             QString("Cannot open file \"%1\". No such file or directory").arg(path));
    QVERIFY(result.lyrics.lines.isEmpty());
}

// The first load has read its file, so it posts its result, before or after the second starts:
// only the second one's result may arrive.
void TstLyricsLoadJob::replacedLoadIsDropped()
{
    QTemporaryDir dir;
    const QString first = dir.filePath("first.lrc");
    const QString second = dir.filePath("second.lrc");
    QVERIFY(writeFile(first, manyLines(2000, "first")));
    QVERIFY(writeFile(second, "[00:01.00]second\n"));

    LyricsLoadJob job;
    QStringList arrived;
    connect(&job, &LyricsLoadJob::loaded, this,
            [&](const LoadedLyrics &result) { arrived << QFile::decodeName(result.path); });
    ReadWatch watch(first);
    job.start(QFile::encodeName(first));
    QVERIFY(watch.waitUntilRead());
    job.start(QFile::encodeName(second));
    QTRY_VERIFY_WITH_TIMEOUT(!job.isRunning(), 20000);
    QTest::qWait(100); // anything else queued arrives meanwhile
    QCOMPARE(arrived, QStringList{second});
}

void TstLyricsLoadJob::cancelledLoadIsDropped()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("song.lrc");
    QVERIFY(writeFile(path, manyLines(2000, "words")));

    LyricsLoadJob job;
    QSignalSpy loaded(&job, &LyricsLoadJob::loaded);
    ReadWatch watch(path);
    job.start(QFile::encodeName(path));
    QVERIFY(watch.waitUntilRead());
    job.cancel();
    QVERIFY(!job.isRunning());
    QTest::qWait(200);
    QCOMPARE(loaded.size(), 0);

    // The job takes the next load as before.
    job.start(QFile::encodeName(path));
    QVERIFY(loaded.wait(20000));
    QCOMPARE(loaded.first().first().value<LoadedLyrics>().lyrics.lines.size(), 2000);
}

QTEST_GUILESS_MAIN(TstLyricsLoadJob)
#include "tst_lyricsloadjob.moc"
