/*
 * Google Test cases for the tab widgets. MyTabWidget and its MyTabBar must take wheel events
 * without changing tab, and a plain QTabWidget is the counter-case that does change.
 * CustomTabStyle is checked on its tab size, its caption offset and the pixels it paints for one
 * 28×88 west-facing tab drawn into a white image. MyWidget is checked on its paint engine, its
 * meta-object and its chart-view pointer. Every test builds its own widgets, and the
 * anonymous-namespace helpers only build events, tabs and images, so no state passes between
 * tests.
 */
#include <QApplication>
#include <QCommonStyle>
#include <QImage>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyleOptionTab>
#include <QTabBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "customtabstyle.h"
#include "mytabbar.h"
#include "mytabwidget.h"
#include "mywidget.h"

namespace
{

// Counts the wheel events that reach it from its children.
class WheelCounter : public QWidget
{
public:
    // Stays zero unless a wheel event propagates up from a child.
    int wheels = 0;

protected:
    void wheelEvent(QWheelEvent* event) override
    {
        ++wheels;
        // Accepting stops the event from climbing any further up the parent chain.
        event->accept();
    }
};

// One notch downward (angle delta -120) at the target's centre, with the global position taken
// from the same centre.
QWheelEvent WheelDown(const QWidget* target)
{
    const QPointF pos(target->width() / 2.0, target->height() / 2.0);
    return QWheelEvent(pos, target->mapToGlobal(pos.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
}

void AddTabs(QTabWidget& tabs)
{
    // Four tabs, so that from index 1 a wheel in either direction has a tab to move to.
    for (const char* text : { "自定义", "外盘", "期货", "外汇" })
        tabs.addTab(new QWidget, QString::fromUtf8(text));
}

} // namespace

TEST(MyTabWidget, WheelOverBarOrWidgetKeepsTheTabAndStopsThere)
{
    WheelCounter parent;
    auto* tabs = new MyTabWidget(&parent);
    AddTabs(*tabs);
    parent.resize(400, 400);
    tabs->resize(400, 400);
    tabs->setCurrentIndex(1);
    // Proves the tab widget installed its own bar; a plain QTabBar here would make the wheel
    // checks below meaningless.
    ASSERT_NE(dynamic_cast<MyTabBar*>(tabs->tabBar()), nullptr);
    EXPECT_EQ(tabs->tabBar()->parent(), tabs);

    // Three wheels to both the bar and the widget: if any single notch were taken as a tab change,
    // index 1 would be left.
    for (QWidget* target : { static_cast<QWidget*>(tabs->tabBar()), static_cast<QWidget*>(tabs) }) {
        for (int i = 0; i < 3; ++i) {
            QWheelEvent wheel = WheelDown(target);
            // Cleared first, so the next check shows that the receiver itself accepted the wheel.
            wheel.setAccepted(false);
            QApplication::sendEvent(target, &wheel);
            EXPECT_TRUE(wheel.isAccepted());
            EXPECT_EQ(tabs->currentIndex(), 1);
        }
    }
    // Accepted events are not passed to the parent, so zero means none escaped.
    EXPECT_EQ(parent.wheels, 0);
}

TEST(MyTabWidget, PlainTabBarWouldSwitchOnTheWheel)
{
    // Shows the wheel test above can fail: Qt's own tab bar moves on.
    QTabWidget tabs;
    AddTabs(tabs);
    tabs.resize(400, 400);
    tabs.setCurrentIndex(1);
    QWheelEvent wheel = WheelDown(tabs.tabBar());
    QApplication::sendEvent(tabs.tabBar(), &wheel);
    // Only checks that the tab moved, not which way.
    EXPECT_NE(tabs.currentIndex(), 1);
}

TEST(CustomTabStyle, EveryTabMeasures28By88AndOtherContentsKeepTheBaseSize)
{
    CustomTabStyle style;
    QTabBar bar;
    for (const char* text : { "", "外盘", "数字货币", "a much longer caption than fits" }) {
        QStyleOptionTab tab;
        tab.text = QString::fromUtf8(text);
        tab.shape = QTabBar::TriangularWest;
        // Neither the caption nor the 200×40 contents size changes the answer.
        const QSize size = style.sizeFromContents(QStyle::CT_TabBarTab, &tab, QSize(200, 40), &bar);
        EXPECT_EQ(size, QSize(28, 88)) << text;
    }
    QStyleOptionButton button;
    button.text = QStringLiteral("OK");
    QStyle* base = style.baseStyle();
    // Any other contents type must give exactly what the base style gives.
    EXPECT_EQ(style.sizeFromContents(QStyle::CT_PushButton, &button, QSize(30, 12), nullptr),
        base->sizeFromContents(QStyle::CT_PushButton, &button, QSize(30, 12), nullptr));
}

TEST(CustomTabStyle, CaptionOffsetCentresTheColumnInTheSlantedPart)
{
    const struct {
        int characters;
        int offset;
    } cases[] = { { 0, 29 }, { 1, 22 }, { 2, 15 }, { 3, 8 }, { 4, 1 }, { 5, -6 }, { 6, -13 } };
    for (const auto& c : cases)
        EXPECT_EQ(CustomTabStyle::CaptionOffset(c.characters), c.offset) << c.characters;
}

namespace
{

// No checked colour is pure white, so any pixel still equal to this was left unpainted.
const QRgb kBlank = qRgb(255, 255, 255);

// Paints only the label element, with no widget, through a fresh style on a white 28×88 image.
QImage PaintLabel(const QString& text, bool selected)
{
    CustomTabStyle style;
    QImage image(28, 88, QImage::Format_RGB32);
    image.fill(kBlank);
    QStyleOptionTab tab;
    tab.rect = QRect(0, 0, 28, 88);
    tab.text = text;
    tab.shape = QTabBar::TriangularWest;
    tab.state = QStyle::State_Enabled | (selected ? QStyle::State_Selected : QStyle::State_None);
    QPainter painter(&image);
    style.drawControl(QStyle::CE_TabBarTabLabel, &tab, &painter, nullptr);
    return image;
}

// Rows holding caption pixels: light grey over the dark body.
std::pair<int, int> CaptionRows(const QImage& image)
{
    int first = -1;
    int last = -1;
    for (int y = 0; y < image.height(); ++y) {
        // Skips two columns on each side so the outline is not counted.
        for (int x = 2; x < image.width() - 2; ++x) {
            const QRgb p = image.pixel(x, y);
            // Equal channels strictly between 110 and 250 exclude the white ground, the 77 grey
            // body and the black outline.
            if (qRed(p) > 110 && qRed(p) < 250 && qRed(p) == qGreen(p) && qGreen(p) == qBlue(p)) {
                if (first < 0)
                    first = y;
                last = y;
            }
        }
    }
    // Both stay -1 when no caption pixel is found.
    return { first, last };
}

} // namespace

TEST(CustomTabStyle, UnselectedTabIsDarkWithItsLowerLeftCornerCut)
{
    const QImage image = PaintLabel(QString(), false);
    // 77 grey is the same value as BoardStyle::kGround.
    EXPECT_EQ(image.pixel(14, 20), qRgb(77, 77, 77)); // body
    EXPECT_EQ(image.pixel(3, 84), qRgb(77, 77, 77)); // the cut corner
    EXPECT_EQ(image.pixel(0, 10), qRgb(0, 0, 0)); // outline of the body
}

TEST(CustomTabStyle, SelectedTabLeavesItsBodyUnpainted)
{
    const QImage image = PaintLabel(QString(), true);
    // Selected, the body stays white while the cut corner and the top edge are still drawn.
    EXPECT_EQ(image.pixel(14, 20), kBlank);
    EXPECT_EQ(image.pixel(3, 84), qRgb(77, 77, 77));
    EXPECT_EQ(image.pixel(27, 0), qRgb(77, 77, 77)); // top edge line
}

TEST(CustomTabStyle, CaptionStandsVerticallyInTheTopPart)
{
    const struct {
        const char* text;
        int top;
        int bottom;
    } cases[] = { { "HH", 15, 43 }, { "HHHH", 1, 57 }, { "H", 22, 36 } };
    for (const auto& c : cases) {
        for (bool selected : { false, true }) {
            const QImage image = PaintLabel(QString::fromUtf8(c.text), selected);
            const auto rows = CaptionRows(image);
            ASSERT_GE(rows.first, 0) << c.text;
            EXPECT_GE(rows.first, c.top) << c.text;
            EXPECT_LE(rows.second, c.bottom) << c.text;
            // Characters stand one under the other: the column is taller than one.
            if (std::string(c.text).size() > 1) {
                // More than 14 rows between the first and last caption row shows the glyphs are
                // stacked, not side by side.
                EXPECT_GT(rows.second - rows.first, 14) << c.text;
            }
        }
    }
}

TEST(CustomTabStyle, OtherElementsAndOldOptionsPaintNothing)
{
    CustomTabStyle style;
    QImage image(28, 88, QImage::Format_RGB32);
    image.fill(kBlank);
    const QImage before = image;
    QPainter painter(&image);
    QStyleOptionTab tab;
    tab.rect = QRect(0, 0, 28, 88);
    tab.text = QStringLiteral("AB");
    for (QStyle::ControlElement element : { QStyle::CE_TabBarTabShape, QStyle::CE_PushButton,
             QStyle::CE_ShapedFrame, QStyle::CE_HeaderSection, QStyle::CE_ToolBar })
        style.drawControl(element, &tab, &painter, nullptr);
    QStyleOptionTab old;
    // An option of an older version, like a non-tab option, must leave the image untouched.
    old.version = 2;
    old.rect = tab.rect;
    style.drawControl(QStyle::CE_TabBarTabLabel, &old, &painter, nullptr);
    QStyleOptionButton notATab;
    notATab.rect = tab.rect;
    style.drawControl(QStyle::CE_TabBarTabLabel, &notATab, &painter, nullptr);
    // Painting is ended before the compare so that every stroke has reached the image.
    painter.end();
    EXPECT_EQ(image, before);
}

TEST(CustomTabStyle, WholeTabGoesThroughTheBaseStyleAndBackForItsLabel)
{
    QTabBar bar;
    auto* style = new CustomTabStyle;
    // Parented to the bar so that it is deleted with the bar.
    style->setParent(&bar);
    bar.setStyle(style);
    bar.setShape(QTabBar::TriangularWest);
    // Without expanding, each tab keeps its hinted 28×88 instead of being stretched.
    bar.setExpanding(false);
    bar.addTab(QStringLiteral("AB"));
    bar.addTab(QStringLiteral("CD"));
    bar.setCurrentIndex(0);
    EXPECT_EQ(bar.tabRect(1).size(), QSize(28, 88));
    QImage image(bar.sizeHint(), QImage::Format_RGB32);
    image.fill(kBlank);
    bar.render(&image);
    // The unselected second tab got its dark body from the label pass.
    const QRect second = bar.tabRect(1);
    // A point inside the second, unselected tab's body.
    EXPECT_EQ(image.pixel(second.left() + 14, second.top() + 5), qRgb(77, 77, 77));
}

TEST(MyWidget, PaintsNothingAndKeepsTheChartView)
{
    QWidget parent;
    auto* host = new MyWidget(&parent);
    // With on-screen painting set, the widget is expected to report no paint engine.
    host->setAttribute(Qt::WA_PaintOnScreen);
    EXPECT_EQ(host->paintEngine(), nullptr);
    EXPECT_STREQ(host->metaObject()->className(), "MyWidget");
    EXPECT_EQ(host->qt_metacast("MyWidget"), static_cast<void*>(host));
    EXPECT_EQ(host->qt_metacast("NotAClass"), nullptr);
    EXPECT_EQ(host->ChartView(), nullptr);
    // The parent's address serves only as a distinct non-null value to compare with what ChartView
    // returns.
    auto* view = reinterpret_cast<IChartell*>(&parent);
    host->SetChartView(view);
    EXPECT_EQ(host->ChartView(), view);
    parent.resize(200, 100);
    host->resize(200, 100);
    parent.show();
    // Requesting the id creates a native window for the widget.
    EXPECT_NE(host->winId(), WId(0));
    host->update();
    // Delivers the pending paint; the test passes as long as this returns.
    QCoreApplication::processEvents();
}
