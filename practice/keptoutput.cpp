// SPDX-License-Identifier: GPL-3.0-or-later
#include "keptoutput.h"

KeptOutput::KeptOutput(SoundOutputFactory makeOutput) : m_makeOutput(std::move(makeOutput)) {}

KeptOutput::~KeptOutput() = default;

SoundOutput *KeptOutput::acquire(const PcmFormat &format, QString *error)
{
    if (m_output && format == m_format) {
        m_output->clearInterrupt();
        // An interrupted or stopped play may have left audio queued: it is dropped, the stream
        // stays. After a drain too: PipeWire's pulse server otherwise loses the start of the
        // next play on a stream that ran dry. Done here only when the last holder did not do
        // it as it ended.
        if (m_flushed || m_output->flush(error)) {
            m_flushed = false; // the new holder writes
            return m_output.get();
        }
        failed();
    }
    std::unique_ptr<SoundOutput> output = m_makeOutput ? m_makeOutput() : nullptr;
    if (!output || !output->open(format, error)) {
        if (error->isEmpty())
            *error = QStringLiteral("No sound output is available.");
        return nullptr;
    }
    {
        const std::lock_guard lock(m_mutex);
        m_output = std::move(output);
    }
    m_format = format;
    return m_output.get();
}

bool KeptOutput::flush(QString *error)
{
    if (!m_output)
        return true;
    if (m_output->flush(error)) {
        m_flushed = true;
        return true;
    }
    failed();
    return false;
}

void KeptOutput::failed()
{
    m_flushed = false;
    std::unique_ptr<SoundOutput> dead;
    {
        const std::lock_guard lock(m_mutex);
        dead = std::move(m_output);
    }
}

void KeptOutput::interrupt()
{
    const std::lock_guard lock(m_mutex);
    if (m_output)
        m_output->interrupt();
}
