// Walks a generated tree of 100,000 files (1,000 of them songs) through the real window's open
// command and prints the walk's wall time beside `find DIR -type f` on the same tree, and the
// longest time the UI event loop went unserved meanwhile (BENCH_TRACE=1 prints every gap over
// 10 ms and when it happened).
#include "opendialoganswer.h"
#include "unit1.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kFiles = 100000;
constexpr int kSongs = 1000;
constexpr int kRuns = 5;

void touch(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
}

// 1,000 folders of 100 entries, two levels deep; every 100th file is a song whose lyrics lie
// beside it or, for half of them, in the chosen folder.
void buildTree(const QString &root)
{
    int made = 0;
    for (int folder = 0; made < kFiles; ++folder) {
        const QString dir = QString("%1/g%2/f%3").arg(root).arg(folder / 20).arg(folder);
        QDir().mkpath(dir);
        for (int i = 0; i < 100 && made < kFiles; ++i, ++made) {
            if (made % (kFiles / kSongs) == 0) {
                const int song = made / (kFiles / kSongs);
                touch(QString("%1/song%2.mp3").arg(dir).arg(song));
                ++made;
                ++i;
                touch(song % 2 ? QString("%1/song%2.lrc").arg(dir).arg(song)
                               : QString("%1/song%2.lrc").arg(root).arg(song));
            } else {
                touch(QString("%1/file%2.%3").arg(dir).arg(made).arg(i % 3 ? "jpg" : "txt"));
            }
        }
    }
}

double findSeconds(const QString &root)
{
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    find.start("find", {root, "-type", "f"});
    find.waitForFinished(-1);
    return clock.nsecsElapsed() / 1e9;
}

struct ScanRun
{
    double seconds = 0;
    double longestStallMs = 0;
    int songs = 0;
};

ScanRun scanThroughWindow(TForm1 &form, const QString &root)
{
    ScanRun run;
    // A person takes a while to pick the file; meanwhile the dialog lists the folder.
    OpenDialogAnswer answer(root + "/song0.lrc", 500);

    QElapsedTimer clock, tick;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const double gapMs = tick.nsecsElapsed() / 1e6;
        if (qEnvironmentVariableIsSet("BENCH_TRACE") && gapMs > 10)
            std::printf(
                "    stall of %.1f ms ending %.1f ms after the dialog closed, %d songs listed\n",
                gapMs, clock.nsecsElapsed() / 1e6, form.ListBox1->count());
        run.longestStallMs = std::max(run.longestStallMs, gapMs);
        tick.restart();
    });
    QMetaObject::invokeMethod(
        &form, [&] { form.SpeedButton2->click(); }, Qt::QueuedConnection);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (form.Label3->text().endsWith(" songs"))
            loop.quit();
    });
    // The clock starts when the dialog is accepted, so the dialog's own time is not counted.
    QObject::connect(form.OpenDialog1, &QDialog::accepted, [&] {
        clock.start();
        tick.start();
        heartbeat.start();
    });
    poll.start(0);
    loop.exec();
    run.seconds = clock.nsecsElapsed() / 1e9;
    heartbeat.stop();
    run.songs = form.ListBox1->count();
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString root = dir.path() + "/tree";
    std::printf("building a tree of %d files (%d songs)...\n", kFiles, kSongs);
    buildTree(root);

    TForm1 form;
    form.show();
    findSeconds(root); // warm the caches for both
    std::vector<double> finds, scans, stalls;
    int songs = 0;
    for (int i = 0; i < kRuns; ++i) {
        finds.push_back(findSeconds(root));
        const ScanRun run = scanThroughWindow(form, root);
        scans.push_back(run.seconds);
        stalls.push_back(run.longestStallMs);
        std::printf("  run %d: find %.1f ms, scan %.1f ms, longest stall %.1f ms\n", i + 1,
                    finds.back() * 1e3, run.seconds * 1e3, run.longestStallMs);
        songs = run.songs;
    }
    std::sort(finds.begin(), finds.end());
    std::sort(scans.begin(), scans.end());
    const double find = finds[kRuns / 2], scan = scans[kRuns / 2];
    std::printf("songs listed:        %d\n", songs);
    std::printf("find -type f:        %.1f ms (median of %d)\n", find * 1e3, kRuns);
    std::printf("scan through window: %.1f ms (median of %d)\n", scan * 1e3, kRuns);
    std::printf("ratio scan / find:   %.2f (goal <= 1.5)\n", scan / find);
    std::printf("longest UI stall:    %.1f ms (worst of %d; goal <= 50)\n",
                *std::max_element(stalls.begin(), stalls.end()), kRuns);
    return songs == kSongs ? 0 : 1;
}
