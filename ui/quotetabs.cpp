/*
 * Maps each quote tab's index to its market category and to its tree view in the form, through one
 * table indexed by tab position. CategoryOf and ViewOf range-check and index the table, TabOf
 * searches it, and IsMarket builds on CategoryOf.
 */
#include "quotetabs.h"

#include "kw.pb.ostrel2.pb.h"

namespace QuoteTabs
{

namespace
{

    struct Tab {
        int category;
        QTreeView* Ui_KwTradeClientClass::*view;
    };
    // Row order is tab order: row 0 is the UNKNOWN list, and rows 1 to 5 are the market
    // categories.
    const Tab kTabs[kCount] = {
        { kw::pb::ostrel2::UNKNOWN, &Ui_KwTradeClientClass::any_View },
        { kw::pb::ostrel2::FO, &Ui_KwTradeClientClass::FO_View },
        { kw::pb::ostrel2::FI, &Ui_KwTradeClientClass::FI_View },
        { kw::pb::ostrel2::C, &Ui_KwTradeClientClass::C_View },
        { kw::pb::ostrel2::S, &Ui_KwTradeClientClass::S_View },
        { kw::pb::ostrel2::D, &Ui_KwTradeClientClass::D_View },
    };

} // namespace

int CategoryOf(int tab)
{
    return tab >= 0 && tab < kCount ? kTabs[tab].category : -1;
}

int TabOf(int category)
{
    for (int tab = 0; tab < kCount; ++tab) {
        // The first matching row wins.
        if (kTabs[tab].category == category)
            return tab;
    }
    return -1;
}

bool IsMarket(int tab)
{
    const int category = CategoryOf(tab);
    // Tab 0 (UNKNOWN) and an index outside the table, such as 6 (giving -1), both yield false.
    return category >= 0 && category != kw::pb::ostrel2::UNKNOWN;
}

QTreeView* ViewOf(const Ui_KwTradeClientClass& ui, int tab)
{
    return tab >= 0 && tab < kCount ? ui.*kTabs[tab].view : nullptr;
}

} // namespace QuoteTabs
