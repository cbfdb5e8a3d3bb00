// SPDX-License-Identifier: GPL-3.0-or-later
#include "dictationcheck.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Edit costs of the alignment. A wrong word costs less than a missing word and an extra one, so a
// misheard word is one wrong word; it costs a little less the more letters its ends share with
// the line's word, so that "walkin" pairs with "walking" rather than with the word before it.
constexpr int kExactCost = 0;
constexpr int kMinorCost = 10;
constexpr int kWrongCost = 30;
constexpr int kMaxSharedEndsDiscount = 5;
constexpr int kGapCost = 20; // a missing or an extra part

int wrongCost(const DictationPart &expected, const DictationPart &typed)
{
    const QString &a = expected.keys.front();
    const QString &b = typed.keys.front();
    const qsizetype shorter = std::min(a.size(), b.size());
    qsizetype shared = 0;
    while (shared < shorter && a[shared] == b[shared])
        ++shared;
    for (qsizetype k = 1; shared < shorter && a[a.size() - k] == b[b.size() - k]; ++k)
        ++shared;
    return kWrongCost - int(std::min<qsizetype>(kMaxSharedEndsDiscount, shared));
}

// How many answer parts past the line's are aligned; the rest are extra.
constexpr qsizetype kMaxExtraAlignedParts = 256;

struct FlatPart
{
    const DictationPart *part;
    qsizetype word; // index of its word
};

std::vector<FlatPart> flatten(const QList<DictationWord> &words)
{
    std::vector<FlatPart> parts;
    for (qsizetype w = 0; w < words.size(); ++w)
        for (const DictationPart &part : words[w].parts)
            parts.push_back({&part, w});
    return parts;
}

enum Step : std::uint8_t { Diagonal, Up /* line part missing */, Left /* answer part extra */ };

struct AlignedPair
{
    qsizetype expected = -1; // part index, -1 for an extra answer part
    qsizetype typed = -1;    // part index, -1 for a missing line part
    DictationRules::Match match = DictationRules::Match::Different;
};

std::vector<AlignedPair> align(const std::vector<FlatPart> &expected,
                               const std::vector<FlatPart> &typed, qsizetype typedCount)
{
    const std::size_t n = expected.size();
    const std::size_t m = std::size_t(typedCount);
    std::vector<DictationRules::Match> matches((n + 1) * (m + 1));
    std::vector<Step> steps((n + 1) * (m + 1));
    std::vector<int> previous(m + 1), current(m + 1);
    for (std::size_t j = 0; j <= m; ++j) {
        previous[j] = int(j) * kGapCost;
        steps[j] = Left;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        current[0] = int(i) * kGapCost;
        steps[i * (m + 1)] = Up;
        for (std::size_t j = 1; j <= m; ++j) {
            const auto match = DictationRules::compare(*expected[i - 1].part, *typed[j - 1].part);
            matches[i * (m + 1) + j] = match;
            const int pairCost = match == DictationRules::Match::Exact ? kExactCost
                                 : match == DictationRules::Match::Minor
                                     ? kMinorCost
                                     : wrongCost(*expected[i - 1].part, *typed[j - 1].part);
            // Equal costs: a gap before a pair, so that the walk back from the end leaves
            // the pairs as early in the line as they can be ("one two three" for "6": the
            // first word wrong, the others missing).
            int best = previous[j] + kGapCost;
            Step step = Up;
            if (current[j - 1] + kGapCost < best) {
                best = current[j - 1] + kGapCost;
                step = Left;
            }
            if (previous[j - 1] + pairCost < best) {
                best = previous[j - 1] + pairCost;
                step = Diagonal;
            }
            current[j] = best;
            steps[i * (m + 1) + j] = step;
        }
        std::swap(previous, current);
    }
    std::vector<AlignedPair> pairs;
    std::size_t i = n;
    std::size_t j = m;
    while (i > 0 || j > 0) {
        const Step step = steps[i * (m + 1) + j];
        if (step == Diagonal) {
            pairs.push_back({qsizetype(i - 1), qsizetype(j - 1), matches[i * (m + 1) + j]});
            --i;
            --j;
        } else if (step == Up) {
            pairs.push_back({qsizetype(i - 1), -1, DictationRules::Match::Different});
            --i;
        } else {
            pairs.push_back({-1, qsizetype(j - 1), DictationRules::Match::Different});
            --j;
        }
    }
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

} // namespace

qsizetype DictationCheck::count(WordMark mark) const
{
    return std::count_if(words.cbegin(), words.cend(),
                         [mark](const CheckedWord &word) { return word.mark == mark; });
}

QString DictationCheck::summary() const
{
    if (words.isEmpty())
        return tr("This line has no words to check");
    QString text = tr("%1 of %2 words right").arg(count(WordMark::Right)).arg(words.size());
    if (const qsizetype minor = count(WordMark::Minor))
        text += tr(", %1 with a wrong accent").arg(minor);
    if (!extras.isEmpty())
        text += tr(", %1 extra").arg(extras.size());
    return text;
}

DictationCheck DictationChecker::check(QStringView line, QStringView answer) const
{
    const QList<DictationWord> lineWords = m_rules.words(line);
    const QList<DictationWord> answerWords = m_rules.words(answer);
    const std::vector<FlatPart> expected = flatten(lineWords);
    const std::vector<FlatPart> typed = flatten(answerWords);
    const qsizetype alignedCount = std::min<qsizetype>(
        qsizetype(typed.size()), qsizetype(expected.size()) + kMaxExtraAlignedParts);
    std::vector<AlignedPair> pairs = align(expected, typed, alignedCount);
    for (qsizetype j = alignedCount; j < qsizetype(typed.size()); ++j)
        pairs.push_back({-1, j, DictationRules::Match::Different});

    // Per line word: whether each of its parts met an exact, minor, different or no answer part,
    // and the answer words it met. Per answer word: whether it was partly extra, partly aligned.
    struct WordTally
    {
        bool allExact = true;
        bool allMatched = true; // exact or minor
        bool anyTyped = false;
        qsizetype typedFirst = -1; // answer words met
        qsizetype typedLast = -1;
    };
    std::vector<WordTally> tallies(lineWords.size());
    std::vector<bool> typedAligned(answerWords.size()), typedExtra(answerWords.size());
    std::vector<qsizetype> typedBefore(answerWords.size(), lineWords.size());
    qsizetype nextLineWord = 0; // of the pairs seen so far
    for (const AlignedPair &pair : pairs) {
        if (pair.expected >= 0) {
            const qsizetype w = expected[pair.expected].word;
            nextLineWord = w + 1; // an extra part after this one stands after its word
            WordTally &tally = tallies[w];
            tally.allExact = tally.allExact && pair.match == DictationRules::Match::Exact;
            tally.allMatched = tally.allMatched && pair.match != DictationRules::Match::Different;
            if (pair.typed >= 0) {
                const qsizetype t = typed[pair.typed].word;
                tally.anyTyped = true;
                tally.typedFirst = tally.typedFirst < 0 ? t : std::min(tally.typedFirst, t);
                tally.typedLast = std::max(tally.typedLast, t);
                typedAligned[t] = true;
            }
        } else {
            const qsizetype t = typed[pair.typed].word;
            if (!typedExtra[t])
                typedBefore[t] = nextLineWord;
            typedExtra[t] = true;
        }
    }

    const auto typedText = [&](qsizetype first, qsizetype last) {
        const qsizetype start = answerWords[first].start;
        const qsizetype end = answerWords[last].start + answerWords[last].length;
        return answer.sliced(start, end - start).toString();
    };

    DictationCheck result;
    result.words.reserve(lineWords.size());
    for (qsizetype w = 0; w < lineWords.size(); ++w) {
        const WordTally &tally = tallies[w];
        CheckedWord word{lineWords[w].start, lineWords[w].length, WordMark::Missing, {}};
        bool partlyExtra = false;
        for (qsizetype t = tally.typedFirst; t >= 0 && t <= tally.typedLast; ++t)
            partlyExtra = partlyExtra || typedExtra[t];
        if (!tally.anyTyped)
            word.mark = WordMark::Missing;
        else if (tally.allExact && !partlyExtra)
            word.mark = WordMark::Right;
        else if (tally.allMatched && !partlyExtra)
            word.mark = WordMark::Minor;
        else
            word.mark = WordMark::Wrong;
        if (word.mark == WordMark::Minor || word.mark == WordMark::Wrong)
            word.typed = typedText(tally.typedFirst, tally.typedLast);
        result.words.append(std::move(word));
    }
    for (qsizetype t = 0; t < answerWords.size(); ++t)
        if (typedExtra[t] && !typedAligned[t])
            result.extras.append(
                {answerWords[t].start, answerWords[t].length, typedText(t, t), typedBefore[t]});
    return result;
}
