#pragma once

#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

#include <cstdint>
#include <vector>

// Records what the test sound server plays: the monitor of the sink named by LINEPLAY_TEST_SINK
// on the server that PULSE_SERVER names (scripts/test-sound-server.sh exports both), through
// parec, as interleaved s16 samples at the sink's own format, 44100 Hz stereo. Audio played in
// that format reaches the recording sample for sample.
// parec writes to a file of its own rather than a pipe, so a test that blocks in a long write
// never makes it drop audio. The helper programs are started with posix_spawn, not QProcess:
// Qt's clone(CLONE_VM) start marks the whole test process as forked under ThreadSanitizer,
// which then kills it at the next thread it starts (libpulse starts one per stream).
// Thread: one thread (the test's); PULSE_SERVER is read when start() is called.
class SoundCapture
{
public:
    static constexpr int sampleRate = 44100;
    static constexpr int channels = 2;

    // True when the environment names a test sink and its server answers; else *why says
    // what is missing.
    static bool available(QString *why);

    SoundCapture() = default;
    ~SoundCapture(); // stops a recording still running and throws it away
    SoundCapture(const SoundCapture &) = delete;
    SoundCapture &operator=(const SoundCapture &) = delete;

    // Starts parec and returns only once audio from the monitor is arriving (the null sink
    // keeps sending silence), so everything played from then on is in the recording.
    bool start(QString *error);

    // Waits until the monitor has delivered another stretch of audio past this call, so that
    // everything played before the call has come through, then stops parec and returns the
    // recording in whole frames. Empty with *error set (when given) if the recording failed.
    std::vector<std::int16_t> stop(QString *error = nullptr);

private:
    qint64 recordedBytes() const;
    bool recording();

    QTemporaryDir m_dir;
    QString m_path;
    pid_t m_parecPid = 0;
};

// A sound server of the test's own, for tests that kill it mid-stream: the same script with
// a state folder of its own, so its address and sink differ from the shared server's only in
// the socket path. The test process makes itself the subreaper of the daemon, so a killed
// server is reaped here and leaves no process behind.
// Thread: created and destroyed on one thread; kill() may be called from a helper thread
// while the owner waits for it (e.g. blocked in a write to this server).
class PrivateSoundServer
{
public:
    PrivateSoundServer() = default;
    ~PrivateSoundServer(); // stops the server if it runs
    PrivateSoundServer(const PrivateSoundServer &) = delete;
    PrivateSoundServer &operator=(const PrivateSoundServer &) = delete;

    // Starts the server, or starts it again at the same address after kill().
    bool start(QString *error);
    // The value for PULSE_SERVER; stays the same across restarts.
    QString address() const;
    // Its one sink, the value for LINEPLAY_TEST_SINK.
    static QString sinkName() { return QStringLiteral("lineplay_test"); }
    // Stops the server's process (SIGSTOP): it keeps its connections but answers nothing.
    void freeze();
    // SIGKILL, then reaps it: its clients see the connection drop, the socket file stays.
    void kill();
    // Ends it the polite way and waits for it.
    void stop();

private:
    void reap(int signal);

    QTemporaryDir m_dir;
    pid_t m_pid = 0;
};

// Where `needle` stands in `haystack` sample for sample, as a sample index, or -1.
qint64 findSamples(const std::vector<std::int16_t> &haystack,
                   const std::vector<std::int16_t> &needle);

// The recording without its leading and trailing frames in which every channel is zero.
std::vector<std::int16_t> trimSilence(const std::vector<std::int16_t> &samples,
                                      int channelCount = SoundCapture::channels);
