#include "playerstate.h"

QString SongFolder;
QList<std::int32_t> LineOffsets(kLineOffsetsMinSize, 0);
std::int32_t LineCount = 0;
std::int32_t CurrentLine = 0;
std::atomic<bool> Playing{false};
std::jthread PlayThread;
std::thread::id PlayThreadId;
std::atomic<const std::int16_t *> WaveImage{nullptr};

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

std::optional<std::int32_t> stretchEndOffset(int line)
{
    const std::int32_t start = LineOffsets.at(line);
    for (int next = line + 1; next < LineCount; ++next) {
        if (LineOffsets.at(next) > start)
            return LineOffsets.at(next);
    }
    return std::nullopt;
}
