// SPDX-License-Identifier: GPL-3.0-or-later
#include "lineplayer.h"

#include <QMetaObject>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <system_error>

namespace {

double clampedOr(double value, double low, double high, double otherwise)
{
    return std::isnan(value) ? otherwise : std::clamp(value, low, high);
}

// Frames of silence after a play of playedFrames frames: what was handed to the server for
// it, so that a play slowed down gets a pause in proportion to what the learner heard.
std::int64_t pauseFrameCount(const PracticeSettings &settings, std::int64_t playedFrames,
                             int sampleRate)
{
    if (settings.pauseMode == PracticeSettings::PauseMode::Seconds)
        return std::llround(settings.pauseSeconds * sampleRate);
    return std::llround(settings.pauseFactor * double(playedFrames));
}

} // namespace

PracticeSettings clampedPracticeSettings(PracticeSettings settings)
{
    settings.playsPerLine = std::clamp(settings.playsPerLine, 1, 10);
    settings.pauseFactor = clampedOr(settings.pauseFactor, 0.0, 3.0, 0.0);
    settings.pauseSeconds = clampedOr(settings.pauseSeconds, 0.0, 30.0, 0.0);
    settings.speed = clampedOr(settings.speed, 0.5, 1.5, 1.0);
    return settings;
}

std::optional<std::int32_t> stretchEndOffset(const SongLines &song, int line)
{
    const int next = nextLaterLine(song, line);
    if (next < 0)
        return std::nullopt;
    return song.lineOffsets.at(next);
}

int nextLaterLine(const SongLines &song, int line)
{
    const int lineCount = int(std::min<qsizetype>(song.lineCount, song.lineOffsets.size()));
    const std::int32_t start = song.lineOffsets.at(line);
    for (int next = line + 1; next < lineCount; ++next) {
        if (song.lineOffsets.at(next) > start)
            return next;
    }
    return -1;
}

// Everything a worker needs, copied on the UI thread at the press.
namespace {

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
void handOverRelease(void *address)
{
    __tsan_release(address);
}
void handOverAcquire(void *address)
{
    __tsan_acquire(address);
}
#else
void handOverRelease(void *) {}
void handOverAcquire(void *) {}
#endif

} // namespace

struct LinePlayer::Sequence
{
    SongLines song; // with snapping and the job's result at hand, its lineOffsets are snapped
    bool snapOnWorker = false; // snapping without the job's result: each line snaps as it comes
    int line = 0;
    PracticeSettings settings;
    quint64 press = 0;
    std::stop_token finish; // end after the play that sounds
    SoundOutputFactory makeOutput;
    std::function<void(int, int)> observePlayStart;
};

LinePlayer::LinePlayer(SoundOutputFactory makeOutput, QObject *parent)
    : QObject(parent), m_makeOutput(std::move(makeOutput))
{}

LinePlayer::~LinePlayer()
{
    shutdown();
}

void LinePlayer::setSettings(const PracticeSettings &settings)
{
    m_settings = clampedPracticeSettings(settings);
}

PracticeSettings LinePlayer::settings() const
{
    return m_settings;
}

void LinePlayer::setPlayStartObserver(std::function<void(int, int)> observer)
{
    m_playStartObserver = std::move(observer);
}

QString LinePlayer::playingText(int play, int plays)
{
    if (plays <= 1)
        return QStringLiteral("Playing...");
    return tr("Playing... %1/%2").arg(play).arg(plays);
}

QString LinePlayer::pauseText(int pauseMs)
{
    return tr("Pause %1 s").arg(pauseMs / 1000.0, 0, 'f', 1);
}

QString LinePlayer::pauseEndedText()
{
    return tr("Stopped during the pause.");
}

bool LinePlayer::isSounding() const
{
    return Playing;
}

bool LinePlayer::isBusy() const
{
    return m_running;
}

int LinePlayer::currentLine() const
{
    return CurrentLine - 1;
}

bool LinePlayer::play(const SongLines &song, int line, PressSource source)
{
    if (line < 0 || line >= song.lineCount || line >= song.lineOffsets.size())
        return false;
    if (source == PressSource::Mouse && Playing)
        return false;

    std::stop_source finish;
    Sequence sequence{song,
                      false,
                      line,
                      m_settings,
                      m_pressCount + 1,
                      finish.get_token(),
                      m_makeOutput,
                      m_playStartObserver};
    if (m_settings.snapToPauses) {
        // The snapped times keep the stamps' order and never meet, so they are a drop-in.
        const SnappedLines *snapped = song.snappedLines.get();
        if (snapped && snapped->originalOffsets.size() == song.lineCount &&
            snapped->originalOffsets == song.lineOffsets.mid(0, song.lineCount))
            sequence.song.lineOffsets = snapped->lineOffsets;
        else
            sequence.snapOnWorker = true;
    }
    // The running worker, if any, is asked to stop; the new one opens and seeks meanwhile, and
    // waits for it on its own thread before it touches the sound server.
    auto previous = std::make_shared<std::jthread>(std::move(PlayThread));
    previous->request_stop();
    std::promise<void> ended;
    std::future<void> workerEnded = ended.get_future();
    try {
        PlayThread = std::jthread([this, previous, sequence = std::move(sequence),
                                   ended = std::move(ended)](std::stop_token stop) mutable {
            runSequence(sequence, stop, *previous);
            previous.reset();
            ended.set_value();
        });
    } catch (const std::system_error &) {
        PlayThread = std::move(*previous);
        if (m_running) {
            ++m_pressCount; // the stopped sequence's words are stale
            endSequence({});
        }
        throw;
    }
    PlayThreadId = PlayThread.get_id();
    m_workerEnded = std::move(workerEnded);
    m_finishSource = std::move(finish);

    // From here only the new worker's words are shown; a replaced line's sound ends now.
    ++m_pressCount;
    showLineEnded();
    m_running = true;
    Playing = true;
    CurrentLine = line + 1;
    showStatus(playingText(1, m_settings.playsPerLine));
    return true;
}

void LinePlayer::stop()
{
    PlayThread.request_stop();
    if (!m_running)
        return;
    ++m_pressCount;
    endSequence({});
}

bool LinePlayer::endPause()
{
    if (!m_running || Playing)
        return false;
    PlayThread.request_stop();
    ++m_pressCount;
    endSequence(pauseEndedText());
    return true;
}

bool LinePlayer::finishAfterCurrentPlay()
{
    if (!m_running || !Playing)
        return false;
    m_finishSource.request_stop();
    return true;
}

void LinePlayer::shutdown()
{
    if (!PlayThread.joinable())
        return;
    PlayThread.request_stop();
    ++m_pressCount; // nothing more is shown
    m_running = false;
    Playing = false;
    // A stopped worker is gone within one block. One that is not after this long is stuck (in
    // a sound server call that never returns, say): ending the process quietly would hide
    // that, so it fails loudly instead.
    if (m_workerEnded.valid() && m_workerEnded.wait_for(std::chrono::milliseconds(
                                     kShutdownTimeoutMs)) != std::future_status::ready) {
        qCritical("lineplay: the playback worker did not stop within %d ms; aborting",
                  kShutdownTimeoutMs);
        std::abort();
    }
    PlayThread.join();
}

void LinePlayer::post(quint64 press, std::function<void()> deliver)
{
    // What the worker wrote into the word before posting it is read by the UI thread. Qt's
    // event queue orders the two, but its locking lives in a library ThreadSanitizer does not
    // see; under it the hand-over is told to it directly.
    auto word = std::make_shared<std::function<void()>>(std::move(deliver));
    handOverRelease(word.get());
    QMetaObject::invokeMethod(
        this,
        [this, press, word] {
            handOverAcquire(word.get());
            if (press == m_pressCount)
                (*word)();
        },
        Qt::QueuedConnection);
}

void LinePlayer::showLineStarted(int line, int play, int plays)
{
    if (m_shownLine != line)
        showLineEnded();
    Playing = true;
    CurrentLine = line + 1;
    m_shownLine = line;
    emit lineStarted(line, play, plays);
    showStatus(playingText(play, plays));
}

void LinePlayer::showLineEnded()
{
    if (m_shownLine < 0)
        return;
    const int line = m_shownLine;
    m_shownLine = -1;
    emit lineEnded(line);
}

void LinePlayer::showStatus(const QString &status)
{
    if (status == m_shownStatus)
        return;
    m_shownStatus = status;
    emit statusChanged(status);
}

void LinePlayer::endSequence(const QString &status)
{
    m_running = false;
    Playing = false;
    showLineEnded();
    m_shownStatus = status;
    emit finished(status);
}

// Worker thread. Reads only its copy of the sequence; speaks to the UI thread through post().
void LinePlayer::runSequence(const Sequence &sequence, std::stop_token stop, std::jthread &previous)
{
    const auto joinPrevious = [&previous] {
        if (previous.joinable())
            previous.join();
    };
    using Outcome = StretchSession::Outcome;
    const PracticeSettings &settings = sequence.settings;
    const int plays = settings.playsPerLine;
    const quint64 press = sequence.press;
    StretchSession session(sequence.makeOutput);
    session.setSpeed(settings.speed);
    // Words that belong to a point of the stream (a play's end, the pause after it, the start
    // of a later play) wait until the server has played up to that point: the window then
    // shows what is heard, and a pause ended at its start drops only silence. Checked before
    // every block, so a word is late by at most one block. In stream frames, in order.
    struct HeardWord
    {
        std::int64_t streamFrame;
        std::function<void()> deliver;
    };
    std::deque<HeardWord> heardWords;
    const auto postHeardWords = [&](std::int64_t heardFrames) {
        while (!heardWords.empty() && heardWords.front().streamFrame <= heardFrames) {
            post(press, std::move(heardWords.front().deliver));
            heardWords.pop_front();
        }
    };
    const auto postWhenHeard = [&](std::function<void()> deliver) {
        heardWords.push_back({session.writtenFrames(), std::move(deliver)});
        postHeardWords(session.heardFrames());
    };
    const BlockObserver observeSilence = [&](const std::int16_t *block, std::int64_t) {
        postHeardWords(session.heardFrames());
        WaveImage = block;
    };

    QString error;
    QString status;
    Outcome outcome = Outcome::Done;
    int line = sequence.line;
    int play = 1;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = INT64_MAX;
    // The pause owed after the previous play; written once the next play is ready to start.
    std::int64_t pauseFrames = 0;
    int pausedLine = -1;
    int pausedPlay = 0;
    // After a play, once asked to finish: no more of the sequence is heard, and its end says
    // that the line ended.
    const auto finishing = [&] {
        if (pausedLine < 0 || !sequence.finish.stop_requested())
            return false;
        heardWords.clear();
        outcome = Outcome::Done;
        return true;
    };
    for (;;) {
        if (finishing())
            break;
        if (play == 1) {
            // Each line opens the file as a press does: one that vanished or changed stops here.
            if (!session.openSong(sequence.song.audioPath, sequence.song.index.get(), &error)) {
                outcome = Outcome::Failed;
                break;
            }
            const int rate = session.format().sampleRate;
            std::int64_t startOffset = sequence.song.lineOffsets.at(line);
            std::optional<std::int64_t> endOffset;
            if (const auto end = stretchEndOffset(sequence.song, line))
                endOffset = *end;
            if (sequence.snapOnWorker) {
                const SongLines &song = sequence.song;
                SnappedStretch snapped;
                if (!snapLineStretch(song.audioPath, song.index.get(), song.lineOffsets,
                                     song.lineCount, line, &snapped, &error)) {
                    outcome = Outcome::Failed;
                    break;
                }
                startOffset = snapped.startOffset;
                endOffset = snapped.endOffset;
            }
            startFrame = offsetToFrame(startOffset, rate);
            endFrame = endOffset ? offsetToFrame(*endOffset, rate) : INT64_MAX;
        }
        outcome = session.prepare(startFrame, endFrame, stop, &error);
        if (outcome != Outcome::Done)
            break;
        if (finishing())
            break;
        if (pauseFrames > 0) {
            const int pauseMs =
                int(std::llround(pauseFrames * 1000.0 / session.format().sampleRate));
            postWhenHeard([this, pausedLine, pausedPlay, plays, pauseMs] {
                emit pauseStarted(pausedLine, pausedPlay, plays, pauseMs);
                showStatus(pauseText(pauseMs));
            });
            // A finish asked for while the line's tail is still heard ends the pause too.
            std::stop_source pauseStop;
            const std::stop_callback stopPause(stop, [&pauseStop] { pauseStop.request_stop(); });
            const std::stop_callback finishPause(sequence.finish,
                                                 [&pauseStop] { pauseStop.request_stop(); });
            outcome =
                session.writeSilence(pauseFrames, pauseStop.get_token(), observeSilence, &error);
            if (outcome == Outcome::Stopped && !stop.stop_requested()) {
                heardWords.clear(); // the end of the sequence says the line ended
                outcome = Outcome::Done;
                break;
            }
            if (outcome != Outcome::Done)
                break;
        }
        bool firstBlock = true;
        const BlockObserver observePlay = [&](const std::int16_t *block, std::int64_t) {
            postHeardWords(session.heardFrames());
            if (firstBlock) {
                firstBlock = false;
                if (sequence.observePlayStart)
                    sequence.observePlayStart(line, play);
                postWhenHeard([this, line, play, plays] { showLineStarted(line, play, plays); });
            }
            WaveImage = block;
        };
        if (previous.joinable()) {
            // The replaced worker stops meanwhile; once it has, only this one talks to the
            // server.
            if (!session.openOutput(&error)) {
                outcome = Outcome::Failed;
                break;
            }
            joinPrevious();
        }
        std::int64_t playedFrames = 0;
        outcome = session.play(stop, observePlay, &playedFrames, &error);
        if (outcome != Outcome::Done)
            break;

        const int next =
            play < plays ? line : (settings.playOn ? nextLaterLine(sequence.song, line) : -1);
        if (next < 0 || sequence.finish.stop_requested())
            break;
        postWhenHeard([this, line] {
            Playing = false;
            if (m_shownLine == line)
                showLineEnded();
        });
        pauseFrames = pauseFrameCount(settings, playedFrames, session.format().sampleRate);
        pausedLine = line;
        pausedPlay = play;
        if (next == line) {
            ++play;
        } else {
            line = next;
            play = 1;
        }
    }

    joinPrevious();
    switch (outcome) {
    case Outcome::Stopped:
        // Whoever stopped it has said so; dropping the stream discards what is queued.
        WaveImage = nullptr;
        return;
    case Outcome::PastEnd:
        status = pastEndOfSongText();
        break;
    case Outcome::Failed:
        status = error;
        break;
    case Outcome::Done:
        break;
    }
    // What was written is heard to its end, also when a later line of the sequence failed.
    if (!session.drain(&error) && status.isEmpty())
        status = error;
    postHeardWords(INT64_MAX);
    WaveImage = nullptr;
    post(press, [this, status] { endSequence(status); });
}
