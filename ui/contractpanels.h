#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "kw.pb.ostrel2.pb.h"
#include "ui_kwtradeclient.h"

class PanelColumn;
class QLabel;

// The current contract's detail, depth and trade panels of the window's
// form. What they show is held here as numbers: the colours, the depth's
// reference and the crossed-book rule read these, never the texts. GUI thread only.
class ContractPanels
{
public:
    using CommodityField = kw::pb::ostrel2::CommodityField;
    using QuoteDetailField = kw::pb::ostrel2::QuoteDetailField;
    using TickerField = kw::pb::ostrel2::TickerField;
    using DepthQuoteField = kw::pb::ostrel2::DepthQuoteField;

    explicit ContractPanels(Ui_KwTradeClientClass& ui);

    // The column the panels scroll in, once there is one: the newest trade stays in view.
    void SetColumn(PanelColumn* column) { m_panelColumn = column; }
    // Decimals of the current contract's prices (BoardStyle::Price).
    void SetDecimals(int decimals) { m_currentDecimals = decimals; }

    void ShowContractName(const CommodityField& commodity, const std::string& key);
    void UpdateQuotePanel(const QuoteDetailField& quote, bool found);
    // Colours the detail panel and depth level 1 from a quote of the current
    // contract; null (no quote) leaves every figure neutral.
    void ColourQuotePanel(const QuoteDetailField* quote);
    // Levels 2 to 5 that a new level 1 crosses or touches go.
    void DropCrossedDepth(const QuoteDetailField& quote);
    // A depth level 2 to 5 of the current contract; other levels change nothing.
    void ShowDepth(const DepthQuoteField& depth);
    // A trade of the current contract: the newest eight are shown.
    void AddTick(const TickerField& ticker);
    void ClearTicks();
    std::size_t TickCount() const { return m_ticks.size(); }
    void ResetDepthPanel();
    void ResetTickerPanel();
    void UpdateTickerPanel();
    // The link is lost: the panels show no figure until the contract's quote,
    // depth and trades come again on the new connection.
    void ClearSelectedPanels();

private:
    // The four labels of depth level 2 + `level`.
    struct DepthLabels {
        QLabel *askPrice, *askVol, *bidPrice, *bidVol;
    };
    DepthLabels DepthLevelLabels(std::size_t level) const;
    void ClearDepthLevel(std::size_t level);

    Ui_KwTradeClientClass& m_ui;
    PanelColumn* m_panelColumn = nullptr;
    int m_currentDecimals = -1;
    // What the detail panel and depth levels 2 to 5 show, as numbers.
    QuoteDetailField m_panelQuote;
    bool m_panelQuoteShown = false;
    struct DepthShown {
        bool shown = false;
        double ask = 0;
        double bid = 0;
    };
    std::array<DepthShown, 4> m_depthShown {};
    std::vector<TickerField> m_ticks;
};
