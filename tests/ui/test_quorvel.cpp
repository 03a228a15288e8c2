/*
 * Exercises the Quorvel main window through QuorvelTestPeer, which exposes its ui, timers, arrow
 * buttons, chart host, models and internal calls. The tests cover how a DPI value picks a scale
 * factor and how the tree views, columns and splitter are sized at each factor. They also cover
 * what InitUi builds, and whether the window fits a small screen. Further tests place the ">>" and
 * "<<" buttons through replaceArrows, recursively delete folders with RemoveDir, and check the
 * order in which closing stops the quote client, the timers and the models. initUiAtScale is used
 * where a fixed factor is needed instead of the primary screen's DPI.
 */
#include <limits>

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMenu>
#include <QSizeGrip>
#include <QStatusBar>
#include <QToolButton>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "customtabstyle.h"
#include "../guiwait.h"
#include "mywidget.h"
#include "quorvelpeer.h"
#include "tradeconfig.h"

TEST(QuorvelScale, LogicalDpiPicksTheFactor)
{
    // The cases show the DPI rounded to a whole number first: 95.5 and 96.49 give 96, but 96.5
    // gives 97. Only 96, 120 and 144 have their own factors (1.0, 1.25 and 1.5). Every other
    // value, including 192, 0, negatives, NaN, infinity and 1e300, gives 1.75.
    const struct {
        double dpi;
        double scale;
    } cases[] = {
        { 96, 1.0 },
        { 96.00000000001, 1.0 },
        { 95.99999999999, 1.0 },
        { 120, 1.25 },
        { 144, 1.5 },
        { 72, 1.75 },
        { 110, 1.75 },
        { 192, 1.75 },
        // Screens report their DPI from a size in millimetres: the whole
        // number counts.
        { 96.001, 1.0 },
        { 96.49, 1.0 },
        { 96.5, 1.75 },
        { 95.5, 1.0 },
        { 119.954, 1.25 },
        { 143.741, 1.5 },
        { 191.9, 1.75 },
        { 0, 1.75 },
        { -96, 1.75 },
        { std::numeric_limits<double>::quiet_NaN(), 1.75 },
        { std::numeric_limits<double>::infinity(), 1.75 },
        { 1e300, 1.75 },
    };
    // Exact double comparison works because every expected factor is an exact binary fraction.
    for (const auto& c : cases)
        EXPECT_EQ(Quorvel::ScaleForDpi(c.dpi), c.scale) << c.dpi;
}

TEST(QuorvelScale, InitUiUsesThePrimaryScreen)
{
    QuorvelTestPeer window;
    window.InitUi();
    // Reads the same DPI that InitUi uses, so the expectation follows whatever screen the tests
    // run on.
    const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInch();
    EXPECT_EQ(window.scale(), Quorvel::ScaleForDpi(dpi));
    // InitUi leaves the width factor at 1.0.
    EXPECT_EQ(window.widthFactor(), 1.0);
}

TEST(QuorvelScale, EveryScaledSizeAtEachFactor)
{
    // Each size is the 1.0 value times the scale, truncated. For example, 70 × 1.25 = 87.5 gives
    // 87. full at 1.25 is 1927, not 1550 × 1.25, because each column is truncated before the
    // widths are summed.
    const struct {
        double scale;
        int item, section, col0, col1, col2, col5, splitter, full;
    } cases[] = {
        // full: the widths of all columns added up.
        { 1.0, 28, 70, 30, 40, 100, 50, 340, 1550 },
        { 1.25, 35, 87, 37, 50, 125, 62, 425, 1927 },
        { 1.5, 42, 105, 45, 60, 150, 75, 510, 2325 },
        { 1.75, 49, 122, 52, 70, 175, 87, 595, 2702 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        QuorvelTestPeer window;
        window.initUiAtScale(c.scale);
        auto& ui = window.ui();
        for (QTreeView* view : { ui.FO_View, ui.FI_View, ui.C_View, ui.S_View, ui.D_View, ui.any_View }) {
            SCOPED_TRACE(view->objectName().toStdString());
            // The row height is set through a per-view style sheet, with the scaled height in
            // pixels.
            EXPECT_EQ(view->styleSheet(), QStringLiteral("QTreeView::item{height:%1px; } ").arg(c.item));
            EXPECT_EQ(view->header()->defaultSectionSize(), c.section);
            EXPECT_FALSE(view->header()->sectionsMovable());
            EXPECT_EQ(view->columnWidth(0), c.col0);
            EXPECT_EQ(view->columnWidth(1), c.col1);
            EXPECT_EQ(view->columnWidth(2), c.col2);
            // Column 3 is expected at the header's default section size.
            EXPECT_EQ(view->columnWidth(3), c.section);
            EXPECT_EQ(view->columnWidth(5), c.col5);
        }
        EXPECT_EQ(ui.splitter->minimumSize(), QSize(c.splitter, 0));

        // The columns' width decides the ">>" button: shown while the list is narrower.
        ui.quote_tabwidget->setCurrentIndex(1);
        // At exactly the summed column width ">>" is hidden; one pixel narrower it appears.
        ui.FO_View->resize(c.full, 400);
        window.replaceArrows();
        EXPECT_TRUE(window.expandButton()->isHidden());
        ui.FO_View->resize(c.full - 1, 400);
        window.replaceArrows();
        EXPECT_FALSE(window.expandButton()->isHidden());
    }
}

TEST(QuorvelInitUi, SetsUpTabsChartHostAndWindow)
{
    QuorvelTestPeer window;
    window.initUiAtScale(1.0);
    auto& ui = window.ui();
    EXPECT_EQ(window.contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_EQ(ui.quote_tabwidget->tabBar()->shape(), QTabBar::TriangularWest);
    // At scale 1.0 each west-side tab is 28 wide and 88 tall.
    EXPECT_EQ(ui.quote_tabwidget->tabBar()->tabRect(1).size(), QSize(28, 88));
    // The chart page's style sheet decides the font shown; the window's own setting is there all the same.
    EXPECT_TRUE(ui.splitter_2->testAttribute(Qt::WA_SetFont));
    // InitUi switches to quote page 1, while a freshly built window is on page 0.
    EXPECT_EQ(ui.quote_tabwidget->currentIndex(), 1);
    EXPECT_TRUE(window.windowState() & Qt::WindowMaximized);
    // The page tabs of tabWidget are hidden, so its pages are switched only from code.
    EXPECT_TRUE(ui.tabWidget->tabBar()->isHidden());
    EXPECT_EQ(ui.tabWidget->currentIndex(), 0);

    // The chart host exists only after InitUi; a freshly built window has none.
    MyWidget* host = window.chartHost();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->objectName(), QStringLiteral("Kline_widget"));
    EXPECT_EQ(host->parentWidget(), ui.widget_2);
    EXPECT_EQ(host->minimumSize(), QSize(0, 0));
    EXPECT_TRUE(host->testAttribute(Qt::WA_PaintOnScreen));
    auto* grid = qobject_cast<QGridLayout*>(ui.widget_2->layout());
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->objectName(), QStringLiteral("Kline_gridLayout"));
    EXPECT_EQ(grid->spacing(), 0);
    EXPECT_EQ(grid->itemAtPosition(0, 0)->widget(), host);

    // Stretch: the chart takes almost all of the width.
    window.resize(1400, 900);
    window.show();
    ui.tabWidget->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_GT(ui.splitter_2->sizes().at(0), ui.splitter_2->sizes().at(1));
    window.hide();
}

TEST(QuorvelScreen, LegibleWithinTheScreenAtItsDpi)
{
    ScopedPictureFolder pictures;
    QuorvelTestPeer window;
    std::vector<Quorvel::CommodityField> board;
    // Twelve exchange entries plus three more commodities give the lists enough rows to overflow a
    // small window.
    for (const char* no :
        { "NYMEX", "ICE", "COMEX", "CME", "CBOT", "EUREX", "HKEX", "SGX", "LME", "TOCOM", "KRX", "ASX" })
        board.push_back(
            MakeCommodity(1, no, std::string(no) + "1", "美原油", { { "2701", 1 } }, "芝加哥商业交易所"));
    board.push_back(MakeCommodity(1, "NYMEX", "CL", "美原油", { { "2701", 1 } }));
    board.push_back(MakeCommodity(2, "CFFEX", "IF", "沪深300", { { "2701", 1 } }));
    board.push_back(MakeCommodity(3, "FX", "EUR.USD", "欧元/美元"));
    window.rebuildBoard(board);
    window.InitUi();
    auto& ui = window.ui();
    ui.tabWidget->setCurrentIndex(1);
    window.show();
    QCoreApplication::processEvents();

    // Inside a 1366 x 768 screen less a panel.
    const QSize screen(1366, 728);
    // The smallest size the window's layout will accept, which must itself fit the screen.
    const QSize least = window.minimumSizeHint();
    // The page tabs, never shown, take no room.
    EXPECT_LE(ui.tabWidget->minimumSizeHint().height(),
        ui.tabWidget->findChild<QStackedWidget*>()->minimumSizeHint().height() + 8);
    EXPECT_LE(least.width(), screen.width());
    EXPECT_LE(least.height(), screen.height());

    // At the least size and at the screen's, nothing is cut: the panels scroll,
    // the status bar folds, the account menu keeps its button.
    QStatusBar* bar = ui.statusBar;
    // The same checks run at the least size and at the full screen size.
    for (const QSize size : { least, screen }) {
        window.resize(size);
        // A visible label or button fails if it is narrower than its size hint, capped by its
        // maximum width so a widget limited below its hint still counts as whole, or if it reaches
        // past the status bar's right edge.
        const auto fits = [&] {
            for (QObject* child : bar->children()) {
                auto* w = qobject_cast<QWidget*>(child);
                // Texts show whole; the empty input box may narrow.
                if (w && w->isVisible() && (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w))
                    && (w->width() < std::min(w->sizeHint().width(), w->maximumWidth())
                        || w->geometry().right() > bar->width()))
                    return false;
            }
            return true;
        };
        // The layout settles through events after the resize, so the check is polled rather than
        // made once.
        EXPECT_TRUE(WaitFor(fits, 2000)) << size.width();
        // The account button on rToolsBar must stay visible at both sizes.
        EXPECT_TRUE(ui.rToolsBar->widgetForAction(ui.account_action)->isVisible()) << size.width();
        // The side splitter is never squeezed below its own minimum, and the panel column never
        // gets narrower than the splitter's minimum width.
        EXPECT_GE(ui.splitter->height(), ui.splitter->minimumSizeHint().height()) << size.width();
        EXPECT_GE(window.panelColumn()->width(), ui.splitter->minimumWidth()) << size.width();
    }
    // On the list page, rows below the fold show a scroll bar, which ">>" leaves free.
    ui.tabWidget->setCurrentIndex(0);
    window.resize(least);
    const QScrollBar* rows = ui.FO_View->verticalScrollBar();
    // The scroll bar must be visible exactly when its range is non-zero.
    EXPECT_TRUE(WaitFor([&] { return rows->isVisible() == (rows->maximum() > 0); }, 2000));
    // Both rectangles are compared in window coordinates, so ">>" and the scroll bar must not
    // overlap.
    EXPECT_FALSE(rows->isVisible() && window.expandButton()->isVisible()
        && window.expandButton()->geometry().intersects(QRect(rows->mapTo(&window, QPoint()), rows->size())));
    ui.tabWidget->setCurrentIndex(1);
    // What folded is one press away.
    window.resize(least);
    ASSERT_TRUE(WaitFor([&] { return window.statusFolder()->IsFolded(2); }, 2000));
    EXPECT_FALSE(ui.statusBar->findChild<QPushButton*>()->toolTip().isEmpty());
    QMenu* menu = window.statusFolder()->MoreButton()->menu();
    // The menu is filled through aboutToShow, which is emitted by hand here as showing the menu
    // would.
    emit menu->aboutToShow();
    ASSERT_FALSE(menu->actions().isEmpty());
    // The last menu entry is the EUR.USD commodity; choosing it makes it both the selected and the
    // current key.
    menu->actions().last()->trigger();
    EXPECT_EQ(window.selectedKey(), "C_EUR.USD");
    EXPECT_EQ(window.currentKey(), "C_EUR.USD");
    window.close();
}

// A column lower than its panels scrolls, and at its least width shows them
// whole beside its scroll bar, with no bar across.
TEST(QuorvelScreen, PanelColumnLeavesRoomForItsScrollBar)
{
    PanelColumn column;
    auto* panels = new QWidget;
    // A height of 2000 against a column of height 200 forces vertical scrolling.
    panels->setMinimumSize(300, 2000);
    column.setWidget(panels);
    column.resize(column.minimumSizeHint().width(), 200);
    column.show();
    ASSERT_TRUE(WaitFor([&] { return column.verticalScrollBar()->isVisible(); }, 2000));
    // The least width must include room for the scroll bar beside the 300-pixel panels.
    EXPECT_GE(column.viewport()->width(), 300);
    EXPECT_FALSE(column.horizontalScrollBar()->isVisible());
}

TEST(QuorvelInitUi, StartsTheLoginPromptWithTheConfiguredDelay)
{
    TradeConfig* config = TradeConfig::GetInstance();
    // TradeConfig is a shared instance, so the value is restored after the loop for other tests.
    const int saved = config->trigger_time;
    const struct {
        int seconds;
        int interval; // -1: not started
    } cases[] = { { 0, 0 }, { 3, 3000 }, { 120, 120000 }, { 5000000, std::numeric_limits<int>::max() },
        { -5, -1 } };
    for (const auto& c : cases) {
        config->trigger_time = c.seconds;
        QuorvelTestPeer window;
        // Constructing the window alone does not start the login prompt timer; only InitUi does.
        EXPECT_FALSE(window.loginPromptTimer().isActive());
        window.initUiAtScale(1.0);
        EXPECT_TRUE(window.loginPromptTimer().isSingleShot());
        EXPECT_EQ(window.loginPromptTimer().isActive(), c.interval >= 0) << c.seconds;
        if (c.interval >= 0) {
            EXPECT_EQ(window.loginPromptTimer().interval(), c.interval) << c.seconds;
        }
    }
    config->trigger_time = saved;
}

TEST(QuorvelConstruction, StartsWithTablesTimersAndArrowButtons)
{
    QuorvelTestPeer window;
    auto& ui = window.ui();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Brisvane  v1.0.0"));
    EXPECT_TRUE(window.currentKey().empty());
    EXPECT_TRUE(window.selectedKey().empty());
    // The refresh timer repeats every 500 and the status timer runs at 1000, both from
    // construction, before InitUi.
    EXPECT_TRUE(window.refreshTimer().isActive());
    EXPECT_EQ(window.refreshTimer().interval(), 500);
    EXPECT_FALSE(window.refreshTimer().isSingleShot());
    EXPECT_TRUE(window.statusTimer().isActive());
    EXPECT_EQ(window.statusTimer().interval(), 1000);
    EXPECT_TRUE(window.loginPromptTimer().isSingleShot());
    EXPECT_FALSE(window.loginPromptTimer().isActive());
    // No chart host until InitUi.
    EXPECT_EQ(window.chartHost(), nullptr);

    ASSERT_NE(window.expandButton(), nullptr);
    ASSERT_NE(window.collapseButton(), nullptr);
    EXPECT_EQ(window.expandButton()->text(), QStringLiteral(">>"));
    EXPECT_EQ(window.collapseButton()->text(), QStringLiteral("<<"));
    // Both arrow buttons are children of the window itself, not of a list page, so they can be
    // placed over any page.
    for (QPushButton* b : { window.expandButton(), window.collapseButton() }) {
        EXPECT_EQ(b->parent(), &window);
        EXPECT_EQ(b->styleSheet(), QStringLiteral("border:none;color: rgb(220, 220, 10)"));
    }
    EXPECT_TRUE(window.collapseButton()->isHidden());
    EXPECT_EQ(ui.tabWidget->currentIndex(), 0);
    EXPECT_EQ(ui.quote_tabwidget->currentIndex(), 0);
}

TEST(QuorvelResize, NullEventPlacesTheArrowButtons)
{
    const struct {
        double scale;
        int width;
        bool expandShown;
    } cases[] = { { 1.0, 1600, false }, { 1.0, 1550, false }, { 1.0, 1549, true }, { 1.25, 1900, true },
        { 1.5, 2400, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        QuorvelTestPeer window;
        window.initUiAtScale(c.scale);
        auto& ui = window.ui();
        ui.quote_tabwidget->setCurrentIndex(1);
        // The list is placed at (7, 11) with a 31-pixel header, so the expected button positions
        // follow from these numbers.
        ui.FO_View->setGeometry(7, 11, c.width, 300);
        ui.FO_View->header()->resize(c.width, 31);
        window.replaceArrows();
        // The buttons sit at the scaled 30 plus the list's top plus half the header height. For
        // example, at 1.0 this is 30 + 11 + 15 = 56, and at 1.25 it is 37.5 + 26, truncated to 63.
        const int y = static_cast<int>(c.scale * 30 + (11 + 31 / 2));
        // ">>" sits at the list's right edge (7 + width), and "<<" sits at the scaled 30 in from
        // the list's left; both are 40×30.
        EXPECT_EQ(window.expandButton()->geometry(), QRect(7 + c.width, y, 40, 30));
        EXPECT_EQ(window.collapseButton()->geometry(), QRect(static_cast<int>(c.scale * 30) + 7, y, 40, 30));
        EXPECT_EQ(!window.expandButton()->isHidden(), c.expandShown);
        // "<<" is never shown by the placement, nor ">>" over the chart page.
        EXPECT_TRUE(window.collapseButton()->isHidden());
        // On the chart page ">>" is hidden whatever the width.
        ui.tabWidget->setCurrentIndex(1);
        window.replaceArrows();
        EXPECT_TRUE(window.expandButton()->isHidden());
        ui.tabWidget->setCurrentIndex(0);
        // Switches back to the list page and runs the move handler before the window is destroyed.
        window.moved();
    }
}

TEST(QuorvelResize, WidthComesFromTheListOnScreen)
{
    QuorvelTestPeer window;
    window.initUiAtScale(1.0);
    auto& ui = window.ui();
    // Page 4 shows S_View, so its width of 1000 decides the placement, not FO_View's 2000.
    ui.quote_tabwidget->setCurrentIndex(4);
    ui.FO_View->resize(2000, 300);
    ui.S_View->resize(1000, 300);
    window.replaceArrows();
    EXPECT_FALSE(window.expandButton()->isHidden());
    EXPECT_EQ(window.expandButton()->x(), ui.FO_View->x() + 1000);
    // The stock list has two columns more; the closing empty one takes what is left.
    int full = 0;
    // Sums every column except the last one.
    for (int column = 0; column < ui.S_View->header()->count() - 1; ++column)
        full += ui.S_View->columnWidth(column);
    // Requires at least 1550 plus two 70-wide columns, that is 1690.
    EXPECT_GT(full, 1550 + 2 * 70 - 1);
    ui.S_View->resize(full - 1, 300);
    window.replaceArrows();
    EXPECT_FALSE(window.expandButton()->isHidden());
    // At exactly the summed width ">>" hides, and its x still follows S_View although FO_View is
    // narrower.
    ui.S_View->resize(full, 300);
    ui.FO_View->resize(1000, 300);
    window.replaceArrows();
    EXPECT_TRUE(window.expandButton()->isHidden());
    EXPECT_EQ(window.expandButton()->x(), ui.FO_View->x() + full);
}

TEST(QuorvelResize, ArrowsFollowTheListOnceShown)
{
    QuorvelTestPeer window;
    window.initUiAtScale(1.0);
    // Leaves the maximised state that InitUi sets, so the window takes the 1000×700 size.
    window.setWindowState(Qt::WindowNoState);
    window.resize(1000, 700);
    window.show();
    QCoreApplication::processEvents();
    const QTreeView* fo = window.ui().FO_View;
    EXPECT_GT(fo->width(), 640);
    // Once the window is shown, ">>" sits at the right edge of the list as laid out, without an
    // explicit replaceArrows call.
    EXPECT_EQ(window.expandButton()->x(), fo->x() + fo->width());
    EXPECT_TRUE(window.expandButton()->isVisible());
    window.hide();
}

namespace
{

bool MakeFile(const QString& path)
{
    QFile f(path);
    // True only if the file opened and its one byte was written; the file closes when f goes out
    // of scope.
    return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
}

} // namespace

TEST(QuorvelRemoveDir, EmptyMissingAndNested)
{
    // An empty path fails.
    EXPECT_FALSE(Quorvel::RemoveDir(QString()));

    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(MakeFile(tmp.filePath(QStringLiteral("keep"))));
    // A path that does not exist counts as success.
    EXPECT_TRUE(Quorvel::RemoveDir(tmp.filePath(QStringLiteral("missing"))));

    const QString root = tmp.filePath(QStringLiteral("BootPage"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a/b/c")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/empty")));
    // Includes hidden files, a hidden file in a subfolder, and an empty subfolder, all of which
    // must go.
    for (const char* file : { "/1.png", "/a/2.png", "/a/b/3.png", "/a/b/c/4.png", "/.hidden.png", "/a/.h" })
        ASSERT_TRUE(MakeFile(root + QString::fromLatin1(file)));
    // The trailing slash on the path must still remove the folder itself.
    EXPECT_TRUE(Quorvel::RemoveDir(root + QStringLiteral("/")));
    EXPECT_FALSE(QFileInfo::exists(root));
    // The parent still holds a file, so it stays.
    EXPECT_TRUE(QFileInfo::exists(tmp.filePath(QStringLiteral("keep"))));
}

TEST(QuorvelRemoveDir, LinksAreRemovedNotFollowed)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString outside = tmp.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(MakeFile(outside + QStringLiteral("/precious.txt")));
    const QString root = tmp.filePath(QStringLiteral("banner"));
    ASSERT_TRUE(QDir().mkpath(root));
    ASSERT_TRUE(MakeFile(root + QStringLiteral("/b.png")));
    // A directory link, a file link and a dangling link inside the folder must each be removed
    // without touching what they point at.
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/dirlink")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/precious.txt"), root + QStringLiteral("/filelink")));
    ASSERT_TRUE(QFile::link(tmp.filePath(QStringLiteral("nowhere")), root + QStringLiteral("/dangling")));

    EXPECT_TRUE(Quorvel::RemoveDir(root));
    EXPECT_FALSE(QFileInfo::exists(root));
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/precious.txt")));

    // A link standing in for the folder itself goes, its target stays.
    const QString linkedRoot = tmp.filePath(QStringLiteral("linked"));
    ASSERT_TRUE(QFile::link(outside, linkedRoot));
    // A link given as the folder to remove, with a trailing slash, is removed itself; its target
    // stays.
    EXPECT_TRUE(Quorvel::RemoveDir(linkedRoot + QStringLiteral("/")));
    // isSymLink checks the link itself, where exists() would follow it to the target.
    EXPECT_FALSE(QFileInfo(linkedRoot).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/precious.txt")));
}

namespace
{

// Records what still stands when the window stops the quote client.
class ClosingWindow : public QuorvelTestPeer
{
public:
    // Filled in when StopQuoteClient runs, so the test can check afterwards what was alive at that
    // moment.
    bool modelsAliveAtStop = false;
    bool refreshRunningAtStop = false;
    int stops = 0;

protected:
    // Records the state first, then calls the base version, so the real stop still happens.
    void StopQuoteClient() override
    {
        modelsAliveAtStop = allModelsAlive();
        refreshRunningAtStop = refreshTimer().isActive();
        ++stops;
        Quorvel::StopQuoteClient();
    }
};

} // namespace

TEST(QuorvelClose, StopsTheQuoteClientFirstAndReleasesEverything)
{
    ScopedPictureFolder folder;
    // Relative paths, so these folders are created in the current working directory that closing
    // must clean up.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("BootPage/sub")));
    ASSERT_TRUE(MakeFile(QStringLiteral("BootPage/sub/1.png")));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("banner")));
    ASSERT_TRUE(MakeFile(QStringLiteral("banner/2.png")));

    ClosingWindow window;
    window.initUiAtScale(1.0);
    // One commodity, a rebuild and a pushed quote processed by tick, so the models hold data when
    // the window closes.
    window.setCommodities({ MakeCommodity(1, "NYMEX", "CL", "原油", { { "1907", 1 } }) });
    window.rebuild(1);
    PushQuote(MakeQuote("FO_CL_1907", 60, 59));
    window.tick();

    // Any model that goes away must find the refresh stopped and the quote client stopped.
    int released = 0;
    bool refreshStoppedFirst = true;
    for (int type : { 0, 1, 2, 3, 4, 8 }) {
        // At each model's destruction, the refresh timer must already be stopped and
        // StopQuoteClient must have run exactly once.
        QObject::connect(window.model(type), &QObject::destroyed, [&] {
            ++released;
            refreshStoppedFirst
                = refreshStoppedFirst && !window.refreshTimer().isActive() && window.stops == 1;
        });
    }

    // sendEvent delivers the close synchronously, so everything below sees its result.
    QCloseEvent close;
    QApplication::sendEvent(&window, &close);
    EXPECT_TRUE(close.isAccepted());
    EXPECT_EQ(window.stops, 1);
    // Models alive and refresh still running at the stop show that the quote client is stopped
    // first, before the refresh stops and the models are released.
    EXPECT_TRUE(window.modelsAliveAtStop);
    EXPECT_TRUE(window.refreshRunningAtStop);
    EXPECT_EQ(released, 6);
    EXPECT_TRUE(refreshStoppedFirst);
    EXPECT_FALSE(window.anyModelAlive());
    EXPECT_FALSE(window.refreshTimer().isActive());
    EXPECT_FALSE(window.statusTimer().isActive());
    EXPECT_FALSE(window.loginPromptTimer().isActive());
    // Closing releases the arrow buttons and the chart host, which then read as null.
    EXPECT_EQ(window.expandButton(), nullptr);
    EXPECT_EQ(window.collapseButton(), nullptr);
    EXPECT_EQ(window.chartHost(), nullptr);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("BootPage")));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("banner")));

    // Whatever still arrives afterwards reaches no released model.
    PushQuote(MakeQuote("FO_CL_1907", 61, 59));
    QCoreApplication::processEvents();
    window.tick();
    auto& ui = window.ui();
    for (QTreeView* view : { ui.FO_View, ui.FI_View, ui.C_View, ui.S_View, ui.D_View })
        emit view->header()->sectionClicked(4);
    window.rebuild(1);
    window.replaceArrows();
    window.moved();

    // A second close finds nothing left to release.
    QCloseEvent again;
    // A second close calls StopQuoteClient again, even though nothing is left to release.
    QApplication::sendEvent(&window, &again);
    EXPECT_EQ(window.stops, 2);
}

TEST(QuorvelClose, WithoutInitUiOrChartView)
{
    ScopedPictureFolder folder;
    // Without InitUi there is no chart host, and closing must still be accepted and leave no
    // model.
    QuorvelTestPeer window;
    QCloseEvent close;
    QApplication::sendEvent(&window, &close);
    EXPECT_TRUE(close.isAccepted());
    EXPECT_FALSE(window.anyModelAlive());
}
