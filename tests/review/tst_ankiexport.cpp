// SPDX-License-Identifier: GPL-3.0-or-later
#include "ankiexport.h"
#include "mp3decoder.h"
#include "mp3fixture.h"
#include "privileges.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <cmath>
#include <csignal>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using Bounds = QList<QPair<qint64, qint64>>; // [start, end) frames of each exported line

// The export read back with other tools than the ones that wrote it: unzip for the package,
// SQLite for the collection, the player's decoder for the clips.
class TstAnkiExport : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table
    // of rows that the test of the same name is run over.
    void packageReadsBack_data();
    void packageReadsBack();
    void fieldsAreEscapedAndChecksummed();
    void lineChosenTwiceIsOneNote();
    void failureLeavesNoPackage_data();
    void failureLeavesNoPackage();
    void unwritableFolder();
    void fullDisk_data();
    void fullDisk();
};

// A generated song that the tests cut lines from. Its path goes into the export lines, and its
// length is what the cases that end at or past the song's end are built from.
struct Song
{
    QString path;
    // Frames, a frame being one sample for each channel, so it compares directly with startFrame
    // and endFrame of an export line.
    std::int64_t frameCount = 0;
};

// Writes the fixture and decodes it whole to learn its length, so the frame count is what a
// decoder gives and not seconds times rate. On failure the song is left as it was and error comes
// from the step that failed.
static bool makeSong(const QString &path, int sampleRate, int channels,
                     Mp3FixtureOptions::Signal signal, double seconds, Song *song, QString *error)
{
    Mp3FixtureOptions recipe;
    recipe.sampleRate = sampleRate;
    recipe.channels = channels;
    recipe.signal = signal;
    recipe.seconds = seconds;
    // The seed depends on the format alone, 44100 + 2 = 44102 for CD stereo, so a case gets the
    // same seed on every run.
    recipe.seed = unsigned(sampleRate + channels);
    std::vector<std::int16_t> samples;
    PcmFormat format;
    if (!writeMp3Fixture(path, recipe, error) ||
        !decodeWholeMp3(QFile::encodeName(path), &samples, &format, error))
        return false;
    song->path = path;
    // Samples are interleaved: 88200 of them in stereo are 44100 frames.
    song->frameCount = std::int64_t(samples.size()) / channels;
    return true;
}

// Runs a program with its arguments as they are (no shell); its standard output, or a failure.
static bool run(const QString &program, const QStringList &arguments, QByteArray *out)
{
    QProcess process;
    process.start(program, arguments);
    // A program that cannot be started, takes over 60 seconds, crashes or returns a non-zero code
    // counts as failed, and its error output goes to the test log. The output argument is then
    // left unchanged.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return false;
    }
    *out = process.readAllStandardOutput();
    return true;
}

// Owns an SQLite connection that the test opens itself through the db pointer. A failed QCOMPARE
// returns from the test early, so the closing is left to the destructor; sqlite3_close accepts a
// null pointer, and a handle from a failed open has to be closed too.
struct Database
{
    sqlite3 *db = nullptr;
    ~Database() { sqlite3_close(db); }
    // Every row of the query, each column as text.
    QList<QStringList> rows(const char *sql)
    {
        QList<QStringList> result;
        sqlite3_stmt *statement = nullptr;
        // A query that does not compile gives no rows, so the comparison in the calling test
        // fails, with SQLite's reason in the log.
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            qWarning("%s: %s", sql, sqlite3_errmsg(db));
            return result;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList row;
            // SQL NULL comes back as a null pointer, which fromUtf8 turns into a null string;
            // numbers arrive as their decimal text, which is why the tests compare with strings
            // such as "11".
            for (int i = 0; i < sqlite3_column_count(statement); ++i)
                row << QString::fromUtf8(
                    reinterpret_cast<const char *>(sqlite3_column_text(statement, i)));
            result << row;
        }
        sqlite3_finalize(statement);
        return result;
    }
};

// Decodes [start, end) of a file with the player's decoder.
static bool decodeStretch(const QString &path, std::int64_t start, std::int64_t end,
                          std::vector<std::int16_t> *pcm, PcmFormat *format)
{
    // The reference for a clip is cut from the song itself: seek to the start, then read until
    // exactly end - start frames are there.
    Mp3Decoder decoder;
    QString error;
    if (!decoder.open(QFile::encodeName(path), nullptr, &error) || !decoder.seek(start, &error))
        return false;
    *format = decoder.format();
    // The size is in samples: 100 frames of stereo need 200 entries.
    pcm->assign(std::size_t((end - start) * format->channels), 0);
    std::int64_t done = 0;
    while (done < end - start) {
        // A read may give fewer frames than asked for, so the loop goes on from where the last one
        // stopped. Offsets into the buffer are frames times channels.
        const std::int64_t n =
            decoder.read(pcm->data() + done * format->channels, end - start - done, &error);
        // The song ending before the stretch is full is a failure; otherwise the zeros left in the
        // buffer would pass for audio.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Normalised correlation of clip against reference with clip shifted by lag frames.
static double correlation(const std::vector<std::int16_t> &reference,
                          const std::vector<std::int16_t> &clip, int channels, int lag)
{
    // Frames are counted on the reference alone and used for both buffers, so the clip must be at
    // least as long. packageReadsBack compares the lengths before it calls this.
    const std::int64_t frames = std::int64_t(reference.size()) / channels;
    double cross = 0, energyRef = 0, energyClip = 0;
    // The loop covers the overlap of the two: with lag -3 it starts at frame 3, which meets clip
    // frame 0, and with lag 3 it stops three frames before the end.
    for (std::int64_t f = std::max<std::int64_t>(0, -lag); f < frames && f + lag < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            const double a = reference[std::size_t(f * channels + c)];
            const double b = clip[std::size_t((f + lag) * channels + c)];
            cross += a * b;
            // Both energies are summed over the same overlap as the product, so a larger lag does
            // not score lower just for having fewer frames.
            energyRef += a * a;
            energyClip += b * b;
        }
    }
    // The result lies between -1 and 1, and 1 means the same shape at whatever volume. A silent
    // side gives 0 instead of a division by zero.
    return energyRef > 0 && energyClip > 0 ? cross / std::sqrt(energyRef * energyClip) : 0;
}

// Builds a line whose other texts follow from the song and the words, so tests can predict them.
// The name comes from the file name: song.mp3 gives "Song at song.mp3", which the messages
// expected in failureLeavesNoPackage_data rely on.
static ExportLine line(const Song &song, const QString &text, qint64 start, qint64 end)
{
    ExportLine l;
    l.songName = QStringLiteral("Song at %1").arg(QFileInfo(song.path).fileName());
    l.text = text;
    l.translation = QStringLiteral("Translation of ") + text;
    l.audioPath = song.path;
    l.startFrame = start;
    l.endFrame = end;
    return l;
}

void TstAnkiExport::packageReadsBack_data()
{
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("signal");
    QTest::addColumn<Bounds>("bounds"); // an end of -1: the song's last frame
    // Noise tells a shift of one frame from none; tones are what lame codes closely.
    QTest::newRow("44.1 kHz stereo tones")
        << 44100 << 2 << int(Mp3FixtureOptions::Tones) << Bounds{{0, 44100}, {61237, 150001}};
    // These bounds make a clip of 56789 - 12345 = 44444 frames, with a start inside an MP3 frame
    // (1152 samples at this rate), so cutting at whole MP3 frames would not pass.
    QTest::newRow("44.1 kHz stereo noise")
        << 44100 << 2 << int(Mp3FixtureOptions::Noise) << Bounds{{12345, 56789}};
    // The second clip is 30577 - 30000 = 577 frames, one more than the 576 samples an MP3 frame
    // holds at this rate.
    QTest::newRow("22.05 kHz mono noise, a clip of one frame and one sample")
        << 22050 << 1 << int(Mp3FixtureOptions::Noise) << Bounds{{1, 44117}, {30000, 30577}};
    QTest::newRow("48 kHz stereo tones, to the song's end")
        << 48000 << 2 << int(Mp3FixtureOptions::Tones) << Bounds{{100003, -1}};
    // The second clip is two frames long. It tests the length of a very short clip; its
    // correlation is not looked at.
    QTest::newRow("8 kHz mono tones")
        << 8000 << 1 << int(Mp3FixtureOptions::Tones) << Bounds{{4000, 12000}, {3, 5}};
}

// Checks the package from the outside in: the archive and its entries, the collection's tables and
// JSON columns, the media map, and last each note with its card and clip. Later steps use ids
// found in earlier ones, so their order matters.
void TstAnkiExport::packageReadsBack()
{
    QFETCH(int, sampleRate);
    QFETCH(int, channels);
    QFETCH(int, signal);
    QFETCH(Bounds, bounds);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Song song;
    QString error;
    // 3.5 seconds leave room for the largest end in the table, frame 150001 at 44.1 kHz, which is
    // about 3.40 s.
    QVERIFY2(makeSong(dir.filePath(QStringLiteral("song.mp3")), sampleRate, channels,
                      Mp3FixtureOptions::Signal(signal), 3.5, &song, &error),
             qPrintable(error));
    QList<ExportLine> lines;
    for (int i = 0; i < bounds.size(); ++i)
        lines << line(song, QStringLiteral("Line %1").arg(i), bounds[i].first,
                      bounds[i].second < 0 ? song.frameCount : bounds[i].second);

    const QString apkg = dir.filePath(QStringLiteral("out.apkg"));
    QVERIFY2(exportApkg(apkg, lines, &error), qPrintable(error));

    QByteArray out;
    // unzip -t reads every entry and compares its checksum; a damaged archive gives a non-zero
    // code, which run() reports as failure.
    QVERIFY(run(QStringLiteral("unzip"), {QStringLiteral("-tq"), apkg}, &out));
    // -Z1 prints the bare entry names in archive order, one to a line, so the comparison below
    // fixes the order as well as the names.
    QVERIFY(run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), apkg}, &out));
    // Clips are stored under their index and not under a file name. Two lines give 0, 1,
    // collection.anki2, media.
    QStringList expectedEntries;
    for (int i = 0; i < lines.size(); ++i)
        expectedEntries << QString::number(i);
    expectedEntries << QStringLiteral("collection.anki2") << QStringLiteral("media");
    QCOMPARE(QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expectedEntries);
    const QString unpacked = dir.filePath(QStringLiteral("unpacked"));
    QVERIFY(run(QStringLiteral("unzip"),
                {QStringLiteral("-q"), apkg, QStringLiteral("-d"), unpacked}, &out));

    Database db;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(unpacked + QStringLiteral("/collection.anki2")),
                             &db.db, SQLITE_OPEN_READONLY, nullptr),
             SQLITE_OK);
    QCOMPARE(db.rows("pragma integrity_check"), QList<QStringList>{{QStringLiteral("ok")}});
    QCOMPARE(db.rows("select id, ver, usn, tags from col"),
             (QList<QStringList>{{"1", "11", "0", "{}"}}));
    QCOMPARE(db.rows("select name from sqlite_master where type = 'table' order by name"),
             (QList<QStringList>{{"cards"}, {"col"}, {"graves"}, {"notes"}, {"revlog"}}));

    // The collection is a single row, and these columns hold JSON documents as text.
    const QList<QStringList> col = db.rows("select models, decks, dconf, conf from col");
    QCOMPARE(col.size(), 1);
    const QJsonObject models = QJsonDocument::fromJson(col[0][0].toUtf8()).object();
    QCOMPARE(models.size(), 1);
    // The model's id is the key of its object and has to be repeated inside it. The notes are
    // compared with the same id further down.
    const QString modelId = models.keys().first();
    const QJsonObject model = models.value(modelId).toObject();
    QCOMPARE(model.value("id").toVariant().toString(), modelId);
    QCOMPARE(model.value("name").toString(), QStringLiteral("lineplay line"));
    QStringList fieldNames;
    for (const QJsonValue &field : model.value("flds").toArray())
        fieldNames << field.toObject().value("name").toString();
    // The order matters as well as the names: a note stores its values by position, and the
    // indexes 0 to 3 used on them below follow this list.
    QCOMPARE(fieldNames, (QStringList{"Text", "Audio", "Translation", "Song"}));
    // One template means one card for each note, which the joined query below counts on.
    QCOMPARE(model.value("tmpls").toArray().size(), 1);
    QVERIFY(model.value("tmpls").toArray()[0].toObject().value("qfmt").toString().contains(
        QStringLiteral("{{Audio}}")));
    const QJsonObject decks = QJsonDocument::fromJson(col[0][1].toUtf8()).object();
    QVERIFY(decks.contains("1")); // Anki's Default deck must exist
    // The deck is looked up by name because its id is not known here beforehand; the key found is
    // what the cards must refer to.
    QString deckId;
    for (const QString &key : decks.keys()) {
        if (decks.value(key).toObject().value("name").toString() == QLatin1String("lineplay"))
            deckId = key;
    }
    QVERIFY(!deckId.isEmpty());
    QVERIFY(QJsonDocument::fromJson(col[0][2].toUtf8()).object().contains("1"));
    QVERIFY(QJsonDocument::fromJson(col[0][3].toUtf8()).isObject());

    QFile mediaFile(unpacked + QStringLiteral("/media"));
    QVERIFY(mediaFile.open(QIODevice::ReadOnly));
    // Maps the name of each archive entry, "0", "1" and so on, to the file name that the notes use
    // for it.
    const QJsonObject media = QJsonDocument::fromJson(mediaFile.readAll()).object();
    QCOMPARE(media.size(), lines.size());

    // The join gives a row for each card, so a note without a card, or one with two, changes the
    // count. Ordering by id must give the order of the exported lines, since row i is compared
    // with line i.
    const QList<QStringList> notes =
        db.rows("select n.id, n.mid, n.flds, n.sfld, c.did, c.ord, c.type, c.queue from notes n "
                "join cards c on c.nid = n.id order by n.id");
    QCOMPARE(notes.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i) {
        const QStringList &note = notes[i];
        QCOMPARE(note[1], modelId);
        // The fields of a note share one column, separated by the character 0x1f.
        const QStringList fields = note[2].split(QChar(0x1f));
        QCOMPARE(fields.size(), 4);
        QCOMPARE(fields[0], lines[i].text);
        QCOMPARE(fields[2], lines[i].translation);
        QCOMPARE(fields[3], lines[i].songName);
        QCOMPARE(note[3], lines[i].text);
        QCOMPARE(note.mid(4), (QStringList{deckId, "0", "0", "0"})); // a new card, in our deck
        const QString mediaName = media.value(QString::number(i)).toString();
        QVERIFY(mediaName.endsWith(QLatin1String(".mp3")));
        // The sound tag has to carry the name from the media map, not the number of the archive
        // entry, or the card would find no audio.
        QCOMPARE(fields[1], QStringLiteral("[sound:%1]").arg(mediaName));

        // The clip: exactly the loop's frames, neither shifted nor longer.
        std::vector<std::int16_t> clip, reference;
        PcmFormat clipFormat, referenceFormat;
        QVERIFY2(decodeWholeMp3(QFile::encodeName(unpacked + QLatin1Char('/') + QString::number(i)),
                                &clip, &clipFormat, &error),
                 qPrintable(error));
        // The same bounds decoded from the song give what the clip should sound like. The clip was
        // coded a second time, so the two are compared by likeness and not sample by sample.
        QVERIFY(decodeStretch(song.path, lines[i].startFrame, lines[i].endFrame, &reference,
                              &referenceFormat));
        QCOMPARE(clipFormat, referenceFormat);
        const qint64 frames = lines[i].endFrame - lines[i].startFrame;
        QCOMPARE(qint64(clip.size()) / channels, frames);
        // The clips of 577 and 2 frames stop here, with their format and exact length already
        // checked.
        if (frames < 1000)
            continue; // too short to say where it correlates best
        int bestLag = 0;
        // Below any possible correlation, so the first lag tried replaces it.
        double best = -2;
        // Trying 64 frames either way shows a shift as a peak somewhere other than 0. A clip that
        // starts 10 frames late would match best at lag -10.
        for (int lag = -64; lag <= 64; ++lag) {
            const double c = correlation(reference, clip, channels, lag);
            if (c > best) {
                best = c;
                bestLag = lag;
            }
        }
        const double atZero = correlation(reference, clip, channels, 0);
        qInfo("clip %d: %lld frames, correlation %.6f at lag 0, best lag %d", i, frames, atZero,
              bestLag);
        // Both checks are needed: the peak at 0 shows that nothing is shifted, and the value above
        // 0.9 that the sound is really that of the song.
        QCOMPARE(bestLag, 0);
        QVERIFY2(atZero > 0.9, qPrintable(QString::number(atZero)));
    }
}

// Covers what a note does with awkward text: HTML characters, text outside ASCII, a separator
// inside a field and an empty field. It then exports again to see that the notes keep their
// identity.
void TstAnkiExport::fieldsAreEscapedAndChecksummed()
{
    QTemporaryDir dir;
    Song song;
    QString error;
    QVERIFY2(makeSong(dir.filePath(QStringLiteral("song.mp3")), 44100, 2, Mp3FixtureOptions::Tones,
                      2, &song, &error),
             qPrintable(error));
    QList<ExportLine> lines = {line(song, QStringLiteral("Hello world"), 0, 4410),
                               line(song, QStringLiteral("Tom & Jerry <3"), 4410, 8820),
                               line(song, QStringLiteral("你好，世界"), 8820, 13230)};
    lines[1].songName = QStringLiteral("<b>Song</b>");
    // Left in, this 0x1f would split the note into five fields. The checks below expect four, with
    // a space in its place. The escape ends before the s, which is not a hex digit.
    lines[2].songName = QStringLiteral("Field\x1fseparator");
    // An empty translation must still take its place in the note, or the song's name would move up
    // into its field.
    lines[2].translation.clear();
    const QString apkg = dir.filePath(QStringLiteral("out.apkg"));
    QVERIFY2(exportApkg(apkg, lines, &error), qPrintable(error));
    QByteArray out;
    QVERIFY(run(QStringLiteral("unzip"),
                {QStringLiteral("-q"), apkg, QStringLiteral("collection.anki2"),
                 QStringLiteral("-d"), dir.path()},
                &out));
    Database db;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(dir.filePath(QStringLiteral("collection.anki2"))),
                             &db.db, SQLITE_OPEN_READONLY, nullptr),
             SQLITE_OK);
    const QList<QStringList> notes =
        db.rows("select flds, sfld, csum, guid from notes order by id");
    QCOMPARE(notes.size(), 3);
    // csum: the first 8 hex digits of the SHA-1 of the words, as a number.
    const QStringList csums = {"2068851770", "2317257321", "1005367355"};
    for (int i = 0; i < 3; ++i) {
        // The sort field holds the words unescaped, "Tom & Jerry <3", while the first of the
        // joined fields holds them as HTML, as checked below.
        QCOMPARE(notes[i][1], lines[i].text);
        QCOMPARE(notes[i][2], csums[i]);
        QVERIFY(!notes[i][3].isEmpty());
    }
    const QStringList second = notes[1][0].split(QChar(0x1f));
    QCOMPARE(second[0], QStringLiteral("Tom &amp; Jerry &lt;3"));
    QCOMPARE(second[2], QStringLiteral("Translation of Tom &amp; Jerry &lt;3"));
    QCOMPARE(second[3], QStringLiteral("&lt;b&gt;Song&lt;/b&gt;"));
    const QStringList third = notes[2][0].split(QChar(0x1f));
    QCOMPARE(third.size(), 4);
    QCOMPARE(third[2], QString());
    QCOMPARE(third[3], QStringLiteral("Field separator"));
    QCOMPARE(db.rows("select count(distinct guid) from notes"), QList<QStringList>{{"3"}});

    // The same lines exported again are the same notes (Anki updates them on import).
    const QString again = dir.filePath(QStringLiteral("again.apkg"));
    QVERIFY2(exportApkg(again, lines, &error), qPrintable(error));
    // A folder of its own, since both packages contain a collection.anki2 and the first is already
    // unpacked and open.
    QTemporaryDir second2;
    QVERIFY(run(QStringLiteral("unzip"),
                {QStringLiteral("-q"), again, QStringLiteral("collection.anki2"),
                 QStringLiteral("-d"), second2.path()},
                &out));
    Database db2;
    QCOMPARE(
        sqlite3_open_v2(QFile::encodeName(second2.filePath(QStringLiteral("collection.anki2"))),
                        &db2.db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    // Equal guids are what make the notes the same. Ids serve here just to put both lists in order
    // and are not compared.
    QCOMPARE(db2.rows("select guid, flds from notes order by id"),
             db.rows("select guid, flds from notes order by id"));
}

// Two identical lines must share one clip as well as one note: the archive lists entry 0 and no
// entry 1.
void TstAnkiExport::lineChosenTwiceIsOneNote()
{
    QTemporaryDir dir;
    Song song;
    QString error;
    QVERIFY2(makeSong(dir.filePath(QStringLiteral("song.mp3")), 44100, 1, Mp3FixtureOptions::Tones,
                      1, &song, &error),
             qPrintable(error));
    const ExportLine l = line(song, QStringLiteral("Twice"), 100, 20000);
    const QString apkg = dir.filePath(QStringLiteral("out.apkg"));
    QVERIFY2(exportApkg(apkg, {l, l}, &error), qPrintable(error));
    QByteArray out;
    QVERIFY(run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), apkg}, &out));
    QCOMPARE(QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             (QStringList{"0", "collection.anki2", "media"}));
}

void TstAnkiExport::failureLeavesNoPackage_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message"); // a part of the message the fault must give
    QTest::newRow("the song vanished") << "vanished"
                                       << "Cannot read the song “Song at gone.mp3”";
    QTest::newRow("the line ends past the song")
        << "pastEnd"
        << "ends after the end of the song “Song at song.mp3”";
    QTest::newRow("empty bounds") << "emptyBounds"
                                  << "has no audio between its bounds";
    QTest::newRow("no lines") << "noLines"
                              << "no lines are chosen";
}

// The second line fails after the first clip is in the package: nothing is left behind, and
// a package already at the path stays as it was.
void TstAnkiExport::failureLeavesNoPackage()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QTemporaryDir dir;
    Song song;
    QString error;
    QVERIFY2(makeSong(dir.filePath(QStringLiteral("song.mp3")), 44100, 2, Mp3FixtureOptions::Tones,
                      1, &song, &error),
             qPrintable(error));
    QList<ExportLine> lines = {line(song, QStringLiteral("Fine"), 0, 10000),
                               line(song, QStringLiteral("Faulty"), 10000, 20000)};
    // The path is never created. The line is built anew from it so that its song name, and with it
    // the expected message, says gone.mp3.
    if (fault == QLatin1String("vanished")) {
        Song gone = song;
        gone.path = dir.filePath(QStringLiteral("gone.mp3"));
        lines[1] = line(gone, QStringLiteral("Faulty"), 10000, 20000);
    } else if (fault == QLatin1String("pastEnd")) {
        // One frame too many, the smallest overrun there can be; an end equal to frameCount is
        // still valid.
        lines[1].endFrame = song.frameCount + 1;
    } else if (fault == QLatin1String("emptyBounds")) {
        lines[1].endFrame = lines[1].startFrame;
    } else {
        lines.clear();
    }
    const QString outDir = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(outDir));
    const QString apkg = outDir + QStringLiteral("/lines.apkg");
    // Stands in the place of the export, so the test can tell an untouched package from one that
    // was emptied or replaced.
    QFile earlier(apkg);
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier package");
    earlier.close();

    QVERIFY(!exportApkg(apkg, lines, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    // The message must also name the package that could not be written, besides the cause.
    QVERIFY2(error.contains(apkg), qPrintable(error));
    // Hidden files are listed too, so a temporary file with a leading dot would be noticed.
    QCOMPARE(QDir(outDir).entryList(QDir::Files | QDir::Hidden), QStringList{"lines.apkg"});
    QVERIFY(earlier.open(QIODevice::ReadOnly));
    QCOMPARE(earlier.readAll(), QByteArray("an earlier package"));
}

void TstAnkiExport::unwritableFolder()
{
    QTemporaryDir dir;
    Song song;
    QString error;
    QVERIFY2(makeSong(dir.filePath(QStringLiteral("song.mp3")), 44100, 2, Mp3FixtureOptions::Tones,
                      1, &song, &error),
             qPrintable(error));
    const QString outDir = dir.filePath(QStringLiteral("readonly"));
    QVERIFY(QDir().mkpath(outDir));
    // Read and enter, but not write: no file can be created in the folder, though it can still be
    // listed.
    QVERIFY(QFile::setPermissions(outDir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                              QFile::ExeGroup | QFile::ReadOther |
                                              QFile::ExeOther));
    const QString apkg = outDir + QStringLiteral("/lines.apkg");
    const QList<ExportLine> lines = {line(song, QStringLiteral("Line"), 0, 10000)};
    bool ok = false;
    // Permission bits do not hold back root or a process with CAP_DAC_OVERRIDE, so the export has
    // to run without that override for the folder to refuse it. The callback answers through the
    // descriptor: the error text, or "exported", which fails the check on the start of the
    // message.
    const QByteArray result = runWithoutFileAccessOverride(
        [&](int fd) {
            QString childError;
            const QByteArray answer =
                exportApkg(apkg, lines, &childError) ? QByteArray("exported") : childError.toUtf8();
            (void)!::write(fd, answer.constData(), size_t(answer.size()));
        },
        &ok);
    // Write access is given back before the first check that could leave the test, so that the
    // temporary folder can be removed with whatever is in it.
    QFile::setPermissions(outDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(ok);
    const QString message = QString::fromUtf8(result);
    QVERIFY2(message.startsWith(QStringLiteral("Cannot export to ") + apkg + QStringLiteral(": ")),
             qPrintable(message));
    // Without its first letter the word matches in either case.
    QVERIFY2(message.contains(QLatin1String("ermission")), qPrintable(message));
    QCOMPARE(QDir(outDir).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TstAnkiExport::fullDisk_data()
{
    QTest::addColumn<bool>("tmpfs");
    // A small tmpfs of its own (a mount namespace of the child, gone with it) fills up for
    // real; where mounting is not allowed, a file size limit makes writes fail the same way.
    QTest::newRow("a full tmpfs") << true;
    QTest::newRow("a file size limit") << false;
}

// The export runs in a forked child, because the mount namespace or the file size limit would
// otherwise stay on the test process. The child sends back the error message, a newline and the
// names of the files left; the parent checks them.
void TstAnkiExport::fullDisk()
{
    QFETCH(bool, tmpfs);
    QTemporaryDir dir;
    Song song;
    QString error;
    // Three seconds at 44.1 kHz are 132300 frames, just enough for the three lines of 44100 frames
    // below.
    QVERIFY2(makeSong(dir.filePath(QStringLiteral("song.mp3")), 44100, 2, Mp3FixtureOptions::Noise,
                      3, &song, &error),
             qPrintable(error));
    const QString outDir = dir.filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(outDir));
    const QString apkg = outDir + QStringLiteral("/lines.apkg");
    // Some 70 KB of clips: more than the 32 KB the disk or the limit allows.
    const QList<ExportLine> lines = {line(song, QStringLiteral("One"), 0, 44100),
                                     line(song, QStringLiteral("Two"), 44100, 88200),
                                     line(song, QStringLiteral("Three"), 88200, 132300)};

    int fds[2];
    QVERIFY(::pipe(fds) == 0);
    // The child has its own copy of dir, whose destructor would delete the folder the parent still
    // uses. It therefore ends with _exit, which runs neither destructors nor exit handlers.
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        ::close(fds[0]);
        // Stays empty while the setup succeeds; any text here means the export is not tried.
        QByteArray answer;
        if (tmpfs) {
            const QByteArray target = QFile::encodeName(outDir);
            // The order matters: first a mount namespace of its own, then every mount in it made
            // private, and only then the tmpfs. With mounts still shared, the new one would also
            // appear outside the child.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("lineplay-test", target.constData(), "tmpfs", 0, "size=32k") != 0)
                answer = "cannot mount";
        } else {
            // The default action of SIGXFSZ ends the process. Ignored, it lets the write beyond
            // the limit fail with EFBIG, which the export can report.
            std::signal(SIGXFSZ, SIG_IGN);
            // The limit counts for each file, 32768 bytes, and not for the folder as a whole.
            const rlimit limit{32 * 1024, 32 * 1024};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                answer = "cannot limit";
        }
        if (answer.isEmpty()) {
            QString childError;
            answer =
                exportApkg(apkg, lines, &childError) ? QByteArray("exported") : childError.toUtf8();
            // What is left in the folder, as the child sees it (the tmpfs is only its own).
            answer += '\n' + QDir(outDir).entryList(QDir::Files | QDir::Hidden).join(',').toUtf8();
        }
        (void)!::write(fds[1], answer.constData(), size_t(answer.size()));
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray result;
    char buffer[4096];
    ssize_t n;
    // Reading ends when no write end of the pipe is open, which is why the parent closes its own
    // first. It reads before it waits: a child whose answer did not fit the pipe would block and
    // never exit.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here, before its answer is looked at.
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (result == "cannot mount")
        QSKIP("This process may not mount a tmpfs (no CAP_SYS_ADMIN).");
    // With no files left the answer ends in the newline, which splits into the message and an
    // empty part. "cannot limit" has no newline, gives one part and fails the count.
    const QList<QByteArray> parts = result.split('\n');
    QCOMPARE(parts.size(), 2);
    const QString message = QString::fromUtf8(parts[0]);
    QVERIFY2(message.startsWith(QStringLiteral("Cannot export to ") + apkg + QStringLiteral(": ")),
             qPrintable(message));
    QVERIFY2(message.contains(tmpfs ? QLatin1String("No space left on device")
                                    : QLatin1String("File too large")),
             qPrintable(message));
    QCOMPARE(parts[1], QByteArray()); // no package, no temporary file
    // With the size limit this is the folder the child listed. With the tmpfs it is the one
    // beneath the mount, so there the child's list tells about the export and this one shows that
    // nothing was written outside the mount.
    QCOMPARE(QDir(outDir).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file has to be included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstAnkiExport)
#include "tst_ankiexport.moc"
