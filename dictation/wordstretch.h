// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "lyricsreader.h"

#include <QList>

#include <cstdint>

// A stretch of a song in line offsets (kOffsetUnitsPerSecond units): [start, end).
struct OffsetStretch
{
    std::int32_t start = 0;
    std::int32_t end = 0;
    bool operator==(const OffsetStretch &) const = default;
};

// The stretch of the word at [wordStart, wordStart + wordLength) of a line's shown words, from
// the line's word stamps (shownLyricsWords()): from the last stamp at or before the word to the
// first stamp at or after its end. A missing stamp on either side stands for the line's start or
// end; stamps outside the line's stretch are not its own (a line played at several times keeps
// the stamps of its first) and are passed over. Without a usable stamp, or when the stamps make
// an empty or backward stretch, the word's stretch is the whole line. Pure; any thread.
OffsetStretch wordStretch(const QList<WordStamp> &stamps, qsizetype wordStart, qsizetype wordLength,
                          OffsetStretch line);
