/*
 * Gives the tab widget a MyTabBar and drops wheel events over its own area too.
 */
#include "mytabwidget.h"

#include "mytabbar.h"

MyTabWidget::MyTabWidget(QWidget* parent)
    : QTabWidget(parent)
{
    setTabBar(new MyTabBar(this));
}

void MyTabWidget::wheelEvent(QWheelEvent* event)
{
    MyTabBar::SwallowWheel(event);
}
