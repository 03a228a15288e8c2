#include "boardstyle.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <QLatin1Char>

#include "helpers.h"

namespace BoardStyle
{

const QColor kRed(255, 60, 60);
const QColor kGreen(0, 220, 0);
const QColor kYellow(220, 220, 10);
const QColor kHeader(0, 220, 220);
const QColor kIndexUp(220, 0, 0);
const QColor kIndexDown(0, 120, 0);
const QColor kIndexNone(128, 128, 128);

const QColor kGround(77, 77, 77);
const QColor kChosenText(0, 0, 0);
const QColor kTabText(200, 200, 200);

namespace
{

    // A colour as the style sheets write it.
    QString Css(const QColor& colour)
    {
        return QStringLiteral("rgb(%1, %2, %3)").arg(colour.red()).arg(colour.green()).arg(colour.blue());
    }

    // The exchange bar's two looks.
    const QColor kBarChosenGround(219, 219, 219);
    const QColor kBarText(211, 211, 211);
    const QColor kBarListText(231, 231, 231);
    const QString kBarChosenColours = QStringLiteral("background-color: ") + Css(kBarChosenGround)
        + QStringLiteral(";\ncolor: ") + Css(kChosenText) + QStringLiteral(";\n");
    const QString kBarOtherColours = QStringLiteral("background-color: ") + Css(kGround)
        + QStringLiteral(";\ncolor: ") + Css(kBarText) + QStringLiteral(";\n");
    const QString kNoBorder = QStringLiteral("border:none;");
    const QString kNoEdges = QStringLiteral("border-top:none;\nborder-bottom:none;");

    const QColor kNoticeText(0, 0, 192);
    const QColor kBannerCloseText(255, 255, 255);
    // The account captions' ground, in the spacing these style sheets have.
    const QString kAccountGroundCss = QStringLiteral("background-color: rgb(122, 122,122);");

} // namespace

const QString kDepthNeutral = QStringLiteral("color: ") + Css(kYellow);
const QString kDepthDown = QStringLiteral("color: ") + Css(kGreen);
const QString kDepthUp = QStringLiteral("color: rgb( 255,60, 60)");
const QString kDetailNeutral = kDepthNeutral + QLatin1Char(';');
const QString kDetailDown = kDepthDown + QLatin1Char(';');
const QString kDetailUp = kDepthUp + QLatin1Char(';');
const QString kLastPriceFont = QStringLiteral("font: 11pt \"宋体\";");

const QString kArrowButton = kNoBorder + kDepthNeutral;

const QString kBarChosen = kBarChosenColours + kNoBorder;
const QString kBarOther = kBarOtherColours + kNoBorder;
const QString kBarChosenEdge = kBarChosenColours + kNoEdges;
const QString kBarOtherEdge = kBarOtherColours + kNoEdges;
const QString kBarSeparator = QStringLiteral("color: ") + Css(kBarText);
const QString kBarOverflowList = QStringLiteral("QListView { background-color: ") + Css(kGround)
    + QStringLiteral("; color: ") + Css(kBarListText) + QStringLiteral("; border: 1px solid ") + Css(kBarText)
    + QStringLiteral("; }QListView::item:hover { background-color: ") + Css(kBarChosenGround)
    + QStringLiteral("; color: ") + Css(kChosenText) + QStringLiteral("; }");

const QString kNotice
    = kNoBorder + QStringLiteral("color: ") + Css(kNoticeText) + QStringLiteral(";font: 10pt \"宋体\";");
const QColor kAccountGround(122, 122, 122);
const QColor kAccountText(240, 240, 240);
const QString kFuturesAccount
    = QStringLiteral("color: ") + Css(kAccountText) + QStringLiteral("; ") + kAccountGroundCss;
const QString kForeignAccount
    = QStringLiteral("color: ") + Css(kAccountText) + QStringLiteral(";") + kAccountGroundCss;
const QString kClock = kNoBorder;
const QString kBannerClose = kNoBorder + QStringLiteral("color: ") + Css(kBannerCloseText)
    + QStringLiteral(";background:transparent;");

namespace
{

    // Below this a last price counts as "no trade yet" and gets no arrow.
    constexpr double kNoPrice = 0.000001;

    // A whole number below `limit`, which the formats below print as plain
    // digits: printed as an integer, the same text comes several times faster.
    // Negative zero prints as "-0" and takes the general way.
    bool PlainWhole(double v, double limit)
    {
        return std::fabs(v) < limit && v == std::trunc(v) && !(v == 0 && std::signbit(v));
    }

    // Fixed notation up to this size; a figure as large prints in 'g' 6.
    constexpr double kFixedLimit = 1e12;

    const QString kNotANumber = QStringLiteral("--");

    // A figure in fixed notation with `decimals`, kept to a width that a column
    // can show: beyond kFixedLimit its exponent form, and "--" for what is not a
    // finite number.
    QString Fixed(double v, int decimals)
    {
        if (!std::isfinite(v))
            return kNotANumber;
        if (std::fabs(v) >= kFixedLimit)
            return QString::number(v, 'g', 6);
        return QString::number(v, 'f', decimals);
    }

} // namespace

int DecimalsOf(unsigned dotSize)
{
    return dotSize <= kMaxPriceDecimals ? static_cast<int>(dotSize) : kShortest;
}

namespace
{

    // Whether `v` written with `decimals` decimals reads back as `v`: within
    // the board's tolerance, or a few units of the last place of a double,
    // so that a price the server computed as n times its tick still counts.
    bool ReadsBack(double v, int decimals)
    {
        static constexpr double kPowers[kMaxPriceDecimals + 1]
            = { 1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10 };
        const double scale = kPowers[decimals];
        const double written = std::round(v * scale) / scale;
        const double slack = std::max(1e-10, 4 * DBL_EPSILON * std::fabs(v));
        return std::fabs(written - v) <= slack;
    }

} // namespace

QString Price(double v, int decimals)
{
    if (!std::isfinite(v))
        return kNotANumber;
    if (std::fabs(v) >= kFixedLimit)
        return QString::number(v, 'g', 6);
    // A zero shows without its sign.
    if (v == 0)
        v = 0.0;
    const int most = static_cast<int>(kMaxPriceDecimals);
    if (decimals < 0 || decimals > most || !ReadsBack(v, decimals)) {
        decimals = 0;
        while (decimals < most && !ReadsBack(v, decimals))
            ++decimals;
    }
    if (decimals == 0)
        return QString::number(static_cast<qlonglong>(std::round(v)));
    return QString::number(v, 'f', decimals);
}

QString Figure(double v)
{
    if (PlainWhole(v, 1e6))
        return QString::number(static_cast<qlonglong>(v));
    if (!std::isfinite(v))
        return kNotANumber;
    return QString::number(v, 'g', 6);
}

QString Amount(double v)
{
    if (PlainWhole(v, kFixedLimit))
        return QString::number(static_cast<qlonglong>(v));
    return Fixed(v, 0);
}

QString AmountWithCents(double v)
{
    return Fixed(v, 2);
}

QString ChangeRateText(double rate)
{
    if (!std::isfinite(rate))
        return kNotANumber;
    return Fixed(rate, 2) + QLatin1Char('%');
}

QString IndexFigure(double v)
{
    return Fixed(v, 3);
}

double ChangeRate(double last, double reference)
{
    if (IsZero(reference, kDecimals))
        return 0.0;
    return (last - reference) / reference * 100;
}

bool AtOrAbove(double v, double reference)
{
    return IsGreaterOrEqual(v, reference, kDecimals);
}

bool ChangeUp(double change)
{
    return change >= 0.0;
}

bool NoTrade(double last)
{
    return IsZero(last, kDecimals);
}

Arrow ArrowOf(double last, double reference)
{
    if (!std::isfinite(last) || !std::isfinite(reference))
        return Arrow::None;
    if (last > kNoPrice && IsGreaterOrEqual(last, reference, kDecimals))
        return Arrow::Up;
    if (last > kNoPrice && IsLess(last, reference, kDecimals))
        return Arrow::Down;
    return Arrow::None;
}

} // namespace BoardStyle
