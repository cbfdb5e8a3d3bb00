// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "soundinput.h"

#include <memory>

// SoundInput on libpulse's asynchronous API, on the process's shared connection to the sound
// server (PulseConnection), beside the output: works with PulseAudio and with PipeWire's pulse
// server. The record stream is tied to the source that was the default at open(): it never
// follows a new default (which might be a monitor), and a source that goes away ends it ("The
// microphone went away."). The source delivers blocks of about 5 ms; they are read on the
// libpulse thread and kept for about 2 s, longer while a take needs them.
// Timing: a take's sample 0 is placed from the server's own account of the stream's position
// (the samples still in the source's buffer included), read afresh at each record().
// Bounds: as the output's: a server that is not there fails open() at once, one that dies
// fails the waiting call at once, and one that stops answering or delivering audio fails it
// within about 2 s ("The sound server did not answer."). Destruction never waits for it.
std::unique_ptr<SoundInput> createPulseSoundInput();
