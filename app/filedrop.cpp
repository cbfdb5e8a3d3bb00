// SPDX-License-Identifier: GPL-3.0-or-later
#include "filedrop.h"

#include "startup.h"
#include "unit1.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QListWidget>
#include <QMimeData>
#include <QUrl>

namespace {

// The first local file or folder the drag carries, as file system bytes; empty when none.
QByteArray droppedPath(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return {};
    for (const QUrl &url : data->urls()) {
        if (url.isLocalFile())
            return QFile::encodeName(url.toLocalFile());
    }
    return {};
}

} // namespace

FileDrop::FileDrop(TForm1 *form) : QObject(form), m_form(form)
{
    setObjectName("FileDrop");
    // The pane and the list take drops of their own (the pane would type the file's address);
    // these filters see a file's drag first.
    for (QWidget *widget :
         {static_cast<QWidget *>(form), form->RichEdit1->viewport(), form->ListBox1->viewport()}) {
        widget->setAcceptDrops(true);
        widget->installEventFilter(this);
    }
}

bool FileDrop::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (droppedPath(drag->mimeData()).isEmpty())
            break;
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        const QByteArray path = droppedPath(drop->mimeData());
        if (path.isEmpty())
            break;
        // As "open": ignored while a line sounds (a pause ends first, in openSongFolder()).
        if (decide(m_form->session()->phase(), PracticeEvent::Open) == PracticeAction::Ignore) {
            drop->ignore();
            return true;
        }
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        openStartPath(*m_form, path); // a problem is said in the status
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
