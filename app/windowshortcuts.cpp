// SPDX-License-Identifier: GPL-3.0-or-later
#include "windowshortcuts.h"

#include "unit1.h"

#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>

#include <utility>

// Gives the window its Open, Quit and F1 shortcuts and runs the two message boxes behind them. F1
// and a left click on the keys label both end in showKeys(), the click by way of eventFilter() and
// a queued call. showAbout() follows when the keys box was closed with its About button. Shortcuts
// and boxes have the form as parent, and this object is its child too.
WindowShortcuts::WindowShortcuts(TForm1 *form, QString aboutText)
    : QObject(form), m_form(form), m_keysLabel(form->KeysLabel), m_aboutText(std::move(aboutText))
{
    setObjectName("WindowShortcuts");
    const auto add = [form](const QKeySequence &keys, const char *name, auto slot) {
        auto *shortcut = new QShortcut(keys, form);
        shortcut->setObjectName(name);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, form, slot);
    };
    // "open" as its button does it: ignored while a line sounds, a pause ends first.
    add(QKeySequence::Open, "OpenShortcut", [form] { form->SpeedButton2->click(); });
    add(QKeySequence::Quit, "QuitShortcut", [form] { form->close(); });
    add(QKeySequence(Qt::Key_F1), "KeysShortcut", [this] { showKeys(); });
    form->KeysLabel->installEventFilter(this);
    form->KeysLabel->setCursor(Qt::WhatsThisCursor);
}

QString WindowShortcuts::windowKeysHelp()
{
    return tr("In the whole window:\n"
              "Ctrl+O: open a lyrics file\n"
              "Ctrl+Plus / Ctrl+Minus / Ctrl+0: larger / smaller / usual lyrics\n"
              "F1: these keys\n"
              "Ctrl+Q: quit");
}

void WindowShortcuts::showKeys()
{
    // exec() below runs its own event loop, so a click's queued call can arrive here while the box
    // is still up.
    if (m_keysShown)
        return;
    m_keysShown = true;
    QMessageBox box(QMessageBox::NoIcon, tr("lineplay keys"),
                    TForm1::keysHelp() + "\n\n" + windowKeysHelp(), QMessageBox::Close, m_form);
    box.setObjectName("KeysBox");
    box.setTextFormat(Qt::PlainText);
    QPushButton *about = box.addButton(tr("About lineplay"), QMessageBox::ActionRole);
    about->setObjectName("AboutButton");
    box.exec();
    // Cleared before the About box opens: the flag stands for the keys box alone.
    m_keysShown = false;
    if (box.clickedButton() == about)
        showAbout();
}

void WindowShortcuts::showAbout()
{
    QMessageBox box(QMessageBox::NoIcon, tr("About lineplay"), m_aboutText, QMessageBox::Close,
                    m_form);
    box.setObjectName("AboutBox");
    box.setTextFormat(Qt::RichText);
    box.exec();
}

bool WindowShortcuts::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_keysLabel && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        // After the click is done: the box's own loop does not run inside its event.
        QMetaObject::invokeMethod(this, &WindowShortcuts::showKeys, Qt::QueuedConnection);
        // The release stops here and does not reach the label; other buttons and events go on as
        // usual.
        return true;
    }
    return QObject::eventFilter(watched, event);
}
