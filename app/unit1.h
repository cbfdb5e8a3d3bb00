#pragma once

#include "lyricspane.h"
#include "lyricsreader.h"
#include "songentry.h"
#include "soundoutput.h"

#include <QByteArray>
#include <QWidget>

#include <functional>
#include <future>
#include <memory>

class QFileDialog;
class QFrame;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class SongIndexJob;
class SongScanJob;
struct StretchRequest;

// The main window. Its handlers translate user events into calls on the song library and the
// playback core, and their results into widget updates.
// Thread: everything here runs on the UI thread; the playback worker reaches back only through
// a queued call (playbackEnded).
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
    QFileDialog *OpenDialog1;

    // Where playback sends its audio; the sound server by default.
    void setSoundOutputFactory(SoundOutputFactory factory);

    void FormCreate();
    void SpeedButton2Click();
    void ListBox1Click();
    void RichEdit1MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPoint pos);
    // Makes lyrics the current song's lines: their times in LineOffsets and LineCount, their
    // words in the pane. The one place a song's lyrics reach the window.
    void showSongLyrics(const Lyrics &lyrics);

signals:
    // A playback worker has ended; status is what Label3 now shows (empty when it played whole).
    void playbackFinished(const QString &status);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void runHandler(const std::function<void()> &handler);
    void showErrorBox(const QString &message);
    void appendSongs(const QList<SongEntry> &batch);
    void scanFinished(int songCount);
    void playbackEnded(quint64 press, const QString &status);
    void stopPlayback();

    SongScanJob *m_scan;
    std::unique_ptr<SongIndexJob> m_indexJob; // the selected song's frame index, built aside
    QByteArray m_songPath;    // the current song's MP3 path in file system bytes; Label1 shows it
    quint64 m_pressCount = 0; // which press's worker may still write Label3
    std::future<void> m_workerEnded; // ready once PlayThread's worker has finished
    SoundOutputFactory m_soundOutputFactory;
};

// The framework's title for message boxes: the executable's name up to its first ".", its first
// character as it is and the rest in lower case.
QString applicationTitle();
