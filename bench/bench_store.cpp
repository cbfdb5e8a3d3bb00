// SPDX-License-Identifier: GPL-3.0-or-later
// The review store on a file holding 100,000 lines' history (100 songs of 1,000 lines; each
// line played twice, half of them dictated, a fifth under review with due dates spread over
// 60 days around now, so about 10,000 are due):
// - opening it (StoreDatabase: WAL, schema version), goal <= 50 ms, and the check of every
//   page that follows on the store's thread (StoreDatabase::checkPages());
// - the due list (the first ReviewStore::kDueListLimit due lines and the count), goal <= 20 ms,
//   and the same through ReviewStore, request to signal on the calling thread;
// - ReviewStore::recordPlay() on the calling thread (it only queues), goal <= 1 ms, and how
//   long the store's thread takes to commit each one;
// - the hard lines of every song, and of the one song the window shows (on the store's thread).
#include "benchsupport.h"
#include "reviewstore.h"
#include "sqliteconnection.h"
#include "sqlitestatement.h"
#include "sqlitetransaction.h"
#include "storedatabase.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSongs = 100;
constexpr int kLinesPerSong = 1000;
constexpr qint64 kDayMs = 86'400'000;

double msSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void print(const char *what, const std::vector<double> &ms, const char *goal)
{
    const Percentiles p = percentiles(ms);
    std::printf("  %s: p50 %.3f ms, p95 %.3f ms, max %.3f ms over %zu (%s)\n", what, p.p50, p.p95,
                p.max, ms.size(), goal);
}

// Fills the store in one transaction, straight through the SQLite layer (recording 300,000
// events one transaction each would take minutes and measure nothing wanted here).
void fill(const QString &path, qint64 nowMs)
{
    {
        StoreDatabase created(path); // makes the schema
        if (!created.openProblem().isEmpty())
            qFatal("%s", qPrintable(created.openProblem()));
    }
    SqliteConnection db(path, true);
    SqliteTransaction transaction(db);
    SqliteStatement song(db,
                         "INSERT INTO songs(id, audio_key, path, seen_ms) VALUES(?1, ?2, ?3, ?4)");
    SqliteStatement line(
        db, "INSERT INTO lines(id, song_id, start_units, text) VALUES(?1, ?2, ?3, ?4)");
    SqliteStatement event(db, "INSERT INTO events(line_id, kind, at_ms, repeats, attempts, "
                              "words_wrong) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    SqliteStatement review(
        db, "INSERT INTO review_state VALUES(?1, ?2, 3.2, 5.1, 2, 4, 0, 3, 1, 2, ?3)");
    QRandomGenerator random(17);
    qint64 lineId = 0;
    for (int s = 1; s <= kSongs; ++s) {
        QByteArray key(32, Qt::Uninitialized);
        for (char &c : key)
            c = char(random.bounded(256));
        song.bind(1, qint64(s)).bind(2, key);
        song.bind(3, QStringLiteral("/home/learner/Music/Album %1/Track %1.mp3").arg(s));
        song.bind(4, nowMs).run();
        song.reset();
        for (int l = 0; l < kLinesPerSong; ++l) {
            ++lineId;
            line.bind(1, lineId).bind(2, qint64(s)).bind(3, qint64(l) * 12000);
            line.bind(4,
                      QStringLiteral("Line %1 of song %2, some words to practise").arg(l).arg(s));
            line.run();
            line.reset();
            const qint64 atMs = nowMs - random.bounded(90) * kDayMs;
            for (int play = 0; play < 2; ++play) {
                event.bind(1, lineId).bind(2, 1).bind(3, atMs + play).bind(4, play * 2);
                event.bindNull(5).bindNull(6).run();
                event.reset();
            }
            if (l % 2 == 0) {
                event.bind(1, lineId).bind(2, 2).bind(3, atMs + 2).bindNull(4);
                event.bind(5, 1).bind(6, random.bounded(3)).run();
                event.reset();
            }
            if (l % 5 == 0) {
                const qint64 dueMs = nowMs + (random.bounded(60 * 24) - 30 * 24) * 3'600'000LL;
                review.bind(1, lineId).bind(2, dueMs).bind(3, atMs).run();
                review.reset();
            }
        }
    }
    transaction.commit();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath("lineplay.sqlite");
    const QString songPath = dir.filePath("song.mp3");
    {
        QFile song(songPath);
        if (!song.open(QIODevice::WriteOnly) || song.write(QByteArray(200'000, 's')) != 200'000)
            qFatal("cannot write %s", qPrintable(songPath));
    }
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    auto start = Clock::now();
    fill(path, nowMs);
    std::printf("review store, %d lines' history (%lld KiB on disk, filled in %.0f ms)\n",
                kSongs * kLinesPerSong, QFileInfo(path).size() / 1024, msSince(start));

    std::vector<double> openMs;
    for (int i = 0; i < 30; ++i) {
        start = Clock::now();
        StoreDatabase db(path);
        openMs.push_back(msSince(start));
        if (!db.openProblem().isEmpty())
            qFatal("%s", qPrintable(db.openProblem()));
    }
    print("open", openMs, "goal <= 50 ms");
    std::vector<double> checkMs;
    for (int i = 0; i < 10; ++i) {
        StoreDatabase db(path);
        start = Clock::now();
        if (db.checkPages())
            qFatal("%s", qPrintable(db.openProblem()));
        checkMs.push_back(msSince(start));
    }
    print("check of every page, on the store's thread after opening", checkMs, "for the record");

    StoreDatabase db(path);
    std::vector<double> dueMs;
    qint64 dueCount = 0;
    for (int i = 0; i < 50; ++i) {
        start = Clock::now();
        const DueList due = db.dueLines(nowMs, ReviewStore::kDueListLimit);
        dueMs.push_back(msSince(start));
        dueCount = due.dueCount;
    }
    char label[96];
    std::snprintf(label, sizeof label, "due list (%lld due, first %d listed)", dueCount,
                  ReviewStore::kDueListLimit);
    print(label, dueMs, "goal <= 20 ms");

    ReviewStore store(path);
    std::vector<double> asyncDueMs;
    for (int i = 0; i < 30; ++i) {
        bool answered = false;
        auto connection = QObject::connect(&store, &ReviewStore::dueLinesReady,
                                           [&](const DueList &) { answered = true; });
        start = Clock::now();
        store.requestDueLines(nowMs);
        while (!answered)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        asyncDueMs.push_back(msSince(start));
        QObject::disconnect(connection);
    }
    print("due list through ReviewStore, request to signal", asyncDueMs, "for the record");

    // Plays as practice makes them: one call, then the event loop runs a while.
    std::vector<double> recordMs;
    constexpr int kPlays = 2000;
    const auto writesStart = Clock::now();
    for (int i = 0; i < kPlays; ++i) {
        const StoreLine line{songPath, (i % 200) * 12000,
                             QStringLiteral("Bench line %1").arg(i % 200)};
        start = Clock::now();
        store.recordPlay(line, i % 3);
        recordMs.push_back(msSince(start));
        QCoreApplication::processEvents();
    }
    print("recordPlay() on the calling thread", recordMs, "goal <= 1 ms");
    bool answered = false;
    QObject::connect(&store, &ReviewStore::lineHistoryReady,
                     [&](const LineHistory &) { answered = true; });
    store.requestLineHistory({songPath, 0, "Bench line 0"});
    while (!answered)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::printf("  %d plays committed on the store's thread in %.0f ms (%.3f ms each)\n", kPlays,
                msSince(writesStart), msSince(writesStart) / kPlays);

    // The hard lines: every song's (the review list's export) against the one song's the window
    // asks for after each play and mark (its 200 lines, each played 10 times: hard).
    StoreDatabase reader(path);
    std::vector<double> allHardMs;
    std::vector<double> songHardMs;
    qsizetype allHard = 0;
    qsizetype songHard = 0;
    for (int i = 0; i < 10; ++i) {
        start = Clock::now();
        allHard = reader.hardLines().lines.size();
        allHardMs.push_back(msSince(start));
        start = Clock::now();
        songHard = reader.hardLines(songPath).lines.size();
        songHardMs.push_back(msSince(start));
    }
    std::snprintf(label, sizeof label, "every hard line (%lld)", qint64(allHard));
    print(label, allHardMs, "for the record");
    std::snprintf(label, sizeof label, "one song's hard lines (%lld)", qint64(songHard));
    print(label, songHardMs, "for the record");
    return 0;
}
