// SPDX-License-Identifier: GPL-3.0-or-later
// The checked line as the view shows it: each kind of mark in the document's formats, the
// summary as accessible text, and a click on a wrong word naming that word.

#include "dictationview.h"
#include "hanvariantfolder.h"

#include <QAbstractTextDocumentLayout>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextFragment>

using namespace Qt::StringLiterals;

namespace {

// Holds copies of a fragment's text and format, so an entry stays usable without the document's
// iterators.
struct Shown
{
    QString text;
    QTextCharFormat format;
};

// The document's runs of text with one format each, in order; found by their text without the
// spaces around it.
QList<Shown> fragments(const QTextDocument *document)
{
    QList<Shown> shown;
    // A fragment ends where the character format changes, so a marked word comes out apart from
    // its plain neighbours, though spaces of the same format stay attached to it.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            shown.append({it.fragment().text(), it.fragment().charFormat()});
    return shown;
}

// Compares the whole trimmed text, case included, and returns the first match or null. The pointer
// leads into the list passed in, so that list must outlive it and stay unchanged.
const Shown *find(const QList<Shown> &shown, const QString &text)
{
    for (const Shown &fragment : shown)
        if (fragment.text.trimmed() == text)
            return &fragment;
    return nullptr;
}

} // namespace

class TestDictationView : public QObject
{
    Q_OBJECT

private slots:
    void showsEachKindOfMark();
    void clickOnAWrongWordNamesIt();

private:
    HanVariantFolder m_hanFolder;
    // Keeps the address of m_hanFolder, which must therefore stay declared before it: members are
    // built in this order and destroyed in reverse.
    DictationChecker m_checker{&m_hanFolder};
    // Words count from 0: Their is 0, café 1, near 3. Against m_answer, "is", "the" and "sea" are
    // right, "café" lacks its accent, "near" is missing and "big" is extra.
    const QString m_line = u"Their caf\u00e9 is near the sea"_s;
    const QString m_answer = u"there cafe is the big sea"_s;
};

// Checks one line that holds every kind of mark, first as summary and plain text, then format by
// format through the fragments.
void TestDictationView::showsEachKindOfMark()
{
    const DictationCheck check = m_checker.check(m_line, m_answer);
    DictationView view;
    view.showCheck(m_line, check);
    QCOMPARE(view.summary(), u"3 of 6 words right, 1 with a wrong accent, 1 extra"_s);
    QCOMPARE(view.accessibleDescription(), view.summary());
    auto *words = view.findChild<QTextBrowser *>();
    QVERIFY(words);
    QCOMPARE(words->accessibleDescription(), view.summary());
    // A wrong word stands before its correction, a wrong accent follows in brackets, a gap stands
    // for a missing word and a plus marks an extra one.
    QCOMPARE(words->toPlainText(), u"there Their caf\u00e9 (cafe) is ____ the +big sea"_s);

    const QList<Shown> shown = fragments(words->document());
    const Shown *typed = find(shown, u"there"_s);
    QVERIFY(typed);
    QVERIFY(typed->format.fontStrikeOut());
    QCOMPARE(typed->format.anchorHref(), u"word:0"_s);
    const Shown *right = find(shown, u"Their"_s);
    QVERIFY(right);
    QVERIFY(!right->format.fontStrikeOut());
    QVERIFY(right->format.fontWeight() >= QFont::Bold);
    const Shown *minor = find(shown, u"caf\u00e9"_s);
    QVERIFY(minor);
    QCOMPARE(minor->format.anchorHref(), u"word:1"_s);
    const Shown *gap = find(shown, u"____"_s);
    QVERIFY(gap);
    QCOMPARE(gap->format.anchorHref(), u"word:3"_s);
    const Shown *extra = find(shown, u"+big"_s);
    QVERIFY(extra);
    QVERIFY(extra->format.fontStrikeOut());
    // An extra word has no counterpart in the line, so there is no index for a link to carry.
    QVERIFY(!extra->format.isAnchor());
    const Shown *plain = find(shown, u"sea"_s);
    QVERIFY(plain);
    QVERIFY(!plain->format.isAnchor());
    QVERIFY(!plain->format.fontStrikeOut());

    view.clear();
    QVERIFY(view.summary().isEmpty());
    QVERIFY(view.accessibleDescription().isEmpty());
}

void TestDictationView::clickOnAWrongWordNamesIt()
{
    DictationView view;
    view.resize(600, 200);
    view.show();
    // The click points come from the laid-out text, so the window has to be on screen first.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.showCheck(m_line, m_checker.check(m_line, m_answer));
    auto *words = view.findChild<QTextBrowser *>();
    QSignalSpy clicked(&view, &DictationView::wordClicked);

    // The middle of a fragment's first character, in the viewport.
    const auto pointOf = [&](const QString &text) {
        const QString plain = words->toPlainText();
        QTextCursor cursor(words->document());
        // One past the word's start puts the point inside the link, not on its left edge. The text
        // must occur in the document: a failed search gives -1, which becomes position 0.
        cursor.setPosition(int(plain.indexOf(text)) + 1);
        return words->cursorRect(cursor).center();
    };
    QTest::mouseClick(words->viewport(), Qt::LeftButton, {}, pointOf(u"____"_s));
    QCOMPARE(clicked.size(), 1);
    // Taking the signal out empties the spy, so the next count covers the next click alone.
    QCOMPARE(clicked.takeFirst().at(0).toInt(), 3);
    QTest::mouseClick(words->viewport(), Qt::LeftButton, {}, pointOf(u"there"_s));
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(clicked.takeFirst().at(0).toInt(), 0);
    // Right words and extra words are no links.
    QTest::mouseClick(words->viewport(), Qt::LeftButton, {}, pointOf(u"sea"_s));
    QTest::mouseClick(words->viewport(), Qt::LeftButton, {}, pointOf(u"+big"_s));
    QCOMPARE(clicked.size(), 0);
}

QTEST_MAIN(TestDictationView)
#include "tst_dictationview.moc"
