// SPDX-License-Identifier: GPL-3.0-or-later
// CompareView: the figures line for a comparison, the silence and echo texts, the accessible
// description a screen reader reads, and drawing whatever it is given without a fault; and, in
// the record panel on a session that plays a real song, the line's word stamps marked on both
// waveforms where they were heard.
#include "compareview.h"
#include "fakesoundoutput.h"
#include "mp3fixture.h"
#include "pausesnapper.h"
#include "recordpanel.h"
#include "soundinput.h"
#include "speechtakes.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <cmath>
#include <functional>
#include <limits>

namespace {

const QString kSentence = QStringLiteral("Please repeat after me, the weather is fine today.");
const QString kEcho = QStringLiteral("The recording holds the song's sound: use headphones.");

PcmClip clip(const MonoPcm &pcm)
{
    PcmClip c;
    c.samples = pcm.samples;
    c.channels = 1;
    c.sampleRate = pcm.sampleRate;
    return c;
}

QString readerDescription(QWidget *widget)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Description) : QString();
}

// A microphone that hears what the fake output was given, delayFrames later: the take is the
// line as it was played (at the speed it was played), that much late, then silence.
class EchoMicrophone : public SoundInput
{
public:
    EchoMicrophone(std::shared_ptr<FakeSink> sink, std::int64_t delayFrames)
        : m_sink(std::move(sink)), m_delayFrames(delayFrames)
    {}
    bool open(const PcmFormat &, QString *) override { return true; }
    bool record(std::int64_t, std::int64_t frameCount, std::vector<std::int16_t> *take,
                QString *) override
    {
        const std::lock_guard lock(m_sink->mutex);
        const int channels = std::max(1, m_sink->format.channels);
        take->assign(std::size_t(m_delayFrames), 0);
        for (std::size_t at = 0; at + std::size_t(channels) <= m_sink->written.size();
             at += std::size_t(channels)) {
            int sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += m_sink->written[at + std::size_t(c)];
            take->push_back(std::int16_t(sum / channels));
        }
        take->resize(std::size_t(frameCount), 0);
        return true;
    }
    void interrupt() override {}
    void clearInterrupt() override {}
    Level level() const override { return {}; }

private:
    std::shared_ptr<FakeSink> m_sink;
    std::int64_t m_delayFrames;
};

// The word stamps' marks a person reads off the drawn view, in seconds on its time axis: the
// view is drawn in a palette whose roles all differ (marks in Link), its two lanes found as the
// bands of Base colour, the axis from the ticks under the take (one a second; the first at 0 s).
struct ReadMarks
{
    std::vector<double> original;
    std::vector<double> take;
};

QPalette markPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(220, 220, 220));
    p.setColor(QPalette::WindowText, QColor(0, 0, 128));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Text, Qt::black);
    p.setColor(QPalette::Mid, QColor(128, 128, 128));
    p.setColor(QPalette::Highlight, QColor(0, 160, 0));
    p.setColor(QPalette::Link, QColor(255, 0, 255));
    return p;
}

bool readMarks(const QImage &image, ReadMarks *marks, QString *why)
{
    const QPalette palette = markPalette();
    const QRgb base = palette.color(QPalette::Base).rgb();
    const QRgb tick = palette.color(QPalette::WindowText).rgb();
    const QRgb mark = palette.color(QPalette::Link).rgb();
    const auto at = [&](int x, int y) { return image.pixel(x, y) & 0xffffff; };
    // Near the right edge, past the plot: only the lanes' background there.
    const int probe = image.width() - 7;
    std::vector<std::pair<int, int>> lanes; // [first, last] rows
    for (int y = 0; y < image.height(); ++y) {
        if (at(probe, y) != (base & 0xffffff))
            continue;
        if (!lanes.empty() && lanes.back().second == y - 1)
            lanes.back().second = y;
        else
            lanes.emplace_back(y, y);
    }
    std::erase_if(lanes, [](const auto &lane) { return lane.second - lane.first < 15; });
    if (lanes.size() != 2) {
        *why = QStringLiteral("%1 lanes drawn").arg(lanes.size());
        return false;
    }
    // The row through the ticks: below the take lane's border, above the tick labels.
    const int tickRow = lanes[1].second + 3;
    std::vector<int> ticks;
    for (int x = 0; x < image.width(); ++x)
        if (at(x, tickRow) == (tick & 0xffffff) && (ticks.empty() || ticks.back() < x - 1))
            ticks.push_back(x);
    if (ticks.size() < 2) {
        *why = QStringLiteral("%1 ticks on the time axis").arg(ticks.size());
        return false;
    }
    const double zeroX = ticks.front();
    const double pixelsPerSecond = double(ticks.back() - ticks.front()) / double(ticks.size() - 1);
    const auto lineSeconds = [&](const std::pair<int, int> &lane) {
        std::vector<double> seconds;
        const int rows = lane.second - lane.first + 1;
        int runStart = -1;
        for (int x = 0; x <= image.width(); ++x) {
            int count = 0;
            for (int y = lane.first; x < image.width() && y <= lane.second; ++y)
                count += at(x, y) == (mark & 0xffffff);
            const bool marked = count * 10 >= rows * 4; // a dashed line, partly under the pitch
            if (marked && runStart < 0)
                runStart = x;
            if (!marked && runStart >= 0) {
                seconds.push_back(((runStart + x - 1) / 2.0 - zeroX) / pixelsPerSecond);
                runStart = -1;
            }
        }
        return seconds;
    };
    marks->original = lineSeconds(lanes[0]);
    marks->take = lineSeconds(lanes[1]);
    return true;
}

QString secondsList(const std::vector<double> &seconds)
{
    QStringList parts;
    for (const double s : seconds)
        parts << QString::number(s, 'f', 3);
    return parts.join(u' ');
}

} // namespace

class CompareViewTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void figuresOfAComparison();
    void spokenTakes_data();
    void spokenTakes();
    void clearedAfterATake();
    void inChinese();
    void drawsOddInput_data();
    void drawsOddInput();
    void wordStampsOfAPlayedLine_data();
    void wordStampsOfAPlayedLine();

private:
    ComparedTake compared(const QString &original, const QString &take,
                          std::vector<double> stamps = {});

    SpeechTakes m_takes;
};

void CompareViewTest::initTestCase()
{
    QString error;
    QVERIFY2(m_takes.isValid(&error), qPrintable(error));
    QVERIFY2(!m_takes.speak("line.wav", kSentence, "en", 50, 160, &error).isEmpty(),
             qPrintable(error));
    QVERIFY2(!m_takes.speak("woman.wav", kSentence, "en+f3", 50, 160, &error).isEmpty(),
             qPrintable(error));
    const MonoPcm line = SpeechTakes::readWav(m_takes.path("line.wav"), &error);
    QVERIFY2(!line.samples.empty(), qPrintable(error));
    const QString rate = QString::number(line.sampleRate);
    const QStringList mono{"-r", rate, "-b", "16", "-e", "signed-integer", "-c", "1"};
    const QList<QStringList> soxRuns = {
        QStringList{"-n"} + mono + QStringList{"silence.wav", "trim", "0", "3"},
        QStringList{"-n"} + mono +
            QStringList{"noise.wav", "synth", QString::number(line.seconds() + 0.2), "pinknoise",
                        "vol", "0.05"},
        // The line's own sound as a microphone hears it from the speakers.
        {"-m", "line.wav", "noise.wav", "echoed.wav", "pad", "0.12"},
    };
    for (const QStringList &args : soxRuns)
        QVERIFY2(m_takes.sox(args, &error), qPrintable(error));
}

ComparedTake CompareViewTest::compared(const QString &original, const QString &take,
                                       std::vector<double> stamps)
{
    QString error;
    ComparedTake result;
    result.original = clip(SpeechTakes::readWav(m_takes.path(original), &error));
    result.take = clip(SpeechTakes::readWav(m_takes.path(take), &error));
    if (result.original.samples.empty() || result.take.samples.empty())
        qFatal("%s", qPrintable(error));
    result.stampSeconds = std::move(stamps);
    result.comparison =
        TakeComparer::compare(result.original.samples, 1, result.original.sampleRate,
                              result.take.samples, 1, result.take.sampleRate, result.stampSeconds);
    return result;
}

// The figures as the learner reads them, rounded: seconds to a tenth, the length and the
// coverage to a whole per cent, the correlation to two places.
void CompareViewTest::figuresOfAComparison()
{
    ComparedTake take;
    take.comparison.heard = true;
    take.comparison.originalSeconds = 2.61;
    take.comparison.takeSeconds = 2.94;
    take.comparison.lengthRatio = 1.1264;
    take.comparison.pitchCorrelation = 0.8731;
    take.comparison.voicedCoverage = 0.9362;
    CompareView view;
    view.showTake(take);
    const QString expected =
        QStringLiteral("Your take 2.9 s, the original 2.6 s (113%); pitch contour correlation "
                       "0.87; covers 94% of the original's voiced time.");
    QCOMPARE(view.figuresText(), expected);
    QCOMPARE(view.warningText(), QString());
    QCOMPARE(view.accessibleDescription(), expected);
    QCOMPARE(readerDescription(&view), expected);
}

void CompareViewTest::spokenTakes_data()
{
    QTest::addColumn<QString>("take");
    QTest::addColumn<QStringList>("figuresHold");
    QTest::addColumn<QString>("warning");
    // The line itself is also the song's own sound.
    QTest::addRow("the line itself")
        << "line.wav"
        << QStringList{"(100%)", "correlation 1.00;", "covers 100% of the original's voiced"}
        << kEcho;
    QTest::addRow("another voice") << "woman.wav" << QStringList{"Your take "} << QString();
    QTest::addRow("silence") << "silence.wav" << QStringList{"Nothing was heard."} << QString();
    QTest::addRow("the song's own sound") << "echoed.wav" << QStringList{"Your take "} << kEcho;
}

void CompareViewTest::spokenTakes()
{
    QFETCH(QString, take);
    QFETCH(QStringList, figuresHold);
    QFETCH(QString, warning);
    CompareView view;
    view.resize(640, 300);
    view.show();
    view.showTake(compared("line.wav", take, {0.3, 0.9, 1.5}));
    for (const QString &part : figuresHold)
        QVERIFY2(view.figuresText().contains(part), qPrintable(view.figuresText()));
    if (figuresHold.first() == QLatin1String("Nothing was heard."))
        QCOMPARE(view.figuresText(), figuresHold.first());
    QCOMPARE(view.warningText(), warning);
    const QString description =
        warning.isEmpty() ? view.figuresText() : warning + u' ' + view.figuresText();
    QCOMPARE(view.accessibleDescription(), description);
    QCOMPARE(readerDescription(&view), description);
    // The warning's line is there only when it applies: no empty line stands in its place.
    int warningsShown = 0;
    for (const QLabel *label : view.findChildren<QLabel *>()) {
        if (!label->isVisible())
            continue;
        QVERIFY(!label->text().isEmpty());
        warningsShown += label->text() == kEcho;
    }
    QCOMPARE(warningsShown, warning.isEmpty() ? 0 : 1);
}

void CompareViewTest::clearedAfterATake()
{
    CompareView view;
    view.show();
    view.showTake(compared("line.wav", "echoed.wav"));
    QVERIFY(!view.warningText().isEmpty());
    view.clear();
    QCOMPARE(view.figuresText(), QString());
    QCOMPARE(view.warningText(), QString());
    QCOMPARE(view.accessibleDescription(), QString());
}

// The texts in Chinese, from the translations built into the program, including the two the
// comparison gives (taken in the language shown, not the one the comparison ran in).
void CompareViewTest::inChinese()
{
    QTranslator translator;
    QVERIFY(translator.load(QLocale(QLocale::Chinese, QLocale::China), "lineplay", "_", ":/i18n"));
    QVERIFY(QCoreApplication::installTranslator(&translator));
    ComparedTake heard;
    heard.comparison.heard = true;
    heard.comparison.originalSeconds = 2.61;
    heard.comparison.takeSeconds = 2.94;
    heard.comparison.lengthRatio = 1.1264;
    heard.comparison.pitchCorrelation = 0.8731;
    heard.comparison.voicedCoverage = 0.9362;
    heard.comparison.echo.echo = true;
    ComparedTake silent;
    silent.comparison.status = QStringLiteral("Nothing was heard.");
    CompareView view;
    view.showTake(heard);
    const QString figures = view.figuresText();
    const QString warning = view.warningText();
    view.showTake(silent);
    const QString nothing = view.figuresText();
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(figures, QStringLiteral("你的录音 2.9 秒，原句 2.6 秒（113%）；音高曲线相关系数 0.87；"
                                     "覆盖原句有声部分的 94%。"));
    QCOMPARE(warning, QStringLiteral("录音里有歌曲本身的声音：请使用耳机。"));
    QCOMPARE(nothing, QStringLiteral("没有听到声音。"));
}

// Whatever the window hands over, the view draws it without a fault (run under ASan and
// UBSan) and says something.
void CompareViewTest::drawsOddInput_data()
{
    QTest::addColumn<int>("takeChannels");
    QTest::addColumn<int>("takeRate");
    QTest::addColumn<int>("takeFrames");
    QTest::addColumn<bool>("oddStamps");
    QTest::addColumn<bool>("nanFigures");
    QTest::addRow("empty take") << 1 << 16000 << 0 << false << false;
    QTest::addRow("no rate") << 1 << 0 << 1000 << false << false;
    QTest::addRow("no channels") << 0 << 16000 << 1000 << false << false;
    QTest::addRow("stereo, one frame") << 2 << 48000 << 1 << false << false;
    QTest::addRow("stamps out of range") << 1 << 16000 << 16000 << true << false;
    QTest::addRow("figures not numbers") << 1 << 16000 << 16000 << false << true;
}

void CompareViewTest::drawsOddInput()
{
    QFETCH(int, takeChannels);
    QFETCH(int, takeRate);
    QFETCH(int, takeFrames);
    QFETCH(bool, oddStamps);
    QFETCH(bool, nanFigures);
    ComparedTake take;
    take.original.samples.assign(16000, 1000);
    take.original.sampleRate = 16000;
    take.take.channels = takeChannels;
    take.take.sampleRate = takeRate;
    take.take.samples.assign(std::size_t(std::max(1, takeChannels) * takeFrames), -32768);
    TakeComparison &c = take.comparison;
    c.heard = true;
    c.originalSemitones = {0, 30, -40, std::numeric_limits<float>::quiet_NaN(), 2};
    c.takeSemitones = std::vector<float>(500, 1);
    c.path = {{0, 0}, {25, 400}, {50, 9000}};
    if (oddStamps) {
        take.stampSeconds = {-1, 0.5, 99};
        c.takeStampSeconds = {-5, 1e9};
    }
    if (nanFigures) {
        c.lengthRatio = std::numeric_limits<double>::quiet_NaN();
        c.pitchCorrelation = std::numeric_limits<double>::infinity();
    }
    CompareView view;
    for (const QSize size : {QSize(640, 300), QSize(30, 20), QSize(3000, 900)}) {
        view.resize(size);
        view.showTake(take);
        QVERIFY(!view.grab().isNull());
    }
    QVERIFY(!view.figuresText().isEmpty());
}

// Record me on a song whose line has word stamps: the session plays the line (the real decoder,
// the real player, into the fake output) and the microphone hears it back 300 ms late. The
// record panel's view marks each stamp on the original where it was heard in the play (from
// the start of what was played, at the speed it was played) and on the take, mapped through
// the alignment, 300 ms later. A line without word stamps has no marks.
void CompareViewTest::wordStampsOfAPlayedLine_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<bool>("stamped");
    QTest::addColumn<int>("pressedWord"); // the word pressed, -1: the line
    QTest::addColumn<bool>("snapped");
    QTest::addColumn<double>("lineAt"); // the line's stamp, seconds into the song
    QTest::addRow("the line") << 1.0 << true << -1 << false << 0.4;
    QTest::addRow("slowed to 0.8") << 0.8 << true << -1 << false << 0.4;
    QTest::addRow("from its fourth word") << 1.0 << true << 3 << false << 0.4;
    // Stamped late, in its first word: snapping starts it in the pause before.
    QTest::addRow("snapped to the pause") << 1.0 << true << -1 << true << 0.8;
    QTest::addRow("no word stamps") << 1.0 << false << -1 << false << 0.4;
}

void CompareViewTest::wordStampsOfAPlayedLine()
{
    QFETCH(double, speed);
    QFETCH(bool, stamped);
    QFETCH(int, pressedWord);
    QFETCH(bool, snapped);
    QFETCH(double, lineAt);
    QString error;
    const MonoPcm line = SpeechTakes::readWav(m_takes.path("line.wav"), &error);
    QVERIFY2(!line.samples.empty(), qPrintable(error));
    // The song: the spoken line 0.6 s in, its lyrics line from lineAt, a second line after it.
    // Its words begin where espeak-ng's reading has them (read off its waveform).
    const int rate = line.sampleRate;
    const double speechAt = 0.6;
    std::vector<std::int16_t> song(std::size_t(speechAt * rate), 0);
    song.insert(song.end(), line.samples.begin(), line.samples.end());
    song.resize(song.size() + std::size_t(2 * rate), 0);
    const double words[] = {0.05, 0.42, 0.78, 1.02, 1.50, 1.70, 2.15, 2.36, 2.62};
    const QStringList texts = kSentence.split(u' ');
    QCOMPARE(texts.size(), qsizetype(std::size(words)));
    const auto lrcTime = [](double seconds) {
        const int hundredths = int(std::lround(seconds * 100));
        return QStringLiteral("%1:%2.%3")
            .arg(hundredths / 6000, 2, 10, QLatin1Char('0'))
            .arg(hundredths / 100 % 60, 2, 10, QLatin1Char('0'))
            .arg(hundredths % 100, 2, 10, QLatin1Char('0'));
    };
    QString lyrics = u'[' + lrcTime(lineAt) + u']';
    std::vector<std::int32_t> stampOffsets;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const double at = speechAt + words[i];
        if (stamped)
            lyrics += u'<' + lrcTime(at) + u'>';
        lyrics += texts[i] + u' ';
        stampOffsets.push_back(std::int32_t(std::lround(at * 100)) * 40);
    }
    lyrics += QStringLiteral("\n[") + lrcTime(speechAt + line.seconds() + 0.3) +
              QStringLiteral("]Again.\n");
    QTemporaryDir dir;
    SongEntry entry{"stamped", QFile::encodeName(dir.filePath("stamped.mp3")),
                    QFile::encodeName(dir.filePath("stamped.lrc"))};
    QVERIFY2(writeMp3FromPcm(dir.filePath("stamped.mp3"), song, {rate, 1}, 64, &error),
             qPrintable(error));
    QFile lrc(dir.filePath("stamped.lrc"));
    QVERIFY(lrc.open(QIODevice::WriteOnly));
    lrc.write(lyrics.toUtf8());
    lrc.close();

    auto sink = std::make_shared<FakeSink>();
    PracticeSession session(fakeFactory(sink));
    const std::int64_t delayFrames = rate * 3 / 10;
    session.setSoundInputFactory(
        [sink, delayFrames] { return std::make_unique<EchoMicrophone>(sink, delayFrames); });
    QTemporaryDir takesDir;
    session.setTakeStore(std::make_shared<TakeStore>(takesDir.path()));
    PracticeSettings settings;
    settings.playsPerLine = 1;
    settings.pauseMode = PracticeSettings::PauseMode::Seconds;
    settings.pauseSeconds = 5;
    settings.recordMe = true;
    settings.speed = speed;
    settings.snapToPauses = snapped;
    session.setSettings(settings);
    RecordPanel panel(&session);
    panel.Compare->setPalette(markPalette());
    panel.resize(900, 300);
    panel.show();
    QSignalSpy loaded(&session, &PracticeSession::lyricsLoaded);
    session.select(entry);
    QVERIFY(loaded.wait(30000));
    session.setLyrics(loaded.at(0).at(0).value<LoadedLyrics>().lyrics);
    QCOMPARE(session.lineCount(), 2);
    QCOMPARE(session.lineWordStamps(0).size(), stamped ? texts.size() : 0);

    QSignalSpy takes(&session, &PracticeSession::takeRecorded);
    QSignalSpy shown(&panel, &RecordPanel::takeShown);
    std::int32_t playedFrom = session.lineOffsets().at(0);
    if (pressedWord >= 0) {
        playedFrom = stampOffsets[std::size_t(pressedWord)];
        QVERIFY(session.pressWord(0, playedFrom, session.lineEndOffset(0)));
    } else {
        if (snapped) {
            SnappedStretch stretch;
            QVERIFY2(snapLineStretch(entry.audioPath, nullptr, session.lineOffsets(), 2, 0,
                                     &stretch, &error),
                     qPrintable(error));
            // The pause moves the start by more than the marks' tolerance.
            QVERIFY2(playedFrom - stretch.startOffset > 400,
                     qPrintable(QString::number(stretch.startOffset)));
            playedFrom = stretch.startOffset;
        }
        QVERIFY(session.press(0, PressSource::Key));
    }
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 30000);
    QCOMPARE(takes.size(), 1);
    const auto original = takes.at(0).at(1).value<PcmClip>();

    std::vector<double> expected; // seconds into the play
    if (stamped)
        for (const std::int32_t offset : stampOffsets)
            if (const double at = (offset - playedFrom) / 4000.0 / speed;
                at >= 0 && at <= original.seconds())
                expected.push_back(at);
    QVERIFY(stamped == !expected.empty());
    ReadMarks marks;
    const QImage drawn = panel.Compare->grab().toImage();
    QVERIFY2(readMarks(drawn, &marks, &error), qPrintable(error));
    qInfo("expected %s; original %s; take %s", qPrintable(secondsList(expected)),
          qPrintable(secondsList(marks.original)), qPrintable(secondsList(marks.take)));
    QCOMPARE(marks.original.size(), expected.size());
    QCOMPARE(marks.take.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // About a pixel of the drawing either way.
        QVERIFY2(std::abs(marks.original[i] - expected[i]) <= 0.02,
                 qPrintable(QStringLiteral("original's mark %1").arg(i)));
        // The alignment's 10 ms frames, a pixel more.
        QVERIFY2(std::abs(marks.take[i] - (expected[i] + 0.3)) <= 0.03,
                 qPrintable(QStringLiteral("take's mark %1").arg(i)));
    }
}

QTEST_MAIN(CompareViewTest)
#include "tst_compareview.moc"
