#pragma once

#include "mp3decoder.h"
#include "soundoutput.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

// What the press hands to the playback worker: everything it needs, taken on the UI thread.
struct StretchRequest
{
    QByteArray mp3Path;
    std::int64_t startOffset = 0;               // 1/4000 s units
    std::optional<std::int64_t> endOffset;      // exclusive; none = to the end of the song
    std::shared_ptr<const Mp3FrameIndex> index; // may be null
};

// Called on the worker thread just before each block is handed to the sound server, with the
// block and its length in frames; null after the last block.
using BlockObserver = std::function<void(const std::int16_t *block, std::int64_t frameCount)>;

// Decodes the stretch block by block and plays it through a stream from makeOutput, until the
// last sample has been played, stop is requested, or something fails.
// Returns an empty string when the stretch played to its end (or was stopped), else one short
// sentence saying why it did not. Memory use does not grow with the stretch's length.
// Thread: the playback worker; blocks for the length of the stretch.
QString playStretch(const StretchRequest &request, const SoundOutputFactory &makeOutput,
                    std::stop_token stop, const BlockObserver &observeBlock = {});
