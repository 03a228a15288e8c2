#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "kw.pb.ostrel2.pb.h"
#include "quotetablemodel.h"
#include "quotetabs.h"

class QObject;
class QStandardItemModel;
class QTreeView;

// The quote board: the models of the six quote lists, their rows built from
// the commodity list, the refresh tick, the sort by a header click and the
// blanking when the link is lost. GUI thread only.
class QuoteBoard
{
public:
    using CommodityField = kw::pb::ostrel2::CommodityField;
    using QuoteDetailField = kw::pb::ostrel2::QuoteDetailField;
    using Models = std::array<QuoteTableModel*, QuoteTabs::kCount>;

    // What a list build tells the rest of the window: the exchange bar
    // forgets its exchanges, then hears of each one the list names; each
    // main-contract row goes to the index labels.
    struct Hooks {
        std::function<void()> clearExchanges;
        std::function<void(const std::string& name, const std::string& exchangeNo)> addExchange;
        std::function<void(const CommodityField& commodity, const std::string& key)> indexStep;
    };

    // `arrowSide`: side of the cells' arrow pictures, in pixels.
    QuoteBoard(int arrowSide, Hooks hooks);

    // Makes the six models, children of `parent`, with their headers.
    void CreateModels(QObject* parent);
    void InitModelHeader(QStandardItemModel* model, int type);
    // Builds a list's rows from `commodities`: with an empty `exchangeNo` the
    // main contract of each commodity of the type, else every contract of
    // the exchange's commodities.
    void RefreshQuoteList(QuoteTableModel* model, int type, const std::string& exchangeNo,
        const std::vector<CommodityField>& commodities);
    // `decimals`: of the row's prices (BoardStyle::Price).
    void FillQuoteRow(QuoteTableModel* model, int row, std::string key, std::string name, int decimals = -1);
    // Rewrites the live cells of a row without a change notice per cell; the
    // caller tells the views (OnRefreshTimer: once for the whole table).
    void UpdateQuoteRow(
        QuoteTableModel* model, int row, const QuoteDetailField* quote, const ContractRow* record);
    // The refresh tick of the list of `tab`, shown by `view`.
    void OnRefreshTimer(int tab, const QTreeView* view);
    // Every row shows no figure until its next quote.
    void BlankAllRows();

    void OnHeaderClicked(int type, unsigned& clickCount, int section);
    void SortQuoteList(int type, int column, bool ascending);
    // Plain texts of the sortable headers, without arrows, on one model.
    void RestoreSortHeaderTexts(QStandardItemModel* model);
    const std::vector<std::pair<int, QString>>& SortHeaders() const { return m_sortHeaders; }

    QuoteTableModel* ModelOfCategory(int type) const;
    // Key prefix of a security type: "FO", "FI", "C", "S", "D", "V", else "".
    static std::string CategoryCode(int type);
    QuoteTableModel* ModelOfTab(int tab) const { return m_models[static_cast<size_t>(tab)]; }
    Models& AllModels() { return m_models; }
    const Models& AllModels() const { return m_models; }

    // The tab whose list the window's first build made last, while nothing
    // has changed it since: the first switch to that tab (InitUi's) finds it
    // as a rebuild would leave it, and does not build the same rows twice.
    // -1 otherwise.
    int UntouchedTab() const { return m_untouchedTab; }
    void SetUntouchedTab(int tab) { m_untouchedTab = tab; }

private:
    // Colours and icons of the quote cells, made once on first use.
    const QuotePaint& Paint();

    int m_arrowSide;
    Hooks m_hooks;
    // Indexed by tab (see QuoteTabs); each holds the rows of its list.
    Models m_models {};
    std::vector<std::pair<int, QString>> m_sortHeaders;
    std::mutex m_listMutex;
    std::unique_ptr<QuotePaint> m_paint;
    // Where the refresh of a list longer than a tick's share goes on.
    size_t m_refreshTurn = 0;
    int m_untouchedTab = -1;
};
