/*
 * Checks two things: how ChartGeometry::Compute lays a shown ChartModel onto a canvas, and how the
 * model treats bars and quotes. For the canvas, that means the visible window, the price and
 * volume ranges and the pixel mapping. For the model, it means dropping and repairing bars on Show
 * and moving or starting its newest bar on ApplyQuote. Geometry tests compute from a model and a
 * canvas size, while model tests read Bars() back after each call.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "chartfixtures.h"
#include "chartmodel.h"

using chartell::ChartGeometry;
using chartell::ChartModel;
using kw::pb::ostrel2::CommodityField;
using kw::pb::ostrel2::KlineDataField;
using kw::pb::ostrel2::QuoteDetailField;

namespace
{

// Every model here shows one commodity and the contract FO_CL_1907; the default quote is an empty
// message.
ChartModel Shown(const std::vector<KlineDataField>& lines, int period = 1,
    const QuoteDetailField& quote = QuoteDetailField())
{
    ChartModel m;
    m.Show(Crude(), "FO_CL_1907", quote, period, lines);
    return m;
}

// Plot 800 px wide (the price axis takes the rest), 100 candles fit.
const QSize kCanvas(800 + ChartGeometry::kAxisWidth, 600);

} // namespace

TEST(ChartGeometryTest, BarsMapToPixels)
{
    const ChartModel m = Shown({ Line(10, 12, 9, 11), Line(11, 14, 10, 13), Line(13, 13, 8, 9) });
    const ChartGeometry g = ChartGeometry::Compute(kCanvas, m);
    ASSERT_EQ(g.first, 0);
    ASSERT_EQ(g.count, 3);
    EXPECT_EQ(g.pricePane.width(), 800);

    // Lowest low 8, highest high 14, five per cent room on each side.
    EXPECT_DOUBLE_EQ(g.priceLow, 8 - 0.3);
    EXPECT_DOUBLE_EQ(g.priceHigh, 14 + 0.3);

    // Each fraction is the distance down from the pane's top, (14.3 - price) / 6.6: 11.0 gives 3.3
    // / 6.6 = 0.5, and 14.3 and 7.7 land on the two edges.
    struct Case {
        double price;
        double fraction;
    } cases[] = {
        { 14.3, 0.0 },
        { 7.7, 1.0 },
        { 11.0, 0.5 },
        { 14.0, 0.3 / 6.6 },
        { 8.0, 6.3 / 6.6 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR(g.YOfPrice(c.price), g.pricePane.top() + c.fraction * g.pricePane.height(), 1e-9)
            << c.price;
    EXPECT_LT(g.YOfPrice(13), g.YOfPrice(12)) << "a higher price is drawn higher up";

    // With first 0, candle i is centred half a step past its own slot's left edge: bar 2 sits at
    // 2.5 steps.
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(g.XOf(i), (i + 0.5) * ChartGeometry::kCandleStep);
    EXPECT_GE(g.volumePane.top(), g.pricePane.bottom());
    // Every bar has volume 10, the largest in view, and it maps to the pane's top, so the volume
    // scale gets no added room.
    EXPECT_DOUBLE_EQ(g.YOfVolume(10), g.volumePane.top());
    EXPECT_DOUBLE_EQ(g.YOfVolume(0), g.volumePane.top() + g.volumePane.height());
}

TEST(ChartGeometryTest, ThousandsOfBarsKeepTheNewestInView)
{
    std::vector<KlineDataField> lines;
    lines.push_back(Line(100, 1000, 1, 100)); // a spike that scrolls out of view
    for (int i = 1; i < 5000; ++i)
        lines.push_back(Line(100 + i % 7, 110, 95, 101, i));
    const ChartModel m = Shown(lines);
    const ChartGeometry g = ChartGeometry::Compute(kCanvas, m);
    EXPECT_EQ(g.count, 100);
    // Only the newest 100 fit, so the window starts at 5000 - 100 = 4900 and the spike at index 0
    // is out of view.
    EXPECT_EQ(g.first, 4900);
    EXPECT_LT(g.priceHigh, 200) << "range from the visible bars only";
    EXPECT_GT(g.priceLow, 50);
    EXPECT_DOUBLE_EQ(g.XOf(4999), 800 - ChartGeometry::kCandleStep / 2);
    EXPECT_DOUBLE_EQ(g.volumeHigh, 4999);
}

TEST(ChartGeometryTest, TimeSharingSpreadsClosesAndCentresTheReference)
{
    std::vector<KlineDataField> lines;
    for (int i = 0; i < 400; ++i)
        lines.push_back(Line(0, 0, 0, 50 + (i % 3)));
    // Period 0 draws closes as a line; the quote's pre-settle of 48 is the reference the range
    // centres on.
    const ChartModel m = Shown(lines, 0, Quote("FO_CL_1907", 51, 0, 48));
    const ChartGeometry g = ChartGeometry::Compute(kCanvas, m);
    EXPECT_EQ(g.count, 400);
    EXPECT_DOUBLE_EQ(g.step, 2.0);
    // Closes run 50..52 against a reference of 48: the range is 44..52 plus room.
    EXPECT_NEAR(g.YOfPrice(48), g.pricePane.top() + g.pricePane.height() / 2.0, 1e-9);
    EXPECT_LT(g.priceLow, 44.0);
    EXPECT_GT(g.priceHigh, 52.0);

    // More points than pixels: the newest ones, one a pixel.
    std::vector<KlineDataField> many(3000);
    // generate calls Line once per element, so each point gets its own later time instead of the
    // shared time 0 of the default-built fields.
    std::generate(many.begin(), many.end(), [] { return Line(1, 1, 1, 1); });
    const ChartGeometry dense = ChartGeometry::Compute(kCanvas, Shown(many, 0));
    EXPECT_EQ(dense.count, 800);
    // 800 points, one a pixel, starting at 3000 - 800 = 2200.
    EXPECT_EQ(dense.first, 2200);
}

TEST(ChartGeometryTest, DegenerateInputsGiveAUsableRange)
{
    struct Case {
        const char* what;
        std::vector<KlineDataField> lines;
        QSize size;
        int count;
    } cases[] = {
        { "no bars", {}, kCanvas, 0 },
        { "one flat bar", { Line(5, 5, 5, 5) }, kCanvas, 1 },
        { "all zero", { Line(0, 0, 0, 0) }, kCanvas, 1 },
        { "huge spread", { Line(-1e308, 1e308, -1e308, 1e308) }, kCanvas, 1 },
        { "tiny canvas", { Line(1, 2, 0, 1), Line(1, 2, 0, 1) }, QSize(3, 3), 1 },
        { "empty canvas", { Line(1, 2, 0, 1) }, QSize(0, 0), 1 },
    };
    for (const auto& c : cases) {
        // Flat and all-zero bars give a zero span, and the huge one a span of 2e308, above the
        // largest double; on the 3 by 3 canvas only one of the two bars is counted.
        const ChartGeometry g = ChartGeometry::Compute(c.size, Shown(c.lines));
        EXPECT_EQ(g.count, c.count) << c.what;
        EXPECT_LT(g.priceLow, g.priceHigh) << c.what;
        EXPECT_TRUE(std::isfinite(g.YOfPrice(0))) << c.what;
        EXPECT_GT(g.pricePane.height(), 0) << c.what;
    }
}

TEST(ChartModelTest, ShowKeepsFiniteBarsAndTheirTitle)
{
    const ChartModel m
        = Shown({ Line(1, 2, 0.5, 1.5, 7), Line(kNaN, 2, 1, 1), Line(1, kInf, 1, 1), Line(1, 2, -kInf, 1),
                    Line(1, 2, 1, kNaN), Line(3, 2, 4, 1), Line(3, 3.5, 1, 4, kNaN) },
            5);
    // Only the first and last bars survive. Four carry a NaN or infinite price, and Line(3, 2, 4,
    // 1) has its high below its low. A NaN volume does not drop its bar.
    ASSERT_EQ(m.Bars().size(), 2u);
    EXPECT_DOUBLE_EQ(m.Bars()[0].volume, 7);
    // High and low that do not enclose open and close are widened.
    EXPECT_DOUBLE_EQ(m.Bars()[1].high, 4);
    EXPECT_DOUBLE_EQ(m.Bars()[1].low, 1);
    EXPECT_DOUBLE_EQ(m.Bars()[1].volume, 0);
    EXPECT_EQ(m.Decimals(), 2);
    EXPECT_EQ(m.Title(), QStringLiteral("美原油 FO_CL_1907 1小时"));
    EXPECT_EQ(ChartModel::PeriodName(0), QStringLiteral("分时"));
    EXPECT_EQ(ChartModel::PeriodName(9), QStringLiteral("日线"));
}

TEST(ChartModelTest, QuotesMoveTheLastBarOfTheContractOnScreen)
{
    struct Step {
        const char* what;
        QuoteDetailField quote;
        bool moved;
        double close, high, low, volume;
    };
    ChartModel m = Shown({ Line(1, 1, 1, 1), Line(10, 12, 9, 11, 5) }, 1, Quote("FO_CL_1907", 11, 1000));
    // Each quote takes the fixture clock's current time, which is the newest bar's own time, so
    // each falls in that bar.
    const Step steps[] = {
        // The bar starts at open 10, high 12, low 9, close 11, volume 5; the
        // first quote's total volume 1000 was given with the bars.
        { "other contract", Quote("FO_CL_1908", 50, 2000), false, 11, 12, 9, 5 },
        { "default quote", QuoteDetailField(), false, 11, 12, 9, 5 },
        { "inside the bar", Quote("FO_CL_1907", 10.5, 1003), true, 10.5, 12, 9, 8 },
        { "new high", Quote("FO_CL_1907", 13, 1010), true, 13, 13, 9, 15 },
        { "new low", Quote("FO_CL_1907", 8.25, 1010), true, 8.25, 13, 8.25, 15 },
        { "NaN last", Quote("FO_CL_1907", kNaN, 1100), false, 8.25, 13, 8.25, 15 },
        { "infinite last", Quote("FO_CL_1907", kInf, 1100), false, 8.25, 13, 8.25, 15 },
        { "no trade yet", Quote("FO_CL_1907", 0, 1100), false, 8.25, 13, 8.25, 15 },
        { "total falls: new day", Quote("FO_CL_1907", 9, 4), true, 9, 13, 8.25, 15 },
        { "grows from new base", Quote("FO_CL_1907", 9, 6), true, 9, 13, 8.25, 17 },
        { "NaN volume", Quote("FO_CL_1907", 9.5, kNaN), true, 9.5, 13, 8.25, 17 },
    };
    // A matching quote adds the rise of the day total since the last counted quote: 1003 - 1000
    // adds 3 to 5, then 1010 - 1003 reaches 15. A falling total keeps the volume and becomes the
    // new base, so 6 after 4 adds 2.
    for (const auto& s : steps) {
        EXPECT_EQ(m.ApplyQuote(s.quote), s.moved) << s.what;
        const auto& bar = m.Bars().back();
        EXPECT_DOUBLE_EQ(bar.close, s.close) << s.what;
        EXPECT_DOUBLE_EQ(bar.high, s.high) << s.what;
        EXPECT_DOUBLE_EQ(bar.low, s.low) << s.what;
        EXPECT_DOUBLE_EQ(bar.volume, s.volume) << s.what;
        EXPECT_DOUBLE_EQ(bar.open, 10) << s.what;
        EXPECT_DOUBLE_EQ(m.Bars().front().close, 1) << "older bars never move: " << s.what;
    }
}

TEST(ChartModelTest, QuotesWithoutBarsChangeNothing)
{
    ChartModel m = Shown({});
    EXPECT_FALSE(m.ApplyQuote(Quote("FO_CL_1907", 10, 10)));
    EXPECT_TRUE(m.Bars().empty());
    ChartModel blank;
    EXPECT_FALSE(blank.ApplyQuote(QuoteDetailField()));
    EXPECT_TRUE(blank.Title().isEmpty());
}

TEST(ChartModelTest, RepliesAreDrawnInTimeOrderWithoutBrokenOrTwinBars)
{
    // 500 bars newest first; bars 7, 57, ... repeat the time of the next one,
    // bars 3, 103, ... have the high below the low.
    std::vector<KlineDataField> lines;
    for (std::uint64_t i = 500; i-- > 0;)
        lines.push_back(
            Line(10, i % 100 == 3 ? 8 : 11, 9, 10 + i * 0.01, 1, (i % 50 == 7 ? i + 1 : i) * 60000));
    ChartModel m;
    const chartell::ShowCounts counts = m.Show(Crude(), "FO_CL_1907", QuoteDetailField(), 1, lines);
    // Broken bars are i = 3, 103, 203, 303, 403 and twins i = 7, 57, ..., 457, so 500 - 5 - 10 =
    // 485 remain.
    ASSERT_EQ(m.Bars().size(), 485u);
    for (size_t i = 1; i < m.Bars().size(); ++i)
        ASSERT_LT(m.Bars()[i - 1].time, m.Bars()[i].time) << i;
    // Sorted, index 6 holds time 8 minutes, met first as bar 8 and then as bar 7; the later one,
    // bar 7 with close 10.07, is kept.
    EXPECT_DOUBLE_EQ(m.Bars()[6].close, 10.07) << "of one time, the bar received last";
    EXPECT_EQ(ChartModel::Describe("FO_CL_1907", 1, counts, m.Bars().size()),
        QStringLiteral("K-lines of FO_CL_1907 period 1: 500 received, 485 shown; dropped 5 broken, 10 of a "
                       "time already met, 0 oldest beyond the limit; put in time order"));
    // kMaxBars + 10 bars with rising times exceed the limit by 10, and Show reports the 10 oldest
    // as trimmed.
    lines.resize(ChartModel::kMaxBars + 10);
    std::generate(lines.begin(), lines.end(), [] { return Line(1, 1, 1, 1); });
    EXPECT_EQ(m.Show(Crude(), "FO_CL_1907", QuoteDetailField(), 1, lines).trimmed, 10u) << "the oldest go";
}

TEST(ChartModelTest, AQuoteAfterTheNewestBarsPeriodStartsANewBar)
{
    constexpr std::uint64_t kMin = 60000, kHour = 60 * kMin,
                            k0 = 1600000000000ULL / kHour * kHour + 30 * kMin;
    struct Step {
        std::uint64_t at; // after the newest bar of the reply, which lies at half past on the server's day
        double last, dayVolume;
        bool moved;
        std::uint64_t newestAt; // of the newest bar after the quote
        double open, close, volume;
    } steps[] = {
        { 10 * kMin, 11, 1010, true, 0, 10, 11, 15 }, // inside the newest bar
        { kHour + 5, 12, 1030, true, kHour, 12, 12, 20 }, // the next hour
        { kHour - 1, 1, 2000, false, kHour, 12, 12, 20 }, // back in time
        { 7 * kHour + 1, 14, 1040, true, 7 * kHour, 14, 14, 10 }, // a jump of hours
        { 36500 * 24 * kHour, 15, 1050, false, 7 * kHour, 14, 14, 10 }, // a century ahead
        { 8 * kHour, 16, 3, true, 8 * kHour, 16, 16, 0 }, // the day total falls
    };
    ChartModel m = Shown({ Line(10, 10, 10, 10, 5, k0) }, 5, Quote("FO_CL_1907", 10, 1000, 0, k0));
    for (const auto& s : steps) {
        // A new bar opens at the newest bar's time plus the whole periods passed: a quote at k0 +
        // 7 h + 1 ms, after the bar at k0 + 1 h, opens one at k0 + 7 h. Its volume is the rise in
        // the total, 1030 - 1010 = 20. Rejected quotes leave the base as it was, so 1040 - 1030
        // gives 10.
        EXPECT_EQ(m.ApplyQuote(Quote("FO_CL_1907", s.last, s.dayVolume, 0, k0 + s.at)), s.moved) << s.at;
        const chartell::Bar& bar = m.Bars().back();
        EXPECT_EQ(bar.time - k0, s.newestAt) << s.at;
        EXPECT_EQ(
            std::make_tuple(bar.open, bar.close, bar.volume), std::make_tuple(s.open, s.close, s.volume))
            << s.at;
    }
    EXPECT_EQ(m.Bars().size(), 4u);

    // Three minutes of quotes, a lot every second: three new one-minute
    // candles of 60 lots each; the time-sharing line only moves.
    for (int period : { 1, 0 }) {
        ChartModel chart
            = Shown({ Line(10, 10, 10, 10, 0, k0) }, period, Quote("FO_CL_1907", 10, 100, 0, k0));
        for (std::uint64_t s = 1; s <= 180; ++s)
            chart.ApplyQuote(Quote("FO_CL_1907", 10, 100 + s, 0, k0 + s * 1000));
        EXPECT_EQ(chart.Bars().size(), period == 0 ? 1u : 4u);
        EXPECT_DOUBLE_EQ(chart.Bars()[period == 0 ? 0 : 2].volume, period == 0 ? 180 : 60);
    }
}
