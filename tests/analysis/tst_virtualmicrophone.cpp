// SPDX-License-Identifier: GPL-3.0-or-later
// The test sound server's virtual microphone: espeak-ng speech played into the sink that
// LINEPLAY_TEST_MIC_SINK names is what parec records from the server's default source, and none
// of it reaches the default sink (whose monitor the playback tests record). On PulseAudio the
// samples arrive unchanged; on PipeWire as the same sound (its graph works in float and
// resamples).
#include "speechtakes.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

extern char **environ;

namespace {

constexpr int kRate = 44100;

// parec recording s16le 44100 Hz mono from `device` (empty: the default source) into a file.
// posix_spawn, not QProcess: see soundcapture.h.
class Recorder
{
public:
    Recorder(const QString &device, const QString &path) : m_path(path)
    {
        QStringList args{"parec",        "--raw",        "--format=s16le",
                         "--rate=44100", "--channels=1", "--latency-msec=10"};
        if (!device.isEmpty())
            args << QStringLiteral("--device=%1").arg(device);
        std::vector<QByteArray> bytes;
        for (const QString &a : args)
            bytes.push_back(a.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &b : bytes)
            argv.push_back(b.data());
        argv.push_back(nullptr);
        const QByteArray file = path.toLocal8Bit();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, file.constData(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&m_pid, "parec", &actions, nullptr, argv.data(), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Recorder() { stop(); }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    bool running() const { return m_pid != 0; }
    qint64 bytes() const { return QFile(m_path).size(); }
    // Ends parec and returns what it recorded.
    std::vector<std::int16_t> stop()
    {
        if (m_pid != 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = 0;
        }
        QFile file(m_path);
        std::vector<std::int16_t> samples;
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray data = file.readAll();
            samples.resize(std::size_t(data.size()) / 2);
            std::memcpy(samples.data(), data.constData(), samples.size() * 2);
        }
        return samples;
    }

private:
    QString m_path;
    pid_t m_pid = 0;
};

// Waits until the recorder has delivered `bytes` more than it had.
bool waitForMore(const Recorder &recorder, qint64 bytes)
{
    const qint64 target = recorder.bytes() + bytes;
    const QDeadlineTimer deadline(10000);
    while (recorder.bytes() < target && !deadline.hasExpired())
        QThread::msleep(5);
    return recorder.bytes() >= target;
}

// The best normalised correlation of `needle` with `haystack` at offsets around `around`.
double correlationNear(const std::vector<std::int16_t> &haystack,
                       const std::vector<std::int16_t> &needle, std::ptrdiff_t around,
                       std::ptrdiff_t reach, std::ptrdiff_t *at)
{
    double best = 0;
    for (std::ptrdiff_t offset = around - reach; offset <= around + reach; ++offset) {
        if (offset < 0 || offset + std::ptrdiff_t(needle.size()) > std::ptrdiff_t(haystack.size()))
            continue;
        double cross = 0, a = 0, b = 0;
        for (std::size_t i = 0; i < needle.size(); ++i) {
            const double x = needle[i];
            const double y = haystack[std::size_t(offset) + i];
            cross += x * y;
            a += x * x;
            b += y * y;
        }
        const double c = a > 0 && b > 0 ? cross / std::sqrt(a * b) : 0;
        if (c > best) {
            best = c;
            *at = offset;
        }
    }
    return best;
}

} // namespace

class VirtualMicrophoneTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void speechIntoTheMicSinkIsHeardFromTheDefaultSource();

private:
    SpeechTakes m_takes;
    QString m_micSink;
    QString m_outputSink;
};

void VirtualMicrophoneTest::initTestCase()
{
    m_micSink = qEnvironmentVariable("LINEPLAY_TEST_MIC_SINK");
    m_outputSink = qEnvironmentVariable("LINEPLAY_TEST_SINK");
    if (m_outputSink.isEmpty())
        QSKIP("No test sound server: start one with scripts/test-sound-server.sh or run "
              "./dev.sh test");
    // A test server without the microphone is a failure, not a reason to skip.
    QVERIFY2(!m_micSink.isEmpty(), "the test sound server names no LINEPLAY_TEST_MIC_SINK");
    QString error;
    QVERIFY2(m_takes.isValid(&error), qPrintable(error));
}

void VirtualMicrophoneTest::speechIntoTheMicSinkIsHeardFromTheDefaultSource()
{
    QString error;
    QVERIFY2(
        !m_takes.speak("spoken.wav", "Please repeat after me.", "en", 50, 160, &error).isEmpty(),
        qPrintable(error));
    // At the mic sink's own format, so PulseAudio passes it through sample for sample.
    QVERIFY2(m_takes.sox({"spoken.wav", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c",
                          "1", "fed.wav"},
                         &error),
             qPrintable(error));
    const MonoPcm fed = SpeechTakes::readWav(m_takes.path("fed.wav"), &error);
    QVERIFY2(!fed.samples.empty(), qPrintable(error));

    Recorder microphone(QString(), m_takes.path("microphone.raw"));
    Recorder output(m_outputSink + ".monitor", m_takes.path("output.raw"));
    QVERIFY(microphone.running() && output.running());
    // Both record (the null sinks send silence while nothing plays) before anything is fed.
    QVERIFY(waitForMore(microphone, 2 * kRate / 10));
    QVERIFY(waitForMore(output, 2 * kRate / 10));
    QVERIFY2(runProgram({"paplay", "--device=" + m_micSink, m_takes.path("fed.wav")},
                        m_takes.path(""), &error),
             qPrintable(error));
    // paplay returns once the server has played it all; a little more to be sure it came through.
    QVERIFY(waitForMore(microphone, 2 * kRate / 5));
    const std::vector<std::int16_t> heard = microphone.stop();
    const std::vector<std::int16_t> elsewhere = output.stop();

    const auto loud = [](std::int16_t s) { return std::abs(int(s)) > 64; };
    const auto fedStart = std::find_if(fed.samples.begin(), fed.samples.end(), loud);
    const auto heardStart = std::find_if(heard.begin(), heard.end(), loud);
    QVERIFY2(heardStart != heard.end(), "the default source heard nothing");
    QVERIFY2(std::none_of(elsewhere.begin(), elsewhere.end(), loud),
             "the speech reached the default sink");
    const std::vector<std::int16_t> speech(fedStart, fed.samples.end());
    const std::ptrdiff_t heardAt = heardStart - heard.begin();
    if (qEnvironmentVariable("LINEPLAY_TEST_SOUND_SERVER") != QLatin1String("pipewire")) {
        QVERIFY2(std::ptrdiff_t(heard.size()) - heardAt >= std::ptrdiff_t(speech.size()),
                 "the recording ends before the speech does");
        QVERIFY2(std::equal(speech.begin(), speech.end(), heardStart),
                 "the default source did not hear the fed samples unchanged");
    } else {
        std::ptrdiff_t at = 0;
        const double c = correlationNear(heard, speech, heardAt, 100, &at);
        qInfo("correlation %.4f, %td samples from the first loud one", c, at - heardAt);
        QVERIFY2(c > 0.95, qPrintable(QString::number(c)));
    }
}

QTEST_GUILESS_MAIN(VirtualMicrophoneTest)
#include "tst_virtualmicrophone.moc"
