// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitorclock.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace {

// Records a PulseAudio source and works out at what steady-clock time each recorded frame passed
// it. libpulse's own thread runs onRead, which appends samples and one Arrival per fragment, while
// the owner's thread waits in waitLocked, looking at that data only with the mainloop lock held.
// stop() ends that thread first and then has solve() turn the arrivals into two estimates of frame
// 0's time. The passedAt and delivery getters give meaningful values only after stop(), which must
// follow start().
double steadyNowUs()
{
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values, not their mean: 1, 2, 3, 4 picks index 2, which is 3.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

// Everything both threads touch. onRead gets a plain pointer to it as userdata, so it has to stay
// at one address until close() has stopped the mainloop.
struct MonitorClock::State
{
    struct Arrival
    {
        double atUs = 0;             // steady clock when the fragment was read
        std::int64_t firstFrame = 0; // the fragment's first frame in the recording
        std::int64_t endFrame = 0;   // one past its last
        double latencyUs = -1;       // the stream's latency report then; -1: none
    };

    int fragmentUs = 0;
    QByteArray source;
    pa_threaded_mainloop *mainloop = nullptr;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;
    // Written on libpulse's thread, read by the owner with the lock held or once stopped.
    std::vector<std::int16_t> samples;
    std::vector<Arrival> arrivals;

    // Filled in by stop().
    double t0ArrivalUs = 0;
    double t0ReportUs = 0;
    double shortestDeliveryUs = 0;
    double medianDeliveryUs = 0;

    static void onRead(pa_stream *stream, size_t, void *userdata)
    {
        auto *state = static_cast<State *>(userdata);
        // Stamped once before the loop, so fragments drained by the same callback share one
        // arrival time and the copying below doesn't make the later ones look late.
        const double atUs = steadyNowUs();
        for (;;) {
            const void *data = nullptr;
            size_t bytes = 0;
            // Zero bytes means the record buffer is empty. A null data pointer with a non-zero
            // size is a hole instead, and is handled further down.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                break;
            Arrival arrival;
            arrival.atUs = atUs;
            arrival.firstFrame = std::int64_t(state->samples.size() / channels);
            pa_usec_t latency = 0;
            int negative = 0;
            // Asked before pa_stream_drop moves the read position, so the report belongs to
            // firstFrame, the pairing solve() relies on. It fails while no timing data has come in
            // yet, and latencyUs then stays at -1.
            if (pa_stream_get_latency(stream, &latency, &negative) == 0)
                arrival.latencyUs = negative ? -double(latency) : double(latency);
            const size_t count = bytes / sizeof(std::int16_t);
            if (data) {
                const auto *first = static_cast<const std::int16_t *>(data);
                state->samples.insert(state->samples.end(), first, first + count);
            } else {
                // Silence of the hole's length keeps a frame's index tied to its time; skipping it
                // would shift every later frame early.
                state->samples.insert(state->samples.end(), count, 0); // a hole
            }
            arrival.endFrame = std::int64_t(state->samples.size() / channels);
            state->arrivals.push_back(arrival);
            pa_stream_drop(stream);
        }
    }

    // Lock held. Polls done() for up to timeoutMs of wall time; false when the connection or
    // the stream broke or the time ran out.
    template <typename Done> bool waitLocked(Done done, int timeoutMs)
    {
        const double until = steadyNowUs() + timeoutMs * 1000.0;
        while (!done()) {
            if (context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
                return false;
            if (stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
                return false;
            if (steadyNowUs() > until)
                return false;
            // libpulse's thread needs this lock to dispatch its events, so without letting go here
            // no state change or fragment could ever arrive.
            pa_threaded_mainloop_unlock(mainloop);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pa_threaded_mainloop_lock(mainloop);
        }
        return true;
    }

    void close()
    {
        // Makes a second call harmless: the destructor runs this again after stop(), and it also
        // cleans up after a start() that failed halfway.
        if (!mainloop)
            return;
        pa_threaded_mainloop_lock(mainloop);
        if (stream) {
            // Unhooked before disconnecting, so that onRead is not called for a stream being torn
            // down.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        pa_threaded_mainloop_unlock(mainloop);
        // Stopping joins the mainloop's thread, which may itself be waiting for the lock, so the
        // lock must be released first.
        pa_threaded_mainloop_stop(mainloop);
        pa_threaded_mainloop_free(mainloop);
        mainloop = nullptr;
    }

    // Reads arrivals without the lock, so it may run only after close() has ended libpulse's
    // thread.
    void solve()
    {
        t0ArrivalUs = std::numeric_limits<double>::max();
        std::vector<double> reportT0s;
        for (const Arrival &arrival : arrivals) {
            // For example, a fragment ending at frame 4410 (100000 us) that arrives at 1100000
            // puts frame 0 at 1000000. Late deliveries only push this up, so the smallest value is
            // kept.
            t0ArrivalUs =
                std::min(t0ArrivalUs, arrival.atUs - double(arrival.endFrame) * 1e6 / sampleRate);
            // Drops fragments without a report and those with a negative latency. Continuing the
            // example, a first frame of 2205 (50000 us) and a latency of 60000 put frame 0 at
            // 990000.
            if (arrival.latencyUs >= 0)
                reportT0s.push_back(arrival.atUs - arrival.latencyUs -
                                    double(arrival.firstFrame) * 1e6 / sampleRate);
        }
        t0ReportUs = median(reportT0s);
        std::vector<double> deliveries;
        // Needs the finished t0ReportUs, hence a second pass. The example's fragment gives 1100000
        // - 990000 - 100000 = 10000 us. Apart from rounding, the shortest delivery equals
        // t0ArrivalUs - t0ReportUs.
        for (const Arrival &arrival : arrivals)
            deliveries.push_back(arrival.atUs - t0ReportUs -
                                 double(arrival.endFrame) * 1e6 / sampleRate);
        shortestDeliveryUs =
            deliveries.empty() ? 0 : *std::min_element(deliveries.begin(), deliveries.end());
        medianDeliveryUs = median(deliveries);
    }
};

MonitorClock::MonitorClock(int fragmentUs, const QByteArray &source)
    : m_state(std::make_unique<State>())
{
    m_state->fragmentUs = fragmentUs;
    m_state->source = source.isEmpty() ? qgetenv("LINEPLAY_TEST_SINK") + ".monitor" : source;
}

MonitorClock::~MonitorClock()
{
    m_state->close();
}

bool MonitorClock::start(QString *error)
{
    State &s = *m_state;
    s.mainloop = pa_threaded_mainloop_new();
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.mainloop), "monitor-clock");
    pa_threaded_mainloop_start(s.mainloop);
    pa_threaded_mainloop_lock(s.mainloop);
    // The && chain stops at the first step that fails. Each wait has its own 5 seconds, so a start
    // can take about 15 in all.
    bool ok =
        pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        s.waitLocked([&] { return pa_context_get_state(s.context) == PA_CONTEXT_READY; }, 5000);
    if (ok) {
        const pa_sample_spec format{PA_SAMPLE_S16LE, sampleRate, channels};
        s.stream = pa_stream_new(s.context, "monitor-clock", &format, nullptr);
        pa_stream_set_read_callback(s.stream, &State::onRead, &s);
        pa_buffer_attr attr{};
        attr.maxlength = std::uint32_t(-1);
        // pa_usec_to_bytes counts whole frames of 4 bytes: 10000 us is 441 frames, or 1764 bytes.
        attr.fragsize = std::uint32_t(pa_usec_to_bytes(pa_usec_t(s.fragmentUs), &format));
        // The two timing flags keep latency data refreshed and interpolated in between, so onRead
        // can ask for it without a round trip to the server.
        ok = pa_stream_connect_record(s.stream, s.source.constData(), &attr,
                                      pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY |
                                                        PA_STREAM_INTERPOLATE_TIMING |
                                                        PA_STREAM_AUTO_TIMING_UPDATE)) >= 0 &&
             s.waitLocked([&] { return pa_stream_get_state(s.stream) == PA_STREAM_READY; }, 5000) &&
             s.waitLocked([&] { return s.arrivals.size() >= 20; }, 5000);
    }
    if (!ok)
        *error = QStringLiteral("%1 cannot be recorded: %2")
                     .arg(QString::fromUtf8(s.source),
                          QString::fromUtf8(pa_strerror(pa_context_errno(s.context))));
    pa_threaded_mainloop_unlock(s.mainloop);
    return ok;
}

bool MonitorClock::stop(QString *error, int settleMs)
{
    State &s = *m_state;
    pa_threaded_mainloop_lock(s.mainloop);
    // The 2 is samples per frame: 200 ms gives 8820 frames, so 17640 more samples. The wait allows
    // ten times the audio's length, here 2 seconds.
    const std::size_t wanted = s.samples.size() + std::size_t(settleMs) * sampleRate / 1000 * 2;
    const bool ok = s.waitLocked([&] { return s.samples.size() >= wanted; }, settleMs * 10);
    pa_threaded_mainloop_unlock(s.mainloop);
    // Closing and solving also happen when the wait failed, so what was recorded up to then can
    // still be read.
    s.close();
    s.solve();
    if (!ok)
        *error = QStringLiteral("the monitor stopped delivering");
    return ok;
}

const std::vector<std::int16_t> &MonitorClock::samples() const
{
    // A reference to the live vector, which onRead may reallocate while recording; read it after
    // stop().
    return m_state->samples;
}

std::int64_t MonitorClock::firstSoundFrame() const
{
    const std::vector<std::int16_t> &samples = m_state->samples;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != 0)
            return std::int64_t(i / channels);
    }
    return -1;
}

std::int64_t MonitorClock::endSoundFrame() const
{
    const std::vector<std::int16_t> &samples = m_state->samples;
    for (std::size_t i = samples.size(); i > 0; --i) {
        // i is one past the sample looked at, which lets the unsigned counter end at 0. If sample
        // 7 is the last non-zero one, its frame is 3 and the result is 4.
        if (samples[i - 1] != 0)
            return std::int64_t((i - 1) / channels) + 1;
    }
    return -1;
}

double MonitorClock::passedAtByArrivalUs(std::int64_t frame) const
{
    return m_state->t0ArrivalUs + double(frame) * 1e6 / sampleRate;
}

double MonitorClock::passedAtByReportUs(std::int64_t frame) const
{
    return m_state->t0ReportUs + double(frame) * 1e6 / sampleRate;
}

double MonitorClock::shortestDeliveryUs() const
{
    return m_state->shortestDeliveryUs;
}

double MonitorClock::medianDeliveryUs() const
{
    return m_state->medianDeliveryUs;
}
