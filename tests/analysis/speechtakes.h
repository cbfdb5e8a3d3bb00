// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

// Spoken lines and takes of them for the analysis tests and benchmarks, made at test time with
// espeak-ng and sox in a temporary folder of their own. Every sound is mono 16-bit.
// Thread: one thread (the test's).
struct MonoPcm
{
    std::vector<std::int16_t> samples;
    int sampleRate = 0;
    double seconds() const { return sampleRate ? double(samples.size()) / sampleRate : 0; }
};

class SpeechTakes
{
public:
    SpeechTakes();
    bool isValid(QString *why) const;

    // espeak-ng speaking `text` (voice e.g. "en" or "en+f3", pitch 0..99, words a minute) into
    // a WAV file of the folder named `name`; returns its path, or empty with *error set.
    QString speak(const QString &name, const QString &text, const QString &voice = "en",
                  int pitch = 50, int wordsPerMinute = 160, QString *error = nullptr);
    // Runs sox -R (repeatable: the same noise and dither every run) with `arguments` (file names
    // relative to the folder); false with *error set.
    bool sox(const QStringList &arguments, QString *error = nullptr);
    // The folder's file of that name.
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Reads a 16-bit PCM mono WAV file; empty samples with *error set when it is not one.
    static MonoPcm readWav(const QString &path, QString *error = nullptr);

private:
    QTemporaryDir m_dir;
};

// Runs a program (posix_spawn, not QProcess, see soundcapture.h) with its output discarded;
// false with *error set when it cannot start or ends with a failure.
bool runProgram(const QStringList &argv, const QString &workingFolder, QString *error);
