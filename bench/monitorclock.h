// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// A recording of the test sink's monitor (LINEPLAY_TEST_SINK on the server PULSE_SERVER names),
// or of another source, that also says when each of its frames passed the sink (the source),
// on std::chrono::steady_clock, for the benchmarks that time what is heard against a key or an
// interrupt, or what a microphone hears against what was played into it.
// The time comes from two sources, so that each can check the other:
// - the server's latency report for the record stream at each arrival of a fragment (the age
//   of the first frame not yet read), taken off the arrival: the median over the fragments;
// - the arrivals alone, no report used. The null sink plays at its rate on the monotonic
//   clock, so frame i passed the sink at t0 + i / rate; if every fragment arrives after its
//   last frame passed, t0 is at most the smallest of (arrival - end frame / rate) over the
//   recording, late by the shortest delivery the server managed. That holds on PipeWire's
//   null sink; PulseAudio's mixes a block ahead of its clock and hands it to the monitor at
//   once, so there the arrivals run up to a block early (shortestDeliveryUs() below 0).
// Format: s16 stereo at 44100 Hz, as SoundCapture records.
// Thread: one thread (the benchmark's); libpulse's own thread stamps the arrivals.
class MonitorClock
{
public:
    static constexpr int sampleRate = 44100;
    static constexpr int channels = 2;

    // fragmentUs: the fragments the record stream asks for. The servers size the sink's own
    // blocks (PulseAudio) or the graph's quantum (PipeWire) by the smallest latency their
    // streams ask for, this one included, so the fragment is part of what is measured.
    // source: the source to record; empty, the test sink's monitor.
    explicit MonitorClock(int fragmentUs, const QByteArray &source = {});
    ~MonitorClock();
    MonitorClock(const MonitorClock &) = delete;
    MonitorClock &operator=(const MonitorClock &) = delete;

    // Connects and returns once the monitor delivers; false with *error set when it cannot.
    bool start(QString *error);
    // Waits for settleMs more of recorded audio, then stops. False with *error set when the
    // stream failed.
    bool stop(QString *error, int settleMs = 200);

    // The recording since start(), interleaved.
    const std::vector<std::int16_t> &samples() const;
    // The frames of the recording that are not silence (any channel non-zero): first and one
    // past the last; both -1 when all of it is silence.
    std::int64_t firstSoundFrame() const;
    std::int64_t endSoundFrame() const;
    // When frame i of the recording passed the sink, in microseconds on steady_clock: from the
    // arrivals alone, and from the record stream's latency reports.
    double passedAtByArrivalUs(std::int64_t frame) const;
    double passedAtByReportUs(std::int64_t frame) const;
    // The shortest and the median delivery (arrival - passed by the report), in microseconds:
    // how far the arrivals' time stands from the report's.
    double shortestDeliveryUs() const;
    double medianDeliveryUs() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
