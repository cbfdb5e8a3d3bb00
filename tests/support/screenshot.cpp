// SPDX-License-Identifier: GPL-3.0-or-later
// Draws the README's screenshot: the real window on the demo lesson (demo/), opened as
// `lineplay "demo/Demo lesson.lrc"` opens it, a line picked, grabbed from the X screen. Run
// under Xvfb by scripts/screenshot.sh.
#include "startup.h"
#include "unit1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    // The open dialog's folder is not remembered in the user's settings.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LESSON.lrc OUT.png\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);

    TForm1 form;
    form.show();
    bool lyricsShown = false;
    QObject::connect(&form, &TForm1::lyricsShown, &form, [&] { lyricsShown = true; });
    const QString problem = openStartPath(form, argv[1]);
    if (!problem.isEmpty())
        qFatal("%s", qPrintable(problem));
    while (!lyricsShown || !form.Label3->text().endsWith("song"))
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    form.resize(760, 420);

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
