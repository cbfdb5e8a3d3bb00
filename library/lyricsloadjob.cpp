// SPDX-License-Identifier: GPL-3.0-or-later
#include "lyricsloadjob.h"

#include <QMetaObject>

LyricsLoadJob::LyricsLoadJob(QObject *parent) : QObject(parent), m_worker(new QObject)
{
    qRegisterMetaType<LoadedLyrics>();
    m_thread.setObjectName("lyrics load");
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

LyricsLoadJob::~LyricsLoadJob()
{
    cancel();
    m_thread.quit();
    m_thread.wait();
    delete m_worker; // its thread has ended: nothing runs on it any more
}

void LyricsLoadJob::start(const QByteArray &path)
{
    const quint64 generation = ++m_generation;
    m_wanted.store(generation);
    m_running = true;
    QMetaObject::invokeMethod(
        m_worker,
        [this, path, generation] {
            // Loads run one after another here; one replaced while it waited is skipped.
            if (m_wanted.load() != generation)
                return;
            LoadedLyrics result;
            result.path = path;
            QByteArray bytes;
            if (readLyricsFile(path, &bytes, &result.openError))
                result.lyrics = readLyrics(bytes);
            QMetaObject::invokeMethod(
                this,
                [this, generation, result = std::move(result)] {
                    // A result of a load that has since been replaced or cancelled is dropped.
                    if (generation != m_generation)
                        return;
                    m_running = false;
                    emit loaded(result);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void LyricsLoadJob::cancel()
{
    ++m_generation;
    m_wanted.store(m_generation);
    m_running = false;
}
