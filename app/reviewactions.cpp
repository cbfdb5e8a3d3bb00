// SPDX-License-Identifier: GPL-3.0-or-later
#include "reviewactions.h"

#include "reviewdialog.h"
#include "reviewstore.h"
#include "songscanjob.h"
#include "unit1.h"

#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>
#include <cstdlib>
#include <utility>

// The dots after the words of the hard lines, drawn over the pane's viewport: it takes no mouse
// events and leaves the pane's text, selection and highlight as they are.
class ReviewActions::MarkOverlay : public QWidget
{
public:
    MarkOverlay(ReviewActions *actions, LyricsPane *pane)
        : QWidget(pane->viewport()), m_actions(actions), m_pane(pane)
    {
        setObjectName("HardMarks");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(pane->viewport()->rect());
        pane->viewport()->installEventFilter(this);
        connect(pane, &QPlainTextEdit::updateRequest, this, [this] { update(); });
        show();
    }

    static QColor colour() { return QColor(208, 48, 48); }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize)
            setGeometry(m_pane->viewport()->rect());
        return false;
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const auto draw = [&](int line, bool filled) {
            const QTextBlock block = m_pane->blockOfLyricsLine(line);
            if (!block.isValid())
                return;
            QTextCursor end(block);
            end.movePosition(QTextCursor::EndOfBlock);
            const QRect at = m_pane->cursorRect(end);
            if (!at.intersects(rect()))
                return;
            const int diameter = qMax(6, at.height() / 3);
            const QRect dot(at.right() + diameter, at.center().y() - diameter / 2, diameter,
                            diameter);
            painter.setPen(QPen(colour(), 1.5));
            painter.setBrush(filled ? QBrush(colour()) : QBrush(Qt::NoBrush));
            painter.drawEllipse(dot);
        };
        for (const int line : m_actions->m_marked)
            draw(line, true);
        for (const int line : m_actions->m_hardByRule)
            draw(line, false);
    }

private:
    ReviewActions *m_actions;
    LyricsPane *m_pane;
};

ReviewActions::ReviewActions(TForm1 *window, const QString &storePath)
    : QObject(window), m_window(window), m_store(std::make_unique<ReviewStore>(storePath)),
      m_queue(std::make_unique<ReviewQueue>(m_store.get())),
      m_overlay(new MarkOverlay(this, window->RichEdit1))
{
    connect(m_store.get(), &ReviewStore::problem, this, &ReviewActions::showProblem);
    connect(m_store.get(), &ReviewStore::songHardLinesReady, this,
            &ReviewActions::hardLinesArrived);
    connect(this, &ReviewActions::hardMarksChanged, m_overlay, [this] { m_overlay->update(); });

    PracticeSession *session = window->session();
    connect(session, &PracticeSession::lineStarted, this,
            [this](int line, const QList<int> &) { lineStarted(line); });
    connect(session, &PracticeSession::finished, this, [this](const QString &status) {
        // A sequence that ended on a failure (the song file gone, no sound server) played
        // nothing worth counting; the status says why.
        if (status.isEmpty()) {
            flushPlay();
        } else {
            m_playLine = -1;
            m_playRepeats = 0;
        }
        m_labelHoldsReason = !status.isEmpty();
        showPendingProblem();
    });
    // After the window's own handler, which writes the songs' count.
    if (auto *scan = window->findChild<SongScanJob *>(QString(), Qt::FindDirectChildrenOnly)) {
        m_scan = scan;
        connect(scan, &SongScanJob::finished, this, [this] {
            m_labelHoldsReason = false;
            showPendingProblem();
        });
    }
    connect(window, &TForm1::lyricsShown, this, &ReviewActions::playPendingDrillLine);

    window->KeysLabel->setToolTip(window->KeysLabel->toolTip() +
                                  tr("\nCtrl+H: mark the caret's line hard, or not hard"
                                     "\nCtrl+R: review the due lines"));

    // Keys with Ctrl: the pane types nothing for them, and they work wherever the window's
    // keys are.
    auto *hardKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), window);
    hardKey->setContext(Qt::WindowShortcut);
    connect(hardKey, &QShortcut::activated, this,
            [this] { toggleMarkedHard(m_window->RichEdit1->caretLyricsLine()); });
    auto *reviewKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), window);
    reviewKey->setContext(Qt::WindowShortcut);
    connect(reviewKey, &QShortcut::activated, this, &ReviewActions::openReview);
    connect(window->practiceBar(), &PracticeBar::reviewClicked, this, &ReviewActions::openReview);

    // The due count on the bar's Review button: asked again after whatever may change it (a
    // line becoming hard enters review at once, a grade moves it on) and when the next line
    // falls due.
    m_dueTimer.setSingleShot(true);
    connect(&m_dueTimer, &QTimer::timeout, this, &ReviewActions::requestDueCount);
    connect(m_store.get(), &ReviewStore::dueCountReady, this, &ReviewActions::dueCountArrived);
    connect(m_queue.get(), &ReviewQueue::currentChanged, this, &ReviewActions::requestDueCount);
    connect(m_queue.get(), &ReviewQueue::drillEnded, this, &ReviewActions::requestDueCount);
    connect(m_queue.get(), &ReviewQueue::listReady, this, &ReviewActions::requestDueCount);
    requestDueCount();

    LyricsPane *pane = window->RichEdit1;
    pane->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(pane, &QWidget::customContextMenuRequested, this, &ReviewActions::showContextMenu);
}

ReviewActions::~ReviewActions()
{
    delete m_dialog; // it uses the queue
    flushPlay();
    m_queue.reset();
    m_store.reset(); // waits for the writes queued
}

ReviewDialog *ReviewActions::dialog() const
{
    return m_dialog;
}

std::optional<StoreLine> ReviewActions::storeLine(int lyricsLine) const
{
    if (m_audioPath.isEmpty() || lyricsLine < 0 || lyricsLine >= m_lines.size())
        return std::nullopt;
    const LineText &line = m_lines.at(lyricsLine);
    return StoreLine{m_audioPath, line.startUnits, line.text};
}

void ReviewActions::lyricsShown(const QByteArray &audioPath, const Lyrics &lyrics)
{
    flushPlay(); // the line that played belongs to the lyrics shown until now
    m_audioPath = QFile::decodeName(audioPath);
    m_lines.clear();
    m_lines.reserve(lyrics.lines.size());
    m_linesByStart.clear();
    m_linesByStart.reserve(lyrics.lines.size());
    for (const LyricLine &line : lyrics.lines) {
        m_linesByStart.insert(line.offset, int(m_lines.size()));
        m_lines.append(LineText{line.offset, line.words});
    }
    m_marked.clear();
    m_hardByRule.clear();
    emit hardMarksChanged();
    if (m_audioPath.isEmpty())
        return;
    m_store->noteLyrics(m_audioPath, m_lines);
    requestHardLines();
}

void ReviewActions::requestHardLines()
{
    if (!m_audioPath.isEmpty())
        m_store->requestSongHardLines(m_audioPath);
}

void ReviewActions::requestDueCount()
{
    m_store->requestDueCount(QDateTime::currentMSecsSinceEpoch());
}

void ReviewActions::dueCountArrived(const DueCount &due)
{
    m_window->practiceBar()->showDueCount(due.error.isEmpty() ? due.dueCount : -1);
    m_dueTimer.stop();
    if (due.nextDueMs == 0)
        return;
    // A timer of at most a day: the count is asked again then, or when the next line is due.
    const qint64 waitMs = due.nextDueMs - QDateTime::currentMSecsSinceEpoch();
    m_dueTimer.start(int(std::clamp<qint64>(waitMs, 0, kDayMs)));
}

void ReviewActions::hardLinesArrived(const QString &audioPath, const HardLineList &hard)
{
    // Any answer for the song shown will do: each holds its hard lines as of its asking, and a
    // newer asking replaces an older one's answer. The lines are the song's by its audio, so
    // they are the song's here whatever path the store saw it at last.
    if (!hard.error.isEmpty() || m_audioPath.isEmpty() || audioPath != m_audioPath)
        return;
    QSet<int> marked;
    QSet<int> byRule;
    for (const HardLine &line : hard.lines) {
        for (auto i = m_linesByStart.constFind(line.startUnits);
             i != m_linesByStart.cend() && i.key() == line.startUnits; ++i) {
            if (m_lines.at(i.value()).text != line.text)
                continue;
            if (line.hardReasons & HardMarked)
                marked.insert(i.value());
            else
                byRule.insert(i.value());
        }
    }
    if (marked == m_marked && byRule == m_hardByRule)
        return;
    m_marked = marked;
    m_hardByRule = byRule;
    emit hardMarksChanged();
}

void ReviewActions::setMarkedHard(int lyricsLine, bool hard)
{
    const std::optional<StoreLine> line = storeLine(lyricsLine);
    if (!line)
        return;
    if (hard)
        m_marked.insert(lyricsLine);
    else
        m_marked.remove(lyricsLine);
    emit hardMarksChanged();
    m_store->setHard(*line, hard);
    requestHardLines(); // the rule may still call it hard
    requestDueCount();  // marked, it entered review
}

void ReviewActions::toggleMarkedHard(int lyricsLine)
{
    setMarkedHard(lyricsLine, !isMarkedHard(lyricsLine));
}

void ReviewActions::lineStarted(int line)
{
    if (line == m_playLine) {
        ++m_playRepeats;
        return;
    }
    flushPlay();
    m_playLine = line;
    m_playRepeats = 0;
}

void ReviewActions::flushPlay()
{
    const int line = std::exchange(m_playLine, -1);
    const int repeats = std::exchange(m_playRepeats, 0);
    if (const std::optional<StoreLine> played = storeLine(line)) {
        m_store->recordPlay(*played, repeats);
        if (!m_marked.contains(line) && !m_hardByRule.contains(line)) {
            requestHardLines(); // replays may have made it hard
            requestDueCount();
        }
    }
}

bool ReviewActions::recordTake(int lyricsLine, const QString &takePath)
{
    const std::optional<StoreLine> line = storeLine(lyricsLine);
    if (!line)
        return false;
    m_store->recordTake(*line, takePath);
    return true;
}

void ReviewActions::recordDictation(const DictationAttempt &attempt)
{
    m_store->recordDictation({attempt.songKey, attempt.lineOffset, attempt.lineText},
                             attempt.attemptNumber, int(attempt.wrongWords.size()));
    requestHardLines(); // wrong words may have made it hard
    requestDueCount();
}

void ReviewActions::showContextMenu(const QPoint &pos)
{
    LyricsPane *pane = m_window->RichEdit1;
    const int line = LyricsPane::lyricsLineOf(pane->cursorForPosition(pos).block());
    QMenu *menu = pane->createStandardContextMenu(pos);
    menu->setObjectName("LyricsContextMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    if (storeLine(line)) {
        const bool marked = isMarkedHard(line);
        QAction *hard = menu->addAction(marked ? tr("Not hard") : tr("Mark as hard"));
        hard->setObjectName("HardAction");
        hard->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
        connect(hard, &QAction::triggered, this,
                [this, line, marked] { setMarkedHard(line, !marked); });
    }
    QAction *review = menu->addAction(tr("Review…"));
    review->setObjectName("ReviewAction");
    review->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    connect(review, &QAction::triggered, this, &ReviewActions::openReview);
    menu->popup(pane->viewport()->mapToGlobal(pos));
}

void ReviewActions::showProblem(const QString &message)
{
    m_problem = message;
    showPendingProblem();
}

void ReviewActions::showPendingProblem()
{
    // Never over why a line did not play: a write that failed then failed of the same cause
    // (the song file gone), which the player has said. Not while the label says what runs
    // either: the next status would replace it at once.
    if (m_labelHoldsReason)
        m_problem.clear();
    if (m_problem.isEmpty() || (m_scan && m_scan->isRunning()) ||
        m_window->session()->phase() != Phase::Idle)
        return;
    const QString message = std::exchange(m_problem, QString());
    m_window->Label3->setText(message);
    m_window->Label3->setToolTip(message);
}

void ReviewActions::openReview()
{
    if (!m_dialog) {
        m_dialog = new ReviewDialog(m_queue.get(), m_window);
        m_dialog->setObjectName("ReviewDialog");
        connect(m_dialog, &ReviewDialog::drillLine, this, &ReviewActions::playDrillLine);
        connect(m_dialog, &ReviewDialog::drillEnded, this, [this] { m_pendingDrill.reset(); });
    }
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
}

void ReviewActions::playDrillLine(const ReviewItem &item)
{
    m_pendingDrill = item;
    if (item.audioPath == m_audioPath && !m_window->RichEdit1->isFilling() &&
        m_window->session()->audioPath() == QFile::encodeName(item.audioPath)) {
        playPendingDrillLine();
        return;
    }
    if (item.lyricsPath.isEmpty()) {
        m_pendingDrill.reset();
        m_dialog->statusLabel()->setText(
            tr("“%1” cannot be played: its song has no lyrics file beside it.").arg(item.text));
        return;
    }
    // Its song first: through its row of the song list when the list has it, so the window
    // shows it selected as after a click; else straight through the session.
    const QByteArray audio = QFile::encodeName(item.audioPath);
    QListWidget *list = m_window->ListBox1;
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->data(kSongEntryRole).value<SongEntry>().audioPath != audio)
            continue;
        if (list->currentRow() != row)
            list->setCurrentRow(row); // the window's own selection; the lyrics follow
        return;
    }
    {
        const QSignalBlocker quiet(list);
        list->setCurrentRow(-1);
    }
    m_window->session()->select(
        SongEntry{item.songName, audio, QFile::encodeName(item.lyricsPath)});
    m_window->Memo2->clear();
    m_window->RichEdit1->clear();
    m_window->Label1->setText(item.audioPath);
}

void ReviewActions::playPendingDrillLine()
{
    if (!m_pendingDrill || m_pendingDrill->audioPath != m_audioPath)
        return;
    const ReviewItem item = *std::exchange(m_pendingDrill, std::nullopt);
    // The line by its time and words; else the line of the same words nearest its old time (the
    // lyrics' times moved).
    int found = -1;
    for (int i = 0; i < m_lines.size(); ++i) {
        const LineText &line = m_lines.at(i);
        if (line.text != item.text)
            continue;
        if (found < 0 || std::abs(line.startUnits - item.startUnits) <
                             std::abs(m_lines.at(found).startUnits - item.startUnits))
            found = i;
    }
    if (found < 0) {
        if (m_dialog)
            m_dialog->statusLabel()->setText(
                tr("“%1” is no longer in its song's lyrics.").arg(item.text));
        return;
    }
    LyricsPane *pane = m_window->RichEdit1;
    const QTextBlock block = pane->blockOfLyricsLine(found);
    if (block.isValid()) {
        pane->setTextCursor(QTextCursor(block));
        pane->ensureCursorVisible();
    }
    if (m_window->session()->press(found, PressSource::Key))
        emit drillLineStarted(found);
}
