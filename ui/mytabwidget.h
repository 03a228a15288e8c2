#pragma once

#include <QTabWidget>

class QWheelEvent;

// Tab widget of the quote lists (`quote_tabwidget` in the form). It installs
// a MyTabBar and swallows wheel events over its own area as well.
class MyTabWidget : public QTabWidget
{
public:
    explicit MyTabWidget(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};
