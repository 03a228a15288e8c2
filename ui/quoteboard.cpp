// The quote board: models, headers, rows built from the commodity list, the
// periodic refresh of the table on screen, and the sort by a header click.
#include "quoteboard.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <QFont>
#include <QHeaderView>
#include <QObject>
#include <QSignalBlocker>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QTreeView>

#include "boardstyle.h"
#include "contractkey.h"
#include "helpers.h"
#include "nquoteclient.h"
#include "quotecolumns.h"
#include "scaledicon.h"

namespace
{

constexpr int kStockType = kw::pb::ostrel2::S;

// Header texts of columns 0 to 22, common to every table.
const char* const kCommonHeaders[] = {
    " ",
    "序号",
    "品种名称",
    "编号",
    "最新价",
    "现手",
    "买价",
    "卖价",
    "买量",
    "卖量",
    "成交量",
    "涨跌",
    "涨跌幅%",
    "持仓",
    "开盘",
    "最高",
    "最低",
    "结算",
    "速涨",
    "现涨",
    "现增仓",
    "昨结算",
    "昨收盘",
};

// Sortable columns and their texts without arrow or "%".
const std::pair<int, const char*> kSortable[] = {
    { QuoteColumn::Last, "最新价" },
    { QuoteColumn::Volume, "成交量" },
    { QuoteColumn::Change, "涨跌" },
    { QuoteColumn::ChangeRate, "涨跌幅" },
    { QuoteColumn::OpenInterest, "持仓" },
};

// Rows a refresh tick rewrites besides those on screen; a list no longer is
// rewritten whole at every tick.
constexpr size_t kRefreshSlice = 2000;

int ColumnCount(int type)
{
    return type == kStockType ? QuoteColumn::StockCount : QuoteColumn::Count;
}

NQuoteClient* Client()
{
    return NQuoteClient::Instance();
}

// The figure a sortable column sorts by; false for a column that does not sort.
bool SortFigure(int column, const kw::pb::ostrel2::QuoteDetailField& q, double* figure)
{
    switch (column) {
    case QuoteColumn::Last:
        *figure = q.last();
        return true;
    case QuoteColumn::Volume:
        *figure = q.volume();
        return true;
    case QuoteColumn::Change:
        *figure = q.last() - q.pre_settle();
        return true;
    case QuoteColumn::ChangeRate:
        // A fraction here, not a percentage: only the order matters.
        *figure = IsZero(q.pre_settle(), BoardStyle::kDecimals)
            ? 0.0
            : (q.last() - q.pre_settle()) / q.pre_settle();
        return true;
    case QuoteColumn::OpenInterest:
        *figure = q.position();
        return true;
    default:
        return false;
    }
}

} // namespace

QuoteBoard::QuoteBoard(int arrowSide, Hooks hooks)
    : m_arrowSide(arrowSide)
    , m_hooks(std::move(hooks))
{
}

const QuotePaint& QuoteBoard::Paint()
{
    if (!m_paint) {
        const int largest = m_arrowSide;
        const auto arrow = [largest](const char* file) {
            return ScaledIcon(QIcon(QString::fromLatin1(file)), QSize(largest, largest));
        };
        m_paint.reset(new QuotePaint { QBrush(BoardStyle::kYellow), QBrush(BoardStyle::kGreen),
            QBrush(BoardStyle::kRed), arrow("Resources/up.png"), arrow("Resources/down.png"), QIcon() });
    }
    return *m_paint;
}

void QuoteBoard::CreateModels(QObject* parent)
{
    for (int tab = 0; tab < QuoteTabs::kCount; ++tab) {
        const int type = QuoteTabs::CategoryOf(tab);
        m_models[static_cast<size_t>(tab)]
            = new QuoteTableModel(ColumnCount(type), type == kStockType, parent);
    }
    for (int tab = 0; tab < QuoteTabs::kCount; ++tab)
        InitModelHeader(m_models[static_cast<size_t>(tab)], QuoteTabs::CategoryOf(tab));
}

void QuoteBoard::InitModelHeader(QStandardItemModel* model, int type)
{
    if (!model)
        return;
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPointSize(12);
    const QBrush brush(BoardStyle::kHeader);

    std::vector<QString> texts;
    for (const char* text : kCommonHeaders)
        texts.push_back(QString::fromUtf8(text));
    if (type == kStockType) {
        texts.push_back(QStringLiteral("日成交额"));
        texts.push_back(QStringLiteral("换手率"));
    }
    texts.push_back(QString()); // the closing empty column

    const int last = static_cast<int>(texts.size()) - 1;
    for (int column = 0; column <= last; ++column) {
        auto* item = new QStandardItem(texts[static_cast<size_t>(column)]);
        item->setForeground(brush);
        if (column != last)
            item->setFont(font);
        if (column >= QuoteColumn::Name)
            item->setTextAlignment(Qt::AlignRight);
        model->setHorizontalHeaderItem(column, item);
    }
    for (const auto& sortable : kSortable)
        m_sortHeaders.emplace_back(sortable.first, QString::fromUtf8(sortable.second));
}

void QuoteBoard::RefreshQuoteList(QuoteTableModel* model, int type, const std::string& exchangeNo,
    const std::vector<CommodityField>& commodities)
{
    m_untouchedTab = -1;
    if (model)
        model->ClearRows();
    m_hooks.clearExchanges();

    const std::string prefix = CategoryCode(type);
    // A server may list an exchange per commodity: one look-up each keeps the
    // build linear in the list.
    std::unordered_set<std::string> seen;
    int row = 0;
    for (const CommodityField& commodity : commodities) {
        if (commodity.security_type() != type)
            continue;
        if (seen.insert(commodity.exchange_no()).second)
            m_hooks.addExchange(Utf8ToAnsi(commodity.exchange_name()), commodity.exchange_no());

        const std::string name = Utf8ToAnsi(commodity.commodity_name());
        const int decimals = BoardStyle::DecimalsOf(commodity.dot_size());
        if (exchangeNo.empty()) {
            std::string mainContract;
            for (const auto& contract : commodity.contract_no_list()) {
                if (contract.flags() == 1) {
                    mainContract = contract.contract_no();
                    break;
                }
            }
            const std::string key = ContractKey::Join(prefix, commodity.commodity_no(), mainContract);
            m_hooks.indexStep(commodity, key);
            FillQuoteRow(model, row++, key, name, decimals);
            continue;
        }
        if (commodity.exchange_no() != exchangeNo)
            continue;
        if (commodity.contract_no_list().empty()) {
            FillQuoteRow(model, row++, ContractKey::Join(prefix, commodity.commodity_no(), std::string()),
                name, decimals);
            continue;
        }
        // Each entry of the list is a row of its own, and keeps its "_" even
        // with an empty contract number.
        const std::string commodityKey = ContractKey::Join(prefix, commodity.commodity_no(), std::string());
        for (const auto& contract : commodity.contract_no_list())
            FillQuoteRow(model, row++, commodityKey + "_" + contract.contract_no(), name, decimals);
    }
}

void QuoteBoard::FillQuoteRow(
    QuoteTableModel* model, int row, std::string key, std::string name, int decimals)
{
    m_untouchedTab = -1;
    if (!model)
        return;
    QuoteDetailField q;
    const bool found = Client()->GetQuote(key, &q);
    const ContractKey::Parts parts = ContractKey::Parse(key);
    std::string code = parts.commodityNo + parts.contractNo;
    model->FillRow(
        row, ContractRow { row, std::move(name), std::move(key), std::move(code) }, q, Paint(), decimals);
    if (!found)
        model->BlankRow(row);
}

void QuoteBoard::UpdateQuoteRow(
    QuoteTableModel* model, int row, const QuoteDetailField* quote, const ContractRow* record)
{
    if (model && quote && record)
        model->UpdateRow(row, *quote, *record, Paint());
}

void QuoteBoard::BlankAllRows()
{
    m_untouchedTab = -1;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        for (QuoteTableModel* model : m_models) {
            const QSignalBlocker quiet(model);
            const int rows = model ? static_cast<int>(model->Rows().size()) : 0;
            for (int row = 0; row < rows; ++row)
                model->BlankRow(row);
        }
    }
    // Told without the list lock, as the refresh does.
    for (QuoteTableModel* model : m_models) {
        if (model)
            model->AnnounceRows(static_cast<int>(model->Rows().size()));
    }
}

void QuoteBoard::OnRefreshTimer(int tab, const QTreeView* view)
{
    std::unique_lock<std::mutex> lock(m_listMutex);
    // The custom list is never refreshed.
    if (!QuoteTabs::IsMarket(tab))
        return;
    QuoteTableModel* model = m_models[static_cast<size_t>(tab)];
    if (!model)
        return;
    // One change notice for the whole table instead of one per cell: the view
    // repaints what it shows either way.
    std::vector<std::pair<int, int>> spans;
    {
        const QSignalBlocker quiet(model);
        // One message for every row: cleared, it keeps the room its texts
        // took, so reading a quote allocates nothing.
        QuoteDetailField q;
        const std::vector<ContractRow>& rows = model->Rows();
        const auto write = [&](size_t i) {
            q.Clear();
            if (Client()->GetQuote(rows[i].key, &q))
                UpdateQuoteRow(model, static_cast<int>(i), &q, &rows[i]);
            else
                model->BlankRow(static_cast<int>(i));
        };
        const size_t count = rows.size();
        const auto writeSpan = [&](size_t first, size_t last) {
            for (size_t i = first; i <= last; ++i)
                write(i);
            spans.emplace_back(static_cast<int>(first), static_cast<int>(last));
        };
        if (count <= kRefreshSlice) {
            for (size_t i = 0; i < count; ++i)
                write(i);
        } else {
            // A list of a whole market: the rows on screen at every tick, the
            // others a slice at a time, so that a tick costs the same however
            // long the list is and every row still comes round within seconds.
            if (view && view->isVisible()) {
                const int top = std::max(view->indexAt(QPoint(0, 0)).row(), 0);
                int bottom = view->indexAt(QPoint(0, view->viewport()->height() - 1)).row();
                if (bottom < 0)
                    bottom = static_cast<int>(count) - 1;
                writeSpan(static_cast<size_t>(top), std::min(static_cast<size_t>(bottom), count - 1));
            }
            const size_t first = m_refreshTurn % count;
            const size_t end = first + kRefreshSlice;
            writeSpan(first, std::min(end, count) - 1);
            if (end > count)
                writeSpan(0, end - count - 1);
            m_refreshTurn = end % count;
        }
    }
    const int written = static_cast<int>(model->Rows().size());
    // Whatever the views do on hearing of it runs without the list lock.
    lock.unlock();
    if (spans.empty()) {
        model->AnnounceRows(written);
        return;
    }
    // Told of the whole table the model would visit every cell of it.
    model->AnnounceRowSpans(spans);
}

void QuoteBoard::OnHeaderClicked(int type, unsigned& clickCount, int section)
{
    const bool sortable = std::any_of(m_sortHeaders.begin(), m_sortHeaders.end(),
        [section](const auto& header) { return header.first == section; });
    if (!sortable)
        return;
    const bool ascending = clickCount % 2 == 1;
    ++clickCount;

    // The model is looked up now: after the window closed it is gone.
    if (QStandardItemModel* model = ModelOfCategory(type)) {
        const QString arrow = ascending ? QStringLiteral("↑") : QStringLiteral("↓");
        for (const auto& header : m_sortHeaders) {
            if (QStandardItem* item = model->horizontalHeaderItem(header.first))
                item->setText(header.first == section ? header.second + arrow : header.second);
        }
    }
    SortQuoteList(type, section, ascending);
}

void QuoteBoard::RestoreSortHeaderTexts(QStandardItemModel* model)
{
    if (!model)
        return;
    for (const auto& header : m_sortHeaders) {
        if (QStandardItem* item = model->horizontalHeaderItem(header.first))
            item->setText(header.second);
    }
}

void QuoteBoard::SortQuoteList(int type, int column, bool ascending)
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_untouchedTab = -1;
    QuoteTableModel* model = ModelOfCategory(type);
    double unused = 0;
    if (!model || !SortFigure(column, QuoteDetailField(), &unused))
        return;
    const std::vector<ContractRow>& rows = model->Rows();

    // Quotes keep arriving on the quote API's thread while this runs. Each
    // row's figure is read once, up front, so the order compared is fixed for
    // the whole sort: a comparison that changes its answer midway would break
    // the sort's preconditions.
    std::vector<double> figures(rows.size(), 0.0);
    NQuoteClient* client = NQuoteClient::Instance();
    // One message for every row: cleared, it keeps its room.
    QuoteDetailField q;
    for (size_t i = 0; i < rows.size(); ++i) {
        q.Clear();
        client->GetQuote(rows[i].key, &q);
        SortFigure(column, q, &figures[i]);
    }

    // Exact comparison of the snapshot: a strict weak ordering in which no row
    // precedes one whose figure beats it by more than the display tolerance.
    // Not-a-number figures go last in either direction; ties keep list order.
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&figures, ascending](size_t a, size_t b) {
        const double fa = figures[a];
        const double fb = figures[b];
        const bool aNan = std::isnan(fa);
        const bool bNan = std::isnan(fb);
        if (aNan || bNan)
            return !aNan && bNan;
        return ascending ? fa < fb : fa > fb;
    });
    // The model moves the rows on screen at once, and the views' selection
    // moves with them.
    model->Reorder(order);
}

QuoteTableModel* QuoteBoard::ModelOfCategory(int type) const
{
    const int tab = QuoteTabs::TabOf(type);
    return tab < 0 ? nullptr : m_models[static_cast<size_t>(tab)];
}

// The window's rows of the custom list (type 0) have keys with an empty code,
// where the quote client would name the type.
std::string QuoteBoard::CategoryCode(int type)
{
    return type == kw::pb::ostrel2::UNKNOWN ? std::string() : ContractKey::TypeCode(type);
}
