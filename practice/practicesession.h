// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "lineplayer.h"
#include "lyricsloadjob.h"
#include "lyricsreader.h"
#include "pausecountdown.h"
#include "practicephase.h"
#include "practicesettings.h"
#include "songentry.h"
#include "soundoutput.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class PauseSnapJob;
class SongIndexJob;

// The practice below the window: the current song, the line player and the practice settings,
// and the one place that decides what an event does (decide(), practicephase.h).
//
// Owns the current song: its audio path, its lyrics lines (words and times: LineOffsets,
// LineCount), the job that builds its frame index, the job that snaps its lines to its pauses,
// the lyrics load of a selection, and the selection count that keeps a sequence of an earlier
// song from highlighting lines of the one shown now. Owns the LinePlayer (which owns what
// plays: CurrentLine, Playing, PlayThread, PlayThreadId, WaveImage) and the settings.
//
// The window forwards events (a press on a line with its source, Space, Escape, the stop
// control, a song selected, "open") and draws what the session reports: the phase, the line
// that started (with the lines sharing its time) and ended, the status, the lyrics loaded.
//
// Thread: create, call and destroy on the UI thread; every signal is emitted there.
// Lifecycle: shutdown() (or the destructor) stops the player, bounded, and the jobs.
class PracticeSession : public QObject
{
    Q_OBJECT
public:
    explicit PracticeSession(SoundOutputFactory makeOutput, QObject *parent = nullptr);
    ~PracticeSession() override;

    // Where playback sends its audio. Only while nothing plays: it replaces the player.
    void setSoundOutputFactory(SoundOutputFactory makeOutput);
    LinePlayer *player() const { return m_player.get(); }
    // Record me: where takes come from and where they are kept (LinePlayer's). Only while
    // nothing plays; they outlive setSoundOutputFactory().
    void setSoundInputFactory(SoundInputFactory makeInput);
    void setTakeStore(std::shared_ptr<TakeStore> takes);
    TakeStore *takeStore() const { return m_player->takeStore().get(); }
    Phase phase() const { return m_player->phase(); }

    // Takes effect at the next press; values outside their ranges are brought into them.
    // With snapping on, the current song's lines are snapped aside from now on.
    void setSettings(const PracticeSettings &settings);
    PracticeSettings settings() const { return m_player->settings(); }

    // --- The current song ---
    // The lines of the current song: their times in LineOffsets and LineCount at once; the
    // snap job (with snapping on) starts. The one place a song's lines reach the session.
    void setLyrics(const Lyrics &lyrics);
    // Nothing is playable any more (the list and the pane were emptied).
    void clearLines();
    QByteArray audioPath() const { return m_audioPath; }
    const QList<std::int32_t> &lineOffsets() const { return LineOffsets; }
    int lineCount() const { return LineCount; }
    bool isPlayable(int line) const { return line >= 0 && line < LineCount; }
    // The lines that share line's time (line itself among them).
    QList<int> sameTimeLines(int line) const;
    // Whether line and other start at the same time.
    bool sameTime(int line, int other) const;
    // With snapping on, once the song's lines are snapped, where a moved line now starts
    // ("starts 12.34 s, snapped from 12.20 s"); else empty.
    QString lineToolTip(int line) const;
    // The shown words of line, and its word stamps (positions in those words); empty when it
    // is not playable.
    QString lineWords(int line) const;
    QList<WordStamp> lineWordStamps(int line) const;
    // Where the stretch of line ends as its stamps place it (the next later line's time), or
    // none when it runs to the end of the song.
    std::optional<std::int32_t> lineEndOffset(int line) const;

    // --- Events ---
    // A press on line (-1: on no playable line) from the mouse or a key (Enter, Down, Up).
    // Returns true when the line starts.
    bool press(int line, PressSource source);
    // Space with the caret on line: stops what runs, else plays line.
    void space(int line);
    // Dictation's replay key with the caret on line: plays it from its start, whatever runs.
    bool replay(int line);
    // A press on a word of line: plays [startOffset, endOffset) of the song (none: to its end)
    // with the practice settings, as the line plays, but never snapped and never on to the
    // next line (LinePlayer::playStretch()). Returns true when it starts.
    bool pressWord(int line, std::int32_t startOffset, std::optional<std::int32_t> endOffset);
    // Escape or the stop control: stops the line or the pause at once.
    void stop();
    // "open": returns false when it is ignored (a line sounds); else a pause has ended and the
    // window goes on to ask for a folder.
    bool open();
    // Another song was selected (none: the selection went). Its lyrics load aside;
    // lyricsLoaded() follows for the latest selection only.
    void select(const std::optional<SongEntry> &song);
    // The key that plays the caret's line's last take again: as a key press on a line, but the
    // newest take kept of line is heard. Returns false when the line has no take (or the
    // event is ignored now).
    bool replayTake(int line);
    // Whether line of the current song has a take kept.
    bool hasTake(int line) const;
    // Deletes every take kept. False with *error set when some could not be deleted.
    bool forgetTakes(QString *error);
    // Closing the window: stops the player (bounded, see LinePlayer::shutdown()) and the jobs.
    void shutdown();

signals:
    void phaseChanged(Phase phase);
    // Line (0-based) of the current song starts to be heard; lines: those sharing its time.
    // Only for a sequence of the song selected now.
    void lineStarted(int line, const QList<int> &lines);
    // The sound of the line that started ended.
    void lineEnded();
    // The pause after a play of line began (lines: those sharing its time), pauseMs long; the
    // status counts it down from here (statusChanged). Only for a sequence of the song
    // selected now. A lineStarted or finished follows when it ends.
    void pauseStarted(int line, const QList<int> &lines, int pauseMs);
    // The status while a sequence runs ("Playing...", "Pause 1.2 s").
    void statusChanged(const QString &status);
    // A sequence ended; status is what the window shows (empty when it played whole or was
    // stopped).
    void finished(const QString &status);
    // The lyrics of the latest selection were read (or could not be).
    void lyricsLoaded(const LoadedLyrics &result);
    // The current song's lines have been snapped to its pauses (lineToolTip() shows them).
    void snappedLinesReady();
    // No thread could be started for a press: nothing plays.
    void threadFailed();
    // A take of line of the current song was recorded (LinePlayer::takeRecorded()); only for a
    // sequence of the song selected now. stampSeconds: the line's word stamps that fall in
    // original, as seconds from its start (at the speed it was played), in text order.
    void takeRecorded(int line, const PcmClip &original, const PcmClip &take,
                      const QString &takePath, const std::vector<double> &stampSeconds);
    // While Recording: the microphone's level, 0..1.
    void recordLevel(float peak);
    // The takes cannot be kept (said once).
    void takesNotice(const QString &notice);

private:
    void makePlayer(SoundOutputFactory makeOutput);
    bool playLine(int line, PressSource source);
    // The song as the player takes it for a press.
    SongLines songLines() const;
    // With snapping on, starts snapping the current song's lines unless that is done or under
    // way.
    void startSnapJob();

    std::unique_ptr<LinePlayer> m_player;
    SoundInputFactory m_makeInput; // null: the player's default
    LyricsLoadJob *m_lyricsJob;
    std::unique_ptr<SongIndexJob> m_indexJob; // the selected song's frame index, built aside
    std::unique_ptr<PauseSnapJob> m_snapJob;  // the shown song's lines snapped, aside
    QByteArray m_audioPath;                   // the current song's audio file, file system bytes
    // Entry i is the start of lyrics line i (0-based), at 4000 units a second. At least
    // kLineOffsetsMinSize entries, zeroed at every selection; it grows with the lyrics so every
    // shown line can be played.
    QList<std::int32_t> LineOffsets;
    // Number of playable lines of the current song: lines 0 .. LineCount-1 may be played.
    std::int32_t LineCount = 0;
    // The current song's lines as read (words and word stamps), same index as LineOffsets; the
    // first LineCount of them are the playable ones.
    QList<LyricLine> m_lines;
    // Counts song selections; m_playedSelection is the one the running sequence plays.
    quint64 m_selection = 0;
    quint64 m_playedSelection = 0;
    PauseCountdown m_pauseCountdown; // the status of the pause under way

public:
    static constexpr int kLineOffsetsMinSize = 256;
};
