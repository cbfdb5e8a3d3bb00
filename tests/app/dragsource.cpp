// SPDX-License-Identifier: GPL-3.0-or-later
// A second program for the drag and drop tests: a small window that, pressed with the left
// button, starts a drag of the file:// address of each path it was given, as a file manager
// does. The drag then goes through the X server (XDND) to whatever window the pointer is
// released on.
//   lineplay_test_dragsource READY_FILE X Y PATH...
// READY_FILE: written once the window is shown at (X, Y) and can take the press, with the
// window's centre on the screen as "x y"; then, after the drag, "drop ACTION" with the action
// the target took (0: none, the drop was refused or went nowhere). It ends 3 s after the drop
// (the target reads the dropped data from it meanwhile), with 0.
#include <QApplication>
#include <QDrag>
#include <QFile>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace {

class DragSource : public QWidget
{
public:
    DragSource(QString readyPath, QList<QUrl> urls)
        : m_readyPath(std::move(readyPath)), m_urls(std::move(urls))
    {
        setWindowTitle(QStringLiteral("drag source"));
        setFixedSize(120, 120);
    }

    void tellReady()
    {
        const QPoint centre = mapToGlobal(rect().center());
        write(QStringLiteral("%1 %2\n").arg(centre.x()).arg(centre.y()).toUtf8());
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        auto *drag = new QDrag(this);
        auto *data = new QMimeData;
        data->setUrls(m_urls);
        drag->setMimeData(data);
        // Returns once the button is released: over a window that took the drop, with its
        // action. The target asks for the data only then, so the program stays a while to
        // answer (as a file manager stays).
        const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::LinkAction);
        write(QStringLiteral("drop %1\n").arg(int(action)).toUtf8());
        QTimer::singleShot(3000, qApp, &QApplication::quit);
    }

private:
    void write(const QByteArray &line)
    {
        QFile file(m_readyPath);
        if (file.open(QIODevice::Append))
            file.write(line);
    }

    QString m_readyPath;
    QList<QUrl> m_urls;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s READY_FILE X Y PATH...\n", argv[0]);
        return 2;
    }
    QList<QUrl> urls;
    for (int i = 4; i < argc; ++i)
        urls << QUrl::fromLocalFile(QFile::decodeName(argv[i]));
    DragSource source(QFile::decodeName(argv[1]), urls);
    source.move(QString::fromLocal8Bit(argv[2]).toInt(), QString::fromLocal8Bit(argv[3]).toInt());
    source.show();
    // Told once the X server has mapped and exposed the window: a press there then reaches it.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &source, [&] {
        if (!source.windowHandle() || !source.windowHandle()->isExposed())
            return;
        poll.stop();
        source.tellReady();
    });
    poll.start(20);
    // Bounded: a test that never drags does not leave this window behind.
    QTimer::singleShot(60000, &app, [] { QApplication::exit(1); });
    return app.exec();
}
