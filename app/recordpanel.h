// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "compareview.h"
#include "practicesession.h"
#include "practicestore.h"

#include <QFrame>

class CompareJob;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

// Record me in the window: a panel below the lyrics, shown only while Record me is on. A row
// with the microphone's level while a take is recorded, what follows a take (Hear it), "Forget
// takes" and a line for what the learner should read about the takes (that they cannot be
// kept, that they were forgotten); under it the compare view, which shows the latest take
// against its line once CompareJob has compared them off the UI thread.
// The panel only shows what the session says (takes, the level, notices) and hands it the
// learner's choices; what is recorded when is the session's.
// Thread: UI thread. Lifecycle: a child of the window, as long as the session it is given.
class RecordPanel : public QFrame
{
    Q_OBJECT
public:
    explicit RecordPanel(PracticeSession *session, QWidget *parent = nullptr);

    // Shows choices: the panel is there with Record me on, and the Hear it box says what
    // follows a take. No hearItChanged() for it.
    void showChoices(const PracticeChoices &choices);
    // The status when the key for hearing the caret's line's take again finds none.
    static QString noTakeText();

    QProgressBar *LevelMeter;  // the microphone's peak while recording, -60..0 dBFS
    QComboBox *HearBox;        // what follows a take
    QPushButton *ForgetButton; // deletes every take kept
    QLabel *NoticeLabel;       // about the takes, else the compared take's line
    CompareView *Compare;

signals:
    // The learner chose what follows a take.
    void hearItChanged(PracticeSettings::HearIt hearIt);
    // A take compared with its line is now shown in Compare.
    void takeShown();

private:
    void takeRecorded(int line, const PcmClip &original, const PcmClip &take,
                      const QString &takePath, const std::vector<double> &stampSeconds);
    void showLevel(float peak);
    void forgetTakes();

    PracticeSession *m_session;
    CompareJob *m_job;
    int m_comparedLine = -1; // the line of the take being compared, 0-based
    bool m_kept = false;     // whether that take was kept on disk
};
