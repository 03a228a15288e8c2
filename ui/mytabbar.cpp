/*
 * Wheel events are accepted and never handed to the base class, so the wheel never changes tabs.
 */
#include "mytabbar.h"

#include <QWheelEvent>

MyTabBar::MyTabBar(QWidget* parent)
    : QTabBar(parent)
{
}

MyTabBar::~MyTabBar() = default;

void MyTabBar::SwallowWheel(QWheelEvent* event)
{
    if (event)
        event->accept();
}

void MyTabBar::wheelEvent(QWheelEvent* event)
{
    SwallowWheel(event);
}
