// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "comparejob.h"

#include <QWidget>

class QLabel;
class CompareGraph;

// Shows a take compared with the original line (a ComparedTake, as CompareJob gives it).
//
// Above, the original and the take, one above the other, each as its waveform (the min/max
// envelope of each pixel's samples, scaled to the clip's own peak, so a quiet take shows as
// well as the song) with its pitch contour over it (semitones from the voice's median, the
// lane's middle line being the median and its edges 12 semitones up and down). Both are drawn
// at the same seconds a pixel from their own start, each on its own time axis, so the take
// keeps its own pauses and pace and a slower take is visibly longer; lines between the two
// lanes join the moments the time warping pairs (faint, every quarter second of the original)
// and the word stamps (the original's and where they map to in the take).
//
// Below, a line of text: the take's length against the original's, the pitch contour
// correlation and the share of the original's voiced time the take covers; "Nothing was
// heard." for a silent take; and above it, when the take holds the played sound, the echo
// warning. That text is also the view's accessible description, so a screen reader says it.
// Colours come from the palette's roles, so light and dark palettes both read.
// Thread: UI thread. No analysis runs here: the view only draws what it is given.
class CompareView : public QWidget
{
    Q_OBJECT

public:
    explicit CompareView(QWidget *parent = nullptr);

    void showTake(const ComparedTake &take);
    void clear();

    // The figures line ("Nothing was heard." for a silent take), empty when cleared.
    QString figuresText() const;
    // The echo warning when the take holds the played sound, else empty.
    QString warningText() const;

private:
    void updateDescription();

    CompareGraph *m_graph;
    QLabel *m_warning;
    QLabel *m_figures;
};
