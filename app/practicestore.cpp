// SPDX-License-Identifier: GPL-3.0-or-later
#include "practicestore.h"

#include <QSettings>

namespace {

const char *const kPlaysPerLine = "practice/playsPerLine";
const char *const kPauseMode = "practice/pauseMode"; // "factor" or "seconds"
const char *const kPauseFactor = "practice/pauseFactor";
const char *const kPauseSeconds = "practice/pauseSeconds";
const char *const kPlayOn = "practice/playOn";
const char *const kSpeed = "practice/speed";
const char *const kSnapToPauses = "practice/snapToPauses";
const char *const kBlind = "practice/blind";

} // namespace

std::unique_ptr<QSettings> openUserSettings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("lineplay"), QStringLiteral("lineplay"));
}

PracticeChoices loadPracticeChoices()
{
    const auto store = openUserSettings();
    const PracticeSettings defaults;
    PracticeChoices choices;
    PracticeSettings &s = choices.settings;
    s.playsPerLine = store->value(kPlaysPerLine, defaults.playsPerLine).toInt();
    s.pauseMode = store->value(kPauseMode).toString() == QLatin1String("seconds")
                      ? PracticeSettings::PauseMode::Seconds
                      : PracticeSettings::PauseMode::Factor;
    s.pauseFactor = store->value(kPauseFactor, defaults.pauseFactor).toDouble();
    s.pauseSeconds = store->value(kPauseSeconds, defaults.pauseSeconds).toDouble();
    s.playOn = store->value(kPlayOn, defaults.playOn).toBool();
    s.speed = store->value(kSpeed, defaults.speed).toDouble();
    s.snapToPauses = store->value(kSnapToPauses, defaults.snapToPauses).toBool();
    s = clampedPracticeSettings(s);
    choices.blind = store->value(kBlind, false).toBool();
    return choices;
}

void savePracticeChoices(const PracticeChoices &choices)
{
    const auto store = openUserSettings();
    const PracticeSettings &s = choices.settings;
    store->setValue(kPlaysPerLine, s.playsPerLine);
    store->setValue(kPauseMode, s.pauseMode == PracticeSettings::PauseMode::Seconds
                                    ? QStringLiteral("seconds")
                                    : QStringLiteral("factor"));
    store->setValue(kPauseFactor, s.pauseFactor);
    store->setValue(kPauseSeconds, s.pauseSeconds);
    store->setValue(kPlayOn, s.playOn);
    store->setValue(kSpeed, s.speed);
    store->setValue(kSnapToPauses, s.snapToPauses);
    store->setValue(kBlind, choices.blind);
}
