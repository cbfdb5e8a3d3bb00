#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

// Lyrics line times are kept as offsets at this many units a second (1/4000 s), the unit of
// LineOffsets; an offset becomes a place in the decoded audio only at playback.
inline constexpr std::int32_t kOffsetUnitsPerSecond = 4000;

struct LyricLine
{
    QString words;           // text shown in the lyrics pane
    std::int32_t offset = 0; // start time, kOffsetUnitsPerSecond units a second, never negative
};

struct Lyrics
{
    // The playable lines, one per time stamp, in time order (equal times keep file order).
    QList<LyricLine> lines;
    // Set when loading stopped at a line without a readable stamp: that line's words, shown
    // after the playable lines but never played.
    std::optional<QString> failedWords;
    // The conversion error for that line ("'%s' is not a valid floating point value"), empty
    // when the whole file loaded.
    QString error;
};

// Reads the text of a lyrics file: decodes it (lyricstext.h), splits it into lines and reads
// each line's time stamps. Pure: no I/O, never throws.
Lyrics readLyrics(const QByteArray &fileBytes);

// Reads a lyrics file read-only, without locking it. On failure returns false and sets error
// to "Cannot open file "<path>". <system reason>" (no final full stop).
bool readLyricsFile(const QByteArray &path, QByteArray *fileBytes, QString *error);
