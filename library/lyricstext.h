#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Decodes the bytes of a lyrics file: a BOM decides (UTF-8, UTF-16 LE/BE); otherwise valid
// UTF-8 is UTF-8; otherwise the detector's guess (GB2312/GBK read as GB18030); with no guess,
// GB18030. The text ends at the first zero code unit.
QString decodeLyricsText(const QByteArray &fileBytes);

// Splits text into lines at CR LF, lone CR and lone LF; only a final empty line is dropped;
// every line is cut to its first 4096 characters.
QStringList splitLyricsLines(const QString &text);
