// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QStringView>

#include <memory>

// Folds traditional Chinese characters to simplified ones with OpenCC, so that a line written in
// one script and an answer typed in the other compare equal. Converts whole runs of Han
// characters at a time, so OpenCC's phrase table sees each character in its words.
//
// Lifecycle: loads its configuration once, when made (a few milliseconds of file reading: make it
// off the UI thread or once at start-up). Thread: any; one instance converts from one thread at
// a time.
class HanVariantFolder
{
    Q_DECLARE_TR_FUNCTIONS(HanVariantFolder)

public:
    // Debian's libopencc-data: traditional to simplified, phrases first, then characters.
    static constexpr const char *kSystemConfigPath = "/usr/share/opencc/t2s.json";

    // Loads the OpenCC configuration at configPath. On failure the folder is left without a
    // conversion (toSimplified() returns its text unchanged) and error() says why.
    explicit HanVariantFolder(const QByteArray &configPath = kSystemConfigPath);

    bool isLoaded() const { return m_converter != nullptr; }
    // Empty once loaded; else "Traditional and simplified Chinese are compared as written:
    // cannot load OpenCC's configuration "<path>": <reason>".
    QString error() const { return m_error; }

    // text with its traditional characters replaced by simplified ones; text itself when the
    // configuration did not load or OpenCC fails on it.
    QString toSimplified(QStringView text) const;

private:
    struct Closer
    {
        void operator()(void *converter) const;
    };
    std::unique_ptr<void, Closer> m_converter; // an opencc_t, null when not loaded
    QString m_error;
};
