// SPDX-License-Identifier: GPL-3.0-or-later
#include "audiofixture.h"

#include "mp3fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

// Turns 16-bit PCM into test songs: WAV is written directly, MP3 goes to writeMp3FromPcm, and the
// other kinds go through a command-line encoder. For those, writeAudioFixture writes a temporary
// WAV beside the target, lets runTool encode it and deletes it again. The suffix returned here
// matters to ffmpeg, which picks the container from the path unless -f names one. The PcmFormat
// passed along must be the one the samples were made with, as the vector itself holds neither rate
// nor channel count. Failures come back as false with a sentence in *error.
QString audioFixtureExtension(AudioFixtureKind kind)
{
    switch (kind) {
    case AudioFixtureKind::Mp3:
        return QStringLiteral(".mp3");
    case AudioFixtureKind::AacM4a:
    case AudioFixtureKind::AacM4aNoPns:
    case AudioFixtureKind::AacM4aNoEditList:
    case AudioFixtureKind::AlacM4a:
        return QStringLiteral(".m4a");
    case AudioFixtureKind::AacAdts:
        return QStringLiteral(".aac");
    case AudioFixtureKind::VorbisOgg:
        return QStringLiteral(".ogg");
    case AudioFixtureKind::OpusOgg:
        return QStringLiteral(".opus");
    case AudioFixtureKind::Flac:
    case AudioFixtureKind::FlacNoSeekTable:
        return QStringLiteral(".flac");
    case AudioFixtureKind::Wav:
        return QStringLiteral(".wav");
    }
    return {};
}

// Returns interleaved samples, frameCount times channels of them. A seed repeats its signal with
// the same standard library; mt19937 is fixed by the C++ standard, but the sequence from
// normal_distribution is not.
std::vector<std::int16_t> makeTestSignal(const PcmFormat &format, std::int64_t frameCount,
                                         unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::int16_t> pcm(std::size_t(frameCount) * std::size_t(format.channels));
    double low[2] = {0, 0};
    double frequency = 220.0;
    for (std::int64_t i = 0; i < frameCount; ++i) {
        // True at frame 0 too, so the initial 220 Hz is replaced before use. At 44100 Hz the tone
        // changes at frames 0, 22050, 44100 and so on, to a value from 200 to 1999 Hz. The rate
        // must be at least 2, or this divides by zero.
        if (i % (format.sampleRate / 2) == 0)
            frequency = 200.0 + double(random() % 1800);
        for (int c = 0; c < format.channels; ++c) {
            low[c % 2] = 0.9 * low[c % 2] + 0.1 * noise(random); // darker than white noise
            // The second channel's tone is 1 percent higher, so swapped or duplicated channels
            // show.
            const double tone = std::sin(2.0 * std::numbers::pi * frequency * double(i) /
                                         format.sampleRate * (1.0 + 0.01 * c));
            const double value = 6000.0 * tone + 9000.0 * low[c % 2];
            // The filtered noise has a deviation of about 0.23, so the sum rarely nears the
            // limits, but converting a double outside the 16-bit range would be undefined.
            pcm[std::size_t(i) * format.channels + c] =
                std::int16_t(std::clamp(value, -32768.0, 32767.0));
        }
    }
    return pcm;
}

bool writeWav(const QString &path, const std::vector<std::int16_t> &pcm, const PcmFormat &format,
              QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("Cannot write %1: %2.").arg(path, file.errorString());
        return false;
    }
    const auto u32 = [](std::uint32_t v) {
        return QByteArray(reinterpret_cast<const char *>(&v), 4); // little-endian host
    };
    const auto u16 = [](std::uint16_t v) {
        return QByteArray(reinterpret_cast<const char *>(&v), 2);
    };
    const std::uint32_t dataBytes = std::uint32_t(pcm.size() * 2);
    // 36 is what follows the RIFF size field before the samples: 4 bytes of WAVE, 24 of the fmt
    // chunk and 8 of the data chunk's header. One second of 44100 Hz stereo has 176400 data bytes,
    // which is also its byte rate.
    QByteArray header = "RIFF" + u32(36 + dataBytes) + "WAVEfmt " + u32(16) + u16(1) +
                        u16(std::uint16_t(format.channels)) +
                        u32(std::uint32_t(format.sampleRate)) +
                        u32(std::uint32_t(format.sampleRate * format.channels * 2)) +
                        u16(std::uint16_t(format.channels * 2)) + u16(16) + "data" + u32(dataBytes);
    file.write(header);
    file.write(reinterpret_cast<const char *>(pcm.data()), qint64(dataBytes));
    if (!file.flush()) {
        *error = QStringLiteral("Cannot write %1: %2.").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool runTool(const QString &program, const QStringList &arguments, QString *error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(30000)) {
        *error = QStringLiteral("Cannot run %1: %2.").arg(program, process.errorString());
        return false;
    }
    // A program that reads its standard input then meets the end instead of waiting for more.
    process.closeWriteChannel();
    // The exit status means something only once the program has finished, hence the order. After
    // ten minutes the wait gives up, and the QProcess destructor kills the program.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = QStringLiteral("%1 failed: %2")
                     .arg(program, QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

bool writeAudioFixture(const QString &path, AudioFixtureKind kind,
                       const std::vector<std::int16_t> &pcm, const PcmFormat &format,
                       QString *error)
{
    if (kind == AudioFixtureKind::Mp3)
        return writeMp3FromPcm(path, pcm, format, 128, error);
    if (kind == AudioFixtureKind::Wav)
        return writeWav(path, pcm, format, error);
    const QString wav = path + QStringLiteral(".source.wav");
    if (!writeWav(wav, pcm, format, error))
        return false;
    // An older file at this path could otherwise be taken for the result of a failed encode.
    QFile::remove(path);
    bool ok = false;
    // With -v error, standard error holds just the errors, which runTool puts in its message.
    const QStringList ffmpeg{"-nostdin", "-v", "error", "-y", "-i", wav};
    switch (kind) {
    case AudioFixtureKind::AacM4a:
        ok = runTool("ffmpeg", ffmpeg + QStringList{"-c:a", "aac", "-b:a", "128k", path}, error);
        break;
    case AudioFixtureKind::AacM4aNoPns:
        ok = runTool("ffmpeg",
                     ffmpeg + QStringList{"-c:a", "aac", "-aac_pns", "0", "-b:a", "128k", path},
                     error);
        break;
    case AudioFixtureKind::AacM4aNoEditList:
        ok = runTool(
            "ffmpeg",
            ffmpeg + QStringList{"-c:a", "aac", "-b:a", "128k", "-use_editlist", "0", path}, error);
        break;
    case AudioFixtureKind::AacAdts:
        ok =
            runTool("ffmpeg",
                    ffmpeg + QStringList{"-c:a", "aac", "-b:a", "128k", "-f", "adts", path}, error);
        break;
    case AudioFixtureKind::AlacM4a:
        ok = runTool("ffmpeg", ffmpeg + QStringList{"-c:a", "alac", path}, error);
        break;
    case AudioFixtureKind::VorbisOgg:
        ok = runTool("oggenc", {"-Q", "-o", path, wav}, error);
        break;
    case AudioFixtureKind::OpusOgg:
        ok = runTool("opusenc", {"--quiet", wav, path}, error);
        break;
    case AudioFixtureKind::Flac:
        ok = runTool("flac", {"-s", "-f", "-o", path, wav}, error);
        break;
    case AudioFixtureKind::FlacNoSeekTable:
        ok = runTool("flac", {"-s", "-f", "--no-seektable", "-o", path, wav}, error);
        break;
    case AudioFixtureKind::Mp3:
    case AudioFixtureKind::Wav:
        break;
    }
    // The temporary WAV goes whether or not the encoder succeeded.
    QFile::remove(wav);
    return ok;
}
