// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pcmformat.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Slows a line down (or speeds it up) without changing its pitch, with Rubber Band's R3
// ("finer") engine in real-time mode, block by block.
//
// The line's samples, and only those, come out stretched: the caller hands prime() the audio
// just before the line (what it produces is dropped, it only fills the engine's window so the
// first samples of the line are not faded in), then every sample of the line through process(),
// then calls finish() once for the tail. The output has llround(lineFrames / speed) frames, or
// at most one output block fewer; it lines up with the input (a sample at line frame n comes out
// at about n / speed). What follows the line is taken as silence. The engine's analysis window
// reaches about 30 ms of input to either side: the last of the priming fades out within the
// first 30 ms / speed of output, and the line's end fades into silence the same way.
//
// At speed 1.0 the stretcher is not used at all (needed() says so): the samples then go to the
// sound server untouched, bit for bit.
//
// Lifecycle: construct per stretch (a few milliseconds); prime() at most once, before the first
// process(); process() any number of times; finish() once; then only destruction.
// Thread: one thread at a time (the playback worker); no threads of its own.
// Units: frames (one sample per channel) of interleaved int16 PCM in the given format; speed is
// the playback rate (0.75 = three quarters as fast, the output a third longer).
class TimeStretcher
{
public:
    // How finely the engine analyses: Short uses one FFT window size (a fraction of the CPU,
    // good on speech); Standard uses the engine's full multi-resolution analysis.
    // The player uses Short, chosen by measured quality (bench_stretch, espeak-ng speech): at
    // 0.75x and 0.5x its sound is closer to the original than Standard's (MFCC distance after
    // DTW alignment), at 0.75x it smears no click where Standard smears 3 of 16 (at 0.5x it
    // smears more, 9 against 4), and on 44.1 kHz stereo it costs 5 % of a core where Standard
    // costs 16 %, over the 15 % a stretch may take.
    enum class Window { Short, Standard };

    static constexpr double kMinSpeed = 0.5;
    static constexpr double kMaxSpeed = 1.5;

    // False at 1.0: play the samples as they are. speed is expected in kMinSpeed..kMaxSpeed.
    static bool needed(double speed);

    TimeStretcher(const PcmFormat &format, double speed, Window window = Window::Short);
    ~TimeStretcher();
    TimeStretcher(const TimeStretcher &) = delete;
    TimeStretcher &operator=(const TimeStretcher &) = delete;

    // Frames of the audio just before the line that prime() takes (about 30 ms).
    std::int64_t primeFrameCount() const;
    // The most frames one process() call should be given (about 20 ms); larger blocks are
    // cut up inside, so the output of one call grows with its input.
    std::int64_t maxBlockFrames() const;

    // The audio that ends where the line starts: primeFrameCount() frames (a line near the
    // start of the song has fewer, and silence stands in for the rest; of more, only the last
    // primeFrameCount() are used). Its output is dropped.
    // Not calling prime() is the same as priming with silence.
    void prime(const std::int16_t *samples, std::int64_t frameCount);
    // Stretches the next frameCount frames of the line. Returns the stretched frames that are
    // ready (interleaved; often none for the first block or two, then about frameCount / speed a
    // call); the span stays valid until the next call.
    std::span<const std::int16_t> process(const std::int16_t *samples, std::int64_t frameCount);
    // Flushes the engine after the line's last sample: returns the rest of the output, so that
    // the whole output has the length given above.
    std::span<const std::int16_t> finish();

    std::int64_t inputFrameCount() const { return m_inputFrames; }   // line frames so far
    std::int64_t outputFrameCount() const { return m_outputFrames; } // stretched frames so far

private:
    void feed(const std::int16_t *samples, std::int64_t frameCount);
    void collect();

    struct Engine;
    std::unique_ptr<Engine> m_engine;
    const PcmFormat m_format;
    const double m_speed;
    std::int64_t m_dropFrames; // engine output still to drop: its start delay
    bool m_primed = false;
    bool m_finished = false;
    std::int64_t m_inputFrames = 0;
    std::int64_t m_outputFrames = 0;
    std::vector<std::int16_t> m_output; // what the current call returns
};
