// SPDX-License-Identifier: GPL-3.0-or-later
// Draws docs/review.png: the review list over a small made-up store (three songs, lines due
// today and earlier), a drill under way with the interval each grade would give. No sound is
// played: the drill's lines go to the window, and here there is none. Run under Xvfb, e.g.
//   env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24"
//   build/tests/app/lineplay_review_screenshot docs/review.png
#include "mp3fixture.h"
#include "reviewdialog.h"
#include "reviewstore.h"
#include "storedatabase.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>

namespace {

void write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

struct Line
{
    const char *song;
    std::int32_t startUnits;
    const char *text;
    int daysAgo; // due that many days ago (0: an hour ago)
};

// Our own lesson lines, in the two languages the lessons pair.
const Line kLines[] = {
    {"01 早上的市场", 4000, "我们一起去买菜", 7},
    {"01 早上的市场", 30000, "今天的鱼很新鲜", 0},
    {"02 Greetings", 8000, "How was your weekend?", 1},
    {"02 Greetings", 52000, "See you at the station", 0},
    {"03 At the market", 12000, "苹果三块钱一斤", 6},
    {"03 At the market", 64000, "Can I pay by card?", 0},
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);

    QTemporaryDir dir;
    const QString storePath = dir.filePath("lineplay.sqlite");
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        StoreDatabase db(storePath);
        double seconds = 20;
        QString madeSong;
        for (const Line &line : kLines) {
            const QString audio = dir.filePath(QString::fromUtf8(line.song) + ".mp3");
            if (audio != madeSong) {
                Mp3FixtureOptions options;
                options.signal = Mp3FixtureOptions::Tones;
                options.seconds = seconds++; // each song its own audio
                QString error;
                if (!writeMp3Fixture(audio, options, &error))
                    qFatal("%s", qPrintable(error));
                madeSong = audio;
            }
            const qint64 due = now - (line.daysAgo ? line.daysAgo * 86'400'000LL : 3'600'000);
            const qint64 id =
                db.setHard({audio, line.startUnits, QString::fromUtf8(line.text)}, true, due);
            ReviewState state;
            state.dueMs = due;
            db.updateReviewState(id, state);
        }
        write(dir.filePath("01 早上的市场.lrc"),
              "[00:01.00]我们一起去买菜\n[00:01.00]We go shopping together\n"
              "[00:07.50]今天的鱼很新鲜\n[00:07.50]The fish is very fresh today\n"
              "[00:11.00]苹果很甜\n");
    }

    ReviewStore store(storePath);
    ReviewQueue queue(&store);
    ReviewDialog dialog(&queue);
    dialog.resize(760, 440);
    dialog.show();
    QObject::connect(&queue, &ReviewQueue::listReady, &dialog, [&] {
        dialog.list()->topLevelItem(0)->setSelected(true);
        dialog.list()->topLevelItem(1)->setSelected(true);
        dialog.drillButton()->click();
        QTimer::singleShot(500, [&] {
            const QRect frame = dialog.frameGeometry();
            const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
                0, frame.x(), frame.y(), frame.width(), frame.height());
            if (!shot.save(out))
                qFatal("cannot save %s", qPrintable(out));
            std::printf("wrote %s (%dx%d)\n", qPrintable(out), shot.width(), shot.height());
            QApplication::quit();
        });
    });
    return app.exec();
}
