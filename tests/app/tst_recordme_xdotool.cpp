// SPDX-License-Identifier: GPL-3.0-or-later
// Record me in the window, driven as a person drives it: real clicks and keys from the X
// server (xdotool under Xvfb), the line heard on the test sound server and the learner's voice
// spoken into its virtual microphone (espeak-ng, another voice than the song's). "Record me" is
// clicked on, a line clicked: the status says "Recording…" and the meter moves while the take
// is recorded, then the compare view shows the line against the take; F2 plays the take again;
// a take with nothing spoken says "Nothing was heard.". Registered to run under xvfb-run.
// With LINEPLAY_RECORD_SCREENSHOT set to a path, the window with its compared take is saved
// there (docs/compare-window.png): its first line has word stamps, marked on both waveforms.
#include "mp3fixture.h"
#include "opendialoganswer.h"
#include "speechtakes.h"
#include "testmicrophone.h"
#include "unit1.h"
#include "xdotool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

// A click on the practice bar's "Record me" box: the setting changes, and the lyrics pane keeps
// the keys (the box takes none).
bool toggleRecordMe(TForm1 &form)
{
    const bool before = form.session()->settings().recordMe;
    if (!click(form.RecordBox, QPoint(8, form.RecordBox->height() / 2)))
        return false;
    return QTest::qWaitFor([&] { return form.session()->settings().recordMe != before; }, 10000) &&
           form.RecordBox->isChecked() != before;
}

// The song: two sentences spoken by espeak-ng's default voice at 22050 Hz mono, with silence
// around them, as an MP3 beside its lyrics; the learner's take of the first in a woman's voice,
// at the microphone's 44100 Hz.
struct Lesson
{
    QString lrcPath;
    std::vector<std::int16_t> learner; // 44100 Hz mono
};

bool writeLesson(SpeechTakes &speech, const QString &folder, Lesson *lesson, QString *error)
{
    // The first line is its words spoken one by one, 90 ms apart, so that where each begins
    // is known: the line's word stamps.
    const QStringList firstWords{"We", "go", "shopping", "together"};
    MonoPcm a;
    std::vector<double> wordSeconds; // from the line's first sound
    for (qsizetype i = 0; i < firstWords.size(); ++i) {
        const QString spoken = QStringLiteral("word%1.wav").arg(i);
        const QString trimmed = QStringLiteral("trimmed%1.wav").arg(i);
        if (speech.speak(spoken, firstWords[i], "en", 50, 160, error).isEmpty() ||
            !speech.sox({spoken, trimmed, "silence", "1", "0.01", "1%", "reverse", "silence", "1",
                         "0.01", "1%", "reverse"},
                        error))
            return false;
        const MonoPcm word = SpeechTakes::readWav(speech.path(trimmed), error);
        if (word.samples.empty())
            return false;
        a.sampleRate = word.sampleRate;
        if (i > 0)
            a.samples.resize(a.samples.size() + std::size_t(word.sampleRate * 9 / 100), 0);
        wordSeconds.push_back(a.seconds());
        a.samples.insert(a.samples.end(), word.samples.begin(), word.samples.end());
    }
    const QString second =
        speech.speak("second.wav", "The fish is very fresh today", "en", 50, 160, error);
    const QString learner =
        speech.speak("learner.wav", "We go shopping together", "en+f3", 70, 150, error);
    if (second.isEmpty() || learner.isEmpty() ||
        !speech.sox({"learner.wav", "learner44.wav", "pitch", "200", "rate", "44100"}, error))
        return false;
    const MonoPcm b = SpeechTakes::readWav(second, error);
    lesson->learner = SpeechTakes::readWav(speech.path("learner44.wav"), error).samples;
    if (b.samples.empty() || lesson->learner.empty())
        return false;
    const int rate = a.sampleRate;
    std::vector<std::int16_t> song(std::size_t(rate / 2), 0);
    song.insert(song.end(), a.samples.begin(), a.samples.end());
    const double secondAt = double(song.size()) / rate + 0.8;
    song.resize(std::size_t(secondAt * rate), 0);
    song.insert(song.end(), b.samples.begin(), b.samples.end());
    song.resize(song.size() + std::size_t(rate), 0);
    if (!writeMp3FromPcm(folder + "/lesson.mp3", song, {rate, 1}, 64, error))
        return false;
    const auto stamp = [](double seconds) {
        const int hundredths = int(seconds * 100);
        return QStringLiteral("[%1:%2.%3]")
            .arg(hundredths / 6000, 2, 10, QLatin1Char('0'))
            .arg(hundredths / 100 % 60, 2, 10, QLatin1Char('0'))
            .arg(hundredths % 100, 2, 10, QLatin1Char('0'));
    };
    QFile lrc(folder + "/lesson.lrc");
    if (!lrc.open(QIODevice::WriteOnly))
        return false;
    QString firstLine = stamp(0.3);
    for (qsizetype i = 0; i < firstWords.size(); ++i) {
        const QString at = stamp(0.5 + wordSeconds[std::size_t(i)]);
        firstLine += u'<' + at.mid(1, at.size() - 2) + u'>' + firstWords[i] + u' ';
    }
    lrc.write(
        (firstLine.trimmed() + "\n" + stamp(secondAt - 0.3) + "The fish is very fresh today\n")
            .toUtf8());
    lesson->lrcPath = lrc.fileName();
    return true;
}

// Speaks into the microphone from a thread of its own, so that the window's thread is never
// held while the speech is written: the meter is read there meanwhile. The feed is made, used
// and destroyed on that thread; the constructor returns once it is open, since opening it
// sets PULSE_SINK for the moment (EnvOverride), when no other thread may read the environment.
class Speaker
{
public:
    explicit Speaker(std::vector<std::int16_t> speech)
        : m_speech(std::move(speech)), m_thread([this] { run(); })
    {
        m_opened.get_future().wait();
    }
    ~Speaker()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void speak()
    {
        {
            const std::lock_guard lock(m_mutex);
            ++m_asked;
        }
        m_wake.notify_all();
    }
    // How many times the speech has been fed (with a moment it is heard), or -1 on a failure.
    int spoken() const { return m_spoken; }

private:
    void run()
    {
        MicFeed feed;
        QString error;
        const bool opened = feed.open(&error);
        m_opened.set_value();
        if (!opened || feed.play(std::vector<std::int16_t>(TestMicrophone::rate / 2, 0), 150, 0,
                                 &error) <= 0) {
            m_spoken = -1;
            return;
        }
        int done = 0;
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_done || m_asked > done; });
            if (m_done)
                break;
            ++done;
            lock.unlock();
            if (feed.play(m_speech, 200, 0, &error) <= 0) {
                m_spoken = -1;
                return;
            }
            ++m_spoken;
        }
        feed.drain(&error);
    }

    const std::vector<std::int16_t> m_speech;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_asked = 0;
    bool m_done = false;
    std::atomic<int> m_spoken{0};
    std::promise<void> m_opened; // set by the thread once its feed is open (or failed to open)
    std::thread m_thread;
};

} // namespace

class TstRecordMeXdotool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void recordAndCompare();

private:
    QTemporaryDir m_settingsDir;
    QTemporaryDir m_dataDir;
};

void TstRecordMeXdotool::initTestCase()
{
    REQUIRE_X_TEST();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    // The takes go here, never into the home of whoever runs the tests.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dataDir.path()));
    REQUIRE_TEST_MICROPHONE();
}

void TstRecordMeXdotool::recordAndCompare()
{
    QString error;
    SpeechTakes speech;
    QVERIFY2(speech.isValid(&error), qPrintable(error));
    QTemporaryDir dir;
    Lesson lesson;
    QVERIFY2(writeLesson(speech, dir.path(), &lesson, &error), qPrintable(error));
    TestMicrophone microphone;
    QVERIFY2(microphone.start(&error), qPrintable(error));
    Speaker speaker(lesson.learner);

    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(!form.Record->isVisible()); // Record me is off: the window as it always was
    QSignalSpy finished(&form, &TForm1::playbackFinished);
    QSignalSpy shown(form.Record, &RecordPanel::takeShown);
    // The first line's four word stamps, each in what was played.
    QSignalSpy takesRecorded(form.session(), &PracticeSession::takeRecorded);
    {
        OpenDialogAnswer answer(lesson.lrcPath);
        QVERIFY(click(form.SpeedButton2, form.SpeedButton2->rect().center()));
        QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), QString("1 song"), 20000);
        QVERIFY(answer.answered());
    }
    QTRY_VERIFY(form.isVisible() && !QApplication::activeModalWidget());
    QTest::qWait(200);
    QVERIFY(click(form.ListBox1->viewport(),
                  form.ListBox1->visualItemRect(form.ListBox1->item(0)).center()));
    QTRY_COMPARE_WITH_TIMEOUT(form.session()->lineCount(), 2, 5000);

    // Record me on (its box on the practice bar, clicked), a pause of 3 s (the pause unit box to
    // seconds, then the number typed).
    QVERIFY(toggleRecordMe(form));
    QTRY_VERIFY(form.session()->settings().recordMe);
    QTRY_VERIFY(form.Record->isVisible());
    PracticeChoices choices = form.practiceChoices();
    QVERIFY(choices.settings.recordMe);
    QCOMPARE(loadPracticeChoices().settings.recordMe, true);
    QVERIFY(click(form.PauseModeBox, form.PauseModeBox->rect().center()));
    QTest::qWait(300);
    QVERIFY(key("Down"));
    QVERIFY(key("Return"));
    QTRY_COMPARE(form.PauseModeBox->currentIndex(), 1);
    QVERIFY(click(form.PauseBox, QPoint(10, form.PauseBox->height() / 2)));
    QTRY_VERIFY(form.PauseBox->hasFocus());
    QVERIFY(key("ctrl+a"));
    QVERIFY(xdotool({"type", "3"}));
    QVERIFY(key("Tab"));
    QTRY_COMPARE(form.session()->settings().pauseSeconds, 3.0);

    // The learner speaks once the take begins.
    bool speak = true;
    int maxLevel = 0;
    connect(form.session(), &PracticeSession::phaseChanged, this, [&](Phase phase) {
        if (phase == Phase::Recording && speak)
            speaker.speak();
    });
    connect(form.Record->LevelMeter, &QProgressBar::valueChanged, this,
            [&](int value) { maxLevel = std::max(maxLevel, value); });

    LyricsPane *pane = form.RichEdit1;
    const QPoint firstLine =
        pane->cursorRect(QTextCursor(pane->document()->findBlockByNumber(0))).center() +
        QPoint(4, 0);
    QVERIFY(click(pane->viewport(), firstLine));
    QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), QStringLiteral("Recording…"), 20000);
    QVERIFY(finished.wait(20000));
    QCOMPARE(speaker.spoken(), 1);
    QCOMPARE(form.Label3->text(), QString());
    QVERIFY2(maxLevel > 50, qPrintable(QString::number(maxLevel)));
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 5000);
    QCOMPARE(takesRecorded.size(), 1);
    QCOMPARE(takesRecorded.at(0).at(4).value<std::vector<double>>().size(), std::size_t(4));
    const QString figures = form.Record->Compare->figuresText();
    QVERIFY2(!figures.isEmpty() && figures != QStringLiteral("Nothing was heard."),
             qPrintable(figures));
    if (const QString shot = qEnvironmentVariable("LINEPLAY_RECORD_SCREENSHOT"); !shot.isEmpty())
        QVERIFY(form.grab().save(shot));
    QCOMPARE(form.Record->Compare->warningText(), QString());
    QCOMPARE(form.Record->NoticeLabel->text(), QStringLiteral("Line 1"));
    const QStringList takes =
        form.session()->takeStore()->takesOf(QFile::encodeName(dir.filePath("lesson.mp3")), 0);
    QCOMPARE(takes.size(), 1);
    QVERIFY2(takes.at(0).startsWith(m_dataDir.path() + "/lineplay/takes/"),
             qPrintable(takes.at(0)));

    // F2 plays the caret's line's take again; typing in the pane is untouched by it.
    const QString text = pane->toPlainText();
    QVERIFY(key("F2"));
    QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), QStringLiteral("Playing the take..."), 5000);
    QVERIFY(finished.wait(20000));
    QCOMPARE(form.Label3->text(), QString());
    QCOMPARE(pane->toPlainText(), text);
    // The second line has no take yet.
    QVERIFY(key("ctrl+End"));
    QVERIFY(key("F2"));
    QTRY_COMPARE(form.Label3->text(), QStringLiteral("No take of this line yet."));

    // Nothing spoken: the take says so.
    speak = false;
    QVERIFY(click(pane->viewport(), firstLine));
    QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), QStringLiteral("Recording…"), 20000);
    QVERIFY(finished.wait(20000));
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2, 5000);
    QCOMPARE(form.Record->Compare->figuresText(), QStringLiteral("Nothing was heard."));

    // Record me off: the panel goes, and a line plays as it always did.
    QVERIFY(toggleRecordMe(form));
    QTRY_VERIFY(!form.Record->isVisible());
    QVERIFY(!form.session()->settings().recordMe);
}

QTEST_MAIN(TstRecordMeXdotool)
#include "tst_recordme_xdotool.moc"
