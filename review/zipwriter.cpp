// SPDX-License-Identifier: GPL-3.0-or-later
#include "zipwriter.h"

#include <QIODevice>

#include <zlib.h>

#include <limits>
#include <memory>

namespace {

// Writes a zip archive front to back without ever seeking the device. Each added file is
// compressed in memory, written as a local header followed by its data, and remembered as an
// Entry; finish() turns the entries into the central directory and the end record. All output goes
// through write(), whose running m_offset supplies the positions those records hold, counted from
// the writer's first byte. So finish() comes once, after the last addFile().
constexpr std::uint64_t kZipLimit = std::numeric_limits<std::uint32_t>::max();
// 1980-01-01 00:00 in MS-DOS date and time: entries carry no meaningful time.
constexpr std::uint16_t kDosTime = 0;
// Years since 1980 start at bit 9, the month at bit 5 and the day at bit 0, giving 33 here. Month
// and day count from 1, so a plain 0 would not be a valid date.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kUtf8Names = 1 << 11;

// Appends the low byte first whatever the host's byte order, as zip wants: 0x0403 becomes 03 04.
void put16(QByteArray *out, std::uint16_t v)
{
    out->append(char(v & 0xff));
    out->append(char(v >> 8));
}

// Low half first, so the signature 0x04034b50 comes out as 50 4b 03 04, which begins with "PK".
void put32(QByteArray *out, std::uint32_t v)
{
    put16(out, std::uint16_t(v & 0xffff));
    put16(out, std::uint16_t(v >> 16));
}

// Raw deflate (no zlib header), as zip's method 8 holds it. False on failure.
bool deflateRaw(const QByteArray &data, QByteArray *out)
{
    z_stream stream{};
    // The negative window size is what asks zlib for raw deflate, without its own header and
    // checksum.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return false;
    std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&stream, &deflateEnd);
    // deflateBound() gives the worst-case size, so a single deflate() call with Z_FINISH can
    // complete; any result but Z_STREAM_END is therefore a failure.
    out->resize(qsizetype(deflateBound(&stream, uLong(data.size()))));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out->data());
    stream.avail_out = uInt(out->size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        return false;
    out->resize(qsizetype(stream.total_out));
    return true;
}

} // namespace

ZipWriter::ZipWriter(QIODevice *out) : m_out(out) {}

bool ZipWriter::write(const QByteArray &bytes, QString *error)
{
    // A write can take part of the bytes (a disk that fills up); the next one says why.
    qsizetype done = 0;
    // Zero bytes taken counts as a failure too, otherwise the loop could spin forever. Empty input
    // succeeds without touching the device.
    while (done < bytes.size()) {
        const qint64 n = m_out->write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0) {
            *error = m_out->errorString();
            return false;
        }
        done += qsizetype(n);
    }
    // Moves only once the whole block is out, so after a failed write it no longer matches the
    // device.
    m_offset += std::uint64_t(bytes.size());
    return true;
}

bool ZipWriter::addFile(const QString &name, const QByteArray &data, QString *error)
{
    Entry entry;
    entry.name = name.toUtf8();
    if (std::uint64_t(data.size()) >= kZipLimit) {
        *error = QStringLiteral("The package would be larger than 4 GiB.");
        return false;
    }
    QByteArray packed;
    if (!deflateRaw(data, &packed)) {
        *error = QStringLiteral("zlib cannot compress %1.").arg(name);
        return false;
    }
    // Sound that deflate cannot shrink is stored as it is.
    entry.method = packed.size() < data.size() ? 8 : 0;
    if (entry.method == 0)
        packed = data;
    // The checksum covers the uncompressed bytes, whichever method was chosen.
    entry.crc = std::uint32_t(
        crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
    entry.compressedBytes = std::uint32_t(packed.size());
    entry.uncompressedBytes = std::uint32_t(data.size());
    // 30 is the fixed part of the local header: 4 signature bytes, five 16-bit fields, three
    // 32-bit fields and two 16-bit lengths. Checking before the first write means a refused entry
    // leaves no bytes behind.
    if (m_offset + 30 + std::uint64_t(entry.name.size()) + std::uint64_t(packed.size()) >=
        kZipLimit) {
        *error = QStringLiteral("The package would be larger than 4 GiB.");
        return false;
    }
    // Must be taken before the header is written, because write() advances m_offset.
    entry.localHeaderOffset = std::uint32_t(m_offset);

    QByteArray header;
    put32(&header, 0x04034b50);
    put16(&header, 20); // version needed: 2.0 (deflate)
    put16(&header, kUtf8Names);
    put16(&header, entry.method);
    put16(&header, kDosTime);
    put16(&header, kDosDate);
    put32(&header, entry.crc);
    put32(&header, entry.compressedBytes);
    put32(&header, entry.uncompressedBytes);
    put16(&header, std::uint16_t(entry.name.size()));
    put16(&header, 0); // no extra field
    header.append(entry.name);
    if (!write(header, error) || !write(packed, error))
        return false;
    m_entries.push_back(std::move(entry));
    return true;
}

bool ZipWriter::finish(QString *error)
{
    const std::uint64_t directoryOffset = m_offset;
    QByteArray directory;
    for (const Entry &entry : m_entries) {
        put32(&directory, 0x02014b50);
        put16(&directory, (3 << 8) | 20); // made by: Unix, zip 2.0
        put16(&directory, 20);
        put16(&directory, kUtf8Names);
        put16(&directory, entry.method);
        put16(&directory, kDosTime);
        put16(&directory, kDosDate);
        put32(&directory, entry.crc);
        put32(&directory, entry.compressedBytes);
        put32(&directory, entry.uncompressedBytes);
        put16(&directory, std::uint16_t(entry.name.size()));
        put16(&directory, 0);              // extra field
        put16(&directory, 0);              // comment
        put16(&directory, 0);              // disk number
        put16(&directory, 0);              // internal attributes
        // The file mode sits in the upper 16 bits, where readers look for it because "made by"
        // above names Unix.
        put32(&directory, 0100644u << 16); // external attributes: a regular file, rw-r--r--
        put32(&directory, entry.localHeaderOffset);
        directory.append(entry.name);
    }
    if (m_entries.size() > 0xffff ||
        directoryOffset + std::uint64_t(directory.size()) >= kZipLimit) {
        *error = QStringLiteral("The package would be larger than 4 GiB.");
        return false;
    }
    QByteArray end;
    // This record has to come last: readers search for it from the end of the file and find the
    // directory through the size and offset it holds.
    put32(&end, 0x06054b50);
    put16(&end, 0); // this disk
    put16(&end, 0); // disk of the directory
    put16(&end, std::uint16_t(m_entries.size()));
    put16(&end, std::uint16_t(m_entries.size()));
    put32(&end, std::uint32_t(directory.size()));
    put32(&end, std::uint32_t(directoryOffset));
    put16(&end, 0); // comment
    return write(directory, error) && write(end, error);
}
