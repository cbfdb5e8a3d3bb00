// SPDX-License-Identifier: GPL-3.0-or-later
#include "storedatabase.h"

#include "songidentity.h"
#include "sqlitestatement.h"
#include "sqlitetransaction.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace {

// Keeps the practice history of song lines in one SQLite file: plays, dictations, takes, hard
// marks and review state. Opening creates or migrates the schema and falls back to a database in
// memory when the file cannot be used. Calls that take a StoreLine go through lineId() and
// songId(), which know a song by a key of its audio and use the path as a shortcut. Recording an
// event or a mark is one transaction, which also puts a line that is hard into review_state. These
// values are stored in events.kind and repeated as literals in the SQL.
enum EventKind { KindPlay = 1, KindDictation = 2, KindTake = 3 };

// Version 1, created whole on a new file and reached by migration from older ones.
constexpr const char *kSchemaV1 = R"sql(
CREATE TABLE songs(
    id INTEGER PRIMARY KEY,
    audio_key BLOB NOT NULL UNIQUE,
    path TEXT NOT NULL,
    seen_ms INTEGER NOT NULL DEFAULT 0);
CREATE TABLE lines(
    id INTEGER PRIMARY KEY,
    song_id INTEGER NOT NULL REFERENCES songs(id),
    start_units INTEGER NOT NULL CHECK(start_units >= 0),
    text TEXT NOT NULL,
    UNIQUE(song_id, start_units, text));
CREATE INDEX lines_by_text ON lines(song_id, text);
CREATE TABLE events(
    id INTEGER PRIMARY KEY,
    line_id INTEGER NOT NULL REFERENCES lines(id),
    kind INTEGER NOT NULL CHECK(kind IN (1, 2, 3)),
    at_ms INTEGER NOT NULL,
    repeats INTEGER,
    attempts INTEGER,
    words_wrong INTEGER,
    take_path TEXT);
CREATE INDEX events_by_line ON events(line_id, kind, at_ms);
CREATE TABLE hard_marks(
    line_id INTEGER PRIMARY KEY REFERENCES lines(id),
    marked_ms INTEGER NOT NULL);
CREATE TABLE review_state(
    line_id INTEGER PRIMARY KEY REFERENCES lines(id),
    due_ms INTEGER NOT NULL,
    stability REAL NOT NULL,
    difficulty REAL NOT NULL,
    elapsed_days INTEGER NOT NULL,
    scheduled_days INTEGER NOT NULL,
    learning_steps INTEGER NOT NULL,
    reps INTEGER NOT NULL,
    lapses INTEGER NOT NULL,
    state INTEGER NOT NULL CHECK(state IN (0, 1, 2, 3)),
    last_review_ms INTEGER);
CREATE INDEX review_by_due ON review_state(due_ms);
)sql";

// From version 0: times in milliseconds become 1/4000 s, the hard column becomes hard_marks
// (the time it was marked was not kept: 0), review state starts empty.
constexpr const char *kMigrateV0ToV1 = R"sql(
ALTER TABLE songs ADD COLUMN seen_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE lines RENAME TO lines_v0;
ALTER TABLE events RENAME TO events_v0;
CREATE TABLE lines(
    id INTEGER PRIMARY KEY,
    song_id INTEGER NOT NULL REFERENCES songs(id),
    start_units INTEGER NOT NULL CHECK(start_units >= 0),
    text TEXT NOT NULL,
    UNIQUE(song_id, start_units, text));
CREATE INDEX lines_by_text ON lines(song_id, text);
INSERT INTO lines(id, song_id, start_units, text)
    SELECT id, song_id, start_ms * 4, text FROM lines_v0;
CREATE TABLE events(
    id INTEGER PRIMARY KEY,
    line_id INTEGER NOT NULL REFERENCES lines(id),
    kind INTEGER NOT NULL CHECK(kind IN (1, 2, 3)),
    at_ms INTEGER NOT NULL,
    repeats INTEGER,
    attempts INTEGER,
    words_wrong INTEGER,
    take_path TEXT);
CREATE INDEX events_by_line ON events(line_id, kind, at_ms);
INSERT INTO events SELECT id, line_id, kind, at_ms, repeats, attempts, words_wrong, take_path
    FROM events_v0;
CREATE TABLE hard_marks(
    line_id INTEGER PRIMARY KEY REFERENCES lines(id),
    marked_ms INTEGER NOT NULL);
INSERT INTO hard_marks SELECT id, 0 FROM lines_v0 WHERE hard != 0;
DROP TABLE events_v0;
DROP TABLE lines_v0;
CREATE TABLE review_state(
    line_id INTEGER PRIMARY KEY REFERENCES lines(id),
    due_ms INTEGER NOT NULL,
    stability REAL NOT NULL,
    difficulty REAL NOT NULL,
    elapsed_days INTEGER NOT NULL,
    scheduled_days INTEGER NOT NULL,
    learning_steps INTEGER NOT NULL,
    reps INTEGER NOT NULL,
    lapses INTEGER NOT NULL,
    state INTEGER NOT NULL CHECK(state IN (0, 1, 2, 3)),
    last_review_ms INTEGER);
CREATE INDEX review_by_due ON review_state(due_ms);
)sql";

// The hard rule (StoreDatabase) for the line whose id is LINE: its three conditions,
// separated by SEP (a comma for three columns, OR for one).
constexpr const char *kHardRule = R"sql(
    EXISTS(SELECT 1 FROM hard_marks WHERE line_id = LINE) SEP
    EXISTS(SELECT 1 FROM (SELECT words_wrong FROM events WHERE line_id = LINE AND kind = 2
                          ORDER BY at_ms DESC, id DESC LIMIT 3) WHERE words_wrong > 0) SEP
    COALESCE((SELECT SUM(1 + repeats) FROM events WHERE line_id = LINE AND kind = 1
              AND at_ms >= (SELECT MAX(at_ms) FROM events WHERE line_id = LINE AND kind = 1)
                           - 3600000), 0) >= 5
)sql";

// Builds a query around kHardRule by plain text replacement, so the arguments must be SQL
// fragments and not data. With "?1" and "," the rule gives the three columns hardReasons() reads;
// with "l.id" and "OR" it gives one condition for a WHERE. The replacement is case-sensitive, so
// LINE is replaced while line_id stays.
QByteArray hardRuleSql(const char *before, const char *line, const char *separator,
                       const char *after)
{
    return QByteArray(before) +
           QByteArray(kHardRule).replace("LINE", line).replace("SEP", separator) + after;
}

// The codes that let open() and checkPages() rename the file away. Other errors, such as a lock or
// a full disk, say nothing against its contents and must not cost the user the history.
bool isDamage(int code)
{
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

} // namespace

// GenericDataLocation adds no application name, so the path does not depend on the name the
// process runs under.
QString StoreDatabase::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/lineplay/lineplay.sqlite");
}

StoreDatabase::StoreDatabase(const QString &path)
{
    open(path);
}

StoreDatabase::~StoreDatabase() = default;

void StoreDatabase::open(const QString &path)
{
    // Kept for checkPages(), which sets this same file aside and opens the path again.
    m_path = path;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        openInMemory(QStringLiteral("Cannot create the folder \"%1\".").arg(folder));
        return;
    }
    // Opening takes locks the busy timeout does not always wait for: switching a new file to
    // WAL, and reading a WAL file another window is recovering, answer "locked" at once. Those
    // are retried for as long as the busy timeout would have waited.
    QElapsedTimer sinceOpen;
    sinceOpen.start();
    // Only failures by damage are counted: the && below reaches tries++ just for those, so waiting
    // for a lock does not use up the one attempt at setting the file aside. The timer is not
    // restarted, so the waits of all rounds share one limit.
    for (int tries = 0;;) {
        try {
            m_db = std::make_unique<SqliteConnection>(path);
            if (m_db->isReadOnly()) {
                m_db.reset();
                openInMemory(QStringLiteral("Cannot write \"%1\".").arg(path));
                return;
            }
            // A newer lineplay's file is left exactly as it is, journal mode and all.
            m_db->setBusyTimeoutMs(kBusyTimeoutMs);
            refuseNewerSchema(m_db->queryInt("PRAGMA user_version"));
            configure();
            bringSchemaUpToDate();
            // Set last, once the file is open and its schema is current. checkPages() goes by it,
            // and the fallback to memory clears it.
            m_keepsHistory = true;
            return;
        } catch (const SqliteError &error) {
            // The connection is closed before the wait or the rename, so this object holds neither
            // a lock on the file nor a handle to it while setAside() moves it.
            m_db.reset();
            if (error.code() == SQLITE_BUSY && sinceOpen.elapsed() < kBusyTimeoutMs) {
                QThread::msleep(10);
                continue;
            }
            // A damaged file is set aside once; a new file that fails too is not.
            if (isDamage(error.code()) && tries++ == 0) {
                setAside(path, error.message());
                // With the damaged file out of the way, the next round starts an empty one at the
                // same path.
                if (!m_setAsidePath.isEmpty())
                    continue;
            }
            openInMemory(error.message());
            return;
        }
    }
}

// Runs SQLite's quick_check on the open file and, when that reports damage, sets the file aside
// and opens a new store. After true, line ids handed out earlier no longer apply. False also
// covers a store in memory and a check that could not be finished.
bool StoreDatabase::checkPages()
{
    if (!m_keepsHistory)
        return false;
    QString damage;
    try {
        // The argument 1 stops the check at the first problem; a file without one gives the single
        // row "ok". The statement lives inside the try block so that it is finalised before
        // m_db.reset() closes the connection.
        SqliteStatement check(db(), "PRAGMA quick_check(1)");
        if (!check.step() || check.columnText(0) != QLatin1String("ok"))
            damage = check.columnText(0).simplified();
    } catch (const SqliteError &error) {
        // Anything but damage (another window holding a lock past the timeout) leaves the
        // check to the next start.
        if (!isDamage(error.code()))
            return false;
        damage = error.message();
    }
    if (damage.isEmpty())
        return false;
    m_db.reset();
    // The cached ids are row ids of the old file; in a new one the same number can belong to
    // another song.
    m_knownFiles.clear();
    m_keepsHistory = false;
    setAside(m_path, damage);
    // setAside() has already put the reason in m_openProblem, so openInMemory() is given none and
    // adds just its own sentence.
    if (m_setAsidePath.isEmpty())
        openInMemory(QString());
    else
        open(m_path);
    return true;
}

// The last resort that keeps the program usable: the same schema in a private database that is
// lost when its connection closes. A message already in m_openProblem stays in front of the new
// one, so the user reads about the damage as well as its result.
void StoreDatabase::openInMemory(const QString &why)
{
    const QString said = (why.isEmpty() ? QString() : why + u' ') +
                         QStringLiteral("Practice history is not kept this session.");
    m_openProblem = m_openProblem.isEmpty() ? said : m_openProblem + u' ' + said;
    m_keepsHistory = false;
    try {
        m_db = std::make_unique<SqliteConnection>(QStringLiteral(":memory:"));
        configure();
        bringSchemaUpToDate();
    } catch (const SqliteError &) {
        // Memory for a few tables failed: every later call fails with its own message.
        m_db.reset();
    }
}

void StoreDatabase::setAside(const QString &path, const QString &reason)
{
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = QStringLiteral("%1.damaged-%2").arg(path, stamp);
    // The stamp is exact to the second, so a name already taken gets -2, then -3 and so on.
    // QFile::rename() does not overwrite an existing file.
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = QStringLiteral("%1.damaged-%2-%3").arg(path, stamp).arg(n);
    if (!QFile::rename(path, aside)) {
        m_openProblem =
            QStringLiteral("The store \"%1\" is damaged (%2) and could not be set aside.")
                .arg(path, reason);
        return;
    }
    // The log and index of the damaged file belong to it: a new file must not pick them up.
    for (const char *suffix : {"-wal", "-shm"}) {
        // SQLite finds these files by adding the suffix to the database name, so the same suffix
        // on the new name keeps the log together with the damaged file.
        const QString side = path + QLatin1String(suffix);
        if (QFileInfo::exists(side))
            QFile::rename(side, aside + QLatin1String(suffix));
    }
    // Reached only when the rename worked; open() and checkPages() look at this path to decide
    // whether to start a new file.
    m_setAsidePath = aside;
    m_openProblem = QStringLiteral("The store \"%1\" was damaged (%2) It was set aside as \"%3\" "
                                   "and a new one started.")
                        .arg(path, reason, aside);
}

// To open(), SQLITE_CANTOPEN is neither busy nor damage, so a newer file is not retried or renamed
// and the session goes straight to memory. The version is tested once before configure() can
// change the file, and again under the write lock in case another process has upgraded it in
// between.
void StoreDatabase::refuseNewerSchema(qint64 version)
{
    if (version > kSchemaVersion) {
        throw SqliteError(QStringLiteral("The store was written by a newer lineplay (schema "
                                         "version %1; this one knows %2).")
                              .arg(version)
                              .arg(kSchemaVersion),
                          SQLITE_CANTOPEN);
    }
}

// Must run outside a transaction: inside one SQLite ignores a change of foreign_keys and refuses
// the switch to WAL. foreign_keys belongs to the connection, not the file, and so is set at each
// opening. A database in memory keeps its own journal mode without an error.
void StoreDatabase::configure()
{
    m_db->setBusyTimeoutMs(kBusyTimeoutMs);
    // WAL: a reader (the other window) never blocks the writer; with synchronous=NORMAL a
    // killed process loses nothing committed (a power cut may lose the latest changes, never
    // the file).
    m_db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
}

void StoreDatabase::bringSchemaUpToDate()
{
    // Read under the write lock, so two windows opening a new file at once create it once.
    SqliteTransaction transaction(db());
    const qint64 version = m_db->queryInt("PRAGMA user_version");
    refuseNewerSchema(version);
    if (version == kSchemaVersion) {
        transaction.commit();
        return;
    }
    // Version 0 is both a file just created and the oldest schema; whether any table exists tells
    // them apart.
    const bool empty = m_db->queryInt("SELECT COUNT(*) FROM sqlite_schema") == 0;
    // The migration copies both tables and drops events_v0 before lines_v0, so that no old event
    // still refers to a line when the lines go. Start times are multiplied by 4: 1500 ms becomes
    // 6000 units.
    m_db->exec(empty ? kSchemaV1 : kMigrateV0ToV1);
    // The version number rolls back with the rest of the transaction, so a failure halfway leaves
    // the old tables with their old number.
    m_db->exec("PRAGMA user_version = 1");
    transaction.commit();
}

// Looks a song up by the key songAudioKey() computes. Find only reads, See also updates the stored
// path, and Create does that and adds a missing song. A song that is not stored gives 0. A file
// that yields no key throws, unless the caller passes unreadable, which is then set to true and 0
// returned.
qint64 StoreDatabase::songId(const QString &audioPath, qint64 nowMs, SongUse use, bool *unreadable)
{
    const QFileInfo info(audioPath);
    const qint64 modifiedNs = info.lastModified().toMSecsSinceEpoch();
    qint64 id = 0;
    const auto known = m_knownFiles.constFind(audioPath);
    // An equal size and modification time, the latter in milliseconds, stand for an unchanged file
    // and save computing the key again. If either differs, the key decides, and a row found by it
    // replaces the entry.
    if (known != m_knownFiles.cend() && known->size == info.size() &&
        known->modifiedNs == modifiedNs) {
        id = known->songId;
    } else {
        QString error;
        const QByteArray key = songAudioKey(audioPath, &error);
        if (key.isEmpty() && unreadable) {
            *unreadable = true;
            return 0;
        }
        if (key.isEmpty())
            throw SqliteError(error, SQLITE_CANTOPEN);
        SqliteStatement find(db(), "SELECT id FROM songs WHERE audio_key = ?1");
        find.bind(1, key);
        if (find.step()) {
            id = find.columnInt(0);
            // Only rows committed before are remembered: an id of an insert that may still be
            // rolled back must not stay.
            m_knownFiles.insert(audioPath, {info.size(), modifiedNs, id});
        } else if (use == SongUse::Create) {
            SqliteStatement add(db(),
                                "INSERT INTO songs(audio_key, path, seen_ms) VALUES(?1, ?2, ?3)");
            add.bind(1, key).bind(2, audioPath).bind(3, nowMs).run();
            // The new row already holds this path and time, so the update below is not needed. A
            // later call finds the row by its key and caches it then.
            return m_db->lastInsertRowId();
        }
    }
    // Where the audio was seen last, also when it is known by its path already: two copies of
    // one song take turns.
    if (id != 0 && use != SongUse::Find) {
        // IS NOT leaves the row alone when the path is the same, so a repeated visit writes
        // nothing and seen_ms moves only together with the path.
        SqliteStatement seen(
            db(), "UPDATE songs SET path = ?2, seen_ms = ?3 WHERE id = ?1 AND path IS NOT ?2");
        seen.bind(1, id).bind(2, audioPath).bind(3, nowMs).run();
    }
    return id;
}

// Finds a line by song, start and exact text. With create a missing song and line are added;
// without it either one missing gives 0 and nothing is written. record() and setHard() call this
// inside their transaction, whose write lock keeps another process from inserting the same line
// between the search and the INSERT.
qint64 StoreDatabase::lineId(const StoreLine &line, qint64 nowMs, bool create)
{
    const qint64 song = songId(line.audioPath, nowMs, create ? SongUse::Create : SongUse::Find);
    if (song == 0)
        return 0;
    SqliteStatement find(db(), "SELECT id FROM lines WHERE song_id = ?1 AND start_units = ?2 "
                               "AND text = ?3");
    find.bind(1, song).bind(2, qint64(line.startUnits)).bind(3, line.text);
    if (find.step())
        return find.columnInt(0);
    if (!create)
        return 0;
    SqliteStatement add(db(), "INSERT INTO lines(song_id, start_units, text) VALUES(?1, ?2, ?3)");
    add.bind(1, song).bind(2, qint64(line.startUnits)).bind(3, line.text).run();
    return m_db->lastInsertRowId();
}

// Moves stored lines to the times of changed lyrics, so that their ids, and with them events,
// marks and review state, survive. Exact matches stay, the rest are paired within the same text.
// No row is added or deleted: a text not stored yet is skipped, and a stored line left without a
// partner keeps its old time.
void StoreDatabase::noteLyrics(const QString &audioPath, const QList<LineText> &lines, qint64 nowMs)
{
    SqliteTransaction transaction(db());
    const qint64 song = songId(audioPath, nowMs, SongUse::See);
    if (song == 0)
        return; // nothing stored for the song: nothing to re-key
    struct Stored
    {
        qint64 id;
        qint64 startUnits;
    };
    // Per text: the stored lines and the new times that have no exact match.
    std::map<QString, std::pair<std::vector<Stored>, std::vector<qint64>>> byText;
    {
        SqliteStatement all(db(), "SELECT id, start_units, text FROM lines WHERE song_id = ?1");
        all.bind(1, song);
        while (all.step())
            byText[all.columnText(2)].first.push_back({all.columnInt(0), all.columnInt(1)});
    }
    // A line the lyrics give twice at one time is one line.
    QSet<std::pair<std::int32_t, QString>> seen;
    for (const LineText &line : lines) {
        if (seen.contains({line.startUnits, line.text}))
            continue;
        seen.insert({line.startUnits, line.text});
        const auto found = byText.find(line.text);
        if (found == byText.end())
            continue;
        auto &[stored, fresh] = found->second;
        const auto exact = std::find_if(stored.begin(), stored.end(), [&](const Stored &s) {
            return s.startUnits == line.startUnits;
        });
        if (exact != stored.end())
            stored.erase(exact); // stays where it is
        else if (std::find(fresh.begin(), fresh.end(), line.startUnits) == fresh.end())
            fresh.push_back(line.startUnits);
    }
    // The shift of the times, from the texts that are unambiguous on both sides.
    std::vector<qint64> shifts;
    // One stored line and one new time left for a text make a sure pair. If A goes from 1000 to
    // 1400 and B from 2000 to 2400, both shifts are 400.
    for (const auto &[text, sides] : byText) {
        if (sides.first.size() == 1 && sides.second.size() == 1)
            shifts.push_back(sides.second.front() - sides.first.front().startUnits);
    }
    qint64 shift = 0;
    if (!shifts.empty()) {
        // The median, so that one line moved far does not pull the others along: 400, 400 and 9000
        // give index 3 / 2 = 1 and so 400. An even number of shifts gives the upper of the two
        // middle values.
        std::nth_element(shifts.begin(), shifts.begin() + shifts.size() / 2, shifts.end());
        shift = shifts[shifts.size() / 2];
    }
    SqliteStatement move(db(), "UPDATE lines SET start_units = ?2 WHERE id = ?1");
    for (auto &[text, sides] : byText) {
        auto &[stored, fresh] = sides;
        // Nearest pair first (after the shift), until one side runs out; ties go to the
        // earlier stored line and the earlier new time, so the result never depends on order.
        while (!stored.empty() && !fresh.empty()) {
            std::size_t bestStored = 0, bestFresh = 0;
            qint64 bestDistance = -1;
            for (std::size_t s = 0; s < stored.size(); ++s) {
                for (std::size_t f = 0; f < fresh.size(); ++f) {
                    // The shift matters where a text repeats. With stored starts 1000 and 2000,
                    // new times 1900 and 2900 and a shift of 900, both lines match at distance 0.
                    // Without the shift, 1900 would take the line at 2000, just 100 away, and the
                    // two histories would be swapped.
                    const qint64 distance = std::abs(fresh[f] - (stored[s].startUnits + shift));
                    const bool better = bestDistance < 0 || distance < bestDistance ||
                                        (distance == bestDistance &&
                                         (stored[s].startUnits < stored[bestStored].startUnits ||
                                          (stored[s].startUnits == stored[bestStored].startUnits &&
                                           fresh[f] < fresh[bestFresh])));
                    if (better) {
                        bestDistance = distance;
                        bestStored = s;
                        bestFresh = f;
                    }
                }
            }
            // The new time is free: fresh holds only times that no stored line of this text had,
            // each of them once, so the UPDATE cannot break UNIQUE(song_id, start_units, text).
            move.bind(1, stored[bestStored].id).bind(2, fresh[bestFresh]).run();
            // Needed before the next round can bind again.
            move.reset();
            stored.erase(stored.begin() + bestStored);
            fresh.erase(fresh.begin() + bestFresh);
        }
    }
    transaction.commit();
}

// The common path of the three public recorders. Columns that do not belong to the kind are stored
// as NULL, not 0. atMs is also the time noted for the song and, if the line enters review now, its
// due time.
qint64 StoreDatabase::record(const StoreLine &line, qint64 atMs, int kind, qint64 repeats,
                             qint64 attempts, qint64 wordsWrong, const QString *takePath)
{
    SqliteTransaction transaction(db());
    const qint64 id = lineId(line, atMs, true);
    SqliteStatement add(db(), "INSERT INTO events(line_id, kind, at_ms, repeats, attempts, "
                              "words_wrong, take_path) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    add.bind(1, id).bind(2, kind).bind(3, atMs);
    kind == KindPlay ? add.bind(4, repeats) : add.bindNull(4);
    kind == KindDictation ? add.bind(5, attempts).bind(6, wordsWrong) : add.bindNull(5).bindNull(6);
    takePath ? add.bind(7, *takePath) : add.bindNull(7);
    add.run();
    // After the INSERT, since the rule must count this event, and before the commit, so that the
    // event and the review row are stored together or not at all.
    enterReviewWhenHard(id, atMs);
    transaction.commit();
    return id;
}

qint64 StoreDatabase::recordPlay(const StoreLine &line, int repeats, qint64 atMs)
{
    // A negative count becomes 0, because the hard rule adds 1 + repeats for each play and a play
    // must not lower the sum.
    return record(line, atMs, KindPlay, std::max(0, repeats), 0, 0, nullptr);
}

qint64 StoreDatabase::recordDictation(const StoreLine &line, int attempts, int wordsWrong,
                                      qint64 atMs)
{
    return record(line, atMs, KindDictation, 0, std::max(0, attempts), std::max(0, wordsWrong),
                  nullptr);
}

qint64 StoreDatabase::recordTake(const StoreLine &line, const QString &takePath, qint64 atMs)
{
    return record(line, atMs, KindTake, 0, 0, 0, &takePath);
}

// The line is created even when the mark is being removed, so the returned id is valid either way.
// Marking twice keeps the time of the first mark. Removing the mark takes nothing out of
// review_state, and the line may still be hard for its dictations or replays.
qint64 StoreDatabase::setHard(const StoreLine &line, bool hard, qint64 atMs)
{
    SqliteTransaction transaction(db());
    const qint64 id = lineId(line, atMs, true);
    SqliteStatement mark(db(), hard ? "INSERT OR IGNORE INTO hard_marks VALUES(?1, ?2)"
                                    : "DELETE FROM hard_marks WHERE line_id = ?1");
    mark.bind(1, id);
    // The DELETE has a single parameter; binding a second one would fail as out of range.
    if (hard)
        mark.bind(2, atMs);
    mark.run();
    enterReviewWhenHard(id, atMs);
    transaction.commit();
    return id;
}

// Gives the reasons as flags, 0 when the line is not hard. A dictation with errors counts until
// three later ones without errors push it out. Replays are summed over the 3600000 ms before the
// newest play, not before now, so that reason does not lapse with time: two plays with 1 and 2
// repeats give 2 + 3 = 5, which is enough.
int StoreDatabase::hardReasons(qint64 lineId)
{
    static const QByteArray sql = hardRuleSql("SELECT ", "?1", ",", "");
    SqliteStatement rule(db(), sql.constData());
    rule.bind(1, lineId);
    // A SELECT without FROM gives exactly one row, so the result needs no test; an id without any
    // rows gives 0.
    rule.step();
    return (rule.columnInt(0) ? HardMarked : 0) | (rule.columnInt(1) ? HardDictationErrors : 0) |
           (rule.columnInt(2) ? HardReplays : 0);
}

// A new entry is due at atMs, with zeros and no last review. OR IGNORE keeps the row of a line
// already in review, so recording more events does not reset its progress. A line that stops being
// hard stays in.
void StoreDatabase::enterReviewWhenHard(qint64 lineId, qint64 atMs)
{
    if (hardReasons(lineId) == 0)
        return;
    SqliteStatement enter(db(), "INSERT OR IGNORE INTO review_state VALUES(?1, ?2, 0, 0, 0, 0, "
                                "0, 0, 0, 0, NULL)");
    enter.bind(1, lineId).bind(2, atMs).run();
}

// Replaces the whole row, or adds it when the line has none. The values go by position and must
// follow the column order that kSchemaV1 and the migration share. A lastReviewMs of 0 is stored as
// NULL and read back as 0. A state outside 0 to 3 fails the CHECK and throws, as OR REPLACE
// settles key conflicts only.
void StoreDatabase::updateReviewState(qint64 lineId, const ReviewState &state)
{
    SqliteTransaction transaction(db());
    SqliteStatement set(db(), "INSERT OR REPLACE INTO review_state VALUES(?1, ?2, ?3, ?4, ?5, "
                              "?6, ?7, ?8, ?9, ?10, ?11)");
    set.bind(1, lineId).bind(2, state.dueMs).bind(3, state.stability).bind(4, state.difficulty);
    set.bind(5, state.elapsedDays).bind(6, state.scheduledDays).bind(7, state.learningSteps);
    set.bind(8, state.reps).bind(9, state.lapses).bind(10, state.state);
    state.lastReviewMs != 0 ? set.bind(11, state.lastReviewMs) : set.bindNull(11);
    set.run(); // a line id the store does not hold fails its foreign key
    transaction.commit();
}

// The count covers all due lines, the list at most limit of them: 30 due lines with a limit of 20
// give a dueCount of 30 and 20 entries. The longest overdue come first, and equal times are
// ordered by line id to keep the result stable.
DueList StoreDatabase::dueLines(qint64 nowMs, int limit)
{
    DueList due;
    SqliteStatement count(db(), "SELECT COUNT(*) FROM review_state WHERE due_ms <= ?1");
    count.bind(1, nowMs);
    count.step();
    due.dueCount = count.columnInt(0);
    SqliteStatement list(db(), "SELECT r.line_id, s.path, l.start_units, l.text, r.due_ms, "
                               "r.stability, r.difficulty, r.elapsed_days, r.scheduled_days, "
                               "r.learning_steps, r.reps, r.lapses, r.state, r.last_review_ms "
                               "FROM review_state r JOIN lines l ON l.id = r.line_id "
                               "JOIN songs s ON s.id = l.song_id WHERE r.due_ms <= ?1 "
                               "ORDER BY r.due_ms, r.line_id LIMIT ?2");
    list.bind(1, nowMs).bind(2, limit);
    while (list.step()) {
        ReviewState state;
        state.dueMs = list.columnInt(4);
        state.stability = list.columnDouble(5);
        state.difficulty = list.columnDouble(6);
        state.elapsedDays = list.columnInt(7);
        state.scheduledDays = list.columnInt(8);
        state.learningSteps = list.columnInt(9);
        state.reps = list.columnInt(10);
        state.lapses = list.columnInt(11);
        state.state = list.columnInt(12);
        state.lastReviewMs = list.columnIsNull(13) ? 0 : list.columnInt(13);
        due.lines.append({list.columnInt(0), list.columnText(1), std::int32_t(list.columnInt(2)),
                          list.columnText(3), state.dueMs, state});
    }
    return due;
}

// Both numbers come from one statement, so they describe the same state of the database. MIN over
// no rows is NULL and becomes a nextDueMs of 0, which means that no later line is waiting.
DueCount StoreDatabase::dueCount(qint64 nowMs)
{
    DueCount due;
    SqliteStatement count(db(), "SELECT COUNT(*), (SELECT MIN(due_ms) FROM review_state "
                                "WHERE due_ms > ?1) FROM review_state WHERE due_ms <= ?1");
    count.bind(1, nowMs);
    count.step();
    due.dueCount = count.columnInt(0);
    due.nextDueMs = count.columnIsNull(1) ? 0 : count.columnInt(1);
    return due;
}

// No value means the line is not in review, which differs from a line that has just entered and
// has zeros in all but its due time.
std::optional<ReviewState> StoreDatabase::reviewState(qint64 lineId)
{
    SqliteStatement get(db(), "SELECT due_ms, stability, difficulty, elapsed_days, "
                              "scheduled_days, learning_steps, reps, lapses, state, "
                              "last_review_ms FROM review_state WHERE line_id = ?1");
    get.bind(1, lineId);
    if (!get.step())
        return std::nullopt;
    ReviewState state;
    state.dueMs = get.columnInt(0);
    state.stability = get.columnDouble(1);
    state.difficulty = get.columnDouble(2);
    state.elapsedDays = get.columnInt(3);
    state.scheduledDays = get.columnInt(4);
    state.learningSteps = get.columnInt(5);
    state.reps = get.columnInt(6);
    state.lapses = get.columnInt(7);
    state.state = get.columnInt(8);
    state.lastReviewMs = get.columnIsNull(9) ? 0 : get.columnInt(9);
    return state;
}

// Only reads: an unknown line gives an empty history and is not created, and the time 0 goes
// unused. An audio file whose key cannot be computed throws, as no unreadable flag is passed down.
LineHistory StoreDatabase::lineHistory(const StoreLine &line)
{
    const qint64 id = lineId(line, 0, false);
    return id == 0 ? LineHistory() : lineHistory(id);
}

LineHistory StoreDatabase::lineHistory(qint64 lineId)
{
    LineHistory history;
    SqliteStatement line(db(), "SELECT s.path, l.start_units, l.text FROM lines l "
                               "JOIN songs s ON s.id = l.song_id WHERE l.id = ?1");
    line.bind(1, lineId);
    if (!line.step())
        return history;
    // Filled only for a line that exists; an unknown id gets the default LineHistory back.
    history.lineId = lineId;
    history.songPath = line.columnText(0);
    history.startUnits = std::int32_t(line.columnInt(1));
    history.text = line.columnText(2);
    // A comparison is 1 or 0 in SQLite, so SUM(kind = 1) counts the plays. A SUM without any
    // values is NULL, which COALESCE turns into 0 for a line without events.
    SqliteStatement counts(db(), "SELECT COALESCE(SUM(kind = 1), 0), "
                                 "COALESCE(SUM(CASE kind WHEN 1 THEN repeats END), 0), "
                                 "COALESCE(SUM(kind = 2), 0) FROM events WHERE line_id = ?1");
    counts.bind(1, history.lineId);
    counts.step();
    history.playCount = counts.columnInt(0);
    history.repeatCount = counts.columnInt(1);
    history.dictationCount = counts.columnInt(2);
    SqliteStatement takes(db(), "SELECT take_path FROM events WHERE line_id = ?1 AND kind = 3 "
                                "ORDER BY at_ms, id");
    takes.bind(1, history.lineId);
    while (takes.step())
        history.takePaths.append(takes.columnText(0));
    history.hardReasons = hardReasons(history.lineId);
    if (const auto state = reviewState(history.lineId)) {
        history.inReview = true;
        history.review = *state;
    }
    return history;
}

QList<qint64> StoreDatabase::hardLineIds()
{
    // Static, so the text is put together once, at the first call.
    static const QByteArray sql =
        hardRuleSql("SELECT l.id FROM lines l WHERE ", "l.id", "OR", " ORDER BY l.id");
    QList<qint64> ids;
    SqliteStatement all(db(), sql.constData());
    while (all.step())
        ids.append(all.columnInt(0));
    return ids;
}

HardLineList StoreDatabase::hardLines()
{
    static const QByteArray sql = hardRuleSql(
        "SELECT l.id, s.path, l.start_units, l.text FROM lines l JOIN songs s ON s.id = "
        "l.song_id WHERE ",
        "l.id", "OR", " ORDER BY l.id");
    SqliteStatement all(db(), sql.constData());
    return readHardLines(all);
}

HardLineList StoreDatabase::hardLines(const QString &audioPath)
{
    // The parentheses tie the song to all three parts of the rule. AND binds tighter than OR, so
    // without them dictation errors or replays would let in lines of other songs.
    static const QByteArray sql = hardRuleSql(
        "SELECT l.id, s.path, l.start_units, l.text FROM lines l JOIN songs s ON s.id = "
        "l.song_id WHERE l.song_id = ?1 AND (",
        "l.id", "OR", ") ORDER BY l.id");
    bool unreadable = false; // then no song of this store is there now
    const qint64 song = songId(audioPath, 0, SongUse::Find, &unreadable);
    if (song == 0)
        return {};
    SqliteStatement ofSong(db(), sql.constData());
    ofSong.bind(1, song);
    return readHardLines(ofSong);
}

// The rows of a hard-line query (id, path, start, text), each with why it is hard.
HardLineList StoreDatabase::readHardLines(SqliteStatement &rows)
{
    HardLineList hard;
    while (rows.step()) {
        hard.lines.append({rows.columnInt(0), rows.columnText(1), std::int32_t(rows.columnInt(2)),
                           rows.columnText(3), 0});
    }
    // A second query for each line finds its reasons, after the first has been read to its end;
    // until then the field holds the 0 given above.
    for (HardLine &line : hard.lines)
        line.hardReasons = hardReasons(line.lineId);
    return hard;
}

// m_db is null when even the database in memory could not be made; calls that come through here
// then throw instead of using a null pointer. The reference must not be kept, since checkPages()
// can replace the connection.
SqliteConnection &StoreDatabase::db()
{
    if (!m_db)
        throw SqliteError(QStringLiteral("The store could not be opened."), SQLITE_CANTOPEN);
    return *m_db;
}
