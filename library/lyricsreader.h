// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

// Lyrics line times are kept as offsets at this many units a second (1/4000 s), the unit of
// LineOffsets; an offset becomes a place in the decoded audio only at playback.
inline constexpr std::int32_t kOffsetUnitsPerSecond = 4000;

// A word stamp "<mm:ss.xx>" of enhanced lyrics, as it stood in a line's shown words.
struct WordStamp
{
    qsizetype position = 0;  // in the shown words (UTF-16 units): the stamp stood before this
    std::int32_t offset = 0; // kOffsetUnitsPerSecond units, like LyricLine::offset
};

struct LyricLine
{
    QString words;           // text shown in the lyrics pane
    std::int32_t offset = 0; // start time, kOffsetUnitsPerSecond units a second, never negative
    // The line's word stamps in text order, as shownLyricsWords() gives them (shifted by the
    // file's [offset:] tag); empty for a line without any. A line listed at several times has
    // the same stamps at each.
    QList<WordStamp> wordStamps;
};

struct Lyrics
{
    // The playable lines, one per time stamp, in time order (equal times keep file order).
    QList<LyricLine> lines;
    // How many lines were left out: lines that are neither blank, nor a tag ("[name:value]",
    // whatever characters the name holds), nor start with a readable stamp. Untimed title
    // lines, stamps out of range ("[99999:59.99]", "[00:-03.00]") and stray text are skipped;
    // every other line loads.
    qsizetype skippedLineCount = 0;
    // Set only when lines is empty and a line was skipped (no line at all has a readable
    // stamp): the first skipped line's words, shown in the pane but never played.
    std::optional<QString> failedWords;
    // The error to show for the file, empty when it loaded: "'%s' is not a valid floating point
    // value" naming the first skipped line, when no line has a readable stamp; or, with nothing
    // else set, that the lyrics have more than 100,000 lines or 16,000,000 characters.
    QString error;
};

// The words readLyrics() shows for a line, from its text after the line stamps: word stamps
// removed, the spaces on both sides of a removed stamp joined into one, the ends trimmed. When
// wordStamps is given it is set to the removed stamps in text order, each shifted by the file's
// [offset:] tag (fileOffsetMs, as readLyrics() shifts the lines) and clamped like a line offset.
// Pure; any thread.
QString shownLyricsWords(QStringView words, std::int64_t fileOffsetMs,
                         QList<WordStamp> *wordStamps);

// Reads the text of a lyrics file: decodes it (lyricstext.h), splits it into lines and reads
// each line's time stamps. Pure: no I/O, never throws.
Lyrics readLyrics(const QByteArray &fileBytes);

// The status line that says how many lines readLyrics() skipped ("2 lines without a time were
// skipped."); empty for none.
QString skippedLinesStatus(qsizetype skippedLineCount);

// Reads a lyrics file read-only, without locking it. A file over 16 MiB is refused unread. On
// failure returns false and sets error to "Cannot open file "<path>". <system reason>" (no final
// full stop).
bool readLyricsFile(const QByteArray &path, QByteArray *fileBytes, QString *error);
