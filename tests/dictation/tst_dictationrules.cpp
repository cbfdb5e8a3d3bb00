// SPDX-License-Identifier: GPL-3.0-or-later
// The fair comparison and the word-by-word check: a table of answers that must count as right
// in six languages, a table of real mistakes that must not, where each word of the line lies,
// the summary, and Chinese variant folding when OpenCC's configuration is missing or broken.

#include "dictationcheck.h"
#include "hanvariantfolder.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// A check as one letter per line word: R right, M minor, W wrong, _ missing.
QString marks(const DictationCheck &check)
{
    // The letters follow the order of check.words, so position n in the string is word n of the
    // line. Extra words of the answer have no letter here, which is why the tests compare
    // check.extras on its own. Any mark other than the three named falls through to an underscore.
    QString letters;
    for (const CheckedWord &word : check.words)
        letters += word.mark == WordMark::Right   ? u'R'
                   : word.mark == WordMark::Minor ? u'M'
                   : word.mark == WordMark::Wrong ? u'W'
                                                  : u'_';
    return letters;
}

using Pairs = std::initializer_list<std::pair<const char *, const char *>>;

// Call it from a _data function once the line and answer columns exist, as it streams exactly
// those two values in that order. The tag holds the answer as well as the line, since some lines
// come twice with different answers: "A thousand miles" is paired with both 1000 and 1,000. The
// texts are arguments of the format and not the format itself, so the percent sign in "100% sure"
// does no harm.
void addPairs(const char *language, Pairs pairs)
{
    for (const auto &[line, answer] : pairs)
        QTest::addRow("%s: %s | %s", language, line, answer)
            << QString::fromUtf8(line) << QString::fromUtf8(answer);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and calls a slot's _data partner
// first to fill its table. The tests share one folder and one checker, except the last, which
// builds its own pair on a configuration that cannot be loaded.
class TestDictationRules : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void equivalentAnswers_data();
    void equivalentAnswers();
    void realMistakes_data();
    void realMistakes();
    void wordsKeepTheirPlaceInTheLine_data();
    void wordsKeepTheirPlaceInTheLine();
    void wrongAndExtraWordsKeepWhatWasTyped();
    void summary_data();
    void summary();
    void longAnswerIsBoundedByTheLine();
    void unusableOpenCcConfigurationComparesAsWritten_data();
    void unusableOpenCcConfigurationComparesAsWritten();

private:
    // The checker is given this member's address, so the folder has to be declared first: members
    // are built from top to bottom and destroyed in reverse, and the pointer thus stays valid for
    // the checker's whole life.
    HanVariantFolder m_hanFolder;
    DictationChecker m_checker{&m_hanFolder};
};

void TestDictationRules::initTestCase()
{
    // Qt Test skips the test functions when initTestCase fails, so an OpenCC that does not load is
    // reported once with its own reason. Otherwise the Chinese rows that mix the two scripts would
    // fail one after another and look like faults in the comparison.
    QVERIFY2(m_hanFolder.isLoaded(), qPrintable(m_hanFolder.error()));
}

void TestDictationRules::equivalentAnswers_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answer");

    // One line word may be answered by two typed ones and the other way round: "We're going home
    // tonight" has four words, the answer five, and the result must still be RRRR with no extras.
    // A contraction can have more than one reading, as "It's" accepts both "it is" and "it has",
    // and "'d" both "would" and "had". Numbers match as words, digits, grouped digits and
    // ordinals.
    addPairs("en",
             {
                 {"Hello, world!", "hello world"},
                 {"We're going home tonight", "we are going home tonight"},
                 {"Don't let me down", "do not let me down"},
                 {"I can't stop now", "I cannot stop now"},
                 {"I can't stop now", "i can not stop now"},
                 {"You won't see me", "you will not see me"},
                 {"It's a long way", "it is a long way"},
                 {"It's been a while", "it has been a while"},
                 {"I'd rather stay", "I would rather stay"},
                 {"We'd never known", "we had never known"},
                 {"They'll be here soon", "they will be here soon"},
                 {"I've got three coins", "I have got 3 coins"},
                 {"I'm twenty-one today", "Im 21 today"},
                 {"She's 7 years old", "she is seven years old"},
                 {"That's the 1st day", "that is the first day"},
                 {"Let's go, 2 by 2", "let us go two by two"},
                 {"The 22nd of May", "the twenty-second of may"},
                 {"One hundred and five", "105"},
                 {"A thousand miles", "1000 miles"},
                 {"A thousand miles", "1,000 miles"},
                 {"In two thousand", "in 2000"},
                 {"Nine thousand nine hundred ninety-nine", "9999"},
                 {"zero to 100", "0 to one hundred"},
                 {"Call me at 3", "call me at three"},
                 {"Forty-two roads", "42 roads"},
                 {"Forty two roads", "forty-two roads"},
                 {"The 3rd floor", "the third floor"},
                 {"Her one hundredth birthday", "her 100th birthday"},
                 {"Her hundredth birthday", "her 100th birthday"},
                 {"Twenty-first century", "21st century"},
                 {"Don\u2019t you cry", "don't you cry"},
                 {"DON'T YOU CRY", "don't you cry"},
                 {"\u201cStay,\u201d she said.", "stay she said"},
                 {"Rock-and-roll", "rock and roll"},
                 {"well-known", "well known"},
                 {"John's car is red", "johns car is red"},
                 {"It's 5 o'clock", "it's five oclock"},
                 {"We've got 98 reasons", "we have got ninety-eight reasons"},
                 {"You're my 2nd home", "you are my second home"},
                 {"They're here", "theyre here"},
                 {"Isn't it strange?", "is not it strange"},
                 {"Ain't nobody here", "aint nobody here"},
                 {"Y'all come back", "you all come back"},
                 {"Shouldn't have gone", "should not have gone"},
                 {"Who's there?", "who is there"},
                 {"What's the time", "what is the time"},
                 {"Where's my key", "where is my key"},
                 {"How's it going", "how is it going"},
                 {"There's 1 more", "there is one more"},
                 {"Here's to you", "here is to you"},
                 {"I'll be there at 8", "I will be there at eight"},
                 {"It'll rain", "it will rain"},
                 {"We'll see", "we will see"},
                 {"Hello\u2026   world", "hello world"},
                 {"(Oh) yeah \u2014 yeah!", "oh yeah yeah"},
                 {"\uff28\uff45\uff4c\uff4c\uff4f \uff57\uff4f\uff52\uff4c\uff44", "hello world"},
                 {"Caf\u00e9", "CAF\u00c9"},
                 {"Twelve o'clock", "12 oclock"},
                 {"Seventy-seven stars", "77 stars"},
                 {"the first 2 weeks", "the 1st two weeks"},
                 {"Could've been", "could have been"},
                 {"She'd go", "she would go"},
                 {"you & me", "you me"},
                 {"100% sure", "100 sure"},
                 {"#1 fan", "one fan"},
                 {"Ooh, ooh-ooh", "ooh ooh ooh"},
                 {"I do not know", "I don't know"},
                 {"do not", "dont"},
                 {"Don\u00b4t go", "don't go"},
                 {"\ufb01ne \ufb02ower", "fine flower"},
                 {"Three hundred", "300"},
                 {"A hundred times", "100 times"},
                 {"Twenty thousand and one", "20,001"},
                 {"Eleven, twelve", "11 12"},
             });
    // Sharp s equals ss in either direction, its capital form U+1E9E included, and a letter
    // followed by the combining diaeresis U+0308 equals the single composed letter. The umlauts
    // themselves are typed in each of these answers, because leaving one out is a minor mistake
    // and would put an M in the result.
    addPairs("de", {
                       {"Ich hei\u00dfe Anna", "ich heisse anna"},
                       {"Die Stra\u00dfe ist lang", "die strasse ist lang"},
                       {"STRASSE", "Stra\u00dfe"},
                       {"Gr\u00fc\u00df Gott!", "gr\u00fcss gott"},
                       {"\u00dcber den Wolken", "\u00fcber den wolken"},
                       {"Sch\u00f6n, dich zu sehen", "sch\u00f6n dich zu sehen"},
                       {"Wie geht's dir?", "wie gehts dir"},
                       {"Das M\u00e4dchen l\u00e4uft", "das m\u00e4dchen l\u00e4uft"},
                       {"Fu\u00dfball am Sonntag", "FUSSBALL AM SONNTAG"},
                       {"Ich wei\u00df es nicht", "ich weiss es nicht"},
                       {"Gro\u00df und klein", "gross und klein"},
                       {"M\u00fcde bin ich heute", "m\u00fcde bin ich heute"},
                       {"\u201eKomm her\u201c, sagt sie.", "komm her sagt sie"},
                       {"Er sagt: \u00bbNein!\u00ab", "er sagt nein"},
                       {"Tsch\u00fc\u00df und bis bald", "tsch\u00fcss und bis bald"},
                       {"\u00d6l und \u00c4pfel", "\u00f6l und \u00e4pfel"},
                       {"Das M\u00e4dchen", "das ma\u0308dchen"},
                       {"Ein s\u00fc\u00dfes Lied", "ein s\u00fcsses lied"},
                       {"Ma\u00df halten", "mass halten"},
                       {"Wir fahren nach K\u00f6ln", "wir fahren nach ko\u0308ln"},
                       {"Es gibt 3 Wege", "es gibt 3 wege"},
                       {"H\u00f6r mal zu", "h\u00f6r mal zu"},
                       {"Die Br\u00fccke", "die br\u00fccke"},
                       {"K\u00fchl und gr\u00fcn", "k\u00fchl und gr\u00fcn"},
                       {"Wei\u00df wie Schnee", "weiss wie schnee"},
                       {"Ich hab\u2019s gesehen", "ich hab's gesehen"},
                       {"Gem\u00fcse-Suppe", "gem\u00fcse suppe"},
                       {"S\u00fc\u00df-sauer", "s\u00fcss sauer"},
                       {"Gr\u00f6\u00dfer als du", "gr\u00f6sser als du"},
                       {"Fr\u00f6hliche Gr\u00fc\u00dfe", "fr\u00f6hliche gr\u00fcsse"},
                       {"\u00c4RGER", "\u00e4rger"},
                       {"dass du kommst", "da\u00df du kommst"},
                       {"H\u00e4user am Fluss", "h\u00e4user am flu\u00df"},
                       {"Zw\u00f6lf Boxk\u00e4mpfer", "zw\u00f6lf boxk\u00e4mpfer"},
                       {"Heute, morgen, \u00fcbermorgen", "heute morgen \u00fcbermorgen"},
                       {"Ich komme um 8 Uhr", "ich komme um 8 uhr"},
                       {"GRO\u1e9eE FREUDE", "grosse freude"},
                   });
    // The accents, the cedilla and the oe ligature are kept in the answers, as a row without them
    // belongs in realMistakes_data. What may differ here is case, punctuation, a curly or straight
    // apostrophe, a hyphen or a space, and a composed or a combining accent.
    addPairs("fr", {
                       {"O\u00f9 est la gare ?", "o\u00f9 est la gare"},
                       {"C'est la vie", "c\u2019est la vie"},
                       {"L'\u00e9t\u00e9 dernier", "l'\u00e9t\u00e9 dernier"},
                       {"Je t'aime", "JE T'AIME"},
                       {"\u00c7a va tr\u00e8s bien", "\u00e7a va tr\u00e8s bien"},
                       {"No\u00ebl \u00e0 Paris", "no\u00ebl \u00e0 paris"},
                       {"Le c\u0153ur en f\u00eate", "le c\u0153ur en f\u00eate"},
                       {"Qu'est-ce que c'est ?", "qu'est ce que c'est"},
                       {"\u00c0 bient\u00f4t !", "\u00e0 bient\u00f4t"},
                       {"D\u00e9j\u00e0 vu", "d\u00e9j\u00e0 vu"},
                       {"Il \u00e9tait une fois", "il \u00e9tait une fois"},
                       {"Gar\u00e7on, un caf\u00e9", "gar\u00e7on un caf\u00e9"},
                       {"J'ai besoin de toi", "j\u2019ai besoin de toi"},
                       {"La for\u00eat est l\u00e0", "la for\u00eat est l\u00e0"},
                       {"\u00c9l\u00e8ve-toi", "\u00e9l\u00e8ve toi"},
                       {"\u00ab Bonjour \u00bb, dit-il.", "bonjour dit il"},
                       {"Aujourd'hui", "aujourd\u2019hui"},
                       {"H\u00f4tel de ville", "h\u00f4tel de ville"},
                       {"Na\u00efve et ma\u00efs", "na\u00efve et ma\u00efs"},
                       {"Il y a 3 ans", "il y a 3 ans"},
                       {"Tu es o\u00f9 ?", "tu es o\u00f9"},
                       {"\u00c9coute-moi bien", "\u00e9coute moi bien"},
                       {"Le ciel bleu\u2026", "le ciel bleu"},
                       {"P\u00eache et cr\u00e8me", "p\u00eache et cr\u00e8me"},
                       {"Ils sont all\u00e9s", "ils sont alle\u0301s"},
                       {"\u00c7A", "\u00e7a"},
                       {"\u00catre libre", "\u00eatre libre"},
                       {"S\u2019il te pla\u00eet", "s'il te pla\u00eet"},
                       {"Ao\u00fbt", "ao\u00fbt"},
                       {"O\u00f9 vas-tu ?", "o\u00f9 vas tu"},
                       {"L\u00e0-bas", "l\u00e0 bas"},
                       {"\u0152uvre", "\u0153uvre"},
                       {"Tr\u00e8s, tr\u00e8s loin", "tr\u00e8s tr\u00e8s loin"},
                       {"Voil\u00e0 !", "voil\u00e0"},
                       {"Une id\u00e9e g\u00e9niale", "une id\u00e9e g\u00e9niale"},
                       {"\u00d4te-toi de l\u00e0", "\u00f4te toi de l\u00e0"},
                   });
    // The opening question and exclamation marks count as punctuation, so an answer may leave them
    // out. The last two rows type the accent and the tilde as combining characters after the plain
    // letter, which must equal the composed letter and not count as a minor mistake.
    addPairs("es",
             {
                 {"\u00bfD\u00f3nde est\u00e1s?", "d\u00f3nde est\u00e1s"},
                 {"\u00a1Qu\u00e9 bonito!", "qu\u00e9 bonito"},
                 {"El ni\u00f1o y la ni\u00f1a", "el ni\u00f1o y la ni\u00f1a"},
                 {"Ma\u00f1ana ser\u00e1 otro d\u00eda", "ma\u00f1ana ser\u00e1 otro d\u00eda"},
                 {"Coraz\u00f3n", "CORAZ\u00d3N"},
                 {"Canci\u00f3n de amor", "canci\u00f3n de amor"},
                 {"T\u00fa y yo", "t\u00fa y yo"},
                 {"\u00c9l est\u00e1 aqu\u00ed", "\u00e9l est\u00e1 aqu\u00ed"},
                 {"Ping\u00fcino", "ping\u00fcino"},
                 {"\u00bfPor qu\u00e9 no?", "por qu\u00e9 no"},
                 {"A\u00f1o nuevo", "a\u00f1o nuevo"},
                 {"La m\u00fasica, la m\u00fasica", "la m\u00fasica la m\u00fasica"},
                 {"Est\u00e1 bien.", "est\u00e1 bien"},
                 {"S\u00ed, se\u00f1or", "s\u00ed se\u00f1or"},
                 {"Cami\u00f3n rojo", "cami\u00f3n rojo"},
                 {"Despu\u00e9s de ti", "despu\u00e9s de ti"},
                 {"Mi pa\u00eds", "mi pa\u00eds"},
                 {"Tengo 2 perros", "tengo 2 perros"},
                 {"V\u00e1monos ya", "v\u00e1monos ya"},
                 {"Ojal\u00e1", "ojal\u00e1"},
                 {"L\u00e1grimas", "l\u00e1grimas"},
                 {"Jam\u00e1s, jam\u00e1s", "jam\u00e1s jam\u00e1s"},
                 {"Peque\u00f1o coraz\u00f3n", "peque\u00f1o coraz\u00f3n"},
                 {"\u00bfC\u00f3mo te llamas?", "c\u00f3mo te llamas"},
                 {"Bailar\u00e9 contigo", "bailar\u00e9 contigo"},
                 {"Esp\u00e9rame", "esp\u00e9rame"},
                 {"\u00c1mame", "\u00e1mame"},
                 {"Aqu\u00ed, all\u00e1", "aqu\u00ed all\u00e1"},
                 {"\u00d1and\u00fa", "\u00f1and\u00fa"},
                 {"Verg\u00fcenza", "verg\u00fcenza"},
                 {"La canci\u00f3n", "la cancio\u0301n"},
                 {"El a\u00f1o", "el an\u0303o"},
             });
    // Either side may be the traditional one, so both the line and the answer have to be folded.
    // Spaces between the characters carry no meaning, and full-width letters and digits equal the
    // plain ones. The 乾淨 row needs 乾 to become 干, while realMistakes_data has a name in which the
    // same character must stay: the folding depends on the phrase, not on the single character.
    addPairs("zh", {
                       {"我愛你", "我爱你"},
                       {"我愛你", "我 爱 你"},
                       {"我们在一起", "我們在一起"},
                       {"你好，世界！", "你好世界"},
                       {"今天天氣很好", "今天天气很好"},
                       {"謝謝你的幫助", "谢谢你的帮助"},
                       {"這是我的書", "这是我的书"},
                       {"時間過得真快", "时间过得真快"},
                       {"說話", "说话"},
                       {"頭髮很長", "头发很长"},
                       {"後來的事", "后来的事"},
                       {"電腦和電話", "电脑和电话"},
                       {"「你在哪裡？」", "你在哪里"},
                       {"學習中文", "学习中文"},
                       {"聽見風聲", "听见风声"},
                       {"開門", "开门"},
                       {"愛情，永遠。", "爱情 永远"},
                       {"發現", "发现"},
                       {"我們的歌", "我们的歌"},
                       {"飛機", "飞机"},
                       {"溫暖", "温暖"},
                       {"讓我想一想", "让我想一想"},
                       {"國家", "国家"},
                       {"東西", "东西"},
                       {"他們來了", "他们来了"},
                       {"雲和雨", "云和雨"},
                       {"ＯＫ，我們走吧", "ok 我们走吧"},
                       {"長江", "长江"},
                       {"夢裡", "梦里"},
                       {"乾淨", "干净"},
                       {"一起 唱歌", "一起唱歌"},
                       {"喜歡", "喜欢"},
                       {"Hello 世界", "hello世界"},
                       {"我有３個朋友", "我有3个朋友"},
                   });
    // Half-width katakana equals the full-width form, also where the voicing mark is a character
    // of its own: ｶﾞ is two characters and ガ one. A single sign can also stand for several
    // characters, as ㌔ does for キロ. Hiragana and katakana are not folded into each other;
    // realMistakes_data has a row for that.
    addPairs("ja", {
                       {"こんにちは、世界！", "こんにちは世界"},
                       {"ありがとう", "あ り が と う"},
                       {"カタカナ", "ｶﾀｶﾅ"},
                       {"ガラス", "ｶﾞﾗｽ"},
                       {"東京タワー", "東京ﾀﾜｰ"},
                       {"私は学生です。", "私は 学生です"},
                       {"「さようなら」", "さようなら"},
                       {"日本語を勉強します", "日本語を 勉強 します"},
                       {"ＪＲで行く", "jrで行く"},
                       {"ｺｰﾋｰを飲む", "コーヒーを飲む"},
                       {"時々", "時 々"},
                       {"空は青い", "空 は 青 い"},
                       {"きみの声が聞こえる", "きみの声が聞こえる！"},
                       {"夢を見た", "夢を、見た"},
                       {"パン", "ﾊﾟﾝ"},
                       {"ピアノ", "ﾋﾟｱﾉ"},
                       {"がんばれ", "か\u3099んばれ"},
                       {"桜の花", "桜 の 花"},
                       {"明日また会おう", "明日 また 会おう"},
                       {"ラーメン", "ﾗｰﾒﾝ"},
                       {"一緒に歌おう", "一緒に、歌おう。"},
                       {"星がきれい", "星が\u3000きれい"},
                       {"ドア", "ﾄﾞｱ"},
                       {"ぼくは行く", "ぼくは行く…"},
                       {"愛してる", "愛 してる"},
                       {"海へ行こう", "海へ 行こう！"},
                       {"テレビ", "ﾃﾚﾋﾞ"},
                       {"５㌔", "5キロ"},
                       {"ｳﾞｧｲｵﾘﾝ", "ヴァイオリン"},
                       {"①番", "1番"},
                       {"ゆっくり", "ゆ っ く り"},
                       {"ＣＤを聴く", "cdを聴く"},
                   });
}

// No false "wrong": every word right (not minor), nothing extra.
void TestDictationRules::equivalentAnswers()
{
    QFETCH(QString, line);
    QFETCH(QString, answer);
    const DictationCheck check = m_checker.check(line, answer);
    // An empty check would pass both comparisons below, since a string of no letters equals a
    // string of no R's and there would be no extras. This line keeps a row from passing because no
    // words were found in it.
    QVERIFY(!check.words.isEmpty());
    QCOMPARE(marks(check), QString(check.words.size(), u'R'));
    QCOMPARE(check.extras.size(), 0);
}

void TestDictationRules::realMistakes_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("marks");
    QTest::addColumn<int>("extraCount");

    // The values must be streamed in the order the columns were added. The marks are plain ASCII,
    // so Latin-1 is enough for them, while the line and the answer hold UTF-8. A row that leaves
    // out the last argument asks for no extra words at all.
    const auto row = [](const char *tag, const char *line, const char *answer, const char *marks,
                        int extras = 0) {
        QTest::newRow(tag) << QString::fromUtf8(line) << QString::fromUtf8(answer)
                           << QString::fromLatin1(marks) << extras;
    };
    // Dropped words.
    row("en dropped word", "I love you so much", "I love so much", "RR_RR");
    // The answer is aligned with the line, not compared position by position. "give" and "up" are
    // typed first and second but belong to the second and third words, giving _RR; a comparison by
    // position would find nothing right.
    row("en dropped first word", "Never give up", "give up", "_RR");
    row("en dropped last word", "Never give up", "never give", "RR_");
    // An empty answer still yields an entry for each word of the line, here two missing ones, and
    // not an empty result.
    row("en nothing typed", "Hello there", "", "__");
    row("zh dropped character", "我们走吧", "我走吧", "R_RR");
    // Each kana is a word of its own, and so is the long vowel mark: コーヒー has four, of which the
    // second is not typed, hence R_RR.
    row("ja dropped long vowel", "コーヒー", "コヒー", "R_RR");
    // Wrong endings.
    row("en wrong ending", "She walked home", "she walks home", "RWR");
    row("en plural", "The stars", "the star", "RW");
    row("de wrong ending", "Ich gehe nach Hause", "ich geht nach hause", "RWRR");
    row("es wrong ending", "Nosotros cantamos", "nosotros cantan", "RW");
    row("fr wrong ending", "Nous chantons", "nous chante", "RW");
    // An ordinal and a cardinal are different words even when the number is the same, so 3 for 3rd
    // is wrong, while "third" for "3rd" is right in equivalentAnswers_data.
    row("en ordinal for cardinal", "The 3rd time", "the 3 time", "RWR");
    // A spelled-out number is a single word, so "twenty" for "Twenty-one" is one wrong word and
    // not a right one followed by a missing one.
    row("en number off", "Twenty-one days", "twenty days", "WR");
    row("en digits swapped", "21 days", "12 days", "WR");
    row("en teen for unit", "Three", "thirteen", "W");
    // The article stands for one only as part of a larger number: "A thousand" equals 1000, but "A
    // day" does not equal "1 day".
    row("en article is no number", "A day", "1 day", "WR");
    // Number words in a row that do not form one number stay separate. The line has three words,
    // the 6 is set against the first as wrong, and the other two are missing.
    row("en counting is no sum", "One two three", "6", "W__");
    // Homophones.
    row("en their there", "Their house is near", "there house is near", "WRRR");
    row("en knew new", "I knew it", "I new it", "RWR");
    row("en to two", "I want to go", "I want two go", "RRWR");
    row("en to 2", "I want to go", "I want 2 go", "RRWR");
    row("en for four", "This is for you", "this is four you", "RRWR");
    // A contraction may be typed without its apostrophe, as "theyre" for "They're", but not where
    // the result is another English word. That is the case here and in the three rows below: were,
    // its, well and ill have to be wrong.
    row("en were we're", "We're here", "were here", "WR");
    row("en its it's", "It's late", "its late", "WR");
    row("en well we'll", "We'll go", "well go", "WR");
    row("en ill I'll", "I'll try", "ill try", "WR");
    row("de das dass", "Ich wei\u00df, dass du l\u00fcgst", "ich weiss das du l\u00fcgst", "RRWRR");
    row("fr ses ces", "Il a vu ses amis", "il a vu ces amis", "RRRWR");
    row("fr est et", "Elle est belle", "elle et belle", "RWR");
    row("es vaca baca", "La vaca come", "la baca come", "RWR");
    row("es hola ola", "Hola", "ola", "W");
    row("zh ta", "他在哪里", "她在哪里", "WRRR");
    row("zh de", "跑得很快", "跑的很快", "RWRR");
    row("zh zai", "再见", "在见", "WR");
    row("zh shi", "是", "事", "W");
    // Both sides are folded before they are compared: the line becomes 后来, so the second character
    // matches the typed 来 and only the homophone 候 is wrong.
    row("zh traditional homophone", "後來", "候来", "WR");
    // In this name 乾 has no simplified form, so the typed 干 is a mistake. A folding that replaced
    // 乾 everywhere would mark it right, and one that never did so would break the 乾淨 row of
    // equivalentAnswers_data.
    row("zh phrase keeps its character", "乾隆皇帝", "干隆皇帝", "WRRR");
    row("ja ame", "雨が降る", "飴が降る", "WRRR");
    row("ja hashi", "橋", "箸", "W");
    // Unicode can split ぎ into き and a combining mark just as it splits é into e and an accent.
    // Code that drops combining marks to find minor mistakes must leave this one in place, or the
    // W would turn into an M.
    row("ja voicing mark is no accent", "かぎ", "かき", "RW");
    row("ja hiragana for katakana", "アリガトウ", "ありがとう", "WWWWW");
    row("ja small kana", "きって", "きつて", "RWR");
    // Swapped characters.
    row("en swapped letters", "Letters from home", "letters form home", "RWR");
    row("en typo", "Beautiful day", "beatiful day", "WR");
    // Whichever character is matched, only one can be right here. The expected alignment keeps 爱
    // in the middle and sets the outer two against each other, which leaves nothing missing and
    // nothing extra.
    row("zh swapped characters", "我爱你", "你爱我", "WRW");
    row("de swapped letters", "Die Stra\u00dfe", "die strase", "RW");
    // Unlike the swapped characters above, two words can be right here if one is given up. "I" and
    // "you" match, the typed "love" before them is extra, and the line's own "love" is missing.
    // Pairing the words by position would give WWR, with only one right.
    row("en swapped words", "I love you", "love I you", "R_R", 1);
    // Missing and wrong accents are minor mistakes.
    row("fr missing accent", "O\u00f9 est la gare", "ou est la gare", "MRRR");
    row("fr wrong accent", "Tr\u00e8s bien", "tr\u00e9s bien", "MR");
    row("fr missing cedilla", "Ça va", "ca va", "MR");
    // The two typed letters are set against the one ligature, and the word as a whole is a single
    // minor mistake. The same holds for ae in place of the umlaut below, whereas a plain e there
    // is a different vowel and wrong.
    row("fr oe for ligature", "Mon c\u0153ur", "mon coeur", "RM");
    row("de missing umlaut", "Das M\u00e4dchen", "das madchen", "RM");
    row("de umlaut as e", "Das M\u00e4dchen", "das maedchen", "RM");
    row("de wrong vowel", "Das M\u00e4dchen", "das medchen", "RW");
    row("es missing tilde", "El a\u00f1o", "el ano", "RM");
    row("es missing accents", "\u00bfD\u00f3nde est\u00e1s?", "donde estas", "MM");
    // It works in both directions: an accent that the line does not have is as minor as one that
    // was left out.
    row("en extra accent", "Cafe", "caf\u00e9", "M");
    // Extra words.
    row("en extra word", "Stay with me", "stay here with me", "RRR", 1);
    row("en extra at the end", "Stay", "stay now", "R", 1);
    // The typed contraction stays one word when it is set against a single word of the line. It is
    // wrong as a whole, rather than a right "do" followed by an extra "not", so no extras are
    // expected.
    row("en contraction for one word", "I do care", "I don't care", "RWR");
    row("zh extra character", "我爱你", "我很爱你", "RRR", 1);
}

// No false "right": the mistake shows on the word it is in, as the kind of mark it is.
void TestDictationRules::realMistakes()
{
    QFETCH(QString, line);
    QFETCH(QString, answer);
    QFETCH(QString, marks);
    QFETCH(int, extraCount);
    const DictationCheck check = m_checker.check(line, answer);
    // The column fetched above is a local variable named marks and hides the helper function, so
    // the call needs the leading colons.
    QCOMPARE(::marks(check), marks);
    QCOMPARE(check.extras.size(), extraCount);
}

void TestDictationRules::wordsKeepTheirPlaceInTheLine_data()
{
    QTest::addColumn<QString>("line");
    // Each word's start and length in the line, in UTF-16 units.
    QTest::addColumn<QList<int>>("places");

    // The list is flat, two numbers a word. The opening quotation mark takes index 0, so "Hello"
    // starts at 1 and has 5 units; the comma, the closing mark and the space fill 6 to 8, and
    // "she" follows at 9.
    QTest::newRow("punctuation around")
        << u"\u201cHello,\u201d she said."_s << QList<int>{1, 5, 9, 3, 13, 4};
    QTest::newRow("contraction is one word") << u"We\u2019re here"_s << QList<int>{0, 5, 6, 4};
    QTest::newRow("number words are one word")
        << u"a twenty-one gun"_s << QList<int>{0, 1, 2, 10, 13, 3};
    // The article belongs to the number here, so the word covers all ten units. In the row above
    // it stands before "twenty-one", is no part of that number, and keeps a place of its own.
    QTest::newRow("a thousand is one word") << u"a thousand"_s << QList<int>{0, 10};
    QTest::newRow("full-width letters")
        << u"\uff2f\uff2b\uff0c\u6211\u5011"_s << QList<int>{0, 2, 3, 1, 4, 1};
    // Places refer to the line as written, not to its folded form. The first two units fold to the
    // one character ガ, yet the word has length 2 and the next one starts at 2. The combining
    // accent in the row below counts in the same way.
    QTest::newRow("half-width kana with voicing mark")
        << u"\uff76\uff9e\uff97\uff7d"_s << QList<int>{0, 2, 2, 1, 3, 1};
    QTest::newRow("combining accent") << u"cafe\u0301 noir"_s << QList<int>{0, 5, 6, 4};
    // The character U+20000 takes a surrogate pair, so it is one word of length 2, and the
    // character after it starts at 3 rather than 2.
    QTest::newRow("Han beyond the first plane")
        << u"a\U00020000\u6211"_s << QList<int>{0, 1, 1, 2, 3, 1};
    // A comma or a point between digits is part of the number: "1,000" has 5 units and "3.5" has
    // 3. The comma after "miles" is followed by a space and belongs to no word.
    QTest::newRow("thousands group")
        << u"1,000 miles, 3.5 km"_s << QList<int>{0, 5, 6, 5, 13, 3, 17, 2};
    QTest::newRow("no words") << u" \u266a\u2026 !"_s << QList<int>{};
}

// The window marks each word in the line's own text and looks its word stamp up by it.
void TestDictationRules::wordsKeepTheirPlaceInTheLine()
{
    QFETCH(QString, line);
    QFETCH(QList<int>, places);
    // With an empty answer every word is missing, but each is still listed with its start and
    // length, so the places can be tested without any influence from what was typed.
    const DictationCheck check = m_checker.check(line, QString());
    QList<int> found;
    for (const CheckedWord &word : check.words)
        found << int(word.start) << int(word.length);
    QCOMPARE(found, places);
}

void TestDictationRules::wrongAndExtraWordsKeepWhatWasTyped()
{
    // The capital of "Were" stays in the typed text, while the apostrophe ending "walkin'" is cut
    // off as punctuation. "big" starts at 22, counted in the answer with its comma and double
    // space, and comes before "sea", which is word 4 of the line counted from 0.
    const DictationCheck check =
        m_checker.check(u"We're walking to the sea"_s, u"Were walkin' to,  the big sea!"_s);
    QCOMPARE(marks(check), u"WWRRR"_s);
    QCOMPARE(check.words[0].typed, u"Were"_s);
    QCOMPARE(check.words[1].typed, u"walkin"_s);
    QCOMPARE(check.extras.size(), 1);
    QCOMPARE(check.extras[0].text, u"big"_s);
    QCOMPARE(check.extras[0].start, 22);
    QCOMPARE(check.extras[0].length, 3);
    QCOMPARE(check.extras[0].beforeWord, 4);

    // A minor word carries its typed text too, not only a wrong one. The line's first word is
    // written with a combining grave accent, and the hyphen parts the other two words.
    const DictationCheck minor = m_checker.check(u"Ou\u0300 es-tu"_s, u"ou es tu"_s);
    QCOMPARE(marks(minor), u"MRR"_s);
    QCOMPARE(minor.words[0].typed, u"ou"_s);

    const DictationCheck contraction = m_checker.check(u"I do care"_s, u"I don\u2019t care"_s);
    // The typed text is the answer's own, so the curly apostrophe is kept as it was and not
    // replaced by the straight one.
    QCOMPARE(contraction.words[1].typed, u"don\u2019t"_s);
    QCOMPARE(contraction.extras.size(), 0);

    const DictationCheck atEnd = m_checker.check(u"one"_s, u"one more time"_s);
    QCOMPARE(atEnd.extras.size(), 2);
    // Extras after the last word have beforeWord equal to the number of words, here 1 for a line
    // of one word. That is one past the last valid index, so check it before using it to look up
    // check.words.
    QCOMPARE(atEnd.extras[0].beforeWord, 1);
    QCOMPARE(atEnd.extras[1].text, u"time"_s);
}

void TestDictationRules::summary_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("summary");

    QTest::newRow("all right") << u"I love you so"_s << u"i love you so"_s
                               << u"4 of 4 words right"_s;
    // A missing word only lowers the first number; the summary has no separate part for it.
    QTest::newRow("one missing") << u"I love you so much"_s << u"I love so much"_s
                                 << u"4 of 5 words right"_s;
    // The minor word is left out of the count of right words and named after it, so the four words
    // of the line give 3 right and 1 with a wrong accent.
    QTest::newRow("minor is not right") << u"O\u00f9 est la gare"_s << u"ou est la gare"_s
                                        << u"3 of 4 words right, 1 with a wrong accent"_s;
    QTest::newRow("extras") << u"Stay"_s << u"stay here now"_s << u"1 of 1 words right, 2 extra"_s;
    QTest::newRow("nothing typed") << u"我爱你"_s << QString() << u"0 of 3 words right"_s;
    // A line without words gets a sentence of its own instead of "0 of 0", even though two words
    // were typed.
    QTest::newRow("no words") << u"\u266a \u266a"_s << u"la la"_s
                              << u"This line has no words to check"_s;
}

void TestDictationRules::summary()
{
    QFETCH(QString, line);
    QFETCH(QString, answer);
    QFETCH(QString, summary);
    QCOMPARE(m_checker.check(line, answer).summary(), summary);
}

// A pasted wall of text checks in bounded time: past the line's parts and 256 more, every answer
// word is extra without being aligned.
void TestDictationRules::longAnswerIsBoundedByTheLine()
{
    // The text is 11 units followed by 20000 times 3, which makes 60011. The last "la" must
    // therefore start at 60009, the size less 2.
    QString answer = u"hello world"_s;
    for (int i = 0; i < 20000; ++i)
        answer += u" la"_s;
    const DictationCheck check = m_checker.check(u"Hello world"_s, answer);
    QCOMPARE(marks(check), u"RR"_s);
    // None of the surplus words may be dropped: each is reported, and the last still has its exact
    // place in the answer, although it lies far beyond the part that is aligned.
    QCOMPARE(check.extras.size(), 20000);
    QCOMPARE(check.extras.back().start, answer.size() - 2);
}

void TestDictationRules::unusableOpenCcConfigurationComparesAsWritten_data()
{
    QTest::addColumn<QString>("configName");
    QTest::addColumn<QByteArray>("configText"); // written when not empty
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing") << u"t2s.json"_s << QByteArray() << u"no such file"_s;
    // The reason is just the file's name here and in the row below, so these rows ask for no
    // particular wording, only that the message names the configuration.
    QTest::newRow("not JSON") << u"t2s.json"_s << QByteArray("{ this is not json") << u"t2s.json"_s;
    // This one is valid JSON, made of two literals that the compiler joins, and it fails only
    // because it names a dictionary file that does not exist. Loading has to report that as well,
    // not just text that cannot be parsed.
    QTest::newRow("dictionary missing")
        << u"broken.json"_s
        << QByteArray(R"({"name":"x","segmentation":{"type":"mmseg","dict":{"type":"ocd2",)"
                      R"("file":"NoSuchDictionary.ocd2"}},"conversion_chain":[]})")
        << u"broken.json"_s;
}

// Without OpenCC the check still works: scripts compare as written, and the folder says why.
void TestDictationRules::unusableOpenCcConfigurationComparesAsWritten()
{
    QFETCH(QString, configName);
    QFETCH(QByteArray, configText);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(configName);
    // The row with no text leaves the file unwritten. The temporary directory is new for each row,
    // so the path is then sure not to exist.
    if (!configText.isEmpty()) {
        // The file object has to end with this block: closing it writes out what is still
        // buffered, and the folder below reads the file by its path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(configText), configText.size());
    }
    const HanVariantFolder folder(QFile::encodeName(path));
    QVERIFY(!folder.isLoaded());
    QVERIFY2(folder.error().contains(path), qPrintable(folder.error()));
    QVERIFY2(folder.error().contains(reason), qPrintable(folder.error()));
    // A folder that is not loaded hands the text back unchanged, which lets the checker use it
    // without asking whether it is loaded.
    QCOMPARE(folder.toSimplified(u"我們"_s), u"我們"_s);

    const DictationChecker checker(&folder);
    // Only the middle character differs between the two scripts. It is wrong now that nothing
    // folds it, while the same pair is right in equivalentAnswers_data. The line below shows that
    // text in one script still matches and that spaces are still ignored.
    QCOMPARE(marks(checker.check(u"我愛你"_s, u"我爱你"_s)), u"RWR"_s);
    QCOMPARE(marks(checker.check(u"我愛你"_s, u"我 愛 你"_s)), u"RRR"_s);
}

// The guiless main creates a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestDictationRules)
#include "tst_dictationrules.moc"
