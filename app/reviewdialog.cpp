// SPDX-License-Identifier: GPL-3.0-or-later
#include "reviewdialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Shows the due lines in a sortable tree, drills them with four grades and exports lines as an
// Anki package. The queue holds the lines and the drill's position; the dialog asks it to refresh,
// start, grade or export, and redraws when the queue's signals answer. Each row carries its line's
// id in the song column, and that id, not the row number, ties a row to a queue item, because
// sorting moves rows. Playing is left to whoever listens to drillStarted, drillLine and
// drillEnded.
enum Column { SongColumn, TextColumn, DueColumn };
constexpr int kLineIdRole = Qt::UserRole;
constexpr int kDueRole = Qt::UserRole + 1;

// Sorts the due column by time, not by its shown words.
class ReviewRow : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem &other) const override
    {
        // A row outside any tree has no sort column to ask for, so it compares by the song column.
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (column == DueColumn)
            return data(DueColumn, kDueRole).toLongLong() <
                   other.data(DueColumn, kDueRole).toLongLong();
        // Compared by the user's locale, so accented titles sort where a reader expects them
        // rather than by code point.
        return text(column).localeAwareCompare(other.text(column)) < 0;
    }
};

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// Builds the widgets, connects them to the queue, then lets showCurrent() set the state with no
// drill running. The list stays empty until showEvent() asks the queue for its lines.
ReviewDialog::ReviewDialog(ReviewQueue *queue, QWidget *parent)
    : QDialog(parent), m_queue(queue), m_list(new QTreeWidget(this)), m_current(new QLabel(this)),
      m_drill(new QPushButton(tr("Drill"), this)),
      m_export(new QPushButton(tr("Export to Anki…"), this)), m_status(new QLabel(this))
{
    setWindowTitle(tr("Review"));
    m_list->setHeaderLabels({tr("Song"), tr("Text"), tr("Due")});
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setSortingEnabled(true);
    m_list->sortByColumn(DueColumn, Qt::AscendingOrder);
    m_list->header()->setSectionResizeMode(TextColumn, QHeaderView::Stretch);
    // The text column takes the spare width; without this the due column would stretch as well.
    m_list->header()->setStretchLastSection(false);

    m_current->setWordWrap(true);
    m_current->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setWordWrap(true);

    auto *grades = new QHBoxLayout;
    const QString names[4] = {tr("Again"), tr("Hard"), tr("Good"), tr("Easy")};
    for (int i = 0; i < 4; ++i) {
        // Grades count from 1, so index 0 is grade 1 and key 1. gradeButton() in the header relies
        // on the same offset.
        const FsrsGrade grade = FsrsGrade(i + 1);
        m_grades[i] = new QPushButton(names[i], this);
        // Push buttons in a dialog are auto-default, so Enter pressed in the list would otherwise
        // click one of them.
        m_grades[i]->setAutoDefault(false);
        m_grades[i]->setToolTip(tr("Key %1").arg(i + 1));
        // The captured grade hides the method of the same name inside the lambda, hence the
        // explicit this->.
        connect(m_grades[i], &QPushButton::clicked, this, [this, grade] { this->grade(grade); });
        grades->addWidget(m_grades[i]);
        // Only while drilling; otherwise the digit goes on to whoever wants it.
        m_gradeKeys[i] = new QShortcut(QKeySequence(Qt::Key_1 + i), this);
        // The key works while the focus is on the dialog or one of its children, not in the window
        // behind it.
        m_gradeKeys[i]->setContext(Qt::WidgetWithChildrenShortcut);
        m_gradeKeys[i]->setEnabled(false);
        connect(m_gradeKeys[i], &QShortcut::activated, this, [this, grade] { this->grade(grade); });
    }

    m_drill->setAutoDefault(false);
    m_export->setAutoDefault(false);
    auto *close = new QPushButton(tr("Close"), this);
    close->setAutoDefault(false);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_drill);
    buttons->addWidget(m_export);
    buttons->addStretch();
    buttons->addWidget(close);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_list, 1);
    layout->addWidget(m_current);
    layout->addLayout(grades);
    layout->addLayout(buttons);
    layout->addWidget(m_status);

    connect(m_drill, &QPushButton::clicked, this, &ReviewDialog::startDrill);
    connect(m_export, &QPushButton::clicked, this, &ReviewDialog::chooseExportPath);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_queue, &ReviewQueue::listReady, this, &ReviewDialog::fillList);
    connect(m_queue, &ReviewQueue::status, m_status, &QLabel::setText);
    // The buttons and the bold row are brought up to date before drillLine goes out, so a listener
    // that starts playing finds the dialog already on the new line.
    connect(m_queue, &ReviewQueue::currentChanged, this, [this](const ReviewItem &item) {
        showCurrent();
        emit drillLine(item);
    });
    connect(m_queue, &ReviewQueue::drillEnded, this, [this](const QString &message) {
        showCurrent();
        m_status->setText(message);
        emit drillEnded();
    });
    // Success and failure are handled alike: the message tells which it was, and the button
    // becomes usable again.
    connect(m_queue, &ReviewQueue::exportFinished, this, [this](bool, const QString &message) {
        m_export->setEnabled(true);
        m_status->setText(message);
    });
    connect(m_queue, &ReviewQueue::hardLinesReady, this,
            [this](const QList<ReviewItem> &lines, const QString &error) {
                // An empty path means this dialog is not waiting for the hard lines, so the answer
                // is ignored.
                if (m_hardExportPath.isEmpty())
                    return;
                // Taking the path also clears it, so a second answer cannot export to the same
                // file again. Each way out below must then either enable the button or hand over
                // to exportTo().
                const QString path = std::exchange(m_hardExportPath, QString());
                if (!error.isEmpty()) {
                    m_export->setEnabled(true);
                    m_status->setText(tr("The hard lines could not be read: %1").arg(error));
                    return;
                }
                QList<ReviewItem> present;
                // Lines whose song file is gone are left out, so the export starts with the lines
                // that still have audio.
                for (const ReviewItem &line : lines) {
                    if (!line.audioMissing)
                        present.append(line);
                }
                if (present.isEmpty()) {
                    m_export->setEnabled(true);
                    m_status->setText(tr("There are no hard lines to export."));
                    return;
                }
                exportTo(path, present);
            });
    showCurrent();
    resize(720, 420);
}

// Compares local calendar days, not spans of 24 hours. At 15:00, a line due at 09:00 today reads
// "now" and one due at 23:00 yesterday "overdue"; 18:00 today shows the time, while 01:00 tomorrow
// shows a date although it is ten hours away.
QString ReviewDialog::dueText(qint64 dueMs, qint64 nowMs)
{
    const QDateTime due = QDateTime::fromMSecsSinceEpoch(dueMs);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs);
    if (dueMs <= nowMs)
        return due.date() < now.date() ? tr("overdue") : tr("now");
    const QLocale locale;
    if (due.date() == now.date())
        return locale.toString(due.time(), QLocale::ShortFormat);
    return locale.toString(due.date(), QLocale::ShortFormat);
}

QString ReviewDialog::intervalText(qint64 dueMs, qint64 nowMs)
{
    // Adding half a minute rounds to the nearest minute: 90 seconds gives 120'000 / 60'000, so 2.
    // The floor of 1 also covers a due time that has already passed.
    const qint64 minutes = qMax<qint64>(1, (dueMs - nowMs + 30'000) / 60'000);
    if (minutes < 60)
        return tr("%1 min").arg(minutes);
    // The unit is chosen before rounding, so 1430 minutes read "24 h", from 1460 / 60, and "1 d"
    // starts at 1440 minutes.
    if (minutes < 24 * 60)
        return tr("%1 h").arg((minutes + 30) / 60);
    // Half a day is added to round: 36 hours are 2160 minutes, and 2880 / 1440 gives "2 d".
    return tr("%1 d").arg((minutes + 12 * 60) / (24 * 60));
}

void ReviewDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Refreshing in the middle of a drill could change the list under it, so a dialog shown again
    // while drilling keeps what it has.
    if (!m_queue->drilling())
        m_queue->refresh(nowMs());
}

// Close, Escape and the window's close button all end here through reject(), so a running drill is
// stopped whichever way the dialog goes. Listeners hear drillEnded before it is hidden.
void ReviewDialog::done(int result)
{
    if (m_queue->drilling()) {
        m_queue->stopDrill();
        showCurrent();
        emit drillEnded();
    }
    QDialog::done(result);
}

void ReviewDialog::fillList()
{
    const qint64 now = nowMs();
    // With sorting on, a row could move each time one of its cells is set. Turning it on again
    // below sorts once, by the column the header still shows.
    m_list->setSortingEnabled(false);
    m_list->clear();
    for (const ReviewItem &item : m_queue->items()) {
        // Constructing the row with the list as parent adds it, and the list owns it until
        // clear().
        auto *row = new ReviewRow(m_list);
        row->setText(SongColumn, item.songName);
        row->setText(TextColumn, item.text);
        row->setText(DueColumn, dueText(item.review.dueMs, now));
        row->setData(SongColumn, kLineIdRole, item.lineId);
        row->setData(DueColumn, kDueRole, item.review.dueMs);
        if (item.audioMissing) {
            // A disabled row cannot be selected, which keeps a line without audio out of the
            // selected drill and export.
            row->setDisabled(true);
            row->setToolTip(SongColumn, tr("The song is no longer at %1.").arg(item.audioPath));
        }
    }
    m_list->setSortingEnabled(true);
    m_list->resizeColumnToContents(SongColumn);
    m_list->resizeColumnToContents(DueColumn);
    m_drill->setEnabled(!m_queue->items().isEmpty());
    if (m_queue->items().isEmpty())
        m_status->setText(tr("No lines are due."));
}

// Returns the lines in the queue's order, whatever order the rows are sorted or were clicked in.
// An empty result means no selection, which the callers take as a wider choice.
QList<ReviewItem> ReviewDialog::selectedItems() const
{
    QList<qint64> ids;
    for (const QTreeWidgetItem *row : m_list->selectedItems())
        ids.append(row->data(SongColumn, kLineIdRole).toLongLong());
    QList<ReviewItem> items;
    for (const ReviewItem &item : m_queue->items()) {
        if (ids.contains(item.lineId))
            items.append(item);
    }
    return items;
}

void ReviewDialog::startDrill()
{
    // No ids stands for the whole list, both in the loop below and in the call to the queue.
    QList<qint64> ids;
    for (const ReviewItem &item : selectedItems())
        ids.append(item.lineId);
    QList<ReviewItem> lines;
    for (const ReviewItem &item : m_queue->items()) {
        if ((ids.isEmpty() || ids.contains(item.lineId)) && !item.audioMissing)
            lines.append(item);
    }
    // Cleared before the queue is asked, so a message it sends while starting is not wiped.
    m_status->clear();
    // Announced before the queue starts, so listeners know the whole set before the first
    // drillLine arrives. Nothing is announced when no chosen line has its audio.
    if (!lines.isEmpty())
        emit drillStarted(lines);
    m_queue->startDrill(ids);
    m_list->setFocus(); // the grade keys belong to the dialog, wherever the press came from
}

void ReviewDialog::grade(FsrsGrade grade)
{
    // Copied before grading, because grading moves the queue on and the graded row must still be
    // found afterwards. With no current line a late click does nothing.
    const std::optional<ReviewItem> graded = m_queue->current();
    if (!graded)
        return;
    const qint64 now = nowMs();
    // The preview has to come before grade(), while the queue is still on this line. Both use the
    // same time, so the row shows the due date that was graded.
    const std::optional<FsrsCard> next = m_queue->preview(grade, now);
    m_queue->grade(grade, now);
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem *row = m_list->topLevelItem(i);
        if (row->data(SongColumn, kLineIdRole).toLongLong() == graded->lineId) {
            row->setText(DueColumn, dueText(next->dueMs, now));
            row->setData(DueColumn, kDueRole, qint64(next->dueMs));
        }
    }
}

// Reads the queue's current line afresh, so it serves the start, each step and the end of a drill
// alike.
void ReviewDialog::showCurrent()
{
    const std::optional<ReviewItem> item = m_queue->current();
    const qint64 now = nowMs();
    const QString names[4] = {tr("Again"), tr("Hard"), tr("Good"), tr("Easy")};
    for (int i = 0; i < 4; ++i) {
        const std::optional<FsrsCard> next = m_queue->preview(FsrsGrade(i + 1), now);
        m_grades[i]->setEnabled(item.has_value());
        m_gradeKeys[i]->setEnabled(item.has_value());
        // With a preview, the third button reads "Good (3)" above an interval such as "10 min";
        // without one, the name and key stand alone.
        m_grades[i]->setText(next ? QStringLiteral("%1 (%2)\n%3")
                                        .arg(names[i])
                                        .arg(i + 1)
                                        .arg(intervalText(next->dueMs, now))
                                  : QStringLiteral("%1 (%2)").arg(names[i]).arg(i + 1));
    }
    if (!item) {
        m_current->setText(tr("Select lines and press Drill, or Drill them all."));
        markCurrentRow();
        return;
    }
    QString text = tr("Now: “%1” from “%2”").arg(item->text, item->songName);
    if (!item->translation.isEmpty())
        text += QStringLiteral("\n") + item->translation;
    m_current->setText(text);
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem *row = m_list->topLevelItem(i);
        // NoUpdate moves the current row without touching the learner's selection, which a later
        // drill or export still reads.
        if (row->data(SongColumn, kLineIdRole).toLongLong() == item->lineId)
            m_list->setCurrentItem(row, 0, QItemSelectionModel::NoUpdate);
    }
    markCurrentRow();
}

void ReviewDialog::markCurrentRow()
{
    const std::optional<ReviewItem> item = m_queue->current();
    // Goes over all rows, so the previous line loses its bold; with no current line every row
    // turns plain.
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem *row = m_list->topLevelItem(i);
        const bool current =
            item && row->data(SongColumn, kLineIdRole).toLongLong() == item->lineId;
        for (int column = SongColumn; column <= DueColumn; ++column) {
            QFont font = row->font(column);
            font.setBold(current);
            row->setFont(column, font);
        }
    }
    // Bold words are wider: the short columns keep room for them.
    m_list->resizeColumnToContents(SongColumn);
    m_list->resizeColumnToContents(DueColumn);
}

void ReviewDialog::chooseExportPath()
{
    if (m_queue->exporting())
        return;
    // Made for this press and gone once answered.
    auto *dialog =
        new QFileDialog(this, tr("Export to Anki"), QString(), tr("Anki packages (*.apkg)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("apkg"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The selection is taken when the button is pressed; changes to the list while the file dialog
    // is open do not alter what is exported.
    const QList<ReviewItem> selected = selectedItems();
    connect(dialog, &QFileDialog::fileSelected, this, [this, selected](const QString &path) {
        m_export->setEnabled(false);
        if (!selected.isEmpty()) {
            exportTo(path, selected);
            return;
        }
        m_status->setText(tr("Reading the hard lines…"));
        // Set before the request, since the hardLinesReady handler drops an answer when no path is
        // waiting.
        m_hardExportPath = path;
        m_queue->requestHardLines();
    });
    // Returns at once; the answer comes through fileSelected. Cancelling leaves the export button
    // as it was, as it is disabled in that handler.
    dialog->open();
}

void ReviewDialog::exportTo(const QString &path, const QList<ReviewItem> &lines)
{
    m_status->setText(lines.size() == 1 ? tr("Exporting 1 line…")
                                        : tr("Exporting %1 lines…").arg(lines.size()));
    // False means no export began, so the button is freed here; otherwise it waits for
    // exportFinished.
    if (!m_queue->exportLines(path, lines))
        m_export->setEnabled(true);
}
