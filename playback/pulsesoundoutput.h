#pragma once

#include "soundoutput.h"

#include <memory>

// SoundOutput on libpulse-simple: works with PulseAudio and with PipeWire's pulse server.
// Connects in open(); the server is the default one (PULSE_SERVER and the client config
// apply); with a server named there, libpulse never starts one of its own. Writes are cut in
// blocks of about 20 ms against a target buffer of about 80 ms.
// A server that is not there fails open() at once; one that dies mid-stream fails the call
// waiting on it within a millisecond or so. A server that hangs without dying is not bounded:
// libpulse gives up on open() and drain() after its own 30 s reply timeout ("did not answer"),
// and a write() waiting for room waits until the server moves again.
std::unique_ptr<SoundOutput> createPulseSoundOutput();
