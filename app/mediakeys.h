// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

class MprisService;
class TForm1;

// The media keys and the desktop's sound menu (MPRIS, desktop/mprisservice.h) acting on the
// window as its own keys do: Play/Pause is Space on the caret's line (plays it, or stops what
// runs), Stop is Escape, Next/Previous are Down/Up (the next / previous line plays), Raise
// brings the window up, Quit closes it. The service is told whether a sequence runs and which
// line the keys act on: the line that plays, else the caret's, with the selected song's name
// and file and the line's stretch.
//
// Lifecycle: a child of form; service must outlive it (both live as long as the window).
// Thread: UI thread.
class MediaKeys : public QObject
{
    Q_OBJECT
public:
    MediaKeys(TForm1 *form, MprisService *service);

private:
    // Tells the service that line (of the current song; -1: none) is the current track.
    void showLine(int line);
    void showCaretLine();

    TForm1 *m_form;
    MprisService *m_service;
};
