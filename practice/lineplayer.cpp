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
#include <utility>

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
    std::shared_ptr<KeptOutput> output;
    std::function<void(int, int)> observePlayStart;
};

LinePlayer::LinePlayer(SoundOutputFactory makeOutput, QObject *parent)
    : QObject(parent), m_output(std::make_shared<KeptOutput>(std::move(makeOutput)))
{
    makeReadyThread();
}

void LinePlayer::makeReadyThread()
{
    if (m_readyThread)
        return;
    try {
        m_readyThread = std::make_unique<ReadyThread>();
    } catch (const std::system_error &) {
        // None now: the next press starts its worker itself, and says so if it cannot.
    }
}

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
    return m_phase != Phase::Idle;
}

void LinePlayer::setPhase(Phase phase)
{
    if (phase == m_phase)
        return;
    m_phase = phase;
    Playing = phase == Phase::Sounding || phase == Phase::Finishing;
    emit phaseChanged(phase);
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
                      m_output,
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
    m_output->interrupt(); // a write or drain it is blocked in returns at once
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> workerEnded = ended->get_future();
    auto work = [this, previous, sequence = std::move(sequence),
                 ended](std::stop_token stop) mutable {
        runSequence(sequence, stop, *previous);
        previous.reset();
        ended->set_value();
    };
    try {
        if (m_readyThread)
            PlayThread = std::exchange(m_readyThread, nullptr)->start(std::move(work));
        else
            PlayThread = std::jthread(std::move(work));
    } catch (const std::system_error &) {
        PlayThread = std::move(*previous);
        if (isBusy()) {
            ++m_pressCount; // the stopped sequence's words are stale
            endSequence({});
        }
        throw;
    }
    PlayThreadId = PlayThread.get_id();
    m_workerEnded = std::move(workerEnded);
    m_finishSource = std::move(finish);
    makeReadyThread();

    // From here only the new worker's events are shown; a replaced line's sound ends now.
    ++m_pressCount;
    showLineEnded();
    setPhase(Phase::Sounding);
    CurrentLine = line + 1;
    showStatus(playingText(1, m_settings.playsPerLine));
    return true;
}

void LinePlayer::stop()
{
    PlayThread.request_stop();
    m_output->interrupt();
    if (!isBusy())
        return;
    ++m_pressCount;
    endSequence({});
}

bool LinePlayer::endPause()
{
    if (m_phase != Phase::Pausing)
        return false;
    PlayThread.request_stop();
    m_output->interrupt();
    ++m_pressCount;
    endSequence(pauseEndedText());
    return true;
}

bool LinePlayer::finishAfterCurrentPlay()
{
    if (m_phase != Phase::Sounding)
        return m_phase == Phase::Finishing;
    m_finishSource.request_stop();
    setPhase(Phase::Finishing);
    return true;
}

void LinePlayer::shutdown()
{
    if (!PlayThread.joinable())
        return;
    PlayThread.request_stop();
    m_output->interrupt();
    ++m_pressCount; // nothing more is shown
    setPhase(Phase::Idle);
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
    // What the worker wrote into the event before posting it is read by the UI thread. Qt's
    // event queue orders the two, but its locking lives in a library ThreadSanitizer does not
    // see; under it the hand-over is told to it directly.
    auto event = std::make_shared<std::function<void()>>(std::move(deliver));
    handOverRelease(event.get());
    QMetaObject::invokeMethod(
        this,
        [this, press, event] {
            handOverAcquire(event.get());
            if (press == m_pressCount)
                (*event)();
        },
        Qt::QueuedConnection);
}

void LinePlayer::showLineStarted(int line, int play, int plays)
{
    if (m_shownLine != line)
        showLineEnded();
    setPhase(m_finishSource.stop_requested() ? Phase::Finishing : Phase::Sounding);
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
    setPhase(Phase::Idle);
    showLineEnded();
    m_shownStatus = status;
    emit finished(status);
}

// Worker thread. Carries out the press's plan step by step; reads only its copy of the
// sequence; speaks to the UI thread through post().
void LinePlayer::runSequence(const Sequence &sequence, std::stop_token stop, std::jthread &previous)
{
    const auto joinPrevious = [&previous] {
        if (previous.joinable())
            previous.join();
    };
    using Outcome = StretchSession::Outcome;
    using Kind = PlanStep::Kind;
    const PracticeSettings &settings = sequence.settings;
    const int plays = settings.playsPerLine;
    const quint64 press = sequence.press;
    const SongLines &song = sequence.song;
    const std::vector<PlanStep> plan = buildPracticePlan(settings, song, sequence.line);
    StretchSession session(*sequence.output);
    session.setSpeed(settings.speed);
    // Events that belong to a point of the stream (a play's end, the pause after it, the start
    // of a later play) wait until the server has played up to that point: the window then
    // shows what is heard, and a pause ended at its start drops only silence. Checked before
    // every block, so an event is late by at most one block. In stream frames, in order.
    struct HeardEvent
    {
        std::int64_t streamFrame;
        std::function<void()> deliver;
    };
    std::deque<HeardEvent> heardEvents;
    const auto postHeardEvents = [&](std::int64_t heardFrames) {
        while (!heardEvents.empty() && heardEvents.front().streamFrame <= heardFrames) {
            post(press, std::move(heardEvents.front().deliver));
            heardEvents.pop_front();
        }
    };
    const auto postWhenHeard = [&](std::function<void()> deliver) {
        heardEvents.push_back({session.writtenFrames(), std::move(deliver)});
        postHeardEvents(session.heardFrames());
    };
    const BlockObserver observeSilence = [&](const std::int16_t *block, std::int64_t) {
        postHeardEvents(session.heardFrames());
        WaveImage = block;
    };

    QString error;
    Outcome outcome = Outcome::Done;
    std::int64_t startFrame = 0;       // of the line opened last
    std::int64_t endFrame = INT64_MAX; // exclusive
    std::int64_t lastPlayedFrames = 0; // handed to the server for the last play
    bool played = false;               // a play has been heard to its end
    bool ended = false;                // the rest of the plan is not played
    for (std::size_t i = 0; i < plan.size() && outcome == Outcome::Done && !ended; ++i) {
        const PlanStep &step = plan[i];
        // Once asked to finish, nothing after the play that sounded is heard, and the end of
        // the sequence says that the line ended.
        if (played && sequence.finish.stop_requested()) {
            heardEvents.clear();
            break;
        }
        switch (step.kind) {
        case Kind::OpenLine: {
            if (!session.openSong(song.audioPath, song.index.get(), &error)) {
                outcome = Outcome::Failed;
                break;
            }
            std::int64_t startOffset = song.lineOffsets.at(step.line);
            std::optional<std::int64_t> endOffset;
            if (const auto end = stretchEndOffset(song, step.line))
                endOffset = *end;
            if (sequence.snapOnWorker) {
                SnappedStretch snapped;
                if (!snapLineStretch(song.audioPath, song.index.get(), song.lineOffsets,
                                     song.lineCount, step.line, &snapped, &error)) {
                    outcome = Outcome::Failed;
                    break;
                }
                startOffset = snapped.startOffset;
                endOffset = snapped.endOffset;
            }
            const int rate = session.format().sampleRate;
            startFrame = offsetToFrame(startOffset, rate);
            endFrame = endOffset ? offsetToFrame(*endOffset, rate) : INT64_MAX;
            break;
        }
        case Kind::Prepare:
            outcome = session.prepare(startFrame, endFrame, stop, &error);
            break;
        case Kind::Silence: {
            const std::int64_t pauseFrames =
                pauseFrameCount(settings, lastPlayedFrames, session.format().sampleRate);
            if (pauseFrames <= 0)
                break;
            const int pauseMs =
                int(std::llround(pauseFrames * 1000.0 / session.format().sampleRate));
            postWhenHeard([this, step, plays, pauseMs] {
                emit pauseStarted(step.line, step.play, plays, pauseMs);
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
                heardEvents.clear(); // the end of the sequence says the line ended
                outcome = Outcome::Done;
                ended = true;
            }
            break;
        }
        case Kind::Play: {
            bool firstBlock = true;
            const BlockObserver observePlay = [&](const std::int16_t *block, std::int64_t) {
                postHeardEvents(session.heardFrames());
                if (firstBlock) {
                    firstBlock = false;
                    if (sequence.observePlayStart)
                        sequence.observePlayStart(step.line, step.play);
                    postWhenHeard(
                        [this, step, plays] { showLineStarted(step.line, step.play, plays); });
                }
                WaveImage = block;
            };
            if (!session.hasOutput()) {
                // The replaced worker, interrupted, ends at once; from then on only this one
                // uses the stream, which drops what the replaced one left queued.
                joinPrevious();
                if (!session.openOutput(&error)) {
                    outcome = Outcome::Failed;
                    break;
                }
                if (stop.stop_requested()) {
                    outcome = Outcome::Stopped;
                    break;
                }
            }
            outcome = session.play(stop, observePlay, &lastPlayedFrames, &error);
            if (outcome != Outcome::Done)
                break;
            played = true;
            if (i + 1 == plan.size() || sequence.finish.stop_requested()) {
                ended = true; // heard whole: the end of the sequence follows
                break;
            }
            const int line = step.line;
            postWhenHeard([this, line] {
                setPhase(Phase::Pausing);
                if (m_shownLine == line)
                    showLineEnded();
            });
            break;
        }
        }
    }

    joinPrevious();
    QString status;
    switch (outcome) {
    case Outcome::Stopped:
        // Whoever stopped it has said so; what is queued is dropped, the stream stays.
        session.flush();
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
    // What was written is heard to its end, also when a later line of the sequence failed. A
    // newer press or a stop interrupts the drain (error empty): it has said what follows.
    if (!session.drain(&error) && status.isEmpty())
        status = error;
    if (stop.stop_requested()) {
        session.flush();
        WaveImage = nullptr;
        return;
    }
    postHeardEvents(INT64_MAX);
    WaveImage = nullptr;
    post(press, [this, status] { endSequence(status); });
    // The stream ran dry: flushed now, the next press finds it ready (keptoutput.h).
    session.flush();
}
