// SPDX-License-Identifier: GPL-3.0-or-later
// The program as a shell runs it: --help and --version answer without a window, a wrong
// command line says what is wrong, and a path that cannot be opened says why on stderr while the
// window starts anyway. A suite of its own, without a window in this process: QProcess forks,
// and under ThreadSanitizer a process that forks while it has threads cannot start another.
// Runs without root's file access override, so modes mean what they say.
#include "privileges.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <linux/capability.h>
#include <sys/prctl.h>

class TstCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void executableAnswers_data();
    void executableAnswers();
    void windowStartsDespiteABadPath();
};

void TstCommandLine::initTestCase()
{
    // Without the override (in this process and in the programs it starts, so out of the
    // bounding set too) an unreadable path is unreadable.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    QVERIFY(dropFileAccessOverride());
}

void TstCommandLine::executableAnswers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // a line stdout must hold
    QTest::addColumn<QString>("err"); // a line stderr must hold

    QTest::newRow("--version") << QStringList{"--version"} << "C" << 0
                               << "lineplay " LINEPLAY_VERSION << "";
    QTest::newRow("-v") << QStringList{"-v"} << "C" << 0 << "lineplay " LINEPLAY_VERSION << "";
    QTest::newRow("--help") << QStringList{"--help"} << "C" << 0
                            << "Usage: lineplay [options] [PATH]"
                            << "";
    // The argument's name as the usage line gives it.
    QTest::newRow("--help: the argument")
        << QStringList{"--help"} << "C" << 0
        << "  PATH           A folder, or a lyrics file (.lrc) in one: "
           "lists that folder's"
        << "";
    // Qt's own options too, still without a display.
    QTest::newRow("--help-all") << QStringList{"--help-all"} << "C" << 0
                                << "Usage: lineplay [options] [PATH]"
                                << "";
    QTest::newRow("--help in Chinese")
        << QStringList{"--help"} << "zh_CN.UTF-8" << 0
        << QString::fromUtf8("按歌词逐句播放歌曲，用于听力、听写和跟读练习。") << "";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "C" << 1 << ""
                                    << "lineplay: Unknown option 'bogus'.";
    QTest::newRow("two paths") << QStringList{"a", "b"} << "C" << 2 << ""
                               << "lineplay: Give at most one folder or lyrics file.";
}

// The program itself, as a shell runs it; --help and --version need no display.
void TstCommandLine::executableAnswers()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, language);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcess lineplay;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("LC_ALL", language);
    env.insert("LANG", language);
    lineplay.setProcessEnvironment(env);
    // Under the name a user types, found on the PATH.
    QTemporaryDir bin;
    QVERIFY(QFile::link(LINEPLAY_EXECUTABLE, bin.filePath("lineplay")));
    lineplay.setProgram("/bin/sh");
    lineplay.setArguments(QStringList{"-c", "PATH=\"$0:$PATH\" exec lineplay \"$@\"", bin.path()} +
                          arguments);
    lineplay.start();
    QVERIFY(lineplay.waitForFinished(30000));
    const QStringList stdoutLines = QString::fromUtf8(lineplay.readAllStandardOutput()).split('\n');
    const QStringList stderrLines = QString::fromUtf8(lineplay.readAllStandardError()).split('\n');
    QCOMPARE(lineplay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(lineplay.exitCode(), exitCode);
    if (!out.isEmpty())
        QVERIFY2(stdoutLines.contains(out), qPrintable(stdoutLines.join('\n')));
    if (!err.isEmpty())
        QVERIFY2(stderrLines.contains(err), qPrintable(stderrLines.join('\n')));
}

void TstCommandLine::windowStartsDespiteABadPath()
{
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("locked")));
    QVERIFY(QFile::setPermissions(dir.filePath("locked"), QFile::WriteOwner));
    for (const auto &[name, reason] : {std::pair{"gone", "No such file or directory"},
                                       std::pair{"locked", "Permission denied"}}) {
        QProcess lineplay;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LC_ALL", "C");
        lineplay.setProcessEnvironment(env);
        lineplay.start(LINEPLAY_EXECUTABLE, {dir.filePath(name)});
        QVERIFY(lineplay.waitForStarted());
        const QString expected =
            QString("lineplay: Cannot open %1: %2\n").arg(dir.filePath(name), reason);
        QString err;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (err += QString::fromUtf8(lineplay.readAllStandardError())).contains(expected),
            qPrintable(err), 20000);
        // The window is up and stays: the program still runs.
        QVERIFY(!lineplay.waitForFinished(500));
        QCOMPARE(lineplay.state(), QProcess::Running);
        lineplay.terminate();
        QVERIFY(lineplay.waitForFinished(10000));
    }
    QFile::setPermissions(dir.filePath("locked"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QTEST_GUILESS_MAIN(TstCommandLine)
#include "tst_commandline.moc"
