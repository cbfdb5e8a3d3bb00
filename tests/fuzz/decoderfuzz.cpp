// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the stretch decoder. An input is a small header and then the bytes of a
// song file:
//   byte 0      flags: bit 0 also seeks back to a second frame after part of the first read,
//               bit 1 reads in blocks of a few frames instead of whole MPEG frames
//   bytes 1-3   first seek target in frames, 24 bits little-endian: with the top bit clear,
//               its low 15 bits (0.74 s at 44.1 kHz, 4 s at 8 kHz: mostly inside a small
//               input), else its low 18 bits (up to 5.9 s at 44.1 kHz: often past the end)
//   bytes 4-6   second seek target, the same way
// The file is written to a memfd and opened through its /proc path, so nothing touches the
// disk. It is decoded twice: without a frame index, and with the index buildMp3FrameIndex()
// makes of it (when it makes one; a song the index finds frames libmpg123 cannot decode in is
// held exact only with it). Each time: open, seek, read to the end; each of those
// decodes that succeeds must also equal a decode from the start from its last seek target on,
// since seeks are exact. Before each decode the freed heap is written over with another byte,
// so that sound made from memory the decoder never wrote differs between the two.

#include "mp3decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kHeaderBytes = 7;

std::int64_t frameAt(const std::uint8_t *bytes)
{
    const std::int64_t value =
        std::int64_t(bytes[0]) | std::int64_t(bytes[1]) << 8 | std::int64_t(bytes[2]) << 16;
    return (value & 0x800000) != 0 ? value & 0x3ffff : value & 0x7fff;
}

struct Plan
{
    std::int64_t firstFrame = 0;
    std::int64_t secondFrame = 0;
    bool seekTwice = false;
    std::int64_t blockFrames = 1152;
};

// Reads until the end or a failure, at most limitFrames frames (-1: no limit), appending the
// samples to *samples unless that is null. Returns false on a failure.
bool readOn(Mp3Decoder *decoder, const Plan &plan, std::int64_t limitFrames,
            std::vector<std::int16_t> *samples)
{
    const PcmFormat format = decoder->format();
    if (format.sampleRate <= 0 || (format.channels != 1 && format.channels != 2))
        std::abort(); // an open that succeeded must name a playable format
    std::vector<std::int16_t> block(std::size_t(plan.blockFrames * format.channels));
    std::int64_t done = 0;
    QString error;
    while (limitFrames < 0 || done < limitFrames) {
        const std::int64_t n = decoder->read(block.data(), plan.blockFrames, &error);
        if (n < 0) {
            if (error.isEmpty())
                std::abort(); // a failure always says why
            return false;
        }
        if (n > plan.blockFrames)
            std::abort();
        if (n == 0)
            return true;
        if (samples)
            samples->insert(samples->end(), block.begin(), block.begin() + n * format.channels);
        done += n;
    }
    return true;
}

// Allocates blocks of many sizes, fills them with byte and frees them: the allocator hands
// that memory out next, so a decoder that reads what it never wrote reads byte.
void scribbleOnFreedHeap(unsigned char byte)
{
    // glibc maps large blocks afresh (zeroed) until one such is freed, which raises that
    // threshold: freed here, so that the blocks below come from the heap, as in a long run.
    std::free(std::malloc(1024 * 1024));
    std::vector<void *> blocks;
    // Up to the largest block libmpg123 allocates for a stream (some 30 KB), and well beyond.
    for (std::size_t bytes = 16; bytes <= 256 * 1024; bytes += bytes / 4 + 16) {
        void *block = std::malloc(bytes);
        if (!block)
            break;
        std::memset(block, byte, bytes);
        blocks.push_back(block);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        std::free(*it);
}

bool seek(Mp3Decoder *decoder, std::int64_t frame)
{
    QString error;
    if (decoder->seek(frame, &error))
        return true;
    if (error.isEmpty())
        std::abort();
    return false;
}

// Open, seek (twice if planned), read to the end. Returns false on a failure; else *samples
// (unless null) holds what was read after the last seek.
bool decode(const QByteArray &path, const Mp3FrameIndex *index, const Plan &plan,
            std::vector<std::int16_t> *samples)
{
    scribbleOnFreedHeap(0x00);
    Mp3Decoder decoder;
    QString error;
    if (!decoder.open(path, index, &error)) {
        if (error.isEmpty())
            std::abort();
        return false;
    }
    if (!seek(&decoder, plan.firstFrame))
        return false;
    if (plan.seekTwice) {
        if (!readOn(&decoder, plan, 3000, nullptr) || !seek(&decoder, plan.secondFrame))
            return false;
    }
    return readOn(&decoder, plan, -1, samples);
}

// Aborts unless samples equal the decode from the start from the plan's last seek target on.
void compareWithStart(const QByteArray &path, const Plan &plan,
                      const std::vector<std::int16_t> &samples)
{
    const Plan fromStart{0, 0, false, plan.blockFrames};
    std::vector<std::int16_t> whole;
    scribbleOnFreedHeap(0x47); // as floats 0x47474747 is some 51,000: such sound is not silence
    Mp3Decoder decoder;
    QString error;
    if (!decoder.open(path, nullptr, &error) || !readOn(&decoder, fromStart, -1, &whole))
        return;
    const std::int64_t target = plan.seekTwice ? plan.secondFrame : plan.firstFrame;
    const std::size_t skipped =
        std::min(whole.size(), std::size_t(target * decoder.format().channels));
    if (!std::equal(samples.begin(), samples.end(), whole.begin() + std::ptrdiff_t(skipped),
                    whole.end()))
        std::abort(); // the seek did not land where the decode from the start has that frame
}

class MemoryFile
{
public:
    MemoryFile() : m_fd(memfd_create("fuzz.mp3", MFD_CLOEXEC)) {}
    ~MemoryFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    bool write(const std::uint8_t *data, std::size_t size)
    {
        if (m_fd < 0)
            return false;
        while (size > 0) {
            const ssize_t n = ::write(m_fd, data, size);
            if (n <= 0)
                return false;
            data += n;
            size -= std::size_t(n);
        }
        return true;
    }
    QByteArray path() const { return QByteArray("/proc/self/fd/") + QByteArray::number(m_fd); }

private:
    int m_fd;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < kHeaderBytes)
        return 0;
    Plan plan;
    plan.seekTwice = (data[0] & 1) != 0;
    plan.blockFrames = (data[0] & 2) != 0 ? 100 : 1152;
    plan.firstFrame = frameAt(data + 1);
    plan.secondFrame = frameAt(data + 4);

    MemoryFile file;
    if (!file.write(data + kHeaderBytes, size - kHeaderBytes))
        std::abort(); // the machine, not the decoder: stop rather than test nothing
    const QByteArray path = file.path();

    QString error;
    const std::shared_ptr<const Mp3FrameIndex> index = buildMp3FrameIndex(path, nullptr, &error);
    if (!index && error.isEmpty())
        std::abort();
    // Without the index a frame libmpg123 cannot decode is taken for sound (only a decode of the
    // song tells one): such a song's seeks are held exact only once the index is given.
    const bool holdsBrokenFrames = index && index->unbrokenFrames >= 0 &&
                                   index->unbrokenFrames < std::int64_t(index->frameOffsets.size());
    std::vector<std::int16_t> samples;
    if (decode(path, nullptr, plan, &samples) && !holdsBrokenFrames)
        compareWithStart(path, plan, samples);
    samples.clear();
    if (index && decode(path, index.get(), plan, &samples))
        compareWithStart(path, plan, samples);
    return 0;
}
