// SPDX-License-Identifier: GPL-3.0-or-later
#include "benchsupport.h"

#include "mp3fixture.h"

#include <QEventLoop>
#include <QFile>
#include <QtGlobal>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>

// Makes long test songs, measures the CPU time of other programs, and scores how well a stretched
// sound kept its timbre and its clicks. A song is encoded in a forked child, while outside
// programs are spawned and their usage is collected with wait4(). The quality figures start from a
// MonoSound: mfccDtwDistance() turns two of them into MFCC frames through fft() and aligns those,
// and smearedClicks() works on the samples directly. The measuring functions report failure as -1,
// so a caller has to test for it before doing arithmetic on the result.
extern char **environ;

// Takes its argument by value because it sorts it. The figures are elements of the sorted set,
// never interpolated: 20 values give index 10 for p50, index 19 for p95 and the last one for max,
// while 5 values give index 2 for p50 and index 4 for both others.
Percentiles percentiles(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2],
            values[std::min(values.size() - 1, values.size() * 95 / 100)], values.back()};
}

void makeLongSong(const QString &path, double seconds)
{
    // The child shares nothing back but its exit code, so the text in error is lost with it. It
    // leaves through _exit(), which skips the exit handlers and stdio buffers copied from the
    // parent.
    const pid_t child = ::fork();
    if (child == 0) {
        Mp3FixtureOptions options;
        options.mode = Mp3FixtureOptions::Vbr;
        options.xingHeader = false;
        options.signal = Mp3FixtureOptions::Tones;
        options.seconds = seconds;
        QString error;
        ::_exit(writeMp3Fixture(path, options, &error) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit code to read, hence WIFEXITED before WEXITSTATUS.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        qFatal("could not encode the song");
}

QString makeLongLesson(const QString &dir, double seconds, int lineSeconds)
{
    const QString song = dir + QStringLiteral("/hour.mp3");
    std::printf("encoding a %.0f-minute VBR song without a TOC...\n", seconds / 60);
    // Encoding can take long, and without the flush a buffered stdout would show the message only
    // later.
    std::fflush(stdout);
    makeLongSong(song, seconds);
    QFile lyrics(dir + QStringLiteral("/hour.lrc"));
    if (!lyrics.open(QIODevice::WriteOnly))
        qFatal("cannot write the lyrics");
    // lineSeconds is the loop step, so it must be above 0. For s = 75 the line reads
    // "[01:15.00]line at 75 s"; minutes are not wrapped into hours, so s = 6000 gives
    // "[100:00.00]".
    for (int s = 0; s < seconds; s += lineSeconds)
        lyrics.write(QString("[%1:%2.00]line at %3 s\n")
                         .arg(s / 60, 2, 10, QChar('0'))
                         .arg(s % 60, 2, 10, QChar('0'))
                         .arg(s)
                         .toLatin1());
    // QFile buffers its writes, so a full disk may show up only here and not in the write() calls.
    if (!lyrics.flush())
        qFatal("cannot write the lyrics");
    return song;
}

double mpvCpuSeconds(const QString &song, double fromSeconds, double toSeconds, double speed)
{
    // Three decimals keep a 1 ms stretch from collapsing: 12 to 12.001 becomes --start=12.000 and
    // --end=12.001.
    const QByteArray start = "--start=" + QByteArray::number(fromSeconds, 'f', 3);
    const QByteArray end = "--end=" + QByteArray::number(toSeconds, 'f', 3);
    const QByteArray tempo = "--speed=" + QByteArray::number(speed);
    // These byte arrays are named locals because argv holds bare pointers into them, which have to
    // stay valid until the spawn.
    const QByteArray file = song.toLocal8Bit();
    const char *argv[] = {"mpv",
                          "--no-video",
                          "--ao=null",
                          "--ao-null-untimed",
                          start.constData(),
                          end.constData(),
                          tempo.constData(),
                          file.constData(),
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, "mpv", &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp() returns the error number itself. The file actions are already destroyed here,
    // so neither outcome leaks them.
    if (spawned != 0)
        return -1;
    int status = 0;
    rusage usage = {};
    // wait4() both reaps the process and gives the usage of this one child, where RUSAGE_CHILDREN
    // would add up earlier children too.
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // Seconds and microseconds are summed apart, so no carry is needed: 1 s 700000 us user plus 0
    // s 600000 us system is 1 + 1.3 = 2.3.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One failed run ends the series with -1, so the median is never taken over fewer than 5 values.
double mpvStartupCpuSeconds(const QString &song, double fromSeconds, double speed)
{
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        // 1 ms: mpv refuses an empty stretch as a file it cannot load.
        const double seconds = mpvCpuSeconds(song, fromSeconds, fromSeconds + 0.001, speed);
        if (seconds < 0)
            return -1;
        runs.push_back(seconds);
    }
    return percentiles(runs).p50;
}

// There is no timeout: if done() never holds, this never returns. The first check avoids a 5 ms
// wait when the condition already holds.
void waitUntil(const std::function<bool()> &done)
{
    if (done())
        return;
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    // Capturing by reference is sound because exec() keeps this frame alive, and the timer dies
    // with it.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start();
    loop.exec();
}

void runEventLoopFor(int ms)
{
    QEventLoop loop;
    // The timer can fire only once exec() is processing events, so even 0 ms cannot quit the loop
    // before it has started.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Walks the RIFF chunks until it meets "data", skipping those it does not know. On false, sound
// may already carry the sample rate of a parsed "fmt " chunk, so its contents should not be used.
bool readWav(const QString &path, MonoSound *sound)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return false;
    // Little-endian reads. The cast to uint8_t stops a signed char from spreading its sign bit:
    // the bytes 44 AC (hex) give 44100. Neither helper checks bounds; the callers do.
    const auto u16 = [&](qsizetype at) {
        return int(std::uint8_t(bytes[at])) | int(std::uint8_t(bytes[at + 1])) << 8;
    };
    const auto u32 = [&](qsizetype at) {
        return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16;
    };
    int channels = 0;
    int bits = 0;
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        qsizetype size = qsizetype(u32(at + 4));
        const qsizetype body = at + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            channels = u16(body + 2);
            sound->sampleRate = int(u32(body + 4));
            bits = u16(body + 14);
        } else if (id == "data") {
            // Channels and bits are still 0 if no "fmt " chunk came first, so such a file is
            // refused here. It also keeps the division below from meeting zero channels.
            if (channels < 1 || bits != 16)
                return false;
            // A writer that could not seek back leaves the size unset: the data runs to the end.
            size = std::min(size, bytes.size() - body);
            // Rounds down, so a cut-off last frame is dropped.
            const qsizetype frames = size / (2 * channels);
            sound->samples.resize(std::size_t(frames));
            for (qsizetype f = 0; f < frames; ++f) {
                double sum = 0;
                for (int c = 0; c < channels; ++c)
                    sum += std::int16_t(u16(body + (f * channels + c) * 2));
                // Averaging the channels keeps the result within -1 .. 1: a stereo frame of 16384
                // and 0 gives 8192 / 32768 = 0.25.
                sound->samples[std::size_t(f)] = float(sum / channels / 32768.0);
            }
            return true;
        }
        // RIFF pads chunks to an even length without counting the pad byte: a 5-byte body at 20
        // puts the next chunk at 26.
        at = body + size + (size & 1);
    }
    return false;
}

bool writeWav(const QString &path, const MonoSound &sound)
{
    QByteArray bytes;
    const auto put16 = [&](int v) {
        bytes.append(char(v & 0xff));
        bytes.append(char((v >> 8) & 0xff));
    };
    const auto put32 = [&](std::uint32_t v) {
        put16(int(v & 0xffff));
        put16(int(v >> 16));
    };
    const std::uint32_t dataBytes = std::uint32_t(sound.samples.size() * 2);
    bytes.append("RIFF");
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36. Three samples give 6 data bytes and a size of 42.
    put32(36 + dataBytes);
    bytes.append("WAVEfmt ");
    put32(16);
    put16(1); // PCM
    put16(1);
    put32(std::uint32_t(sound.sampleRate));
    put32(std::uint32_t(sound.sampleRate * 2));
    put16(2);
    put16(16);
    bytes.append("data");
    put32(dataBytes);
    // Samples beyond full scale are clamped, since put16() keeps just the low 16 bits and would
    // wrap them to the other sign: 1.2 becomes 39320 and is stored as 32767.
    for (const float v : sound.samples)
        put16(int(std::clamp(std::lround(v * 32767.0), -32768L, 32767L)));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

namespace {

// In-place radix-2 FFT; size a power of two.
void fft(std::vector<std::complex<double>> &x)
{
    const std::size_t n = x.size();
    // Puts the input in bit-reversed order. j counts along with i but carries from the top bit
    // down: for n = 8, i = 1, 2, 3 gives j = 4, 2, 6. Testing i < j swaps each pair once; a second
    // swap would undo it.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    // Each pass joins neighbouring transforms of len / 2 into ones of len, so after the last pass
    // x holds the whole spectrum. w steps through the roots of unity by multiplication, which
    // saves a sine and cosine per butterfly.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi / double(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1;
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = x[i + k];
                const std::complex<double> v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// The mel scale is near linear at low pitch and logarithmic above; 1000 Hz comes out at about 1000
// mel. melToHz() is its exact inverse, and the two must change together.
double hzToMel(double hz)
{
    return 2595 * std::log10(1 + hz / 700);
}

double melToHz(double mel)
{
    return 700 * (std::pow(10, mel / 2595) - 1);
}

} // namespace

// At 16000 Hz a frame is 400 samples, the hop 160 and the FFT 512. The rate must be at least 100,
// because a smaller one makes the hop 0 and the frame loop would not advance.
std::vector<std::vector<double>> mfcc(const MonoSound &sound)
{
    constexpr int kFilters = 26;
    constexpr int kCoefficients = 12;
    const int rate = sound.sampleRate;
    const std::size_t frameLength = std::size_t(rate * 25 / 1000);
    const std::size_t hop = std::size_t(rate / 100);
    std::size_t fftSize = 1;
    while (fftSize < frameLength)
        fftSize <<= 1;
    const double topHz = std::min(8000.0, rate / 2.0);
    // Triangular filters evenly spaced in mel, as bins of the FFT.
    std::vector<double> edges(kFilters + 2);
    // 26 filters need 28 edges, as filter f rises from edge f to f + 1 and falls to f + 2,
    // overlapping its neighbours. Edges stay fractional bins, so narrow low filters do not
    // collapse to zero width.
    for (int i = 0; i < kFilters + 2; ++i)
        edges[std::size_t(i)] =
            melToHz(hzToMel(topHz) * i / (kFilters + 1)) * double(fftSize) / rate;
    std::vector<std::vector<double>> frames;
    std::vector<std::complex<double>> spectrum(fftSize);
    // Only whole frames count: one second at 16000 Hz gives 98, and a sound under 25 ms gives
    // none.
    for (std::size_t start = 0; start + frameLength <= sound.samples.size(); start += hop) {
        // fft() left the previous spectrum here, and the bins past frameLength must be zero
        // padding again.
        std::fill(spectrum.begin(), spectrum.end(), 0);
        for (std::size_t i = 0; i < frameLength; ++i) {
            const double window =
                0.54 - 0.46 * std::cos(2 * std::numbers::pi * double(i) / double(frameLength - 1));
            spectrum[i] = sound.samples[start + i] * window;
        }
        fft(spectrum);
        double energies[kFilters];
        for (int f = 0; f < kFilters; ++f) {
            const double lo = edges[std::size_t(f)];
            const double mid = edges[std::size_t(f) + 1];
            const double hi = edges[std::size_t(f) + 2];
            double sum = 0;
            // Stops at fftSize / 2 because the upper half of a real signal's spectrum mirrors the
            // lower.
            for (std::size_t bin = std::size_t(std::ceil(lo));
                 double(bin) < hi && bin <= fftSize / 2; ++bin) {
                const double weight = double(bin) < mid ? (double(bin) - lo) / (mid - lo)
                                                        : (hi - double(bin)) / (hi - mid);
                sum += weight * std::norm(spectrum[bin]);
            }
            // The small offset keeps the logarithm finite for silence or a filter that covers no
            // bin.
            energies[f] = std::log(sum + 1e-10);
        }
        std::vector<double> coefficients(kCoefficients);
        // A cosine transform of the log energies. It starts at k = 1, leaving out the plain sum
        // that carries loudness: a gain adds the same amount to every log energy, which the other
        // cosines cancel.
        for (int k = 1; k <= kCoefficients; ++k) {
            double sum = 0;
            for (int f = 0; f < kFilters; ++f)
                sum += energies[f] * std::cos(std::numbers::pi * k * (f + 0.5) / kFilters);
            coefficients[std::size_t(k - 1)] = sum;
        }
        frames.push_back(std::move(coefficients));
    }
    return frames;
}

double mfccDtwDistance(const MonoSound &a, const MonoSound &b)
{
    const std::vector<std::vector<double>> x = mfcc(a);
    const std::vector<std::vector<double>> y = mfcc(b);
    // A sound shorter than one frame has nothing to align; -1 cannot be mistaken for a distance,
    // which is 0 or more.
    if (x.empty() || y.empty())
        return -1;
    const std::size_t n = x.size();
    const std::size_t m = y.size();
    const auto distance = [&](std::size_t i, std::size_t j) {
        double sum = 0;
        for (std::size_t k = 0; k < x[i].size(); ++k)
            sum += (x[i][k] - y[j][k]) * (x[i][k] - y[j][k]);
        return std::sqrt(sum);
    };
    // Cost and path length of the cheapest path to every cell, a row at a time.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<double> cost(m, kInf), previous(m, kInf);
    std::vector<int> steps(m, 0), previousSteps(m, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            double best = kInf;
            int bestSteps = 0;
            if (i == 0 && j == 0) {
                best = 0;
            } else {
                // The three ways into a cell: from the row above, from the cell just computed in
                // this row, and diagonally. Cells outside the grid are skipped, so the first row
                // and column have one way in.
                if (i > 0 && previous[j] < best) {
                    best = previous[j];
                    bestSteps = previousSteps[j];
                }
                if (j > 0 && cost[j - 1] < best) {
                    best = cost[j - 1];
                    bestSteps = steps[j - 1];
                }
                if (i > 0 && j > 0 && previous[j - 1] < best) {
                    best = previous[j - 1];
                    bestSteps = previousSteps[j - 1];
                }
            }
            cost[j] = best + distance(i, j);
            steps[j] = bestSteps + 1;
        }
        // The finished row becomes previous. The stale values now in cost do no harm, as cost[j -
        // 1] is rewritten before it is read. This is also why the result is read from previous
        // after the loop.
        std::swap(cost, previous);
        std::swap(steps, previousSteps);
    }
    // Dividing by the cells on the path makes sounds of different length comparable: a cost of 30
    // over 15 cells is 2.
    return previous[m - 1] / previousSteps[m - 1];
}

int smearedClicks(const MonoSound &sound, const std::vector<double> &expectedSeconds,
                  double widthMs)
{
    const double rate = sound.sampleRate;
    // Clamps to 0 .. size, so a window that runs past either end is shortened. The result may
    // equal size and is then valid as an end, not as an index.
    const auto frameAt = [&](double seconds) {
        return std::clamp<std::int64_t>(std::llround(seconds * rate), 0,
                                        std::int64_t(sound.samples.size()));
    };
    int smeared = 0;
    for (const double expected : expectedSeconds) {
        std::int64_t peak = frameAt(expected - 0.04);
        for (std::int64_t i = peak; i < frameAt(expected + 0.04); ++i) {
            if (std::abs(sound.samples[std::size_t(i)]) >
                std::abs(sound.samples[std::size_t(peak)]))
                peak = i;
        }
        // Centred on the peak found, not on the expected time, so a click that is merely early or
        // late is not counted as spread.
        const std::int64_t from = frameAt(double(peak) / rate - 0.06);
        const std::int64_t to = frameAt(double(peak) / rate + 0.06);
        double total = 0;
        for (std::int64_t i = from; i < to; ++i)
            total += double(sound.samples[std::size_t(i)]) * sound.samples[std::size_t(i)];
        double sum = 0;
        std::int64_t first = -1;
        std::int64_t last = to;
        // The running energy marks where 5 % and 95 % of the total are reached. At 48000 Hz, 240
        // frames between the two marks make a width of 5 ms.
        for (std::int64_t i = from; i < to; ++i) {
            sum += double(sound.samples[std::size_t(i)]) * sound.samples[std::size_t(i)];
            if (first < 0 && sum >= 0.05 * total)
                first = i;
            if (sum >= 0.95 * total) {
                last = i;
                break;
            }
        }
        // A silent window counts as smeared, so a click that vanished is not passed over. A width
        // of exactly widthMs still passes.
        if (total <= 0 || first < 0 || double(last - first) / rate * 1000 > widthMs)
            ++smeared;
    }
    return smeared;
}

// The list must hold at least the program name, since argv[0] is what gets looked up. The pointers
// refer to the caller's byte arrays, and the null entry ends the list as posix_spawnp() requires.
double processCpuSeconds(const std::vector<QByteArray> &arguments)
{
    std::vector<const char *> argv;
    for (const QByteArray &argument : arguments)
        argv.push_back(argument.constData());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr,
                                     const_cast<char *const *>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    rusage usage = {};
    // Blocks until the program exits, so one that does not end by itself would hang the caller. A
    // non-zero exit code gives -1 even though its time was measured.
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
