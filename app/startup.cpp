// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup.h"

#include "unit1.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLibraryInfo>
#include <QListWidget>
#include <QLocale>
#include <QTranslator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Prepares the program's start: translations, the about and command line texts, and the path given
// to open. openStartPath() has resolveStartPath() turn the path into a folder and perhaps one
// file, opens the folder, then waits for the list to show that file's song. System errors come
// back as sentences for the user instead of being thrown. Paths stay as raw bytes for the system
// calls and are decoded just for display, so a name that is not valid text can still be opened.
QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// Returns whether the program's own texts were found; missing Qt texts do not count as a failure.
// Installed translators stay direct children of the application, which is how removeTranslations()
// finds them.
bool installTranslations(QCoreApplication &application, const QLocale &locale)
{
    // Qt's own texts (the file dialog's buttons) where its translations are installed.
    auto *qt = new QTranslator(&application);
    // Tries names built from the locale, such as qtbase_de for German, in the folder where Qt
    // keeps its translations.
    if (qt->load(locale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;
    // Installed after Qt's translator, so it is searched first: Qt asks the most recently
    // installed one before the others.
    auto *own = new QTranslator(&application);
    if (own->load(locale, "lineplay", "_", ":/i18n")) {
        QCoreApplication::installTranslator(own);
        return true;
    }
    delete own;
    return false;
}

// Each text is escaped on its own, so the markup comes from the template alone and a translation
// with "<" or "&" shows as written. The four-argument arg() fills all places in one pass, so a
// "%1" inside a text is not replaced.
QString aboutText()
{
    return QStringLiteral("<h3>%1</h3><p>%2</p><p>%3</p><p>%4</p>")
        .arg(QStringLiteral("lineplay " LINEPLAY_VERSION).toHtmlEscaped(),
             QCoreApplication::translate("Startup", "Plays a song one lyrics line at a time, for "
                                                    "listening, dictation and shadowing.")
                 .toHtmlEscaped(),
             QCoreApplication::translate(
                 "About",
                 "Licence: GPL-3.0-or-later. lineplay is free software: you may share and change "
                 "it under the terms of the GNU General Public License, version 3 or any later "
                 "version, as published by the Free Software Foundation. It comes with no "
                 "warranty.")
                 .toHtmlEscaped(),
             QCoreApplication::translate(
                 "About",
                 "It links Rubber Band and FFTW (GPL-2.0-or-later) and other libraries under "
                 "their own licences: Qt, mpg123, FFmpeg, the PulseAudio client library, "
                 "uchardet, SQLite, libsndfile, OpenCC and LAME.")
                 .toHtmlEscaped());
}

// Describes the options without parsing anything. The texts are translated as they are added, so
// installTranslations() has to run first for them to appear in the user's language.
void describeCommandLine(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QCoreApplication::translate(
        "Startup",
        "Plays a song one lyrics line at a time, for listening, dictation and shadowing."));
    parser.addHelpOption();
    parser.addVersionOption();
    // Named as the usage line shows it, so the two agree.
    parser.addPositionalArgument(
        "PATH",
        QCoreApplication::translate("Startup", "A folder, or a lyrics file (.lrc) in one: lists "
                                               "that folder's songs as \"open\" does."),
        "[PATH]");
}

// Undoes installTranslations(), and would also take any other translator that is a direct child of
// the application. findChildren() returns its own list, so deleting children inside the loop does
// not disturb it.
void removeTranslations(QCoreApplication &application)
{
    for (QTranslator *translator :
         application.findChildren<QTranslator *>(Qt::FindDirectChildrenOnly)) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

namespace {

// Whether the file name in path (after its last "/") ends in extension with more before it.
bool endsWithFolded(const QByteArray &path, const char *extension)
{
    // With no "/" lastIndexOf() gives -1 and the whole path is the name.
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    const QByteArray end(extension);
    // The extension must be passed in lower case, as only the name is folded: "Song.MP3" matches
    // ".mp3". The strict ">" refuses a file called just ".mp3".
    return name.size() > end.size() && name.right(end.size()).toLower() == end;
}

} // namespace

// Goes by the name alone; the file is not opened and need not exist.
bool isAudioFileName(const QByteArray &name)
{
    for (const char *extension :
         {".mp3", ".m4a", ".mp4", ".m4b", ".aac", ".ogg", ".oga", ".opus", ".flac", ".wav"}) {
        if (endsWithFolded(name, extension))
            return true;
    }
    return false;
}

bool isLyricsFileName(const QByteArray &name)
{
    return endsWithFolded(name, ".lrc");
}

// On success folder is absolute and ends in "/". On failure problem holds the sentence to show,
// and callers must test it before using the rest.
StartPath resolveStartPath(const QByteArray &path)
{
    StartPath result;
    const QString shown = QFile::decodeName(path);
    const auto fail = [&](int error) {
        result.problem =
            QCoreApplication::translate("Startup", "Cannot open %1: %2").arg(shown, reason(error));
        return result;
    };
    // Without this, an empty path would become the current folder plus "/" and open that folder.
    if (path.isEmpty())
        return fail(ENOENT);
    QByteArray absolute = path;
    if (!absolute.startsWith('/')) {
        // Given no buffer, getcwd() allocates one of the right size, which has to be freed here.
        // "songs" started in "/home/me" becomes "/home/me/songs".
        char *cwd = ::getcwd(nullptr, 0);
        if (!cwd)
            return fail(errno);
        absolute = QByteArray(cwd) + '/' + path;
        std::free(cwd);
    }
    struct stat info
    {
    };
    if (::stat(absolute.constData(), &info) != 0)
        return fail(errno);
    if (S_ISDIR(info.st_mode)) {
        // stat() succeeds on a folder that may not be read, so opening it is what tells whether
        // its songs can be listed.
        DIR *dir = ::opendir(absolute.constData());
        if (!dir)
            return fail(errno);
        ::closedir(dir);
        result.folder = absolute.endsWith('/') ? absolute : absolute + '/';
        result.path = result.folder;
        return result;
    }
    // Opened just to learn whether it can be read. O_NONBLOCK keeps a named pipe without a writer
    // from holding up the start.
    const int fd = ::open(absolute.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(errno);
    ::close(fd);
    // Keeps the slash: "/music/a.lrc" gives "/music/". The path is absolute by now, so a slash is
    // always found.
    result.folder = absolute.left(absolute.lastIndexOf('/') + 1);
    result.path = absolute;
    result.lyricsFile = true;
    // A file with neither kind of extension leaves select at its initial value.
    if (isLyricsFileName(absolute))
        result.select = StartPath::Select::ByLyricsFile;
    else if (isAudioFileName(absolute))
        result.select = StartPath::Select::ByAudioFile;
    return result;
}

namespace {

// Selects the song whose lyrics file (byLyrics) or audio file is file (same file: device and
// inode) once the walk lists it, unless a song has been selected by then; gives up when the
// list is emptied. A list that gets the focus makes its first row current without selecting
// it, so only a selection counts as the user's choice.
void selectSongOnceListed(TForm1 &form, const QByteArray &file, bool byLyrics)
{
    struct stat wanted
    {
    };
    // Without the file's device and inode there is nothing to compare rows with, so no wait is set
    // up.
    if (::stat(file.constData(), &wanted) != 0)
        return;
    const QByteArray fileName = file.mid(file.lastIndexOf('/') + 1);
    QListWidget *list = form.ListBox1;
    QAbstractItemModel *model = list->model();
    // The handlers must disconnect themselves, but a connection's handle exists only once
    // connect() has returned. Shared holders let both handlers see the handles filled in later.
    auto inserted = std::make_shared<QMetaObject::Connection>();
    auto reset = std::make_shared<QMetaObject::Connection>();
    const auto stop = [inserted, reset] {
        QObject::disconnect(*inserted);
        QObject::disconnect(*reset);
    };
    *inserted = QObject::connect(
        model, &QAbstractItemModel::rowsInserted, list,
        [list, wanted, fileName, byLyrics, stop](const QModelIndex &, int first, int last) {
            // Checked for each batch of rows, so a song the user picks while the walk runs is not
            // replaced.
            if (list->selectionModel()->hasSelection())
                return stop();
            for (int row = first; row <= last; ++row) {
                // Read while the insertion is being announced, so an item must carry its song
                // entry before it is added to the list.
                const SongEntry song = list->item(row)->data(kSongEntryRole).value<SongEntry>();
                const QByteArray &path = byLyrics ? song.lrcPath : song.audioPath;
                // A cheap filter that spares a stat() for most rows. It may let "ab.lrc" through
                // for "b.lrc"; the device and inode below decide.
                if (!path.endsWith(fileName))
                    continue;
                struct stat info
                {
                };
                if (::stat(path.constData(), &info) == 0 && info.st_dev == wanted.st_dev &&
                    info.st_ino == wanted.st_ino) {
                    // Disconnected before selecting, so whatever the selection sets off cannot
                    // bring this handler back.
                    stop();
                    list->setCurrentRow(row);
                    return;
                }
            }
        });
    *reset = QObject::connect(model, &QAbstractItemModel::modelReset, list, stop);
}

} // namespace

// Returns the problem, also shown on the label, or an empty string once the folder is being
// opened. On a problem the window's list is left as it was.
QString openStartPath(TForm1 &form, const QByteArray &path)
{
    const StartPath start = resolveStartPath(path);
    if (!start.problem.isEmpty()) {
        // The label is narrow; the whole sentence is its tool tip.
        form.Label3->setText(start.problem);
        form.Label3->setToolTip(start.problem);
        return start.problem;
    }
    // Opened before the wait is set up: a reset of the list after that would end the wait at once.
    form.openSongFolder(start.folder);
    if (start.select != StartPath::Select::Nothing)
        selectSongOnceListed(form, start.path, start.select == StartPath::Select::ByLyricsFile);
    return {};
}
