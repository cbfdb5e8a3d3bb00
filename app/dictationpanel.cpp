// SPDX-License-Identifier: GPL-3.0-or-later
#include "dictationpanel.h"

#include "dictationresultsink.h"
#include "dictationview.h"
#include "hanvariantfolder.h"
#include "lyricspane.h"
#include "practicesession.h"
#include "wordstretch.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <climits>

namespace {

// The checked line's height: two lines of the window's text and the summary under them.
constexpr int kViewHeight = 76;

} // namespace

DictationPanel::DictationPanel(PracticeSession *session, LyricsPane *pane, QWidget *parent)
    : QWidget(parent), m_session(session), m_pane(pane), m_hint(new QLabel(this)),
      m_answer(new QLineEdit(this)), m_hintBox(new QCheckBox(tr("Hint"), this)),
      m_view(new DictationView(this))
{
    setObjectName("DictationPanel");
    m_hint->setObjectName("DictationHint");
    m_hint->setTextFormat(Qt::PlainText);
    m_hint->setAccessibleName(tr("Hint"));
    m_hint->hide();
    m_answer->setObjectName("AnswerBox");
    m_answer->setPlaceholderText(answerPlaceholder());
    m_answer->setAccessibleName(tr("Answer"));
    m_hintBox->setObjectName("HintBox");
    m_hintBox->setFocusPolicy(Qt::NoFocus);
    m_hintBox->setToolTip(tr("While typing, show the lines of the same time (the translation)"));
    m_view->setObjectName("DictationView");
    m_view->setFixedHeight(kViewHeight);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(4, 2, 4, 2);
    column->setSpacing(2);
    column->addWidget(m_hint);
    auto *answerRow = new QHBoxLayout;
    answerRow->addWidget(m_answer, 1);
    answerRow->addWidget(m_hintBox);
    column->addLayout(answerRow);
    column->addWidget(m_view);
    hide();

    m_answer->installEventFilter(this);
    connect(m_hintBox, &QCheckBox::toggled, this, [this](bool on) {
        m_hintOn = on;
        updateHint();
        emit hintToggled(on);
    });
    connect(m_view, &DictationView::wordClicked, this, &DictationPanel::wordClicked);
    connect(m_pane, &QPlainTextEdit::cursorPositionChanged, this,
            [this] { caretMoved(CaretMove::Followed); });
    // A line pressed is the one to write down now (the pane reports the press once the caret
    // stands on it).
    connect(m_pane, &LyricsPane::mousePressed, this, [this] { caretMoved(CaretMove::Chosen); });
    // Another song's lines are in: nothing typed or checked belongs to them.
    connect(m_pane, &LyricsPane::filled, this, [this] { caretMoved(CaretMove::NewLines); });
    // In dictation the answer box has the keyboard: a click into the lyrics (which plays the
    // line) hands it back at once.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (m_on && now == m_pane)
            QMetaObject::invokeMethod(
                m_answer, [this] { m_answer->setFocus(Qt::OtherFocusReason); },
                Qt::QueuedConnection);
    });
    // The line heard again after its check ends with an empty status: the summary comes back.
    // Queued, so it follows the window's own handling of the end.
    connect(
        m_session, &PracticeSession::finished, this,
        [this](const QString &status) {
            if (m_on && status.isEmpty() && !m_summary.isEmpty() && m_checkedLine == m_line)
                emit statusChanged(m_summary);
        },
        Qt::QueuedConnection);
}

DictationPanel::~DictationPanel() = default;

QString DictationPanel::answerPlaceholder()
{
    return tr("Type what you hear, then Enter");
}

void DictationPanel::setDictation(bool on)
{
    if (on == m_on)
        return;
    m_on = on;
    if (on && !m_checker) {
        m_hanFolder = std::make_unique<HanVariantFolder>();
        m_checker = std::make_unique<DictationChecker>(m_hanFolder.get());
        if (!m_hanFolder->isLoaded())
            emit statusChanged(m_hanFolder->error());
    }
    // The keys go back to the lyrics before the box that has them is hidden.
    if (!on && m_answer->hasFocus())
        m_pane->setFocus(Qt::OtherFocusReason);
    setVisible(on);
    if (on) {
        caretMoved(CaretMove::NewLines);
        m_answer->setFocus(Qt::OtherFocusReason);
    }
}

void DictationPanel::setHint(bool on)
{
    m_hintOn = on;
    {
        const QSignalBlocker quiet(m_hintBox);
        m_hintBox->setChecked(on);
    }
    updateHint();
}

void DictationPanel::caretMoved(CaretMove move)
{
    const int line = m_pane->caretLyricsLine();
    if (line == m_line && move != CaretMove::NewLines)
        return;
    // The caret following the lines that play on leaves an answer being typed with its line.
    const QString typed = m_answer->text();
    const bool checked = m_checkedLine == m_line && m_checkedAnswer == typed;
    if (move == CaretMove::Followed && !typed.trimmed().isEmpty() && !checked &&
        m_session->isPlayable(m_line))
        return;
    m_line = line;
    m_answer->clear();
    clearCheck();
    updateHint();
}

void DictationPanel::clearCheck()
{
    m_view->clear();
    m_checkedLine = -1;
    m_checkedText.clear();
    m_checkedAnswer.clear();
    m_check = {};
    m_summary.clear();
    m_answer->setAccessibleDescription(QString());
}

void DictationPanel::updateHint()
{
    QStringList others;
    if (m_on && m_hintOn && m_session->isPlayable(m_line)) {
        for (const int other : m_session->sameTimeLines(m_line))
            if (other != m_line && !m_session->lineWords(other).isEmpty())
                others << m_session->lineWords(other);
    }
    m_hint->setText(others.join(QStringLiteral("  /  ")));
    m_hint->setVisible(!others.isEmpty());
}

bool DictationPanel::check()
{
    const int line = m_line;
    if (!m_checker || !m_session->isPlayable(line))
        return false;
    const QString text = m_session->lineWords(line);
    const QString answer = m_answer->text();
    if (line == m_checkedLine && text == m_checkedText && answer == m_checkedAnswer)
        return false;
    m_check = m_checker->check(text, answer);
    m_checkedLine = line;
    m_checkedText = text;
    m_checkedAnswer = answer;
    m_view->showCheck(text, m_check);
    m_summary = m_check.summary();
    m_answer->setAccessibleDescription(m_summary);
    emit statusChanged(m_summary);

    const QString songKey = QFile::decodeName(m_session->audioPath());
    const std::int32_t lineOffset = m_session->lineOffsets().at(line);
    const int attempt = ++m_attempts[songKey + u'\n' + QString::number(lineOffset) + u'\n' + text];
    if (m_sink) {
        DictationAttempt result;
        result.songKey = songKey;
        result.lineOffset = lineOffset;
        result.lineText = text;
        result.answer = answer;
        result.attemptNumber = attempt;
        result.wordCount = m_check.words.size();
        for (const CheckedWord &word : std::as_const(m_check.words))
            if (word.mark != WordMark::Right)
                result.wrongWords << text.sliced(word.start, word.length);
        result.checkedAtUtc = QDateTime::currentDateTimeUtc();
        m_sink->recordDictation(result);
    }
    emit checked();
    return true;
}

void DictationPanel::wordClicked(int wordIndex)
{
    m_answer->setFocus(Qt::OtherFocusReason);
    const int line = m_checkedLine;
    // The lines may have changed since the check (another song): then the word is not there.
    if (wordIndex < 0 || wordIndex >= m_check.words.size() || !m_session->isPlayable(line) ||
        m_session->lineWords(line) != m_checkedText)
        return;
    const CheckedWord &word = m_check.words.at(wordIndex);
    const std::optional<std::int32_t> lineEnd = m_session->lineEndOffset(line);
    const OffsetStretch lineStretch{m_session->lineOffsets().at(line), lineEnd.value_or(INT32_MAX)};
    const OffsetStretch stretch =
        wordStretch(m_session->lineWordStamps(line), word.start, word.length, lineStretch);
    if (stretch == lineStretch) {
        m_session->replay(line); // no word stamps: the line, as it plays
        return;
    }
    m_session->pressWord(line, stretch.start,
                         stretch.end == INT32_MAX ? std::nullopt
                                                  : std::optional<std::int32_t>(stretch.end));
}

void DictationPanel::forwardToPane(const QKeyEvent *event)
{
    QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text(),
                   event->isAutoRepeat(), event->count());
    QCoreApplication::sendEvent(m_pane, &copy);
}

bool DictationPanel::answerKey(const QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // The replay key leaves what is typed alone. Ctrl+Space would be the input method's switch
    // on many desktops (fcitx, IBus), which Chinese and Japanese learners need while typing;
    // Ctrl+R opens the review list.
    if (event->key() == Qt::Key_F5 && modifiers == Qt::NoModifier) {
        if (!event->isAutoRepeat())
            m_session->replay(m_pane->caretLyricsLine());
        return true;
    }
    if (modifiers != Qt::NoModifier)
        return false;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (event->isAutoRepeat())
            return true;
        if (m_answer->text().trimmed().isEmpty())
            forwardToPane(event); // nothing typed yet: the line plays, as in the lyrics
        else
            check();
        return true;
    case Qt::Key_Down:
    case Qt::Key_Up:
        forwardToPane(event);
        caretMoved(CaretMove::Chosen);
        return true;
    case Qt::Key_Escape:
        forwardToPane(event);
        return true;
    default:
        return false;
    }
}

bool DictationPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_answer && event->type() == QEvent::KeyPress)
        return answerKey(static_cast<QKeyEvent *>(event));
    return QWidget::eventFilter(watched, event);
}
