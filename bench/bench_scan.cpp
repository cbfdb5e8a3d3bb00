// SPDX-License-Identifier: GPL-3.0-or-later
// Walks a generated tree of 100,000 files (1,000 of them songs), and a single folder of 100,000
// files (1,000 songs), through the real window's open command and prints the walk's wall time
// beside `find DIR -type f` on the same tree, and the longest time the UI event loop went unserved
// from the press on "open" (the dialog, its answer, the walk) until 10 s after the list is
// complete, when nothing of the dialog may be working any more (BENCH_TRACE=1 prints every gap over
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
#include <QPointer>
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
// How long after the list is complete the UI is still watched.
constexpr int kAfterMs = 10000;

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

// One folder of 100,000 files: every 100th pair a song beside its lyrics.
void buildFlatFolder(const QString &root)
{
    QDir().mkpath(root);
    for (int made = 0; made < kFiles;) {
        if (made % (kFiles / kSongs) == 0) {
            const int song = made / (kFiles / kSongs);
            touch(QString("%1/song%2.mp3").arg(root).arg(song));
            touch(QString("%1/song%2.lrc").arg(root).arg(song));
            made += 2;
        } else {
            touch(QString("%1/file%2.%3").arg(root).arg(made).arg(made % 3 ? "jpg" : "txt"));
            ++made;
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

    // clock: from the dialog's answer (the walk's time); since: from the press on "open".
    QElapsedTimer clock, since, tick;
    bool listed = false;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const double gapMs = tick.nsecsElapsed() / 1e6;
        if (qEnvironmentVariableIsSet("BENCH_TRACE") && gapMs > 10)
            std::printf("    stall of %.1f ms ending %.1f ms after the press, %d songs listed%s\n",
                        gapMs, since.nsecsElapsed() / 1e6, form.ListBox1->count(),
                        listed ? " (list complete)" : "");
        run.longestStallMs = std::max(run.longestStallMs, gapMs);
        tick.restart();
    });
    QMetaObject::invokeMethod(
        &form,
        [&] {
            since.start();
            tick.start();
            heartbeat.start();
            form.SpeedButton2->click();
        },
        Qt::QueuedConnection);
    QEventLoop loop;
    QTimer poll;
    QPointer<QFileDialog> dialog;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The dialog lives only while it asks; the walk's clock starts at its answer.
        if (form.OpenDialog1 && form.OpenDialog1 != dialog) {
            dialog = form.OpenDialog1;
            QObject::connect(dialog, &QDialog::accepted, [&] { clock.start(); });
        }
        if (!listed && form.Label3->text().endsWith(" songs")) {
            listed = true;
            run.seconds = clock.nsecsElapsed() / 1e9;
            run.songs = form.ListBox1->count();
            QTimer::singleShot(kAfterMs, &loop, &QEventLoop::quit);
        }
    });
    poll.start(0);
    loop.exec();
    heartbeat.stop();
    return run;
}

// Five runs on root; prints each and the medians, returns whether every run listed all songs.
bool benchFolder(TForm1 &form, const QString &title, const QString &root)
{
    std::printf("%s\n", qPrintable(title));
    findSeconds(root); // warm the caches for both
    std::vector<double> finds, scans, stalls;
    bool allListed = true;
    for (int i = 0; i < kRuns; ++i) {
        finds.push_back(findSeconds(root));
        const ScanRun run = scanThroughWindow(form, root);
        scans.push_back(run.seconds);
        stalls.push_back(run.longestStallMs);
        std::printf("  run %d: find %.1f ms, scan %.1f ms, longest stall %.1f ms\n", i + 1,
                    finds.back() * 1e3, run.seconds * 1e3, run.longestStallMs);
        allListed = allListed && run.songs == kSongs;
    }
    std::sort(finds.begin(), finds.end());
    std::sort(scans.begin(), scans.end());
    const double find = finds[kRuns / 2], scan = scans[kRuns / 2];
    std::printf("  songs listed:        %s\n", allListed ? "all, every run" : "NOT ALL");
    std::printf("  find -type f:        %.1f ms (median of %d)\n", find * 1e3, kRuns);
    std::printf("  scan through window: %.1f ms (median of %d)\n", scan * 1e3, kRuns);
    std::printf("  ratio scan / find:   %.2f (goal <= 1.5)\n", scan / find);
    std::printf("  longest UI stall:    %.1f ms (worst of %d, press on \"open\" to %d s after the "
                "list; goal <= 50)\n",
                *std::max_element(stalls.begin(), stalls.end()), kRuns, kAfterMs / 1000);
    return allListed;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The open dialog remembers its folder: in a folder of this run, not the user's settings.
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
    QApplication app(argc, argv);
    std::printf("building a tree and a folder of %d files each (%d songs each)...\n", kFiles,
                kSongs);
    buildTree(dir.path() + "/tree");
    buildFlatFolder(dir.path() + "/flat");

    TForm1 form;
    form.show();
    const bool tree = benchFolder(form, "tree of 1,000 folders:", dir.path() + "/tree");
    const bool flat = benchFolder(form, "one folder:", dir.path() + "/flat");
    return tree && flat ? 0 : 1;
}
