// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "soundoutput.h"

#include <memory>

// SoundOutput on libpulse's asynchronous API, on the process's shared connection to the sound
// server (PulseConnection: one libpulse thread for all streams): works with PulseAudio and
// with PipeWire's pulse server. Connects in open(), joining the connection other streams to
// the same server hold; the server is the default one (PULSE_SERVER and the client config
// apply); with a server named there, libpulse never starts one of its own. Writes are cut in
// blocks of about 20 ms against a target buffer of about 80 ms; a write returns as soon as its
// audio is queued, so writes that follow each other leave no gap. The stream stays open from
// one play to the next: flush() drops what is queued, and the next write starts at once.
// Bounds: a server that is not there fails open() at once; one that dies mid-stream fails the
// call waiting on it at once ("The sound server went away."). A server that stops answering
// without dying (frozen, hung) fails the call within about 2 s past what the call waits for
// anyway ("The sound server did not answer."): a reply to open() or flush(), room in the
// buffer for write(), the end of the queued audio for drain(). interrupt() wakes a blocked
// write() or drain() at once, frozen server or not. Destruction never waits for the server.
std::unique_ptr<SoundOutput> createPulseSoundOutput();
