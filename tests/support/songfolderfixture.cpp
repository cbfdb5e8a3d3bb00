// SPDX-License-Identifier: GPL-3.0-or-later
#include "songfolderfixture.h"

#include "mp3fixture.h"

#include <QDir>
#include <QFile>

namespace {

// Makes songs for tests: each is a generated MP3 and a .lrc of the same base name in one folder,
// described by a SongEntry that is filled in only after both were written.
bool writeSong(const QString &folder, const QString &name, Mp3FixtureOptions::Signal signal,
               double seconds, const QByteArray &lyrics, SongEntry *song, QString *error)
{
    // The seed stays at its default, so the same length and signal give the same audio.
    Mp3FixtureOptions options;
    options.seconds = seconds;
    options.signal = signal;
    const QString mp3 = QDir(folder).filePath(name + ".mp3");
    const QString lrc = QDir(folder).filePath(name + ".lrc");
    if (!writeMp3Fixture(mp3, options, error))
        return false;
    QFile file(lrc);
    // A short write counts as a failure too; the MP3 made before it stays in the folder.
    if (!file.open(QIODevice::WriteOnly) || file.write(lyrics) != lyrics.size()) {
        *error = QStringLiteral("cannot write %1").arg(lrc);
        return false;
    }
    *song = SongEntry{name, QFile::encodeName(mp3), QFile::encodeName(lrc)};
    return true;
}

} // namespace

bool writeNoiseSong(const QString &folder, double seconds, SongEntry *song, QString *error)
{
    return writeSong(folder, "noise", Mp3FixtureOptions::Noise, seconds,
                     "[ti:Noise]\n[00:00.50]one\n[00:01.25]two\n[00:01.25]deux\n[00:02.00]three\n"
                     "[00:03.50]last\n",
                     song, error);
}

bool writeTwoSongs(const QString &folder, double seconds, TwoSongs *songs, QString *error)
{
    // && stops at the first failure, so *error keeps the noise song's message.
    return writeNoiseSong(folder, seconds, &songs->noise, error) &&
           writeSong(folder, "tones", Mp3FixtureOptions::Tones, seconds,
                     "[00:00.25]alpha\n[00:01.00]beta\n", &songs->tones, error);
}
