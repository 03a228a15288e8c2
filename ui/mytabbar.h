#pragma once

#include <QTabBar>

class QWheelEvent;

// Tab bar of the quote categories: the mouse wheel must never switch the
// category under the user's pointer, so wheel events are swallowed here.
class MyTabBar : public QTabBar
{
public:
    explicit MyTabBar(QWidget* parent = nullptr);
    ~MyTabBar() override;

    // Accepting the event keeps it from reaching the parent, and not calling
    // the base keeps the tab as it is. For the tab widget around the bar too.
    static void SwallowWheel(QWheelEvent* event);

protected:
    void wheelEvent(QWheelEvent* event) override;
};
