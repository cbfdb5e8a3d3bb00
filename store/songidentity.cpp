// SPDX-License-Identifier: GPL-3.0-or-later
#include "songidentity.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtEndian>

namespace {

// Derives a song's key from its audio alone: songAudioKey() narrows the file to the range between
// its tags, then hashes the start of that range together with its length.
constexpr qint64 kHashedBytes = 64 * 1024;

QString readError(const QString &path, const QString &reason)
{
    return QStringLiteral("Cannot read \"%1\": %2.").arg(path, reason);
}

} // namespace

QByteArray songAudioKey(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = readError(path, file.errorString());
        return {};
    }
    const qint64 fileSize = file.size();
    qint64 audioStart = 0;
    qint64 audioEnd = fileSize;
    // ID3v2: "ID3", version (2 bytes), flags, size as 4 synchsafe bytes (7 bits each) not
    // counting the 10-byte header, plus a 10-byte footer when flag 0x10 is set.
    const QByteArray head = file.read(10);
    // A size byte with its high bit set is not synchsafe, so such a header is treated as audio.
    if (head.size() == 10 && head.startsWith("ID3") && !(head[6] & 0x80) && !(head[7] & 0x80) &&
        !(head[8] & 0x80) && !(head[9] & 0x80)) {
        // Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, so the audio starts at 267, or at 277
        // with a footer.
        const qint64 tagSize = (qint64(head[6]) << 21) | (qint64(head[7]) << 14) |
                               (qint64(head[8]) << 7) | qint64(head[9]);
        audioStart = std::min(fileSize, 10 + tagSize + ((head[5] & 0x10) ? 10 : 0));
    }
    // The length test keeps the trailing tag from overlapping the leading one.
    if (audioEnd - audioStart >= 128 && file.seek(audioEnd - 128) && file.read(3) == "TAG")
        audioEnd -= 128;
    if (!file.seek(audioStart)) {
        *error = readError(path, file.errorString());
        return {};
    }
    const qint64 audioSize = audioEnd - audioStart;
    const QByteArray bytes = file.read(std::min(kHashedBytes, audioSize));
    if (bytes.size() != std::min(kHashedBytes, audioSize)) {
        *error = readError(path, file.errorString());
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(bytes);
    char size[8];
    qToLittleEndian<quint64>(quint64(audioSize), size);
    // The length tells apart songs whose hashed bytes are the same.
    hash.addData(QByteArrayView(size, 8));
    return hash.result();
}
