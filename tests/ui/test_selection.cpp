/*
 * Tests how the quote window selects a contract and how its detail, depth, trade-list and chart
 * panels follow that selection, each test driving a fresh RecordingWindow fixture. The fixture
 * installs the three-commodity board from Board(), and each test then feeds the window selections,
 * quotes, depth levels, trades, K-line replies, connection events and new lists. The tests check
 * label texts and style sheets, and they check the subscription and K-line requests the window
 * appends to its requests vector. The chart view is either the real one made by the first K-line
 * reply or a gmock MockChartell installed through ScopedChartView. Shared state is the quote
 * cache, which each fixture clears first and PushQuote fills, so a test sees only the quotes it
 * pushed itself.
 */
#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <QLabel>
#include <QScrollBar>

#include <gmock/gmock.h>
#include <random>

#include <gtest/gtest.h>

#include "helpers.h"
#include "panelcolumn.h"
#include "selectionpeer.h"

using kw::pb::ostrel2::CommodityField;
using kw::pb::ostrel2::DepthQuoteField;
using kw::pb::ostrel2::KlineDataField;
using kw::pb::ostrel2::QuoteDetailField;
using kw::pb::ostrel2::RspReqQryHistoryField;
using kw::pb::ostrel2::TickerField;
using testing::_;
using Kind = RecordingWindow::ContractRequest;
using Request = RecordingWindow::Request;

namespace
{

// Style sheets the window is expected to set. kUp is for a price at or above the previous
// settlement, kDown for a price below it, and kNeutral for volumes, non-finite prices and "---".
// kFont is appended only on last_price_2, and the depth labels carry these colours without the
// trailing semicolon.
const QString kUp = QStringLiteral("color: rgb( 255,60, 60);");
const QString kDown = QStringLiteral("color: rgb(0, 220, 0);");
const QString kNeutral = QStringLiteral("color: rgb(220, 220, 10);");
const QString kFont = QStringLiteral("font: 11pt \"宋体\";");
// Non-finite inputs. The tests expect the window to show "--" for them, in the neutral colour,
// rather than a number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// gmock double of the chart interface; once installed with ScopedChartView, it lets a test count
// and match every ShowKlines and UpdateQuote the window sends to its chart.
class MockChartell : public IChartell
{
public:
    MOCK_METHOD(const char*, GetVersion, (), (const, override));
    MOCK_METHOD(int, AttachWindow, (std::uintptr_t), (override));
    MOCK_METHOD(void, Release, (), (override));
    MOCK_METHOD(void, ShowKlines,
        (const CommodityField&, const std::string&, const QuoteDetailField&, int,
            const std::vector<KlineDataField>&),
        (override));
    MOCK_METHOD(void, UpdateQuote, (const QuoteDetailField&), (override));
};

// The CL commodity lists two contract numbers and the others one each, so keys such as
// "FO_CL_1907", "FO_GC_2612" and "FI_IF_2701" resolve against this board. The caption test treats
// 1907 rather than 1906 as the main CL contract.
std::vector<CommodityField> Board()
{
    return {
        MakeCommodity(1, "NYMEX", "CL", "美原油", { { "1906", 0 }, { "1907", 1 } }),
        MakeCommodity(1, "COMEX", "GC", "美黄金", { { "2612", 1 } }),
        MakeCommodity(2, "CFFEX", "IF", "沪深300", { { "2701", 1 } }),
    };
}

// The 14 labels of the quote-detail table, in table order.
std::vector<QLabel*> DetailLabels(Ui_KwTradeClientClass& ui)
{
    // Tests that expect every detail figure reset to "---" walk this list, so a detail label left
    // out here goes unchecked.
    return { ui.last_price_2, ui.last_vol, ui.vol, ui.position_vol, ui.open_price, ui.high_price,
        ui.low_price, ui.presttle, ui.ask_price_2, ui.bid_price_2, ui.ask_price, ui.ask_vol, ui.bid_price,
        ui.bid_vol };
}

// Depth levels 2 to 5, four labels per level in the order ask price, ask volume, bid price, bid
// volume: 16 in all. The level 1 figures are among the detail labels instead.
std::vector<QLabel*> DepthLabels(Ui_KwTradeClientClass& ui)
{
    return { ui.ask_price2, ui.ask_vol2, ui.bid_price2, ui.bid_vol2, ui.ask_price3, ui.ask_vol3,
        ui.bid_price3, ui.bid_vol3, ui.ask_price4, ui.ask_vol4, ui.bid_price4, ui.bid_vol4, ui.ask_price5,
        ui.ask_vol5, ui.bid_price5, ui.bid_vol5 };
}

// Eight trade rows of time, price and volume, 24 labels. Row 7 is the top row, where the first
// trade lands, and row 0 holds the newest trade once all eight rows are filled.
std::vector<QLabel*> TickerLabels(Ui_KwTradeClientClass& ui)
{
    return { ui.ticker_time_0, ui.ticker_price_0, ui.ticker_vol_0, ui.ticker_time_1, ui.ticker_price_1,
        ui.ticker_vol_1, ui.ticker_time_2, ui.ticker_price_2, ui.ticker_vol_2, ui.ticker_time_3,
        ui.ticker_price_3, ui.ticker_vol_3, ui.ticker_time_4, ui.ticker_price_4, ui.ticker_vol_4,
        ui.ticker_time_5, ui.ticker_price_5, ui.ticker_vol_5, ui.ticker_time_6, ui.ticker_price_6,
        ui.ticker_vol_6, ui.ticker_time_7, ui.ticker_price_7, ui.ticker_vol_7 };
}

// ms is the trade time in epoch milliseconds; the window shows the eight characters from position
// 11 of MsToString's text for it.
TickerField Tick(const std::string& key, std::uint64_t ms, double price, double volume)
{
    TickerField t;
    t.set_contract_code(key);
    t.set_time_flag(ms);
    t.set_price(price);
    t.set_volume(volume);
    return t;
}

// Only levels 2 to 5 of the selected contract change the depth panel; the tests push levels
// outside that range to check that they are ignored.
DepthQuoteField Depth(
    const std::string& key, unsigned level, double ask, double askVol, double bid, double bidVol)
{
    DepthQuoteField d;
    d.set_contract_code(key);
    d.set_level(level);
    d.set_ask_price(ask);
    d.set_ask_vol(askVol);
    d.set_bid_price(bid);
    d.set_bid_vol(bidVol);
    return d;
}

// Builds bars bars one minute (60000 ms) apart from a fixed epoch time, each with open price, high
// price+1, low price-1, close price+0.5 and volume equal to its index. With price NaN or infinity,
// every price field carries that value.
RspReqQryHistoryField Kline(const std::string& key, int period, int bars, double price = 10)
{
    RspReqQryHistoryField k;
    k.set_contract_code(key);
    k.set_period(static_cast<kw::pb::ostrel2::EnumKLineType>(period));
    for (int i = 0; i < bars; ++i) {
        auto* line = k.add_lines();
        line->set_time_flag(1700000000000ULL + static_cast<std::uint64_t>(i) * 60000);
        line->set_open(price);
        line->set_high(price + 1);
        line->set_low(price - 1);
        line->set_close(price + 0.5);
        line->set_volume(i);
    }
    return k;
}

// Each test gets a fresh window and picture folder. pictures is declared first, so it outlives
// window, because members are destroyed in reverse order.
class SelectionTest : public testing::Test
{
protected:
    SelectionTest()
    {
        // Drops quotes cached by earlier tests so that a select finds only what this test pushed
        // with PushQuote.
        NQuoteClientProbe::ForgetQuotes();
        // The board must be in place before any select, since captions, tables and K-line replies
        // are looked up in it.
        window.setCommodities(Board());
    }
    ~SelectionTest() override
    {
        window.close();
        // A chart view the test made is the window's to release on close.
        if (IChartell* view = window.chartView()) {
            view->Release();
            DeleteChartell(view);
            window.chartView() = nullptr;
        }
    }

    ScopedPictureFolder pictures;
    RecordingWindow window;
};

} // namespace

// Covers the three outcomes of select. An empty key changes nothing. The same key renews the depth
// and trade subscriptions and queries K-lines for the new period, without any unsubscription, and
// it keeps the panels. A new key unsubscribes the old one first, resets the panels and fills the
// detail panel from the cached quote if there is one.
TEST_F(SelectionTest, SelectContractFollowsItsThreeCases)
{
    auto& ui = window.ui();
    const QuoteDetailField gold = [] {
        QuoteDetailField q = MakeQuote("FO_GC_2612", 2045.5, 2040);
        q.set_volume(1234);
        return q;
    }();
    // MakeQuote's third argument is the previous settlement. The quote is cached before any
    // selection so that the step switching to FO_GC_2612 finds it.
    PushQuote(gold);

    // One row per call. The what field names the step in failure messages, and the steps run in
    // order, each starting from the state the previous one left.
    struct Step {
        const char* what;
        std::string key;
        int period;
        std::vector<Request> requests; // sent by this step
        std::string current; // m_currentKey afterwards
        QString contract; // current_contract afterwards
        QString lastPrice; // last_price_2 afterwards
    } steps[] = {
        { "empty key", "", 1, {}, "", QString(), QStringLiteral("kept") },
        { "first selection: no unsubscription", "FO_CL_1907", 1,
            { { Kind::SubscribeDepth, "FO_CL_1907", 0 }, { Kind::SubscribeTicker, "FO_CL_1907", 0 },
                { Kind::QueryKLine, "FO_CL_1907", 1 } },
            "FO_CL_1907", QStringLiteral("美原油 CL1907"), QStringLiteral("---") },
        { "same key, other period: depth and trades renewed, panels kept", "FO_CL_1907", 5,
            { { Kind::SubscribeDepth, "FO_CL_1907", 0 }, { Kind::SubscribeTicker, "FO_CL_1907", 0 },
                { Kind::QueryKLine, "FO_CL_1907", 5 } },
            "FO_CL_1907", QStringLiteral("美原油 CL1907"), QStringLiteral("kept") },
        { "new key with a cached quote", "FO_GC_2612", 2,
            { { Kind::UnSubscribeDepth, "FO_CL_1907", 0 }, { Kind::UnSubscribeTicker, "FO_CL_1907", 0 },
                { Kind::SubscribeDepth, "FO_GC_2612", 0 }, { Kind::SubscribeTicker, "FO_GC_2612", 0 },
                { Kind::QueryKLine, "FO_GC_2612", 2 } },
            "FO_GC_2612", QStringLiteral("美黄金 GC2612"), QStringLiteral("2045.5") },
        { "key without commodity keeps the caption", "FO_XX_1", 9,
            { { Kind::UnSubscribeDepth, "FO_GC_2612", 0 }, { Kind::UnSubscribeTicker, "FO_GC_2612", 0 },
                { Kind::SubscribeDepth, "FO_XX_1", 0 }, { Kind::SubscribeTicker, "FO_XX_1", 0 },
                { Kind::QueryKLine, "FO_XX_1", 9 } },
            "FO_XX_1", QStringLiteral("美黄金 GC2612"), QStringLiteral("---") },
    };
    for (const auto& s : steps) {
        // Seeds one trade under the key expected afterwards. Trades of any key are counted, so
        // tickCount is at least 1 here, and its reset to 0 on a switch is observable.
        window.ticker(Tick(s.current, 1, 1, 1));
        // Marks that a real switch must wipe and a repeated key must keep.
        ui.last_price_2->setText(QStringLiteral("kept"));
        // Placeholder texts. A switch must replace them with "---" for depth and empty text for
        // trades, and a non-switch must leave them as they are.
        for (QLabel* l : DepthLabels(ui))
            l->setText(QStringLiteral("d"));
        for (QLabel* l : TickerLabels(ui))
            l->setText(QStringLiteral("t"));
        const size_t ticksBefore = window.tickCount();
        const size_t before = window.requests.size();
        // Computed before select from the current key. Example: the third step repeats FO_CL_1907,
        // so switched is false and the "d" and "t" marks must survive.
        const bool switched = !s.key.empty() && s.key != window.currentKey();

        window.select(s.key, s.period);

        // Only the requests appended by this one select are compared, not the whole history.
        const std::vector<Request> sent(
            window.requests.begin() + static_cast<long>(before), window.requests.end());
        EXPECT_EQ(sent, s.requests) << s.what;
        EXPECT_EQ(window.currentKey(), s.current) << s.what;
        EXPECT_EQ(ui.current_contract->text(), s.contract) << s.what;
        EXPECT_EQ(ui.last_price_2->text(), s.lastPrice) << s.what;
        // Even the key without a commodity resets all 14 detail figures, although it keeps the old
        // caption.
        if (s.lastPrice == QStringLiteral("---")) {
            for (QLabel* l : DetailLabels(ui))
                EXPECT_EQ(l->text(), QStringLiteral("---")) << s.what << " " << l->objectName().toStdString();
        }
        for (QLabel* l : DepthLabels(ui))
            EXPECT_EQ(l->text(), switched ? QStringLiteral("---") : QStringLiteral("d")) << s.what;
        for (QLabel* l : TickerLabels(ui))
            EXPECT_EQ(l->text(), switched ? QString() : QStringLiteral("t")) << s.what;
        // The trade count drops to 0 only on a real switch; otherwise it keeps the seeded count.
        EXPECT_EQ(window.tickCount(), switched ? 0u : ticksBefore) << s.what;
    }
    // The detail panel of the quoted contract was filled from the cache.
    window.select("FO_GC_2612", 1);
    // This select is a switch from FO_XX_1 back to FO_GC_2612. The previous settlement 2040 and
    // volume 1234 therefore come from the cached quote pushed at the start.
    EXPECT_EQ(ui.presttle->text(), QStringLiteral("2040"));
    EXPECT_EQ(ui.vol->text(), QStringLiteral("1234"));
}

// Each price label is coloured against the quote's previous settlement, here 100, while volumes
// and the settlement itself stay neutral. A price at or above the settlement counts as up, within
// a tolerance: 100-1e-11 is still up and shows as "100", while 100-1e-9 is down and shows as
// "99.999999999". NaN and infinity show "--" in neutral.
TEST_F(SelectionTest, DetailColoursFollowThePreviousSettlement)
{
    auto& ui = window.ui();
    window.select("FO_CL_1907", 1);
    struct Case {
        const char* what;
        double price;
        // A reference is enough here, because it binds to namespace-scope constants that outlive
        // the array.
        const QString& style;
        const char* text;
    } cases[] = {
        { "at", 100.0, kUp, "100" },
        { "above", 100.5, kUp, "100.5" },
        { "below", 99.5, kDown, "99.5" },
        { "below within the tolerance", 100.0 - 1e-11, kUp, "100" },
        { "below beyond the tolerance", 100.0 - 1e-9, kDown, "99.999999999" },
        { "NaN", kNaN, kNeutral, "--" },
        { "infinite", kInf, kNeutral, "--" },
        { "huge", -1e308, kDown, "-1e+308" },
    };
    for (const auto& c : cases) {
        // Every price field gets the same value, so one pass checks all seven price labels against
        // the same expected colour.
        QuoteDetailField q = MakeQuote("FO_CL_1907", c.price, 100);
        q.set_open(c.price);
        q.set_high(c.price);
        q.set_low(c.price);
        q.set_ask_price(c.price);
        q.set_bid_price(c.price);
        q.set_volume(42);
        window.quote(q);
        EXPECT_EQ(ui.last_price_2->styleSheet(), c.style + kFont) << c.what;
        for (QLabel* l : { ui.open_price, ui.high_price, ui.low_price, ui.ask_price_2, ui.bid_price_2,
                 ui.ask_price, ui.bid_price })
            EXPECT_EQ(l->styleSheet(), c.style) << c.what << " " << l->objectName().toStdString();
        for (QLabel* l : { ui.last_vol, ui.vol, ui.position_vol, ui.presttle, ui.ask_vol, ui.bid_vol })
            EXPECT_EQ(l->styleSheet(), kNeutral) << c.what;
        EXPECT_EQ(ui.last_price_2->text(), QString::fromLatin1(c.text)) << c.what;
        EXPECT_EQ(ui.vol->text(), QStringLiteral("42")) << c.what;
    }

    // Ask and bid follow their own prices.
    QuoteDetailField q = MakeQuote("FO_CL_1907", 100, 100);
    // Ask and bid are each compared with the settlement of 100: 101 is up and 99 is down, whatever
    // the last price is.
    q.set_ask_price(101);
    q.set_bid_price(99);
    window.quote(q);
    EXPECT_EQ(ui.ask_price->styleSheet(), kUp);
    EXPECT_EQ(ui.ask_price_2->styleSheet(), kUp);
    EXPECT_EQ(ui.bid_price->styleSheet(), kDown);
    EXPECT_EQ(ui.bid_price_2->styleSheet(), kDown);
    EXPECT_EQ(ui.ask_price->text(), QStringLiteral("101"));

    // Another contract's quote changes no label.
    window.quote(MakeQuote("FO_GC_2612", 1, 5));
    EXPECT_EQ(ui.last_price_2->text(), QStringLiteral("100"));
    EXPECT_EQ(ui.presttle->text(), QStringLiteral("100"));

    // A selection colours from the cached quote at once, as the quote would;
    // without one the "---" figures are neutral.
    QuoteDetailField gold = MakeQuote("FO_GC_2612", 2035.5, 2040);
    // Against a settlement of 2040, last 2035.5 and ask 2036 are below it and so down, while bid
    // 2040 is equal and so up. The select applies these colours straight from the cache.
    gold.set_ask_price(2036);
    gold.set_bid_price(2040);
    PushQuote(gold);
    window.select("FO_GC_2612", 1);
    EXPECT_EQ(ui.last_price_2->styleSheet(), kDown + kFont);
    EXPECT_EQ(ui.ask_price->styleSheet(), kDown);
    EXPECT_EQ(ui.ask_price_2->styleSheet(), kDown);
    EXPECT_EQ(ui.bid_price->styleSheet(), kUp);
    // FO_SI_1 has no cached quote and no commodity. Only the prefix is compared, because
    // last_price_2 has kFont appended to the neutral colour.
    window.select("FO_SI_1", 1);
    for (QLabel* l : { ui.last_price_2, ui.ask_price, ui.bid_price, ui.open_price })
        EXPECT_EQ(l->styleSheet().left(kNeutral.size()), kNeutral) << l->objectName().toStdString();
}

// Depth prices are coloured against the settlement shown in the detail panel rather than the
// level's own quote, and only levels 2 to 5 of the current contract are drawn.
TEST_F(SelectionTest, DepthLevelsTwoToFiveAgainstTheShownSettlement)
{
    auto& ui = window.ui();
    window.select("FO_CL_1907", 1);
    // A fresh selection with no cached quote, so the settlement label shows "---".
    ASSERT_EQ(ui.presttle->text(), QStringLiteral("---"));

    // With "---" shown the reference is 0.
    window.depth(Depth("FO_CL_1907", 2, 0, 5, -1, 6));
    // With the reference 0, an ask of 0 counts as at the reference and so as up, and a bid of -1
    // is down.
    EXPECT_EQ(ui.ask_price2->text(), QStringLiteral("0"));
    EXPECT_EQ(ui.ask_price2->styleSheet(), QStringLiteral("color: rgb( 255,60, 60)"));
    EXPECT_EQ(ui.bid_price2->styleSheet(), QStringLiteral("color: rgb(0, 220, 0)"));
    EXPECT_EQ(ui.ask_vol2->text(), QStringLiteral("5"));
    EXPECT_EQ(ui.bid_vol2->styleSheet(), QStringLiteral("color: rgb(220, 220, 10)"));

    // Sets the reference to 56.64 for the loop that follows.
    window.quote(MakeQuote("FO_CL_1907", 56.23, 56.64));
    ASSERT_EQ(ui.presttle->text(), QStringLiteral("56.64"));
    struct Case {
        unsigned level;
        QLabel *askPrice, *askVol, *bidPrice, *bidVol;
    } cases[] = {
        { 2, ui.ask_price2, ui.ask_vol2, ui.bid_price2, ui.bid_vol2 },
        { 3, ui.ask_price3, ui.ask_vol3, ui.bid_price3, ui.bid_vol3 },
        { 4, ui.ask_price4, ui.ask_vol4, ui.bid_price4, ui.bid_vol4 },
        { 5, ui.ask_price5, ui.ask_vol5, ui.bid_price5, ui.bid_vol5 },
    };
    for (const auto& c : cases) {
        // Level L gets ask 56.64+L/100 and bid 56.64-L/100. For L=3 that is ask "56.67"
        // (QString::number with 'g' and 6 digits), which is up, and bid 56.61, which is down; the
        // volumes are 13 and 23, in neutral.
        window.depth(Depth("FO_CL_1907", c.level, 56.64 + c.level / 100.0, 10 + c.level,
            56.64 - c.level / 100.0, 20 + c.level));
        EXPECT_EQ(c.askPrice->text(), QString::number(56.64 + c.level / 100.0, 'g', 6));
        EXPECT_EQ(c.askPrice->styleSheet(), QStringLiteral("color: rgb( 255,60, 60)"));
        EXPECT_EQ(c.bidPrice->styleSheet(), QStringLiteral("color: rgb(0, 220, 0)"));
        EXPECT_EQ(c.askVol->text(), QString::number(10 + c.level));
        EXPECT_EQ(c.bidVol->text(), QString::number(20 + c.level));
        EXPECT_EQ(c.askVol->styleSheet(), QStringLiteral("color: rgb(220, 220, 10)"));
    }

    // Levels 0, 1, 6 and pushes of other contracts change nothing; level 1
    // labels belong to the quote detail.
    std::vector<QString> before;
    // Snapshot of text plus style sheet for every depth label. The pushes at levels 0, 1 and 6,
    // for another contract and with an empty key must leave all of them untouched.
    for (QLabel* l : DepthLabels(ui))
        before.push_back(l->text() + l->styleSheet());
    const QString level1 = ui.ask_price->text();
    for (const DepthQuoteField& d : { Depth("FO_CL_1907", 0, 1, 1, 1, 1), Depth("FO_CL_1907", 1, 2, 2, 2, 2),
             Depth("FO_CL_1907", 6, 3, 3, 3, 3), Depth("FO_GC_2612", 3, 4, 4, 4, 4),
             Depth("", 2, kNaN, kInf, -kInf, kNaN) })
        window.depth(d);
    std::vector<QString> after;
    for (QLabel* l : DepthLabels(ui))
        after.push_back(l->text() + l->styleSheet());
    EXPECT_EQ(after, before);
    EXPECT_EQ(ui.ask_price->text(), level1);

    // Prices that are not numbers still land without fault, and without a colour.
    window.depth(Depth("FO_CL_1907", 4, kNaN, kInf, -kInf, kNaN));
    // Each non-finite figure shows as "--", so three of them concatenated read "------".
    EXPECT_EQ(ui.ask_price4->text() + ui.ask_vol4->text() + ui.bid_price4->text(), QStringLiteral("------"));
    EXPECT_EQ(ui.ask_price4->styleSheet(), QStringLiteral("color: rgb(220, 220, 10)"));
    EXPECT_EQ(ui.bid_price4->styleSheet(), QStringLiteral("color: rgb(220, 220, 10)"));
    // Figures too large for fixed notation come in their exponent form.
    window.depth(Depth("FO_CL_1907", 5, 1e308, 1e308, -1e308, 9223372036854775807.0));
    // Six significant digits: 9223372036854775807.0 shows as "9.22337e+18" and 1e308 as "1e+308".
    EXPECT_EQ(ui.ask_vol5->text() + ' ' + ui.bid_price5->text() + ' ' + ui.bid_vol5->text(),
        QStringLiteral("1e+308 -1e+308 9.22337e+18"));
}

// Trades fill the eight rows from the top and then slide, with a cap of eight kept.
TEST_F(SelectionTest, TradeListSlidesEightRows)
{
    auto& ui = window.ui();
    window.select("FO_CL_1907", 1);
    const QLabel* const prices[] = { ui.ticker_price_0, ui.ticker_price_1, ui.ticker_price_2,
        ui.ticker_price_3, ui.ticker_price_4, ui.ticker_price_5, ui.ticker_price_6, ui.ticker_price_7 };
    const std::uint64_t base = 1700000000000ULL;
    for (int i = 1; i <= 9; ++i) {
        // A tick of another contract is listed like any other.
        const std::string key = i == 5 ? "FO_GC_2612" : "FO_CL_1907";
        window.ticker(Tick(key, base + static_cast<std::uint64_t>(i) * 1000, i, i * 10));
        // The list fills from the top row down, oldest first; from the
        // eighth tick on the newest sits on the bottom row.
        const int shown = std::min(i, 8);
        // Example: after tick 3, shown is 3 and oldest is 1, so rows 7, 6 and 5 show prices 1, 2
        // and 3 and rows 0 to 4 are empty. After tick 9, shown is 8 and oldest is 2, so row 0
        // (k=7) shows 9 and row 7 shows 2.
        const int oldest = i - shown + 1;
        for (int row = 0; row < 8; ++row) {
            const int k = 7 - row; // position in the list
            const QString expected = k < shown ? QString::number(oldest + k) : QString();
            EXPECT_EQ(prices[row]->text(), expected) << "after tick " << i << ", row " << row;
        }
    }
    EXPECT_EQ(window.tickCount(), 8u);
    // Tick 9 carried volume 90 and is on row 0. Tick 1 has slid off, so the top row holds tick 2
    // at base+2000.
    EXPECT_EQ(ui.ticker_vol_0->text(), QStringLiteral("90"));
    EXPECT_EQ(ui.ticker_time_0->text(), QString::fromStdString(MsToString(base + 9000)).mid(11, 8));
    EXPECT_EQ(ui.ticker_time_7->text(), QString::fromStdString(MsToString(base + 2000)).mid(11, 8));
    EXPECT_EQ(ui.ticker_time_0->text().size(), 8);
    EXPECT_EQ(ui.ticker_time_0->text()[2], QLatin1Char(':'));

    // After a switch the first tick lands on the top row.
    window.select("FO_GC_2612", 1);
    // The switch empties the list, so this first trade of the new contract goes on row 7 and row 0
    // stays empty.
    window.ticker(Tick("FO_GC_2612", base, 2045.25, 3));
    EXPECT_EQ(ui.ticker_price_7->text(), QStringLiteral("2045.25"));
    EXPECT_EQ(ui.ticker_vol_7->text(), QStringLiteral("3"));
    EXPECT_EQ(ui.ticker_price_0->text(), QString());

    // Times far outside the calendar and prices that are not numbers.
    for (const TickerField& t : { Tick("FO_GC_2612", std::numeric_limits<std::uint64_t>::max(), kNaN, kInf),
             Tick("FO_GC_2612", 0, -kInf, -1) })
        window.ticker(t);
    // Counting the trade at 389, these make three, on rows 7, 6 and 5. Row 6 holds the NaN price
    // and infinite volume, each shown as "--". Its time, from the largest ms value, must still fit
    // in eight characters.
    EXPECT_EQ(window.tickCount(), 3u);
    EXPECT_EQ(ui.ticker_price_6->text() + ui.ticker_vol_6->text(), QStringLiteral("----"));
    EXPECT_LE(ui.ticker_time_6->text().size(), 8);
    // The fourth trade since the switch lands on row 4.
    window.ticker(Tick("FO_GC_2612", 0, 1e308, -9223372036854775807.0));
    EXPECT_EQ(
        ui.ticker_price_4->text() + ' ' + ui.ticker_vol_4->text(), QStringLiteral("1e+308 -9.22337e+18"));
}

// Each K-line reply, whatever its bars, period or commodity, reuses the one chart view made by the
// first reply, hosted as the only child widget of the chart host. The chart page (tab 1) is shown,
// and the expand button hidden, only when logged in.
TEST_F(SelectionTest, KlineRepliesCreateTheChartViewOnceAndShowThePageWhenLoggedIn)
{
    auto& ui = window.ui();
    window.initUi();
    ui.tabWidget->setCurrentIndex(0);
    ASSERT_NE(window.chartHost(), nullptr);
    ASSERT_EQ(window.chartView(), nullptr);

    struct Step {
        const char* what;
        bool loggedIn;
        RspReqQryHistoryField reply;
        int page;
    } steps[] = {
        { "first reply, logged out", false, Kline("FO_CL_1907", 1, 30), 0 },
        { "no bars", false, Kline("FO_CL_1907", 1, 0), 0 },
        { "thousands of bars", false, Kline("FO_CL_1907", 2, 5000), 0 },
        { "NaN prices", false, Kline("FO_CL_1907", 1, 20, kNaN), 0 },
        { "infinite prices", false, Kline("FO_CL_1907", 1, 20, kInf), 0 },
        { "time-sharing", false, Kline("FO_CL_1907", 0, 200), 0 },
        { "unknown commodity", false, Kline("FO_ZZ_1", 1, 10), 0 },
        { "logged in", true, Kline("FO_GC_2612", 9, 10), 1 },
    };
    IChartell* first = nullptr;
    for (const auto& s : steps) {
        window.setLoggedIn(s.loggedIn);
        // Shown again every step so that hiding it, when logged in, can be observed.
        window.expandButton()->show();
        window.kline(s.reply);
        ASSERT_NE(window.chartView(), nullptr) << s.what;
        if (!first)
            first = window.chartView();
        EXPECT_EQ(window.chartView(), first) << "created once: " << s.what;
        EXPECT_EQ(window.chartHost()->ChartView(), first) << s.what;
        EXPECT_EQ(window.chartHost()->findChildren<QWidget*>().size(), 1)
            << "drawn inside the host: " << s.what;
        EXPECT_EQ(ui.tabWidget->currentIndex(), s.page) << s.what;
        EXPECT_EQ(window.expandButton()->isVisibleTo(&window), !s.loggedIn) << s.what;
        // Quotes of any contract reach the real view without fault.
        window.quote(MakeQuote(s.reply.contract_code(), 11, 10));
        window.quote(MakeQuote("FO_CL_1907", kNaN, kInf));
        // Lets the real view handle any queued work before the next step.
        QApplication::processEvents();
    }
}

TEST_F(SelectionTest, EveryQuoteReachesTheChartViewOnceItExists)
{
    // Before the view exists quotes go nowhere, without fault.
    window.quote(MakeQuote("FO_CL_1907", 1, 1));

    // StrictMock fails on any call not expected below; it is installed only after the first quote,
    // which therefore has no view to reach.
    testing::StrictMock<MockChartell> chart;
    ScopedChartView scoped(window, &chart);
    window.select("FO_CL_1907", 1);

    {
        // The two ShowKlines calls must come in this order. The first is for CL with period 5, the
        // cached quote (last 57.5) and three bars; the second is for FI_IF_2701 with a default
        // quote and no bars. The replies for FO_ZZ_9 and "XX" must make no call at all.
        testing::InSequence order;
        EXPECT_CALL(chart,
            ShowKlines(testing::Truly([](const CommodityField& c) {
                return c.commodity_no() == "CL" && c.security_type() == 1;
            }),
                "FO_CL_1907", testing::Truly([](const QuoteDetailField& q) { return q.last() == 57.5; }), 5,
                testing::SizeIs(3)));
        EXPECT_CALL(chart,
            ShowKlines(_, "FI_IF_2701", testing::Truly([](const QuoteDetailField& q) {
                return q.contract_code().empty() && q.last() == 0;
            }),
                1, testing::IsEmpty()));
    }
    // The two matchers are disjoint. FO_CL_1907 reaches UpdateQuote twice (the pushed quote and
    // the one at 486), and the other three quotes, including the empty and default ones, reach it
    // once each.
    EXPECT_CALL(chart, UpdateQuote(testing::Truly([](const QuoteDetailField& q) {
        return q.contract_code() == "FO_CL_1907";
    }))).Times(2);
    EXPECT_CALL(chart, UpdateQuote(testing::Truly([](const QuoteDetailField& q) {
        return q.contract_code() != "FO_CL_1907";
    }))).Times(3);

    PushQuote(MakeQuote("FO_CL_1907", 57.5, 56.64)); // reaches the view through the quote signal
    // PushQuote goes through a signal, so the test waits for the label. That also means the quote
    // is cached before the K-line reply reads it.
    EXPECT_TRUE(WaitFor([&] { return window.ui().last_price_2->text() == QStringLiteral("57.5"); }));
    window.kline(Kline("FO_CL_1907", 5, 3));
    window.kline(Kline("FO_ZZ_9", 1, 3)); // no such commodity: not shown
    window.kline(Kline("XX", 1, 3)); // not a key at all
    window.kline(Kline("FI_IF_2701", 1, 0)); // nothing cached: a default quote
    window.quote(MakeQuote("FO_CL_1907", 57.75, 56.64));
    window.quote(MakeQuote("FO_GC_2612", 1, 1));
    window.quote(MakeQuote("", 0, 0));
    window.quote(QuoteDetailField());
}

TEST_F(SelectionTest, RowClicksPickAndDoubleClicksSelect)
{
    // Builds the table for commodity type 1; a click only sets the selected key, while a
    // double-click also runs select with period 1.
    window.rebuild(1);
    // Rows of type 1: 0 = FO_CL_1907, 1 = FO_GC_2612.
    window.rowClicked(1, 1);
    EXPECT_EQ(window.selectedKey(), "FO_GC_2612");
    EXPECT_TRUE(window.requests.empty()) << "a click only picks";

    window.rowDoubleClicked(1, 0);
    EXPECT_EQ(window.selectedKey(), "FO_CL_1907");
    EXPECT_EQ(window.currentKey(), "FO_CL_1907");
    ASSERT_FALSE(window.requests.empty());
    EXPECT_EQ(window.requests.back(), (Request { Kind::QueryKLine, "FO_CL_1907", 1 }));

    // A row the table does not have, or a table without rows: nothing.
    const size_t sent = window.requests.size();
    // Row 7 is past the end of the two-row table, and no commodity has type 3, so that table is
    // empty; none of these may pick, select or send anything.
    window.rowClicked(1, 7);
    window.rowDoubleClicked(1, 7);
    window.rowDoubleClicked(3, 0);
    EXPECT_EQ(window.requests.size(), sent);
    EXPECT_EQ(window.selectedKey(), "FO_CL_1907");
}

// login marks the window logged in either way; only when needChange is true does it switch to the
// chart page and hide the expand button, and the collapse button stays hidden in both cases.
TEST_F(SelectionTest, LoginShowsTheChartPageOnlyWhenAsked)
{
    auto& ui = window.ui();
    struct Case {
        bool needChange;
        int page;
    } cases[] = { { false, 0 }, { true, 1 } };
    for (const auto& c : cases) {
        window.setLoggedIn(false);
        ui.tabWidget->setCurrentIndex(0);
        window.expandButton()->show();
        window.login(c.needChange);
        EXPECT_TRUE(window.loggedIn());
        EXPECT_EQ(ui.tabWidget->currentIndex(), c.page);
        EXPECT_EQ(window.expandButton()->isVisibleTo(&window), !c.needChange);
        EXPECT_FALSE(window.collapseButton()->isVisibleTo(&window));
    }
}

// A key of the form prefix_number_contract matches the first commodity with that type and number:
// "FO" gives type 1 (index 1, not the duplicate at 2) and "FI" type 2. "C" and lowercase "fo"
// match nothing. Strings of other shapes, such as four parts, an empty string or a single token,
// match type 0 with an empty number, which is the commodity at 3.
TEST_F(SelectionTest, FindCommodityMatchesTypeAndNumber)
{
    const std::vector<CommodityField> list = {
        MakeCommodity(2, "X", "CL", "a"),
        MakeCommodity(1, "X", "CL", "b"),
        MakeCommodity(1, "X", "CL", "c"),
        MakeCommodity(0, "X", "", "d"),
    };
    struct Case {
        std::string key;
        long index; // -1: none
    } cases[] = {
        { "FO_CL_1907", 1 },
        { "FO_CL", 1 },
        { "FI_CL_1", 0 },
        { "C_CL_1", -1 },
        { "FO_GC_1", -1 },
        { "fo_CL_1", -1 },
        // Not a key: type 0 and no commodity number, like the commodity at 3.
        { "FO_CL_1_2", 3 },
        { "", 3 },
        { "CL", 3 },
    };
    for (const auto& c : cases) {
        RspReqQryHistoryField reply;
        reply.set_contract_code(c.key);
        const auto found = Quorvel::FindCommodity(list.cbegin(), list.cend(), reply);
        const long index = found == list.cend() ? -1 : found - list.cbegin();
        EXPECT_EQ(index, c.index) << c.key;
    }
    // An empty range finds nothing.
    RspReqQryHistoryField reply;
    reply.set_contract_code("FO_CL_1907");
    // A begin equal to end returns end without reading any element.
    EXPECT_EQ(Quorvel::FindCommodity(list.cend(), list.cend(), reply), list.cend());
}

// A disconnection resets every live figure while keeping the chart page; pushes after reconnecting
// are drawn again.
TEST_F(SelectionTest, ConnectionLossKeepsTheChartPageWorking)
{
    auto& ui = window.ui();
    window.initUi();
    window.setLoggedIn(true);
    window.select("FO_CL_1907", 1);
    window.kline(Kline("FO_CL_1907", 1, 50));
    ASSERT_EQ(ui.tabWidget->currentIndex(), 1);

    window.connected();
    EXPECT_TRUE(window.isConnected());
    window.quote(MakeQuote("FO_CL_1907", 60.5, 60));
    window.depth(Depth("FO_CL_1907", 2, 61, 1, 59, 1));
    window.ticker(Tick("FO_CL_1907", 1, 60.5, 2));
    window.disconnected();
    EXPECT_FALSE(window.isConnected());
    // Nothing of the lost connection stays as if it were live.
    for (QLabel* l : DetailLabels(ui))
        EXPECT_EQ(l->text(), QStringLiteral("---")) << l->objectName().toStdString();
    // 25 characters is exactly kNeutral, including its semicolon; the rest is the font.
    EXPECT_EQ(ui.last_price_2->styleSheet().left(25), QStringLiteral("color: rgb(220, 220, 10);"));
    for (QLabel* l : DepthLabels(ui))
        EXPECT_EQ(l->text(), QStringLiteral("---"));
    for (QLabel* l : TickerLabels(ui))
        EXPECT_EQ(l->text(), QString());
    EXPECT_EQ(window.tickCount(), 0u);
    // The page stays; pushes after the reconnection are shown again.
    EXPECT_EQ(ui.tabWidget->currentIndex(), 1);
    // The level 2 ask of 60.4 arrives before the quote whose level 1 ask is 60.6.
    window.connected();
    window.depth(Depth("FO_CL_1907", 2, 60.4, 1, 59, 1));
    QuoteDetailField moved = MakeQuote("FO_CL_1907", 60.5, 60);
    moved.set_ask_price(60.6);
    window.quote(moved);
    EXPECT_EQ(ui.last_price_2->text(), QStringLiteral("60.5"));
    // A level 2 that crosses the new level 1 is dropped rather than shown,
    // and so is a depth push inside the level 1 on show.
    EXPECT_EQ(ui.ask_price2->text(), QStringLiteral("---"));
    // The test expects a level 2 ask to be drawn only when it is strictly above the level 1 ask:
    // 60.4 is dropped, 60.7 is drawn and 60.6, which equals the level 1 ask, is dropped again.
    window.depth(Depth("FO_CL_1907", 2, 60.7, 1, 59, 1));
    EXPECT_EQ(ui.ask_price2->text(), QStringLiteral("60.7"));
    window.depth(Depth("FO_CL_1907", 2, 60.6, 1, 59, 1));
    EXPECT_EQ(ui.ask_price2->text(), QStringLiteral("---"));
    // "---" is no price: neither red nor green.
    EXPECT_EQ(ui.ask_price2->styleSheet(), QStringLiteral("color: rgb(220, 220, 10)"));
    // Placing "---" in a depth price also resets its colour to neutral.
    EXPECT_EQ(ui.bid_price2->styleSheet(), QStringLiteral("color: rgb(220, 220, 10)"));
    // Selecting the same key again renews its depth and trades.
    const size_t sent = window.requests.size();
    // The three requests are depth, trades and K-line, with no unsubscription, as in the
    // repeated-key case of select.
    window.select("FO_CL_1907", 1);
    ASSERT_EQ(window.requests.size(), sent + 3);
    EXPECT_EQ(window.requests[sent].kind, Kind::SubscribeDepth);
}

// A connection that completes with another list renews the current contract
// when it is still listed, and drops it when it is not.
TEST_F(SelectionTest, TheCurrentContractFollowsTheListOfEachConnection)
{
    // Each applyList stands for the commodity list of a new connection; the mock accepts any call
    // except where an expectation is set.
    auto& ui = window.ui();
    testing::NiceMock<MockChartell> chart;
    ScopedChartView scoped(window, &chart);
    PushQuote(MakeQuote("FO_GC_2612", 2045.5, 2040));
    window.select("FO_GC_2612", 2);
    window.setSelectedKey("FO_GC_2612");
    std::vector<CommodityField> list = Board();
    // The renamed GC entry also carries a last argument of 2, which the expected "2045.50" shows
    // as two decimals.
    list[1] = MakeCommodity(1, "COMEX", "GC", "黄金", { { "2612", 1 } }, "交易所", 2);
    const struct {
        const char* what;
        std::vector<Request> requests;
        QString panels; // current_contract, last_price_2
    } steps[] = {
        { "renamed, to the cent", { { Kind::QueryKLine, "FO_GC_2612", 2 } },
            QStringLiteral("黄金 GC2612 2045.50") },
        { "the same again", {}, QStringLiteral("黄金 GC2612 2045.50") },
        { "gone",
            { { Kind::UnSubscribeDepth, "FO_GC_2612", 0 }, { Kind::UnSubscribeTicker, "FO_GC_2612", 0 } },
            QStringLiteral(" ---") },
    };
    // The chart of a contract that went shows nothing.
    EXPECT_CALL(chart, ShowKlines(_, std::string(), _, 0, testing::IsEmpty())).Times(1);
    // The steps share the list and the window, so each one starts from the state the previous step
    // left.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Only the "gone" step expects two requests, so it is the one that removes GC from the
        // list.
        if (step.requests.size() == 2)
            list.erase(list.begin() + 1);
        const size_t before = window.requests.size();
        window.applyList(list);
        EXPECT_EQ(
            std::vector<Request>(window.requests.begin() + static_cast<long>(before), window.requests.end()),
            step.requests);
        // After "gone" the caption is empty, so the joined text starts with the space.
        EXPECT_EQ(ui.current_contract->text() + ' ' + ui.last_price_2->text(), step.panels);
    }
    // Both the current and the selected key are cleared when the contract leaves the list.
    EXPECT_EQ(window.currentKey() + window.selectedKey(), "");
    for (QLabel* l : DetailLabels(ui))
        EXPECT_EQ(l->text(), QStringLiteral("---")) << l->objectName().toStdString();
}

// Prices on four ticks, each shown with its commodity's decimals, read back as
// the price sent in the table, the detail panel, the depth and the trades; a
// last price of 0 is no trade, and shows as none.
TEST_F(SelectionTest, PricesShowToTheTickInEveryPanel)
{
    // Seeded so that the 1000 random prices are the same on every run.
    auto& ui = window.ui();
    std::mt19937 random(33);
    for (const auto& [tick, dotSize] : { std::pair { 0.25, 2 }, { 0.5, 1 }, { 0.01, 2 }, { 0.0001, 4 } }) {
        SCOPED_TRACE(tick);
        // Each a new connection's list: the contract stays current, with its new decimals.
        window.showTab(1);
        window.applyList({ MakeCommodity(1, "CME", "ES", "标普", { { "2703", 1 } }, "交易所", dotSize) });
        window.select("FO_ES_2703", 1);
        // onTick puts a step count on the tick grid and rounds it to the commodity's decimals.
        // Example: tick 0.25, 2 decimals, steps 10 gives round(10*0.25*100)/100 = 2.5, which must
        // read back as "2.50".
        const double scale = std::pow(10.0, dotSize);
        const auto onTick = [&](std::int64_t steps) { return std::round(steps * tick * scale) / scale; };
        // Passes only if the text parses to exactly the sent price and has exactly dotSize digits
        // after the point.
        const auto readsBack = [&](const QString& text, double price) {
            return text.toDouble() == price && text.section(QLatin1Char('.'), 1).size() == dotSize;
        };
        for (int i = 0; i < 250; ++i) {
            const std::int64_t steps = std::uniform_int_distribution<std::int64_t>(8, 2000000)(random);
            const double price = onTick(steps);
            QuoteDetailField q = MakeQuote("FO_ES_2703", price, onTick(steps - 3));
            q.set_ask_price(onTick(steps + 1));
            PushQuote(q);
            // The table row is checked only after this call, at row 0, column 4.
            window.tick();
            window.quote(q);
            window.depth(Depth("FO_ES_2703", 2, onTick(steps + 2), 1, onTick(steps - 2), 1));
            window.ticker(Tick("FO_ES_2703", 1700000000000ULL, price, 3));
            // The newest trade is the lowest row filled.
            const QString newest
                = window.findChild<QLabel*>(QStringLiteral("ticker_price_%1").arg(8 - window.tickCount()))
                      ->text();
            // Row 8-tickCount holds the newest trade: with one trade that is ticker_price_7, and
            // with eight it is ticker_price_0.
            const std::pair<QString, double> shown[]
                = { { window.model(1)->index(0, 4).data().toString(), price },
                      { ui.last_price_2->text(), price }, { ui.ask_price->text(), onTick(steps + 1) },
                      { ui.ask_price2->text(), onTick(steps + 2) },
                      { ui.bid_price2->text(), onTick(steps - 2) }, { newest, price } };
            for (const auto& [text, sent] : shown)
                ASSERT_TRUE(readsBack(text, sent)) << text.toStdString() << " for " << sent;
        }
    }
    // No trade yet: no last price, neither red nor green.
    window.quote(MakeQuote("FO_ES_2703", 0, 100));
    // The settlement 100 is ignored for colouring, since a last price of 0 is shown as "---".
    EXPECT_EQ(ui.last_price_2->text(), QStringLiteral("---"));
    EXPECT_EQ(ui.last_price_2->styleSheet(), kNeutral + kFont);
}

// Run by CTest at the default DPI and again at 96, 120, 144 and 192 DPI.
TEST_F(SelectionTest, LegiblePanelFiguresAtTheScreensDpi)
{
    // Every figure of the panels gets a wide value so that any clipped label shows up under
    // whole().
    auto& ui = window.ui();
    window.InitUi();
    ui.tabWidget->setCurrentIndex(1);
    window.show();

    QuoteDetailField q = MakeQuote("FO_CL_1907", 6019.25, 6021.5);
    q.set_last_vol(12345);
    q.set_volume(123456789);
    q.set_position(12345678);
    q.set_open(6021.75);
    q.set_high(6088.25);
    q.set_low(5999.75);
    q.set_ask_price(6019.75);
    q.set_ask_vol(23456);
    q.set_bid_price(6019.25);
    q.set_bid_vol(34567);
    PushQuote(q);
    window.select("FO_CL_1907", 1);
    window.quote(q);
    for (unsigned level = 2; level <= 5; ++level)
        window.depth(Depth("FO_CL_1907", level, 6019.75 + level, 123456, 6019.25 - level, 234567));
    for (int i = 0; i < 8; ++i)
        window.ticker(
            Tick("FO_CL_1907", 1700000000000ULL + static_cast<std::uint64_t>(i) * 1000, 6019.25, 12345));

    std::vector<QLabel*> labels = DetailLabels(ui);
    for (const auto& more : { DepthLabels(ui), TickerLabels(ui) })
        labels.insert(labels.end(), more.begin(), more.end());
    labels.push_back(ui.current_contract);
    const auto whole = [](const QLabel* label) { return label->width() >= label->minimumSizeHint().width(); };
    // The panels are laid out again from the event loop.
    WaitFor([&] { return std::all_of(labels.begin(), labels.end(), whole); }, 2000);
    // The result of the wait is ignored, because this loop reports each label that is still
    // clipped by name and text.
    for (const QLabel* label : labels)
        EXPECT_TRUE(whole(label)) << label->objectName().toStdString() << " " << label->text().toStdString();
}

// On screens of 1366 x 768 to 2560 x 1440 less a panel, at the DPI of the run,
// the newest trade shows whole and no line is cut at the top (unless the panels
// end there); a user who scrolled away keeps the place until the trade is back.
TEST_F(SelectionTest, LegibleNewestTradeOnEveryScreen)
{
    // The three sizes are common screens less 40 pixels, such as 768-40 = 728.
    auto& ui = window.ui();
    window.InitUi();
    ui.tabWidget->setCurrentIndex(1);
    window.show();
    window.select("FO_CL_1907", 1);
    QLabel* const rows[] = { ui.ticker_time_7, ui.ticker_time_6, ui.ticker_time_5, ui.ticker_time_4,
        ui.ticker_time_3, ui.ticker_time_2, ui.ticker_time_1, ui.ticker_time_0 };
    PanelColumn* column = window.panelColumn();
    QScrollBar* bar = column->verticalScrollBar();
    const auto top = [&](const QLabel* l) { return l->mapTo(column->viewport(), QPoint(0, 0)).y(); };
    // The newest row must lie wholly inside the viewport, and unless scrolled to the bottom, no
    // visible label may straddle the viewport's top edge.
    const auto shows = [&](const QLabel* newest) {
        const auto labels = column->widget()->findChildren<QLabel*>();
        return top(newest) >= 0 && top(newest) + newest->height() <= column->viewport()->height()
            && (bar->value() == bar->maximum() || std::none_of(labels.begin(), labels.end(), [&](QLabel* l) {
                   return l->isVisible() && top(l) < 0 && top(l) + l->height() > 0;
               }));
    };
    std::uint64_t ticks = 0;
    for (const QSize screen : { QSize(1366, 728), QSize(1920, 1040), QSize(2560, 1400) }) {
        window.resize(screen);
        for (int i = 0; i < 5; ++i, ++ticks) {
            window.ticker(Tick("FO_CL_1907", 1700000000000ULL + ticks * 1000, 6019.25, 12345));
            // ticks counts earlier trades, so the first trade is checked on rows[0]
            // (ticker_time_7, the top row) and the eighth trade and later ones on ticker_time_0.
            EXPECT_TRUE(WaitFor([&] { return shows(rows[std::min<std::uint64_t>(ticks, 7)]); }, 2000))
                << screen.width() << " tick " << ticks;
        }
    }
    window.resize(1366, 728);
    if (!WaitFor([&] { return bar->maximum() > 0; }, 1000))
        return; // the panels fit whole at this DPI
    // Simulates a user scrolling to the top: a new trade must not pull the view back down, and
    // scrolling to the bottom again resumes following.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    window.ticker(Tick("FO_CL_1907", 1700000000000ULL + ticks * 1000, 6019.25, 12345));
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), 0) << "the user's place holds";
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_TRUE(column->IsFollowing());
}

// A flood from the receiving thread while the GUI thread is busy wakes it once,
// and the panels show the latest values.
TEST_F(SelectionTest, AFloodFromTheReceivingThreadWakesTheWindowOnce)
{
    // The pushes run on a second thread while the GUI thread is blocked in join, so all of them
    // arrive before any event is handled.
    auto& ui = window.ui();
    window.select("FO_CL_1907", 1);
    NQuoteClientProbe::Subscribe("FO_CL_1907");
    QCoreApplication::processEvents();
    struct WakeCounter : QObject {
        int wakes = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            // Counts queued-slot calls and custom events delivered to the client; returning false
            // still lets every event through.
            wakes += e->type() == QEvent::MetaCall
                || (e->type() >= QEvent::User && e->type() <= QEvent::MaxUser);
            return false;
        }
    } counter;
    NQuoteClient::Instance()->installEventFilter(&counter);
    // A constant-initialised const int can be read inside the lambdas without capturing it.
    const int n = 100000;
    std::thread api([] {
        auto* spi = static_cast<COstrelSpi*>(NQuoteClient::Instance());
        for (int i = 1; i <= n; ++i) {
            // FO_CL_1907 gets a quote only when i is a multiple of 3, so its last one is 99999 =
            // n-1. The level is 2+i%4, so level 2 last gets i=100000, and every level ends at n-3
            // or above.
            const QuoteDetailField q = MakeQuote(i % 3 ? "FO_GC_2612" : "FO_CL_1907", i, 1);
            spi->OnRtnQuote(&q);
            const DepthQuoteField d = Depth("FO_CL_1907", 2 + i % 4, i, i, -i, i);
            spi->OnRtnDepthQuote(&d);
            const TickerField t = Tick("FO_CL_1907", 1700000000000ULL, i, 1);
            spi->OnRtnTicker(&t);
        }
    });
    api.join();
    EXPECT_TRUE(WaitFor([&] { return ui.ticker_price_0->text() == QString::number(n); }));
    NQuoteClient::Instance()->removeEventFilter(&counter);
    // All 300000 callbacks are expected to be coalesced into a single wake-up.
    EXPECT_EQ(counter.wakes, 1);
    EXPECT_EQ(ui.last_price_2->text(), QString::number(n - 1)); // the last of FO_CL_1907
    for (const QLabel* label : { ui.ask_price2, ui.ask_price3, ui.ask_price4, ui.ask_price5 })
        EXPECT_GE(label->text().toInt(), n - 3);
    EXPECT_EQ(ui.ask_price2->text(), QString::number(n));
    EXPECT_EQ(ui.ticker_price_0->text(), QString::number(n));
    // The trades of the last eight pushes remain: n on row 0 down to n-7 on row 7.
    EXPECT_EQ(ui.ticker_price_7->text(), QString::number(n - 7));
}

// The caption uses the selected key's own contract number, even a non-main one; a key without a
// number shows only the commodity code.
TEST_F(SelectionTest, TheCaptionNamesTheContractWhosePricesItShows)
{
    const struct {
        const char* key;
        const char* caption;
    } cases[] = {
        { "FO_CL_1906", "美原油 CL1906" }, // not the main contract, 1907
        { "FO_CL_1907", "美原油 CL1907" },
        { "FO_CL", "美原油 CL" },
        { "FI_IF_2701", "沪深300 IF2701" },
    };
    for (const auto& c : cases) {
        window.select(c.key, 1);
        EXPECT_EQ(window.ui().current_contract->text(), QString::fromUtf8(c.caption)) << c.key;
    }
}
