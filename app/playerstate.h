// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>

#include <cstdint>

// The song selection's working state: one set for the life of the process, never saved. What
// plays when (Playing, PlayThread, CurrentLine, ...) is the line player's (lineplayer.h); this
// is what the window hands it per play.
// Thread: UI thread only.

// Folder of the lyrics file chosen in the open dialog, ending with "/".
extern QString SongFolder;
// Entry i is the start of lyrics line i (0-based), at 4000 units a second. At least 256 entries,
// zeroed at every song selection; it grows with the lyrics so every shown line can be played.
extern QList<std::int32_t> LineOffsets;
// Number of playable lines of the current song: lyrics lines 0 .. LineCount-1 may be played.
extern std::int32_t LineCount;

inline constexpr int kLineOffsetsMinSize = 256;

// Sets LineOffsets to kLineOffsetsMinSize zeros, or to lineCount zeros when that is more.
void resetLineOffsets(int lineCount);
