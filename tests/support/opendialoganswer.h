// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QTimer>

class QFileDialog;

// Types path's file name into the open dialog, in path's folder, as a user would, and confirms.
void chooseInOpenDialog(QFileDialog *dialog, const QString &path);

// Answers the next open dialog that is shown, while it lives: chooses path in it. For tests,
// benchmarks and the screenshot, which drive the window's "open" through its real dialog.
// With thinkMs the answer comes that long after the dialog appeared, as a person's would: by
// then the dialog has listed the folder it shows (work it does on the UI thread).
class OpenDialogAnswer
{
public:
    explicit OpenDialogAnswer(QString path, int thinkMs = 0);
    bool answered() const { return m_answered; }

private:
    QString m_path;
    QTimer m_poll;
    QTimer m_think;
    bool m_answered = false;
};
