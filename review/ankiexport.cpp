// SPDX-License-Identifier: GPL-3.0-or-later
#include "ankiexport.h"

#include "audiodecoder.h"
#include "gaplessmp3encoder.h"
#include "zipwriter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>

#include <sqlite3.h>

#include <memory>
#include <vector>

namespace {

// Fixed ids, so that every package names the same note type and deck and Anki merges them
// into what an earlier import created.
constexpr qint64 kModelId = 1735000000001;
constexpr qint64 kDeckId = 1735000000002;
// The collection's own "Default" deck, stored beside the deck that the exported cards go into.
constexpr qint64 kDefaultDeckId = 1;
// Both decks refer to this options group through their "conf" entry, so it has to match the key
// under which buildCollection() stores deckConfJson().
constexpr qint64 kDefaultConfId = 1;
const char kModelName[] = "lineplay line";
const char kDeckName[] = "lineplay";
// The note type's fields, in order; the first is the sort field and the one Anki checks for
// duplicates.
enum Field { TextField, AudioField, TranslationField, SongField, FieldCount };
// In the order of Field: modelJson() numbers the fields by their place here, and exportApkg()
// fills a note's values by the same indices. A field added, removed or moved must change in both.
const char *const kFieldNames[FieldCount] = {"Text", "Audio", "Translation", "Song"};

// sqlite3_close() refuses to close a connection that still has unfinalized statements. A Database
// must therefore be declared before the Statements made on it, so that they are destroyed first.
struct DatabaseCloser
{
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
struct StatementFinalizer
{
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Takes the message of the latest failed call on db, so it has to run before any other call on
// that connection. It returns false so that callers can report and leave in one statement.
bool sqlFailed(sqlite3 *db, QString *error)
{
    *error = QStringLiteral("SQLite: %1").arg(QString::fromUtf8(sqlite3_errmsg(db)));
    return false;
}

// Runs all statements in sql, one after the other, and stops at the first that fails; that is how
// the whole of kSchema goes through one call.
bool exec(sqlite3 *db, const char *sql, QString *error)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK || sqlFailed(db, error);
}

// The tables of a version 11 collection, as Anki 2.1 creates them.
const char kSchema[] = R"sql(
create table col (
    id integer primary key, crt integer not null, mod integer not null, scm integer not null,
    ver integer not null, dty integer not null, usn integer not null, ls integer not null,
    conf text not null, models text not null, decks text not null, dconf text not null,
    tags text not null);
create table notes (
    id integer primary key, guid text not null, mid integer not null, mod integer not null,
    usn integer not null, tags text not null, flds text not null, sfld integer not null,
    csum integer not null, flags integer not null, data text not null);
create table cards (
    id integer primary key, nid integer not null, did integer not null, ord integer not null,
    mod integer not null, usn integer not null, type integer not null, queue integer not null,
    due integer not null, ivl integer not null, factor integer not null, reps integer not null,
    lapses integer not null, left integer not null, odue integer not null, odid integer not null,
    flags integer not null, data text not null);
create table revlog (
    id integer primary key, cid integer not null, usn integer not null, ease integer not null,
    ivl integer not null, lastIvl integer not null, factor integer not null,
    time integer not null, type integer not null);
create table graves (usn integer not null, oid integer not null, type integer not null);
create index ix_notes_usn on notes (usn);
create index ix_cards_usn on cards (usn);
create index ix_revlog_usn on revlog (usn);
create index ix_cards_nid on cards (nid);
create index ix_cards_sched on cards (did, queue, due);
create index ix_revlog_cid on revlog (cid);
create index ix_notes_csum on notes (csum);
)sql";

// The JSON text that the col row holds in its conf, models, decks and dconf columns.
QString json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Builds the note type with its single card template: the front plays the clip, and the back adds
// the words, the translation and the song. The {{...}} names in the template have to match
// kFieldNames, because Anki fills them in by field name.
QJsonObject modelJson(qint64 modSeconds)
{
    QJsonArray fields;
    for (int i = 0; i < FieldCount; ++i) {
        fields.append(QJsonObject{{"name", kFieldNames[i]},
                                  {"ord", i},
                                  {"sticky", false},
                                  {"rtl", false},
                                  {"font", "Arial"},
                                  {"size", 20},
                                  {"media", QJsonArray()}});
    }
    const QJsonObject listening{
        {"name", "Listening"},
        {"ord", 0},
        {"qfmt", "{{Audio}}"},
        {"afmt", "{{FrontSide}}\n\n<hr id=answer>\n\n<div class=text>{{Text}}</div>\n"
                 "<div class=translation>{{Translation}}</div>\n<div class=song>{{Song}}</div>"},
        {"bqfmt", ""},
        {"bafmt", ""},
        {"did", QJsonValue::Null},
        {"bfont", ""},
        {"bsize", 0}};
    // A usn of -1 is Anki's mark for something changed locally and not yet synced; the decks,
    // notes and cards carry it too.
    return QJsonObject{
        {"id", kModelId},
        {"name", kModelName},
        {"type", 0}, // standard, not cloze
        {"mod", modSeconds},
        {"usn", -1},
        {"sortf", TextField},
        {"did", kDeckId},
        {"tmpls", QJsonArray{listening}},
        {"flds", fields},
        {"css", ".card { font-family: sans-serif; font-size: 24px; text-align: center; }\n"
                ".translation { color: #555; font-size: 20px; }\n"
                ".song { color: #888; font-size: 14px; margin-top: 1em; }\n"},
        {"latexPre", "\\documentclass[12pt]{article}\n\\special{papersize=3in,5in}\n"
                     "\\usepackage[utf8]{inputenc}\n\\usepackage{amssymb,amsmath}\n"
                     "\\pagestyle{empty}\n\\setlength{\\parindent}{0in}\n\\begin{document}\n"},
        {"latexPost", "\\end{document}"},
        {"latexsvg", false},
        // The card exists when its Audio field is filled.
        {"req", QJsonArray{QJsonArray{0, "any", QJsonArray{AudioField}}}},
        {"tags", QJsonArray()},
        {"vers", QJsonArray()}};
}

// Used for both decks, which differ just in id and name. "dyn" 0 makes an ordinary deck rather
// than a filtered one.
QJsonObject deckJson(qint64 id, const char *name, qint64 modSeconds)
{
    return QJsonObject{{"id", id},
                       {"name", name},
                       {"mod", modSeconds},
                       {"usn", -1},
                       {"lrnToday", QJsonArray{0, 0}},
                       {"revToday", QJsonArray{0, 0}},
                       {"newToday", QJsonArray{0, 0}},
                       {"timeToday", QJsonArray{0, 0}},
                       {"collapsed", false},
                       {"browserCollapsed", false},
                       {"desc", ""},
                       {"dyn", 0},
                       {"conf", kDefaultConfId},
                       {"extendNew", 0},
                       {"extendRev", 0}};
}

// The options group that both decks point to. The learning delays are in minutes, and
// initialFactor is in thousandths, so 2500 is an ease of 250%.
QJsonObject deckConfJson(qint64 modSeconds)
{
    return QJsonObject{{"id", kDefaultConfId},
                       {"name", "Default"},
                       {"mod", modSeconds},
                       {"usn", 0},
                       {"maxTaken", 60},
                       {"autoplay", true},
                       {"timer", 0},
                       {"replayq", true},
                       {"dyn", false},
                       {"new", QJsonObject{{"delays", QJsonArray{1, 10}},
                                           {"ints", QJsonArray{1, 4, 0}},
                                           {"initialFactor", 2500},
                                           {"order", 1},
                                           {"perDay", 20},
                                           {"bury", false}}},
                       {"lapse", QJsonObject{{"delays", QJsonArray{10}},
                                             {"mult", 0},
                                             {"minInt", 1},
                                             {"leechFails", 8},
                                             {"leechAction", 1}}},
                       {"rev", QJsonObject{{"perDay", 200},
                                           {"ease4", 1.3},
                                           {"ivlFct", 1},
                                           {"maxIvl", 36500},
                                           {"bury", false},
                                           {"hardFactor", 1.2}}}};
}

// curDeck and curModel refer by id to entries that buildCollection() puts into the decks and
// models columns of the same row.
QJsonObject collectionConfJson()
{
    return QJsonObject{
        {"nextPos", 1},          {"estTimes", true},     {"activeDecks", QJsonArray{1}},
        {"sortType", "noteFld"}, {"timeLim", 0},         {"sortBackwards", false},
        {"addToCur", true},      {"curDeck", kDeckId},   {"newSpread", 0},
        {"dueCounts", true},     {"curModel", kModelId}, {"collapseTime", 1200}};
}

// What names a line from export to export: its song, words and bounds.
QByteArray lineIdentity(const ExportLine &line)
{
    // The separators keep neighbouring parts from running together: without them song "ab" with
    // text "c" would hash like song "a" with text "bc", and bounds 1 and 23 like 12 and 3. The
    // translation and the audio path are left out, so changing them keeps a line's identity. The
    // note's guid and the clip's name are both cut from this digest, so a change to what is hashed
    // makes new notes of lines that were exported before.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(line.songName.toUtf8());
    hash.addData(QByteArrayView("\x1f"));
    hash.addData(line.text.toUtf8());
    hash.addData(QByteArrayView("\x1f"));
    hash.addData(QByteArray::number(line.startFrame));
    hash.addData(QByteArrayView("\x1f"));
    hash.addData(QByteArray::number(line.endFrame));
    return hash.result();
}

// A field as Anki holds it: HTML, and never the unit separator that parts a note's fields.
QString fieldHtml(const QString &text)
{
    // "a<b" becomes "a&lt;b", so the words show as written instead of being taken as markup. A
    // unit separator left inside a value would make five fields out of four when Anki splits the
    // note.
    QString html = text.toHtmlEscaped();
    html.replace(QChar(0x1f), QLatin1Char(' '));
    return html;
}

// Anki's duplicate check: the first 8 hex digits of the SHA-1 of the first field's text.
qint64 fieldChecksum(const QString &plainText)
{
    // Eight hex digits are 32 bits, which can exceed a signed int, hence the 64-bit result. For
    // "abc" the digest starts with a9993e36, which gives 2845392438. The caller passes the plain
    // words, not the escaped field, since Anki strips the HTML before it computes this sum.
    const QByteArray digest =
        QCryptographicHash::hash(plainText.toUtf8(), QCryptographicHash::Sha1).toHex();
    return digest.left(8).toLongLong(nullptr, 16);
}

// Decodes the line's stretch, sample-exact, through the player's decoder.
bool decodeLoop(const ExportLine &line, std::vector<std::int16_t> *pcm, PcmFormat *format,
                QString *error)
{
    const QString where = QDir::toNativeSeparators(line.audioPath);
    // endFrame is exclusive, so equal bounds mean an empty stretch. Refusing it here also
    // guarantees a positive frameCount for the allocation and the loop below.
    if (line.startFrame < 0 || line.endFrame <= line.startFrame) {
        *error = QCoreApplication::translate(
                     "AnkiExport", "The line “%1” of “%2” has no audio between its bounds.")
                     .arg(line.text, line.songName);
        return false;
    }
    const QByteArray path = QFile::encodeName(line.audioPath);
    const std::unique_ptr<AudioDecoder> decoder = makeAudioDecoder(path);
    QString reason;
    // The || stops at the first call that fails, so reason belongs to that call.
    if (!decoder->open(path, nullptr, &reason) || !decoder->seek(line.startFrame, &reason)) {
        *error = QCoreApplication::translate("AnkiExport", "Cannot read the song “%1” (%2): %3")
                     .arg(line.songName, where, reason);
        return false;
    }
    *format = decoder->format();
    const std::int64_t frameCount = line.endFrame - line.startFrame;
    // Sized in samples: 44100 stereo frames need 88200 values.
    pcm->assign(std::size_t(frameCount * format->channels), 0);
    std::int64_t done = 0;
    // A read may return fewer frames than asked for. If 1000 stereo frames are wanted and the
    // first read gives 600, the next one writes from sample 1200 and asks for the remaining 400.
    while (done < frameCount) {
        const std::int64_t n =
            decoder->read(pcm->data() + done * format->channels, frameCount - done, &reason);
        if (n < 0) {
            *error = QCoreApplication::translate("AnkiExport", "Cannot read the song “%1” (%2): %3")
                         .arg(line.songName, where, reason);
            return false;
        }
        // Zero frames before frameCount is reached means the song has ended. Without this exit the
        // loop would spin for good on a line that runs past the audio.
        if (n == 0) {
            *error = QCoreApplication::translate(
                         "AnkiExport", "The line “%1” ends after the end of the song “%2” (%3).")
                         .arg(line.text, line.songName, where);
            return false;
        }
        done += n;
    }
    return true;
}

// One line ready for the collection. The values in fields are already HTML, in Field order, while
// plainText stays unescaped. mediaName has to be the name used both in the [sound:] tag and in the
// media map.
struct Note
{
    QString plainText; // the words as they are, for Anki's sort field and duplicate check
    QByteArray guid;
    QString mediaName;
    QStringList fields;
};

// Writes one note and one card for each entry, through two statements that are prepared once and
// reused. It expects the tables of kSchema to exist; the caller opens the transaction before and
// commits after.
bool insertNotes(sqlite3 *db, const std::vector<Note> &notes, qint64 nowMs, QString *error)
{
    sqlite3_stmt *raw = nullptr;
    // No columns are named, so the values must follow the column order of notes in kSchema. The
    // tag has a space on both sides because Anki stores tags that way and searches for them with
    // the spaces.
    if (sqlite3_prepare_v2(
            db, "insert into notes values (?, ?, ?, ?, -1, ' lineplay ', ?, ?, ?, 0, '')", -1, &raw,
            nullptr) != SQLITE_OK)
        return sqlFailed(db, error);
    // Takes ownership before raw is reused for the second statement.
    const Statement noteInsert(raw);
    // Also bound by position to kSchema. The two zeros after the usn of -1 are type and queue,
    // which together make a new card; the zeros after due stand for an empty review history.
    if (sqlite3_prepare_v2(db,
                           "insert into cards values (?, ?, ?, 0, ?, -1, 0, 0, ?, 0, 0, 0, 0, 0, "
                           "0, 0, 0, '')",
                           -1, &raw, nullptr) != SQLITE_OK)
        return sqlFailed(db, error);
    const Statement cardInsert(raw);
    const qint64 nowSeconds = nowMs / 1000;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const Note &note = notes[i];
        // The index keeps ids apart within one export: with nowMs 1700000000000, three notes get
        // ids ending in 000, 001 and 002. A note and its card can share a number because they live
        // in different tables.
        const qint64 id = nowMs + qint64(i); // note and card ids are creation times in ms
        // One string holds all the fields, parted by the unit separator; fieldHtml() has removed
        // that character from the values that come from the user.
        const QByteArray fields = note.fields.join(QChar(0x1f)).toUtf8();
        // The sfld column is declared integer, so SQLite stores words that look like a number,
        // such as "42", as a number and anything else as text.
        const QByteArray sortField = note.plainText.toUtf8();
        sqlite3_stmt *s = noteInsert.get();
        sqlite3_bind_int64(s, 1, id);
        // SQLITE_TRANSIENT makes SQLite copy the bytes. The statement outlives this pass of the
        // loop and keeps its bindings across a reset, while fields and sortField are gone by then.
        sqlite3_bind_text(s, 2, note.guid.constData(), int(note.guid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, kModelId);
        sqlite3_bind_int64(s, 4, nowSeconds);
        sqlite3_bind_text(s, 5, fields.constData(), int(fields.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 6, sortField.constData(), int(sortField.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 7, fieldChecksum(note.plainText));
        if (sqlite3_step(s) != SQLITE_DONE)
            return sqlFailed(db, error);
        // A statement has to be reset before new values can be bound to it. The reset does not
        // clear the old values, but each parameter is bound afresh in the next pass.
        sqlite3_reset(s);

        s = cardInsert.get();
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, id);
        sqlite3_bind_int64(s, 3, kDeckId);
        sqlite3_bind_int64(s, 4, nowSeconds);
        sqlite3_bind_int64(s, 5, qint64(i) + 1); // a new card's due is its place in the queue
        if (sqlite3_step(s) != SQLITE_DONE)
            return sqlFailed(db, error);
        sqlite3_reset(s);
    }
    return true;
}

// The collection file's bytes, built in memory.
bool buildCollection(const std::vector<Note> &notes, QByteArray *file, QString *error)
{
    // The order here matters: schema, then one transaction with the col row, the notes and the
    // cards, then the commit, and last the copy of the finished database. Any failure returns
    // false with *error set and leaves *file untouched.
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
    // Wrapped before the result is looked at, because SQLite may return a handle even when opening
    // fails, and that handle holds the message and must still be closed. It is null just when
    // SQLite could not allocate one.
    const Database db(raw);
    if (opened != SQLITE_OK)
        return db ? sqlFailed(db.get(), error)
                  : (*error = QStringLiteral("SQLite cannot start."), false);
    if (!exec(db.get(), kSchema, error) || !exec(db.get(), "begin", error))
        return false;

    // One reading of the clock serves the whole collection. The mod and scm columns of col and the
    // note and card ids are in milliseconds; the other times written here are in seconds.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 nowSeconds = nowMs / 1000;
    // Anki looks decks up by their id written as a string, and that key has to equal the "id"
    // inside the object. The note type and the options group below are stored the same way.
    QJsonObject decks{
        {QString::number(kDefaultDeckId), deckJson(kDefaultDeckId, "Default", nowSeconds)},
        {QString::number(kDeckId), deckJson(kDeckId, kDeckName, nowSeconds)}};
    // These four byte arrays are bound with SQLITE_STATIC, so SQLite reads them in place: they
    // must stay alive and unchanged until the statement has been stepped.
    const QByteArray conf = json(collectionConfJson()).toUtf8();
    const QByteArray models =
        json(QJsonObject{{QString::number(kModelId), modelJson(nowSeconds)}}).toUtf8();
    const QByteArray decksJson = json(decks).toUtf8();
    const QByteArray dconf =
        json(QJsonObject{{QString::number(kDefaultConfId), deckConfJson(nowSeconds)}}).toUtf8();
    sqlite3_stmt *rawStatement = nullptr;
    // The single row that describes the collection. The 11 is its schema version and has to agree
    // with the tables in kSchema; the '{}' is an empty tag list.
    if (sqlite3_prepare_v2(db.get(),
                           "insert into col values (1, ?, ?, ?, 11, 0, 0, 0, ?, ?, ?, ?, '{}')", -1,
                           &rawStatement, nullptr) != SQLITE_OK)
        return sqlFailed(db.get(), error);
    const Statement col(rawStatement);
    // crt: the collection's creation, the day the scheduler counts from (a whole day).
    sqlite3_bind_int64(col.get(), 1, nowSeconds - nowSeconds % 86400);
    sqlite3_bind_int64(col.get(), 2, nowMs);
    sqlite3_bind_int64(col.get(), 3, nowMs);
    sqlite3_bind_text(col.get(), 4, conf.constData(), int(conf.size()), SQLITE_STATIC);
    sqlite3_bind_text(col.get(), 5, models.constData(), int(models.size()), SQLITE_STATIC);
    sqlite3_bind_text(col.get(), 6, decksJson.constData(), int(decksJson.size()), SQLITE_STATIC);
    sqlite3_bind_text(col.get(), 7, dconf.constData(), int(dconf.size()), SQLITE_STATIC);
    if (sqlite3_step(col.get()) != SQLITE_DONE)
        return sqlFailed(db.get(), error);
    // The commit comes before the serialization, so that the image is taken from a finished
    // database and not in the middle of a transaction.
    if (!insertNotes(db.get(), notes, nowMs, error) || !exec(db.get(), "commit", error))
        return false;

    sqlite3_int64 bytes = 0;
    // With no flags set, SQLite returns a copy in memory of its own, which has to go back through
    // sqlite3_free(). The QByteArray made from it copies the bytes again, so *file stays valid
    // once the guard has freed the image.
    unsigned char *image = sqlite3_serialize(db.get(), "main", &bytes, 0);
    if (!image)
        return sqlFailed(db.get(), error);
    std::unique_ptr<unsigned char, decltype(&sqlite3_free)> imageGuard(image, &sqlite3_free);
    *file = QByteArray(reinterpret_cast<const char *>(image), qsizetype(bytes));
    return true;
}

} // namespace

// Each line is decoded, encoded and added to the archive in turn, while the data for its note is
// gathered in memory. The collection can be built only after the loop, as it needs all the notes.
// One line that fails ends the whole export, and a file that was at path before stays as it was.
bool exportApkg(const QString &path, const QList<ExportLine> &lines, QString *error)
{
    const QString where = QDir::toNativeSeparators(path);
    // Puts the target path in front of a reason and returns false, so each failure below leaves
    // through the same sentence.
    auto fail = [&](const QString &reason) {
        *error =
            QCoreApplication::translate("AnkiExport", "Cannot export to %1: %2").arg(where, reason);
        return false;
    };
    if (lines.isEmpty())
        return fail(QCoreApplication::translate("AnkiExport", "no lines are chosen."));

    // Written beside path and renamed onto it by commit(); dropped unless committed.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return fail(out.errorString());
    // Declared after out, so it is destroyed first and does not outlive the device it was given.
    ZipWriter zip(&out);

    std::vector<Note> notes;
    QJsonObject media;
    QSet<QByteArray> exported; // a line chosen twice is one note
    QString reason;
    for (const ExportLine &line : lines) {
        const QByteArray identity = lineIdentity(line);
        // Skipped before any decoding. The comparison is by identity, so two lines that differ
        // just in their translation count as one, and the first of them is kept.
        if (exported.contains(identity))
            continue;
        exported.insert(identity);
        std::vector<std::int16_t> pcm;
        PcmFormat format;
        if (!decodeLoop(line, &pcm, &format, &reason))
            return fail(reason);
        QByteArray clip;
        if (!encodeGaplessMp3(pcm, format, &clip, &reason))
            return fail(reason);

        Note note;
        note.plainText = line.text;
        // The 20-byte digest is turned into text and cut to 10 characters, which keeps 60 bits. It
        // comes out the same at each export of an unchanged line, and Anki recognises a note it
        // has already imported by its guid.
        note.guid =
            identity.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                .left(10);
        // 16 hex digits keep 64 bits of the identity. A name made from the identity rather than
        // from a counter keeps the clips of different exports apart in Anki's one media folder,
        // while the same line gets the same name again.
        note.mediaName =
            QStringLiteral("lineplay-%1.mp3").arg(QString::fromLatin1(identity.toHex().left(16)));
        // Makes the slots first, so that the values can be assigned by Field index.
        note.fields.resize(FieldCount);
        note.fields[TextField] = fieldHtml(line.text);
        note.fields[AudioField] = QStringLiteral("[sound:%1]").arg(note.mediaName);
        note.fields[TranslationField] = fieldHtml(line.translation);
        note.fields[SongField] = fieldHtml(line.songName);

        // In a package the clips are stored under plain numbers, and the media map leads from each
        // number to its real name. The size is read before push_back(), so the first clip is "0";
        // repeated lines were skipped above and leave no gap.
        const QString number = QString::number(notes.size());
        if (!zip.addFile(number, clip, &reason))
            return fail(reason);
        media.insert(number, note.mediaName);
        notes.push_back(std::move(note));
    }

    QByteArray collection;
    if (!buildCollection(notes, &collection, &reason))
        return fail(reason);
    // The names "collection.anki2" and "media" are the ones Anki looks for in a package. The ||
    // chain stops at the first failure, and finish() has to come last, after all entries are in.
    if (!zip.addFile(QStringLiteral("collection.anki2"), collection, &reason) ||
        !zip.addFile(QStringLiteral("media"), QJsonDocument(media).toJson(QJsonDocument::Compact),
                     &reason) ||
        !zip.finish(&reason))
        return fail(reason);
    // The export counts as done only once the commit succeeds; a late write error, such as a full
    // disk, can still show up here.
    if (!out.commit())
        return fail(out.errorString());
    return true;
}
