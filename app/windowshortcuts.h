// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QLabel;
class QMessageBox;
class TForm1;

// The window's own keys, as desktop programs have them: Ctrl+O opens (as the "open" button
// does), Ctrl+Q quits (closes the window), F1 shows the keys in a box that also leads to the
// About box (the version and the licence). A click on the practice bar's "Keys" shows the same
// box, so both boxes can be reached with the mouse as well.
//
// Lifecycle: made once for the window, a child of it. Thread: UI thread.
class WindowShortcuts : public QObject
{
    Q_OBJECT
public:
    // aboutText: the About box's text (Qt rich text), as aboutText() in startup.h gives it.
    WindowShortcuts(TForm1 *form, QString aboutText);

    // The window's keys, after the lyrics' own (TForm1::keysHelp()), as the keys box lists them.
    static QString windowKeysHelp();
    // The boxes, modal to the window; they return when closed. Each is under its object name
    // ("KeysBox", "AboutBox") while it is shown.
    void showKeys();
    void showAbout();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    TForm1 *m_form;
    QLabel *m_keysLabel; // the form's "Keys"; compared only: it may be going with the form
    QString m_aboutText;
    bool m_keysShown = false; // the keys box is up: F1 or a click does not stack another
};
