// SPDX-License-Identifier: GPL-3.0-or-later
#include "reviewqueue.h"

#include "ankiexport.h"
#include "audiodecoder.h"
#include "lyricsreader.h"
#include "pcmformat.h"
#include "queuedcall.h"
#include "reviewstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <utility>
#include <vector>

namespace {

// What one song's lyrics say of its lines, read once per lookup.
struct SongLyrics
{
    QString path; // empty when there is no lyrics file beside the audio
    Lyrics lyrics;
};

// The song's name as the song list shows it: the file name up to its first "." after any
// leading dots.
QString songNameOf(const QString &audioPath)
{
    // "song.live.mp3" gives "song", and ".intro.mp3" gives ".intro", because the search for the
    // dot starts after the leading ones.
    const QString fileName = QFileInfo(audioPath).fileName();
    qsizetype from = 0;
    while (from < fileName.size() && fileName[from] == u'.')
        ++from;
    const qsizetype dot = fileName.indexOf(u'.', from);
    return dot < 0 ? fileName : fileName.left(dot);
}

SongLyrics readSongLyrics(const QString &audioPath)
{
    SongLyrics song;
    const QString lyricsPath =
        QFileInfo(audioPath).dir().filePath(songNameOf(audioPath) + QStringLiteral(".lrc"));
    QByteArray bytes;
    QString error;
    // A lyrics file that is absent or unreadable gives the same empty result, and the read error
    // is dropped. lookUp() then finds no matching line and leaves the item without end or
    // translation.
    if (!QFileInfo(lyricsPath).isFile() ||
        !readLyricsFile(QFile::encodeName(lyricsPath), &bytes, &error))
        return song;
    song.path = lyricsPath;
    song.lyrics = readLyrics(bytes);
    return song;
}

// Fills in the item's song, lyrics, end and translation from the files as they are now.
// Runs on the queue's thread.
void lookUp(ReviewItem &item, QHash<QString, SongLyrics> &songs)
{
    item.songName = songNameOf(item.audioPath);
    // An item whose song is gone keeps no end or translation, but still goes into the list;
    // advance() skips it with a message.
    item.audioMissing = !QFileInfo(item.audioPath).isFile();
    if (item.audioMissing)
        return;
    // The hash lives for one batch: lines of one song share a single read, and the next batch sees
    // the files afresh.
    auto found = songs.find(item.audioPath);
    if (found == songs.end())
        found = songs.insert(item.audioPath, readSongLyrics(item.audioPath));
    item.lyricsPath = found->path;
    const QList<LyricLine> &lines = found->lyrics.lines;
    bool present = false;
    for (const LyricLine &line : lines) {
        // For an item "hello" at 500, with lines "hello" and "bonjour" at 500 and another at 900,
        // the translation is "bonjour" and the end 900. With several other lines at that time the
        // first that isn't blank wins. The last line of a song finds no later time, so its end
        // stays unset.
        if (line.offset == item.startUnits) {
            if (line.words == item.text)
                present = true;
            else if (item.translation.isEmpty())
                item.translation = line.words;
        } else if (line.offset > item.startUnits) {
            item.endUnits = line.offset; // lines are in time order: the next later time
            break;
        }
    }
    if (!present) { // the lyrics changed since: neither end nor translation can be trusted
        item.translation.clear();
        item.endUnits.reset();
    }
}

// The loop's bounds of the item in frames of its song, for the export. Runs on the queue's
// thread; decodes to the end of the song only for a last line.
bool exportLineOf(const ReviewItem &item, ExportLine *line, QString *error)
{
    const QByteArray path = QFile::encodeName(item.audioPath);
    const std::unique_ptr<AudioDecoder> decoder = makeAudioDecoder(path);
    QString reason;
    if (!decoder->open(path, nullptr, &reason)) {
        *error = ReviewQueue::tr("Cannot read the song “%1” (%2): %3")
                     .arg(item.songName, QDir::toNativeSeparators(item.audioPath), reason);
        return false;
    }
    const PcmFormat format = decoder->format();
    line->songName = item.songName;
    line->text = item.text;
    line->translation = item.translation;
    line->audioPath = item.audioPath;
    // Offsets become frames at the song's own rate, so the decoder must be open before the bounds
    // can be computed.
    line->startFrame = offsetToFrame(item.startUnits, format.sampleRate);
    if (item.endUnits) {
        line->endFrame = offsetToFrame(*item.endUnits, format.sampleRate);
        return true;
    }
    // The samples are thrown away; the song is decoded only to count its frames. read() returns
    // frames, 0 at the end and a negative number on failure.
    std::vector<std::int16_t> block(std::size_t(4096) * std::size_t(format.channels));
    std::int64_t frames = 0;
    for (;;) {
        const std::int64_t n = decoder->read(block.data(), 4096, &reason);
        if (n < 0) {
            *error = ReviewQueue::tr("Cannot read the song “%1” (%2): %3")
                         .arg(item.songName, QDir::toNativeSeparators(item.audioPath), reason);
            return false;
        }
        if (n == 0)
            break;
        frames += n;
    }
    line->endFrame = frames;
    return true;
}

} // namespace

FsrsCard fsrsCardOf(const ReviewState &state)
{
    FsrsCard card;
    card.state = FsrsState(state.state);
    card.stability = state.stability;
    card.difficulty = state.difficulty;
    card.dueMs = state.dueMs;
    // The stored state uses 0 for "never reviewed", while the scheduler uses an empty optional.
    // reviewStateOf() maps it back.
    if (state.lastReviewMs != 0)
        card.lastReviewMs = state.lastReviewMs;
    card.elapsedDays = int(state.elapsedDays);
    card.scheduledDays = int(state.scheduledDays);
    card.reps = int(state.reps);
    card.lapses = int(state.lapses);
    card.learningStep = int(state.learningSteps);
    return card;
}

ReviewState reviewStateOf(const FsrsCard &card)
{
    ReviewState state;
    state.dueMs = card.dueMs;
    state.stability = card.stability;
    state.difficulty = card.difficulty;
    state.elapsedDays = card.elapsedDays;
    state.scheduledDays = card.scheduledDays;
    state.learningSteps = card.learningStep;
    state.reps = card.reps;
    state.lapses = card.lapses;
    // Stored as the enumerator's number, which fsrsCardOf() casts back without a check, so the
    // values of FsrsState must not be renumbered.
    state.state = qint64(card.state);
    state.lastReviewMs = card.lastReviewMs.value_or(0);
    return state;
}

ReviewQueue::ReviewQueue(ReviewStore *store, QObject *parent)
    : QObject(parent), m_store(store), m_worker(new QObject)
{
    qRegisterMetaType<ReviewItem>();
    // The worker was made without a parent because Qt does not move an object that has one to
    // another thread. It is therefore deleted through the thread's finished signal.
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
    connect(m_store, &ReviewStore::dueLinesReady, this, &ReviewQueue::onDueLines);
    connect(m_store, &ReviewStore::hardLinesReady, this, [this](const HardLineList &hard) {
        // Others ask the store for its hard lines too (the window, for its marks): any answer
        // after requestHardLines() is new enough, and none is looked up unasked.
        if (!std::exchange(m_hardAsked, false))
            return;
        QList<ReviewItem> items;
        for (const HardLine &line : hard.lines) {
            ReviewItem item;
            item.lineId = line.lineId;
            item.audioPath = line.songPath;
            item.startUnits = line.startUnits;
            item.text = line.text;
            item.hardReasons = line.hardReasons;
            items.append(item);
        }
        // Copied out, because the closure runs after this slot has returned and must not refer to
        // its argument.
        const QString error = hard.error;
        // The file reads happen on the worker's thread. The result is posted back so that the
        // signal is emitted from the queue's own thread.
        postQueued(m_worker, [this, items = std::move(items), error]() mutable {
            QHash<QString, SongLyrics> songs;
            for (ReviewItem &item : items)
                lookUp(item, songs);
            postQueued(this, [this, items, error] { emit hardLinesReady(items, error); });
        });
    });
}

ReviewQueue::~ReviewQueue()
{
    // The posted jobs use this, so the thread must have ended before the members are destroyed. A
    // job already running is waited for, which can take as long as an export.
    m_thread.quit();
    m_thread.wait();
}

void ReviewQueue::refresh(qint64 nowMs)
{
    // A refresh ends a running drill without emitting drillEnded. Raising the generation makes any
    // lookup still under way stale.
    m_drill.reset();
    ++m_lookupGeneration;
    m_store->requestDueLines(nowMs);
}

void ReviewQueue::onDueLines(const DueList &due)
{
    // An error does not stop here: the lines that did arrive, perhaps none, are still looked up
    // and listReady still follows.
    if (!due.error.isEmpty())
        emit status(tr("The lines due for review could not be read: %1").arg(due.error));
    QList<ReviewItem> items;
    for (const DueLine &line : due.lines) {
        ReviewItem item;
        item.lineId = line.lineId;
        item.audioPath = line.songPath;
        item.startUnits = line.startUnits;
        item.text = line.text;
        item.review = line.review;
        items.append(item);
    }
    // Remembered so that a late result can be told from a current one. If refresh() raises the
    // generation from 1 to 2 during a lookup, the result tagged 1 is dropped and m_items stays as
    // it was.
    const quint64 generation = m_lookupGeneration;
    postQueued(m_worker, [this, items = std::move(items), generation]() mutable {
        QHash<QString, SongLyrics> songs;
        for (ReviewItem &item : items)
            lookUp(item, songs);
        postQueued(this, [this, items, generation] {
            if (generation != m_lookupGeneration)
                return;
            m_items = items;
            emit listReady();
        });
    });
}

void ReviewQueue::startDrill(const QList<qint64> &lineIds)
{
    QList<ReviewItem> lines;
    // An empty lineIds takes the whole list. The drill follows the order of m_items, not that of
    // lineIds.
    for (const ReviewItem &item : std::as_const(m_items)) {
        if (lineIds.isEmpty() || lineIds.contains(item.lineId))
            lines.append(item);
    }
    m_drill = lines;
    advance();
}

void ReviewQueue::advance()
{
    // Needs a drill in progress. Afterwards m_drill is either reset or starts with a line whose
    // song was found at lookup; current(), preview() and grade() rely on this when they call
    // first() or takeFirst() without checking for an empty list.
    while (!m_drill->isEmpty() && m_drill->first().audioMissing) {
        const ReviewItem gone = m_drill->takeFirst();
        emit status(tr("Skipped “%1”: the song “%2” is no longer at %3.")
                        .arg(gone.text, gone.songName, QDir::toNativeSeparators(gone.audioPath)));
    }
    if (m_drill->isEmpty()) {
        // Reset before the signal, so a slot that asks for current() already gets none.
        m_drill.reset();
        emit drillEnded(tr("No lines are due."));
        return;
    }
    emit currentChanged(m_drill->first());
}

std::optional<ReviewItem> ReviewQueue::current() const
{
    if (!m_drill)
        return std::nullopt;
    return m_drill->first();
}

std::optional<FsrsCard> ReviewQueue::preview(FsrsGrade grade, qint64 nowMs) const
{
    if (!m_drill)
        return std::nullopt;
    // The same computation as in grade(), but nothing is stored, so each grade's outcome can be
    // shown beforehand.
    return fsrsNext(fsrsCardOf(m_drill->first().review), grade, nowMs);
}

bool ReviewQueue::grade(FsrsGrade grade, qint64 nowMs)
{
    if (!m_drill)
        return false;
    // The line leaves the drill whatever its grade. Even after Again it does not return in this
    // drill.
    const ReviewItem graded = m_drill->takeFirst();
    const ReviewState next = reviewStateOf(fsrsNext(fsrsCardOf(graded.review), grade, nowMs));
    m_store->updateReviewState(graded.lineId, next);
    // Keeps the list in step with the store, so that a second drill started without a refresh
    // schedules from the new state and not the old one.
    for (ReviewItem &item : m_items) {
        if (item.lineId == graded.lineId)
            item.review = next;
    }
    advance();
    return true;
}

void ReviewQueue::stopDrill()
{
    // Lines not yet graded keep their state, and no drillEnded is emitted.
    m_drill.reset();
}

void ReviewQueue::requestHardLines()
{
    // The first answer to arrive clears the flag, so two requests made before it give one
    // hardLinesReady.
    m_hardAsked = true;
    m_store->requestHardLines();
}

bool ReviewQueue::exportLines(const QString &path, const QList<ReviewItem> &lines)
{
    // One export at a time. The flag stays set until the closing closure has run on the queue's
    // thread.
    if (m_exporting)
        return false;
    m_exporting = true;
    postQueued(m_worker, [this, path, lines] {
        QString error;
        QList<ExportLine> exported;
        // An empty list takes the same path as other failures, so the caller still gets
        // exportFinished.
        bool ok = !lines.isEmpty();
        if (!ok)
            error = tr("There are no lines to export.");
        for (const ReviewItem &item : lines) {
            ExportLine line;
            // The assignment is intended: the first song that cannot be read leaves ok false and
            // ends the whole export before a package is written.
            if (!(ok = exportLineOf(item, &line, &error)))
                break;
            exported.append(line);
        }
        if (ok)
            ok = exportApkg(path, exported, &error);
        const QString message =
            !ok ? tr("Export failed: %1").arg(error)
            : exported.size() == 1
                ? tr("1 line exported to %1.").arg(QDir::toNativeSeparators(path))
                : tr("%1 lines exported to %2.")
                      .arg(exported.size())
                      .arg(QDir::toNativeSeparators(path));
        postQueued(this, [this, ok, message] {
            // Cleared before the signal, so a slot may start the next export at once.
            m_exporting = false;
            emit exportFinished(ok, message);
        });
    });
    // True means only that the export was started; its outcome comes with exportFinished.
    return true;
}
