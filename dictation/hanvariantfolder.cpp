// SPDX-License-Identifier: GPL-3.0-or-later
#include "hanvariantfolder.h"

#include <QFileInfo>

#include <opencc.h>

// Keeps one OpenCC converter for the object's lifetime: the constructor stores either an open
// handle or an error sentence, and toSimplified() converts through that handle or hands the text
// back unchanged.
void HanVariantFolder::Closer::operator()(void *converter) const
{
    opencc_close(converter);
}

HanVariantFolder::HanVariantFolder(const QByteArray &configPath)
{
    const auto fail = [&](const QString &reason) {
        m_error = tr("Traditional and simplified Chinese are compared as written: cannot load "
                     "OpenCC's configuration \"%1\": %2")
                      .arg(QString::fromLocal8Bit(configPath), reason);
    };
    // OpenCC looks a missing file up again under its own data folder; only the named one counts.
    if (!QFileInfo(QString::fromLocal8Bit(configPath)).isFile()) {
        fail(tr("no such file (Debian installs it with libopencc-data)"));
        return;
    }
    const opencc_t converter = opencc_open(configPath.constData());
    // opencc_open() reports failure as -1 cast to a handle, not as null. That value must not reach
    // m_converter, where it would pass for a loaded converter and later be closed.
    if (converter == reinterpret_cast<opencc_t>(-1)) {
        const char *reason = opencc_error();
        fail(reason && *reason ? QString::fromUtf8(reason) : tr("unknown error"));
        return;
    }
    m_converter.reset(converter);
}

QString HanVariantFolder::toSimplified(QStringView text) const
{
    if (!m_converter || text.isEmpty())
        return text.toString();
    const QByteArray utf8 = text.toUtf8();
    char *converted = opencc_convert_utf8(m_converter.get(), utf8.constData(), utf8.size());
    if (!converted)
        return text.toString();
    const QString result = QString::fromUtf8(converted);
    // The buffer is OpenCC's allocation, so OpenCC frees it, once result holds its own copy.
    opencc_convert_utf8_free(converted);
    return result;
}
