/*
 * Checks that the generated form Ui_KwTradeClientClass, applied to a bare QMainWindow, builds the
 * expected widget tree: object names, texts, fonts, style sheets, layouts, tool bars and icons.
 * Before setupUi runs, the FormTest fixture writes numbered 4×4 PNG pictures into a temporary
 * Resources folder and makes that folder current, so the form's relative picture paths resolve to
 * them. Each picture is filled with its own IconColour, so a test can read a pixel back from an
 * action's icon and tell which file it came from. Most tests walk small tables of expected values
 * and compare them against the live widgets, and TearDown restores the previous working directory.
 */
#include <QAction>
#include <QBoxLayout>
#include <QDir>
#include <QGridLayout>
#include <QImage>
#include <QMainWindow>
#include <QSplitter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "mytabbar.h"
#include "mytabwidget.h"
#include "ui_kwtradeclient.h"

namespace
{

// One expected QAction per row: its object name, its UTF-8 text, its picture number as a
// zero-padded string, and the object name of the tool bar that must hold it, null when it is on
// none.
struct ActionSpec {
    const char* name;
    const char* text;
    const char* icon; // number of the picture, or null
    const char* toolBar;
};

// Rows for mainToolBar are in the order that tool bar must hold them, because the test collects
// them in table order and compares the whole list. rToolsBar holds its actions in a different
// order, so that one is checked separately. The 33 rows match the count of QAction children the
// window must have.
const ActionSpec kActions[] = {
    { "return_action", "后退", "003", "mainToolBar" },
    { "ask_action", "报价", "004", "mainToolBar" },
    { "min_action", "分时", "005", "mainToolBar" },
    { "kline_action", "K线", "006", "mainToolBar" },
    { "order_action", "下单主窗口", "007", "mainToolBar" },
    { "order_action2", "画线下单", "008", "mainToolBar" },
    { "save_action", "保存", "009", "mainToolBar" },
    { "update_action", "刷新", "010", "mainToolBar" },
    { "one_min_action", "1分钟", "011", "mainToolBar" },
    { "thr_min_action", "3分钟", "012", "mainToolBar" },
    { "five_min_action", "5分钟", "013", "mainToolBar" },
    { "fif_min_action", "15分钟", "014", "mainToolBar" },
    { "one_hour_action", "1小时", "015", "mainToolBar" },
    { "one_day_action", "日线", "016", "mainToolBar" },
    { "one_week_action", "周线", "017", "mainToolBar" },
    { "one_month_action", "月线", "018", "mainToolBar" },
    { "self_action", "自定义周期", "019", "mainToolBar" },
    { "pull_action", "水平放大", "020", "mainToolBar" },
    { "push_action", "水平压缩", "021", "mainToolBar" },
    { "left_action", "左翻K线", "022", "mainToolBar" },
    { "right_action", "右翻K线", "023", "mainToolBar" },
    { "top_action", "上翻合约", "024", "mainToolBar" },
    { "down_action", "下翻合约", "025", "mainToolBar" },
    { "other_action", "其他按钮", "027", "mainToolBar" },
    { "sys_action", "系统工具", nullptr, "rToolsBar" },
    { "help_action", "帮助", nullptr, "rToolsBar" },
    { "per_action", "个性化", nullptr, "rToolsBar" },
    { "zixun_action", "资讯", nullptr, "rToolsBar" },
    { "account_action", "账户", nullptr, "rToolsBar" },
    { "bankuai_action", "板块", nullptr, "rToolsBar" },
    { "find_action", "发现", nullptr, "rToolsBar" },
    { "login_action", "登录", nullptr, nullptr },
    { "logout_action", "登出", nullptr, nullptr },
};

// Converts the UTF-8 source literals explicitly, so the expected texts compare equal to what the
// form stores.
QString U(const char* text)
{
    return QString::fromUtf8(text);
}

// A distinct colour per icon number, so the test can tell which file an icon came from.
QColor IconColour(int number)
{
    // Red is number × 9, which stays below 256 for numbers 3 to 27, so every picture gets a
    // different red. For example, 3 gives (27, 234, 9) and 27 gives (243, 66, 81); the green is
    // 255 minus (number × 7 % 256).
    return QColor(number * 9 % 256, 255 - number * 7 % 256, number * 3 % 256);
}

class FormTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before changing directory, so TearDown can put the process back for later tests.
        m_previous = QDir::currentPath();
        QDir(m_dir.path()).mkpath(QStringLiteral("Resources"));
        // Writes every number from 3 to 27, which covers every icon number in kActions.
        for (int n = 3; n <= 27; ++n) {
            QImage image(4, 4, QImage::Format_RGB32);
            image.fill(IconColour(n));
            // arg(n, 3, 10, '0') pads to three digits, so 7 becomes Resources/007.png, the same
            // spelling as the icon strings in kActions.
            image.save(m_dir.filePath(QStringLiteral("Resources/%1.png").arg(n, 3, 10, QLatin1Char('0'))));
        }
        // Must come before setupUi: the icon colours checked later can only match if the form's
        // picture paths resolve inside this temporary folder.
        QDir::setCurrent(m_dir.path());
        ui.setupUi(&window);
    }
    // m_dir is destroyed only after this, with the fixture, and it deletes the pictures.
    void TearDown() override { QDir::setCurrent(m_previous); }

    // Searches all descendants of the window by object name. A missing object records a non-fatal
    // failure naming it, but the function still returns null, so callers must stop before
    // dereferencing it.
    template <typename T> T* Find(const char* name)
    {
        T* found = window.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Created when the fixture is constructed, before SetUp runs. As the first member it is
    // destroyed last, after the window that used its pictures.
    QTemporaryDir m_dir;
    QString m_previous;
    // The bare main window that setupUi fills in. The pointers in ui refer to its children.
    QMainWindow window;
    Ui_KwTradeClientClass ui;
};

// The ASSERT returns only from this helper on a null layout. The calling test goes on, with the
// failure recorded.
void ExpectMargins(QLayout* layout, int left, int top, int right, int bottom)
{
    ASSERT_NE(layout, nullptr);
    // The layout's object name is streamed into any failure, so a mismatch names the layout.
    EXPECT_EQ(layout->contentsMargins(), QMargins(left, top, right, bottom))
        << layout->objectName().toStdString();
}

} // namespace

TEST_F(FormTest, WindowProperties)
{
    EXPECT_EQ(window.objectName(), QStringLiteral("KwTradeClientClass"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Brisvane  v1.0.0"));
    EXPECT_EQ(window.size(), QSize(1260, 853));
    EXPECT_EQ(window.windowModality(), Qt::NonModal);
    EXPECT_EQ(window.font().family(), U("宋体"));
    EXPECT_EQ(window.font().pointSize(), 9);
    EXPECT_EQ(window.font().weight(), 50);
    EXPECT_FALSE(window.font().bold());
    EXPECT_FALSE(window.font().italic());
    EXPECT_TRUE(window.styleSheet().isEmpty());
    EXPECT_EQ(window.tabShape(), QTabWidget::Rounded);
    EXPECT_EQ(window.dockOptions(), QMainWindow::AnimatedDocks | QMainWindow::AllowTabbedDocks);
    // The form installs no menu bar.
    EXPECT_EQ(window.menuWidget(), nullptr);
    // The ui pointers must be the very objects installed on the window, not copies or siblings.
    EXPECT_EQ(window.centralWidget(), ui.centralWidget);
    EXPECT_EQ(window.statusBar(), ui.statusBar);
}

TEST_F(FormTest, ActionsWithTextsIconsAndToolBars)
{
    // Counts only direct QAction children of the window, so an action parented elsewhere would not
    // be counted.
    int count = 0;
    for (QObject* child : window.children())
        count += qobject_cast<QAction*>(child) ? 1 : 0;
    // Equal to the number of rows in kActions, so the window has no action beyond those listed.
    EXPECT_EQ(count, 33);

    QList<QAction*> mainActions;
    for (const ActionSpec& def : kActions) {
        QAction* action = Find<QAction>(def.name);
        // Find has already reported the missing name. This stops the test before the null action
        // is used.
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->parent(), &window);
        EXPECT_EQ(action->text(), U(def.text)) << def.name;
        EXPECT_FALSE(action->isCheckable()) << def.name;
        if (def.icon) {
            // Rendering at 4×4, the saved picture's own size, avoids scaling, so pixel (1,1)
            // carries the file's colour exactly. For example, "005" becomes 5, and IconColour(5)
            // is (45, 220, 15).
            const QImage icon = action->icon().pixmap(4, 4).toImage();
            ASSERT_FALSE(icon.isNull()) << def.name;
            EXPECT_EQ(icon.pixelColor(1, 1), IconColour(QString::fromLatin1(def.icon).toInt())) << def.name;
        } else {
            // Actions without a picture number must carry no icon at all, not just some default
            // one.
            EXPECT_TRUE(action->icon().isNull()) << def.name;
        }
        const bool onMain = ui.mainToolBar->actions().contains(action);
        const bool onRight = ui.rToolsBar->actions().contains(action);
        // The null check on def.toolBar keeps a std::string from being built from null. Login and
        // logout must therefore be on neither tool bar.
        EXPECT_EQ(onMain, def.toolBar && std::string(def.toolBar) == "mainToolBar") << def.name;
        EXPECT_EQ(onRight, def.toolBar && std::string(def.toolBar) == "rToolsBar") << def.name;
        // Gathered in table order, this becomes the expected order of mainToolBar.
        if (onMain)
            mainActions.append(action);
    }
    // Comparing whole lists also checks the order, and it rules out separators or extra actions,
    // which would appear in actions() too.
    EXPECT_EQ(ui.mainToolBar->actions(), mainActions);
    // help_action comes before sys_action here, unlike in kActions, which is why this list is
    // spelled out.
    EXPECT_EQ(ui.rToolsBar->actions(),
        (QList<QAction*> { ui.help_action, ui.sys_action, ui.per_action, ui.zixun_action, ui.account_action,
            ui.bankuai_action, ui.find_action }));
    EXPECT_EQ(ui.login_action->toolTip(), U("登录"));
}

TEST_F(FormTest, ToolBarsAndStatusBar)
{
    EXPECT_EQ(window.toolBarArea(ui.mainToolBar), Qt::TopToolBarArea);
    EXPECT_EQ(window.toolBarArea(ui.rToolsBar), Qt::TopToolBarArea);
    EXPECT_EQ(ui.mainToolBar->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(ui.mainToolBar->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(ui.mainToolBar->minimumHeight(), 30);
    // The two tool bar style sheets differ only in which border is zeroed: the right border of the
    // main bar and the left border of the right bar.
    EXPECT_EQ(ui.mainToolBar->styleSheet(), U("background-color: rgb(229, 229, 229);\nborder-right:0"));
    EXPECT_EQ(ui.rToolsBar->styleSheet(), U("background-color: rgb(229, 229, 229);\nborder-left:0"));
    // Both tool bars share these settings: fixed in place, no floating, all areas allowed.
    for (QToolBar* bar : { ui.mainToolBar, ui.rToolsBar }) {
        EXPECT_FALSE(bar->isMovable());
        EXPECT_FALSE(bar->isFloatable());
        EXPECT_EQ(bar->allowedAreas(), Qt::AllToolBarAreas);
    }
    EXPECT_EQ(ui.rToolsBar->font().family(), U("宋体"));
    EXPECT_EQ(ui.rToolsBar->font().pointSize(), 9);
    // With a right-to-left direction the bar lays out its buttons from its right edge.
    EXPECT_EQ(ui.rToolsBar->layoutDirection(), Qt::RightToLeft);
    EXPECT_FALSE(ui.rToolsBar->autoFillBackground());
    EXPECT_EQ(ui.rToolsBar->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    EXPECT_EQ(ui.rToolsBar->windowTitle(), U("toolBar"));
    EXPECT_EQ(ui.statusBar->styleSheet(), U("background-color: rgb(230, 230, 230);"));
}

TEST_F(FormTest, CentralAreaAndCategoryBar)
{
    EXPECT_EQ(ui.centralWidget->font().family(), U("宋体"));
    EXPECT_EQ(ui.centralWidget->font().pointSize(), 12);
    EXPECT_EQ(ui.centralWidget->styleSheet(), U("background-color: rgb(77, 77, 77);"));
    // The central grid has no spacing and no margins, so its contents touch the window edges.
    EXPECT_EQ(ui.gridLayout_7->spacing(), 0);
    ExpectMargins(ui.gridLayout_7, 0, 0, 0, 0);
    EXPECT_EQ(ui.verticalLayout->spacing(), 1);
    // Stops before itemAt could return null for a missing item.
    ASSERT_EQ(ui.verticalLayout->count(), 2);
    EXPECT_EQ(ui.verticalLayout->itemAt(0)->widget(), ui.frame_2);
    EXPECT_EQ(ui.verticalLayout->itemAt(1)->widget(), ui.widget);

    // Compared as an exact string, so even the missing space in "77,77" and the trailing newline
    // must match.
    EXPECT_EQ(ui.frame_2->styleSheet(), U("background-color: rgb(77, 77,77);\n"));
    EXPECT_EQ(ui.frame_2->frameShape(), QFrame::StyledPanel);
    EXPECT_EQ(ui.frame_2->frameShadow(), QFrame::Raised);
    EXPECT_EQ(ui.gridLayout_6->spacing(), 6);
    // Only horizontal margins of 4; top and bottom are 0.
    ExpectMargins(ui.gridLayout_6, 4, 0, 4, 0);

    // The commented-out background rule is part of the stored text and must be present.
    EXPECT_EQ(ui.tabWidget->styleSheet(),
        U("\nQTabWidget::pane { border:0;} \n/*background-color: rgb(0, 0, 0);*/\n"));
    ASSERT_EQ(ui.tabWidget->count(), 2);
    EXPECT_EQ(ui.tabWidget->widget(0), ui.tab_5);
    EXPECT_EQ(ui.tabWidget->tabText(0), U("Tab 1"));
    EXPECT_EQ(ui.tabWidget->widget(1), ui.tab_6);
    EXPECT_EQ(ui.tabWidget->tabText(1), U("页"));
    EXPECT_EQ(ui.tabWidget->currentIndex(), 0);
    EXPECT_EQ(ui.gridLayout_4->spacing(), 6);
    // Only the left and bottom margins are checked; top and right are not checked.
    EXPECT_EQ(ui.gridLayout_4->contentsMargins().left(), 0);
    EXPECT_EQ(ui.gridLayout_4->contentsMargins().bottom(), 0);

    EXPECT_EQ(ui.widget->font().pointSize(), 10);
    EXPECT_EQ(ui.widget->styleSheet(),
        U("background-color: rgb(77, 77, 77);\ncolor: rgb(231, 231, 231);\nfont: 10pt \"宋体\";\n"));
    EXPECT_EQ(ui.horizontalLayout->spacing(), 0);
    ExpectMargins(ui.horizontalLayout, 0, 0, 0, 0);
    // SetDefaultConstraint lets the bar's own size policy decide its size, without the layout
    // pinning it.
    EXPECT_EQ(ui.horizontalLayout->sizeConstraint(), QLayout::SetDefaultConstraint);
    ASSERT_EQ(ui.horizontalLayout->count(), 2);
    EXPECT_EQ(ui.horizontalLayout->itemAt(0)->widget(), ui.label);
    EXPECT_EQ(ui.horizontalLayout->itemAt(1)->widget(), ui.pushButton);
    // The label has no text, but keeps 33 pixels of width before the button.
    EXPECT_EQ(ui.label->minimumWidth(), 33);
    EXPECT_TRUE(ui.label->text().isEmpty());
    EXPECT_EQ(ui.pushButton->text(), U(" 主力合约 "));
    // A Minimum policy in both directions lets the button grow but not shrink below its size hint.
    EXPECT_EQ(ui.pushButton->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    EXPECT_EQ(ui.pushButton->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    EXPECT_EQ(ui.pushButton->styleSheet(),
        U("background-color: rgb(219, 219, 219);\nfont: 10pt \"宋体\";\ncolor: rgb(0, 0, "
          "0);\nborder:none;\n\n\n"));
}

TEST_F(FormTest, QuoteTabWidgetPagesAndViews)
{
    MyTabWidget* tabs = ui.quote_tabwidget;
    // Checks that the tab widget's tab bar is really a MyTabBar, not a plain QTabBar.
    EXPECT_NE(dynamic_cast<MyTabBar*>(tabs->tabBar()), nullptr);
    EXPECT_TRUE(tabs->isEnabled());
    EXPECT_EQ(tabs->minimumSize(), QSize(0, 0));
    EXPECT_EQ(tabs->font().family(), U("宋体"));
    EXPECT_EQ(tabs->font().pointSize(), 12);
    EXPECT_FALSE(tabs->hasTabletTracking());
    EXPECT_EQ(tabs->focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(tabs->contextMenuPolicy(), Qt::DefaultContextMenu);
    EXPECT_FALSE(tabs->acceptDrops());
    EXPECT_EQ(tabs->layoutDirection(), Qt::LeftToRight);
    EXPECT_FALSE(tabs->autoFillBackground());
    EXPECT_EQ(tabs->styleSheet(),
        U("\nQTabWidget::pane { border:0;} \nQTreeView {border:none;}\nQHeaderView::section {\n    "
          "background:transparent;}\nQScrollBar{\n\tbackground-color: rgb(75, 75, 0);\n};\nbackground-color: "
          "rgb(0, 0, 0);\ncolor: rgb(231, 231, 231);\n\n    \n\n\n\n\n\n\n\n\n"));
    // Tabs run down the left side, with the triangular shape.
    EXPECT_EQ(tabs->tabPosition(), QTabWidget::West);
    EXPECT_EQ(tabs->tabShape(), QTabWidget::Triangular);
    EXPECT_FALSE(tabs->usesScrollButtons());
    EXPECT_FALSE(tabs->documentMode());
    EXPECT_FALSE(tabs->tabsClosable());
    EXPECT_FALSE(tabs->tabBarAutoHide());
    EXPECT_EQ(tabs->currentIndex(), 0);

    // Each row ties one page of quote_tabwidget, by index, to its grid layout, its tree view, the
    // expected tab text, the object names, whether the view has no frame, and its header section
    // size.
    const struct {
        QWidget* page;
        QGridLayout* layout;
        QTreeView* view;
        const char* text;
        const char* pageName;
        const char* layoutName;
        const char* viewName;
        bool frameless;
        int headerSection; // default section size set by the form, 0 when left alone
    } pages[] = {
        { ui.tab, ui.gridLayout_2, ui.any_View, "自定义", "tab", "gridLayout_2", "any_View", true, 40 },
        { ui.tab_2, ui.gridLayout_3, ui.FO_View, "外盘", "tab_2", "gridLayout_3", "FO_View", true, 40 },
        { ui.tab_3, ui.gridLayout_5, ui.FI_View, "期货", "tab_3", "gridLayout_5", "FI_View", true, 40 },
        { ui.tab_18, ui.gridLayout_18, ui.C_View, "外汇", "tab_18", "gridLayout_18", "C_View", false, 40 },
        { ui.tab_4, ui.gridLayout_17, ui.S_View, "股票", "tab_4", "gridLayout_17", "S_View", false, 0 },
        { ui.tab_7, ui.gridLayout_8, ui.D_View, "数字货币", "tab_7", "gridLayout_8", "D_View", false, 0 },
    };
    // Stops before the page table is indexed beyond the tabs that exist.
    ASSERT_EQ(tabs->count(), 6);
    // A default QTreeView gives Qt's own default section size for the current style, so rows left
    // alone are compared with it, not with a fixed number.
    const QTreeView plain;
    for (int i = 0; i < 6; ++i) {
        const auto& p = pages[i];
        // Adds the view name to every failure in this loop.
        SCOPED_TRACE(p.viewName);
        EXPECT_EQ(tabs->widget(i), p.page);
        EXPECT_EQ(tabs->tabText(i), U(p.text));
        EXPECT_EQ(p.page->objectName(), QString::fromLatin1(p.pageName));
        EXPECT_EQ(p.layout->objectName(), QString::fromLatin1(p.layoutName));
        EXPECT_EQ(p.view->objectName(), QString::fromLatin1(p.viewName));
        EXPECT_EQ(p.page->layout(), p.layout);
        EXPECT_EQ(p.layout->spacing(), 6);
        EXPECT_EQ(p.layout->contentsMargins().right(), 0);
        EXPECT_EQ(p.layout->contentsMargins().bottom(), 0);
        // Only gridLayout_17 has its top margin checked; it must be 9.
        if (p.layout == ui.gridLayout_17) {
            EXPECT_EQ(p.layout->contentsMargins().top(), 9);
        }
        // Each page grid must hold exactly its view, at cell (0,0).
        ASSERT_EQ(p.layout->count(), 1);
        EXPECT_EQ(p.layout->itemAtPosition(0, 0)->widget(), p.view);
        EXPECT_EQ(p.view->font().pointSize(), 12);
        EXPECT_EQ(p.view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(p.view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(p.view->indentation(), 5);
        // Rows marked false must have some frame shape other than NoFrame, not necessarily a
        // particular one.
        EXPECT_EQ(p.view->frameShape() == QFrame::NoFrame, p.frameless);
        // A zero in the table means "Qt's default". For example, S_View must match plain's default
        // section size, while any_View must be exactly 40.
        EXPECT_EQ(p.view->header()->defaultSectionSize(),
            p.headerSection ? p.headerSection : plain.header()->defaultSectionSize());
    }
    // The remaining checks apply only to any_View and FO_View.
    EXPECT_EQ(ui.any_View->frameShadow(), QFrame::Sunken);
    EXPECT_TRUE(ui.any_View->isHeaderHidden() == false);
    EXPECT_TRUE(ui.any_View->expandsOnDoubleClick());
    EXPECT_TRUE(ui.any_View->showDropIndicator());
    EXPECT_FALSE(ui.any_View->header()->highlightSections());
    EXPECT_FALSE(ui.FO_View->header()->highlightSections());
    EXPECT_EQ(ui.FO_View->sizeAdjustPolicy(), QAbstractScrollArea::AdjustIgnored);
    EXPECT_FALSE(ui.FO_View->header()->isSortIndicatorShown());
}

TEST_F(FormTest, ChartPageSplitterTree)
{
    // Contains a bare "QSplitter::handle;" line, which must be stored exactly as written.
    EXPECT_EQ(ui.tab_6->styleSheet(),
        U("background-color: rgb(0, 0, 0);\nQSplitter::handle;\ncolor: rgb(231, 231,231);\nfont: 10pt "
          "\"宋体\";"));
    EXPECT_EQ(ui.gridLayout->spacing(), 6);
    // Vertical margins of 20 above and below the chart splitter; no side margins.
    ExpectMargins(ui.gridLayout, 0, 20, 0, 20);
    EXPECT_EQ(ui.gridLayout->itemAtPosition(0, 0)->widget(), ui.splitter_2);

    // Each node lists a splitter's widgets in order. The nested splitters appear as children of
    // their parents, forming the chain splitter_2, splitter, splitter_5, splitter_4.
    const struct {
        QSplitter* splitter;
        Qt::Orientation orientation;
        std::vector<QWidget*> children;
    } tree[] = {
        { ui.splitter_2, Qt::Horizontal, { ui.widget_2, ui.splitter } },
        { ui.splitter, Qt::Vertical, { ui.splitter_5, ui.layoutWidget_4 } },
        { ui.splitter_5, Qt::Vertical, { ui.layoutWidget_2, ui.splitter_4 } },
        { ui.splitter_4, Qt::Horizontal, { ui.layoutWidget_3 } },
    };
    for (const auto& node : tree) {
        SCOPED_TRACE(node.splitter->objectName().toStdString());
        EXPECT_EQ(node.splitter->orientation(), node.orientation);
        // Checking the count first keeps the index loop inside the expected vector.
        ASSERT_EQ(node.splitter->count(), static_cast<int>(node.children.size()));
        for (int i = 0; i < node.splitter->count(); ++i)
            EXPECT_EQ(node.splitter->widget(i), node.children[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(ui.splitter->minimumSize(), QSize(320, 0));
    EXPECT_EQ(ui.splitter->font().family(), U("宋体"));
    EXPECT_EQ(ui.splitter->font().pointSize(), 10);
    // The two handle widths differ: 15 between the upper panels and 6 in splitter_4.
    EXPECT_EQ(ui.splitter_5->handleWidth(), 15);
    EXPECT_EQ(ui.splitter_4->handleWidth(), 6);
    EXPECT_EQ(ui.splitter_4->styleSheet(), U("QSplitter::handle"));
}

namespace
{

// The widgets of a box layout, in order.
std::vector<QWidget*> Widgets(QLayout* layout)
{
    // Keeps only items that are widgets, skipping spacers and nested layouts, so positions in the
    // result can differ from layout indexes. For example, a title row of spacer, label, spacer
    // gives just the label.
    std::vector<QWidget*> out;
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget* w = layout->itemAt(i)->widget())
            out.push_back(w);
    }
    return out;
}

} // namespace

TEST_F(FormTest, DetailPanel)
{
    EXPECT_EQ(ui.layoutWidget_2->layout(), ui.verticalLayout_7);
    ExpectMargins(ui.verticalLayout_7, 0, 0, 0, 0);
    // The detail panel is four nested row layouts. itemAt(i)->layout() is non-null only when the
    // item is a layout, so a widget or spacer in their place fails the check.
    const std::vector<QLayout*> rows
        = { ui.horizontalLayout_14, ui.horizontalLayout_15, ui.horizontalLayout_16, ui.horizontalLayout_17 };
    ASSERT_EQ(ui.verticalLayout_7->count(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ui.verticalLayout_7->itemAt(i)->layout(), rows[static_cast<size_t>(i)]);
    EXPECT_EQ(
        Widgets(ui.horizontalLayout_14), (std::vector<QWidget*> { ui.current_contract, ui.last_price_2 }));
    EXPECT_EQ(ui.current_contract->minimumSize(), QSize(100, 25));
    EXPECT_EQ(ui.current_contract->font().pointSize(), 11);
    EXPECT_EQ(ui.current_contract->styleSheet(), U("font: 11pt \"宋体\";\ncolor: rgb(255, 255, 0);"));
    EXPECT_EQ(ui.last_price_2->minimumSize(), QSize(100, 25));
    EXPECT_EQ(ui.last_price_2->font().pointSize(), 10);

    // Each row alternates caption and value labels. A caption sits at every even position, with
    // its text at captions[i / 2]; for example, position 4 takes captions[2].
    const struct {
        QLayout* row;
        std::vector<QLabel*> labels;
        std::vector<const char*> captions;
    } lines[] = {
        { ui.horizontalLayout_15,
            { ui.label_16, ui.last_vol, ui.label_18, ui.vol, ui.label_20, ui.position_vol },
            { "现  手:", "成交量:", "持仓量:" } },
        { ui.horizontalLayout_16,
            { ui.label_22, ui.open_price, ui.label_24, ui.high_price, ui.label_26, ui.low_price },
            { "开盘价:", "最高价:", "最低价:" } },
        { ui.horizontalLayout_17,
            { ui.label_28, ui.presttle, ui.label_38, ui.ask_price_2, ui.label_15, ui.bid_price_2 },
            { "昨结算:", "卖一价:", "买一价:" } },
    };
    for (const auto& line : lines) {
        const std::vector<QWidget*> widgets = Widgets(line.row);
        // Stops before indexing six widgets in a row that has fewer.
        ASSERT_EQ(widgets.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(widgets[i], line.labels[i]);
            if (i % 2 == 0) {
                EXPECT_EQ(line.labels[i]->text(), U(line.captions[i / 2]));
            } else {
                // Value labels start empty. The object name is streamed so the failing label can
                // be told apart.
                EXPECT_TRUE(line.labels[i]->text().isEmpty()) << line.labels[i]->objectName().toStdString();
            }
        }
    }
    EXPECT_TRUE(ui.current_contract->text().isEmpty());
    EXPECT_TRUE(ui.last_price_2->text().isEmpty());
}

TEST_F(FormTest, DepthPanel)
{
    EXPECT_EQ(ui.layoutWidget_3->layout(), ui.verticalLayout_6);
    EXPECT_EQ(ui.verticalLayout_6->spacing(), 4);
    ExpectMargins(ui.verticalLayout_6, 0, 0, 0, 0);
    // Eleven items: one title row plus ten price rows.
    ASSERT_EQ(ui.verticalLayout_6->count(), 11);
    QLayout* title = ui.verticalLayout_6->itemAt(0)->layout();
    ASSERT_EQ(title, ui.horizontalLayout_18);
    ASSERT_EQ(title->count(), 3);
    // The spacers on either side of the title differ: 58×25 on the left and 40×25 on the right.
    EXPECT_EQ(title->itemAt(0)->spacerItem()->sizeHint(), QSize(58, 25));
    EXPECT_EQ(title->itemAt(1)->widget(), ui.label_30);
    EXPECT_EQ(title->itemAt(2)->spacerItem()->sizeHint(), QSize(40, 25));
    EXPECT_EQ(title->itemAt(0)->spacerItem()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(ui.label_30->text(), U("深度行情     "));
    EXPECT_EQ(ui.label_30->styleSheet(), U("color: rgb(255, 255, 0);"));

    // Rows run top to bottom from ask_price5 down to ask_price, then from bid_price down to
    // bid_price5.
    const struct {
        QLabel *caption, *price, *vol;
        const char* text;
    } rows[] = {
        { ui.label_25, ui.ask_price5, ui.ask_vol5, "卖 五" },
        { ui.label_27, ui.ask_price4, ui.ask_vol4, "卖 四" },
        { ui.label_29, ui.ask_price3, ui.ask_vol3, "卖 三" },
        { ui.label_31, ui.ask_price2, ui.ask_vol2, "卖 二" },
        { ui.label_32, ui.ask_price, ui.ask_vol, "卖 一" },
        { ui.label_33, ui.bid_price, ui.bid_vol, "买 一" },
        { ui.label_34, ui.bid_price2, ui.bid_vol2, "买 二" },
        { ui.label_35, ui.bid_price3, ui.bid_vol3, "买 三" },
        { ui.label_36, ui.bid_price4, ui.bid_vol4, "买 四" },
        { ui.label_37, ui.bid_price5, ui.bid_vol5, "买 五" },
    };
    for (int i = 0; i < 10; ++i) {
        const auto& r = rows[i];
        // i + 1 skips the title row at index 0.
        QLayout* row = ui.verticalLayout_6->itemAt(i + 1)->layout();
        ASSERT_NE(row, nullptr);
        // Row layouts are numbered from 20: i = 0 gives horizontalLayout_20, and i = 9 gives
        // horizontalLayout_29.
        EXPECT_EQ(row->objectName(), QStringLiteral("horizontalLayout_%1").arg(20 + i));
        EXPECT_EQ(Widgets(row), (std::vector<QWidget*> { r.caption, r.price, r.vol }));
        EXPECT_EQ(r.caption->text(), U(r.text));
        EXPECT_TRUE(r.price->text().isEmpty());
        EXPECT_TRUE(r.vol->text().isEmpty());
        for (QLabel* label : { r.caption, r.price, r.vol })
            EXPECT_EQ(label->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    }
}

TEST_F(FormTest, TickPanel)
{
    EXPECT_EQ(ui.layoutWidget_4->layout(), ui.verticalLayout_2);
    ExpectMargins(ui.verticalLayout_2, 0, 0, 0, 0);
    // Ten items: the title, the column captions, and eight tick rows.
    ASSERT_EQ(ui.verticalLayout_2->count(), 10);
    QLayout* title = ui.verticalLayout_2->itemAt(0)->layout();
    ASSERT_EQ(title, ui.horizontalLayout_3);
    EXPECT_EQ(title->itemAt(0)->spacerItem()->sizeHint(), QSize(40, 20));
    EXPECT_EQ(title->itemAt(1)->widget(), ui.label_2);
    EXPECT_EQ(title->itemAt(2)->spacerItem()->sizeHint(), QSize(40, 20));
    EXPECT_EQ(ui.label_2->text(), U("逐笔成交    "));
    EXPECT_EQ(ui.label_2->styleSheet(), U("color: rgb(255, 255, 0);"));
    EXPECT_EQ(ui.verticalLayout_2->itemAt(1)->layout(), ui.horizontalLayout_4);
    EXPECT_EQ(Widgets(ui.horizontalLayout_4), (std::vector<QWidget*> { ui.label_3, ui.label_4, ui.label_5 }));
    EXPECT_EQ(ui.label_3->text(), U("时 间"));
    EXPECT_EQ(ui.label_4->text(), U("价 位"));
    EXPECT_EQ(ui.label_5->text(), U("现 手"));

    // Listed from _7 down to _0, so the top tick row holds the labels numbered 7 and the bottom
    // row those numbered 0.
    QLabel* const times[] = { ui.ticker_time_7, ui.ticker_time_6, ui.ticker_time_5, ui.ticker_time_4,
        ui.ticker_time_3, ui.ticker_time_2, ui.ticker_time_1, ui.ticker_time_0 };
    QLabel* const prices[] = { ui.ticker_price_7, ui.ticker_price_6, ui.ticker_price_5, ui.ticker_price_4,
        ui.ticker_price_3, ui.ticker_price_2, ui.ticker_price_1, ui.ticker_price_0 };
    QLabel* const vols[] = { ui.ticker_vol_7, ui.ticker_vol_6, ui.ticker_vol_5, ui.ticker_vol_4,
        ui.ticker_vol_3, ui.ticker_vol_2, ui.ticker_vol_1, ui.ticker_vol_0 };
    for (int i = 0; i < 8; ++i) {
        // i + 2 skips the title and the column caption rows.
        QLayout* row = ui.verticalLayout_2->itemAt(i + 2)->layout();
        ASSERT_NE(row, nullptr);
        // Tick rows are numbered from 5: i = 0 gives horizontalLayout_5, and i = 7 gives
        // horizontalLayout_12.
        EXPECT_EQ(row->objectName(), QStringLiteral("horizontalLayout_%1").arg(5 + i));
        EXPECT_EQ(Widgets(row), (std::vector<QWidget*> { times[i], prices[i], vols[i] }));
        // Alignment is checked for the price and volume labels, not for the time labels.
        EXPECT_EQ(prices[i]->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        EXPECT_EQ(vols[i]->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        for (QLabel* label : { times[i], prices[i], vols[i] })
            EXPECT_TRUE(label->text().isEmpty());
    }
}

TEST_F(FormTest, RetranslateRestoresTheTexts)
{
    // Overwrites a sample of translated texts (an action, a button, a quote tab and the window
    // title), so retranslateUi must set each one again rather than leave it alone.
    ui.login_action->setText(QStringLiteral("x"));
    ui.pushButton->setText(QStringLiteral("x"));
    // Index 5 is the D_View page.
    ui.quote_tabwidget->setTabText(5, QStringLiteral("x"));
    window.setWindowTitle(QStringLiteral("x"));
    ui.retranslateUi(&window);
    EXPECT_EQ(ui.login_action->text(), U("登录"));
    EXPECT_EQ(ui.pushButton->text(), U(" 主力合约 "));
    EXPECT_EQ(ui.quote_tabwidget->tabText(5), U("数字货币"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Brisvane  v1.0.0"));
}
