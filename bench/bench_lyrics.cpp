// Selects songs with 10,000-line lyrics files in the real window and prints how long reading
// and showing them takes (the whole selection handler, from the list's change to a filled pane).
#include "opendialoganswer.h"
#include "playerstate.h"
#include "unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStringEncoder>
#include <QTemporaryDir>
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

    TForm1 form;
    form.show();
    OpenDialogAnswer answer(dir.filePath("a.lrc"));
    form.SpeedButton2->click();
    while (form.ListBox1->count() < 2)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer clock;
        clock.start();
        form.ListBox1->setCurrentRow(i % 2);
        ms.push_back(clock.nsecsElapsed() / 1e6);
        if (LineCount != kLines)
            qFatal("loaded %d lines, not %d", int(LineCount), kLines);
        QApplication::processEvents(); // let the pane lay out, as between two user actions
    }
    std::sort(ms.begin(), ms.end());
    std::printf("select a song with %d lyrics lines (GBK, %lld bytes): median %.1f ms, max %.1f ms "
                "over %d selections (goal <= 20 ms)\n",
                kLines, qlonglong(QFile(dir.filePath("a.lrc")).size()), ms[ms.size() / 2],
                ms.back(), kRuns);
    return 0;
}
