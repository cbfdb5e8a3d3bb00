// SPDX-License-Identifier: GPL-3.0-or-later
// Draws docs/review-window.png: the real window on a small generated lesson with its practice
// history in a temporary $XDG_DATA_HOME: two lines of the song on show hard (one marked, one by
// a wrong dictation word), the review list over both songs beside it, a drill under way playing
// its first line through the window. The sound goes to an output that only keeps time, so no
// sound server is needed. Run under Xvfb, e.g.
//   env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24"
//   build/tests/app/lineplay_review_window_screenshot docs/review-window.png
#include "fakesoundoutput.h"
#include "mp3fixture.h"
#include "reviewactions.h"
#include "reviewdialog.h"
#include "storedatabase.h"
#include "unit1.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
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

void song(const QString &folder, const QString &name, double seconds, const QByteArray &lyrics)
{
    Mp3FixtureOptions options;
    options.signal = Mp3FixtureOptions::Tones;
    options.seconds = seconds;
    QString error;
    if (!writeMp3Fixture(folder + '/' + name + ".mp3", options, &error))
        qFatal("%s", qPrintable(error));
    write(folder + '/' + name + ".lrc", lyrics);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("data")));
    QApplication app(argc, argv);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("config"));
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString lessons = dir.filePath("lessons");
    QDir().mkpath(lessons);
    song(lessons, QString::fromUtf8("01 早上的市场"), 20,
         "[00:01.00]我们一起去买菜\n[00:01.00]We go shopping together\n"
         "[00:04.50]今天的鱼很新鲜\n[00:04.50]The fish is very fresh today\n"
         "[00:08.00]苹果三块钱一斤\n[00:08.00]Apples are three yuan a jin\n"
         "[00:11.50]可以便宜一点吗\n[00:11.50]Can it be a little cheaper?\n"
         "[00:15.00]我们明天再来\n[00:15.00]We will come again tomorrow\n");
    song(lessons, "02 Greetings", 16,
         "[00:01.00]How was your weekend?\n[00:06.00]See you at the station\n");
    {
        // An earlier session: a line of the other song marked hard, due yesterday.
        StoreDatabase db(StoreDatabase::defaultPath());
        const qint64 yesterday = QDateTime::currentMSecsSinceEpoch() - 86'400'000;
        db.setHard({lessons + "/02 Greetings.mp3", 4000, "How was your weekend?"}, true, yesterday);
    }

    TForm1 form;
    auto sink = std::make_shared<FakeSink>();
    sink->paced = true; // lines take their time, so the drill's line is seen playing
    form.setSoundOutputFactory([sink] { return std::make_unique<FakeOutput>(sink); });
    form.move(16, 40);
    form.show();
    form.openSongFolder(QFile::encodeName(lessons + '/'));
    ReviewActions *review = form.reviewActions();

    const auto shoot = [&] {
        ReviewDialog *dialog = review->dialog();
        const QRect area = form.frameGeometry().united(dialog->frameGeometry());
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
            0, area.x(), area.y(), area.width(), area.height());
        if (!shot.save(out))
            qFatal("cannot save %s", qPrintable(out));
        std::printf("wrote %s (%dx%d)\n", qPrintable(out), shot.width(), shot.height());
        QApplication::quit();
    };
    QObject::connect(&form, &TForm1::lyricsShown, &form, [&] {
        static bool once = false;
        if (std::exchange(once, true))
            return;
        // This session: one line marked, one wrong in dictation (hard by the rule).
        review->setMarkedHard(4, true);
        DictationAttempt attempt;
        attempt.songKey = lessons + QString::fromUtf8("/01 早上的市场.mp3");
        attempt.lineOffset = 46000;
        attempt.lineText = QString::fromUtf8("可以便宜一点吗");
        attempt.answer = QString::fromUtf8("可以便一点吗");
        attempt.wordCount = 1;
        attempt.wrongWords = {attempt.lineText};
        attempt.checkedAtUtc = QDateTime::currentDateTimeUtc();
        form.dictationResultSink()->recordDictation(attempt);
        QTimer::singleShot(300, &form, [&] {
            review->openReview();
            ReviewDialog *dialog = review->dialog();
            dialog->resize(560, form.height());
            dialog->move(form.frameGeometry().right() + 8, form.y());
            QObject::connect(review->queue(), &ReviewQueue::listReady, dialog, [&, dialog] {
                static bool drilled = false;
                if (std::exchange(drilled, true))
                    return;
                // The marked line of the song on show.
                for (int i = 0; i < dialog->list()->topLevelItemCount(); ++i) {
                    QTreeWidgetItem *row = dialog->list()->topLevelItem(i);
                    row->setSelected(row->text(1) == QString::fromUtf8("苹果三块钱一斤"));
                }
                dialog->drillButton()->click();
            });
            QObject::connect(review, &ReviewActions::drillLineStarted, dialog,
                             [&] { QTimer::singleShot(700, &form, shoot); });
        });
    });
    QTimer::singleShot(2000, &form, [&] {
        const QList<QListWidgetItem *> rows =
            form.ListBox1->findItems(QString::fromUtf8("01 早上的市场"), Qt::MatchExactly);
        if (rows.isEmpty())
            qFatal("the lesson was not listed");
        form.ListBox1->setCurrentItem(rows.first());
    });
    QTimer::singleShot(30000, [] { qFatal("the drill did not start"); });
    return app.exec();
}
