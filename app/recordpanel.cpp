// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordpanel.h"

#include "comparejob.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// What HearBox offers, in the order of PracticeSettings::HearIt.
constexpr PracticeSettings::HearIt kHearItems[] = {PracticeSettings::HearIt::Nothing,
                                                   PracticeSettings::HearIt::Take,
                                                   PracticeSettings::HearIt::OriginalThenTake};

// Must stay below 0: showLevel() uses it as the zero point and, negated, as the divisor.
constexpr double kMeterFloorDb = -60; // the meter's empty end

} // namespace

// Builds the row and the compare view, then wires them to the session, which must not be null. A
// take travels from the session's signal through takeRecorded() to the compare job, whose
// compared() signal brings the result back to the lambda below; levels and notices go straight to
// their widgets.
RecordPanel::RecordPanel(PracticeSession *session, QWidget *parent)
    : QFrame(parent), m_session(session), m_job(new CompareJob(this))
{
    setObjectName("RecordPanel");
    setFrameShape(QFrame::StyledPanel);
    QFont font("Verdana");
    font.setPixelSize(13);
    setFont(font);
    setFixedHeight(300); // the compare view needs about 260 px to draw its lanes and figures

    LevelMeter = new QProgressBar(this);
    LevelMeter->setObjectName("LevelMeter");
    LevelMeter->setRange(0, 100);
    LevelMeter->setValue(0);
    LevelMeter->setTextVisible(false);
    LevelMeter->setFixedWidth(90);
    LevelMeter->setToolTip(tr("The microphone's level while you are recorded"));
    LevelMeter->setAccessibleName(tr("Microphone level"));
    HearBox = new QComboBox(this);
    HearBox->setObjectName("HearBox");
    // Without focus, a click here or on ForgetButton does not take the keyboard from the lyrics.
    HearBox->setFocusPolicy(Qt::NoFocus);
    // Only the position ties an item to its meaning: index 1 is sent as kHearItems[1],
    // HearIt::Take. Items and array must change together.
    HearBox->addItem(tr("Then: go on"));
    HearBox->addItem(tr("Then: hear the take"));
    HearBox->addItem(tr("Then: the line, the take"));
    HearBox->setToolTip(tr("What follows each take (F2 plays the caret's line's last take)"));
    ForgetButton = new QPushButton(tr("Forget takes"), this);
    ForgetButton->setObjectName("ForgetButton");
    ForgetButton->setFocusPolicy(Qt::NoFocus);
    ForgetButton->setToolTip(tr("Delete every take kept"));
    NoticeLabel = new QLabel(this);
    NoticeLabel->setObjectName("NoticeLabel");
    NoticeLabel->setTextFormat(Qt::PlainText);
    // An explicit minimum replaces the one QLabel derives from its text, so a long notice is cut
    // off rather than forcing the window wider.
    NoticeLabel->setMinimumWidth(50);
    Compare = new CompareView(this);
    Compare->setObjectName("Compare");

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(6, 2, 6, 2);
    column->setSpacing(2);
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    auto *micCaption = new QLabel(tr("Mic"), this);
    micCaption->setTextFormat(Qt::PlainText);
    row->addWidget(micCaption);
    row->addWidget(LevelMeter);
    row->addWidget(HearBox);
    row->addWidget(ForgetButton);
    row->addWidget(NoticeLabel, 1);
    column->addLayout(row);
    column->addWidget(Compare, 1);
    // A child not hidden explicitly would appear along with its window; this one waits until
    // showChoices() finds recordMe on.
    hide();

    connect(HearBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        // A combo box reports index -1 when nothing is selected, which must not reach the array.
        if (index >= 0 && index < int(std::size(kHearItems)))
            emit hearItChanged(kHearItems[index]);
    });
    connect(ForgetButton, &QPushButton::clicked, this, &RecordPanel::forgetTakes);
    connect(m_session, &PracticeSession::takeRecorded, this, &RecordPanel::takeRecorded);
    connect(m_session, &PracticeSession::recordLevel, this, &RecordPanel::showLevel);
    connect(m_session, &PracticeSession::takesNotice, NoticeLabel, &QLabel::setText);
    connect(m_job, &CompareJob::compared, this, [this](const ComparedTake &result) {
        Compare->showTake(result);
        // A take that could not be kept leaves the notice that says so where it is.
        if (m_kept)
            NoticeLabel->setText(tr("Line %1").arg(m_comparedLine + 1));
        // Sent last, so a receiver finds Compare and the notice already up to date.
        emit takeShown();
    });
}

QString RecordPanel::noTakeText()
{
    return tr("No take of this line yet.");
}

void RecordPanel::showChoices(const PracticeChoices &choices)
{
    // Without the blocker, setCurrentIndex() would run the handler and emit hearItChanged() as if
    // the learner had chosen.
    const QSignalBlocker quiet(HearBox);
    for (int i = 0; i < int(std::size(kHearItems)); ++i)
        if (kHearItems[i] == choices.settings.hearIt)
            HearBox->setCurrentIndex(i);
    setVisible(choices.settings.recordMe);
}

void RecordPanel::takeRecorded(int line, const PcmClip &original, const PcmClip &take,
                               const QString &takePath, const std::vector<double> &stampSeconds)
{
    // Both members are set before the job starts because the compared() handler reads them instead
    // of taking them from the result. An empty takePath means the take was not kept; it is still
    // compared and shown.
    m_comparedLine = line;
    m_kept = !takePath.isEmpty();
    m_job->start(original, take, stampSeconds);
}

void RecordPanel::showLevel(float peak)
{
    // Converts a linear peak, with 1.0 as full scale, to decibels. Zero has no finite logarithm,
    // so silence is put at the floor.
    const double db = peak > 0 ? 20 * std::log10(double(peak)) : kMeterFloorDb;
    // A peak of 0.1 is -20 dB: (-20 + 60) / 60 = 0.667, shown as 67. A peak of 0.001 or less gives
    // 0, and one above 1.0 stays at 100.
    const double share = std::clamp((db - kMeterFloorDb) / -kMeterFloorDb, 0.0, 1.0);
    LevelMeter->setValue(int(std::lround(share * 100)));
}

void RecordPanel::forgetTakes()
{
    QMessageBox ask(QMessageBox::Question, window()->windowTitle(),
                    tr("Delete every take kept in %1?").arg(m_session->takeStore()->folder()),
                    QMessageBox::Yes | QMessageBox::No, this);
    // Enter on the open question answers No, and anything but an explicit Yes leaves the takes
    // alone. exec() runs its own event loop, so session signals can still reach the panel while
    // the question is open.
    ask.setDefaultButton(QMessageBox::No);
    if (ask.exec() != QMessageBox::Yes)
        return;
    QString error;
    // The condition is evaluated first, so error is already filled in when the failure branch
    // reads it.
    NoticeLabel->setText(m_session->forgetTakes(&error) ? tr("The takes were forgotten.") : error);
}
