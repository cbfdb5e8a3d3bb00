// SPDX-License-Identifier: GPL-3.0-or-later
#include "practicephase.h"

PracticeAction decide(Phase phase, PracticeEvent event)
{
    using A = PracticeAction;
    // A line that sounds is never cut by a mouse press, "open" or a selection; a key press
    // replaces it; Space, Escape and the stop control end whatever runs. A pause is nothing
    // heard: every event ends it.
    switch (event) {
    case PracticeEvent::MousePress:
        switch (phase) {
        case Phase::Idle:
            return A::Play;
        case Phase::Pausing:
        case Phase::Recording:
            return A::PlayOrEndPause;
        case Phase::Sounding:
        case Phase::Finishing:
            return A::Ignore;
        }
        break;
    case PracticeEvent::KeyPress:
        return A::Play;
    case PracticeEvent::Replay:
    case PracticeEvent::WordPress:
        // Asked for on purpose while typing, as a key press is: what sounds is replaced, a
        // pause ends.
        return A::Play;
    case PracticeEvent::Space:
        return phase == Phase::Idle ? A::Play : A::Stop;
    case PracticeEvent::Escape:
    case PracticeEvent::Stop:
        return phase == Phase::Idle ? A::Ignore : A::Stop;
    case PracticeEvent::Select:
        switch (phase) {
        case Phase::Idle:
        case Phase::Finishing:
            return A::Select;
        case Phase::Sounding:
            return A::FinishLineThenSelect;
        case Phase::Pausing:
        case Phase::Recording:
            return A::EndPauseThenSelect;
        }
        break;
    case PracticeEvent::Open:
        switch (phase) {
        case Phase::Idle:
            return A::Open;
        case Phase::Pausing:
        case Phase::Recording:
            return A::EndPauseThenOpen;
        case Phase::Sounding:
        case Phase::Finishing:
            return A::Ignore;
        }
        break;
    }
    return A::Ignore;
}

const char *phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Idle:
        return "Idle";
    case Phase::Sounding:
        return "Sounding";
    case Phase::Pausing:
        return "Pausing";
    case Phase::Finishing:
        return "Finishing";
    case Phase::Recording:
        return "Recording";
    }
    return "?";
}
