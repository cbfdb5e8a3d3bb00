// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcapture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtEndian>
#include <QThread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>

extern char **environ;

// How much more audio stop() waits for past its call: far more than the monitor's 10 ms
// fragments take to come through, so what played before the call is in. Counted in recorded
// audio rather than wall time, so a slow machine only makes it wait longer.
static constexpr int settleMs = 300;
static constexpr int bytesPerFrame = SoundCapture::channels * int(sizeof(std::int16_t));
// Bounds on waiting for the helper programs; reached only when something is broken.
static constexpr int programTimeoutMs = 20'000;

static QString sinkName()
{
    return qEnvironmentVariable("LINEPLAY_TEST_SINK");
}

static QString errnoText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

struct SpawnActionsDestroy
{
    void operator()(posix_spawn_file_actions_t *actions) const
    {
        posix_spawn_file_actions_destroy(actions);
    }
};

// Starts program (looked up in PATH) with its output and errors going to the given files and
// the environment of this process plus extraEnv ("NAME=value"). Returns its id, or 0 with
// *error set.
static pid_t spawnProgram(const QStringList &arguments, const QString &outputPath,
                          const QString &errorPath, const QByteArrayList &extraEnv, QString *error)
{
    posix_spawn_file_actions_t fileActions;
    if (posix_spawn_file_actions_init(&fileActions) != 0) {
        *error = QStringLiteral("cannot prepare to start %1").arg(arguments.value(0));
        return 0;
    }
    const std::unique_ptr<posix_spawn_file_actions_t, SpawnActionsDestroy> actions(&fileActions);
    const QByteArray output = QFile::encodeName(outputPath);
    const QByteArray errors = QFile::encodeName(errorPath);
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, output.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, errors.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);

    QByteArrayList argumentBytes;
    for (const QString &argument : arguments)
        argumentBytes.append(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    QByteArrayList environment;
    for (char **entry = environ; *entry; ++entry) {
        const QByteArray line(*entry);
        const QByteArray name = line.left(line.indexOf('=') + 1);
        if (std::none_of(extraEnv.begin(), extraEnv.end(),
                         [&](const QByteArray &extra) { return extra.startsWith(name); }))
            environment.append(line);
    }
    environment.append(extraEnv);
    std::vector<char *> envp;
    for (QByteArray &line : environment)
        envp.push_back(line.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int failed =
        posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), envp.data());
    if (failed != 0) {
        *error = QStringLiteral("cannot start %1: %2").arg(arguments.value(0), errnoText(failed));
        return 0;
    }
    return pid;
}

// Waits up to timeoutMs for the child to end; true (and *status) once it has been reaped.
static bool waitForExit(pid_t pid, int timeoutMs, int *status = nullptr)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        int exitStatus = 0;
        const pid_t done = waitpid(pid, &exitStatus, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            if (status)
                *status = done == pid ? exitStatus : -1;
            return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
}

// Asks the child to end with `signal`, then kills it if it has not ended in time.
static void endProgram(pid_t pid, int signal)
{
    ::kill(pid, signal);
    if (!waitForExit(pid, programTimeoutMs)) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

static bool exitedCleanly(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool SoundCapture::available(QString *why)
{
    if (sinkName().isEmpty() || qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        *why = QStringLiteral("LINEPLAY_TEST_SINK and PULSE_SERVER are not set: start "
                              "scripts/test-sound-server.sh or run ./dev.sh test");
        return false;
    }
    for (const char *program : {"parec", "pactl"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            *why = QStringLiteral("%1 is not installed (Debian: pulseaudio-utils)")
                       .arg(QLatin1String(program));
            return false;
        }
    }
    QTemporaryDir dir;
    const QString outputPath = dir.filePath(QStringLiteral("sinks"));
    const pid_t pactl = spawnProgram({QStringLiteral("pactl"), QStringLiteral("list"),
                                      QStringLiteral("short"), QStringLiteral("sinks")},
                                     outputPath, dir.filePath(QStringLiteral("errors")), {}, why);
    if (pactl == 0)
        return false;
    int status = -1;
    if (!waitForExit(pactl, programTimeoutMs, &status))
        endProgram(pactl, SIGKILL);
    if (!exitedCleanly(status)) {
        *why = QStringLiteral("the test sound server at %1 does not answer")
                   .arg(qEnvironmentVariable("PULSE_SERVER"));
        return false;
    }
    if (!readFile(outputPath).contains('\t' + sinkName().toUtf8() + '\t')) {
        *why = QStringLiteral("the test sound server has no sink %1").arg(sinkName());
        return false;
    }
    return true;
}

SoundCapture::~SoundCapture()
{
    if (m_parecPid != 0)
        endProgram(m_parecPid, SIGKILL);
}

qint64 SoundCapture::recordedBytes() const
{
    return QFileInfo(m_path).size();
}

// Whether parec still runs; reaps it once it has ended on its own.
bool SoundCapture::recording()
{
    if (m_parecPid != 0 && waitpid(m_parecPid, nullptr, WNOHANG) != 0)
        m_parecPid = 0;
    return m_parecPid != 0;
}

bool SoundCapture::start(QString *error)
{
    if (m_parecPid != 0) {
        *error = QStringLiteral("the capture is already recording");
        return false;
    }
    if (!m_dir.isValid()) {
        *error =
            QStringLiteral("no temporary folder for the recording: %1").arg(m_dir.errorString());
        return false;
    }
    m_path = m_dir.filePath(QStringLiteral("monitor.raw"));
    const QString logPath = m_dir.filePath(QStringLiteral("parec.log"));
    QFile::remove(m_path);
    m_parecPid = spawnProgram(
        {QStringLiteral("parec"), QStringLiteral("--device=%1.monitor").arg(sinkName()),
         QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
         QStringLiteral("--rate=%1").arg(sampleRate), QStringLiteral("--channels=%1").arg(channels),
         QStringLiteral("--latency-msec=10"),
         QStringLiteral("--client-name=lineplay-test-capture")},
        m_path, logPath, {}, error);
    if (m_parecPid == 0)
        return false;
    // parec writes nothing until its stream is connected and the monitor delivers; the null
    // sink sends silence while nothing plays, so the first bytes mean it is recording.
    const QDeadlineTimer deadline(programTimeoutMs);
    while (recordedBytes() == 0) {
        if (!recording() || deadline.hasExpired()) {
            if (m_parecPid != 0)
                endProgram(m_parecPid, SIGKILL);
            m_parecPid = 0;
            *error = QStringLiteral("parec recorded nothing: %1")
                         .arg(QString::fromLocal8Bit(readFile(logPath)).trimmed());
            return false;
        }
        QThread::msleep(1);
    }
    return true;
}

std::vector<std::int16_t> SoundCapture::stop(QString *error)
{
    QString failure;
    if (!recording()) {
        failure = QStringLiteral("the capture was not recording, or parec ended early");
    } else {
        const qint64 settled =
            recordedBytes() + qint64(sampleRate) * settleMs / 1000 * bytesPerFrame;
        const QDeadlineTimer deadline(programTimeoutMs);
        while (recordedBytes() < settled && recording() && !deadline.hasExpired())
            QThread::msleep(5);
        if (m_parecPid == 0)
            failure = QStringLiteral("parec ended while recording");
        else if (recordedBytes() < settled)
            failure = QStringLiteral("the monitor stopped delivering audio");
        if (m_parecPid != 0)
            endProgram(m_parecPid, SIGTERM);
        m_parecPid = 0;
    }
    std::vector<std::int16_t> samples;
    QFile file(m_path);
    if (failure.isEmpty() && !file.open(QIODevice::ReadOnly))
        failure = QStringLiteral("cannot read the recording: %1").arg(file.errorString());
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return samples;
    }
    const QByteArray bytes = file.readAll();
    samples.resize(size_t(bytes.size() / bytesPerFrame) * channels);
    qFromLittleEndian<std::int16_t>(bytes.constData(), qsizetype(samples.size()), samples.data());
    return samples;
}

static QString scriptPath()
{
    return QFileInfo(QStringLiteral(__FILE__))
        .absoluteDir()
        .absoluteFilePath(QStringLiteral("../../scripts/test-sound-server.sh"));
}

static QString serverKindWanted()
{
    const QString kind = qEnvironmentVariable("LINEPLAY_TEST_SOUND_SERVER");
    return kind.isEmpty() ? QStringLiteral("pulseaudio") : kind;
}

// The server processes detach from the script (pulseaudio through an intermediate process that
// exits at once); being the subreaper, this process inherits them and reaps the ones that have
// ended here: only zombies of those names, by their id, so no other child is touched.
static void reapDetachedZombies()
{
    static const QList<QByteArray> names = {"(pulseaudio)", "(pipewire)", "(wireplumber)",
                                            "(pipewire-pulse)", "(dbus-daemon)"};
    const QByteArray self = QByteArray::number(getpid());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const pid_t pid = pid_t(entry.toInt(&isPid));
        if (!isPid)
            continue;
        // "pid (comm) state ppid ..."; comm may hold spaces, so split after its last ')'.
        const QByteArray line = readFile(QStringLiteral("/proc/%1/stat").arg(entry));
        const qsizetype close = line.lastIndexOf(')');
        const qsizetype open = line.indexOf('(');
        if (close < 0 || open < 0 || !names.contains(line.mid(open, close - open + 1)))
            continue;
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (rest.size() >= 2 && rest[0] == "Z" && rest[1] == self)
            waitpid(pid, nullptr, WNOHANG);
    }
}

PrivateSoundServer::~PrivateSoundServer()
{
    stop();
}

QString PrivateSoundServer::kind(QString *why)
{
    const QString wanted = serverKindWanted();
    const QStringList programs =
        wanted == QLatin1String("pipewire")
            ? QStringList{"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl"}
            : QStringList{"pulseaudio", "pactl"};
    for (const QString &program : programs) {
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            *why = QStringLiteral("%1 is not installed").arg(program);
            return {};
        }
    }
    return wanted;
}

QString PrivateSoundServer::address() const
{
    return m_address;
}

bool PrivateSoundServer::start(QString *error)
{
    if (m_serverPid != 0) {
        *error = QStringLiteral("the private sound server is already running");
        return false;
    }
    stop(); // what a kill() left of it
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder for the server: %1").arg(m_dir.errorString());
        return false;
    }
    // The processes detach from the script; as subreaper this process becomes their parent
    // and can reap them by their ids once they end.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        *error = QStringLiteral("cannot become the server's subreaper: %1").arg(errnoText(errno));
        return false;
    }
    const QString outputPath = m_dir.filePath(QStringLiteral("start.out"));
    const QString errorPath = m_dir.filePath(QStringLiteral("start.err"));
    const pid_t starter = spawnProgram(
        {QStringLiteral("bash"), scriptPath(), QStringLiteral("start"), serverKindWanted()},
        outputPath, errorPath, {"LINEPLAY_SOUND_DIR=" + QFile::encodeName(m_dir.path())}, error);
    if (starter == 0)
        return false;
    int status = -1;
    if (!waitForExit(starter, programTimeoutMs, &status))
        endProgram(starter, SIGKILL);
    reapDetachedZombies();
    const QByteArray said = readFile(outputPath);
    m_serverPid = std::max(
        pid_t(readFile(m_dir.filePath(QStringLiteral("server.pid"))).trimmed().toInt()), pid_t(0));
    for (const QByteArray &line : readFile(m_dir.filePath(QStringLiteral("pids"))).split('\n')) {
        const pid_t pid = pid_t(line.trimmed().toInt());
        if (pid > 0 && pid != m_serverPid)
            m_otherPids.push_back(pid);
    }
    static const QByteArray prefix = "export PULSE_SERVER=";
    for (const QByteArray &line : said.split('\n')) {
        if (line.startsWith(prefix))
            m_address = QString::fromLocal8Bit(line.mid(prefix.size()));
    }
    if (!exitedCleanly(status) || m_address.isEmpty() || m_serverPid == 0) {
        stop();
        *error = QStringLiteral("%1 did not start a server: %2 %3")
                     .arg(scriptPath(), QString::fromLocal8Bit(said),
                          QString::fromLocal8Bit(readFile(errorPath)));
        return false;
    }
    return true;
}

void PrivateSoundServer::freeze()
{
    if (m_serverPid != 0)
        ::kill(m_serverPid, SIGSTOP);
}

void PrivateSoundServer::kill()
{
    reap(m_serverPid, SIGKILL);
    m_serverPid = 0;
}

void PrivateSoundServer::stop()
{
    std::vector<pid_t> all = m_otherPids;
    if (m_serverPid != 0)
        all.push_back(m_serverPid);
    for (pid_t pid : all) {
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGTERM);
    }
    for (pid_t pid : all)
        reap(pid, SIGTERM);
    m_serverPid = 0;
    m_otherPids.clear();
}

void PrivateSoundServer::reap(pid_t pid, int signal)
{
    if (pid == 0)
        return;
    ::kill(pid, signal);
    const QDeadlineTimer deadline(programTimeoutMs);
    for (;;) {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        // ECHILD: not adopted after all (another subreaper above); then it is gone when its
        // id no longer answers.
        if (done == pid || (done < 0 && errno == ECHILD && ::kill(pid, 0) != 0))
            break;
        if (deadline.hasExpired()) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        QThread::msleep(2);
    }
    reapDetachedZombies();
}

bool recordingIsExact()
{
    return serverKindWanted() != QLatin1String("pipewire");
}

namespace {

// Frames of two interleaved recordings, compared as sound.
struct SoundView
{
    const std::vector<std::int16_t> &samples;
    int channels;

    qint64 frames() const { return qint64(samples.size()) / channels; }
};

// The normalised correlation of `count` frames of a from frame aFrom with b from bFrom (all
// channels together), and the two energies; frames outside either count as silence.
struct BlockMatch
{
    double correlation = 0;
    double energyA = 0;
    double energyB = 0;
};

BlockMatch matchBlock(const SoundView &a, qint64 aFrom, const SoundView &b, qint64 bFrom,
                      qint64 count)
{
    BlockMatch match;
    double cross = 0;
    const int channels = a.channels;
    for (qint64 i = 0; i < count; ++i) {
        const qint64 fa = aFrom + i;
        const qint64 fb = bFrom + i;
        for (int c = 0; c < channels; ++c) {
            const double x =
                fa >= 0 && fa < a.frames() ? a.samples[size_t(fa * channels + c)] : 0.0;
            const double y =
                fb >= 0 && fb < b.frames() ? b.samples[size_t(fb * channels + c)] : 0.0;
            cross += x * y;
            match.energyA += x * x;
            match.energyB += y * y;
        }
    }
    const double norm = std::sqrt(match.energyA * match.energyB);
    match.correlation = norm > 0 ? cross / norm : 0;
    return match;
}

// Blocks of this many frames (20 ms) are compared one by one, so a gap, a dropout or a
// neighbour's audio anywhere shows.
constexpr qint64 blockFrames = SoundCapture::sampleRate / 50;
// Two resamplers leave audio that keeps little above 15 kHz (MP3s, smoothed noise) at least
// this alike in every block; a wrong or missing stretch of noise correlates near 0.
constexpr double blockCorrelation = 0.8;
// A block quieter than this (per sample, squared) in both counts as the same silence.
constexpr double silentEnergy = 16.0 * 16.0;
// The first frames of a needle that findSamples() slides along the haystack.
constexpr qint64 probeFrames = 2048;

// The first frame of `needle` in which some channel is louder than silence (silentEnergy), or
// 0 when it is silent throughout.
qint64 firstSoundFrame(const SoundView &needle)
{
    const double threshold = std::sqrt(silentEnergy);
    for (qint64 frame = 0; frame < needle.frames(); ++frame) {
        for (int c = 0; c < needle.channels; ++c) {
            if (std::abs(double(needle.samples[size_t(frame * needle.channels + c)])) > threshold)
                return frame;
        }
    }
    return 0;
}

// The frames of `haystack` in [from, to] where `needle`'s start correlates as well as sound
// that was played there: each local peak of the correlation at least blockCorrelation, best
// first. A steady tone correlates almost as well one period early or late, so a caller tries
// them in turn rather than trusting the best by a hair. The probe starts at the needle's first
// sound (silence correlates with nothing: a take that begins before the voice does would never
// be found), and a lag is where the needle's frame 0 lands.
struct Lag
{
    qint64 frame = 0;
    double correlation = 0;
};
std::vector<Lag> candidateLags(const SoundView &haystack, const SoundView &needle, qint64 from,
                               qint64 to)
{
    const qint64 probeStart = firstSoundFrame(needle);
    const qint64 probe = std::min(needle.frames() - probeStart, probeFrames);
    std::vector<double> correlation;
    for (qint64 lag = from; lag <= to; ++lag)
        correlation.push_back(
            matchBlock(haystack, lag + probeStart, needle, probeStart, probe).correlation);
    std::vector<Lag> peaks;
    for (size_t i = 0; i < correlation.size(); ++i) {
        const double c = correlation[i];
        const bool peak = (i == 0 || c >= correlation[i - 1]) &&
                          (i + 1 == correlation.size() || c > correlation[i + 1]);
        if (peak && c >= blockCorrelation)
            peaks.push_back({from + qint64(i), c});
    }
    std::sort(peaks.begin(), peaks.end(),
              [](const Lag &a, const Lag &b) { return a.correlation > b.correlation; });
    return peaks;
}

// Whether every block of `expected` is heard in `heard` starting at frame `at`; else *why.
// The callers allow `expected` to hang over either end of `heard` by up to
// edgeToleranceFrames (the resamplers' ringing shifts where a sound seems to start): blocks are
// compared where they overlap `heard`, and a block cut by such an overhang to fewer than
// edgeToleranceFrames frames (or to none) is left out.
bool blocksMatch(const SoundView &heard, qint64 at, const SoundView &expected, QString *why)
{
    const qint64 overlapFrom = std::max<qint64>(0, -at);
    const qint64 overlapTo = std::min(expected.frames(), heard.frames() - at);
    for (qint64 blockStart = 0; blockStart < expected.frames(); blockStart += blockFrames) {
        const qint64 from = std::max(blockStart, overlapFrom);
        const qint64 count = std::min(blockStart + blockFrames, overlapTo) - from;
        const qint64 wholeCount = std::min(blockFrames, expected.frames() - blockStart);
        if (count < wholeCount && count < edgeToleranceFrames)
            continue;
        const BlockMatch match = matchBlock(heard, at + from, expected, from, count);
        const double samples = double(count * expected.channels);
        bool bothSilent =
            match.energyA / samples < silentEnergy && match.energyB / samples < silentEnergy;
        // A silent block next to sound: the resamplers ring into its first and last
        // edgeToleranceFrames, so only the rest of it has to be silent.
        if (!bothSilent && match.energyB / samples < silentEnergy &&
            count > 2 * edgeToleranceFrames) {
            const qint64 inner = count - 2 * edgeToleranceFrames;
            const BlockMatch middle = matchBlock(heard, at + from + edgeToleranceFrames, expected,
                                                 from + edgeToleranceFrames, inner);
            const double innerSamples = double(inner * expected.channels);
            bothSilent = middle.energyA / innerSamples < silentEnergy &&
                         middle.energyB / innerSamples < silentEnergy;
        }
        // Same shape and about the same loudness (a block half missing is half as loud).
        const double loudness = match.energyB > 0 ? match.energyA / match.energyB : 0;
        if (!bothSilent &&
            (match.correlation < blockCorrelation || loudness < 0.7 || loudness > 1.4)) {
            *why = QStringLiteral("the sound differs at %1 ms of %2 ms (correlation %3, "
                                  "loudness ratio %4)")
                       .arg(from * 1000 / SoundCapture::sampleRate)
                       .arg(expected.frames() * 1000 / SoundCapture::sampleRate)
                       .arg(match.correlation, 0, 'f', 3)
                       .arg(loudness, 0, 'f', 2);
            return false;
        }
    }
    return true;
}

} // namespace

qint64 findSamples(const std::vector<std::int16_t> &haystack,
                   const std::vector<std::int16_t> &needle, int channelCount)
{
    if (needle.empty() || needle.size() > haystack.size() + size_t(edgeToleranceFrames))
        return -1;
    if (recordingIsExact()) {
        if (needle.size() > haystack.size())
            return -1;
        const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
        return at == haystack.end() ? -1 : qint64(at - haystack.begin());
    }
    const SoundView hay{haystack, channelCount};
    const SoundView pin{needle, channelCount};
    QString why;
    for (const Lag &lag : candidateLags(hay, pin, -edgeToleranceFrames,
                                        hay.frames() - pin.frames() + edgeToleranceFrames)) {
        if (blocksMatch(hay, lag.frame, pin, &why))
            return std::max<qint64>(lag.frame, 0) * channelCount;
    }
    return -1;
}

bool soundsLike(const std::vector<std::int16_t> &heard, const std::vector<std::int16_t> &expected,
                QString *why, int channelCount)
{
    QString reason;
    const SoundView h{heard, channelCount};
    const SoundView e{expected, channelCount};
    const auto ms = [](qint64 frames) { return double(frames) * 1000 / SoundCapture::sampleRate; };
    if (recordingIsExact()) {
        if (heard.size() != expected.size()) {
            reason = QStringLiteral("heard %1 frames where %2 were played")
                         .arg(h.frames())
                         .arg(e.frames());
        } else if (const auto [ih, ie] =
                       std::mismatch(heard.begin(), heard.end(), expected.begin(), expected.end());
                   ih != heard.end()) {
            reason = QStringLiteral("the sound differs from frame %1 of %2")
                         .arg(qint64(ih - heard.begin()) / channelCount)
                         .arg(e.frames());
        }
    } else if (expected.empty() || heard.empty()) {
        if (heard.size() != expected.size())
            reason = QStringLiteral("heard %1 ms where %2 ms were played")
                         .arg(ms(h.frames()), 0, 'f', 1)
                         .arg(ms(e.frames()), 0, 'f', 1);
    } else {
        // The first lag at which all of it sounds right; else why the best one does not.
        const std::vector<Lag> lags =
            candidateLags(h, e, -edgeToleranceFrames, edgeToleranceFrames);
        if (lags.empty())
            reason = QStringLiteral("the start does not sound like what was played");
        for (const Lag &lag : lags) {
            QString lagReason;
            const qint64 at = lag.frame;
            const qint64 endGap = h.frames() - (at + e.frames()); // > 0: more heard after the end
            if (std::abs(at) > edgeToleranceFrames - 1) {
                lagReason = QStringLiteral("the sound starts %1 ms off").arg(ms(at), 0, 'f', 1);
            } else if (std::abs(endGap) > edgeToleranceFrames) {
                lagReason = endGap < 0 ? QStringLiteral("the last %1 ms were not heard")
                                             .arg(ms(-endGap), 0, 'f', 1)
                                       : QStringLiteral("%1 ms more were heard after the end")
                                             .arg(ms(endGap), 0, 'f', 1);
            } else {
                blocksMatch(h, at, e, &lagReason);
            }
            if (lagReason.isEmpty()) {
                reason.clear();
                break;
            }
            if (&lag == &lags.front())
                reason = lagReason;
        }
    }
    if (why)
        *why = reason;
    return reason.isEmpty();
}
std::vector<std::int16_t> trimSilence(const std::vector<std::int16_t> &samples, int channelCount)
{
    const size_t frames = samples.size() / size_t(channelCount);
    auto silent = [&](size_t frame) {
        const auto first = samples.begin() + std::ptrdiff_t(frame * size_t(channelCount));
        return std::all_of(first, first + channelCount, [](std::int16_t s) { return s == 0; });
    };
    size_t begin = 0;
    while (begin < frames && silent(begin))
        ++begin;
    size_t end = frames;
    while (end > begin && silent(end - 1))
        --end;
    return {samples.begin() + std::ptrdiff_t(begin * size_t(channelCount)),
            samples.begin() + std::ptrdiff_t(end * size_t(channelCount))};
}
