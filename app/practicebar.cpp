// SPDX-License-Identifier: GPL-3.0-or-later
#include "practicebar.h"

#include "wraplayout.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QToolButton>

namespace {

// The bar's height: one compact row.
constexpr int kPracticeBarHeight = 30;

// What PauseModeBox offers, in this order.
enum PauseModeItem { kPauseAsFactor, kPauseInSeconds };

// The keys of keysHelp(): in a box of the bar they act on the lyrics, not on the box.
bool isPracticeKey(const QKeyEvent *event)
{
    // The keypad flag is let through, so the keypad's Enter counts as well. With Shift, Ctrl or
    // another modifier held, the key stays with the box.
    if (event->modifiers() & ~Qt::KeypadModifier)
        return false;
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Up:
    case Qt::Key_Down:
        return true;
    default:
        return false;
    }
}

} // namespace

PracticeBar::PracticeBar(QWidget *parent) : QFrame(parent)
{
    setObjectName("PracticeBar");
    setFrameShape(QFrame::StyledPanel);
    // One row where the window is wide enough; the layout makes it higher where it wraps.
    setFixedHeight(kPracticeBarHeight);
    QFont font("Verdana");
    font.setPixelSize(13);
    setFont(font);
    auto *row = new WrapLayout(this);
    row->setContentsMargins(6, 1, 6, 1);
    row->setSpacing(4);

    // Only the boxes that take typing take the focus, and only when clicked: the keys stay
    // with the pane or the list.
    const auto caption = [this](const QString &text) {
        auto *label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        return label;
    };
    PlaysBox = new QSpinBox(this);
    PlaysBox->setObjectName("PlaysBox");
    PlaysBox->setRange(1, 10);
    PlaysBox->setSuffix(tr("×"));
    PlaysBox->setFocusPolicy(Qt::ClickFocus);
    PlaysBox->setToolTip(tr("How many times each line plays"));

    // The range, step and decimals are left out here because they depend on the pause's unit;
    // showChoices() sets them together with the value.
    PauseBox = new QDoubleSpinBox(this);
    PauseBox->setObjectName("PauseBox");
    PauseBox->setFocusPolicy(Qt::ClickFocus);
    PauseBox->setToolTip(tr("Silence after each play, to repeat the line"));
    PauseModeBox = new QComboBox(this);
    PauseModeBox->setObjectName("PauseModeBox");
    // The items go in at their PauseModeItem values, which lets showChoices() and takeChoices()
    // use the enum as the box's index. Both places depend on this order.
    PauseModeBox->insertItem(kPauseAsFactor, tr("× line"));
    PauseModeBox->insertItem(kPauseInSeconds, tr("s"));
    PauseModeBox->setFocusPolicy(Qt::NoFocus);
    PauseModeBox->setToolTip(tr("The pause as a multiple of the line's length, or in seconds"));

    PlayOnBox = new QCheckBox(tr("Play on"), this);
    PlayOnBox->setObjectName("PlayOnBox");
    PlayOnBox->setFocusPolicy(Qt::NoFocus);
    PlayOnBox->setToolTip(tr("After a line, go on with the next one, to the end of the song"));
    SpeedBox = new QDoubleSpinBox(this);
    SpeedBox->setObjectName("SpeedBox");
    SpeedBox->setRange(0.5, 1.5);
    SpeedBox->setSingleStep(0.05);
    SpeedBox->setDecimals(2);
    SpeedBox->setSuffix(tr("×"));
    SpeedBox->setFocusPolicy(Qt::ClickFocus);
    SpeedBox->setToolTip(tr("Speed: slower or faster, at the same pitch"));
    // The window keeps its width: the box says "Snap", its tool tip the whole name.
    SnapBox = new QCheckBox(tr("Snap"), this);
    SnapBox->setObjectName("SnapBox");
    SnapBox->setFocusPolicy(Qt::NoFocus);
    SnapBox->setToolTip(
        tr("Snap to pauses: start and end each line at the quietest point near its time"));
    BlindBox = new QCheckBox(tr("Blind"), this);
    BlindBox->setObjectName("BlindBox");
    BlindBox->setFocusPolicy(Qt::NoFocus);
    BlindBox->setToolTip(tr("Hide the words: listen first, read later"));
    RecordBox = new QCheckBox(tr("Record me"), this);
    RecordBox->setObjectName("RecordBox");
    RecordBox->setFocusPolicy(Qt::NoFocus);
    RecordBox->setToolTip(tr("Record yourself in the pause after each play, and compare"));
    DictationBox = new QToolButton(this);
    DictationBox->setText(QString::fromUtf8("\u270E")); // a pencil: the row has no room for words
    DictationBox->setCheckable(true);
    DictationBox->setAutoRaise(true);
    DictationBox->setFixedWidth(22);
    DictationBox->setAccessibleName(tr("Dictation"));
    DictationBox->setObjectName("DictationBox");
    DictationBox->setFocusPolicy(Qt::NoFocus);
    DictationBox->setToolTip(
        tr("Dictation: hear a line, type it in the box under the lyrics; Enter checks it.\n"
           "Enter on an empty box, Down / Up: play the line, the next / previous one\n"
           "F5: hear the line again, keeping what is typed\n"
           "A click on a marked word plays that word"));
    StopButton = new QPushButton(tr("Stop"), this);
    StopButton->setObjectName("StopButton");
    StopButton->setFocusPolicy(Qt::NoFocus);
    StopButton->setMinimumWidth(56); // narrower than the style's least, so that the row fits
    StopButton->setToolTip(tr("Stop the line or the pause (Escape)"));
    ReviewButton = new QPushButton(this);
    ReviewButton->setObjectName("ReviewButton");
    ReviewButton->setFocusPolicy(Qt::NoFocus);
    // As wide as it is with a count of two figures, so that the row stays as it is while
    // the count changes.
    ReviewButton->setText(tr("Review (%1)…").arg(88));
    // This is a least width, not a fixed one: a count of three figures can still make the button
    // wider.
    ReviewButton->setMinimumWidth(ReviewButton->sizeHint().width());
    showDueCount(-1);
    KeysLabel = caption(tr("Keys"));
    KeysLabel->setObjectName("KeysLabel");
    KeysLabel->setToolTip(keysHelp());

    row->addWidget(caption(tr("Plays")));
    row->addWidget(PlaysBox);
    row->addSpacing(4);
    row->addWidget(caption(tr("Pause")));
    row->addWidget(PauseBox);
    row->addWidget(PauseModeBox);
    row->addSpacing(4);
    row->addWidget(PlayOnBox);
    row->addSpacing(4);
    row->addWidget(SpeedBox);
    row->addWidget(SnapBox);
    row->addSpacing(4);
    row->addWidget(BlindBox);
    row->addWidget(RecordBox);
    row->addWidget(DictationBox);
    row->addWidget(StopButton);
    row->addSpacing(4);
    row->addWidget(ReviewButton);
    row->addStretch();
    row->addWidget(KeysLabel);

    // Connected only after the boxes are set up. Setting the ranges above moves PlaysBox from 0 to
    // 1 and SpeedBox from 0 to 0.5, and with the connections in place takeChoices() would take
    // that for the user's doing.
    connect(PlaysBox, &QSpinBox::valueChanged, this, &PracticeBar::takeChoices);
    connect(PauseBox, &QDoubleSpinBox::valueChanged, this, &PracticeBar::takeChoices);
    connect(PauseModeBox, &QComboBox::currentIndexChanged, this, &PracticeBar::takeChoices);
    connect(PlayOnBox, &QCheckBox::toggled, this, &PracticeBar::takeChoices);
    connect(SpeedBox, &QDoubleSpinBox::valueChanged, this, &PracticeBar::takeChoices);
    connect(SnapBox, &QCheckBox::toggled, this, &PracticeBar::takeChoices);
    connect(BlindBox, &QCheckBox::toggled, this, &PracticeBar::takeChoices);
    connect(RecordBox, &QCheckBox::toggled, this, &PracticeBar::takeChoices);
    connect(DictationBox, &QToolButton::toggled, this, &PracticeBar::takeChoices);
    connect(StopButton, &QPushButton::clicked, this, &PracticeBar::stopClicked);
    connect(ReviewButton, &QPushButton::clicked, this, &PracticeBar::reviewClicked);
    // Inside the number the mouse events go to the box's QLineEdit child, not to the box, so both
    // are watched. eventFilter() finds its way from either one to the box.
    for (QAbstractSpinBox *box :
         {static_cast<QAbstractSpinBox *>(PlaysBox), static_cast<QAbstractSpinBox *>(PauseBox),
          static_cast<QAbstractSpinBox *>(SpeedBox)}) {
        box->installEventFilter(this);
        for (QLineEdit *edit : box->findChildren<QLineEdit *>())
            edit->installEventFilter(this);
    }
    // Remembers whichever of the list and the pane lost the focus last, so that handKeysBack()
    // returns to where the user came from. The test for null is needed: old is null when no widget
    // had the focus, and would equal a list or pane that is not set yet.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *) {
        if (old && (old == m_list || old == m_pane))
            m_keyTarget = old;
    });
}

QString PracticeBar::keysHelp()
{
    return tr("In the lyrics or the song list:\n"
              "Space: play the caret's line; while it plays, stop it\n"
              "Enter: play the caret's line\n"
              "Down / Up: play the next / previous line (in the list: choose the song)\n"
              "Escape: stop\n"
              "Shift+Space, Shift+Enter: type in the lyrics");
}

// A negative count means that there is none to tell: the button shows its plain text, and the tool
// tip only what it opens. Zero shows the same text, but the tool tip adds that no line is due.
// From 1 on the number stands on the button, with a sentence of its own for the singular.
void PracticeBar::showDueCount(qint64 dueCount)
{
    const QString opens = tr("Review the lines due, over every song (Ctrl+R)");
    if (dueCount < 0) {
        ReviewButton->setText(tr("Review…"));
        ReviewButton->setToolTip(opens);
        return;
    }
    ReviewButton->setText(dueCount == 0 ? tr("Review…") : tr("Review (%1)…").arg(dueCount));
    ReviewButton->setToolTip(opens + '\n' +
                             (dueCount == 0   ? tr("No line is due now.")
                              : dueCount == 1 ? tr("1 line is due now.")
                                              : tr("%1 lines are due now.").arg(dueCount)));
}

// The pane is the target until one of the two has lost the focus. A target already remembered
// stays as it is, even when this is called again with other widgets.
void PracticeBar::setKeyTargets(QWidget *list, QWidget *pane)
{
    m_list = list;
    m_pane = pane;
    if (!m_keyTarget)
        m_keyTarget = pane;
}

void PracticeBar::showChoices(const PracticeChoices &choices)
{
    m_choices = choices;
    // Without the blockers the first box set would run takeChoices() while the others still hold
    // their old values, and those would overwrite the choices just given.
    const QSignalBlocker plays(PlaysBox), pause(PauseBox), mode(PauseModeBox), playOn(PlayOnBox),
        speed(SpeedBox), snap(SnapBox), blind(BlindBox), record(RecordBox), dictation(DictationBox);
    const PracticeSettings &s = m_choices.settings;
    PlaysBox->setValue(s.playsPerLine);
    const bool seconds = s.pauseMode == PracticeSettings::PauseMode::Seconds;
    PauseModeBox->setCurrentIndex(seconds ? kPauseInSeconds : kPauseAsFactor);
    if (seconds) {
        // Decimals and range come before the value, because setValue() rounds and bounds to what
        // is set at that moment. Coming from the factor's range of 0 to 3, a pause of 5 seconds
        // set first would be cut to 3.
        PauseBox->setDecimals(1);
        PauseBox->setRange(0, 30);
        PauseBox->setSingleStep(0.5);
        PauseBox->setValue(s.pauseSeconds);
    } else {
        PauseBox->setDecimals(2);
        PauseBox->setRange(0, 3);
        PauseBox->setSingleStep(0.25);
        PauseBox->setValue(s.pauseFactor);
    }
    PlayOnBox->setChecked(s.playOn);
    SpeedBox->setValue(s.speed);
    SnapBox->setChecked(s.snapToPauses);
    BlindBox->setChecked(m_choices.blind);
    RecordBox->setChecked(s.recordMe);
    DictationBox->setChecked(m_choices.dictation);
}

// A control of the bar changed: take the bar's values and say so.
void PracticeBar::takeChoices()
{
    // Starts from the present choices, so that what no box shows is carried over, such as the
    // pause value of the unit not selected.
    PracticeChoices choices = m_choices;
    PracticeSettings &s = choices.settings;
    s.playsPerLine = PlaysBox->value();
    const bool seconds = PauseModeBox->currentIndex() == kPauseInSeconds;
    const bool modeChanged = seconds != (s.pauseMode == PracticeSettings::PauseMode::Seconds);
    s.pauseMode =
        seconds ? PracticeSettings::PauseMode::Seconds : PracticeSettings::PauseMode::Factor;
    // Right after a change of unit PauseBox still holds the old unit's number. Going from a factor
    // of 1.5 to seconds, 1.5 must not be stored as seconds: pauseSeconds keeps its earlier value,
    // and showChoices() below puts that into the box.
    if (!modeChanged)
        (seconds ? s.pauseSeconds : s.pauseFactor) = PauseBox->value();
    s.playOn = PlayOnBox->isChecked();
    s.speed = SpeedBox->value();
    s.snapToPauses = SnapBox->isChecked();
    choices.blind = BlindBox->isChecked();
    s.recordMe = RecordBox->isChecked();
    choices.dictation = DictationBox->isChecked();
    s = clampedPracticeSettings(s);
    // Compared after the clamping, so a change that the clamping takes back is not announced.
    if (choices == m_choices)
        return;
    // showChoices() blocks the boxes' signals, so refilling PauseBox does not lead back here, and
    // one change of unit gives one choicesChanged().
    if (modeChanged)
        showChoices(choices); // the pause box now shows the other unit's value
    m_choices = choices;
    emit choicesChanged(m_choices);
}

// Falls back to the pane when no target is remembered; with neither there, the focus stays where
// it is.
void PracticeBar::handKeysBack()
{
    QWidget *target = m_keyTarget ? m_keyTarget.data() : m_pane.data();
    if (target)
        target->setFocus(Qt::OtherFocusReason);
}

// Sees the events of the three spin boxes and their line edits before they do. Returning true
// keeps an event from them; a mouse release is only looked at and still reaches its widget.
bool PracticeBar::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    // The watched object is either the box or its line edit, whose parent is the box. From here on
    // box means the spin box in both cases.
    auto *box = qobject_cast<QAbstractSpinBox *>(widget);
    if (!box && widget)
        box = qobject_cast<QAbstractSpinBox *>(widget->parentWidget());
    if (!box)
        return QFrame::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        // A click on the arrows changes the value and is done; a click into the number keeps
        // the box, for typing.
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const QLineEdit *edit = box->findChild<QLineEdit *>();
        // The position is relative to the watched widget, while the edit's geometry is in the
        // box's coordinates, so a release in the edit is mapped to the box first.
        const QPoint at = widget == box ? mouse->position().toPoint()
                                        : widget->mapTo(box, mouse->position().toPoint());
        // Queued because the box has not handled the release yet: it finishes its click with the
        // focus still its own, and the focus moves in a later turn of the event loop.
        if (!edit || !edit->geometry().contains(at))
            QMetaObject::invokeMethod(this, &PracticeBar::handKeysBack, Qt::QueuedConnection);
        break;
    }
    case QEvent::KeyPress: {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Tab leaves the bar instead of going on to the next control. It is used up here and,
        // unlike the practice keys below, not passed to the lyrics.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            box->interpretText();
            handKeysBack();
            return true;
        }
        if (!isPracticeKey(key))
            break;
        // What was typed counts; the key then acts on the lyrics, where it came from.
        box->interpretText();
        // The order matters: interpretText() has already run takeChoices() for a changed value, so
        // after typing 3 into PlaysBox, Space acts with three plays. The focus moves next, which
        // makes the list or pane the widget that gets the key.
        handKeysBack();
        // If the focus did not move, the target would be the box or a part of it, and sending the
        // key there would bring it back into this filter without end.
        if (QWidget *target = QApplication::focusWidget();
            target && target != box && !box->isAncestorOf(target)) {
            // A new event, so that the target accepts or ignores it apart from the one being
            // filtered. The repeat flag and count go along, so a held key still looks held.
            QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text(),
                           key->isAutoRepeat(), key->count());
            QCoreApplication::sendEvent(target, &copy);
        }
        // Used up even when no target took it; otherwise Up or Down would also step the box's
        // value.
        return true;
    }
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}
