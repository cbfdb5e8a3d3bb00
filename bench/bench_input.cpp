// SPDX-License-Identifier: GPL-3.0-or-later
// The record stream beside the output, on the test sound server PULSE_SERVER names (with the
// virtual microphone LINEPLAY_TEST_MIC_SINK names; ./dev.sh bench starts that server): a line
// of noise plays to the default sink, and the take asked for from the moment its last sample
// is heard (the output's heard clock) returns its first sample: the time from that moment to
// the first captured sample in the program's hands, p50/p95.
#include "benchsupport.h"
#include "pulsesoundinput.h"
#include "pulsesoundoutput.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int kTrials = 100;
constexpr int kRate = 44100;

std::int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString pactl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(5000) || process.exitCode() != 0)
        qFatal("pactl %s failed", qPrintable(arguments.join(' ')));
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

void setDefaultSource(const QString &source)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        pactl({"set-default-source", source});
        if (pactl({"get-default-source"}) == source)
            return;
        QThread::msleep(50);
    }
    qFatal("the default source did not become %s", qPrintable(source));
}

[[noreturn]] void fail(const char *what, const QString &error)
{
    qFatal("%s: %s", what, qPrintable(error));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString micSink = qEnvironmentVariable("LINEPLAY_TEST_MIC_SINK");
    if (micSink.isEmpty())
        qFatal("LINEPLAY_TEST_MIC_SINK is not set: start scripts/test-sound-server.sh");
    const QString server = qEnvironmentVariable("LINEPLAY_TEST_SOUND_SERVER", "pulseaudio");
    // The test server's default source is a monitor, which the input refuses: a remapped one.
    const QString module =
        pactl({"load-module", "module-remap-source", "master=" + micSink + ".monitor",
               "source_name=lineplay_bench_mic", "channels=1", "channel_map=mono",
               "master_channel_map=mono", "rate=44100"});
    setDefaultSource("lineplay_bench_mic");

    std::vector<double> firstSampleMs;
    {
        QString error;
        const auto input = createPulseSoundInput();
        if (!input->open({kRate, 1}, &error))
            fail("open the input", error);
        const auto output = createPulseSoundOutput();
        if (!output->open({kRate, 2}, &error))
            fail("open the output", error);
        QRandomGenerator random(5);
        std::vector<std::int16_t> line(std::size_t(kRate / 5) * 2);
        for (int trial = 0; trial < kTrials; ++trial) {
            for (std::int16_t &sample : line)
                sample = std::int16_t(random.bounded(-8000, 8000));
            if (!output->write(line.data(), std::int64_t(line.size() / 2), &error))
                fail("write", error);
            const std::int64_t lineEndUs = output->lastHeardAtUs();
            std::vector<std::int16_t> take;
            if (lineEndUs < 0 || !input->record(lineEndUs, 1, &take, &error))
                fail("record", error);
            firstSampleMs.push_back(double(nowUs() - lineEndUs) / 1000);
            if (!output->drain(&error))
                fail("drain", error);
        }
    }
    setDefaultSource(micSink + ".monitor");
    pactl({"unload-module", module});

    const Percentiles p = percentiles(firstSampleMs);
    std::printf("record stream on %s, %d lines:\n", qPrintable(server), kTrials);
    std::printf("  line end heard -> first captured sample: p50 %.1f ms, p95 %.1f ms, "
                "max %.1f ms\n",
                p.p50, p.p95, p.max);
    return 0;
}
