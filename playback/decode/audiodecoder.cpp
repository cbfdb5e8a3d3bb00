#include "audiodecoder.h"

#include "mp3decoder.h"

std::unique_ptr<AudioDecoder> makeAudioDecoder(const QByteArray &)
{
    // MPEG audio is the one backend: every listed song is an .mp3.
    return std::make_unique<Mp3Decoder>();
}

std::shared_ptr<const SeekIndex> buildSeekIndex(const QByteArray &path,
                                                const std::atomic<bool> *cancel, QString *error)
{
    return buildMp3FrameIndex(path, cancel, error);
}
