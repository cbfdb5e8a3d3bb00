#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

// The player's working state: one set for the life of the process, never saved.
// Thread: the UI thread writes all of it, except Playing, which the playback worker also clears
// when it ends, and WaveImage, which only playback workers touch (one at a time: a worker is
// joined before the next one starts).

// Folder of the lyrics file chosen in the open dialog, ending with "/".
extern QString SongFolder;
// Entry i is the start of lyrics line i (0-based), at 4000 units a second. At least 256 entries,
// zeroed at every song selection; it grows with the lyrics so every shown line can be played.
extern QList<std::int32_t> LineOffsets;
// Number of playable lines of the current song: pane lines 0 .. LineCount-1 may be played.
extern std::int32_t LineCount;
// 1-based number of the line being played, or last played.
extern std::int32_t CurrentLine;
// True from the moment a press starts a playback until that playback has ended.
extern std::atomic<bool> Playing;
// The most recently started playback worker, and its id.
extern std::jthread PlayThread;
extern std::thread::id PlayThreadId;
// The block of decoded audio the worker is handing to the sound server; null between blocks
// and when idle.
extern std::atomic<const std::int16_t *> WaveImage;

inline constexpr int kLineOffsetsMinSize = 256;

// Sets LineOffsets to kLineOffsetsMinSize zeros, or to lineCount zeros when that is more.
void resetLineOffsets(int lineCount);

// Where the stretch of line (0-based, < LineCount) ends: the next later time among the playable
// lines (lines sharing a time share a stretch), or none when it runs to the end of the song.
std::optional<std::int32_t> stretchEndOffset(int line);
