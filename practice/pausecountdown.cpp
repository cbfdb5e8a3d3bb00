// SPDX-License-Identifier: GPL-3.0-or-later
#include "pausecountdown.h"

#include "lineplayer.h"

PauseCountdown::PauseCountdown(QObject *parent) : QObject(parent)
{
    m_tick.setInterval(kTickMs);
    m_tick.setTimerType(Qt::PreciseTimer);
    connect(&m_tick, &QTimer::timeout, this, &PauseCountdown::tick);
}

QString PauseCountdown::countdownText(int leftMs)
{
    // The pause's own status with what is left of it: it fits the narrow status label.
    return LinePlayer::pauseText(leftMs);
}

void PauseCountdown::start(int pauseMs)
{
    m_pauseMs = pauseMs;
    m_shown = LinePlayer::pauseText(pauseMs); // the player says that one
    m_since.start();
    m_tick.start();
}

void PauseCountdown::stop()
{
    m_tick.stop();
}

void PauseCountdown::tick()
{
    // Rounded up to the tenth: "0.1 s left" until the very end, never "0.0".
    const qint64 leftMs = m_pauseMs - m_since.elapsed();
    if (leftMs <= 0) {
        m_tick.stop(); // the next play (or the end) says what follows
        return;
    }
    const int shownMs = int((leftMs + 99) / 100 * 100);
    const QString status = countdownText(shownMs);
    if (status == m_shown)
        return;
    m_shown = status;
    emit statusChanged(status);
}
