// SPDX-License-Identifier: GPL-3.0-or-later
#include "lyricsreader.h"

#include "lyricstext.h"
#include "uniquefd.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringView>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

// Lyrics are shown whole in the pane, which the window fills in steps of a few thousand lines,
// each well within the 50 ms a step of the UI thread may take. Emptying the pane is one step,
// though, and it grows with the pane's lines (100,000 lines: ~7 ms here, a few times that on a
// slow machine), as does the memory: so lyrics longer than these are refused. Real lessons and
// audiobooks stay below 20,000 lines.
static constexpr qsizetype kMaxLyricsLines = 100'000;
static constexpr qsizetype kMaxLyricsCharacters = 16'000'000;
static const char *const kTooManyLines = QT_TRANSLATE_NOOP(
    "Lyrics", "The lyrics have more than 100,000 lines or 16,000,000 characters: so many could "
              "not be shown without holding up the window");

// A file this large holds more than those lines (or is mostly not lyrics) and is refused unread;
// reading and decoding one this size takes ~0.2 s of the loading thread.
static constexpr qint64 kMaxLyricsFileBytes = 16 * 1024 * 1024;
static const char *const kFileTooLarge = QT_TRANSLATE_NOOP(
    "Lyrics", "The file is larger than 16 MiB: lyrics that long could not be shown without "
              "holding up the window");

static constexpr std::int64_t kOffsetUnitsPerMs = kOffsetUnitsPerSecond / 1000;
static constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int32_t>::max();

static bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Reads the digits at the front of text into value, at most maxDigits of them (0: any number).
// Returns how many it read; stops early rather than overflow (the caller sees leftover digits).
static qsizetype readDigits(QStringView text, qsizetype maxDigits, std::int64_t *value)
{
    *value = 0;
    qsizetype count = 0;
    while (count < text.size() && isAsciiDigit(text[count]) &&
           (maxDigits == 0 || count < maxDigits) && *value < 1'000'000'000'000) {
        *value = *value * 10 + (text[count].unicode() - u'0');
        ++count;
    }
    return count;
}

// The time in milliseconds of a stamp's inside ("mm:ss.xx" and the forms real files use:
// m:ss, mmm:ss, 1-3 fraction digits after '.' or ':', spaces around), or nothing when it is not
// a time. Integer arithmetic only, so every stamp has its exact value.
static std::optional<std::int64_t> parseStampMs(QStringView inside)
{
    QStringView rest = inside.trimmed();
    std::int64_t minutes = 0;
    qsizetype digits = readDigits(rest, 0, &minutes);
    if (digits == 0 || digits == rest.size() || rest[digits] != u':')
        return std::nullopt;
    rest = rest.sliced(digits + 1);

    std::int64_t seconds = 0;
    digits = readDigits(rest, 2, &seconds);
    if (digits == 0)
        return std::nullopt;
    rest = rest.sliced(digits);

    std::int64_t fractionMs = 0;
    if (!rest.isEmpty() && (rest[0] == u'.' || rest[0] == u':')) {
        rest = rest.sliced(1);
        std::int64_t fraction = 0;
        digits = readDigits(rest, 3, &fraction);
        if (digits == 0)
            return std::nullopt;
        rest = rest.sliced(digits);
        fractionMs = fraction * (digits == 1 ? 100 : digits == 2 ? 10 : 1);
    }
    if (!rest.isEmpty())
        return std::nullopt;
    return (minutes * 60 + seconds) * 1000 + fractionMs;
}

// Whether c can stand in a stamp's minutes field as real files write it, broken ones included
// ("[-1:00.00]", "[ 00:-03.00]"): digits, signs, points and spaces.
static bool isStampFieldChar(QChar c)
{
    return isAsciiDigit(c) || c == u'+' || c == u'-' || c == u'.' || c.isSpace();
}

// For "[name:value]" sets name and value and returns true: an ID tag, whatever characters its
// name holds ("[ti:…]", "[t_time:(01:21)]", "[id3:…]"), spaces allowed around name and value.
// A name of digits and signs alone is the minutes of a stamp, not a tag: "[00:-03.00]" and
// "[99999:59.99]" are stamps that cannot be read, not tags.
static bool parseIdTag(QStringView inside, QStringView *name, QStringView *value)
{
    const qsizetype colon = inside.indexOf(u':');
    if (colon < 0)
        return false;
    const QStringView tagName = inside.first(colon).trimmed();
    if (tagName.isEmpty() || std::all_of(tagName.begin(), tagName.end(), isStampFieldChar))
        return false;
    *name = tagName;
    *value = inside.sliced(colon + 1).trimmed();
    return true;
}

// The value of an [offset:±N] tag in milliseconds; nothing when it is not a whole number (such a
// tag is left without effect, as metadata).
static std::optional<std::int64_t> parseOffsetMs(QStringView value)
{
    bool negative = false;
    if (!value.isEmpty() && (value[0] == u'+' || value[0] == u'-')) {
        negative = value[0] == u'-';
        value = value.sliced(1);
    }
    std::int64_t magnitude = 0;
    const qsizetype digits = readDigits(value.trimmed(), 0, &magnitude);
    if (digits == 0 || digits != value.trimmed().size())
        return std::nullopt;
    return negative ? -magnitude : magnitude;
}

// The "[...]" at the front of text: its inside and the text after it; false when text does not
// start with '[' or the bracket is never closed.
static bool takeBracket(QStringView text, QStringView *inside, QStringView *after)
{
    if (!text.startsWith(u'['))
        return false;
    const qsizetype close = text.indexOf(u']');
    if (close < 0)
        return false;
    *inside = text.sliced(1, close - 1);
    *after = text.sliced(close + 1);
    return true;
}

// A stamp's time as a line offset: the file's [offset:] shift applied, clamped to the offsets a
// line can have (no earlier than the song's start).
static std::int32_t stampOffset(std::int64_t stampMs, std::int64_t fileOffsetMs)
{
    return std::int32_t(
        std::clamp((stampMs - fileOffsetMs) * kOffsetUnitsPerMs, std::int64_t(0), kMaxOffset));
}

QString shownLyricsWords(QStringView words, std::int64_t fileOffsetMs, QList<WordStamp> *wordStamps)
{
    if (wordStamps)
        wordStamps->clear();
    qsizetype open = words.indexOf(u'<');
    if (open < 0)
        return words.trimmed().toString(); // most lines: one copy, no stamp to look for
    QString shown;
    shown.reserve(words.size());
    qsizetype kept = 0; // words before this are in shown or were dropped
    while (open >= 0) {
        const qsizetype close = words.indexOf(u'>', open + 1);
        const auto stampMs =
            close < 0 ? std::nullopt : parseStampMs(words.sliced(open + 1, close - open - 1));
        if (!stampMs) {
            open = words.indexOf(u'<', open + 1);
            continue;
        }
        shown.append(words.sliced(kept, open - kept));
        kept = close + 1;
        if (shown.isEmpty() || shown.back().isSpace())
            while (kept < words.size() && words[kept].isSpace())
                ++kept;
        if (wordStamps)
            wordStamps->append({shown.size(), stampOffset(*stampMs, fileOffsetMs)});
        open = words.indexOf(u'<', kept);
    }
    shown.append(words.sliced(kept));
    // Trimming moves every position back by the spaces cut at the front; a stamp among the
    // spaces cut at the end stands at the end.
    const qsizetype leadingSpaces =
        std::find_if_not(shown.cbegin(), shown.cend(), [](QChar c) { return c.isSpace(); }) -
        shown.cbegin();
    shown = shown.trimmed();
    if (wordStamps)
        for (WordStamp &stamp : *wordStamps)
            stamp.position = std::clamp<qsizetype>(stamp.position - leadingSpaces, 0, shown.size());
    return shown;
}

// The text the old reader named in its conversion error for an unreadable line: the two
// characters before the line's first ':' when at least two precede it, otherwise the first two
// characters of the line (the whole line when shorter). The old reader converted the minutes
// field, which ends at that ':' or, with no ':', is the start of the line.
static QString failingText(QStringView line)
{
    const qsizetype colon = line.indexOf(u':');
    if (colon >= 2)
        return line.sliced(colon - 2, 2).toString();
    return line.first(qMin<qsizetype>(2, line.size())).toString();
}

// The words the old reader showed for an unreadable line: all after its first ']', or the whole
// line without one.
static QString failingWords(QStringView line)
{
    const qsizetype close = line.indexOf(u']');
    return (close < 0 ? line : line.sliced(close + 1)).toString();
}

Lyrics readLyrics(const QByteArray &fileBytes)
{
    Lyrics lyrics;
    // The stamp of each of lyrics.lines, same index: offsets are known only once the whole file
    // is read, since an [offset:] tag may stand after the lines.
    QList<std::int64_t> stampsMs;
    std::int64_t fileOffsetMs = 0; // from [offset:], wherever it stands
    // The first line without a readable stamp: named in the error when no line has one.
    QStringView firstSkipped;
    qsizetype shownCharacters = 0; // of all lines' words, each as often as it is listed
    // The lines with word stamps, read before the [offset:] tag is known: their stamps are
    // read again with it at the end (the clamp to the song's start comes after the shift).
    struct StampedLine
    {
        qsizetype firstLine; // in lyrics.lines, before sorting
        qsizetype count;     // listed this many times, from firstLine on
        QStringView text;    // the words with their stamps, in fileText
    };
    QList<StampedLine> stampedLines;

    const QString fileText = decodeLyricsText(fileBytes);
    // One playable line per text line is the usual case: growing the lists step by step would
    // move them a dozen times over on a 10,000-line lesson.
    const qsizetype expectedLines = fileText.count(u'\n') + 1;
    lyrics.lines.reserve(expectedLines);
    stampsMs.reserve(expectedLines);
    qsizetype position = 0;
    QStringView line;
    while (takeLyricsLineView(fileText, &position, &line)) {
        const QStringView text = line.trimmed();
        if (text.isEmpty())
            continue;

        QStringView inside;
        QStringView after;
        QStringView tagName;
        QStringView tagValue;
        if (takeBracket(text, &inside, &after) && parseIdTag(inside, &tagName, &tagValue)) {
            if (tagName.compare(u"offset", Qt::CaseInsensitive) == 0) {
                if (const auto offsetMs = parseOffsetMs(tagValue))
                    fileOffsetMs = *offsetMs;
            }
            continue;
        }

        // Leading stamps, with spaces allowed between them; the words start after the last.
        QVarLengthArray<std::int64_t, 8> lineStampsMs;
        QStringView rest = text;
        while (takeBracket(rest, &inside, &after)) {
            const auto stampMs = parseStampMs(inside);
            if (!stampMs || *stampMs * kOffsetUnitsPerMs > kMaxOffset)
                break;
            lineStampsMs.append(*stampMs);
            rest = after;
            const QStringView next = after.trimmed();
            if (!next.startsWith(u'['))
                break;
            rest = next;
        }
        // A line without a readable stamp (a title line on top, a stamp out of range, stray
        // text) is left out, as other players do; the lines after it load all the same.
        if (lineStampsMs.isEmpty()) {
            if (lyrics.skippedLineCount++ == 0)
                firstSkipped = line;
            continue;
        }
        QList<WordStamp> wordStamps;
        const QString words = shownLyricsWords(rest, 0, &wordStamps);
        if (!wordStamps.isEmpty())
            stampedLines.append({lyrics.lines.size(), lineStampsMs.size(), rest});
        for (const std::int64_t stampMs : std::as_const(lineStampsMs)) {
            lyrics.lines.append({words, 0, wordStamps});
            stampsMs.append(stampMs);
        }
        // One stamp per line can make a 6-byte line, and many stamps before long words can
        // repeat them a few hundred times: the file's size bounds neither count.
        shownCharacters += words.size() * lineStampsMs.size();
        if (lyrics.lines.size() > kMaxLyricsLines || shownCharacters > kMaxLyricsCharacters) {
            Lyrics refused;
            refused.error = QCoreApplication::translate("Lyrics", kTooManyLines);
            return refused;
        }
    }
    if (lyrics.lines.isEmpty() && lyrics.skippedLineCount > 0) {
        lyrics.error = QStringLiteral("'%1' is not a valid floating point value")
                           .arg(failingText(firstSkipped));
        lyrics.failedWords = failingWords(firstSkipped);
    }

    LyricLine *const lines = lyrics.lines.data();
    for (qsizetype i = 0; i < lyrics.lines.size(); ++i) {
        // A positive file offset makes every line come sooner; no line starts before the song.
        lines[i].offset = std::int32_t(std::clamp((stampsMs[i] - fileOffsetMs) * kOffsetUnitsPerMs,
                                                  std::int64_t(0), kMaxOffset));
    }
    if (fileOffsetMs != 0) {
        for (const StampedLine &stamped : std::as_const(stampedLines)) {
            QList<WordStamp> wordStamps;
            shownLyricsWords(stamped.text, fileOffsetMs, &wordStamps);
            for (qsizetype i = stamped.firstLine; i < stamped.firstLine + stamped.count; ++i)
                lines[i].wordStamps = wordStamps;
        }
    }
    const auto sooner = [](const LyricLine &a, const LyricLine &b) { return a.offset < b.offset; };
    // Files almost always list their lines in time order; checking that costs far less than a
    // stable sort, which moves every line through a buffer even when none is out of place.
    if (!std::is_sorted(lyrics.lines.cbegin(), lyrics.lines.cend(), sooner))
        std::stable_sort(lyrics.lines.begin(), lyrics.lines.end(), sooner);
    return lyrics;
}

// Reads the whole file at path into bytes; returns the reason it could not, empty on success.
static QString readWholeFile(const QByteArray &path, QByteArray *bytes)
{
    if (path.contains('\0'))
        return qt_error_string(ENOENT);
    // O_NONBLOCK so that opening a FIFO or device never waits for a writer.
    const UniqueFd file(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        return qt_error_string(errno);
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0)
        return qt_error_string(errno);
    if (S_ISDIR(status.st_mode))
        return qt_error_string(EISDIR);
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("Not a regular file");
    if (status.st_size > kMaxLyricsFileBytes)
        return QCoreApplication::translate("Lyrics", kFileTooLarge);

    // Read to the end rather than trust st_size: the file may grow or shrink meanwhile.
    QByteArray content;
    content.resize(qMax<qint64>(status.st_size, 4096) + 1);
    qint64 filled = 0;
    for (;;) {
        if (filled == content.size()) {
            if (filled > kMaxLyricsFileBytes)
                return QCoreApplication::translate("Lyrics", kFileTooLarge);
            content.resize(qMin<qint64>(content.size() * 2, kMaxLyricsFileBytes + 1));
        }
        const ssize_t count =
            ::read(file.get(), content.data() + filled, size_t(content.size() - filled));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return qt_error_string(errno);
        }
        if (count == 0)
            break;
        filled += count;
    }
    if (filled > kMaxLyricsFileBytes)
        return QCoreApplication::translate("Lyrics", kFileTooLarge);
    content.truncate(filled);
    *bytes = std::move(content);
    return {};
}

bool readLyricsFile(const QByteArray &path, QByteArray *fileBytes, QString *error)
{
    QByteArray content;
    const QString reason = readWholeFile(path, &content);
    if (!reason.isEmpty()) {
        if (error)
            *error =
                QStringLiteral("Cannot open file \"%1\". %2").arg(QFile::decodeName(path), reason);
        return false;
    }
    if (fileBytes)
        *fileBytes = std::move(content);
    if (error)
        error->clear();
    return true;
}

QString skippedLinesStatus(qsizetype skippedLineCount)
{
    if (skippedLineCount <= 0)
        return {};
    if (skippedLineCount == 1)
        return QCoreApplication::translate("Lyrics", "1 line without a time was skipped.");
    return QCoreApplication::translate("Lyrics", "%1 lines without a time were skipped.")
        .arg(skippedLineCount);
}
