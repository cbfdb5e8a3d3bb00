// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the seed inputs of the fuzz targets: lyrics texts in the encodings users' files come
// in, and tiny MP3 files of every MPEG version, mode and tag layout the fixtures can make.
//   lineplay_fuzzseeds LYRICS_DIR DECODER_DIR
// The same build writes the same bytes; ./dev.sh fuzz starts each run from them.

#include "mp3fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <iconv.h>

namespace {

// The text in the named iconv encoding; empty when iconv lacks it or a character.
QByteArray encode(const QString &text, const char *encoding)
{
    // The UTF-8 copy must outlive the iconv() call, since the input pointer below points into it.
    const QByteArray utf8 = text.toUtf8();
    iconv_t cd = iconv_open(encoding, "UTF-8");
    if (cd == iconv_t(-1))
        return {};
    // Four output bytes for each UTF-8 byte is more than the encodings used here need: an ASCII
    // letter grows from one byte to two in UTF-16. One iconv() call therefore takes the whole
    // text, with no loop for a full buffer.
    QByteArray out(utf8.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(utf8.constData());
    size_t inLeft = size_t(utf8.size());
    char *outPtr = out.data();
    size_t outLeft = size_t(out.size());
    // iconv() moves both pointers and lowers both counts as it goes, so afterwards outLeft is the
    // part of the buffer not written.
    const size_t result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // One character the encoding lacks drops the whole text, not just that character.
    if (result == size_t(-1))
        return {};
    out.truncate(out.size() - qsizetype(outLeft));
    return out;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

bool writeLyricsSeeds(const QDir &dir)
{
    // Tags, several stamps on a line, stamps out of order, the stamp forms real files use,
    // enhanced word stamps, an offset tag, a blank line.
    const QString common =
        QStringLiteral("[ti:Seed]\n[ar:lineplay]\n[offset:+250]\n\n"
                       "[00:01.00]One line\n"
                       "[00:03.50][01:10.25] Twice <00:03.60>shown <00:04.00> words\n"
                       "[00:02.5]Out of order\n"
                       "[1:02:03]Long minutes\n"
                       "[123:45.678]Three fraction digits\n"
                       " [00:05.00] [00:06.00]Spaced stamps\n");
    // Each script has its own string because encode() fails on a single unmappable character:
    // Big5, for one, has no simplified 们, so it gets the traditional line instead.
    const QString chinese = QStringLiteral("[00:07.00]你好，世界\n[00:08.00]我们一起学习中文\n");
    const QString japanese = QStringLiteral("[00:09.00]こんにちは、世界\n");
    const QString traditional = QStringLiteral("[00:09.50]臺灣的歌詞\n");
    const QString failing =
        QStringLiteral("[00:10.00]Last good line\nno stamp here\n[00:11.00]after\n");

    struct Seed
    {
        const char *name;
        QByteArray bytes;
    };
    const QString cjk = common + chinese + failing;
    // An array rather than a pointer, so that sizeof counts past the inner NUL. Its size less one
    // drops only the closing terminator; a length found by strlen() would end the seed at the x.
    static const char nulInside[] = "[00:01.00]before\n[00:02.00]x\0y\n[00:03.00]after\n";
    // The UTF-16LE and UTF-16BE converters write no byte order mark of their own, so those seeds
    // put U+FEFF in front of the text before encoding it.
    const QList<Seed> seeds = {
        {"utf8.lrc", (common + chinese + japanese + failing).toUtf8()},
        {"utf8-bom.lrc", "\xef\xbb\xbf" + (common + chinese).toUtf8()},
        {"utf16le-bom.lrc", encode(QChar(0xfeff) + common + chinese, "UTF-16LE")},
        {"utf16be-bom.lrc", encode(QChar(0xfeff) + common + japanese, "UTF-16BE")},
        {"gbk.lrc", encode(cjk, "GBK")},
        {"gb18030.lrc", encode(cjk + QStringLiteral("[00:12.00]\U0001F600 €\n"), "GB18030")},
        {"big5.lrc", encode(common + traditional, "BIG5")},
        {"shift-jis.lrc", encode(common + japanese, "SHIFT_JIS")},
        {"latin1.lrc", encode(common + QStringLiteral("[00:13.00]Café déjà vu\n"), "ISO-8859-1")},
        {"crlf.lrc", QString(common + chinese).replace(u'\n', QStringLiteral("\r\n")).toUtf8()},
        {"cr.lrc", QString(common).replace(u'\n', u'\r').toUtf8()},
        {"nul-inside.lrc", QByteArray(nulInside, sizeof nulInside - 1)},
        {"first-line-fails.lrc", QByteArray("[xx:01.00]bad\n[00:02.00]good\n")},
        {"stamp-limits.lrc", QByteArray("[99999999999:59.999]far\n[00:60.00]sixty\n"
                                        "[offset:-99999999999]\n[00:00.00]zero\n")},
    };
    for (const Seed &seed : seeds) {
        // No seed is meant to be empty, so empty bytes can only mean that encode() failed. The run
        // stops there, and files already written stay.
        if (seed.bytes.isEmpty()) {
            std::fprintf(stderr, "cannot encode %s\n", seed.name);
            return false;
        }
        if (!writeFile(dir.filePath(QLatin1String(seed.name)), seed.bytes))
            return false;
    }
    return true;
}

bool writeDecoderSeeds(const QDir &dir)
{
    struct Seed
    {
        // Also the file name in the output folder, so it must differ from seed to seed.
        const char *name;
        Mp3FixtureOptions recipe;
        // The header decoderfuzz.cpp reads: flags, then two seek targets in frames (bit 23
        // asks for a far target).
        unsigned char flags;
        // Only the low 24 bits of each target reach the seed file.
        int firstFrame;
        int secondFrame;
    };
    const auto recipe = [](int rate, int channels, Mp3FixtureOptions::Mode mode, int kbps) {
        Mp3FixtureOptions r;
        r.sampleRate = rate;
        r.channels = channels;
        r.mode = mode;
        r.bitrateKbps = kbps;
        // Short, yet long enough for the targets: at 44100 Hz it makes 17640 frames, so a seek to
        // 9000 lands about halfway.
        r.seconds = 0.4;
        r.signal = Mp3FixtureOptions::Tones;
        return r;
    };
    using M = Mp3FixtureOptions;
    // The sample rate decides the MPEG version: 32000 and up is MPEG-1, 16000 to 24000 MPEG-2,
    // below that MPEG-2.5. A rate changed here must still fit the seed's name.
    QList<Seed> seeds = {
        {"mpeg1-cbr-stereo", recipe(44100, 2, M::Cbr, 64), 0, 9000, 0},
        {"mpeg1-vbr-mono", recipe(48000, 1, M::Vbr, 0), 1, 12000, 500},
        {"mpeg1-abr-32k", recipe(32000, 2, M::Abr, 40), 2, 4000, 0},
        {"mpeg2-cbr-mono", recipe(22050, 1, M::Cbr, 64), 1, 6000, 100},
        {"mpeg2-vbr-stereo", recipe(16000, 2, M::Vbr, 0), 0, 3000, 0},
        {"mpeg25-cbr-mono", recipe(8000, 1, M::Cbr, 24), 3, 2000, 10},
        {"mpeg25-abr-stereo", recipe(11025, 2, M::Abr, 16), 0, 0x800000 | 100000, 0},
    };
    Seed tagged{"mpeg1-tags", recipe(44100, 1, M::Cbr, 64), 1, 5000, 20};
    tagged.recipe.id3v2Bytes = 40;
    tagged.recipe.apeTag = true;
    tagged.recipe.id3v1 = true;
    seeds.append(tagged);
    // The target 1152 is the length of one MPEG-1 Layer III frame, so the seek falls on a frame
    // boundary.
    Seed bare{"mpeg1-no-xing", recipe(44100, 2, M::Cbr, 32), 0, 1152, 0};
    bare.recipe.xingHeader = false;
    bare.recipe.signal = Mp3FixtureOptions::Noise;
    seeds.append(bare);
    // The second target lies one frame before the first, a smallest step backwards.
    Seed bareLow{"mpeg2-no-xing-tags", recipe(24000, 1, M::Vbr, 0), 1, 3000, 2999};
    bareLow.recipe.xingHeader = false;
    bareLow.recipe.id3v2Bytes = 20;
    bareLow.recipe.id3v1 = true;
    seeds.append(bareLow);

    // The fixture writer takes a path, so each MP3 goes through this folder, which is deleted when
    // the function returns.
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return false;
    }
    for (const Seed &seed : std::as_const(seeds)) {
        const QString mp3 = scratch.filePath(QStringLiteral("seed.mp3"));
        QString error;
        if (!writeMp3Fixture(mp3, seed.recipe, &error)) {
            std::fprintf(stderr, "%s: %s\n", seed.name, qPrintable(error));
            return false;
        }
        QFile file(mp3);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "%s: %s\n", seed.name, qPrintable(file.errorString()));
            return false;
        }
        QByteArray input(1, char(seed.flags));
        for (const int frame : {seed.firstFrame, seed.secondFrame}) {
            // Lowest byte first: 9000 is 0x2328 and becomes 28 23 00. With bit 23 set, 100000
            // becomes A0 86 81.
            for (int shift = 0; shift <= 16; shift += 8)
                input.append(char((frame >> shift) & 0xff));
        }
        // The MP3 starts at offset 7, after one flag byte and two targets of three bytes. A change
        // to this layout must be made in decoderfuzz.cpp too.
        input.append(file.readAll());
        if (!writeFile(dir.filePath(QLatin1String(seed.name)), input))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LYRICS_DIR DECODER_DIR\n", argv[0]);
        return 2;
    }
    const QDir lyricsDir(QString::fromLocal8Bit(argv[1]));
    const QDir decoderDir(QString::fromLocal8Bit(argv[2]));
    // mkpath() also succeeds for a folder that is already there, so the program can run again over
    // earlier seeds.
    if (!QDir().mkpath(lyricsDir.path()) || !QDir().mkpath(decoderDir.path())) {
        std::fprintf(stderr, "cannot make the seed folders\n");
        return 1;
    }
    // The decoder seeds are not tried once a lyrics seed has failed.
    return writeLyricsSeeds(lyricsDir) && writeDecoderSeeds(decoderDir) ? 0 : 1;
}
