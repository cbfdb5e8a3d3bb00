// SPDX-License-Identifier: GPL-3.0-or-later
#include "benchsupport.h"

#include "mp3fixture.h"

#include <QtGlobal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char **environ;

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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        qFatal("could not encode the song");
}

double mpvCpuSeconds(const QString &song, double fromSeconds, double toSeconds, double speed)
{
    const QByteArray start = "--start=" + QByteArray::number(fromSeconds, 'f', 3);
    const QByteArray end = "--end=" + QByteArray::number(toSeconds, 'f', 3);
    const QByteArray tempo = "--speed=" + QByteArray::number(speed);
    const QByteArray file = song.toLocal8Bit();
    const char *argv[] = {"mpv",           "--no-video",      "--ao=null",      start.constData(),
                          end.constData(), tempo.constData(), file.constData(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, "mpv", &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    rusage usage = {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
