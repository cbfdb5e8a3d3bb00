// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>

class QCommandLineParser;
class QCoreApplication;
class TForm1;

// What the program does before its window is up: the language, the command line, and the
// folder it is given there. Thread: the UI thread (main), before or right after the window
// is made.

// Version and name as --version prints them.
inline constexpr const char *kApplicationName = "lineplay";

// Loads the translation for locale's language (and Qt's own, where it is installed) into
// application. Returns whether lineplay's own translation was found; English needs none.
bool installTranslations(QCoreApplication &application, const QLocale &locale = QLocale::system());
// Takes out what installTranslations put in: the texts are English again.
void removeTranslations(QCoreApplication &application);

// The About box's text (Qt rich text, translated): the name and version, what the program does,
// its licence and the libraries it links.
QString aboutText();

// Sets up parser with the program's description, --help, --version and the optional
// [PATH] argument (a folder, or a lyrics file in one).
void describeCommandLine(QCommandLineParser &parser);

// Whether name (a file name or path) ends in the extension of an audio file lineplay takes on
// the command line: .mp3 .m4a .mp4 .m4b .aac .ogg .oga .opus .flac .wav, A-Z folded.
bool isAudioFileName(const QByteArray &name);
// Whether name ends in ".lrc", A-Z folded.
bool isLyricsFileName(const QByteArray &name);

// A path given on the command line, resolved to the song folder "open" would walk.
struct StartPath
{
    // The song to select once the walk lists it: the one whose lyrics file, or whose audio
    // file, is path.
    enum class Select { Nothing, ByLyricsFile, ByAudioFile };

    QByteArray folder;       // file system bytes, absolute, ending with "/"; empty on a problem
    QByteArray path;         // the path made absolute
    bool lyricsFile = false; // path is a file (its folder is walked), of any kind
    Select select = Select::Nothing; // a lyrics (.lrc) or audio file selects its song
    QString problem; // why the path cannot be opened (English, translated); empty when fine
};

// path is as the shell gave it (file system bytes, relative to the working folder or
// absolute). A folder is taken as it is, a file stands for its folder; either must be
// readable by this process (a folder listable, a file openable).
StartPath resolveStartPath(const QByteArray &path);

// Opens path in form as "open" does, or, when it cannot be opened, says why in form's status
// label and returns that reason (empty when the folder is being walked). Given a lyrics file
// or a song's audio file, that song is selected once the walk lists it (unless the user has
// selected one meanwhile), so its lines are there to press. A song the walk does not list (no
// lyrics of its name beside it or in its folder) is not selected: the folder's songs are shown.
QString openStartPath(TForm1 &form, const QByteArray &path);
