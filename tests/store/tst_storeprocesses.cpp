// SPDX-License-Identifier: GPL-3.0-or-later
#include "storedatabase.h"
#include "storefixture.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>

namespace {

// The child: opens the store, waits for the file goFile (if named) to appear, then records
// count plays of lines "<tag><i>", printing i once each is committed. Exit status 2: the store
// did not open plainly; 3: a write failed.
int runWriter(const QString &store, const QString &song, const QString &tag, int count,
              const QString &goFile)
{
    StoreDatabase db(store);
    if (!db.openProblem().isEmpty()) {
        std::printf("problem: %s\n", qPrintable(db.openProblem()));
        return 2;
    }
    std::printf("open\n");
    std::fflush(stdout);
    while (!goFile.isEmpty() && !QFile::exists(goFile))
        QThread::msleep(1);
    for (int i = 0; i < count; ++i) {
        try {
            db.recordPlay({song, (i % 1000) * 400, tag + QString::number(i)}, i % 4,
                          QDateTime::currentMSecsSinceEpoch());
        } catch (const SqliteError &error) {
            std::printf("error: %s\n", qPrintable(error.message()));
            return 3;
        }
        std::printf("%d\n", i);
        std::fflush(stdout);
    }
    return 0;
}

// Reads the child's lines until one says at least minimum commits were made (the number it
// printed last), or it ends; returns the last number printed, -1 for none.
int readCommitted(QProcess &child, int minimum, QByteArray *output)
{
    int last = -1;
    for (;;) {
        while (child.canReadLine()) {
            const QByteArray line = child.readLine().trimmed();
            output->append(line + '\n');
            bool isNumber = false;
            const int value = line.toInt(&isNumber);
            if (isNumber)
                last = value;
        }
        if (last + 1 >= minimum || child.state() == QProcess::NotRunning)
            return last;
        if (!child.waitForReadyRead(20000))
            return last;
    }
}

} // namespace

class TestStoreProcesses : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void killedWhileWritingLosesNothingCommitted();
    void twoProcessesWriteAtOnce();

private:
    QProcess *startWriter(const QString &tag, int count, const QString &goFile = {});

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_store;
    QString m_song;
};

void TestStoreProcesses::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_store = m_dir->filePath("lineplay.sqlite");
    m_song = m_dir->filePath("song.mp3");
    QVERIFY(writeFakeAudio(m_song, 5, 100'000));
}

QProcess *TestStoreProcesses::startWriter(const QString &tag, int count, const QString &goFile)
{
    auto *child = new QProcess(this);
    child->setProgram(QCoreApplication::applicationFilePath());
    child->setArguments({"--writer", m_store, m_song, tag, QString::number(count), goFile});
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child->start();
    return child;
}

void TestStoreProcesses::killedWhileWritingLosesNothingCommitted()
{
    // Kills a writer at a different point each round, a few hundred to a few thousand commits
    // in (the log is folded into the file every ~1000 pages, so some kills land there).
    const int killAfter[] = {40, 333, 1200, 2500, 4100};
    for (int round = 0; round < 5; ++round) {
        const QString tag = QStringLiteral("round %1 line ").arg(round);
        QProcess *child = startWriter(tag, 100'000'000);
        QVERIFY(child->waitForStarted());
        QByteArray output;
        readCommitted(*child, killAfter[round], &output);
        ::kill(pid_t(child->processId()), SIGKILL);
        QVERIFY(child->waitForFinished(20000));
        QCOMPARE(child->exitStatus(), QProcess::CrashExit);
        output += child->readAll();
        int lastCommitted = -1;
        for (const QByteArray &line : output.split('\n')) {
            bool isNumber = false;
            const int value = line.trimmed().toInt(&isNumber);
            if (isNumber)
                lastCommitted = value;
        }
        QVERIFY2(lastCommitted + 1 >= killAfter[round], output.right(500).constData());

        StoreDatabase db(m_store);
        QCOMPARE(db.openProblem(), QString());
        // Every commit it said is there; at most one more (committed, killed before saying so).
        for (int i : {0, lastCommitted / 2, lastCommitted}) {
            const StoreLine line{m_song, (i % 1000) * 400, tag + QString::number(i)};
            QCOMPARE(db.lineHistory(line).playCount, 1);
        }
        const QString counted = queryText(
            m_store, QStringLiteral("SELECT COUNT(*) FROM lines WHERE text LIKE 'round %1 line %'")
                         .arg(round)
                         .toUtf8()
                         .constData());
        QVERIFY2(counted.toInt() == lastCommitted + 1 || counted.toInt() == lastCommitted + 2,
                 qPrintable(counted + " lines, " + QString::number(lastCommitted + 1) + " said"));
    }
    QCOMPARE(queryText(m_store, "PRAGMA integrity_check"), "ok");
}

void TestStoreProcesses::twoProcessesWriteAtOnce()
{
    const QString go = m_dir->filePath("go");
    QProcess *first = startWriter("first ", 600, go);
    QProcess *second = startWriter("second ", 600, go);
    // Both have opened the store (and made its schema, whichever came first) before either
    // writes: then they write at the same time.
    QByteArray firstOutput, secondOutput;
    QVERIFY(first->waitForReadyRead(20000));
    QVERIFY(second->waitForReadyRead(20000));
    QCOMPARE(first->readLine(), "open\n");
    QCOMPARE(second->readLine(), "open\n");
    QVERIFY(writeBytes(go, "go"));
    QVERIFY(first->waitForFinished(60000));
    QVERIFY(second->waitForFinished(60000));
    const QByteArray a = first->readAll(), b = second->readAll();
    QVERIFY2(first->exitCode() == 0, a.right(300).constData());
    QVERIFY2(second->exitCode() == 0, b.right(300).constData());
    QVERIFY(a.endsWith("599\n"));
    QVERIFY(b.endsWith("599\n"));
    QCOMPARE(queryText(m_store, "SELECT COUNT(*) FROM events"), "1200");
    QCOMPARE(queryText(m_store, "SELECT COUNT(*) FROM songs"), "1");
}

int main(int argc, char **argv)
{
    if (argc == 7 && qstrcmp(argv[1], "--writer") == 0) {
        QCoreApplication app(argc, argv);
        return runWriter(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                         QString::fromLocal8Bit(argv[4]), QByteArray(argv[5]).toInt(),
                         QString::fromLocal8Bit(argv[6]));
    }
    QCoreApplication app(argc, argv);
    TestStoreProcesses test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_storeprocesses.moc"
