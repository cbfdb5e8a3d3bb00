// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakesoundoutput.h"
#include "lyricsreader.h"
#include "mp3decoder.h"
#include "mp3fixture.h"
#include "opendialoganswer.h"
#include "practicestore.h"
#include "pulsesoundoutput.h"
#include "songfolderfixture.h"
#include "songscanjob.h"
#include "soundcapture.h"
#include "soundserverguard.h"
#include "unit1.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

// Runs action on the next modal widget once it is shown (the open dialog, a message box) and
// records its title and text. Watches only while it lives.
class ModalWatcher
{
public:
    explicit ModalWatcher(std::function<void(QWidget *)> action) : m_action(std::move(action))
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            m_poll.stop();
            m_seen = true;
            m_title = modal->windowTitle();
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                m_text = box->text();
            m_action(modal);
        });
        m_poll.start(10);
    }
    QString text() const { return m_text; }
    QString title() const { return m_title; }
    bool seen() const { return m_seen; }

private:
    std::function<void(QWidget *)> m_action;
    QTimer m_poll;
    QString m_text, m_title;
    bool m_seen = false;
};

} // namespace

// Skips the test where no test sound server was set up (fails it where one was set up but
// does not answer), else makes and selects the noise song; stops
// the test where that fails.
#define OPEN_NOISE_SONG(dir, seconds)                                                              \
    do {                                                                                           \
        REQUIRE_TEST_SERVER();                                                                     \
        openNoiseSong(dir, seconds);                                                               \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

class TstUnit1 : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void components_data();
    void components();
    void startsIdleInItsNormalState();
    void splitterMovesTheListEdge();
    void openDoesNothingWhilePlaying();
    void cancelledOpenLeavesEmptiedListAndPane();
    void openListsTheFolderTree();
    void openAgainCancelsTheWalkInProgress();
    void selectionShowsLyrics_data();
    void selectionShowsLyrics();
    void selectionRewritesEveryOffset();
    void selectionWorksWhilePlayingAndByKeyboard();
    void selectionEndsTheSequenceAfterTheLine();
    void editsKeepEveryLinesOwnTag_data();
    void editsKeepEveryLinesOwnTag();
    void typedLinesShiftNoPress();
    void bigLyricsAreFilledInSteps();
    void staleLyricsAreNeverShown_data();
    void staleLyricsAreNeverShown();
    void blindFollowsAFill_data();
    void blindFollowsAFill();
    void closingDuringALoadOrFill_data();
    void closingDuringALoadOrFill();

    void pressPlaysExactlyItsStretch_data();
    void pressPlaysExactlyItsStretch();
    void pressWhilePlayingAddsNothing();
    void pressesThatPlayNothing_data();
    void pressesThatPlayNothing();
    void failuresSayWhyAndTheNextPressWorks();
    void closingTheWindowStopsTheSound();

    void highlightFollowsTheSound();
    void highlightScrollsIntoView();
    void repeatShowsEachPlayAndItsPause();
    void thePauseMarksItsLineAndCountsDown();
    void afterPlayOnSpaceReplaysTheLineThatPlayed();
    void clearingThePaneClearsItsHighlight();
    void keys_data();
    void keys();
    void spaceReplaysTheSameLineEveryTime();
    void blindListening();
    void practiceSettingsAreKept();
    void statusToolTipFollowsTheStatus();
    void lateStatusNeverOverwritesPlaying();
    void scanEndNeverOverwritesTheLinesStatus_data();
    void scanEndNeverOverwritesTheLinesStatus();
    void actionsDuringAPauseEndTheRepeat_data();
    void actionsDuringAPauseEndTheRepeat();
    void playOnStopsWithTheReason_data();
    void playOnStopsWithTheReason();

private:
    // A noise song of that many seconds with lyrics whose lines start at 0.5, 1.25 (twice), 2
    // and 3.5 s, opened and selected; its full decode in m_wholeSong.
    void openNoiseSong(QTemporaryDir &dir, double seconds);
    // Selects row of the song list (as a click on it would) and waits until the window has
    // shown its lyrics, or the box saying why it could not. Row -1 empties the selection.
    void selectSong(int row);
    // Waits, serving the event loop one turn at a time, until the selected song's lines have
    // come (LineCount is lines): its pane is then filled by the first step only, or a step more.
    void waitForLines(int lines);
    // Presses pane line (0-based) with the left button where its text stands.
    void pressLine(int line);
    // Sets the caret on pane line (0-based), as a click there would.
    void placeCaret(int line);
    // Sets plays per line and a pause in seconds on the practice bar, as a user would.
    void setRepeat(int plays, double pauseSeconds);
    // Samples of [fromOffset, toOffset) of the song (offsets at 4000 a second, -1 = the end).
    std::vector<std::int16_t> slice(int fromOffset, int toOffset) const;

    std::vector<std::int16_t> m_wholeSong;
    PcmFormat m_songFormat;

    // Opens folder through the dialog as a user would, and waits for the walk to end.
    void openFolder(const QString &chosenFile);

    std::unique_ptr<TForm1> m_form;
    QTemporaryDir m_settingsDir;
};

void TstUnit1::initTestCase()
{
    // The practice settings (and the open dialog's own) go to a folder of the test's, never to
    // the user's home.
    QVERIFY(m_settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
}

void TstUnit1::init()
{
    openUserSettings()->clear(); // every test starts from the defaults
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TstUnit1::cleanup()
{
    m_form.reset();
}

void TstUnit1::openFolder(const QString &chosenFile)
{
    ModalWatcher dialog([&](QWidget *modal) {
        auto *fileDialog = qobject_cast<QFileDialog *>(modal);
        if (!fileDialog) {
            modal->close();
            return;
        }
        chooseInOpenDialog(fileDialog, chosenFile);
    });
    QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
    QVERIFY(dialog.seen());
    QTRY_VERIFY_WITH_TIMEOUT(
        m_form->Label3->text().endsWith(" songs") || m_form->Label3->text() == "1 song", 20000);
}

void TstUnit1::components_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry"); // checked where the component has a fixed place
    QTest::addColumn<QString>("text");

    QTest::newRow("Panel1") << "Panel1"
                            << "QFrame"
                            << "Form1" << QRect(0, 0, 674, 41) << "";
    QTest::newRow("SpeedButton2") << "SpeedButton2"
                                  << "QPushButton"
                                  << "Panel1" << QRect(0, 0, 225, 41) << "open";
    QTest::newRow("Label1") << "Label1"
                            << "QLabel"
                            << "Panel1" << QRect(488, 8, 817, 23) << "";
    QTest::newRow("Label2") << "Label2"
                            << "QLabel"
                            << "Panel1" << QRect(392, 8, 89, 23) << QString::fromUtf8("当前播放：");
    QTest::newRow("Label3") << "Label3"
                            << "QLabel"
                            << "Panel1" << QRect(240, 8, 137, 23) << "";
    // The practice bar between the top bar and the list and pane: at the first start's width
    // its last controls (from the dictation pencil to Keys) wrap onto a second row, so that
    // every control is whole.
    QTest::newRow("PracticeBar") << "PracticeBar"
                                 << "PracticeBar"
                                 << "Form1" << QRect(0, 41, 674, 56) << "";
    QTest::newRow("Memo2") << "Memo2"
                           << "QPlainTextEdit"
                           << "Form1" << QRect(528, 360, 393, 113) << "";
    QTest::newRow("Splitter1") << "Splitter1"
                               << "QSplitter"
                               << "Form1" << QRect(0, 71, 674, 370) << "";
    QTest::newRow("Panel2") << "Panel2"
                            << "QFrame"
                            << "Splitter1" << QRect(0, 0, 225, 370) << "";
    QTest::newRow("ListBox1") << "ListBox1"
                              << "QListWidget"
                              << "Panel2" << QRect(1, 1, 223, 368) << "";
    QTest::newRow("RichEdit1") << "RichEdit1"
                               << "LyricsPane"
                               << "Splitter1" << QRect(228, 0, 446, 370) << "";
}

void TstUnit1::components()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    auto *widget = m_form->findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    QCOMPARE(widget->metaObject()->className(), className);
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    if (!geometry.isNull())
        QCOMPARE(widget->geometry(), geometry);
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), text);
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QCOMPARE(button->text(), text);
        QVERIFY(button->isFlat());
    }
}

void TstUnit1::startsIdleInItsNormalState()
{
    QCOMPARE(m_form->windowTitle(), QString("lineplay"));
    QCOMPARE(m_form->size(), QSize(674, 441));
    QVERIFY(!m_form->isMaximized());
    QVERIFY(!m_form->player()->isBusy());
    QCOMPARE(m_form->session()->lineCount(), 0);
    QCOMPARE(m_form->ListBox1->count(), 0);
    QVERIFY(m_form->RichEdit1->toPlainText().isEmpty());
    QVERIFY(!m_form->Memo2->isVisible());
    QCOMPARE(m_form->Splitter1->handleWidth(), 3);

    // The pane: editable, no wrapping, both scroll bars, pointing hand, bold.
    QVERIFY(!m_form->RichEdit1->isReadOnly());
    QCOMPARE(m_form->RichEdit1->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(m_form->RichEdit1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(m_form->RichEdit1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(m_form->RichEdit1->viewport()->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(m_form->RichEdit1->font().bold());
    QCOMPARE(m_form->RichEdit1->font().pixelSize(), 19);
    QCOMPARE(m_form->ListBox1->font().pixelSize(), 12);
    QVERIFY(!m_form->ListBox1->isSortingEnabled());

    // The fonts asked for by name show Chinese where the machine lacks them.
    const QFontInfo pane(m_form->RichEdit1->font());
    QVERIFY2(QFontMetrics(m_form->RichEdit1->font()).inFontUcs4(0x5F53),
             qPrintable("no Chinese in " + pane.family()));
}

void TstUnit1::splitterMovesTheListEdge()
{
    QSplitterHandle *handle = m_form->Splitter1->handle(1);
    const QPoint grip = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, grip);
    QMouseEvent move(QEvent::MouseMove, grip + QPoint(100, 0),
                     handle->mapToGlobal(grip + QPoint(100, 0)), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(handle, &move);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(100, 0));
    QVERIFY2(qAbs(m_form->Panel2->width() - 325) <= 1,
             qPrintable(QString::number(m_form->Panel2->width())));
    QCOMPARE(m_form->RichEdit1->width(), 674 - m_form->Panel2->width() - 3);

    // The list column keeps at least 30 pixels.
    m_form->Splitter1->setSizes({0, 674});
    QCOMPARE(m_form->Panel2->width(), 30);
}

void TstUnit1::openDoesNothingWhilePlaying()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 30);
    m_form->setWindowState(Qt::WindowNoState);
    pressLine(4); // 26.5 s, to the end of the song
    QVERIFY(m_form->player()->isSounding());
    const QString pane = m_form->RichEdit1->toPlainText();
    ModalWatcher dialog([](QWidget *modal) { modal->close(); });
    QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
    QTest::qWait(100);
    QVERIFY(!dialog.seen());
    QVERIFY(!m_form->isMaximized());
    QCOMPARE(m_form->ListBox1->count(), 1);
    QCOMPARE(m_form->RichEdit1->toPlainText(), pane);
    QVERIFY(m_form->player()->isSounding());
    QCOMPARE(m_form->Label3->text(), QString("Playing..."));
    m_form->player()->stop();
}

void TstUnit1::cancelledOpenLeavesEmptiedListAndPane()
{
    m_form->RichEdit1->setPlainText("a line");
    m_form->ListBox1->addItem("a song");
    m_form->SongFolder = "/before/";
    QString filter;
    ModalWatcher dialog([&](QWidget *modal) {
        if (auto *fileDialog = qobject_cast<QFileDialog *>(modal))
            filter = fileDialog->nameFilters().join(';');
        modal->close();
    });
    QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
    QVERIFY(dialog.seen());
    QCOMPARE(filter, QString("LRC Files(*.lrc)"));
    QVERIFY(m_form->isMaximized());
    QCOMPARE(m_form->ListBox1->count(), 0);
    QVERIFY(m_form->RichEdit1->toPlainText().isEmpty());
    QCOMPARE(m_form->SongFolder, QString("/before/"));
}

void TstUnit1::openListsTheFolderTree()
{
    QTemporaryDir dir;
    for (const char *file : {"one.mp3", "one.lrc", "Two.MP3", "Two.lrc", "cd2/three.mp3",
                             "three.lrc", "cd2/four.mp3", "cd2/four.lrc", "nolyrics.mp3"})
        touch(dir.filePath(file));
    // A name typed into the dialog need not exist: only its folder counts.
    openFolder(dir.filePath("typed-name.lrc"));
    QCOMPARE(m_form->SongFolder, dir.path() + '/');
    QStringList names;
    for (int i = 0; i < m_form->ListBox1->count(); ++i)
        names << m_form->ListBox1->item(i)->text();
    names.sort();
    QCOMPARE(names, QStringList({"Two", "four", "one", "three"}));
    QCOMPARE(m_form->Label3->text(), QString("4 songs"));
}

void TstUnit1::openAgainCancelsTheWalkInProgress()
{
    QTemporaryDir big, small;
    for (int i = 0; i < 3000; ++i) {
        touch(big.filePath(QString("d%1/s%2.mp3").arg(i % 50).arg(i)));
        touch(big.filePath(QString("s%1.lrc").arg(i)));
    }
    touch(small.filePath("only.mp3"));
    touch(small.filePath("only.lrc"));

    // Start the big walk and, right away, open the small folder: nothing of the big one may
    // end up in the list.
    ModalWatcher first([&](QWidget *modal) {
        auto *fileDialog = qobject_cast<QFileDialog *>(modal);
        if (!fileDialog) {
            modal->close();
            return;
        }
        chooseInOpenDialog(fileDialog, big.filePath("s0.lrc"));
    });
    QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
    openFolder(small.filePath("only.lrc"));
    QTest::qWait(200);
    QCOMPARE(m_form->ListBox1->count(), 1);
    QCOMPARE(m_form->ListBox1->item(0)->text(), QString("only"));
}

void TstUnit1::selectionShowsLyrics_data()
{
    QTest::addColumn<QByteArray>("lyricsFile"); // null: the lyrics file is gone by then
    QTest::addColumn<QString>("pane");
    QTest::addColumn<QList<int>>("offsets"); // of the playable lines
    QTest::addColumn<QString>("errorBox");   // %1 is the lyrics file's path

    QTest::newRow("canonical, CR LF")
        << QByteArray("[00:01.00]one\r\n[01:02.50]Hello\r\n") << "one\nHello\n"
        << QList<int>{4000, 250000} << "";
    QStringEncoder gbk("GB18030");
    QTest::newRow("GBK with tags and a blank line")
        << QByteArray(gbk(QString::fromUtf8("[ti:早上的市场]\n[ar:林小河]\n\n"
                                            "[00:01.50]我们一起去买菜\n"
                                            "[00:03.00]今天的鱼很新鲜\n")))
        << QString::fromUtf8("我们一起去买菜\n今天的鱼很新鲜\n") << QList<int>{6000, 12000} << "";
    QTest::newRow("a line without a time is skipped")
        << QByteArray("[00:01.00]a\nHello there\n[00:02.00]b\n") << "a\nb\n"
        << QList<int>{4000, 8000} << "";
    QTest::newRow("no line with a time")
        << QByteArray("Hello there\nagain\n") << "Hello there\n"
        << QList<int>{} << "'He' is not a valid floating point value.";
    QTest::newRow("missing lyrics file") << QByteArray() << "" << QList<int>{}
                                         << "Cannot open file \"%1\". No such file or directory.";
    QTest::newRow("empty file") << QByteArray("") << "" << QList<int>{} << "";
    QTest::newRow("more lines than the pane takes")
        << QByteArray("[00:01.00]x\n").repeated(100001) << "" << QList<int>{}
        << "The lyrics have more than 100,000 lines or 16,000,000 characters: so many could not "
           "be shown without holding up the window.";
    QTest::newRow("file over 16 MiB")
        << QByteArray("[00:01.00]x\n").append(QByteArray(16 * 1024 * 1024, ' ')) << ""
        << QList<int>{}
        << "Cannot open file \"%1\". The file is larger than 16 MiB: lyrics that long could not "
           "be shown without holding up the window.";
}

void TstUnit1::selectionShowsLyrics()
{
    QFETCH(QByteArray, lyricsFile);
    QFETCH(QString, pane);
    QFETCH(QList<int>, offsets);
    QFETCH(QString, errorBox);

    QTemporaryDir dir;
    touch(dir.filePath("song.mp3"));
    const QString lyricsPath = dir.filePath("song.lrc");
    touch(lyricsPath);
    openFolder(lyricsPath);
    QCOMPARE(m_form->ListBox1->count(), 1);
    if (lyricsFile.isNull()) {
        QFile::remove(lyricsPath);
    } else {
        QFile f(lyricsPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(lyricsFile);
    }

    ModalWatcher box([](QWidget *modal) { modal->close(); });
    QSignalSpy shown(m_form.get(), &TForm1::lyricsShown);
    m_form->ListBox1->setCurrentRow(0);
    // The song shows at once; its lyrics are read aside and come after.
    QCOMPARE(m_form->Label1->text(), dir.filePath("song.mp3"));
    QCOMPARE(m_form->session()->lineCount(), 0);
    QVERIFY(shown.wait());
    if (errorBox.isEmpty()) {
        QVERIFY(!box.seen());
    } else {
        QTRY_VERIFY(box.seen());
        QCOMPARE(box.text(), QString(errorBox).replace("%1", lyricsPath));
        QCOMPARE(box.title(), QString("tst_unit1"));
    }
    QCOMPARE(m_form->Label1->text(), dir.filePath("song.mp3"));
    QCOMPARE(m_form->RichEdit1->toPlainText(), pane);
    QCOMPARE(m_form->session()->lineCount(), offsets.size());
    for (int i = 0; i < offsets.size(); ++i)
        QCOMPARE(m_form->session()->lineOffsets().at(i), offsets.at(i));
}

void TstUnit1::selectionRewritesEveryOffset()
{
    QTemporaryDir dir;
    QByteArray many;
    for (int i = 0; i < 300; ++i)
        many += QString("[%1:%2.00]line %3\n")
                    .arg(i / 60, 2, 10, QChar('0'))
                    .arg(i % 60, 2, 10, QChar('0'))
                    .arg(i)
                    .toLatin1();
    const QList<QPair<QString, QByteArray>> songs{
        {"a-many", many},
        {"b-three", "[00:01.00]x\n[00:02.00]y\n[00:03.00]z\n"},
        {"c-one", "[00:09.00]w\n"}};
    for (const auto &[name, text] : songs) {
        touch(dir.filePath(name + ".mp3"));
        QFile f(dir.filePath(name + ".lrc"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    openFolder(dir.filePath("a-many.lrc"));
    m_form->ListBox1->sortItems();

    // More lines than the old table held: every one has its offset.
    selectSong(0);
    QCOMPARE(m_form->session()->lineCount(), 300);
    QCOMPARE(m_form->session()->lineOffsets().size(), 300);
    QCOMPARE(m_form->session()->lineOffsets().at(299), 299 * 4000);
    QCOMPARE(m_form->RichEdit1->document()->blockCount(), 300 + 1); // and the empty last line

    // A song with fewer lines leaves zeros, not the previous song's offsets.
    selectSong(1);
    selectSong(2);
    QCOMPARE(m_form->session()->lineCount(), 1);
    QCOMPARE(m_form->session()->lineOffsets().size(), 256);
    QCOMPARE(m_form->session()->lineOffsets().at(0), 9 * 4000);
    QVERIFY(std::all_of(m_form->session()->lineOffsets().begin() + 1,
                        m_form->session()->lineOffsets().end(), [](int v) { return v == 0; }));
}

void TstUnit1::selectionWorksWhilePlayingAndByKeyboard()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 30);
    touch(dir.filePath("other.mp3"));
    QFile f(dir.filePath("other.lrc"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[00:01.00]words of other");
    f.close();
    openFolder(dir.filePath("noise.lrc"));
    m_form->ListBox1->sortItems();
    selectSong(0);
    QCOMPARE(m_form->Label1->text(), dir.filePath("noise.mp3"));

    pressLine(4);
    QVERIFY(m_form->player()->isSounding());
    m_form->ListBox1->setFocus();
    QSignalSpy shown(m_form.get(), &TForm1::lyricsShown);
    QTest::keyClick(m_form->ListBox1, Qt::Key_Down);
    QCOMPARE(m_form->Label1->text(), dir.filePath("other.mp3"));
    QVERIFY(shown.wait());
    QCOMPARE(m_form->RichEdit1->toPlainText(), QString("words of other\n"));
    // The line sounds on.
    QVERIFY(m_form->player()->isSounding());
    QCOMPARE(m_form->Label3->text(), QString("Playing..."));
    m_form->player()->stop();
}

// The pane's blocks as "words=tag" (tag: the lyrics line a block plays, -1 for none).
static QStringList paneTags(const LyricsPane *pane)
{
    QStringList tags;
    for (QTextBlock block = pane->document()->begin(); block.isValid(); block = block.next())
        tags << QString("%1=%2").arg(block.text()).arg(LyricsPane::lyricsLineOf(block));
    return tags;
}

void TstUnit1::editsKeepEveryLinesOwnTag_data()
{
    // What the user does, as keys on the pane: "line:column" places the caret, "paste:TEXT"
    // pastes TEXT with Ctrl+V, "back" and "del" are Backspace and Delete, "undo" is Ctrl+Z,
    // "all" selects everything.
    QTest::addColumn<QStringList>("edits");
    QTest::addColumn<QStringList>("tags");
    const QStringList untouched{"one=0", "two=1", "three=2", "=-1"};
    QTest::newRow("nothing typed") << QStringList{} << untouched;
    QTest::newRow("a line pasted above a line")
        << QStringList{"2:0", "paste:typed\n"}
        << QStringList{"one=0", "two=1", "typed=-1", "three=2", "=-1"};
    QTest::newRow("a line break pasted at a line's start")
        << QStringList{"1:0", "paste:\n"} << QStringList{"one=0", "=-1", "two=1", "three=2", "=-1"};
    QTest::newRow("lines pasted after a line's end")
        << QStringList{"0:3", "paste:\nx\ny"}
        << QStringList{"one=0", "x=-1", "y=-1", "two=1", "three=2", "=-1"};
    QTest::newRow("a line break pasted inside a line")
        << QStringList{"1:1", "paste:\n"} << QStringList{"one=0", "t=1", "wo=-1", "three=2", "=-1"};
    QTest::newRow("a typed line taken out again from below")
        << QStringList{"1:0", "paste:x\n", "2:0", "back", "back"} << untouched;
    QTest::newRow("a typed line taken out again from above")
        << QStringList{"1:0", "paste:x\n", "0:3", "del", "del"} << untouched;
    QTest::newRow("two lines joined keep the first one's line")
        << QStringList{"1:0", "back"} << QStringList{"onetwo=0", "three=2", "=-1"};
    QTest::newRow("pasted lines undone") << QStringList{"1:0", "paste:a\nb\n", "undo"} << untouched;
    QTest::newRow("everything pasted over")
        << QStringList{"all", "paste:one\ntwo\n"} << QStringList{"one=-1", "two=-1", "=-1"};
}

void TstUnit1::editsKeepEveryLinesOwnTag()
{
    QFETCH(QStringList, edits);
    QFETCH(QStringList, tags);
    m_form->showSongLyrics(readLyrics("[00:01.00]one\n[00:02.00]two\n[00:03.00]three\n"));
    LyricsPane *pane = m_form->RichEdit1;
    pane->setFocus();
    for (const QString &edit : edits) {
        if (edit.contains(':') && edit.front().isDigit()) {
            const QTextBlock block =
                pane->document()->findBlockByNumber(edit.section(':', 0, 0).toInt());
            QTextCursor caret(block);
            caret.setPosition(block.position() + edit.section(':', 1).toInt());
            pane->setTextCursor(caret);
        } else if (edit.startsWith("paste:")) {
            QGuiApplication::clipboard()->setText(edit.mid(6).replace("\\n", "\n"));
            QTest::keyClick(pane, Qt::Key_V, Qt::ControlModifier);
        } else if (edit == "back") {
            QTest::keyClick(pane, Qt::Key_Backspace);
        } else if (edit == "del") {
            QTest::keyClick(pane, Qt::Key_Delete);
        } else if (edit == "undo") {
            QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
        } else if (edit == "all") {
            QTest::keyClick(pane, Qt::Key_A, Qt::ControlModifier);
        }
    }
    QCOMPARE(paneTags(pane), tags);
}

void TstUnit1::typedLinesShiftNoPress()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    // Two lines pasted above "three".
    placeCaret(3);
    m_form->RichEdit1->setFocus();
    QGuiApplication::clipboard()->setText("my own note\nand another\n");
    QTest::keyClick(m_form->RichEdit1, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(m_form->RichEdit1->document()->findBlockByNumber(5).text(), QString("three"));

    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    for (int typed : {3, 4}) {
        pressLine(typed);
        QVERIFY(!m_form->player()->isBusy());
    }
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    pressLine(5);
    QCOMPARE(m_form->player()->currentLine(), 3);
    QVERIFY(finished.wait(20000));
    const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
    QVERIFY2(soundsLike(heard, slice(8000, 14000), &error), qPrintable(error));
    QCOMPARE(finished.size(), 1);
}

void TstUnit1::openNoiseSong(QTemporaryDir &dir, double seconds)
{
    SongEntry noise;
    QString error;
    QVERIFY2(writeNoiseSong(dir.path(), seconds, &noise, &error), qPrintable(error));
    QVERIFY2(decodeWholeMp3(noise.audioPath, &m_wholeSong, &m_songFormat, &error),
             qPrintable(error));
    QCOMPARE(m_songFormat, (PcmFormat{SoundCapture::sampleRate, SoundCapture::channels}));
    openFolder(dir.filePath("noise.lrc"));
    selectSong(0);
    QCOMPARE(m_form->session()->lineCount(), 5);
}

void TstUnit1::selectSong(int row)
{
    QSignalSpy shown(m_form.get(), &TForm1::lyricsShown);
    m_form->ListBox1->setCurrentRow(row);
    if (row >= 0 && shown.isEmpty())
        QVERIFY(shown.wait(30000));
}

void TstUnit1::pressLine(int line)
{
    const QTextBlock block = m_form->RichEdit1->document()->findBlockByNumber(line);
    QVERIFY(block.isValid() || line >= m_form->RichEdit1->document()->blockCount());
    QPoint at;
    if (block.isValid()) {
        QTextCursor cursor(block);
        at = m_form->RichEdit1->cursorRect(cursor).center() + QPoint(2, 0);
    } else {
        // Below the last line: the press lands on the last line's end.
        const QTextBlock last = m_form->RichEdit1->document()->lastBlock();
        at = m_form->RichEdit1->cursorRect(QTextCursor(last)).center() + QPoint(2, 40);
    }
    QTest::mousePress(m_form->RichEdit1->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(m_form->RichEdit1->viewport(), Qt::LeftButton, {}, at);
}

std::vector<std::int16_t> TstUnit1::slice(int fromOffset, int toOffset) const
{
    const auto frames = [&](int offset) {
        return offset < 0 ? std::int64_t(m_wholeSong.size()) / m_songFormat.channels
                          : offsetToFrame(offset, m_songFormat.sampleRate);
    };
    return {m_wholeSong.begin() + frames(fromOffset) * m_songFormat.channels,
            m_wholeSong.begin() + frames(toOffset) * m_songFormat.channels};
}

// Lyrics of that many lines, line i at i * 40 ms with the words "line i".
static QByteArray manyLines(int lines)
{
    QByteArray text;
    text.reserve(qsizetype(lines) * 24);
    for (int i = 0; i < lines; ++i) {
        const int centis = i * 4;
        text += QString("[%1:%2.%3]line %4\n")
                    .arg(centis / 6000, 2, 10, QChar('0'))
                    .arg(centis / 100 % 60, 2, 10, QChar('0'))
                    .arg(centis % 100, 2, 10, QChar('0'))
                    .arg(i)
                    .toLatin1();
    }
    return text;
}

static void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Whether the document's blocks are lyrics lines 0, 1, ... in order with the words of
// manyLines() (or, blind, the placeholder), then the empty, untagged last line.
static bool filledInOrder(const QTextDocument *document, bool blind)
{
    int line = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next(), ++line) {
        if (!block.next().isValid())
            return block.text().isEmpty() && LyricsPane::lyricsLineOf(block) == -1;
        const QString words = blind ? LyricsPane::blindPlaceholder() : QString("line %1").arg(line);
        if (LyricsPane::lyricsLineOf(block) != line || block.text() != words) {
            qWarning("block %d: \"%s\", line %d", line, qPrintable(block.text()),
                     LyricsPane::lyricsLineOf(block));
            return false;
        }
    }
    return false;
}

static constexpr int kBigLines = 100000;

void TstUnit1::waitForLines(int lines)
{
    QDeadlineTimer deadline(60000);
    while (m_form->session()->lineCount() != lines && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCOMPARE(m_form->session()->lineCount(), lines);
}

void TstUnit1::bigLyricsAreFilledInSteps()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 5);
    writeFile(dir.filePath("noise.lrc"), manyLines(kBigLines));
    LyricsPane *pane = m_form->RichEdit1;
    m_form->ListBox1->setCurrentRow(-1);
    QSignalSpy shown(m_form.get(), &TForm1::lyricsShown);
    m_form->ListBox1->setCurrentRow(0);
    QCOMPARE(m_form->Label1->text(), dir.filePath("noise.mp3"));
    QCOMPARE(m_form->session()->lineCount(), 0); // read aside, not in the handler
    waitForLines(kBigLines);
    QCOMPARE(m_form->session()->lineOffsets().at(kBigLines - 1), (kBigLines - 1) * 4 * 40);

    // Part way: the lines filled so far, each with its own tag, and only those.
    QVERIFY(pane->isFilling());
    QVERIFY(shown.isEmpty());
    const int filled = pane->document()->blockCount() - 1;
    QVERIFY(filled > 0 && filled < kBigLines);
    QCOMPARE(pane->filledLineCount(), filled);
    QVERIFY(filledInOrder(pane->document(), false));
    // The caret stays on the first line while the rest comes in below.
    QCOMPARE(pane->textCursor().blockNumber(), 0);
    // Where the lines still to come will stand, a press plays nothing.
    placeCaret(filled);
    QTest::keyClick(pane, Qt::Key_Return);
    QVERIFY(!m_form->player()->isBusy());
    // A line filled already plays at once.
    pressLine(2);
    QVERIFY(m_form->player()->isSounding());
    QCOMPARE(m_form->Label3->text(), QString("Playing..."));
    m_form->player()->stop();
    QTRY_VERIFY(!m_form->player()->isBusy());

    QVERIFY(shown.wait(60000));
    QVERIFY(!pane->isFilling());
    QCOMPARE(pane->document()->blockCount(), kBigLines + 1);
    QVERIFY(filledInOrder(pane->document(), false));
    QVERIFY(!pane->document()->isUndoAvailable());
    pressLine(3);
    QVERIFY(m_form->player()->isSounding());
    m_form->player()->stop();
}

void TstUnit1::staleLyricsAreNeverShown_data()
{
    QTest::addColumn<bool>("midFill"); // else while the big file is still being read
    QTest::newRow("while loading") << false;
    QTest::newRow("while filling") << true;
}

void TstUnit1::staleLyricsAreNeverShown()
{
    QFETCH(bool, midFill);
    QTemporaryDir dir;
    touch(dir.filePath("a-big.mp3"));
    writeFile(dir.filePath("a-big.lrc"), manyLines(kBigLines));
    touch(dir.filePath("b-small.mp3"));
    writeFile(dir.filePath("b-small.lrc"), "[00:01.00]small\n");
    openFolder(dir.filePath("a-big.lrc"));
    m_form->ListBox1->sortItems();
    m_form->ListBox1->setCurrentRow(-1);

    QSignalSpy shown(m_form.get(), &TForm1::lyricsShown);
    m_form->ListBox1->setCurrentRow(0);
    if (midFill) {
        waitForLines(kBigLines);
        QVERIFY(m_form->RichEdit1->isFilling());
    }
    m_form->ListBox1->setCurrentRow(1);
    QCOMPARE(m_form->Label1->text(), dir.filePath("b-small.mp3"));
    // The big song's lines went with its selection, those filled and those to come.
    QVERIFY(!m_form->RichEdit1->isFilling());
    QCOMPARE(m_form->RichEdit1->toPlainText(), QString());
    QCOMPARE(m_form->session()->lineCount(), 0);
    QVERIFY(shown.wait());
    QCOMPARE(shown.size(), 1);
    // However long the big one's reading or filling would have gone on, nothing of it comes.
    for (int turn = 0; turn < 20; ++turn)
        QCoreApplication::processEvents();
    QTest::qWait(200);
    QCOMPARE(shown.size(), 1);
    QCOMPARE(m_form->RichEdit1->toPlainText(), QString("small\n"));
    QCOMPARE(m_form->session()->lineCount(), 1);
    QCOMPARE(m_form->session()->lineOffsets().at(0), 4000);
    QVERIFY(!m_form->RichEdit1->isFilling());
}

void TstUnit1::blindFollowsAFill_data()
{
    QTest::addColumn<bool>("blindBefore"); // blind when the song is selected
    QTest::addColumn<bool>("blindDuring"); // set part way through the fill
    QTest::newRow("blind set during the fill") << false << true;
    QTest::newRow("blind before, ended during the fill") << true << false;
    QTest::newRow("blind all along") << true << true;
}

void TstUnit1::blindFollowsAFill()
{
    QFETCH(bool, blindBefore);
    QFETCH(bool, blindDuring);
    QTemporaryDir dir;
    touch(dir.filePath("big.mp3"));
    writeFile(dir.filePath("big.lrc"), manyLines(kBigLines));
    openFolder(dir.filePath("big.lrc"));
    m_form->ListBox1->setCurrentRow(-1);
    LyricsPane *pane = m_form->RichEdit1;
    m_form->BlindBox->setChecked(blindBefore);

    QSignalSpy shown(m_form.get(), &TForm1::lyricsShown);
    m_form->ListBox1->setCurrentRow(0);
    waitForLines(kBigLines);
    QVERIFY(pane->isFilling());
    m_form->BlindBox->setChecked(blindDuring);
    QCOMPARE(pane->isBlind(), blindDuring);
    QCoreApplication::processEvents(); // a step more under the new choice
    QVERIFY(pane->isFilling());
    QVERIFY(filledInOrder(pane->document(), blindDuring));
    QVERIFY(shown.wait(60000));

    QCOMPARE(pane->document()->blockCount(), kBigLines + 1);
    QVERIFY(filledInOrder(pane->document(), blindDuring));
    // The words come back whole, or the placeholders stand for every line.
    m_form->BlindBox->setChecked(!blindDuring);
    QCOMPARE(pane->document()->blockCount(), kBigLines + 1);
    QVERIFY(filledInOrder(pane->document(), !blindDuring));
}

void TstUnit1::closingDuringALoadOrFill_data()
{
    QTest::addColumn<bool>("midFill");
    QTest::newRow("while loading") << false;
    QTest::newRow("while filling") << true;
}

void TstUnit1::closingDuringALoadOrFill()
{
    QFETCH(bool, midFill);
    QTemporaryDir dir;
    touch(dir.filePath("big.mp3"));
    writeFile(dir.filePath("big.lrc"), manyLines(kBigLines));
    openFolder(dir.filePath("big.lrc"));
    m_form->ListBox1->setCurrentRow(-1);
    QSignalSpy shown(m_form.get(), &TForm1::lyricsShown);
    m_form->ListBox1->setCurrentRow(0);
    if (midFill) {
        waitForLines(kBigLines);
        QVERIFY(m_form->RichEdit1->isFilling());
    }
    QVERIFY(m_form->close());
    QVERIFY(!m_form->RichEdit1->isFilling());
    QTest::qWait(200);
    QCOMPARE(shown.size(), 0);
    m_form.reset(); // with the load still underway or not: no wait left hanging, nothing leaks
}

void TstUnit1::pressPlaysExactlyItsStretch_data()
{
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to"); // -1: the end of the song
    QTest::addColumn<bool>("readOnly");

    QTest::newRow("first line") << 0 << 2000 << 5000 << false;
    QTest::newRow("line sharing its time with the next") << 1 << 5000 << 8000 << false;
    QTest::newRow("the second line of a shared time") << 2 << 5000 << 8000 << false;
    QTest::newRow("last line, to the end of the song") << 4 << 14000 << -1 << false;
    // (The suite runs as root, which opens anything; the decoder's own suite opens a read-only
    // song without root's override.)
    QTest::newRow("read-only song file") << 3 << 8000 << 14000 << true;
}

void TstUnit1::pressPlaysExactlyItsStretch()
{
    QFETCH(int, line);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, readOnly);
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    const std::vector<std::int16_t> expected = slice(from, to);
    if (readOnly)
        QVERIFY(QFile::setPermissions(dir.filePath("noise.mp3"),
                                      QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    pressLine(line);
    QCOMPARE(m_form->player()->currentLine(), line);
    QVERIFY(m_form->player()->isSounding());
    QCOMPARE(m_form->Label3->text(), QString("Playing..."));
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().first().toString(), QString());
    QVERIFY(!m_form->player()->isBusy());
    QCOMPARE(m_form->Label3->text(), QString());
    const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The whole stretch arrived, sample for sample, and nothing of its neighbours.
    QVERIFY2(soundsLike(heard, expected, &error), qPrintable(error));
}

void TstUnit1::pressWhilePlayingAddsNothing()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    pressLine(0);
    pressLine(0); // a double click
    pressLine(4);
    QCOMPARE(m_form->player()->currentLine(), 0);
    // Selecting a song meanwhile does not stop it either.
    m_form->ListBox1->setCurrentRow(-1);
    selectSong(0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
    QTest::qWait(200);
    QCOMPARE(finished.size(), 1);
    const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
    QVERIFY2(soundsLike(heard, slice(2000, 5000), &error), qPrintable(error));
}

void TstUnit1::pressesThatPlayNothing_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("below the last lyrics line") << "below";
    QTest::newRow("on the words of the line that stopped the loading") << "failed line";
    QTest::newRow("after open emptied the pane") << "after open";
}

void TstUnit1::pressesThatPlayNothing()
{
    QFETCH(QString, situation);
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    int line = 0;
    if (situation == "below") {
        line = 5;
    } else if (situation == "failed line") {
        QFile lyrics(dir.filePath("noise.lrc"));
        QVERIFY(lyrics.open(QIODevice::WriteOnly));
        lyrics.write("no time here\n");
        lyrics.close();
        ModalWatcher box([](QWidget *modal) { modal->close(); });
        m_form->ListBox1->setCurrentRow(-1);
        selectSong(0);
        QTRY_VERIFY(box.seen());
        QCOMPARE(m_form->session()->lineCount(), 0);
        line = 0;
    } else {
        ModalWatcher dialog([](QWidget *modal) { modal->close(); });
        QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
        QVERIFY(dialog.seen());
        QCOMPARE(m_form->session()->lineCount(), 0);
        m_form->RichEdit1->setPlainText("typed by the user");
    }
    pressLine(line);
    QVERIFY(!m_form->player()->isBusy());
    QCOMPARE(m_form->Label3->text().contains("Playing"), false);
}

void TstUnit1::failuresSayWhyAndTheNextPressWorks()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);

    // The song file is gone after selection.
    const QString song = dir.filePath("noise.mp3");
    QVERIFY(QFile::rename(song, song + ".away"));
    pressLine(0);
    QVERIFY(finished.wait(20000));
    QCOMPARE(m_form->Label3->text(),
             QString("Cannot open the song file: No such file or directory."));
    QVERIFY(!m_form->player()->isBusy());

    // No sound server.
    QVERIFY(QFile::rename(song + ".away", song));
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + dir.filePath("no-such-socket")));
    pressLine(0);
    QVERIFY(finished.wait(20000));
    qputenv("PULSE_SERVER", server);
    QCOMPARE(m_form->Label3->text(), QString("No sound server is running."));

    // A line stamped past the end of the song.
    QFile lyrics(dir.filePath("noise.lrc"));
    QVERIFY(lyrics.open(QIODevice::WriteOnly));
    lyrics.write("[00:00.50]one\n[09:00.00]far too late\n");
    lyrics.close();
    m_form->ListBox1->setCurrentRow(-1);
    selectSong(0);
    pressLine(1);
    QVERIFY(finished.wait(20000));
    QCOMPARE(m_form->Label3->text(), QString("This line starts after the end of the song."));

    // Everything back: the next press plays its line whole.
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    pressLine(0);
    QVERIFY(finished.wait(20000));
    QCOMPARE(m_form->Label3->text(), QString());
    const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
    QVERIFY2(soundsLike(heard, slice(2000, -1), &error), qPrintable(error));
}

void TstUnit1::closingTheWindowStopsTheSound()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 30);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    pressLine(4); // 26.5 s, to the end of the song
    QVERIFY(m_form->player()->isSounding());
    QTest::qWait(150);
    m_form->close();
    QVERIFY(!m_form->player()->isBusy());
    const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
    // Some of the line was heard, and far from all of it (however slowly this machine runs).
    QVERIFY(!heard.empty());
    QVERIFY(heard.size() < slice(14000, -1).size() / 3);
}

void TstUnit1::placeCaret(int line)
{
    m_form->RichEdit1->setTextCursor(
        QTextCursor(m_form->RichEdit1->document()->findBlockByNumber(line)));
}

void TstUnit1::setRepeat(int plays, double pauseSeconds)
{
    m_form->PlaysBox->setValue(plays);
    m_form->PauseModeBox->setCurrentIndex(1); // seconds
    m_form->PauseBox->setValue(pauseSeconds);
    QCOMPARE(m_form->player()->settings().playsPerLine, plays);
    QCOMPARE(m_form->player()->settings().pauseSeconds, pauseSeconds);
}

// The lyrics lines the pane highlights, read from its extra selections.
static QList<int> highlighted(const LyricsPane *pane)
{
    QList<int> lines;
    for (const QTextEdit::ExtraSelection &selection : pane->extraSelections()) {
        if (selection.format.background().color() == LyricsPane::highlightColour())
            lines << LyricsPane::lyricsLineOf(selection.cursor.block());
    }
    return lines;
}

void TstUnit1::highlightFollowsTheSound()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    QSignalSpy shown(m_form.get(), &TForm1::highlightShown);
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    // "two" shares its time with "deux": both light up, from the line's first block on.
    pressLine(1);
    QVERIFY(highlighted(m_form->RichEdit1).isEmpty()); // nothing has reached the server yet
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 10000);
    QCOMPARE(highlighted(m_form->RichEdit1), (QList<int>{1, 2}));
    QVERIFY(m_form->player()->isSounding());
    // A background, not a selection: the caret stays where the press put it, unselected.
    QVERIFY(!m_form->RichEdit1->textCursor().hasSelection());
    QCOMPARE(m_form->RichEdit1->textCursor().blockNumber(), 1);
    QVERIFY(finished.wait(20000));
    QVERIFY(highlighted(m_form->RichEdit1).isEmpty());
    QCOMPARE(shown.last().first().value<QList<int>>(), QList<int>());
    const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
    QVERIFY2(soundsLike(heard, slice(5000, 8000), &error), qPrintable(error));

    // Stopped: the highlight goes with the sound.
    pressLine(4);
    QTRY_VERIFY_WITH_TIMEOUT(highlighted(m_form->RichEdit1) == QList<int>{4}, 10000);
    m_form->StopButton->click();
    QVERIFY(highlighted(m_form->RichEdit1).isEmpty());
    QVERIFY(!m_form->player()->isBusy());
}

void TstUnit1::highlightScrollsIntoView()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    QByteArray many;
    for (int i = 0; i < 80; ++i)
        many += QString("[00:%1.%2]line %3\n")
                    .arg(i / 25, 2, 10, QChar('0'))
                    .arg(i % 25 * 4, 2, 10, QChar('0'))
                    .arg(i)
                    .toLatin1();
    QFile lyrics(dir.filePath("noise.lrc"));
    QVERIFY(lyrics.open(QIODevice::WriteOnly));
    lyrics.write(many);
    lyrics.close();
    m_form->ListBox1->setCurrentRow(-1);
    selectSong(0);
    QCOMPARE(m_form->session()->lineCount(), 80);
    LyricsPane *pane = m_form->RichEdit1;
    const auto inView = [pane](int line) {
        const QTextBlock block = pane->document()->findBlockByNumber(line);
        return pane->viewport()->rect().contains(pane->cursorRect(QTextCursor(block)));
    };
    // The caret on line 70, the view scrolled back to the top: Enter plays line 70, and the
    // view goes to it once it sounds.
    // The caret on the last line, the view scrolled back to the top: Enter plays it, and the
    // view goes to it as it sounds.
    placeCaret(79);
    pane->verticalScrollBar()->setValue(0);
    QVERIFY(!inView(79));
    pane->setFocus();
    QList<int> lit;
    bool litInView = false;
    connect(m_form.get(), &TForm1::highlightShown, this, [&](const QList<int> &lines) {
        if (lines.isEmpty() || !lit.isEmpty())
            return;
        lit = highlighted(pane);
        litInView = inView(79);
    });
    QTest::keyClick(pane, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!lit.isEmpty(), 10000);
    QCOMPARE(lit, QList<int>{79});
    QVERIFY(litInView);
    m_form->player()->stop();
}

void TstUnit1::repeatShowsEachPlayAndItsPause()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    m_form->PlaysBox->setValue(2);
    m_form->PauseBox->setValue(1.0); // as long as the line
    // What the window shows, step by step: the status, and the lines lit.
    QStringList seen;
    const auto note = [&] { seen << m_form->Label3->text(); };
    connect(m_form->player(), &LinePlayer::statusChanged, this, note);
    connect(m_form->player(), &LinePlayer::finished, this, note);
    connect(m_form.get(), &TForm1::highlightShown, this, [&](const QList<int> &lines) {
        QCOMPARE(highlighted(m_form->RichEdit1), lines);
        seen << (lines.isEmpty() ? "unlit" : "lit");
    });
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    pressLine(0); // 0.5 - 1.25 s
    QVERIFY(finished.wait(20000));
    QCOMPARE(seen, (QStringList{"Playing... 1/2", "lit", "unlit", LinePlayer::pauseText(750), "lit",
                                "Playing... 2/2", "unlit", ""}));
    // The stretch, silence as long, the same stretch.
    const std::vector<std::int16_t> line = slice(2000, 5000);
    std::vector<std::int16_t> expected = line;
    expected.resize(line.size() * 2);
    expected.insert(expected.end(), line.begin(), line.end());
    const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
    QVERIFY2(soundsLike(heard, expected, &error), qPrintable(error));
}

// The lyrics lines the pane marks as just played, read from its extra selections.
static QList<int> pauseMarked(const LyricsPane *pane)
{
    QList<int> lines;
    for (const QTextEdit::ExtraSelection &selection : pane->extraSelections()) {
        if (selection.format.background().color() == LyricsPane::pauseMarkColour())
            lines << LyricsPane::lyricsLineOf(selection.cursor.block());
    }
    return lines;
}

// In the pause after a play the line just played stays marked, in its own colour, and the
// status counts the pause down; the next play and a stop during the pause take the mark away.
void TstUnit1::thePauseMarksItsLineAndCountsDown()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    m_form->PlaysBox->setValue(2);
    m_form->PauseModeBox->setCurrentIndex(1); // seconds
    m_form->PauseBox->setValue(1.5);
    LyricsPane *pane = m_form->RichEdit1;
    QStringList statuses;    // Label3 during the pause, each change
    QList<QList<int>> marks; // the pane's pause mark at each change
    bool litDuringThePause = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (m_form->player()->phase() != Phase::Pausing)
            return;
        if (statuses.isEmpty() || statuses.last() != m_form->Label3->text())
            statuses << m_form->Label3->text();
        if (marks.isEmpty() || marks.last() != pauseMarked(pane))
            marks << pauseMarked(pane);
        litDuringThePause = litDuringThePause || !highlighted(pane).isEmpty();
    });
    watch.start(5);
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    QSignalSpy started(m_form->session(), &PracticeSession::lineStarted);
    pressLine(1); // "two" and "deux", 1.25 - 2.0 s
    QVERIFY(finished.wait(20000));
    watch.stop();
    QCOMPARE(marks, (QList<QList<int>>{{1, 2}}));
    QVERIFY(!litDuringThePause);
    QCOMPARE(pauseMarked(pane), QList<int>());
    // "Pause 1.5 s", then what is left of it ("Pause 1.4 s"), a tenth at a time, to 0.1 s.
    QVERIFY2(statuses.size() >= 8, qPrintable(statuses.join(" | ")));
    QCOMPARE(statuses.first(), QString("Pause 1.5 s"));
    double lastLeft = 1.5;
    for (qsizetype i = 1; i < statuses.size(); ++i) {
        const QRegularExpressionMatch match =
            QRegularExpression("^Pause (\\d\\.\\d) s$").match(statuses[i]);
        QVERIFY2(match.hasMatch(), qPrintable(statuses[i]));
        const double left = match.captured(1).toDouble();
        QVERIFY2(left < lastLeft && left >= 0.1, qPrintable(statuses.join(" | ")));
        lastLeft = left;
    }
    QVERIFY2(lastLeft <= 0.3, qPrintable(statuses.join(" | ")));
    QCOMPARE(m_form->Label3->text(), QString());

    // Escape in the pause: the mark goes, the countdown says nothing more.
    QSignalSpy pauses(m_form->session(), &PracticeSession::pauseStarted);
    pressLine(3);
    QVERIFY(pauses.wait(20000));
    QCOMPARE(pauses.last().at(1).value<QList<int>>(), QList<int>{3});
    QTRY_COMPARE(pauseMarked(pane), QList<int>{3});
    QTRY_VERIFY(m_form->Label3->text().startsWith("Pause 1.") &&
                m_form->Label3->text() != "Pause 1.5 s"); // counting down
    QTest::keyClick(pane, Qt::Key_Escape);
    QVERIFY(!m_form->player()->isBusy());
    QCOMPARE(pauseMarked(pane), QList<int>());
    QCOMPARE(m_form->Label3->text(), QString());
    QTest::qWait(300);
    QCOMPARE(m_form->Label3->text(), QString());
}

// Play on moves the caret with the line that plays: once it has ended, Space plays the last
// line heard, not the one first pressed.
void TstUnit1::afterPlayOnSpaceReplaysTheLineThatPlayed()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    m_form->PlayOnBox->setChecked(true);
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    pressLine(3); // "three", then "last" to the end
    QVERIFY(finished.wait(20000));
    QCOMPARE(m_form->player()->currentLine(), 4);
    QCOMPARE(m_form->RichEdit1->textCursor().blockNumber(), 4);
    m_form->PlayOnBox->setChecked(false);
    QTest::keyClick(m_form->RichEdit1, Qt::Key_Space);
    QVERIFY(m_form->player()->isSounding());
    QCOMPARE(m_form->player()->currentLine(), 4);
    QTest::keyClick(m_form->RichEdit1, Qt::Key_Escape);
}

// The highlight goes with the lines it was on: a pane cleared and filled again shows none.
void TstUnit1::clearingThePaneClearsItsHighlight()
{
    LyricsPane *pane = m_form->RichEdit1;
    Lyrics lyrics;
    for (int i = 0; i < 3; ++i)
        lyrics.lines.append({QString("line %1").arg(i), i * 4000, {}});
    QSignalSpy filled(pane, &LyricsPane::filled);
    pane->showLyrics(lyrics);
    QTRY_COMPARE(filled.size(), 1);
    pane->setHighlightedLines({1});
    pane->setPauseMarkedLines({2});
    QCOMPARE(highlighted(pane), QList<int>{1});
    pane->clear();
    QCOMPARE(pane->highlightedLines(), QList<int>());
    QCOMPARE(pane->pauseMarkedLines(), QList<int>());
    pane->showLyrics(lyrics);
    QTRY_COMPARE(filled.size(), 2);
    QCOMPARE(pane->extraSelections().size(), 0);
}

// Another song selected while a repeat sounds: the line is heard to its end, and then nothing
// more of the old song.
void TstUnit1::selectionEndsTheSequenceAfterTheLine()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    touch(dir.filePath("other.mp3"));
    QFile f(dir.filePath("other.lrc"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[00:01.00]words of other");
    f.close();
    openFolder(dir.filePath("noise.lrc"));
    m_form->ListBox1->sortItems();
    selectSong(0);
    m_form->PlaysBox->setValue(3);
    m_form->PauseBox->setValue(1.0);
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    pressLine(3); // 2.0 - 3.5 s
    QTRY_VERIFY_WITH_TIMEOUT(highlighted(m_form->RichEdit1) == QList<int>{3}, 10000);
    m_form->ListBox1->setCurrentRow(1);
    QVERIFY(finished.wait(20000));
    // (Ended by the selection, or, on a machine too slow to select within the line, by the
    // selection ending the pause after it.)
    QVERIFY(QStringList({QString(), LinePlayer::pauseEndedText()})
                .contains(finished.last().first().toString()));
    QVERIFY(!m_form->player()->isBusy());
    const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
    QVERIFY2(soundsLike(heard, slice(8000, 14000), &error), qPrintable(error));
    QCOMPARE(finished.size(), 1);
}

void TstUnit1::keys_data()
{
    // keys: what the user types, in order ("wait": until the line has ended; "list": the song
    // list has the focus from then on). Noise lines: 0 one, 1 two, 2 deux (two's time), 3 three,
    // 4 last.
    QTest::addColumn<int>("caret");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("sounding"); // afterwards
    QTest::addColumn<int>("line");      // the player's current line afterwards (-1: none yet)
    QTest::addColumn<int>("caretAfter");

    QTest::newRow("Space plays the caret's line") << 3 << QStringList{"Space"} << true << 3 << 3;
    QTest::newRow("Space while it sounds stops it")
        << 3 << QStringList{"Space", "Space"} << false << 3 << 3;
    QTest::newRow("Enter plays the caret's line") << 0 << QStringList{"Enter"} << true << 0 << 0;
    QTest::newRow("Enter while it sounds plays it again")
        << 0 << QStringList{"Enter", "Enter"} << true << 0 << 0;
    QTest::newRow("Escape stops") << 0 << QStringList{"Enter", "Escape"} << false << 0 << 0;
    QTest::newRow("Escape with nothing playing does nothing")
        << 0 << QStringList{"Escape"} << false << -1 << 0;
    QTest::newRow("Down plays the next line of a later time")
        << 1 << QStringList{"Down"} << true << 3 << 3;
    QTest::newRow("Down while a line sounds moves on at once")
        << 0 << QStringList{"Enter", "Down"} << true << 1 << 1;
    QTest::newRow("Up plays the previous line of an earlier time")
        << 3 << QStringList{"Up"} << true << 2 << 2;
    QTest::newRow("Down on the last line plays nothing")
        << 4 << QStringList{"Down"} << false << -1 << 4;
    QTest::newRow("Up on the first line plays nothing")
        << 0 << QStringList{"Up"} << false << -1 << 0;
    QTest::newRow("Down below the lyrics plays nothing")
        << 5 << QStringList{"Down"} << false << -1 << 5;
    QTest::newRow("Enter below the lyrics plays nothing")
        << 5 << QStringList{"Enter"} << false << -1 << 5;
    QTest::newRow("Space in the song list plays the pane's caret line")
        << 4 << QStringList{"list", "Space"} << true << 4 << 4;
    QTest::newRow("Escape in the song list stops")
        << 4 << QStringList{"list", "Enter", "Escape"} << false << 4 << 4;
    QTest::newRow("Down in the song list is the list's own")
        << 1 << QStringList{"list", "Down"} << false << -1 << 1;
    QTest::newRow("Shift+Space types in the pane")
        << 0 << QStringList{"Shift+Space"} << false << -1 << 0;
}

void TstUnit1::keys()
{
    QFETCH(int, caret);
    QFETCH(QStringList, keys);
    QFETCH(bool, sounding);
    QFETCH(int, line);
    QFETCH(int, caretAfter);
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    placeCaret(caret);
    QWidget *target = m_form->RichEdit1;
    target->setFocus();
    for (const QString &key : keys) {
        if (key == "list") {
            target = m_form->ListBox1;
            target->setFocus();
        } else if (key == "wait") {
            QVERIFY(finished.wait(20000));
        } else {
            const QKeySequence sequence(key);
            QTest::keyClick(target, sequence[0].key(), sequence[0].keyboardModifiers());
        }
    }
    QCOMPARE(m_form->player()->isSounding(), sounding);
    QCOMPARE(m_form->player()->currentLine(), line);
    QCOMPARE(m_form->RichEdit1->textCursor().blockNumber(), caretAfter);
    if (sounding)
        QCOMPARE(m_form->Label3->text(), QString("Playing..."));
    else if (line >= 0)
        QCOMPARE(m_form->Label3->text(), QString()); // stopped: no reason to give
    if (keys.contains("Shift+Space"))
        QCOMPARE(m_form->RichEdit1->document()->findBlockByNumber(0).text(), QString(" one"));
    QCOMPARE(m_form->ListBox1->currentRow(), 0);
    m_form->player()->stop();
}

void TstUnit1::spaceReplaysTheSameLineEveryTime()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    const std::vector<std::int16_t> line = slice(8000, 14000);
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    placeCaret(3);
    m_form->RichEdit1->setFocus();
    for (int press = 0; press < 4; ++press) {
        SoundCapture capture;
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        QTest::keyClick(m_form->RichEdit1, Qt::Key_Space);
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.last().first().toString(), QString());
        const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
        QVERIFY2(soundsLike(heard, line, &error),
                 qPrintable(QStringLiteral("press %1: %2").arg(press).arg(error)));
        QCOMPARE(m_form->RichEdit1->textCursor().blockNumber(), 3);
    }
    // A held Space neither stops nor types: its repeats are dropped.
    QTest::keyClick(m_form->RichEdit1, Qt::Key_Space);
    QVERIFY(m_form->player()->isSounding());
    QTest::sendKeyEvent(QTest::Press, m_form->RichEdit1, Qt::Key_Space, ' ', Qt::NoModifier);
    QKeyEvent held(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", true);
    QApplication::sendEvent(m_form->RichEdit1, &held);
    QVERIFY(!m_form->player()->isSounding()); // the first press of this hold stopped it
    QApplication::sendEvent(m_form->RichEdit1, &held);
    QVERIFY(!m_form->player()->isBusy());
    // Nothing was typed on the way.
    QCOMPARE(m_form->RichEdit1->document()->findBlockByNumber(3).text(), QString("three"));
}

void TstUnit1::blindListening()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    LyricsPane *pane = m_form->RichEdit1;
    const QString text = pane->toPlainText();
    m_form->BlindBox->click();
    QVERIFY(pane->isBlind());
    const QString dots = LyricsPane::blindPlaceholder();
    QCOMPARE(pane->toPlainText(), QStringList(5, dots).join('\n') + "\n");
    QVERIFY(!pane->toPlainText().contains("three"));

    // Pressed, keyed and highlighted as the words were.
    SoundCapture capture;
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    pressLine(1);
    QTRY_COMPARE_WITH_TIMEOUT(highlighted(pane), (QList<int>{1, 2}), 10000);
    QVERIFY(finished.wait(20000));
    const std::vector<std::int16_t> heard = trimSilence(capture.stop(&error));
    QVERIFY2(soundsLike(heard, slice(5000, 8000), &error), qPrintable(error));
    pane->setFocus();
    QTest::keyClick(pane, Qt::Key_Down);
    QCOMPARE(m_form->player()->currentLine(), 3);
    QCOMPARE(pane->textCursor().blockNumber(), 3);
    // Placeholders are not for typing.
    QTest::keyClick(pane, Qt::Key_X);
    QCOMPARE(pane->document()->findBlockByNumber(3).text(), dots);

    // The words come back at once, with the caret and the highlight where they were.
    m_form->BlindBox->click();
    QVERIFY(!pane->isBlind());
    QCOMPARE(pane->toPlainText(), text);
    QCOMPARE(pane->textCursor().blockNumber(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(highlighted(pane), QList<int>{3}, 10000);
    QVERIFY(!pane->isReadOnly());
    m_form->player()->stop();

    // A song selected while blind is blind too; one typed line stays untagged.
    m_form->RichEdit1->moveCursor(QTextCursor::End);
    m_form->RichEdit1->insertPlainText("typed");
    m_form->BlindBox->click();
    QCOMPARE(pane->document()->lastBlock().text(), QString());
    m_form->ListBox1->setCurrentRow(-1);
    selectSong(0);
    QCOMPARE(pane->toPlainText(), QStringList(5, dots).join('\n') + "\n");
    m_form->BlindBox->click();
    QCOMPARE(pane->toPlainText(), text);
}

void TstUnit1::practiceSettingsAreKept()
{
    // First run: the defaults, which play one press once.
    QCOMPARE(m_form->player()->settings(), PracticeSettings());
    QCOMPARE(m_form->PlaysBox->value(), 1);
    QCOMPARE(m_form->PauseBox->value(), 0.0);
    QVERIFY(!m_form->PlayOnBox->isChecked());
    QVERIFY(!m_form->BlindBox->isChecked());

    m_form->PlaysBox->setValue(3);
    m_form->PauseBox->setValue(1.5); // x the line's length
    m_form->PauseModeBox->setCurrentIndex(1);
    m_form->PauseBox->setValue(4.5); // seconds
    m_form->PlayOnBox->click();
    m_form->BlindBox->click();
    const PracticeChoices chosen = m_form->practiceChoices();
    QCOMPARE(chosen.settings.playsPerLine, 3);
    QCOMPARE(chosen.settings.pauseFactor, 1.5);
    QCOMPARE(chosen.settings.pauseSeconds, 4.5);
    QCOMPARE(chosen.settings.pauseMode, PracticeSettings::PauseMode::Seconds);
    QVERIFY(chosen.settings.playOn);
    QVERIFY(chosen.blind);

    // The next run starts with them, and nothing else of the last run.
    m_form.reset();
    TForm1 next;
    QCOMPARE(next.practiceChoices(), chosen);
    QCOMPARE(next.player()->settings(), chosen.settings);
    QCOMPARE(next.PlaysBox->value(), 3);
    QCOMPARE(next.PauseModeBox->currentIndex(), 1);
    QCOMPARE(next.PauseBox->value(), 4.5);
    QVERIFY(next.PlayOnBox->isChecked());
    QVERIFY(next.RichEdit1->isBlind());
    QCOMPARE(next.ListBox1->count(), 0);
    next.PauseModeBox->setCurrentIndex(0);
    QCOMPARE(next.PauseBox->value(), 1.5);

    // A settings file with values out of range starts within range.
    {
        const auto store = openUserSettings();
        store->setValue("practice/playsPerLine", 99);
        store->setValue("practice/pauseFactor", "lots");
        store->setValue("practice/pauseSeconds", -4);
    }
    TForm1 damaged;
    QCOMPARE(damaged.player()->settings().playsPerLine, 10);
    QCOMPARE(damaged.player()->settings().pauseFactor, 0.0);
    QCOMPARE(damaged.player()->settings().pauseSeconds, 0.0);
    QCOMPARE(damaged.PlaysBox->value(), 10);
}

void TstUnit1::statusToolTipFollowsTheStatus()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    const QString song = dir.filePath("noise.mp3");
    QVERIFY(QFile::rename(song, song + ".away"));
    pressLine(0);
    QVERIFY(finished.wait(20000));
    const QString failure("Cannot open the song file: No such file or directory.");
    QCOMPARE(m_form->Label3->text(), failure);
    QCOMPARE(m_form->Label3->toolTip(), failure);

    QVERIFY(QFile::rename(song + ".away", song));
    pressLine(4);
    QCOMPARE(m_form->Label3->text(), QString("Playing..."));
    // What hovering shows.
    QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), m_form->Label3->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(m_form->Label3, &hover);
    QCOMPARE(m_form->Label3->toolTip(), QString("Playing..."));
    m_form->player()->stop();
    QCOMPARE(m_form->Label3->toolTip(), QString());

    // Whatever else writes the label, hovering shows what it says.
    m_form->Label3->setText("3 songs");
    QApplication::sendEvent(m_form->Label3, &hover);
    QCOMPARE(m_form->Label3->toolTip(), QString("3 songs"));
}

void TstUnit1::lateStatusNeverOverwritesPlaying()
{
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 30);
    // The first line fails; its status is on its way to the window when a key starts the next.
    // Once its output is gone, the worker that used it has posted that status.
    auto failing = std::make_shared<FakeSink>();
    failing->failOpen = "The test output refuses.";
    auto outputs = std::make_shared<std::atomic<int>>(0);
    m_form->setSoundOutputFactory([failing, outputs]() -> std::unique_ptr<SoundOutput> {
        if ((*outputs)++ == 0)
            return std::make_unique<FakeOutput>(failing);
        return createPulseSoundOutput();
    });
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    placeCaret(0);
    m_form->RichEdit1MouseDown(Qt::LeftButton, {}, {});
    // No event is handled meanwhile, so the failure's status waits in the queue.
    while (failing->destroyedCount() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    placeCaret(4);
    QTest::keyClick(m_form->RichEdit1, Qt::Key_Return);
    QCOMPARE(m_form->Label3->text(), QString("Playing..."));
    QTest::qWait(300);
    QCOMPARE(m_form->Label3->text(), QString("Playing..."));
    QCOMPARE(m_form->Label3->toolTip(), QString("Playing..."));
    QVERIFY(finished.isEmpty());
    QVERIFY(m_form->player()->isSounding());
    m_form->player()->stop();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toString(), QString());
}

void TstUnit1::scanEndNeverOverwritesTheLinesStatus_data()
{
    QTest::addColumn<bool>("inPause");
    QTest::newRow("while the line sounds") << false;
    QTest::newRow("during the pause after it") << true;
}

void TstUnit1::scanEndNeverOverwritesTheLinesStatus()
{
    QFETCH(bool, inPause);
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 30);
    QSignalSpy paused(m_form->player(), &LinePlayer::pauseStarted);
    if (inPause) {
        setRepeat(2, 20);
        pressLine(0);
        QVERIFY(paused.wait(20000));
    } else {
        pressLine(4);
    }
    const QString status = m_form->Label3->text();
    QCOMPARE(status, inPause ? QString("Pause 20.0 s") : QString("Playing..."));
    // A walk still running lists more songs and ends meanwhile.
    auto *scan = m_form->findChild<SongScanJob *>();
    QVERIFY(scan);
    SongEntry more;
    more.name = "more";
    emit scan->songsFound({more});
    emit scan->finished(2, QString());
    QCOMPARE(m_form->ListBox1->count(), 2);
    QCOMPARE(m_form->Label3->text(), status);
    QVERIFY(m_form->player()->isBusy());
    m_form->player()->stop();
}

void TstUnit1::actionsDuringAPauseEndTheRepeat_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("lineAfter");       // the line that plays afterwards, -1: none
    QTest::addColumn<QString>("statusAfter"); // null: not checked
    const QString ended("Stopped during the pause.");
    QTest::newRow("a press on another line plays that line") << "press 3" << 3 << "Playing... 1/3";
    QTest::newRow("a press on the same line plays it anew") << "press 0" << 0 << "Playing... 1/3";
    QTest::newRow("a press below the lyrics ends the repeat") << "press 5" << -1 << ended;
    QTest::newRow("a selection ends the repeat") << "select" << -1 << ended;
    QTest::newRow("open ends the repeat") << "open" << -1 << QString();
}

void TstUnit1::actionsDuringAPauseEndTheRepeat()
{
    QFETCH(QString, action);
    QFETCH(int, lineAfter);
    QFETCH(QString, statusAfter);
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 4);
    setRepeat(3, 20);
    QSignalSpy paused(m_form->player(), &LinePlayer::pauseStarted);
    QSignalSpy started(m_form->player(), &LinePlayer::lineStarted);
    pressLine(0);
    QVERIFY(paused.wait(20000));
    QVERIFY(!m_form->player()->isSounding());
    QVERIFY(m_form->player()->isBusy());
    started.clear();

    if (action.startsWith("press")) {
        pressLine(action.section(' ', 1).toInt());
    } else if (action == "select") {
        m_form->ListBox1->setCurrentRow(-1);
        selectSong(0);
    } else {
        ModalWatcher dialog([](QWidget *modal) { modal->close(); });
        QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
        QVERIFY(dialog.seen());
    }
    if (!statusAfter.isNull())
        QCOMPARE(m_form->Label3->text(), statusAfter);
    if (lineAfter < 0) {
        QVERIFY(!m_form->player()->isBusy());
        QTest::qWait(200);
        QVERIFY(started.isEmpty());
    } else {
        QVERIFY(m_form->player()->isSounding());
        QCOMPARE(m_form->player()->currentLine(), lineAfter);
        QVERIFY(started.wait(10000));
        QCOMPARE(started.first().at(0).toInt(), lineAfter);
        QCOMPARE(started.first().at(1).toInt(), 1); // its first play of three
        m_form->player()->stop();
    }
}

void TstUnit1::playOnStopsWithTheReason_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("status");
    QTest::newRow("the song file vanishes")
        << "vanish"
        << "Cannot open the song file: No such file or directory.";
    QTest::newRow("a line past the song's end") << "past end"
                                                << "This line starts after the end of the song.";
}

void TstUnit1::playOnStopsWithTheReason()
{
    QFETCH(QString, fault);
    QFETCH(QString, status);
    QTemporaryDir dir;
    OPEN_NOISE_SONG(dir, 12);
    QFile lyrics(dir.filePath("noise.lrc"));
    QVERIFY(lyrics.open(QIODevice::WriteOnly));
    // A first line long enough for the file to go while it sounds.
    lyrics.write(fault == "past end" ? "[00:00.50]one\n[09:00.00]far too late\n"
                                     : "[00:00.50]one\n[00:09.00]two\n");
    lyrics.close();
    m_form->ListBox1->setCurrentRow(-1);
    selectSong(0);
    m_form->PlayOnBox->click();
    QSignalSpy started(m_form->player(), &LinePlayer::lineStarted);
    QSignalSpy finished(m_form.get(), &TForm1::playbackFinished);
    pressLine(0);
    QVERIFY(started.wait(10000));
    if (fault == "vanish")
        QVERIFY(QFile::rename(dir.filePath("noise.mp3"), dir.filePath("noise.away")));
    QVERIFY(finished.wait(20000));
    QCOMPARE(m_form->Label3->text(), status);
    QCOMPARE(m_form->Label3->toolTip(), status);
    QVERIFY(!m_form->player()->isBusy());
    QVERIFY(highlighted(m_form->RichEdit1).isEmpty());
}

QTEST_MAIN(TstUnit1)
#include "tst_unit1.moc"
