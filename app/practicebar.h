// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "practicestore.h"

#include <QFrame>
#include <QPointer>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QToolButton;

// The practice bar: a row of controls for how each pressed line is practised (plays, pause,
// play on, speed, snapping, blind, record me, dictation), a stop control and the review list's
// button; it wraps onto a second row where the window is too narrow for one.
// It never keeps the keys: its check boxes, the dictation toggle, the pause unit, Stop and
// Review take no focus; its spin boxes take it only for typing a number, and hand it back to the
// lyrics pane or the song list (whichever had it last) once their arrows are clicked, or on Tab,
// Space, Enter, Escape, Up or Down, which then act on the lyrics at once. Thread: UI thread.
class PracticeBar : public QFrame
{
    Q_OBJECT
public:
    explicit PracticeBar(QWidget *parent = nullptr);

    // The widgets whose keys the bar hands back (setKeyTargets() before use).
    void setKeyTargets(QWidget *list, QWidget *pane);
    // Shows choices (no choicesChanged() for it).
    void showChoices(const PracticeChoices &choices);
    PracticeChoices choices() const { return m_choices; }
    // The keys, as the tool tip of KeysLabel lists them.
    static QString keysHelp();
    // ReviewButton says how many lines are due for review (dueCount >= 0), or only that it opens
    // the list (dueCount < 0: not known).
    void showDueCount(qint64 dueCount);

    QSpinBox *PlaysBox;        // plays per line, 1..10
    QDoubleSpinBox *PauseBox;  // pause after each play, in the unit PauseModeBox shows
    QComboBox *PauseModeBox;   // the pause as a factor of the line's length, or in seconds
    QCheckBox *PlayOnBox;      // after a line's last play, go on with the next line
    QDoubleSpinBox *SpeedBox;  // playback speed, 0.5..1.5 in steps of 0.05
    QCheckBox *SnapBox;        // lines start and end in the song's pauses near their stamps
    QCheckBox *BlindBox;       // the pane hides the words (blind listening)
    QCheckBox *RecordBox;      // record me: the pause after each play records the learner
    QToolButton *DictationBox; // dictation: hear a line, type it, have it checked
    QPushButton *StopButton;   // stops the line or the pause
    QPushButton *ReviewButton; // opens the review list (reviewClicked()); shows the due count
    QLabel *KeysLabel;         // its tool tip lists the keys

signals:
    // A control changed the choices (clamped); choices() gives them too.
    void choicesChanged(const PracticeChoices &choices);
    void stopClicked();
    void reviewClicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void takeChoices();
    void handKeysBack();

    PracticeChoices m_choices;
    QPointer<QWidget> m_list, m_pane;
    QPointer<QWidget> m_keyTarget; // the one of them that had the focus last
};
