// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

// Decodes the bytes of a lyrics file: a BOM decides (UTF-8, UTF-16 LE/BE); otherwise valid
// UTF-8 is UTF-8; otherwise the detector's guess (GB2312/GBK read as GB18030); with no guess,
// GB18030. The text ends at the first zero code unit.
// GB18030 also wins over a guess that fails on the bytes, or over a one-byte charset guess for
// bytes that read cleanly as GB2312 Chinese: the detector misnames short GBK texts. Those checks
// read the first 1 MiB; the detector sees at most 16 KiB: all of a shorter text, else its first
// 16 KiB, or 16 KiB from the line of the first non-ASCII byte where that lies further in.
QString decodeLyricsText(const QByteArray &fileBytes);

// Splits text into lines at CR LF, lone CR and lone LF; only a final empty line is dropped;
// every line is cut to its first 4096 characters.
QStringList splitLyricsLines(const QString &text);

// One step of splitLyricsLines(): sets line to the line that starts at *position in text and
// moves *position past its line break; returns false once no line is left. Lets a reader that
// stops early skip splitting the rest of a large text.
bool takeLyricsLine(QStringView text, qsizetype *position, QString *line);

// takeLyricsLine() without the copy: line views text (cut the same way), so text must outlive
// it. For readers that keep only parts of each line.
bool takeLyricsLineView(QStringView text, qsizetype *position, QStringView *line);
