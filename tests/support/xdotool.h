// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class QWidget;

// Real input through the X server, as a person gives it: xdotool on the display the test runs
// on (a private Xvfb, see tests/app/CMakeLists.txt). xdotool is started with posix_spawn, not
// QProcess: Qt's start marks the process as forked under ThreadSanitizer.
// Thread: the test's.

// What a window test that drives the X server lacks, or empty: an X server (the test is
// registered to run under xvfb-run), xdotool, and a session bus of the run's own
// (dbus-run-session). Without a session bus Qt's accessibility bridge has libdbus fork
// dbus-launch from the threaded test process, whose child can block for good under
// AddressSanitizer and the window with it (see tests/app/CMakeLists.txt): said at once here
// rather than a test that hangs now and then.
QString xTestProblem();
// Fails the test function (initTestCase) with what xTestProblem() says is missing. Needs QtTest.
#define REQUIRE_X_TEST()                                                                           \
    do {                                                                                           \
        const QString problem = xTestProblem();                                                    \
        QVERIFY2(problem.isEmpty(), qPrintable(problem));                                          \
    } while (false)

// Starts xdotool with args; its pid, or 0 when it cannot be started. For input that a nested
// event loop (a menu, a dialog) must serve while it comes: the caller keeps that loop running
// and then waits with xdotoolEnded().
pid_t startXdotool(const QStringList &args);
// Waits for the xdotool started as pid; whether it exited 0.
bool xdotoolEnded(pid_t pid);
// Runs xdotool with args and waits for it; whether it exited 0.
bool xdotool(const QStringList &args);

// A click of button (1 left, 3 right) at widget's local point, the pointer moved there first.
bool click(QWidget *widget, QPoint at, int button = 1);
// A key (xdotool's names: "Return", "ctrl+h", "F5").
bool key(const QString &name);
// Types text, a character every 20 ms.
bool typeText(const QString &text);
