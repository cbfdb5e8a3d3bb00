// SPDX-License-Identifier: GPL-3.0-or-later
// Selects songs with 10,000-line lyrics files in the real window and prints how long reading
// and showing them takes (the whole selection handler, from the list's change to a filled pane).
// Then loads the largest lyrics file the reader accepts (16 MiB, 100,000 lines, 16,000,000
// characters are its limits) through LyricsLoadJob, and prints how long reading and decoding it
// take, the longest the owner's thread went without running its events meanwhile, and what
// filling and emptying a pane with its lines costs in one go and in steps.
#include "lyricsloadjob.h"
#include "lyricsreader.h"
#include "opendialoganswer.h"
#include "unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kLines = 10000;
constexpr int kRuns = 21;

// A long bilingual lesson: every stamp carries an English and a Chinese line, in GBK.
QByteArray lessonLyrics(int lines)
{
    QString text = "[ti:Lesson]\n[ar:Teacher]\n[offset:0]\n";
    for (int i = 0; i < lines; ++i) {
        const int centis = i * 150;
        text += QString("[%1:%2.%3]")
                    .arg(centis / 6000, 2, 10, QChar('0'))
                    .arg(centis / 100 % 60, 2, 10, QChar('0'))
                    .arg(centis % 100, 2, 10, QChar('0'));
        text += i % 2 ? QString("Sentence number %1 of the lesson").arg(i)
                      : QString::fromUtf8("这是第%1句，请跟读").arg(i);
        text += "\r\n";
    }
    QStringEncoder gbk("GB18030");
    return gbk(text);
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// The largest file the reader takes whole: 99,999 lines, under 16 MiB and 16,000,000
// characters, every other line Chinese in GBK (the slowest decoding path: detector, then
// GB18030) and the others English.
QByteArray largestAcceptedLyrics()
{
    constexpr int lines = 99999;
    QString text;
    text.reserve(lines * 120);
    const QString english = QString("Sentence of the long English part, number ").repeated(3);
    const QString chinese = QString::fromUtf8("这是很长的中文课文里的一句话，请跟着读").repeated(3);
    for (int i = 0; i < lines; ++i) {
        const int centis = i * 150;
        text += QString("[%1:%2.%3]")
                    .arg(centis / 6000, 2, 10, QChar('0'))
                    .arg(centis / 100 % 60, 2, 10, QChar('0'))
                    .arg(centis % 100, 2, 10, QChar('0'));
        text += (i % 2 ? english : chinese) + QString::number(i);
        text += "\r\n";
    }
    QStringEncoder gbk("GB18030");
    return gbk(text);
}

double msSince(const QElapsedTimer &clock)
{
    return clock.nsecsElapsed() / 1e6;
}

void benchLargestFile(const QString &path)
{
    const QByteArray bytes = largestAcceptedLyrics();
    write(path, bytes);
    const QByteArray filePath = QFile::encodeName(path);

    std::vector<double> readMs;
    std::vector<double> decodeMs;
    Lyrics lyrics;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        QByteArray read;
        QString error;
        if (!readLyricsFile(filePath, &read, &error))
            qFatal("%s", qPrintable(error));
        readMs.push_back(msSince(clock));
        clock.restart();
        lyrics = readLyrics(read);
        decodeMs.push_back(msSince(clock));
    }
    if (!lyrics.error.isEmpty() || lyrics.lines.size() != 99999)
        qFatal("the largest file was not accepted: %s", qPrintable(lyrics.error));
    qsizetype characters = 0;
    for (const LyricLine &line : std::as_const(lyrics.lines))
        characters += line.words.size();
    std::sort(readMs.begin(), readMs.end());
    std::sort(decodeMs.begin(), decodeMs.end());
    std::printf("largest accepted file (GBK, %lld bytes, %lld lines, %lld characters): read "
                "median %.1f ms, decode and parse median %.1f ms (loading thread)\n",
                qlonglong(bytes.size()), qlonglong(lyrics.lines.size()), qlonglong(characters),
                readMs[readMs.size() / 2], decodeMs[decodeMs.size() / 2]);

    // The owner's thread ticks every millisecond while the job loads; its longest gap is the
    // longest the job held it up.
    LyricsLoadJob job;
    bool done = false;
    QObject::connect(&job, &LyricsLoadJob::loaded, [&](const LoadedLyrics &) { done = true; });
    QElapsedTimer sinceTick;
    double longestGapMs = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGapMs = std::max(longestGapMs, msSince(sinceTick));
        sinceTick.restart();
    });
    ticker.start();
    QElapsedTimer loadClock;
    loadClock.start();
    sinceTick.start();
    job.start(filePath);
    while (!done)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::printf("  through LyricsLoadJob: result after %.1f ms, owner's thread held up at most "
                "%.1f ms (goal <= 50 ms)\n",
                msSince(loadClock), longestGapMs);
    ticker.stop();

    // The pane: all lines in one go, as the window does today, then in steps of at most 2,000
    // lines and 256 Ki characters, one event loop turn each; emptying it is one step.
    QPlainTextEdit pane;
    pane.resize(600, 400);
    pane.show();
    QApplication::processEvents();
    QString whole;
    whole.reserve(characters + lyrics.lines.size());
    for (const LyricLine &line : std::as_const(lyrics.lines))
        whole += line.words + u'\n';
    QElapsedTimer clock;
    clock.start();
    pane.document()->setPlainText(whole);
    QApplication::processEvents();
    const double oneGoMs = msSince(clock);
    clock.restart();
    pane.document()->clear();
    const double clearMs = msSince(clock);

    double longestStepMs = 0;
    QElapsedTimer fillClock;
    fillClock.start();
    QTextCursor cursor(pane.document());
    for (qsizetype next = 0; next < lyrics.lines.size();) {
        clock.restart();
        QString step;
        for (int n = 0; n < 2000 && next < lyrics.lines.size() && step.size() < 256 * 1024; ++n)
            step += lyrics.lines[next++].words + u'\n';
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(step);
        QApplication::processEvents();
        longestStepMs = std::max(longestStepMs, msSince(clock));
    }
    const double steppedMs = msSince(fillClock);
    clock.restart();
    pane.document()->clear();
    std::printf("  pane: in one go %.0f ms; in steps %.0f ms in all, longest step %.1f ms; "
                "emptying it %.1f ms and %.1f ms (goal <= 50 ms a step)\n",
                oneGoMs, steppedMs, longestStepMs, clearMs, msSince(clock));
}

// What one selection through the window cost the UI thread.
struct Selection
{
    double handlerMs = 0;    // the selection's own handler, until Label1 shows the song
    double shownMs = 0;      // until the window said the lyrics are all in the pane
    double longestGapMs = 0; // the longest the UI thread went unserved meanwhile
};

// Selects row of the window's song list and waits for its lyrics, while a timer ticks every
// millisecond on the UI thread: its longest gap is the longest stall of the window.
Selection selectThroughWindow(TForm1 &form, int row, int lines)
{
    Selection result;
    bool shown = false;
    const QMetaObject::Connection waiting =
        QObject::connect(&form, &TForm1::lyricsShown, [&] { shown = true; });
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        result.longestGapMs = std::max(result.longestGapMs, msSince(sinceTick));
        sinceTick.restart();
    });
    ticker.start();
    QApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    sinceTick.start();
    form.ListBox1->setCurrentRow(row);
    result.handlerMs = msSince(clock);
    while (!shown)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    result.shownMs = msSince(clock);
    // The turn after the last step, where the pane lays itself out and paints.
    QApplication::processEvents();
    result.longestGapMs = std::max(result.longestGapMs, msSince(sinceTick));
    QObject::disconnect(waiting);
    if (form.session()->lineCount() != lines)
        qFatal("loaded %d lines, not %d", form.session()->lineCount(), lines);
    return result;
}

void report(const char *what, std::vector<Selection> runs)
{
    const auto median = [&](double Selection::*field) {
        std::vector<double> values;
        for (const Selection &run : runs)
            values.push_back(run.*field);
        std::sort(values.begin(), values.end());
        return std::pair(values[values.size() / 2], values.back());
    };
    const auto [handler, handlerMax] = median(&Selection::handlerMs);
    const auto [shown, shownMax] = median(&Selection::shownMs);
    const auto [gap, gapMax] = median(&Selection::longestGapMs);
    std::printf("  %s: handler median %.1f ms (max %.1f); pane filled after median %.0f ms (max "
                "%.0f); longest UI stall median %.1f ms, max %.1f ms (goal <= 50 ms); %zu "
                "selections\n",
                what, handler, handlerMax, shown, shownMax, gap, gapMax, runs.size());
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    for (const char *name : {"a", "b"}) {
        write(dir.filePath(QString(name) + ".mp3"), {});
        write(dir.filePath(QString(name) + ".lrc"), lessonLyrics(kLines));
    }
    write(dir.filePath("c-largest.mp3"), {});
    write(dir.filePath("c-largest.lrc"), largestAcceptedLyrics());

    TForm1 form;
    form.show();
    OpenDialogAnswer answer(dir.filePath("a.lrc"));
    form.SpeedButton2->click();
    while (form.ListBox1->count() < 3)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    form.ListBox1->sortItems();

    std::printf("select a song through the window (offscreen), a 1 ms timer ticking on the UI "
                "thread:\n");
    std::vector<Selection> lesson;
    for (int i = 0; i < kRuns; ++i)
        lesson.push_back(selectThroughWindow(form, i % 2, kLines));
    report(qPrintable(QString("%1 lyrics lines (GBK, %2 bytes)")
                          .arg(kLines)
                          .arg(QFile(dir.filePath("a.lrc")).size())),
           lesson);
    std::vector<Selection> largest, afterLargest;
    for (int i = 0; i < 5; ++i) {
        largest.push_back(selectThroughWindow(form, 2, 99999));
        afterLargest.push_back(selectThroughWindow(form, i % 2, kLines));
    }
    report(qPrintable(QString("largest accepted file (%1 bytes, 99,999 lines)")
                          .arg(QFile(dir.filePath("c-largest.lrc")).size())),
           largest);
    report(qPrintable(QString("%1 lines, replacing the largest file's").arg(kLines)), afterLargest);

    // One long line: the steps hold whole lines.
    write(dir.filePath("d-long.mp3"), {});
    write(dir.filePath("d-long.lrc"),
          "[00:01.00]" + QByteArray("word ").repeated(400000) + "\n[00:02.00]next\n");
    OpenDialogAnswer again(dir.filePath("d-long.lrc"));
    form.SpeedButton2->click();
    while (form.ListBox1->count() < 4)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    form.ListBox1->sortItems();
    std::vector<Selection> longLine;
    for (int i = 0; i < 3; ++i) {
        longLine.push_back(selectThroughWindow(form, 3, 2));
        selectThroughWindow(form, 0, kLines);
    }
    report("a line of 2,000,000 characters", longLine);

    benchLargestFile(dir.filePath("largest.lrc"));
    return 0;
}
