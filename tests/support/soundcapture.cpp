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

// pulseaudio detaches through an intermediate process that exits at once; being the subreaper,
// this process inherits that one too, and reaps it here: only zombies of that name, by their
// id, so no other child is touched.
static void reapDetachedZombies()
{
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
        if (close < 0 || !line.contains("(pulseaudio)"))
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

QString PrivateSoundServer::address() const
{
    return QStringLiteral("unix:%1").arg(m_dir.filePath(QStringLiteral("runtime/native")));
}

bool PrivateSoundServer::start(QString *error)
{
    if (m_pid != 0) {
        *error = QStringLiteral("the private sound server is already running");
        return false;
    }
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder for the server: %1").arg(m_dir.errorString());
        return false;
    }
    // The daemon detaches from the script; as subreaper this process becomes its parent and
    // can reap it by its id once it is killed.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        *error = QStringLiteral("cannot become the server's subreaper: %1").arg(errnoText(errno));
        return false;
    }
    // A killed server leaves its pid file; the id in it may belong to another process by now.
    const QString pidPath = m_dir.filePath(QStringLiteral("runtime/pulse/pid"));
    QFile::remove(pidPath);

    const QString script =
        QFileInfo(QStringLiteral(__FILE__))
            .absoluteDir()
            .absoluteFilePath(QStringLiteral("../../scripts/test-sound-server.sh"));
    const QString outputPath = m_dir.filePath(QStringLiteral("start.out"));
    const QString errorPath = m_dir.filePath(QStringLiteral("start.err"));
    const pid_t starter =
        spawnProgram({QStringLiteral("bash"), script, QStringLiteral("start")}, outputPath,
                     errorPath, {"LINEPLAY_SOUND_DIR=" + QFile::encodeName(m_dir.path())}, error);
    if (starter == 0)
        return false;
    int status = -1;
    if (!waitForExit(starter, programTimeoutMs, &status))
        endProgram(starter, SIGKILL);
    reapDetachedZombies();
    const QByteArray said = readFile(outputPath);
    m_pid = std::max(pid_t(readFile(pidPath).trimmed().toInt()), pid_t(0));
    if (!exitedCleanly(status) || !said.contains("export PULSE_SERVER=") || m_pid == 0) {
        stop();
        *error = QStringLiteral("%1 did not start a server: %2 %3")
                     .arg(script, QString::fromLocal8Bit(said),
                          QString::fromLocal8Bit(readFile(errorPath)));
        return false;
    }
    return true;
}

void PrivateSoundServer::freeze()
{
    if (m_pid != 0)
        ::kill(m_pid, SIGSTOP);
}

void PrivateSoundServer::kill()
{
    reap(SIGKILL);
}

void PrivateSoundServer::stop()
{
    if (m_pid != 0)
        ::kill(m_pid, SIGCONT);
    reap(SIGTERM);
}

void PrivateSoundServer::reap(int signal)
{
    if (m_pid == 0)
        return;
    ::kill(m_pid, signal);
    const QDeadlineTimer deadline(programTimeoutMs);
    for (;;) {
        const pid_t done = waitpid(m_pid, nullptr, WNOHANG);
        // ECHILD: not adopted after all (another subreaper above); then it is gone when its
        // id no longer answers.
        if (done == m_pid || (done < 0 && errno == ECHILD && ::kill(m_pid, 0) != 0))
            break;
        if (deadline.hasExpired()) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            break;
        }
        QThread::msleep(2);
    }
    m_pid = 0;
    reapDetachedZombies();
}

qint64 findSamples(const std::vector<std::int16_t> &haystack,
                   const std::vector<std::int16_t> &needle)
{
    if (needle.empty() || needle.size() > haystack.size())
        return -1;
    const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return at == haystack.end() ? -1 : qint64(at - haystack.begin());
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
