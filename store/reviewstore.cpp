// SPDX-License-Identifier: GPL-3.0-or-later
#include "reviewstore.h"

#include "queuedcall.h"
#include "storedatabase.h"

#include <QDateTime>
#include <QMetaObject>

#include <memory>

// Keeps all database work on one thread and brings the results back to the owner's. Requests are
// closures posted to m_worker and run in the order posted: the one opening the database comes
// first, the one deleting it last. Changes go through write(), reads through readLatest(),
// readHistory() or the same scheme spelled out in requestDueLines(). Each kind of read has a
// counter on the owner's thread and an atomic copy: the worker checks the copy before reading, the
// owner checks the counter before signalling.
ReviewStore::ReviewStore(const QString &path, QObject *parent)
    : QObject(parent), m_worker(new QObject)
{
    qRegisterMetaType<DueList>();
    qRegisterMetaType<DueCount>();
    qRegisterMetaType<LineHistory>();
    qRegisterMetaType<HardLineList>();
    qRegisterMetaType<ReviewState>();
    m_thread.setObjectName("review store");
    // The worker has no parent because Qt refuses to move an object that has one; that is why the
    // destructor deletes it by hand.
    m_worker->moveToThread(&m_thread);
    m_thread.start();
    postQueued(m_worker, [this, path] {
        // Later requests dereference m_database without a check, so this has to stay the first
        // call posted.
        m_database = new StoreDatabase(path);
        m_database->checkPages();
        if (!m_database->openProblem().isEmpty())
            tellProblem(m_database->openProblem());
    });
}

// Must not run on m_thread: the blocking call would then wait for itself.
ReviewStore::~ReviewStore()
{
    // Queued after every request so far, so they all run first.
    QMetaObject::invokeMethod(
        m_worker,
        [this] {
            delete m_database;
            m_database = nullptr;
        },
        Qt::BlockingQueuedConnection);
    // wait() returns only after the event loop has been told to quit, so the order of these two
    // matters.
    m_thread.quit();
    m_thread.wait();
    delete m_worker; // its thread has ended: nothing runs on it any more
}

void ReviewStore::tellProblem(const QString &message)
{
    // From m_thread to the owner's thread, where problem() is emitted.
    postQueued(this, [this, message] { emit problem(message); });
}

template <typename Change> void ReviewStore::write(Change change)
{
    // Read on the calling thread, so a write that waits in the queue still carries the moment it
    // was asked for.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    postQueued(m_worker, [this, change = std::move(change), nowMs] {
        try {
            change(*m_database, nowMs);
            m_writesFailing = false;
        } catch (const SqliteError &error) {
            // Outcomes of fail, fail, success, fail produce messages for the first and the fourth
            // only.
            if (!m_writesFailing)
                tellProblem(
                    QStringLiteral("Practice history was not saved. %1").arg(error.message()));
            m_writesFailing = true;
        }
    });
}

void ReviewStore::noteLyrics(const QString &audioPath, const QList<LineText> &lines)
{
    // Captured by value, since the change runs after this call has returned and the caller's
    // objects may be gone.
    write([audioPath, lines](StoreDatabase &db, qint64 nowMs) {
        db.noteLyrics(audioPath, lines, nowMs);
    });
}

void ReviewStore::recordPlay(const StoreLine &line, int repeats)
{
    write(
        [line, repeats](StoreDatabase &db, qint64 nowMs) { db.recordPlay(line, repeats, nowMs); });
}

void ReviewStore::recordDictation(const StoreLine &line, int attempts, int wordsWrong)
{
    write([line, attempts, wordsWrong](StoreDatabase &db, qint64 nowMs) {
        db.recordDictation(line, attempts, wordsWrong, nowMs);
    });
}

void ReviewStore::recordTake(const StoreLine &line, const QString &takePath)
{
    write([line, takePath](StoreDatabase &db, qint64 nowMs) {
        db.recordTake(line, takePath, nowMs);
    });
}

void ReviewStore::setHard(const StoreLine &line, bool hard)
{
    write([line, hard](StoreDatabase &db, qint64 nowMs) { db.setHard(line, hard, nowMs); });
}

void ReviewStore::updateReviewState(qint64 lineId, const ReviewState &state)
{
    write([lineId, state](StoreDatabase &db, qint64) { db.updateReviewState(lineId, state); });
}

void ReviewStore::requestDueLines(qint64 nowMs, int limit)
{
    // Counting starts at 1, so the initial 0 never matches a request.
    const quint64 generation = ++m_dueGeneration;
    m_dueWanted.store(generation);
    postQueued(m_worker, [this, nowMs, limit, generation] {
        if (m_dueWanted.load() != generation)
            return;
        DueList due;
        try {
            due = m_database->dueLines(nowMs, limit);
        } catch (const SqliteError &error) {
            // A failed read is still answered: the list goes back empty with its error set.
            due = DueList();
            due.error = error.message();
        }
        postQueued(this, [this, generation, due = std::move(due)] {
            // The second check catches a request or a cancel made while the read was running. If
            // read 5 finishes after 6 was asked for, 5 no longer equals the counter and is
            // dropped.
            if (generation == m_dueGeneration)
                emit dueLinesReady(due);
        });
    });
}

void ReviewStore::requestDueCount(qint64 nowMs)
{
    readLatest<DueCount>(
        m_dueCountGeneration, m_dueCountWanted,
        [nowMs](StoreDatabase &db) { return db.dueCount(nowMs); },
        [this](const DueCount &due) { emit dueCountReady(due); });
}

// Raises both numbers without posting anything: a read still queued fails the worker's check, and
// one already running fails the owner's.
void ReviewStore::cancelDueLines()
{
    m_dueWanted.store(++m_dueGeneration);
}

void ReviewStore::requestHardLines()
{
    readLatest<HardLineList>(
        m_hardGeneration, m_hardWanted, [](StoreDatabase &db) { return db.hardLines(); },
        [this](const HardLineList &hard) { emit hardLinesReady(hard); });
}

void ReviewStore::requestSongHardLines(const QString &audioPath)
{
    // The path is captured by the answer as well, so the signal can say which song the lines
    // belong to.
    readLatest<HardLineList>(
        m_songHardGeneration, m_songHardWanted,
        [audioPath](StoreDatabase &db) { return db.hardLines(audioPath); },
        [this, audioPath](const HardLineList &hard) { emit songHardLinesReady(audioPath, hard); });
}

// The counters are captured by reference and used after this call returns, so callers must pass
// members, never locals. Result needs a default constructor and an error member. The read runs on
// m_thread, the answer on the owner's thread, where it may emit.
template <typename Result, typename Read, typename Answer>
void ReviewStore::readLatest(quint64 &generation, std::atomic<quint64> &wanted, Read read,
                             Answer answer)
{
    const quint64 asked = ++generation;
    wanted.store(asked);
    postQueued(m_worker, [this, &generation, &wanted, asked, read = std::move(read),
                          answer = std::move(answer)] {
        if (wanted.load() != asked)
            return;
        Result result;
        try {
            result = read(*m_database);
        } catch (const SqliteError &error) {
            result = Result();
            result.error = error.message();
        }
        postQueued(this, [&generation, asked, answer, result = std::move(result)] {
            if (asked == generation)
                answer(result);
        });
    });
}

void ReviewStore::requestLineHistory(const StoreLine &line)
{
    readHistory([line](StoreDatabase &db) { return db.lineHistory(line); });
}

void ReviewStore::requestLineHistory(qint64 lineId)
{
    // Shares its counter with the overload above, so a read by id replaces one by line and the
    // other way round.
    readHistory([lineId](StoreDatabase &db) { return db.lineHistory(lineId); });
}

// Follows the same two checks as readLatest(), with the history's own counter pair, which
// cancelLineHistory() also raises.
template <typename Read> void ReviewStore::readHistory(Read read)
{
    const quint64 generation = ++m_historyGeneration;
    m_historyWanted.store(generation);
    postQueued(m_worker, [this, read = std::move(read), generation] {
        if (m_historyWanted.load() != generation)
            return;
        LineHistory history;
        try {
            history = read(*m_database);
        } catch (const SqliteError &error) {
            history = LineHistory();
            history.error = error.message();
        }
        postQueued(this, [this, generation, history = std::move(history)] {
            if (generation == m_historyGeneration)
                emit lineHistoryReady(history);
        });
    });
}

void ReviewStore::cancelLineHistory()
{
    m_historyWanted.store(++m_historyGeneration);
}
