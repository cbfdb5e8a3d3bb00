// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

class QWidget;

// The lyrics' text size: Ctrl+Plus (or Ctrl+=) makes it larger, Ctrl+Minus smaller, Ctrl+0 the
// usual size again, kStepPixels at a time between kMinPixels and kMaxPixels. The size is kept
// in the settings file ("lyrics/pixelSize") and put back at the next start.
//
// Lifecycle: a child of window; pane must live as long. Thread: UI thread.
class LyricsZoom : public QObject
{
    Q_OBJECT
public:
    // window: where the keys work; pane: whose font is sized (its pixel size now is the usual).
    LyricsZoom(QWidget *window, QWidget *pane);

    int pixelSize() const;
    // Sets the size (clamped) and keeps it.
    void setPixelSize(int pixels);

    static constexpr int kStepPixels = 2;
    static constexpr int kMinPixels = 9;
    static constexpr int kMaxPixels = 72;

private:
    QWidget *m_pane;
    int m_usualPixels;
};
