// SPDX-License-Identifier: GPL-3.0-or-later
#include "testmicrophone.h"

#include "audiodecoder.h"
#include "speechfixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives the sound tests a microphone by driving the sound server from outside, through short pactl
// runs and, for PipeWire, a pw-loopback child that stays alive. start() picks one of the two ways,
// keeps a module index or a pid as its record of what it made, and then makes the new source the
// default; remove() undoes whichever record is set. Looking up sinks, switching the default source
// and reading the sink's latency all go through pactl(). speechOnset() stands apart: it decodes
// speech into PCM.
extern char **environ;

namespace {
constexpr int rate = TestMicrophone::rate;
} // namespace

QString micSink()
{
    return qEnvironmentVariable("LINEPLAY_TEST_MIC_SINK");
}

// Runs pactl on the server PULSE_SERVER names; its output in *output. posix_spawn, not
// QProcess: see soundcapture.h.
bool pactl(const QStringList &arguments, QString *output, QString *error)
{
    // Output goes to a file, not a pipe: a long listing cannot fill a pipe and block pactl while
    // the loop below only waits. The folder is deleted with dir on return.
    QTemporaryDir dir;
    const QByteArray outPath = dir.filePath(QStringLiteral("out")).toLocal8Bit();
    QByteArrayList bytes{"pactl"};
    for (const QString &argument : arguments)
        bytes.append(argument.toLocal8Bit());
    // The pointers lead into the buffers of bytes, so bytes must stay unchanged until
    // posix_spawnp() has returned.
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "pactl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *error = QStringLiteral("pactl cannot be started");
        return false;
    }
    // Bounded: a frozen server never answers pactl.
    int status = 0;
    const QDeadlineTimer deadline(5000);
    // WNOHANG makes waitpid() return 0 while the child runs, so this polls every 5 ms. On a
    // timeout the second waitpid() reaps the killed child and leaves a signal in status, so
    // WIFEXITED() below is false and the timeout counts as a failure.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (deadline.hasExpired()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        QThread::msleep(5);
    }
    QFile out(QString::fromLocal8Bit(outPath));
    // Trimmed, so that a one-value answer such as a module index or a source name can be compared
    // or passed on without its newline.
    if (out.open(QIODevice::ReadOnly) && output)
        *output = QString::fromLocal8Bit(out.readAll()).trimmed();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = QStringLiteral("pactl %1 failed").arg(arguments.join(QLatin1Char(' ')));
        return false;
    }
    return true;
}

QString nullSinkModule(const QString &sinkName, QString *error)
{
    QString modules;
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")},
               &modules, error))
        return {};
    // Compared as a whole word among the module's arguments: a search for "sink_name=test" does
    // not hit "sink_name=test_mic", as a plain substring search would.
    const QString argument = QStringLiteral("sink_name=") + sinkName;
    for (const QString &line : modules.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        // Tab-separated columns: index, module name, arguments. The size check keeps blank lines
        // and modules without arguments away from fields[2].
        if (fields.size() >= 3 && fields[1] == QLatin1String("module-null-sink") &&
            fields[2].split(QLatin1Char(' ')).contains(argument))
            return fields[0];
    }
    *error = QStringLiteral("no module made the sink %1: %2").arg(sinkName, modules);
    return {};
}

QString onlyTheTestSinkLeft(QString *error)
{
    const QString micModule = nullSinkModule(PrivateSoundServer::micSinkName(), error);
    if (micModule.isEmpty() || !pactl({QStringLiteral("unload-module"), micModule}, nullptr, error))
        return {};
    return nullSinkModule(PrivateSoundServer::sinkName(), error);
}

// Makes `source` the server's default source (PipeWire takes a moment to know a new one).
bool setDefaultSource(const QString &source, QString *error)
{
    // Up to 100 tries, 50 ms apart, so about 5 s plus the time pactl takes. Only reading the name
    // back counts as success. A failed try may leave its text in *error, which therefore means
    // something only when false is returned.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString now;
        if (pactl({QStringLiteral("set-default-source"), source}, nullptr, error) &&
            pactl({QStringLiteral("get-default-source")}, &now, error) && now == source)
            return true;
        QThread::msleep(50);
    }
    *error = QStringLiteral("the default source did not become %1").arg(source);
    return false;
}

namespace {

// The PipeWire socket of the server PULSE_SERVER names: scripts/test-sound-server.sh gives
// PipeWire and its pulse server one runtime folder, the pulse socket in its pulse/ folder.
QByteArray pipewireSocket()
{
    QString address = qEnvironmentVariable("PULSE_SERVER");
    if (address.startsWith(QLatin1String("unix:")))
        address.remove(0, 5);
    const QString suffix = QStringLiteral("/pulse/native");
    // "unix:/tmp/x/pulse/native" becomes "/tmp/x/pipewire-0". An address without this ending gives
    // an empty result, which start() turns into its error.
    if (!address.endsWith(suffix))
        return {};
    address.chop(suffix.size());
    return QFile::encodeName(address + QStringLiteral("/pipewire-0"));
}

bool sourceListed(const QString &name)
{
    QString sources;
    QString ignored;
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")},
               &sources, &ignored))
        return false;
    // The tabs on both sides match the whole name column, so "mic.monitor" is not taken for "mic".
    return sources.contains(QLatin1Char('\t') + name + QLatin1Char('\t'));
}

// Waits (bounded) until the server lists the source, or no longer does.
bool waitForSource(const QString &name, bool listed)
{
    // A failed pactl reads as "not listed": waiting for a source to go ends on a dead server,
    // while waiting for one to come runs to the deadline. The deadline is looked at only between
    // pactl runs, each of which may itself take 5 s on a frozen server.
    const QDeadlineTimer deadline(5000);
    while (sourceListed(name) != listed) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// pw-loopback from the microphone sink's monitor to a mono source named `source`, on the
// PipeWire server at `socket`; its id, or 0 with *error set.
pid_t startLoopback(const QByteArray &socket, const QString &source, QString *error)
{
    // stream.capture.sink=true makes the capture side record what the sink plays, and
    // media.class=Audio/Source makes the playback side show up as a source that others can record
    // from.
    QByteArrayList arguments{
        "pw-loopback",
        "--name=lineplay_mic_loopback",
        "--channels=1",
        "-m",
        "[ MONO ]",
        "--capture=" + micSink().toUtf8(),
        "--capture-props=stream.capture.sink=true",
        "--playback-props=media.class=Audio/Source node.name=" + source.toUtf8() +
            " node.description=" + source.toUtf8() + " audio.position=[ MONO ]"};
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // An inherited PIPEWIRE_REMOTE is left out before the new one is appended; with both in the
    // list, the child could find the old one first and connect to another server.
    QByteArrayList environment;
    for (char **entry = environ; *entry; ++entry) {
        if (!QByteArray(*entry).startsWith("PIPEWIRE_REMOTE="))
            environment.append(*entry);
    }
    environment.append("PIPEWIRE_REMOTE=" + socket);
    std::vector<char *> envp;
    for (QByteArray &line : environment)
        envp.push_back(line.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Success says only that the process started; its source appears later, which is why start()
    // waits for it. The caller owns the pid and ends it with endChild().
    const int spawned =
        posix_spawnp(&pid, "pw-loopback", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *error = QStringLiteral("pw-loopback cannot be started (Debian: pipewire-bin)");
        return 0;
    }
    return pid;
}

// Ends the child: politely, then for good after 5 s.
void endChild(pid_t pid)
{
    ::kill(pid, SIGTERM);
    // Both ways out reap the child, so the pid must not be used afterwards.
    const QDeadlineTimer deadline(5000);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (deadline.hasExpired()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        QThread::msleep(5);
    }
}

} // namespace

TestMicrophone::~TestMicrophone()
{
    QString ignored;
    // The default moves back to the monitor before the source goes, so it does not name a source
    // that is being removed.
    setDefaultSource(micSink() + QStringLiteral(".monitor"), &ignored);
    remove();
}

bool TestMicrophone::start(QString *error)
{
    if (recordingIsExact()) {
        // load-module prints the new module's index, which lands in m_module for remove() to
        // unload.
        if (!pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                    QStringLiteral("master=%1.monitor").arg(micSink()),
                    QStringLiteral("source_name=%1").arg(sourceName()),
                    QStringLiteral("channels=1"), QStringLiteral("channel_map=mono"),
                    QStringLiteral("master_channel_map=mono"), QStringLiteral("rate=%1").arg(rate)},
                   &m_module, error))
            return false;
    } else {
        const QByteArray socket = pipewireSocket();
        if (socket.isEmpty()) {
            *error = QStringLiteral("PULSE_SERVER names no server of scripts/test-sound-server.sh");
            return false;
        }
        // The pid is stored before the wait below, so if the source never appears, remove() or the
        // destructor still ends the child.
        m_loopbackId = startLoopback(socket, sourceName(), error);
        if (m_loopbackId == 0)
            return false;
        if (!waitForSource(sourceName(), true)) {
            *error = QStringLiteral("pw-loopback made no source %1").arg(sourceName());
            return false;
        }
    }
    return setDefaultSource(sourceName(), error);
}

void TestMicrophone::remove()
{
    QString ignored;
    if (!m_module.isEmpty())
        pactl({QStringLiteral("unload-module"), m_module}, nullptr, &ignored);
    // Each record is cleared once used, so a second remove(), such as the destructor's after an
    // explicit one, unloads and kills nothing.
    m_module.clear();
    if (m_loopbackId != 0) {
        endChild(m_loopbackId);
        m_loopbackId = 0;
        // Bounded: a frozen or killed server lists nothing, and nothing waits for it.
        waitForSource(sourceName(), false);
    }
}

std::int64_t micSinkLeadUs()
{
    if (!recordingIsExact())
        return 0;
    QString sinks;
    QString ignored;
    if (!pactl({QStringLiteral("list"), QStringLiteral("sinks")}, &sinks, &ignored))
        return -1;
    // "Name: lineplay_mic" ... "Latency: 2406 usec, configured 4988 usec"
    const qsizetype at = sinks.indexOf(QStringLiteral("Name: %1\n").arg(micSink()));
    if (at < 0)
        return -1;
    static const QRegularExpression configured(QStringLiteral("configured (\\d+) usec"));
    // Matching starts at the sink's own name, past the latencies of sinks listed before it.
    // "configured 4988 usec" gives 4988.
    const QRegularExpressionMatch match = configured.match(sinks, at);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// The first 400 ms of a spoken sentence from its first sound on, at 44100 Hz mono: espeak-ng
// speech (22050 Hz, through the project's MP3 decoder) doubled in rate by linear interpolation.
bool speechOnset(std::vector<std::int16_t> *pcm, QString *error)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("speech.mp3"));
    SpeechLesson lesson;
    if (!writeSpeechLesson(path, &lesson, error))
        return false;
    const std::unique_ptr<AudioDecoder> decoder = makeAudioDecoder(QFile::encodeName(path));
    if (!decoder->open(QFile::encodeName(path), nullptr, error) ||
        !decoder->seek(lesson.sentences[0].startFrame, error))
        return false;
    // At 22050 Hz this is 8820 + 1 frames; the extra one is the right-hand neighbour for the last
    // interpolation, and 8820 pairs make 17640 samples, 400 ms at 44100 Hz.
    std::vector<std::int16_t> speech(std::size_t(lesson.format.sampleRate * 2 / 5) + 1);
    const std::int64_t got = decoder->read(speech.data(), std::int64_t(speech.size()), error);
    if (got != std::int64_t(speech.size()) || lesson.format.channels != 1) {
        *error = QStringLiteral("the speech did not decode as expected");
        return false;
    }
    pcm->clear();
    for (std::size_t i = 0; i + 1 < speech.size(); ++i) {
        pcm->push_back(speech[i]);
        // Samples 100, 200 become 100, 150, 200 and so on. The sum is taken in int because two
        // loud samples would overflow 16 bits.
        pcm->push_back(std::int16_t((int(speech[i]) + int(speech[i + 1])) / 2));
    }
    // The onset is sound from its first frame, so a clipped one shows.
    while (!pcm->empty() && std::abs(int(pcm->front())) < 64)
        pcm->erase(pcm->begin());
    // After the quiet start is cut, more than 11025 samples (250 ms) must be left.
    return pcm->size() > std::size_t(rate / 4);
}
