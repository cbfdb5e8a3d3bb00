// SPDX-License-Identifier: GPL-3.0-or-later
#include "privileges.h"
#include "songidentity.h"
#include "sqliteconnection.h"
#include "sqlitestatement.h"
#include "storedatabase.h"
#include "storefixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kStartMs = 1'760'000'000'000; // some moment in 2025

// Lines written "text@startUnits", comma separated.
QList<LineText> parseLines(const QString &list)
{
    // Each item needs its "@", as the number after it is read unchecked. Commas and "@" cannot be
    // part of a text, and spaces around an item are dropped.
    QList<LineText> lines;
    for (const QString &item : list.split(u',', Qt::SkipEmptyParts)) {
        const QStringList parts = item.trimmed().split(u'@');
        lines.append({parts[1].toInt(), parts[0]});
    }
    return lines;
}

// Unmounts a small file system made for a test on every way out of it.
class SmallFileSystem
{
public:
    // Keeps the encoded path for the destructor and remembers whether mounting worked, so that the
    // destructor leaves alone a folder it did not mount. Mounting takes root, and false leaves the
    // reason in errno.
    bool mount(const QString &folder, const char *options)
    {
        m_folder = QFile::encodeName(folder);
        m_mounted = ::mount("tmpfs", m_folder.constData(), "tmpfs", 0, options) == 0;
        return m_mounted;
    }
    // A failing QVERIFY leaves the test early, which is why the unmount sits in a destructor.
    // MNT_DETACH takes the file system out of the tree even while something on it is open, so the
    // temporary folder can still be deleted.
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }

private:
    QByteArray m_folder;
    bool m_mounted = false;
};

} // namespace

// Tests the database layer directly and on one thread: calls return their results, failures throw
// SqliteError, and most take the current time as an argument, so due dates and hours can be
// checked exactly. What was really written is checked from outside, by queryText() on another
// connection or by comparing the file's bytes. Inner blocks decide when a database closes, which
// matters wherever a test goes on to open, damage or lock the same file.
class TestStoreDatabase : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void newStoreIsVersionOneInWal();
    void migratesVersionZero();
    void leavesNewerSchemaAlone();

    void audioKey_data();
    void audioKey();
    void movedFolderKeepsHistory();
    void hardLinesOfASongByItsAudio_data();
    void hardLinesOfASongByItsAudio();
    void lyricsWithMovedTimesKeepHistory_data();
    void lyricsWithMovedTimesKeepHistory();

    void hardRule_data();
    void hardRule();
    void reviewStateAndDueList();
    void failedChangeLeavesNothing();

    void damagedFileIsSetAside_data();
    void damagedFileIsSetAside();
    void fullDiskFailsTheWriteOnly();
    void unwritableFolderKeepsHistoryInMemory_data();
    void unwritableFolderKeepsHistoryInMemory();

private:
    // Replaced by init() before each test, which deletes the previous test's folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_store;
    QString m_song;
};

// The store's path lies two folders deep and neither exists, so opening it has to create them.
void TestStoreDatabase::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_store = m_dir->filePath("data/lineplay/lineplay.sqlite");
    m_song = m_dir->filePath("song.mp3");
    QVERIFY(writeFakeAudio(m_song, 1, 200'000));
}

// Closes the store before looking, so the checks read what it left on disk. The version and the
// WAL mode are both kept in the file.
void TestStoreDatabase::newStoreIsVersionOneInWal()
{
    {
        StoreDatabase db(m_store);
        QCOMPARE(db.openProblem(), QString());
        QVERIFY(db.keepsHistory());
        db.recordPlay({m_song, 4000, "one"}, 0, kStartMs);
    }
    QCOMPARE(queryText(m_store, "PRAGMA user_version"), "1");
    QCOMPARE(queryText(m_store, "PRAGMA journal_mode"), "wal");
    QCOMPARE(queryText(m_store, "SELECT group_concat(name, ' ') FROM (SELECT name FROM "
                                "sqlite_schema WHERE type = 'table' ORDER BY name)"),
             "events hard_marks lines review_state songs");
    QCOMPARE(queryText(m_store, "SELECT start_units || ' ' || text FROM lines"), "4000 one");
}

// Builds a file in the first layout by hand, opens it with the current code and checks that ids,
// events and marks survive. Times change from milliseconds to units, 4 to the millisecond: 12340
// becomes 49360 and 500 becomes 2000.
void TestStoreDatabase::migratesVersionZero()
{
    // The first layout, as an older lineplay left it: times in ms, hard as a column.
    QVERIFY(QDir().mkpath(QFileInfo(m_store).absolutePath()));
    QString error;
    // The old song row gets the real key of the test's audio, so that lookups by m_song find it
    // although the stored path is another one.
    const QByteArray key = songAudioKey(m_song, &error);
    QVERIFY2(!key.isEmpty(), qPrintable(error));
    {
        // The block closes this connection before StoreDatabase opens the file to convert it.
        SqliteConnection old(m_store);
        // user_version is not set, so the file keeps SQLite's default of 0, which is how the store
        // tells this layout from version 1.
        old.exec(R"sql(
CREATE TABLE songs(id INTEGER PRIMARY KEY, audio_key BLOB NOT NULL UNIQUE, path TEXT NOT NULL);
CREATE TABLE lines(id INTEGER PRIMARY KEY, song_id INTEGER NOT NULL, start_ms INTEGER NOT NULL,
    text TEXT NOT NULL, hard INTEGER NOT NULL DEFAULT 0, UNIQUE(song_id, start_ms, text));
CREATE TABLE events(id INTEGER PRIMARY KEY, line_id INTEGER NOT NULL, kind INTEGER NOT NULL,
    at_ms INTEGER NOT NULL, repeats INTEGER, attempts INTEGER, words_wrong INTEGER,
    take_path TEXT);
INSERT INTO lines VALUES(1, 1, 12340, 'marked line', 1);
INSERT INTO lines VALUES(2, 1, 500, 'plain line', 0);
INSERT INTO events VALUES(1, 1, 1, 1000, 2, NULL, NULL, NULL);
INSERT INTO events VALUES(2, 2, 1, 2000, 0, NULL, NULL, NULL);
INSERT INTO events VALUES(3, 2, 3, 3000, NULL, NULL, NULL, '/takes/plain.wav');
)sql");
        // Inserted separately because the key is binary and has to be bound.
        SqliteStatement song(old, "INSERT INTO songs VALUES(1, ?1, '/old/song.mp3')");
        song.bind(1, key).run();
    }
    StoreDatabase db(m_store);
    QCOMPARE(db.openProblem(), QString());
    QCOMPARE(queryText(m_store, "PRAGMA user_version"), "1");
    const LineHistory marked = db.lineHistory({m_song, 49360, "marked line"});
    QCOMPARE(marked.lineId, 1);
    QCOMPARE(marked.playCount, 1);
    QCOMPARE(marked.repeatCount, 2);
    // The old hard column comes through as a mark, while the line that had 0 there has no reason
    // at all.
    QCOMPARE(marked.hardReasons, int(HardMarked));
    const LineHistory plain = db.lineHistory({m_song, 2000, "plain line"});
    QCOMPARE(plain.lineId, 2);
    QCOMPARE(plain.playCount, 1);
    QCOMPARE(plain.takePaths, QStringList{"/takes/plain.wav"});
    QCOMPARE(plain.hardReasons, 0);
    // The migrated store takes new history.
    db.recordPlay({m_song, 2000, "plain line"}, 0, kStartMs);
    QCOMPARE(db.lineHistory({m_song, 2000, "plain line"}).playCount, 2);
}

// A file from a newer version must be neither converted nor written to. The store says so, keeps
// this session's history in memory and leaves the file byte for byte as it was.
void TestStoreDatabase::leavesNewerSchemaAlone()
{
    QVERIFY(QDir().mkpath(QFileInfo(m_store).absolutePath()));
    {
        SqliteConnection newer(m_store);
        newer.exec("CREATE TABLE future(x); PRAGMA user_version = 2;");
    }
    // Taken after the other connection has closed, so a difference later on can come only from the
    // store.
    const QByteArray before = readBytes(m_store);
    StoreDatabase db(m_store);
    QVERIFY(!db.keepsHistory());
    QVERIFY2(db.openProblem().contains("newer lineplay"), qPrintable(db.openProblem()));
    // This session's history still works, in memory.
    db.recordPlay({m_song, 0, "a"}, 0, kStartMs);
    QCOMPARE(db.lineHistory({m_song, 0, "a"}).playCount, 1);
    QCOMPARE(readBytes(m_store), before);
    QCOMPARE(queryText(m_store, "PRAGMA user_version"), "2");
}

// Shows what a song's key depends on: the audio between the tags, its first 64 KiB and its length.
// Retagging keeps the key, while a longer or shorter file gets another one.
void TestStoreDatabase::audioKey_data()
{
    QTest::addColumn<QByteArray>("changed");
    QTest::addColumn<bool>("sameSong");

    // The same formula builds the reference file in audioKey(); the two have to stay equal, or
    // even the "same bytes" row fails.
    QByteArray audio(100'000, Qt::Uninitialized);
    for (int i = 0; i < audio.size(); ++i)
        audio[i] = char((i * 7919) % 251);
    QTest::newRow("same bytes") << audio << true;
    // ID3v2 of 20 bytes after its header (synchsafe size 0 0 0 20), and an ID3v1 tag.
    const QByteArray id3v2 =
        QByteArray("ID3\x04\x00\x00\x00\x00\x00\x14", 10) + QByteArray(20, 'x');
    // An ID3v1 tag is the last 128 bytes of a file: these 3 and the 125 after them.
    const QByteArray id3v1 = "TAG" + QByteArray(125, 'y');
    QTest::newRow("tags added") << id3v2 + audio + id3v1 << true;
    QByteArray early = audio;
    // 64 KiB is 65,536 bytes, so position 60,000 is inside the part that is read and 70,000, used
    // below, is past it. Flipping one bit leaves the length alone.
    early[60'000] = char(early[60'000] ^ 1);
    QTest::newRow("byte changed in the first 64 KiB") << early << false;
    QByteArray late = audio;
    late[70'000] = char(late[70'000] ^ 1);
    // The accepted limit of the key: two files of equal length that differ only past 64 KiB count
    // as the same song.
    QTest::newRow("byte changed after 64 KiB, same length") << late << true;
    QTest::newRow("longer") << audio + QByteArray(1, 'z') << false;
    QTest::newRow("shorter") << audio.left(99'999) << false;
}

// Writes both versions to files, as the key is made from a file and not from bytes in memory.
void TestStoreDatabase::audioKey()
{
    QFETCH(QByteArray, changed);
    QFETCH(bool, sameSong);
    QByteArray audio(100'000, Qt::Uninitialized);
    for (int i = 0; i < audio.size(); ++i)
        audio[i] = char((i * 7919) % 251);
    QVERIFY(writeBytes(m_dir->filePath("a.mp3"), audio));
    QVERIFY(writeBytes(m_dir->filePath("b.mp3"), changed));
    QString error;
    const QByteArray a = songAudioKey(m_dir->filePath("a.mp3"), &error);
    const QByteArray b = songAudioKey(m_dir->filePath("b.mp3"), &error);
    // Checked before the comparison, because two failed reads would both give an empty key and
    // look equal.
    QCOMPARE(a.size(), 32);
    QCOMPARE(b.size(), 32);
    QCOMPARE(a == b, sameSong);

    // Failure is an empty key plus a message naming the path.
    QVERIFY(songAudioKey(m_dir->filePath("missing.mp3"), &error).isEmpty());
    QVERIFY2(error.startsWith("Cannot read \"" + m_dir->filePath("missing.mp3") + "\": "),
             qPrintable(error));
}

// Renames both the folder and the file between two plays. The audio is unchanged, so the second
// play goes to the same song and line, and the mark still holds.
void TestStoreDatabase::movedFolderKeepsHistory()
{
    QVERIFY(QDir().mkpath(m_dir->filePath("Songs A")));
    const QString before = m_dir->filePath("Songs A/track.mp3");
    QVERIFY(writeFakeAudio(before, 7, 150'000));
    const QString after = m_dir->filePath("Renamed/track 1.mp3");
    StoreDatabase db(m_store);
    db.recordPlay({before, 8000, "la"}, 1, kStartMs);
    db.setHard({before, 8000, "la"}, true, kStartMs);
    QVERIFY(QDir(m_dir->path()).rename("Songs A", "Renamed"));
    QVERIFY(QFile::rename(m_dir->filePath("Renamed/track.mp3"), after));
    db.recordPlay({after, 8000, "la"}, 0, kStartMs + 1);
    const LineHistory history = db.lineHistory({after, 8000, "la"});
    QCOMPARE(history.playCount, 2);
    QCOMPARE(history.hardReasons, int(HardMarked));
    const DueList due = db.dueLines(kStartMs + 1, 10);
    QCOMPARE(due.lines.size(), 1);
    // The second play also told the store where the song is now, so the due list gives the new
    // path.
    QCOMPARE(due.lines[0].songPath, after);
    // One row: the path of the known song was replaced and no second song was added.
    QCOMPARE(queryText(m_store, "SELECT COUNT(*) FROM songs"), "1");
}

void TestStoreDatabase::hardLinesOfASongByItsAudio_data()
{
    QTest::addColumn<bool>("copied"); // the song copied to a second folder, or moved there
    QTest::newRow("copied") << true;
    QTest::newRow("moved") << false;
}

// A query by audio finds the song at any path but does not change the path the store remembers;
// showing its lyrics or playing it there does.
void TestStoreDatabase::hardLinesOfASongByItsAudio()
{
    QFETCH(bool, copied);
    QVERIFY(QDir().mkpath(m_dir->filePath("first")));
    QVERIFY(QDir().mkpath(m_dir->filePath("second")));
    const QString first = m_dir->filePath("first/track.mp3");
    const QString second = m_dir->filePath("second/track.mp3");
    const QString other = m_dir->filePath("first/other.mp3");
    QVERIFY(writeFakeAudio(first, 7, 150'000));
    QVERIFY(writeFakeAudio(other, 8, 150'000));
    StoreDatabase db(m_store);
    db.setHard({first, 8000, "la"}, true, kStartMs);
    // A line that is not hard, so the list for the song has to leave it out.
    db.recordPlay({first, 4000, "plain"}, 0, kStartMs);
    // Another song with a hard line of its own, so a query that ignored the song would return 2
    // lines.
    db.recordDictation({other, 0, "elsewhere"}, 1, 1, kStartMs);
    QVERIFY(copied ? QFile::copy(first, second) : QFile::rename(first, second));

    // Before the store has seen it there: the song's lines, at the path seen last.
    HardLineList hard = db.hardLines(second);
    QCOMPARE(hard.lines.size(), 1);
    QCOMPARE(hard.lines[0].text, "la");
    QCOMPARE(hard.lines[0].songPath, first);
    QCOMPARE(hard.lines[0].hardReasons, int(HardMarked));
    QCOMPARE(db.hardLines(other).lines.size(), 1);

    // Its lyrics shown there: the song was seen there.
    db.noteLyrics(second, parseLines("plain@4000,la@8000"), kStartMs + kMinuteMs);
    hard = db.hardLines(second);
    QCOMPARE(hard.lines.size(), 1);
    QCOMPARE(hard.lines[0].songPath, second);
    QCOMPARE(db.dueLines(kStartMs + kMinuteMs, 10).lines.value(0).songPath, second);
    // The song at its two paths is one row, and the other song is the second.
    QCOMPARE(queryText(m_store, "SELECT COUNT(*) FROM songs"), "2");
    // After a move there is no file at the first path, so the rest applies to the copy alone.
    if (!copied)
        return;

    // The first copy, known to this store by its path already, is the one seen last again.
    QCOMPARE(db.hardLines(first).lines.size(), 1);
    // Playing the first copy makes its path the latest again. The play is found through the second
    // path too, as both lead to the same line.
    db.recordPlay({first, 8000, "la"}, 0, kStartMs + 2 * kMinuteMs);
    QCOMPARE(db.hardLines(second).lines.value(0).songPath, first);
    QCOMPARE(db.lineHistory({second, 8000, "la"}).playCount, 1);
}

// When lyrics come back with other times, the stored lines have to follow their text to the new
// places. The differing play counts show which stored line ended up where.
void TestStoreDatabase::lyricsWithMovedTimesKeepHistory_data()
{
    // Each stored line "text@start" gets as many plays as its place in the list (1, 2, 3...);
    // after noteLyrics(newLyrics) each line of expect "text@start" must have its count of plays
    // (a play count written after ":").
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("newLyrics");
    QTest::addColumn<QString>("expect");

    // Every text occurs once, so each line simply follows its text, here by 400.
    QTest::newRow("all shifted") << "a@1000, b@2000, c@3000"
                                 << "a@1400, b@2400, c@3400"
                                 << "a@1400:1, b@2400:2, c@3400:3";
    QTest::newRow("same times") << "a@1000, b@2000"
                                << "a@1000, b@2000"
                                << "a@1000:1, b@2000:2";
    // The added line starts without history, and those after it do not slide onto each other's
    // counts.
    QTest::newRow("line inserted before") << "a@1000, b@2000"
                                          << "new@500, a@1000, b@2000"
                                          << "a@1000:1, b@2000:2, new@500:0";
    // "la" occurs twice, so its text alone does not settle which is which. "x" moved by 800, and
    // with that shift 1000 goes to 1800 and 9000 to 9800.
    QTest::newRow("repeated text, both stored") << "la@1000, x@5000, la@9000"
                                                << "la@1800, x@5800, la@9800"
                                                << "la@1800:1, x@5800:2, la@9800:3";
    // Only the second chorus was practised: it moves to the second chorus, not the first.
    QTest::newRow("repeated text, later one stored") << "x@5000, la@9000"
                                                     << "la@1800, x@5800, la@9800"
                                                     << "la@1800:0, x@5800:1, la@9800:2";
    // Shifted by more than the chorus's gap: the second chorus would be nearer the first one.
    QTest::newRow("repeated text, long shift") << "x@5000, la@9000"
                                               << "la@1800, x@13000, la@17000"
                                               << "la@1800:0, x@13000:1, la@17000:2";
    // Nothing here occurs just once. The two lines moved by different amounts, 200 and 100, and
    // still pair up in order.
    QTest::newRow("repeated text, no unique line to shift by") << "la@1000, la@9000"
                                                               << "la@1200, la@9100"
                                                               << "la@1200:1, la@9100:2";
    // The new lyrics have the line twice at 1000, where the first stored one already is. The
    // second keeps its place at 3000 with its 2 plays; moving it would put two equal lines at one
    // time.
    QTest::newRow("a line twice at one time") << "la@1000, la@3000"
                                              << "la@1000, la@1000"
                                              << "la@1000:1, la@3000:2";
    // A changed text is a new line; the old one keeps its history where it was.
    QTest::newRow("text changed") << "hello@1000"
                                  << "hullo@1000"
                                  << "hullo@1000:0, hello@1000:1";
    // A line that is gone from the lyrics keeps its history at its old time, while the one still
    // there moves from 2000 to 2500.
    QTest::newRow("line gone") << "a@1000, b@2000"
                               << "b@2500"
                               << "a@1000:1, b@2500:2";
    // A text that occurs more often now than before: the stored one goes to the nearest.
    QTest::newRow("text repeated now") << "a@1000, la@3000"
                                       << "a@1000, la@3100, la@8000"
                                       << "la@3100:2, la@8000:0";
}

// Stores the lines with their plays, shows the new lyrics once and reads the counts back at the
// expected places.
void TestStoreDatabase::lyricsWithMovedTimesKeepHistory()
{
    QFETCH(QString, stored);
    QFETCH(QString, newLyrics);
    QFETCH(QString, expect);
    StoreDatabase db(m_store);
    int plays = 0;
    for (const LineText &line : parseLines(stored)) {
        ++plays;
        // The first line gets one play, the second two and so on, so a mix-up of two lines changes
        // a count.
        for (int i = 0; i < plays; ++i)
            db.recordPlay({m_song, line.startUnits, line.text}, 0, kStartMs);
    }
    db.noteLyrics(m_song, parseLines(newLyrics), kStartMs);
    for (const QString &item : expect.split(u',')) {
        const QStringList parts = item.trimmed().split(u':');
        const LineText line = parseLines(parts[0]).front();
        // lineHistory() gives a count of 0 for a line the store has no plays for, which is how the
        // rows with ":0" are checked.
        QCOMPARE(db.lineHistory({m_song, line.startUnits, line.text}).playCount, parts[1].toInt());
    }
}

// The rows pin down when a line is hard: it is marked, or one of its three latest dictations had a
// wrong word, or it was played five times within an hour, repeats included. Becoming hard puts it
// under review from that minute on, and losing the reason later does not take it out again.
void TestStoreDatabase::hardRule_data()
{
    // Events, each "<kind><value>@<minute>": p = a play with that many repeats, d = a dictation
    // result with that many wrong words, m = marked (1) or unmarked (0).
    QTest::addColumn<QString>("events");
    QTest::addColumn<int>("reasons");
    QTest::addColumn<int>("enteredReviewAtMinute"); // -1: not under review

    QTest::newRow("played once") << "p0@0" << 0 << -1;
    QTest::newRow("marked") << "p0@0 m1@3" << int(HardMarked) << 3;
    // No reason is left after the mark is removed, yet the line stays under review since minute 1.
    QTest::newRow("marked, then unmarked") << "m1@1 m0@2" << 0 << 1;
    QTest::newRow("dictation right") << "d0@0 d0@1" << 0 << -1;
    QTest::newRow("dictation wrong last") << "d0@0 d2@1" << int(HardDictationErrors) << 1;
    // The wrong result is followed by two right ones, so it is still among the latest three.
    QTest::newRow("dictation wrong 3rd latest")
        << "d1@0 d0@1 d0@2" << int(HardDictationErrors) << 0;
    // A third right result pushes the wrong one out: no reason now, but under review since minute
    // 0.
    QTest::newRow("dictation wrong 4th latest") << "d1@0 d0@1 d0@2 d0@3" << 0 << 0;
    // One play and its 4 repeats make five; with 3 repeats it is four, one short.
    QTest::newRow("one play looped 4 more times") << "p4@10" << int(HardReplays) << 10;
    QTest::newRow("one play looped 3 more times") << "p3@10" << 0 << -1;
    // Exactly 60 minutes from the first to the fifth still counts as within the hour.
    QTest::newRow("five plays within the hour")
        << "p0@0 p0@20 p0@40 p0@50 p0@60" << int(HardReplays) << 60;
    // With the last play at 61, the hour before it holds only the plays at 20, 40, 50 and 61.
    QTest::newRow("five plays over more than an hour") << "p0@0 p0@20 p0@40 p0@50 p0@61" << 0 << -1;
    // Ten plays at minute 0 made the line hard then. The hour before the latest play, a day later,
    // holds one, so the reason is gone while the review stays.
    QTest::newRow("replayed, then played once the next day") << "p9@0 p0@1440" << 0 << 0;
    // Reasons are bit flags and add up. The review keeps the first moment, 0, and later reasons do
    // not move it.
    QTest::newRow("all three") << "m1@0 d3@1 p5@2"
                               << int(HardMarked | HardDictationErrors | HardReplays) << 0;
}

// Replays each row's events with their own times and then checks the reasons, the review state and
// the list of all hard lines.
void TestStoreDatabase::hardRule()
{
    QFETCH(QString, events);
    QFETCH(int, reasons);
    QFETCH(int, enteredReviewAtMinute);
    StoreDatabase db(m_store);
    const StoreLine line{m_song, 12000, "the line"};
    const StoreLine other{m_song, 16000, "another line"};
    for (const QString &event : events.split(u' ')) {
        // For "p4@10" the "@" is at index 2, so the value is the one character from index 1, "4",
        // and the minute is what follows, "10".
        const int value = event.mid(1, event.indexOf(u'@') - 1).toInt();
        const qint64 atMs = kStartMs + event.mid(event.indexOf(u'@') + 1).toInt() * kMinuteMs;
        switch (event[0].toLatin1()) {
        case 'p':
            db.recordPlay(line, value, atMs);
            break;
        case 'd':
            db.recordDictation(line, 1, value, atMs);
            break;
        case 'm':
            db.setHard(line, value != 0, atMs);
            break;
        }
        // Another line's history never counts for this one.
        db.recordDictation(other, 1, 4, atMs);
        // Together with the wrong dictation above, this keeps the other line hard in every row, so
        // counting by song instead of by line would show at once.
        db.recordPlay(other, 9, atMs);
    }
    const LineHistory history = db.lineHistory(line);
    QCOMPARE(history.hardReasons, reasons);
    QCOMPARE(history.inReview, enteredReviewAtMinute >= 0);
    if (history.inReview) {
        // A line enters review as a new card that is due right away, at the moment of the event
        // that made it hard.
        QCOMPARE(history.review.dueMs, kStartMs + enteredReviewAtMinute * kMinuteMs);
        QCOMPARE(history.review.state, 0);
    }
    // The other line is expected in every row. The tested one was stored before it and comes first
    // when it has a reason.
    QList<qint64> expectedHard{db.lineHistory(other).lineId};
    if (reasons)
        expectedHard.prepend(history.lineId);
    QCOMPARE(db.hardLineIds(), expectedHard);
}

// Three lines in two songs, due at +30, +10 and +20 from the start. Writing a state then moves c
// to +5, so the due order becomes c, b, a, unlike the order in which they were stored.
void TestStoreDatabase::reviewStateAndDueList()
{
    const QString second = m_dir->filePath("second.mp3");
    QVERIFY(writeFakeAudio(second, 2, 90'000));
    StoreDatabase db(m_store);
    // setHard() returns the line's id, which the calls on review states take.
    const qint64 a = db.setHard({m_song, 4000, "a"}, true, kStartMs + 30);
    const qint64 b = db.setHard({second, 8000, "b"}, true, kStartMs + 10);
    const qint64 c = db.setHard({m_song, 12000, "c"}, true, kStartMs + 20);
    ReviewState state;
    state.dueMs = kStartMs + 5;
    state.stability = 2.3065;
    state.difficulty = 6.4133068;
    state.elapsedDays = 3;
    state.scheduledDays = 4;
    state.learningSteps = 1;
    state.reps = 5;
    state.lapses = 2;
    state.state = 2;
    state.lastReviewMs = kStartMs - 86'400'000;
    // Replaces the state the line got when it was marked, its due time included.
    db.updateReviewState(c, state);
    const std::optional<ReviewState> back = db.reviewState(c);
    QVERIFY(back);
    QCOMPARE(back->dueMs, kStartMs + 5);
    QCOMPARE(back->stability, 2.3065);
    QCOMPARE(back->difficulty, 6.4133068);
    QCOMPARE(back->elapsedDays, 3);
    QCOMPARE(back->scheduledDays, 4);
    QCOMPARE(back->learningSteps, 1);
    QCOMPARE(back->reps, 5);
    QCOMPARE(back->lapses, 2);
    QCOMPARE(back->state, 2);
    QCOMPARE(back->lastReviewMs, kStartMs - 86'400'000);

    // Earliest due first across both songs; one not yet due is left out; the limit cuts the
    // list but not the count.
    DueList due = db.dueLines(kStartMs + 25, 10);
    QCOMPARE(due.dueCount, 2);
    QCOMPARE(due.lines.size(), 2);
    QCOMPARE(due.lines[0].lineId, c);
    QCOMPARE(due.lines[0].text, "c");
    QCOMPARE(due.lines[0].startUnits, 12000);
    QCOMPARE(due.lines[0].songPath, m_song);
    QCOMPARE(due.lines[1].lineId, b);
    QCOMPARE(due.lines[1].songPath, second);
    QCOMPARE(due.lines[1].dueMs, kStartMs + 10);
    // The moment itself counts as due: at exactly +30 the third line is in the count, while the
    // limit lets one line through.
    due = db.dueLines(kStartMs + 30, 1);
    QCOMPARE(due.dueCount, 3);
    QCOMPARE(due.lines.size(), 1);
    // The sum plus one is greater than each of the ids, so it belongs to no line.
    QVERIFY(!db.reviewState(a + b + c + 1));

    // The count alone, with the moment the next line falls due (none after the last).
    DueCount count = db.dueCount(kStartMs + 25);
    QCOMPARE(count.dueCount, 2);
    QCOMPARE(count.nextDueMs, kStartMs + 30);
    count = db.dueCount(kStartMs + 30);
    QCOMPARE(count.dueCount, 3);
    QCOMPARE(count.nextDueMs, 0);
    // Before anything is due the count is 0, and the next moment is the earliest of all, c's +5.
    count = db.dueCount(kStartMs);
    QCOMPARE(count.dueCount, 0);
    QCOMPARE(count.nextDueMs, kStartMs + 5);
}

// A change is stored as a whole or not at all. After two that fail in different ways, the tables
// hold just what the one good play put there.
void TestStoreDatabase::failedChangeLeavesNothing()
{
    StoreDatabase db(m_store);
    db.recordPlay({m_song, 0, "a"}, 0, kStartMs);
    // An unknown line: the change fails as a whole.
    try {
        // The review state refers to a line by foreign key, and SQLite refuses an id that does not
        // exist.
        db.updateReviewState(999, ReviewState());
        QFAIL("updateReviewState() accepted a line the store does not hold");
    } catch (const SqliteError &error) {
        QVERIFY2(error.message().startsWith("Cannot use \"" + m_store + "\": FOREIGN KEY"),
                 qPrintable(error.message()));
    }
    // A song whose audio cannot be read: no line, no event is left behind.
    try {
        db.recordPlay({m_dir->filePath("gone.mp3"), 0, "b"}, 0, kStartMs);
        QFAIL("recordPlay() accepted a song it cannot read");
    } catch (const SqliteError &error) {
        QVERIFY2(error.message().startsWith("Cannot read"), qPrintable(error.message()));
    }
    // Counted on another connection, which sees only committed rows, so the good play has to be on
    // disk by now.
    QCOMPARE(queryText(m_store, "SELECT COUNT(*) FROM lines"), "1");
    QCOMPARE(queryText(m_store, "SELECT COUNT(*) FROM events"), "1");
    QCOMPARE(queryText(m_store, "SELECT COUNT(*) FROM review_state"), "0");
    // The store has to go on working after the failures, with no half-done change in its way.
    db.recordPlay({m_song, 0, "a"}, 0, kStartMs);
    QCOMPARE(db.lineHistory({m_song, 0, "a"}).playCount, 2);
}

// Damage to the beginning or the length of the file is found when it is opened. One bad page
// inside is not, and needs checkPages().
void TestStoreDatabase::damagedFileIsSetAside_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("foundAtOpen"); // else by the check of every page
    QTest::newRow("garbage bytes") << "garbage" << true;
    QTest::newRow("cut to half its length") << "truncated" << true;
    QTest::newRow("a page in the middle overwritten") << "page" << false;
}

// In each row the damaged file has to end up renamed with its bytes unchanged, with a new empty
// store in its place; only the moment of discovery differs.
void TestStoreDatabase::damagedFileIsSetAside()
{
    QFETCH(QString, damage);
    QFETCH(bool, foundAtOpen);
    {
        StoreDatabase db(m_store);
        // Enough lines to spread the file over more than 64 pages, so that the page overwritten
        // below exists and is in use.
        for (int i = 0; i < 3000; ++i)
            db.recordPlay({m_song, i * 4000, QStringLiteral("line %1 with some words").arg(i)},
                          i % 3, kStartMs + i);
    }
    QVERIFY(!QFileInfo::exists(m_store + "-wal")); // the last close folded the log in
    QByteArray bytes = readBytes(m_store);
    QVERIFY(bytes.size() > 64 * 4096);
    if (damage == "garbage") {
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131 + 7) % 256);
    } else if (damage == "truncated") {
        bytes.truncate(bytes.size() / 2);
    } else {
        // With 4096-byte pages this is bytes 122,880 to 126,975. The header and the length stay
        // intact, so the file still opens normally.
        for (int i = 30 * 4096; i < 31 * 4096; ++i)
            bytes[i] = char((i * 131 + 7) % 256);
    }
    QVERIFY(writeBytes(m_store, bytes));

    StoreDatabase db(m_store);
    QCOMPARE(db.setAsidePath().isEmpty(), !foundAtOpen);
    // True only from the call that finds damage and sets the file aside. In the rows found at
    // opening, the new file already passes.
    QCOMPARE(db.checkPages(), !foundAtOpen);
    QVERIFY(db.keepsHistory());
    // By now a new file is in use in every row, so another check finds nothing.
    QVERIFY(!db.checkPages());
    const QString aside = db.setAsidePath();
    // The new name is the old one plus a date of eight digits and a time of six; the path is
    // escaped because it contains dots.
    QVERIFY2(QRegularExpression(QRegularExpression::escape(m_store) + R"(\.damaged-\d{8}-\d{6})")
                 .match(aside)
                 .hasMatch(),
             qPrintable(aside));
    QCOMPARE(readBytes(aside), bytes); // kept as it was, for whoever wants to rescue it
    QVERIFY2(db.openProblem().contains("was damaged") && db.openProblem().contains(aside),
             qPrintable(db.openProblem()));
    db.recordPlay({m_song, 0, "line 0 with some words"}, 0, kStartMs);
    // One play, not two: the new store starts empty, and the play recorded for this line before
    // the damage went aside with the old file.
    QCOMPARE(db.lineHistory({m_song, 0, "line 0 with some words"}).playCount, 1);
}

// On a file system of 1 MB, fills the remaining room and writes until SQLite reports a full disk.
// That write alone may fail: what was saved before stays, and writing works again once there is
// room.
void TestStoreDatabase::fullDiskFailsTheWriteOnly()
{
    if (::geteuid() != 0)
        QSKIP("Mounting a small file system takes root");
    const QString disk = m_dir->filePath("disk");
    QVERIFY(QDir().mkpath(disk));
    // Declared before the store, so it is destroyed after it and the database has closed by the
    // time the file system goes away.
    SmallFileSystem small;
    if (!small.mount(disk, "size=1m"))
        QSKIP(
            qPrintable(QStringLiteral("Cannot mount a small tmpfs here: %1").arg(strerror(errno))));
    const QString store = disk + "/lineplay.sqlite";
    StoreDatabase db(store);
    QVERIFY(db.keepsHistory());
    // Stores the song and the line while there is room, so the writes that follow add only events.
    db.recordPlay({m_song, 0, "before"}, 0, kStartMs);
    // Fill what is left.
    {
        QFile filler(disk + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        // flush() pushes each block out to the file system, which is where the lack of space
        // shows; without it the data could sit in QFile's buffer.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    // Takes with long paths, so the log has to grow.
    int saved = 0;
    QString failure;
    // 400 paths of 8000 characters are over 3 MB, several times what the disk holds, so the
    // failure comes well before the loop runs out.
    for (int i = 0; i < 400 && failure.isEmpty(); ++i) {
        try {
            db.recordTake({m_song, 0, "before"}, QString(8000, QChar(u'a' + i % 26)), kStartMs + i);
            // Skipped when recordTake() throws, so this counts just the takes the store accepted.
            ++saved;
        } catch (const SqliteError &error) {
            QCOMPARE(error.code(), SQLITE_FULL);
            failure = error.message();
        }
    }
    // Also catches the case where no write failed, as the text is empty then.
    QVERIFY2(failure.contains("database or disk is full"), qPrintable(failure));
    // Room again: the next write goes through, and nothing saved before is lost.
    QVERIFY(QFile::remove(disk + "/filler"));
    db.recordPlay({m_song, 0, "before"}, 0, kStartMs + 1000);
    const LineHistory history = db.lineHistory({m_song, 0, "before"});
    QCOMPARE(history.playCount, 2);
    // Exactly the accepted takes are there: none lost, and the failed one left nothing.
    QCOMPARE(history.takePaths.size(), saved);
}

// Three ways in which the file cannot be written, each with a part of the message the user gets
// for it.
void TestStoreDatabase::unwritableFolderKeepsHistoryInMemory_data()
{
    QTest::addColumn<QString>("storeIn"); // under the read-only folder
    QTest::addColumn<bool>("existing");   // a store file there already
    QTest::addColumn<QString>("said");

    QTest::newRow("folder cannot be created")
        << "data/lineplay/lineplay.sqlite" << false << "Cannot create the folder";
    QTest::newRow("file cannot be created") << "lineplay.sqlite" << false << "unable to open";
    QTest::newRow("file read-only") << "lineplay.sqlite" << true << "Cannot write";
}

// Opens a store where writing is forbidden and expects it to work in memory, to say so and to
// leave the disk as it was.
void TestStoreDatabase::unwritableFolderKeepsHistoryInMemory()
{
    QFETCH(QString, storeIn);
    QFETCH(bool, existing);
    QFETCH(QString, said);
    const QString locked = m_dir->filePath("locked");
    QVERIFY(QDir().mkpath(locked));
    const QString store = locked + "/" + storeIn;
    if (existing) {
        StoreDatabase db(store);
        db.recordPlay({m_song, 0, "kept"}, 0, kStartMs);
        // Set while the store is still open; it closes at the end of the block with the folder
        // still writable.
        QVERIFY(::chmod(QFile::encodeName(store).constData(), 0444) == 0);
    }
    // Locked only after the first store has closed, since closing removes its log files from the
    // folder. The permission is put back before the checks, so the folder can be deleted even when
    // one of them fails.
    QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0555) == 0);
    bool ok = false;
    // Root ignores file permissions, so the store is used with that privilege dropped. The lambda
    // sends its findings as text through the descriptor, and the checks are made on that text out
    // here.
    const QByteArray out = runWithoutFileAccessOverride(
        [&](int fd) {
            StoreDatabase db(store);
            // Three lines in all: the message, "file" or "memory", and the play count or, if a
            // play failed, the error.
            QByteArray report = db.openProblem().toUtf8() + '\n';
            report += db.keepsHistory() ? "file\n" : "memory\n";
            try {
                db.recordPlay({m_song, 0, "new"}, 0, kStartMs);
                db.recordPlay({m_song, 0, "new"}, 0, kStartMs);
                report += QByteArray::number(db.lineHistory({m_song, 0, "new"}).playCount);
            } catch (const SqliteError &error) {
                report += error.message().toUtf8();
            }
            ::write(fd, report.constData(), report.size());
        },
        &ok);
    ::chmod(QFile::encodeName(locked).constData(), 0755);
    QVERIFY(ok);
    const QList<QByteArray> lines = out.split('\n');
    // More lines would mean a line break inside the message, and the checks by index would then
    // look at the wrong ones.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].contains(said.toUtf8()) &&
                 lines[0].endsWith("Practice history is not kept this session."),
             lines[0].constData());
    QCOMPARE(lines[1], "memory");
    QCOMPARE(lines[2], "2"); // this session's history still counts
    // The store that was there keeps its single event, without the two plays made in memory; where
    // there was none, no file has appeared.
    if (existing)
        QCOMPARE(queryText(store, "SELECT COUNT(*) FROM events"), "1");
    else
        QVERIFY(!QFileInfo::exists(store));
}

QTEST_GUILESS_MAIN(TestStoreDatabase)
#include "tst_storedatabase.moc"
