// SPDX-License-Identifier: GPL-3.0-or-later
#include "audiodecoder.h"

#include "ffmpegdecoder.h"
#include "mp3decoder.h"

namespace {

// MPEG audio has its own backend (libmpg123, gapless); every other format goes to FFmpeg.
bool isMp3(const QByteArray &path)
{
    const qsizetype dot = path.lastIndexOf('.');
    const qsizetype slash = path.lastIndexOf('/');
    return dot > slash && path.mid(dot).toLower() == ".mp3";
}

} // namespace

std::unique_ptr<AudioDecoder> makeAudioDecoder(const QByteArray &path)
{
    if (isMp3(path))
        return std::make_unique<Mp3Decoder>();
    return std::make_unique<FfmpegDecoder>();
}

std::shared_ptr<const SeekIndex> buildSeekIndex(const QByteArray &path,
                                                const std::atomic<bool> *cancel, QString *error)
{
    if (isMp3(path))
        return buildMp3FrameIndex(path, cancel, error);
    return buildFfmpegSeekIndex(path, cancel, error);
}
