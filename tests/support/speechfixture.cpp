// SPDX-License-Identifier: GPL-3.0-or-later
#include "speechfixture.h"

#include "mp3fixture.h"

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numbers>

// Builds test audio whose content is known in advance and measures the pitch of samples handed
// back. For the lesson, each sentence goes through speak() into a temporary WAV file, readWav()
// loads it, and writeSpeechLesson() trims it and joins it to measured silences in one buffer,
// noting where each piece lies before writeMp3FromPcm() encodes the whole. The tone functions do
// the same with a computed sine. measureFrequency() reads a pitch back out of samples, and
// measureWindowedFrequency() repeats that over consecutive windows.
extern char **environ;

namespace {

// The lesson's sentences and the silence before each (and after the last), in ms: all longer
// than the 250 ms a boundary may move, and different, so no two boundaries look alike.
const char *const kSentences[] = {
    "Good morning, and welcome to the lesson.",
    "Today we talk about the weather.",
    "It is raining in the north.",
    "Tomorrow the sun will shine again.",
    "Please repeat after me.",
    "Thank you for listening.",
};
// Must hold one entry more than kSentences: entry i goes before sentence i, and the last follows
// the final sentence.
const int kSilenceMs[] = {500, 450, 600, 520, 700, 480, 500};

// Runs espeak-ng to speak text into wavPath. posix_spawn, not QProcess: see soundcapture.h.
bool speak(const QString &text, const QString &wavPath, QString *error)
{
    // Both byte arrays must outlive the spawn call, because argv only points into them.
    const QByteArray wav = wavPath.toLocal8Bit();
    const QByteArray words = text.toUtf8();
    const char *argv[] = {"espeak-ng",       "-v",   "en", "-s", "160", "-w", wav.constData(),
                          words.constData(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "espeak-ng", &actions, nullptr,
                                     const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *error = QStringLiteral("espeak-ng cannot be started (is it installed?).");
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry the WAV file could be read before
    // espeak-ng has finished it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = QStringLiteral("espeak-ng failed on \"%1\".").arg(text);
        return false;
    }
    return true;
}

// Reads a 16-bit PCM WAV file as espeak-ng writes it.
bool readWav(const QString &path, std::vector<std::int16_t> *samples, PcmFormat *format,
             QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1.").arg(path);
        return false;
    }
    const QByteArray bytes = file.readAll();
    // The cast through quint8 stops bytes from 0x80 up being sign-extended. WAV numbers are
    // little-endian: bytes 0x44 0xAC give 0xAC44, which is 44100.
    const auto byte = [&](qsizetype at) { return quint32(quint8(bytes.at(at))); };
    const auto u16 = [&](qsizetype at) { return quint16(byte(at) | byte(at + 1) << 8); };
    const auto u32 = [&](qsizetype at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") {
        *error = QStringLiteral("%1 is not a WAV file.").arg(path);
        return false;
    }
    bool haveFormat = false;
    // Walks the chunks, each an 8-byte header (id and size) and then its body, passing over those
    // it doesn't need. A data chunk met before the format is passed over too, since its samples
    // couldn't be interpreted yet.
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        const qsizetype size = qsizetype(u32(at + 4));
        const qsizetype body = at + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            if (u16(body) != 1 || u16(body + 14) != 16) {
                *error = QStringLiteral("%1 is not 16-bit PCM.").arg(path);
                return false;
            }
            format->channels = u16(body + 2);
            format->sampleRate = int(u32(body + 4));
            haveFormat = true;
        } else if (id == "data" && haveFormat) {
            // espeak-ng may leave the size open when it writes to a pipe: up to the file's end.
            const qsizetype end = std::min(bytes.size(), body + size);
            // Halving drops an odd trailing byte, so u16() never reads past the end: 5 bytes give
            // 2 samples.
            samples->resize(std::size_t((end - body) / 2));
            for (std::size_t i = 0; i < samples->size(); ++i)
                (*samples)[i] = std::int16_t(u16(body + qsizetype(2 * i)));
            return true;
        }
        // RIFF pads chunks to an even length without counting the pad byte: a size of 5 moves on
        // by 6.
        at = body + size + (size & 1);
    }
    *error = QStringLiteral("%1 holds no audio.").arg(path);
    return false;
}

} // namespace

bool writeSpeechLesson(const QString &audioPath, SpeechLesson *lesson, QString *error)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        *error = QStringLiteral("No temporary folder for espeak-ng.");
        return false;
    }
    *lesson = SpeechLesson();
    std::vector<std::int16_t> pcm;
    // Needs lesson->format to be set already. Multiplying before dividing keeps the precision: 450
    // ms at 22050 Hz is 9922 samples. The range noted excludes its end.
    const auto appendSilence = [&](int ms) {
        const std::int64_t start = std::int64_t(pcm.size());
        pcm.resize(pcm.size() + std::size_t(std::int64_t(ms) * lesson->format.sampleRate / 1000),
                   0);
        lesson->silences.push_back({start, std::int64_t(pcm.size())});
    };
    for (std::size_t i = 0; i < std::size(kSentences); ++i) {
        const QString wav = dir.filePath(QStringLiteral("%1.wav").arg(i));
        std::vector<std::int16_t> speech;
        PcmFormat format;
        if (!speak(QString::fromUtf8(kSentences[i]), wav, error) ||
            !readWav(wav, &speech, &format, error))
            return false;
        // Positions are sample indexes used as frame numbers, which holds only for mono. Sentences
        // are joined without resampling, so all must share the first one's format.
        if (format.channels != 1 || (i > 0 && format != lesson->format)) {
            *error = QStringLiteral("espeak-ng wrote an unexpected format.");
            return false;
        }
        lesson->format = format;
        // espeak-ng pads each sentence with quiet of its own: the sentence is from its first
        // to its last sound, so that the silences around it are exactly the ones added here.
        const auto loud = [](std::int16_t s) { return std::abs(int(s)) > 64; };
        const auto first = std::find_if(speech.begin(), speech.end(), loud);
        // base() of the reverse iterator points one past the last loud sample, so that sample is
        // kept. If nothing is loud, first is the end and last the beginning, which the next check
        // catches.
        const auto last = std::find_if(speech.rbegin(), speech.rend(), loud).base();
        if (first >= last) {
            *error = QStringLiteral("espeak-ng spoke nothing.");
            return false;
        }
        appendSilence(kSilenceMs[i]);
        const std::int64_t start = std::int64_t(pcm.size());
        pcm.insert(pcm.end(), first, last);
        lesson->sentences.push_back({start, std::int64_t(pcm.size())});
    }
    appendSilence(kSilenceMs[std::size(kSentences)]);
    lesson->frameCount = std::int64_t(pcm.size());
    return writeMp3FromPcm(audioPath, pcm, lesson->format, 64, error);
}

// Gives every channel the same value, interleaved. The peak is about 13107, well inside the 16-bit
// range.
std::vector<std::int16_t> sineTone(double hz, double seconds, const PcmFormat &format)
{
    const std::int64_t frames = std::llround(seconds * format.sampleRate);
    std::vector<std::int16_t> pcm(std::size_t(frames * format.channels));
    for (std::int64_t f = 0; f < frames; ++f) {
        const double value =
            0.4 * 32767 * std::sin(2 * std::numbers::pi * hz * double(f) / format.sampleRate);
        for (int c = 0; c < format.channels; ++c)
            pcm[std::size_t(f * format.channels + c)] = std::int16_t(std::lround(value));
    }
    return pcm;
}

bool writeToneSong(const QString &audioPath, double hz, double seconds, const PcmFormat &format,
                   QString *error)
{
    return writeMp3FromPcm(audioPath, sineTone(hz, seconds, format), format, 192, error);
}

// Times the rising zero crossings of the first channel. Returns 0 when there are fewer than two,
// as in silence.
double measureFrequency(const std::vector<std::int16_t> &samples, int channels, int sampleRate,
                        std::int64_t fromFrame, std::int64_t toFrame)
{
    toFrame = std::min<std::int64_t>(toFrame, std::int64_t(samples.size()) / channels);
    double firstCrossing = -1;
    double lastCrossing = -1;
    std::int64_t crossings = 0;
    for (std::int64_t f = std::max<std::int64_t>(fromFrame, 0) + 1; f < toFrame; ++f) {
        const double before = samples[std::size_t((f - 1) * channels)];
        const double now = samples[std::size_t(f * channels)];
        if (before < 0 && now >= 0) {
            // Interpolates between the two frames: from -100 to 300 the crossing lies 0.25 of a
            // frame after the earlier one.
            const double at = double(f - 1) + (-before) / (now - before);
            if (firstCrossing < 0)
                firstCrossing = at;
            lastCrossing = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    // n crossings enclose n - 1 periods: 5 crossings spread over 400 frames at 44100 Hz give 441
    // Hz.
    return double(crossings - 1) * sampleRate / (lastCrossing - firstCrossing);
}

// windowFrames must be positive, or the loop would not advance. A remainder shorter than a window
// is left out, and the result is default-made if no whole window fits.
WindowedFrequency measureWindowedFrequency(const std::vector<std::int16_t> &samples, int channels,
                                           int sampleRate, std::int64_t fromFrame,
                                           std::int64_t toFrame, std::int64_t windowFrames)
{
    toFrame = std::min<std::int64_t>(toFrame, std::int64_t(samples.size()) / channels);
    std::vector<double> hz;
    for (std::int64_t from = std::max<std::int64_t>(fromFrame, 0); from + windowFrames <= toFrame;
         from += windowFrames)
        hz.push_back(measureFrequency(samples, channels, sampleRate, from, from + windowFrames));
    if (hz.empty())
        return {};
    std::sort(hz.begin(), hz.end());
    // Median, lowest and highest, in that order; with an even count the median is the upper of the
    // middle two. A silent window counts as 0 and so shows up as the lowest.
    return {hz[hz.size() / 2], hz.front(), hz.back()};
}
