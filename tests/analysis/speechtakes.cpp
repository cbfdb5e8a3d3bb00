// SPDX-License-Identifier: GPL-3.0-or-later
#include "speechtakes.h"

#include <QFile>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// Runs command-line programs to make speech and sound files in a temporary folder, and reads WAV
// files back as samples. speak() and sox() both go through runProgram(), which blocks until the
// child ends, so a file is complete before readWav() opens it. They pass the temporary folder as
// the child's working folder, so relative names land there. Failures come back as false, an empty
// path or empty samples, with the reason in *error when the caller gave one.
extern char **environ;

bool runProgram(const QStringList &argv, const QString &workingFolder, QString *error)
{
    // Owns the argument text that pointers only borrows, so it has to live until the spawn call
    // returns. argv must hold at least the program's name.
    std::vector<QByteArray> bytes;
    for (const QString &a : argv)
        bytes.push_back(a.toLocal8Bit());
    std::vector<char *> pointers;
    for (QByteArray &b : bytes)
        pointers.push_back(b.data());
    pointers.push_back(nullptr);
    const QByteArray folder = workingFolder.toLocal8Bit();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // glibc's own: the child changes folder, so the test's working folder stays as it is.
    posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
    pid_t pid = 0;
    // The program is looked up in PATH. A failure comes back as the return value, not through
    // errno.
    const int spawned =
        posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        if (error)
            *error = QStringLiteral("%1 cannot be started (is it installed?).").arg(argv.first());
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry, status would still be 0 and read as
    // success.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal counts as failed too, not only a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error)
            *error = QStringLiteral("%1 failed: %2").arg(argv.first(), argv.join(QLatin1Char(' ')));
        return false;
    }
    return true;
}

SpeechTakes::SpeechTakes() = default;

bool SpeechTakes::isValid(QString *why) const
{
    if (!m_dir.isValid()) {
        *why = QStringLiteral("No temporary folder.");
        return false;
    }
    return true;
}

QString SpeechTakes::speak(const QString &name, const QString &text, const QString &voice,
                           int pitch, int wordsPerMinute, QString *error)
{
    const QString wav = path(name);
    // The "--" ends the options, so text starting with a dash is spoken, not parsed.
    if (!runProgram({QStringLiteral("espeak-ng"), QStringLiteral("-v"), voice, QStringLiteral("-p"),
                     QString::number(pitch), QStringLiteral("-s"), QString::number(wordsPerMinute),
                     QStringLiteral("-w"), wav, QStringLiteral("--"), text},
                    m_dir.path(), error))
        return {};
    return wav;
}

bool SpeechTakes::sox(const QStringList &arguments, QString *error)
{
    // -R: repeatable noise and dither, so every run gets the same fixtures.
    return runProgram(QStringList{QStringLiteral("sox"), QStringLiteral("-R")} + arguments,
                      m_dir.path(), error);
}

MonoPcm SpeechTakes::readWav(const QString &path, QString *error)
{
    MonoPcm pcm;
    QFile file(path);
    // Returns a fresh MonoPcm, so a sample rate already read never comes back with an error.
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return MonoPcm();
    };
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Cannot read %1.").arg(path));
    const QByteArray bytes = file.readAll();
    const auto byte = [&](qsizetype at) { return quint32(quint8(bytes.at(at))); };
    // Little-endian: bytes 80 3E give 0x3E80, 16000. byte() goes through quint8 so that a signed
    // char cannot spread its sign over the upper bits.
    const auto u16 = [&](qsizetype at) { return quint16(byte(at) | byte(at + 1) << 8); };
    const auto u32 = [&](qsizetype at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return fail(QStringLiteral("%1 is not a WAV file.").arg(path));
    bool haveFormat = false;
    // Walks the chunks, each an 8-byte header (id, size) and a body; unknown ones are skipped, and
    // so is data found before the format.
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        const qsizetype size = qsizetype(u32(at + 4));
        const qsizetype body = at + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            // 1: PCM; 0xFFFE: WAVE_FORMAT_EXTENSIBLE, as sox writes some files.
            const int tag = u16(body);
            if ((tag != 1 && tag != 0xFFFE) || u16(body + 14) != 16 || u16(body + 2) != 1)
                return fail(QStringLiteral("%1 is not 16-bit mono PCM.").arg(path));
            pcm.sampleRate = int(u32(body + 4));
            haveFormat = true;
        } else if (id == "data" && haveFormat) {
            // espeak-ng may leave the size open: up to the file's end.
            const qsizetype end = std::min(bytes.size(), body + size);
            // Two bytes a sample; an odd last byte is dropped, so 5 bytes give 2 samples.
            pcm.samples.resize(std::size_t((end - body) / 2));
            for (std::size_t i = 0; i < pcm.samples.size(); ++i)
                pcm.samples[i] = std::int16_t(u16(body + qsizetype(2 * i)));
            return pcm;
        }
        // Chunks are padded to an even length: a body at 44 of size 5 puts the next header at 50.
        at = body + size + (size & 1);
    }
    return fail(QStringLiteral("%1 holds no audio.").arg(path));
}
