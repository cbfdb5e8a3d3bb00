// SPDX-License-Identifier: GPL-3.0-or-later
#include "practicesession.h"

#include "pausesnapper.h"
#include "songindexjob.h"

#include <system_error>

namespace {

// Where stamps (song offsets) fall in a play that began at startOffset of the song at speed
// and lasted originalSeconds: seconds from its start, those before it or past its end left out.
std::vector<double> stampSecondsIn(const QList<WordStamp> &stamps, std::int32_t startOffset,
                                   double speed, double originalSeconds)
{
    std::vector<double> seconds;
    // Written as a negation so that NaN is turned away along with zero and negative speeds, before
    // the division below.
    if (!(speed > 0))
        return seconds;
    for (const WordStamp &stamp : stamps) {
        // A stamp at 6000 in a play from 4000 at speed 0.5 falls at 2000 / 4000 / 0.5 = 1.0 s:
        // slowed down, the word comes later in the clip than in the song.
        const double at = double(stamp.offset - startOffset) / kOffsetUnitsPerSecond / speed;
        if (at >= 0 && at <= originalSeconds)
            seconds.push_back(at);
    }
    return seconds;
}

} // namespace

PracticeSession::PracticeSession(SoundOutputFactory makeOutput, QObject *parent)
    : QObject(parent), m_lyricsJob(new LyricsLoadJob(this)), LineOffsets(kLineOffsetsMinSize, 0)
{
    // The other methods use m_player without a null check, so it has to exist from here on.
    makePlayer(std::move(makeOutput));
    connect(m_lyricsJob, &LyricsLoadJob::loaded, this, &PracticeSession::lyricsLoaded);
    connect(&m_pauseCountdown, &PauseCountdown::statusChanged, this,
            &PracticeSession::statusChanged);
}

PracticeSession::~PracticeSession()
{
    // Stops the player and the jobs while the members that their signals and callbacks reach still
    // exist.
    shutdown();
}

void PracticeSession::makePlayer(SoundOutputFactory makeOutput)
{
    PracticeSettings settings;
    std::shared_ptr<TakeStore> takes;
    // When the output is exchanged, the settings and the take store move over to the new player.
    // The old one is shut down before the new one is made, so the two never sound together.
    if (m_player) {
        settings = m_player->settings();
        takes = m_player->takeStore();
        m_player->shutdown();
    }
    m_player = std::make_unique<LinePlayer>(std::move(makeOutput));
    m_player->setSettings(settings);
    if (takes)
        m_player->setTakeStore(std::move(takes));
    // The player has no getter for its input factory, so the session's own copy is handed on.
    if (m_makeInput)
        m_player->setSoundInputFactory(m_makeInput);
    connect(m_player.get(), &LinePlayer::phaseChanged, this, &PracticeSession::phaseChanged);
    connect(m_player.get(), &LinePlayer::statusChanged, this, &PracticeSession::statusChanged);
    connect(m_player.get(), &LinePlayer::finished, this, &PracticeSession::finished);
    connect(m_player.get(), &LinePlayer::lineStarted, this, [this](int line, int, int) {
        // Both checks are needed: select() changes m_selection, while clearLines() only sets
        // LineCount to 0. They also keep sameTimeLines() within the lines shown.
        if (m_playedSelection != m_selection || line >= LineCount)
            return; // a line of a song no longer shown
        emit lineStarted(line, sameTimeLines(line));
    });
    connect(m_player.get(), &LinePlayer::lineEnded, this, &PracticeSession::lineEnded);
    // The pause's countdown runs while the player is in it; whatever ends the pause (the next
    // play, a stop, a selection) changes the phase first.
    connect(m_player.get(), &LinePlayer::phaseChanged, this, [this](Phase phase) {
        if (phase != Phase::Pausing)
            m_pauseCountdown.stop();
    });
    connect(m_player.get(), &LinePlayer::pauseStarted, this,
            [this](int line, int, int, int pauseMs) {
                // If the phase has already moved on, the change that stops the countdown is past,
                // and starting it now would count down a pause that is over.
                if (m_player->phase() != Phase::Pausing)
                    return;
                m_pauseCountdown.start(pauseMs);
                // The countdown runs for a pause of any song, but lines are named only while the
                // song they belong to is shown.
                if (m_playedSelection == m_selection && line < LineCount)
                    emit pauseStarted(line, sameTimeLines(line), pauseMs);
            });
    connect(m_player.get(), &LinePlayer::takeRecorded, this,
            [this](int line, int, const PcmClip &original, const PcmClip &take,
                   const QString &takePath, std::int32_t startOffset, double speed) {
                // The word stamps below are read from the song shown now, so a take of another
                // song would be given the wrong ones.
                if (m_playedSelection != m_selection || line >= LineCount)
                    return;
                emit takeRecorded(
                    line, original, take, takePath,
                    stampSecondsIn(lineWordStamps(line), startOffset, speed, original.seconds()));
            });
    connect(m_player.get(), &LinePlayer::recordLevel, this, &PracticeSession::recordLevel);
    connect(m_player.get(), &LinePlayer::takesNotice, this, &PracticeSession::takesNotice);
}

void PracticeSession::setSoundInputFactory(SoundInputFactory makeInput)
{
    // Kept for a later makePlayer(), which has to give it to the next player.
    m_makeInput = makeInput;
    m_player->setSoundInputFactory(std::move(makeInput));
}

void PracticeSession::setTakeStore(std::shared_ptr<TakeStore> takes)
{
    m_player->setTakeStore(std::move(takes));
}

bool PracticeSession::hasTake(int line) const
{
    return isPlayable(line) && !takeStore()->takesOf(m_audioPath, line).isEmpty();
}

bool PracticeSession::replayTake(int line)
{
    // decide() answers KeyPress with Play in every phase, so a line that sounds is left to
    // playTake(), which returns false when it refuses.
    if (!isPlayable(line) || decide(phase(), PracticeEvent::KeyPress) != PracticeAction::Play)
        return false;
    const QStringList takes = takeStore()->takesOf(m_audioPath, line);
    if (takes.isEmpty())
        return false;
    try {
        if (!m_player->playTake(m_audioPath, takes.last()))
            return false;
    } catch (const std::system_error &) {
        emit threadFailed();
        return false;
    }
    m_playedSelection = m_selection;
    return true;
}

bool PracticeSession::forgetTakes(QString *error)
{
    return takeStore()->forget(error);
}

void PracticeSession::setSoundOutputFactory(SoundOutputFactory makeOutput)
{
    // A player takes its output factory only when constructed, so a new factory means a new
    // player, and what the old one was playing is stopped.
    makePlayer(std::move(makeOutput));
}

void PracticeSession::setSettings(const PracticeSettings &settings)
{
    m_player->setSettings(settings);
    // Snapping may just have been turned on with the lyrics already there. Nothing happens when it
    // is off or this song already has a job.
    startSnapJob();
}

void PracticeSession::setLyrics(const Lyrics &lyrics)
{
    // The list is padded with zeros up to its minimum size, so its length says nothing about the
    // number of lines; LineCount does.
    LineOffsets.fill(0, qMax<qsizetype>(kLineOffsetsMinSize, lyrics.lines.size()));
    for (qsizetype i = 0; i < lyrics.lines.size(); ++i)
        LineOffsets[i] = lyrics.lines[i].offset;
    LineCount = std::int32_t(lyrics.lines.size());
    m_lines = lyrics.lines;
    // startSnapJob() keeps a job that has the same path, so without this reset new lyrics for the
    // same song would be left with times snapped from the old stamps.
    m_snapJob.reset();
    startSnapJob();
}

void PracticeSession::clearLines()
{
    // Only the count is cleared below: times and words stay until select() or setLyrics() replaces
    // them, and m_selection does not change.
    m_lyricsJob->cancel();
    LineCount = 0;
}

QList<int> PracticeSession::sameTimeLines(int line) const
{
    const std::int32_t start = LineOffsets.at(line);
    int first = line;
    while (first > 0 && LineOffsets.at(first - 1) == start)
        --first;
    QList<int> lines;
    for (int other = first; other < LineCount && LineOffsets.at(other) == start; ++other)
        lines.append(other);
    return lines;
}

bool PracticeSession::sameTime(int line, int other) const
{
    return isPlayable(line) && isPlayable(other) && LineOffsets.at(line) == LineOffsets.at(other);
}

QString PracticeSession::lineToolTip(int line) const
{
    if (!settings().snapToPauses || !m_snapJob || m_snapJob->path() != m_audioPath ||
        !isPlayable(line))
        return {};
    const std::shared_ptr<const SnappedLines> snapped = m_snapJob->result();
    // The snapped times hold only for the stamps they were made from. LineOffsets is cut to
    // LineCount first, as its padding would make the lists differ.
    if (!snapped || snapped->originalOffsets != LineOffsets.mid(0, LineCount))
        return {};
    const std::int32_t now = snapped->lineOffsets.at(line);
    const std::int32_t stamp = snapped->originalOffsets.at(line);
    if (now == stamp)
        return {};
    // Offsets 5000 and 5200 read as 1.25 s and 1.30 s.
    const auto seconds = [](std::int32_t offset) {
        return QString::number(offset / 4000.0, 'f', 2);
    };
    return tr("starts %1 s, snapped from %2 s").arg(seconds(now), seconds(stamp));
}

QString PracticeSession::lineWords(int line) const
{
    return isPlayable(line) && line < m_lines.size() ? m_lines.at(line).words : QString();
}

QList<WordStamp> PracticeSession::lineWordStamps(int line) const
{
    return isPlayable(line) && line < m_lines.size() ? m_lines.at(line).wordStamps
                                                     : QList<WordStamp>();
}

std::optional<std::int32_t> PracticeSession::lineEndOffset(int line) const
{
    if (!isPlayable(line))
        return std::nullopt;
    // These two fields are all that stretchEndOffset() reads, so the end comes from the stamps,
    // not from snapped times. An empty result means either that the line runs to the song's end or
    // that it is not playable.
    SongLines song;
    song.lineOffsets = LineOffsets;
    song.lineCount = LineCount;
    return stretchEndOffset(song, line);
}

bool PracticeSession::replay(int line)
{
    if (decide(phase(), PracticeEvent::Replay) != PracticeAction::Play)
        return false;
    // Passed on as a key press, since the player refuses a mouse press while a line sounds.
    return playLine(line, PressSource::Key);
}

bool PracticeSession::pressWord(int line, std::int32_t startOffset,
                                std::optional<std::int32_t> endOffset)
{
    if (decide(phase(), PracticeEvent::WordPress) != PracticeAction::Play || !isPlayable(line))
        return false;
    try {
        if (!m_player->playStretch(songLines(), line, startOffset, endOffset, PressSource::Key))
            return false;
    } catch (const std::system_error &) {
        emit threadFailed();
        return false;
    }
    m_playedSelection = m_selection;
    return true;
}

bool PracticeSession::press(int line, PressSource source)
{
    const PracticeEvent event =
        source == PressSource::Mouse ? PracticeEvent::MousePress : PracticeEvent::KeyPress;
    switch (decide(phase(), event)) {
    case PracticeAction::Play:
        // A key press on a line that cannot be played returns false here and leaves a running
        // pause alone, whereas a mouse press there ends it below.
        return playLine(line, source);
    case PracticeAction::PlayOrEndPause:
        if (isPlayable(line))
            return playLine(line, source);
        m_player->endPause(); // taken as when idle: nothing plays, the repeat ends
        return false;
    default:
        return false;
    }
}

void PracticeSession::space(int line)
{
    // The line matters only when idle; in the other phases Space stops what runs, wherever the
    // caret is.
    switch (decide(phase(), PracticeEvent::Space)) {
    case PracticeAction::Play:
        playLine(line, PressSource::Key);
        break;
    case PracticeAction::Stop:
        m_player->stop();
        break;
    default:
        break;
    }
}

void PracticeSession::stop()
{
    if (decide(phase(), PracticeEvent::Stop) == PracticeAction::Stop)
        m_player->stop();
}

bool PracticeSession::open()
{
    // True tells the caller to go on and ask for a folder; a line that sounds gives false and
    // plays on.
    switch (decide(phase(), PracticeEvent::Open)) {
    case PracticeAction::EndPauseThenOpen:
        m_player->endPause();
        return true;
    case PracticeAction::Open:
        return true;
    default:
        return false;
    }
}

void PracticeSession::select(const std::optional<SongEntry> &song)
{
    // The player is told before m_selection and the lines change, so what it emits from within
    // these calls still meets the old song's state. Idle and Finishing need nothing from it.
    switch (decide(phase(), PracticeEvent::Select)) {
    case PracticeAction::EndPauseThenSelect:
        m_player->endPause();
        break;
    case PracticeAction::FinishLineThenSelect:
        // The line that sounds plays to its end, and nothing of its sequence follows.
        m_player->finishAfterCurrentPlay();
        break;
    default:
        break;
    }
    // From here on a line still sounding to its end no longer matches m_playedSelection, so its
    // late signals are not taken for lines of the new song.
    ++m_selection;
    m_snapJob.reset(); // the previous song's lines are snapped no further
    LineOffsets.fill(0, kLineOffsetsMinSize);
    LineCount = 0;
    m_lines.clear();
    m_lyricsJob->cancel();
    if (!song)
        return;
    m_audioPath = song->audioPath;
    m_indexJob = std::make_unique<SongIndexJob>(song->audioPath);
    // The song has no lines until its lyrics are loaded and given to setLyrics().
    m_lyricsJob->start(song->lrcPath);
}

bool PracticeSession::playLine(int line, PressSource source)
{
    if (!isPlayable(line))
        return false;
    try {
        if (!m_player->play(songLines(), line, source))
            return false;
    } catch (const std::system_error &) {
        emit threadFailed();
        return false;
    }
    // Set only once the player has accepted the press, so a refused one leaves the running
    // sequence tied to its own song. lineStarted is queued from the worker and therefore meets the
    // new value.
    m_playedSelection = m_selection;
    return true;
}

SongLines PracticeSession::songLines() const
{
    // A snapshot for one sequence: a later select() changes the session's lists, not this copy, so
    // a line that is finishing keeps its times.
    SongLines song;
    song.audioPath = m_audioPath;
    song.lineOffsets = LineOffsets;
    song.lineCount = LineCount;
    if (m_indexJob && m_indexJob->path() == m_audioPath)
        song.index = m_indexJob->index();
    // The result is null until the job is done; the worker then snaps each line as it comes to it.
    if (m_snapJob && m_snapJob->path() == m_audioPath)
        song.snappedLines = m_snapJob->result();
    return song;
}

void PracticeSession::startSnapJob()
{
    // One job per song: repeated calls from setSettings() do not start the work over.
    if (!settings().snapToPauses || LineCount <= 0 ||
        (m_snapJob && m_snapJob->path() == m_audioPath))
        return;
    std::shared_ptr<const SeekIndex> index;
    if (m_indexJob && m_indexJob->path() == m_audioPath)
        index = m_indexJob->index();
    // The job goes with the song (a selection replaces it): what it says is of the song shown.
    m_snapJob =
        std::make_unique<PauseSnapJob>(m_audioPath, LineOffsets, LineCount, std::move(index),
                                       [this] { emit snappedLinesReady(); });
}

void PracticeSession::shutdown()
{
    m_lyricsJob->cancel();
    // The player is stopped but not destroyed, so its settings and take store can still be read
    // afterwards; the two jobs below are destroyed.
    m_player->shutdown();
    m_snapJob.reset();
    m_indexJob.reset();
}
