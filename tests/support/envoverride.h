// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Sets an environment variable for one scope and puts back what was there (libpulse reads
// PULSE_SERVER, PULSE_SINK and PULSE_SOURCE when a connection is made; the capture reads
// LINEPLAY_TEST_SINK when it starts). Thread: the test's, with no other thread reading the
// environment meanwhile.
class EnvOverride
{
public:
    EnvOverride(const char *name, const QString &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_saved(qgetenv(name))
    {
        qputenv(name, value.toLocal8Bit());
    }
    ~EnvOverride()
    {
        if (m_had)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }
    EnvOverride(const EnvOverride &) = delete;
    EnvOverride &operator=(const EnvOverride &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_saved;
};
