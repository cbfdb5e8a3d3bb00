// SPDX-License-Identifier: GPL-3.0-or-later
// Checking a typed answer against a 100-word lyrics line, as Enter does on the UI thread: both
// texts cut into words by the comparison's rules and aligned word by word (goal p95 <= 5 ms).
// Three lines: English with contractions, numbers and accents; traditional Chinese typed in
// simplified (OpenCC runs on every Han run); and a mixed line. Each answer has a mistake every
// few words, so the alignment does real work.
#include "benchsupport.h"
#include "dictationcheck.h"
#include "hanvariantfolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr int kRuns = 500;

// 100 words from a cycle of words, and the answer with every seventh word misspelt and every
// eleventh left out.
void makeLine(const QStringList &lineWords, const QStringList &typedWords, const char *joint,
              QString *line, QString *answer)
{
    QStringList lineOut, answerOut;
    for (int i = 0; i < 100; ++i) {
        lineOut << lineWords[i % lineWords.size()];
        if (i % 11 == 10)
            continue;
        answerOut << (i % 7 == 6 ? u"xyz"_s : typedWords[i % typedWords.size()]);
    }
    *line = lineOut.join(QString::fromUtf8(joint));
    *answer = answerOut.join(u' ');
}

void measure(const DictationChecker &checker, const char *name, const QString &line,
             const QString &answer)
{
    std::vector<double> ms;
    ms.reserve(kRuns);
    qsizetype right = 0;
    qsizetype words = 0;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer timer;
        timer.start();
        const DictationCheck check = checker.check(line, answer);
        ms.push_back(timer.nsecsElapsed() / 1e6);
        right = check.count(WordMark::Right);
        words = check.words.size();
    }
    const Percentiles p = percentiles(ms);
    std::printf("%-32s %3lld of %3lld words right: p50 %.3f ms, p95 %.3f ms, max %.3f ms "
                "(goal p95 <= 5 ms)\n",
                name, static_cast<long long>(right), static_cast<long long>(words), p.p50, p.p95,
                p.max);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QElapsedTimer loading;
    loading.start();
    const HanVariantFolder folder;
    if (!folder.isLoaded()) {
        std::fprintf(stderr, "%s\n", qPrintable(folder.error()));
        return 1;
    }
    std::printf("OpenCC configuration loaded in %.1f ms\n", loading.nsecsElapsed() / 1e6);
    const DictationChecker checker(&folder);

    QString line, answer;
    makeLine({u"We're"_s, u"twenty-one,"_s, u"don't"_s, u"caf\u00e9"_s, u"Stra\u00dfe"_s,
              u"walking"_s, u"home"_s, u"\u201ctonight\u201d"_s, u"3rd"_s},
             {u"we are"_s, u"21"_s, u"do not"_s, u"cafe"_s, u"strasse"_s, u"walking"_s, u"home"_s,
              u"tonight"_s, u"third"_s},
             " ", &line, &answer);
    measure(checker, "English, 100 words", line, answer);

    makeLine({u"我們"_s, u"愛"_s, u"這個"_s, u"世界"_s, u"，"_s, u"時間"_s, u"過得"_s, u"真快"_s},
             {u"我们"_s, u"爱"_s, u"这个"_s, u"世界"_s, u""_s, u"时间"_s, u"过得"_s, u"真快"_s}, "",
             &line, &answer);
    measure(checker, "Chinese, 100 runs of characters", line, answer);

    makeLine({u"Hello"_s, u"世界"_s, u"ｶﾞﾗｽ"_s, u"o\u00f9"_s, u"est"_s, u"la"_s, u"gare"_s},
             {u"hello"_s, u"世界"_s, u"ガラス"_s, u"ou"_s, u"est"_s, u"la"_s, u"gare"_s}, " ",
             &line, &answer);
    measure(checker, "Mixed scripts, 100 words", line, answer);
    return 0;
}
