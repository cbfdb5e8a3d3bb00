// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "keptoutput.h"
#include "practicephase.h"
#include "practiceplan.h"
#include "practicesettings.h"
#include "readythread.h"
#include "soundinput.h"
#include "soundoutput.h"
#include "stretchsession.h"
#include "takestore.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

enum class PressSource { Mouse, Key };

// Plays lyrics lines of a song: one press starts a practice sequence, the plan of steps
// buildPracticePlan() makes of the settings (each line played playsPerLine times, a pause of
// silence after each play, then on to the next line when play on is set), at the settings'
// speed, from and to the stamps or (snapToPauses) the snapped times, on a worker thread,
// through one stream to the sound server kept open from one sequence to the next (KeptOutput):
// a press while a line sounds or a stop interrupts it and drops what is queued.
// Owns the phase (practicephase.h: Idle, Sounding, Pausing, Finishing), the play thread, the
// press counter that keeps a replaced sequence's statuses from showing, and the stop policy.
// What an event does in which phase is decide()'s; the player carries it out.
// Thread: create, call and destroy on the UI thread; every signal is emitted there. Signals
// for what the worker did are queued from it; those that follow from a call (the first
// "Playing..." of play(), the end that stop() and endPause() announce, the end of a replaced
// line) are emitted from within that call.
// Lifecycle: the destructor stops and waits, bounded, as shutdown() does.
class LinePlayer : public QObject
{
    Q_OBJECT
public:
    explicit LinePlayer(SoundOutputFactory makeOutput, QObject *parent = nullptr);
    ~LinePlayer() override;

    // Record me (PracticeSettings::recordMe): where takes are recorded from (the sound server's
    // default source unless set) and where they are kept (TakeStore's default folder unless
    // set). Set them while idle. Each sequence that records opens its own record stream when it
    // starts, before its first play, and closes it at its end.
    void setSoundInputFactory(SoundInputFactory makeInput);
    void setTakeStore(std::shared_ptr<TakeStore> takes);
    std::shared_ptr<TakeStore> takeStore() const { return m_takes; }
    // Plays the take kept at takePath through the same stream (song: the song it was recorded
    // with, for the stream's format): a sequence of its own, in phase Sounding, which a press or
    // a stop ends as it ends a line. Returns false when refused (a line sounds); a take that
    // cannot be read ends the sequence with the reason. Throws as play() does.
    bool playTake(const QByteArray &songPath, const QString &takePath);

    // Takes effect at the next play; values outside their ranges are brought into them
    // (clampedPracticeSettings), and settings() gives them back so.
    void setSettings(const PracticeSettings &settings);
    PracticeSettings settings() const;

    // Starts the practice sequence at line (0-based). Returns false when refused: line outside
    // 0..lineCount-1 (or without a time in lineOffsets); or a line is sounding and source ==
    // Mouse (a mouse press while a line sounds is ignored). A Key press while sounding stops
    // what plays and starts the new line. During a pause nothing sounds: any press is taken as
    // when idle, ending the running sequence.
    // Throws std::system_error when no thread can be started; the player is then idle.
    bool play(const SongLines &song, int line, PressSource source);
    // Plays [startOffset, endOffset) of the song (kOffsetUnitsPerSecond units; no endOffset:
    // to the song's end) as play() plays line: as often, with the pauses and at the speed of
    // the settings, reported as line (lineStarted(line, ...)); but never snapped and never on
    // to the next line. For a part of a line, such as a word from its word stamps. Refused as
    // play() refuses; an empty or backward stretch is refused too.
    bool playStretch(const SongLines &song, int line, std::int32_t startOffset,
                     std::optional<std::int32_t> endOffset, PressSource source);
    // Stops the sound or the pause at once (Escape, Space while sounding, the stop control):
    // the stream is interrupted and what is queued dropped (also during the last play's drain);
    // lineEnded and finished("") come from this call.
    void stop();
    // Ends a running sequence that is in its pause or its take (a selection or "open" while
    // pausing or recording); does
    // nothing while a line sounds. Returns true when a pause was ended; finished() then says so.
    bool endPause();
    // Lets the play that sounds now end the sequence (another song was selected): that play
    // is heard to its end, as a selection never cuts a line, then no pause, repeat or next
    // line follows, and finished("") comes once it has been heard. Does nothing unless a
    // line sounds (a pause is endPause()'s). Returns true when the sequence will end so.
    bool finishAfterCurrentPlay();
    Phase phase() const { return m_phase; }
    bool isSounding() const; // == Playing: Sounding or Finishing
    bool isBusy() const;     // not Idle
    int currentLine() const; // CurrentLine - 1, or -1 before the first play
    // Closing the window: stops and waits for the worker, bounded. A worker that does not end
    // within kShutdownTimeoutMs is a fault that must not look like success: it is logged and
    // the process aborts (never a clean exit).
    void shutdown();

    static constexpr int kShutdownTimeoutMs = 3000;

    // Called on the worker thread just before the first block of every play is handed to the
    // sound server (for measuring how soon lineStarted follows). Set it while idle.
    void setPlayStartObserver(std::function<void(int line, int play)> observer);

    // The statuses shown while a sequence runs.
    static QString playingText(int play, int plays);
    static QString pauseText(int pauseMs);
    static QString pauseEndedText();
    static QString recordingText();   // "Recording…"
    static QString hearingTakeText(); // "Playing the take..."

signals:
    // The phase changed (phase() now says phase); emitted after the change, before the
    // lineStarted, lineEnded or finished that comes with it.
    void phaseChanged(Phase phase);
    // Play number `play` (1-based) of `line` starts to be heard: its first block has been
    // handed to the server, and everything before it in the stream (a pause) has been played.
    void lineStarted(int line, int play, int plays);
    // The pause after a play began: the play has been heard to its end; pauseMs its length.
    void pauseStarted(int line, int play, int plays, int pauseMs);
    // The sound of `line` ended (heard to its end as the output's latency tells, stopped, or
    // failed), within a block of the moment. Follows its lineStarted.
    void lineEnded(int line);
    // The sequence ended; status is what Label3 shows (empty when everything played whole, or
    // it was stopped; a reason sentence otherwise). Never emitted for a sequence that a newer
    // press replaced.
    void finished(const QString &status);
    // Status text while running ("Playing...", "Playing... 2/3", "Pause 1.2 s"), for Label3.
    void statusChanged(const QString &status);
    // A take was recorded after play `play` of `line`: original is what that play handed to the
    // server (the song's format), take the microphone's recording (mono, at the song's rate),
    // its sample 0 the moment the play's last sample was heard. takePath: where it was kept,
    // empty when it could not be. original's sample 0 is startOffset of the song (1/4000 s:
    // the stretch played, snapped or a word's), played at speed: a second of the song lasts
    // 1 / speed seconds in it.
    void takeRecorded(int line, int play, const PcmClip &original, const PcmClip &take,
                      const QString &takePath, std::int32_t startOffset, double speed);
    // While Recording, about 30 times a second: the microphone's level (the peak of its last
    // block, 0..1).
    void recordLevel(float peak);
    // Something about the takes the learner should read once (they cannot be kept).
    void takesNotice(const QString &notice);

private:
    struct Sequence;
    class InputSlot;
    // The worker's body for playTake().
    void runTakeReplay(const Sequence &sequence, std::stop_token stop, std::jthread &previous);
    // Starts a worker for sequence (the body play() and playTake() share).
    void startWorker(Sequence sequence, std::stop_source finish, bool replay);
    // A stretch that a sequence plays in place of its line's.
    struct Stretch
    {
        std::int32_t startOffset = 0;
        std::optional<std::int32_t> endOffset;
    };
    bool startSequence(const SongLines &song, int line, PressSource source,
                       const std::optional<Stretch> &stretch);
    // The worker's body. previous: the worker it replaced, joined before the first block.
    void runSequence(const Sequence &sequence, std::stop_token stop, std::jthread &previous);
    // Posts a worker's event to the UI thread, where it is dropped unless press is still the
    // latest.
    void post(quint64 press, std::function<void()> deliver);
    // The one writer of m_phase and Playing.
    void setPhase(Phase phase);
    void showLineStarted(int line, int play, int plays);
    void showLineEnded();
    void showStatus(const QString &status);
    void endSequence(const QString &status);
    void stopWorker();
    // Starts the thread the next press's worker runs on, if none waits yet.
    void makeReadyThread();

    // The one stream every sequence plays through (keptoutput.h); interrupted from here, used
    // by the worker that holds the turn.
    std::shared_ptr<KeptOutput> m_output;
    PracticeSettings m_settings;
    std::function<void(int, int)> m_playStartObserver; // read by the worker, set while idle
    SoundInputFactory m_makeInput;                     // called by the worker, set while idle
    std::shared_ptr<TakeStore> m_takes;                // shared with the workers (it locks)
    // The running sequence's record stream, for interrupting it and reading its level from
    // here; a new one for every sequence.
    std::shared_ptr<InputSlot> m_input;
    QTimer m_levelTimer; // while Recording: reads the level for recordLevel()

    // UI thread only: the sequence as the window sees it, moved on by the worker's queued events.
    quint64 m_pressCount = 0;    // which press's worker may still be heard from
    Phase m_phase = Phase::Idle; // written by setPhase() only
    int m_shownLine = -1;        // the line whose lineStarted was emitted and lineEnded not yet
    QString m_shownStatus;

    // The playback state: what plays, and the worker that plays it.
    // True while a line's audio sounds (from the press or its first block until its last
    // sample is heard), not during a pause: m_phase is Sounding or Finishing. Written by
    // setPhase() on the UI thread; atomic so a worker's observer may read it.
    std::atomic<bool> Playing{false};
    // The newest worker and its id. Each worker waits for the one before it (asked to stop
    // when it was replaced) before its first block and before it ends, so at most one writes to
    // the sound server, and the UI thread never joins a worker that may still run.
    std::jthread PlayThread;
    std::thread::id PlayThreadId;
    std::future<void> m_workerEnded; // ready once PlayThread (and all before it) ended
    // The thread the next press's worker runs on, started ahead (after each press) so that a
    // press only wakes it; null when none could be started. UI thread.
    std::unique_ptr<ReadyThread> m_readyThread;
    // Asks PlayThread's sequence to end after the play it is in. A new one per play(); the
    // UI thread requests, the worker reads.
    std::stop_source m_finishSource;
    // 1-based number of the line playing or last played. UI thread.
    std::int32_t CurrentLine = 0;
    // The block the worker is handing to the sound server; null between sequences. Written by
    // the worker (one at a time).
    std::atomic<const std::int16_t *> WaveImage{nullptr};
};
