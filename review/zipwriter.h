// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

class QIODevice;

// Writes a zip archive (deflated entries, no zip64: every entry and the whole archive stay
// below 4 GiB) to a device opened for writing. Entries are written as they are added; the
// central directory by finish(). Names are stored as UTF-8.
// Thread: an instance belongs to one thread at a time.
class ZipWriter
{
public:
    explicit ZipWriter(QIODevice *out);

    // Returns false with a sentence in *error when the device refuses the bytes or the archive
    // would outgrow the format; the archive is then unusable.
    bool addFile(const QString &name, const QByteArray &data, QString *error);
    bool finish(QString *error);

private:
    struct Entry
    {
        QByteArray name;
        std::uint32_t crc = 0;
        std::uint32_t compressedBytes = 0;
        std::uint32_t uncompressedBytes = 0;
        std::uint32_t localHeaderOffset = 0;
        std::uint16_t method = 0; // 0 stored, 8 deflated
    };
    bool write(const QByteArray &bytes, QString *error);

    QIODevice *m_out;
    std::uint64_t m_offset = 0; // bytes written so far
    std::vector<Entry> m_entries;
};
