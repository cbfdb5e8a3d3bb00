// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pcmformat.h"

#include <QString>

#include <cstdint>
#include <vector>

// Spoken and sung test songs, made at test time.

// A short spoken lesson: sentences spoken by espeak-ng, with silences of known, different
// lengths between them (digital silence, so every frame of a silence is quiet), encoded to MP3
// at espeak-ng's own rate (22050 Hz mono).
struct SpeechLesson
{
    struct Span
    {
        std::int64_t startFrame = 0; // first frame
        std::int64_t endFrame = 0;   // one past the last
    };
    PcmFormat format;
    // Sentence i is spoken in sentences[i]; silences[i] is the silence before it (silences[0]
    // the lead-in), and a last silence follows the last sentence.
    std::vector<Span> sentences;
    std::vector<Span> silences;
    std::int64_t frameCount = 0; // of the whole lesson
};

// Writes the lesson to audioPath (espeak-ng runs in a temporary folder). Returns false with a
// sentence in *error when espeak-ng is missing or fails.
bool writeSpeechLesson(const QString &audioPath, SpeechLesson *lesson, QString *error);

// Interleaved PCM of a sine tone at hz (amplitude 0.4 of full scale) on every channel.
std::vector<std::int16_t> sineTone(double hz, double seconds, const PcmFormat &format);

// Writes a song of one steady sine tone (440 Hz for the pitch tests) to audioPath.
bool writeToneSong(const QString &audioPath, double hz, double seconds, const PcmFormat &format,
                   QString *error);

// The frequency of a steady tone in channel 0 of interleaved PCM, from its rising zero
// crossings (interpolated between samples) over frames [fromFrame, toFrame). 0 when fewer than
// two crossings are found.
double measureFrequency(const std::vector<std::int16_t> &samples, int channels, int sampleRate,
                        std::int64_t fromFrame, std::int64_t toFrame);

// A tone's frequency as heard through a sound server: measureFrequency() over each window of
// windowFrames in [fromFrame, toFrame), and the median, lowest and highest of those. A server
// that mangles a few ms of what its monitor records moves one or two windows, not the median;
// a wrong pitch moves every window.
struct WindowedFrequency
{
    double medianHz = 0;
    double lowestHz = 0;
    double highestHz = 0;
};
WindowedFrequency measureWindowedFrequency(const std::vector<std::int16_t> &samples, int channels,
                                           int sampleRate, std::int64_t fromFrame,
                                           std::int64_t toFrame, std::int64_t windowFrames);
