// The current contract: its quote detail, depth and trade panels, the rows
// that select it, and the chart view that draws its K-lines.
#include "quorvel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QLabel>
#include <QModelIndex>

#include "boardstyle.h"
#include "chartell.h"
#include "contractpanels.h"
#include "helpers.h"
#include "mywidget.h"
#include "nquoteclient.h"

void Quorvel::SendContractRequest(ContractRequest request, const std::string& key, int period)
{
    // Every contract request goes through this one virtual method. `period` is used only by
    // QueryKLine; the other requests are passed 0.
    NQuoteClient* client = NQuoteClient::Instance();
    switch (request) {
    case ContractRequest::SubscribeDepth:
        client->SubscribeDepth(key);
        break;
    case ContractRequest::SubscribeTicker:
        client->SubscribeTicker(key);
        break;
    case ContractRequest::UnSubscribeDepth:
        client->UnSubscribeDepth(key);
        break;
    case ContractRequest::UnSubscribeTicker:
        client->UnSubscribeTicker(key);
        break;
    case ContractRequest::QueryKLine:
        client->QueryKLine(key, period);
        break;
    }
}

void Quorvel::SelectContract(const std::string& selected, int period)
{
    // An empty key comes from a period action pressed before any row was clicked.
    if (selected.empty())
        return;
    // The key may be a member that this selection overwrites.
    const std::string key = selected;
    // On this path m_currentPeriod is left unchanged even when `period` differs.
    if (key == m_currentKey) {
        // Asked for again, the contract's depth and trades are renewed: a
        // server that stopped sending them starts again.
        SendContractRequest(ContractRequest::SubscribeDepth, key, 0);
        SendContractRequest(ContractRequest::SubscribeTicker, key, 0);
        SendContractRequest(ContractRequest::QueryKLine, key, period);
        return;
    }

    const CommodityField* commodity = CommodityOfKey(key);
    // Decimals come from the commodity's dot_size; a key whose commodity is not listed uses the
    // shortest form.
    m_panels->SetDecimals(commodity ? BoardStyle::DecimalsOf(commodity->dot_size()) : BoardStyle::kShortest);
    QuoteDetailField quote;
    const bool found = NQuoteClient::Instance()->GetQuote(key, &quote);
    // When the client has no cached quote, the panel is shown empty and left uncoloured.
    m_panels->UpdateQuotePanel(quote, found);
    // Coloured now, not at the next quote, which a quiet market may not send.
    m_panels->ColourQuotePanel(found ? &quote : nullptr);
    // Trade and depth panels held the previous contract's figures.
    m_panels->ResetTickerPanel();
    m_panels->ResetDepthPanel();

    // The label names the contract whose prices the panel shows, which need
    // not be the commodity's main contract.
    if (commodity)
        m_panels->ShowContractName(*commodity, key);

    // Empty on the first selection, when there is nothing to unsubscribe.
    if (!m_currentKey.empty()) {
        SendContractRequest(ContractRequest::UnSubscribeDepth, m_currentKey, 0);
        SendContractRequest(ContractRequest::UnSubscribeTicker, m_currentKey, 0);
    }
    // Old trades are cleared before the new contract's subscription, so no tick of the previous
    // contract stays in the list.
    m_panels->ClearTicks();
    SendContractRequest(ContractRequest::SubscribeDepth, key, 0);
    SendContractRequest(ContractRequest::SubscribeTicker, key, 0);
    // Set before the K-line request. Replies are handled later on the GUI thread and are matched
    // against this key.
    m_currentKey = key;
    m_currentPeriod = period;
    SendContractRequest(ContractRequest::QueryKLine, key, period);
}

const Quorvel::CommodityField* Quorvel::CommodityOfKey(const std::string& key) const
{
    // Only the security type and commodity number are compared, so keys of one commodity with
    // different contract numbers give the same commodity.
    const int type = ContractKeyType(key);
    const std::string commodityNo = ContractKeyPart1(key);
    const std::vector<CommodityField>& commodities = Commodities();
    const auto commodity = std::find_if(commodities.begin(), commodities.end(), [&](const CommodityField& c) {
        return c.security_type() == type && c.commodity_no() == commodityNo;
    });
    return commodity == commodities.end() ? nullptr : &*commodity;
}

void Quorvel::OnQuote(const QuoteDetailField& quote)
{
    if (quote.contract_code() == m_currentKey) {
        m_panels->UpdateQuotePanel(quote, true);
        m_panels->DropCrossedDepth(quote);
        m_panels->ColourQuotePanel(&quote);
    }
    // The chart view, once it exists, receives every quote whatever its contract.
    if (m_chartView)
        m_chartView->UpdateQuote(quote);
}

void Quorvel::OnDepthQuote(const DepthQuoteField& depth)
{
    // Depth of any other contract is dropped.
    if (depth.contract_code() == m_currentKey)
        m_panels->ShowDepth(depth);
}

void Quorvel::OnTickerQuote(const TickerField& ticker)
{
    // Passed on without comparing the ticker's contract to m_currentKey.
    m_panels->AddTick(ticker);
}

std::vector<Quorvel::CommodityField>::const_iterator Quorvel::FindCommodity(
    std::vector<CommodityField>::const_iterator first, std::vector<CommodityField>::const_iterator last,
    const RspReqQryHistoryField& kline)
{
    // Same match as CommodityOfKey, over a given range and from the reply's contract key.
    const int type = ContractKeyType(kline.contract_code());
    const std::string commodityNo = ContractKeyPart1(kline.contract_code());
    return std::find_if(first, last, [&](const CommodityField& c) {
        return c.security_type() == type && c.commodity_no() == commodityNo;
    });
}

void Quorvel::OnKline(const RspReqQryHistoryField& kline)
{
    // The chart view is created on the first K-line reply, and attached to the host's native
    // window only when the host exists.
    if (!m_chartView) {
        m_chartView = CreateChartell();
        if (m_chartHost) {
            m_chartHost->SetChartView(m_chartView);
            m_chartView->AttachWindow(static_cast<std::uintptr_t>(m_chartHost->winId()));
        }
    }

    std::vector<kw::pb::ostrel2::KlineDataField> bars(kline.lines().begin(), kline.lines().end());
    QuoteDetailField quote;
    // GetQuote's result is not checked, so the quote may stay default-constructed.
    NQuoteClient::Instance()->GetQuote(kline.contract_code(), &quote);
    const std::vector<CommodityField>& commodities = Commodities();
    const auto commodity = FindCommodity(commodities.cbegin(), commodities.cend(), kline);
    // When the reply's commodity is not listed, nothing is drawn, but the page can still switch
    // below.
    if (commodity != commodities.cend())
        m_chartView->ShowKlines(*commodity, kline.contract_code(), quote, kline.period(), bars);

    if (m_loggedIn) {
        ui.tabWidget->setCurrentIndex(1);
        // The folding buttons serve the quote lists, so they are hidden on the chart page.
        if (m_expandButton)
            m_expandButton->hide();
        if (m_collapseButton)
            m_collapseButton->hide();
    }
}

void Quorvel::OnLogin(bool needChange)
{
    m_loggedIn = true;
    // False, as from the login action or the prompt timer, keeps the current page.
    if (!needChange)
        return;
    ui.tabWidget->setCurrentIndex(1);
    if (m_expandButton)
        m_expandButton->hide();
    if (m_collapseButton)
        m_collapseButton->hide();
}

const ContractRow* Quorvel::FindRow(int type, int modelRow) const
{
    const QuoteTableModel* model = ModelOfCategory(type);
    if (!model)
        return nullptr;
    const std::vector<ContractRow>& rows = model->Rows();
    // Matches the record's `row` field, not its position in the vector, by a linear search.
    const auto row = std::find_if(
        rows.begin(), rows.end(), [modelRow](const ContractRow& r) { return r.row == modelRow; });
    return row == rows.end() ? nullptr : &*row;
}

void Quorvel::PromptLogin(bool needChange)
{
    // When already logged in, a double-click only selects the contract.
    if (m_loggedIn)
        return;
    // The dialog hands the flag back with its login signal: true opens the
    // chart page once the user is in.
    m_loginDialog.need_changge = needChange;
    m_loginDialog.show();
    m_loginDialog.activateWindow();
}

void Quorvel::OnQuoteRowDoubleClicked(const QModelIndex& index, int type)
{
    // The selection goes ahead whether or not the login completes; OnLogin with true switches to
    // the chart page afterwards.
    PromptLogin(true);
    const ContractRow* row = FindRow(type, index.row());
    if (!row)
        return;
    const std::string key = row->key;
    SelectContract(key, kw::pb::ostrel2::KLINE_1MIN);
    // Set after selecting, so period actions follow the double-clicked contract.
    m_selectedKey = key;
}

void Quorvel::OnQuoteRowClicked(const QModelIndex& index, int type)
{
    // A click on a row with no record leaves m_selectedKey unchanged.
    if (const ContractRow* row = FindRow(type, index.row()))
        m_selectedKey = row->key;
}
