// SPDX-License-Identifier: GPL-3.0-or-later
// The media keys reach the window as its own keys do: the calls come from dbus-send, another
// process, on a private bus of the run, to the window's media player; what it plays is heard by
// a stand-in output paced as a server is, and what the bus says back (the status and the
// current line) is read as a desktop's sound menu reads it.
#include "fakesoundoutput.h"
#include "mediakeys.h"
#include "mp3fixture.h"
#include "mprisservice.h"
#include "unit1.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <memory>
#include <mutex>

namespace {

const QString kService = QStringLiteral("org.mpris.MediaPlayer2.lineplay");
const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");

} // namespace

#if defined(__SANITIZE_THREAD__)
// The children this test starts (dbus-daemon, dbus-send) only exec.
extern "C" const char *__tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

class TstMediaKeys : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void playPauseIsSpaceOnTheCaretsLine();
    void nextAndPreviousPlayTheNeighbours_data();
    void nextAndPreviousPlayTheNeighbours();
    void theCurrentLineIsTheMetadata();
    void quitClosesTheWindow();

private:
    // Calls Player.member (or the root interface's, for Raise and Quit) with dbus-send.
    void call(const QString &member, const QString &interface = kPlayer);
    QVariant property(const QString &name);

    QProcess m_bus;
    QString m_address;
    QTemporaryDir m_dir;
    QTemporaryDir m_settingsDir;
    std::unique_ptr<MprisService> m_service;
    std::unique_ptr<TForm1> m_form;
    std::shared_ptr<FakeSink> m_sink;
};

void TstMediaKeys::initTestCase()
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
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

    Mp3FixtureOptions options;
    options.seconds = 4;
    QString error;
    QVERIFY2(writeMp3Fixture(m_dir.filePath("noise.mp3"), options, &error), qPrintable(error));
    QFile lyrics(m_dir.filePath("noise.lrc"));
    QVERIFY(lyrics.open(QIODevice::WriteOnly));
    lyrics.write("[00:00.50]one\n[00:01.25]two\n[00:02.00]three\n[00:03.50]last\n");
    lyrics.close();
}

void TstMediaKeys::init()
{
    m_sink = std::make_shared<FakeSink>();
    m_sink->paced = true; // a line lasts as long as it sounds
    m_form = std::make_unique<TForm1>();
    m_form->setSoundOutputFactory(fakeFactory(m_sink));
    new MediaKeys(m_form.get(), m_service.get());
    m_form->show();
    m_form->openSongFolder(QFile::encodeName(m_dir.path() + "/"));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Label3->text(), QString("1 song"), 20000);
    QSignalSpy shown(m_form.get(), &TForm1::lyricsShown);
    m_form->ListBox1->setCurrentRow(0);
    QVERIFY(shown.wait(20000));
    QCOMPARE(m_form->session()->lineCount(), 4);
}

void TstMediaKeys::cleanup()
{
    m_form.reset();
}

void TstMediaKeys::cleanupTestCase()
{
    m_service.reset();
    QDBusConnection::disconnectFromBus("service");
    QDBusConnection::disconnectFromBus("client");
    m_bus.terminate();
    m_bus.waitForFinished();
}

void TstMediaKeys::call(const QString &member, const QString &interface)
{
    QProcess process;
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(DBUS_SEND, {"--bus=" + m_address, "--print-reply", "--dest=" + kService, kPath,
                              interface + "." + member});
    QVERIFY(finished.wait(20000)); // the event loop runs meanwhile: the service answers
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             qPrintable(QString::fromUtf8(process.readAllStandardError())));
}

QVariant TstMediaKeys::property(const QString &name)
{
    QDBusConnection client = QDBusConnection::connectToBus(m_address, "client");
    QDBusMessage get =
        QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    get << kPlayer << name;
    QDBusPendingCall pending = client.asyncCall(get);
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

void TstMediaKeys::playPauseIsSpaceOnTheCaretsLine()
{
    // Each line is held inside its first half second, as a full server buffer holds it: only
    // a stop ends it.
    {
        const std::lock_guard lock(m_sink->mutex);
        m_sink->gateFrames = 22050;
    }
    LyricsPane *pane = m_form->RichEdit1;
    pane->setTextCursor(QTextCursor(pane->document()->findBlockByNumber(2)));
    QCOMPARE(property("PlaybackStatus").toString(), QString("Stopped"));
    call("PlayPause");
    QTRY_VERIFY_WITH_TIMEOUT(m_form->player()->isSounding(), 5000);
    QCOMPARE(m_form->player()->currentLine(), 2);
    QCOMPARE(property("PlaybackStatus").toString(), QString("Playing"));
    // Again while it sounds: it stops, as Space does, and plays nothing else.
    call("PlayPause");
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->player()->isBusy(), 5000);
    QCOMPARE(property("PlaybackStatus").toString(), QString("Stopped"));
    // Stop ends a pause too.
    call("PlayPause");
    QTRY_VERIFY_WITH_TIMEOUT(m_form->player()->isSounding(), 5000);
    call("Stop");
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->player()->isBusy(), 5000);
    QCOMPARE(m_form->player()->currentLine(), 2);
}

void TstMediaKeys::nextAndPreviousPlayTheNeighbours_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<int>("caret");
    QTest::addColumn<int>("plays");
    QTest::newRow("Next") << "Next" << 1 << 2;
    QTest::newRow("Previous") << "Previous" << 1 << 0;
    QTest::newRow("Next on the last line") << "Next" << 3 << -1;
}

void TstMediaKeys::nextAndPreviousPlayTheNeighbours()
{
    QFETCH(QString, member);
    QFETCH(int, caret);
    QFETCH(int, plays);
    LyricsPane *pane = m_form->RichEdit1;
    pane->setTextCursor(QTextCursor(pane->document()->findBlockByNumber(caret)));
    call(member);
    if (plays < 0) {
        QTest::qWait(300);
        QVERIFY(!m_form->player()->isBusy());
        QCOMPARE(pane->textCursor().blockNumber(), caret);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_form->player()->isSounding(), 5000);
    QCOMPARE(m_form->player()->currentLine(), plays);
    QCOMPARE(pane->textCursor().blockNumber(), plays);
    call("Stop");
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->player()->isBusy(), 5000);
}

void TstMediaKeys::theCurrentLineIsTheMetadata()
{
    LyricsPane *pane = m_form->RichEdit1;
    // The caret's line, while nothing plays: "two", 1.25 - 2.00 s.
    pane->setTextCursor(QTextCursor(pane->document()->findBlockByNumber(1)));
    QVariantMap metadata = property("Metadata").toMap();
    QCOMPARE(metadata.value("xesam:title").toString(), QString("two"));
    QCOMPARE(metadata.value("xesam:album").toString(), QString("noise"));
    QCOMPARE(metadata.value("mpris:length").toLongLong(), 750000);
    QVERIFY(metadata.value("mpris:trackid").value<QDBusObjectPath>().path() !=
            "/org/mpris/MediaPlayer2/TrackList/NoTrack");
    // The last line runs to the end of the song: no length is known before it is decoded.
    pane->setTextCursor(QTextCursor(pane->document()->findBlockByNumber(3)));
    metadata = property("Metadata").toMap();
    QCOMPARE(metadata.value("xesam:title").toString(), QString("last"));
    QVERIFY(!metadata.contains("mpris:length"));
    // Next: the line that plays is the track ("three"), not the caret's old one.
    pane->setTextCursor(QTextCursor(pane->document()->findBlockByNumber(1)));
    call("Next");
    QTRY_VERIFY_WITH_TIMEOUT(m_form->player()->isSounding(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(property("Metadata").toMap().value("xesam:title").toString(),
                              QString("three"), 5000);
    QCOMPARE(property("Metadata").toMap().value("mpris:length").toLongLong(), 1500000);
    call("Stop");
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->player()->isBusy(), 5000);
    // An emptied window has no track.
    m_form->openSongFolder(QFile::encodeName(m_dir.path() + "/"));
    QTRY_VERIFY(!m_service->hasLine());
}

void TstMediaKeys::quitClosesTheWindow()
{
    QVERIFY(m_form->isVisible());
    call("Quit", "org.mpris.MediaPlayer2");
    QTRY_VERIFY(!m_form->isVisible());
}

QTEST_MAIN(TstMediaKeys)
#include "tst_mediakeys.moc"
