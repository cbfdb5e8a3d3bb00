#include "opendialoganswer.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

void chooseInOpenDialog(QFileDialog *dialog, const QString &path)
{
    dialog->setDirectory(QFileInfo(path).path());
    if (auto *nameEdit = dialog->findChild<QLineEdit *>("fileNameEdit"))
        nameEdit->setText(QFileInfo(path).fileName());
    static_cast<QDialog *>(dialog)->accept();
}

OpenDialogAnswer::OpenDialogAnswer(QString path) : m_path(std::move(path))
{
    QObject::connect(&m_poll, &QTimer::timeout, [this] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            m_poll.stop();
            m_answered = true;
            chooseInOpenDialog(dialog, m_path);
        }
    });
    m_poll.start(5);
}
