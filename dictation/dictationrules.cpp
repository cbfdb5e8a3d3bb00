// SPDX-License-Identifier: GPL-3.0-or-later
#include "dictationrules.h"

#include "hanvariantfolder.h"

#include <QChar>

#include <array>
#include <optional>

namespace {

// The code point at text[i] and how many UTF-16 units it takes.
char32_t codePointAt(QStringView text, qsizetype i, qsizetype *units)
{
    const QChar c = text[i];
    // A lone surrogate falls through and is returned as its own value with one unit, so a scan
    // over broken text still moves forward. The caller must pass i below text.size().
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        *units = 2;
        return QChar::surrogateToUcs4(c, text[i + 1]);
    }
    *units = 1;
    return c.unicode();
}

// Rule 1.
bool isApostrophe(char32_t c)
{
    // After foldCharacters a bare apostrophe is u'\'' whichever of these was typed, so the later
    // steps test for that one character.
    return c == u'\'' || c == 0x2019 || c == 0x2018 || c == 0x02BC || c == 0xFF07 || c == u'`' ||
           c == 0x00B4 || c == 0x2032;
}

bool isMark(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
           category == QChar::Mark_Enclosing;
}

// Marks that belong to the character before them: combining marks, and the half-width voicing
// marks that NFKC joins to the kana before them (ｶﾞ = ガ).
bool joinsPrevious(char32_t c)
{
    return isMark(c) || c == 0xFF9E || c == 0xFF9F;
}

bool isHan(char32_t c)
{
    return QChar::script(c) == QChar::Script_Han;
}

// Rule 5: Han, kana and the marks that stand among them (prolonged sound, iteration).
bool isCharacterWord(char32_t c)
{
    // The sound and iteration marks are listed by code point because the prolonged sound mark is
    // shared between scripts and would not be found by a Han or kana test.
    const QChar::Script script = QChar::script(c);
    return script == QChar::Script_Han || script == QChar::Script_Hiragana ||
           script == QChar::Script_Katakana || c == 0x30FC || c == 0xFF70 ||
           (c >= 0x3005 && c <= 0x3007);
}

bool isWordCharacter(char32_t c)
{
    // Marks count so that an accent which has no composed form with its letter does not cut the
    // word in two. Han and kana are letters as well, so cutWords has to ask isCharacterWord first.
    return QChar::isLetterOrNumber(c) || isMark(c);
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// The text after rules 1 to 3, each UTF-16 unit with the source characters it came from.
struct FoldedText
{
    // The three members grow in step: sourceStart[k] and sourceEnd[k] belong to text[k]. Both are
    // offsets in the text as given, and the end is exclusive.
    QString text;
    QList<qsizetype> sourceStart; // per unit of text
    QList<qsizetype> sourceEnd;

    // Every unit gets the whole source range, also when folding makes the text longer. A ligature
    // ﬁ at offset 4 becomes f and i, both with start 4 and end 5, so a word that ends on either
    // one covers the whole ligature.
    void append(QStringView units, qsizetype start, qsizetype end)
    {
        text.append(units);
        for (qsizetype i = 0; i < units.size(); ++i) {
            sourceStart.append(start);
            sourceEnd.append(end);
        }
    }
};

// Rules 1 and 2, one source character with its joining marks at a time, so that every folded
// unit knows where it came from.
FoldedText foldCharacters(QStringView text)
{
    FoldedText folded;
    folded.text.reserve(text.size());
    folded.sourceStart.reserve(text.size());
    folded.sourceEnd.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype units = 0;
        const char32_t base = codePointAt(text, i, &units);
        qsizetype end = i + units;
        // The marks are taken together with their base because NFKC can only compose what it sees
        // in one string. An e at offset 2 followed by U+0301 becomes the single unit é with start
        // 2 and end 4.
        while (end < text.size()) {
            qsizetype markUnits = 0;
            if (!joinsPrevious(codePointAt(text, end, &markUnits)))
                break;
            end += markUnits;
        }
        // Apostrophes are handled before NFKC, which would turn ´ into a space and a combining
        // accent and so cut don´t in two. An apostrophe that carries a mark is not folded here.
        // Plain ASCII without marks is the same in NFKC and is copied without the cost of
        // normalizing.
        if (isApostrophe(base) && end == i + units)
            folded.append(u"'", i, end);
        else if (base < 0x80 && end == i + 1)
            folded.append(text.sliced(i, 1), i, end);
        else
            folded.append(
                text.sliced(i, end - i).toString().normalized(QString::NormalizationForm_KC), i,
                end);
        i = end;
    }
    return folded;
}

// Rule 3: every run of Han characters converted as a whole (OpenCC's phrases need their
// neighbours). A run whose conversion changes its length is converted a character at a time, so
// every unit keeps its source.
FoldedText foldHanVariants(FoldedText folded, const HanVariantFolder &folder)
{
    FoldedText result;
    // A view into the parameter, which must stay unchanged while result is built beside it.
    const QStringView text = folded.text;
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype units = 0;
        qsizetype end = i;
        // Iteration is by code point, so a Han character outside the basic plane takes two units
        // and is never split at the edge of a run.
        while (end < text.size() && isHan(codePointAt(text, end, &units)))
            end += units;
        if (end == i) { // not Han: kept as it is
            codePointAt(text, i, &units);
            for (qsizetype k = i; k < i + units; ++k)
                result.append(text.sliced(k, 1), folded.sourceStart[k], folded.sourceEnd[k]);
            i += units;
            continue;
        }
        const QString run = folder.toSimplified(text.sliced(i, end - i));
        // Equal length is taken to mean that unit k of the result came from unit i + k of the run.
        // The offsets are copied on that basis.
        if (run.size() == end - i) {
            for (qsizetype k = 0; k < run.size(); ++k)
                result.append(QStringView(run).sliced(k, 1), folded.sourceStart[i + k],
                              folded.sourceEnd[i + k]);
        } else {
            // The step uses the units value set inside the body. A character may convert to any
            // number of units: each gets the start of the character's first unit and the end of
            // its last.
            for (qsizetype k = i; k < end; k += units) {
                codePointAt(text, k, &units);
                result.append(folder.toSimplified(text.sliced(k, units)), folded.sourceStart[k],
                              folded.sourceEnd[k + units - 1]);
            }
        }
        i = end;
    }
    return result;
}

// A word as cut by rules 4 and 5, its text folded by rules 1 to 3.
struct Cut
{
    // The folded text can differ in length from end - start, so offsets for the window must come
    // from start and end and not from the size of the text.
    QString text;
    qsizetype start = 0;
    qsizetype end = 0;
    bool characterWord = false; // rule 5
};

// One pass that collects letters into word until a separator or a character word ends it. The cuts
// come out in text order and do not overlap, and none has empty text.
QList<Cut> cutWords(const FoldedText &folded)
{
    QList<Cut> cuts;
    const QStringView text = folded.text;
    Cut word;
    // Does nothing for an empty word, so a row of separators adds no cuts.
    const auto flush = [&] {
        if (!word.text.isEmpty())
            cuts.append(word);
        word = Cut();
    };
    // An apostrophe belongs to a word only with a letter or digit of the same word after it:
    // "dogs'" gives dogs, and the opening quote in 'hello' is dropped because no word has begun
    // yet.
    const auto nextIsWordCharacter = [&](qsizetype next) {
        if (next >= text.size())
            return false;
        qsizetype units = 0;
        const char32_t c = codePointAt(text, next, &units);
        return isWordCharacter(c) && !isCharacterWord(c);
    };
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype units = 0;
        const char32_t c = codePointAt(text, i, &units);
        // Tested before the general word rule, which would also accept Han and kana and run them
        // together. The flush first puts out a word in progress, so "ok我爱" gives ok, 我, 爱 in that
        // order.
        if (isCharacterWord(c)) {
            flush();
            qsizetype end = i + units;
            qsizetype markUnits = 0;
            // A combining mark that NFKC could not join to its character stays in that character's
            // cut. Left behind, it would be skipped as a separator and the difference lost.
            while (end < text.size() && isMark(codePointAt(text, end, &markUnits)))
                end += markUnits;
            cuts.append({text.sliced(i, end - i).toString(), folded.sourceStart[i],
                         folded.sourceEnd[end - 1], true});
            i = end;
            continue;
        }
        // A mark with no word before it has nothing to join and acts as a separator. A comma or
        // full stop joins only between two digits: "1,000" and "3.5" are one word each, while "3,
        // 4" is two.
        const bool joins =
            (isWordCharacter(c) && !(word.text.isEmpty() && isMark(c))) ||
            (c == u'\'' && !word.text.isEmpty() && nextIsWordCharacter(i + 1)) ||
            ((c == u',' || c == u'.') && !word.text.isEmpty() && isAsciiDigit(word.text.back()) &&
             i + 1 < text.size() && isAsciiDigit(text[i + 1]));
        if (joins) {
            if (word.text.isEmpty())
                word.start = folded.sourceStart[i];
            word.text.append(text.sliced(i, units));
            // The end moves with every unit added while the start is set once, so the range also
            // covers apostrophes and marks inside the word.
            word.end = folded.sourceEnd[i + units - 1];
        } else {
            flush();
        }
        i += units;
    }
    // The text may end inside a word, which no separator has put out yet.
    flush();
    return cuts;
}

// Rule 6.
QString caseFolded(const QString &text)
{
    QString folded = text.toCaseFolded();
    // Both letters are replaced after the case folding, so the result is ss whichever of them the
    // folding leaves. The key may grow, which is harmless because positions are kept in the Cut.
    folded.replace(QChar(0x00DF), QStringLiteral("ss"));
    folded.replace(QChar(0x1E9E), QStringLiteral("ss"));
    return folded;
}

// Rule 7: English number words.
struct NumberWord
{
    const char16_t *word;
    int value;
    // The kind decides what may follow: Tens can take a Unit, while Hundred and Thousand multiply
    // what stands before them. A Teen takes nothing, so "ten five" is two numbers.
    enum Kind { Unit, Teen, Tens, Hundred, Thousand } kind;
    bool ordinal;
};

// Line and answer are read through the same table, so a word with another meaning still matches
// itself: "second" becomes 2# on both sides, even where it means a moment.
constexpr std::array kNumberWords{
    NumberWord{u"zero", 0, NumberWord::Unit, false},
    NumberWord{u"one", 1, NumberWord::Unit, false},
    NumberWord{u"two", 2, NumberWord::Unit, false},
    NumberWord{u"three", 3, NumberWord::Unit, false},
    NumberWord{u"four", 4, NumberWord::Unit, false},
    NumberWord{u"five", 5, NumberWord::Unit, false},
    NumberWord{u"six", 6, NumberWord::Unit, false},
    NumberWord{u"seven", 7, NumberWord::Unit, false},
    NumberWord{u"eight", 8, NumberWord::Unit, false},
    NumberWord{u"nine", 9, NumberWord::Unit, false},
    NumberWord{u"ten", 10, NumberWord::Teen, false},
    NumberWord{u"eleven", 11, NumberWord::Teen, false},
    NumberWord{u"twelve", 12, NumberWord::Teen, false},
    NumberWord{u"thirteen", 13, NumberWord::Teen, false},
    NumberWord{u"fourteen", 14, NumberWord::Teen, false},
    NumberWord{u"fifteen", 15, NumberWord::Teen, false},
    NumberWord{u"sixteen", 16, NumberWord::Teen, false},
    NumberWord{u"seventeen", 17, NumberWord::Teen, false},
    NumberWord{u"eighteen", 18, NumberWord::Teen, false},
    NumberWord{u"nineteen", 19, NumberWord::Teen, false},
    NumberWord{u"twenty", 20, NumberWord::Tens, false},
    NumberWord{u"thirty", 30, NumberWord::Tens, false},
    NumberWord{u"forty", 40, NumberWord::Tens, false},
    NumberWord{u"fifty", 50, NumberWord::Tens, false},
    NumberWord{u"sixty", 60, NumberWord::Tens, false},
    NumberWord{u"seventy", 70, NumberWord::Tens, false},
    NumberWord{u"eighty", 80, NumberWord::Tens, false},
    NumberWord{u"ninety", 90, NumberWord::Tens, false},
    NumberWord{u"hundred", 100, NumberWord::Hundred, false},
    NumberWord{u"thousand", 1000, NumberWord::Thousand, false},
    NumberWord{u"first", 1, NumberWord::Unit, true},
    NumberWord{u"second", 2, NumberWord::Unit, true},
    NumberWord{u"third", 3, NumberWord::Unit, true},
    NumberWord{u"fourth", 4, NumberWord::Unit, true},
    NumberWord{u"fifth", 5, NumberWord::Unit, true},
    NumberWord{u"sixth", 6, NumberWord::Unit, true},
    NumberWord{u"seventh", 7, NumberWord::Unit, true},
    NumberWord{u"eighth", 8, NumberWord::Unit, true},
    NumberWord{u"ninth", 9, NumberWord::Unit, true},
    NumberWord{u"tenth", 10, NumberWord::Teen, true},
    NumberWord{u"eleventh", 11, NumberWord::Teen, true},
    NumberWord{u"twelfth", 12, NumberWord::Teen, true},
    NumberWord{u"thirteenth", 13, NumberWord::Teen, true},
    NumberWord{u"fourteenth", 14, NumberWord::Teen, true},
    NumberWord{u"fifteenth", 15, NumberWord::Teen, true},
    NumberWord{u"sixteenth", 16, NumberWord::Teen, true},
    NumberWord{u"seventeenth", 17, NumberWord::Teen, true},
    NumberWord{u"eighteenth", 18, NumberWord::Teen, true},
    NumberWord{u"nineteenth", 19, NumberWord::Teen, true},
    NumberWord{u"twentieth", 20, NumberWord::Tens, true},
    NumberWord{u"thirtieth", 30, NumberWord::Tens, true},
    NumberWord{u"fortieth", 40, NumberWord::Tens, true},
    NumberWord{u"fiftieth", 50, NumberWord::Tens, true},
    NumberWord{u"sixtieth", 60, NumberWord::Tens, true},
    NumberWord{u"seventieth", 70, NumberWord::Tens, true},
    NumberWord{u"eightieth", 80, NumberWord::Tens, true},
    NumberWord{u"ninetieth", 90, NumberWord::Tens, true},
    NumberWord{u"hundredth", 100, NumberWord::Hundred, true},
    NumberWord{u"thousandth", 1000, NumberWord::Thousand, true},
};

// An index past the end gives null, so the readers below can look ahead without a check of their
// own. cuts and keys must have the same size, with keys[i] made from cuts[i].
const NumberWord *numberWord(const QList<Cut> &cuts, const QList<QString> &keys, qsizetype i)
{
    if (i >= cuts.size() || cuts[i].characterWord)
        return nullptr;
    for (const NumberWord &number : kNumberWords)
        if (keys[i] == QStringView(number.word))
            return &number;
    return nullptr;
}

struct Number
{
    int value = 0;
    bool ordinal = false;
    // How many cuts the number takes. It is 0 only for the implied "one" before a bare "hundred"
    // or "thousand". The reader then counts the multiplier itself, so a returned number has at
    // least 1 and the loop in words() moves on.
    qsizetype wordCount = 0;
};

// 1 to 99 (0 alone) at keys[i]: a unit, a teen, or tens with an optional unit after them.
std::optional<Number> readBelowHundred(const QList<Cut> &cuts, const QList<QString> &keys,
                                       qsizetype i)
{
    const NumberWord *first = numberWord(cuts, keys, i);
    if (!first || first->kind == NumberWord::Hundred || first->kind == NumberWord::Thousand)
        return std::nullopt;
    Number number{first->value, first->ordinal, 1};
    // "twenty" and "one" give 21 with two words, and "twenty first" gives 21 as an ordinal. An
    // ordinal such as "twentieth" closes the number. Zero is refused as the unit, so "twenty zero"
    // stays two numbers.
    if (first->kind == NumberWord::Tens && !first->ordinal) {
        const NumberWord *unit = numberWord(cuts, keys, i + 1);
        if (unit && unit->kind == NumberWord::Unit && unit->value > 0)
            number = {first->value + unit->value, unit->ordinal, 2};
    }
    return number;
}

bool isArticle(const QList<Cut> &cuts, const QList<QString> &keys, qsizetype i)
{
    // Only the test for the word: the readers count it as 1 when "hundred" or "thousand" follows,
    // and otherwise it stays an ordinary word.
    return i < keys.size() && !cuts[i].characterWord && keys[i] == u"a";
}

// Below a thousand: [1-99 | "a"] "hundred" ["and"] [1-99], or 0-99.
std::optional<Number> readBelowThousand(const QList<Cut> &cuts, const QList<QString> &keys,
                                        qsizetype i)
{
    const bool article = isArticle(cuts, keys, i);
    const NumberWord *bare = numberWord(cuts, keys, i);
    std::optional<Number> head;
    if (article)
        head = Number{1, false, 1};
    else if (bare && bare->kind == NumberWord::Hundred) // "hundred" alone is one hundred
        head = Number{1, false, 0};
    else
        head = readBelowHundred(cuts, keys, i);
    // An ordinal or a zero cannot be multiplied, so it is returned alone: "first hundred" is read
    // as 1# and then 100.
    if (!head || head->ordinal || head->value == 0)
        return article ? std::nullopt : head;
    const NumberWord *hundred = numberWord(cuts, keys, i + head->wordCount);
    if (!hundred || hundred->kind != NumberWord::Hundred)
        return article ? std::nullopt : head;
    // "a hundred and five" starts with head 1 over one word and becomes 100 over two. Then "and"
    // is skipped and 5 is read, which gives 105 over four words.
    Number number{head->value * 100, hundred->ordinal, head->wordCount + 1};
    if (number.ordinal)
        return number;
    qsizetype next = i + number.wordCount;
    const qsizetype skipped = next < keys.size() && keys[next] == u"and" ? 1 : 0;
    // "and" is counted only when a number above zero follows it. In "a hundred and more" the rest
    // fails, so the number ends after "hundred" and "and" remains a word of its own.
    if (const auto rest = readBelowHundred(cuts, keys, next + skipped); rest && rest->value > 0) {
        number.value += rest->value;
        number.ordinal = rest->ordinal;
        number.wordCount += rest->wordCount + skipped;
    }
    return number;
}

// A whole number in words at keys[i]: [below a thousand | "a"] "thousand" [["and"] below a
// thousand], or below a thousand.
std::optional<Number> readNumber(const QList<Cut> &cuts, const QList<QString> &keys, qsizetype i)
{
    const bool article = isArticle(cuts, keys, i);
    const NumberWord *bare = numberWord(cuts, keys, i);
    std::optional<Number> head;
    if (article)
        head = Number{1, false, 1};
    else if (bare && bare->kind == NumberWord::Thousand) // "thousand" alone is one thousand
        head = Number{1, false, 0};
    else
        head = readBelowThousand(cuts, keys, i);
    if (!head || (!article && (head->ordinal || head->value == 0)))
        return head;
    const NumberWord *thousand = numberWord(cuts, keys, i + head->wordCount);
    // An "a" without "thousand" after it is read again from the start, since it may belong to "a
    // hundred". If it does not, the result is empty and "a" is kept as a word.
    if (!thousand || thousand->kind != NumberWord::Thousand)
        return article ? readBelowThousand(cuts, keys, i) : head;
    // The head is at most 999, so the product and the rest together reach at most 999,999, which
    // fits in an int.
    Number number{head->value * 1000, thousand->ordinal, head->wordCount + 1};
    if (number.ordinal)
        return number;
    const qsizetype next = i + number.wordCount;
    const qsizetype skipped = next < keys.size() && keys[next] == u"and" ? 1 : 0;
    // "two thousand three hundred and four" has 2000 over two words here. The rest is 304 over
    // four words, so the result is 2304 over six.
    if (const auto rest = readBelowThousand(cuts, keys, next + skipped); rest && rest->value > 0) {
        number.value += rest->value;
        number.ordinal = rest->ordinal;
        number.wordCount += rest->wordCount + skipped;
    }
    return number;
}

// The # keeps "21st" apart from "21". It cannot clash with a typed word, because cutWords treats #
// as a separator.
QString numberKey(int value, bool ordinal)
{
    return ordinal ? QString::number(value) + u'#' : QString::number(value);
}

// Rule 7 for a word of digits: "21", "21st", "1,000".
std::optional<QString> digitsKey(const QString &key)
{
    qsizetype digits = 0;
    while (digits < key.size() && (isAsciiDigit(key[digits]) || key[digits] == u','))
        ++digits;
    // The count is tested first, so key[0] is not read when the key is empty.
    if (digits == 0 || !isAsciiDigit(key[0]))
        return std::nullopt;
    const QStringView suffix = QStringView(key).sliced(digits);
    const bool ordinal = suffix == u"st" || suffix == u"nd" || suffix == u"rd" || suffix == u"th";
    // Whatever else follows the digits makes it an ordinary word: "3.5" stops at the full stop,
    // leaves ".5" as its suffix and is compared as written.
    if (!suffix.isEmpty() && !ordinal)
        return std::nullopt;
    // The number stays a string, so its length is not limited by an integer type and leading zeros
    // count: "007" differs from "7".
    QString number = key.first(digits);
    if (number.contains(u',')) {
        // Only thousands groups: "1,000" is a thousand; "1,5" stays as written.
        const QStringList groups = number.split(u',');
        // The first group may have one to three digits and the later ones exactly three: "12,000"
        // becomes 12000, while "1234,567" is not taken as grouped.
        if (groups.front().size() > 3)
            return std::nullopt;
        for (qsizetype g = 1; g < groups.size(); ++g)
            if (groups[g].size() != 3)
                return std::nullopt;
        number.remove(u',');
    }
    return ordinal ? number + u'#' : number;
}

// Rule 8: English contractions, the long form of each part.
struct Contraction
{
    const char16_t *word;
    std::array<const char16_t *, 5> first; // alternatives, null when unused
    std::array<const char16_t *, 1> second;
};

// Looked up before the suffixes, which would cut these words at the wrong place: "won't" would
// give "wo" and "not", and "can't" would give "ca".
constexpr std::array kIrregularContractions{
    Contraction{u"won't", {u"will"}, {u"not"}},
    Contraction{u"can't", {u"can"}, {u"not"}},
    Contraction{u"cannot", {u"can"}, {u"not"}},
    Contraction{u"shan't", {u"shall"}, {u"not"}},
    Contraction{u"let's", {u"let"}, {u"us"}},
    Contraction{u"y'all", {u"you"}, {u"all"}},
    Contraction{u"ain't", {u"am", u"is", u"are", u"have", u"has"}, {u"not"}},
};

// Contractions typed without their apostrophe, where the word means nothing else ("dont"; not
// "were", "well", "ill", "its", "cant", "wont", "lets", "id", "hell", "shell").
constexpr std::array<const char16_t *, 41> kWithoutApostrophe{
    u"dont",     u"doesnt",  u"didnt",   u"isnt",    u"arent",   u"wasnt",    u"werent",
    u"hasnt",    u"havent",  u"hadnt",   u"wouldnt", u"couldnt", u"shouldnt", u"mustnt",
    u"neednt",   u"aint",    u"im",      u"ive",     u"youre",   u"youve",    u"youll",
    u"youd",     u"theyre",  u"theyve",  u"theyll",  u"theyd",   u"weve",     u"thats",
    u"whats",    u"theres",  u"heres",   u"wheres",  u"itll",    u"shes",     u"hes",
    u"shouldve", u"couldve", u"wouldve", u"mightve", u"yall",    u"shant"};

// Where the apostrophe of such a word goes: before "nt", "re", "ve", "ll", "d", "m", "s".
QString withApostrophe(const QString &key)
{
    if (std::none_of(kWithoutApostrophe.begin(), kWithoutApostrophe.end(),
                     [&](const char16_t *word) { return key == QStringView(word); }))
        return key;
    // Has to come before the endings, because "yall" also ends in "ll" and would become "ya'll",
    // which is not in the table of irregular forms.
    if (key == u"yall")
        return QStringLiteral("y'all");
    // Here the apostrophe goes inside the ending, between n and t, so "dont" becomes "don't". The
    // endings below get it in front: "youre" becomes "you're".
    if (key.endsWith(u"nt"))
        return key.chopped(2) + QStringLiteral("n't");
    for (const QStringView ending : {u"re", u"ve", u"ll", u"d", u"m", u"s"})
        if (key.endsWith(ending))
            return key.chopped(ending.size()) + u'\'' + ending.toString();
    return key;
}

// Words before 's that make it "is" or "has" rather than a possessive.
constexpr std::array<const char16_t *, 13> kIsHasWords{u"it",    u"he",  u"she", u"that",  u"what",
                                                       u"where", u"who", u"how", u"there", u"here",
                                                       u"when",  u"why", u"this"};

struct Suffix
{
    const char16_t *suffix;
    std::array<const char16_t *, 2> meaning;
};

constexpr std::array kContractionSuffixes{
    Suffix{u"n't", {u"not"}},       Suffix{u"'re", {u"are"}}, Suffix{u"'ve", {u"have"}},
    Suffix{u"'ll", {u"will"}},      Suffix{u"'m", {u"am"}},   Suffix{u"'d", {u"would", u"had"}},
    Suffix{u"'s", {u"is", u"has"}},
};

template <std::size_t N> QStringList listOf(const std::array<const char16_t *, N> &words)
{
    QStringList list;
    for (const char16_t *word : words)
        if (word)
            list.append(QString::fromUtf16(word));
    return list;
}

// The long form of a contraction as the keys of its parts; empty when key is none.
QList<QStringList> expandContraction(const QString &typedKey)
{
    const QString key = withApostrophe(typedKey);
    // A word still without an apostrophe at this point cannot be a contraction, apart from
    // "cannot", which is written without one.
    if (!key.contains(u'\'') && key != u"cannot")
        return {};
    for (const Contraction &contraction : kIrregularContractions)
        if (key == QStringView(contraction.word))
            return {listOf(contraction.first), listOf(contraction.second)};
    for (const Suffix &suffix : kContractionSuffixes) {
        if (!key.endsWith(QStringView(suffix.suffix)))
            continue;
        const QString stem = key.chopped(QStringView(suffix.suffix).size());
        // A second apostrophe in the stem means a double contraction such as "shouldn't've". It is
        // not expanded and is compared as one whole word.
        if (stem.isEmpty() || stem.contains(u'\''))
            return {};
        // After any other stem 's is left alone, so "John's" is no contraction and becomes the key
        // "johns" once makePart drops the apostrophe.
        if (QStringView(suffix.suffix) == u"'s" &&
            std::none_of(kIsHasWords.begin(), kIsHasWords.end(),
                         [&](const char16_t *word) { return stem == QStringView(word); }))
            return {};
        // One list for each part, with the alternatives inside it: "he'd" gives [he] and [would,
        // had]. It can therefore match "he would" typed as two words, part by part.
        return {{stem}, listOf(suffix.meaning)};
    }
    return {};
}

// Rule 10: the key with the accents of Latin letters dropped, and with ä ö ü also as ae oe ue.
QStringList looseKeys(const QString &key)
{
    bool ascii = true;
    for (const QChar c : key)
        ascii = ascii && c.unicode() < 0x80;
    // ASCII has no accents to drop, so the loose key equals the key and the decomposition is
    // spared.
    if (ascii)
        return {key};
    // Decomposition splits é into e and a combining accent, so that an accent can be dropped as a
    // character of its own.
    const QString decomposed = key.normalized(QString::NormalizationForm_D);
    QString plain;
    QString digraphs;
    bool hasUmlaut = false;
    char32_t base = 0;
    qsizetype i = 0;
    while (i < decomposed.size()) {
        qsizetype units = 0;
        const char32_t c = codePointAt(decomposed, i, &units);
        const QStringView text = QStringView(decomposed).sliced(i, units);
        i += units;
        // base changes only at a character that is not a mark, so several accents on one letter
        // are all dropped. Marks of other scripts are kept: the voicing mark that makes か into が
        // is a different sound and not an accent.
        if (isMark(c) && QChar::script(base) == QChar::Script_Latin) {
            // Lower case is enough because words() folds the case first. "mädchen" builds
            // "madchen" in plain and "maedchen" in digraphs.
            if (c == 0x0308 && (base == u'a' || base == u'o' || base == u'u')) {
                digraphs.append(u'e');
                hasUmlaut = true;
            }
            continue;
        }
        base = c;
        QStringView replacement = text;
        // These letters have no canonical decomposition, so the loop would otherwise leave them as
        // they are. They are replaced in both strings.
        switch (c) {
        case 0x0153:
            replacement = u"oe";
            break;
        case 0x00E6:
            replacement = u"ae";
            break;
        case 0x00F8:
            replacement = u"o";
            break;
        case 0x0142:
            replacement = u"l";
            break;
        case 0x0111:
            replacement = u"d";
            break;
        case 0x0131:
            replacement = u"i";
            break;
        default:
            break;
        }
        plain.append(replacement);
        digraphs.append(replacement);
    }
    // Composing again puts back together what the decomposition split in other scripts, such as が.
    QStringList keys{plain.normalized(QString::NormalizationForm_C)};
    if (hasUmlaut)
        keys.append(digraphs.normalized(QString::NormalizationForm_C));
    return keys;
}

// Takes the alternatives for one part. Their loose keys go into one list without repeats, so any
// alternative can give a minor match.
DictationPart makePart(QStringList keys)
{
    DictationPart part;
    for (QString &key : keys) {
        // This must come after expandContraction, which finds contractions by the apostrophe, and
        // before looseKeys, so that both kinds of key lack it.
        key.remove(u'\''); // rule 9
        for (const QString &loose : looseKeys(key))
            if (!part.looseKeys.contains(loose))
                part.looseKeys.append(loose);
    }
    part.keys = std::move(keys);
    return part;
}

// One common entry is enough. The lists hold a few alternatives at most, so the plain double loop
// is cheap.
bool intersects(const QStringList &a, const QStringList &b)
{
    for (const QString &x : a)
        for (const QString &y : b)
            if (x == y)
                return true;
    return false;
}

} // namespace

// The order of the steps matters: folding first, as cutting looks at folded characters, then
// cutting, then case folding of the keys, and last numbers and contractions, whose tables are in
// lower case.
QList<DictationWord> DictationRules::words(QStringView text) const
{
    FoldedText folded = foldCharacters(text);
    // Without a loaded folder the text keeps its variants as typed. The test for 0x2E80 spares
    // texts without Han the second pass. Han characters outside the basic plane pass it too, since
    // their surrogates lie above that value.
    if (m_hanFolder && m_hanFolder->isLoaded() &&
        std::any_of(folded.text.cbegin(), folded.text.cend(),
                    [](QChar c) { return c.unicode() >= 0x2E80; }))
        folded = foldHanVariants(std::move(folded), *m_hanFolder);
    const QList<Cut> cuts = cutWords(folded);

    QList<QString> keys;
    keys.reserve(cuts.size());
    for (const Cut &cut : cuts)
        keys.append(cut.characterWord ? cut.text : caseFolded(cut.text));

    QList<DictationWord> words;
    words.reserve(cuts.size());
    qsizetype i = 0;
    while (i < cuts.size()) {
        DictationWord word;
        word.start = cuts[i].start;
        // Numbers are tried first because they alone can take several cuts. "twenty-one" at offset
        // 0 has cuts 0 to 6 and 7 to 10: the word gets length 10, hyphen included, and the single
        // key 21, and i moves on by two.
        if (const auto number = readNumber(cuts, keys, i)) {
            const Cut &last = cuts[i + number->wordCount - 1];
            word.length = last.end - word.start;
            word.parts.append(makePart({numberKey(number->value, number->ordinal)}));
            i += number->wordCount;
        } else {
            word.length = cuts[i].end - word.start;
            // Digits give the same form of key as numberKey, so "21" meets "twenty-one". What is
            // neither a number nor a contraction becomes one part with its own key, so every word
            // has at least one part.
            if (const auto digits = cuts[i].characterWord ? std::nullopt : digitsKey(keys[i]))
                word.parts.append(makePart({*digits}));
            else if (const QList<QStringList> parts = expandContraction(keys[i]); !parts.isEmpty())
                for (const QStringList &part : parts)
                    word.parts.append(makePart(part));
            else
                word.parts.append(makePart({keys[i]}));
            ++i;
        }
        words.append(std::move(word));
    }
    return words;
}

DictationRules::Match DictationRules::compare(const DictationPart &expected,
                                              const DictationPart &typed)
{
    if (intersects(expected.keys, typed.keys))
        return Match::Exact;
    // Reached only without an exact match. "café" and "cafe" differ in keys but share the loose
    // key "cafe", whichever of them was typed.
    if (intersects(expected.looseKeys, typed.looseKeys))
        return Match::Minor;
    return Match::Different;
}
