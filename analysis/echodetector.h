// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "analysissignal.h"

#include <QCoreApplication>
#include <QString>

// Whether a take holds the sound that was played (the speakers heard by the microphone): the
// normalised cross-correlation of the two, after a first-difference high-pass that keeps room
// rumble and hum from correlating, at lags of 0..maxLagMs (the take later than what was
// played), by FFT. A voice repeating the line does not correlate sample by sample with the
// song; the song's own sound does, however its level.
// Reentrant; plans of each call's size are made under the FFTW planner lock (fftwsupport.h).
struct EchoCheck
{
    double correlation = 0; // the largest |normalised correlation| over the lags, 0..1
    double lagMs = 0;       // where it is
    bool echo = false;      // correlation >= EchoDetector::threshold
};

class EchoDetector
{
    Q_DECLARE_TR_FUNCTIONS(EchoDetector)

public:
    static constexpr double maxLagMs = 500;
    // Measured on espeak-ng speech at 22050 Hz: another voice or pitch speaking the same
    // sentence scores at most 0.04; the line's own sound under pink noise (sox vol 0.05) 0.99; the
    // line band-limited to 300..5000 Hz at a quarter of the level of another voice speaking
    // it, 0.17.
    static constexpr double threshold = 0.1;

    static EchoCheck check(const AnalysisSignal &played, const AnalysisSignal &take);
    // "The recording holds the song's sound: use headphones."
    static QString warning();
};
