// SPDX-License-Identifier: GPL-3.0-or-later
#include "wordstretch.h"

// Narrows a line's stretch to one word in a single pass that relies on the stamps being in
// position order, since it stops at the first one at or past the word's end.
OffsetStretch wordStretch(const QList<WordStamp> &stamps, qsizetype wordStart, qsizetype wordLength,
                          OffsetStretch line)
{
    OffsetStretch word = line;
    bool stamped = false;
    const qsizetype wordEnd = wordStart + wordLength;
    for (const WordStamp &stamp : stamps) {
        if (stamp.offset < line.start || stamp.offset > line.end)
            continue;
        // For a word at [5, 8), stamps at 0 and 5 each move the start, one at 6 is ignored and one
        // at 9 sets the end.
        if (stamp.position <= wordStart) {
            word.start = stamp.offset;
            stamped = true;
        } else if (stamp.position >= wordEnd) {
            word.end = stamp.offset;
            stamped = true;
            break;
        }
    }
    if (!stamped || word.start >= word.end)
        return line;
    return word;
}
