// SPDX-License-Identifier: GPL-3.0-or-later
// CompareView: the figures line for a comparison, the silence and echo texts, the accessible
// description a screen reader reads, and drawing whatever it is given without a fault.
#include "compareview.h"
#include "speechtakes.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTranslator>

#include <cmath>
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

QTEST_MAIN(CompareViewTest)
#include "tst_compareview.moc"
