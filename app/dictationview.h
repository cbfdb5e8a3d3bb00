// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "dictationcheck.h"

#include <QWidget>

class QLabel;
class QTextBrowser;
class QUrl;

// Shows a checked dictation line: right words plain; a wrong word as what was typed, struck
// out, with the line's word beside it; a missing word as a gap; an extra typed word struck out
// with a "+" where it was typed; a word right but for accents underlined, with what was typed
// beside it in small. Below, the check's summary ("4 of 5 words right"), which is also the
// view's accessible description, so a screen reader says it.
//
// Wrong, missing and minor words are links: a click emits wordClicked() with the word's index
// in DictationCheck::words (for the window to play the word's stretch).
// Thread: UI thread.
class DictationView : public QWidget
{
    Q_OBJECT

public:
    explicit DictationView(QWidget *parent = nullptr);

    // line is the text the check was made against (the words' places are in it).
    void showCheck(const QString &line, const DictationCheck &check);
    void clear();

    QString summary() const;

signals:
    void wordClicked(int wordIndex);

private:
    void openWord(const QUrl &link);

    QTextBrowser *m_words;
    QLabel *m_summary;
    qsizetype m_wordCount = 0; // of the check shown
};
