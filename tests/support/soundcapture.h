// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

#include <cstdint>
#include <vector>

// Records what the test sound server plays: the monitor of the sink named by LINEPLAY_TEST_SINK
// on the server that PULSE_SERVER names (scripts/test-sound-server.sh exports both), through
// parec, as interleaved s16 samples, 44100 Hz stereo. On PulseAudio that is the sink's own
// format, so audio played in it reaches the recording sample for sample; on PipeWire only as
// sound (see recordingIsExact()).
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

// A sound server of the test's own, for tests that freeze or kill it mid-stream: the same
// script, of the same kind as the shared test server (LINEPLAY_TEST_SOUND_SERVER), with a state
// folder of its own, so its address and sink differ from the shared server's only in the
// socket path. The test process makes itself the subreaper of the server's processes, so a
// killed server is reaped here and leaves no process behind.
// Thread: created and destroyed on one thread; kill() may be called from a helper thread
// while the owner waits for it (e.g. blocked in a write to this server).
class PrivateSoundServer
{
public:
    PrivateSoundServer() = default;
    ~PrivateSoundServer(); // stops the server if it runs
    PrivateSoundServer(const PrivateSoundServer &) = delete;
    PrivateSoundServer &operator=(const PrivateSoundServer &) = delete;

    // Which servers this machine can start: "pulseaudio", "pipewire" or empty, with *why
    // saying what is missing.
    static QString kind(QString *why);
    // Starts the server, or starts it again at the same address after kill().
    bool start(QString *error);
    // The value for PULSE_SERVER, once started; stays the same across restarts.
    QString address() const;
    // Its one sink, the value for LINEPLAY_TEST_SINK.
    static QString sinkName() { return QStringLiteral("lineplay_test"); }
    // The sink whose monitor stands in for a microphone (LINEPLAY_TEST_MIC_SINK).
    static QString micSinkName() { return QStringLiteral("lineplay_mic"); }
    // Stops the process that serves clients (SIGSTOP): it keeps its connections but answers
    // nothing.
    void freeze();
    // SIGKILL to that process, then reaps it: its clients see the connection drop.
    void kill();
    // Ends all of its processes the polite way and waits for them.
    void stop();

private:
    void reap(pid_t pid, int signal);

    QTemporaryDir m_dir;
    QString m_address;
    pid_t m_serverPid = 0;          // the process that serves clients; 0 once it has ended
    std::vector<pid_t> m_otherPids; // the rest (PipeWire's daemon, session manager, bus)
};

// Whether the test server hands the monitor what a 44100 Hz s16 stereo stream plays sample for
// sample (PulseAudio with its s16 sink), or only as sound: PipeWire's null sink works in float
// at the graph's rate, so the recording went through two resamplers. Read from
// LINEPLAY_TEST_SOUND_SERVER (scripts/test-sound-server.sh exports it).
bool recordingIsExact();

// How far an edge of the heard sound may stand from where it belongs when the recording is not
// exact: the resamplers' ringing and the position found by correlation.
constexpr int edgeToleranceFrames = 96; // about 2 ms

// Where `needle` stands in `haystack`, as a sample index (a whole frame), or -1: sample for
// sample where the recording is exact; else where the sound correlates best from the needle's
// first sound on (it may begin in silence), to within edgeToleranceFrames, and only if all of
// it is there (as soundsLike() judges).
qint64 findSamples(const std::vector<std::int16_t> &haystack,
                   const std::vector<std::int16_t> &needle,
                   int channelCount = SoundCapture::channels);

// Whether a trimmed recording is `expected` and nothing else: sample for sample where the
// recording is exact; else the same sound in every 20 ms block, with its first and last
// frames within edgeToleranceFrames of where they belong. False with *why (when given) saying
// where they differ.
bool soundsLike(const std::vector<std::int16_t> &heard, const std::vector<std::int16_t> &expected,
                QString *why = nullptr, int channelCount = SoundCapture::channels);

// The recording without its leading and trailing frames in which every channel is zero.
std::vector<std::int16_t> trimSilence(const std::vector<std::int16_t> &samples,
                                      int channelCount = SoundCapture::channels);
