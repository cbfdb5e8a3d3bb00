// SPDX-License-Identifier: GPL-3.0-or-later
#include "filedrop.h"
#include "lyricszoom.h"
#include "mediakeys.h"
#include "mprisservice.h"
#include "startup.h"
#include "unit1.h"
#include "windowplace.h"
#include "windowshortcuts.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    QCoreApplication::setApplicationName(kApplicationName);
    QCoreApplication::setApplicationVersion(LINEPLAY_VERSION);

    // --help, --help-all, --version and a wrong command line are answered without a window, so they
    // work where there is no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    {
        QCommandLineParser probe;
        describeCommandLine(probe);
        if (!probe.parse(arguments) || probe.isSet("help") || probe.isSet("help-all") ||
            probe.isSet("version") || probe.positionalArguments().size() > 1) {
            QCoreApplication core(argc, argv);
            installTranslations(core);
            QCommandLineParser parser;
            describeCommandLine(parser);
            parser.process(core); // prints and exits for --help, --version and errors
            std::fprintf(stderr, "%s: %s\n", kApplicationName,
                         qPrintable(QCoreApplication::translate(
                             "Startup", "Give at most one folder or lyrics file.")));
            return 2;
        }
    }

    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName("org.lineplay.lineplay");
    installTranslations(application);
    QCommandLineParser parser;
    describeCommandLine(parser);
    parser.process(application);

    // The media keys: without a session bus (or with another lineplay on it) the program goes
    // on without them, saying so. Made before the window, so it outlives the window's last
    // word to it.
    MprisService mpris;
    if (const QString warning = mpris.start(); !warning.isEmpty())
        std::fprintf(stderr, "%s: %s\n", kApplicationName, qPrintable(warning));
    TForm1 form;
    new WindowShortcuts(&form, aboutText());
    new MediaKeys(&form, &mpris);
    new FileDrop(&form);
    new LyricsZoom(&form, form.RichEdit1);
    new WindowPlace(&form);
    form.show();
    if (!parser.positionalArguments().isEmpty()) {
        // The argument's own bytes: a folder name that is not valid in the locale's encoding
        // is still found.
        const QString given = parser.positionalArguments().constFirst();
        QByteArray path = QFile::encodeName(given);
        for (int i = argc - 1; i > 0; --i) {
            if (QString::fromLocal8Bit(argv[i]) == given) {
                path = argv[i];
                break;
            }
        }
        const QString problem = openStartPath(form, path);
        if (!problem.isEmpty())
            std::fprintf(stderr, "%s: %s\n", kApplicationName, qPrintable(problem));
    }
    return application.exec();
}
