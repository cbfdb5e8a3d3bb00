// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

// lineplay as a media player on the session bus (MPRIS 2: org.mpris.MediaPlayer2 and
// org.mpris.MediaPlayer2.Player at /org/mpris/MediaPlayer2, bus name
// org.mpris.MediaPlayer2.lineplay), so the media keys and the desktop's sound menu reach it.
// A "track" is the current lyrics line: its text is the title, the song is the album, its
// stretch the length.
//
// The service knows nothing of the window: a request from the bus becomes one of the signals
// below, and the window tells it what plays through setPlaying and setCurrent. Play asks for
// playPauseRequested only when nothing plays; Pause asks to stop (a line is never held in the
// middle); Seek and SetPosition have no effect (CanSeek is false), OpenUri answers an error.
//
// Lifecycle: made by the window's owner, registered once with start(); it leaves the bus when
// destroyed. Thread: the thread it lives in (the UI thread); the bus's calls reach it there.
class MprisService : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *kServiceName = "org.mpris.MediaPlayer2.lineplay";
    static constexpr const char *kObjectPath = "/org/mpris/MediaPlayer2";

    explicit MprisService(QObject *parent = nullptr);
    ~MprisService() override;

    // Registers the object and takes the bus name on connection (by default the session bus).
    // Returns an empty string when it did, else a warning for standard error (translated):
    // the bus cannot be reached or another program holds the name (a second lineplay). The
    // service then does nothing, and the program goes on without media keys.
    QString start(const QDBusConnection &connection = QDBusConnection::sessionBus());

    bool isPlaying() const { return m_playing; }
    // The Metadata property as it is on the bus.
    QVariantMap metadata() const;
    bool hasLine() const { return m_lineIndex >= 0; }

signals:
    void playPauseRequested();
    void stopRequested();
    void nextRequested();
    void previousRequested();
    void raiseRequested();
    void quitRequested();

public slots:
    // Whether a line plays (or its sequence is in a pause between plays).
    void setPlaying(bool playing);
    // The line the keys act on: songName (shown as the album), audioPath (file system bytes,
    // absolute), the line's text and index in the song (lineIndex < 0: no line, the rest is
    // ignored), lengthUs its stretch in microseconds (0 when not known).
    void setCurrent(const QString &songName, const QByteArray &audioPath, const QString &lineText,
                    int lineIndex, qint64 lengthUs);

private:
    friend class MprisPlayerAdaptor;
    friend class MprisRootAdaptor;

    // Tells the bus's listeners that properties of interface changed.
    void notifyChanged(const QString &interface, const QVariantMap &changed);

    QDBusConnection m_connection{QString()}; // the bus registered on; not connected before start
    bool m_started = false;                  // the object and the name are on m_connection
    bool m_playing = false;
    QString m_songName;
    QByteArray m_audioPath;
    QString m_lineText;
    int m_lineIndex = -1;
    qint64 m_lengthUs = 0;
};
