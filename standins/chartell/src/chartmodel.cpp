/*
 * Keeps the bars of the contract on screen, moves them with live quotes and maps them to pixels.
 * Show replaces everything from a server reply: it drops broken bars, widens high and low, sorts,
 * merges bars of one time and trims to kMaxBars, returning counts that Describe turns into a log
 * line. ApplyQuote then rewrites the newest bar or appends one at a period boundary, using the day
 * volume it last saw to give each quote its traded volume. ChartGeometry::Compute reads the model
 * once per paint and lays out the panes, the visible range and the price and volume scales.
 */
#include "chartmodel.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>

namespace chartell
{

namespace
{

    bool Finite(double v)
    {
        return std::isfinite(v);
    }

} // namespace

ShowCounts ChartModel::Show(const kw::pb::ostrel2::CommodityField& commodity, const std::string& contractCode,
    const kw::pb::ostrel2::QuoteDetailField& quote, int period,
    const std::vector<kw::pb::ostrel2::KlineDataField>& lines)
{
    m_contract = contractCode;
    m_name = QString::fromStdString(commodity.commodity_name());
    m_period = period;
    // dot_size is capped at 8 decimals for the labels.
    m_decimals = static_cast<int>(std::min<std::uint32_t>(commodity.dot_size(), 8));
    m_reference = Finite(quote.pre_settle()) ? quote.pre_settle() : 0.0;
    // The quote's day volume is the base that the next quote's rise is measured from; without a
    // positive one, the first live quote only sets the base.
    m_haveDayVolume = Finite(quote.volume()) && quote.volume() > 0;
    m_dayVolume = m_haveDayVolume ? quote.volume() : 0.0;

    ShowCounts counts;
    counts.received = lines.size();
    m_bars.clear();
    m_bars.reserve(lines.size());
    for (const auto& line : lines) {
        if (!Finite(line.open()) || !Finite(line.high()) || !Finite(line.low()) || !Finite(line.close())
            || line.high() < line.low()) {
            ++counts.broken;
            continue;
        }
        Bar bar;
        bar.time = line.time_flag();
        bar.open = line.open();
        bar.close = line.close();
        // A bar whose high and low do not enclose its open and close would
        // draw a body outside its wick.
        bar.high = std::max({ line.high(), line.open(), line.close() });
        bar.low = std::min({ line.low(), line.open(), line.close() });
        // Volumes that are not finite or not positive count as 0.
        bar.volume = Finite(line.volume()) && line.volume() > 0 ? line.volume() : 0.0;
        // reordered marks any bar older than the one before it, so the sort runs only when needed.
        if (!m_bars.empty() && bar.time < m_bars.back().time)
            counts.reordered = true;
        m_bars.push_back(bar);
    }
    // Stable, so that of bars with one time the last received comes last and
    // stands for them: a later copy of a bar is its newer state.
    if (counts.reordered)
        std::stable_sort(
            m_bars.begin(), m_bars.end(), [](const Bar& a, const Bar& b) { return a.time < b.time; });
    // Merges runs of one time in place, the later copy overwriting the kept one: times 1, 3, 2, 3
    // sort to 1, 2, 3, 3 and leave 1, 2 and the second 3, with merged at 1.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_bars.size(); ++i) {
        if (kept > 0 && m_bars[kept - 1].time == m_bars[i].time) {
            m_bars[kept - 1] = m_bars[i];
            ++counts.merged;
        } else {
            m_bars[kept++] = m_bars[i];
        }
    }
    m_bars.resize(kept);
    if (m_bars.size() > kMaxBars) {
        counts.trimmed = m_bars.size() - kMaxBars;
        TrimOldest(kMaxBars);
    }
    return counts;
}

bool ChartModel::ApplyQuote(const kw::pb::ostrel2::QuoteDetailField& quote)
{
    // Bars from Show must already be there, and only quotes for its contract count.
    if (m_bars.empty() || quote.contract_code() != m_contract)
        return false;
    const double last = quote.last();
    // A zero last price is a contract that has not traded yet.
    if (!Finite(last) || last == 0.0)
        return false;
    const std::uint64_t time = quote.time_flag();
    // A clock before the epoch is read as 0, so the unsigned sum below cannot wrap from a negative
    // value.
    const std::uint64_t now
        = static_cast<std::uint64_t>(std::max<qint64>(0, QDateTime::currentMSecsSinceEpoch()));
    // A quote from before the newest bar never rewrites it.
    if (time < m_bars.back().time || time > now + kFutureSlackMs)
        return false;

    double rise = 0;
    const double dayVolume = quote.volume();
    // With a base of 1000 and a quote of 1030 the rise is 30; a quote of 400 gives no rise, and
    // 400 becomes the base.
    if (Finite(dayVolume) && dayVolume >= 0) {
        if (m_haveDayVolume && dayVolume > m_dayVolume)
            rise = dayVolume - m_dayVolume;
        // A smaller total is a new trading day: it only becomes the new base.
        m_dayVolume = dayVolume;
        m_haveDayVolume = true;
    }
    // A zero previous settlement leaves the known reference in place.
    if (Finite(quote.pre_settle()) && quote.pre_settle() != 0.0)
        m_reference = quote.pre_settle();

    // Bars start a whole number of periods after the newest one, which the
    // server laid on its own day; a gap without quotes stays without bars.
    const std::uint64_t length = PeriodMs(m_period);
    const std::uint64_t newest = m_bars.back().time;
    // time is at least newest by the check above, so the difference cannot wrap; period 0 and
    // unknown periods have length 0 and never start bars.
    if (length > 0 && time - newest >= length) {
        Bar bar;
        // Rounds down to whole periods: with 5-minute bars (300000 ms) and a quote 700000 ms after
        // the newest bar, the new bar starts 600000 ms after it.
        bar.time = newest + (time - newest) / length * length;
        bar.open = bar.high = bar.low = bar.close = last;
        bar.volume = rise;
        m_bars.push_back(bar);
        // The list may grow an eighth beyond the limit before it is cut back, so the erase at the
        // front runs once every kMaxBars / 8 new bars rather than on each one.
        if (m_bars.size() > kMaxBars + kMaxBars / 8)
            TrimOldest(kMaxBars);
        return true;
    }
    // Inside the newest bar's period, the quote moves its close and stretches its high and low.
    Bar& bar = m_bars.back();
    bar.close = last;
    bar.high = std::max(bar.high, last);
    bar.low = std::min(bar.low, last);
    bar.volume += rise;
    return true;
}

void ChartModel::TrimOldest(std::size_t keep)
{
    // keep must not exceed the number of bars; both callers call this only when there are more
    // bars than keep.
    m_bars.erase(m_bars.begin(), m_bars.end() - static_cast<std::ptrdiff_t>(keep));
}

void ChartModel::Clear()
{
    m_bars.clear();
    m_contract.clear();
    m_name.clear();
    m_period = 0;
    m_reference = 0;
    m_dayVolume = 0;
    m_haveDayVolume = false;
}

QString ChartModel::PeriodName(int period)
{
    switch (period) {
    case 0:
        return QStringLiteral("分时");
    case 1:
        return QStringLiteral("1分钟");
    case 2:
        return QStringLiteral("5分钟");
    case 3:
        return QStringLiteral("15分钟");
    case 4:
        return QStringLiteral("30分钟");
    case 5:
        return QStringLiteral("1小时");
    case 6:
        return QStringLiteral("2小时");
    case 7:
        return QStringLiteral("4小时");
    case 8:
        return QStringLiteral("12小时");
    case 9:
        return QStringLiteral("日线");
    default:
        return QStringLiteral("周期%1").arg(period);
    }
}

// Length of one bar; 0 for the time-sharing line (period 0) and for any number not listed.
std::uint64_t ChartModel::PeriodMs(int period)
{
    constexpr std::uint64_t kMinute = 60 * 1000;
    switch (period) {
    case 1:
        return kMinute;
    case 2:
        return 5 * kMinute;
    case 3:
        return 15 * kMinute;
    case 4:
        return 30 * kMinute;
    case 5:
        return 60 * kMinute;
    case 6:
        return 120 * kMinute;
    case 7:
        return 240 * kMinute;
    case 8:
        return 720 * kMinute;
    case 9:
        return 1440 * kMinute;
    default:
        return 0;
    }
}

QString ChartModel::Describe(
    const std::string& contract, int period, const ShowCounts& counts, std::size_t shown)
{
    return QStringLiteral("K-lines of %1 period %2: %3 received, %4 shown; dropped %5 broken, %6 of a time "
                          "already met, %7 oldest beyond the limit; %8")
        .arg(QString::fromStdString(contract))
        .arg(period)
        .arg(counts.received)
        .arg(shown)
        .arg(counts.broken)
        .arg(counts.merged)
        .arg(counts.trimmed)
        .arg(counts.reordered ? QStringLiteral("put in time order") : QStringLiteral("in time order"));
}

QString ChartModel::Title() const
{
    // Empty after Clear and before any Show.
    if (m_contract.empty())
        return QString();
    return m_name + QLatin1Char(' ') + QString::fromStdString(m_contract) + QLatin1Char(' ')
        + PeriodName(m_period);
}

double ChartGeometry::ScaleForDpi(double logicalDpi)
{
    // 96 DPI is scale 1 and 144 gives 1.5; the result stays within 0.5 to 4.
    return Finite(logicalDpi) ? std::clamp(logicalDpi / 96.0, 0.5, 4.0) : 1.0;
}

ChartGeometry ChartGeometry::Compute(const QSize& size, const ChartModel& model, double scale)
{
    ChartGeometry g;
    g.scale = Finite(scale) ? std::clamp(scale, 0.5, 4.0) : 1.0;
    g.titleHeight = g.Scaled(kTitleHeight);
    g.axisWidth = g.Scaled(kAxisWidth);
    g.timeAxisHeight = g.Scaled(kTimeAxisHeight);
    const int gap = g.Scaled(kPaneGap);
    const double candleStep = kCandleStep * g.scale;
    const int plotWidth = std::max(1, size.width() - g.axisWidth);
    // Height left below the title, the time axis and the pane gap, of which the volume pane gets a
    // fifth: 400 pixels give 80 for volume and 320 for price.
    const int below = std::max(0, size.height() - g.titleHeight - g.timeAxisHeight - gap);
    const int volumeHeight = below / 5;
    const int priceHeight = std::max(1, below - volumeHeight);
    g.pricePane = QRect(0, g.titleHeight, plotWidth, priceHeight);
    g.volumePane = QRect(0, g.titleHeight + priceHeight + gap, plotWidth, std::max(1, volumeHeight));

    const auto& bars = model.Bars();
    const int total = static_cast<int>(bars.size());
    // For example, 240 points over 600 pixels get a step of 2.5; with more than 600 points, only
    // the newest 600 are shown.
    if (model.Period() == 0) {
        // The time-sharing line spreads over the whole width, one pixel a
        // point at the least.
        g.count = std::min(total, plotWidth);
        g.step = g.count > 0 ? static_cast<double>(plotWidth) / g.count : 1.0;
    } else {
        g.step = candleStep;
        // At least one candle is counted, even on a pane narrower than a step.
        g.count = std::min(total, std::max(1, static_cast<int>(plotWidth / candleStep)));
    }
    // The visible bars are always the newest, ending at the last.
    g.first = total - g.count;

    double low = 0, high = 0, volume = 0;
    bool any = false;
    for (int i = g.first; i < total; ++i) {
        const Bar& b = bars[static_cast<size_t>(i)];
        // The line is scaled to its closes, candles to their full range.
        const double barLow = model.Period() == 0 ? b.close : b.low;
        const double barHigh = model.Period() == 0 ? b.close : b.high;
        low = any ? std::min(low, barLow) : barLow;
        high = any ? std::max(high, barHigh) : barHigh;
        volume = std::max(volume, b.volume);
        any = true;
    }
    // With reference 100, low 98 and high 101, the span is 2 and the range becomes 98 to 102.
    if (model.Period() == 0 && model.Reference() != 0.0 && any) {
        // Keep the base line in view, centred as the time-sharing view is read.
        const double span = std::max(std::abs(high - model.Reference()), std::abs(model.Reference() - low));
        low = model.Reference() - span;
        high = model.Reference() + span;
    }
    if (!any) {
        low = 0;
        high = 1;
    }
    // A flat range is opened by 1% of its level: 50 to 50 becomes 49.5 to 50.5; at 0 it opens by 1
    // each way.
    if (!(high > low)) {
        const double pad = std::abs(high) > 0 ? std::abs(high) * 0.01 : 1.0;
        low -= pad;
        high += pad;
    }
    // A 5% margin above and below keeps the extremes off the pane edges.
    const double margin = (high - low) * 0.05;
    g.priceLow = low - margin;
    g.priceHigh = high + margin;
    // Finite inputs can still overflow to infinity in the subtraction above.
    if (!Finite(g.priceHigh - g.priceLow)) {
        g.priceLow = low;
        g.priceHigh = high;
    }
    // A volume scale of at least 1 keeps YOfVolume from dividing by zero.
    g.volumeHigh = volume > 0 ? volume : 1.0;
    return g;
}

double ChartGeometry::XOf(int index) const
{
    // Centre of the bar's slot: the first visible bar sits half a step from the left edge.
    return pricePane.left() + (index - first + 0.5) * step;
}

double ChartGeometry::YOfPrice(double price) const
{
    const double span = priceHigh - priceLow;
    // A degenerate range puts every price at mid-pane.
    if (!(span > 0) || !Finite(span))
        return pricePane.top() + pricePane.height() / 2.0;
    return pricePane.top() + (priceHigh - price) / span * pricePane.height();
}

double ChartGeometry::YOfVolume(double volume) const
{
    return volumePane.top() + volumePane.height() * (1.0 - std::clamp(volume / volumeHigh, 0.0, 1.0));
}

double ChartGeometry::PriceAtY(double y) const
{
    // Inverse of YOfPrice, used for the axis labels.
    return priceHigh - (y - pricePane.top()) / pricePane.height() * (priceHigh - priceLow);
}

} // namespace chartell
