// SPDX-License-Identifier: GPL-3.0-or-later
// Slowed-down and snapped lines through the real window and player on a one-hour VBR song
// without a TOC (lines every 3 s), with the sound server that PULSE_SERVER names:
// - at 0.75x (the practice bar's speed box), press -> first block handed to the sound server,
//   over every line;
// - the CPU time (user + sys of this process) per second of output of whole lines played at
//   0.75x through the player (to an output that takes blocks as fast as they come), beside
//   mpv --speed=0.75 (its scaletempo2 filter) on the same lines in the same run;
// - with "snap to pauses" on: the time from selecting the song to every line snapped (the
//   window's snap job), and press -> first block at 1.0x over every line.
#include "benchsupport.h"
#include "fakesoundoutput.h"
#include "mp3fixture.h"
#include "opendialoganswer.h"
#include "pulsesoundoutput.h"
#include "unit1.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSongSeconds = 3600;
constexpr int kLineSeconds = 3;
constexpr double kSpeed = 0.75;
constexpr int kCpuLines = 20; // whole lines played for the CPU figure, by lineplay and by mpv

double cpuSeconds(const rusage &usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds()
{
    rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

class Bench
{
public:
    explicit Bench(const QString &folder) : m_folder(folder) {}

    void openAndSelect()
    {
        OpenDialogAnswer answer(m_folder + "/hour.lrc");
        QTimer::singleShot(0, [&] { m_form.SpeedButton2->click(); });
        while (m_form.ListBox1->count() < 1)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    void select()
    {
        m_form.ListBox1->setCurrentRow(-1);
        m_form.ListBox1->setCurrentRow(0);
    }

    // Presses pane line and returns the milliseconds until its first block reached the output
    // (negative if none did), once the worker has ended.
    double press(int line, bool stopAfterFirst, bool realOutput)
    {
        // The output hands its blocks on to the sound server (realOutput) or takes them at once,
        // and notes when the first one came; with stopAfterFirst it then refuses the rest, so
        // the line ends as soon as it has started.
        m_framesBefore += m_sink->writtenFrames();
        m_sink = std::make_shared<FakeSink>();
        m_sink->keepSamples = false;
        if (realOutput)
            m_sink->forwardTo = createPulseSoundOutput;
        if (stopAfterFirst) {
            m_sink->failWriteAt = 1;
            m_sink->failWrite = "stopped by the benchmark";
        }
        m_form.setSoundOutputFactory(fakeFactory(m_sink));
        m_form.RichEdit1->setTextCursor(
            QTextCursor(m_form.RichEdit1->document()->findBlockByNumber(line)));
        const Clock::time_point pressed = Clock::now();
        m_form.RichEdit1MouseDown(Qt::LeftButton, {}, {});
        waitUntil([this] { return !m_form.player()->isBusy(); });
        QApplication::processEvents();
        const Clock::rep first = m_sink->firstWrite().time_since_epoch().count();
        if (first == 0)
            return -1;
        return std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(first)) -
                                                         pressed)
            .count();
    }

    Percentiles pressEveryLine(int lines)
    {
        std::vector<double> presses;
        for (int line = 0; line < lines; ++line) {
            const double ms = press(line, true, true);
            if (ms < 0)
                qFatal("line %d played nothing: %s", line, qPrintable(m_form.Label3->text()));
            presses.push_back(ms);
        }
        return percentiles(presses);
    }

    TForm1 &form() { return m_form; }
    // Every output's frames so far; the worker has ended.
    std::int64_t framesHanded() const { return m_framesBefore + m_sink->writtenFrames(); }

private:
    QString m_folder;
    TForm1 m_form;
    std::shared_ptr<FakeSink> m_sink = std::make_shared<FakeSink>();
    std::int64_t m_framesBefore = 0; // the frames of the outputs before m_sink's
};

void settle(int ms)
{
    runEventLoopFor(ms);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    const QString song = makeLongLesson(dir.path(), kSongSeconds, kLineSeconds);

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("settings"));
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        std::printf("(PULSE_SERVER is not set: using the default sound server)\n");
    Bench bench(dir.path());
    bench.form().show();
    bench.openAndSelect();
    const int lines = int(kSongSeconds / kLineSeconds);

    // At 0.75x, as the learner sets it in the bar; the song's index built first.
    bench.form().SpeedBox->setValue(kSpeed);
    bench.select();
    settle(3000);
    const Percentiles slow = bench.pressEveryLine(lines);

    // CPU per second of output: whole lines through the player, to an output that takes them
    // as fast as they come (the worker never waits for the server).
    const std::int64_t framesBefore = bench.framesHanded();
    const double cpuBefore = processCpuSeconds();
    for (int i = 0; i < kCpuLines; ++i)
        bench.press(i * lines / kCpuLines, false, false);
    const double lineplayCpu = processCpuSeconds() - cpuBefore;
    const double outputSeconds = double(bench.framesHanded() - framesBefore) / 44100;
    double mpvCpu = 0;
    int mpvRuns = 0;
    for (int i = 0; i < kCpuLines; ++i) {
        const int line = i * lines / kCpuLines;
        const double seconds =
            mpvCpuSeconds(song, line * kLineSeconds, (line + 1) * kLineSeconds, kSpeed);
        if (seconds >= 0) {
            mpvCpu += seconds;
            ++mpvRuns;
        }
    }
    const double mpvOutputSeconds = mpvRuns * kLineSeconds / kSpeed;
    const double mpvStartup = mpvStartupCpuSeconds(song, kLineSeconds, kSpeed);

    // Snapping on, at 1.0x: every line snapped from the selection on, then every line pressed.
    bench.form().SpeedBox->setValue(1.0);
    bench.form().SnapBox->setChecked(false);
    bool snapped = false;
    QObject::connect(&bench.form(), &TForm1::snappedLinesReady, [&] { snapped = true; });
    bench.select();
    settle(3000); // the index first, as a learner's first look at the song gives it
    bench.form().SnapBox->setChecked(true);
    QElapsedTimer snapTime;
    snapTime.start();
    waitUntil([&] { return snapped; });
    const double snapAllMs = snapTime.nsecsElapsed() / 1e6;
    const Percentiles snappedPress = bench.pressEveryLine(lines);

    std::printf("press -> first block handed to the sound server at %.2fx, %d lines:\n", kSpeed,
                lines);
    std::printf("  lineplay: p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 <= 30 ms)\n", slow.p50,
                slow.p95, slow.max);
    std::printf("CPU (user + sys) per second of output at %.2fx, %d whole lines:\n", kSpeed,
                kCpuLines);
    std::printf("  lineplay (the whole process: window, player, stretcher): %.1f ms/s over "
                "%.1f s of output\n",
                1000 * lineplayCpu / outputSeconds, outputSeconds);
    if (mpvRuns > 0 && mpvStartup >= 0)
        std::printf("  mpv --speed=%.2f --ao=null --ao-null-untimed, same lines (%d runs): process "
                    "against process %.1f ms/s; in process (its start-up of %.0f ms a run taken "
                    "off) %.1f ms/s\n",
                    kSpeed, mpvRuns, 1000 * mpvCpu / mpvOutputSeconds, 1000 * mpvStartup,
                    1000 * (mpvCpu - mpvRuns * mpvStartup) / mpvOutputSeconds);
    else
        std::printf("  mpv did not run (is it installed?)\n");
    std::printf("snap to pauses, every line of the hour (%d stamps) by the window's job: %.0f ms\n",
                lines, snapAllMs);
    std::printf("press -> first block at 1.00x with snapping on, %d lines (the job's times):\n",
                lines);
    std::printf("  lineplay: p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 <= 10 ms)\n",
                snappedPress.p50, snappedPress.p95, snappedPress.max);
    return 0;
}
