// The quote tables in the window: the views over the board's models, and the
// commodity list a completed connection brings.
#include "quorvel.h"

#include <algorithm>

#include <QHeaderView>
#include <QTreeView>

#include <google/protobuf/util/message_differencer.h>

#include "boardstyle.h"
#include "chartell.h"
#include "columnfitter.h"
#include "contractkey.h"
#include "contractpanels.h"
#include "helpers.h"
#include "logger.h"
#include "nquoteclient.h"
#include "quoteboard.h"
#include "quotetablemodel.h"

namespace
{

NQuoteClient* Client()
{
    return NQuoteClient::Instance();
}

bool SameList(const std::vector<kw::pb::ostrel2::CommodityField>& a,
    const std::vector<kw::pb::ostrel2::CommodityField>& b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return google::protobuf::util::MessageDifferencer::Equals(x, y);
           });
}

} // namespace

const std::vector<Quorvel::CommodityField>& Quorvel::Commodities() const
{
    static const std::vector<CommodityField> none;
    return m_commodities ? *m_commodities : none;
}

void Quorvel::InitQuoteModels()
{
    m_board->CreateModels(this);
    const auto& models = m_board->AllModels();

    const int customTab = TabOfCategory(kw::pb::ostrel2::UNKNOWN);
    ViewOfTab(customTab)->setModel(models[static_cast<size_t>(customTab)]);
    // Every row has the one item height of the style sheet; without this the
    // view measures a row's every cell again whenever one of them changes,
    // which on screen costs far more than the refresh itself.
    for (int tab = 0; tab < kTabCount; ++tab)
        ViewOfTab(tab)->setUniformRowHeights(true);
    for (int tab = 0; tab < kTabCount; ++tab) {
        if (!IsMarketTab(tab))
            continue;
        const int type = CategoryOfTab(tab);
        QTreeView* view = ViewOfTab(tab);
        view->setModel(models[static_cast<size_t>(tab)]);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->header()->setSectionsClickable(true);
        // Each table keeps its own click counter, bound into its handler.
        connect(view->header(), &QHeaderView::sectionClicked, this,
            [this, type, clicks = 0u](int section) mutable { OnHeaderClicked(type, clicks, section); });
    }
    for (int tab = 0; tab < kTabCount; ++tab) {
        auto* fitter = new ColumnFitter(ViewOfTab(tab), models[static_cast<size_t>(tab)]);
        fitter->SetRelayout([this] { FitListColumns(); });
        m_columnFitters[static_cast<size_t>(tab)] = fitter;
    }

    m_commodities = Client()->SharedCommodityList();

    namespace pb = kw::pb::ostrel2;
    for (int type : { pb::FI, pb::C, pb::S, pb::D, pb::FO })
        RefreshQuoteList(ModelOfCategory(type), type, std::string());
    m_board->SetUntouchedTab(TabOfCategory(pb::FO));

    InitCategoryBar();
    m_panels->ResetDepthPanel();
}

void Quorvel::RefreshQuoteList(QuoteTableModel* model, int type, std::string exchangeNo)
{
    m_board->RefreshQuoteList(model, type, exchangeNo, Commodities());
}

void Quorvel::FillQuoteRow(QuoteTableModel* model, int row, std::string key, std::string name, int decimals)
{
    m_board->FillQuoteRow(model, row, std::move(key), std::move(name), decimals);
}

void Quorvel::UpdateQuoteRow(
    QuoteTableModel* model, int row, const QuoteDetailField* quote, const ContractRow* record)
{
    m_board->UpdateQuoteRow(model, row, quote, record);
}

void Quorvel::OnHeaderClicked(int type, unsigned& clickCount, int section)
{
    m_board->OnHeaderClicked(type, clickCount, section);
}

void Quorvel::SortQuoteList(int type, int column, bool ascending)
{
    m_board->SortQuoteList(type, column, ascending);
}

void Quorvel::OnRefreshTimer()
{
    const int tab = ui.quote_tabwidget->currentIndex();
    m_board->OnRefreshTimer(tab, ViewOfTab(tab));
}

bool Quorvel::KeyListed(const std::string& key) const
{
    const CommodityField* commodity = CommodityOfKey(key);
    if (!commodity)
        return false;
    const std::string contractNo = ContractKeyPart2(key);
    // A key without a contract number names the commodity itself.
    if (contractNo.empty())
        return true;
    const auto& contracts = commodity->contract_no_list();
    return std::any_of(
        contracts.begin(), contracts.end(), [&](const auto& c) { return c.contract_no() == contractNo; });
}

void Quorvel::ApplyCommodityList(std::shared_ptr<const std::vector<CommodityField>> list)
{
    if (!list || list == m_commodities)
        return;
    const bool same = m_commodities && SameList(*m_commodities, *list);
    m_commodities = std::move(list);
    if (same)
        return;

    // The index labels take the keys and names of the new list; one whose
    // commodity is gone keeps its place and shows no figure.
    m_statusBar->ForgetIndexKeys();

    // Every list is built again, the one on screen last, so that the
    // exchange bar gets its exchanges.
    const int shownTab = ui.quote_tabwidget->currentIndex();
    const int shownType = CategoryOfTab(shownTab);
    namespace pb = kw::pb::ostrel2;
    for (int type : { pb::FI, pb::C, pb::S, pb::D, pb::FO }) {
        if (type == shownType)
            continue;
        QuoteTableModel* model = ModelOfCategory(type);
        RestoreSortHeaderTexts(model);
        RefreshQuoteList(model, type, std::string());
    }
    if (shownType >= 0) {
        QuoteTableModel* model = ModelOfCategory(shownType);
        RestoreSortHeaderTexts(model);
        RefreshQuoteList(model, shownType, std::string());
    }
    m_exchangeBar->AddSlots();
    m_board->SetUntouchedTab(shownTab);
    OnCategoryClicked(shownTab);

    if (!m_currentKey.empty()) {
        const std::string key = m_currentKey;
        if (KeyListed(key)) {
            const CommodityField* commodity = CommodityOfKey(key);
            m_panels->SetDecimals(BoardStyle::DecimalsOf(commodity->dot_size()));
            m_panels->ShowContractName(*commodity, key);
            QuoteDetailField quote;
            const bool found = Client()->GetQuote(key, &quote);
            m_panels->UpdateQuotePanel(quote, found);
            m_panels->ColourQuotePanel(found ? &quote : nullptr);
            m_panels->UpdateTickerPanel();
            // The chart takes the commodity as the list now gives it.
            SendContractRequest(ContractRequest::QueryKLine, key, m_currentPeriod);
        } else {
            WriteLog(LogWarn, "合约 %s 已不在商品列表中, 不再是当前合约", key.c_str());
            SendContractRequest(ContractRequest::UnSubscribeDepth, key, 0);
            SendContractRequest(ContractRequest::UnSubscribeTicker, key, 0);
            m_currentKey.clear();
            ClearSelectedPanels();
            ui.current_contract->clear();
            if (m_chartView)
                m_chartView->ShowKlines(CommodityField(), std::string(), QuoteDetailField(), 0, {});
        }
    }
    if (!m_selectedKey.empty() && !KeyListed(m_selectedKey))
        m_selectedKey.clear();

    // The row of the selected contract stays selected in its list.
    for (int tab = 0; tab < kTabCount; ++tab) {
        QTreeView* view = ViewOfTab(tab);
        const QuoteTableModel* model = m_board->ModelOfTab(tab);
        if (!IsMarketTab(tab) || !view || !model || !view->selectionModel() || m_selectedKey.empty())
            continue;
        const std::vector<ContractRow>& rows = model->Rows();
        const auto row = std::find_if(
            rows.begin(), rows.end(), [&](const ContractRow& r) { return r.key == m_selectedKey; });
        if (row != rows.end())
            view->selectionModel()->setCurrentIndex(
                model->index(row->row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}
