// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulsesoundinput.h"

#include "pulseconnection.h"

#include <QCoreApplication>

#include <pulse/introspect.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

// The source delivers a block this long at a time: the level meter's block, and the finest
// step in which a take's end arrives.
static constexpr pa_usec_t fragmentUs = 5'000;
// How much of what the source delivered is kept while no take needs it: the most a take may
// start in the past.
static constexpr int historySeconds = 2;

static QString tr(const char *text)
{
    return QCoreApplication::translate("PulseSoundInput", text);
}

static QString refusedToRecord()
{
    return QCoreApplication::translate("PulseSoundInput",
                                       "The sound server refused to record: %1.");
}

// A moment of the server's reports (the wall clock, as libpulse gives it) on the steady clock
// that record() takes its start on.
static std::int64_t steadyUsOf(const timeval &wallTime)
{
    using namespace std::chrono;
    const std::int64_t steadyNowUs =
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    const std::int64_t wallNowUs =
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const std::int64_t wallUs = std::int64_t(wallTime.tv_sec) * 1'000'000 + wallTime.tv_usec;
    return steadyNowUs - (wallNowUs - wallUs);
}

namespace {

class PulseSoundInput final : public SoundInput
{
public:
    ~PulseSoundInput() override;

    bool open(const PcmFormat &format, QString *error) override;
    bool record(std::int64_t fromUs, std::int64_t frameCount, std::vector<std::int16_t> *take,
                QString *error) override;
    void interrupt() override;
    void clearInterrupt() override;
    Level level() const override;

private:
    // The default source's name, if it is no sink's monitor; else empty with *error set.
    bool findMicrophone(QByteArray *name, QString *error);
    // libpulse thread, lock held: takes what the source delivered.
    void readBlocks();
    void keep(const std::int16_t *samples, std::size_t frames);
    bool fail(const QString &sentence, QString *error);
    // The sentence for a wait on the stream that ended in Broken: a stream that ended on a
    // connection that still works lost its source.
    QString brokenSentence(const QString &failure) const;
    void close();

    // The connection the stream is on, and the interrupt (any thread) that wakes its waits.
    PulseStreamLink m_link;
    // Written by the libpulse thread, read by any thread.
    std::atomic<float> m_peak{0};
    std::atomic<float> m_rms{0};
    // With the mainloop lock held (the owner's thread and the read callback):
    pa_stream *m_stream = nullptr;
    int m_channels = 1;
    int m_rate = 0;
    std::vector<std::int16_t> m_kept;    // recorded samples, from stream frame m_keptFrom on
    std::int64_t m_keptFrom = 0;         // stream frame of m_kept's first frame
    std::int64_t m_readFrames = 0;       // stream frames delivered so far
    std::int64_t m_needFrom = INT64_MAX; // a take under way needs frames from here on
    // Owner's thread only.
    QString m_failure; // set once a call failed; the stream is dead from then on
};

PulseSoundInput::~PulseSoundInput()
{
    close();
}

void PulseSoundInput::close()
{
    if (!m_link.connection())
        return;
    {
        const PulseConnection::Lock lock(*m_link.connection());
        PulseStreamLink::dropStream(&m_stream);
        m_kept.clear();
    }
    m_link.detach();
}

bool PulseSoundInput::open(const PcmFormat &format, QString *error)
{
    if (m_stream && m_failure.isEmpty()) {
        *error = tr("The microphone was opened twice.");
        return false;
    }
    close();
    m_failure.clear();
    m_peak = 0;
    m_rms = 0;

    pa_sample_spec sampleSpec{};
    sampleSpec.format = PA_SAMPLE_S16NE;
    sampleSpec.rate = static_cast<std::uint32_t>(std::max(format.sampleRate, 0));
    sampleSpec.channels = static_cast<std::uint8_t>(std::clamp(format.channels, 0, 255));
    if (format.channels > 255 || !pa_sample_spec_valid(&sampleSpec)) {
        return fail(tr("The sound server cannot record %1 channels at %2 Hz.")
                        .arg(format.channels)
                        .arg(format.sampleRate),
                    error);
    }
    m_channels = sampleSpec.channels;
    m_rate = int(sampleSpec.rate);

    QString failure;
    std::shared_ptr<PulseConnection> connection = PulseConnection::shared(&failure);
    if (!connection)
        return fail(failure, error);
    m_link.attach(connection);
    const PulseConnection::Lock lock(*connection);
    QByteArray source;
    if (!findMicrophone(&source, &failure))
        return fail(failure, error);

    m_stream = pa_stream_new(connection->context(), "take", &sampleSpec, nullptr);
    if (!m_stream)
        return fail(PulseConnection::sentenceFor(pa_context_errno(connection->context()),
                                                 refusedToRecord()),
                    error);
    m_kept.clear();
    m_keptFrom = 0;
    m_readFrames = 0;
    m_needFrom = INT64_MAX;
    pa_stream_set_state_callback(
        m_stream,
        [](pa_stream *, void *userdata) {
            static_cast<PulseSoundInput *>(userdata)->m_link.connection()->wakeWaiters();
        },
        this);
    pa_stream_set_read_callback(
        m_stream,
        [](pa_stream *, size_t, void *userdata) {
            static_cast<PulseSoundInput *>(userdata)->readBlocks();
        },
        this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentUs, &sampleSpec));
    // The stream stays on this source: a default that changes later may be a monitor.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(m_stream, source.constData(), &attr, flags) < 0)
        return fail(PulseConnection::sentenceFor(pa_context_errno(connection->context()),
                                                 refusedToRecord()),
                    error);
    pa_stream *stream = m_stream;
    const PulseConnection::Wait outcome = connection->waitFor(
        pulseAnswerTimeoutUs, stream, nullptr,
        [stream] { return pa_stream_get_state(stream) == PA_STREAM_READY; }, &failure);
    if (outcome == PulseConnection::Wait::Broken)
        return fail(brokenSentence(failure), error);
    if (outcome != PulseConnection::Wait::Done)
        return fail(failure, error);
    return true;
}

bool PulseSoundInput::findMicrophone(QByteArray *name, QString *error)
{
    PulseConnection &connection = *m_link.connection();
    struct Query
    {
        PulseConnection *connection = nullptr;
        bool done = false;
        QByteArray name;
        bool found = false;
        bool monitor = false;
    } query;
    query.connection = &connection;
    const auto run = [&](pa_operation *operation) {
        if (!operation) {
            *error = PulseConnection::sentenceFor(pa_context_errno(connection.context()),
                                                  refusedToRecord());
            return false;
        }
        query.done = false;
        const PulseConnection::Wait outcome = connection.waitFor(
            pulseAnswerTimeoutUs, nullptr, nullptr, [&] { return query.done; }, error);
        if (outcome != PulseConnection::Wait::Done)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return outcome == PulseConnection::Wait::Done;
    };
    if (!run(pa_context_get_server_info(
            connection.context(),
            [](pa_context *, const pa_server_info *info, void *userdata) {
                auto *q = static_cast<Query *>(userdata);
                if (info && info->default_source_name)
                    q->name = info->default_source_name;
                q->done = true;
                q->connection->wakeWaiters();
            },
            &query)))
        return false;
    if (!query.name.isEmpty() &&
        !run(pa_context_get_source_info_by_name(
            connection.context(), query.name.constData(),
            [](pa_context *, const pa_source_info *info, int eol, void *userdata) {
                auto *q = static_cast<Query *>(userdata);
                if (info) {
                    q->found = true;
                    q->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                }
                if (eol != 0) {
                    q->done = true;
                    q->connection->wakeWaiters();
                }
            },
            &query)))
        return false;
    if (!query.found || query.monitor) {
        *error = tr("No microphone was found.");
        return false;
    }
    *name = query.name;
    return true;
}

void PulseSoundInput::readBlocks()
{
    for (;;) {
        const void *data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(m_stream, &data, &bytes) < 0 || bytes == 0)
            break;
        const std::size_t frameBytes = std::size_t(m_channels) * sizeof(std::int16_t);
        const std::size_t frames = bytes / frameBytes;
        if (data) {
            keep(static_cast<const std::int16_t *>(data), frames);
        } else {
            // A hole in the recording (the server dropped audio): silence keeps the timeline.
            const std::vector<std::int16_t> silence(frames * std::size_t(m_channels), 0);
            keep(silence.data(), frames);
        }
        pa_stream_drop(m_stream);
    }
    m_link.connection()->wakeWaiters();
}

void PulseSoundInput::keep(const std::int16_t *samples, std::size_t frames)
{
    const std::size_t count = frames * std::size_t(m_channels);
    if (count == 0)
        return;
    double squares = 0;
    int peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int sample = samples[i];
        peak = std::max(peak, std::abs(sample));
        squares += double(sample) * sample;
    }
    m_peak = float(std::min(peak / 32768.0, 1.0));
    m_rms = float(std::sqrt(squares / double(count)) / 32768.0);

    m_kept.insert(m_kept.end(), samples, samples + count);
    m_readFrames += std::int64_t(frames);
    // Keep the history, and whatever a take under way needs; trim in steps, not every block.
    const std::int64_t keepFrom =
        std::min(m_needFrom, m_readFrames - std::int64_t(historySeconds) * m_rate);
    if (keepFrom - m_keptFrom > std::int64_t(m_rate)) {
        m_kept.erase(m_kept.begin(), m_kept.begin() + (keepFrom - m_keptFrom) * m_channels);
        m_keptFrom = keepFrom;
    }
}

bool PulseSoundInput::record(std::int64_t fromUs, std::int64_t frameCount,
                             std::vector<std::int16_t> *take, QString *error)
{
    take->clear();
    if (!m_failure.isEmpty()) {
        *error = m_failure;
        return false;
    }
    if (!m_stream) {
        *error = tr("The microphone is not open.");
        return false;
    }
    PulseConnection &connection = *m_link.connection();
    const PulseConnection::Lock lock(connection);
    QString failure;
    const auto failed = [&](PulseConnection::Wait outcome) {
        if (outcome == PulseConnection::Wait::Interrupted) {
            error->clear();
            return false;
        }
        return fail(outcome == PulseConnection::Wait::Broken ? brokenSentence(failure) : failure,
                    error);
    };
    // Where the source is, in stream frames, from a fresh report of the server: at the moment
    // the server took it, the stream's queue had write_index bytes and the source held
    // source_usec more that had reached it but not the queue. Taken as reported, not through
    // libpulse's smoothed clock, which strays from the report by a few ms when the server
    // answers late (a busy machine).
    PulseConnection::Operation updated{&connection};
    PulseConnection::Wait outcome =
        connection.runOperation(pa_stream_update_timing_info(
                                    m_stream, &PulseConnection::Operation::streamSuccess, &updated),
                                &updated, pulseAnswerTimeoutUs, m_stream, m_link.interruptFlag(),
                                &failure, refusedToRecord());
    if (outcome != PulseConnection::Wait::Done)
        return failed(outcome);
    const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
    if (!timing)
        return fail(
            PulseConnection::sentenceFor(pa_context_errno(connection.context()), refusedToRecord()),
            error);
    const double frameBytes = double(m_channels) * sizeof(std::int16_t);
    const double reportFrame =
        double(timing->write_index) / frameBytes + double(timing->source_usec) * m_rate / 1e6;
    const double startFrameExact =
        reportFrame + double(fromUs - steadyUsOf(timing->timestamp)) * m_rate / 1e6;
    const std::int64_t startFrame = std::llround(startFrameExact);
    if (startFrame < m_keptFrom) {
        *error = tr("The take would start before the microphone was recording.");
        return false;
    }
    const std::int64_t endFrame = startFrame + std::max<std::int64_t>(frameCount, 0);
    m_needFrom = startFrame;
    // Waits for the take's end, a block at a time: a source that delivers nothing for the
    // timeout has stopped.
    outcome = PulseConnection::Wait::Done;
    while (m_readFrames < endFrame) {
        const std::int64_t before = m_readFrames;
        outcome = connection.waitFor(
            pulseAnswerTimeoutUs, m_stream, m_link.interruptFlag(),
            [&] { return m_readFrames != before; }, &failure);
        if (outcome != PulseConnection::Wait::Done)
            break;
    }
    const std::int64_t haveEnd = std::min(endFrame, m_readFrames);
    if (haveEnd > startFrame) {
        const auto first = m_kept.begin() + (startFrame - m_keptFrom) * m_channels;
        take->assign(first, first + (haveEnd - startFrame) * m_channels);
    }
    m_needFrom = INT64_MAX;
    if (outcome != PulseConnection::Wait::Done)
        return failed(outcome);
    return true;
}

void PulseSoundInput::interrupt()
{
    m_link.interrupt();
}

void PulseSoundInput::clearInterrupt()
{
    m_link.clearInterrupt();
}

SoundInput::Level PulseSoundInput::level() const
{
    return {m_peak.load(), m_rms.load()};
}

QString PulseSoundInput::brokenSentence(const QString &failure) const
{
    if (const PulseConnection *connection = m_link.connection();
        connection && pa_context_get_state(connection->context()) == PA_CONTEXT_READY)
        return tr("The microphone went away.");
    return failure;
}

bool PulseSoundInput::fail(const QString &sentence, QString *error)
{
    m_failure = sentence;
    *error = m_failure;
    return false;
}

} // namespace

std::unique_ptr<SoundInput> createPulseSoundInput()
{
    return std::make_unique<PulseSoundInput>();
}
