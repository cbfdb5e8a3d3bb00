// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// The status of a pause, counted down: the pause's own status ("Pause 1.5 s") and, every tenth
// of a second from then on, the same status with what is left of the pause ("Pause 0.9 s"),
// until the pause is stopped or its time is up.
//
// Lifecycle: owned by the session, one for all its pauses. Thread: UI thread; statusChanged is
// emitted there, from its timer.
class PauseCountdown : public QObject
{
    Q_OBJECT
public:
    explicit PauseCountdown(QObject *parent = nullptr);

    // A pause of pauseMs began now (the line before it has been heard to its end).
    void start(int pauseMs);
    // The pause ended (the next play starts, or the sequence ended): no more statuses.
    void stop();
    bool isRunning() const { return m_tick.isActive(); }

    // The status with leftMs of the pause still to come.
    static QString countdownText(int leftMs);
    static constexpr int kTickMs = 100;

signals:
    void statusChanged(const QString &status);

private:
    void tick();

    QTimer m_tick;
    QElapsedTimer m_since; // since the pause began
    int m_pauseMs = 0;
    QString m_shown; // the last status said; a tick that would say it again says nothing
};
