#pragma once

// How the quote board presents its figures: the colours, the number texts and
// the rules that pick a colour or an arrow for a figure. Tables, detail panel,
// depth, trades and status bar all read them from here, so the board shows one
// figure the same way wherever it stands.

#include <chrono>

#include <QColor>
#include <QString>

namespace BoardStyle
{

// Two prices that agree to this many decimals are equal on the board.
constexpr unsigned kDecimals = 10;
// How often the table on screen is rewritten from the latest quotes.
constexpr std::chrono::milliseconds kRefreshInterval { 500 };

// Colours of the board.
extern const QColor kRed; // at or above the previous settlement price
extern const QColor kGreen; // below it
extern const QColor kYellow; // neutral figures and texts
extern const QColor kHeader; // table header texts
extern const QColor kIndexUp; // status-bar index label, at or above
extern const QColor kIndexDown; // status-bar index label, below
extern const QColor kIndexNone; // status-bar index label without a quote: neither
extern const QColor kGround; // exchange bar and category tabs
extern const QColor kChosenText; // on the chosen exchange button or category tab
extern const QColor kTabText; // category tab captions

// The same colours as the style sheets of the detail panel's labels...
extern const QString kDetailNeutral;
extern const QString kDetailDown;
extern const QString kDetailUp;
// ...of which the last price adds a font of its own...
extern const QString kLastPriceFont;
// ...and of the depth levels 2 to 5, written without the closing semicolon.
extern const QString kDepthNeutral;
extern const QString kDepthDown;
extern const QString kDepthUp;

// The fold buttons (">>", "<<") over the lists.
extern const QString kArrowButton;

// The exchange bar under the lists: the chosen button and the others, those
// that keep their side borders (the main-contract choice), the separators
// and the overflow list.
extern const QString kBarChosen;
extern const QString kBarOther;
extern const QString kBarChosenEdge;
extern const QString kBarOtherEdge;
extern const QString kBarSeparator;
extern const QString kBarOverflowList;

// The status bar: the notice, the account-kind captions (the futures one and
// the foreign one) with the colours of their palette, and the clock.
extern const QString kNotice;
extern const QString kFuturesAccount;
extern const QString kForeignAccount;
extern const QColor kAccountGround;
extern const QColor kAccountText;
extern const QString kClock;

// The banner pop-up's close button.
extern const QString kBannerClose;

// Number texts. Each fits a column whatever the server sends: a figure of
// 1e12 or more is written 'g' with 6 significant digits, and what is not a
// finite number (NaN, infinity) reads "--".

// Decimals of a price text: those of the commodity (its dot_size), or
// kShortest for a commodity without a usable figure.
constexpr int kShortest = -1;
constexpr unsigned kMaxPriceDecimals = 10;
int DecimalsOf(unsigned dotSize);
// A price with `decimals` decimals, the tick it is quoted to. A price that
// has finer digits than that (a server at odds with its own commodity list),
// or kShortest, takes the shortest text that reads back as the same number,
// up to kMaxPriceDecimals decimals: the board never shows a figure rounded to
// one nobody quoted.
QString Price(double v, int decimals);
// A figure without a unit of its own (a turnover rate): 'g' with 6 significant digits.
QString Figure(double v);
// A volume, open interest or turnover: 'f' without decimals.
QString Amount(double v);
// The ask volume as a table rebuild writes it: 'f' with 2 decimals.
QString AmountWithCents(double v);
// A change rate in per cent: 'f' with 2 decimals, then "%".
QString ChangeRateText(double rate);
// An index-label figure: 'f' with 3 decimals.
QString IndexFigure(double v);

// (last - reference) / reference in per cent; 0 when the reference is zero.
double ChangeRate(double last, double reference);

// The price-colour rule: at or above the reference within kDecimals (red), or
// below it (green).
bool AtOrAbove(double v, double reference);
// The colour of a change and its rate: a plain sign test, without tolerance.
bool ChangeUp(double change);

// A last price of zero: the contract has not traded yet, which is no price.
bool NoTrade(double last);

// The arrow beside a last price: up at or above the reference, down below it,
// none while there is no trade yet or the figure is not a number.
enum class Arrow { None, Up, Down };
Arrow ArrowOf(double last, double reference);

} // namespace BoardStyle
