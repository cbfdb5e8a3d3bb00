// SPDX-License-Identifier: GPL-3.0-or-later
#include "opendialoganswer.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

// Answers a modal file dialog from timers that run in its own event loop: one polls until the
// dialog is up, the other fires once after the thinking time and fills it in.
void chooseInOpenDialog(QFileDialog *dialog, const QString &path)
{
    dialog->setDirectory(QFileInfo(path).path());
    if (auto *nameEdit = dialog->findChild<QLineEdit *>("fileNameEdit"))
        nameEdit->setText(QFileInfo(path).fileName());
    // accept() is protected in QFileDialog but public in QDialog; the virtual call still reaches
    // QFileDialog's own.
    static_cast<QDialog *>(dialog)->accept();
}

OpenDialogAnswer::OpenDialogAnswer(QString path, int thinkMs) : m_path(std::move(path))
{
    m_think.setSingleShot(true);
    QObject::connect(&m_think, &QTimer::timeout, [this] {
        // Looked up again, as the dialog may have closed during the wait.
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            m_answered = true;
            chooseInOpenDialog(dialog, m_path);
        }
    });
    QObject::connect(&m_poll, &QTimer::timeout, [this, thinkMs] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            m_poll.stop();
            dialog->setDirectory(QFileInfo(m_path).path()); // the person browses there first
            m_think.start(thinkMs);
        }
    });
    m_poll.start(5);
}
