// SPDX-License-Identifier: GPL-3.0-or-later
#include "pausesnapper.h"

#include <algorithm>
#include <vector>

namespace {

// Reading forward over less than this is cheaper than a seek (which decodes a preroll).
constexpr int kReadOnFramesPerSecondFraction = 2; // half a second

// The distinct stamps of lines 0..lineCount-1, ascending.
std::vector<std::int32_t> distinctStamps(const QList<std::int32_t> &lineOffsets, int lineCount)
{
    const qsizetype count = std::clamp<qsizetype>(lineCount, 0, lineOffsets.size());
    std::vector<std::int32_t> stamps(lineOffsets.begin(), lineOffsets.begin() + count);
    std::sort(stamps.begin(), stamps.end());
    stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
    return stamps;
}

// Finds the quietest point around stamps, reading the song through one decoder in order, so
// that the stamps of a whole song cost little more than decoding the half seconds around them.
class StampSearcher
{
public:
    bool open(const QByteArray &path, const SeekIndex *index, QString *error)
    {
        m_decoder = makeAudioDecoder(path);
        if (!m_decoder->open(path, index, error))
            return false;
        m_format = m_decoder->format();
        m_windowFrames =
            std::max<std::int64_t>(1, offsetToFrame(kSnapWindowOffset, m_format.sampleRate));
        return true;
    }

    // The snapped time of stamps[k] (stamps ascending and distinct).
    bool snap(const std::vector<std::int32_t> &stamps, std::size_t k, std::int32_t *snapped,
              QString *error)
    {
        const std::int32_t stamp = stamps[k];
        *snapped = stamp;
        // Within reach, and short of halfway to either neighbour (the point halfway belongs to
        // the later stamp), so neighbours can neither cross nor meet.
        std::int64_t low = std::int64_t(stamp) - kSnapReachOffset;
        std::int64_t high = std::int64_t(stamp) + kSnapReachOffset;
        if (k > 0)
            low = std::max<std::int64_t>(low, (std::int64_t(stamps[k - 1]) + stamp + 1) / 2);
        if (k + 1 < stamps.size())
            high = std::min<std::int64_t>(high, (std::int64_t(stamp) + stamps[k + 1] + 1) / 2 - 1);
        // Candidates lie on a 1 ms grid through the stamp itself.
        const std::int64_t firstStep = -((stamp - low) / kSnapStepOffset);
        const std::int64_t lastStep = (high - stamp) / kSnapStepOffset;

        const std::int64_t half = m_windowFrames / 2;
        const auto windowStart = [&](std::int64_t step) {
            return offsetToFrame(stamp + step * kSnapStepOffset, m_format.sampleRate) - half;
        };
        const std::int64_t from = std::max<std::int64_t>(0, windowStart(firstStep));
        const std::int64_t to = windowStart(lastStep) + m_windowFrames;
        if (to <= from)
            return true;
        if (!readFrames(from, to - from, error))
            return false;
        const std::int64_t readEnd = from + std::int64_t(m_prefix.size()) - 1;

        // The energy of every candidate window that lies inside the song (-1 for the others).
        std::vector<std::int64_t> energies(std::size_t(lastStep - firstStep + 1), -1);
        std::int64_t minEnergy = -1;
        for (std::int64_t step = firstStep; step <= lastStep; ++step) {
            const std::int64_t start = windowStart(step);
            if (start < from || start + m_windowFrames > readEnd)
                continue;
            const std::int64_t energy = m_prefix[std::size_t(start - from + m_windowFrames)] -
                                        m_prefix[std::size_t(start - from)];
            energies[std::size_t(step - firstStep)] = energy;
            if (minEnergy < 0 || energy < minEnergy)
                minEnergy = energy;
        }
        if (minEnergy < 0)
            return true; // no window inside the song
        // As quiet as the quietest: within twice its energy plus a floor of 4 LSB rms, so that
        // a pause's noise floor counts as one quiet stretch. The longest run of such windows is
        // the pause (not the closure of a stop consonant); on equal runs the one nearer the
        // stamp. The snapped time is the middle of that run.
        const std::int64_t quiet = 2 * minEnergy + m_windowFrames * m_format.channels * 16;
        std::int64_t bestFirst = 0;
        std::int64_t bestLength = 0;
        std::int64_t bestDistance = 0;
        for (std::int64_t i = 0; i < std::int64_t(energies.size());) {
            if (energies[std::size_t(i)] < 0 || energies[std::size_t(i)] > quiet) {
                ++i;
                continue;
            }
            std::int64_t end = i;
            while (end < std::int64_t(energies.size()) && energies[std::size_t(end)] >= 0 &&
                   energies[std::size_t(end)] <= quiet)
                ++end;
            const std::int64_t length = end - i;
            const std::int64_t firstStepOfRun = firstStep + i;
            const std::int64_t lastStepOfRun = firstStep + end - 1;
            const std::int64_t distance =
                firstStepOfRun > 0 ? firstStepOfRun : (lastStepOfRun < 0 ? -lastStepOfRun : 0);
            if (length > bestLength || (length == bestLength && distance < bestDistance)) {
                bestFirst = firstStepOfRun;
                bestLength = length;
                bestDistance = distance;
            }
            i = end;
        }
        *snapped = std::int32_t(stamp + (bestFirst + (bestLength - 1) / 2) * kSnapStepOffset);
        return true;
    }

private:
    // Decodes frames [from, from + count) (fewer at the song's end) and sets m_prefix to the
    // running sum of their energy: m_prefix[n] = energy of the first n frames.
    bool readFrames(std::int64_t from, std::int64_t count, QString *error)
    {
        const std::int64_t readOnLimit = m_format.sampleRate / kReadOnFramesPerSecondFraction;
        if (from < m_position || from - m_position > readOnLimit || m_position < 0) {
            if (!m_decoder->seek(from, error))
                return false;
            m_position = from;
        }
        const int channels = m_format.channels;
        m_prefix.assign(1, 0);
        std::int64_t skip = from - m_position;
        std::int64_t wanted = count;
        while (wanted > 0) {
            const std::int64_t blockFrames = std::int64_t(m_block.size()) / channels;
            const std::int64_t frames =
                m_decoder->read(m_block.data(), std::min(blockFrames, skip + wanted), error);
            if (frames < 0) {
                m_position = -1; // unknown: seek next time
                return false;
            }
            if (frames == 0)
                break;
            m_position += frames;
            for (std::int64_t f = std::min(skip, frames); f < frames; ++f) {
                std::int64_t energy = 0;
                for (int c = 0; c < channels; ++c) {
                    const std::int64_t sample = m_block[std::size_t(f * channels + c)];
                    energy += sample * sample;
                }
                m_prefix.push_back(m_prefix.back() + energy);
            }
            const std::int64_t used = std::max<std::int64_t>(0, frames - skip);
            skip = std::max<std::int64_t>(0, skip - frames);
            wanted -= used;
        }
        return true;
    }

    std::unique_ptr<AudioDecoder> m_decoder;
    PcmFormat m_format;
    std::int64_t m_windowFrames = 1;
    std::int64_t m_position = -1; // frame the next read() gives, -1 before the first seek
    std::vector<std::int16_t> m_block = std::vector<std::int16_t>(8192);
    std::vector<std::int64_t> m_prefix;
};

} // namespace

bool snapLineStretch(const QByteArray &audioPath, const SeekIndex *index,
                     const QList<std::int32_t> &lineOffsets, int lineCount, int line,
                     SnappedStretch *stretch, QString *error)
{
    if (line < 0 || line >= std::min<qsizetype>(lineCount, lineOffsets.size())) {
        *error = QStringLiteral("This line is not in the lyrics.");
        return false;
    }
    const std::vector<std::int32_t> stamps = distinctStamps(lineOffsets, lineCount);
    const std::size_t k = std::size_t(
        std::lower_bound(stamps.begin(), stamps.end(), lineOffsets[line]) - stamps.begin());
    StampSearcher searcher;
    if (!searcher.open(audioPath, index, error) ||
        !searcher.snap(stamps, k, &stretch->startOffset, error))
        return false;
    stretch->endOffset.reset();
    if (k + 1 < stamps.size()) {
        std::int32_t end = 0;
        if (!searcher.snap(stamps, k + 1, &end, error))
            return false;
        stretch->endOffset = end;
    }
    return true;
}

SnappedLines snapAllLines(const QByteArray &audioPath, const SeekIndex *index,
                          const QList<std::int32_t> &lineOffsets, int lineCount,
                          const std::atomic<bool> *cancel)
{
    SnappedLines result;
    const qsizetype count = std::clamp<qsizetype>(lineCount, 0, lineOffsets.size());
    result.originalOffsets = lineOffsets.first(count);
    result.lineOffsets = result.originalOffsets;
    const std::vector<std::int32_t> stamps = distinctStamps(lineOffsets, lineCount);
    std::vector<std::int32_t> snapped = stamps;
    StampSearcher searcher;
    if (!searcher.open(audioPath, index, &result.error))
        return result;
    for (std::size_t k = 0; k < stamps.size(); ++k) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            result.error = QStringLiteral("Snapping was cancelled.");
            break;
        }
        if (!searcher.snap(stamps, k, &snapped[k], &result.error))
            break;
    }
    for (std::int32_t &offset : result.lineOffsets) {
        const auto at = std::lower_bound(stamps.begin(), stamps.end(), offset);
        offset = snapped[std::size_t(at - stamps.begin())];
    }
    return result;
}

PauseSnapJob::PauseSnapJob(QByteArray audioPath, QList<std::int32_t> lineOffsets, int lineCount,
                           std::shared_ptr<const SeekIndex> index, std::function<void()> onFinished)
    : m_path(std::move(audioPath))
{
    m_job.start([this, path = m_path, lineOffsets = std::move(lineOffsets), lineCount,
                 index = std::move(index),
                 onFinished = std::move(onFinished)](const BackgroundJob::Context &context) {
        auto result = std::make_shared<const SnappedLines>(
            snapAllLines(path, index.get(), lineOffsets, lineCount, context.cancelFlag()));
        if (context.cancelled())
            return;
        context.deliver(
            [this, result = std::move(result), onFinished] {
                m_result = result;
                if (onFinished)
                    onFinished();
            },
            true);
    });
}
