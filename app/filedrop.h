// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

class QDropEvent;
class TForm1;

// Files dropped on the window open as on the command line (openStartPath(), startup.h): a
// folder lists its songs, a lyrics or audio file lists its folder's and selects its song, a
// path that cannot be opened says why in the status. Only the first local file of a drop
// counts; a drag of anything else (text, a web address) is left to the widget under it, so
// text can still be dragged into the lyrics pane.
//
// Lifecycle: a child of form, watching it, its lyrics pane and its song list. Thread: UI thread.
class FileDrop : public QObject
{
    Q_OBJECT
public:
    explicit FileDrop(TForm1 *form);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    TForm1 *m_form;
};
