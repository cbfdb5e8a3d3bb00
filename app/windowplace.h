// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

class QWidget;

// The window comes back where and as large as it was left: its place, size and whether it was
// maximised are kept in the settings file ("window/geometry") when it closes, and put back
// when it is made. The first start (nothing kept yet) keeps the window's own place and size.
//
// Lifecycle: made right after the window, before it is shown; a child of it. Thread: UI thread.
class WindowPlace : public QObject
{
    Q_OBJECT
public:
    explicit WindowPlace(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
};
