#include "stretchplayer.h"

#include <algorithm>
#include <vector>

namespace {
// About 20 ms of audio a block: small enough that the first sound comes at once and a stop is
// heard at once, large enough that the sound server is not called too often.
constexpr int kBlocksPerSecond = 50;
} // namespace

QString playStretch(const StretchRequest &request, const SoundOutputFactory &makeOutput,
                    std::stop_token stop, const BlockObserver &observeBlock)
{
    QString error;
    Mp3Decoder decoder;
    if (!decoder.open(request.mp3Path, request.index.get(), &error))
        return error;
    const PcmFormat format = decoder.format();
    const std::int64_t startFrame = offsetToFrame(request.startOffset, format.sampleRate);
    const std::int64_t endFrame =
        request.endOffset ? offsetToFrame(*request.endOffset, format.sampleRate) : INT64_MAX;
    if (!decoder.seek(startFrame, &error, stop))
        return stop.stop_requested() ? QString() : error;

    const std::int64_t blockFrames = std::max(1, format.sampleRate / kBlocksPerSecond);
    std::vector<std::int16_t> block(std::size_t(blockFrames * format.channels));
    std::unique_ptr<SoundOutput> output;
    std::int64_t position = startFrame;
    const auto finish = [&](QString status) {
        if (observeBlock)
            observeBlock(nullptr, 0);
        return status;
    };

    while (position < endFrame && !stop.stop_requested()) {
        const std::int64_t frames =
            decoder.read(block.data(), std::min(blockFrames, endFrame - position), &error);
        if (frames < 0)
            return finish(error);
        if (frames == 0)
            break;
        if (!output) {
            output = makeOutput();
            if (!output || !output->open(format, &error))
                return finish(error.isEmpty() ? QString("No sound output is available.") : error);
        }
        if (observeBlock)
            observeBlock(block.data(), frames);
        if (!output->write(block.data(), frames, &error))
            return finish(error);
        position += frames;
    }
    if (stop.stop_requested())
        return finish({}); // dropping the stream discards what is still queued
    if (!output)
        return finish("This line starts after the end of the song.");
    if (!output->drain(&error))
        return finish(error);
    return finish({});
}
