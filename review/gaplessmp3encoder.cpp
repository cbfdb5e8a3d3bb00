// SPDX-License-Identifier: GPL-3.0-or-later
#include "gaplessmp3encoder.h"

#include <lame/lame.h>

#include <algorithm>
#include <cstdarg>
#include <memory>

namespace {

// lame reports to stderr unless told otherwise; its failures come back as return codes.
void quietLameReport(const char *, va_list) {}

} // namespace

bool encodeGaplessMp3(const std::vector<std::int16_t> &pcm, const PcmFormat &format,
                      QByteArray *mp3, QString *error)
{
    if (format.channels != 1 && format.channels != 2) {
        *error = QStringLiteral("MP3 holds one or two channels, not %1.").arg(format.channels);
        return false;
    }
    // The deleter closes the encoder on each return path below.
    std::unique_ptr<lame_global_flags, decltype(&lame_close)> lame(lame_init(), &lame_close);
    if (!lame) {
        *error = QStringLiteral("The MP3 encoder cannot start.");
        return false;
    }
    lame_global_flags *gfp = lame.get();
    lame_set_errorf(gfp, quietLameReport);
    lame_set_debugf(gfp, quietLameReport);
    lame_set_msgf(gfp, quietLameReport);
    lame_set_in_samplerate(gfp, format.sampleRate);
    // Input and output rates are equal so that lame does not resample, which would change the
    // number of frames.
    lame_set_out_samplerate(gfp, format.sampleRate);
    lame_set_num_channels(gfp, format.channels);
    lame_set_mode(gfp, format.channels == 1 ? MONO : JOINT_STEREO);
    lame_set_quality(gfp, 2);
    lame_set_VBR(gfp, vbr_default);
    lame_set_VBR_quality(gfp, 2.0f);
    // An ID3 tag written by lame itself would come before the first frame, and the replacement at
    // offset 0 below would then hit the wrong bytes.
    lame_set_write_id3tag_automatic(gfp, 0);
    // lame leaves the first frame empty for the tag; it is filled in below.
    lame_set_bWriteVbrTag(gfp, 1);
    // The settings take effect here. The rate is read back so that a different output rate is
    // refused, not silently used.
    if (lame_init_params(gfp) < 0 || lame_get_out_samplerate(gfp) != format.sampleRate) {
        *error = QStringLiteral("The MP3 encoder refuses %1 Hz with %2 channels.")
                     .arg(format.sampleRate)
                     .arg(format.channels);
        return false;
    }

    mp3->clear();
    // A frame is one sample per channel. Samples left over that do not fill a frame are not
    // encoded.
    const std::int64_t frameCount = std::int64_t(pcm.size()) / format.channels;
    // With this size the buffer below holds 8192 * 5 / 4 + 7200 = 17440 bytes.
    constexpr int kBlockFrames = 8192;
    // lame's bound for one call: 1.25 * frames + 7200 bytes.
    std::vector<unsigned char> out(kBlockFrames * 5 / 4 + 7200);
    for (std::int64_t frame = 0; frame < frameCount; frame += kBlockFrames) {
        const int n = int(std::min<std::int64_t>(kBlockFrames, frameCount - frame));
        const short *block = pcm.data() + frame * format.channels;
        // Zero is a normal result, as lame holds samples back until it can fill an MP3 frame. The
        // mono call takes separate left and right buffers, so it gets the same block twice.
        const int written =
            format.channels == 2
                ? lame_encode_buffer_interleaved(gfp, const_cast<short *>(block), n, out.data(),
                                                 int(out.size()))
                : lame_encode_buffer(gfp, block, block, n, out.data(), int(out.size()));
        if (written < 0) {
            *error = QStringLiteral("The MP3 encoder failed (%1).").arg(written);
            return false;
        }
        mp3->append(reinterpret_cast<const char *>(out.data()), written);
    }
    // Drains the samples lame still holds. It must come before the tag is fetched, as the tag
    // states the final padding and length.
    const int flushed = lame_encode_flush(gfp, out.data(), int(out.size()));
    if (flushed < 0) {
        *error = QStringLiteral("The MP3 encoder failed to finish (%1).").arg(flushed);
        return false;
    }
    mp3->append(reinterpret_cast<const char *>(out.data()), flushed);

    // The LAME tag (delay, padding, length) takes the place of the empty first frame.
    unsigned char tag[8192]; // more than the largest layer III frame
    // If the buffer is too small, lame returns the size it needs and writes nothing, hence the
    // comparison with sizeof tag.
    const std::size_t tagBytes = lame_get_lametag_frame(gfp, tag, sizeof tag);
    if (tagBytes == 0 || tagBytes > sizeof tag || qsizetype(tagBytes) > mp3->size()) {
        *error = QStringLiteral("The MP3 encoder wrote no gapless header.");
        return false;
    }
    // Equal lengths are swapped, so the audio frames after the tag keep their offsets.
    mp3->replace(qsizetype(0), qsizetype(tagBytes), reinterpret_cast<const char *>(tag),
                 qsizetype(tagBytes));
    return true;
}
