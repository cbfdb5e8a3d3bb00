// SPDX-License-Identifier: GPL-3.0-or-later
#include "xdotool.h"

#include <QByteArray>
#include <QCursor>
#include <QGuiApplication>
#include <QList>
#include <QStandardPaths>
#include <QWidget>

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

// Turns a test's clicks, keys and text into runs of the xdotool program. Each helper builds an
// argument list and hands it to xdotool(), which starts the process and waits for its exit status.
// The pid links those two halves, and each started pid is to be waited for once.
extern char **environ;

QString xTestProblem()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return QStringLiteral("needs an X server (run under xvfb-run), not ") +
               QGuiApplication::platformName();
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return QStringLiteral("xdotool is not installed");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return QStringLiteral("needs a session bus of its own (run under dbus-run-session, as "
                              "tests/app/CMakeLists.txt does): without one the window can hang "
                              "under AddressSanitizer as it asks libdbus for a bus");
    return {};
}

pid_t startXdotool(const QStringList &args)
{
    QList<QByteArray> bytes{"xdotool"};
    for (const QString &arg : args)
        bytes << arg.toLocal8Bit();
    // The pointers lead into bytes, which must outlive the spawn call.
    std::vector<char *> argv;
    for (QByteArray &arg : bytes)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0)
        return 0;
    return pid;
}

bool xdotoolEnded(pid_t pid)
{
    int status = 0;
    // 0 is startXdotool()'s "not started". It must not reach waitpid(), where 0 means any child in
    // the process group.
    if (pid == 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool xdotool(const QStringList &args)
{
    return xdotoolEnded(startXdotool(args));
}

bool click(QWidget *widget, QPoint at, int button)
{
    const QPoint global = widget->mapToGlobal(at);
    // "mousemove --sync" waits for the pointer to move: where it is already there, it would
    // wait out its own timeout (15 s) first.
    if (QCursor::pos() == global)
        return xdotool({"click", QString::number(button)});
    // Move and click share one run, so xdotool clicks only after its synced move is done. The
    // coordinates are global, as xdotool knows nothing of the widget.
    return xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y()),
                    "click", QString::number(button)});
}

bool key(const QString &name)
{
    return xdotool({"key", name});
}

bool typeText(const QString &text)
{
    return xdotool({"type", "--delay", "20", text});
}
