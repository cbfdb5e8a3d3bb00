// SPDX-License-Identifier: GPL-3.0-or-later
#include "lineplayer.h"

#include "queuedcall.h"

#include "pulsesoundinput.h"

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
    // Record me: the sequence's record stream is made by makeInput and held in input; its takes
    // are kept in takes.
    SoundInputFactory makeInput;
    std::shared_ptr<InputSlot> input;
    std::shared_ptr<TakeStore> takes;
    QString takePath; // playTake(): the take to play, instead of the plan
    // Set: the one stretch played in place of line's, as it is (never snapped).
    std::optional<LinePlayer::Stretch> stretch;
};

// The record stream a sequence records through, as the UI thread reaches it: to interrupt a
// take and read the level. The worker attaches the stream it opened and detaches it before
// destroying it; an interrupt that came first reaches the stream as it is attached.
// Thread: any; the lock guards the pointer, not the stream's own calls (which allow any
// thread for interrupt() and level()).
class LinePlayer::InputSlot
{
public:
    void attach(SoundInput *input)
    {
        const std::lock_guard lock(m_mutex);
        m_stream = input;
        if (m_interrupted)
            m_stream->interrupt();
    }
    void detach()
    {
        const std::lock_guard lock(m_mutex);
        m_stream = nullptr;
    }
    void interrupt()
    {
        const std::lock_guard lock(m_mutex);
        m_interrupted = true;
        if (m_stream)
            m_stream->interrupt();
    }
    float peak() const
    {
        const std::lock_guard lock(m_mutex);
        return m_stream ? m_stream->level().peak : 0.0f;
    }

private:
    mutable std::mutex m_mutex;
    SoundInput *m_stream = nullptr;
    bool m_interrupted = false; // for good: a sequence that was interrupted ends
};

namespace {

// The mono take as interleaved frames of `channels` (each channel the same).
std::vector<std::int16_t> spread(const std::vector<std::int16_t> &mono, int channels)
{
    if (channels <= 1)
        return mono;
    std::vector<std::int16_t> interleaved;
    interleaved.reserve(mono.size() * std::size_t(channels));
    for (const std::int16_t sample : mono)
        interleaved.insert(interleaved.end(), std::size_t(channels), sample);
    return interleaved;
}

std::int64_t steadyNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The most of a play kept for comparing it with its take: a line runs to the song's end when
// it is the last, and only its start is compared then.
constexpr int kMaxOriginalSeconds = 30;

} // namespace

LinePlayer::LinePlayer(SoundOutputFactory makeOutput, QObject *parent)
    : QObject(parent), m_output(std::make_shared<KeptOutput>(std::move(makeOutput))),
      m_makeInput([] { return createPulseSoundInput(); }), m_takes(std::make_shared<TakeStore>()),
      m_input(std::make_shared<InputSlot>())
{
    m_levelTimer.setInterval(33);
    connect(&m_levelTimer, &QTimer::timeout, this, [this] { emit recordLevel(m_input->peak()); });
    makeReadyThread();
}

void LinePlayer::setSoundInputFactory(SoundInputFactory makeInput)
{
    m_makeInput = std::move(makeInput);
}

void LinePlayer::setTakeStore(std::shared_ptr<TakeStore> takes)
{
    m_takes = std::move(takes);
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

QString LinePlayer::recordingText()
{
    return tr("Recording…");
}

QString LinePlayer::hearingTakeText()
{
    return tr("Playing the take...");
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
    if (phase == Phase::Recording) {
        m_levelTimer.start();
    } else if (m_levelTimer.isActive()) {
        m_levelTimer.stop();
        emit recordLevel(0);
    }
    emit phaseChanged(phase);
}

int LinePlayer::currentLine() const
{
    return CurrentLine - 1;
}

bool LinePlayer::play(const SongLines &song, int line, PressSource source)
{
    return startSequence(song, line, source, std::nullopt);
}

bool LinePlayer::playStretch(const SongLines &song, int line, std::int32_t startOffset,
                             std::optional<std::int32_t> endOffset, PressSource source)
{
    if (startOffset < 0 || (endOffset && *endOffset <= startOffset))
        return false;
    return startSequence(song, line, source, Stretch{startOffset, endOffset});
}

bool LinePlayer::startSequence(const SongLines &song, int line, PressSource source,
                               const std::optional<Stretch> &stretch)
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
                      m_playStartObserver,
                      m_makeInput,
                      std::make_shared<InputSlot>(),
                      m_takes,
                      {},
                      stretch};
    if (stretch) {
        sequence.settings.playOn = false; // a part of one line: nothing follows it
    } else if (m_settings.snapToPauses) {
        // The snapped times keep the stamps' order and never meet, so they are a drop-in.
        const SnappedLines *snapped = song.snappedLines.get();
        if (snapped && snapped->originalOffsets.size() == song.lineCount &&
            snapped->originalOffsets == song.lineOffsets.mid(0, song.lineCount))
            sequence.song.lineOffsets = snapped->lineOffsets;
        else
            sequence.snapOnWorker = true;
    }
    startWorker(std::move(sequence), std::move(finish), false);
    CurrentLine = line + 1;
    showStatus(playingText(1, m_settings.playsPerLine));
    return true;
}

// The UI thread's side of starting a worker: play() and playTake().
void LinePlayer::startWorker(Sequence sequence, std::stop_source finish, bool replay)
{
    std::shared_ptr<InputSlot> previousInput = std::move(m_input);
    m_input = sequence.input;
    // The running worker, if any, is asked to stop; the new one opens and seeks meanwhile, and
    // waits for it on its own thread before it touches the sound server.
    auto previous = std::make_shared<std::jthread>(std::move(PlayThread));
    previous->request_stop();
    m_output->interrupt();      // a write or drain it is blocked in returns at once
    previousInput->interrupt(); // and a take it records
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> workerEnded = ended->get_future();
    auto work = [this, previous, replay, sequence = std::move(sequence),
                 ended](std::stop_token stop) mutable {
        if (replay)
            runTakeReplay(sequence, stop, *previous);
        else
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
        m_input = std::move(previousInput);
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
}

bool LinePlayer::playTake(const QByteArray &songPath, const QString &takePath)
{
    if (Playing)
        return false;
    SongLines song;
    song.audioPath = songPath;
    std::stop_source finish;
    Sequence sequence{song,
                      false,
                      -1,
                      m_settings,
                      m_pressCount + 1,
                      finish.get_token(),
                      m_output,
                      {},
                      {},
                      std::make_shared<InputSlot>(),
                      m_takes,
                      takePath,
                      std::nullopt};
    startWorker(std::move(sequence), std::move(finish), true);
    CurrentLine = 0;
    showStatus(hearingTakeText());
    return true;
}

void LinePlayer::stop()
{
    PlayThread.request_stop();
    m_output->interrupt();
    m_input->interrupt();
    if (!isBusy())
        return;
    ++m_pressCount;
    endSequence({});
}

bool LinePlayer::endPause()
{
    if (m_phase != Phase::Pausing && m_phase != Phase::Recording)
        return false;
    PlayThread.request_stop();
    m_output->interrupt();
    m_input->interrupt();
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
    m_input->interrupt();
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
    postQueued(this, [this, press, deliver = std::move(deliver)] {
        if (press == m_pressCount)
            deliver();
    });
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
    std::int32_t startOffset = 0;      // the same in 1/4000 s
    std::int64_t endFrame = INT64_MAX; // exclusive
    std::int64_t lastPlayedFrames = 0; // handed to the server for the last play
    bool played = false;               // a play has been heard to its end
    bool ended = false;                // the rest of the plan is not played
    // Record me: the record stream, opened with the first line, before anything plays, so that
    // it is running when a take begins; attached to the sequence's slot while it lives.
    const bool records = std::any_of(
        plan.begin(), plan.end(), [](const PlanStep &step) { return step.kind == Kind::Record; });
    struct AttachedInput
    {
        InputSlot &slot;
        std::unique_ptr<SoundInput> stream;
        ~AttachedInput() { slot.detach(); }
    } input{*sequence.input, nullptr};
    std::vector<std::int16_t> lastPlay; // the last play as handed to the server, when recording
    std::vector<std::int16_t> lastTake; // the take after it (mono)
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
            startOffset = song.lineOffsets.at(step.line);
            std::optional<std::int64_t> endOffset;
            if (const auto end = stretchEndOffset(song, step.line))
                endOffset = *end;
            if (sequence.stretch) {
                startOffset = sequence.stretch->startOffset;
                endOffset = sequence.stretch->endOffset;
            } else if (sequence.snapOnWorker) {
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
            if (records && !input.stream) {
                input.stream = sequence.makeInput ? sequence.makeInput() : nullptr;
                if (!input.stream) {
                    error = tr("No microphone was found.");
                    outcome = Outcome::Failed;
                    break;
                }
                input.slot.attach(input.stream.get());
                if (!input.stream->open({rate, 1}, &error)) {
                    outcome = Outcome::Failed;
                    break;
                }
            }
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
            lastPlay.clear();
            const std::size_t keepSamples = std::size_t(kMaxOriginalSeconds) *
                                            std::size_t(session.format().sampleRate) *
                                            std::size_t(std::max(session.format().channels, 1));
            const BlockObserver observePlay = [&](const std::int16_t *block,
                                                  std::int64_t frameCount) {
                postHeardEvents(session.heardFrames());
                if (records && block && frameCount > 0 && lastPlay.size() < keepSamples)
                    lastPlay.insert(lastPlay.end(), block,
                                    block + frameCount * std::max(session.format().channels, 1));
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
            if (plan[i + 1].kind == Kind::Record)
                break; // the take shows its own phase once the play has been heard
            const int line = step.line;
            postWhenHeard([this, line] {
                setPhase(Phase::Pausing);
                if (m_shownLine == line)
                    showLineEnded();
            });
            break;
        }
        case Kind::Record: {
            // The take starts when the play's last sample is heard: that moment on the steady
            // clock, from the output's latency report as the play's last block went in.
            const int rate = session.format().sampleRate;
            std::int64_t fromUs = session.lastHeardAtUs();
            const std::int64_t takeFrames = takeFrameCount(settings, lastPlayedFrames, rate);
            if (!session.drain(&error)) {
                outcome = error.isEmpty() ? Outcome::Stopped : Outcome::Failed;
                break;
            }
            // PipeWire's pulse server loses the start of the next play on a stream that ran
            // dry, unless it is flushed first (as KeptOutput does between sequences).
            session.flush();
            postHeardEvents(INT64_MAX);
            if (fromUs < 0)
                fromUs = steadyNowUs();
            if (stop.stop_requested()) {
                outcome = Outcome::Stopped;
                break;
            }
            const int line = step.line;
            post(press, [this, line] {
                setPhase(Phase::Recording);
                if (m_shownLine == line)
                    showLineEnded();
                showStatus(recordingText());
            });
            std::vector<std::int16_t> take;
            if (!input.stream->record(fromUs, takeFrames, &take, &error)) {
                outcome = error.isEmpty() ? Outcome::Stopped : Outcome::Failed;
                break;
            }
            PcmClip original{lastPlay, std::max(session.format().channels, 1), rate};
            PcmClip recorded{take, 1, rate};
            QString notice;
            const QString takePath =
                sequence.takes ? sequence.takes->keep(song.audioPath, line, recorded, &notice)
                               : QString();
            lastTake = std::move(take);
            post(press, [this, line, play = step.play, original = std::move(original),
                         recorded = std::move(recorded), takePath, notice, startOffset,
                         speed = settings.speed] {
                emit takeRecorded(line, play, original, recorded, takePath, startOffset, speed);
                if (!notice.isEmpty())
                    emit takesNotice(notice);
            });
            break;
        }
        case Kind::HearTake: {
            post(press, [this] {
                setPhase(Phase::Sounding);
                showStatus(hearingTakeText());
            });
            if (settings.hearIt == PracticeSettings::HearIt::OriginalThenTake)
                outcome = session.writePcm(lastPlay, stop, observeSilence, &error);
            if (outcome == Outcome::Done)
                outcome = session.writePcm(spread(lastTake, session.format().channels), stop,
                                           observeSilence, &error);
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

// Worker thread. Plays a kept take through the one stream, in the song's format.
void LinePlayer::runTakeReplay(const Sequence &sequence, std::stop_token stop,
                               std::jthread &previous)
{
    using Outcome = StretchSession::Outcome;
    const quint64 press = sequence.press;
    StretchSession session(*sequence.output);
    QString error;
    PcmClip take;
    Outcome outcome = Outcome::Failed;
    if (!TakeStore::read(sequence.takePath, &take, &error)) {
        // said below
    } else if (!session.openSong(sequence.song.audioPath, nullptr, &error)) {
        // the song's format is the stream's: without the song, the take is not played
    } else if (take.channels != 1 || take.sampleRate != session.format().sampleRate) {
        error = tr("The take %1 cannot be read.").arg(sequence.takePath);
    } else {
        if (previous.joinable())
            previous.join();
        if (!session.openOutput(&error))
            outcome = Outcome::Failed;
        else
            outcome =
                session.writePcm(spread(take.samples, session.format().channels), stop, {}, &error);
    }
    if (previous.joinable())
        previous.join();
    if (outcome == Outcome::Done && !session.drain(&error) && error.isEmpty())
        outcome = Outcome::Stopped;
    if (outcome == Outcome::Stopped || stop.stop_requested()) {
        session.flush();
        return;
    }
    post(press, [this, error] { endSequence(error); });
}
