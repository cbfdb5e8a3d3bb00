// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

class HanVariantFolder;

// The fair comparison of a typed answer with a lyrics line: both texts are cut into words by the
// one table of rules below, and two words compare by their keys.
//
//  #  Rule                                   Example                      Where
//  1  Apostrophes are one: ' ’ ‘ ʼ ＇ ` ´ ′  don’t = don't = don´t       source characters
//  2  NFKC folding: full/half width forms,   ＡＢＣ = ABC, ｶﾞ = ガ,        each character with its
//     compatibility characters               ﬁ = fi, ３ = 3               combining marks
//  3  Traditional Chinese = simplified       愛 = 爱, 們 = 们             runs of Han characters
//     (OpenCC t2s, phrases then characters)
//  4  Punctuation, symbols and spaces only   "Hello, world!" = hello      word cutting
//     separate words; a hyphen separates    world; well-known = well
//     too                                    known
//  5  Han and kana: every character is a     我爱你 = 我 爱 你             word cutting
//     word, with or without spaces
//  6  Case does not count (full case         Straße = STRASSE             keys
//     folding); ß and ẞ are ss
//  7  English numbers: digits = words,       21 = twenty-one, 3 = three,  runs of words
//     cardinal and ordinal, 0 to 999,999;    1,000 = a thousand,
//     "and" after hundred/thousand           21st = twenty-first
//  8  English contractions = their long      we're = we are, don't = do   keys
//     form; 's only after pronouns and       not, won't = will not,
//     question words; 'd is would or had     it's = it is = it has
//  9  Apostrophes inside other words do not  John's = Johns               keys
//     count
// 10  Accents count, but a missing, extra    café ~ cafe, Mädchen ~        loose keys
//     or wrong accent on a Latin letter is   Madchen ~ Maedchen,
//     a minor mistake (ä ö ü also as ae oe   cœur ~ coeur
//     ue; œ æ ø ł đ as oe ae o l d)
//
// Not folded: hiragana and katakana (different as written), kanji and its reading in kana,
// numbers in other languages than English, years read in pairs ("nineteen ninety").

// One part of a word as it is compared: a contraction has two ("we're": we, are).
struct DictationPart
{
    QStringList keys;      // any one of these is right (alternatives: 's is "is" or "has")
    QStringList looseKeys; // the keys with accents dropped (rule 10): a match is minor
};

// A word of a line or an answer, as rules 1 to 10 cut it.
struct DictationWord
{
    qsizetype start = 0;  // in the text given, UTF-16 units
    qsizetype length = 0; // the word's characters there, with the marks and apostrophes inside
    QList<DictationPart> parts; // never empty
};

// Thread: any, pure; hanFolder (may be null: no rule 3) is used from the caller's thread.
class DictationRules
{
public:
    explicit DictationRules(const HanVariantFolder *hanFolder) : m_hanFolder(hanFolder) {}

    QList<DictationWord> words(QStringView text) const;

    // Whether two parts are the same (Exact), the same but for accents (Minor), or differ.
    enum class Match { Exact, Minor, Different };
    static Match compare(const DictationPart &expected, const DictationPart &typed);

private:
    const HanVariantFolder *m_hanFolder;
};
