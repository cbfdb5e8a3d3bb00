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
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A gapless stream with a LAME tag starts 1105 samples into the raw decode: LAME's encoder
// delay of 576 plus libmpg123's decoder delay of 529. MPEG frame k therefore begins at frame
// k * samplesPerFrame - 1105 of the gapless stream (at k * samplesPerFrame without the tag).
static constexpr std::int64_t kLameGaplessStartFrames = 576 + 529;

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
        return std::int64_t(k) * mp3SamplesPerFrame(format.sampleRate) -
               (recipe.xingHeader ? kLameGaplessStartFrames : 0);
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
        QCOMPARE(encoded.frameCount(), encodedFrames);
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
    for (const auto &[name, encoded] : m_songs) {
        QTest::addRow("%s, no index", qPrintable(name)) << name << false;
        QTest::addRow("%s, index", qPrintable(name)) << name << true;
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
    const EncodedSong &encoded = song(name);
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
    QString error;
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
    std::shared_ptr<const Mp3FrameIndex> index;
    while (!(index = job.index()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QCOMPARE(index->frameOffsets, encoded.index->frameOffsets);
    QCOMPARE(index->step, encoded.index->step);
    QCOMPARE(index->inode, encoded.index->inode);
}

// Selecting songs quickly destroys jobs mid-scan; each is cancelled and joined cleanly, and
// asking for the index from another thread meanwhile is safe.
void TstMp3Decoder::songIndexJobDestroyedWhileScanning()
{
    for (int i = 0; i < 20; ++i) {
        auto job = std::make_unique<SongIndexJob>(song("cbr128-long").path);
        std::thread reader([&job] {
            for (int k = 0; k < 50; ++k)
                (void)job->index();
        });
        reader.join();
        job.reset();
    }
}

QTEST_GUILESS_MAIN(TstMp3Decoder)
#include "tst_mp3decoder.moc"
