// Everything the user presses in the window: tool-bar actions, the account
// menu, the exchange bar under the lists, the column folding buttons, and the
// wiring of the quote client's signals.
#include "quorvel.h"

#include <algorithm>

#include <QCursor>
#include <QFrame>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QSpacerItem>
#include <QTreeView>

#include "bannerwidget.h"
#include "boardstyle.h"
#include "columnfitter.h"
#include "logger.h"
#include "nquoteclient.h"

void Quorvel::InitConnections()
{
    // The three timers only run their slots here; nothing in this method starts them, so these
    // connections must exist before any of them is started.
    connect(&m_refreshTimer, &QTimer::timeout, this, &Quorvel::OnRefreshTimer);
    connect(&m_statusTimer, &QTimer::timeout, this, &Quorvel::OnStatusTimer);
    connect(&m_loginPromptTimer, &QTimer::timeout, this, &Quorvel::OnLoginPromptTimer);
    connect(ui.return_action, &QAction::triggered, this, &Quorvel::OnReturnAction);

    // Every action in this list has no handler of its own and shows the same information box. A
    // static slot needs no receiver, so each connection lasts as long as its action.
    for (QAction* action :
        { ui.ask_action, ui.order_action, ui.order_action2, ui.save_action, ui.update_action,
            ui.thr_min_action, ui.one_week_action, ui.one_month_action, ui.self_action, ui.pull_action,
            ui.push_action, ui.left_action, ui.right_action, ui.top_action, ui.down_action, ui.other_action })
        connect(action, &QAction::triggered, &Quorvel::ShowNotReady);

    namespace pb = kw::pb::ostrel2;
    // The time-sharing view asks for the period without a name.
    const std::pair<QAction*, int> periods[] = {
        { ui.min_action, pb::KLINE_UNKNOWN },
        { ui.kline_action, pb::KLINE_1MIN },
        { ui.one_min_action, pb::KLINE_1MIN },
        { ui.five_min_action, pb::KLINE_5MIN },
        { ui.fif_min_action, pb::KLINE_15MIN },
        { ui.one_hour_action, pb::KLINE_1HR },
        { ui.one_day_action, pb::KLINE_1DAY },
    };
    // Each period action selects again the contract last clicked (m_selectedKey) with its own
    // period. `code` is captured by value, so every action keeps its value; the K-line and
    // one-minute actions both ask for 1-minute bars. SelectContract ignores an empty key, so a
    // period pressed before any row is clicked does nothing.
    for (const auto& period : periods) {
        const int code = period.second;
        connect(
            period.first, &QAction::triggered, this, [this, code] { SelectContract(m_selectedKey, code); });
    }
    connect(ui.account_action, &QAction::triggered, this, &Quorvel::OnAccountAction);

    // OnConnected rebuilds the board from the client's list, and OnDisconnected blanks it.
    NQuoteClient* client = NQuoteClient::Instance();
    connect(client, &NQuoteClient::quote_sig, this, &Quorvel::OnQuote);
    connect(client, &NQuoteClient::ticker_quote_sig, this, &Quorvel::OnTickerQuote);
    connect(client, &NQuoteClient::depth_quote_sig, this, &Quorvel::OnDepthQuote);
    connect(client, &NQuoteClient::Kline_sig, this, &Quorvel::OnKline);
    connect(client, &NQuoteClient::disconnect_sig, this, &Quorvel::OnDisconnected);
    connect(client, &NQuoteClient::connect_sig, this, &Quorvel::OnConnected);

    // Only market tabs get row handlers. `type` is fixed per tab when connecting, so a
    // double-click on tab 5 looks up rows of category 8.
    for (int tab = 0; tab < kTabCount; ++tab) {
        const int type = CategoryOfTab(tab);
        if (IsMarketTab(tab))
            connect(ViewOfTab(tab), &QAbstractItemView::doubleClicked, this,
                [this, type](const QModelIndex& index) { OnQuoteRowDoubleClicked(index, type); });
    }
    // A single click only remembers the row's key for the period actions; the double-click handler
    // also prompts for login and selects.
    for (int tab = 0; tab < kTabCount; ++tab) {
        const int type = CategoryOfTab(tab);
        if (IsMarketTab(tab))
            connect(ViewOfTab(tab), &QAbstractItemView::clicked, this,
                [this, type](const QModelIndex& index) { OnQuoteRowClicked(index, type); });
    }

    // currentChanged passes the tab index, which OnCategoryClicked maps to its category.
    connect(ui.quote_tabwidget, &QTabWidget::currentChanged, this, &Quorvel::OnCategoryClicked);
    connect(ui.login_action, &QAction::triggered, this, &Quorvel::OnLoginAction);
    connect(ui.logout_action, &QAction::triggered, this, &Quorvel::OnLogoutAction);
    connect(ui.pushButton, &QAbstractButton::clicked, this, &Quorvel::OnMainContractClicked);
    connect(m_expandButton, &QAbstractButton::clicked, this, &Quorvel::OnExpandButtonClicked);
    connect(m_collapseButton, &QAbstractButton::clicked, this, &Quorvel::OnCollapseButtonClicked);
    // The dialog's signal carries back the flag that PromptLogin stored in it.
    connect(&m_loginDialog, &LoginDialog::login_sig, this, &Quorvel::OnLogin);
    // The action belongs to the window's form, so it never outlives the window.
    connect(ui.find_action, &QAction::triggered, [this] { OnFindAction(); });
    for (QAction* action :
        { ui.help_action, ui.sys_action, ui.per_action, ui.zixun_action, ui.bankuai_action, ui.zixun_action })
        connect(action, &QAction::triggered, &Quorvel::ShowNotReady);
}

void Quorvel::ShowNotReady()
{
    // With a null parent the box is a top-level window; it blocks until Ok is pressed.
    QMessageBox::information(nullptr, QStringLiteral("info"), QStringLiteral("功能正在开发中"),
        QMessageBox::Ok, QMessageBox::NoButton);
}

void Quorvel::ShowAllColumns(int tab)
{
    // Tabs outside [0, kTabCount) or without a fitter are ignored.
    if (tab >= 0 && tab < kTabCount && m_columnFitters[static_cast<size_t>(tab)])
        m_columnFitters[static_cast<size_t>(tab)]->Unfold();
}

void Quorvel::OnCategoryClicked(int tab)
{
    // A tab with no category gives a negative type and leaves everything as it is.
    const int type = CategoryOfTab(tab);
    if (type < 0)
        return;
    QuoteTableModel* model = m_models[static_cast<size_t>(tab)];
    // Folded columns are shown again and the collapse button hidden, and sort arrows are cleared
    // because a rebuilt list is unsorted.
    ShowAllColumns(tab);
    if (m_collapseButton)
        m_collapseButton->hide();
    RestoreSortHeaderTexts(model);
    // The list is built again unless it stands as that would build it.
    if (m_untouchedTab != tab)
        RefreshQuoteList(model, type, std::string());
    // Cleared on every switch, so only the first switch after InitQuoteModels can skip the
    // rebuild. For example, if tab 0 was built last, the first switch to 0 skips; any later switch
    // to 0 rebuilds.
    m_untouchedTab = -1;
    // Another list, other widths: ">>" follows the list on screen.
    FitListColumns();

    m_exchangeBar->ShowExchanges();
}

void Quorvel::OnExchangeButtonClicked(int index)
{
    HighlightCategoryButton(index);
}

void Quorvel::HighlightCategoryButton(int index)
{
    // Returns to the quote page first. The list is rebuilt for the exchange code (the pair's
    // second) only when both the tab and the index are valid; otherwise only the button is
    // highlighted.
    ui.tabWidget->setCurrentIndex(0);
    m_exchangeBar->Highlight(index);

    const int tab = ui.quote_tabwidget->currentIndex();
    const int type = CategoryOfTab(tab);
    const auto& exchanges = m_exchangeBar->Exchanges();
    if (type < 0 || index < 0 || static_cast<size_t>(index) >= exchanges.size())
        return;
    QuoteTableModel* model = m_models[static_cast<size_t>(tab)];
    RestoreSortHeaderTexts(model);
    RefreshQuoteList(model, type, exchanges[static_cast<size_t>(index)].second);
}

void Quorvel::OnMainContractClicked()
{
    ui.tabWidget->setCurrentIndex(0);
    // An empty exchange code rebuilds the whole list of the tab's category.
    m_exchangeBar->ChooseMain();
    const int tab = ui.quote_tabwidget->currentIndex();
    const int type = CategoryOfTab(tab);
    if (type < 0)
        return;
    QuoteTableModel* model = m_models[static_cast<size_t>(tab)];
    RestoreSortHeaderTexts(model);
    RefreshQuoteList(model, type, std::string());
}

void Quorvel::OnExpandButtonClicked()
{
    const int tab = ui.quote_tabwidget->currentIndex();
    if (!ViewOfTab(tab))
        return;
    // The room as it is now, with the button where it stands.
    FitListColumns();
    ColumnFitter* fitter = m_columnFitters[static_cast<size_t>(tab)];
    if (!fitter || !fitter->Fold())
        return;
    if (m_collapseButton)
        m_collapseButton->show();
    // Fitted again so that ">>" reflects the columns left after folding.
    FitListColumns();
}

void Quorvel::OnCollapseButtonClicked()
{
    const int tab = ui.quote_tabwidget->currentIndex();
    // Hidden on any tab; columns are only unfolded on market tabs.
    if (m_collapseButton)
        m_collapseButton->hide();
    if (IsMarketTab(tab)) {
        ShowAllColumns(tab);
        FitListColumns();
    }
}

void Quorvel::OnReturnAction()
{
    ui.tabWidget->setCurrentIndex(0);
    OnCollapseButtonClicked();
    // A null event places the arrow buttons and the banner again without calling the base handler.
    resizeEvent(nullptr);
}

void Quorvel::OnAccountAction()
{
    // The menu lives on the stack and exec blocks until it closes; the two actions belong to the
    // form, so they outlive it.
    QMenu menu;
    menu.addAction(ui.login_action);
    menu.addAction(ui.logout_action);
    menu.exec(QCursor::pos());
}

void Quorvel::OnFindAction()
{
    if (!m_banner)
        return;
    m_banner->show();
    // A running reshow timer is stopped while the banner is shown on request.
    if (m_banner->ReshowTimer().isActive())
        m_banner->ReshowTimer().stop();
}

void Quorvel::OnLoginAction()
{
    if (!m_loggedIn) {
        // False: a login from this action does not switch to the chart page.
        PromptLogin(false);
        return;
    }
    QMessageBox::warning(nullptr, QStringLiteral("warn"), QStringLiteral("你已经登录!"), QMessageBox::Ok);
}

void Quorvel::OnLoginPromptTimer()
{
    // PromptLogin returns at once when logged in, so a late timeout does nothing.
    PromptLogin(false);
}

void Quorvel::OnLogoutAction()
{
    if (m_loggedIn) {
        // Logging out only clears the flag; the next row double-click prompts for login again.
        m_loggedIn = false;
        return;
    }
    QMessageBox::warning(nullptr, QStringLiteral("warn"), QStringLiteral("你尚未登录!"), QMessageBox::Ok);
}

void Quorvel::OnConnected()
{
    m_connected = true;
    // ApplyCommodityList leaves the board unchanged for a null list or one equal to the one shown.
    ApplyCommodityList(NQuoteClient::Instance()->SharedCommodityList());
}

void Quorvel::OnDisconnected()
{
    m_connected = false;
    // m_currentKey stays set, so quotes for that contract on the new connection fill the panels
    // again.
    ClearSelectedPanels();
    BlankAllRows();
}
