// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "reviewqueue.h"

#include <QDialog>
#include <QList>
#include <QString>

class QLabel;
class QPushButton;
class QShortcut;
class QTreeWidget;

// The review list and drill: every due line over every song seen (song, text, due), sortable,
// several lines selectable; "Drill" starts the drill of the selected lines (all when none is
// selected), graded with Again / Hard / Good / Easy (buttons, keys 1-4 while drilling) that show
// the interval each would give; "Export to Anki…" writes the selected lines (all hard lines
// when none is selected) as an Anki package; Escape closes.
//
// Playing is the window's: drillLine() says which line to play now (with the practice
// settings), each time the drill reaches one; drillEnded() when it is over. The dialog uses
// only the keys it names (1-4 while drilling, Escape); every other key goes on to its parent.
//
// Lifecycle: the window keeps the queue (and its store) for longer than the dialog. Showing
// the dialog refreshes the list. Thread: the UI thread.
class ReviewDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ReviewDialog(ReviewQueue *queue, QWidget *parent = nullptr);

    // The due date as the list shows it at nowMs: "now" when due today, "overdue" when due an
    // earlier day, else the local short date (the time of day for later today).
    static QString dueText(qint64 dueMs, qint64 nowMs);
    // A scheduler interval from nowMs to dueMs: "1 min", "10 min", "3 h", "8 d".
    static QString intervalText(qint64 dueMs, qint64 nowMs);

    QTreeWidget *list() const { return m_list; }
    QPushButton *drillButton() const { return m_drill; }
    QPushButton *exportButton() const { return m_export; }
    QPushButton *gradeButton(FsrsGrade grade) const { return m_grades[int(grade) - 1]; }
    QLabel *statusLabel() const { return m_status; }

signals:
    // The drill begins with these lines, in the order they will come.
    void drillStarted(const QList<ReviewItem> &lines);
    // Play this line now; grading it moves on.
    void drillLine(const ReviewItem &item);
    void drillEnded();

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;

private:
    void fillList();
    void startDrill();
    void grade(FsrsGrade grade);
    void showCurrent();
    void markCurrentRow(); // the line being drilled in bold
    void chooseExportPath();
    void exportTo(const QString &path, const QList<ReviewItem> &lines);
    QList<ReviewItem> selectedItems() const;

    ReviewQueue *m_queue;
    QTreeWidget *m_list;
    QLabel *m_current;
    QPushButton *m_grades[4];
    QShortcut *m_gradeKeys[4];
    QPushButton *m_drill;
    QPushButton *m_export;
    QLabel *m_status;
    QString m_hardExportPath; // waiting for the hard lines to export there; empty otherwise
};
