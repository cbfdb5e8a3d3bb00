// SPDX-License-Identifier: GPL-3.0-or-later
// The window's side of the practice history, on the UI thread (offscreen window, fake output),
// for a song of 5,000 lyrics lines of which 1,000 are hard, among 10,000 hard lines of other
// songs:
// - a line starting (the play it ends recorded, the hard lines asked for), goal <= 1 ms;
// - the store's answers of every hard line (the review queue's) and of the song's own, matched
//   to the song's lines for the marks (both, and the marks alone);
// - a song's lyrics shown (the store told, the lines indexed by their start).
#include "benchsupport.h"
#include "fakesoundoutput.h"
#include "mp3fixture.h"
#include "reviewactions.h"
#include "reviewstore.h"
#include "unit1.h"

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLines = 5000;
constexpr int kHardHere = 1000;
constexpr int kHardElsewhere = 10000;

double msSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void print(const char *what, const std::vector<double> &ms, const char *goal)
{
    const Percentiles p = percentiles(ms);
    std::printf("  %s: p50 %.3f ms, p95 %.3f ms, max %.3f ms over %zu (%s)\n", what, p.p50, p.p95,
                p.max, ms.size(), goal);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("data")));
    QApplication app(argc, argv);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("config"));

    const QString folder = dir.filePath("songs");
    QDir().mkpath(folder);
    const QString audio = folder + "/long.mp3";
    Mp3FixtureOptions options;
    options.seconds = 10;
    QString error;
    if (!writeMp3Fixture(audio, options, &error))
        qFatal("%s", qPrintable(error));
    QByteArray lrc;
    Lyrics lyrics;
    for (int i = 0; i < kLines; ++i) {
        const int centis = i * 2; // 20 ms apart: all within the song
        lrc += QStringLiteral("[%1:%2.%3]line %4\n")
                   .arg(centis / 6000, 2, 10, QChar('0'))
                   .arg(centis / 100 % 60, 2, 10, QChar('0'))
                   .arg(centis % 100, 2, 10, QChar('0'))
                   .arg(i)
                   .toUtf8();
        lyrics.lines.append(LyricLine{QStringLiteral("line %1").arg(i), centis * 40, {}});
    }
    QFile lrcFile(folder + "/long.lrc");
    if (!lrcFile.open(QIODevice::WriteOnly) || lrcFile.write(lrc) != lrc.size())
        qFatal("cannot write the lyrics");
    lrcFile.close();

    TForm1 form;
    auto sink = std::make_shared<FakeSink>();
    form.setSoundOutputFactory([sink] { return std::make_unique<FakeOutput>(sink); });
    form.show();
    form.openSongFolder(QFile::encodeName(folder + '/'));
    waitUntil([&] { return form.ListBox1->count() == 1; });
    form.ListBox1->setCurrentRow(0);
    waitUntil(
        [&] { return form.session()->lineCount() == kLines && !form.RichEdit1->isFilling(); });
    runEventLoopFor(500);
    ReviewActions *review = form.reviewActions();
    std::printf("review actions, a song of %d lines, %d of them hard, %d hard elsewhere\n", kLines,
                kHardHere, kHardElsewhere);

    // A line starting, as the session says it: the window's own drawing of it is not counted.
    QObject::disconnect(form.session(), &PracticeSession::lineStarted, &form, nullptr);
    std::vector<double> startMs;
    for (int i = 0; i < 2000; ++i) {
        const int line = (i * 7) % kLines;
        const auto from = Clock::now();
        emit form.session()->lineStarted(line, {line});
        startMs.push_back(msSince(from));
        if (i % 50 == 0)
            QCoreApplication::processEvents(); // the answers come in between, as they do
    }
    print("a line started (a play recorded)", startMs, "goal <= 1 ms");
    runEventLoopFor(2000);

    // The store's answers: every hard line (for the review queue) and the song's own (for the
    // marks), as the store sends them.
    HardLineList hard;
    HardLineList songHard;
    const QString audioPath = QFile::decodeName(form.session()->audioPath());
    for (int i = 0; i < kHardHere; ++i)
        songHard.lines.append(HardLine{i + 1, audioPath, lyrics.lines.at(i * 5).offset,
                                       lyrics.lines.at(i * 5).words,
                                       i % 2 ? HardMarked : HardReplays});
    hard.lines = songHard.lines;
    for (int i = 0; i < kHardElsewhere; ++i)
        hard.lines.append(HardLine{kHardHere + i + 1,
                                   folder + QStringLiteral("/other %1.mp3").arg(i / 100), i * 40,
                                   QStringLiteral("line %1").arg(i), HardMarked});
    std::vector<double> answerMs;
    for (int i = 0; i < 50; ++i) {
        const auto from = Clock::now();
        emit review->store()->hardLinesReady(hard);
        emit review->store()->songHardLinesReady(audioPath, songHard);
        answerMs.push_back(msSince(from));
        runEventLoopFor(20);
    }
    print("the hard lines' answers handled (with the review queue's)", answerMs, "no goal");
    answerMs.clear();
    for (int i = 0; i < 50; ++i) {
        const auto from = Clock::now();
        emit review->store()->songHardLinesReady(audioPath, songHard);
        answerMs.push_back(msSince(from));
        runEventLoopFor(20);
    }
    print("the song's hard lines' answer, the marks alone", answerMs, "no goal");

    std::vector<double> shownMs;
    const QByteArray audioBytes = form.session()->audioPath();
    for (int i = 0; i < 50; ++i) {
        const auto from = Clock::now();
        review->lyricsShown(audioBytes, lyrics);
        shownMs.push_back(msSince(from));
        runEventLoopFor(20);
    }
    print("a song's lyrics shown (lines noted, indexed)", shownMs, "no goal");
    return 0;
}
