// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "lyricspane.h"
#include "lyricsreader.h"
#include "practicebar.h"
#include "practicesession.h"
#include "practicestore.h"
#include "recordpanel.h"
#include "songentry.h"
#include "soundoutput.h"

#include <QByteArray>
#include <QWidget>

#include <functional>
#include <memory>

class DictationPanel;
class DictationResultSink;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFileDialog;
class QFrame;
struct LoadedLyrics;
class QKeyEvent;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class QSplitter;
class ReviewActions;
class ReviewStore;
class SongScanJob;

// The main window. Its handlers translate user events into calls on the song library and the
// practice session, and their results into widget updates.
// What plays when is the session's (m_session); the window hands it presses, keys, selections
// and "open", and shows what it says: the status in Label3, the playing line highlighted in the
// pane, the caret on the line that plays.
// Thread: everything here runs on the UI thread; the player's signals arrive there.
class TForm1 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // The components, under their old names.
    QSplitter *Splitter1;
    QFrame *Panel1;
    QPushButton *SpeedButton2;
    QLabel *Label1; // the current song's MP3 path
    QLabel *Label2;
    QLabel *Label3; // status: songs found, "Playing...", why a line did not play
    QPlainTextEdit *Memo2;
    QFrame *Panel2;
    QListWidget *ListBox1;
    LyricsPane *RichEdit1;
    // The open dialog, only while it is shown (null otherwise): nothing of it outlives its
    // answer, neither its name box's completer popup nor its file model's work on the folder.
    QFileDialog *OpenDialog1 = nullptr;

    // The practice bar's controls (practicebar.h), one row under Panel1: how each pressed line
    // is practised.
    QSpinBox *PlaysBox;        // plays per line, 1..10
    QDoubleSpinBox *PauseBox;  // pause after each play, in the unit PauseModeBox shows
    QComboBox *PauseModeBox;   // the pause as a factor of the line's length, or in seconds
    QCheckBox *PlayOnBox;      // after a line's last play, go on with the next line
    QDoubleSpinBox *SpeedBox;  // playback speed, 0.5..1.5 in steps of 0.05
    QCheckBox *SnapBox;        // lines start and end in the song's pauses near their stamps
    QCheckBox *BlindBox;       // the pane hides the words (blind listening)
    QCheckBox *RecordBox;      // record me: the pause after each play records the learner
    QToolButton *DictationBox; // dictation: the answer box under the lyrics
    DictationPanel *Dictation; // the answer box, the hint and the checked line
    QPushButton *StopButton;   // stops the line or the pause
    QPushButton *ReviewButton; // opens the review list (reviewactions.h), with the due count
    QLabel *KeysLabel;         // its tool tip lists the keys
    // Record me: the level, Hear it, "Forget takes" and the compare view, below the lyrics.
    RecordPanel *Record;

    // Where playback sends its audio; the sound server by default. Only while nothing plays:
    // it replaces the player.
    void setSoundOutputFactory(SoundOutputFactory factory);
    PracticeSession *session() const { return m_session.get(); }
    // Where dictation's checked answers go (the history by default; null: nowhere); not owned,
    // must outlive the window or be set back to null.
    void setDictationResultSink(DictationResultSink *sink);
    LinePlayer *player() const { return m_session->player(); }
    PracticeChoices practiceChoices() const { return m_choices; }
    // The practice history (reviewactions.h): the store, where checked dictation answers go,
    // and the hard marks, the review list and the hook for takes.
    ReviewActions *reviewActions() const { return m_review; }
    ::PracticeBar *practiceBar() const { return m_bar; }
    ReviewStore *reviewStore() const;
    DictationResultSink *dictationResultSink() const;
    // The keys, as the tool tip of KeysLabel lists them.
    static QString keysHelp();
    // What the pane's tool tip says over lyricsLine: with snapping on, once the song's lines are
    // snapped, where a moved line now starts ("starts 12.34 s, snapped from 12.20 s"); else
    // empty.
    QString lineToolTip(int lyricsLine) const;
    // Folder of the lyrics file chosen in the open dialog, ending with "/".
    QString SongFolder;

    void FormCreate();
    void SpeedButton2Click();
    // Lists the songs of folder (file system bytes, ending with "/") as "open" does once a
    // lyrics file in it is chosen: ends a walk in progress, empties the list and the pane, and
    // walks the folder. Does nothing while a line plays.
    void openSongFolder(const QByteArray &folder);
    void ListBox1Click();
    void RichEdit1MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPoint pos);
    // Makes lyrics the current song's lines: their times in the session at once,
    // their words in the pane in steps (LyricsPane::showLyrics()); lyricsShown() follows once
    // they are all in. The one place a song's lyrics reach the window.
    void showSongLyrics(const Lyrics &lyrics);
    // Down (step 1) or Up (step -1) in the lyrics: the caret goes to the next / previous line
    // of another time and that line plays. Does nothing where there is none.
    void playNeighbourLine(int step);

signals:
    // A practice sequence has ended; status is what Label3 now shows (empty when it played
    // whole or was stopped).
    void playbackFinished(const QString &status);
    // The pane now highlights these lyrics lines (empty: the highlight went).
    void highlightShown(const QList<int> &lyricsLines);
    // The lyrics of a selection, or of showSongLyrics(), are all in the pane; or the selected
    // song's lyrics file could not be read. An error box about them follows. Never for a
    // selection a newer one has replaced.
    void lyricsShown();
    // The current song's lines have been snapped to its pauses (lineToolTip() shows them).
    void snappedLinesReady();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void emptySongs();
    QString askForLyricsFile();
    void runHandler(const std::function<void()> &handler);
    void showErrorBox(const QString &message);
    void showStatus(const QString &status);
    void appendSongs(const QList<SongEntry> &batch);
    void scanFinished(int songCount, const QString &error);
    bool practiceKey(QObject *watched, const QKeyEvent *event);
    // The next (step 1) or previous (step -1) lyrics line of a later or earlier time than the
    // caret's, or -1.
    int neighbourLine(int step) const;
    void lyricsLoaded(const LoadedLyrics &result);
    void lyricsFilled();
    void lineStarted(int line, const QList<int> &lines);
    void lineEnded();
    void practiceChanged(const PracticeChoices &choices);

    SongScanJob *m_scan;
    // Why the lyrics being filled into the pane did not load whole; shown once they are in.
    QString m_lyricsError;
    QString m_skippedStatus; // the skipped-lines status of the selected song, empty if none
    PracticeChoices m_choices;
    PracticeStore m_store; // a settings file that cannot be written is said once, in Label3
    ::PracticeBar *m_bar;
    std::unique_ptr<PracticeSession> m_session;
    ReviewActions *m_review; // a child; made once the pane, the bar and the session are
};

// The framework's title for message boxes: the executable's name up to its first ".", its first
// character as it is and the rest in lower case.
QString applicationTitle();
