// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the lyrics reader: any bytes, as a lyrics file holds them. Beside the
// sanitizers' checks it holds readLyrics() to what lyricsreader.h promises of every result.

#include "lyricsreader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const Lyrics lyrics = readLyrics(bytes);
    std::int32_t previous = 0;
    for (const LyricLine &line : lyrics.lines) {
        // Never negative, in time order, and no longer than a line is cut to.
        if (line.offset < 0 || line.offset < previous || line.words.size() > 4096)
            std::abort();
        previous = line.offset;
    }
    return 0;
}
