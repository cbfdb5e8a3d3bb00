// SPDX-License-Identifier: GPL-3.0-or-later
// lineplay's media player on the bus as a desktop's media keys and sound menu meet it: each
// method asks the window for what it names, the properties and the current line's metadata
// read back as MPRIS has them, every change is announced with PropertiesChanged, and a bus
// that cannot be reached or a name already held gives a warning, nothing worse. On a private
// bus of the run; the calls come from dbus-send, another process.
#include "mprisservice.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

const QString kService = QStringLiteral("org.mpris.MediaPlayer2.lineplay");
const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kRoot = QStringLiteral("org.mpris.MediaPlayer2");

} // namespace

#if defined(__SANITIZE_THREAD__)
// The bus's own thread (Qt D-Bus) runs when the test starts dbus-daemon and dbus-send, and
// ThreadSanitizer ends a forked child of a threaded process that makes a thread; these children
// only exec. TSAN_OPTIONS still adds to and overrides this.
extern "C" const char *__tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

// What PropertiesChanged said, in the order it came.
class ChangeRecorder : public QObject
{
    Q_OBJECT
public:
    struct Change
    {
        QString interface;
        QVariantMap changed; // nested maps demarshalled
    };
    QList<Change> changes;

signals:
    void recorded();

public slots:
    void propertiesChanged(const QString &interface, const QVariantMap &changed,
                           const QStringList &)
    {
        QVariantMap plain = changed;
        for (auto it = plain.begin(); it != plain.end(); ++it) {
            if (it->canConvert<QDBusArgument>())
                *it = qdbus_cast<QVariantMap>(it->value<QDBusArgument>());
        }
        changes.append({interface, plain});
        emit recorded();
    }
};

class TstMprisService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void methodsAskTheWindow_data();
    void methodsAskTheWindow();
    void propertiesReadBack();
    void metadataIsTheCurrentLine();
    void changesAreAnnounced();
    void aNameHeldOrNoBusWarnsAndGoesOn();

private:
    // Runs dbus-send on the private bus (the event loop runs meanwhile: the service answers
    // on this thread) and returns its output; fails the test when dbus-send does.
    QString send(const QStringList &arguments, bool expectSuccess = true);
    QVariant property(const QString &interface, const QString &name);

    QProcess m_bus;
    QString m_address;
    std::unique_ptr<MprisService> m_service;
};

void TstMprisService::initTestCase()
{
    // The bus ends with this process, even when a test crashes it (setpriv sets the signal
    // and starts the bus: a forked child of a threaded process runs no code of ours).
    m_bus.start(SETPRIV, {"--pdeathsig", "TERM", DBUS_DAEMON, "--session", "--nofork",
                          "--nopidfile", "--print-address"});
    QVERIFY(m_bus.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 20000);
    m_address = QString::fromLocal8Bit(m_bus.readLine()).trimmed();
    QVERIFY2(m_address.startsWith("unix:"), qPrintable(m_address));
    const QDBusConnection bus = QDBusConnection::connectToBus(m_address, "service");
    QVERIFY2(bus.isConnected(), qPrintable(bus.lastError().message()));
    m_service = std::make_unique<MprisService>();
    QCOMPARE(m_service->start(bus), QString());
}

void TstMprisService::init()
{
    m_service->setPlaying(false);
    m_service->setCurrent({}, {}, {}, -1, 0);
}

void TstMprisService::cleanupTestCase()
{
    m_service.reset();
    QDBusConnection::disconnectFromBus("service");
    QDBusConnection::disconnectFromBus("client");
    m_bus.terminate();
    m_bus.waitForFinished();
}

QString TstMprisService::send(const QStringList &arguments, bool expectSuccess)
{
    QProcess process;
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(DBUS_SEND,
                  QStringList{"--bus=" + m_address, "--print-reply", "--dest=" + kService, kPath} +
                      arguments);
    const bool ended = finished.wait(20000);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    const bool ok =
        ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok != expectSuccess)
        qWarning("dbus-send %s: %s%s", qPrintable(arguments.join(' ')), qPrintable(out),
                 qPrintable(err));
    return ok == expectSuccess ? out + err : QString();
}

QVariant TstMprisService::property(const QString &interface, const QString &name)
{
    QDBusConnection client = QDBusConnection::connectToBus(m_address, "client");
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    call << interface << name;
    // Asynchronous, so this thread's event loop serves the call meanwhile.
    QDBusPendingCall pending = client.asyncCall(call);
    if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 20000))
        return {};
    const QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {};
    QVariant value = reply.arguments().value(0).value<QDBusVariant>().variant();
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value;
}

void TstMprisService::methodsAskTheWindow_data()
{
    QTest::addColumn<QString>("method"); // interface.member, then dbus-send arguments
    QTest::addColumn<bool>("playing");
    QTest::addColumn<QString>("asks"); // the signal emitted; "" = none

    QTest::newRow("PlayPause, stopped")
        << "org.mpris.MediaPlayer2.Player.PlayPause" << false << "playPauseRequested";
    QTest::newRow("PlayPause, playing")
        << "org.mpris.MediaPlayer2.Player.PlayPause" << true << "playPauseRequested";
    QTest::newRow("Play, stopped")
        << "org.mpris.MediaPlayer2.Player.Play" << false << "playPauseRequested";
    QTest::newRow("Play, playing") << "org.mpris.MediaPlayer2.Player.Play" << true << "";
    QTest::newRow("Pause, playing")
        << "org.mpris.MediaPlayer2.Player.Pause" << true << "stopRequested";
    QTest::newRow("Stop, playing")
        << "org.mpris.MediaPlayer2.Player.Stop" << true << "stopRequested";
    QTest::newRow("Next") << "org.mpris.MediaPlayer2.Player.Next" << false << "nextRequested";
    QTest::newRow("Previous") << "org.mpris.MediaPlayer2.Player.Previous" << true
                              << "previousRequested";
    QTest::newRow("Seek") << "org.mpris.MediaPlayer2.Player.Seek int64:5000000" << true << "";
    QTest::newRow("Raise") << "org.mpris.MediaPlayer2.Raise" << false << "raiseRequested";
    QTest::newRow("Quit") << "org.mpris.MediaPlayer2.Quit" << false << "quitRequested";
}

void TstMprisService::methodsAskTheWindow()
{
    QFETCH(QString, method);
    QFETCH(bool, playing);
    QFETCH(QString, asks);
    m_service->setPlaying(playing);
    m_service->setCurrent("lesson", "/songs/lesson.mp3", "a line", 0, 1000000);
    QSignalSpy playPause(m_service.get(), &MprisService::playPauseRequested);
    QSignalSpy stop(m_service.get(), &MprisService::stopRequested);
    QSignalSpy next(m_service.get(), &MprisService::nextRequested);
    QSignalSpy previous(m_service.get(), &MprisService::previousRequested);
    QSignalSpy raise(m_service.get(), &MprisService::raiseRequested);
    QSignalSpy quit(m_service.get(), &MprisService::quitRequested);
    const QList<std::pair<QString, QSignalSpy *>> spies{
        {"playPauseRequested", &playPause}, {"stopRequested", &stop},   {"nextRequested", &next},
        {"previousRequested", &previous},   {"raiseRequested", &raise}, {"quitRequested", &quit}};

    QVERIFY(!send(method.split(' ')).isEmpty());
    for (const auto &[name, spy] : spies)
        QVERIFY2(spy->count() == (name == asks ? 1 : 0), qPrintable(name));
}

void TstMprisService::propertiesReadBack()
{
    QCOMPARE(property(kRoot, "Identity"), QVariant(QString("lineplay")));
    QCOMPARE(property(kRoot, "DesktopEntry"), QVariant(QString("org.lineplay.lineplay")));
    QCOMPARE(property(kRoot, "CanQuit"), QVariant(true));
    QCOMPARE(property(kRoot, "CanRaise"), QVariant(true));
    QCOMPARE(property(kRoot, "HasTrackList"), QVariant(false));
    QCOMPARE(property(kPlayer, "PlaybackStatus"), QVariant(QString("Stopped")));
    QCOMPARE(property(kPlayer, "CanControl"), QVariant(true));
    QCOMPARE(property(kPlayer, "CanSeek"), QVariant(false));
    // Nothing to play before a line is current.
    QCOMPARE(property(kPlayer, "CanPlay"), QVariant(false));
    QCOMPARE(property(kPlayer, "CanGoNext"), QVariant(false));

    m_service->setPlaying(true);
    m_service->setCurrent("lesson", "/songs/lesson.mp3", "a line", 2, 1000000);
    QCOMPARE(property(kPlayer, "PlaybackStatus"), QVariant(QString("Playing")));
    for (const char *name : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious"})
        QVERIFY2(property(kPlayer, name) == QVariant(true), name);
    // Read-only here: the bus says so, rather than taking a rate that is never used.
    const QString setRate =
        send({"org.freedesktop.DBus.Properties.Set", "string:org.mpris.MediaPlayer2.Player",
              "string:Rate", "variant:double:0.5"},
             false);
    QVERIFY2(!setRate.isEmpty(), "setting Rate did not fail");
    QCOMPARE(property(kPlayer, "Rate"), QVariant(1.0));
    QVERIFY(send({"org.mpris.MediaPlayer2.Player.OpenUri", "string:file:///etc/passwd"}, false)
                .contains("NotSupported"));
}

void TstMprisService::metadataIsTheCurrentLine()
{
    // As another process gets it, wire types and all.
    const auto metadataText = [&] {
        return send({"org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2.Player",
                     "string:Metadata"})
            .simplified();
    };
    QVERIFY2(metadataText().contains("string \"mpris:trackid\" variant object path "
                                     "\"/org/mpris/MediaPlayer2/TrackList/NoTrack\""),
             qPrintable(metadataText()));

    m_service->setCurrent(QString::fromUtf8("第一课 lesson"),
                          QByteArray("/songs/第一课 lesson.mp3"), QString::fromUtf8("你好 hello"),
                          3, 2500000);
    const QString text = metadataText();
    const QRegularExpression trackId("string \"mpris:trackid\" variant object path "
                                     "\"(/org/lineplay/lineplay/line/s[0-9a-f]{16}_3)\"");
    const QRegularExpressionMatch id = trackId.match(text);
    QVERIFY2(id.hasMatch(), qPrintable(text));
    QVERIFY2(
        text.contains(QString::fromUtf8("string \"xesam:title\" variant string \"你好 hello\"")),
        qPrintable(text));
    QVERIFY2(
        text.contains(QString::fromUtf8("string \"xesam:album\" variant string \"第一课 lesson\"")),
        qPrintable(text));
    QVERIFY2(text.contains("string \"xesam:url\" variant string "
                           "\"file:///songs/%E7%AC%AC%E4%B8%80%E8%AF%BE%20lesson.mp3\""),
             qPrintable(text));
    QVERIFY2(text.contains("string \"mpris:length\" variant int64 2500000"), qPrintable(text));

    // The next line of the song is another track; a file name that is not UTF-8 keeps its bytes.
    m_service->setCurrent("song", QByteArray("/songs/\xff.mp3"), "next", 4, 0);
    const QVariantMap next = property(kPlayer, "Metadata").toMap();
    const QString nextId = next.value("mpris:trackid").value<QDBusObjectPath>().path();
    QVERIFY2(nextId.endsWith("_4"), qPrintable(nextId));
    QVERIFY(nextId != id.captured(1));
    QCOMPARE(next.value("xesam:url"), QVariant(QString("file:///songs/%FF.mp3")));
    QCOMPARE(next.value("xesam:title"), QVariant(QString("next")));
    QVERIFY2(!next.contains("mpris:length"), "a length not known is left out");

    // No line: the no-track id alone.
    m_service->setCurrent("song", "/songs/x.mp3", "gone", -1, 1000);
    const QVariantMap empty = property(kPlayer, "Metadata").toMap();
    QCOMPARE(empty.keys(), QStringList{"mpris:trackid"});
    QCOMPARE(empty.value("mpris:trackid").value<QDBusObjectPath>().path(),
             QString("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
}

void TstMprisService::changesAreAnnounced()
{
    ChangeRecorder recorder;
    QDBusConnection client = QDBusConnection::connectToBus(m_address, "client");
    QVERIFY(client.connect(kService, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                           &recorder, SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
    QSignalSpy recorded(&recorder, &ChangeRecorder::recorded);
    // The match rule is in place once a call made after it has come back.
    QCOMPARE(property(kRoot, "Identity"), QVariant(QString("lineplay")));

    m_service->setPlaying(true);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.changes.size(), 1, 20000);
    QCOMPARE(recorder.changes[0].interface, kPlayer);
    QCOMPARE(recorder.changes[0].changed, (QVariantMap{{"PlaybackStatus", QString("Playing")}}));

    // What does not change is not announced: the next word is the next change.
    m_service->setPlaying(true);
    m_service->setCurrent("lesson", "/songs/lesson.mp3", "first", 0, 1500000);
    m_service->setCurrent("lesson", "/songs/lesson.mp3", "first", 0, 1500000);
    m_service->setPlaying(false);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.changes.size(), 3, 20000);
    const QVariantMap line = recorder.changes[1].changed;
    QCOMPARE(recorder.changes[1].interface, kPlayer);
    QCOMPARE(line.value("Metadata").toMap().value("xesam:title"), QVariant(QString("first")));
    QCOMPARE(line.value("Metadata").toMap().value("mpris:length"), QVariant(qlonglong(1500000)));
    for (const char *name : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious"})
        QVERIFY2(line.value(name) == QVariant(true), name);
    QCOMPARE(recorder.changes[2].changed, (QVariantMap{{"PlaybackStatus", QString("Stopped")}}));

    // The next line: only the metadata changed.
    m_service->setCurrent("lesson", "/songs/lesson.mp3", "second", 1, 900000);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.changes.size(), 4, 20000);
    QCOMPARE(recorder.changes[3].changed.keys(), QStringList{"Metadata"});
    QCOMPARE(recorder.changes[3].changed.value("Metadata").toMap().value("xesam:title"),
             QVariant(QString("second")));
    QVERIFY(client.disconnect(kService, kPath, "org.freedesktop.DBus.Properties",
                              "PropertiesChanged", &recorder,
                              SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
}

void TstMprisService::aNameHeldOrNoBusWarnsAndGoesOn()
{
    // A second window: the name is held by the first, which keeps it and answers.
    {
        MprisService second;
        const QDBusConnection bus = QDBusConnection::connectToBus(m_address, "second");
        QCOMPARE(second.start(bus),
                 QString("Media keys are off: another program (is lineplay already running?) "
                         "holds org.mpris.MediaPlayer2.lineplay on the session bus."));
        QSignalSpy next(m_service.get(), &MprisService::nextRequested);
        QVERIFY(!send({"org.mpris.MediaPlayer2.Player.Next"}).isEmpty());
        QCOMPARE(next.count(), 1);
    }
    QDBusConnection::disconnectFromBus("second");
    QCOMPARE(property(kRoot, "Identity"), QVariant(QString("lineplay")));

    // No bus to reach.
    MprisService nowhere;
    const QDBusConnection none =
        QDBusConnection::connectToBus("unix:path=/nonexistent/lineplay-bus", "nowhere");
    const QString warning = nowhere.start(none);
    QVERIFY2(warning.startsWith("Media keys are off: the session bus cannot be reached: "),
             qPrintable(warning));
    QVERIFY2(warning.size() > 56, qPrintable(warning)); // the bus's reason follows
    nowhere.setPlaying(true);                           // nothing to tell, and nothing breaks
    QDBusConnection::disconnectFromBus("nowhere");

    // The name is free again once its holder is gone, for the next lineplay.
    m_service.reset();
    MprisService later;
    QCOMPARE(later.start(QDBusConnection::connectToBus(m_address, "later")), QString());
    QCOMPARE(property(kRoot, "Identity"), QVariant(QString("lineplay")));
    m_service = std::make_unique<MprisService>();
}

QTEST_GUILESS_MAIN(TstMprisService)
#include "tst_mprisservice.moc"
