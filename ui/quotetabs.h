#pragma once

#include <QTreeView>

#include "ui_kwtradeclient.h"

// The tabs of the window's `quote_tabwidget`: the one table of which market
// category each tab shows, in which list of the form.
namespace QuoteTabs
{

constexpr int kCount = 6;

// Category of a tab index, -1 for an index that is no tab.
int CategoryOf(int tab);
// Tab index of a category, -1 for a category without a tab.
int TabOf(int category);
// Whether a tab lists a market's category: every tab but the custom list,
// which no quote refreshes.
bool IsMarket(int tab);
// The list of a tab in the form, null for an index that is no tab.
QTreeView* ViewOf(const Ui_KwTradeClientClass& ui, int tab);

} // namespace QuoteTabs
