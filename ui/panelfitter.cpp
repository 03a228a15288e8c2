#include "panelfitter.h"

#include <QEvent>
#include <QLayout>
#include <QSplitter>
#include <QWidget>

PanelFitter::PanelFitter(QWidget* panel)
    : QObject(panel)
    , m_panel(panel)
{
    // A label whose text grows asks its own layout again, and that request
    // climbs from container to container; any of them may be the one told.
    panel->installEventFilter(this);
    for (QWidget* child : panel->findChildren<QWidget*>()) {
        if (child->layout() || qobject_cast<QSplitter*>(child))
            child->installEventFilter(this);
    }
}

bool PanelFitter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::LayoutRequest)
        Fit();
    return QObject::eventFilter(watched, event);
}

void PanelFitter::Fit()
{
    // Only ever wider: a panel that shrank back whenever a figure got
    // shorter would make the chart beside it jump.
    const int need = m_panel->minimumSizeHint().width();
    if (need > m_panel->minimumWidth())
        m_panel->setMinimumWidth(need);
}
