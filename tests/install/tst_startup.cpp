// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up as a user meets it: lineplay given a folder or a lyrics file on the command line
// lists what "open" lists, a path it cannot open says why and the window starts anyway,
// --help and --version answer without a window, and the Chinese translation leaves the
// program's own texts as they are. Runs without root's file access override, so modes mean
// what they say.
#include "opendialoganswer.h"
#include "privileges.h"
#include "startup.h"
#include "unit1.h"

#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>
#include <QXmlStreamReader>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void touch(const QString &path, const QByteArray &bytes = {})
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

QStringList listed(const TForm1 &form)
{
    QStringList names;
    for (int i = 0; i < form.ListBox1->count(); ++i)
        names << form.ListBox1->item(i)->text();
    names.sort();
    return names;
}

bool walkEnded(const TForm1 &form)
{
    const QString status = form.Label3->text();
    return status.endsWith(" songs") || status == "1 song";
}

// A folder of songs: two beside their lyrics, one in a subfolder with its lyrics in the
// folder, one without lyrics.
void makeSongFolder(const QString &root)
{
    const QByteArray lyrics = "[00:00.50]first line\n[00:01.00]second line\n";
    touch(root + "/one.mp3");
    touch(root + "/one.lrc", lyrics);
    touch(root + "/Two.mp3");
    touch(root + "/Two.lrc", lyrics);
    touch(root + "/cd2/three.mp3");
    touch(root + "/three.lrc", lyrics);
    touch(root + "/nolyrics.mp3");
}

} // namespace

class TstStartup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void resolvesThePathGiven_data();
    void resolvesThePathGiven();
    void commandLineListsWhatOpenLists_data();
    void commandLineListsWhatOpenLists();
    void aSongFileSelectsItsSong_data();
    void aSongFileSelectsItsSong();
    void aPathThatCannotBeOpenedSaysWhyInTheWindow_data();
    void aPathThatCannotBeOpenedSaysWhyInTheWindow();
    void openStartsInTheLastChosenFolder();

    void aboutSaysVersionAndLicence();
    void chineseTranslationLoadsForChinese();
    void programTextsAreNeverTranslated_data();
    void programTextsAreNeverTranslated();

private:
    QTemporaryDir m_settings;
    std::unique_ptr<TForm1> m_form;
};

void TstStartup::initTestCase()
{
    // The settings go to a folder of this run, never to the user's own.
    QVERIFY(m_settings.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_settings.path()));
    // Root reads any file; without the override (in this process and in the programs it
    // starts, so out of the bounding set too) an unreadable path is unreadable.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    QVERIFY(dropFileAccessOverride());
}

void TstStartup::init()
{
    QFile::remove(m_settings.filePath("lineplay/lineplay.conf"));
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TstStartup::cleanup()
{
    m_form.reset();
}

void TstStartup::resolvesThePathGiven_data()
{
    QTest::addColumn<QString>("given");   // relative to the fixture folder, or absolute
    QTest::addColumn<QString>("folder");  // expected, relative to the fixture; "" = none
    QTest::addColumn<QString>("problem"); // expected end of the reason; "" = none
    QTest::addColumn<bool>("lyricsFile");
    QTest::addColumn<int>("select"); // StartPath::Select
    const int nothing = int(StartPath::Select::Nothing);
    const int byLyrics = int(StartPath::Select::ByLyricsFile);
    const int byAudio = int(StartPath::Select::ByAudioFile);

    QTest::newRow("folder") << "@/songs"
                            << "songs/"
                            << "" << false << nothing;
    QTest::newRow("folder with slash") << "@/songs/"
                                       << "songs/"
                                       << "" << false << nothing;
    QTest::newRow("relative folder") << "songs"
                                     << "songs/"
                                     << "" << false << nothing;
    QTest::newRow("lyrics file") << "@/songs/one.lrc"
                                 << "songs/"
                                 << "" << true << byLyrics;
    QTest::newRow("relative lyrics file") << "songs/cd2/../one.lrc"
                                          << "songs/cd2/../"
                                          << "" << true << byLyrics;
    QTest::newRow("audio file") << "@/songs/one.mp3"
                                << "songs/"
                                << "" << true << byAudio;
    QTest::newRow("relative audio file in a subfolder") << "songs/cd2/three.mp3"
                                                        << "songs/cd2/"
                                                        << "" << true << byAudio;
    QTest::newRow("audio file, capitals") << "@/songs/LOUD.FLAC"
                                          << "songs/"
                                          << "" << true << byAudio;
    QTest::newRow("lyrics file, capitals") << "@/songs/LOUD.LRC"
                                           << "songs/"
                                           << "" << true << byLyrics;
    QTest::newRow("other file") << "@/songs/notes.txt"
                                << "songs/"
                                << "" << true << nothing;
    QTest::newRow("named only .ogg") << "@/songs/.ogg"
                                     << "songs/"
                                     << "" << true << nothing;
    QTest::newRow("missing") << "@/songs/gone.lrc"
                             << ""
                             << "No such file or directory" << false << nothing;
    QTest::newRow("missing folder") << "@/nowhere/"
                                    << ""
                                    << "No such file or directory" << false << nothing;
    QTest::newRow("through a file") << "@/songs/one.lrc/x"
                                    << ""
                                    << "Not a directory" << false << nothing;
    QTest::newRow("unreadable folder") << "@/locked"
                                       << ""
                                       << "Permission denied" << false << nothing;
    QTest::newRow("unreadable lyrics") << "@/songs/secret.lrc"
                                       << ""
                                       << "Permission denied" << false << nothing;
    QTest::newRow("empty") << ""
                           << ""
                           << "No such file or directory" << false << nothing;
}

void TstStartup::resolvesThePathGiven()
{
    QFETCH(QString, given);
    QFETCH(QString, folder);
    QFETCH(QString, problem);
    QFETCH(bool, lyricsFile);
    QFETCH(int, select);

    QTemporaryDir dir;
    makeSongFolder(dir.filePath("songs"));
    touch(dir.filePath("songs/LOUD.FLAC"));
    touch(dir.filePath("songs/LOUD.LRC"));
    touch(dir.filePath("songs/notes.txt"));
    touch(dir.filePath("songs/.ogg"));
    touch(dir.filePath("songs/secret.lrc"));
    QVERIFY(QFile::setPermissions(dir.filePath("songs/secret.lrc"), {}));
    QVERIFY(QDir().mkpath(dir.filePath("locked")));
    QVERIFY(QFile::setPermissions(dir.filePath("locked"), {}));
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));

    const StartPath start = resolveStartPath(QFile::encodeName(given.replace("@", dir.path())));

    QDir::setCurrent(cwd);
    QFile::setPermissions(dir.filePath("locked"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (problem.isEmpty()) {
        QVERIFY2(start.problem.isEmpty(), qPrintable(start.problem));
        QCOMPARE(start.folder, QFile::encodeName(dir.path() + '/' + folder));
        QCOMPARE(start.lyricsFile, lyricsFile);
        QCOMPARE(int(start.select), select);
    } else {
        QVERIFY(start.folder.isEmpty());
        QVERIFY2(start.problem.endsWith(problem), qPrintable(start.problem));
        QVERIFY2(start.problem.contains(given), qPrintable(start.problem));
    }
}

void TstStartup::commandLineListsWhatOpenLists_data()
{
    QTest::addColumn<QString>("given"); // relative to the song folder
    QTest::newRow("folder") << "";
    QTest::newRow("lyrics file") << "one.lrc";
    QTest::newRow("lyrics file of a song in a subfolder") << "three.lrc";
}

void TstStartup::commandLineListsWhatOpenLists()
{
    QFETCH(QString, given);
    QTemporaryDir dir;
    makeSongFolder(dir.path());

    {
        OpenDialogAnswer answer(dir.filePath("one.lrc"));
        QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
        QVERIFY(answer.answered());
    }
    QTRY_VERIFY_WITH_TIMEOUT(walkEnded(*m_form), 20000);
    const QStringList byOpen = listed(*m_form);
    const QString folderByOpen = m_form->SongFolder;
    const QString statusByOpen = m_form->Label3->text();
    QCOMPARE(byOpen, QStringList({"Two", "one", "three"}));

    m_form = std::make_unique<TForm1>();
    m_form->show();
    m_form->SongFolder.clear();
    QCOMPARE(openStartPath(*m_form, QFile::encodeName(dir.filePath(given))), QString());
    QTRY_VERIFY_WITH_TIMEOUT(walkEnded(*m_form), 20000);
    QCOMPARE(listed(*m_form), byOpen);
    QCOMPARE(m_form->SongFolder, folderByOpen);
    QCOMPARE(m_form->Label3->text(), statusByOpen);
}

void TstStartup::aSongFileSelectsItsSong_data()
{
    QTest::addColumn<QString>("given");    // relative to the song folder
    QTest::addColumn<bool>("focusInWalk"); // the list gets the focus once the walk lists songs
    QTest::addColumn<QString>("selected"); // "" = nothing
    QTest::addColumn<QString>("firstLine");
    QTest::addColumn<QString>("audio"); // relative to the song folder
    for (bool focus : {false, true}) {
        const QByteArray when = focus ? ", focus during the walk" : "";
        QTest::newRow("lyrics of a song in a subfolder" + when) << "three.lrc" << focus << "three"
                                                                << "the third song"
                                                                << "cd2/three.mp3";
        QTest::newRow("lyrics beside the song" + when) << "Two.lrc" << focus << "Two"
                                                       << "first line"
                                                       << "Two.mp3";
        QTest::newRow("audio file" + when) << "one.mp3" << focus << "one"
                                           << "first line"
                                           << "one.mp3";
        QTest::newRow("audio file, capitals" + when) << "Loud.MP3" << focus << "Loud"
                                                     << "loud"
                                                     << "Loud.MP3";
        // The song's lyrics are in the folder above it: the walk of its own folder does not
        // list it.
        QTest::newRow("audio file whose lyrics are not in its folder" + when)
            << "cd2/three.mp3" << focus << ""
            << ""
            << "";
    }
    // Given the folder, nothing is selected. (A list that gets the focus while it holds songs
    // and none is current makes its first one current, as Qt's views do, without selecting it:
    // here the window is active, its focus given, before the walk lists anything.)
    QTest::newRow("folder") << "" << false << ""
                            << ""
                            << "";
}

void TstStartup::aSongFileSelectsItsSong()
{
    QFETCH(QString, given);
    QFETCH(bool, focusInWalk);
    QFETCH(QString, selected);
    QFETCH(QString, firstLine);
    QFETCH(QString, audio);
    QTemporaryDir dir;
    makeSongFolder(dir.path());
    touch(dir.filePath("three.lrc"), "[00:00.50]the third song\n");
    touch(dir.filePath("Loud.MP3"));
    touch(dir.filePath("Loud.lrc"), "[00:00.50]loud\n");
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    QListWidget *list = m_form->ListBox1;
    // As when the window manager activates the window a moment after the walk has begun: the
    // focus arrives while songs are being listed (connected first, so before any other
    // receiver of the rows).
    bool focused = false;
    if (focusInWalk) {
        list->clearFocus();
        QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, list, [&] {
            if (std::exchange(focused, true))
                return;
            QFocusEvent focus(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
            QCoreApplication::sendEvent(list, &focus);
        });
    }

    QCOMPARE(openStartPath(*m_form, QFile::encodeName(dir.filePath(given))), QString());
    QTRY_VERIFY_WITH_TIMEOUT(walkEnded(*m_form), 20000);
    if (selected.isEmpty()) {
        QVERIFY(list->selectedItems().isEmpty());
        if (!focusInWalk)
            QCOMPARE(list->currentRow(), -1);
        return;
    }
    QCOMPARE(focused, focusInWalk);
    QTRY_COMPARE(list->selectedItems().size(), 1);
    QCOMPARE(list->selectedItems().constFirst()->text(), selected);
    QCOMPARE(list->currentItem()->text(), selected);
    // The lyrics are read aside and reach the pane a moment later, ready to press.
    QTRY_COMPARE(m_form->RichEdit1->document()->firstBlock().text(), firstLine);
    QCOMPARE(m_form->Label1->text(), dir.filePath(audio));
}

void TstStartup::aPathThatCannotBeOpenedSaysWhyInTheWindow_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "gone.lrc"
                             << "No such file or directory";
    QTest::newRow("unreadable folder") << "locked"
                                       << "Permission denied";
    QTest::newRow("unreadable lyrics") << "secret.lrc"
                                       << "Permission denied";
}

void TstStartup::aPathThatCannotBeOpenedSaysWhyInTheWindow()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    touch(dir.filePath("secret.lrc"));
    QVERIFY(QFile::setPermissions(dir.filePath("secret.lrc"), {}));
    QVERIFY(QDir().mkpath(dir.filePath("locked")));
    touch(dir.filePath("locked/a.mp3"));
    touch(dir.filePath("locked/a.lrc"));
    QVERIFY(QFile::setPermissions(dir.filePath("locked"), QFile::WriteOwner));

    const QString path = dir.filePath(name);
    const QString problem = openStartPath(*m_form, QFile::encodeName(path));
    QFile::setPermissions(dir.filePath("locked"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(problem, QString("Cannot open %1: %2").arg(path, reason));
    QCOMPARE(m_form->Label3->text(), problem);
    QCOMPARE(m_form->Label3->toolTip(), problem);
    QTest::qWait(100);
    QCOMPARE(m_form->ListBox1->count(), 0);
    // The window works on: "open" lists a folder as ever.
    OpenDialogAnswer answer(dir.filePath("a.lrc"));
    QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Label3->text(), QString("1 song"), 20000);
}

void TstStartup::openStartsInTheLastChosenFolder()
{
    QTemporaryDir first, second;
    touch(first.filePath("a.lrc"));
    QString shownIn;
    // The first dialog of all starts wherever Qt puts it; the folder of the file chosen there
    // is where the next one starts, in this window and in the next run's.
    {
        OpenDialogAnswer answer(first.filePath("a.lrc"));
        QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
        QVERIFY(answer.answered());
    }
    QTRY_VERIFY_WITH_TIMEOUT(walkEnded(*m_form), 20000);
    for (int run = 0; run < 2; ++run) {
        if (run == 1) {
            m_form = std::make_unique<TForm1>();
            m_form->show();
        }
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(QApplication::activeModalWidget());
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            shownIn = dialog->directory().absolutePath();
            dialog->reject();
        });
        QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
        QCOMPARE(shownIn, first.path());
    }
    // A cancelled dialog chose nothing: the folder stays.
    {
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(QApplication::activeModalWidget());
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            dialog->setDirectory(second.path());
            dialog->reject();
        });
        QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
    }
    QCOMPARE(QSettings(QSettings::NativeFormat, QSettings::UserScope, "lineplay", "lineplay")
                 .value("openDialog/folder")
                 .toString(),
             first.path() + '/');
    // A remembered folder that is gone: the dialog opens anyway.
    QVERIFY(first.remove());
    bool shown = false;
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY(QApplication::activeModalWidget());
        shown = true;
        QApplication::activeModalWidget()->close();
    });
    QTest::mouseClick(m_form->SpeedButton2, Qt::LeftButton);
    QVERIFY(shown);
}

void TstStartup::aboutSaysVersionAndLicence()
{
    const QString about = aboutText();
    QVERIFY(Qt::mightBeRichText(about));
    QTextDocument shown;
    shown.setHtml(about);
    const QStringList lines = shown.toPlainText().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.value(0), QString("lineplay " LINEPLAY_VERSION));
    QCOMPARE(lines.value(1), QString("Plays a song one lyrics line at a time, for listening, "
                                     "dictation and shadowing."));
    QVERIFY2(lines.value(2).startsWith("Licence: GPL-3.0-or-later. "), qPrintable(about));
    QVERIFY2(lines.value(3).startsWith("It links Rubber Band and FFTW (GPL-2.0-or-later) and other "),
             qPrintable(about));
    QCOMPARE(lines.size(), 4);
}

void TstStartup::chineseTranslationLoadsForChinese()
{
    QVERIFY(installTranslations(*qApp, QLocale(QLocale::Chinese, QLocale::China)));
    const QString chinese = resolveStartPath("/nowhere/x.lrc").problem;
    QVERIFY2(chinese.startsWith(QString::fromUtf8("无法打开 /nowhere/x.lrc：")),
             qPrintable(chinese));
    // The window's own texts stay as they are.
    TForm1 form;
    QCOMPARE(form.SpeedButton2->text(), QString("open"));
    QCOMPARE(form.Label2->text(), QString::fromUtf8("当前播放："));
    removeTranslations(*qApp);
    QVERIFY(resolveStartPath("/nowhere/x.lrc").problem.startsWith("Cannot open /nowhere/x.lrc: "));
    // No translation for English, nor for a language there is none of.
    QVERIFY(!installTranslations(*qApp, QLocale(QLocale::English, QLocale::UnitedStates)));
    QVERIFY(!installTranslations(*qApp, QLocale(QLocale::Welsh)));
    removeTranslations(*qApp);
}

void TstStartup::programTextsAreNeverTranslated_data()
{
    QTest::addColumn<QString>("text");
    for (const char *text :
         {"open", "当前播放：", "Playing...", "Searching...", "%1 songs found...", "%1 songs",
          "1 song", "Didn’t Create a Thread", "'%1' is not a valid floating point value",
          "Cannot open file \"%1\". %2", "Not a regular file", "The file is larger than 64 MiB",
          "No sound server is running.", "The song file holds no MP3 audio."})
        QTest::newRow(text) << QString::fromUtf8(text);
}

// The texts the program has always shown stay the same in every language: none is a source
// text of a translation.
void TstStartup::programTextsAreNeverTranslated()
{
    QFETCH(QString, text);
    QFile ts(LINEPLAY_SOURCE_DIR "/translations/lineplay_zh_CN.ts");
    QVERIFY(ts.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&ts);
    QStringList sources;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"source")
            sources << xml.readElementText();
    }
    QVERIFY(!xml.hasError());
    QVERIFY(!sources.isEmpty());
    QVERIFY2(!sources.contains(text), qPrintable(text));
}

QTEST_MAIN(TstStartup)
#include "tst_startup.moc"
