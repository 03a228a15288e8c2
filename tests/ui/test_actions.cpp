/*
 * Drives a RecordingWindow through its toolbar actions, exchange bar, column folding and quote
 * client signals, and checks what each one leads to. Every test gets a fresh fixture, and the
 * fixture closes the window when the test ends. Tests that need exchanges first load a board with
 * setCommodities or rebuildBoard, then change the category tab, because the bar and the lists
 * follow that tab. Results are read from the recorded requests, from the boxes and menus a
 * ModalWatcher lists, from the keys in column 3 of a list model, and from LookOf, which judges a
 * button by its rendered pixels.
 */
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <QFrame>
#include <QHeaderView>
#include <QImage>
#include <QListView>
#include <QMenu>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStandardItem>
#include <QTreeView>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "selectionpeer.h"

using kw::pb::ostrel2::DepthQuoteField;
using kw::pb::ostrel2::RspReqQryHistoryField;
using kw::pb::ostrel2::TickerField;
using Kind = RecordingWindow::ContractRequest;
using Request = RecordingWindow::Request;

namespace
{

// What the user sees of a bar button: the colour behind its caption, whether
// the caption is darker than that, and whether its sides keep an edge.
using Look = std::tuple<QRgb, bool, bool>;
// These are the looks the tests expect. A chosen button has a background of grey 219 and an
// unchosen one a background of 77, each with or without the side edge. Only chosen buttons are
// expected to have a caption darker than their background.
const Look kChosen { qRgb(219, 219, 219), true, false };
const Look kOther { qRgb(77, 77, 77), false, false };
const Look kChosenEdge { qRgb(219, 219, 219), true, true };
const Look kOtherEdge { qRgb(77, 77, 77), false, true };

Look LookOf(QPushButton* button)
{
    // grab() renders the button as it would paint now. The top-middle pixel is taken as the
    // background, so that one point must show neither caption nor frame.
    const QImage image = button->grab().toImage();
    const int back = qGray(image.pixel(image.width() / 2, 0));
    // The extremes start at the opposite ends, so the first pixel sets both. The scan over every
    // pixel then finds the darkest and the lightest grey.
    int darkest = 255, lightest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            darkest = std::min(darkest, qGray(image.pixel(x, y)));
            lightest = std::max(lightest, qGray(image.pixel(x, y)));
        }
    QStyleOptionButton option;
    option.initFrom(button);
    const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    // The caption counts as darker when the darkest pixel lies further below the background than
    // the lightest lies above it. With a background of 219, a darkest of 0 and a lightest of 230,
    // 219 > 11 gives true. With a background of 77, a darkest of 60 and a lightest of 255, 17 >
    // 178 gives false. The edge flag is set when the style starts the contents rect after the
    // button's left side.
    return { image.pixel(image.width() / 2, 0), back - darkest > lightest - back, contents.left() > 0 };
}

// Five exchanges of type 1, three of type 2, one of type 0.
std::vector<Quorvel::CommodityField> Board()
{
    // The first and sixth commodities share an exchange, so type 1 holds six commodities over five
    // exchanges. The tests expect the one-row-per-commodity lists to keep only the contract marked
    // 1, such as IF2701. An exchange's own list shows both IF contracts.
    return {
        MakeCommodity(1, "NYMEX", "CL", "美原油", { { "1906", 0 }, { "1907", 1 } }, "纽约商业"),
        MakeCommodity(1, "COMEX", "GC", "美黄金", { { "2612", 1 } }, "纽约金属"),
        MakeCommodity(1, "CBOT", "ZS", "美大豆", { { "2701", 1 } }, "芝加哥"),
        MakeCommodity(1, "LME", "CA", "伦铜", { { "2703", 1 } }, "伦敦金属"),
        MakeCommodity(1, "SGX", "CN", "A50", { { "2612", 1 } }, "新加坡"),
        MakeCommodity(1, "NYMEX", "NG", "天然气", { { "2701", 1 } }, "纽约商业"),
        MakeCommodity(2, "CFFEX", "IF", "沪深300", { { "2701", 1 }, { "2703", 0 } }, "中金所"),
        MakeCommodity(2, "SHFE", "CU", "沪铜", { { "2702", 1 } }, "上期所"),
        MakeCommodity(2, "DCE", "M", "豆粕", { { "2705", 1 } }, "大商所"),
        MakeCommodity(0, "OWN", "X", "自选", {}, "自选所"),
    };
}

// `count` futures, each on an exchange of its own.
std::vector<Quorvel::CommodityField> Exchanges(int count, const std::string& name)
{
    std::vector<Quorvel::CommodityField> list;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // Exchange and commodity codes are X<i> and C<i>, and each commodity has one contract
        // marked 1. All exchanges share the given name, so every button on the bar gets the same
        // name.
        list.push_back(MakeCommodity(1, "X" + n, "C" + n, "品种", { { "2701", 1 } }, name));
    }
    return list;
}

std::vector<std::string> Keys(QStandardItemModel* model)
{
    std::vector<std::string> keys;
    // Column 3 of each row holds the key the tests compare, such as IF2701 for commodity IF and
    // contract 2701.
    for (int row = 0; row < model->rowCount(); ++row)
        keys.push_back(model->index(row, 3).data().toString().toStdString());
    return keys;
}

class ActionsTest : public testing::Test
{
protected:
    // This runs after every test body, so each test ends with the window closed, even when an
    // ASSERT returned early.
    ~ActionsTest() override { window.close(); }

    // This member is declared before the window, so it is built first and destroyed only after the
    // window is gone.
    ScopedPictureFolder pictures;
    RecordingWindow window;
};

} // namespace

TEST_F(ActionsTest, PeriodActionsSelectThePickedContract)
{
    auto& ui = window.ui();
    window.setCommodities(Board());
    // Before any row was picked the key is empty: nothing happens.
    ui.kline_action->trigger();
    EXPECT_TRUE(window.requests.empty());

    // Once a key is selected, every period action asks for K-lines of that contract, passing the
    // key as given.
    window.setSelectedKey("FO_CL_1907");
    struct Case {
        QAction* action;
        int period;
    } cases[] = {
        { ui.min_action, 0 },
        { ui.kline_action, 1 },
        { ui.one_min_action, 1 },
        { ui.five_min_action, 2 },
        { ui.fif_min_action, 3 },
        { ui.one_hour_action, 5 },
        { ui.one_day_action, 9 },
    };
    for (const auto& c : cases) {
        const size_t before = window.requests.size();
        c.action->trigger();
        // The ASSERT ends the test at the first action that records nothing, so back() below never
        // reads a request left by an earlier press.
        ASSERT_GT(window.requests.size(), before) << c.action->objectName().toStdString();
        // The K-line request is expected to be the last of each press's requests. kline_action and
        // one_min_action are both expected to send period 1.
        EXPECT_EQ(window.requests.back(), (Request { Kind::QueryKLine, "FO_CL_1907", c.period }))
            << c.action->objectName().toStdString();
    }
    // Each press renews the contract's depth and trades beside its K-lines.
    EXPECT_EQ(window.requests.size(), 3 * std::size(cases));
}

TEST_F(ActionsTest, UnfinishedFeaturesSayDevelopmentIsUnderWay)
{
    auto& ui = window.ui();
    struct Case {
        QAction* action;
        size_t boxes;
    } cases[] = {
        { ui.ask_action, 1 },
        { ui.order_action, 1 },
        { ui.order_action2, 1 },
        { ui.save_action, 1 },
        { ui.update_action, 1 },
        { ui.thr_min_action, 1 },
        { ui.one_week_action, 1 },
        { ui.one_month_action, 1 },
        { ui.self_action, 1 },
        { ui.pull_action, 1 },
        { ui.push_action, 1 },
        { ui.left_action, 1 },
        { ui.right_action, 1 },
        { ui.top_action, 1 },
        { ui.down_action, 1 },
        { ui.other_action, 1 },
        { ui.help_action, 1 },
        { ui.sys_action, 1 },
        { ui.per_action, 1 },
        { ui.bankuai_action, 1 },
        { ui.zixun_action, 2 },
    };
    // A fresh watcher for each action keeps each action's count separate. zixun_action is the one
    // case expected to raise the box twice.
    for (const auto& c : cases) {
        ModalWatcher watcher;
        c.action->trigger();
        ASSERT_EQ(watcher.boxes.size(), c.boxes) << c.action->objectName().toStdString();
        for (const auto& box : watcher.boxes) {
            EXPECT_EQ(box.title, QStringLiteral("info"));
            EXPECT_EQ(box.text, QStringLiteral("功能正在开发中"));
            EXPECT_EQ(box.icon, QMessageBox::Information);
            EXPECT_EQ(box.buttons, 1);
        }
    }
    // None of these actions may send a request.
    EXPECT_TRUE(window.requests.empty());
}

TEST_F(ActionsTest, AccountMenuOffersLoginThenLogout)
{
    auto& ui = window.ui();
    // The watcher is created before the trigger so the menu that the trigger raises is counted.
    // The expected list fixes both the actions and their order.
    ModalWatcher watcher;
    ui.account_action->trigger();
    ASSERT_EQ(watcher.menus.size(), 1u);
    EXPECT_EQ(watcher.menus[0], (std::vector<QAction*> { ui.login_action, ui.logout_action }));
    // The menu is gone once it closed.
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(ActionsTest, LogoutClearsSilentlyThenWarns)
{
    auto& ui = window.ui();
    // The first logout from a logged-in state clears the flag without any box. processEvents lets
    // a queued box appear before the count is checked.
    window.setLoggedIn(true);
    {
        ModalWatcher watcher;
        ui.logout_action->trigger();
        EXPECT_FALSE(window.loggedIn());
        QApplication::processEvents();
        EXPECT_TRUE(watcher.boxes.empty());
    }
    // A second logout finds the flag already cleared. It must raise exactly one warning box and
    // leave the state logged out.
    ModalWatcher watcher;
    ui.logout_action->trigger();
    ASSERT_EQ(watcher.boxes.size(), 1u);
    EXPECT_EQ(watcher.boxes[0].title, QStringLiteral("warn"));
    EXPECT_EQ(watcher.boxes[0].text, QStringLiteral("你尚未登录!"));
    EXPECT_EQ(watcher.boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(watcher.boxes[0].buttons, 1);
    EXPECT_FALSE(window.loggedIn());
}

TEST_F(ActionsTest, ExchangeBarFollowsTheCategory)
{
    auto& ui = window.ui();
    window.rebuildBoard(Board());
    // There is one separator more than there are buttons. As the picks below check, separators i
    // and i + 1 are the ones that turn tall around button i.
    ASSERT_EQ(window.exchangeSlots(), 5);
    ASSERT_EQ(window.buttons().size(), 5u);
    ASSERT_EQ(window.separators().size(), 6u) << "one more separator than buttons";
    // Each caption is the exchange name followed by its code, with a space on each side. The
    // buttons follow the order in which the exchanges first appear on the board.
    const QString fiveNames[] = { QStringLiteral(" 纽约商业NYMEX "), QStringLiteral(" 纽约金属COMEX "),
        QStringLiteral(" 芝加哥CBOT "), QStringLiteral(" 伦敦金属LME "), QStringLiteral(" 新加坡SGX ") };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(window.buttons()[i]->text(), fiveNames[i]);
        EXPECT_FALSE(window.buttons()[i]->isHidden());
        EXPECT_EQ(LookOf(window.buttons()[i]), kOther);
        EXPECT_EQ(window.buttons()[i]->minimumSize(), QSize(50, 25));
        // While the main-contract list is chosen, only separator 0 is 24 tall, and every other
        // separator is 12.
        EXPECT_EQ(window.separators()[i]->maximumSize(), i == 0 ? QSize(1, 24) : QSize(1, 12));
        EXPECT_EQ(window.separators()[i]->frameShape(), QFrame::VLine);
        EXPECT_EQ(window.separators()[i]->styleSheet(), QStringLiteral("color: rgb(211, 211, 211)"));
    }
    EXPECT_EQ(window.separators()[5]->maximumSize(), QSize(1, 12));

    // A sorted, folded list of type 2 gets its plain headers and columns back.
    window.model(2)->horizontalHeaderItem(4)->setText(QStringLiteral("最新价↓"));
    window.model(2)->horizontalHeaderItem(12)->setText(QStringLiteral("涨跌幅↑"));
    ui.FI_View->setColumnHidden(5, true);
    ui.FI_View->setColumnHidden(22, true);
    window.collapseButton()->show();

    ui.quote_tabwidget->setCurrentIndex(2); // "期货", three exchanges
    const QString threeNames[]
        = { QStringLiteral(" 中金所CFFEX "), QStringLiteral(" 上期所SHFE "), QStringLiteral(" 大商所DCE ") };
    // With three exchanges, slots 3 and 4 are hidden with empty captions, and so are separators 3
    // and 4. Separator 5 is not checked here.
    for (size_t i = 0; i < 5; ++i) {
        const bool used = i < 3;
        EXPECT_EQ(window.buttons()[i]->isHidden(), !used) << i;
        EXPECT_EQ(window.separators()[i]->isHidden(), !used) << i;
        EXPECT_EQ(window.buttons()[i]->text(), used ? threeNames[i] : QString()) << i;
        EXPECT_EQ(window.separators()[i]->maximumSize(), i == 0 ? QSize(1, 24) : QSize(1, 12));
    }
    EXPECT_EQ(LookOf(ui.pushButton), kChosen);
    EXPECT_EQ(window.model(2)->horizontalHeaderItem(4)->text(), QStringLiteral("最新价"));
    EXPECT_EQ(window.model(2)->horizontalHeaderItem(12)->text(), QStringLiteral("涨跌幅"));
    for (int column = 3; column <= 22; ++column)
        EXPECT_FALSE(ui.FI_View->isColumnHidden(column)) << column;
    EXPECT_TRUE(window.collapseButton()->isHidden());
    // The list shows one row per commodity, each using the contract marked 1.
    EXPECT_EQ(Keys(window.model(2)), (std::vector<std::string> { "IF2701", "CU2702", "M2705" }));

    // Exchange button 0: its separators 0 and 1 tall, the list of that exchange.
    struct Pick {
        int button;
        std::vector<std::string> keys;
    } picks[] = {
        { 0, { "IF2701", "IF2703" } },
        { 1, { "CU2702" } },
        { 2, { "M2705" } },
    };
    // tabWidget is set to page 1 before each press, so the switch back to page 0 can be seen every
    // time.
    for (const auto& pick : picks) {
        ui.tabWidget->setCurrentIndex(1);
        window.exchangeClicked(pick.button);
        EXPECT_EQ(ui.tabWidget->currentIndex(), 0);
        EXPECT_EQ(LookOf(ui.pushButton), kOther);
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(LookOf(window.buttons()[i]), static_cast<int>(i) == pick.button ? kChosen : kOther);
        for (size_t i = 0; i < 6; ++i) {
            // For button 1, separators 1 and 2 are expected 24 tall and separators 0, 3, 4 and 5
            // stay 12.
            const bool tall = static_cast<int>(i) == pick.button || static_cast<int>(i) == pick.button + 1;
            EXPECT_EQ(window.separators()[i]->maximumSize(), tall ? QSize(1, 24) : QSize(1, 12))
                << "button " << pick.button << " separator " << i;
        }
        // An exchange's list holds every contract of its commodities, so exchange 0 gives both IF
        // rows.
        EXPECT_EQ(Keys(window.model(2)), pick.keys);
    }

    // " 主力合约 ": one row per commodity again, only separator 0 tall.
    ui.tabWidget->setCurrentIndex(1);
    window.mainContractClicked();
    EXPECT_EQ(ui.tabWidget->currentIndex(), 0);
    // After the main-contract press, every button is expected to show its side edge, unlike the
    // looks checked right after the tab switch.
    EXPECT_EQ(LookOf(ui.pushButton), kChosenEdge);
    for (QPushButton* button : window.buttons())
        EXPECT_EQ(LookOf(button), kOtherEdge);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(window.separators()[i]->maximumSize(), i == 0 ? QSize(1, 24) : QSize(1, 12));
    EXPECT_EQ(Keys(window.model(2)), (std::vector<std::string> { "IF2701", "CU2702", "M2705" }));

    // Back to five exchanges: all slots in use again.
    ui.quote_tabwidget->setCurrentIndex(1);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_FALSE(window.buttons()[i]->isHidden());
        EXPECT_EQ(window.buttons()[i]->text(), fiveNames[i]);
    }

    // On the custom tab the buttons refill the custom list (category 0).
    ui.quote_tabwidget->setCurrentIndex(0);
    // Category 0 has a single exchange on this board.
    ASSERT_EQ(window.exchanges().size(), 1u);
    EXPECT_EQ(window.buttons()[0]->text(), QStringLiteral(" 自选所OWN "));
    window.exchangeClicked(0);
    EXPECT_EQ(Keys(window.model(0)), (std::vector<std::string> { "X" }));
    window.mainContractClicked();
    EXPECT_EQ(Keys(window.model(0)), (std::vector<std::string> { "X" }));
    // A hidden slot pressed by code does nothing to the list.
    window.exchangeClicked(4);
    EXPECT_EQ(Keys(window.model(0)), (std::vector<std::string> { "X" }));
}

TEST_F(ActionsTest, ExchangeButtonsAreWiredToTheirSlots)
{
    auto& ui = window.ui();
    window.rebuildBoard(Board());
    // Real clicks must reach the same code: an exchange button reaches exchangeClicked for its
    // slot, and pushButton reaches mainContractClicked.
    ui.quote_tabwidget->setCurrentIndex(1);
    window.buttons()[1]->click();
    EXPECT_EQ(Keys(window.model(1)), (std::vector<std::string> { "GC2612" }));
    EXPECT_EQ(LookOf(window.buttons()[1]), kChosen);
    ui.pushButton->click();
    // Six rows are expected: one for each type-1 commodity, two of which share an exchange.
    EXPECT_EQ(window.model(1)->rowCount(), 6);
}

TEST_F(ActionsTest, FoldingHidesFromColumnThreeUp)
{
    auto& ui = window.ui();
    ui.quote_tabwidget->setCurrentIndex(1);
    // At scale 1 the columns are 30, 40, 100, 70, 70, 50 and then 70 wide:
    // 1550 in all. ">>" folds the columns from 3 up to the first one out of
    // room, or fewer when that lets all the rest fit.
    struct Case {
        int width;
        int presses;
        int foldEnd; // columns 3 .. foldEnd - 1 hidden
        bool collapseShown;
    } cases[] = {
        { 1600, 1, 0, false },
        { 1550, 1, 0, false },
        { 1549, 1, 4, true },
        { 500, 1, 8, true },
        { 500, 2, 12, true },
        { 290, 1, 4, true },
        { 200, 1, 4, true },
        { 150, 1, 4, true },
        { 150, 2, 5, true },
    };
    window.initUiAtScale(1.0);
    ui.quote_tabwidget->setCurrentIndex(1);
    // At 1549 px the first column out of room is 22, but hiding column 3 alone leaves 1480 px,
    // which fits, so only column 3 folds. At 500 px the columns end at 30, 70, 170, 240, 310, 360,
    // 430, 500 and 570, so column 8 is the first out of room and columns 3 to 7 fold. A second
    // press then hides columns 8 to 11, because column 12 would end at 520.
    for (const auto& c : cases) {
        // Unfolding first makes each case start with every column shown. At 200 px and at 150 px,
        // column 3 or an earlier one is already out of room, yet each press still hides the next
        // column. At 150 px, one press hides column 3 and two presses hide columns 3 and 4.
        window.collapseClicked();
        ui.FO_View->resize(c.width, 300);
        for (int i = 0; i < c.presses; ++i)
            window.expandClicked();
        // Column 23 is checked too and must stay shown.
        for (int column = 0; column < 24; ++column) {
            const bool hidden = column >= 3 && column < c.foldEnd;
            EXPECT_EQ(ui.FO_View->isColumnHidden(column), hidden)
                << "width " << c.width << " presses " << c.presses << " column " << column;
        }
        EXPECT_EQ(!window.collapseButton()->isHidden(), c.collapseShown) << c.width;
    }

    // "<<" shows every column again and hides itself.
    window.setScale(1.0);
    ui.FO_View->resize(500, 300);
    window.expandClicked();
    window.collapseClicked();
    for (int column = 3; column <= 22; ++column)
        EXPECT_FALSE(ui.FO_View->isColumnHidden(column));
    EXPECT_TRUE(window.collapseButton()->isHidden());

    // On the custom tab "<<" hides itself and touches no column.
    ui.quote_tabwidget->setCurrentIndex(0);
    ui.any_View->setColumnHidden(4, true);
    window.collapseButton()->show();
    window.collapseClicked();
    EXPECT_TRUE(ui.any_View->isColumnHidden(4));
    EXPECT_TRUE(window.collapseButton()->isHidden());

    // "后退" goes to the list page from any tab and unfolds the list.
    for (int tab : { 0, 1, 5 }) {
        // Returning unhides column 7 of D_View for tabs 0 and 1, while tab 5 leaves it hidden. The
        // collapse button hides either way.
        ui.quote_tabwidget->setCurrentIndex(tab);
        ui.tabWidget->setCurrentIndex(1);
        ui.D_View->setColumnHidden(7, true);
        window.collapseButton()->show();
        window.returnAction();
        EXPECT_EQ(ui.tabWidget->currentIndex(), 0) << tab;
        EXPECT_TRUE(window.collapseButton()->isHidden()) << tab;
        EXPECT_EQ(ui.D_View->isColumnHidden(7), tab != 5) << tab;
    }
    ui.D_View->setColumnHidden(7, false);

    // The two buttons are wired to the folding.
    ui.quote_tabwidget->setCurrentIndex(1);
    ui.FO_View->resize(500, 300);
    // At 500 px one fold always includes column 3, so column 3's state shows whether each button
    // reached its slot.
    window.expandButton()->click();
    EXPECT_TRUE(ui.FO_View->isColumnHidden(3));
    window.collapseButton()->click();
    EXPECT_FALSE(ui.FO_View->isColumnHidden(3));
}

TEST_F(ActionsTest, QuoteClientSignalsAndRowSignalsReachTheWindow)
{
    auto& ui = window.ui();
    window.rebuildBoard(Board());
    NQuoteClient* client = NQuoteClient::Instance();

    // Row signals of the five category views, each with its own type.
    struct View {
        QTreeView* view;
        int type;
        std::string firstKey;
    } views[] = {
        { ui.FO_View, 1, "FO_CL_1907" },
        { ui.FI_View, 2, "FI_IF_2701" },
    };
    for (const auto& v : views) {
        emit v.view->clicked(window.model(v.type)->index(0, 0));
        EXPECT_EQ(window.selectedKey(), v.firstKey);
        // A click only selects, while a double click made while logged in also makes the row
        // current. The selection is cleared in between so the double click is seen to set it
        // again.
        window.setSelectedKey("");
        window.setLoggedIn(true);
        emit v.view->doubleClicked(window.model(v.type)->index(0, 0));
        EXPECT_EQ(window.currentKey(), v.firstKey);
        EXPECT_EQ(window.selectedKey(), v.firstKey);
    }
    // The custom view has no click connections.
    window.rebuild(0);
    // The custom view's double click must leave the current key at the one the FI_View row set.
    emit ui.any_View->doubleClicked(window.model(0)->index(0, 0));
    EXPECT_EQ(window.currentKey(), "FI_IF_2701");

    DepthQuoteField depth;
    depth.set_contract_code("FI_IF_2701");
    depth.set_level(3);
    depth.set_ask_price(4000.2);
    // The level 3 ask price is expected on ask_price3, written as its shortest text.
    emit client->depth_quote_sig(depth);
    EXPECT_EQ(ui.ask_price3->text(), QStringLiteral("4000.2"));

    TickerField tick;
    tick.set_contract_code("FI_IF_2701");
    tick.set_price(3999.8);
    emit client->ticker_quote_sig(tick);
    EXPECT_EQ(ui.ticker_price_7->text(), QStringLiteral("3999.8"));

    emit client->connect_sig();
    EXPECT_TRUE(window.isConnected());
    emit client->disconnect_sig();
    EXPECT_FALSE(window.isConnected());

    // initUi runs first. The K-line reply is then expected to create the chart view and switch
    // tabWidget to page 1.
    window.initUi();
    RspReqQryHistoryField kline;
    kline.set_contract_code("FI_IF_2701");
    emit client->Kline_sig(kline);
    EXPECT_NE(window.chartView(), nullptr);
    EXPECT_EQ(ui.tabWidget->currentIndex(), 1);
    window.close();
    // chartView() returns a reference, so the freed view is set to null inside the window before
    // the fixture closes it again.
    if (IChartell* view = window.chartView()) {
        view->Release();
        DeleteChartell(view);
        window.chartView() = nullptr;
    }
}

TEST_F(ActionsTest, ACategoryWithMoreExchangesThanButtonsUsesTheButtonsThereAre)
{
    auto& ui = window.ui();
    // Five exchanges in the built categories, six in the custom one, which
    // no start-up build lists.
    std::vector<Quorvel::CommodityField> board = Board();
    // Exchanges A to E follow OWN in category 0, so slots 0 to 5 hold OWN, A, B, C, D and E.
    for (const char* exchange : { "A", "B", "C", "D", "E" })
        board.push_back(MakeCommodity(0, exchange, std::string("X") + exchange, "自选"));
    window.rebuildBoard(board);
    ASSERT_EQ(window.buttons().size(), 5u);

    // Moving to tab 1 first means the move to tab 0 really changes the index. That change is what
    // is expected to fill the bar for category 0.
    ui.quote_tabwidget->setCurrentIndex(1);
    ui.quote_tabwidget->setCurrentIndex(0);
    EXPECT_EQ(window.exchanges().size(), 6u);
    // The slot count covers all six exchanges even though only five buttons exist.
    EXPECT_EQ(window.exchangeSlots(), 6);
    for (QPushButton* button : window.buttons())
        EXPECT_FALSE(button->isHidden());
    EXPECT_EQ(window.buttons()[4]->text(), QStringLiteral(" 交易所D "));
    window.exchangeClicked(5); // no button of its own, but its list exists
    EXPECT_EQ(Keys(window.model(0)), (std::vector<std::string> { "XE" }));
}

TEST_F(ActionsTest, LegibleExchangeBarAtEveryWidth)
{
    auto& ui = window.ui();
    // The window is laid out at the scale for the screen's logical DPI. The pixel bounds below are
    // scaled from 96 DPI by the same ratio.
    const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInch();
    window.initUiAtScale(Quorvel::ScaleForDpi(dpi));
    window.setWindowState(Qt::WindowNoState);
    window.show();
    ASSERT_TRUE(WaitFor([&] { return ui.widget->isVisible(); }));
    // The log's warnings echo on standard output.
    testing::internal::CaptureStdout();
    // The boards range from one exchange to twenty thousand, and include names of 10,000
    // characters and empty names.
    const struct {
        const char* what;
        std::vector<Quorvel::CommodityField> board;
    } cases[] = {
        { "five", Board() },
        { "forty", Exchanges(40, "洲际交易所") },
        { "twenty thousand", Exchanges(20000, "所") },
        { "10 KB names", Exchanges(3, std::string(10000, 'N')) },
        { "no names", Exchanges(30, "") },
        { "one", Exchanges(1, "纽约商业") },
    };
    for (const auto& c : cases) {
        window.rebuildBoard(c.board);
        const size_t count = window.exchanges().size();
        // However many exchanges a board has, at most 24 buttons may exist.
        EXPECT_LE(window.buttons().size(), 24u) << c.what;
        for (int width : { 0, 1024, 1280, 1366, 1920, 2600 }) {
            SCOPED_TRACE(
                std::string(c.what) + " at " + std::to_string(width) + " px, " + std::to_string(dpi));
            // Width 0, or any width below the window's minimum size hint, falls back to that hint.
            window.resize(std::max(width, window.minimumSizeHint().width()), 700);
            // The geometry is read only once the bar spans the window to within 40 px.
            ASSERT_TRUE(WaitFor([&] { return ui.widget->width() + 40 >= window.width(); }));
            QApplication::processEvents();
            // The bar never asks for more than its fixed part, so it never widens the window.
            EXPECT_LE(ui.widget->minimumWidth(), Quorvel::ScaledSize(dpi / 96.0, 300));
            // shown lists the visible buttons from left to right: the main-contract button first,
            // then the exchange slots, then the overflow button when it is visible.
            std::vector<QPushButton*> shown { ui.pushButton };
            for (QPushButton* button : window.buttons()) {
                if (button->isVisible())
                    shown.push_back(button);
            }
            if (window.exchangeOverflow()->isVisible())
                shown.push_back(window.exchangeOverflow());
            // For example, with pushButton, 7 exchange buttons and the overflow button, shown has
            // 9 entries, and onButtons is 9 - 1 - 1 = 7, which must equal FirstFolded.
            const size_t onButtons = shown.size() - 1 - (window.exchangeOverflow()->isVisible() ? 1 : 0);
            EXPECT_EQ(window.exchangeBarFitter()->FirstFolded(), onButtons);
            for (size_t i = 0; i < shown.size(); ++i) {
                QPushButton* button = shown[i];
                EXPECT_TRUE(ui.widget->rect().contains(button->geometry())) << i;
                if (i > 0) {
                    // Each button must start at or after the right edge of the button before it,
                    // so no two buttons overlap.
                    EXPECT_LE(shown[i - 1]->geometry().right(), button->geometry().left()) << i;
                }
                QStyleOptionButton option;
                option.initFrom(button);
                option.text = button->text();
                const QRect label
                    = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
                // The contents rect must hold the whole trimmed caption, so no caption is clipped
                // in painting. A caption shortened with U+2026 must offer a tooltip.
                EXPECT_GE(label.width(), button->fontMetrics().horizontalAdvance(button->text().trimmed()))
                    << i;
                if (button->text().contains(QChar(0x2026))) {
                    EXPECT_FALSE(button->toolTip().isEmpty()) << i;
                }
            }
            // Whatever has no button is one click away, in the order of the list.
            ASSERT_EQ(window.exchangeOverflow()->isVisible(), onButtons < count);
            if (onButtons == count)
                continue;
            QMenu* menu = window.exchangeBarFitter()->OverflowMenu();
            auto* list = menu->findChild<QListView*>();
            ASSERT_TRUE(list);
            ASSERT_EQ(static_cast<size_t>(list->model()->rowCount()), count - onButtons);
            EXPECT_LE(list->width(), Quorvel::ScaledSize(dpi / 96.0, 400));
            // Clicking the last row picks the last exchange, which has one commodity on every
            // board here, so list 1 ends up with one row.
            emit list->clicked(list->model()->index(list->model()->rowCount() - 1, 0));
            EXPECT_EQ(window.model(1)->rowCount(), 1);
            // The list holds the last exchange's commodity.
            const std::string picked = Quorvel::ContractKeyPart1(window.model(1)->Rows()[0].key);
            const auto commodity = std::find_if(c.board.begin(), c.board.end(),
                [&](const Quorvel::CommodityField& f) { return f.commodity_no() == picked; });
            ASSERT_NE(commodity, c.board.end());
            EXPECT_EQ(commodity->exchange_no(), window.exchanges().back().second);
            // The exchange picked from the list is named on the bar, whole within it.
            const auto& exchange = window.exchanges().back();
            // exchanges() pairs the name, read as local 8-bit text, with the code. The overflow
            // caption, with any ellipsis removed, must be a prefix of the two joined.
            const QString whole
                = QString::fromLocal8Bit(exchange.first.c_str()) + QString::fromStdString(exchange.second);
            const QString caption = window.exchangeOverflow()->text().trimmed();
            EXPECT_TRUE(whole.startsWith(QString(caption).remove(QChar(0x2026)))) << caption.toStdString();
            QApplication::processEvents();
            EXPECT_TRUE(ui.widget->rect().contains(window.exchangeOverflow()->geometry()));
            // Pressing the main-contract button gives the overflow button its default caption
            // back.
            window.mainContractClicked();
            EXPECT_EQ(window.exchangeOverflow()->text(), QStringLiteral(" 更多 "));
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // Across all cases and widths, the limit line naming the forty-exchange board must appear. No
    // further exchange bar line may follow it, not even from the twenty-thousand board.
    const size_t first = out.find("exchange bar: 40 exchanges, buttons for the first 24");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("exchange bar:", first + 1), std::string::npos) << "once, for all the lists";
}
