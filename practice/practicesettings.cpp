// SPDX-License-Identifier: GPL-3.0-or-later
#include "practicesettings.h"

#include <algorithm>
#include <cmath>

namespace {
// Brings a copy of the settings into range field by field; the doubles pass through a helper that
// deals with NaN first.
double clampedOr(double value, double low, double high, double otherwise)
{
    // std::clamp would hand a NaN back unchanged, because both its comparisons are false.
    return std::isnan(value) ? otherwise : std::clamp(value, low, high);
}
} // namespace

PracticeSettings clampedPracticeSettings(PracticeSettings settings)
{
    settings.playsPerLine = std::clamp(settings.playsPerLine, 1, 10);
    settings.pauseFactor = clampedOr(settings.pauseFactor, 0.0, 3.0, 0.0);
    settings.pauseSeconds = clampedOr(settings.pauseSeconds, 0.0, 30.0, 0.0);
    settings.speed = clampedOr(settings.speed, 0.5, 1.5, 1.0);
    // A number outside the enum, such as 3, becomes Nothing, not the nearest choice.
    if (int(settings.hearIt) < int(PracticeSettings::HearIt::Nothing) ||
        int(settings.hearIt) > int(PracticeSettings::HearIt::OriginalThenTake))
        settings.hearIt = PracticeSettings::HearIt::Nothing;
    return settings;
}
