// SPDX-License-Identifier: GPL-3.0-or-later
// The open dialog as a person uses it, on an X server of this test's own (Xvfb, no window
// manager) with real pointer clicks and key presses (xdotool): nothing of the dialog outlives
// its answer, so the first click after it lands where the person clicks.
#include "opendialoganswer.h"
#include "unit1.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

bool walkEnded(const TForm1 &form)
{
    const QString status = form.Label3->text();
    return status.endsWith(" songs") || status == "1 song";
}

// Runs xdotool with arguments and waits for it, serving events meanwhile.
bool xdotool(const QStringList &arguments)
{
    QProcess tool;
    tool.start(XDOTOOL, arguments);
    if (!tool.waitForStarted())
        return false;
    while (tool.state() != QProcess::NotRunning)
        QTest::qWait(10);
    if (tool.exitCode() != 0)
        qWarning("xdotool %s: %s", qPrintable(arguments.join(' ')),
                 tool.readAllStandardError().data());
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

QStringList clickAt(const QPoint &global)
{
    return {"mousemove", "--sync", QString::number(global.x()), QString::number(global.y()),
            "click",     "1"};
}

// Widgets the dialog may leave behind: any file dialog, any shown top-level widget but the
// window itself (the name box's completer popup), any file model.
QStringList leftovers(const TForm1 &form)
{
    QStringList found;
    for (QWidget *widget : QApplication::allWidgets()) {
        if (qobject_cast<QFileDialog *>(widget))
            found << "a file dialog";
        else if (widget->isWindow() && widget->isVisible() && widget != &form)
            found << QString("a shown %1").arg(widget->metaObject()->className());
    }
    if (!form.findChildren<QFileSystemModel *>().isEmpty())
        found << "a file model";
    if (form.OpenDialog1)
        found << "OpenDialog1";
    return found;
}

} // namespace

class TstOpenDialog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void nothingOfTheDialogOutlivesIt_data();
    void nothingOfTheDialogOutlivesIt();
    void firstClickAfterEnterInTheNameBoxSelects();

private:
    QTemporaryDir m_settings;
    QTemporaryDir m_songs;
    std::unique_ptr<TForm1> m_form;
};

void TstOpenDialog::initTestCase()
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    // Names alike, so typing one makes the name box offer the others.
    for (const char *name : {"lesson 1", "lesson 2", "lesson 3", "lesson 10", "lesson 11"}) {
        touch(m_songs.filePath(QString("%1.mp3").arg(name)));
        touch(m_songs.filePath(QString("%1.lrc").arg(name)));
    }
}

void TstOpenDialog::init()
{
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TstOpenDialog::cleanup()
{
    m_form.reset();
}

void TstOpenDialog::nothingOfTheDialogOutlivesIt_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("accepted") << true;
    QTest::newRow("cancelled") << false;
}

void TstOpenDialog::nothingOfTheDialogOutlivesIt()
{
    QFETCH(bool, accept);
    bool shown = false;
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()));
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        shown = m_form->OpenDialog1 == dialog;
        if (accept)
            chooseInOpenDialog(dialog, m_songs.filePath("lesson 1.lrc"));
        else
            dialog->reject();
    });
    QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
    QVERIFY(shown);
    QCOMPARE(leftovers(*m_form), QStringList());
    if (accept)
        QTRY_COMPARE_WITH_TIMEOUT(m_form->Label3->text(), QString("5 songs"), 20000);
    QTest::qWait(200);
    QCOMPARE(leftovers(*m_form), QStringList());
}

// The person clicks "open", types the lyrics file's whole path into the name box (which offers
// completions meanwhile), presses Enter, and clicks the first song: that click selects it.
void TstOpenDialog::firstClickAfterEnterInTheNameBoxSelects()
{
    const QString typed = m_songs.filePath("lesson 1.lrc");
    bool typedIn = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || !QTest::qWaitForWindowExposed(dialog))
            return;
        watch.stop();
        // The keys go to the dialog, where the name box has the focus.
        typedIn = xdotool({"windowfocus", "--sync", QString::number(dialog->winId()), "type",
                           "--delay", "15", typed}) &&
                  xdotool({"key", "Return"});
    });
    watch.start(20);
    const QPoint open = m_form->SpeedButton2->mapToGlobal(m_form->SpeedButton2->rect().center());
    QVERIFY(xdotool(clickAt(open)));
    QTRY_VERIFY_WITH_TIMEOUT(walkEnded(*m_form), 30000);
    QVERIFY(typedIn);
    QCOMPARE(m_form->ListBox1->count(), 5);
    QCOMPARE(m_form->ListBox1->currentRow(), -1);

    QTest::qWait(300); // as a person would, and time for a leftover to show itself
    QListWidget *list = m_form->ListBox1;
    const QPoint song = list->viewport()->mapToGlobal(list->visualItemRect(list->item(1)).center());
    QVERIFY(xdotool(clickAt(song)));
    QTRY_COMPARE_WITH_TIMEOUT(list->currentRow(), 1, 3000);
    QCOMPARE(leftovers(*m_form), QStringList());
}

// Under LeakSanitizer: the xcb platform's D-Bus library keeps a buffer for the life of the
// process, which is none of lineplay's.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

// Under ThreadSanitizer: xdotool is started from a process with threads; its child only execs.
extern "C" const char *__tsan_default_options()
{
    return "die_after_fork=0";
}

// An X server of the test's own, started before the application connects to it.
int main(int argc, char **argv)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return 1;
    const pid_t xvfb = ::fork();
    if (xvfb == 0) {
        // Gone with the test, however it ends; its output not mixed with the test's.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string fd = std::to_string(fds[1]);
        ::execl(XVFB, XVFB, "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
                "tcp", "-noreset", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string display;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        display += c;
    ::close(fds[0]);
    if (display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    int result;
    {
        QApplication application(argc, argv);
        TstOpenDialog test;
        result = QTest::qExec(&test, argc, argv);
    }
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    return result;
}

#include "tst_opendialog.moc"
