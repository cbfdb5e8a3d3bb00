// SPDX-License-Identifier: GPL-3.0-or-later
// A word's stretch of the song from the word stamps of enhanced lyrics, read from the line's
// text as the lyrics reader shows it.

#include "lyricsreader.h"
#include "wordstretch.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Checks two steps in turn: shownLyricsWords() strips the stamps from a line's text and lists each
// with its position in what is left, and the free function wordStretch() turns that list, a word's
// position and the line's stretch into the word's start and end. Qt Test fills a table from each
// _data slot, then runs the slot of the same name once per row. The last test has no table and
// holds the stripped text against what readLyrics() gives for the same line.
class TestWordStretch : public QObject
{
    Q_OBJECT

private slots:
    void stampsStandWhereTheyStoodInTheShownWords_data();
    void stampsStandWhereTheyStoodInTheShownWords();
    void wordStretch_data();
    void wordStretch();
    void shownWordsMatchTheReader();
};

void TestWordStretch::stampsStandWhereTheyStoodInTheShownWords_data()
{
    QTest::addColumn<QString>("words"); // a line's text after its line stamp
    // The rows write qint64(0) because the table checks each value's type against its column, and
    // a plain 0 is an int.
    QTest::addColumn<qint64>("fileOffsetMs");
    QTest::addColumn<QString>("shown");
    // Offsets count quarter milliseconds: 10.00 s is 10000 ms, so 40000.
    QTest::addColumn<QList<int>>("stamps"); // position, offset, ...

    QTest::newRow("a stamp before every word and at the end")
        << u"<00:10.00>I <00:10.50>love <00:11.25>you<00:12.00>"_s << qint64(0) << u"I love you"_s
        << QList<int>{0, 40000, 2, 42000, 7, 45000, 10, 48000};
    // The second stamp stands between two spaces that show as one, and its position is that of the
    // word after it: 4, the "t" of "two".
    QTest::newRow("stamps between spaces") << u" <00:01.00> one <00:02.00> two "_s << qint64(0)
                                           << u"one two"_s << QList<int>{0, 4000, 4, 8000};
    // The fraction is read by its digits: .5 is 500 ms, so 1.5 s gives 6000.
    QTest::newRow("stamps inside a word")
        << u"<00:01.000>lo<00:01.5>ve"_s << qint64(0) << u"love"_s << QList<int>{0, 4000, 2, 6000};
    // The file offset is taken off the stamp: (10000 - 500) * 4 = 38000.
    QTest::newRow("file offset") << u"<00:10.00>la <00:11.00>la"_s << qint64(500) << u"la la"_s
                                 << QList<int>{0, 38000, 3, 42000};
    // A "<" that opens no stamp stays in the text and counts in positions: "<3 you " is 7
    // characters.
    QTest::newRow("not a stamp") << u"<3 you <00:01.00>too"_s << qint64(0) << u"<3 you too"_s
                                 << QList<int>{7, 4000};
    QTest::newRow("no stamps") << u" plain words "_s << qint64(0) << u"plain words"_s
                               << QList<int>{};
}

void TestWordStretch::stampsStandWhereTheyStoodInTheShownWords()
{
    QFETCH(QString, words);
    QFETCH(qint64, fileOffsetMs);
    QFETCH(QString, shown);
    QFETCH(QList<int>, stamps);
    QList<WordStamp> found;
    QCOMPARE(shownLyricsWords(words, fileOffsetMs, &found), shown);
    // Flattened into the table's pairs, so that one comparison covers the number of stamps, their
    // order and their values.
    QList<int> flat;
    for (const WordStamp &stamp : found)
        flat << int(stamp.position) << stamp.offset;
    QCOMPARE(flat, stamps);
}

void TestWordStretch::wordStretch_data()
{
    QTest::addColumn<QString>("words");
    QTest::addColumn<int>("wordStart");
    QTest::addColumn<int>("wordLength");
    QTest::addColumn<int>("lineStart");
    QTest::addColumn<int>("lineEnd");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");

    const QString stamped = u"<00:10.00>I <00:10.50>love <00:11.25>you<00:12.00>"_s;
    QTest::newRow("first word") << stamped << 0 << 1 << 40000 << 50000 << 40000 << 42000;
    QTest::newRow("middle word") << stamped << 2 << 4 << 40000 << 50000 << 42000 << 45000;
    QTest::newRow("last word, stamp at its end")
        << stamped << 7 << 3 << 40000 << 50000 << 45000 << 48000;
    // With no stamp at or after the word's end, the line's end closes the stretch.
    QTest::newRow("last word, no stamp at its end")
        << u"<00:10.00>I <00:10.50>love"_s << 2 << 4 << 40000 << 50000 << 42000 << 50000;
    // With no stamp at or before the word's start, the line's start opens it.
    QTest::newRow("no stamp before the word")
        << u"I <00:10.50>love"_s << 0 << 1 << 40000 << 50000 << 40000 << 42000;
    QTest::newRow("two words read as one") << stamped << 0 << 6 << 40000 << 50000 << 40000 << 45000;
    QTest::newRow("stamps inside the word are passed over")
        << u"<00:10.00>lo<00:10.50>ve <00:11.00>me"_s << 0 << 4 << 40000 << 50000 << 40000 << 44000;
    QTest::newRow("word without stamps of its own")
        << u"<00:10.00>I love <00:11.00>you"_s << 2 << 4 << 40000 << 50000 << 40000 << 44000;
    QTest::newRow("no stamps: the line")
        << u"I love you"_s << 2 << 4 << 40000 << 50000 << 40000 << 50000;
    // The stamps run from 40000 to 48000, outside this line's 200000 to 210000, so they say
    // nothing about this playing.
    QTest::newRow("line played again later: the line")
        << stamped << 2 << 4 << 200000 << 210000 << 200000 << 210000;
    // Taken as they stand, the stamps would start "love" at 42000 and end it at 40000.
    QTest::newRow("stamps backward: the line") << u"<00:11.00>I <00:10.50>love <00:10.00>you"_s << 2
                                               << 4 << 40000 << 50000 << 40000 << 50000;
}

void TestWordStretch::wordStretch()
{
    QFETCH(QString, words);
    QFETCH(int, wordStart);
    QFETCH(int, wordLength);
    QFETCH(int, lineStart);
    QFETCH(int, lineEnd);
    QFETCH(int, start);
    QFETCH(int, end);
    QList<WordStamp> stamps;
    shownLyricsWords(words, 0, &stamps);
    // The :: is needed: inside the class the plain name finds the test slot, which takes no
    // arguments.
    const OffsetStretch stretch =
        ::wordStretch(stamps, wordStart, wordLength, {lineStart, lineEnd});
    QCOMPARE(stretch.start, start);
    QCOMPARE(stretch.end, end);
}

// The positions are in the text the lyrics pane shows, so a word found there finds its stamps.
void TestWordStretch::shownWordsMatchTheReader()
{
    const QByteArray file = "[00:10.00]<00:10.00> Hello <00:10.50>  there, <00:11.00>friend\n";
    const Lyrics lyrics = readLyrics(file);
    // QCOMPARE leaves the test on a mismatch, so lines[0] is not reached unless there is a line.
    QCOMPARE(lyrics.lines.size(), 1);
    QList<WordStamp> stamps;
    QCOMPARE(
        shownLyricsWords(u"<00:10.00> Hello <00:10.50>  there, <00:11.00>friend"_s, 0, &stamps),
        lyrics.lines[0].words);
    QCOMPARE(lyrics.lines[0].words, u"Hello there, friend"_s);
    QCOMPARE(stamps.size(), 3);
    // "Hello " is 6 characters and "Hello there, " 13, with the doubled space counted once.
    QCOMPARE(stamps[1].position, 6);
    QCOMPARE(stamps[2].position, 13);
}

QTEST_GUILESS_MAIN(TestWordStretch)
#include "tst_wordstretch.moc"
