// SPDX-License-Identifier: GPL-3.0-or-later
// The decoder contract, one table run against every backend and format: a seek then reads
// equal a decode from the start, sample for sample.
#include "audiodecoder.h"
#include "audiofixture.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stop_token>
#include <unistd.h>

// Encodes synthetic signals into files of several formats and checks the decoders against three
// yardsticks: their own front-to-back decode, the output of the ffmpeg and flac tools, and known
// frame counts. A typical test takes a file from fixture(), lets decodeAll() produce the expected
// samples, then drives a second decoder through open, seek and read and compares what comes back.
// The tests share one temporary directory and a cache of encoded files, so a test that cuts,
// overwrites or removes a file works on a copy. The _data methods supply the rows that the test of
// the same name fetches by column name.
Q_DECLARE_METATYPE(AudioFixtureKind)

namespace {

// Samples are interleaved, so frame f of channel c sits at f * channels + c and the frame count is
// samples.size() / channels. After a failed read the samples gathered so far are still here next
// to the error.
struct Decoded
{
    std::vector<std::int16_t> samples;
    PcmFormat format;
    QString error; // empty when the decode reached the end
};

// The whole file read from its first frame in blocks of blockFrames.
Decoded decodeAll(const QByteArray &path, const SeekIndex *index = nullptr,
                  std::int64_t blockFrames = 4096)
{
    // A failed open returns at once with the error set, no samples and the format as
    // default-constructed, so callers check error before they divide by format.channels.
    Decoded out;
    auto decoder = makeAudioDecoder(path);
    if (!decoder->open(path, index, &out.error))
        return out;
    out.format = decoder->format();
    // The buffer can only be sized after open, because the channel count comes from the decoder
    // and not from the caller.
    std::vector<std::int16_t> block(std::size_t(blockFrames * out.format.channels));
    for (;;) {
        // read() counts in frames: negative is a failure, 0 is the end, and anything between may
        // be shorter than asked. Only n * channels samples are appended, since the rest of the
        // block still holds the previous read.
        const std::int64_t n = decoder->read(block.data(), blockFrames, &out.error);
        if (n < 0)
            return out;
        if (n == 0)
            break;
        out.samples.insert(out.samples.end(), block.begin(),
                           block.begin() + std::ptrdiff_t(n * out.format.channels));
    }
    // Only a decode that read 0 gets here. Clearing the string makes an empty error mean exactly
    // that, whatever an earlier call may have written into it.
    out.error.clear();
    return out;
}

struct Fixture
{
    AudioFixtureKind kind;
    PcmFormat format;
    double seconds;
};

} // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase() once before the
// others, and calls a slot's _data partner first to fill its table. A failed QVERIFY or QCOMPARE
// returns from the current row only, and the next row still runs.
class TstAudioDecoder : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void randomSeeksEqualTheLinearDecode_data();
    void randomSeeksEqualTheLinearDecode();
    void lengthIsTheEncodedLength_data();
    void lengthIsTheEncodedLength();
    void linearDecodeMatchesFfmpegsOwn_data();
    void linearDecodeMatchesFfmpegsOwn();
    void flacIsBitExactAgainstTheReferenceDecoder_data();
    void flacIsBitExactAgainstTheReferenceDecoder();
    void seeksPastTheEnd_data();
    void seeksPastTheEnd();
    void stopEndsASeek_data();
    void stopEndsASeek();
    void fileCutWhileOpenFailsTheRead_data();
    void fileCutWhileOpenFailsTheRead();
    void reopenedFileIsReadAfresh_data();
    void reopenedFileIsReadAfresh();
    void unlinkedFileStillDecodes_data();
    void unlinkedFileStillDecodes();
    void damagedFileKeepsItsDecodableFrames_data();
    void damagedFileKeepsItsDecodableFrames();
    void damagedAdtsSeeksEqualItsLinearDecode_data();
    void damagedAdtsSeeksEqualItsLinearDecode();
    void undecodableFileSaysWhy_data();
    void undecodableFileSaysWhy();
    void moreThanTwoChannelsAreMixedToTwo();
    void chainedOggEndsAtItsSecondLink_data();
    void chainedOggEndsAtItsSecondLink();

private:
    QString fixture(AudioFixtureKind kind, const PcmFormat &format, double seconds,
                    const QString &name);
    void addBackendRows();

    // The directory and everything in it is deleted when the test object goes, so fixtures never
    // outlive a run and no test has to tidy up.
    QTemporaryDir m_dir;
    QMap<QString, QString> m_made; // name -> path
};

void TstAudioDecoder::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Encodes a test signal once and hands the same path to later callers. The cache looks only at the
// name and the kind's extension, not at format or length, so callers put whatever varies into the
// name: "seek-…" files are 12 s long everywhere and "end-…" files 3 s. Two calls with one name and
// different lengths would both get the first file. On failure the result is empty, which callers
// must check.
QString TstAudioDecoder::fixture(AudioFixtureKind kind, const PcmFormat &format, double seconds,
                                 const QString &name)
{
    const QString path = m_dir.filePath(name + audioFixtureExtension(kind));
    if (m_made.contains(path))
        return path;
    QString error;
    // Seconds become frames at the format's rate: 12.0 s at 44100 Hz is 529200 frames for each
    // channel.
    const auto pcm = makeTestSignal(format, std::int64_t(seconds * format.sampleRate), 7);
    if (!writeAudioFixture(path, kind, pcm, format, &error)) {
        // A failed encode is not entered in the map, so the next caller tries again instead of
        // being given a path to a missing or partial file.
        qWarning("%s", qPrintable(error));
        return {};
    }
    m_made.insert(path, path);
    return path;
}

// One row per backend and format: MP3 through libmpg123, the rest through FFmpeg.
void TstAudioDecoder::addBackendRows()
{
    // The tests built on this table fetch "kind", "rate" and "channels" by exactly these names and
    // types. QFETCH looks them up at run time, so a renamed column compiles and then fails. The
    // enum can be a column type because of the metatype declaration at the top.
    QTest::addColumn<AudioFixtureKind>("kind");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    const struct
    {
        const char *name;
        AudioFixtureKind kind;
        int rate;
        int channels;
    } rows[] = {
        {"mp3 (libmpg123) 44.1 kHz stereo", AudioFixtureKind::Mp3, 44100, 2},
        {"aac in m4a 44.1 kHz stereo", AudioFixtureKind::AacM4a, 44100, 2},
        {"aac in m4a 22.05 kHz mono", AudioFixtureKind::AacM4a, 22050, 1},
        {"aac in m4a, no noise substitution", AudioFixtureKind::AacM4aNoPns, 44100, 2},
        {"aac in m4a without edit list", AudioFixtureKind::AacM4aNoEditList, 44100, 2},
        {"aac adts 48 kHz stereo", AudioFixtureKind::AacAdts, 48000, 2},
        {"alac in m4a 44.1 kHz stereo", AudioFixtureKind::AlacM4a, 44100, 2},
        {"vorbis 44.1 kHz stereo", AudioFixtureKind::VorbisOgg, 44100, 2},
        {"vorbis 16 kHz mono", AudioFixtureKind::VorbisOgg, 16000, 1},
        {"opus from 48 kHz stereo", AudioFixtureKind::OpusOgg, 48000, 2},
        {"opus from 44.1 kHz mono", AudioFixtureKind::OpusOgg, 44100, 1},
        {"flac with seek table", AudioFixtureKind::Flac, 44100, 2},
        {"flac without seek table", AudioFixtureKind::FlacNoSeekTable, 48000, 2},
        {"wav 44.1 kHz stereo", AudioFixtureKind::Wav, 44100, 2},
    };
    for (const auto &row : rows)
        QTest::newRow(row.name) << row.kind << row.rate << row.channels;
}

void TstAudioDecoder::randomSeeksEqualTheLinearDecode_data()
{
    addBackendRows();
}

// 1,000 seeks to random frames (with the seek index, and the first 100 of them again without
// it), each followed by a read of a random length, against the linear decode: 0 samples off.
void TstAudioDecoder::randomSeeksEqualTheLinearDecode()
{
    QFETCH(AudioFixtureKind, kind);
    QFETCH(int, rate);
    QFETCH(int, channels);
    const QString path =
        fixture(kind, {rate, channels}, 12.0,
                QStringLiteral("seek-%1-%2-%3").arg(int(kind)).arg(rate).arg(channels));
    QVERIFY(!path.isEmpty());
    const QByteArray file = QFile::encodeName(path);
    // This linear decode is the yardstick for the rest of the test, so it has to end without an
    // error before anything is compared with it.
    const Decoded whole = decodeAll(file);
    QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
    // Channels are taken from the decoder's format and not from the row, because the sample
    // offsets below must follow what was really decoded.
    const int ch = whole.format.channels;
    const std::int64_t total = std::int64_t(whole.samples.size()) / ch;
    // Guards against a decode that stops early and would agree with itself. It also keeps the
    // seeks near the end valid: they go back up to 4096 frames from total, which must not fall
    // below 0.
    QVERIFY(total > 10 * rate);

    QString error;
    const auto index = buildSeekIndex(file, nullptr, &error);
    QVERIFY2(index, qPrintable(error));
    // The decode through the index is the same decode.
    QCOMPARE(decodeAll(file, index.get(), 1000).samples, whole.samples);

    // The seed is fixed, so a failing seek comes back on the next run. The generator lives outside
    // the loop and is not reset for the second pass, which therefore continues with further
    // values.
    std::mt19937 random(4242);
    std::vector<std::int16_t> block(8192 * std::size_t(ch));
    for (const bool withIndex : {true, false}) {
        // One decoder serves the whole pass, so each seek starts from wherever the previous read
        // stopped, forwards or backwards. State left over from an earlier position would show up
        // as wrong samples.
        auto decoder = makeAudioDecoder(file);
        QVERIFY2(decoder->open(file, withIndex ? index.get() : nullptr, &error), qPrintable(error));
        std::int64_t samplesOff = 0;
        const int seeks = withIndex ? 1000 : 100;
        for (int i = 0; i < seeks; ++i) {
            // Every tenth seek goes near a segment start or the song's very start and end.
            std::int64_t frame = std::int64_t(random() % std::uint64_t(total));
            // The first 4096 frames are where a decoder has little or nothing before the target to
            // warm up on, and where start trimming applies.
            if (i % 10 == 1)
                frame = std::int64_t(random() % 4096);
            // Between 1 and 4096 frames before the end, so that many of these reads run into the
            // end and come back short.
            if (i % 10 == 2)
                frame = total - 1 - std::int64_t(random() % 4096);
            // Half-second multiples plus 0 to 4 frames: at 44100 Hz a draw of 3 and then 2 gives 3
            // * 44100 / 2 + 2 = 66152. The multiplication comes before the division, and the
            // modulo keeps the frame inside the song.
            if (i % 10 == 3)
                frame =
                    (std::int64_t(random() % 20) * rate / 2 + std::int64_t(random() % 5)) % total;
            // From 1 to 8192 frames, which is at most what block holds and never 0, since a read
            // of nothing could not be told from the end.
            const std::int64_t want = 1 + std::int64_t(random() % 8192);
            QVERIFY2(decoder->seek(frame, &error), qPrintable(error));
            const std::int64_t got = decoder->read(block.data(), want, &error);
            // A read must fill the whole request unless the song ends first. With total 529200,
            // frame 529100 and want 500 it has to return exactly 100.
            QCOMPARE(got, std::min(want, total - frame));
            // Each comparison adds 0 or 1, so this counts differing samples, not frames. Sample k
            // of the block belongs at frame * ch + k of the linear decode.
            for (std::int64_t k = 0; k < got * ch; ++k)
                samplesOff += block[std::size_t(k)] != whole.samples[std::size_t(frame * ch + k)];
            if (samplesOff)
                QFAIL(qPrintable(QStringLiteral("seek %1 to frame %2: %3 samples off")
                                     .arg(i)
                                     .arg(frame)
                                     .arg(samplesOff)));
        }
        QCOMPARE(samplesOff, 0);
    }
}

void TstAudioDecoder::lengthIsTheEncodedLength_data()
{
    QTest::addColumn<AudioFixtureKind>("kind");
    QTest::addColumn<int>("rate");
    // The expected counts are written out as numbers and not computed from the fixture, so a
    // change in how delay or padding is trimmed shows up here even when seeks and linear decode
    // still agree with each other.
    QTest::addColumn<qint64>("frames"); // of 3 s of audio given to the encoder
    // Lossless and Vorbis: every frame given. Opus: the pre-skip trimmed at the start and the
    // last granule at the end, so 3 s at 48 kHz. AAC in MP4: the edit list's 1024 priming
    // frames trimmed, and FFmpeg keeps the rest of the last AAC frame (131 AAC frames of 1024
    // for 132300, less the priming). ADTS has no edit list: every decoded frame, priming too.
    // MP3: the LAME tag's delay and padding trimmed.
    QTest::newRow("mp3") << AudioFixtureKind::Mp3 << 44100 << qint64(132300);
    // 132300 frames plus 1024 of priming are 133324, which need 131 blocks of 1024, or 134144.
    // Less the priming that leaves 133120, 820 more than went in.
    QTest::newRow("aac in m4a") << AudioFixtureKind::AacM4a << 44100 << qint64(133120);
    // All 131 * 1024 = 134144 frames stay, because nothing in the stream tells the decoder to drop
    // the first 1024.
    QTest::newRow("aac adts") << AudioFixtureKind::AacAdts << 44100 << qint64(134144);
    QTest::newRow("aac in m4a without edit list")
        << AudioFixtureKind::AacM4aNoEditList << 44100 << qint64(134144);
    QTest::newRow("alac") << AudioFixtureKind::AlacM4a << 44100 << qint64(132300);
    QTest::newRow("vorbis") << AudioFixtureKind::VorbisOgg << 44100 << qint64(132300);
    QTest::newRow("opus from 48 kHz") << AudioFixtureKind::OpusOgg << 48000 << qint64(144000);
    // Opus decodes at 48 kHz whatever rate was encoded, so 3 s from a 44.1 kHz source still come
    // out as 3 * 48000 = 144000 frames.
    QTest::newRow("opus from 44.1 kHz") << AudioFixtureKind::OpusOgg << 44100 << qint64(144000);
    QTest::newRow("flac") << AudioFixtureKind::Flac << 44100 << qint64(132300);
    QTest::newRow("flac without seek table")
        << AudioFixtureKind::FlacNoSeekTable << 44100 << qint64(132300);
    QTest::newRow("wav") << AudioFixtureKind::Wav << 44100 << qint64(132300);
}

void TstAudioDecoder::lengthIsTheEncodedLength()
{
    QFETCH(AudioFixtureKind, kind);
    QFETCH(int, rate);
    QFETCH(qint64, frames);
    const QString path =
        fixture(kind, {rate, 2}, 3.0, QStringLiteral("length-%1-%2").arg(int(kind)).arg(rate));
    QVERIFY(!path.isEmpty());
    const Decoded whole = decodeAll(QFile::encodeName(path));
    QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
    // Dividing by 2 gives frames because each file in this table is made with two channels.
    QCOMPARE(qint64(whole.samples.size() / 2), frames);
}

void TstAudioDecoder::linearDecodeMatchesFfmpegsOwn_data()
{
    QTest::addColumn<AudioFixtureKind>("kind");
    QTest::addColumn<int>("rate");
    // True demands identical bytes, false applies the two tolerance limits. It is set per row
    // because it depends on the codec's decoder and not on the container alone.
    QTest::addColumn<bool>("bitExact");
    QTest::newRow("aac in m4a, no noise substitution")
        << AudioFixtureKind::AacM4aNoPns << 44100 << true;
    QTest::newRow("aac in m4a") << AudioFixtureKind::AacM4a << 44100 << false;
    QTest::newRow("aac in m4a without edit list")
        << AudioFixtureKind::AacM4aNoEditList << 44100 << false;
    QTest::newRow("alac") << AudioFixtureKind::AlacM4a << 44100 << true;
    QTest::newRow("vorbis") << AudioFixtureKind::VorbisOgg << 44100 << true;
    QTest::newRow("opus") << AudioFixtureKind::OpusOgg << 48000 << false;
    QTest::newRow("flac") << AudioFixtureKind::Flac << 44100 << true;
    QTest::newRow("wav") << AudioFixtureKind::Wav << 44100 << true;
}

// The decode in segments (a fresh decoder every half second for AAC and Opus, so that a seek
// gives the same samples) sounds as FFmpeg's one continuous decode does: where every sample
// follows from the file, bit for bit; where the decoder makes up noise (AAC's noise
// substitution) or converges (Opus), every 1024-frame block within 30 % (rms of the
// difference against rms of the block) and the median block within 10 %: a restart without
// its preroll is a click, a block off by about 100 %.
void TstAudioDecoder::linearDecodeMatchesFfmpegsOwn()
{
    QFETCH(AudioFixtureKind, kind);
    QFETCH(int, rate);
    QFETCH(bool, bitExact);
    // Name and length match those of the random seek test, so files already encoded there are
    // reused and not encoded a second time.
    const QString path = fixture(kind, {rate, 2}, 12.0,
                                 QStringLiteral("seek-%1-%2-%3").arg(int(kind)).arg(rate).arg(2));
    QVERIFY(!path.isEmpty());
    const QString raw = path + ".ffmpeg.raw";
    QString error;
    // The s16le output has no header: just interleaved 16-bit little-endian samples, the layout of
    // Decoded::samples on a little-endian machine. No rate or channel option is given, so ffmpeg
    // keeps the file's own.
    QVERIFY2(runTool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", path, "-f", "s16le", raw},
                     &error),
             qPrintable(error));
    QFile reference(raw);
    QVERIFY(reference.open(QIODevice::ReadOnly));
    const QByteArray bytes = reference.readAll();
    // This pointer reads straight out of bytes and is valid only as long as that array lives
    // unchanged.
    const auto *ref = reinterpret_cast<const std::int16_t *>(bytes.constData());
    const Decoded whole = decodeAll(QFile::encodeName(path));
    QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
    // Two bytes per sample. Equal sizes are also what allows the memcmp and the ref[k] below to
    // stay within the reference data.
    QCOMPARE(qint64(whole.samples.size() * 2), qint64(bytes.size()));
    if (bitExact) {
        QVERIFY(std::memcmp(whole.samples.data(), ref, std::size_t(bytes.size())) == 0);
        return;
    }
    std::vector<double> ratios;
    // Counted in samples: 1024 frames of two channels. A last block that is not full is left out
    // of the measurement, though its length was compared above.
    const std::size_t block = 1024 * 2;
    for (std::size_t at = 0; at + block <= whole.samples.size(); at += block) {
        double difference = 0, energy = 0;
        for (std::size_t k = at; k < at + block; ++k) {
            const double d = double(whole.samples[k]) - ref[k];
            difference += d * d;
            energy += double(ref[k]) * ref[k];
        }
        // Both sums run over the same number of samples, so the count cancels and the root is a
        // ratio of rms values: a difference of 100 on samples of 1000 gives sqrt(0.01) = 0.1. The
        // added 1.0 avoids dividing by zero on silence, where a single sample off by 1 already
        // gives 1.0 and fails.
        ratios.push_back(std::sqrt(difference / (energy + 1.0)));
        QVERIFY2(
            ratios.back() < 0.3,
            qPrintable(QStringLiteral("block at frame %1: %2").arg(at / 2).arg(ratios.back())));
    }
    // Sorted only to find the median. It catches a decode that is slightly off everywhere and
    // would stay under the looser limit for single blocks.
    std::sort(ratios.begin(), ratios.end());
    QVERIFY2(ratios[ratios.size() / 2] < 0.1,
             qPrintable(QString::number(ratios[ratios.size() / 2])));
}

void TstAudioDecoder::flacIsBitExactAgainstTheReferenceDecoder_data()
{
    QTest::addColumn<bool>("seekTable");
    QTest::newRow("with seek table") << true;
    QTest::newRow("without seek table") << false;
}

void TstAudioDecoder::flacIsBitExactAgainstTheReferenceDecoder()
{
    QFETCH(bool, seekTable);
    const auto kind = seekTable ? AudioFixtureKind::Flac : AudioFixtureKind::FlacNoSeekTable;
    // The flag is part of the name so that the file with a seek table and the one without cannot
    // share a cache entry.
    const QString path =
        fixture(kind, {44100, 2}, 5.0, QStringLiteral("reference-%1").arg(seekTable));
    QVERIFY(!path.isEmpty());
    const QString raw = path + ".raw";
    QString error;
    // The flac tool is a decoder independent of FFmpeg. It is told to write headerless signed
    // little-endian samples so that they can be compared byte by byte, and -f lets it overwrite an
    // existing output.
    QVERIFY2(runTool("flac",
                     {"-s", "-d", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                      "-o", raw, path},
                     &error),
             qPrintable(error));
    QFile reference(raw);
    QVERIFY(reference.open(QIODevice::ReadOnly));
    const QByteArray bytes = reference.readAll();
    const Decoded whole = decodeAll(QFile::encodeName(path));
    QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
    // Compared before the memcmp, which reads as many bytes from the decoded samples as the
    // reference has.
    QCOMPARE(qint64(whole.samples.size() * 2), qint64(bytes.size()));
    QVERIFY(std::memcmp(whole.samples.data(), bytes.constData(), std::size_t(bytes.size())) == 0);
}

void TstAudioDecoder::seeksPastTheEnd_data()
{
    addBackendRows();
}

// Seeking beyond the end is not an error: the seek succeeds and the next read reports the end with
// 0, not a failure with -1. Players can therefore pass any position without knowing the exact
// length.
void TstAudioDecoder::seeksPastTheEnd()
{
    QFETCH(AudioFixtureKind, kind);
    QFETCH(int, rate);
    QFETCH(int, channels);
    const QString path =
        fixture(kind, {rate, channels}, 3.0,
                QStringLiteral("end-%1-%2-%3").arg(int(kind)).arg(rate).arg(channels));
    QVERIFY(!path.isEmpty());
    const QByteArray file = QFile::encodeName(path);
    const Decoded whole = decodeAll(file);
    QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
    const int ch = whole.format.channels;
    const std::int64_t total = std::int64_t(whole.samples.size()) / ch;
    auto decoder = makeAudioDecoder(file);
    QString error;
    QVERIFY(decoder->open(file, nullptr, &error));
    std::vector<std::int16_t> block(4096 * std::size_t(ch));
    // total is the first frame that does not exist, one past the last. The value 2^40 does not fit
    // in 32 bits: cut to 32 bits it would be 0, and the read would return the start of the song
    // instead of the end.
    for (const std::int64_t past : {total, total + 1, total + 100000, std::int64_t(1) << 40}) {
        QVERIFY2(decoder->seek(past, &error), qPrintable(error));
        QCOMPARE(decoder->read(block.data(), 4096, &error), std::int64_t(0));
        // The last frames, then the end; the decoder is still good for a seek back.
        QVERIFY2(decoder->seek(total - 10, &error), qPrintable(error));
        QCOMPARE(decoder->read(block.data(), 4096, &error), std::int64_t(10));
        // The ten frames must be the song's last ten and not merely ten frames from somewhere, so
        // they are compared with the tail of the linear decode.
        QVERIFY(std::equal(block.begin(), block.begin() + 10 * ch, whole.samples.end() - 10 * ch));
        // The end is reported again after a short read, which is how a caller's loop learns that
        // the ten frames were the last.
        QCOMPARE(decoder->read(block.data(), 4096, &error), std::int64_t(0));
    }
}

void TstAudioDecoder::stopEndsASeek_data()
{
    addBackendRows();
}

void TstAudioDecoder::stopEndsASeek()
{
    QFETCH(AudioFixtureKind, kind);
    QFETCH(int, rate);
    QFETCH(int, channels);
    const QString path =
        fixture(kind, {rate, channels}, 12.0,
                QStringLiteral("seek-%1-%2-%3").arg(int(kind)).arg(rate).arg(channels));
    QVERIFY(!path.isEmpty());
    const QByteArray file = QFile::encodeName(path);
    const Decoded whole = decodeAll(file);
    const int ch = whole.format.channels;
    auto decoder = makeAudioDecoder(file);
    QString error;
    QVERIFY(decoder->open(file, nullptr, &error));
    std::stop_source stop;
    // The stop is requested before the seek begins, so the outcome does not depend on thread
    // timing: the seek has to look at its token before it can succeed.
    stop.request_stop();
    QVERIFY(!decoder->seek(8 * rate, &error, stop.get_token()));
    QCOMPARE(error, QStringLiteral("The seek was stopped."));
    std::vector<std::int16_t> block(1000 * std::size_t(ch));
    // After a stopped seek the decoder has no agreed position. A read must fail with a reason and
    // not return samples from some place in between.
    QCOMPARE(decoder->read(block.data(), 1000, &error), std::int64_t(-1));
    QVERIFY(!error.isEmpty());
    const std::int64_t frame = 5 * rate + 3;
    // The next completed seek makes the same decoder usable again, without reopening. The 3 extra
    // frames move the target off a round half second.
    QVERIFY2(decoder->seek(frame, &error), qPrintable(error));
    QCOMPARE(decoder->read(block.data(), 1000, &error), std::int64_t(1000));
    QVERIFY(std::equal(block.begin(), block.end(), whole.samples.begin() + frame * ch));
}

void TstAudioDecoder::fileCutWhileOpenFailsTheRead_data()
{
    addBackendRows();
}

void TstAudioDecoder::fileCutWhileOpenFailsTheRead()
{
    QFETCH(AudioFixtureKind, kind);
    QFETCH(int, rate);
    QFETCH(int, channels);
    const QString source =
        fixture(kind, {rate, channels}, 12.0,
                QStringLiteral("seek-%1-%2-%3").arg(int(kind)).arg(rate).arg(channels));
    QVERIFY(!source.isEmpty());
    // The file is about to be cut, and the source is a cached fixture that other tests read, so
    // this works on a copy.
    const QString path = m_dir.filePath("cut" + audioFixtureExtension(kind));
    // QFile::copy refuses to overwrite, and an earlier row with the same extension may have left
    // its file under this name.
    QFile::remove(path);
    QVERIFY(QFile::copy(source, path));
    const QByteArray file = QFile::encodeName(path);
    auto decoder = makeAudioDecoder(file);
    QString error;
    QVERIFY(decoder->open(file, nullptr, &error));
    // truncate() changes the file the decoder already holds open, unlike a replacement by rename,
    // which would leave the open one whole.
    QCOMPARE(::truncate(file.constData(), QFileInfo(path).size() / 2), 0);
    std::vector<std::int16_t> block(4096 * std::size_t(channels));
    std::int64_t got = 0;
    // Reads on until the first result that is not positive. The limit only stops a decoder that
    // never ends: 12 s at 48 kHz are 576000 frames, or 141 reads of 4096.
    for (int i = 0; i < 10000 && (got = decoder->read(block.data(), 4096, &error)) > 0; ++i) {
    }
    // It must be -1 and not 0: a file that shrank under the reader may not pass for a song that
    // ended early.
    QCOMPARE(got, std::int64_t(-1));
    QCOMPARE(error, QStringLiteral("The song file changed while it was read."));
    // Seeking does not get round the failure. It reports the same sentence, so the user sees one
    // cause whichever call runs into it.
    QVERIFY(!decoder->seek(10 * rate, &error));
    QCOMPARE(error, QStringLiteral("The song file changed while it was read."));
}

void TstAudioDecoder::reopenedFileIsReadAfresh_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("rewritten in place") << "rewrite";
    QTest::newRow("replaced by a rename") << "rename";
    QTest::newRow("removed") << "remove";
}

// A decoder closed and the path opened again gives the file as it is now: a song rewritten in
// place or replaced since is decoded afresh, a removed one cannot be opened.
void TstAudioDecoder::reopenedFileIsReadAfresh()
{
    QFETCH(QString, change);
    const QString first = fixture(AudioFixtureKind::AacM4a, {44100, 2}, 3.0, "fresh-a");
    // The second file differs in both channel count and length, so anything kept from the first
    // would show in the format or in the number of samples.
    const QString second = fixture(AudioFixtureKind::AacM4a, {44100, 1}, 2.0, "fresh-b");
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    const QString path = m_dir.filePath("fresh.m4a");
    QFile::remove(path);
    QVERIFY(QFile::copy(first, path));
    const QByteArray file = QFile::encodeName(path);
    const Decoded before = decodeAll(file);
    QCOMPARE(before.format.channels, 2);
    QString error;
    {
        // The inner scope destroys this decoder before the file changes. It is left in the middle
        // of the song so that any position or buffered data kept past its life would be noticed
        // after the reopening.
        auto decoder = makeAudioDecoder(file); // left open at its middle, then closed
        QVERIFY(decoder->open(file, nullptr, &error));
        QVERIFY(decoder->seek(44100, &error));
    }
    if (change == "rewrite") {
        QFile in(second), out(path);
        // ReadWrite opens the file without emptying it, where WriteOnly alone would truncate. The
        // same file is thus overwritten in place, and its identity on disk does not show that the
        // content is new.
        QVERIFY(in.open(QIODevice::ReadOnly) && out.open(QIODevice::ReadWrite));
        out.write(in.readAll());
        // The new content may be shorter than the old. Cutting the file at the write position
        // removes what is left of the old tail.
        out.resize(out.pos());
    } else if (change == "rename") {
        const QString staged = path + ".new";
        QFile::remove(staged);
        QVERIFY(QFile::copy(second, staged));
        // The POSIX rename() replaces an existing target in one step, which QFile::rename declines
        // to do. The path then leads to a different file on disk.
        QVERIFY(::rename(QFile::encodeName(staged).constData(), file.constData()) == 0);
    } else {
        QVERIFY(QFile::remove(path));
        auto decoder = makeAudioDecoder(file);
        // The earlier decodes of this path must not help here: opening has to go to the file
        // system and report what it says.
        QVERIFY(!decoder->open(file, nullptr, &error));
        QCOMPARE(error, QStringLiteral("Cannot open the song file: No such file or directory."));
        return;
    }
    const Decoded after = decodeAll(file);
    QVERIFY2(after.error.isEmpty(), qPrintable(after.error));
    QCOMPARE(after.format.channels, 1);
    // The reference is the second file decoded under its own path, so it cannot come from anything
    // remembered for the reopened one.
    QCOMPARE(after.samples, decodeAll(QFile::encodeName(second)).samples);
}

void TstAudioDecoder::unlinkedFileStillDecodes_data()
{
    addBackendRows();
}

void TstAudioDecoder::unlinkedFileStillDecodes()
{
    QFETCH(AudioFixtureKind, kind);
    QFETCH(int, rate);
    QFETCH(int, channels);
    const QString source =
        fixture(kind, {rate, channels}, 3.0,
                QStringLiteral("end-%1-%2-%3").arg(int(kind)).arg(rate).arg(channels));
    QVERIFY(!source.isEmpty());
    const Decoded whole = decodeAll(QFile::encodeName(source));
    const QString path = m_dir.filePath("gone" + audioFixtureExtension(kind));
    QFile::remove(path);
    QVERIFY(QFile::copy(source, path));
    const QByteArray file = QFile::encodeName(path);
    auto decoder = makeAudioDecoder(file);
    QString error;
    QVERIFY(decoder->open(file, nullptr, &error));
    // On POSIX systems an unlinked file keeps its data until the last descriptor is closed. The
    // seek below therefore works only if the decoder goes on using its open file and does not look
    // the path up again.
    QVERIFY(QFile::remove(path));
    // Two seconds in leaves room for 2048 more frames before the end of the 3 s file, so a full
    // read is expected for each row.
    const std::int64_t frame = 2 * rate;
    QVERIFY2(decoder->seek(frame, &error), qPrintable(error));
    std::vector<std::int16_t> block(2048 * std::size_t(channels));
    QCOMPARE(decoder->read(block.data(), 2048, &error), std::int64_t(2048));
    QVERIFY(std::equal(block.begin(), block.end(), whole.samples.begin() + frame * channels));
}

void TstAudioDecoder::damagedFileKeepsItsDecodableFrames_data()
{
    QTest::addColumn<AudioFixtureKind>("kind");
    QTest::addColumn<QString>("damage");
    for (const QString damage : {"cut", "garbled"}) {
        for (const auto &[name, kind] :
             std::initializer_list<std::pair<const char *, AudioFixtureKind>>{
                 {"mp3", AudioFixtureKind::Mp3},
                 {"aac in m4a", AudioFixtureKind::AacM4a},
                 {"aac adts", AudioFixtureKind::AacAdts},
                 {"alac", AudioFixtureKind::AlacM4a},
                 {"vorbis", AudioFixtureKind::VorbisOgg},
                 {"opus", AudioFixtureKind::OpusOgg},
                 {"flac", AudioFixtureKind::Flac},
                 {"wav", AudioFixtureKind::Wav}})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(name, damage))) << kind << damage;
    }
}

// A file cut to 60% keeps its first half; 4 KB of noise written into the middle (an MP4's
// moov stays whole: ffmpeg writes it at the end) keeps the first third; neither crashes, and
// seeks into the damaged file still equal its own linear decode.
void TstAudioDecoder::damagedFileKeepsItsDecodableFrames()
{
    QFETCH(AudioFixtureKind, kind);
    QFETCH(QString, damage);
    const int rate = 44100;
    const QString source = fixture(kind, {rate, 2}, 12.0,
                                   QStringLiteral("seek-%1-%2-%3").arg(int(kind)).arg(rate).arg(2));
    QVERIFY(!source.isEmpty());
    const Decoded whole = decodeAll(QFile::encodeName(source));
    const QString path = m_dir.filePath("damaged-" + damage + audioFixtureExtension(kind));
    // Copying fails if the target exists, and the copy also takes over the source's permissions,
    // which is why write access is set explicitly afterwards.
    QFile::remove(path);
    QVERIFY(QFile::copy(source, path));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    const qint64 size = QFileInfo(path).size();
    std::int64_t keptFrames = 0;
    if (damage == "cut") {
        // The size is multiplied before the division, so no precision is lost to an integer 6 /
        // 10.
        QVERIFY(::truncate(QFile::encodeName(path).constData(), size * 6 / 10) == 0);
        // Half of the 12 s, 264600 frames, although 60% of the bytes remain. The gap allows for
        // bytes not being spread evenly over time and for a frame lost at the cut.
        keptFrames = 6 * rate;
    } else {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(size / 2));
        std::mt19937 random(9);
        QByteArray junk(4096, '\0');
        for (char &c : junk)
            c = char(random());
        f.write(junk);
        f.close();
        // The noise begins at half the bytes, but only the first 4 of 12 s, 176400 frames, are
        // required. That leaves a margin for variable bit rates and for frames damaged just before
        // or after the spot.
        keptFrames = 4 * rate;
    }
    const QByteArray file = QFile::encodeName(path);
    const Decoded damaged = decodeAll(file);
    if (kind == AudioFixtureKind::AacM4a || kind == AudioFixtureKind::AlacM4a) {
        if (damage == "cut") { // the cut took the moov: nothing says where the frames are
            QVERIFY(!damaged.error.isEmpty());
            QVERIFY2(damaged.error.startsWith("The audio cannot be decoded: "),
                     qPrintable(damaged.error));
            return;
        }
    }
    // Damage inside the audio is not reported as a failure: the decoder skips or stops and ends
    // normally with what it could decode.
    QVERIFY2(damaged.error.isEmpty(), qPrintable(damaged.error));
    const int ch = 2;
    QVERIFY2(std::int64_t(damaged.samples.size()) / ch >= keptFrames,
             qPrintable(QString::number(damaged.samples.size() / ch)));
    // The kept part must be the original samples at their original positions. Counting frames
    // alone would also accept audio that had shifted.
    QVERIFY(std::equal(damaged.samples.begin(), damaged.samples.begin() + keptFrames * ch,
                       whole.samples.begin()));
    // Seeks into the damaged file equal its own linear decode, with and without its index.
    QString error;
    const auto index = buildSeekIndex(file, nullptr, &error);
    QVERIFY2(index, qPrintable(error));
    const std::int64_t total = std::int64_t(damaged.samples.size()) / ch;
    std::vector<std::int16_t> block(2048 * ch);
    // Indexed by withIndex: element 0 counts failures without the index and element 1 failures
    // with it. Bad samples are counted, not reported at once, so both passes run to their end
    // first.
    int seeksOff[2] = {0, 0};
    for (const bool withIndex : {false, true}) {
        auto decoder = makeAudioDecoder(file);
        QVERIFY(decoder->open(file, withIndex ? index.get() : nullptr, &error));
        // Created anew in each pass, so both seek to the same 100 frames and a difference between
        // the two counts comes from the index.
        std::mt19937 random(5);
        for (int i = 0; i < 100; ++i) {
            const std::int64_t frame = std::int64_t(random() % std::uint64_t(total));
            QVERIFY2(decoder->seek(frame, &error), qPrintable(error));
            const std::int64_t got = decoder->read(block.data(), 2048, &error);
            // One seek adds at most 1, for a wrong length or a wrong sample. The length is tested
            // first, and the || then skips std::equal, so a negative got never forms a range.
            seeksOff[withIndex] += got != std::min<std::int64_t>(2048, total - frame) ||
                                   !std::equal(block.begin(), block.begin() + got * ch,
                                               damaged.samples.begin() + frame * ch);
        }
    }
    QCOMPARE(seeksOff[0], 0);
    QCOMPARE(seeksOff[1], 0);
}

void TstAudioDecoder::damagedAdtsSeeksEqualItsLinearDecode_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("junk between frames") << "junk";
    QTest::newRow("junk with a sync word between frames") << "sync";
    QTest::newRow("frames cut short") << "cut";
    QTest::newRow("4 KB written over the middle") << "overwrite";
}

// A bare ADTS stream has nothing but its frame headers to say where frames are: after junk or
// a cut frame FFmpeg's parser resynchronises, and where it does depends on where it began.
// 1,000 seeks (and 300 without the index) into such a file equal its own linear decode.
void TstAudioDecoder::damagedAdtsSeeksEqualItsLinearDecode()
{
    QFETCH(QString, damage);
    const QString source = fixture(AudioFixtureKind::AacAdts, {44100, 2}, 12.0, "adts-damage");
    QVERIFY(!source.isEmpty());
    QFile in(source);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray clean = in.readAll();
    // The frames, by the 13-bit length in each ADTS header.
    std::vector<std::pair<qsizetype, qsizetype>> frames; // offset, bytes
    // A header without checksum takes 7 bytes, so the loop stops when fewer are left. Each step
    // jumps by the length the header gives, which lands on the next header in an undamaged file.
    for (qsizetype at = 0; at + 7 <= clean.size();) {
        const auto *h = reinterpret_cast<const std::uint8_t *>(clean.constData() + at);
        // Twelve set bits mark the start of a header. The mask 0xf6 ignores the MPEG version bit
        // and the checksum bit, so 0xf1 and 0xf9 both pass, while the two layer bits must be 0.
        QVERIFY(h[0] == 0xff && (h[1] & 0xf6) == 0xf0);
        // The length is spread over three bytes: 2 low bits, then 8, then the 3 high bits. Bytes
        // 0x80, 0x2e, 0x7f give 0 | 46 << 3 | 3 = 371, header included.
        const qsizetype bytes = (h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5;
        // More than a bare header, which guarantees that the loop advances and that bytes - 7 is
        // not 0 in the modulo further down.
        QVERIFY(bytes > 7);
        frames.push_back({at, bytes});
        at += bytes;
    }
    QVERIFY(frames.size() > 500);
    std::mt19937 random(11);
    QByteArray damaged;
    if (damage == "overwrite") {
        // The noise replaces bytes and inserts none, so frames after it keep their offsets. In the
        // other three cases everything behind the first hit moves.
        damaged = clean;
        for (qsizetype k = 0; k < 4096; ++k)
            damaged[damaged.size() / 2 + k] = char(random());
    } else {
        // 20 frames, from a tenth of the song on, get junk after them or lose their end.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto [at, bytes] = frames[i];
            // With 518 frames, say, the hits start from index 51 at multiples of 20: 60, 80, 100
            // and so on. Frame 60 lies about 1.4 s into the song, which leaves the first second
            // untouched for the comparison below.
            const bool hit = i >= frames.size() / 10 && i % (frames.size() / 25) == 0;
            if (hit && damage == "cut") {
                // Keeps the header and 0 to bytes - 8 bytes after it, so at least one byte is
                // always lost: a frame of 371 keeps 7 to 370. Its header still claims 371, and
                // whoever trusts it reads into the next frame.
                damaged += clean.mid(at, 7 + qsizetype(random() % std::uint32_t(bytes - 7)));
                continue;
            }
            damaged += clean.mid(at, bytes);
            if (hit) {
                QByteArray junk(1 + qsizetype(random() % 600), '\0');
                for (char &c : junk)
                    c = char(random());
                // Junk is 1 to 600 bytes long, and the check makes sure positions 10 and 11 exist.
                // Shorter junk stays as it is.
                if (damage == "sync" && junk.size() > 12) {
                    // 0xff 0xf1 is how a real header starts, so a parser searching for the next
                    // frame may stop here and take a false length from the random bytes that
                    // follow.
                    junk[10] = char(0xff);
                    junk[11] = char(0xf1);
                }
                damaged += junk;
            }
        }
    }
    const QString path = m_dir.filePath("damaged-" + damage + ".aac");
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(damaged);
    // Closing writes out what is still buffered. The decoder opens the file by path and would
    // otherwise see it incomplete.
    out.close();
    const QByteArray file = QFile::encodeName(path);
    // The expected samples come from the damaged file itself, not from the source: which frames
    // survive is left to the decoder, as long as seeks agree with it.
    const Decoded whole = decodeAll(file);
    QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
    const int ch = 2;
    const std::int64_t total = std::int64_t(whole.samples.size()) / ch;
    // Everything before the first damage is kept as it was.
    QVERIFY2(total > 44100, qPrintable(QString::number(total)));
    // One second, 44100 frames, lies before the first damaged spot in each of the four cases and
    // so must match the undamaged file.
    QVERIFY(std::equal(whole.samples.begin(), whole.samples.begin() + 44100 * ch,
                       decodeAll(QFile::encodeName(source)).samples.begin()));
    QString error;
    const auto index = buildSeekIndex(file, nullptr, &error);
    QVERIFY2(index, qPrintable(error));
    QCOMPARE(decodeAll(file, index.get(), 1000).samples, whole.samples);
    std::vector<std::int16_t> block(8192 * ch);
    for (const bool withIndex : {true, false}) {
        auto decoder = makeAudioDecoder(file);
        QVERIFY(decoder->open(file, withIndex ? index.get() : nullptr, &error));
        // Seeded again for each pass, and each round draws exactly two values, so the 300 seeks
        // without the index repeat the first 300 made with it.
        std::mt19937 seeks(4242);
        std::int64_t samplesOff = 0;
        int seeksOff = 0;
        for (int i = 0; i < (withIndex ? 1000 : 300); ++i) {
            const std::int64_t frame = std::int64_t(seeks() % std::uint64_t(total));
            const std::int64_t want = 1 + std::int64_t(seeks() % 8192);
            QVERIFY2(decoder->seek(frame, &error), qPrintable(error));
            const std::int64_t got = decoder->read(block.data(), want, &error);
            QCOMPARE(got, std::min(want, total - frame));
            // Counted per seek so that the message can give both figures: one seek with thousands
            // of samples off points to a different fault than many seeks with a few.
            std::int64_t off = 0;
            for (std::int64_t k = 0; k < got * ch; ++k)
                off += block[std::size_t(k)] != whole.samples[std::size_t(frame * ch + k)];
            samplesOff += off;
            seeksOff += off != 0;
        }
        QVERIFY2(samplesOff == 0, qPrintable(QStringLiteral("%1 seeks %2: %3 samples off")
                                                 .arg(seeksOff)
                                                 .arg(withIndex ? "with the index" : "without")
                                                 .arg(samplesOff)));
    }
}

void TstAudioDecoder::undecodableFileSaysWhy_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    // A sentence ending in ": " is matched as a prefix, since the rest comes from the decoding
    // library and may differ. Others must match exactly.
    QTest::addColumn<QString>("sentence"); // the whole sentence, or its start ending in ": "
    const QString cannot = QStringLiteral("The audio cannot be decoded: ");
    QTest::newRow("empty m4a") << "empty.m4a" << QByteArray() << cannot;
    QTest::newRow("text as ogg") << "text.ogg" << QByteArray("just some words\n").repeated(50)
                                 << cannot;
    QTest::newRow("random bytes as flac") << "random.flac" << QByteArray(8000, '\x5a') << cannot;
    // The length 16 is needed because the literal contains zero bytes: without it the array would
    // end after "RIFF" and one size byte. The content stops right after the "fmt " tag, before any
    // format data.
    QTest::newRow("wav header only")
        << "header.wav" << QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16) << cannot;
    // An empty name means that no file is written, and the test opens a path that does not exist.
    QTest::newRow("missing opus") << "" << QByteArray()
                                  << "Cannot open the song file: No such file or directory.";
}

void TstAudioDecoder::undecodableFileSaysWhy()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, sentence);
    QString path = m_dir.filePath(name.isEmpty() ? QStringLiteral("missing.opus") : name);
    if (!name.isEmpty()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    const QByteArray file = QFile::encodeName(path);
    auto decoder = makeAudioDecoder(file);
    QString error;
    QVERIFY(!decoder->open(file, nullptr, &error));
    // Where only the start is known, the message must still give a reason: more than 3 characters
    // beyond the prefix and a closing full stop, so the prefix followed by a bare "." fails.
    if (sentence.endsWith(": ")) {
        QVERIFY2(error.startsWith(sentence) && error.endsWith('.') &&
                     error.size() > sentence.size() + 3,
                 qPrintable(error));
        // The reason goes into a one-line message, so a line break from the library must not get
        // through.
        QVERIFY2(!error.contains('\n'), qPrintable(error));
    } else {
        QCOMPARE(error, sentence);
    }
    // A string of its own: the text left by the failed open would otherwise satisfy the check even
    // if buildSeekIndex() said nothing.
    QString indexError;
    QVERIFY(!buildSeekIndex(file, nullptr, &indexError));
    QVERIFY(!indexError.isEmpty());
}

// Six channels become two (FFmpeg's downmix), at the file's own rate.
void TstAudioDecoder::moreThanTwoChannelsAreMixedToTwo()
{
    const PcmFormat six{48000, 6};
    const QString path = fixture(AudioFixtureKind::Wav, six, 3.0, "six");
    QVERIFY(!path.isEmpty());
    const Decoded whole = decodeAll(QFile::encodeName(path));
    QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
    QCOMPARE(whole.format, (PcmFormat{48000, 2}));
    // 3 s of two channels at 48000 Hz are 288000 samples. A file still read as six channels would
    // give 864000.
    QCOMPARE(qint64(whole.samples.size()), qint64(2 * 3 * 48000));
    // The right length could also be silence, so the peak has to show that the channels really
    // went into the mix.
    QVERIFY(*std::max_element(whole.samples.begin(), whole.samples.end()) > 1000);
}

// Two Ogg streams one after the other, the second with another channel count or rate: the
// song is the first link (its time starts again at the second, where the linear decode ends
// it), and seeks through the index never land in the second link. Each link's serial number
// is fixed: two links may share one (an encoder seeded by the time and its process id gives
// two runs a second apart the same one now and then), and then the demuxer reads the second
// link's headers as packets of the first.
void TstAudioDecoder::chainedOggEndsAtItsSecondLink_data()
{
    QTest::addColumn<AudioFixtureKind>("kind");
    QTest::addColumn<int>("firstRate");
    QTest::addColumn<int>("secondRate");
    QTest::addColumn<int>("secondChannels");
    // The first link always gets serial "1". A "1" here makes both links share it, a "2" keeps
    // them distinct.
    QTest::addColumn<QString>("secondSerial");
    const auto vorbis = AudioFixtureKind::VorbisOgg;
    const auto opus = AudioFixtureKind::OpusOgg;
    QTest::newRow("vorbis mono, then stereo") << vorbis << 44100 << 44100 << 2 << "2";
    QTest::newRow("vorbis 44.1 kHz, then 22.05 kHz") << vorbis << 44100 << 22050 << 1 << "2";
    QTest::newRow("vorbis mono, then stereo, one serial") << vorbis << 44100 << 44100 << 2 << "1";
    QTest::newRow("vorbis 44.1 kHz, then 22.05 kHz, one serial")
        << vorbis << 44100 << 22050 << 1 << "1";
    QTest::newRow("opus mono, then stereo") << opus << 48000 << 48000 << 2 << "2";
    QTest::newRow("opus mono, then stereo, one serial") << opus << 48000 << 48000 << 2 << "1";
}

void TstAudioDecoder::chainedOggEndsAtItsSecondLink()
{
    QFETCH(AudioFixtureKind, kind);
    QFETCH(int, firstRate);
    QFETCH(int, secondRate);
    QFETCH(int, secondChannels);
    QFETCH(QString, secondSerial);
    // Steady tones: every page of both links looks alike to a search by time.
    const auto tone = [](const PcmFormat &format, double hz) {
        std::vector<std::int16_t> pcm(std::size_t(3 * format.sampleRate * format.channels));
        // i counts interleaved samples, and the integer division i / channels turns it into a
        // frame number, so both channels of a frame carry the same value and the pitch does not
        // depend on the channel count.
        for (std::size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = std::int16_t(8000 * std::sin(2 * 3.14159265 * hz *
                                                  double(i / format.channels) / format.sampleRate));
        return pcm;
    };
    // Row names hold spaces, which are replaced before the name goes into file names. Using the
    // tag keeps the files of different rows apart.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    // Returns the error text, empty on success. QVERIFY expands to a plain return and cannot be
    // used in a lambda with a result, so the callers check the text instead.
    const auto encode = [&](const QString &path, const PcmFormat &format, double hz,
                            const QString &serial) {
        const QString wav = path + ".wav";
        QString error;
        if (!writeWav(wav, tone(format, hz), format, &error))
            return error;
        // The two tools take their arguments differently: oggenc names its output with -o, opusenc
        // expects input and then output.
        const bool ok =
            kind == AudioFixtureKind::VorbisOgg
                ? runTool("oggenc", {"-Q", "-s", serial, "-o", path, wav}, &error)
                : runTool("opusenc", {"--quiet", "--serial", serial, wav, path}, &error);
        return ok ? QString() : error;
    };
    const QString first = m_dir.filePath("link1-" + tag + ".ogg");
    const QString second = m_dir.filePath("link2-" + tag + ".ogg");
    QString error = encode(first, {firstRate, 1}, 440, "1");
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = encode(second, {secondRate, secondChannels}, 660, secondSerial);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QFile a(first), b(second);
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    const QString path = m_dir.filePath("chained-" + tag + ".ogg");
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Ogg allows streams to follow one another directly, so joining the bytes of two complete
    // files gives a valid chained file.
    out.write(a.readAll() + b.readAll());
    out.close();
    const QByteArray file = QFile::encodeName(path);
    const Decoded whole = decodeAll(file);
    QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
    QCOMPARE(whole.format, (PcmFormat{firstRate, 1}));
    // Equality with the first file alone means that nothing of the second link was added and
    // nothing of the first was lost at the join.
    QCOMPARE(whole.samples, decodeAll(QFile::encodeName(first)).samples);
    const auto index = buildSeekIndex(file, nullptr, &error);
    QVERIFY2(index, qPrintable(error));
    // A decoder opened afresh, and one taken over from the decode above (which read up to the
    // second link).
    for (const bool fresh : {true, false}) {
        if (fresh)
            decodeAll(QFile::encodeName(first)); // the song's decoder is not the one kept open
        else
            decodeAll(file);
        auto decoder = makeAudioDecoder(file);
        QVERIFY(decoder->open(file, index.get(), &error));
        // The first link has one channel, so sample and frame counts are the same here and no
        // factor for channels appears below.
        const std::int64_t total = std::int64_t(whole.samples.size());
        std::vector<std::int16_t> block(1024);
        std::mt19937 random(3);
        for (int i = 0; i < 300; ++i) {
            // Up to 1999 frames beyond the first link's end. In the joined file there is real
            // audio behind that point, so a seek that went by bytes or page times alone could
            // return some of it.
            const std::int64_t frame = std::int64_t(random() % std::uint64_t(total + 2000));
            QVERIFY2(decoder->seek(frame, &error), qPrintable(error));
            const std::int64_t got = decoder->read(block.data(), 1024, &error);
            // With total 132300, frame 1000 gives the full 1024, frame 132000 gives 300, and frame
            // 133000 gives -700, which is raised to 0.
            const std::int64_t wanted = std::clamp<std::int64_t>(total - frame, 0, 1024);
            QVERIFY2(got == wanted,
                     qPrintable(QStringLiteral("seek %1 to frame %2: %3 frames, not %4")
                                    .arg(i)
                                    .arg(frame)
                                    .arg(got)
                                    .arg(wanted)));
            QVERIFY(std::equal(block.begin(), block.begin() + got, whole.samples.begin() + frame));
        }
    }
}

// Starts with a QCoreApplication and no GUI, so the tests run without a display. The .moc include
// after it is needed because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TstAudioDecoder)
#include "tst_audiodecoder.moc"
