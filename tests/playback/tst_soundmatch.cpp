// SPDX-License-Identifier: GPL-3.0-or-later
// The matcher the sound tests judge a resampled recording by (findSamples(), soundsLike()):
// what it must accept of a right recording, what it must refuse of a wrong one. Run without a
// server, as on PipeWire, where the recording is not exact.

#include "soundcapture.h"

#include <QRandomGenerator>
#include <QTest>

#include <cstdint>
#include <vector>

namespace {

constexpr int kChannels = SoundCapture::channels;
constexpr int kRate = SoundCapture::sampleRate;

// Smoothed noise (two-point average): the kind of sound the tests play, with little above
// 15 kHz, so that small shifts keep it alike block by block.
std::vector<std::int16_t> smoothNoise(int frameCount, quint32 seed)
{
    QRandomGenerator random(seed);
    std::vector<std::int16_t> pcm(std::size_t(frameCount) * kChannels);
    std::int16_t last = 0;
    for (std::size_t i = 0; i < pcm.size(); i += kChannels) {
        const auto now = std::int16_t(random.bounded(-9000, 9000));
        for (int c = 0; c < kChannels; ++c)
            pcm[i + std::size_t(c)] = std::int16_t((last + now) / 2);
        last = now;
    }
    return pcm;
}

std::vector<std::int16_t> frames(const std::vector<std::int16_t> &pcm, int from, int to)
{
    return {pcm.begin() + std::ptrdiff_t(from) * kChannels,
            pcm.begin() + std::ptrdiff_t(to) * kChannels};
}

std::vector<std::int16_t> joined(std::vector<std::int16_t> a, const std::vector<std::int16_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::int16_t> silence(int frameCount)
{
    return std::vector<std::int16_t>(std::size_t(frameCount) * kChannels, 0);
}

} // namespace

class TstSoundMatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void judgesAResampledRecording_data();
    void judgesAResampledRecording();
};

void TstSoundMatch::initTestCase()
{
    qputenv("LINEPLAY_TEST_SOUND_SERVER", "pipewire");
    QVERIFY(!recordingIsExact());
}

void TstSoundMatch::judgesAResampledRecording_data()
{
    QTest::addColumn<std::vector<std::int16_t>>("heard");
    QTest::addColumn<std::vector<std::int16_t>>("expected");
    QTest::addColumn<bool>("soundsLikeIt");
    QTest::addColumn<bool>("found");

    // 13253 frames: 15 blocks of 20 ms and a last one of 23 frames.
    const std::vector<std::int16_t> line = smoothNoise(13'253 + 200, 3);
    const std::vector<std::int16_t> expected = frames(line, 100, 100 + 13'253);
    const int end = 100 + 13'253;
    QTest::newRow("the same") << expected << expected << true << true;
    // A recording through resamplers that starts 28 frames early (their ringing) and so ends
    // 28 frames early: the last block, shorter than that, hangs over its end.
    QTest::newRow("28 frames early, a short last block past the end")
        << frames(line, 72, end - 28) << expected << true << true;
    QTest::newRow("28 frames late") << frames(line, 128, end + 28) << expected << true << true;
    QTest::newRow("the last 5 ms not heard")
        << frames(line, 100, end - kRate / 200) << expected << false << false;
    QTest::newRow("the first 5 ms not heard")
        << frames(line, 100 + kRate / 200, end) << expected << false << false;
    QTest::newRow("20 ms missing inside")
        << joined(frames(line, 100, 5000), frames(line, 5000 + kRate / 50, end)) << expected
        << false << false;
    QTest::newRow("a 20 ms gap inside")
        << joined(joined(frames(line, 100, 5000), silence(kRate / 50)), frames(line, 5000, end))
        << expected << false << false;
    QTest::newRow("other noise") << frames(smoothNoise(13'253 + 200, 4), 100, end) << expected
                                 << false << false;
    // In a longer recording (other sound before and after it) only the whole line is found:
    // its end is no edge of the recording there.
    const std::vector<std::int16_t> before = smoothNoise(4000, 5);
    const std::vector<std::int16_t> after = smoothNoise(4000, 6);
    QTest::newRow("in a longer recording")
        << joined(joined(before, expected), after) << expected << false << true;
    QTest::newRow("in a longer recording, its last 28 frames not")
        << joined(joined(before, frames(line, 100, end - 28)), after) << expected << false << false;
}

// soundsLike() takes the heard sound for all of the expected one, and nothing else, only when
// it is; findSamples() finds it whole, or not at all.
void TstSoundMatch::judgesAResampledRecording()
{
    QFETCH(std::vector<std::int16_t>, heard);
    QFETCH(std::vector<std::int16_t>, expected);
    QFETCH(bool, soundsLikeIt);
    QFETCH(bool, found);
    QString why;
    QCOMPARE(soundsLike(heard, expected, &why), soundsLikeIt);
    if (soundsLikeIt)
        QVERIFY2(why.isEmpty(), qPrintable(why));
    else
        QVERIFY(!why.isEmpty());
    QCOMPARE(findSamples(heard, expected) >= 0, found);
}

QTEST_GUILESS_MAIN(TstSoundMatch)
#include "tst_soundmatch.moc"
