#pragma once

#include <QString>
#include <QTimer>

class QFileDialog;

// Types path's file name into the open dialog, in path's folder, as a user would, and confirms.
void chooseInOpenDialog(QFileDialog *dialog, const QString &path);

// Answers the next open dialog that is shown, while it lives: chooses path in it. For tests,
// benchmarks and the screenshot, which drive the window's "open" through its real dialog.
class OpenDialogAnswer
{
public:
    explicit OpenDialogAnswer(QString path);
    bool answered() const { return m_answered; }

private:
    QString m_path;
    QTimer m_poll;
    bool m_answered = false;
};
