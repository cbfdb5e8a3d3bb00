// SPDX-License-Identifier: GPL-3.0-or-later
#include "takestore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Closes the handle on early returns. write() releases its handle and calls sf_close() itself
// because it needs the result, which a deleter would lose.
struct SndFileCloser
{
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using SndFilePtr = std::unique_ptr<SNDFILE, SndFileCloser>;

// TakeStore is not a QObject and has no tr() of its own, so this supplies one with a fixed
// translation context.
QString tr(const char *text)
{
    return QCoreApplication::translate("TakeStore", text);
}

QString lineName(int line)
{
    return QStringLiteral("line-%1-").arg(line + 1, 4, 10, QLatin1Char('0'));
}

} // namespace

TakeStore::TakeStore(QString folder) : m_folder(std::move(folder)) {}

QString TakeStore::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/lineplay/takes");
}

// "My Song (live).mp3" becomes "My_Song_live_" plus a dash and 12 hex digits of the path's hash.
// The readable part is cut to 40 characters and may shrink to a lone "_", so the hash is what
// tells songs apart. A song that is moved or renamed gets a new folder.
QString TakeStore::songFolder(const QByteArray &songPath) const
{
    QString name = QFileInfo(QFile::decodeName(songPath)).completeBaseName();
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]+")), QStringLiteral("_"));
    name = name.left(40);
    const QByteArray hash = QCryptographicHash::hash(songPath, QCryptographicHash::Sha1).toHex();
    return m_folder + QLatin1Char('/') + name + QLatin1Char('-') +
           QString::fromLatin1(hash.left(12));
}

bool TakeStore::write(const QString &path, const PcmClip &take, QString *error) const
{
    // The format is checked before the file is created, so an unsupported rate or channel count
    // leaves nothing on disk.
    SF_INFO info{};
    info.samplerate = take.sampleRate;
    info.channels = take.channels;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    if (!sf_format_check(&info)) {
        *error =
            tr("FLAC cannot hold %1 channels at %2 Hz").arg(take.channels).arg(take.sampleRate);
        return false;
    }
    const QByteArray name = QFile::encodeName(path);
    // Opened here, so that a file that cannot be made says the system's reason.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // SF_FALSE leaves the descriptor with this method after sf_close(), which is what allows the
    // fsync() below. It also means that each path from here on has to close fd itself.
    SndFilePtr file(sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE));
    if (!file) {
        *error = QString::fromLocal8Bit(sf_strerror(nullptr));
        ::close(fd);
        return false;
    }
    const sf_count_t frames = sf_count_t(take.frameCount());
    errno = 0;
    // The count is in frames, not samples. errno is cleared first and saved right after, so that a
    // reason such as a full disk is not replaced by what the close does later.
    bool whole = sf_writef_short(file.get(), take.samples.data(), frames) == frames &&
                 sf_error(file.get()) == SF_ERR_NO_ERROR;
    int why = errno;
    // libsndfile writes its last block and the header at close; only a file that then reaches
    // the disk whole counts.
    errno = 0;
    // sf_close() stands on the left of && so that it runs even when the write has already failed;
    // with the operands swapped the handle would leak, as release() would not be reached.
    whole = sf_close(file.release()) == 0 && whole;
    why = why != 0 ? why : errno;
    // fsync() comes after the close, when libsndfile has handed over its last bytes, and before
    // keep() renames the file to its final name.
    if (whole && ::fsync(fd) != 0) {
        whole = false;
        why = errno;
    }
    ::close(fd);
    if (!whole) {
        *error = QString::fromLocal8Bit(std::strerror(why != 0 ? why : EIO));
        return false;
    }
    return true;
}

QString TakeStore::keep(const QByteArray &songPath, int line, const PcmClip &take, QString *notice)
{
    // Held for the whole call, so stamping, writing and pruning of two takes cannot interleave.
    // The mutex is not recursive: nothing called from here may lock it again, as takesOf() and
    // forget() do.
    const std::lock_guard lock(m_mutex);
    notice->clear();
    const QString folder = songFolder(songPath);
    QString why;
    QString kept;
    if (!QDir().mkpath(folder)) {
        why = tr("the folder cannot be made");
    } else {
        // Grows by at least 1 even when the clock stands still or is set back: after 5000, a clock
        // reading 4990 gives 5001. Two takes of one store therefore get different names, and the
        // newer one sorts last.
        m_lastStampMs =
            std::max<std::int64_t>(m_lastStampMs + 1, QDateTime::currentMSecsSinceEpoch());
        // Padding the stamp to 13 digits makes the order by name the order by time, which the
        // pruning below and takesOf() rely on.
        const QString base =
            lineName(line) + QString::number(m_lastStampMs).rightJustified(13, QLatin1Char('0'));
        const QString final = folder + QLatin1Char('/') + base + QStringLiteral(".flac");
        // In the same folder as the final file, so that rename() stays within one file system and
        // puts the take in place in one step. The ".part" ending keeps it out of the "*.flac"
        // listings.
        const QString temporary = folder + QStringLiteral("/.") + base + QStringLiteral(".part");
        if (!write(temporary, take, &why)) {
            QFile::remove(temporary);
        } else if (::rename(QFile::encodeName(temporary).constData(),
                            QFile::encodeName(final).constData()) != 0) {
            why = QString::fromLocal8Bit(std::strerror(errno));
            QFile::remove(temporary);
        } else {
            kept = final;
        }
    }
    if (kept.isEmpty()) {
        if (!m_failureSaid)
            *notice = tr("The takes cannot be kept in %1: %2.").arg(m_folder, why);
        m_failureSaid = true;
        return {};
    }
    m_failureSaid = false;
    const QStringList all = QDir(folder).entryList({lineName(line) + QStringLiteral("*.flac")},
                                                   QDir::Files, QDir::Name);
    // The names are sorted oldest first. With 5 takes and keptPerLine 3, i takes 0 and 1 and the
    // two oldest go; with 3 or fewer nothing is deleted. A file that cannot be removed does not
    // fail the call and is listed again at the next keep().
    for (qsizetype i = 0; i + keptPerLine < all.size(); ++i)
        QFile::remove(folder + QLatin1Char('/') + all.at(i));
    return kept;
}

QStringList TakeStore::takesOf(const QByteArray &songPath, int line) const
{
    // Waits for a keep() under way, so the list is not read between the arrival of a new take and
    // the pruning of old ones. A song without a folder gives an empty list.
    const std::lock_guard lock(m_mutex);
    const QString folder = songFolder(songPath);
    QStringList paths;
    for (const QString &name : QDir(folder).entryList({lineName(line) + QStringLiteral("*.flac")},
                                                      QDir::Files, QDir::Name))
        paths.append(folder + QLatin1Char('/') + name);
    return paths;
}

bool TakeStore::read(const QString &path, PcmClip *take, QString *error)
{
    SF_INFO info{};
    const SndFilePtr file(sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    if (!file || info.channels < 1 || info.samplerate < 1) {
        *error = tr("The take %1 cannot be read.").arg(path);
        return false;
    }
    take->channels = info.channels;
    take->sampleRate = info.samplerate;
    take->samples.assign(std::size_t(info.frames) * std::size_t(info.channels), 0);
    // Counts frames, while the buffer above is sized in samples (frames times channels). A file
    // that yields fewer frames than its header states is refused, although *take has been
    // overwritten by then.
    const sf_count_t got = sf_readf_short(file.get(), take->samples.data(), info.frames);
    if (got != info.frames) {
        *error = tr("The take %1 cannot be read.").arg(path);
        return false;
    }
    return true;
}

bool TakeStore::forget(QString *error)
{
    // Keeps the folder from being deleted under a keep() that is writing into it. A folder that
    // does not exist counts as success, and the next keep() creates it again.
    const std::lock_guard lock(m_mutex);
    QDir dir(m_folder);
    if (!dir.exists() || dir.removeRecursively())
        return true;
    *error = tr("Some takes in %1 cannot be deleted.").arg(m_folder);
    return false;
}
