#pragma once

#include <QObject>

class QWidget;

// Keeps a panel at least as wide as its contents need: the minimum width
// given to the panel holds while its labels fit, and is raised whenever
// their texts ask for more. The panel owns it.
class PanelFitter : public QObject
{
public:
    explicit PanelFitter(QWidget* panel);

    bool eventFilter(QObject* watched, QEvent* event) override;
    // Raises the panel's minimum width to what its contents need now; call
    // again after setting a new minimum width.
    void Fit();

private:
    QWidget* m_panel;
};
