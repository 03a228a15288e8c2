// The current contract's panels: its quote detail, depth levels and latest
// trades, each figure drawn from a quote held here as numbers.
#include "contractpanels.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QLabel>

#include "boardstyle.h"
#include "contractkey.h"
#include "helpers.h"
#include "panelcolumn.h"

namespace
{

constexpr size_t kMaxTicks = 8;
const QString kNoValue = QStringLiteral("---");

using BoardStyle::Amount;

} // namespace

ContractPanels::ContractPanels(Ui_KwTradeClientClass& ui)
    : m_ui(ui)
{
}

void ContractPanels::ClearTicks()
{
    m_ticks.clear();
}

void ContractPanels::ShowContractName(const CommodityField& commodity, const std::string& key)
{
    m_ui.current_contract->setText(QString::fromUtf8(commodity.commodity_name().c_str()) + QLatin1Char(' ')
        + QString::fromStdString(commodity.commodity_no() + ContractKey::Parse(key).contractNo));
}

void ContractPanels::UpdateQuotePanel(const QuoteDetailField& q, bool found)
{
    m_panelQuote = found ? q : QuoteDetailField();
    m_panelQuoteShown = found;
    const auto Price = [this](double v) { return BoardStyle::Price(v, m_currentDecimals); };
    const std::pair<QLabel*, QString> texts[] = {
        // No trade yet is no price.
        { m_ui.last_price_2, BoardStyle::NoTrade(q.last()) ? kNoValue : Price(q.last()) },
        { m_ui.last_vol, Amount(q.last_vol()) },
        { m_ui.vol, Amount(q.volume()) },
        { m_ui.position_vol, Amount(q.position()) },
        { m_ui.open_price, Price(q.open()) },
        { m_ui.high_price, Price(q.high()) },
        { m_ui.low_price, Price(q.low()) },
        { m_ui.presttle, Price(q.pre_settle()) },
        { m_ui.ask_price_2, Price(q.ask_price()) },
        { m_ui.bid_price_2, Price(q.bid_price()) },
        { m_ui.ask_price, Price(q.ask_price()) },
        { m_ui.ask_vol, Amount(q.ask_vol()) },
        { m_ui.bid_price, Price(q.bid_price()) },
        { m_ui.bid_vol, Amount(q.bid_vol()) },
    };
    for (const auto& label : texts)
        label.first->setText(found ? label.second : kNoValue);
}

void ContractPanels::ColourQuotePanel(const QuoteDetailField* quote)
{
    // Without a quote the panel shows "---", which is no price to colour;
    // nor is what is not a number.
    const auto priceStyle = [quote](double v) {
        if (!quote || !std::isfinite(v) || !std::isfinite(quote->pre_settle()))
            return BoardStyle::kDetailNeutral;
        return BoardStyle::AtOrAbove(v, quote->pre_settle()) ? BoardStyle::kDetailUp
                                                             : BoardStyle::kDetailDown;
    };
    const QuoteDetailField none;
    const QuoteDetailField& q = quote ? *quote : none;
    for (QLabel* label :
        { m_ui.last_vol, m_ui.vol, m_ui.position_vol, m_ui.presttle, m_ui.ask_vol, m_ui.bid_vol })
        label->setStyleSheet(BoardStyle::kDetailNeutral);
    const std::pair<QLabel*, double> prices[] = {
        { m_ui.open_price, q.open() },
        { m_ui.high_price, q.high() },
        { m_ui.low_price, q.low() },
        { m_ui.ask_price_2, q.ask_price() },
        { m_ui.ask_price, q.ask_price() },
        { m_ui.bid_price_2, q.bid_price() },
        { m_ui.bid_price, q.bid_price() },
    };
    for (const auto& price : prices)
        price.first->setStyleSheet(priceStyle(price.second));
    const QString& lastStyle
        = BoardStyle::NoTrade(q.last()) ? BoardStyle::kDetailNeutral : priceStyle(q.last());
    m_ui.last_price_2->setStyleSheet(lastStyle + BoardStyle::kLastPriceFont);
}

ContractPanels::DepthLabels ContractPanels::DepthLevelLabels(size_t level) const
{
    const DepthLabels levels[] = {
        { m_ui.ask_price2, m_ui.ask_vol2, m_ui.bid_price2, m_ui.bid_vol2 },
        { m_ui.ask_price3, m_ui.ask_vol3, m_ui.bid_price3, m_ui.bid_vol3 },
        { m_ui.ask_price4, m_ui.ask_vol4, m_ui.bid_price4, m_ui.bid_vol4 },
        { m_ui.ask_price5, m_ui.ask_vol5, m_ui.bid_price5, m_ui.bid_vol5 },
    };
    return levels[level];
}

// "---" is no price: it has no colour of a rise or a fall.
void ContractPanels::ClearDepthLevel(size_t level)
{
    const DepthLabels labels = DepthLevelLabels(level);
    for (QLabel* label : { labels.askPrice, labels.askVol, labels.bidPrice, labels.bidVol }) {
        label->setText(kNoValue);
        label->setStyleSheet(BoardStyle::kDepthNeutral);
    }
    m_depthShown[level] = DepthShown();
}

void ContractPanels::ResetDepthPanel()
{
    for (size_t level = 0; level < m_depthShown.size(); ++level)
        ClearDepthLevel(level);
}

void ContractPanels::ResetTickerPanel()
{
    for (QLabel* label : { m_ui.ticker_time_0, m_ui.ticker_price_0, m_ui.ticker_vol_0, m_ui.ticker_time_1,
             m_ui.ticker_price_1, m_ui.ticker_vol_1, m_ui.ticker_time_2, m_ui.ticker_price_2,
             m_ui.ticker_vol_2, m_ui.ticker_time_3, m_ui.ticker_price_3, m_ui.ticker_vol_3,
             m_ui.ticker_time_4, m_ui.ticker_price_4, m_ui.ticker_vol_4, m_ui.ticker_time_5,
             m_ui.ticker_price_5, m_ui.ticker_vol_5, m_ui.ticker_time_6, m_ui.ticker_price_6,
             m_ui.ticker_vol_6, m_ui.ticker_time_7, m_ui.ticker_price_7, m_ui.ticker_vol_7 })
        label->setText(QString());
}

void ContractPanels::ClearSelectedPanels()
{
    QuoteDetailField none;
    UpdateQuotePanel(none, false);
    for (QLabel* label : { m_ui.last_vol, m_ui.vol, m_ui.position_vol, m_ui.presttle, m_ui.ask_vol,
             m_ui.bid_vol, m_ui.open_price, m_ui.high_price, m_ui.low_price, m_ui.ask_price_2, m_ui.ask_price,
             m_ui.bid_price_2, m_ui.bid_price })
        label->setStyleSheet(BoardStyle::kDetailNeutral);
    m_ui.last_price_2->setStyleSheet(BoardStyle::kDetailNeutral + BoardStyle::kLastPriceFont);
    ResetDepthPanel();
    m_ticks.clear();
    ResetTickerPanel();
}

// Levels 2 to 5 shown beside a new level 1 that they cross or touch are older
// than it: they go until the next depth push rather than show a crossed book.
void ContractPanels::DropCrossedDepth(const QuoteDetailField& quote)
{
    const DepthShown& level2 = m_depthShown[0];
    const bool crossed = level2.shown
        && ((level2.ask > 0 && quote.ask_price() > 0 && level2.ask <= quote.ask_price())
            || (quote.bid_price() > 0 && level2.bid >= quote.bid_price()));
    if (crossed)
        ResetDepthPanel();
}

void ContractPanels::UpdateTickerPanel()
{
    // Row 0 is the bottom row; the oldest tick sits highest.
    QLabel* const times[] = { m_ui.ticker_time_0, m_ui.ticker_time_1, m_ui.ticker_time_2, m_ui.ticker_time_3,
        m_ui.ticker_time_4, m_ui.ticker_time_5, m_ui.ticker_time_6, m_ui.ticker_time_7 };
    QLabel* const prices[]
        = { m_ui.ticker_price_0, m_ui.ticker_price_1, m_ui.ticker_price_2, m_ui.ticker_price_3,
              m_ui.ticker_price_4, m_ui.ticker_price_5, m_ui.ticker_price_6, m_ui.ticker_price_7 };
    QLabel* const volumes[] = { m_ui.ticker_vol_0, m_ui.ticker_vol_1, m_ui.ticker_vol_2, m_ui.ticker_vol_3,
        m_ui.ticker_vol_4, m_ui.ticker_vol_5, m_ui.ticker_vol_6, m_ui.ticker_vol_7 };
    for (size_t i = 0; i < m_ticks.size() && i < kMaxTicks; ++i) {
        const TickerField& tick = m_ticks[i];
        const size_t row = kMaxTicks - 1 - i;
        // The time of day, "hh:mm:ss", of "YYYY-MM-DD hh:mm:ss.mmm".
        const std::string stamp = MsToString(static_cast<std::int64_t>(tick.time_flag()));
        times[row]->setText(QString::fromStdString(stamp).mid(11, 8));
        prices[row]->setText(BoardStyle::Price(tick.price(), m_currentDecimals));
        volumes[row]->setText(Amount(tick.volume()));
    }
    // Where the panels are taller than the window, the newest trade stays in view.
    if (m_panelColumn && !m_ticks.empty())
        m_panelColumn->Follow(times[kMaxTicks - std::min(m_ticks.size(), kMaxTicks)]);
}

void ContractPanels::ShowDepth(const DepthQuoteField& depth)
{
    // Level 1 is the quote detail's; other levels do not exist.
    if (depth.level() < 2 || depth.level() > 5)
        return;
    const size_t index = static_cast<size_t>(depth.level() - 2);
    const DepthLabels level = DepthLevelLabels(index);

    // The reference is the previous settlement of the quote on show; none
    // (no quote yet) counts as 0.
    const double reference = m_panelQuoteShown ? m_panelQuote.pre_settle() : 0.0;
    const auto priceStyle = [&](double v) {
        if (!std::isfinite(v) || !std::isfinite(reference))
            return BoardStyle::kDepthNeutral;
        return BoardStyle::AtOrAbove(v, reference) ? BoardStyle::kDepthUp : BoardStyle::kDepthDown;
    };

    // A level inside the level 1 on show is newer than it: it waits for the
    // quote that moves level 1 rather than show a crossed book.
    const double ask1 = m_panelQuoteShown ? m_panelQuote.ask_price() : 0.0;
    const double bid1 = m_panelQuoteShown ? m_panelQuote.bid_price() : 0.0;
    if ((ask1 > 0 && depth.ask_price() > 0 && depth.ask_price() <= ask1)
        || (bid1 > 0 && depth.bid_price() > 0 && depth.bid_price() >= bid1)) {
        ClearDepthLevel(index);
        return;
    }
    level.askPrice->setText(BoardStyle::Price(depth.ask_price(), m_currentDecimals));
    level.askPrice->setStyleSheet(priceStyle(depth.ask_price()));
    level.bidPrice->setText(BoardStyle::Price(depth.bid_price(), m_currentDecimals));
    level.bidPrice->setStyleSheet(priceStyle(depth.bid_price()));
    level.askVol->setText(Amount(depth.ask_vol()));
    level.askVol->setStyleSheet(BoardStyle::kDepthNeutral);
    level.bidVol->setText(Amount(depth.bid_vol()));
    level.bidVol->setStyleSheet(BoardStyle::kDepthNeutral);
    m_depthShown[index] = DepthShown { true, depth.ask_price(), depth.bid_price() };
}

void ContractPanels::AddTick(const TickerField& ticker)
{
    m_ticks.push_back(ticker);
    if (m_ticks.size() > kMaxTicks)
        m_ticks.erase(m_ticks.begin());
    UpdateTickerPanel();
}
