// SPDX-License-Identifier: GPL-3.0-or-later
// Dictation in the window, driven as a learner drives it: real clicks and keys from the X
// server (xdotool under Xvfb), heard on the test sound server, the summary read through the
// accessibility interface as a screen reader reads it. Registered to run under xvfb-run; on
// any other platform it fails rather than pass without having typed anything.
#include "dictationpanel.h"
#include "dictationresultsink.h"
#include "dictationview.h"
#include "lyricspane.h"
#include "mp3fixture.h"
#include "opendialoganswer.h"
#include "practicestore.h"
#include "soundcapture.h"
#include "soundserverguard.h"
#include "unit1.h"
#include "xdotool.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QToolButton>
#include <QtTest>

namespace {

// What a screen reader gets from widget.
QString accessibleText(QWidget *widget, QAccessible::Text kind)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(kind) : QStringLiteral("(no accessible interface)");
}

// The middle of the checked line's link to word wordIndex, in the browser's viewport.
QPoint wordLinkPoint(QTextBrowser *browser, int wordIndex)
{
    const QString href = QStringLiteral("word:%1").arg(wordIndex);
    const QTextDocument *document = browser->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().anchorHref() == href) {
                QTextCursor at(browser->document());
                at.setPosition(it.fragment().position() + it.fragment().length() / 2);
                return browser->cursorRect(at).center();
            }
    return {-1, -1};
}

class KeptResults : public DictationResultSink
{
public:
    void recordDictation(const DictationAttempt &attempt) override { attempts.append(attempt); }
    QList<DictationAttempt> attempts;
};

// A bilingual lesson: each English line with its Chinese one at the same time; the first with
// a stamp before each word.
const char kLyrics[] =
    "[00:00.50]<00:00.50>Their <00:01.00>caf\xc3\xa9 <00:01.60>is <00:01.90>near <00:02.40>the "
    "<00:02.80>sea\n"
    "[00:00.50]\xe4\xbb\x96\xe4\xbb\xac\xe7\x9a\x84\xe5\x92\x96\xe5\x95\xa1\xe9\xa6\x86\n"
    "[00:03.50]Second line here\n"
    "[00:03.50]\xe7\xac\xac\xe4\xba\x8c\xe8\xa1\x8c\n"
    "[00:05.00]last\n";

} // namespace

class TstDictationXdotool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void aDictation();

private:
    QTemporaryDir m_settingsDir;
};

void TstDictationXdotool::initTestCase()
{
    REQUIRE_X_TEST();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    REQUIRE_TEST_SERVER();
}

void TstDictationXdotool::aDictation()
{
    QTemporaryDir dir;
    Mp3FixtureOptions options;
    options.seconds = 6;
    QString error;
    QVERIFY2(writeMp3Fixture(dir.filePath("lesson.mp3"), options, &error), qPrintable(error));
    QFile lyrics(dir.filePath("lesson.lrc"));
    QVERIFY(lyrics.open(QIODevice::WriteOnly));
    lyrics.write(kLyrics);
    lyrics.close();
    std::vector<std::int16_t> song;
    PcmFormat format;
    QVERIFY2(decodeWholeMp3(QFile::encodeName(dir.filePath("lesson.mp3")), &song, &format, &error),
             qPrintable(error));
    const auto slice = [&](qint64 fromFrame, qint64 toFrame) {
        return std::vector<std::int16_t>(song.begin() + fromFrame * format.channels,
                                         song.begin() + toFrame * format.channels);
    };

    TForm1 form;
    KeptResults results;
    form.setDictationResultSink(&results);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QSignalSpy finished(&form, &TForm1::playbackFinished);
    {
        OpenDialogAnswer answer(dir.filePath("lesson.lrc"));
        QVERIFY(click(form.SpeedButton2, form.SpeedButton2->rect().center()));
        QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), QString("1 song"), 20000);
        QVERIFY(answer.answered());
    }
    QTRY_VERIFY(form.isVisible() && !QApplication::activeModalWidget());
    QTest::qWait(200);
    QVERIFY(click(form.ListBox1->viewport(),
                  form.ListBox1->visualItemRect(form.ListBox1->item(0)).center()));
    QTRY_COMPARE_WITH_TIMEOUT(form.session()->lineCount(), 5, 5000);
    LyricsPane *pane = form.RichEdit1;
    QTRY_VERIFY(!pane->isFilling());

    // Off by default: no answer box. A click on Dictation hides the words, shows the box and
    // gives it the keys; the choice is kept.
    QLineEdit *answer = form.Dictation->answerBox();
    QVERIFY(!form.Dictation->isVisible());
    QVERIFY(click(form.DictationBox, form.DictationBox->rect().center()));
    QTRY_VERIFY(form.Dictation->isVisible());
    QTRY_VERIFY(answer->hasFocus());
    QVERIFY(pane->isBlind());
    QVERIFY(!pane->toPlainText().contains("sea"));
    QVERIFY(loadPracticeChoices().dictation);

    // A click on the first line plays it and leaves the keys with the box.
    const auto lineAt = [pane](int line) {
        return pane->cursorRect(QTextCursor(pane->document()->findBlockByNumber(line))).center() +
               QPoint(4, 0);
    };
    QVERIFY(click(pane->viewport(), lineAt(0)));
    QVERIFY(finished.wait(20000));
    QTRY_VERIFY(answer->hasFocus());

    // The hint shows the line of the same time.
    QVERIFY(!form.Dictation->hintLabel()->isVisible());
    QCheckBox *hintBox = form.Dictation->hintBox();
    QVERIFY(click(hintBox, QPoint(8, hintBox->height() / 2)));
    QTRY_VERIFY(form.Dictation->hintLabel()->isVisible());
    QCOMPARE(form.Dictation->hintLabel()->text(), QString::fromUtf8("他们的咖啡馆"));
    QVERIFY(loadPracticeChoices().dictationHint);
    QTRY_VERIFY(answer->hasFocus());

    // Typed; F5 plays the line again, exactly (0.5 s to 3.5 s), and leaves the typing alone.
    QVERIFY(typeText("there cafe is the big sea"));
    QTRY_COMPARE(answer->text(), QString("there cafe is the big sea"));
    {
        SoundCapture capture;
        QVERIFY2(capture.start(&error), qPrintable(error));
        QVERIFY(key("F5"));
        QVERIFY(finished.wait(20000));
        const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
        QVERIFY2(soundsLike(heard, slice(22050, 154350), &error), qPrintable(error));
    }
    QCOMPARE(answer->text(), QString("there cafe is the big sea"));
    QVERIFY(answer->hasFocus());

    // Enter checks: the summary is in the status label and is what a screen reader reads of
    // it, and of the answer box that has the keys.
    const QString summary = QStringLiteral("3 of 6 words right, 1 with a wrong accent, 1 extra");
    QVERIFY(key("Return"));
    QTRY_COMPARE(form.Label3->text(), summary);
    QCOMPARE(accessibleText(form.Label3, QAccessible::Name), summary);
    QCOMPARE(accessibleText(answer, QAccessible::Description), summary);
    QCOMPARE(form.Dictation->view()->summary(), summary);
    QCOMPARE(results.attempts.size(), 1);
    const DictationAttempt &kept = results.attempts.at(0);
    QCOMPARE(kept.songKey, dir.filePath("lesson.mp3"));
    QCOMPARE(kept.lineOffset, 2000);
    QCOMPARE(kept.lineText, QString::fromUtf8("Their café is near the sea"));
    QCOMPARE(kept.answer, QString("there cafe is the big sea"));
    QCOMPARE(kept.attemptNumber, 1);
    QCOMPARE(kept.wordCount, 6);
    QCOMPARE(kept.wrongWords, (QStringList{"Their", QString::fromUtf8("café"), "near"}));
    QVERIFY(qAbs(kept.checkedAtUtc.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    // The same answer again is no new attempt.
    QVERIFY(key("Return"));
    QTest::qWait(200);
    QCOMPARE(results.attempts.size(), 1);

    // A click on the missing "near" plays its stretch from the word stamps: 1.90 s to 2.40 s.
    auto *browser = form.Dictation->view()->findChild<QTextBrowser *>();
    QVERIFY(browser);
    const QPoint near = wordLinkPoint(browser, 3);
    QVERIFY(near.x() >= 0);
    {
        SoundCapture capture;
        QVERIFY2(capture.start(&error), qPrintable(error));
        QVERIFY(click(browser->viewport(), near));
        QVERIFY(finished.wait(20000));
        const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
        QVERIFY2(soundsLike(heard, slice(83790, 105840), &error), qPrintable(error));
    }
    QTRY_VERIFY(answer->hasFocus());
    // Once it has played, the summary is back in the status.
    QTRY_COMPARE(form.Label3->text(), summary);

    // A changed answer is a second attempt.
    QVERIFY(key("BackSpace"));
    QVERIFY(key("Return"));
    QTRY_COMPARE(results.attempts.size(), 2);
    QCOMPARE(results.attempts.at(1).attemptNumber, 2);
    QCOMPARE(results.attempts.at(1).answer, QString("there cafe is the big se"));

    // Down: the next line plays, the box starts afresh, the hint is its translation.
    QVERIFY(key("Down"));
    QTRY_VERIFY_WITH_TIMEOUT(form.player()->isSounding(), 5000);
    QCOMPARE(form.player()->currentLine(), 2);
    QTRY_COMPARE(answer->text(), QString());
    QVERIFY(form.Dictation->view()->summary().isEmpty());
    QCOMPARE(form.Dictation->hintLabel()->text(), QString::fromUtf8("第二行"));
    QVERIFY(key("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.player()->isBusy(), 5000);

    // With play on the caret follows the lines that play; what is typed stays with its line.
    QVERIFY(click(form.PlayOnBox, QPoint(8, form.PlayOnBox->height() / 2)));
    QTRY_VERIFY(form.PlayOnBox->isChecked());
    QTRY_VERIFY(answer->hasFocus());
    QVERIFY(key("Return")); // nothing typed: the caret's line plays, then the next
    QTRY_VERIFY_WITH_TIMEOUT(form.player()->isSounding(), 5000);
    QVERIFY(typeText("second line"));
    QTRY_COMPARE_WITH_TIMEOUT(form.player()->currentLine(), 4, 10000);
    QTRY_COMPARE(pane->caretLyricsLine(), 4);
    QCOMPARE(answer->text(), QString("second line"));
    QCOMPARE(form.Dictation->hintLabel()->text(), QString::fromUtf8("第二行"));
    QVERIFY(key("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.player()->isBusy(), 5000);
    QVERIFY(key("Return"));
    QTRY_COMPARE(results.attempts.size(), 3);
    QCOMPARE(results.attempts.at(2).lineText, QString("Second line here"));
    QCOMPARE(results.attempts.at(2).lineOffset, 14000);
    QCOMPARE(form.Label3->text(), QString("2 of 3 words right"));
    QVERIFY(click(form.PlayOnBox, QPoint(8, form.PlayOnBox->height() / 2)));
    QTRY_VERIFY(!form.PlayOnBox->isChecked());

    // Off again: the window as without dictation, the words back, the keys with the lyrics.
    QVERIFY(click(form.DictationBox, form.DictationBox->rect().center()));
    QTRY_VERIFY(!form.Dictation->isVisible());
    QVERIFY(!pane->isBlind());
    QVERIFY(pane->toPlainText().contains("sea"));
    QTRY_VERIFY(pane->hasFocus());
    QVERIFY(!loadPracticeChoices().dictation);
}

QTEST_MAIN(TstDictationXdotool)
#include "tst_dictation_xdotool.moc"
