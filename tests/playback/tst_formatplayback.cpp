// SPDX-License-Identifier: GPL-3.0-or-later
// Speed and snapping on every format: the pause snapper and the stretch session read songs
// through the decoder factory, so an .opus or .m4a song snaps and plays as an MP3 does.
#include "audiodecoder.h"
#include "audiofixture.h"
#include "fakesoundoutput.h"
#include "keptoutput.h"
#include "pausesnapper.h"
#include "stretchsession.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// QTest keeps row values by metatype, so the enum is registered before addColumn and QFETCH use
// it; the macro must stand outside any namespace.
Q_DECLARE_METATYPE(AudioFixtureKind)

namespace {

// The frame numbers in the stretch test rest on this rate: 3.25 s * 48000 = 156000. It is also the
// rate Opus decodes at.
constexpr int kRate = 48000;

// Tone bursts of 0.6 s with 0.4 s of silence between them: burst i sounds from i s to
// i + 0.6 s, so the pause around i + 0.8 s is where a line boundary belongs.
std::vector<std::int16_t> burstSignal(const PcmFormat &format, int bursts)
{
    std::vector<std::int16_t> pcm =
        makeTestSignal(format, std::int64_t(bursts) * format.sampleRate, 11);
    // i counts frames, not samples. At 48000 the limit is 28800, so frames 28800 to 47999 of each
    // second are zeroed in every channel.
    for (std::int64_t i = 0; i < std::int64_t(pcm.size()) / format.channels; ++i)
        if (i % format.sampleRate >= format.sampleRate * 6 / 10)
            for (int c = 0; c < format.channels; ++c)
                pcm[std::size_t(i * format.channels + c)] = 0;
    return pcm;
}

// Gives interleaved stereo samples. A failed open returns an empty vector and a read error ends
// the loop with what came before it, so the caller has to check the size.
std::vector<std::int16_t> decodeAll(const QByteArray &path)
{
    std::vector<std::int16_t> out;
    auto decoder = makeAudioDecoder(path);
    QString error;
    if (!decoder->open(path, nullptr, &error))
        return out;
    std::vector<std::int16_t> block(4096 * 2);
    // read() counts frames while the vector counts samples, hence n * 2; a short last block adds
    // only the part it filled.
    for (std::int64_t n; (n = decoder->read(block.data(), 4096, &error)) > 0;)
        out.insert(out.end(), block.begin(), block.begin() + n * 2);
    return out;
}

} // namespace

class TstFormatPlayback : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void snapsALineIntoThePauses_data();
    void snapsALineIntoThePauses();
    void stretchPlaysWhatTheLinearDecodeHolds_data();
    void stretchPlaysWhatTheLinearDecodeHolds();

private:
    QString song(AudioFixtureKind kind);
    QTemporaryDir m_dir;
};

void TstFormatPlayback::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Writes each kind's song once and reuses it for later rows and tests. On failure it logs the
// reason and returns an empty path, which callers must check, as QVERIFY cannot return from a
// function with a result.
QString TstFormatPlayback::song(AudioFixtureKind kind)
{
    // The kind's number keeps two kinds apart even where they share an extension.
    const QString path =
        m_dir.filePath(QStringLiteral("song%1%2").arg(int(kind)).arg(audioFixtureExtension(kind)));
    if (QFile::exists(path))
        return path;
    const PcmFormat format{kRate, 2};
    QString error;
    if (!writeAudioFixture(path, kind, burstSignal(format, 8), format, &error)) {
        qWarning("%s", qPrintable(error));
        return {};
    }
    return path;
}

void TstFormatPlayback::snapsALineIntoThePauses_data()
{
    QTest::addColumn<AudioFixtureKind>("kind");
    QTest::addColumn<bool>("withIndex");
    QTest::newRow("opus") << AudioFixtureKind::OpusOgg << false;
    QTest::newRow("opus, seek index") << AudioFixtureKind::OpusOgg << true;
    QTest::newRow("aac in m4a") << AudioFixtureKind::AacM4a << false;
    QTest::newRow("aac in m4a, seek index") << AudioFixtureKind::AacM4a << true;
}

// Stamps 150 ms off the pauses' middles (2.8 s and 4.8 s, as 1/4000 s offsets 11200 and
// 19200) snap into the pauses (2.6..3.0 s and 4.6..5.0 s).
void TstFormatPlayback::snapsALineIntoThePauses()
{
    QFETCH(AudioFixtureKind, kind);
    QFETCH(bool, withIndex);
    const QString path = song(kind);
    QVERIFY(!path.isEmpty());
    const QByteArray file = QFile::encodeName(path);
    QString error;
    // Stays null in the rows without an index, so the snapper is run both ways on each format.
    std::shared_ptr<const SeekIndex> index;
    if (withIndex) {
        index = buildSeekIndex(file, nullptr, &error);
        QVERIFY2(index, qPrintable(error));
    }
    const QList<std::int32_t> offsets{0, 11200 - 600, 19200 + 600, 27200};
    SnappedStretch stretch;
    QVERIFY2(snapLineStretch(file, index.get(), offsets, 4, 1, &stretch, &error),
             qPrintable(error));
    // The 40 units keep the result more than 10 ms inside the pause, clear of the burst on either
    // side.
    QVERIFY2(stretch.startOffset > 10400 + 40 && stretch.startOffset < 12000 - 40,
             qPrintable(QString::number(stretch.startOffset)));
    // A missing end must fail here, before it is dereferenced below.
    QVERIFY(stretch.endOffset);
    QVERIFY2(*stretch.endOffset > 18400 + 40 && *stretch.endOffset < 20000 - 40,
             qPrintable(QString::number(*stretch.endOffset)));
}

void TstFormatPlayback::stretchPlaysWhatTheLinearDecodeHolds_data()
{
    QTest::addColumn<AudioFixtureKind>("kind");
    QTest::newRow("aac in m4a") << AudioFixtureKind::AacM4a;
    QTest::newRow("aac adts") << AudioFixtureKind::AacAdts;
    QTest::newRow("alac") << AudioFixtureKind::AlacM4a;
    QTest::newRow("vorbis") << AudioFixtureKind::VorbisOgg;
    QTest::newRow("opus") << AudioFixtureKind::OpusOgg;
    QTest::newRow("flac") << AudioFixtureKind::Flac;
    QTest::newRow("flac without seek table") << AudioFixtureKind::FlacNoSeekTable;
    QTest::newRow("wav") << AudioFixtureKind::Wav;
}

// At 1.0 the stretch from 3.25 s to 5.5 s is handed over untouched: frames 156000..264000 of
// the linear decode. At 1.5 and 0.75 it is stretched to about 2.25 s / speed.
void TstFormatPlayback::stretchPlaysWhatTheLinearDecodeHolds()
{
    QFETCH(AudioFixtureKind, kind);
    const QString path = song(kind);
    QVERIFY(!path.isEmpty());
    const QByteArray file = QFile::encodeName(path);
    const std::vector<std::int16_t> whole = decodeAll(file);
    // At least 768000 samples: this catches a failed decode and ensures the comparison below stays
    // inside the vector. A decode may run longer than the source.
    QVERIFY(whole.size() >= std::size_t(8 * kRate * 2));
    QString error;
    const auto index = buildSeekIndex(file, nullptr, &error);
    QVERIFY2(index, qPrintable(error));
    const std::int64_t start = 156000;
    const std::int64_t end = 264000;
    for (const double speed : {1.0, 1.5, 0.75}) {
        // Each speed gets its own sink, output and session, so written holds one play only.
        auto sink = std::make_shared<FakeSink>();
        KeptOutput output(fakeFactory(sink));
        StretchSession session(output);
        QVERIFY2(session.openSong(file, index.get(), &error), qPrintable(error));
        QCOMPARE(session.format(), (PcmFormat{kRate, 2}));
        session.setSpeed(speed);
        QCOMPARE(session.prepare(start, end, {}, &error), StretchSession::Outcome::Done);
        std::int64_t playedFrames = 0;
        QCOMPARE(session.play({}, {}, &playedFrames, &error), StretchSession::Outcome::Done);
        QVERIFY(session.drain(&error));
        const std::vector<std::int16_t> &played = sink->written;
        if (speed == 1.0) {
            QCOMPARE(qint64(played.size()), qint64((end - start) * 2));
            // Frame 156000 begins at sample 312000. The size check above must come first, as
            // std::equal walks the whole of played.
            QVERIFY(std::equal(played.begin(), played.end(), whole.begin() + start * 2));
        } else {
            // 108000 frames become 72000 at 1.5 and 144000 at 0.75; with 2 % allowed, they may be
            // off by less than 1440 and 2880.
            const double expected = double(end - start) / speed;
            QVERIFY2(std::abs(double(played.size() / 2) - expected) < 0.02 * expected,
                     qPrintable(QString::number(played.size() / 2)));
        }
    }
}

QTEST_GUILESS_MAIN(TstFormatPlayback)
#include "tst_formatplayback.moc"
