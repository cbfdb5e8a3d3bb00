// SPDX-License-Identifier: GPL-3.0-or-later
// The window's desktop habits driven as a person drives them: real keys and clicks from the X
// server (xdotool under Xvfb). Registered to run under xvfb-run; on any other platform it fails
// rather than pass without having pressed anything.
#include "filedrop.h"
#include "lyricspane.h"
#include "lyricszoom.h"
#include "opendialoganswer.h"
#include "practicestore.h"
#include "startup.h"
#include "unit1.h"
#include "windowplace.h"
#include "windowshortcuts.h"
#include "xdotool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSplitter>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <memory>

extern char **environ;

namespace {

// The message box shown now under objectName, or null.
QMessageBox *shownBox(const char *objectName)
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    return box && box->objectName() == objectName && box->isVisible() ? box : nullptr;
}

// Runs action on the modal box of objectName once it is shown and has the keyboard, from the
// event loop the box runs (a box's exec() does not return to the test until it is closed).
// Shown is not enough: the X server maps the box and gives it the focus a moment later (longer
// under load), and a key or click sent before that goes to the window under it, leaving the
// box open and the test in its exec() for good. Watches while it lives.
class BoxWatcher
{
public:
    BoxWatcher(const char *objectName, std::function<void(QMessageBox *)> action)
        : m_action(std::move(action))
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this, objectName] {
            QMessageBox *box = shownBox(objectName);
            if (!box || !box->isActiveWindow())
                return;
            m_poll.stop();
            m_text = box->text();
            m_seen = true;
            m_action(box);
        });
        m_poll.start(20);
    }
    bool seen() const { return m_seen; }
    QString text() const { return m_text; }

private:
    std::function<void(QMessageBox *)> m_action;
    QTimer m_poll;
    QString m_text;
    bool m_seen = false;
};

// The drag source program (dragsource.cpp), started with posix_spawn as xdotool is; ended
// (SIGKILL) and reaped when this goes, unless it has ended by then.
class DragSourceProgram
{
public:
    ~DragSourceProgram()
    {
        if (m_pid == 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    bool start(const QStringList &args)
    {
        QList<QByteArray> bytes{QByteArray(LINEPLAY_DRAG_SOURCE)};
        for (const QString &arg : args)
            bytes << QFile::encodeName(arg);
        std::vector<char *> argv;
        for (QByteArray &arg : bytes)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        return posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    }
    // Whether it has ended by now (reaped then); exitedCleanly() then says how.
    bool ended()
    {
        if (m_pid != 0 && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_pid = 0;
        return m_pid == 0;
    }
    bool exitedCleanly() const { return WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0; }

private:
    pid_t m_pid = 0;
    int m_status = -1;
};

// The lines the drag source has written to its ready file so far.
QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TstWindowHabitsXdotool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keysAndAboutBoxes();
    void ctrlOOpensAsTheButtonDoes();
    void ctrlQQuits();
    void aDroppedFileOpensAsOnTheCommandLine_data();
    void aDroppedFileOpensAsOnTheCommandLine();
    void aFileDraggedFromAnotherProgramOpens_data();
    void aFileDraggedFromAnotherProgramOpens();
    void zoomKeysSizeTheLyrics();
    void placeAndSizeAreKeptAfterTheFirstStart();
    void atASmallSizeEveryControlCanBeReached_data();
    void atASmallSizeEveryControlCanBeReached();

private:
    // A click into the lyrics pane, so the window has the keys.
    void takeTheKeys();
    // The window as the program makes it: with what it keeps between runs.
    std::unique_ptr<TForm1> makeWindow();

    QTemporaryDir m_settingsDir;
    std::unique_ptr<TForm1> m_form;
};

void TstWindowHabitsXdotool::initTestCase()
{
    REQUIRE_X_TEST();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
}

std::unique_ptr<TForm1> TstWindowHabitsXdotool::makeWindow()
{
    auto form = std::make_unique<TForm1>();
    new WindowShortcuts(form.get(), aboutText());
    new FileDrop(form.get());
    new LyricsZoom(form.get(), form->RichEdit1);
    new WindowPlace(form.get());
    return form;
}

void TstWindowHabitsXdotool::init()
{
    m_form = makeWindow();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QTest::qWait(100); // the practice bar has taken the rows it needs
}

void TstWindowHabitsXdotool::cleanup()
{
    m_form.reset();
}

void TstWindowHabitsXdotool::takeTheKeys()
{
    QVERIFY(click(m_form->RichEdit1->viewport(), QPoint(20, 20)));
    QTRY_VERIFY(m_form->RichEdit1->hasFocus());
}

void TstWindowHabitsXdotool::keysAndAboutBoxes()
{
    takeTheKeys();
    // F1: the keys, the lyrics' and the window's; its About button (a real click) shows the
    // version and the licence, closed with a click.
    bool clicked = false;
    BoxWatcher keys("KeysBox", [&](QMessageBox *box) {
        if (auto *about = box->findChild<QPushButton *>("AboutButton"))
            clicked = click(about, about->rect().center());
    });
    BoxWatcher about("AboutBox", [](QMessageBox *box) {
        QAbstractButton *close = box->button(QMessageBox::Close);
        click(close, close->rect().center());
    });
    QVERIFY(key("F1"));
    QTRY_VERIFY_WITH_TIMEOUT(about.seen() && !QApplication::activeModalWidget(), 10000);
    QVERIFY(clicked);
    QVERIFY(keys.text().contains(TForm1::keysHelp()));
    for (const char *shortcut : {"Ctrl+O", "Ctrl+Q", "F1", "Ctrl+Plus"})
        QVERIFY2(keys.text().contains(shortcut), shortcut);
    QVERIFY2(about.text().contains("lineplay " LINEPLAY_VERSION), qPrintable(about.text()));
    QVERIFY(about.text().contains("GPL-3.0-or-later"));

    // A click on "Keys" in the practice bar shows the same box; Escape closes it.
    BoxWatcher again("KeysBox", [](QMessageBox *) { key("Escape"); });
    QVERIFY(click(m_form->KeysLabel, m_form->KeysLabel->rect().center()));
    QTRY_VERIFY_WITH_TIMEOUT(again.seen() && !QApplication::activeModalWidget(), 10000);
    QVERIFY(again.text().contains(TForm1::keysHelp()));
    QVERIFY(m_form->isVisible());
}

void TstWindowHabitsXdotool::ctrlOOpensAsTheButtonDoes()
{
    QTemporaryDir dir;
    for (const char *name : {"one.mp3", "one.lrc"}) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[00:01.00]a line\n");
    }
    takeTheKeys();
    OpenDialogAnswer answer(dir.filePath("one.lrc"));
    QVERIFY(key("ctrl+o"));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Label3->text(), QString("1 song"), 20000);
    QVERIFY(answer.answered());
    QCOMPARE(m_form->SongFolder, dir.path() + "/");
    QCOMPARE(m_form->ListBox1->count(), 1);
}

void TstWindowHabitsXdotool::ctrlQQuits()
{
    takeTheKeys();
    QVERIFY(key("ctrl+q"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->isVisible(), 5000);
}

void TstWindowHabitsXdotool::aDroppedFileOpensAsOnTheCommandLine_data()
{
    QTest::addColumn<QString>("dropped");  // in the song folder; "" = the folder itself
    QTest::addColumn<QString>("onto");     // "pane", "list" or "window"
    QTest::addColumn<QString>("selected"); // the song selected once listed; "" = none
    QTest::newRow("a lyrics file on the pane") << "b.lrc"
                                               << "pane"
                                               << "b";
    QTest::newRow("an audio file on the list") << "a.mp3"
                                               << "list"
                                               << "a";
    QTest::newRow("the folder on the pane") << ""
                                            << "pane"
                                            << "";
    QTest::newRow("a lyrics file on the window") << "b.lrc"
                                                 << "window"
                                                 << "b";
}

// A drop of a file from a file manager (a QDropEvent with its file:// address, as Qt makes of
// an X drop): the song folder is listed as the command line lists it, and the pane types no
// address.
void TstWindowHabitsXdotool::aDroppedFileOpensAsOnTheCommandLine()
{
    QFETCH(QString, dropped);
    QFETCH(QString, onto);
    QFETCH(QString, selected);
    QTemporaryDir dir;
    for (const char *name : {"a.mp3", "a.lrc", "b.mp3", "b.lrc"}) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[00:01.00]a line\n");
    }
    QWidget *target = onto == "pane"   ? m_form->RichEdit1->viewport()
                      : onto == "list" ? m_form->ListBox1->viewport()
                                       : static_cast<QWidget *>(m_form.get());
    const QString before = m_form->RichEdit1->toPlainText();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(dropped.isEmpty() ? dir.path() : dir.filePath(dropped))});
    const QPoint at =
        onto == "window" ? m_form->Label1->geometry().center() : target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    QVERIFY(drop.isAccepted());
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Label3->text(), QString("2 songs"), 20000);
    QCOMPARE(m_form->SongFolder, dir.path() + "/");
    if (selected.isEmpty()) {
        QVERIFY(!m_form->ListBox1->selectionModel()->hasSelection());
        QCOMPARE(m_form->RichEdit1->toPlainText(), before);
    } else {
        QTRY_VERIFY(m_form->ListBox1->currentItem());
        QCOMPARE(m_form->ListBox1->currentItem()->text(), selected);
        QTRY_COMPARE(m_form->RichEdit1->toPlainText(), QString("a line\n"));
    }
    QVERIFY(!m_form->RichEdit1->toPlainText().contains("file:"));

    // A path that cannot be opened says why, as on the command line; the list stays.
    QMimeData missing;
    missing.setUrls({QUrl::fromLocalFile(dir.filePath("gone/c.lrc"))});
    QDragEnterEvent enterMissing(at, Qt::CopyAction, &missing, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enterMissing);
    QVERIFY(enterMissing.isAccepted());
    QDropEvent dropMissing(QPointF(at), Qt::CopyAction, &missing, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropMissing);
    QVERIFY(dropMissing.isAccepted());
    QCOMPARE(m_form->Label3->text(),
             resolveStartPath(QFile::encodeName(dir.filePath("gone/c.lrc"))).problem);
    QVERIFY(!m_form->Label3->text().isEmpty());
    QCOMPARE(m_form->ListBox1->count(), 2);
}

void TstWindowHabitsXdotool::aFileDraggedFromAnotherProgramOpens_data()
{
    QTest::addColumn<QString>("dropped");  // in the song folder; "" = the folder itself
    QTest::addColumn<QString>("onto");     // "pane" or "list"
    QTest::addColumn<QString>("selected"); // the song selected once listed; "" = none
    QTest::newRow("a lyrics file on the pane") << "b.lrc"
                                               << "pane"
                                               << "b";
    QTest::newRow("the folder on the list") << ""
                                            << "list"
                                            << "";
}

// A real drag from another program, through the X server: a second process starts a drag of
// the file's address (as a file manager does), the pointer is pressed on it, moved onto the
// window and released there by xdotool, and the drop arrives by XDND. The song folder is listed
// as the command line lists it, and the source learns that its drop was taken as a copy.
void TstWindowHabitsXdotool::aFileDraggedFromAnotherProgramOpens()
{
    QFETCH(QString, dropped);
    QFETCH(QString, onto);
    QFETCH(QString, selected);
    QTemporaryDir dir;
    for (const char *name : {"a.mp3", "a.lrc", "b.mp3", "b.lrc"}) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[00:01.00]a line\n");
    }
    QWidget *target = onto == "pane" ? m_form->RichEdit1->viewport() : m_form->ListBox1->viewport();
    const QString before = m_form->RichEdit1->toPlainText();
    // The source's window clear of this one, on the 1280 x 800 screen.
    const QPoint sourceAt(1100, 620);
    QVERIFY2(!m_form->frameGeometry().intersects(QRect(sourceAt, QSize(160, 160))),
             "the window covers where the drag source goes");
    QTemporaryDir readyDir;
    const QString ready = readyDir.filePath("ready");
    DragSourceProgram source;
    QVERIFY(source.start({ready, QString::number(sourceAt.x()), QString::number(sourceAt.y()),
                          dropped.isEmpty() ? dir.path() : dir.filePath(dropped)}));
    QTRY_VERIFY_WITH_TIMEOUT(!linesOf(ready).isEmpty(), 20000);
    const QStringList centre = linesOf(ready).first().split(' ');
    QCOMPARE(centre.size(), 2);
    const QPoint onTarget = target->mapToGlobal(target->rect().center());
    const QPoint pressAt(centre[0].toInt(), centre[1].toInt());
    const auto moveTo = [](QPoint at) {
        return QStringList{"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())};
    };
    // Pressed on the source, moved in steps (a drag starts, then enters the window, then
    // moves in it), released. The test's event loop answers the X server meanwhile.
    const pid_t drag =
        startXdotool(moveTo(pressAt) + QStringList{"mousedown", "1", "sleep", "0.3"} +
                     moveTo((pressAt + onTarget) / 2) + QStringList{"sleep", "0.3"} +
                     moveTo(onTarget - QPoint(10, 0)) + QStringList{"sleep", "0.3"} +
                     moveTo(onTarget) + QStringList{"sleep", "0.5", "mouseup", "1"});
    QVERIFY(drag != 0);
    QTRY_VERIFY_WITH_TIMEOUT(linesOf(ready).size() >= 2, 20000);
    QVERIFY(xdotoolEnded(drag));
    QCOMPARE(linesOf(ready).at(1), QString("drop %1").arg(int(Qt::CopyAction)));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Label3->text(), QString("2 songs"), 20000);
    QCOMPARE(m_form->SongFolder, dir.path() + "/");
    if (selected.isEmpty()) {
        QVERIFY(!m_form->ListBox1->selectionModel()->hasSelection());
        QCOMPARE(m_form->RichEdit1->toPlainText(), before);
    } else {
        QTRY_VERIFY(m_form->ListBox1->currentItem());
        QCOMPARE(m_form->ListBox1->currentItem()->text(), selected);
        QTRY_COMPARE(m_form->RichEdit1->toPlainText(), QString("a line\n"));
    }
    QVERIFY(!m_form->RichEdit1->toPlainText().contains("file:"));
    QTRY_VERIFY_WITH_TIMEOUT(source.ended(), 20000);
    QVERIFY(source.exitedCleanly());
}

// Ctrl+Plus and Ctrl+Minus size the lyrics by steps, Ctrl+0 brings the usual size back; the
// size is there again at the next start.
void TstWindowHabitsXdotool::zoomKeysSizeTheLyrics()
{
    LyricsPane *pane = m_form->RichEdit1;
    QCOMPARE(pane->font().pixelSize(), 19);
    takeTheKeys();
    QVERIFY(key("ctrl+plus"));
    QTRY_COMPARE(pane->font().pixelSize(), 21);
    QVERIFY(key("ctrl+equal")); // the same key without Shift
    QTRY_COMPARE(pane->font().pixelSize(), 23);
    QVERIFY(key("ctrl+minus"));
    QTRY_COMPARE(pane->font().pixelSize(), 21);
    QCOMPARE(pane->toPlainText(), QString()); // no key typed into the pane
    {
        const std::unique_ptr<TForm1> next = makeWindow();
        QCOMPARE(next->RichEdit1->font().pixelSize(), 21);
    }
    QVERIFY(key("ctrl+0"));
    QTRY_COMPARE(pane->font().pixelSize(), 19);
    const std::unique_ptr<TForm1> next = makeWindow();
    QCOMPARE(next->RichEdit1->font().pixelSize(), 19);
}

// The first start keeps the window's own place and size; after that it comes back where and as
// large as it was left (moved and sized through the X server, closed with Ctrl+Q).
void TstWindowHabitsXdotool::placeAndSizeAreKeptAfterTheFirstStart()
{
    m_form.reset();
    openUserSettings()->remove("window/geometry");
    m_form = makeWindow();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QCOMPARE(m_form->geometry(), QRect(288, 103, 674, 441));
    const QString window = QString::number(m_form->winId());
    QVERIFY(xdotool({"windowsize", "--sync", window, "760", "520"}));
    QVERIFY(xdotool({"windowmove", "--sync", window, "40", "30"}));
    QTRY_COMPARE(m_form->geometry(), QRect(40, 30, 760, 520));
    takeTheKeys();
    QVERIFY(key("ctrl+q"));
    QTRY_VERIFY(!m_form->isVisible());
    m_form = makeWindow();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QTRY_COMPARE(m_form->geometry(), QRect(40, 30, 760, 520));
    openUserSettings()->remove("window/geometry");
}

void TstWindowHabitsXdotool::atASmallSizeEveryControlCanBeReached_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("800 x 600") << QSize(800, 600);
    QTest::newRow("the first start's 674 x 441") << QSize(674, 441);
    QTest::newRow("640 x 480") << QSize(640, 480);
    // Where the controls cannot all be squeezed into one row (as at 800 x 600 under a larger
    // style or text scale).
    QTest::newRow("520 x 400") << QSize(520, 400);
}

// In a small window the practice bar wraps: every control is inside the window and answers a
// real click there.
void TstWindowHabitsXdotool::atASmallSizeEveryControlCanBeReached()
{
    QFETCH(QSize, size);
    const QString window = QString::number(m_form->winId());
    QVERIFY(xdotool({"windowsize", "--sync", window, QString::number(size.width()),
                     QString::number(size.height())}));
    QTRY_COMPARE(m_form->size(), size);
    QTest::qWait(100); // laid out
    const QList<QWidget *> controls{m_form->PlaysBox,   m_form->PauseBox,     m_form->PauseModeBox,
                                    m_form->PlayOnBox,  m_form->SpeedBox,     m_form->SnapBox,
                                    m_form->BlindBox,   m_form->RecordBox,    m_form->DictationBox,
                                    m_form->StopButton, m_form->ReviewButton, m_form->KeysLabel};
    const QRect inside = m_form->rect();
    const int lyricsTop = m_form->Splitter1->mapTo(m_form.get(), QPoint(0, 0)).y();
    QList<QRect> placed;
    for (QWidget *control : controls) {
        const QRect at(control->mapTo(m_form.get(), QPoint(0, 0)), control->size());
        const auto where = [&] {
            return qPrintable(QString("%1 at %2,%3 %4x%5")
                                  .arg(control->objectName())
                                  .arg(at.x())
                                  .arg(at.y())
                                  .arg(at.width())
                                  .arg(at.height()));
        };
        // Whole: inside the window and not squeezed below its size (its text cut; the pencil
        // is as narrow as it is made); over no other control, nor over the song list and the
        // lyrics.
        QVERIFY2(control->isVisible() && inside.contains(at) &&
                     control->width() >=
                         std::min(control->sizeHint().width(), control->maximumWidth()),
                 where());
        QVERIFY2(at.bottom() < lyricsTop, where());
        for (const QRect &other : placed)
            QVERIFY2(!other.intersects(at), where());
        placed.append(at);
    }
    const QString shot =
        QDir::temp().filePath(QString("lineplay-%1x%2.png").arg(size.width()).arg(size.height()));
    QVERIFY(m_form->grab().save(shot));
    qInfo("the window: %s", qPrintable(shot));
    // The ones off-screen before: a click on each does what it says.
    QVERIFY(click(m_form->BlindBox, QPoint(8, m_form->BlindBox->height() / 2)));
    QTRY_VERIFY(m_form->BlindBox->isChecked());
    QVERIFY(click(m_form->BlindBox, QPoint(8, m_form->BlindBox->height() / 2)));
    QTRY_VERIFY(!m_form->BlindBox->isChecked());
    BoxWatcher keys("KeysBox", [](QMessageBox *) { key("Escape"); });
    QVERIFY(click(m_form->KeysLabel, m_form->KeysLabel->rect().center()));
    QTRY_VERIFY_WITH_TIMEOUT(keys.seen() && !QApplication::activeModalWidget(), 10000);
    QSignalSpy stop(m_form->StopButton, &QPushButton::clicked);
    QVERIFY(click(m_form->StopButton, m_form->StopButton->rect().center()));
    QTRY_COMPARE(stop.count(), 1);
    QVERIFY(click(m_form->RecordBox, QPoint(8, m_form->RecordBox->height() / 2)));
    QTRY_VERIFY(m_form->RecordBox->isChecked());
    QVERIFY(click(m_form->RecordBox, QPoint(8, m_form->RecordBox->height() / 2)));
    QTRY_VERIFY(!m_form->RecordBox->isChecked());
    QVERIFY(click(m_form->DictationBox, m_form->DictationBox->rect().center()));
    QTRY_VERIFY(m_form->DictationBox->isChecked());
    QVERIFY(click(m_form->DictationBox, m_form->DictationBox->rect().center()));
    QTRY_VERIFY(!m_form->DictationBox->isChecked());
    // Last: the review list it opens takes the window's place in front.
    QSignalSpy review(m_form->ReviewButton, &QPushButton::clicked);
    QVERIFY(click(m_form->ReviewButton, m_form->ReviewButton->rect().center()));
    QTRY_COMPARE(review.count(), 1);
}

QTEST_MAIN(TstWindowHabitsXdotool)
#include "tst_windowhabits_xdotool.moc"
