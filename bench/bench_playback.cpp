// SPDX-License-Identifier: GPL-3.0-or-later
// Line playback on a one-hour VBR song without a TOC (no Xing header), through the real window
// and the sound server that PULSE_SERVER names (./dev.sh bench starts the test one):
// - the time from a press to the first block handed to the sound server, over every line;
// - the same for the first press right after the song is selected (its index not built yet);
// - the same from a key press (Enter on the caret's line), over every line;
// - from a line's first block reaching the sound server to the window highlighting it, and to
//   the pane painting that highlight, over every 4th line;
// - the peak RSS while the last line plays, and while a stretch of the whole hour is decoded;
// - beside it, ffmpeg cutting the same stretches (time to its first byte of PCM), same run.
#include "benchsupport.h"
#include "fakesoundoutput.h"
#include "mp3fixture.h"
#include "opendialoganswer.h"
#include "pulsesoundoutput.h"
#include "unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSongSeconds = 3600;
constexpr int kLineSeconds = 3;
constexpr int kFfmpegSamples = 60; // ffmpeg starts a process a cut: every 20th line

long statusKb(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field) + 1));
    }
    return -1;
}

void resetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double msBetween(Clock::rep from, Clock::rep to)
{
    return std::chrono::duration<double, std::milli>(Clock::duration(to - from)).count();
}

class Bench : public QObject
{
public:
    explicit Bench(const QString &folder) : m_folder(folder)
    {
        QObject::connect(&m_form, &TForm1::highlightShown, [this](const QList<int> &lines) {
            if (!lines.isEmpty() && m_highlighted == 0)
                m_highlighted = Clock::now().time_since_epoch().count();
        });
        m_form.RichEdit1->viewport()->installEventFilter(this);
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && m_highlighted != 0 && m_painted == 0)
            m_painted = Clock::now().time_since_epoch().count();
        return false;
    }

    // Puts the caret on pane line and presses Enter there, as the keyboard would; returns the
    // milliseconds until its first block reached the output (negative if none did), once the
    // worker has ended.
    double keyPress(int line)
    {
        useOutput(true, true);
        placeCaret(line);
        const Clock::time_point pressed = Clock::now();
        sendEnter();
        while (m_form.player()->isBusy())
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::processEvents();
        const Clock::rep first = firstBlock();
        if (first == 0)
            return -1;
        return msBetween(pressed.time_since_epoch().count(), first);
    }

    // Plays pane line - 1 through the sound server and, once it is heard (its first block
    // handed over and 100 ms more), presses Enter on line: returns the milliseconds from that
    // key press to the new line's first block, as the player's play-start observer sees it
    // (negative if it never came); then stops.
    double keyPressWhileSounding(int line)
    {
        useOutput(true, false);
        m_playStart.store(0);
        m_playStartLine.store(line);
        m_form.player()->setPlayStartObserver([this](int started, int) {
            if (started == m_playStartLine.load())
                m_playStart.store(Clock::now().time_since_epoch().count());
        });
        placeCaret(line - 1);
        sendEnter();
        QElapsedTimer waited;
        waited.start();
        while (firstBlock() == 0 && waited.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
        while (waited.elapsed() < 100)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
        placeCaret(line);
        const Clock::time_point pressed = Clock::now();
        sendEnter();
        while (m_playStart.load() == 0 && waited.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
        const Clock::rep started = m_playStart.load();
        m_form.player()->stop();
        while (m_form.player()->isBusy())
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (started == 0)
            return -1;
        return msBetween(pressed.time_since_epoch().count(), started);
    }

    struct Shown
    {
        double highlightMs = -1, paintMs = -1; // after the first block reached the server
    };
    // Plays pane line through the sound server until the pane has painted its highlight, then
    // stops it.
    Shown highlight(int line)
    {
        useOutput(true, false);
        placeCaret(line);
        m_highlighted = 0;
        m_painted = 0;
        sendEnter();
        QElapsedTimer waited;
        waited.start();
        while (m_painted == 0 && waited.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
        Shown shown;
        const Clock::rep first = firstBlock();
        if (first != 0 && m_highlighted != 0)
            shown.highlightMs = msBetween(first, m_highlighted);
        if (first != 0 && m_painted != 0)
            shown.paintMs = msBetween(first, m_painted);
        m_form.player()->stop();
        while (m_form.player()->isBusy())
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        return shown;
    }

    void openAndSelect()
    {
        OpenDialogAnswer answer(m_folder + "/hour.lrc");
        QTimer::singleShot(0, [&] { m_form.SpeedButton2->click(); });
        while (m_form.ListBox1->count() < 1)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        m_form.ListBox1->setCurrentRow(-1);
    }

    // Selects the song and waits until its lyrics are in the pane.
    void select()
    {
        bool shown = false;
        const QMetaObject::Connection waiting =
            QObject::connect(&m_form, &TForm1::lyricsShown, [&] { shown = true; });
        m_form.ListBox1->setCurrentRow(0);
        while (!shown)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        QObject::disconnect(waiting);
    }
    void unselect() { m_form.ListBox1->setCurrentRow(-1); }

    // Presses pane line and returns the milliseconds until its first block reached the output
    // (negative if none did), once the worker has ended.
    double press(int line, bool stopAfterFirst, bool realOutput = true)
    {
        useOutput(realOutput, stopAfterFirst);
        QTextCursor caret(m_form.RichEdit1->document()->findBlockByNumber(line));
        m_form.RichEdit1->setTextCursor(caret);
        const Clock::time_point pressed = Clock::now();
        m_form.RichEdit1MouseDown(Qt::LeftButton, {}, {});
        while (m_form.player()->isBusy())
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::processEvents();
        const Clock::rep first = firstBlock();
        if (first == 0)
            return -1;
        return std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(first)) -
                                                         pressed)
            .count();
    }

    TForm1 &form() { return m_form; }

private:
    // Every press's output hands its blocks on to the sound server (realOutput) or takes them
    // at once, and notes when the first one came; with stopAfterFirst it then refuses the rest,
    // so a line ends as soon as it has started.
    void useOutput(bool realOutput, bool stopAfterFirst)
    {
        m_sink = std::make_shared<FakeSink>();
        m_sink->keepSamples = false;
        if (realOutput)
            m_sink->forwardTo = createPulseSoundOutput;
        if (stopAfterFirst) {
            m_sink->failWriteAt = 1;
            m_sink->failWrite = "stopped by the benchmark";
        }
        m_form.setSoundOutputFactory(fakeFactory(m_sink));
    }
    // When the first block of the latest output reached it; zero: not yet.
    Clock::rep firstBlock() const { return m_sink->firstWrite().time_since_epoch().count(); }
    void placeCaret(int line)
    {
        m_form.RichEdit1->setTextCursor(
            QTextCursor(m_form.RichEdit1->document()->findBlockByNumber(line)));
    }
    void sendEnter()
    {
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
        QApplication::sendEvent(m_form.RichEdit1, &enter);
    }

    QString m_folder;
    TForm1 m_form;
    std::shared_ptr<FakeSink> m_sink = std::make_shared<FakeSink>();
    std::atomic<Clock::rep> m_playStart{0}; // when the worker began handing m_playStartLine over
    std::atomic<int> m_playStartLine{-1};
    Clock::rep m_highlighted = 0; // UI thread: when the window highlighted the line
    Clock::rep m_painted = 0;     // UI thread: the pane's first paint after that
};

// Time until ffmpeg gives its first byte of the stretch's PCM.
double ffmpegFirstByteMs(const QString &song, double from, double to)
{
    QProcess ffmpeg;
    QStringList args{"-nostdin", "-v", "error", "-ss", QString::number(from, 'f', 3)};
    if (to > 0)
        args << "-to" << QString::number(to, 'f', 3);
    args << "-i" << song << "-f"
         << "s16le"
         << "-";
    QElapsedTimer clock;
    clock.start();
    ffmpeg.start("ffmpeg", args);
    if (!ffmpeg.waitForReadyRead(30000))
        return -1;
    const double ms = clock.nsecsElapsed() / 1e6;
    ffmpeg.kill();
    ffmpeg.waitForFinished();
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    const QString song = makeLongLesson(dir.path(), kSongSeconds, kLineSeconds);

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The window's practice settings from a folder of the benchmark's: the defaults, whatever
    // the user chose.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("settings"));
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        std::printf("(PULSE_SERVER is not set: using the default sound server)\n");
    Bench bench(dir.path());
    bench.form().show();
    bench.openAndSelect();
    const int lines = int(kSongSeconds / kLineSeconds);

    // The first press right after selecting, on the last line: its index is still being built.
    bench.select();
    const double firstPress = bench.press(lines - 1, true);

    // Wait for the index, then press every line.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 3000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    std::vector<double> presses;
    for (int line = 0; line < lines; ++line) {
        const double ms = bench.press(line, true);
        if (ms < 0)
            qFatal("line %d played nothing: %s", line, qPrintable(bench.form().Label3->text()));
        presses.push_back(ms);
    }
    const Percentiles p = percentiles(presses);

    std::vector<double> keys;
    for (int line = 0; line < lines; ++line) {
        const double ms = bench.keyPress(line);
        if (ms < 0)
            qFatal("line %d played nothing on Enter: %s", line,
                   qPrintable(bench.form().Label3->text()));
        keys.push_back(ms);
    }
    const Percentiles k = percentiles(keys);

    std::vector<double> replacing;
    for (int line = 1; line < lines; line += 10) {
        const double ms = bench.keyPressWhileSounding(line);
        if (ms < 0)
            qFatal("line %d did not replace the one sounding: %s", line,
                   qPrintable(bench.form().Label3->text()));
        replacing.push_back(ms);
    }
    const Percentiles r = percentiles(replacing);
    // Shown at once: a later part that fails then leaves these figures behind.
    std::printf("key press (Enter) -> first block handed to the sound server, %d lines:\n", lines);
    std::printf("  lineplay: p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 <= 10 ms)\n", k.p50,
                k.p95, k.max);
    std::printf("key press (Enter) while a line sounds -> the new line's first block, %zu lines:\n",
                replacing.size());
    std::printf("  lineplay: p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 <= 3 ms)\n", r.p50,
                r.p95, r.max);
    std::fflush(stdout);

    std::vector<double> highlights, paints;
    for (int line = 0; line < lines; line += 4) {
        const Bench::Shown shown = bench.highlight(line);
        if (shown.highlightMs < 0 || shown.paintMs < 0)
            qFatal("line %d was not highlighted: %s", line,
                   qPrintable(bench.form().Label3->text()));
        highlights.push_back(shown.highlightMs);
        paints.push_back(shown.paintMs);
    }
    const Percentiles h = percentiles(highlights);
    const Percentiles hp = percentiles(paints);

    // Peak RSS while the last line plays through the sound server, and while a stretch of the
    // whole hour is decoded (to an output that takes it as fast as it comes).
    resetPeakRss();
    const long rssBefore = statusKb("VmRSS:");
    bench.press(lines - 1, false);
    const long lastLinePeak = statusKb("VmHWM:");
    QFile lyrics(dir.filePath("hour.lrc"));
    lyrics.open(QIODevice::WriteOnly);
    lyrics.write("[00:00.00]the whole hour\n");
    lyrics.close();
    bench.unselect();
    bench.select();
    resetPeakRss();
    QElapsedTimer hour;
    hour.start();
    bench.press(0, false, false);
    const double hourSeconds = hour.nsecsElapsed() / 1e9;
    const long hourPeak = statusKb("VmHWM:");

    std::vector<double> ffmpeg;
    for (int i = 0; i < kFfmpegSamples; ++i) {
        const int line = i * lines / kFfmpegSamples;
        ffmpeg.push_back(ffmpegFirstByteMs(song, line * kLineSeconds,
                                           line + 1 < lines ? (line + 1) * kLineSeconds : -1));
    }
    const Percentiles f = percentiles(ffmpeg);
    // ffmpeg's own start-up: the same cut at 0:00 (no seek), whose first byte comes as soon as
    // the process has started and opened the file. Taken off every cut, the rest is its seek
    // and decode, what lineplay's figure holds.
    std::vector<double> ffmpegAtZero;
    for (int i = 0; i < 10; ++i)
        ffmpegAtZero.push_back(ffmpegFirstByteMs(song, 0, kLineSeconds));
    const double ffmpegStartupMs = percentiles(ffmpegAtZero).p50;
    std::vector<double> ffmpegInProcess;
    for (const double ms : ffmpeg)
        ffmpegInProcess.push_back(ms - ffmpegStartupMs);
    const Percentiles fi = percentiles(ffmpegInProcess);

    std::printf("press -> first block handed to the sound server, %d lines:\n", lines);
    std::printf("  lineplay: p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 <= 10 ms)\n", p.p50,
                p.p95, p.max);
    std::printf("  ffmpeg -ss/-to, time to first PCM byte, %d of those lines, process against "
                "process: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%.0fx lineplay's p50)\n",
                kFfmpegSamples, f.p50, f.p95, f.max, f.p50 / p.p50);
    std::printf("  ffmpeg in process (its start-up, the first byte of a cut at 0:00, p50 %.1f ms, "
                "taken off): p50 %.1f ms, p95 %.1f ms, max %.1f ms (%.0fx lineplay's p50)\n",
                ffmpegStartupMs, fi.p50, fi.p95, fi.max, fi.p50 / p.p50);
    std::printf("first block at the sound server -> line highlighted, %zu lines:\n",
                highlights.size());
    std::printf("  highlight set: p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal <= 20 ms)\n", h.p50,
                h.p95, h.max);
    std::printf("  pane painted:  p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", hp.p50, hp.p95, hp.max);
    std::printf("first press right after selecting, on the last line: %.2f ms (goal <= 50 ms)\n",
                firstPress);
    std::printf("peak RSS while the last line plays: %.1f MB (RSS before %.1f MB; goal <= 64 MB)\n",
                lastLinePeak / 1024.0, rssBefore / 1024.0);
    std::printf("peak RSS while a one-hour stretch is decoded: %.1f MB (decoded in %.1f s)\n",
                hourPeak / 1024.0, hourSeconds);
    return 0;
}
