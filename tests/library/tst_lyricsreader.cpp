// SPDX-License-Identifier: GPL-3.0-or-later
#include "lyricsreader.h"
#include "lyricstext.h"
#include "privileges.h"

#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Checks each step from a lyrics file to timed lines: reading the bytes, decoding them to text,
// splitting the text into lines, and turning stamps into sorted offsets. Most tests are tables: a
// slot ending in _data fills rows of input and expected result, and Qt Test runs the slot of the
// same name once for each row. Small helpers build input in a given encoding and reduce a parsed
// result to plain lists that compare directly. The tests share only these helpers and the size
// limit; those that need files make their own temporary directory. Times are expected in units of
// 1/4000 s, so one second is 4000.
static constexpr qint64 kSizeLimitBytes = 16 * 1024 * 1024;

// Gives text as bytes of the named encoding, without a byte order mark. Qt itself converts only
// the Unicode encodings, Latin-1 and the system's; the others used here need a Qt built with ICU.
// A missing encoder or a character the encoding lacks ends the whole run, because wrong input
// bytes would make a later comparison meaningless.
static QByteArray encoded(const char *encoding, const QString &text)
{
    QStringEncoder encoder(encoding);
    if (!encoder.isValid())
        qFatal("no %s encoder", encoding);
    // The named type matters: encode() returns a proxy that converts only when it is turned into a
    // byte array, so with auto the error check below would run before any conversion.
    QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        qFatal("%s cannot encode the fixture text", encoding);
    return bytes;
}

// Takes a UTF-8 literal from this source, so that the rows stay readable while the code under test
// gets GBK bytes.
static QByteArray gbk(const char *utf8)
{
    return encoded("GBK", QString::fromUtf8(utf8));
}

// Keeps the order of the lines, so comparing the list checks the sorting as well as the words.
static QStringList wordsOf(const Lyrics &lyrics)
{
    QStringList words;
    for (const LyricLine &line : lyrics.lines)
        words.append(line.words);
    return words;
}

// The offsets come in the same order as wordsOf() gives the words, so entry n of both lists
// belongs to the same line.
static QList<int> offsetsOf(const Lyrics &lyrics)
{
    QList<int> offsets;
    for (const LyricLine &line : lyrics.lines)
        offsets.append(line.offset);
    return offsets;
}

// Builds the expected error for a file without any readable stamp. The rows quote the two
// characters before the first colon, as "47" for [8947:50.912], or the first two of the line where
// there is no colon or too little before it: "He" for "Hello world", "a:" for "a:b]c".
static QString notAFloat(const char *text)
{
    return QStringLiteral("'%1' is not a valid floating point value").arg(QString::fromUtf8(text));
}

// True only when the file opened and took every byte. Without the text flag, CR LF and zero bytes
// go in unchanged, and the file is closed on return, so the caller can read it at once.
static bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

static QString cannotOpen(const QString &path, const QString &reason)
{
    // Both values go into one arg() call, which fills the places in a single pass; a path that
    // itself contains "%2" would be garbled by two chained calls.
    return QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason);
}

// Reads path in a child without root's file access override; the child's error, or "read" when
// it read the file. *ran is false when no such child could be run.
static QString readWithoutFileAccessOverride(const QString &path, bool *ran)
{
    // The variables inside the callback stay with the child, so its outcome comes back only as the
    // text it writes to fd.
    const QByteArray output = runWithoutFileAccessOverride(
        [&](int fd) {
            QByteArray bytes;
            QString error;
            const QByteArray report = readLyricsFile(QFile::encodeName(path), &bytes, &error)
                                          ? QByteArray("read")
                                          : error.toUtf8();
            // write() may take fewer bytes than it is given, so the rest is offered again. An
            // error ends the loop early, and the shortened report then fails the caller's
            // comparison.
            for (qsizetype written = 0; written < report.size();) {
                const ssize_t count =
                    ::write(fd, report.constData() + written, size_t(report.size() - written));
                if (count <= 0)
                    break;
                written += count;
            }
        },
        ran);
    return QString::fromUtf8(output);
}

// Qt Test finds the tests through the private slots and runs them in the order declared. A table
// is tied to its test by name alone, so renaming a slot means renaming its _data partner too.
class TstLyricsReader : public QObject
{
    Q_OBJECT
private slots:
    void readLines_data();
    void readLines();
    void splitLines_data();
    void splitLines();
    void decodeText_data();
    void decodeText();
    void lyricsTooLongToShow_data();
    void lyricsTooLongToShow();
    void readFile();
    void readFileErrors_data();
    void readFileErrors();
    void readFileAtSizeLimit();
    void readUnreadableFile();
    void wordStampsKept_data();
    void wordStampsKept();
};

// Each row streams its values in the order of the columns, and readLines() must fetch them with
// exactly the types declared here; a mismatch shows up only at run time.
void TstLyricsReader::readLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QList<int>>("offsets");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("failedWords"); // a null string: none shown
    QTest::addColumn<int>("skipped");

    // A null string means that no failed words are expected, while QString("") means that they are
    // expected and empty. The two must not be swapped: the test tells them apart with isNull().
    const QString none;
    const QString noError;

    // One minute and 2.5 seconds are 62.5 s, and 62.5 * 4000 = 250000.
    QTest::newRow("canonical") << QByteArray("[01:02.50]Hello") << QStringList{"Hello"}
                               << QList<int>{250000} << noError << none << 0;
    // A stamp with nothing after it still makes a line, with empty words; it is neither dropped
    // nor counted as skipped.
    QTest::newRow("stamp without words")
        << QByteArray("[00:00.00]") << QStringList{""} << QList<int>{0} << noError << none << 0;
    QTest::newRow("empty file") << QByteArray() << QStringList{} << QList<int>{} << noError << none
                                << 0;
    QTest::newRow("words trimmed, inner spaces kept")
        << QByteArray("[00:01.00]   two  spaces \t") << QStringList{"two  spaces"}
        << QList<int>{4000} << noError << none << 0;

    // Stamp forms of real files, each at its exact value ((m*60+s)*1000+ms)*4.
    QTest::newRow("m:ss") << QByteArray("[1:02]a") << QStringList{"a"} << QList<int>{248000}
                          << noError << none << 0;
    QTest::newRow("mm:ss") << QByteArray("[01:02]a") << QStringList{"a"} << QList<int>{248000}
                           << noError << none << 0;
    // 123 minutes and 4 seconds are 7384 s, so minutes may have three digits and go beyond an
    // hour.
    QTest::newRow("mmm:ss.xx") << QByteArray("[123:04.56]a") << QStringList{"a"}
                               << QList<int>{(7384 * 1000 + 560) * 4} << noError << none << 0;
    // The digit is scaled by its place: ".5" is 500 ms, giving 1500 * 4 = 6000. Read as a plain
    // count of milliseconds it would give 4020.
    QTest::newRow("one fraction digit is tenths")
        << QByteArray("[00:01.5]a") << QStringList{"a"} << QList<int>{6000} << noError << none << 0;
    QTest::newRow("two fraction digits") << QByteArray("[00:01.25]a") << QStringList{"a"}
                                         << QList<int>{5000} << noError << none << 0;
    // The second text line is the earlier one, 7 ms * 4 = 28, so it comes first in the result.
    QTest::newRow("three fraction digits")
        << QByteArray("[00:01.250]a\n[00:00.007]b") << QStringList{"b", "a"} << QList<int>{28, 5000}
        << noError << none << 0;
    // The third field is a fraction here, not seconds after minutes: 00:01:50 is 1.5 s.
    QTest::newRow("colon before hundredths") << QByteArray("[00:01:50]a") << QStringList{"a"}
                                             << QList<int>{6000} << noError << none << 0;
    QTest::newRow("one second digit")
        << QByteArray("[00:1.50]a") << QStringList{"a"} << QList<int>{6000} << noError << none << 0;
    QTest::newRow("spaces inside the brackets") << QByteArray("[ 00:01.00 ]a") << QStringList{"a"}
                                                << QList<int>{4000} << noError << none << 0;
    // Hundredths that binary floating point cannot hold exactly (0.57 * 4000 < 2280).
    QTest::newRow("no floating point drift")
        << QByteArray("[00:00.57]a\n[02:03.29]b\n[10:00.01]c") << QStringList{"a", "b", "c"}
        << QList<int>{2280, 493160, 2400040} << noError << none << 0;
    // 8947:50.911 is 536,870,911 ms, and times 4 that is 2,147,483,644, which still fits a 32-bit
    // int. One millisecond more gives 2,147,483,648 and overflows, which is why rows further down
    // expect 8947:50.912 to be refused.
    QTest::newRow("largest offset") << QByteArray("[8947:50.911]end") << QStringList{"end"}
                                    << QList<int>{2147483644} << noError << none << 0;

    // A text line gives one lyric line for each of its stamps, and these are sorted among the
    // rest: two text lines become three lyric lines, with the verse between both choruses.
    QTest::newRow("several stamps, sorted among the others")
        << QByteArray("[00:10.00][00:40.00]Chorus\n[00:20.00]Verse")
        << QStringList{"Chorus", "Verse", "Chorus"} << QList<int>{40000, 80000, 160000} << noError
        << none << 0;
    QTest::newRow("several stamps with spaces between")
        << QByteArray("[00:02.00] [00:01.00] Both") << QStringList{"Both", "Both"}
        << QList<int>{4000, 8000} << noError << none << 0;
    // The sort has to be stable. The lines b, c and d all stand at 20000 and must come out as they
    // stood in the file.
    QTest::newRow("out of order, equal times keep file order")
        << QByteArray("[00:05.00]b\n[00:01.00]a\n[00:05.00]c\n[00:03.00]x\n[00:05.00]d")
        << QStringList{"a", "x", "b", "c", "d"} << QList<int>{4000, 12000, 20000, 20000, 20000}
        << noError << none << 0;
    // Brackets are read as stamps only as long as they are stamps; from the first other one on,
    // everything belongs to the words.
    QTest::newRow("a bracket after the stamps is words")
        << QByteArray("[00:01.00][note]a") << QStringList{"[note]a"} << QList<int>{4000} << noError
        << none << 0;

    QTest::newRow("word stamps removed")
        << QByteArray("[00:01.00]<00:01.00>Hel<00:01.50>lo") << QStringList{"Hello"}
        << QList<int>{4000} << noError << none << 0;
    // Taking out a stamp with a space on either side would leave two spaces, so they become one,
    // and the ends are trimmed. Double spaces without a stamp between them stay, as an earlier row
    // expects.
    QTest::newRow("word stamps between words leave one space")
        << QByteArray("[00:01.00]<00:01.00> One <00:02.00> two <00:03.00>three <00:04.00>")
        << QStringList{"One two three"} << QList<int>{4000} << noError << none << 0;
    QTest::newRow("angle brackets that are not stamps stay")
        << QByteArray("[00:01.00]a <b> c <1:x>") << QStringList{"a <b> c <1:x>"} << QList<int>{4000}
        << noError << none << 0;

    // Tag names match in any case and with spaces around them. A tag gives no line and does not
    // count as skipped.
    QTest::newRow("tags are not lines")
        << QByteArray("[ti:Title]\n[ar:Artist]\n[al:Album]\n[au:Author]\n[by:Maker]\n[re:Tool]\n"
                      "[ve:1.0]\n[length:03:20]\n[id:abc]\n[x:anything]\n[Ti:Mixed]\n[ AR : "
                      "spaced ]\n[00:01.00]a")
        << QStringList{"a"} << QList<int>{4000} << noError << none << 0;
    // The tag's milliseconds are subtracted: 1000 - 500 = 500 ms, which is 2000.
    QTest::newRow("positive offset makes lines sooner")
        << QByteArray("[offset:500]\n[00:01.00]a") << QStringList{"a"} << QList<int>{2000}
        << noError << none << 0;
    // Subtracting -250 adds a quarter of a second: 1250 * 4 = 5000. The tag stands last, so lines
    // already read must be shifted as well.
    QTest::newRow("negative offset, tag after the lines, any case")
        << QByteArray("[00:01.00]a\n[00:02.00]b\n[OFFSET: -250 ]") << QStringList{"a", "b"}
        << QList<int>{5000, 9000} << noError << none << 0;
    // With 1500 ms taken off, a and b would fall at -500 and -1000 ms, and both become 0. They
    // then tie and keep the file's order; sorting by the stamps as written would put b first.
    QTest::newRow("offset below zero is zero, order kept")
        << QByteArray("[offset:+1500]\n[00:01.00]a\n[00:00.50]b\n[00:03.00]c")
        << QStringList{"a", "b", "c"} << QList<int>{0, 0, 6000} << noError << none << 0;
    QTest::newRow("offset that is not a number has no effect")
        << QByteArray("[offset:soon]\n[00:01.00]a") << QStringList{"a"} << QList<int>{4000}
        << noError << none << 0;
    QTest::newRow("blank and whitespace-only lines skipped")
        << QByteArray("\n   \n\t\n[00:01.00]a\n \t \n\n[00:02.00]b\n\n") << QStringList{"a", "b"}
        << QList<int>{4000, 8000} << noError << none << 0;

    // The 200 ms offset, CR LF breaks, word stamps and a repeated chorus act together. For
    // example, 12.20 s becomes 12.00 s or 48000, and the chorus at 1:20 becomes 79.8 s or 319200.
    QTest::newRow("real-looking file")
        << QByteArray("[ti:Morning Song]\r\n[ar:Someone]\r\n[al:First Album]\r\n[by:lrc maker]\r\n"
                      "[offset:+200]\r\n\r\n[00:12.20]First line of the song\r\n"
                      "[00:15.70]<00:15.70>Second <00:16.20>line\r\n\r\n"
                      "[00:20.00][01:20.00]Chorus goes here\r\n[00:25.00]After the chorus\r\n")
        << QStringList{"First line of the song", "Second line", "Chorus goes here",
                       "After the chorus", "Chorus goes here"}
        << QList<int>{48000, 62000, 79200, 99200, 319200} << noError << none << 0;
    // readLyrics() takes raw bytes, so this row also covers finding the encoding on the way to the
    // lines.
    QTest::newRow("GBK lyrics")
        << gbk("[ti:静夜思]\r\n[ar:李白]\r\n\r\n[00:01.00]床前明月光\r\n[00:04.50]疑是地上霜\r\n"
               "[00:08.00]举头望明月\r\n[00:11.50]低头思故乡\r\n")
        << QStringList{"床前明月光", "疑是地上霜", "举头望明月", "低头思故乡"}
        << QList<int>{4000, 18000, 32000, 46000} << noError << none << 0;

    // A line without a readable stamp is skipped and counted; every stamped line loads.
    QTest::newRow("plain text between lines")
        << QByteArray("[00:02.00]b\n[00:01.00]a\nHello world\n[00:03.00]c")
        << QStringList{"a", "b", "c"} << QList<int>{4000, 8000, 12000} << noError << none << 1;
    QTest::newRow("untimed title line on top")
        << QByteArray("My Song - Someone\r\n[00:01.00]a\r\n[00:02.00]b\r\n")
        << QStringList{"a", "b"} << QList<int>{4000, 8000} << noError << none << 1;
    // Anything of the form [name:value] passes as a tag, even with words after the bracket, so
    // none of these lines adds to the count.
    QTest::newRow("tag names of any characters")
        << QByteArray("[t_time:(01:21)]\n[id3:x]rest\n[1x:yy]words here\n[x-y z:1]\n[歌手:某人]\n"
                      "[00:01.00]a")
        << QStringList{"a"} << QList<int>{4000} << noError << none << 0;
    // These have the shape of a stamp but a value out of range: too late for the offset, too many
    // fraction digits, negative, or 100 seconds. They count as skipped instead of passing as tags,
    // b to i making eight.
    QTest::newRow("stamps that cannot be read, each skipped")
        << QByteArray("[00:01.00]a\n[99999:59.99]b\n[00:00.999999999]c\n[8948:00.00]d\n"
                      "[00:-03.00]e\n[-1:00.00]f\n[8947:50.912]g\n[00:100.00]h\n"
                      "[99999999999999999999:00.00]i\n[00:02.00]z")
        << QStringList{"a", "z"} << QList<int>{4000, 8000} << noError << none << 8;
    // A tag needs a name, a colon and a closing bracket. Each of the first five lines lacks one of
    // these or, for [00.01.00], the colon of a stamp, so five are skipped.
    QTest::newRow("brackets that are neither stamp nor tag")
        << QByteArray("[ti]\n[:x]\n[00:02.00 b\n[ti:Title\n[00.01.00]x\n[00:03.00]c")
        << QStringList{"c"} << QList<int>{12000} << noError << none << 5;
    // Reading goes on after a bad line: the tag behind it still takes 1000 ms off the only line
    // and brings it to 0.
    QTest::newRow("offset after a skipped line is read")
        << QByteArray("[00:01.00]a\njunk\n[offset:1000]") << QStringList{"a"} << QList<int>{0}
        << noError << none << 1;

    // With no readable stamp in the whole file, the old error stays, naming the first skipped
    // line, whose words the pane shows.
    QTest::newRow("no line with a time")
        << QByteArray("[ti:Title]\nHello world\n\nSecond line") << QStringList{} << QList<int>{}
        << notAFloat("He") << QString("Hello world") << 2;
    // The first line passes as a tag, so the error is about the second, the first one that was
    // skipped. Its words are what follows the closing bracket.
    QTest::newRow("unreadable stamp alone")
        << QByteArray("[1x:yy]\n[00:-03.00]words here") << QStringList{} << QList<int>{}
        << notAFloat("00") << QString("words here") << 1;
    // Nothing follows the bracket, so the failed words are present but empty, unlike the null
    // string of the rows without an error.
    QTest::newRow("bracket without colon") << QByteArray("[ti]") << QStringList{} << QList<int>{}
                                           << notAFloat("[t") << QString("") << 1;
    QTest::newRow("one character line")
        << QByteArray("x") << QStringList{} << QList<int>{} << notAFloat("x") << QString("x") << 1;
    QTest::newRow("one character before the colon")
        << QByteArray("a:b]c") << QStringList{} << QList<int>{} << notAFloat("a:") << QString("c")
        << 1;
    // Without a closing bracket there is no place where words could begin, so the whole line is
    // given as the failed words.
    QTest::newRow("unclosed tag") << QByteArray("[ti:Title\n\n") << QStringList{} << QList<int>{}
                                  << notAFloat("ti") << QString("[ti:Title") << 1;
    QTest::newRow("time too large for the offset")
        << QByteArray("[8947:50.912]too late") << QStringList{} << QList<int>{} << notAFloat("47")
        << QString("too late") << 1;
    QTest::newRow("huge minutes") << QByteArray("[99999999999999999999:00.00]x") << QStringList{}
                                  << QList<int>{} << notAFloat("99") << QString("x") << 1;
    QTest::newRow("four fraction digits") << QByteArray("[00:01.0000]x") << QStringList{}
                                          << QList<int>{} << notAFloat("00") << QString("x") << 1;
    QTest::newRow("negative time") << QByteArray("[-1:00.00]x") << QStringList{} << QList<int>{}
                                   << notAFloat("-1") << QString("x") << 1;
    // An error needs at least one skipped line. A file of tags and blank lines has none, so it
    // loads as empty lyrics.
    QTest::newRow("only tags and blank lines is no error")
        << QByteArray("[ti:Title]\n\n[ar:Someone]\n") << QStringList{} << QList<int>{} << noError
        << none << 0;
}

void TstLyricsReader::readLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, words);
    QFETCH(QList<int>, offsets);
    QFETCH(QString, error);
    QFETCH(QString, failedWords);
    QFETCH(int, skipped);

    const Lyrics lyrics = readLyrics(bytes);
    QCOMPARE(wordsOf(lyrics), words);
    QCOMPARE(offsetsOf(lyrics), offsets);
    QCOMPARE(lyrics.error, error);
    // Presence is compared first, so that missing failed words and empty ones count as different;
    // only then is the value read.
    QCOMPARE(lyrics.failedWords.has_value(), !failedWords.isNull());
    if (lyrics.failedWords)
        QCOMPARE(*lyrics.failedWords, failedWords);
    QCOMPARE(lyrics.skippedLineCount, skipped);
}

void TstLyricsReader::lyricsTooLongToShow_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("lines"); // -1: refused

    // Lines of one short stamp each: 6 bytes a line.
    const auto stampLines = [](int count) {
        QByteArray text;
        // Seven bytes a line: the six of the stamp and the line break.
        text.reserve(count * 7);
        for (int i = 0; i < count; ++i)
            text += "[0:00]\n";
        return text;
    };
    // The lines have no words, so only the limit on lines is at work: exactly 100,000 load and one
    // more is refused.
    QTest::newRow("100,000 lines") << stampLines(100000) << 100000;
    QTest::newRow("100,001 lines") << stampLines(100001) << -1;
    // Several stamps share one line's words: 100,001 lines from 400 text lines.
    QByteArray shared;
    for (int i = 0; i < 400; ++i)
        shared += QByteArray("[0:00]").repeated(250) + "x\n";
    // 400 * 250 stamps reach the limit exactly, and this line goes one over it. What counts is the
    // lyric lines made, not the lines of the file.
    shared += "[0:00]x\n";
    QTest::newRow("100,001 lines, 250 stamps a line") << shared << -1;
    // 2,000 characters shown 200 times a text line: 16,000,000 characters from a 128 KB file.
    QByteArray repeated;
    // 40 * 200 lyric lines of 2,000 characters each make 16,000,000. A text line has 1,200
    // characters of stamps and 2,000 of words, so it stays below the cut at 4,096 characters,
    // which would otherwise shorten the words and spoil the sum.
    for (int i = 0; i < 40; ++i)
        repeated += QByteArray("[0:00]").repeated(200) + QByteArray(2000, 'w') + '\n';
    QTest::newRow("16,000,000 characters by repetition") << repeated << 8000;
    // A single further character goes over the limit, while 8,001 lines are far from the limit on
    // lines.
    QTest::newRow("16,000,001 characters") << QByteArray(repeated + "[0:00]w\n") << -1;
}

// Lyrics the pane could not show without holding up the window are refused whole, with their
// reason; up to the limits they load.
void TstLyricsReader::lyricsTooLongToShow()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, lines);
    const Lyrics lyrics = readLyrics(bytes);
    if (lines >= 0) {
        QCOMPARE(lyrics.lines.size(), lines);
        QCOMPARE(lyrics.error, QString());
        return;
    }
    // Nothing is loaded in part, and no failed words are given, because the refusal concerns the
    // lyrics as a whole and not one line.
    QCOMPARE(lyrics.lines.size(), 0);
    QVERIFY(!lyrics.failedWords);
    QCOMPARE(lyrics.error, QString("The lyrics have more than 100,000 lines or 16,000,000 "
                                   "characters: so many could not be shown without holding up "
                                   "the window"));
}

void TstLyricsReader::splitLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");

    // One line above the limit and one exactly at it, so the cut is checked from both sides.
    const QString longLine(5000, u'x');
    const QString fullLine(4096, u'y');
    QTest::newRow("empty") << QString() << QStringList{};
    QTest::newRow("no line break") << QString("a") << QStringList{"a"};
    QTest::newRow("final line break adds no line") << QString("a\nb\n") << QStringList{"a", "b"};
    // The text splits into a, "", b, "" and a last empty piece after the final break. Only that
    // last piece goes; blank lines inside the text stay.
    QTest::newRow("only the final empty line dropped")
        << QString("a\n\nb\n\n") << QStringList{"a", "", "b", ""};
    QTest::newRow("CR LF, lone CR, lone LF")
        << QString("a\r\nb\rc\nd\r\n") << QStringList{"a", "b", "c", "d"};
    // Only CR followed by LF is a single break. In the other order each character breaks on its
    // own and leaves an empty line between.
    QTest::newRow("LF CR is two breaks") << QString("a\n\rb") << QStringList{"a", "", "b"};
    // The first CR stands alone and the second pairs with the LF, so there are two breaks and not
    // three.
    QTest::newRow("CR CR LF") << QString("a\r\r\nb") << QStringList{"a", "", "b"};
    // One break ends one empty line, whereas empty text has no line at all.
    QTest::newRow("single break") << QString("\r\n") << QStringList{""};
    // The 904 characters beyond the limit are dropped, not carried over into a line of their own.
    QTest::newRow("long line cut to 4096")
        << QString(longLine + "\n" + fullLine) << QStringList{longLine.left(4096), fullLine};
    // The character after the 4,095 letters takes two QString units, the 4,096th and 4,097th. A
    // cut at 4,096 would keep half of it, so the line ends one unit sooner.
    QTest::newRow("cut never splits a surrogate pair")
        << QString(QString(4095, u'z') + QString::fromUtf8("\xF0\x9F\x8E\xB5") + "tail")
        << QStringList{QString(4095, u'z')};
}

void TstLyricsReader::splitLines()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QCOMPARE(splitLyricsLines(text), lines);
}

void TstLyricsReader::decodeText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    // Holds characters of one, two, three and four bytes in UTF-8, and one that needs a surrogate
    // pair in UTF-16.
    const QString mixed = QString::fromUtf8("[00:01.00]Café 静夜思 さくら 🎵\n");
    QTest::newRow("ASCII") << QByteArray("[00:01.00]plain\n") << QString("[00:01.00]plain\n");
    QTest::newRow("UTF-8") << mixed.toUtf8() << mixed;
    QTest::newRow("UTF-8 with BOM") << QByteArray("\xEF\xBB\xBF" + mixed.toUtf8()) << mixed;
    // The mark is put in front by hand, since the encoder writes none, and it must not show up in
    // the decoded text.
    QTest::newRow("UTF-16 LE with BOM")
        << QByteArray("\xFF\xFE" + encoded("UTF-16LE", mixed)) << mixed;
    QTest::newRow("UTF-16 BE with BOM")
        << QByteArray("\xFE\xFF" + encoded("UTF-16BE", mixed)) << mixed;
    // The BOM decides even where the bytes would read otherwise.
    QTest::newRow("UTF-8 BOM over GBK-looking bytes")
        << QByteArray("\xEF\xBB\xBF"
                      "a\xC4\xE3")
        << QString::fromUtf8("a\xEF\xBF\xBD\xEF\xBF\xBD");

    // The zero is added as a single char, because a string literal would end at it.
    QTest::newRow("zero byte ends the text")
        << QByteArray(QByteArray("[00:01.00]a\n") + '\0' + "[00:02.00]b\n")
        << QString("[00:01.00]a\n");
    // The bytes after the zero are no valid text. If they reached the detection they could spoil
    // the guess for the good line before them, so the cut has to come first.
    QTest::newRow("zero byte ends GBK text before detection")
        << QByteArray(gbk("[00:01.00]月亮照着我的窗\n") + QByteArray(1, '\0') + "\xFF\xFE\x80")
        << QString::fromUtf8("[00:01.00]月亮照着我的窗\n");
    // In UTF-16 the end is a whole zero unit of two bytes; each ASCII letter already contains one
    // zero byte.
    QTest::newRow("zero code unit ends UTF-16 text")
        << QByteArray("\xFF\xFE" + encoded("UTF-16LE", QString("ab")) + QByteArray(2, '\0') +
                      encoded("UTF-16LE", QString("cd")))
        << QString("ab");
    // Big-endian, the two characters are the bytes 01 00 00 0A. A search for a zero byte, or for
    // two in a row without regard to where units begin, would cut here; only a search by whole
    // units finds no end.
    QTest::newRow("UTF-16 zero byte that is half a character")
        << QByteArray("\xFE\xFF" + encoded("UTF-16BE", QString::fromUtf8("Ā\n")))
        << QString::fromUtf8("Ā\n");

    // Short GBK lyrics: the detector names these TIS-620, KOI8-R, UTF-8, windows-1251,
    // windows-1252, ISO-8859-16 or nothing at all; all must read as Chinese.
    for (const char *lyrics :
         {"[ti:静夜思]\n[ar:李白]\n[00:01.00]床前明月光\n[00:04.00]疑是地上霜\n"
          "[00:07.00]举头望明月\n[00:10.00]低头思故乡\n",
          "[ar:王小明]\n", "[00:01.00]绿油油 小草长得绿油油\n",
          "[ti:小星星]\n[00:12.34]一闪一闪亮晶晶\n", "[00:01.00]妈妈\n", "[00:01.00]★ 爱 ★\n",
          "你好", "[00:01.00]我爱你\n", "[00:01.00]你好\n[00:02.00]再见\n"}) {
        // The line breaks become spaces so that the row's name stays on one line of the test
        // output.
        QTest::addRow("GBK %s", qPrintable(QString::fromUtf8(lyrics).replace(u'\n', u' ')))
            << gbk(lyrics) << QString::fromUtf8(lyrics);
    }
    const QString gb18030Only = QString::fromUtf8("[00:01.00]€ 𠀀 ㄅ\n"); // four-byte forms
    // Goes through encoded() directly: GBK has no code for 𠀀, so gbk() would end the run.
    QTest::newRow("GB18030 beyond GBK") << encoded("GB18030", gb18030Only) << gb18030Only;

    const QString big5 = QString::fromUtf8("[ti:靜夜思]\n[ar:李白]\n[00:01.00]床前明月光\n"
                                           "[00:04.00]疑是地上霜\n[00:07.00]舉頭望明月\n"
                                           "[00:10.00]低頭思故鄉\n");
    // Big5 and GB18030 use overlapping ranges of byte pairs, so the preference for Chinese in GBK
    // must not swallow this text.
    QTest::newRow("Big5") << encoded("Big5", big5) << big5;
    const QString shiftJis = QString::fromUtf8(
        "[00:01.00]さくら さくら\n[00:04.00]やよいの空は\n[00:07.00]見わたす限り\n");
    QTest::newRow("Shift_JIS") << encoded("Shift_JIS", shiftJis) << shiftJis;

    // One-byte Western text must not be taken for Chinese, even where GB18030 reads it cleanly.
    for (const char *text :
         {"[00:01.00]Café déjà vu\n", "[00:01.00]Noël, fiancée\n",
          "[00:01.00]Mädchen für die Straße\n", "[00:01.00]It’s a “song” – yes…\n",
          "[ti:Frère Jacques]\n[00:01.00]Frère Jacques, dormez-vous?\n"}) {
        // The curly quotes, dash and ellipsis exist in windows-1252 but not in ISO-8859-1, so
        // reading these bytes as Latin-1 would turn them into control characters.
        QTest::addRow("windows-1252 %s", qPrintable(QString::fromUtf8(text).replace(u'\n', u' ')))
            << encoded("windows-1252", QString::fromUtf8(text)) << QString::fromUtf8(text);
    }
    const QString russian = QString::fromUtf8("[00:01.00]Калинка, калинка, калинка моя\n");
    QTest::newRow("windows-1251") << encoded("windows-1251", russian) << russian;

    // Long files: the detector judges only a part of the text, which must still hold the
    // characters it is there for; the rest of the text is decoded all the same.
    QString englishFirst;
    // Fills at least 40 * 1024 characters with plain ASCII, which reads the same in Shift_JIS and
    // so says nothing about the encoding. The Japanese lines added after it are the only evidence.
    for (int i = 0; englishFirst.size() < 40 * 1024; ++i)
        englishFirst += QString("[00:%1.00]Sentence %2 of the English part\n")
                            .arg(i % 60, 2, 10, QChar('0'))
                            .arg(i);
    englishFirst += shiftJis;
    QTest::newRow("Shift_JIS after a long English part")
        << encoded("Shift_JIS", englishFirst) << englishFirst;
    QString longBig5;
    while (longBig5.size() < 1024 * 1024)
        longBig5 += big5;
    // This character occurs nowhere else in the text, so the comparison fails if the end is lost
    // or decoded differently.
    longBig5 += QString::fromUtf8("[99:00.00]終\n");
    QTest::newRow("Big5 past the first megabyte") << encoded("Big5", longBig5) << longBig5;
}

void TstLyricsReader::decodeText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(decodeLyricsText(bytes), text);
}

void TstLyricsReader::readFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("song.lrc");
    const QString longWords(5000, u'w');
    // Puts an overlong line, CR LF, GBK text and a zero byte with a line behind it into one file.
    const QByteArray bytes = "[00:01.00]" + longWords.toLatin1() + "\r\n[00:02.00]" + gbk("短歌") +
                             "\n" + QByteArray(1, '\0') + "[00:03.00]hidden\n";
    QVERIFY(writeFile(path, bytes));

    QByteArray read;
    // Starts with some text to show that a successful read clears the error.
    QString error = "stale";
    QVERIFY(readLyricsFile(QFile::encodeName(path), &read, &error));
    // Reading returns the file's bytes as they are, including the zero and what follows; cutting
    // and decoding are left to readLyrics().
    QCOMPARE(read, bytes);
    QVERIFY(error.isEmpty());

    // The line is cut to 4096 characters with its stamp; the text ends at the zero byte.
    const Lyrics lyrics = readLyrics(read);
    // The stamp [00:01.00] takes 10 of the 4,096 characters, which leaves 4,086 for the words.
    QCOMPARE(wordsOf(lyrics), (QStringList{longWords.left(4096 - 10), QString::fromUtf8("短歌")}));
    QCOMPARE(offsetsOf(lyrics), (QList<int>{4000, 8000}));
    QVERIFY(lyrics.error.isEmpty());
    QVERIFY(!lyrics.failedWords);
}

void TstLyricsReader::readFileErrors_data()
{
    // "kind" selects what readFileErrors() sets up at the path, so a new kind also needs a branch
    // there. "missing" has no branch, because nothing has to be created for it.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing") << "missing" << QString("No such file or directory");
    QTest::newRow("missing, name not UTF-8")
        << "latin1 name" << QString("No such file or directory");
    QTest::newRow("missing folder") << "missing folder" << QString("No such file or directory");
    // The reason comes from the system's own text for EISDIR, so the row does not depend on its
    // wording.
    QTest::newRow("directory") << "directory" << QString::fromLocal8Bit(std::strerror(EISDIR));
    // Opening a FIFO must neither wait for a writer nor read it.
    QTest::newRow("FIFO") << "fifo" << QString("Not a regular file");
    QTest::newRow("over 16 MiB")
        << "too large"
        << QString("The file is larger than 16 MiB: lyrics that long could not be shown without "
                   "holding up the window");
}

void TstLyricsReader::readFileErrors()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The path is kept as bytes because a Linux file name need not be valid UTF-8, and one of the
    // cases depends on that.
    QByteArray path = QFile::encodeName(dir.filePath("song.lrc"));
    if (kind == "latin1 name") {
        // The byte is joined on after encoding, since a QString could not carry it through
        // encodeName() unchanged.
        path = QFile::encodeName(dir.path()) + "/caf\xE9.lrc";
    } else if (kind == "missing folder") {
        path = QFile::encodeName(dir.filePath("no/such/song.lrc"));
    } else if (kind == "directory") {
        QVERIFY(QDir(dir.path()).mkdir("song.lrc"));
    } else if (kind == "fifo") {
        // Nobody opens the other end, so a plain blocking open for reading would hang the test
        // here.
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    } else if (kind == "too large") {
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(kSizeLimitBytes + 1)); // sparse: costs no disk
    }

    QByteArray bytes = "untouched";
    QString error;
    QVERIFY(!readLyricsFile(path, &bytes, &error));
    // The path in the message is decoded in the same way as expected here, which also settles how
    // a name that is not UTF-8 appears.
    QCOMPARE(error, cannotOpen(QFile::decodeName(path), reason));
}

void TstLyricsReader::readFileAtSizeLimit()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("big.lrc"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Exactly the limit must still load; together with the "over 16 MiB" row, one byte larger,
    // this fixes the limit from both sides.
    QVERIFY(file.resize(kSizeLimitBytes));
    file.close();

    QByteArray bytes;
    QString error;
    // Shows the reader's own reason if the read fails.
    QVERIFY2(readLyricsFile(QFile::encodeName(file.fileName()), &bytes, &error), qPrintable(error));
    QCOMPARE(bytes.size(), kSizeLimitBytes);
}

void TstLyricsReader::readUnreadableFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString readablePath = dir.filePath("readable.lrc");
    const QString lockedPath = dir.filePath("locked.lrc");
    QVERIFY(writeFile(readablePath, "[00:01.00]a\n"));
    QVERIFY(writeFile(lockedPath, "[00:01.00]a\n"));
    // Takes every permission from the file. The temporary directory can still delete it
    // afterwards, since that depends on the folder's permissions.
    QVERIFY(QFile::setPermissions(lockedPath, QFile::Permissions()));

    // Root reads any file, so both reads run in a child that has dropped that power.
    bool ran = false;
    const QString readableResult = readWithoutFileAccessOverride(readablePath, &ran);
    if (!ran)
        QSKIP("cannot run a child without the file access override here");
    // The child reads a readable file, so a failure below is the permission's doing.
    QCOMPARE(readableResult, QString("read"));

    const QString lockedResult = readWithoutFileAccessOverride(lockedPath, &ran);
    // The first child could be run, so a failure to run this one is an error and no reason to
    // skip.
    QVERIFY(ran);
    QVERIFY2(lockedResult != "read", "a file without read permission was read");
    QCOMPARE(lockedResult, cannotOpen(lockedPath, QStringLiteral("Permission denied")));
}

// Each line keeps its word stamps as positions in its shown words and offsets in 1/4000 s,
// shifted by the [offset:] tag wherever it stands and clamped at the song's start, through
// the sort by time; a line listed at two times has them at both.
void TstLyricsReader::wordStampsKept_data()
{
    // A line without word stamps is an empty string, so the number of entries is also the number
    // of lines expected.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("stamps"); // per line: "position@offset ..."

    QTest::newRow("plain line has none") << QByteArray("[00:01.00]no stamps") << QStringList{""};
    // Positions count in the words as shown, "one two". The last stamp stood after a space that is
    // trimmed away, so it lands at the end, 7, and not at 8.
    QTest::newRow("three words") << QByteArray("[00:01.00]<00:01.00>one <00:01.50>two <00:02.25>")
                                 << QStringList{"0@4000 4@6000 7@9000"};
    // 2000 - 500 = 1500 ms gives 6000 for the first word, and 2500 - 500 = 2000 ms gives 8000 for
    // the second.
    QTest::newRow("offset tag after the lines shifts them")
        << QByteArray("[00:02.00]<00:02.00>a <00:02.50>b\n[offset:500]\n")
        << QStringList{"0@6000 2@8000"};
    // 1100 + 250 = 1350 ms, which is 5400. The x before the stamp puts it at position 1.
    QTest::newRow("negative offset delays them")
        << QByteArray("[offset:-250]\n[00:01.00]x<00:01.10>y") << QStringList{"1@5400"};
    // The first stamp would fall at -2000 ms and becomes 0; the second, 4000 - 3000 = 1000 ms,
    // moves to 4000 as usual.
    QTest::newRow("shift before the start is clamped to it")
        << QByteArray("[offset:3000]\n[00:01.00]<00:01.00>a <00:04.00>b")
        << QStringList{"0@0 2@4000"};
    QTest::newRow("sorted lines keep their own")
        << QByteArray("[00:05.00]<00:05.00>late\n[00:01.00]<00:01.00>early <00:01.40>on")
        << QStringList{"0@4000 6@5600", "0@20000"};
    // Word stamps are times in the song, not distances from their line. The copy at 3 s therefore
    // keeps 4000 and 4800, though the line itself starts at 12000.
    QTest::newRow("a line at two times has them at both")
        << QByteArray("[00:01.00][00:03.00]<00:01.00>a <00:01.20>b\n[00:02.00]mid")
        << QStringList{"0@4000 2@4800", "", "0@4000 2@4800"};
}

void TstLyricsReader::wordStampsKept()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, stamps);
    const Lyrics lyrics = readLyrics(bytes);
    QStringList found;
    // Writes each line's stamps as text in the form the rows use, so a failed comparison shows
    // positions and offsets in a readable way.
    for (const LyricLine &line : lyrics.lines) {
        QStringList parts;
        for (const WordStamp &stamp : line.wordStamps)
            parts << QStringLiteral("%1@%2").arg(stamp.position).arg(stamp.offset);
        found << parts.join(u' ');
    }
    QCOMPARE(found, stamps);
}

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TstLyricsReader)
#include "tst_lyricsreader.moc"
