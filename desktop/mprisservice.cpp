// SPDX-License-Identifier: GPL-3.0-or-later
#include "mprisservice.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusAbstractAdaptor>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>

namespace {

// Puts a MprisService on the session bus through two adaptors that hold no playback state of their
// own. A method call from the bus becomes a signal of the service, and a property read is answered
// from the service's current fields. In the other direction setPlaying and setCurrent store what
// plays and announce only real differences through notifyChanged. Both may be called before
// start(): the state is kept and the announcement dropped.
const QString kRootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// The track id MPRIS reserves for "no track".
const QString kNoTrack = QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");

// Free functions have no tr(), so the translation context is named here.
QString say(const char *text)
{
    return QCoreApplication::translate("MprisService", text);
}

} // namespace

// org.mpris.MediaPlayer2: the program itself. Thread: the service's.
class MprisRootAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ yes)
    Q_PROPERTY(bool CanRaise READ yes)
    Q_PROPERTY(bool HasTrackList READ no)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ none)
    Q_PROPERTY(QStringList SupportedMimeTypes READ none)
public:
    // The service has to be the parent: Qt exports the adaptors it finds among the children of the
    // registered object.
    explicit MprisRootAdaptor(MprisService *service)
        : QDBusAbstractAdaptor(service), m_service(service)
    {}
    bool yes() const { return true; }
    bool no() const { return false; }
    QString identity() const { return QStringLiteral("lineplay"); }
    QString desktopEntry() const { return QStringLiteral("org.lineplay.lineplay"); }
    QStringList none() const { return {}; }

public slots:
    // Public slots of an adaptor are callable as D-Bus methods. These just emit, and whoever is
    // connected to the service decides what happens.
    void Raise() { emit m_service->raiseRequested(); }
    void Quit() { emit m_service->quitRequested(); }

private:
    MprisService *m_service;
};

// org.mpris.MediaPlayer2.Player: the current line and the keys. Thread: the service's.
class MprisPlayerAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ one)
    Q_PROPERTY(double MinimumRate READ one)
    Q_PROPERTY(double MaximumRate READ one)
    Q_PROPERTY(double Volume READ one)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(bool CanGoNext READ hasLine)
    Q_PROPERTY(bool CanGoPrevious READ hasLine)
    Q_PROPERTY(bool CanPlay READ hasLine)
    Q_PROPERTY(bool CanPause READ hasLine)
    Q_PROPERTY(bool CanSeek READ no)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit MprisPlayerAdaptor(MprisService *service)
        : QDBusAbstractAdaptor(service), m_service(service)
    {}
    QString playbackStatus() const
    {
        // Never "Paused", since Pause below ends up as the same request as Stop.
        return m_service->isPlaying() ? QStringLiteral("Playing") : QStringLiteral("Stopped");
    }
    // Shared by Rate, its minimum and maximum, and Volume. An equal minimum and maximum tells
    // clients that the speed is fixed.
    double one() const { return 1.0; }
    // Where in the song the play is is not followed: a line's start is its track's start.
    qlonglong position() const { return 0; }
    QVariantMap metadata() const { return m_service->metadata(); }
    bool hasLine() const { return m_service->hasLine(); }
    bool yes() const { return true; }
    bool no() const { return false; }

public slots:
    void Next() { emit m_service->nextRequested(); }
    void Previous() { emit m_service->previousRequested(); }
    void Pause() { emit m_service->stopRequested(); }
    void PlayPause() { emit m_service->playPauseRequested(); }
    void Stop() { emit m_service->stopRequested(); }
    void Play()
    {
        // Goes by the last setPlaying(), so a Play that arrives while a line plays is ignored and
        // can't act as a toggle.
        if (!m_service->isPlaying())
            emit m_service->playPauseRequested();
    }
    // Kept although it does nothing: a caller gets an ordinary empty reply, not an unknown-method
    // error.
    void Seek(qlonglong offsetUs) { Q_UNUSED(offsetUs) }
    void SetPosition(const QDBusObjectPath &trackId, qlonglong positionUs)
    {
        Q_UNUSED(trackId)
        Q_UNUSED(positionUs)
    }
    // The call's message comes last, so the answer can be an error.
    void OpenUri(const QString &uri, const QDBusMessage &call)
    {
        // Stops Qt from sending its automatic empty reply after the slot returns; the caller would
        // otherwise be answered twice.
        call.setDelayedReply(true);
        m_service->m_connection.send(call.createErrorReply(
            QDBusError::NotSupported,
            QStringLiteral("lineplay opens no URI from the bus: %1").arg(uri)));
    }

signals:
    void Seeked(qlonglong positionUs);

private:
    MprisService *m_service;
};

MprisService::MprisService(QObject *parent) : QObject(parent)
{
    // Not stored, because as children they are deleted with the service. They must exist before
    // start() registers the object with ExportAdaptors.
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
}

MprisService::~MprisService()
{
    // Without a successful start() nothing was registered, and m_connection is still the
    // unconnected placeholder.
    if (!m_started)
        return;
    // The name goes before the object, the reverse of start(), so the name is never held with no
    // object behind it.
    m_connection.unregisterService(QLatin1String(kServiceName));
    m_connection.unregisterObject(QLatin1String(kObjectPath));
}

QString MprisService::start(const QDBusConnection &connection)
{
    // A repeated call reports success and keeps the first connection, even if another one is
    // passed.
    if (m_started)
        return {};
    if (!connection.isConnected()) {
        return say("Media keys are off: the session bus cannot be reached: %1")
            .arg(connection.lastError().message());
    }
    // Registering is not const, so it needs a copy; copies of a QDBusConnection refer to the same
    // underlying connection.
    QDBusConnection bus = connection;
    // The object comes before the name, since clients that watch for the name may call as soon as
    // it appears.
    if (!bus.registerObject(QLatin1String(kObjectPath), this, QDBusConnection::ExportAdaptors)) {
        return say("Media keys are off: %1 is already in use on the session bus.")
            .arg(QLatin1String(kObjectPath));
    }
    if (!bus.registerService(QLatin1String(kServiceName))) {
        // Undoes the first step, so a failed start leaves nothing on the bus and can be tried
        // again.
        bus.unregisterObject(QLatin1String(kObjectPath));
        return say("Media keys are off: another program (is lineplay already running?) holds %1 "
                   "on the session bus.")
            .arg(QLatin1String(kServiceName));
    }
    // Set only once both registrations hold; the destructor and notifyChanged rely on m_started
    // meaning exactly that.
    m_connection = bus;
    m_started = true;
    return {};
}

QVariantMap MprisService::metadata() const
{
    // With no line the map holds the track id alone. The id is wrapped in QDBusObjectPath so that
    // it travels as an object path, not as a string.
    if (m_lineIndex < 0)
        return {{QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(kNoTrack))}};
    // One id per line of one audio file; a path element takes only [A-Za-z0-9_].
    const QByteArray song =
        QCryptographicHash::hash(m_audioPath, QCryptographicHash::Sha1).toHex().left(16);
    const QString trackId = QStringLiteral("/org/lineplay/lineplay/line/s%1_%2")
                                .arg(QString::fromLatin1(song))
                                .arg(m_lineIndex);
    QVariantMap data{
        {QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackId))},
        {QStringLiteral("xesam:title"), m_lineText},
        {QStringLiteral("xesam:album"), m_songName},
    };
    if (!m_audioPath.isEmpty()) {
        // The path's own bytes, percent-encoded: a name not in UTF-8 stays the same file.
        data.insert(QStringLiteral("xesam:url"),
                    QString::fromLatin1("file://" + m_audioPath.toPercentEncoding("/")));
    }
    // An unknown length is left out, so that clients don't show a track of zero length.
    if (m_lengthUs > 0)
        data.insert(QStringLiteral("mpris:length"), qlonglong(m_lengthUs));
    return data;
}

void MprisService::setPlaying(bool playing)
{
    if (playing == m_playing)
        return;
    // Stored before the announcement, so a client that reads PlaybackStatus in response gets the
    // new value.
    m_playing = playing;
    notifyChanged(kPlayerInterface,
                  {{QStringLiteral("PlaybackStatus"),
                    playing ? QStringLiteral("Playing") : QStringLiteral("Stopped")}});
}

void MprisService::setCurrent(const QString &songName, const QByteArray &audioPath,
                              const QString &lineText, int lineIndex, qint64 lengthUs)
{
    const bool hadLine = hasLine();
    // Both states are built in full and compared, so a change to any field that reaches the bus
    // counts, and a call with the same values sends nothing.
    const QVariantMap before = metadata();
    // Every negative index is stored as -1 with the other fields cleared, so whatever else such a
    // call carries cannot leak into the state.
    if (lineIndex < 0) {
        m_songName.clear();
        m_audioPath.clear();
        m_lineText.clear();
        m_lineIndex = -1;
        m_lengthUs = 0;
    } else {
        m_songName = songName;
        m_audioPath = audioPath;
        m_lineText = lineText;
        m_lineIndex = lineIndex;
        m_lengthUs = lengthUs;
    }
    const QVariantMap after = metadata();
    QVariantMap changed;
    if (after != before)
        changed.insert(QStringLiteral("Metadata"), after);
    if (hasLine() != hadLine) {
        for (const char *name : {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause"})
            changed.insert(QLatin1String(name), hasLine());
    }
    if (!changed.isEmpty())
        notifyChanged(kPlayerInterface, changed);
}

// QtDBus does not send PropertiesChanged for adaptor properties by itself, so a new property whose
// value can change has to be announced through here.
void MprisService::notifyChanged(const QString &interface, const QVariantMap &changed)
{
    if (!m_started)
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        QLatin1String(kObjectPath), kPropertiesInterface, QStringLiteral("PropertiesChanged"));
    // The order is fixed by the signal's signature: the interface whose properties changed, the
    // new values, then the names of properties changed without a value. That last list is empty
    // because each change is sent with its value.
    signal << interface << changed << QStringList();
    m_connection.send(signal);
}

#include "mprisservice.moc"
