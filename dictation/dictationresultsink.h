// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>

// One checked answer to a lyrics line, for review later.
struct DictationAttempt
{
    QString songKey;             // the song's audio file path, as the song list knows it
    std::int32_t lineOffset = 0; // the line's start, kOffsetUnitsPerSecond units
    QString lineText;            // the line's shown words
    QString answer;              // as typed
    int attemptNumber = 1;       // this line's checks so far in this session, this one included
    qsizetype wordCount = 0;     // the line's words, as DictationCheck counts them
    QStringList wrongWords;      // the line's words not right (wrong, missing or minor), in order
    QDateTime checkedAtUtc;      // when it was checked, UTC
};

// Where checked answers go to be kept: the review store implements it.
// Thread: called on the thread that checks (the UI thread); an implementation that writes to
// disk hands the work to its own thread and returns at once.
class DictationResultSink
{
public:
    virtual ~DictationResultSink() = default;
    virtual void recordDictation(const DictationAttempt &attempt) = 0;
};
