/*
 * Draws the chart as a child widget that covers its host window, reading bars and labels from a
 * ChartModel it does not own. Each paint computes a fresh ChartGeometry from the widget size, the
 * model and the screen DPI. It then draws the title, the axes with their grid and labels, and
 * either the close line (period 0) or candlesticks, each with volume bars below. Quote updates go
 * through ScheduleRepaint, whose single-shot timer folds any number of requests within one
 * interval into one repaint.
 */
#include "chartcanvas.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "chartmodel.h"

namespace chartell
{

namespace
{

    const QColor kBackground(0, 0, 0);
    const QColor kUp(255, 60, 60);
    const QColor kDown(0, 220, 0);
    const QColor kGrid(60, 0, 0);
    const QColor kAxisText(200, 200, 200);
    const QColor kTitle(220, 220, 10);
    const QColor kLine(240, 240, 240);
    const QColor kReference(150, 150, 150);
    const QColor kLineVolume(220, 220, 10);

    // Period 9 shows the date only, periods 5 and up add the date to the time, and shorter periods
    // show the time alone.
    QString TimeLabel(std::uint64_t ms, int period)
    {
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms));
        if (period == 9)
            return t.toString(QStringLiteral("yyyy-MM-dd"));
        if (period >= 5)
            return t.toString(QStringLiteral("MM-dd HH:mm"));
        return t.toString(QStringLiteral("HH:mm"));
    }

} // namespace

ChartCanvas::ChartCanvas(const ChartModel* model, QWidget* host)
    : QWidget(host)
    , m_model(model)
{
    // paintEvent fills its whole rectangle first, so Qt need not clear the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setGeometry(host->rect());
    // The host's resizes reach eventFilter, which keeps the canvas filling the host.
    host->installEventFilter(this);
    m_repaintTimer.setSingleShot(true);
    m_repaintTimer.setInterval(kRepaintInterval);
    connect(&m_repaintTimer, &QTimer::timeout, this, [this] { update(); });
}

void ChartCanvas::ScheduleRepaint()
{
    // A running timer means a repaint is due anyway, so further requests are absorbed until it
    // fires.
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start();
}

bool ChartCanvas::eventFilter(QObject* watched, QEvent* event)
{
    // Returns the base result, so the host still handles its own resize and show events.
    if (watched == parent() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void ChartCanvas::paintEvent(QPaintEvent*)
{
    ++m_paintCount;
    QPainter p(this);
    p.fillRect(rect(), kBackground);
    const ChartGeometry g
        = ChartGeometry::Compute(size(), *m_model, ChartGeometry::ScaleForDpi(logicalDpiY()));

    QFont titleFont = font();
    titleFont.setPixelSize(g.Scaled(ChartGeometry::kTitleText));
    p.setFont(titleFont);
    p.setPen(kTitle);
    p.drawText(QRect(g.Scaled(6), 0, width() - g.Scaled(12), g.titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
        m_model->Title());

    QFont axisFont = font();
    axisFont.setPixelSize(g.Scaled(ChartGeometry::kAxisText));
    p.setFont(axisFont);
    PaintAxes(p, g);
    // Axes and labels are drawn even with no bars; only the bars need the clip.
    if (g.count == 0)
        return;
    // Clipping to the two panes keeps half-width bodies at the edges off the price axis column.
    p.setClipRect(g.pricePane.united(g.volumePane));
    if (m_model->Period() == 0)
        PaintLine(p, g);
    else
        PaintCandles(p, g);
}

void ChartCanvas::PaintAxes(QPainter& p, const ChartGeometry& g) const
{
    const int right = g.pricePane.right() + 1;
    p.setPen(QPen(kGrid, 1, Qt::DotLine));
    constexpr int kPriceLines = 5;
    for (int i = 0; i <= kPriceLines; ++i) {
        // Six lines split the pane into fifths, top and bottom included.
        const int y = g.pricePane.top() + g.pricePane.height() * i / kPriceLines;
        p.drawLine(0, y, right, y);
    }
    p.drawLine(0, g.volumePane.top(), right, g.volumePane.top());
    p.setPen(QPen(kGrid.lighter(250), 1));
    p.drawLine(right, g.pricePane.top(), right, g.volumePane.bottom());

    p.setPen(kAxisText);
    const int labelHeight = g.Scaled(16);
    const int gap = g.Scaled(4);
    for (int i = 0; i <= kPriceLines; ++i) {
        const int y = g.pricePane.top() + g.pricePane.height() * i / kPriceLines;
        const double price = g.PriceAtY(y);
        p.drawText(QRect(right + gap, y - labelHeight / 2, g.axisWidth - gap - 2, labelHeight),
            Qt::AlignLeft | Qt::AlignVCenter, QString::number(price, 'f', m_model->Decimals()));
    }
    p.drawText(QRect(right + gap, g.volumePane.top() - 2, g.axisWidth - gap - 2, labelHeight),
        Qt::AlignLeft | Qt::AlignVCenter, QString::number(g.volumeHigh, 'f', 0));

    if (g.count == 0)
        return;
    // One time label about every 120 pixels at 96 DPI, none overlapping the axis.
    const auto& bars = m_model->Bars();
    // Label spacing in bars: at scale 1 with a step of 8 pixels, every 15th bar gets a label,
    // about 120 pixels apart.
    const int every = std::max(1, static_cast<int>(120.0 * g.scale / g.step));
    const int baseline = g.volumePane.bottom() + 2;
    const double half = 45 * g.scale;
    for (int i = g.first; i < g.first + g.count; i += every) {
        const double x = g.XOf(i);
        // x only grows, so the first label that would reach the axis ends the loop; labels too
        // near the left edge are skipped.
        if (x + half > right)
            break;
        if (x < half)
            continue;
        p.setPen(QPen(kGrid, 1, Qt::DotLine));
        p.drawLine(QPointF(x, g.pricePane.top()), QPointF(x, g.volumePane.bottom()));
        p.setPen(kAxisText);
        p.drawText(QRectF(x - half, baseline, 2 * half, g.timeAxisHeight), Qt::AlignCenter,
            TimeLabel(bars[static_cast<size_t>(i)].time, m_model->Period()));
    }
}

void ChartCanvas::PaintCandles(QPainter& p, const ChartGeometry& g) const
{
    const auto& bars = m_model->Bars();
    // Bodies leave a pixel of space on each side but are never thinner than one pixel; a body with
    // equal open and close still gets one pixel of height.
    const double body = std::max(1.0, g.step - 2.0);
    for (int i = g.first; i < g.first + g.count; ++i) {
        const Bar& b = bars[static_cast<size_t>(i)];
        // A close equal to the open counts as up.
        const QColor colour = b.close >= b.open ? kUp : kDown;
        const double x = g.XOf(i);
        p.setPen(colour);
        p.drawLine(QPointF(x, g.YOfPrice(b.high)), QPointF(x, g.YOfPrice(b.low)));
        const double top = g.YOfPrice(std::max(b.open, b.close));
        const double bottom = g.YOfPrice(std::min(b.open, b.close));
        p.fillRect(QRectF(x - body / 2, top, body, std::max(1.0, bottom - top)), colour);
        const double vy = g.YOfVolume(b.volume);
        p.fillRect(QRectF(x - body / 2, vy, body, g.volumePane.bottom() + 1 - vy), colour);
    }
}

void ChartCanvas::PaintLine(QPainter& p, const ChartGeometry& g) const
{
    const auto& bars = m_model->Bars();
    // A reference of 0 means none is known, and no base line is drawn.
    if (m_model->Reference() != 0.0) {
        p.setPen(QPen(kReference, 1, Qt::DashLine));
        const double y = g.YOfPrice(m_model->Reference());
        p.drawLine(QPointF(g.pricePane.left(), y), QPointF(g.pricePane.right(), y));
    }
    QPainterPath path;
    for (int i = g.first; i < g.first + g.count; ++i) {
        const QPointF point(g.XOf(i), g.YOfPrice(bars[static_cast<size_t>(i)].close));
        if (i == g.first)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kLine, 1));
    p.drawPath(path);
    // Antialiasing is turned off again so the one-pixel volume strokes are drawn without it.
    p.setRenderHint(QPainter::Antialiasing, false);

    p.setPen(kLineVolume);
    for (int i = g.first; i < g.first + g.count; ++i) {
        const double x = g.XOf(i);
        p.drawLine(
            QPointF(x, g.YOfVolume(bars[static_cast<size_t>(i)].volume)), QPointF(x, g.volumePane.bottom()));
    }
}

} // namespace chartell
