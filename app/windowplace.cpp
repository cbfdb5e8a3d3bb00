// SPDX-License-Identifier: GPL-3.0-or-later
#include "windowplace.h"

#include "practicestore.h"

#include <QEvent>
#include <QSettings>
#include <QWidget>

namespace {
const char *const kGeometryKey = "window/geometry";
} // namespace

WindowPlace::WindowPlace(QWidget *window) : QObject(window), m_window(window)
{
    setObjectName("WindowPlace");
    const QByteArray geometry = openUserSettings()->value(kGeometryKey).toByteArray();
    // What does not read back (nothing kept, or a damaged value) leaves the window as it is.
    if (!geometry.isEmpty())
        window->restoreGeometry(geometry);
    window->installEventFilter(this);
}

bool WindowPlace::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close) {
        // A settings file that cannot be written has been said in the status already.
        const std::unique_ptr<QSettings> settings = openUserSettings();
        settings->setValue(kGeometryKey, m_window->saveGeometry());
        settings->sync();
    }
    return QObject::eventFilter(watched, event);
}
