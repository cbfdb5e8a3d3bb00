// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3decoder.h"
#include "mp3fixture.h"
#include "privileges.h"
#include "songindexjob.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A gapless stream with a LAME tag starts 1105 samples into the raw decode: LAME's encoder
// delay of 576 plus libmpg123's decoder delay of 529. MPEG frame k therefore begins at frame
// k * samplesPerFrame - 1105 of the gapless stream (at k * samplesPerFrame without the tag).
static constexpr std::int64_t kDecoderDelayFrames = 529;
static constexpr std::int64_t kLameGaplessStartFrames = 576 + kDecoderDelayFrames;

struct EncodedSong
{
    Mp3FixtureOptions recipe;
    QByteArray path;
    PcmFormat format;
    std::vector<std::int16_t> samples; // the whole gapless decode: the reference
    std::shared_ptr<const Mp3FrameIndex> index;

    std::int64_t frameCount() const { return std::int64_t(samples.size()) / format.channels; }
    // First frame of the gapless stream that belongs to MPEG frame k.
    std::int64_t mpegFrameStart(int k) const
    {
        const int samplesPerFrame = mp3SamplesPerFrame(format.sampleRate);
        std::int64_t start = std::int64_t(k) * samplesPerFrame;
        if (recipe.xingHeader)
            start -= kLameGaplessStartFrames + recipe.extraLameDelayFrames;
        if (recipe.vbriHeader) {
            start -= samplesPerFrame;
            if (recipe.vbriDelayFrames > 0)
                start -= recipe.vbriDelayFrames + kDecoderDelayFrames;
        }
        return start;
    }
};

// Reads frames [start, end) after a seek, or to the end of the song when end < 0, in blocks
// of an odd size so that block edges fall anywhere inside MPEG frames.
static bool readStretch(Mp3Decoder *decoder, std::int64_t start, std::int64_t end,
                        std::vector<std::int16_t> *out, QString *error)
{
    out->clear();
    if (!decoder->seek(start, error))
        return false;
    const int channels = decoder->format().channels;
    const std::int64_t blockFrames = 1013;
    std::vector<std::int16_t> block(std::size_t(blockFrames * channels));
    std::int64_t frames = 0;
    while (end < 0 || start + frames < end) {
        const std::int64_t wanted =
            end < 0 ? blockFrames : std::min(blockFrames, end - start - frames);
        const std::int64_t n = decoder->read(block.data(), wanted, error);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        out->insert(out->end(), block.begin(), block.begin() + std::ptrdiff_t(n * channels));
        frames += n;
    }
    return true;
}

// Reads to the end of the song in blocks of blockFrames; false with *error on a failure.
static bool readToEnd(Mp3Decoder *decoder, std::int64_t blockFrames, std::vector<std::int16_t> *out,
                      QString *error)
{
    const int channels = decoder->format().channels;
    std::vector<std::int16_t> block(std::size_t(blockFrames * channels));
    for (;;) {
        const std::int64_t n = decoder->read(block.data(), blockFrames, error);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->insert(out->end(), block.begin(), block.begin() + std::ptrdiff_t(n * channels));
    }
}

static double rms(const std::int16_t *samples, std::size_t count)
{
    double energy = 0;
    for (std::size_t i = 0; i < count; ++i)
        energy += double(samples[i]) * samples[i];
    return count ? std::sqrt(energy / double(count)) : 0;
}

// Empty when got holds exactly the song's frames [start, start + got frames) and wantFrames
// of them; else where and how it differs.
static QString compareWithReference(const std::vector<std::int16_t> &got, const EncodedSong &song,
                                    std::int64_t start, std::int64_t wantFrames)
{
    const int channels = song.format.channels;
    const std::int64_t gotFrames = std::int64_t(got.size()) / channels;
    const std::int64_t common = std::min(gotFrames, wantFrames);
    for (std::int64_t i = 0; i < common * channels; ++i) {
        const std::int16_t want = song.samples[std::size_t(start * channels + i)];
        if (got[std::size_t(i)] != want) {
            return QStringLiteral("frame %1 (stretch frame %2, channel %3) is %4, not %5")
                .arg(start + i / channels)
                .arg(i / channels)
                .arg(i % channels)
                .arg(got[std::size_t(i)])
                .arg(want);
        }
    }
    if (gotFrames != wantFrames)
        return QStringLiteral("%1 frames, not %2").arg(gotFrames).arg(wantFrames);
    return QString();
}

class TstMp3Decoder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void gaplessDecodeHasTheEncodedLength_data();
    void gaplessDecodeHasTheEncodedLength();
    void stretchEqualsWholeDecode_data();
    void stretchEqualsWholeDecode();
    void seeksBackAndForthInOneDecoder_data();
    void seeksBackAndForthInOneDecoder();
    void stoppedSeekFailsAndTheNextOneWorks_data();
    void stoppedSeekFailsAndTheNextOneWorks();

    void vbriHeaderFrameIsSkipped_data();
    void vbriHeaderFrameIsSkipped();
    void damagedEndEndsTheSong_data();
    void damagedEndEndsTheSong();
    void seeksAfterADamagedEndAreExact_data();
    void seeksAfterADamagedEndAreExact();
    void nothingPastTheAudioIsSearched_data();
    void nothingPastTheAudioIsSearched();
    void channelSwitchPlaysOn_data();
    void channelSwitchPlaysOn();
    void rateChangeEndsTheSong();
    void layerChangeEndsTheSong_data();
    void layerChangeEndsTheSong();
    void seeksPastJunkBetweenFramesAreExact_data();
    void seeksPastJunkBetweenFramesAreExact();
    void seeksPastAFrameLibmpg123CannotDecodeAreExact_data();
    void seeksPastAFrameLibmpg123CannotDecodeAreExact();
    void silenceIsNotTakenForDamage();

    void openFailsWithASentence_data();
    void openFailsWithASentence();
    void readOnlyFileOpensWithoutPrivileges();
    void fileCutWhileOpenFailsTheRead_data();
    void fileCutWhileOpenFailsTheRead();
    void fileCutBeforeOpenEndsNormally();
    void unlinkedFileStillDecodes();
    void indexOfAnotherFileIsIgnored_data();
    void indexOfAnotherFileIsIgnored();

    void indexCoversEveryFrameOfALongSong();
    void indexScanStopsWhenCancelled();
    void songIndexJobDeliversTheIndex();
    void songIndexJobDestroyedWhileScanning();

private:
    const EncodedSong &song(const QString &name) const { return m_songs.at(name); }
    QString writeSong(const QString &fileName, const Mp3FixtureOptions &recipe);

    QTemporaryDir m_dir;
    std::map<QString, EncodedSong> m_songs;
};

QString TstMp3Decoder::writeSong(const QString &fileName, const Mp3FixtureOptions &recipe)
{
    const QString path = m_dir.filePath(fileName);
    QString error;
    if (!writeMp3Fixture(path, recipe, &error))
        qFatal("%s", qPrintable(error));
    return path;
}

void TstMp3Decoder::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const auto make = [](auto change) {
        Mp3FixtureOptions recipe;
        change(recipe);
        return recipe;
    };
    const std::pair<const char *, Mp3FixtureOptions> encodings[] = {
        // At 32 kbps a frame is too small for the LAME tag, and at 48 kHz the bit reservoir
        // reaches back 9 frames and more.
        {"cbr32-48k", make([](Mp3FixtureOptions &s) {
             s.sampleRate = 48000;
             s.bitrateKbps = 32;
             s.xingHeader = false;
         })},
        // Over a thousand MPEG frames: more than libmpg123's default index holds.
        {"cbr128-long", make([](Mp3FixtureOptions &s) {
             s.seconds = 30;
             s.signal = Mp3FixtureOptions::Tones;
         })},
        {"cbr320", make([](Mp3FixtureOptions &s) { s.bitrateKbps = 320; })},
        {"cbr64-48k-mono", make([](Mp3FixtureOptions &s) {
             s.sampleRate = 48000;
             s.channels = 1;
             s.bitrateKbps = 64;
             s.signal = Mp3FixtureOptions::Tones;
         })},
        {"vbr", make([](Mp3FixtureOptions &s) { s.mode = Mp3FixtureOptions::Vbr; })},
        // A LAME tag whose delay puts the gapless start into the second frame.
        {"vbr-late-start", make([](Mp3FixtureOptions &s) {
             s.mode = Mp3FixtureOptions::Vbr;
             s.extraLameDelayFrames = 1152;
         })},
        {"cbr128-start-in-frame-3", make([](Mp3FixtureOptions &s) {
             s.extraLameDelayFrames = 3456;
             s.signal = Mp3FixtureOptions::Tones;
         })},
        // A Fraunhofer VBRI header frame naming an encoder delay.
        {"cbr128-vbri", make([](Mp3FixtureOptions &s) {
             s.xingHeader = false;
             s.vbriHeader = true;
             s.vbriDelayFrames = 576;
             s.signal = Mp3FixtureOptions::Tones;
         })},
        {"vbr-no-xing", make([](Mp3FixtureOptions &s) {
             s.mode = Mp3FixtureOptions::Vbr;
             s.xingHeader = false;
         })},
        {"vbr-id3v2-300k", make([](Mp3FixtureOptions &s) {
             s.mode = Mp3FixtureOptions::Vbr;
             s.id3v2Bytes = 300000;
         })},
        {"abr-ape-id3v1", make([](Mp3FixtureOptions &s) {
             s.mode = Mp3FixtureOptions::Abr;
             s.apeTag = true;
             s.id3v1 = true;
         })},
        {"mpeg2-22k-mono", make([](Mp3FixtureOptions &s) {
             s.sampleRate = 22050;
             s.channels = 1;
             s.mode = Mp3FixtureOptions::Vbr;
         })},
        // Frames of 144 bytes: too small for the LAME tag.
        {"mpeg25-8k-mono", make([](Mp3FixtureOptions &s) {
             s.sampleRate = 8000;
             s.channels = 1;
             s.bitrateKbps = 16;
             s.xingHeader = false;
         })},
        // Side info under a checksum.
        {"mpeg2-22k-mono-crc", make([](Mp3FixtureOptions &s) {
             s.sampleRate = 22050;
             s.channels = 1;
             s.bitrateKbps = 32;
             s.crc = true;
             s.xingHeader = false;
         })},
        {"mpeg2-16k-stereo", make([](Mp3FixtureOptions &s) {
             s.sampleRate = 16000;
             s.bitrateKbps = 24;
             s.xingHeader = false;
         })},
        {"mpeg2-24k-stereo-vbr", make([](Mp3FixtureOptions &s) {
             s.sampleRate = 24000;
             s.mode = Mp3FixtureOptions::Vbr;
             s.signal = Mp3FixtureOptions::Tones;
         })},
        {"mpeg25-11k-stereo", make([](Mp3FixtureOptions &s) {
             s.sampleRate = 11025;
             s.bitrateKbps = 16;
             s.xingHeader = false;
         })},
        // The lowest bit rate: frames of 24 bytes, 11 of them audio data, which begins up to
        // 255 bytes back: more frames than a preroll of 12 holds.
        {"mpeg2-24k-mono-8k", make([](Mp3FixtureOptions &s) {
             s.sampleRate = 24000;
             s.channels = 1;
             s.bitrateKbps = 8;
             s.xingHeader = false;
         })},
    };
    for (const auto &[name, recipe] : encodings) {
        EncodedSong encoded;
        encoded.recipe = recipe;
        encoded.path = QFile::encodeName(writeSong(QString::fromLatin1(name) + ".mp3", recipe));
        QString error;
        QVERIFY2(decodeWholeMp3(encoded.path, &encoded.samples, &encoded.format, &error),
                 qPrintable(error));
        encoded.index = buildMp3FrameIndex(encoded.path, nullptr, &error);
        QVERIFY2(encoded.index, qPrintable(error));
        m_songs.emplace(QString::fromLatin1(name), std::move(encoded));
    }
}

void TstMp3Decoder::gaplessDecodeHasTheEncodedLength_data()
{
    QTest::addColumn<QString>("name");
    for (const auto &[name, encoded] : m_songs)
        QTest::newRow(qPrintable(name)) << name;
}

// The reference itself: the file's own rate and channels, not silence, and with a LAME tag
// exactly the samples that were encoded (delay and padding trimmed).
void TstMp3Decoder::gaplessDecodeHasTheEncodedLength()
{
    QFETCH(QString, name);
    const EncodedSong &encoded = song(name);
    QCOMPARE(encoded.format, (PcmFormat{encoded.recipe.sampleRate, encoded.recipe.channels}));
    const std::int64_t encodedFrames =
        std::llround(encoded.recipe.seconds * encoded.recipe.sampleRate);
    if (encoded.recipe.xingHeader)
        QCOMPARE(encoded.frameCount(), encodedFrames - encoded.recipe.extraLameDelayFrames);
    else if (encoded.recipe.vbriHeader)
        QVERIFY(encoded.frameCount() >= encodedFrames - kDecoderDelayFrames);
    else
        QVERIFY(encoded.frameCount() >= encodedFrames);
    double energy = 0;
    for (const std::int16_t sample : encoded.samples)
        energy += double(sample) * sample;
    QVERIFY(std::sqrt(energy / double(encoded.samples.size())) > 1000);
}

void TstMp3Decoder::stretchEqualsWholeDecode_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("withIndex");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end"); // -1: to the end of the song
    for (const auto &[name, encoded] : m_songs) {
        const int rate = encoded.format.sampleRate;
        const std::int64_t total = encoded.frameCount();
        const std::int64_t edge = encoded.mpegFrameStart(20);
        const int samplesPerFrame = mp3SamplesPerFrame(rate);
        const struct
        {
            const char *what;
            std::int64_t start, end;
        } stretches[] = {
            {"first line", 0, offsetToFrame(5431, rate)},
            {"middle line", offsetToFrame(6789, rate), offsetToFrame(12345, rate)},
            {"last line", offsetToFrame(17001, rate), -1},
            {"MPEG frame edges", edge, edge + 3 * samplesPerFrame},
            {"inside one MPEG frame", edge + 1, edge + samplesPerFrame - 1},
            {"start at the end", total, -1},
            {"start past the end", total + 4000, -1},
        };
        for (const bool withIndex : {false, true}) {
            for (const auto &stretch : stretches) {
                QTest::addRow("%s, %s, %s", qPrintable(name), stretch.what,
                              withIndex ? "index" : "no index")
                    << name << withIndex << qint64(stretch.start) << qint64(stretch.end);
            }
        }
    }
}

// A stretch starts and ends on the very samples of the whole decode, whatever the encoding.
void TstMp3Decoder::stretchEqualsWholeDecode()
{
    QFETCH(QString, name);
    QFETCH(bool, withIndex);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    const EncodedSong &encoded = song(name);
    Mp3Decoder decoder;
    QString error;
    QVERIFY2(decoder.open(encoded.path, withIndex ? encoded.index.get() : nullptr, &error),
             qPrintable(error));
    QCOMPARE(decoder.format(), encoded.format);
    std::vector<std::int16_t> got;
    QVERIFY2(readStretch(&decoder, start, end, &got, &error), qPrintable(error));
    const std::int64_t total = encoded.frameCount();
    const std::int64_t want = std::max<std::int64_t>(0, (end < 0 ? total : end) - start);
    const QString difference = compareWithReference(got, encoded, start, want);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TstMp3Decoder::seeksBackAndForthInOneDecoder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("withIndex");
    QTest::addColumn<QByteArray>("backend");
    for (const auto &[name, encoded] : m_songs) {
        QTest::addRow("%s, no index", qPrintable(name)) << name << false << QByteArray();
        QTest::addRow("%s, index", qPrintable(name)) << name << true << QByteArray();
        // Each back-end of libmpg123 rounds its own way: exact seeking must hold on all.
        // Except the dithering one: its noise is meant to differ from one decode to the next.
        for (const QByteArray &backend : mp3DecoderBackends()) {
            if (backend.contains("dither"))
                continue;
            QTest::addRow("%s, index, %s", qPrintable(name), backend.constData())
                << name << true << backend;
        }
    }
}

// Lines played in any order from one decoder: each seek leaves nothing of the one before.
// Besides some chosen stretches, a fixed pseudo-random sweep of starts over the whole song:
// a decoder state that a seek fails to restore shows as a one-step difference in a few
// samples here and there, which a handful of stretches can miss.
void TstMp3Decoder::seeksBackAndForthInOneDecoder()
{
    QFETCH(QString, name);
    QFETCH(bool, withIndex);
    QFETCH(QByteArray, backend);
    EncodedSong encoded = song(name);
    QString error;
    if (!backend.isEmpty()) {
        QVERIFY2(decodeWholeMp3(encoded.path, &encoded.samples, &encoded.format, &error, backend),
                 qPrintable(error));
    }
    const int rate = encoded.format.sampleRate;
    const std::int64_t total = encoded.frameCount();
    std::vector<std::pair<std::int64_t, std::int64_t>> order = {
        {offsetToFrame(15000, rate), -1},
        {0, offsetToFrame(3000, rate)},
        {offsetToFrame(9000, rate), offsetToFrame(11000, rate)},
        {encoded.mpegFrameStart(30), encoded.mpegFrameStart(32)},
        {total + 100, -1},
        {offsetToFrame(9000, rate) + 1, offsetToFrame(9500, rate)},
        {offsetToFrame(2000, rate), offsetToFrame(4000, rate)},
        {offsetToFrame(15000, rate), -1},
        {0, offsetToFrame(1000, rate)},
    };
    const std::int64_t sweepLength = 2 * mp3SamplesPerFrame(rate);
    std::uint32_t state = 2024;
    for (int i = 0; i < 150; ++i) {
        state = state * 1664525u + 1013904223u;
        const std::int64_t start = std::int64_t(state >> 8) % total;
        order.emplace_back(start, std::min(total, start + sweepLength));
    }

    Mp3Decoder decoder;
    decoder.setBackend(backend);
    QVERIFY2(decoder.open(encoded.path, withIndex ? encoded.index.get() : nullptr, &error),
             qPrintable(error));
    for (const auto &[start, end] : order) {
        std::vector<std::int16_t> got;
        QVERIFY2(readStretch(&decoder, start, end, &got, &error), qPrintable(error));
        const std::int64_t want = std::max<std::int64_t>(0, (end < 0 ? total : end) - start);
        const QString difference = compareWithReference(got, encoded, start, want);
        QVERIFY2(difference.isEmpty(),
                 qPrintable(QStringLiteral("from %1: %2").arg(start).arg(difference)));
    }
}

void TstMp3Decoder::openFailsWithASentence_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("expected");
    const QString noAudio = QStringLiteral("The song file holds no MP3 audio.");
    QTest::newRow("missing file") << "missing.mp3"
                                  << "Cannot open the song file: No such file or directory.";
    QTest::newRow("empty file") << "empty.mp3" << noAudio;
    QTest::newRow("text") << "text.mp3" << noAudio;
    QTest::newRow("random bytes") << "random.mp3" << noAudio;
    QTest::newRow("ID3v2 tag, no audio") << "tagonly.mp3" << noAudio;
    QTest::newRow("directory") << "directory.mp3"
                               << "The song file is not a regular file.";
    // Opening a FIFO for reading would wait for a writer forever.
    QTest::newRow("FIFO") << "fifo.mp3"
                          << "The song file is not a regular file.";
}

void TstMp3Decoder::openFailsWithASentence()
{
    QFETCH(QString, fileName);
    QFETCH(QString, expected);
    const QString path = m_dir.filePath(fileName);
    const auto writeBytes = [&path](const QByteArray &bytes) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    };
    if (fileName == "empty.mp3") {
        writeBytes(QByteArray());
    } else if (fileName == "text.mp3") {
        writeBytes(QByteArray("[00:01.00]This is a lyrics file, not a song.\n").repeated(2000));
    } else if (fileName == "random.mp3") {
        QByteArray bytes(256 * 1024, '\0');
        std::uint32_t state = 12345;
        for (char &byte : bytes) {
            state = state * 1664525u + 1013904223u;
            byte = char(state >> 24);
        }
        writeBytes(bytes);
    } else if (fileName == "tagonly.mp3") {
        // An ID3v2.3 header announcing 1000 bytes of zero padding, and nothing after it.
        writeBytes(QByteArray("ID3\x03\x00\x00\x00\x00\x07\x68", 10) + QByteArray(1000, '\0'));
    } else if (fileName == "directory.mp3") {
        QVERIFY(QDir(m_dir.path()).mkdir(fileName));
    } else if (fileName == "fifo.mp3") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }

    Mp3Decoder decoder;
    QString error;
    QVERIFY(!decoder.open(QFile::encodeName(path), nullptr, &error));
    QCOMPARE(error, expected);
    QCOMPARE(decoder.format(), PcmFormat{});
    std::int16_t block[64];
    QCOMPARE(decoder.read(block, 16, &error), -1);
    QCOMPARE(error, QStringLiteral("No song file is open."));

    std::vector<std::int16_t> samples;
    PcmFormat format;
    QVERIFY(!decodeWholeMp3(QFile::encodeName(path), &samples, &format, &error));
    QCOMPARE(error, expected);
    QVERIFY(!buildMp3FrameIndex(QFile::encodeName(path), nullptr, &error));
    QCOMPARE(error, expected);
}

// Song folders are often read-only. Root may open anything for writing, so the decoder runs
// in a child without root's file-access override; the check that the file cannot be opened
// for writing there shows the test would catch a decoder that asks for write access.
void TstMp3Decoder::readOnlyFileOpensWithoutPrivileges()
{
    const EncodedSong &encoded = song("vbr");
    const QString path = m_dir.filePath("readonly.mp3");
    QVERIFY(QFile::copy(QFile::decodeName(encoded.path), path));
    const QByteArray nativePath = QFile::encodeName(path);
    QCOMPARE(::chmod(nativePath.constData(), 0444), 0);

    bool ran = false;
    const QByteArray out = runWithoutFileAccessOverride(
        [&](int fd) {
            QString result;
            const int writable = ::open(nativePath.constData(), O_RDWR | O_CLOEXEC);
            if (writable >= 0) {
                ::close(writable);
                result = QStringLiteral("the file opened for writing");
            } else {
                Mp3Decoder decoder;
                std::vector<std::int16_t> got;
                QString error;
                if (!decoder.open(nativePath, nullptr, &error) ||
                    !readStretch(&decoder, 1000, -1, &got, &error))
                    result = error;
                else
                    result = compareWithReference(got, encoded, 1000, encoded.frameCount() - 1000);
            }
            const QByteArray text = result.isEmpty() ? QByteArray("ok") : result.toUtf8();
            (void)!::write(fd, text.constData(), size_t(text.size()));
        },
        &ran);
    QVERIFY2(ran, "could not decode without the file access override");
    QCOMPARE(QString::fromUtf8(out), QStringLiteral("ok"));
}

void TstMp3Decoder::fileCutWhileOpenFailsTheRead_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("seekPastTheCut");
    QTest::addColumn<double>("keptFraction");
    QTest::newRow("MPEG-1, read from the start, cut to half") << "vbr" << false << 0.5;
    QTest::newRow("MPEG-1, seek past the cut") << "vbr" << true << 0.5;
    QTest::newRow("MPEG-1, cut to nothing") << "vbr" << false << 0.0;
    QTest::newRow("MPEG-2, read from the start, cut to half") << "mpeg2-22k-mono" << false << 0.5;
    QTest::newRow("MPEG-2, seek past the cut") << "mpeg2-22k-mono" << true << 0.5;
}

// A song that shrinks under the decoder (rewritten by another program, or on a network
// share) fails with a sentence instead of ending early as if it were complete.
void TstMp3Decoder::fileCutWhileOpenFailsTheRead()
{
    QFETCH(QString, name);
    QFETCH(bool, seekPastTheCut);
    QFETCH(double, keptFraction);
    const EncodedSong &encoded = song(name);
    const QString path = m_dir.filePath(
        QStringLiteral("cut-%1.mp3").arg(QString::fromLatin1(QTest::currentDataTag())));
    QVERIFY(QFile::copy(QFile::decodeName(encoded.path), path));
    const QByteArray nativePath = QFile::encodeName(path);

    Mp3Decoder decoder;
    QString error;
    QVERIFY2(decoder.open(nativePath, encoded.index.get(), &error), qPrintable(error));
    const qint64 size = QFileInfo(path).size();
    QCOMPARE(::truncate(nativePath.constData(), off_t(size * keptFraction)), 0);

    const QString changed = QStringLiteral("The song file changed while it was read.");
    std::vector<std::int16_t> got;
    const std::int64_t start = seekPastTheCut ? encoded.frameCount() * 3 / 4 : 0;
    QVERIFY(!readStretch(&decoder, start, -1, &got, &error));
    QCOMPARE(error, changed);
    const std::int64_t gotFrames = std::int64_t(got.size()) / encoded.format.channels;
    QVERIFY(gotFrames < encoded.frameCount() - start);
    // What came before the failure is still the song.
    const QString difference = compareWithReference(got, encoded, start, gotFrames);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // The decoder stays failed; it does not start to report an ordinary end.
    std::int16_t block[256];
    QCOMPARE(decoder.read(block, 64, &error), -1);
    QCOMPARE(error, changed);
}

// The opposite case: a file that was already short when opened (a download cut mid-frame)
// simply ends, and what it holds decodes exactly.
void TstMp3Decoder::fileCutBeforeOpenEndsNormally()
{
    const EncodedSong &encoded = song("vbr");
    const QString path = m_dir.filePath("short.mp3");
    QVERIFY(QFile::copy(QFile::decodeName(encoded.path), path));
    const qint64 size = QFileInfo(path).size();
    QCOMPARE(::truncate(QFile::encodeName(path).constData(), off_t(size * 2 / 3 + 77)), 0);

    std::vector<std::int16_t> whole;
    PcmFormat format;
    QString error;
    QVERIFY2(decodeWholeMp3(QFile::encodeName(path), &whole, &format, &error), qPrintable(error));
    const std::int64_t frames = std::int64_t(whole.size()) / format.channels;
    QVERIFY(frames > encoded.frameCount() / 2 && frames < encoded.frameCount());

    Mp3Decoder decoder;
    QVERIFY2(decoder.open(QFile::encodeName(path), nullptr, &error), qPrintable(error));
    std::vector<std::int16_t> tail;
    QVERIFY2(readStretch(&decoder, frames / 2, -1, &tail, &error), qPrintable(error));
    QVERIFY(std::equal(tail.begin(), tail.end(), whole.begin() + (frames / 2) * format.channels,
                       whole.end()));
}

// Linux keeps an unlinked file's data while a descriptor is open: a song deleted during
// playback still plays, including seeks (which reopen the stream on the same descriptor).
void TstMp3Decoder::unlinkedFileStillDecodes()
{
    for (const char *name : {"vbr", "mpeg2-22k-mono"}) {
        const EncodedSong &encoded = song(name);
        const QString path = m_dir.filePath(QStringLiteral("unlinked-%1.mp3").arg(name));
        QVERIFY(QFile::copy(QFile::decodeName(encoded.path), path));
        Mp3Decoder decoder;
        QString error;
        QVERIFY2(decoder.open(QFile::encodeName(path), nullptr, &error), qPrintable(error));
        QVERIFY(QFile::remove(path));
        const std::int64_t starts[] = {encoded.frameCount() / 2, 0};
        for (const std::int64_t start : starts) {
            std::vector<std::int16_t> got;
            QVERIFY2(readStretch(&decoder, start, -1, &got, &error), qPrintable(error));
            const QString difference =
                compareWithReference(got, encoded, start, encoded.frameCount() - start);
            QVERIFY2(difference.isEmpty(), qPrintable(difference));
        }
    }
}

void TstMp3Decoder::indexOfAnotherFileIsIgnored_data()
{
    QTest::addColumn<bool>("samePathRewritten");
    QTest::newRow("index of another song") << false;
    QTest::newRow("index of the file this path held before") << true;
}

// An index belongs to one version of one file; applied to another it would send seeks to the
// wrong bytes.
void TstMp3Decoder::indexOfAnotherFileIsIgnored()
{
    QFETCH(bool, samePathRewritten);
    const QString path = m_dir.filePath(QStringLiteral("rewritten-%1.mp3").arg(samePathRewritten));
    const QByteArray nativePath = QFile::encodeName(path);
    Mp3FixtureOptions recipe;
    recipe.mode = Mp3FixtureOptions::Vbr;
    recipe.seed = 7;
    writeSong(QFileInfo(path).fileName(), recipe);
    QString error;
    std::shared_ptr<const Mp3FrameIndex> foreign;
    if (samePathRewritten) {
        foreign = buildMp3FrameIndex(nativePath, nullptr, &error);
        QVERIFY2(foreign, qPrintable(error));
        recipe.seed = 8; // same length and kind, other frame sizes
        writeSong(QFileInfo(path).fileName(), recipe);
    } else {
        foreign = song("vbr-id3v2-300k").index;
    }

    EncodedSong encoded;
    encoded.recipe = recipe;
    QVERIFY2(decodeWholeMp3(nativePath, &encoded.samples, &encoded.format, &error),
             qPrintable(error));
    Mp3Decoder decoder;
    QVERIFY2(decoder.open(nativePath, foreign.get(), &error), qPrintable(error));
    const int rate = encoded.format.sampleRate;
    for (const std::int64_t start :
         {offsetToFrame(14000, rate), offsetToFrame(3000, rate), offsetToFrame(9000, rate)}) {
        std::vector<std::int16_t> got;
        const std::int64_t end = start + offsetToFrame(2000, rate);
        QVERIFY2(readStretch(&decoder, start, end, &got, &error), qPrintable(error));
        const QString difference = compareWithReference(got, encoded, start, end - start);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
}

// libmpg123's index holds 1000 entries by default and then keeps only every other frame;
// the index asked for grows instead, one entry per frame, and names the file it belongs to.
void TstMp3Decoder::indexCoversEveryFrameOfALongSong()
{
    const EncodedSong &encoded = song("cbr128-long");
    const Mp3FrameIndex &index = *encoded.index;
    QCOMPARE(index.step, std::int64_t(1));
    const std::int64_t mpegFrames =
        (encoded.frameCount() + kLameGaplessStartFrames) / mp3SamplesPerFrame(44100);
    QVERIFY2(std::int64_t(index.frameOffsets.size()) >= mpegFrames,
             qPrintable(QStringLiteral("%1 entries").arg(index.frameOffsets.size())));
    QVERIFY(mpegFrames > 1000);
    QVERIFY(std::is_sorted(index.frameOffsets.begin(), index.frameOffsets.end()));

    struct stat status = {};
    QCOMPARE(::stat(encoded.path.constData(), &status), 0);
    QCOMPARE(index.fileSize, std::int64_t(status.st_size));
    QCOMPARE(index.mtimeNs,
             std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec);
    QCOMPARE(index.device, std::uint64_t(status.st_dev));
    QCOMPARE(index.inode, std::uint64_t(status.st_ino));
}

void TstMp3Decoder::indexScanStopsWhenCancelled()
{
    QString error;
    const std::atomic<bool> cancelled{true};
    QVERIFY(!buildMp3FrameIndex(song("cbr128-long").path, &cancelled, &error));
    QCOMPARE(error, QStringLiteral("The scan was cancelled."));
}

void TstMp3Decoder::songIndexJobDeliversTheIndex()
{
    const EncodedSong &encoded = song("cbr128-long");
    SongIndexJob job(encoded.path);
    QCOMPARE(job.path(), encoded.path);
    QTRY_VERIFY_WITH_TIMEOUT(job.index() != nullptr, 30000);
    const std::shared_ptr<const SeekIndex> seekIndex = job.index();
    const auto *index = dynamic_cast<const Mp3FrameIndex *>(seekIndex.get());
    QVERIFY(index);
    QCOMPARE(index->frameOffsets, encoded.index->frameOffsets);
    QCOMPARE(index->step, encoded.index->step);
    QCOMPARE(index->inode, encoded.index->inode);
}

// Selecting songs quickly destroys jobs mid-scan; each is cancelled and joined cleanly, and
// nothing of a destroyed one arrives later.
void TstMp3Decoder::songIndexJobDestroyedWhileScanning()
{
    int ready = 0;
    for (int i = 0; i < 20; ++i) {
        auto job = std::make_unique<SongIndexJob>(song("cbr128-long").path, [&ready] { ++ready; });
        QCoreApplication::processEvents();
        QVERIFY(job->index() == nullptr || ready > 0);
        job.reset();
    }
    const int readyBefore = ready;
    QTest::qWait(50);
    QCOMPARE(ready, readyBefore);
}

void TstMp3Decoder::stoppedSeekFailsAndTheNextOneWorks_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("through the index") << "vbr";
    QTest::newRow("decoded from the start") << "mpeg2-22k-mono";
}

// A stop requested on the seek's token ends it with a sentence, read() does not hand out
// audio from wherever libmpg123 was left, and the next seek is exact again.
void TstMp3Decoder::stoppedSeekFailsAndTheNextOneWorks()
{
    QFETCH(QString, name);
    const EncodedSong &encoded = song(name);
    Mp3Decoder decoder;
    QString error;
    QVERIFY2(decoder.open(encoded.path, encoded.index.get(), &error), qPrintable(error));
    const std::int64_t start = encoded.frameCount() * 3 / 4;
    std::stop_source stop;
    stop.request_stop();
    QVERIFY(!decoder.seek(start, &error, stop.get_token()));
    QCOMPARE(error, QStringLiteral("The seek was stopped."));
    std::int16_t block[512];
    error.clear();
    QCOMPARE(decoder.read(block, 128, &error), -1);
    QCOMPARE(error, QStringLiteral("The seek was stopped."));

    std::vector<std::int16_t> got;
    QVERIFY2(readStretch(&decoder, start, -1, &got, &error), qPrintable(error));
    const QString difference =
        compareWithReference(got, encoded, start, encoded.frameCount() - start);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TstMp3Decoder::vbriHeaderFrameIsSkipped_data()
{
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("delayFrames");
    QTest::newRow("44.1 kHz stereo, no delay") << 44100 << 2 << 0;
    QTest::newRow("44.1 kHz stereo, delay 576") << 44100 << 2 << 576;
    QTest::newRow("48 kHz mono, delay 1152") << 48000 << 1 << 1152;
    QTest::newRow("22.05 kHz stereo, delay 576") << 22050 << 2 << 576;
}

// The same audio with and without a VBRI frame in front: with it, the decode starts where the
// encoder's delay ends (libmpg123's decoder delay included, as for a LAME tag), not with a
// frame of silence. The synthesis filter runs once more, so samples may round a step apart.
void TstMp3Decoder::vbriHeaderFrameIsSkipped()
{
    QFETCH(int, sampleRate);
    QFETCH(int, channels);
    QFETCH(int, delayFrames);
    Mp3FixtureOptions recipe;
    recipe.sampleRate = sampleRate;
    recipe.channels = channels;
    recipe.bitrateKbps = 64;
    recipe.xingHeader = false;
    recipe.signal = Mp3FixtureOptions::Tones;
    recipe.seconds = 2;
    const QByteArray plainPath = QFile::encodeName(writeSong("plain.mp3", recipe));
    recipe.vbriHeader = true;
    recipe.vbriDelayFrames = delayFrames;
    const QByteArray vbriPath = QFile::encodeName(writeSong("vbri.mp3", recipe));

    std::vector<std::int16_t> plain, vbri;
    PcmFormat plainFormat, vbriFormat;
    QString error;
    QVERIFY2(decodeWholeMp3(plainPath, &plain, &plainFormat, &error), qPrintable(error));
    QVERIFY2(decodeWholeMp3(vbriPath, &vbri, &vbriFormat, &error), qPrintable(error));
    QCOMPARE(vbriFormat, plainFormat);
    const std::size_t shift =
        std::size_t(delayFrames > 0 ? delayFrames + kDecoderDelayFrames : 0) * channels;
    QCOMPARE(vbri.size() + shift, plain.size());
    int largest = 0;
    for (std::size_t i = 0; i < vbri.size(); ++i)
        largest = std::max(largest, std::abs(int(vbri[i]) - int(plain[i + shift])));
    QVERIFY2(largest <= 2, qPrintable(QStringLiteral("samples differ by up to %1").arg(largest)));
    QVERIFY(rms(vbri.data(), std::size_t(sampleRate / 10 * channels)) > 1000);
}

void TstMp3Decoder::damagedEndEndsTheSong_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("withIndex");
    for (const bool withIndex : {false, true}) {
        const char *index = withIndex ? "index" : "no index";
        QTest::addRow("junk after the audio, %s", index) << "junk" << withIndex;
        QTest::addRow("cut mid-frame, then junk, %s", index) << "cut junk" << withIndex;
        QTest::addRow("3 GB of zeros after the audio, %s", index) << "zeros" << withIndex;
        QTest::addRow("cut mid-frame, then zeros, %s", index) << "cut zeros" << withIndex;
    }
}

// libmpg123 gives up on the bytes after the audio with an error, often in the same call that
// decoded the last frames. The song ends there: every frame before it is kept, whatever the
// block size asked for, a line that runs into it plays to its end, and a line at or past the
// end plays nothing, without a failure.
void TstMp3Decoder::damagedEndEndsTheSong()
{
    QFETCH(QString, damage);
    QFETCH(bool, withIndex);
    Mp3FixtureOptions recipe;
    recipe.mode = Mp3FixtureOptions::Vbr;
    recipe.seconds = 3;
    recipe.junkTailBytes = damage.contains("junk") ? 5000 : 0;
    const QString path = writeSong(QStringLiteral("damaged.mp3"), recipe);
    QString error;
    if (damage.startsWith("cut")) {
        // Keep the junk, lose the end of the last frames: a frame that runs into it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        bytes.remove(bytes.size() - recipe.junkTailBytes - 300, 300);
        QVERIFY(file.resize(0));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    if (damage.contains("zeros"))
        QVERIFY2(appendZeroTail(path, 3LL << 30, &error), qPrintable(error));
    const QByteArray nativePath = QFile::encodeName(path);
    std::shared_ptr<const Mp3FrameIndex> index;
    if (withIndex) {
        index = buildMp3FrameIndex(nativePath, nullptr, &error);
        QVERIFY2(index, qPrintable(error));
    }

    EncodedSong encoded;
    encoded.recipe = recipe;
    for (const std::int64_t blockFrames : {1, 1000, 4096, 16384}) {
        Mp3Decoder decoder;
        QVERIFY2(decoder.open(nativePath, index.get(), &error), qPrintable(error));
        encoded.format = decoder.format();
        std::vector<std::int16_t> whole;
        QVERIFY2(readToEnd(&decoder, blockFrames, &whole, &error),
                 qPrintable(QStringLiteral("%1 frames a read: %2").arg(blockFrames).arg(error)));
        if (encoded.samples.empty()) {
            encoded.samples = whole;
            continue;
        }
        const QString difference = compareWithReference(whole, encoded, 0, encoded.frameCount());
        QVERIFY2(
            difference.isEmpty(),
            qPrintable(QStringLiteral("%1 frames a read: %2").arg(blockFrames).arg(difference)));
    }
    const std::int64_t encodedFrames = std::llround(recipe.seconds * recipe.sampleRate);
    if (damage.startsWith("cut"))
        QVERIFY(encoded.frameCount() > encodedFrames - 2 * 1152);
    else
        QCOMPARE(encoded.frameCount(), encodedFrames);

    Mp3Decoder decoder;
    QVERIFY2(decoder.open(nativePath, index.get(), &error), qPrintable(error));
    const std::int64_t total = encoded.frameCount();
    for (const std::int64_t start : {total - 3000, total, total + 44100}) {
        std::vector<std::int16_t> got;
        QVERIFY2(readStretch(&decoder, start, -1, &got, &error),
                 qPrintable(QStringLiteral("from %1: %2").arg(start).arg(error)));
        const QString difference =
            compareWithReference(got, encoded, start, std::max<std::int64_t>(0, total - start));
        QVERIFY2(difference.isEmpty(),
                 qPrintable(QStringLiteral("from %1: %2").arg(start).arg(difference)));
    }
}

void TstMp3Decoder::seeksAfterADamagedEndAreExact_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("withIndex");
    for (const bool withIndex : {false, true}) {
        const char *index = withIndex ? "index" : "no index";
        QTest::addRow("junk after the audio, %s", index) << "junk" << withIndex;
        QTest::addRow("cut mid-frame, then junk, %s", index) << "cut junk" << withIndex;
        QTest::addRow("another rate after junk, %s", index) << "rate" << withIndex;
        QTest::addRow("sync runs after the audio, %s", index) << "sync" << withIndex;
    }
}

// One decoder, every seek after a read that ran into the damaged end or a seek past it:
// where libmpg123 stopped must not steer the next seek, also not one back into the first
// frames (decoded from the start) or one a preroll away from them.
void TstMp3Decoder::seeksAfterADamagedEndAreExact()
{
    QFETCH(QString, damage);
    QFETCH(bool, withIndex);
    Mp3FixtureOptions recipe;
    recipe.bitrateKbps = 32; // small frames: the first frames are a short stretch
    recipe.xingHeader = false;
    recipe.seconds = 1;
    recipe.junkTailBytes = damage.contains("junk") ? 3000 : 0;
    recipe.syncRunTailBlocks = damage == "sync" ? 30 : 0;
    QString error;
    QString path;
    if (damage == "rate") {
        std::vector<Mp3FixtureOptions> parts{recipe, recipe};
        parts[1].sampleRate = 48000;
        parts[1].seed = 7;
        path = m_dir.filePath(QStringLiteral("damaged-seeks-rate.mp3"));
        QVERIFY2(writeMp3Sequence(path, parts, QByteArray(300, 'j'), &error), qPrintable(error));
    } else {
        path = writeSong(QStringLiteral("damaged-seeks.mp3"), recipe);
    }
    if (damage.startsWith("cut")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        bytes.remove(bytes.size() - recipe.junkTailBytes - 50, 50);
        QVERIFY(file.resize(0));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    EncodedSong encoded;
    encoded.recipe = recipe;
    encoded.path = QFile::encodeName(path);
    QVERIFY2(decodeWholeMp3(encoded.path, &encoded.samples, &encoded.format, &error),
             qPrintable(error));
    std::shared_ptr<const Mp3FrameIndex> index;
    if (withIndex) {
        index = buildMp3FrameIndex(encoded.path, nullptr, &error);
        QVERIFY2(index, qPrintable(error));
    }
    const std::int64_t total = encoded.frameCount();
    Mp3Decoder decoder;
    QVERIFY2(decoder.open(encoded.path, index.get(), &error), qPrintable(error));
    std::vector<std::int64_t> starts;
    for (const int k : {14, 3, 15, 16, 20, 9})
        starts.push_back(encoded.mpegFrameStart(k) + 300);
    starts.push_back(total - 700);
    for (const std::int64_t start : starts) {
        for (const std::int64_t before : {total + 44100, total - 2000}) {
            std::vector<std::int16_t> got;
            QVERIFY2(readStretch(&decoder, before, -1, &got, &error), qPrintable(error));
            QVERIFY2(readStretch(&decoder, start, -1, &got, &error), qPrintable(error));
            const QString difference =
                compareWithReference(got, encoded, start, std::max<std::int64_t>(0, total - start));
            QVERIFY2(
                difference.isEmpty(),
                qPrintable(
                    QStringLiteral("from %1 after %2: %3").arg(start).arg(before).arg(difference)));
        }
    }
}

void TstMp3Decoder::nothingPastTheAudioIsSearched_data()
{
    QTest::addColumn<QString>("gap");
    QTest::addColumn<bool>("withIndex");
    QTest::newRow("zeros, no index") << "zeros" << false;
    QTest::newRow("zeros, index") << "zeros" << true;
    QTest::newRow("junk, index") << "junk" << true;
}

// A song, then bytes that are no audio, then another song: the decoder's search for audio
// ends at the first song's end, so a line past it is past the end of the song. A search
// through the gap would take seconds, and find the second song.
void TstMp3Decoder::nothingPastTheAudioIsSearched()
{
    QFETCH(QString, gap);
    QFETCH(bool, withIndex);
    const EncodedSong &encoded = song("vbr");
    const QString path = m_dir.filePath(QStringLiteral("gap-%1.mp3").arg(gap));
    QFile::remove(path);
    QVERIFY(QFile::copy(QFile::decodeName(encoded.path), path));
    QString error;
    QByteArray filler;
    if (gap == "zeros") {
        QVERIFY2(appendZeroTail(path, 64LL << 20, &error), qPrintable(error));
    } else {
        std::uint32_t state = 99;
        filler.resize(4 << 20);
        for (char &byte : filler) {
            state = state * 1664525u + 1013904223u;
            byte = char((state >> 24) % 0xff); // never 0xff: no frame sync
        }
    }
    {
        QFile song(QFile::decodeName(encoded.path));
        QFile file(path);
        QVERIFY(song.open(QIODevice::ReadOnly) && file.open(QIODevice::Append));
        QVERIFY(file.write(filler + song.readAll()) > 0);
    }
    const QByteArray nativePath = QFile::encodeName(path);
    std::shared_ptr<const Mp3FrameIndex> index;
    if (withIndex) {
        index = buildMp3FrameIndex(nativePath, nullptr, &error);
        QVERIFY2(index, qPrintable(error));
    }
    Mp3Decoder decoder;
    QVERIFY2(decoder.open(nativePath, index.get(), &error), qPrintable(error));
    const std::int64_t total = encoded.frameCount();
    const std::int64_t rate = encoded.format.sampleRate;
    for (const std::int64_t start : {total + 60 * rate, total - 2000, total + 3 * rate}) {
        std::vector<std::int16_t> got;
        QVERIFY2(readStretch(&decoder, start, -1, &got, &error),
                 qPrintable(QStringLiteral("from %1: %2").arg(start).arg(error)));
        const QString difference =
            compareWithReference(got, encoded, start, std::max<std::int64_t>(0, total - start));
        QVERIFY2(difference.isEmpty(),
                 qPrintable(QStringLiteral("from %1: %2").arg(start).arg(difference)));
    }
}

void TstMp3Decoder::channelSwitchPlaysOn_data()
{
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<int>("firstChannels");
    QTest::newRow("44.1 kHz, stereo then mono") << 44100 << 2;
    QTest::newRow("44.1 kHz, mono then stereo") << 44100 << 1;
    QTest::newRow("22.05 kHz, stereo then mono") << 22050 << 2;
}

// A song whose frames switch between mono and stereo plays to its end in the first frame's
// layout: mono frames in a stereo song on both channels, stereo ones in a mono song mixed.
// Seeks into the second part are exact.
void TstMp3Decoder::channelSwitchPlaysOn()
{
    QFETCH(int, sampleRate);
    QFETCH(int, firstChannels);
    std::vector<Mp3FixtureOptions> parts(3);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].sampleRate = sampleRate;
        parts[i].channels = i % 2 == 0 ? firstChannels : 3 - firstChannels;
        parts[i].xingHeader = false;
        parts[i].signal = Mp3FixtureOptions::Tones;
        parts[i].seconds = 1.5;
        parts[i].seed = unsigned(i + 1);
    }
    const QString path = m_dir.filePath("switch.mp3");
    QString error;
    QVERIFY2(writeMp3Sequence(path, parts, QByteArray(), &error), qPrintable(error));
    EncodedSong encoded;
    encoded.path = QFile::encodeName(path);
    QVERIFY2(decodeWholeMp3(encoded.path, &encoded.samples, &encoded.format, &error),
             qPrintable(error));
    QCOMPARE(encoded.format, (PcmFormat{sampleRate, firstChannels}));
    const std::int64_t total = encoded.frameCount();
    QVERIFY2(total >= std::int64_t(4.5 * sampleRate),
             qPrintable(QStringLiteral("%1 frames").arg(total)));
    // The middle part is there, and in a stereo song on both channels alike.
    const std::int64_t middle = std::int64_t(2.0 * sampleRate);
    const std::int64_t span = sampleRate / 2;
    const std::int16_t *at = encoded.samples.data() + middle * firstChannels;
    QVERIFY(rms(at, std::size_t(span * firstChannels)) > 1000);
    if (firstChannels == 2) {
        for (std::int64_t i = 0; i < span; ++i)
            QCOMPARE(at[2 * i], at[2 * i + 1]);
    }

    const std::shared_ptr<const Mp3FrameIndex> index =
        buildMp3FrameIndex(encoded.path, nullptr, &error);
    QVERIFY2(index, qPrintable(error));
    Mp3Decoder decoder;
    QVERIFY2(decoder.open(encoded.path, index.get(), &error), qPrintable(error));
    for (const std::int64_t start : {middle, total - 1000, middle - span * 2}) {
        std::vector<std::int16_t> got;
        QVERIFY2(readStretch(&decoder, start, -1, &got, &error), qPrintable(error));
        const QString difference = compareWithReference(got, encoded, start, total - start);
        QVERIFY2(difference.isEmpty(),
                 qPrintable(QStringLiteral("from %1: %2").arg(start).arg(difference)));
    }
}

// Junk after a song, then frames of another rate that libmpg123 resyncs to: the song's audio
// ends where the rate changes, without a failure and with every frame before it.
void TstMp3Decoder::rateChangeEndsTheSong()
{
    std::vector<Mp3FixtureOptions> parts(2);
    parts[0].xingHeader = false;
    parts[0].seconds = 2;
    parts[1].xingHeader = false;
    parts[1].sampleRate = 48000;
    parts[1].seconds = 2;
    parts[1].seed = 5;
    QString error;
    const QString firstPath = writeSong("rate-first.mp3", parts[0]);
    std::vector<std::int16_t> first;
    PcmFormat firstFormat;
    QVERIFY2(decodeWholeMp3(QFile::encodeName(firstPath), &first, &firstFormat, &error),
             qPrintable(error));

    const QString path = m_dir.filePath("rate-change.mp3");
    QVERIFY2(writeMp3Sequence(path, parts, QByteArray(300, 'j'), &error), qPrintable(error));
    EncodedSong encoded;
    encoded.path = QFile::encodeName(path);
    encoded.format = firstFormat;
    encoded.samples = first;
    for (const std::int64_t blockFrames : {1000, 16384}) {
        std::vector<std::int16_t> whole;
        PcmFormat format;
        QVERIFY2(decodeWholeMp3(encoded.path, &whole, &format, &error, {}, blockFrames),
                 qPrintable(error));
        QCOMPARE(format, firstFormat);
        const std::int64_t frames = std::int64_t(whole.size()) / format.channels;
        QVERIFY2(
            frames <= encoded.frameCount() && frames >= encoded.frameCount() - 1152,
            qPrintable(QStringLiteral("%1 frames of %2").arg(frames).arg(encoded.frameCount())));
        const QString difference = compareWithReference(whole, encoded, 0, frames);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
}

void TstMp3Decoder::layerChangeEndsTheSong_data()
{
    QTest::addColumn<int>("layer");
    QTest::addColumn<bool>("withIndex");
    for (const bool withIndex : {false, true}) {
        const char *index = withIndex ? "index" : "no index";
        QTest::addRow("layer I frames, %s", index) << 1 << withIndex;
        QTest::addRow("layer II frames, %s", index) << 2 << withIndex;
    }
}

// Layer III audio, silent frames of another layer (MPEG-1, 44.1 kHz stereo, 128 kbps: a header
// and a body of zeros, which allocates no bits to any band), then more layer III audio. The
// song ends where the other layer starts: a decode from the start, any block size, and every
// seek agree on that, also a seek past it (libmpg123 would count a layer I frame's 384
// samples as 1152 and land elsewhere).
void TstMp3Decoder::layerChangeEndsTheSong()
{
    QFETCH(int, layer);
    QFETCH(bool, withIndex);
    std::vector<Mp3FixtureOptions> parts(2);
    parts[0].xingHeader = false;
    parts[0].seconds = 2;
    parts[1].xingHeader = false;
    parts[1].seconds = 2;
    parts[1].seed = 9;
    QString error;
    EncodedSong encoded;
    encoded.recipe = parts[0];
    const QString firstPath = writeSong("layer-first.mp3", parts[0]);
    QVERIFY2(
        decodeWholeMp3(QFile::encodeName(firstPath), &encoded.samples, &encoded.format, &error),
        qPrintable(error));
    // 78 MPEG frames of 1152: without a LAME tag nothing is trimmed.
    const std::int64_t total = 89856;
    QCOMPARE(encoded.frameCount(), total);

    // 136 bytes a layer I frame (384 samples), 417 a layer II frame (1152 samples).
    QByteArray frame =
        layer == 1 ? QByteArray::fromHex("ffff4000") : QByteArray::fromHex("fffd8000");
    frame.append(QByteArray((layer == 1 ? 136 : 417) - 4, '\0'));
    const QString path = m_dir.filePath(QStringLiteral("layer-change-%1.mp3").arg(layer));
    QVERIFY2(writeMp3Sequence(path, parts, frame.repeated(40), &error), qPrintable(error));
    const QByteArray nativePath = QFile::encodeName(path);
    std::shared_ptr<const Mp3FrameIndex> index;
    if (withIndex) {
        index = buildMp3FrameIndex(nativePath, nullptr, &error);
        QVERIFY2(index, qPrintable(error));
    }
    for (const std::int64_t blockFrames : {1000, 16384}) {
        Mp3Decoder decoder;
        QVERIFY2(decoder.open(nativePath, index.get(), &error), qPrintable(error));
        QCOMPARE(decoder.format(), encoded.format);
        std::vector<std::int16_t> whole;
        QVERIFY2(readToEnd(&decoder, blockFrames, &whole, &error), qPrintable(error));
        const QString difference = compareWithReference(whole, encoded, 0, total);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
    Mp3Decoder decoder;
    QVERIFY2(decoder.open(nativePath, index.get(), &error), qPrintable(error));
    // Within the first part, at its last frames, at its end, past the layer frames, and in the
    // second part, where a preroll no longer reaches back into the other layer (MPEG frame 151
    // of 195, counting each frame as 1152 samples).
    for (const std::int64_t start : {std::int64_t(30000), total - 700, total, total + 40 * 1152,
                                     std::int64_t(120000), std::int64_t(175000)}) {
        std::vector<std::int16_t> got;
        QVERIFY2(readStretch(&decoder, start, -1, &got, &error), qPrintable(error));
        const QString difference =
            compareWithReference(got, encoded, start, std::max<std::int64_t>(0, total - start));
        QVERIFY2(difference.isEmpty(),
                 qPrintable(QStringLiteral("from %1: %2").arg(start).arg(difference)));
    }
}

void TstMp3Decoder::seeksPastJunkBetweenFramesAreExact_data()
{
    QTest::addColumn<int>("bitrateKbps");
    QTest::addColumn<bool>("withIndex");
    for (const int kbps : {32, 128}) {
        QTest::addRow("%d kbps, index", kbps) << kbps << true;
        QTest::addRow("%d kbps, no index", kbps) << kbps << false;
    }
}

// A damaged copy: runs of junk between MPEG frames, which libmpg123 skips, and a frame that
// fails to decode. Every seek still lands on the samples a decode from the start has there.
void TstMp3Decoder::seeksPastJunkBetweenFramesAreExact()
{
    QFETCH(int, bitrateKbps);
    QFETCH(bool, withIndex);
    Mp3FixtureOptions recipe;
    recipe.xingHeader = false;
    recipe.bitrateKbps = bitrateKbps;
    recipe.seconds = 4;
    recipe.signal = Mp3FixtureOptions::Tones;
    const QString cleanPath =
        writeSong(QStringLiteral("junk-clean-%1.mp3").arg(bitrateKbps), recipe);
    QString error;
    const std::shared_ptr<const Mp3FrameIndex> cleanIndex =
        buildMp3FrameIndex(QFile::encodeName(cleanPath), nullptr, &error);
    QVERIFY2(cleanIndex, qPrintable(error));
    QFile clean(cleanPath);
    QVERIFY(clean.open(QIODevice::ReadOnly));
    const QByteArray bytes = clean.readAll();
    // 155 MPEG frames of 1152 samples.
    const std::vector<std::int64_t> &offsets = cleanIndex->frameOffsets;
    QCOMPARE(offsets.size(), std::size_t(155));

    // After every third frame, 1 to 88 bytes that hold no frame sync. And frame 40 is broken:
    // its first granule's first channel claims 4095 bits of audio data (part2_3_length, side
    // info bits 20-31), more than the frame and its reservoir hold, so libmpg123 gives it as
    // silence without running it through the synthesis filter.
    QByteArray damaged = bytes.left(qsizetype(offsets[0]));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const qsizetype end = i + 1 < offsets.size() ? qsizetype(offsets[i + 1]) : bytes.size();
        QByteArray frame = bytes.mid(qsizetype(offsets[i]), end - qsizetype(offsets[i]));
        if (i == 40) {
            frame[4 + 17] = char(frame[4 + 17] | 0x3f);
            frame[4 + 18] = char(frame[4 + 18] | 0xfc);
        }
        damaged.append(frame);
        if (i % 3 == 1)
            damaged.append(QByteArray(qsizetype(1 + (i * 29) % 88), '\x55'));
    }
    const QString path = m_dir.filePath(QStringLiteral("junk-%1.mp3").arg(bitrateKbps));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(damaged), damaged.size());
    file.close();

    const QByteArray nativePath = QFile::encodeName(path);
    EncodedSong encoded;
    encoded.recipe = recipe;
    QVERIFY2(decodeWholeMp3(nativePath, &encoded.samples, &encoded.format, &error),
             qPrintable(error));
    QCOMPARE(encoded.frameCount(), std::int64_t(155 * 1152));
    std::shared_ptr<const Mp3FrameIndex> index;
    if (withIndex) {
        index = buildMp3FrameIndex(nativePath, nullptr, &error);
        QVERIFY2(index, qPrintable(error));
    }
    Mp3Decoder decoder;
    QVERIFY2(decoder.open(nativePath, index.get(), &error), qPrintable(error));
    // Into every ninth MPEG frame, before and after the broken one, to the end: a filter a
    // frame off rounds only a sample here and there differently.
    for (std::int64_t start = 700; start < encoded.frameCount(); start += 9 * 1152 + 77) {
        std::vector<std::int16_t> got;
        QVERIFY2(readStretch(&decoder, start, -1, &got, &error), qPrintable(error));
        const QString difference =
            compareWithReference(got, encoded, start, encoded.frameCount() - start);
        QVERIFY2(difference.isEmpty(),
                 qPrintable(QStringLiteral("from %1: %2").arg(start).arg(difference)));
    }
}

void TstMp3Decoder::seeksPastAFrameLibmpg123CannotDecodeAreExact_data()
{
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("bitrateKbps");
    QTest::addColumn<int>("granule");     // the granule whose audio data is damaged
    QTest::addColumn<int>("claimedBits"); // the length of its audio data it then claims
    const struct
    {
        const char *what;
        int sampleRate, channels, bitrateKbps, granule, claimedBits;
    } encodings[] = {
        // Fewer bits than its Huffman codes take.
        {"MPEG-1 stereo, first granule", 44100, 2, 128, 0, 1},
        // Only the second granule is given as silence: the filter ends half a frame behind.
        {"MPEG-1 stereo, second granule", 44100, 2, 128, 1, 1},
        // More than the frame and its reservoir hold.
        {"MPEG-2 mono at 8 kbps", 24000, 1, 8, 0, 4095},
    };
    // Only with the index: before it is given such a frame is taken for sound (finding it costs
    // a decode of the song, too long for a press).
    for (const auto &encoding : encodings)
        QTest::addRow("%s", encoding.what)
            << encoding.sampleRate << encoding.channels << encoding.bitrateKbps << encoding.granule
            << encoding.claimedBits;
}

// A copy whose frame 40 is broken only inside its audio data: its header, its place and where
// its data begins are those of the encoded file, so nothing but a decode tells. One granule
// claims another length of audio data (part2_3_length) than its Huffman codes take;
// libmpg123 gives that granule as silence without running it through the synthesis filter, so
// every later sample of a decode from the start comes from a filter ring a granule behind a
// preroll's. Every seek still lands on the samples a decode from the start has there.
void TstMp3Decoder::seeksPastAFrameLibmpg123CannotDecodeAreExact()
{
    QFETCH(int, sampleRate);
    QFETCH(int, channels);
    QFETCH(int, bitrateKbps);
    QFETCH(int, granule);
    QFETCH(int, claimedBits);
    Mp3FixtureOptions recipe;
    recipe.xingHeader = false;
    recipe.sampleRate = sampleRate;
    recipe.channels = channels;
    recipe.bitrateKbps = bitrateKbps;
    recipe.seconds = 4;
    const QString name = QStringLiteral("broken-%1-%2-%3-%4")
                             .arg(sampleRate)
                             .arg(channels)
                             .arg(bitrateKbps)
                             .arg(granule);
    const QString cleanPath = writeSong(name + QStringLiteral("-clean.mp3"), recipe);
    QString error;
    const std::shared_ptr<const Mp3FrameIndex> cleanIndex =
        buildMp3FrameIndex(QFile::encodeName(cleanPath), nullptr, &error);
    QVERIFY2(cleanIndex, qPrintable(error));
    QCOMPARE(cleanIndex->undamagedFrames, std::int64_t(cleanIndex->frameOffsets.size()));
    QFile clean(cleanPath);
    QVERIFY(clean.open(QIODevice::ReadOnly));
    QByteArray bytes = clean.readAll();

    // part2_3_length of the granule's first channel: after main_data_begin, the private bits
    // and (MPEG-1) the scfsi bits, and the 59 bits of each channel of a first granule.
    const bool mpeg1 = sampleRate >= 32000;
    const int firstBit =
        mpeg1 ? 9 + (channels == 1 ? 5 : 3) + 4 * channels + granule * channels * 59 : 8 + channels;
    const qsizetype sideInfo = qsizetype(cleanIndex->frameOffsets.at(40)) + 4;
    for (int bit = firstBit; bit < firstBit + 12; ++bit) {
        const char mask = char(0x80 >> (bit % 8));
        char &byte = bytes[sideInfo + bit / 8];
        byte = char((claimedBits >> (firstBit + 11 - bit)) & 1 ? byte | mask : byte & ~mask);
    }
    const QString path = m_dir.filePath(name + QStringLiteral(".mp3"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();

    const QByteArray nativePath = QFile::encodeName(path);
    EncodedSong encoded;
    encoded.recipe = recipe;
    QVERIFY2(decodeWholeMp3(nativePath, &encoded.samples, &encoded.format, &error),
             qPrintable(error));
    const int samplesPerFrame = mp3SamplesPerFrame(sampleRate);
    // The broken granule is silence, and the song goes on past it.
    const std::int64_t brokenStart = 40 * samplesPerFrame + granule * 576;
    QCOMPARE(
        rms(&encoded.samples[std::size_t(brokenStart * channels)], std::size_t(576 * channels)),
        0.0);
    QVERIFY(encoded.frameCount() >= 100 * samplesPerFrame);
    const std::shared_ptr<const Mp3FrameIndex> index =
        buildMp3FrameIndex(nativePath, nullptr, &error);
    QVERIFY2(index, qPrintable(error));
    QCOMPARE(index->unbrokenFrames, 40);
    Mp3Decoder decoder;
    QVERIFY2(decoder.open(nativePath, index.get(), &error), qPrintable(error));
    // Into every seventh MPEG frame, before and after the broken one, to the end: a filter a
    // granule off rounds only a sample here and there differently.
    for (std::int64_t start = 300; start < encoded.frameCount();
         start += 7 * samplesPerFrame + 55) {
        std::vector<std::int16_t> got;
        QVERIFY2(readStretch(&decoder, start, -1, &got, &error), qPrintable(error));
        const QString difference =
            compareWithReference(got, encoded, start, encoded.frameCount() - start);
        QVERIFY2(difference.isEmpty(),
                 qPrintable(QStringLiteral("from %1: %2").arg(start).arg(difference)));
    }
}

// Digital silence, which LAME codes as granules without audio data, decodes to silence as a
// broken granule does; it is no damage, so seeks in such a song still go through the index
// (a seek that decodes from the start costs as long as the song up to it).
void TstMp3Decoder::silenceIsNotTakenForDamage()
{
    const PcmFormat format{24000, 1};
    std::vector<std::int16_t> pcm(std::size_t(format.sampleRate * 6));
    for (std::size_t i = std::size_t(format.sampleRate * 2); i < std::size_t(format.sampleRate * 4);
         ++i)
        pcm[i] = std::int16_t(8000 * std::sin(double(i) * 2 * M_PI * 440 / format.sampleRate));
    const QString path = m_dir.filePath(QStringLiteral("silence-between.mp3"));
    QString error;
    QVERIFY2(writeMp3FromPcm(path, pcm, format, 64, &error), qPrintable(error));
    const std::shared_ptr<const Mp3FrameIndex> index =
        buildMp3FrameIndex(QFile::encodeName(path), nullptr, &error);
    QVERIFY2(index, qPrintable(error));
    QVERIFY(index->frameOffsets.size() > 200);
    QCOMPARE(index->undamagedFrames, std::int64_t(index->frameOffsets.size()));
}

QTEST_GUILESS_MAIN(TstMp3Decoder)
#include "tst_mp3decoder.moc"
