// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3fixture.h"

#include "mp3decoder.h"

#include <QFile>

#include <lame/lame.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

// Deterministic generator for fixture audio and tag filler (xorshift32): the same seed gives
// the same file on every machine.
class FixtureRandom
{
public:
    // The multiplier is odd, so different seeds give different 32-bit states before the zero
    // check.
    explicit FixtureRandom(unsigned seed) : m_state(seed * 2654435761u + 0x9e3779b9u)
    {
        // Shifts and XORs turn zero into zero, so a zero state would give nothing but zeros.
        if (m_state == 0)
            m_state = 1;
    }
    // Each of the three steps can be undone, so a nonzero state stays nonzero and the result is
    // never 0.
    std::uint32_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    // Uniform in [low, high].
    int between(int low, int high) { return low + int(next() % std::uint32_t(high - low + 1)); }

private:
    std::uint32_t m_state;
};

// Returns interleaved samples for one or two channels. Everything random comes from recipe.seed,
// so a recipe repeats its audio exactly in the noise case, where no floating-point sine is
// involved.
static std::vector<short> generateFixtureAudio(const Mp3FixtureOptions &recipe)
{
    // Rounds rather than truncates, so a duration with no exact binary form does not lose a frame:
    // 0.1 s at 44100 Hz is 4410 frames.
    const std::int64_t frameCount = std::llround(recipe.seconds * recipe.sampleRate);
    std::vector<short> samples(std::size_t(frameCount * recipe.channels));
    FixtureRandom random(recipe.seed);
    if (recipe.signal == Mp3FixtureOptions::Noise) {
        for (short &sample : samples)
            sample = short(random.between(-12000, 12000));
        return samples;
    }
    // Three tones a channel, new ones every half second, well below the Nyquist rate of the
    // lowest fixture rate (8 kHz).
    const std::int64_t segmentFrames = std::max<std::int64_t>(1, recipe.sampleRate / 2);
    // One row a channel, so channels must not exceed 2. Both rows are drawn even for mono, so a
    // mono fixture has the same tones as the first channel of a stereo one with the same seed and
    // rate.
    double frequencies[2][3] = {};
    for (std::int64_t frame = 0; frame < frameCount; ++frame) {
        if (frame % segmentFrames == 0) {
            for (auto &channel : frequencies) {
                for (double &hz : channel)
                    hz = random.between(110, 3500);
            }
        }
        const double seconds = double(frame) / recipe.sampleRate;
        for (int channel = 0; channel < recipe.channels; ++channel) {
            double value = 0;
            // Three tones of 7000 reach 21000 at most, which fits a short without clamping.
            for (double hz : frequencies[channel])
                value += 7000.0 * std::sin(2 * std::numbers::pi * hz * seconds);
            samples[std::size_t(frame * recipe.channels + channel)] = short(std::lround(value));
        }
    }
    return samples;
}

static void appendBigEndian32(QByteArray *bytes, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes->append(char((value >> shift) & 0xff));
}

static void appendLittleEndian32(QByteArray *bytes, std::uint32_t value)
{
    for (int shift = 0; shift <= 24; shift += 8)
        bytes->append(char((value >> shift) & 0xff));
}

// ID3v2.3: a 10-byte header with a syncsafe size, then frames (4-byte id, plain big-endian
// size, 2 flag bytes), then zero padding.
static QByteArray makeId3v2Tag(int pictureBytes, unsigned seed)
{
    QByteArray frames;
    // id must have four characters. The size counts the content but not the frame's own 10-byte
    // header: TIT2 below holds an encoding byte and 16 letters, so its size is 17.
    const auto appendFrame = [&frames](const char *id, const QByteArray &content) {
        frames.append(id, 4);
        appendBigEndian32(&frames, std::uint32_t(content.size()));
        frames.append(2, '\0');
        frames.append(content);
    };
    appendFrame("TIT2", QByteArray(1, '\0') + "lineplay fixture");
    QByteArray picture(1, '\0'); // ISO-8859-1 text
    picture.append("image/jpeg");
    picture.append('\0');
    picture.append(char(3)); // front cover
    picture.append('\0');    // empty description
    // These four JPEG opening bytes count towards pictureBytes, so the filler loop starts at 4. A
    // smaller pictureBytes still gives these four.
    picture.append("\xff\xd8\xff\xe0", 4);
    // The changed seed gives the filler another sequence than the audio, which starts from the
    // plain seed.
    FixtureRandom random(seed ^ 0x1d3u);
    // Random bytes hold plenty of 0xff 0xfX pairs: false MPEG frame syncs inside the tag.
    for (int i = 4; i < pictureBytes; ++i)
        picture.append(char(random.next() & 0xff));
    appendFrame("APIC", picture);
    // Appended before the size is taken, because the tag's size includes its padding.
    frames.append(512, '\0');

    // The explicit length keeps the zero bytes, at which a plain C string would end. They are the
    // revision and the flags, after major version 3.
    QByteArray tag("ID3\x03\x00\x00", 6);
    // Seven bits go into each byte, so the top bit stays clear and the size cannot look like a
    // frame sync. A size of 1000 is 7 * 128 + 104 and becomes 00 00 07 68. Four such bytes hold 28
    // bits, so the tag must stay below 256 MiB.
    const std::uint32_t size = std::uint32_t(frames.size());
    for (int shift = 21; shift >= 0; shift -= 7)
        tag.append(char((size >> shift) & 0x7f));
    return tag + frames;
}

// APEv2 with header and footer; the size field counts the items and the footer.
static QByteArray makeApeTag()
{
    QByteArray items;
    // The size covers the value alone; the key has no length field and ends at its zero byte.
    // Title takes 8 + 5 + 1 + 16 = 30 bytes and Artist 8 + 6 + 1 + 8 = 23.
    const auto appendItem = [&items](const char *key, const QByteArray &value) {
        appendLittleEndian32(&items, std::uint32_t(value.size()));
        appendLittleEndian32(&items, 0); // UTF-8 text, read-write
        items.append(key);
        items.append('\0');
        items.append(value);
    };
    appendItem("Title", "lineplay fixture");
    appendItem("Artist", "lineplay");
    // Runs after the items are complete, as it reads their size: 53 bytes of items and a 32-byte
    // footer give 85. The header is not counted, though the block is the same 32 bytes.
    const auto block = [&items](bool isHeader) {
        QByteArray b("APETAGEX");
        appendLittleEndian32(&b, 2000);
        appendLittleEndian32(&b, std::uint32_t(items.size() + 32));
        // The number of items; it must match the appendItem calls above.
        appendLittleEndian32(&b, 2);
        // Bit 31 says that the tag has a header, bit 29 that this block is that header. A reader
        // coming from the end of the file learns from the footer's bit 31 that 32 more bytes
        // precede the items.
        appendLittleEndian32(&b, (1u << 31) | (isHeader ? 1u << 29 : 0u));
        b.append(8, '\0');
        return b;
    };
    return block(true) + items + block(false);
}

// The fields must add up to 128 bytes, since readers look for TAG exactly that far from the end: 3
// + 30 + 30 + 30 + 4 + 30 + 1.
static QByteArray makeId3v1Tag()
{
    const auto field = [](const char *text, int width) {
        QByteArray f(text);
        // Pads short text with zeros and cuts text that is too long, so the width holds either
        // way.
        f.resize(width, '\0');
        return f;
    };
    return "TAG" + field("lineplay fixture", 30) + field("lineplay", 30) + field("tests", 30) +
           field("2024", 4) + field("generated audio", 30) + QByteArray(1, char(12));
}

// Replaces lame's own printing, which would clutter the test output; failures are reported through
// return codes and *error instead.
static void silentLameReport(const char *, va_list) {}

// The CRC-16 of a LAME tag (polynomial 0x8005, bits taken low first, starting at 0).
static std::uint16_t lameTagCrc(const unsigned char *bytes, std::size_t count)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        // Works from the low bit up, so the polynomial appears bit-reversed: 0x8005 becomes
        // 0xa001.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xa001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

// Adds extraFrames to the encoder delay in the LAME tag of the frame in tag, and renews the
// tag's CRC. The tag follows the 120-byte Xing/Info header; its delay and padding are 12 bits
// each at byte 21, its CRC (over the frame up to it) at byte 34.
static bool addLameTagDelay(unsigned char *tag, std::size_t tagBytes, int extraFrames)
{
    const QByteArray frame(reinterpret_cast<const char *>(tag), qsizetype(tagBytes));
    // lame marks variable and average bitrate files with Xing and constant bitrate files with
    // Info, so either may be there.
    qsizetype xing = frame.indexOf("Xing");
    if (xing < 0)
        xing = frame.indexOf("Info");
    const qsizetype lame = xing + 120;
    // The last byte touched is lame + 35, hence 36. This also rejects a missing marker, for which
    // lame was computed from -1, before it is used as an offset.
    if (xing < 0 || lame + 36 > qsizetype(tagBytes))
        return false;
    unsigned char *delay = tag + lame + 21;
    // The delay is the first byte and the high half of the second. A delay of 576 (0x240) with
    // 1000 extra gives 1576 (0x628), stored as 0x62 and 0x8 in the next high half.
    const int frames = ((delay[0] << 4) | (delay[1] >> 4)) + extraFrames;
    // The field has 12 bits, so a sum above 4095 is refused rather than wrapped.
    if (frames > 0xfff)
        return false;
    delay[0] = static_cast<unsigned char>(frames >> 4);
    // The low half of this byte belongs to the padding field and is kept.
    delay[1] = static_cast<unsigned char>(((frames & 0xf) << 4) | (delay[1] & 0x0f));
    // Computed after the delay is changed, because the delay lies in the bytes it covers. It is
    // stored high byte first.
    const std::uint16_t crc = lameTagCrc(tag, std::size_t(lame + 34));
    tag[lame + 34] = static_cast<unsigned char>(crc >> 8);
    tag[lame + 35] = static_cast<unsigned char>(crc & 0xff);
    return true;
}

// A frame of silence with the header of the layer III frame at firstFrame (padding cleared)
// and a VBRI header 32 bytes after that header.
static QByteArray makeVbriFrame(const QByteArray &firstFrame, int sampleRate, int delayFrames,
                                int frameCount)
{
    // Layer III bitrates by the header's 4-bit index. Index 0 (free format) and 15 (not allowed)
    // map to 0, which is refused below.
    static const int mpeg1Kbps[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                      112, 128, 160, 192, 224, 256, 320, 0};
    static const int mpeg2Kbps[16] = {0,  8,  16, 24,  32,  40,  48,  56,
                                      64, 80, 96, 112, 128, 144, 160, 0};
    if (firstFrame.size() < 4)
        return {};
    const auto b1 = static_cast<unsigned char>(firstFrame[1]);
    const auto b2 = static_cast<unsigned char>(firstFrame[2]) & ~0x02u; // no padding
    // Both version bits set mean MPEG-1: 0xfb gives 3, while 0xf3 gives 2, which is MPEG-2. The
    // version decides both the bitrate table and the samples in a frame, hence 144000 or 72000
    // below.
    const bool mpeg1 = ((b1 >> 3) & 3) == 3;
    const int kbps = (mpeg1 ? mpeg1Kbps : mpeg2Kbps)[b2 >> 4];
    // Rounded down, as an unpadded frame is: 128 kbps at 44100 Hz gives 417 bytes. A reader finds
    // the next frame by the same sum, so the length must agree with the copied header.
    const int frameBytes = (mpeg1 ? 144000 : 72000) * kbps / sampleRate;
    // The VBRI header takes 26 bytes from offset 36. At 8 kbps and 24000 Hz a frame has just 24
    // bytes, so no header fits and the result is empty.
    if (kbps == 0 || frameBytes < 36 + 26)
        return {};
    QByteArray frame(frameBytes, '\0');
    frame[0] = firstFrame[0];
    frame[1] = firstFrame[1];
    frame[2] = char(b2);
    frame[3] = firstFrame[3];
    QByteArray vbri("VBRI");
    const auto append16 = [&vbri](int value) {
        vbri.append(char((value >> 8) & 0xff));
        vbri.append(char(value & 0xff));
    };
    append16(1);           // version
    append16(delayFrames); // encoder delay
    append16(75);          // quality
    // The stream's byte count, left at zero.
    appendBigEndian32(&vbri, 0);
    appendBigEndian32(&vbri, std::uint32_t(frameCount));
    append16(0); // table of contents: no entries
    // The table's scale, bytes per entry and frames per entry; with no entries, nothing follows
    // them.
    append16(1);
    append16(2);
    append16(0);
    // 4 bytes of frame header and 32 more, whatever the version or channel count; a Xing header's
    // place depends on both. The replaced length equals the inserted one, so the frame keeps its
    // size.
    frame.replace(36, vbri.size(), vbri);
    return frame;
}

// Builds the whole file in memory: ID3v2 tag, VBRI frame, audio, junk, false syncs, APE tag, ID3v1
// tag, each where the recipe asks for it. *out is set only on success. The encoder settings must
// all come before lame_init_params, which checks them and fixes the rest.
static bool encodeMp3Fixture(const Mp3FixtureOptions &recipe, QByteArray *out, QString *error)
{
    // lame_close is the deleter, so each early return below frees the encoder.
    std::unique_ptr<lame_global_flags, decltype(&lame_close)> lame(lame_init(), &lame_close);
    if (!lame) {
        *error = QStringLiteral("lame cannot start.");
        return false;
    }
    lame_global_flags *gfp = lame.get();
    lame_set_errorf(gfp, silentLameReport);
    lame_set_debugf(gfp, silentLameReport);
    lame_set_msgf(gfp, silentLameReport);
    lame_set_in_samplerate(gfp, recipe.sampleRate);
    // Without a set output rate lame may choose a lower one for a low bitrate, and the fixture
    // would not have the recipe's rate. The check after lame_init_params makes sure.
    lame_set_out_samplerate(gfp, recipe.sampleRate);
    lame_set_num_channels(gfp, recipe.channels);
    lame_set_mode(gfp, recipe.channels == 1 ? MONO : JOINT_STEREO);
    lame_set_quality(gfp, 7); // fast; the tests need valid streams, not fine sound
    lame_set_write_id3tag_automatic(gfp, 0);
    lame_set_bWriteVbrTag(gfp, recipe.xingHeader ? 1 : 0);
    lame_set_error_protection(gfp, recipe.crc ? 1 : 0);
    switch (recipe.mode) {
    case Mp3FixtureOptions::Cbr:
        lame_set_VBR(gfp, vbr_off);
        lame_set_brate(gfp, recipe.bitrateKbps);
        break;
    case Mp3FixtureOptions::Vbr:
        lame_set_VBR(gfp, vbr_default);
        lame_set_VBR_quality(gfp, float(recipe.vbrQuality));
        break;
    case Mp3FixtureOptions::Abr:
        lame_set_VBR(gfp, vbr_abr);
        lame_set_VBR_mean_bitrate_kbps(gfp, recipe.bitrateKbps);
        break;
    }
    if (lame_init_params(gfp) < 0) {
        *error = QStringLiteral("lame refuses %1 Hz, %2 channels, %3 kbps.")
                     .arg(recipe.sampleRate)
                     .arg(recipe.channels)
                     .arg(recipe.bitrateKbps);
        return false;
    }
    if (lame_get_out_samplerate(gfp) != recipe.sampleRate) {
        *error = QStringLiteral("lame would resample %1 Hz.").arg(recipe.sampleRate);
        return false;
    }

    QByteArray file;
    if (recipe.id3v2Bytes > 0)
        file = makeId3v2Tag(recipe.id3v2Bytes, recipe.seed);
    // Where the first MPEG frame begins. The LAME tag and the VBRI frame are placed here later, so
    // nothing may be put before it in between.
    const qsizetype audioStart = file.size();

    std::vector<short> pcm = generateFixtureAudio(recipe);
    const std::int64_t frameCount = std::int64_t(pcm.size()) / recipe.channels;
    const int blockFrames = 4096;
    // The worst case lame documents, 1.25 bytes a sample plus 7200: 12320 bytes for 4096. The same
    // buffer serves the flush.
    std::vector<unsigned char> mp3(blockFrames * 5 / 4 + 7200);
    for (std::int64_t frame = 0; frame < frameCount; frame += blockFrames) {
        // The last block takes what is left: 10000 frames go in as 4096, 4096 and 1808.
        const int n = int(std::min<std::int64_t>(blockFrames, frameCount - frame));
        short *block = pcm.data() + frame * recipe.channels;
        // The interleaved call expects sample pairs, so mono uses the planar one with the same
        // block for both sides. The result may be 0 while lame is still gathering a frame.
        const int written =
            recipe.channels == 2
                ? lame_encode_buffer_interleaved(gfp, block, n, mp3.data(), int(mp3.size()))
                : lame_encode_buffer(gfp, block, block, n, mp3.data(), int(mp3.size()));
        if (written < 0) {
            *error = QStringLiteral("lame failed to encode (%1).").arg(written);
            return false;
        }
        file.append(reinterpret_cast<const char *>(mp3.data()), written);
    }
    // Writes out the frames lame still holds. It must come before the LAME tag is fetched, since
    // the padding and the length are known only now.
    const int flushed = lame_encode_flush(gfp, mp3.data(), int(mp3.size()));
    if (flushed < 0) {
        *error = QStringLiteral("lame failed to flush (%1).").arg(flushed);
        return false;
    }
    file.append(reinterpret_cast<const char *>(mp3.data()), flushed);

    if (recipe.xingHeader) {
        // lame left an empty frame of the right size as the first audio frame; the finished
        // LAME tag (delay, padding, length) takes its place.
        unsigned char tag[8192];
        // When the buffer is too small lame returns the size it needs and writes nothing, so the
        // result is compared with the buffer as well as with zero.
        const std::size_t tagBytes = lame_get_lametag_frame(gfp, tag, sizeof tag);
        if (tagBytes == 0 || tagBytes > sizeof tag ||
            audioStart + qsizetype(tagBytes) > file.size()) {
            *error = QStringLiteral("lame wrote no LAME tag.");
            return false;
        }
        if (recipe.extraLameDelayFrames != 0 &&
            !addLameTagDelay(tag, tagBytes, recipe.extraLameDelayFrames)) {
            *error = QStringLiteral("The LAME tag cannot take a longer delay.");
            return false;
        }
        // Equal lengths, so the audio behind it does not move.
        file.replace(audioStart, qsizetype(tagBytes), reinterpret_cast<const char *>(tag),
                     qsizetype(tagBytes));
    }
    if (recipe.vbriHeader) {
        // A recipe with both headers gets an empty frame here and so fails with the message below.
        // Otherwise the first audio frame's four header bytes serve as the model.
        const QByteArray vbri =
            recipe.xingHeader
                ? QByteArray()
                : makeVbriFrame(file.mid(audioStart, 4), recipe.sampleRate, recipe.vbriDelayFrames,
                                int(lame_get_frameNum(gfp)) + 1);
        if (vbri.isEmpty()) {
            *error = QStringLiteral("No VBRI frame fits these settings.");
            return false;
        }
        // Inserted, not replaced: without a LAME tag lame leaves no empty frame, and the first
        // frame here is real audio.
        file.insert(audioStart, vbri);
    }
    if (recipe.junkTailBytes > 0) {
        FixtureRandom random(recipe.seed ^ 0x7a11u);
        for (int i = 0; i < recipe.junkTailBytes; ++i)
            file.append(char(random.between(0, 0xfe))); // never 0xff: no frame sync
    }
    // Each block is 21 bytes and opens like a frame header: the sync bits are set, but the bitrate
    // index is 0, free format, so the header gives no frame length. Ten blocks add 210 bytes with
    // a false sync at each start.
    for (int i = 0; i < recipe.syncRunTailBlocks; ++i) {
        file.append("\xff\xff\x00\x00", 4);
        file.append(QByteArray(17, '\0'));
    }
    // Goes before the ID3v1 tag, which has to be the last 128 bytes of the file.
    if (recipe.apeTag)
        file.append(makeApeTag());
    if (recipe.id3v1)
        file.append(makeId3v1Tag());
    *out = std::move(file);
    return true;
}

static bool writeFile(const QString &path, const QByteArray &bytes, QString *error)
{
    QFile out(path);
    // The tests run in order and stop at the first failure. A short write counts as one, and the
    // flush brings out errors that buffering would hold back.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() ||
        !out.flush()) {
        *error = QStringLiteral("Cannot write %1: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}

// Encodes the caller's samples in the way of encodeMp3Fixture, but at a constant bitrate, with a
// LAME tag and without other tags. format.channels must be 1 or 2. The file is written at the very
// end, so a failed encode leaves path untouched.
bool writeMp3FromPcm(const QString &path, const std::vector<std::int16_t> &pcm,
                     const PcmFormat &format, int bitrateKbps, QString *error)
{
    std::unique_ptr<lame_global_flags, decltype(&lame_close)> lame(lame_init(), &lame_close);
    if (!lame) {
        *error = QStringLiteral("lame cannot start.");
        return false;
    }
    lame_global_flags *gfp = lame.get();
    lame_set_errorf(gfp, silentLameReport);
    lame_set_debugf(gfp, silentLameReport);
    lame_set_msgf(gfp, silentLameReport);
    lame_set_in_samplerate(gfp, format.sampleRate);
    lame_set_out_samplerate(gfp, format.sampleRate);
    lame_set_num_channels(gfp, format.channels);
    lame_set_mode(gfp, format.channels == 1 ? MONO : JOINT_STEREO);
    lame_set_quality(gfp, 5);
    lame_set_write_id3tag_automatic(gfp, 0);
    lame_set_bWriteVbrTag(gfp, 1);
    lame_set_VBR(gfp, vbr_off);
    lame_set_brate(gfp, bitrateKbps);
    // A refused setting and a changed output rate share one message; the rate is read only if the
    // settings were accepted.
    if (lame_init_params(gfp) < 0 || lame_get_out_samplerate(gfp) != format.sampleRate) {
        *error = QStringLiteral("lame refuses %1 Hz, %2 channels, %3 kbps.")
                     .arg(format.sampleRate)
                     .arg(format.channels)
                     .arg(bitrateKbps);
        return false;
    }

    QByteArray file;
    std::vector<short> block;
    // Whole frames only: a last sample without its partner in stereo is left out.
    const std::int64_t frameCount = std::int64_t(pcm.size()) / format.channels;
    const int blockFrames = 4096;
    std::vector<unsigned char> mp3(blockFrames * 5 / 4 + 7200);
    for (std::int64_t frame = 0; frame < frameCount; frame += blockFrames) {
        const int n = int(std::min<std::int64_t>(blockFrames, frameCount - frame));
        // Copied because lame's interleaved call takes a pointer to non-const samples and pcm is
        // const. The vector keeps its memory from block to block.
        block.assign(pcm.begin() + std::ptrdiff_t(frame * format.channels),
                     pcm.begin() + std::ptrdiff_t((frame + n) * format.channels));
        const int written =
            format.channels == 2
                ? lame_encode_buffer_interleaved(gfp, block.data(), n, mp3.data(), int(mp3.size()))
                : lame_encode_buffer(gfp, block.data(), block.data(), n, mp3.data(),
                                     int(mp3.size()));
        if (written < 0) {
            *error = QStringLiteral("lame failed to encode (%1).").arg(written);
            return false;
        }
        file.append(reinterpret_cast<const char *>(mp3.data()), written);
    }
    const int flushed = lame_encode_flush(gfp, mp3.data(), int(mp3.size()));
    if (flushed < 0) {
        *error = QStringLiteral("lame failed to flush (%1).").arg(flushed);
        return false;
    }
    file.append(reinterpret_cast<const char *>(mp3.data()), flushed);
    // The finished LAME tag takes the place of the empty first frame lame left for it.
    unsigned char tag[8192];
    const std::size_t tagBytes = lame_get_lametag_frame(gfp, tag, sizeof tag);
    if (tagBytes == 0 || tagBytes > sizeof tag || qsizetype(tagBytes) > file.size()) {
        *error = QStringLiteral("lame wrote no LAME tag.");
        return false;
    }
    // The offset is 0 because no ID3v2 tag comes before the audio here.
    file.replace(qsizetype(0), qsizetype(tagBytes), reinterpret_cast<const char *>(tag),
                 qsizetype(tagBytes));
    return writeFile(path, file, error);
}

bool writeMp3Fixture(const QString &path, const Mp3FixtureOptions &recipe, QString *error)
{
    QByteArray file;
    // The file is opened only after a successful encode, so a bad recipe leaves an existing one
    // alone.
    return encodeMp3Fixture(recipe, &file, error) && writeFile(path, file, error);
}

// Each part has an encoder of its own and brings its own headers and tags, so tags can land in the
// middle of the file. Three parts have between inserted twice; no parts give an empty file.
// Nothing is written if one part fails.
bool writeMp3Sequence(const QString &path, const std::vector<Mp3FixtureOptions> &parts,
                      const QByteArray &between, QString *error)
{
    QByteArray file;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        QByteArray part;
        if (!encodeMp3Fixture(parts[i], &part, error))
            return false;
        if (i > 0)
            file.append(between);
        file.append(part);
    }
    return writeFile(path, file, error);
}

bool appendZeroTail(const QString &path, qint64 bytes, QString *error)
{
    QFile file(path);
    // ReadWrite keeps what the file holds, and QFile::resize fills the added bytes with zeros. A
    // missing file is created, and then consists of the zeros alone.
    if (!file.open(QIODevice::ReadWrite) || !file.resize(file.size() + bytes)) {
        *error = QStringLiteral("Cannot lengthen %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// MPEG-1 covers 32000, 44100 and 48000 Hz with 1152 samples a channel; the lower rates are MPEG-2
// and 2.5 with half as many.
int mp3SamplesPerFrame(int sampleRate)
{
    return sampleRate >= 32000 ? 1152 : 576;
}

// Reads to the end in blocks of blockFrames, which must be positive. If open fails, *samples and
// *format are unchanged; if a later read fails, *samples holds what was decoded before it.
bool decodeWholeMp3(const QByteArray &path, std::vector<std::int16_t> *samples, PcmFormat *format,
                    QString *error, const QByteArray &backend, std::int64_t blockFrames)
{
    Mp3Decoder decoder;
    decoder.setBackend(backend);
    if (!decoder.open(path, nullptr, error))
        return false;
    *format = decoder.format();
    samples->clear();
    std::vector<std::int16_t> block(std::size_t(blockFrames * format->channels));
    for (;;) {
        // A read may give fewer frames than asked for without being the last; only 0 ends the
        // loop. Just the frames returned are copied, as the rest of the block may be left from an
        // earlier read.
        const std::int64_t frames = decoder.read(block.data(), blockFrames, error);
        if (frames < 0)
            return false;
        if (frames == 0)
            return true;
        samples->insert(samples->end(), block.begin(),
                        block.begin() + std::ptrdiff_t(frames * format->channels));
    }
}
