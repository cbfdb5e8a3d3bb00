// Draws the README's screenshot: the real window on a small generated song folder (songs encoded
// here, GBK lyrics as Chinese sites ship them), a song selected and a line picked, grabbed from
// the X screen. Run under Xvfb by scripts/screenshot.sh.
#include "mp3fixture.h"
#include "opendialoganswer.h"
#include "unit1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QScreen>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <cstdio>

namespace {

void write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

const char *const kLesson = "[ti:月亮代表我的心]\n"
                            "[ar:邓丽君]\n"
                            "[00:01.00]你问我爱你有多深\n"
                            "[00:04.20]You ask me how deep my love is\n"
                            "[00:07.50]我爱你有几分\n"
                            "[00:10.80]How much I love you\n"
                            "[00:14.00]我的情也真 我的爱也真\n"
                            "[00:18.30]My feelings are true, my love is true\n"
                            "[00:22.60]月亮代表我的心\n"
                            "[00:26.00]The moon represents my heart\n";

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
    QDir().mkpath(dir.filePath("Lesson 2"));
    const QStringList songs{"01 月亮代表我的心", "02 Greetings", "Lesson 2/03 At the market",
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
    form.show();
    OpenDialogAnswer answer(dir.filePath(songs[0] + ".lrc"));
    QTimer::singleShot(0, &form, [&] { form.SpeedButton2Click(); });
    while (form.ListBox1->count() < songs.size())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    form.setWindowState(Qt::WindowNoState);
    form.resize(760, 420);
    form.ListBox1->sortItems();
    form.ListBox1->setCurrentRow(0);

    // The caret on the third line, as after a press on it.
    QTextCursor caret(form.RichEdit1->document()->findBlockByNumber(2));
    caret.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    form.RichEdit1->setTextCursor(caret);
    form.RichEdit1->setFocus();

    QTimer::singleShot(800, [&] {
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
