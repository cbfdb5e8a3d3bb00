// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "practicesettings.h"

#include <QString>

#include <memory>

class QSettings;

// The practice settings as the window keeps them between runs: in the user's settings file for
// lineplay, at the platform's usual place (on Linux ~/.config/lineplay/lineplay.conf), under
// "practice/". Thread: UI thread.
//
// Reading: a value that is missing or does not parse (a switch other than true/false/1/0, a
// number that is not one) reads as its default; a number outside its range reads as the
// nearest allowed value; the speed reads on its 0.05 grid. Writing: the speed goes on that
// grid too, as a short decimal ("0.75").
struct PracticeChoices
{
    PracticeSettings settings;
    bool blind = false; // the lyrics pane shows placeholders instead of the words
    // Dictation: the words hidden as when blind, an answer box under the lyrics for the line
    // heard, checked word by word (dictationpanel.h).
    bool dictation = false;
    bool dictationHint = false; // while typing, the lines sharing the line's time are shown
    bool operator==(const PracticeChoices &) const = default;
};

// lineplay's settings file.
std::unique_ptr<QSettings> openUserSettings();

PracticeChoices loadPracticeChoices();
// Writes choices to the settings file and syncs it. Returns why they could not be written (a
// sentence for the status label, translated), or an empty string when they were.
QString savePracticeChoices(const PracticeChoices &choices);

// The store as one window uses it: the same reading and writing, and a failure to write said
// once rather than at every change. Lifecycle: one per window, as long as the window.
class PracticeStore
{
public:
    PracticeChoices load() const;
    // Writes choices. Returns the sentence to show in the status label the first time a write
    // fails, and again only after a write has succeeded since; an empty string otherwise.
    QString save(const PracticeChoices &choices);

private:
    bool m_failureSaid = false; // the last write failed and its reason has been returned
};
