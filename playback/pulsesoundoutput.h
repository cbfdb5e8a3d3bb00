#pragma once

#include "soundoutput.h"

#include <memory>

// SoundOutput on libpulse-simple: works with PulseAudio and with PipeWire's pulse server.
// Connects in open(); the server is the default one (PULSE_SERVER and the client config
// apply). Writes are cut in blocks of about 20 ms against a target buffer of about 80 ms.
std::unique_ptr<SoundOutput> createPulseSoundOutput();
