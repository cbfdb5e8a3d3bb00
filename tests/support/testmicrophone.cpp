// SPDX-License-Identifier: GPL-3.0-or-later
#include "testmicrophone.h"

#include "audiodecoder.h"
#include "speechfixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    QTemporaryDir dir;
    const QByteArray outPath = dir.filePath(QStringLiteral("out")).toLocal8Bit();
    QByteArrayList bytes{"pactl"};
    for (const QString &argument : arguments)
        bytes.append(argument.toLocal8Bit());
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
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (deadline.hasExpired()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        QThread::msleep(5);
    }
    QFile out(QString::fromLocal8Bit(outPath));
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
    const QString argument = QStringLiteral("sink_name=") + sinkName;
    for (const QString &line : modules.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() >= 3 && fields[1] == QLatin1String("module-null-sink") &&
            fields[2].split(QLatin1Char(' ')).contains(argument))
            return fields[0];
    }
    *error = QStringLiteral("no module made the sink %1: %2").arg(sinkName, modules);
    return {};
}

// Makes `source` the server's default source (PipeWire takes a moment to know a new one).
bool setDefaultSource(const QString &source, QString *error)
{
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
    std::vector<std::int16_t> speech(std::size_t(lesson.format.sampleRate * 2 / 5) + 1);
    const std::int64_t got = decoder->read(speech.data(), std::int64_t(speech.size()), error);
    if (got != std::int64_t(speech.size()) || lesson.format.channels != 1) {
        *error = QStringLiteral("the speech did not decode as expected");
        return false;
    }
    pcm->clear();
    for (std::size_t i = 0; i + 1 < speech.size(); ++i) {
        pcm->push_back(speech[i]);
        pcm->push_back(std::int16_t((int(speech[i]) + int(speech[i + 1])) / 2));
    }
    // The onset is sound from its first frame, so a clipped one shows.
    while (!pcm->empty() && std::abs(int(pcm->front())) < 64)
        pcm->erase(pcm->begin());
    return pcm->size() > std::size_t(rate / 4);
}
