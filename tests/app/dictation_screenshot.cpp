// SPDX-License-Identifier: GPL-3.0-or-later
// Draws docs/dictation.png: the real window in dictation on a small bilingual lesson, a line
// typed and checked, with each kind of mark (right, wrong with the right word beside it, an
// accent, a gap for a missing word, an extra word) and the hint above the answer. The sound
// goes to an output that only keeps time, so no sound server is needed. Run under Xvfb, e.g.
//   env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24"
//   build/tests/app/lineplay_dictation_screenshot docs/dictation.png
#include "dictationpanel.h"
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
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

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

const char *const kLesson = "[00:01.00]<00:01.00>Their <00:01.40>caf\u00e9 <00:02.00>is "
                            "<00:02.30>near <00:02.70>the <00:03.00>sea\n"
                            "[00:01.00]\u4ed6\u4eec\u7684\u5496\u5561\u9986\u5728\u6d77\u8fb9\n"
                            "[00:04.20]The fish is very fresh today\n"
                            "[00:04.20]\u4eca\u5929\u7684\u9c7c\u5f88\u65b0\u9c9c\n"
                            "[00:07.50]We will come again tomorrow\n"
                            "[00:07.50]\u6211\u4eec\u660e\u5929\u518d\u6765\n";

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
    // The settings the picture sets stay here, not in the user's home.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("settings"));
    Mp3FixtureOptions options;
    options.signal = Mp3FixtureOptions::Tones;
    options.seconds = 12;
    QString error;
    if (!writeMp3Fixture(dir.filePath("At the sea.mp3"), options, &error))
        qFatal("%s", qPrintable(error));
    write(dir.filePath("At the sea.lrc"), QString::fromUtf8(kLesson).toUtf8());

    TForm1 form;
    // The audio is taken at the pace it would be heard, and dropped.
    auto sink = std::make_shared<FakeSink>();
    sink->paced = true;
    sink->keepSamples = false;
    form.setSoundOutputFactory(fakeFactory(sink));
    form.show();
    OpenDialogAnswer answer(dir.filePath("At the sea.lrc"));
    QTimer::singleShot(0, &form, [&] { form.SpeedButton2Click(); });
    while (form.ListBox1->count() < 1)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    form.setWindowState(Qt::WindowNoState);
    form.resize(860, 480);
    bool lyricsShown = false;
    QObject::connect(&form, &TForm1::lyricsShown, &form, [&] { lyricsShown = true; });
    form.ListBox1->setCurrentRow(0);
    while (!lyricsShown)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    form.DictationBox->setChecked(true);
    form.Dictation->setHint(true);
    form.RichEdit1->setTextCursor(QTextCursor(form.RichEdit1->document()->findBlockByNumber(0)));
    QApplication::processEvents();
    form.Dictation->answerBox()->setText("there cafe is the big sea");
    if (!form.Dictation->check())
        qFatal("the line was not checked");
    QTimer::singleShot(600, [&] {
        const QRect frame = form.frameGeometry();
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
            0, frame.x(), frame.y(), frame.width(), frame.height());
        if (!shot.save(out))
            qFatal("cannot save %s", qPrintable(out));
        std::printf("wrote %s (%dx%d)\n", qPrintable(out), shot.width(), shot.height());
        QApplication::quit();
    });
    return app.exec();
}
