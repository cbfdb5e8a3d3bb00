// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "envoverride.h"
#include "pulsesoundoutput.h"
#include "soundcapture.h"

#include <QString>
#include <QStringList>
#include <QtTest>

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

// Makes `source` the server's default source (PipeWire takes a moment to know a new one).
bool setDefaultSource(const QString &source, QString *error);

// A microphone on the test server: the default source there is the monitor of the microphone
// sink, which the input rightly refuses; a source remapped from that monitor is no monitor, and
// is made the default while this lives. Thread: the test's.
class TestMicrophone
{
public:
    static constexpr int rate = 44100; // the microphone sink's own rate: mono s16
    static QString sourceName() { return QStringLiteral("lineplay_mic_in"); }

    ~TestMicrophone()
    {
        QString ignored;
        setDefaultSource(micSink() + QStringLiteral(".monitor"), &ignored);
        remove();
    }
    bool start(QString *error)
    {
        if (!pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                    QStringLiteral("master=%1.monitor").arg(micSink()),
                    QStringLiteral("source_name=%1").arg(sourceName()),
                    QStringLiteral("channels=1"), QStringLiteral("channel_map=mono"),
                    QStringLiteral("master_channel_map=mono"), QStringLiteral("rate=%1").arg(rate)},
                   &m_module, error))
            return false;
        return setDefaultSource(sourceName(), error);
    }
    // The microphone goes away, as one unplugged.
    void remove()
    {
        QString ignored;
        if (!m_module.isEmpty())
            pactl({QStringLiteral("unload-module"), m_module}, nullptr, &ignored);
        m_module.clear();
    }

private:
    QString m_module;
};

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
    // still fed when the caller comes back); returns when pcm's first sample is heard, on the
    // steady clock in µs, or -1.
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

// Debian 12's pipewire-pulse (0.3.65) crashes, a segfault in its pulse protocol module, once
// the remapped source that stands in for a microphone here has been used and goes; every test
// after it would then find no server. The tests that need a microphone run on PulseAudio.
#define SKIP_WITHOUT_A_TEST_MICROPHONE()                                                           \
    do {                                                                                           \
        if (!recordingIsExact())                                                                   \
            QSKIP("pipewire-pulse 0.3.65 crashes when the test microphone goes");                  \
    } while (false)
