#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QBrush>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include "contractkey.h"
#include "contractpanels.h"
#include "exchangebar.h"
#include "kw.pb.ostrel2.pb.h"
#include "logindialog.h"
#include "quotetablemodel.h"
#include "quotetabs.h"
#include "scaledicon.h"
#include "statusbarpanel.h"
#include "ui_kwtradeclient.h"

class BannerWidgetClass;
class ColumnFitter;
class IChartell;
class MyWidget;
class PanelColumn;
class PanelFitter;
class QCloseEvent;
class QFrame;
class QMoveEvent;
class QResizeEvent;
class QShowEvent;
class QStandardItemModel;
class QTreeView;
class QEvent;
class QModelIndex;

// The main window: quote tables by market category, the selected contract's
// detail, depth and trade panels, the chart host, tool bars and status bar.
// Everything here runs on the GUI thread.
class Quorvel : public QMainWindow
{
    Q_OBJECT

public:
    using CommodityField = kw::pb::ostrel2::CommodityField;
    using QuoteDetailField = kw::pb::ostrel2::QuoteDetailField;
    using TickerField = kw::pb::ostrel2::TickerField;
    using DepthQuoteField = kw::pb::ostrel2::DepthQuoteField;
    using RspReqQryHistoryField = kw::pb::ostrel2::RspReqQryHistoryField;

    // Builds the form, the quote tables (from the quote client's commodity
    // list) and the refresh and status timers.
    explicit Quorvel(QWidget* parent = nullptr);
    ~Quorvel() override;

    // Post-construction set-up: scales the form to the primary screen's
    // logical DPI, creates the chart host and starts the login prompt timer.
    // Call once, after construction and before the window is first shown.
    void InitUi();
    // The banner pop-up made by the constructor when banners are on, or null.
    BannerWidgetClass* Banner() const { return m_banner; }

    // Scale factor for a logical DPI: 96 -> 1.0, 120 -> 1.25, 144 -> 1.5,
    // anything else 1.75 (each compared to 10 decimals).
    static double ScaleForDpi(double logicalDpi);
    // A size of the form, and a picture, at the given scale (see scaledicon.h).
    static int ScaledSize(double scale, double size) { return ::ScaledSize(scale, size); }
    static QPixmap ScaledPixmap(const QPixmap& picture, double scale)
    {
        return ::ScaledPixmap(picture, scale);
    }

    // Removes a folder and everything in it. False only for an empty path; a
    // missing folder counts as removed. Symbolic links are removed, never
    // followed. Parent folders left empty are removed as well.
    static bool RemoveDir(const QString& path);

    // Contract-key readers: a key of 2 or 3 "_"-separated parts whose first
    // part names a security type. ContractKeyType gives that type (0 when the
    // key is not valid); Part1 the commodity number; Part2 the contract number
    // (3-part keys only). Invalid keys give empty parts.
    static int ContractKeyType(const std::string& key) { return ContractKey::Parse(key).securityType; }
    static std::string ContractKeyPart1(const std::string& key)
    {
        return ContractKey::Parse(key).commodityNo;
    }
    static std::string ContractKeyPart2(const std::string& key) { return ContractKey::Parse(key).contractNo; }
    // Key prefix of a security type: "FO", "FI", "C", "S", "D", "V", else "".
    static std::string CategoryCode(int type);

    // The tabs of `quote_tabwidget` and their categories (see QuoteTabs).
    static constexpr int kTabCount = QuoteTabs::kCount;
    static int CategoryOfTab(int tab) { return QuoteTabs::CategoryOf(tab); }
    static int TabOfCategory(int type) { return QuoteTabs::TabOf(type); }
    static bool IsMarketTab(int tab) { return QuoteTabs::IsMarket(tab); }

    // First commodity of [first, last) with the security type and commodity
    // number of the reply's contract key, else `last`.
    static std::vector<CommodityField>::const_iterator FindCommodity(
        std::vector<CommodityField>::const_iterator first, std::vector<CommodityField>::const_iterator last,
        const RspReqQryHistoryField& kline);

    // The status bar's latency figure and picture (see StatusBarPanel).
    static std::int32_t LatencyFigure(
        std::int32_t latency, std::int64_t sendTime, std::int64_t replyTime, std::int64_t nowMs)
    {
        return StatusBarPanel::LatencyFigure(latency, sendTime, replyTime, nowMs);
    }
    static int LatencyLevel(std::int32_t latency) { return StatusBarPanel::LatencyLevel(latency); }

protected:
    void closeEvent(QCloseEvent* event) override;
    // Both also accept a null event: they then re-place the arrow buttons and
    // the banner without calling the base handler.
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    // Places the arrow buttons again once the lists have their first widths.
    void showEvent(QShowEvent* event) override;

    // First step of closing: stops the quote client, so that no quote signal
    // arrives while the window releases what those signals reach.
    virtual void StopQuoteClient();

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The requests that follow the current contract; they go to the quote
    // client (tests watch them here).
    enum class ContractRequest {
        SubscribeDepth,
        SubscribeTicker,
        UnSubscribeDepth,
        UnSubscribeTicker,
        QueryKLine
    };
    virtual void SendContractRequest(ContractRequest request, const std::string& key, int period);

    // The window's own operations and the state they keep, for a subclass to
    // drive and read (the tests' window among them).

    // Post-construction set-up at a given scale (InitUi with the screen's).
    void InitUiAtScale(double scale);
    // Keeps the banner pop-up in the window's bottom-right corner.
    void PlaceBanner();

    // Quote tables.
    void InitQuoteModels();
    void InitModelHeader(QStandardItemModel* model, int type);
    void RefreshQuoteList(QuoteTableModel* model, int type, std::string exchangeNo);
    // `decimals`: of the row's prices (BoardStyle::Price).
    void FillQuoteRow(QuoteTableModel* model, int row, std::string key, std::string name, int decimals = -1);
    // Rewrites the live cells of a row without a change notice per cell; the
    // caller tells the views (OnRefreshTimer: once for the whole table).
    void UpdateQuoteRow(
        QuoteTableModel* model, int row, const QuoteDetailField* quote, const ContractRow* record);
    void OnRefreshTimer();
    // Shows a commodity list that a completed connection brought: the rows,
    // names and exchanges it gives, the current contract renewed or, when it
    // is no longer listed, dropped. A list equal to the one shown changes
    // nothing; a null list (the link lost it again) leaves the board as it is.
    void ApplyCommodityList(std::shared_ptr<const std::vector<CommodityField>> list);
    // Whether the list shown names this contract.
    bool KeyListed(const std::string& key) const;
    void OnHeaderClicked(int type, unsigned& clickCount, int section);
    void SortQuoteList(int type, int column, bool ascending);
    // Plain texts of the sortable headers, without arrows, on one model.
    void RestoreSortHeaderTexts(QStandardItemModel* model);

    QTreeView* ViewOfTab(int tab) const { return QuoteTabs::ViewOf(ui, tab); }
    QuoteTableModel* ModelOfCategory(int type) const;
    // Lays out the columns of the list on screen within its width and shows
    // ">>" while some of them are out of room; see ColumnFitter.
    void FitListColumns();

    // Selected contract: detail, depth and trade panels, K-lines.
    void SelectContract(const std::string& key, int period);
    // The commodity of a contract key in the list shown, or null.
    const CommodityField* CommodityOfKey(const std::string& key) const;
    // The link is lost: the current contract's panels show no figure until
    // its quote, depth and trades come again on the new connection.
    void ClearSelectedPanels() { m_panels->ClearSelectedPanels(); }
    // The link is lost: every row shows no figure until its next quote.
    void BlankAllRows();
    // The queued event holds the payload; the handlers read it in place.
    void OnQuote(const QuoteDetailField& quote);
    void OnDepthQuote(const DepthQuoteField& depth);
    void OnTickerQuote(const TickerField& ticker);
    void OnKline(const RspReqQryHistoryField& kline);
    void OnLogin(bool needChange);
    void OnQuoteRowDoubleClicked(const QModelIndex& index, int type);
    void OnQuoteRowClicked(const QModelIndex& index, int type);
    // Row record of a model row of a table; null when there is none.
    const ContractRow* FindRow(int type, int modelRow) const;

    // Actions, exchange bar and signal wiring.
    void InitConnections();
    void InitCategoryBar() { m_exchangeBar->Init(); }
    void OnCategoryClicked(int tab);
    void HighlightCategoryButton(int index);
    void OnExchangeButtonClicked(int index);
    void OnMainContractClicked();
    void OnExpandButtonClicked();
    void OnCollapseButtonClicked();
    void OnReturnAction();
    void OnAccountAction();
    void OnFindAction();
    void OnLoginAction();
    void OnLogoutAction();
    void OnLoginPromptTimer();
    // Shows the login dialog when not logged in; `needChange` true when the
    // user picked a contract, so the chart page follows once the login is through.
    void PromptLogin(bool needChange);
    void OnConnected();
    void OnDisconnected();
    static void ShowNotReady();
    // Shows every column that the folding buttons fold, of a tab's view.
    void ShowAllColumns(int tab);
    // Status bar: clock, latency and index labels (StatusBarPanel).
    void InitStatusBar();
    void ScaleStatusBar() { m_statusBar->Scale(m_scale); }
    // Icons of the tool bars at the window's scale; the right one kept whole.
    void ScaleToolBars();
    // Icon side of the tool bars and of the quote lists' arrows at scale 1.
    static constexpr int kToolIconSize = 24;
    static constexpr int kArrowIconSize = 16;
    void OnStatusTimer() { m_statusBar->Tick(); }
    void IndexLabelStep(const CommodityField& commodity, const std::string& key)
    {
        m_statusBar->IndexLabelStep(commodity, key);
    }
    // A press on an index label, or its entry in the status bar's fold menu.
    void OnIndexLabelPressed(int label);
    static std::int32_t CurrentLatency() { return StatusBarPanel::CurrentLatency(); }
    void ShowLatency(std::int32_t latency, bool linkUp = true) { m_statusBar->ShowLatency(latency, linkUp); }

    bool m_loggedIn = false;
    // Named children of the window ("refreshTimer", "statusTimer",
    // "loginPromptTimer"), so that what watches the window can find them.
    QTimer m_refreshTimer { this };
    QTimer m_statusTimer { this };
    QTimer m_loginPromptTimer { this };
    Ui_KwTradeClientClass ui;
    MyWidget* m_chartHost = nullptr;
    bool m_connected = false;
    // The quote client's commodity list as it was when the tables were built
    // (shared with the client, never copied: a whole market's list is large).
    std::shared_ptr<const std::vector<CommodityField>> m_commodities;
    const std::vector<CommodityField>& Commodities() const;
    std::string m_currentKey;
    std::string m_selectedKey;
    // The K-line period last asked for the current contract.
    int m_currentPeriod = 0;
    // The detail, depth and trade panels of the current contract.
    std::unique_ptr<ContractPanels> m_panels;
    // Models of the six quote lists, indexed by tab (categories 0, 1, 2, 3, 4,
    // 8); each holds the rows of its list.
    std::array<QuoteTableModel*, kTabCount> m_models {};
    // Column layout of each list's view, indexed by tab; children of the views.
    std::array<ColumnFitter*, kTabCount> m_columnFitters {};
    QPushButton* m_expandButton = nullptr;
    QPushButton* m_collapseButton = nullptr;
    IChartell* m_chartView = nullptr;
    // Buttons and overflow of the exchange bar under the lists.
    ExchangeBar* m_exchangeBar = nullptr;
    double m_widthFactor = 1.0;
    double m_scale = 1.0;

    std::unique_ptr<StatusBarPanel> m_statusBar;

    std::vector<std::pair<int, QString>> m_sortHeaders;
    std::mutex m_listMutex;
    LoginDialog m_loginDialog;
    BannerWidgetClass* m_banner = nullptr;

    // Colours and icons of the quote cells, made once on first use.
    const QuotePaint& Paint();
    std::unique_ptr<QuotePaint> m_paint;

    // Where the refresh of a list longer than a tick's share goes on.
    size_t m_refreshTurn = 0;
    // The tab whose list InitQuoteModels built last, while nothing has changed
    // it since: the first switch to that tab (InitUi's) finds it as a rebuild
    // would leave it, and does not build the same rows twice. -1 otherwise.
    int m_untouchedTab = -1;

    // Widens the panels beside the chart when their figures need more room
    // than the scaled minimum width; a child of `splitter`.
    PanelFitter* m_panelFitter = nullptr;
    // The panels beside the chart, scrolling when the window is lower than
    // they are; holds `splitter` once InitUi made it.
    PanelColumn* m_panelColumn = nullptr;
};
