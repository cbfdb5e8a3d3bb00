#include "benchsupport.h"

#include "mp3fixture.h"

#include <QtGlobal>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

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
