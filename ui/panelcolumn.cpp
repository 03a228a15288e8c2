#include "panelcolumn.h"

#include <algorithm>

#include <QEvent>
#include <QScrollBar>

PanelColumn::PanelColumn(QWidget* parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    // The width is kept by the minimum below; a scroll bar across would only
    // come when the window is narrower than its own minimum.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { UserScrolled(); });
}

void PanelColumn::Follow(QWidget* widget)
{
    m_followed = widget;
    if (m_following && widget)
        ShowFollowed();
}

void PanelColumn::ShowFollowed()
{
    ensureWidgetVisible(m_followed, 0, 0);
    // A line cut at the top edge reads as a wrong figure: scroll on past it,
    // as far as the followed widget stays in view.
    QScrollBar* bar = verticalScrollBar();
    const int top = bar->value();
    if (top == 0 || !widget())
        return;
    int past = top;
    for (const QWidget* line : widget()->findChildren<QWidget*>()) {
        if (!line->isVisible() || !line->findChildren<QWidget*>().isEmpty())
            continue;
        const QRect place(line->mapTo(widget(), QPoint(0, 0)), line->size());
        if (place.top() < top && place.bottom() >= top)
            past = std::max(past, place.bottom() + 1);
    }
    const int followedTop = m_followed->mapTo(widget(), QPoint(0, 0)).y();
    bar->setValue(std::min({ past, followedTop, bar->maximum() }));
}

void PanelColumn::UserScrolled()
{
    // The slider is where the user put it; the view follows it after this.
    if (!m_followed || !widget())
        return;
    const QRect place(m_followed->mapTo(widget(), QPoint(0, 0)), m_followed->size());
    const int top = verticalScrollBar()->sliderPosition();
    m_following = place.top() >= top && place.bottom() < top + viewport()->height();
}

QSize PanelColumn::minimumSizeHint() const
{
    QSize size = QScrollArea::minimumSizeHint();
    if (const QWidget* panels = widget()) {
        const int need = std::max(panels->minimumWidth(), panels->minimumSizeHint().width())
            + verticalScrollBar()->sizeHint().width() + 2 * frameWidth();
        size.setWidth(std::max(size.width(), need));
    }
    return size;
}

bool PanelColumn::eventFilter(QObject* watched, QEvent* event)
{
    const bool handled = QScrollArea::eventFilter(watched, event);
    // The panels grew or shrank with their texts: the scroll range moved.
    if (watched == widget() && event->type() == QEvent::Resize && m_following && m_followed)
        ShowFollowed();
    return handled;
}

bool PanelColumn::viewportEvent(QEvent* event)
{
    // The panels' minimum width grows with their figures; the column follows.
    if (event->type() == QEvent::LayoutRequest)
        updateGeometry();
    if (event->type() == QEvent::Resize && m_following && m_followed) {
        const bool handled = QScrollArea::viewportEvent(event);
        ShowFollowed();
        return handled;
    }
    return QScrollArea::viewportEvent(event);
}
