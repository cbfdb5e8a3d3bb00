// SPDX-License-Identifier: GPL-3.0-or-later
// The window driven as a person drives it: real clicks and keys from the X server (xdotool
// under Xvfb), heard on the test sound server. Registered to run under xvfb-run; on any other
// platform it fails rather than pass without having clicked anything.
#include "lyricspane.h"
#include "mp3decoder.h"
#include "mp3fixture.h"
#include "opendialoganswer.h"
#include "practicestore.h"
#include "soundcapture.h"
#include "soundserverguard.h"
#include "unit1.h"
#include "xdotool.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

class TstUnit1Xdotool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void aLearnersSession();

private:
    QTemporaryDir m_settingsDir;
};

void TstUnit1Xdotool::initTestCase()
{
    REQUIRE_X_TEST();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    REQUIRE_TEST_SERVER();
}

void TstUnit1Xdotool::aLearnersSession()
{
    QTemporaryDir dir;
    Mp3FixtureOptions options;
    options.seconds = 4;
    QString error;
    QVERIFY2(writeMp3Fixture(dir.filePath("noise.mp3"), options, &error), qPrintable(error));
    QFile lyrics(dir.filePath("noise.lrc"));
    QVERIFY(lyrics.open(QIODevice::WriteOnly));
    lyrics.write("[00:00.50]one\n[00:01.25]two\n[00:02.00]three\n[00:03.50]last\n");
    lyrics.close();
    std::vector<std::int16_t> song;
    PcmFormat format;
    QVERIFY2(decodeWholeMp3(QFile::encodeName(dir.filePath("noise.mp3")), &song, &format, &error),
             qPrintable(error));
    const auto slice = [&](int from, int to) {
        return std::vector<std::int16_t>(
            song.begin() + offsetToFrame(from, format.sampleRate) * format.channels,
            song.begin() + offsetToFrame(to, format.sampleRate) * format.channels);
    };

    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QSignalSpy finished(&form, &TForm1::playbackFinished);

    // "open", answered with the lyrics file; then the song, clicked in the list.
    {
        OpenDialogAnswer answer(dir.filePath("noise.lrc"));
        QVERIFY(click(form.SpeedButton2, form.SpeedButton2->rect().center()));
        QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), QString("1 song"), 20000);
        QVERIFY(answer.answered());
    }
    QTRY_VERIFY(form.isVisible() && !QApplication::activeModalWidget());
    QTest::qWait(200); // the maximised window has been laid out
    const QRect row = form.ListBox1->visualItemRect(form.ListBox1->item(0));
    QVERIFY(click(form.ListBox1->viewport(), row.center()));
    QTRY_COMPARE_WITH_TIMEOUT(form.session()->lineCount(), 4, 5000);

    LyricsPane *pane = form.RichEdit1;
    const auto lineAt = [pane](int line) {
        return pane->cursorRect(QTextCursor(pane->document()->findBlockByNumber(line))).center() +
               QPoint(4, 0);
    };

    // A click on "two" plays exactly its stretch.
    {
        SoundCapture capture;
        QVERIFY2(capture.start(&error), qPrintable(error));
        QVERIFY(click(pane->viewport(), lineAt(1)));
        QVERIFY(finished.wait(20000));
        QCOMPARE(form.Label3->text(), QString());
        const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
        QVERIFY2(soundsLike(heard, slice(5000, 8000), &error), qPrintable(error));
    }
    QTRY_VERIFY(pane->hasFocus());

    // Space plays it again, exactly; Down goes on to "three"; Escape stops it.
    {
        SoundCapture capture;
        QVERIFY2(capture.start(&error), qPrintable(error));
        QVERIFY(key("space"));
        QVERIFY(finished.wait(20000));
        const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
        QVERIFY2(soundsLike(heard, slice(5000, 8000), &error), qPrintable(error));
    }
    QCOMPARE(form.player()->currentLine(), 1);
    QVERIFY(key("Down"));
    QTRY_VERIFY_WITH_TIMEOUT(form.player()->isSounding(), 5000);
    QCOMPARE(form.player()->currentLine(), 2);
    QCOMPARE(pane->textCursor().blockNumber(), 2);
    QVERIFY(key("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.player()->isBusy(), 5000);
    // Enter plays the caret's line; a click on Stop ends it, and the keys stay with the pane.
    QVERIFY(key("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(form.player()->isSounding(), 5000);
    QCOMPARE(form.player()->currentLine(), 2);
    QVERIFY(click(form.StopButton, form.StopButton->rect().center()));
    QTRY_VERIFY_WITH_TIMEOUT(!form.player()->isBusy(), 5000);
    QVERIFY(pane->hasFocus());

    // Blind: a click on the box hides the words; a click on a placeholder still plays its line.
    QVERIFY(click(form.BlindBox, QPoint(8, form.BlindBox->height() / 2)));
    QTRY_VERIFY(pane->isBlind());
    QVERIFY(!pane->toPlainText().contains("three"));
    QVERIFY(click(pane->viewport(), lineAt(3)));
    QTRY_VERIFY_WITH_TIMEOUT(form.player()->isSounding(), 5000);
    QCOMPARE(form.player()->currentLine(), 3);
    QVERIFY(finished.wait(20000));
    QVERIFY(click(form.BlindBox, QPoint(8, form.BlindBox->height() / 2)));
    QTRY_VERIFY(!pane->isBlind());
    QVERIFY(pane->toPlainText().contains("three"));

    // The practice bar keeps no key. A click on the Plays arrow raises Plays to 2 and hands the
    // keys back: Down plays the next line at once and leaves Plays as it is.
    QVERIFY(click(pane->viewport(), lineAt(0)));
    QVERIFY(finished.wait(20000));
    QTRY_VERIFY(pane->hasFocus());
    QCOMPARE(form.PlaysBox->value(), 1);
    QVERIFY(click(form.PlaysBox, QPoint(form.PlaysBox->width() - 6, 5)));
    QTRY_COMPARE(form.PlaysBox->value(), 2);
    QTRY_VERIFY(pane->hasFocus());
    QVERIFY(key("Down"));
    QTRY_VERIFY_WITH_TIMEOUT(form.player()->isSounding(), 5000);
    QCOMPARE(form.player()->currentLine(), 1);
    QCOMPARE(form.PlaysBox->value(), 2);
    QVERIFY(key("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.player()->isBusy(), 5000);

    // A click into the Speed number keeps the box for typing; Space then stops typing, plays
    // the caret's line and leaves the speed as it was.
    QVERIFY(click(form.SpeedBox, QPoint(10, form.SpeedBox->height() / 2)));
    QTRY_VERIFY(form.SpeedBox->hasFocus());
    QVERIFY(key("space"));
    QTRY_VERIFY_WITH_TIMEOUT(form.player()->isSounding(), 5000);
    QVERIFY(pane->hasFocus());
    QCOMPARE(form.player()->currentLine(), 1);
    QCOMPARE(form.SpeedBox->value(), 1.0);
    QCOMPARE(form.SpeedBox->text(), QString::fromUtf8("1.00×"));
    QVERIFY(key("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.player()->isBusy(), 5000);

    // Up in the Plays number goes to the lyrics too: the previous line plays, Plays stays 2.
    QVERIFY(click(form.PlaysBox, QPoint(8, form.PlaysBox->height() / 2)));
    QTRY_VERIFY(form.PlaysBox->hasFocus());
    QVERIFY(key("Up"));
    QTRY_VERIFY_WITH_TIMEOUT(form.player()->isSounding(), 5000);
    QCOMPARE(form.player()->currentLine(), 0);
    QCOMPARE(form.PlaysBox->value(), 2);
    QVERIFY(pane->hasFocus());
    QVERIFY(key("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.player()->isBusy(), 5000);

    // The one with the keys shows a frame; Tab moves them to the list (typing no tab into the
    // lyrics) and Shift+Tab back.
    QWidget *paneFrame = pane->findChild<QWidget *>("RichEdit1FocusFrame");
    QWidget *listFrame = form.ListBox1->findChild<QWidget *>("ListBox1FocusFrame");
    QVERIFY(paneFrame && listFrame);
    const QColor highlight = pane->palette().color(QPalette::Highlight);
    const auto edgeColour = [](QWidget *widget) {
        return widget->window()->grab().toImage().pixelColor(
            widget->mapTo(widget->window(), QPoint(0, widget->height() / 2)));
    };
    QTRY_VERIFY(paneFrame->isVisible());
    QVERIFY(!listFrame->isVisible());
    QCOMPARE(edgeColour(pane), highlight);
    QVERIFY(edgeColour(form.ListBox1) != highlight);
    const QString text = pane->toPlainText();
    QVERIFY(key("Tab"));
    QTRY_VERIFY(form.ListBox1->hasFocus());
    QCOMPARE(pane->toPlainText(), text);
    QTRY_VERIFY(listFrame->isVisible());
    QVERIFY(!paneFrame->isVisible());
    QCOMPARE(edgeColour(form.ListBox1), highlight);
    QVERIFY(edgeColour(pane) != highlight);
    QVERIFY(key("shift+Tab"));
    QTRY_VERIFY(pane->hasFocus());
    QCOMPARE(pane->toPlainText(), text);
}

QTEST_MAIN(TstUnit1Xdotool)
#include "tst_unit1_xdotool.moc"
