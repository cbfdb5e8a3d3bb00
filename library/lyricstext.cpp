// SPDX-License-Identifier: GPL-3.0-or-later
#include "lyricstext.h"

#include <QByteArrayView>
#include <QStringDecoder>
#include <QStringView>

#include <uchardet/uchardet.h>

#include <memory>

// Lines longer than this many UTF-16 code units are cut; no real lyrics line comes near it, and
// the cap keeps a binary file from turning into one enormous label.
static constexpr qsizetype kMaxLineLength = 4096;

// The detector judges at most this many bytes. It costs about 45 ns a byte however sure it already
// is (a 400 KB lesson file took 18 ms), and it is as sure of Chinese, Japanese or Western text
// after a few hundred lines as after ten thousand. Nearly every real lyrics file is shorter, so for
// those it sees every byte.
static constexpr qsizetype kMaxDetectorBytes = 16 * 1024;

// Whether the detector's guess and GB18030 read the text cleanly is checked on at most this many
// bytes: decoding costs about 3 ns a byte, but a large non-lyrics file must not cost seconds.
static constexpr qsizetype kMaxCheckedBytes = 1024 * 1024;

struct DecodedText
{
    QString text;
    bool hadError = false; // the decoder met bytes it could not convert
};

// Decodes all of bytes. With Stateless a sequence cut off at the end counts as an error; a
// sample cut from a longer text is decoded without it, so that the cut itself is not an error.
static DecodedText decodeBytes(QStringDecoder decoder, QByteArrayView bytes)
{
    DecodedText result;
    if (!decoder.isValid()) {
        // Only reached when Qt lacks a GB18030 converter: Latin-1 keeps every byte visible.
        result.text = QString::fromLatin1(bytes);
        result.hadError = true;
        return result;
    }
    result.text = decoder.decode(bytes); // converting here runs the decoder; hasError() after
    result.hadError = decoder.hasError();
    return result;
}

static DecodedText decodeBytes(QStringConverter::Encoding encoding, QByteArrayView bytes)
{
    return decodeBytes(QStringDecoder(encoding, QStringConverter::Flag::Stateless), bytes);
}

static DecodedText decodeBytes(const QByteArray &converterName, QByteArrayView bytes,
                               QStringConverter::Flags flags = QStringConverter::Flag::Stateless)
{
    return decodeBytes(QStringDecoder(converterName.constData(), flags), bytes);
}

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates, values past U+10FFFF or
// cut-off sequences), as strict as Qt's decoder. Stops at the first bad byte, where decoding a
// large non-UTF-8 file in full would take most of a second.
static bool isValidUtf8(QByteArrayView bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const auto lead = quint8(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        qsizetype length = 0;
        quint8 minSecond = 0x80;
        quint8 maxSecond = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                minSecond = 0xA0; // overlong below U+0800
            else if (lead == 0xED)
                maxSecond = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                minSecond = 0x90; // overlong below U+10000
            else if (lead == 0xF4)
                maxSecond = 0x8F; // past U+10FFFF
        } else {
            return false;
        }
        if (size - i < length)
            return false;
        const auto second = quint8(bytes[i + 1]);
        if (second < minSecond || second > maxSecond)
            return false;
        for (qsizetype k = 2; k < length; ++k) {
            if ((quint8(bytes[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

static QByteArrayView untilZeroByte(QByteArrayView bytes)
{
    const qsizetype zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.first(zero);
}

// UTF-16 text ends at the first zero code unit, which starts at an even byte.
static QByteArrayView untilZeroCodeUnit(QByteArrayView bytes)
{
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        if (bytes[i] == '\0' && bytes[i + 1] == '\0')
            return bytes.first(i);
    }
    return bytes;
}

struct UchardetDeleter
{
    void operator()(uchardet_t detector) const { uchardet_delete(detector); }
};

// The detector's charset name for bytes, empty when it has no guess.
static QByteArray guessCharset(QByteArrayView bytes)
{
    const std::unique_ptr<uchardet, UchardetDeleter> detector(uchardet_new());
    if (!detector || uchardet_handle_data(detector.get(), bytes.data(), size_t(bytes.size())) != 0)
        return {};
    uchardet_data_end(detector.get());
    return QByteArray(uchardet_get_charset(detector.get()));
}

// The bytes the detector judges: all of a text of up to kMaxDetectorBytes. Of a longer text, the
// first kMaxDetectorBytes, unless its first non-ASCII byte lies past them (a long English part
// before the Chinese one): then kMaxDetectorBytes from the start of that byte's line, so that
// the detector sees the characters it is there for.
static QByteArrayView detectorSample(QByteArrayView text)
{
    if (text.size() <= kMaxDetectorBytes)
        return text;
    qsizetype firstNonAscii = 0;
    while (firstNonAscii < text.size() && quint8(text[firstNonAscii]) < 0x80)
        ++firstNonAscii;
    qsizetype start = 0;
    if (firstNonAscii >= kMaxDetectorBytes && firstNonAscii < text.size()) {
        start = firstNonAscii;
        while (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r')
            --start;
    }
    return text.sliced(start, qMin(kMaxDetectorBytes, text.size() - start));
}

// Maps a detector name to the converter to read it with. Every GB flavour is read as GB18030,
// the superset that decodes GB2312 and GBK text alike; ISO-8859-1 as windows-1252, which differs
// only in 0x80-0x9F where Windows text has its quotes and dashes; UHC has no ICU name of its own.
static QByteArray converterNameForGuess(const QByteArray &guess)
{
    const QByteArray name = guess.toUpper();
    if (name.startsWith("GB") || name.startsWith("HZ") || name == "EUC-CN" || name == "CP936")
        return QByteArrayLiteral("GB18030");
    if (name == "ISO-8859-1")
        return QByteArrayLiteral("windows-1252");
    if (name == "UHC")
        return QByteArrayLiteral("windows-949");
    return guess;
}

// True for the detector's multi-byte guesses (CJK and Unicode forms); the rest are one byte a
// character, the guesses the detector gives for short Chinese texts it cannot place.
static bool isMultiByteCharset(const QByteArray &converterName)
{
    const QByteArray name = converterName.toUpper();
    for (const char *prefix :
         {"GB", "BIG5", "SHIFT_JIS", "EUC-", "ISO-2022-", "UTF-", "WINDOWS-949"})
        if (name.startsWith(prefix))
            return true;
    return false;
}

// Whether the non-ASCII bytes read mostly as GB2312 characters (lead and trail byte both in
// 0xA1-0xFE), as common Chinese text does. Text in a one-byte charset rarely does: its accented
// letters stand alone or before ASCII letters, which GB18030 reads as other pairs or errors.
static bool looksLikeGb2312Text(QByteArrayView bytes)
{
    qsizetype gb2312Pairs = 0;
    qsizetype otherSequences = 0;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto lead = quint8(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const auto trail = i + 1 < bytes.size() ? quint8(bytes[i + 1]) : 0;
        if (lead >= 0xA1 && lead <= 0xFE && trail >= 0xA1 && trail <= 0xFE) {
            ++gb2312Pairs;
            i += 2;
        } else {
            ++otherSequences;
            i += (trail >= 0x30 && trail <= 0x39) ? 4 : 2; // GB18030 four-byte form
        }
    }
    return gb2312Pairs > otherSequences;
}

struct ChosenConverter
{
    QByteArray name;
    // The whole text read with that converter, when choosing already decoded all of it; null
    // otherwise.
    QString text;
};

// The converter for text that is neither BOM-marked nor valid UTF-8. The detector guesses on
// detectorSample(); the guess wins unless GB18030 reads the checked part (the first
// kMaxCheckedBytes) cleanly and the guess either fails on it or is a one-byte charset while the
// bytes look like GB2312 Chinese: the detector often misnames a few lines of GBK lyrics as
// ISO-8859-7, windows-1251 or even UTF-8, and most users' lyrics are Chinese.
static ChosenConverter chooseConverter(QByteArrayView bytes)
{
    const QByteArray gb18030Name = QByteArrayLiteral("GB18030");
    const QByteArray guessedName = converterNameForGuess(guessCharset(detectorSample(bytes)));
    if (guessedName.isEmpty() || guessedName == gb18030Name ||
        !QStringDecoder(guessedName.constData()).isValid())
        return {gb18030Name, {}};

    const QByteArrayView checked = bytes.first(qMin(bytes.size(), kMaxCheckedBytes));
    const bool whole = checked.size() == bytes.size();
    const QStringConverter::Flags flags =
        whole ? QStringConverter::Flag::Stateless : QStringConverter::Flag::Default;
    DecodedText gb18030 = decodeBytes(gb18030Name, checked, flags);
    DecodedText guessed = decodeBytes(guessedName, checked, flags);
    if (!gb18030.hadError &&
        (guessed.hadError || (!isMultiByteCharset(guessedName) && looksLikeGb2312Text(checked))))
        return {gb18030Name, whole ? std::move(gb18030.text) : QString()};
    return {guessedName, whole ? std::move(guessed.text) : QString()};
}

QString decodeLyricsText(const QByteArray &fileBytes)
{
    const QByteArrayView bytes(fileBytes);
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return decodeBytes(QStringConverter::Utf8, untilZeroByte(bytes.sliced(3))).text;
    if (bytes.startsWith("\xFF\xFE"))
        return decodeBytes(QStringConverter::Utf16LE, untilZeroCodeUnit(bytes.sliced(2))).text;
    if (bytes.startsWith("\xFE\xFF"))
        return decodeBytes(QStringConverter::Utf16BE, untilZeroCodeUnit(bytes.sliced(2))).text;

    const QByteArrayView text = untilZeroByte(bytes);
    if (isValidUtf8(text))
        return QString::fromUtf8(text);
    ChosenConverter converter = chooseConverter(text);
    if (!converter.text.isNull())
        return std::move(converter.text);
    return decodeBytes(converter.name, text).text;
}

// The first kMaxLineLength code units of line, one fewer when the cut would split a surrogate
// pair (a lone half would show as a broken character).
static QStringView cutLine(QStringView line)
{
    if (line.size() <= kMaxLineLength)
        return line;
    QStringView kept = line.first(kMaxLineLength);
    if (kept.back().isHighSurrogate())
        kept.chop(1);
    return kept;
}

bool takeLyricsLineView(QStringView text, qsizetype *position, QStringView *line)
{
    const qsizetype lineStart = *position;
    // Text after the last line break is a line; nothing after it is the dropped empty line.
    if (lineStart >= text.size())
        return false;
    qsizetype lineEnd = lineStart;
    while (lineEnd < text.size() && text[lineEnd] != u'\r' && text[lineEnd] != u'\n')
        ++lineEnd;
    *line = cutLine(text.sliced(lineStart, lineEnd - lineStart));
    qsizetype next = lineEnd;
    if (next < text.size())
        next += (text[next] == u'\r' && next + 1 < text.size() && text[next + 1] == u'\n') ? 2 : 1;
    *position = next;
    return true;
}

bool takeLyricsLine(QStringView text, qsizetype *position, QString *line)
{
    QStringView view;
    if (!takeLyricsLineView(text, position, &view))
        return false;
    *line = view.toString();
    return true;
}

QStringList splitLyricsLines(const QString &text)
{
    QStringList lines;
    qsizetype position = 0;
    QStringView line;
    while (takeLyricsLineView(text, &position, &line))
        lines.append(line.toString());
    return lines;
}
