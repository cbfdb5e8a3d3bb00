// SPDX-License-Identifier: GPL-3.0-or-later
#include "chosenfolder.h"

#include "songfolderscan.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>

#include <cerrno>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

namespace {

// Walks an absolute path component by component, keeping in resolved the bytes of the folder
// reached so far, with its final "/". A component without U+FFFD is encoded and checked with
// stat(); one that holds it is compared with the decoded names of the entries in resolved. A
// single match lets the walk go on, while a failure ends it with an empty path and a message.
struct DirCloser
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};

// stat() follows symbolic links, so a link to a folder counts as a folder; an entry that cannot be
// examined does not.
bool isDirectory(const QByteArray &path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders in parent (ending with "/") whose names read as name. Sets *listError to errno
// when parent cannot be listed.
QList<QByteArray> foldersReadingAs(const QByteArray &parent, const QString &name, int *listError)
{
    QList<QByteArray> found;
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(parent.constData()));
    if (!dir) {
        *listError = errno;
        return found;
    }
    while (const dirent *entry = ::readdir(dir.get())) {
        const QByteArray entryName(entry->d_name);
        if (QFile::decodeName(entryName) == name && isDirectory(parent + entryName))
            found.append(entryName);
    }
    return found;
}

} // namespace

QByteArray resolveChosenFolder(const QString &folder, QString *error)
{
    const auto fail = [&](const QString &message) {
        if (error)
            *error = message;
        return QByteArray();
    };
    if (!folder.startsWith(u'/'))
        return fail(folderOpenError(QFile::encodeName(folder), ENOENT));

    QByteArray resolved = "/";
    for (const QString &name : folder.split(u'/', Qt::SkipEmptyParts)) {
        if (name == u".")
            continue;
        if (name == u"..") {
            // Works on the text alone: "/a/b/" loses its final slash, then all after the last one
            // left, giving "/a/". At "/" nothing remains, so the root is put back and ".." stays
            // there.
            resolved.chop(1);
            resolved.truncate(resolved.lastIndexOf('/') + 1);
            if (resolved.isEmpty())
                resolved = "/";
            continue;
        }
        if (!name.contains(QChar::ReplacementCharacter)) {
            // Spelled as it reads: the name is what QFile::encodeName() gives back.
            const QByteArray path = resolved + QFile::encodeName(name);
            struct stat st;
            if (::stat(path.constData(), &st) != 0)
                return fail(folderOpenError(QFile::encodeName(folder), errno));
            if (!S_ISDIR(st.st_mode))
                return fail(folderOpenError(QFile::encodeName(folder), ENOTDIR));
            resolved = path + '/';
            continue;
        }
        int listError = 0;
        const QList<QByteArray> found = foldersReadingAs(resolved, name, &listError);
        if (found.size() == 1) {
            resolved += found.first() + '/';
            continue;
        }
        // listError is still 0 when the folder was listed but no name matched, and ENOENT then
        // gives the reason.
        if (found.isEmpty())
            return fail(folderOpenError(QFile::encodeName(folder), listError ? listError : ENOENT));
        return fail(QCoreApplication::translate(
                        "SongScanJob", "Cannot tell which folder \"%1\" is: %2 folders have names "
                                       "that are not valid UTF-8 and read the same.")
                        .arg(folder)
                        .arg(found.size()));
    }
    // Clears what an earlier call may have left in the caller's string.
    if (error)
        error->clear();
    return resolved;
}
