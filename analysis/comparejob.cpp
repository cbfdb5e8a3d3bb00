// SPDX-License-Identifier: GPL-3.0-or-later
#include "comparejob.h"

#include <QMetaObject>

#include <memory>
#include <utility>

CompareJob::CompareJob(QObject *parent) : QObject(parent), m_worker(new QObject)
{
    qRegisterMetaType<ComparedTake>();
    m_thread.setObjectName("take compare");
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

CompareJob::~CompareJob()
{
    cancel();
    m_thread.quit();
    m_thread.wait();
    delete m_worker; // its thread has ended: nothing runs on it any more
}

void CompareJob::start(PcmClip original, PcmClip take, std::vector<double> stampSeconds)
{
    const quint64 generation = ++m_generation;
    m_wanted.store(generation);
    m_running = true;
    // Shared, so the buffers are moved, never copied, from here to the worker and back.
    auto result = std::make_shared<ComparedTake>();
    result->original = std::move(original);
    result->take = std::move(take);
    result->stampSeconds = std::move(stampSeconds);
    handOver();
    QMetaObject::invokeMethod(
        m_worker,
        [this, generation, result] {
            handOver();
            // Comparisons run one after another here; one replaced while it waited is skipped.
            if (m_wanted.load() != generation)
                return;
            const PcmClip &o = result->original;
            const PcmClip &t = result->take;
            result->comparison =
                TakeComparer::compare(o.samples, o.channels, o.sampleRate, t.samples, t.channels,
                                      t.sampleRate, result->stampSeconds);
            handOver();
            QMetaObject::invokeMethod(
                this,
                [this, generation, result] {
                    handOver();
                    // A result of a comparison since replaced or cancelled is dropped.
                    if (generation != m_generation)
                        return;
                    m_running = false;
                    emit compared(*result);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void CompareJob::handOver() const
{
    const std::lock_guard lock(m_handOverMutex);
}

void CompareJob::cancel()
{
    ++m_generation;
    m_wanted.store(m_generation);
    m_running = false;
}
