#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <QRect>
#include <QString>

#include "kw.pb.ostrel2.pb.h"

namespace chartell
{

struct Bar {
    std::uint64_t time = 0; // milliseconds since 1970
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    double volume = 0;
};

// What a K-line reply held and what of it is shown.
struct ShowCounts {
    std::size_t received = 0;
    std::size_t broken = 0; // a price not finite, or the high below the low
    std::size_t merged = 0; // a second bar of a time already met
    std::size_t trimmed = 0; // the oldest beyond kMaxBars
    bool reordered = false; // not received in time order
};

// What the view shows, kept apart from drawing so that it can be checked
// without a screen. Bars are kept in time order, one per time.
class ChartModel
{
public:
    // Bars kept at most: the oldest go first.
    static constexpr std::size_t kMaxBars = 50000;
    // A quote time this far past the local clock is a faulty peer's: taking it
    // would hold the chart in the future and drop every true quote after it.
    static constexpr std::uint64_t kFutureSlackMs = 24ULL * 3600 * 1000;

    ShowCounts Show(const kw::pb::ostrel2::CommodityField& commodity, const std::string& contractCode,
        const kw::pb::ostrel2::QuoteDetailField& quote, int period,
        const std::vector<kw::pb::ostrel2::KlineDataField>& lines);

    // A quote of the contract on screen, by its own time: within the newest
    // bar's period it moves that bar; after it, it starts a new bar (but on
    // the time-sharing line, which only moves its newest point); before it,
    // or far in the future, it is dropped. True when a bar moved or started.
    bool ApplyQuote(const kw::pb::ostrel2::QuoteDetailField& quote);

    void Clear();

    const std::vector<Bar>& Bars() const { return m_bars; }
    const std::string& Contract() const { return m_contract; }
    int Period() const { return m_period; }
    int Decimals() const { return m_decimals; }
    double Reference() const { return m_reference; }
    QString Title() const;

    static QString PeriodName(int period);
    // Length of one bar of the period in milliseconds; 0 for the time-sharing
    // line and periods without a fixed length.
    static std::uint64_t PeriodMs(int period);
    static QString Describe(
        const std::string& contract, int period, const ShowCounts& counts, std::size_t shown);

private:
    void TrimOldest(std::size_t keep);

    std::vector<Bar> m_bars;
    std::string m_contract;
    QString m_name;
    int m_period = 0;
    int m_decimals = 2;
    double m_reference = 0; // previous settlement: the base line of the time-sharing view
    double m_dayVolume = 0; // cumulative volume of the last quote, to turn totals into increments
    bool m_haveDayVolume = false;
};

// Where bars land on a canvas of a given size. The newest bars are kept in
// view; older ones scroll off the left edge. The sizes below are those at
// 96 DPI; at `scale` times that the text and the room around it grow alike.
class ChartGeometry
{
public:
    static constexpr int kTitleHeight = 24;
    static constexpr int kAxisWidth = 72;
    static constexpr int kTimeAxisHeight = 20;
    static constexpr int kPaneGap = 6;
    static constexpr double kCandleStep = 8.0;
    // Pixel sizes of the title and the axis labels.
    static constexpr int kTitleText = 14;
    static constexpr int kAxisText = 11;

    // The scale of a canvas of that logical DPI: the panels' texts, given in
    // points, grow in proportion to it.
    static double ScaleForDpi(double logicalDpi);
    static ChartGeometry Compute(const QSize& size, const ChartModel& model, double scale = 1.0);

    int Scaled(double size) const { return static_cast<int>(std::lround(size * scale)); }

    double XOf(int index) const; // centre of bar `index` (index into the model's bars)
    double YOfPrice(double price) const;
    double YOfVolume(double volume) const;
    double PriceAtY(double y) const;

    QRect pricePane;
    QRect volumePane;
    int first = 0; // first visible bar
    int count = 0; // visible bars
    double step = kCandleStep;
    double scale = 1.0;
    int titleHeight = kTitleHeight;
    int axisWidth = kAxisWidth;
    int timeAxisHeight = kTimeAxisHeight;
    double priceLow = 0;
    double priceHigh = 1;
    double volumeHigh = 1;
};

} // namespace chartell
