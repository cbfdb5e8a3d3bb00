// SPDX-License-Identifier: GPL-3.0-or-later
#include "dictationview.h"

#include <QLabel>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Colours readable on light and dark backgrounds alike.
constexpr const char *kWrongColour = "#d0302f";
constexpr const char *kRightColour = "#2e8b3e";
constexpr const char *kMinorColour = "#c27c0e";
constexpr const char *kExtraColour = "#8e44ad";

constexpr const char *kWordScheme = "word";

// The line's words and the typed words both pass through here before they enter the HTML, so a
// typed "<b>" shows as those characters instead of becoming markup.
QString escaped(QStringView text)
{
    return text.toString().toHtmlEscaped();
}

// Wraps html, which must already be escaped, in a link that openWord() reads back: index 3 gives
// the address "word:3". The html is filled in last because chained arg() calls would replace a
// "%1" inside text inserted earlier.
QString wordLink(qsizetype index, const QString &html)
{
    return QStringLiteral("<a href=\"%1:%2\">%3</a>")
        .arg(QLatin1String(kWordScheme))
        .arg(index)
        .arg(html);
}

QString coloured(const char *colour, const QString &html)
{
    // The two-argument arg() fills both places in one pass, so a "%1" within html stays as it is.
    return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(QLatin1String(colour), html);
}

QString checkedWordHtml(qsizetype index, QStringView word, const CheckedWord &checked)
{
    switch (checked.mark) {
    case WordMark::Right:
        return escaped(word);
    case WordMark::Minor:
        return wordLink(index, coloured(kMinorColour, escaped(word))) +
               QStringLiteral("<small> (%1)</small>").arg(escaped(checked.typed));
    case WordMark::Wrong:
        // Only the struck-out typed text is the link; the line's own word follows outside it.
        return wordLink(index, coloured(kWrongColour,
                                        QStringLiteral("<s>%1</s>").arg(escaped(checked.typed)))) +
               u' ' + coloured(kRightColour, QStringLiteral("<b>%1</b>").arg(escaped(word)));
    case WordMark::Missing:
        // A gap as wide as the word, at least two characters.
        return wordLink(index,
                        coloured(kWrongColour, QString(std::max<qsizetype>(2, word.size()), u'_')));
    }
    return escaped(word);
}

QString extraHtml(const ExtraWord &extra)
{
    return coloured(kExtraColour, QStringLiteral("<s>+%1</s>").arg(escaped(extra.text))) + u' ';
}

} // namespace

DictationView::DictationView(QWidget *parent)
    : QWidget(parent), m_words(new QTextBrowser(this)), m_summary(new QLabel(this))
{
    // The browser would otherwise try to load "word:3" as a document; anchorClicked() is still
    // emitted.
    m_words->setOpenLinks(false);
    m_words->setFrameShape(QFrame::NoFrame);
    m_words->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_words->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_words->setAccessibleName(tr("Checked line"));
    m_summary->setWordWrap(true);
    m_summary->setTextFormat(Qt::PlainText);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_words);
    layout->addWidget(m_summary);
    connect(m_words, &QTextBrowser::anchorClicked, this, &DictationView::openWord);
}

void DictationView::showCheck(const QString &line, const DictationCheck &check)
{
    QString html;
    qsizetype position = 0; // line text before this is in html
    qsizetype nextExtra = 0;
    // Adds the extras due up to wordIndex. nextExtra only moves forward, so each extra is shown
    // once, and check.extras must be in order of beforeWord.
    const auto extrasBefore = [&](qsizetype wordIndex) {
        for (; nextExtra < check.extras.size() && check.extras[nextExtra].beforeWord <= wordIndex;
             ++nextExtra)
            html += extraHtml(check.extras[nextExtra]);
    };
    for (qsizetype i = 0; i < check.words.size(); ++i) {
        const CheckedWord &word = check.words[i];
        // Copies the spaces and punctuation between words; the words must be in line order without
        // overlap. In "we go", with words at 0 and 3, the second pass copies the one character at
        // 2.
        html += escaped(QStringView(line).sliced(position, word.start - position));
        extrasBefore(i);
        html += checkedWordHtml(i, QStringView(line).sliced(word.start, word.length), word);
        position = word.start + word.length;
    }
    html += escaped(QStringView(line).sliced(position));
    // Parts the last word from the extras typed after it.
    if (nextExtra < check.extras.size())
        html += u' ';
    extrasBefore(check.words.size());
    m_words->setHtml(html);
    // Bounds the indexes openWord() accepts; clear() sets it to 0, so no index passes then.
    m_wordCount = check.words.size();
    const QString summary = check.summary();
    m_summary->setText(summary);
    setAccessibleDescription(summary);
    m_words->setAccessibleDescription(summary);
}

void DictationView::clear()
{
    m_words->clear();
    m_summary->clear();
    m_wordCount = 0;
    setAccessibleDescription(QString());
    m_words->setAccessibleDescription(QString());
}

QString DictationView::summary() const
{
    return m_summary->text();
}

void DictationView::openWord(const QUrl &link)
{
    bool ok = false;
    // toInt() gives 0 on failure, which is also a real index, so ok has to be tested too.
    const int index = link.path().toInt(&ok);
    if (link.scheme() == QLatin1String(kWordScheme) && ok && index >= 0 && index < m_wordCount)
        emit wordClicked(index);
}
