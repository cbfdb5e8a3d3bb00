// SPDX-License-Identifier: GPL-3.0-or-later
#include "lyricszoom.h"

#include "practicestore.h"

#include <QSettings>
#include <QShortcut>
#include <QWidget>

#include <algorithm>

namespace {
// Holds the lyrics' text size in the pane's own font, so the current size is read from there and
// no second copy can drift from it. The constructor notes the usual size before it applies a kept
// one, so Ctrl+0 leads back to the size the pane was built with. Each key goes through
// setPixelSize(), which clamps, applies and stores.
const char *const kPixelSizeKey = "lyrics/pixelSize";
} // namespace

LyricsZoom::LyricsZoom(QWidget *window, QWidget *pane)
    : QObject(window), m_pane(pane), m_usualPixels(pane->font().pixelSize())
{
    setObjectName("LyricsZoom");
    const auto add = [this, window](const QKeySequence &keys, auto slot) {
        auto *shortcut = new QShortcut(keys, window);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    add(QKeySequence::ZoomIn, [this] { setPixelSize(pixelSize() + kStepPixels); });
    add(QKeySequence(Qt::CTRL | Qt::Key_Equal),
        [this] { setPixelSize(pixelSize() + kStepPixels); });
    add(QKeySequence::ZoomOut, [this] { setPixelSize(pixelSize() - kStepPixels); });
    add(QKeySequence(Qt::CTRL | Qt::Key_0), [this] { setPixelSize(m_usualPixels); });

    bool ok = false;
    const int kept = openUserSettings()->value(kPixelSizeKey).toInt(&ok);
    // A missing or non-numeric entry leaves the font alone; a number out of range is pulled in,
    // 200 to 72.
    if (ok && kept > 0) {
        QFont font = m_pane->font();
        font.setPixelSize(std::clamp(kept, kMinPixels, kMaxPixels));
        m_pane->setFont(font);
    }
}

int LyricsZoom::pixelSize() const
{
    return m_pane->font().pixelSize();
}

void LyricsZoom::setPixelSize(int pixels)
{
    pixels = std::clamp(pixels, kMinPixels, kMaxPixels);
    if (pixels == pixelSize())
        return;
    QFont font = m_pane->font();
    font.setPixelSize(pixels);
    m_pane->setFont(font);
    const std::unique_ptr<QSettings> settings = openUserSettings();
    // The usual size is kept as no entry, so a later start follows the pane's font.
    if (pixels == m_usualPixels)
        settings->remove(kPixelSizeKey);
    else
        settings->setValue(kPixelSizeKey, pixels);
    settings->sync();
}
