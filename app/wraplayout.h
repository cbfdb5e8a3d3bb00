// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLayout>
#include <QList>

// A row of widgets that wraps onto further rows when the width does not hold them all, so that
// every one can be reached in a narrow window. Items keep their size hints; a row's spare
// width goes to its stretches (addStretch()), so in one row it looks as a QHBoxLayout does.
// Fixed spacings (addSpacing()) at the start of a wrapped row are left out. Every row is as
// high as the highest item; items are centred in it. A parent widget of fixed height is made
// as high as the rows take, never lower than it was when the layout was made.
// Thread: UI thread.
class WrapLayout : public QLayout
{
public:
    explicit WrapLayout(QWidget *parent = nullptr);
    ~WrapLayout() override;

    void addSpacing(int pixels);
    void addStretch();

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Places the items in rect (unless measureOnly); returns the height they take.
    int arrange(const QRect &rect, bool measureOnly) const;
    int rowHeight() const;

    QList<QLayoutItem *> m_items;
    // A parent of fixed height (as it was when this layout was made, the least it gets) is
    // given the height its rows take.
    int m_fixedHeight;
};
