// SPDX-License-Identifier: GPL-3.0-or-later
// The practice bar's speed and snap boxes: they reach the player, are kept between runs, and
// with snapping on the lyrics pane's tool tip says where a line now starts.
#include "pausesnapper.h"
#include "practicestore.h"
#include "speechfixture.h"
#include "unit1.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QHelpEvent>
#include <QListWidget>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QToolTip>
#include <QtTest>

namespace {

QString lrcStamp(std::int32_t offset)
{
    const int centis = int(std::llround(offset / 40.0));
    return QString("[%1:%2.%3]")
        .arg(centis / 6000, 2, 10, QChar('0'))
        .arg(centis / 100 % 60, 2, 10, QChar('0'))
        .arg(centis % 100, 2, 10, QChar('0'));
}

} // namespace

class TstPracticeSpeed : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void boxesReachPlayerAndAreKept();
    void tooltipShowsSnappedStart();

private:
    std::unique_ptr<TForm1> m_form;
    QTemporaryDir m_settingsDir;
    QTemporaryDir m_songDir;
    QByteArray m_mp3Path;
    QList<std::int32_t> m_stamps; // as the lyrics file has them (to 10 ms)
};

void TstPracticeSpeed::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    // A spoken lesson whose stamps are up to 200 ms off the sentences' onsets.
    QVERIFY(m_songDir.isValid());
    const QString mp3 = m_songDir.filePath("lesson.mp3");
    SpeechLesson lesson;
    QString error;
    QVERIFY2(writeSpeechLesson(mp3, &lesson, &error), qPrintable(error));
    m_mp3Path = QFile::encodeName(mp3);
    const int shiftsMs[] = {-150, 200, -180, 120, -90, 170, -200};
    QByteArray lrc;
    for (std::size_t i = 0; i < lesson.sentences.size(); ++i) {
        const double ms = lesson.sentences[i].startFrame * 1000.0 / lesson.format.sampleRate +
                          shiftsMs[i % std::size(shiftsMs)];
        const auto offset = std::int32_t(std::llround(std::max(0.0, ms) * 4));
        m_stamps << std::int32_t(std::llround(offset / 40.0) * 40);
        lrc += (lrcStamp(offset) + QString("Sentence %1\n").arg(i + 1)).toUtf8();
    }
    QFile file(m_songDir.filePath("lesson.lrc"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(lrc), lrc.size());
}

void TstPracticeSpeed::init()
{
    openUserSettings()->clear();
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TstPracticeSpeed::cleanup()
{
    m_form.reset();
}

// Defaults 1.0 and off; a step of the box is 0.05 and stays within 0.5..1.5; both reach the
// player at once and come back in the next run.
void TstPracticeSpeed::boxesReachPlayerAndAreKept()
{
    QCOMPARE(m_form->SpeedBox->value(), 1.0);
    QVERIFY(!m_form->SnapBox->isChecked());
    QCOMPARE(m_form->player()->settings().speed, 1.0);
    QVERIFY(!m_form->player()->settings().snapToPauses);

    m_form->SpeedBox->stepDown();
    m_form->SpeedBox->stepDown();
    m_form->SpeedBox->stepDown();
    QCOMPARE(m_form->player()->settings().speed, 0.85);
    QTest::mouseClick(m_form->SnapBox, Qt::LeftButton, {},
                      QPoint(6, m_form->SnapBox->height() / 2));
    QVERIFY(m_form->SnapBox->isChecked());
    QVERIFY(m_form->player()->settings().snapToPauses);

    m_form = std::make_unique<TForm1>();
    QCOMPARE(m_form->SpeedBox->value(), 0.85);
    QVERIFY(m_form->SnapBox->isChecked());
    QCOMPARE(m_form->player()->settings().speed, 0.85);
    QVERIFY(m_form->player()->settings().snapToPauses);

    for (int i = 0; i < 40; ++i)
        m_form->SpeedBox->stepUp();
    QCOMPARE(m_form->player()->settings().speed, 1.5);
    for (int i = 0; i < 40; ++i)
        m_form->SpeedBox->stepDown();
    QCOMPARE(m_form->player()->settings().speed, 0.5);
}

// With snapping on, each moved line's tool tip says where it starts now and its stamp, as the
// snapper finds them; an unmoved line and snapping off show none.
void TstPracticeSpeed::tooltipShowsSnappedStart()
{
    QSignalSpy ready(m_form.get(), &TForm1::snappedLinesReady);
    m_form->SnapBox->setChecked(true);
    m_form->openSongFolder(QFile::encodeName(m_songDir.path()) + '/');
    QTRY_COMPARE_WITH_TIMEOUT(m_form->ListBox1->count(), 1, 20000);
    m_form->ListBox1->setCurrentRow(0);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->session()->lineCount(), std::int32_t(m_stamps.size()), 20000);
    QCOMPARE(m_form->session()->lineOffsets().mid(0, m_form->session()->lineCount()), m_stamps);
    QTRY_VERIFY_WITH_TIMEOUT(!ready.isEmpty(), 20000);

    const SnappedLines expected =
        snapAllLines(m_mp3Path, nullptr, m_stamps, m_form->session()->lineCount(), nullptr);
    QCOMPARE(expected.error, QString());
    int moved = 0;
    for (int line = 0; line < m_form->session()->lineCount(); ++line) {
        const std::int32_t now = expected.lineOffsets[line];
        const QString tip = m_form->lineToolTip(line);
        if (now == m_stamps[line]) {
            QCOMPARE(tip, QString());
            continue;
        }
        ++moved;
        QCOMPARE(tip, QString("starts %1 s, snapped from %2 s")
                          .arg(now / 4000.0, 0, 'f', 2)
                          .arg(m_stamps[line] / 4000.0, 0, 'f', 2));
    }
    QVERIFY(moved >=
            m_form->session()->lineCount() - 1); // every stamp is 90 ms or more off its pause

    // Hovering a line shows its tool tip.
    const QTextBlock block = m_form->RichEdit1->blockOfLyricsLine(1);
    QVERIFY(block.isValid());
    const QRect rect = m_form->RichEdit1->cursorRect(QTextCursor(block));
    QWidget *viewport = m_form->RichEdit1->viewport();
    QHelpEvent help(QEvent::ToolTip, rect.center(), viewport->mapToGlobal(rect.center()));
    QApplication::sendEvent(viewport, &help);
    QTRY_COMPARE(QToolTip::text(), m_form->lineToolTip(1));

    m_form->SnapBox->setChecked(false);
    QCOMPARE(m_form->lineToolTip(1), QString());
}

QTEST_MAIN(TstPracticeSpeed)
#include "tst_practicespeed.moc"
