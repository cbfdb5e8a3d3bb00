// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "practicesettings.h"

#include <memory>

class QSettings;

// The practice settings as the window keeps them between runs: in the user's settings file for
// lineplay, at the platform's usual place (on Linux ~/.config/lineplay/lineplay.conf), under
// "practice/". Values missing or out of range read as their defaults or nearest allowed value.
// Thread: UI thread.
struct PracticeChoices
{
    PracticeSettings settings;
    bool blind = false; // the lyrics pane shows placeholders instead of the words
    bool operator==(const PracticeChoices &) const = default;
};

// lineplay's settings file.
std::unique_ptr<QSettings> openUserSettings();

PracticeChoices loadPracticeChoices();
void savePracticeChoices(const PracticeChoices &choices);
