// SPDX-License-Identifier: GPL-3.0-or-later
#include "playerstate.h"

QString SongFolder;
QList<std::int32_t> LineOffsets(kLineOffsetsMinSize, 0);
std::int32_t LineCount = 0;

namespace {
// Emptied when the process shuts down, as the unit's finalization always did.
struct Finalization
{
    ~Finalization() { SongFolder.clear(); }
} finalization;
} // namespace

void resetLineOffsets(int lineCount)
{
    LineOffsets.fill(0, qMax(kLineOffsetsMinSize, lineCount));
}
