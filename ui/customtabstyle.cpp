/*
 * Draws each tab of a tab bar as a dark shape with its lower-left corner cut off, with the caption
 * set one character under another, and gives every tab the same fixed size. drawControl lets the
 * base style draw the tab's own element and paints the label element itself: outline, cut corner,
 * a dark body for tabs not selected, then the stacked characters. CaptionOffset centres that
 * stack, and sizeFromContents fixes the size the bar lays each tab out at.
 */
#include "customtabstyle.h"

#include <QPainter>
#include <QPolygon>
#include <QStyleOptionTab>
#include <QTextOption>

#include "boardstyle.h"

CustomTabStyle::CustomTabStyle() = default;

CustomTabStyle::~CustomTabStyle() = default;

// Top margin that centres a stack of `characters` boxes, each kCharHeight tall, in kCaptionHeight.
// A stack taller than that gives a negative offset, and the stack then starts above the caption
// area.
int CustomTabStyle::CaptionOffset(int characters)
{
    // Integer division truncates toward zero, also for negative values.
    return (kCaptionHeight - kCharHeight * characters) / 2;
}

void CustomTabStyle::drawControl(
    ControlElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const
{
    // The tab's own shape comes from the base style; only the label is drawn here, over it.
    if (element == CE_TabBarTab) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    // Every other control element draws nothing at all.
    if (element != CE_TabBarTabLabel || !painter)
        return;
    const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option);
    if (!tab || tab->version < 3)
        return;

    const QRect r = tab->rect;
    const QColor& dark = BoardStyle::kGround;
    const QPoint topRight(r.right(), r.top());
    const QPoint topLeft(r.left(), r.top());
    // Where the left edge ends and the slant down to the bottom-right corner begins.
    const QPoint slantStart(r.left(), r.top() + kCaptionHeight);
    const QPoint bottomRight(r.right(), r.bottom());
    const QPoint bottomLeft(r.left(), r.bottom());

    painter->save();
    painter->setPen(dark);
    painter->drawLine(topRight, topLeft);
    painter->drawLine(topLeft, slantStart);
    painter->drawLine(slantStart, bottomRight);
    // Cut the lower-left corner off the tab.
    painter->setBrush(QBrush(dark, Qt::SolidPattern));
    painter->drawPolygon(QPolygon({ slantStart, bottomRight, bottomLeft }));
    painter->restore();

    if (!(tab->state & State_Selected)) {
        // A selected tab leaves its body unpainted so the bar's own
        // background shows through and marks it.
        painter->save();
        painter->setPen(BoardStyle::kChosenText);
        painter->setBrush(QBrush(dark, Qt::SolidPattern));
        painter->drawPolygon(QPolygon({ topRight, topLeft, slantStart, bottomRight }));
        painter->restore();
    }

    painter->save();
    QTextOption textOption;
    textOption.setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    painter->setPen(BoardStyle::kTabText);
    QFont font;
    font.setPixelSize(12);
    painter->setFont(font);

    // Code points, so that a character outside the basic plane stays whole.
    const QVector<uint> chars = tab->text.toUcs4();
    const int n = chars.size();
    // The caption area leaves the lowest 30 pixels of the tab free.
    const QRect captionRect = r.adjusted(0, 0, 0, -30);
    const int off = CaptionOffset(n);
    for (int i = 0; i < n; ++i) {
        const uint cp = chars.at(i);
        // Box i runs from off + kCharHeight·i below the caption area's top. Its bottom edge moves
        // up by the space left for the characters after it, plus off. When the caption area is
        // kCaptionHeight tall, each box comes out about kCharHeight tall, with truncation of off
        // able to shift it by a pixel.
        const QRect box = captionRect.adjusted(0, off + kCharHeight * i, 0, kCharHeight * (i - n + 1) - off);
        painter->drawText(box, QString::fromUcs4(&cp, 1), textOption);
    }
    painter->restore();
}

QSize CustomTabStyle::sizeFromContents(
    ContentsType type, const QStyleOption* option, const QSize& size, const QWidget* widget) const
{
    QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
    // Whatever the contents, a tab is kTabWidth by kTabHeight. Other content types keep the base
    // style's size.
    if (type == CT_TabBarTab) {
        s.transpose();
        s.setHeight(kTabHeight);
        s.setWidth(kTabWidth);
    }
    return s;
}
