// SPDX-License-Identifier: GPL-3.0-or-later
#include "timestretcher.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {
using RubberBand::RubberBandStretcher;

// About 20 ms a block, as the player hands blocks to the sound server.
constexpr int kBlocksPerSecond = 50;

std::int16_t toSample(float value)
{
    const long scaled = std::lround(double(value) * 32768.0);
    return std::int16_t(std::clamp<long>(scaled, -32768, 32767));
}
} // namespace

// The engine and its planar float buffers, one per channel.
struct TimeStretcher::Engine
{
    Engine(const PcmFormat &format, double speed, Window window)
        : stretcher(std::size_t(format.sampleRate), std::size_t(format.channels),
                    RubberBandStretcher::OptionProcessRealTime |
                        RubberBandStretcher::OptionEngineFiner |
                        RubberBandStretcher::OptionThreadingNever |
                        RubberBandStretcher::OptionChannelsTogether |
                        (window == Window::Short ? RubberBandStretcher::OptionWindowShort
                                                 : RubberBandStretcher::OptionWindowStandard),
                    1.0 / speed, 1.0),
          blockFrames(std::max(1, format.sampleRate / kBlocksPerSecond)),
          input(std::size_t(format.channels), std::vector<float>(std::size_t(blockFrames))),
          output(std::size_t(format.channels))
    {
        stretcher.setMaxProcessSize(std::size_t(blockFrames));
        for (std::vector<float> &channel : input)
            inputPointers.push_back(channel.data());
    }

    // Makes room for frames output frames in every channel.
    void reserveOutput(std::size_t frames)
    {
        if (!output.empty() && output[0].size() >= frames)
            return;
        outputPointers.clear();
        for (std::vector<float> &channel : output) {
            channel.resize(frames);
            outputPointers.push_back(channel.data());
        }
    }

    RubberBandStretcher stretcher;
    const std::int64_t blockFrames;
    std::vector<std::vector<float>> input;
    std::vector<float *> inputPointers;
    std::vector<std::vector<float>> output;
    std::vector<float *> outputPointers;
};

bool TimeStretcher::needed(double speed)
{
    // Speeds come in steps of 0.05; a sum of such steps may miss 1.0 by a rounding error.
    return std::abs(speed - 1.0) > 1e-9;
}

TimeStretcher::TimeStretcher(const PcmFormat &format, double speed, Window window)
    : m_engine(std::make_unique<Engine>(format, speed, window)), m_format(format), m_speed(speed),
      // What the engine's output lags its input by, once it was fed its start pad first.
      m_dropFrames(std::int64_t(m_engine->stretcher.getStartDelay()))
{}

TimeStretcher::~TimeStretcher() = default;

std::int64_t TimeStretcher::primeFrameCount() const
{
    return std::int64_t(m_engine->stretcher.getPreferredStartPad());
}

std::int64_t TimeStretcher::maxBlockFrames() const
{
    return m_engine->blockFrames;
}

void TimeStretcher::prime(const std::int16_t *samples, std::int64_t frameCount)
{
    if (m_primed)
        return;
    m_primed = true;
    const std::int64_t padFrames = primeFrameCount();
    if (frameCount > padFrames) {
        // Only the end of what was given touches the line.
        samples += (frameCount - padFrames) * m_format.channels;
        frameCount = padFrames;
    }
    frameCount = std::max<std::int64_t>(frameCount, 0);
    // Silence for what lies before the song's start, then the audio that ends at the line.
    const std::vector<std::int16_t> silence(
        std::size_t((padFrames - frameCount) * m_format.channels), 0);
    feed(silence.data(), padFrames - frameCount);
    feed(samples, frameCount);
}

std::span<const std::int16_t> TimeStretcher::process(const std::int16_t *samples,
                                                     std::int64_t frameCount)
{
    m_output.clear();
    if (m_finished || frameCount <= 0)
        return {};
    if (!m_primed)
        prime(nullptr, 0);
    m_output.clear();
    m_inputFrames += frameCount;
    feed(samples, frameCount);
    return m_output;
}

std::span<const std::int16_t> TimeStretcher::finish()
{
    m_output.clear();
    if (m_finished)
        return {};
    if (!m_primed)
        prime(nullptr, 0);
    m_output.clear();
    m_finished = true;
    // In real-time mode the engine gives nothing more once told the input has ended, and what
    // it holds back is its start delay and its window: so it is fed silence (what follows the
    // line here, never its neighbour) until the line's last frames are out.
    const std::int64_t wanted = std::llround(double(m_inputFrames) / m_speed);
    const std::vector<std::int16_t> silence(std::size_t(maxBlockFrames() * m_format.channels), 0);
    std::int64_t silentFrames = 0;
    const std::int64_t silenceLimit = m_format.sampleRate + primeFrameCount() * 4;
    while (m_outputFrames < wanted && silentFrames < silenceLimit) {
        feed(silence.data(), maxBlockFrames());
        silentFrames += maxBlockFrames();
    }
    return m_output;
}

// Hands frames to the engine in blocks it accepts and takes what comes out.
void TimeStretcher::feed(const std::int16_t *samples, std::int64_t frameCount)
{
    Engine &e = *m_engine;
    const int channels = m_format.channels;
    std::int64_t done = 0;
    while (done < frameCount) {
        const std::int64_t frames = std::min(e.blockFrames, frameCount - done);
        for (std::int64_t f = 0; f < frames; ++f) {
            const std::int16_t *frame = samples + (done + f) * channels;
            for (int c = 0; c < channels; ++c)
                e.input[std::size_t(c)][std::size_t(f)] = float(frame[c]) / 32768.0f;
        }
        done += frames;
        e.stretcher.process(e.inputPointers.data(), std::size_t(frames), false);
        collect();
    }
}

// Takes what the engine has ready: drops its start delay, converts the rest and appends it to
// m_output. Once the input has ended, nothing past llround(input / speed) frames: that is the
// engine ringing out into the silence it assumes after the line.
void TimeStretcher::collect()
{
    Engine &e = *m_engine;
    const int channels = m_format.channels;
    const std::int64_t limit =
        m_finished ? std::llround(double(m_inputFrames) / m_speed) : INT64_MAX;
    for (;;) {
        const int available = e.stretcher.available();
        if (available <= 0)
            return; // nothing ready (with no threads of its own, nothing comes by waiting)
        e.reserveOutput(std::size_t(available));
        const auto got =
            std::int64_t(e.stretcher.retrieve(e.outputPointers.data(), std::size_t(available)));
        if (got <= 0)
            return;
        std::int64_t from = std::min(got, m_dropFrames);
        m_dropFrames -= from;
        const std::int64_t keep = std::min(got - from, limit - m_outputFrames);
        for (std::int64_t f = from; f < from + keep; ++f) {
            for (int c = 0; c < channels; ++c)
                m_output.push_back(toSample(e.output[std::size_t(c)][std::size_t(f)]));
        }
        if (keep > 0)
            m_outputFrames += keep;
    }
}
