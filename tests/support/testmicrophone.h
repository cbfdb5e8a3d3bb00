// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "envoverride.h"
#include "pulsesoundoutput.h"
#include "soundcapture.h"

#include <QString>
#include <QStringList>
#include <QtTest>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

// The test sound server's virtual microphone, as the record tests use it: the sink that
// LINEPLAY_TEST_MIC_SINK names, a source remapped from its monitor that stands in for a
// microphone, and a feed that plays into it.

// The microphone sink's name (LINEPLAY_TEST_MIC_SINK).
QString micSink();

// Runs pactl on the server PULSE_SERVER names; its output in *output. posix_spawn, not
// QProcess: see soundcapture.h.
bool pactl(const QStringList &arguments, QString *output, QString *error);

// The id of the module that made the null sink sinkName on the server PULSE_SERVER names; empty
// with *error set when there is none.
QString nullSinkModule(const QString &sinkName, QString *error);

// Unloads the private server's microphone sink, so that the test sink is the only one a stream
// could be moved to, and returns the test sink's module (to unload it in turn, as a headset
// unplugged); empty with *error set on a failure.
QString onlyTheTestSinkLeft(QString *error);

// Makes `source` the server's default source (PipeWire takes a moment to know a new one).
bool setDefaultSource(const QString &source, QString *error);

// A microphone on the test server: the default source there is the monitor of the microphone
// sink, which the input rightly refuses; a source fed from that monitor is no monitor, and is
// made the default while this lives. On PulseAudio it is a remapped source (module-remap-source);
// on PipeWire a loopback of its own (pw-loopback, a client process of this test): Debian 12's
// pipewire-pulse (0.3.65) crashes, a segfault in its pulse protocol module, once a remapped
// source it loaded has been recorded from and is unloaded, while a node that goes with its
// client is what an unplugged microphone is to it. Thread: the test's; remove() also
// from a thread of its own, joined before the microphone is destroyed.
class TestMicrophone
{
public:
    static constexpr int rate = 44100; // the microphone sink's own rate: mono s16
    static QString sourceName() { return QStringLiteral("lineplay_mic_in"); }

    TestMicrophone() = default;
    ~TestMicrophone();
    TestMicrophone(const TestMicrophone &) = delete;
    TestMicrophone &operator=(const TestMicrophone &) = delete;

    // Makes the source and the server's default source; false with *error set if either fails.
    bool start(QString *error);
    // The microphone goes away, as one unplugged: returns once the server has dropped it.
    void remove();

private:
    QString m_module;       // PulseAudio: the remapping module's index
    pid_t m_loopbackId = 0; // PipeWire: the pw-loopback process, 0 when there is none
};

// How long before a sample played into the microphone sink is heard there (MicFeed::play()'s
// moment) it may reach the microphone, in µs: PulseAudio's null sink renders each block up to
// its configured latency ahead of the moment it is heard, and its monitor hands the block on as
// rendered, while the monitor and the source remapped from it report no latency of their own.
// So a take that is exact may find the speech that much early, never later. PipeWire's graph
// hands the monitor each cycle as it is played: 0 there. -1 when it cannot tell. Asked once
// the record stream is open (its fragment sets the sink's latency), and not while a piece
// plays: a client of the server's own would delay what the sink renders.
std::int64_t micSinkLeadUs();

// Plays into the microphone sink: an output of its own, connected with PULSE_SINK naming it.
// Between pieces it keeps the sink fed with silence, so that the moment a piece is heard is
// the output's own latency report, never a restart after an underrun.
class MicFeed
{
public:
    bool open(QString *error)
    {
        const EnvOverride sink("PULSE_SINK", micSink());
        m_output = createPulseSoundOutput();
        return m_output->open({TestMicrophone::rate, 1}, error);
    }
    // Writes `lead` ms of silence, then pcm, then `trailMs` of silence (so that the sink is
    // still fed when the caller comes back); returns when pcm's first sample is heard in the
    // sink, on the steady clock in µs, or -1.
    std::int64_t play(const std::vector<std::int16_t> &pcm, int leadMs, int trailMs, QString *error)
    {
        const std::vector<std::int16_t> silence(std::size_t(TestMicrophone::rate * leadMs / 1000),
                                                0);
        if (!m_output->write(silence.data(), std::int64_t(silence.size()), error))
            return -1;
        const std::int64_t heardAt = m_output->lastHeardAtUs();
        if (heardAt < 0) {
            *error = QStringLiteral("the feed cannot tell its latency");
            return -1;
        }
        const std::vector<std::int16_t> trail(std::size_t(TestMicrophone::rate * trailMs / 1000),
                                              0);
        if (!m_output->write(pcm.data(), std::int64_t(pcm.size()), error) ||
            !m_output->write(trail.data(), std::int64_t(trail.size()), error))
            return -1;
        return heardAt;
    }
    bool drain(QString *error) { return m_output->drain(error); }

private:
    std::unique_ptr<SoundOutput> m_output;
};

// The first 400 ms of a spoken sentence from its first sound on, at 44100 Hz mono: espeak-ng
// speech (22050 Hz, through the project's MP3 decoder) doubled in rate by linear interpolation.
bool speechOnset(std::vector<std::int16_t> *pcm, QString *error);

// Outside ./dev.sh test there is no test server: skip. Inside, a server without a microphone
// sink is a failure, not a reason to skip.
#define REQUIRE_TEST_MICROPHONE()                                                                  \
    do {                                                                                           \
        QString why;                                                                               \
        if (!SoundCapture::available(&why) || micSink().isEmpty()) {                               \
            if (qEnvironmentVariableIsEmpty("LINEPLAY_TEST_SINK"))                                 \
                QSKIP(qPrintable(why));                                                            \
            QFAIL(qPrintable(why.isEmpty() ? QStringLiteral("LINEPLAY_TEST_MIC_SINK is not set")   \
                                           : why));                                                \
        }                                                                                          \
    } while (false)

#define START_PRIVATE_SERVER(server)                                                               \
    do {                                                                                           \
        QString why;                                                                               \
        if (PrivateSoundServer::kind(&why).isEmpty())                                              \
            QSKIP(qPrintable(why));                                                                \
        QVERIFY2((server).start(&why), qPrintable(why));                                           \
    } while (false)
