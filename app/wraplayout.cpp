// SPDX-License-Identifier: GPL-3.0-or-later
#include "wraplayout.h"

#include <QWidget>

#include <algorithm>

namespace {

// Breaks the items into rows and places them, with one routine for both measuring and placing:
// heightForWidth() has arrange() only count the rows, setGeometry() has it move the widgets too,
// so the two agree on where rows break. Each row gets the same height, from rowHeight(). Hidden
// widgets take no part, and spacers add width but no height. When the rows need another height
// than a fixed-height parent has, setGeometry() queues the change, which brings a further layout
// pass.
bool isStretch(QLayoutItem *item)
{
    return item->spacerItem() && (item->spacerItem()->expandingDirections() & Qt::Horizontal);
}

} // namespace

// Reads the parent's minimum height now, so a fixed height has to be set on the parent before the
// layout is made to count as its floor.
WrapLayout::WrapLayout(QWidget *parent)
    : QLayout(parent), m_fixedHeight(parent ? parent->minimumHeight() : 0)
{}

// The layout owns its items: takeAt() hands each over for deletion and returns null once the list
// is empty, which ends the loop.
WrapLayout::~WrapLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void WrapLayout::addSpacing(int pixels)
{
    addItem(new QSpacerItem(pixels, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
}

void WrapLayout::addStretch()
{
    addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

void WrapLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
    invalidate();
}

QLayoutItem *WrapLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    invalidate();
    return m_items.takeAt(index);
}

int WrapLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), true);
}

int WrapLayout::rowHeight() const
{
    int height = 0;
    for (QLayoutItem *item : m_items) {
        if (!item->spacerItem() && !item->isEmpty())
            height = std::max(height, item->sizeHint().height());
    }
    return height;
}

QSize WrapLayout::minimumSize() const
{
    // The widest item alone in its row.
    int width = 0;
    for (QLayoutItem *item : m_items) {
        if (!item->spacerItem() && !item->isEmpty())
            width = std::max(width, item->sizeHint().width());
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(),
            rowHeight() + margins.top() + margins.bottom()};
}

QSize WrapLayout::sizeHint() const
{
    // Everything in one row.
    int width = 0;
    // Gaps count between shown widgets only: three widgets of 50 with a spacing of 6 make 150 + 2
    // * 6 = 162. A spacer adds just its own width.
    int shown = 0;
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty() && !item->spacerItem())
            continue;
        width += item->sizeHint().width();
        shown += item->spacerItem() ? 0 : 1;
    }
    const QMargins margins = contentsMargins();
    return {width + std::max(0, shown - 1) * spacing() + margins.left() + margins.right(),
            rowHeight() + margins.top() + margins.bottom()};
}

void WrapLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    const int height = arrange(rect, false);
    // A widget of fixed height (a bar) is made as high as its rows, once this layout is done.
    QWidget *widget = parentWidget();
    if (!widget || widget->minimumHeight() != widget->maximumHeight())
        return;
    // What the parent has around rect is kept: rows of 66 in a rect of 38 inside a parent of 40
    // want 68. The call is queued because a resize here would re-enter the layout; once the height
    // matches, no further call is made.
    const int wanted = std::max(m_fixedHeight, height + widget->height() - rect.height());
    if (wanted != widget->height())
        QMetaObject::invokeMethod(
            widget, [widget, wanted] { widget->setFixedHeight(wanted); }, Qt::QueuedConnection);
}

int WrapLayout::arrange(const QRect &rect, bool measureOnly) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int gap = std::max(0, spacing());
    const int height = rowHeight();
    // The rows: which items each holds, wrapped where the next widget would pass the edge.
    QList<QList<QLayoutItem *>> rows{{}};
    int x = 0;
    for (QLayoutItem *item : m_items) {
        const bool spacer = item->spacerItem() != nullptr;
        if (!spacer && item->isEmpty())
            continue; // a hidden widget
        // Taken anew for each item, since appending a row may move the rows in memory.
        QList<QLayoutItem *> &row = rows.last();
        if (spacer && row.isEmpty())
            continue; // no spacing or stretch in front of a wrapped row
        const int width = item->sizeHint().width();
        const int advance = width + (spacer || row.isEmpty() ? 0 : gap);
        // With 200 to fill, a gap of 6 and widgets of 90, 90 and 50, x goes 90, 186, and 186 + 56
        // = 242 wraps the third. A widget wider than the area still gets a row, as an empty row
        // never wraps.
        if (!spacer && !row.isEmpty() && x + advance > area.width()) {
            // Ends at a widget at the latest, because no row begins with a spacer.
            while (!rows.last().isEmpty() && rows.last().last()->spacerItem())
                rows.last().removeLast(); // nor after its end
            rows.append({item});
            x = width;
            continue;
        }
        row.append(item);
        x += advance;
    }
    const int rowCount = int(rows.size());
    if (!measureOnly) {
        for (int r = 0; r < rowCount; ++r) {
            const QList<QLayoutItem *> &row = rows[r];
            int used = 0;
            int stretches = 0;
            bool first = true;
            for (QLayoutItem *item : row) {
                const bool spacer = item->spacerItem() != nullptr;
                used += item->sizeHint().width() + (spacer || first ? 0 : gap);
                first = first && spacer;
                stretches += isStretch(item) ? 1 : 0;
            }
            // Spacers never wrap, so a row can be wider than the area; its stretches then get
            // nothing.
            const int spare = std::max(0, area.width() - used);
            const int top = area.top() + r * (height + gap);
            int left = area.left();
            first = true;
            for (QLayoutItem *item : row) {
                if (item->spacerItem()) {
                    // Whole pixels only: 50 spare over 3 stretches gives 16 each, and 2 stay
                    // unused at the right.
                    left += item->sizeHint().width() +
                            (isStretch(item) && stretches ? spare / stretches : 0);
                    continue;
                }
                if (!first)
                    left += gap;
                first = false;
                const QSize size = item->sizeHint();
                const int itemHeight = std::min(height, size.height());
                item->setGeometry(
                    QRect(left, top + (height - itemHeight) / 2, size.width(), itemHeight));
                left += size.width();
            }
        }
    }
    // Three rows of 30 with a gap of 6 take 90 + 12 = 102 plus the margins. There is at least one
    // row, even without items, so the gap count cannot go negative.
    const QMargins margins = contentsMargins();
    return margins.top() + margins.bottom() + rowCount * height + (rowCount - 1) * gap;
}
