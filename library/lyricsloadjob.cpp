// SPDX-License-Identifier: GPL-3.0-or-later
#include "lyricsloadjob.h"

// Loads a lyrics file as one BackgroundJob piece: reading and decoding run on the job's thread,
// loaded() is emitted on the owner's.
LyricsLoadJob::LyricsLoadJob(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<LoadedLyrics>();
}

LyricsLoadJob::~LyricsLoadJob() = default;

void LyricsLoadJob::start(const QByteArray &path)
{
    m_job.start([this, path](const BackgroundJob::Context &context) {
        LoadedLyrics result;
        result.path = path;
        QByteArray bytes;
        if (readLyricsFile(path, &bytes, &result.openError) && !context.cancelled())
            result.lyrics = readLyrics(bytes);
        // Delivered after a failed read too, so openError reaches the owner and isRunning() turns
        // false.
        context.deliver([this, result = std::move(result)] { emit loaded(result); }, true);
    });
}

void LyricsLoadJob::cancel()
{
    m_job.cancel();
}
