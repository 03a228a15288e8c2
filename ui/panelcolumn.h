#pragma once

#include <QPointer>
#include <QScrollArea>

// Lets the window fit screens lower than its panels at large DPIs: they
// scroll, and nothing is cut.

// A column of panels that scrolls up and down when the window is lower than
// the panels, and is never narrower than they need.
class PanelColumn : public QScrollArea
{
public:
    explicit PanelColumn(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

    // Scrolls, as little as it takes, so that this panel widget shows whole,
    // now and whenever the column is resized; until the user scrolls it out
    // of view, when the column stays where the user put it until they bring
    // the widget back into view.
    void Follow(QWidget* widget);
    bool IsFollowing() const { return m_following; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void ShowFollowed();
    void UserScrolled();

    QPointer<QWidget> m_followed;
    bool m_following = true;
};
