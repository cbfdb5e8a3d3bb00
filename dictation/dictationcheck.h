// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "dictationrules.h"

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringView>

// How one word of the line came out in the answer.
enum class WordMark {
    Right,   // typed as in the line (by the rules of dictationrules.h)
    Minor,   // right but for accents: a small mistake
    Wrong,   // something else typed in its place
    Missing, // nothing typed for it
};

// A word of the line, in line order.
struct CheckedWord
{
    qsizetype start = 0;  // in the line's text, UTF-16 units: where the window marks it and
    qsizetype length = 0; // what it looks its word stamp up by
    WordMark mark = WordMark::Missing;
    // Minor and Wrong: what was typed in its place, as typed (several words when a contraction
    // met its long form); empty otherwise.
    QString typed;
};

// A typed word that has no place in the line.
struct ExtraWord
{
    qsizetype start = 0; // in the answer, UTF-16 units
    qsizetype length = 0;
    QString text;             // as typed
    qsizetype beforeWord = 0; // the line's word it stands before; the word count at the end
};

// The result of checking an answer against a line. Counts are of the line's words as they are
// shown: a contraction is one word, a number written in words is one word, a Han or kana
// character is one word.
struct DictationCheck
{
    Q_DECLARE_TR_FUNCTIONS(DictationCheck)

public:
    QList<CheckedWord> words;
    QList<ExtraWord> extras;

    qsizetype count(WordMark mark) const;
    // "4 of 5 words right", then the accent mistakes and the extra words when there are any
    // ("3 of 5 words right, 1 with a wrong accent, 2 extra"). Minor words are not right.
    // A line without words: "This line has no words to check".
    QString summary() const;
};

// Checks answers against lines: both cut by one DictationRules, then the answer's word parts
// aligned to the line's by the least edit cost (a minor match costs less than a wrong word,
// which costs less than a missing word and an extra one; a wrong word that shares more letters
// at its ends with the line's costs a little less). Among equal alignments the one that pairs
// words earliest in the line wins.
//
// Mixed marks: a word made of several parts (a contraction) is right when all its parts are,
// minor when all are right or minor, missing when none was typed, else wrong. A typed word whose
// parts are partly aligned and partly extra ("don't" for "do") makes the words it met wrong.
//
// Time: about n·m steps for n line parts and m answer parts; answer parts past n + 256 are extra
// without alignment, which bounds the work by the line. Thread: any; see DictationRules.
class DictationChecker
{
public:
    explicit DictationChecker(const HanVariantFolder *hanFolder) : m_rules(hanFolder) {}

    DictationCheck check(QStringView line, QStringView answer) const;

    const DictationRules &rules() const { return m_rules; }

private:
    DictationRules m_rules;
};
