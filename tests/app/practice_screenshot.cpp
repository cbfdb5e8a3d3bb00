// SPDX-License-Identifier: GPL-3.0-or-later
// Draws docs/practice.png: the real window on a small generated lesson (GBK lyrics), practising
// a line three times with a pause after each, the line highlighted as it sounds. The sound goes
// to the test support's fake output, which only keeps time, so no sound server is needed. Run under
// Xvfb, e.g.
//   env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24"
//   build/tests/app/lineplay_practice_screenshot docs/practice.png
// With --pause after the file name (docs/pause.png) it is taken in the pause after the first
// play instead: the line marked as just played, the status counting the pause down.
#include "fakesoundoutput.h"
#include "mp3fixture.h"
#include "opendialoganswer.h"
#include "unit1.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QListWidget>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

void write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

const char *const kLesson = "[ti:早上的市场]\n"
                            "[ar:林小河]\n"
                            "[00:01.00]我们一起去买菜\n"
                            "[00:04.20]We go shopping together\n"
                            "[00:07.50]今天的鱼很新鲜\n"
                            "[00:10.80]The fish is very fresh today\n"
                            "[00:14.00]苹果三块钱一斤\n"
                            "[00:18.30]Apples are three yuan a jin\n"
                            "[00:22.60]我们明天再来\n"
                            "[00:26.00]We will come again tomorrow\n";

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const bool inThePause = argc > 2 && QByteArray(argv[2]) == "--pause";

    QTemporaryDir dir;
    // The settings the picture sets stay here, not in the user's home.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("settings"));
    QDir().mkpath(dir.filePath("Lesson 2"));
    const QStringList songs{"01 早上的市场", "02 Greetings", "Lesson 2/03 At the market",
                            "Lesson 2/04 Numbers"};
    QStringEncoder gbk("GB18030");
    for (const QString &song : songs) {
        Mp3FixtureOptions options;
        options.signal = Mp3FixtureOptions::Tones;
        options.seconds = 30;
        QString error;
        if (!writeMp3Fixture(dir.filePath(song + ".mp3"), options, &error))
            qFatal("%s", qPrintable(error));
        write(dir.filePath(song + ".lrc"), gbk(QString::fromUtf8(kLesson)));
    }

    TForm1 form;
    // The audio is taken at the pace it would be heard, and dropped.
    auto sink = std::make_shared<FakeSink>();
    sink->paced = true;
    sink->keepSamples = false;
    form.setSoundOutputFactory(fakeFactory(sink));
    form.show();
    OpenDialogAnswer answer(dir.filePath(songs[0] + ".lrc"));
    QTimer::singleShot(0, &form, [&] { form.SpeedButton2Click(); });
    while (form.ListBox1->count() < songs.size())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    form.setWindowState(Qt::WindowNoState);
    form.resize(860, 420);
    form.ListBox1->sortItems();
    bool lyricsShown = false;
    QObject::connect(&form, &TForm1::lyricsShown, &form, [&] { lyricsShown = true; });
    form.ListBox1->setCurrentRow(0);
    while (!lyricsShown)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    // Three plays of each line, a pause as long as the line after each, on to the next line.
    form.PlaysBox->setValue(3);
    form.PauseBox->setValue(1.0);
    form.PlayOnBox->setChecked(true);

    // The third line pressed; the picture is taken while it sounds.
    QTextCursor caret(form.RichEdit1->document()->findBlockByNumber(2));
    form.RichEdit1->setTextCursor(caret);
    form.RichEdit1->setFocus();
    const auto takePicture = [&](int afterMs) {
        QTimer::singleShot(afterMs, [&] {
            const QRect frame = form.frameGeometry();
            const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
                0, frame.x(), frame.y(), frame.width(), frame.height());
            if (!shot.save(out))
                qFatal("cannot save %s", qPrintable(out));
            std::printf("wrote %s (%dx%d)\n", qPrintable(out), shot.width(), shot.height());
            form.player()->stop();
            QApplication::quit();
        });
    };
    if (inThePause) {
        QObject::connect(form.session(), &PracticeSession::pauseStarted, &form,
                         [&](int, const QList<int> &, int) { takePicture(1200); });
    } else {
        QObject::connect(&form, &TForm1::highlightShown, &form, [&](const QList<int> &lines) {
            if (!lines.isEmpty())
                takePicture(600);
        });
    }
    QTimer::singleShot(800, [&] { form.RichEdit1MouseDown(Qt::LeftButton, {}, {}); });
    return app.exec();
}
