// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMetaType>

// The phases of practising a line, and what each event does in each of them.
//
// A press starts a sequence of plays (practiceplan.h). While it runs the player is in one
// phase at a time; between sequences it is Idle. The phases that come next (recording the
// learner, answering) are added here and to decide()'s table.
// Recording is the pause of "record me": nothing of the song is heard while the learner's take
// is recorded, so every event ends it as it ends a pause.
enum class Phase {
    Idle,      // nothing plays and nothing is owed
    Sounding,  // a line's audio is heard (from the press or its first block to its last sample)
    Pausing,   // the silence after a play, before the next play of the sequence
    Finishing, // a line sounds to its end and nothing of its sequence follows (another song
               // was selected while it sounded)
    Recording, // the pause after a play, recorded as the learner's take
};

// What the learner (or the window on the learner's behalf) does.
enum class PracticeEvent {
    MousePress, // a click on a lyrics line
    KeyPress,   // Enter, Down or Up: play that line
    Space,      // stop what runs, else play the caret's line
    Escape,     // stop what runs
    Stop,       // the practice bar's stop control
    Select,     // another song was selected in the list
    Open,       // "open": choose a folder of songs
    // Dictation: the answer box's replay key (the line again from its start; what was typed
    // stays), and a press on a word of a checked line (that word's stretch).
    Replay,
    WordPress,
};

// What the session does for an event.
enum class PracticeAction {
    Ignore,
    // Plays the event's line (a running sequence ends without a status; a line that sounds is
    // cut). A line that cannot be played does nothing.
    Play,
    // Play; when the press is on no playable line, the pause ends ("Stopped during the pause.").
    PlayOrEndPause,
    // Stops the sound or the pause at once; the status is emptied.
    Stop,
    // Takes the selected song.
    Select,
    // Takes the selected song; the line that sounds is heard to its end, then nothing follows.
    FinishLineThenSelect,
    // Ends the pause ("Stopped during the pause."), then takes the selected song.
    EndPauseThenSelect,
    // Asks for a folder of songs.
    Open,
    // Ends the pause ("Stopped during the pause."), then asks for a folder of songs.
    EndPauseThenOpen,
};

// The one rule of what plays when: what event does in phase. Pure.
PracticeAction decide(Phase phase, PracticeEvent event);

const char *phaseName(Phase phase);

Q_DECLARE_METATYPE(Phase)
