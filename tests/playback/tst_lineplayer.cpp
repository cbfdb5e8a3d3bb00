#include "lineplayer.h"
#include "mp3fixture.h"
#include "pulsesoundoutput.h"
#include "soundcapture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <condition_variable>
#include <mutex>

// Everything the fake outputs of one test were given, shared with the playback worker.
struct FakeSink
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int16_t> written; // every stream's samples, one after the other
    int opens = 0;
    int drains = 0;
    int destroyed = 0;
    PcmFormat format;

    std::int64_t writtenFrames() const
    {
        return format.channels ? std::int64_t(written.size()) / format.channels : 0;
    }
};

class FakeOutput : public SoundOutput
{
public:
    explicit FakeOutput(std::shared_ptr<FakeSink> sink) : m_sink(std::move(sink)) {}
    ~FakeOutput() override
    {
        const std::lock_guard lock(m_sink->mutex);
        ++m_sink->destroyed;
        m_sink->changed.notify_all();
    }
    bool open(const PcmFormat &format, QString *) override
    {
        const std::lock_guard lock(m_sink->mutex);
        ++m_sink->opens;
        m_sink->format = format;
        m_channels = format.channels;
        return true;
    }
    bool write(const std::int16_t *samples, std::int64_t frameCount, QString *) override
    {
        const std::lock_guard lock(m_sink->mutex);
        m_sink->written.insert(m_sink->written.end(), samples, samples + frameCount * m_channels);
        m_sink->changed.notify_all();
        return true;
    }
    bool drain(QString *) override
    {
        const std::lock_guard lock(m_sink->mutex);
        ++m_sink->drains;
        return true;
    }

private:
    std::shared_ptr<FakeSink> m_sink;
    int m_channels = 0;
};

// The player's signals as one list of words, in the order they came.
class SignalLog : public QObject
{
public:
    explicit SignalLog(LinePlayer *player)
    {
        connect(player, &LinePlayer::lineStarted, this, [this](int line, int play, int plays) {
            words << QStringLiteral("started %1 %2/%3").arg(line).arg(play).arg(plays);
        });
        connect(player, &LinePlayer::pauseStarted, this,
                [this](int line, int play, int plays, int pauseMs) {
                    words << QStringLiteral("pause %1 %2/%3 %4ms")
                                 .arg(line)
                                 .arg(play)
                                 .arg(plays)
                                 .arg(pauseMs);
                });
        connect(player, &LinePlayer::lineEnded, this,
                [this](int line) { words << QStringLiteral("ended %1").arg(line); });
        connect(player, &LinePlayer::statusChanged, this,
                [this](const QString &status) { words << QStringLiteral("status ") + status; });
        connect(player, &LinePlayer::finished, this, [this](const QString &status) {
            words << QStringLiteral("finished ") + status;
            ++finishedCount;
        });
    }
    QStringList words;
    int finishedCount = 0;
};

// The test song: seconds of noise at the sink's own format, so the monitor records it sample
// for sample, and its whole decode.
struct TestSong
{
    QByteArray path;
    PcmFormat format;
    std::vector<std::int16_t> samples;
    std::int64_t frameCount() const { return std::int64_t(samples.size()) / format.channels; }
    // The song's frames [start, end), end clipped to the song.
    std::vector<std::int16_t> stretch(std::int64_t start, std::int64_t end) const
    {
        end = std::min(end, frameCount());
        return {samples.begin() + std::ptrdiff_t(start * format.channels),
                samples.begin() + std::ptrdiff_t(end * format.channels)};
    }
};

// Outside ./dev.sh test there is no test server: skip. Inside, a server that does not answer is
// a failure, not a reason to skip.
#define REQUIRE_TEST_SERVER()                                                                      \
    do {                                                                                           \
        QString why;                                                                               \
        if (!SoundCapture::available(&why)) {                                                      \
            if (qEnvironmentVariableIsEmpty("LINEPLAY_TEST_SINK"))                                 \
                QSKIP(qPrintable(why));                                                            \
            QFAIL(qPrintable(why));                                                                \
        }                                                                                          \
    } while (false)

// Bounds a wait for the worker; reached only when something is broken.
static constexpr int kWaitMs = 30'000;

class TstLinePlayer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void defaultPlaysOneStretch();
    void defaultPlaysOneStretchOnServer();

private:
    SongLines songLines(const QList<std::int32_t> &offsets) const;

    QTemporaryDir m_dir;
    TestSong m_song;
};

void TstLinePlayer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    Mp3FixtureOptions recipe;
    recipe.seconds = 3.0;
    recipe.signal = Mp3FixtureOptions::Noise;
    QString error;
    const QString path = m_dir.filePath(QStringLiteral("song.mp3"));
    QVERIFY2(writeMp3Fixture(path, recipe, &error), qPrintable(error));
    m_song.path = QFile::encodeName(path);
    QVERIFY2(decodeWholeMp3(m_song.path, &m_song.samples, &m_song.format, &error),
             qPrintable(error));
    QCOMPARE(m_song.format, (PcmFormat{SoundCapture::sampleRate, SoundCapture::channels}));
}

SongLines TstLinePlayer::songLines(const QList<std::int32_t> &offsets) const
{
    SongLines lines;
    lines.mp3Path = m_song.path;
    lines.lineOffsets = offsets;
    lines.lineCount = int(offsets.size());
    return lines;
}

// With the settings at their defaults a press plays the line's stretch once, exactly, through
// one stream that is drained; "Playing..." shows until the sequence ends with no status.
void TstLinePlayer::defaultPlaysOneStretch()
{
    auto sink = std::make_shared<FakeSink>();
    LinePlayer player([sink] { return std::make_unique<FakeOutput>(sink); });
    SignalLog log(&player);
    const SongLines lines = songLines({0, 2000, 4000, 8000});

    QVERIFY(player.play(lines, 1, PressSource::Mouse));
    QVERIFY(player.isSounding());
    QCOMPARE(player.currentLine(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    QCOMPARE(log.words,
             (QStringList{"status Playing...", "started 1 1/1", "ended 1", "finished "}));
    QVERIFY(!player.isBusy());
    player.shutdown();
    QCOMPARE(sink->opens, 1);
    QCOMPARE(sink->drains, 1);
    QCOMPARE(sink->destroyed, 1);
    const std::int64_t rate = m_song.format.sampleRate;
    QVERIFY(sink->written == m_song.stretch(rate / 2, rate));
}

void TstLinePlayer::defaultPlaysOneStretchOnServer()
{
    REQUIRE_TEST_SERVER();
    LinePlayer player([] { return createPulseSoundOutput(); });
    SignalLog log(&player);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    QVERIFY(player.play(songLines({0, 4000, 6000}), 1, PressSource::Key));
    QTRY_COMPARE_WITH_TIMEOUT(log.finishedCount, 1, kWaitMs);
    const std::vector<std::int16_t> recorded = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(log.words.last(), QStringLiteral("finished "));
    const std::int64_t rate = m_song.format.sampleRate;
    QVERIFY(recorded == m_song.stretch(rate, rate * 3 / 2));
}

int main(int argc, char **argv)
{
    // A call that hangs fails its test function well before CTest's limit.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "120000");
    QCoreApplication app(argc, argv);
    TstLinePlayer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_lineplayer.moc"
