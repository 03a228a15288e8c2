/*
 * Serves the quote tables from compact per-row state instead of one QStandardItem per cell: each
 * row keeps its figures, two-bit brush codes, arrow and a record index in RowCells, and data()
 * builds the text, colour, icon and alignment when a view asks. Values written from outside
 * through setData sit in an overlay keyed by row and column, and they win over the built values
 * until the table rewrites that part of the cell. FillRow writes a whole row and tells the views
 * at once. UpdateRow and BlankRow change only what differs and widen a range of written rows,
 * which AnnounceRows or AnnounceRowSpans then turns into dataChanged signals. With a measure set,
 * the width of every written text is kept per cell, so a column's widest text grows at once and
 * shrinks after a rescan; Reorder permutes all of this state together inside one layout change.
 */
#include "quotetablemodel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <QStandardItem>

#include "boardstyle.h"

namespace
{

// Alignment data() gives every table cell from the Name column on, except StockEnd.
const Qt::Alignment kRightAligned = Qt::AlignRight | Qt::AlignVCenter;
// A cell of a row: not editable, like every cell FillRow writes.
constexpr Qt::ItemFlags kCellFlags
    = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;

using BoardStyle::Amount;
using BoardStyle::ChangeRateText;
using BoardStyle::Price;

// Change rate of a quote against its previous settlement; FillRow and UpdateRow both store this
// value in the ChangeRate slot.
double ChangeRate(const kw::pb::ostrel2::QuoteDetailField& q)
{
    return BoardStyle::ChangeRate(q.last(), q.pre_settle());
}

// Raw bit pattern of a double. Comparing these, -0 and 0 differ, and a NaN equals an identical
// NaN, whereas `!=` on the doubles would report every NaN figure as changed on each tick.
std::uint64_t Bits(double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

} // namespace

// `stock` decides whether the Turnover columns are filled and whether the last shown column is
// StockEnd or PreClose. Rows are added later by FillRow.
QuoteTableModel::QuoteTableModel(int columns, bool stock, QObject* parent)
    : QStandardItemModel(0, columns, parent)
    , m_stock(stock)
{
    // clear() takes the rows away without ClearRows.
    connect(this, &QAbstractItemModel::modelReset, this, [this] { m_cells.clear(); });
}

// Nothing already in the table is measured here; only texts that Note sees afterwards count, so
// rows filled before this call add no width until they are rewritten.
void QuoteTableModel::SetMeasure(Measure measure, std::function<void()> changed)
{
    m_measure = std::move(measure);
    m_widthsChange = std::move(changed);
}

// Zero for a column out of range, and for every column before the first measured write, while
// m_textWidths is still empty.
int QuoteTableModel::TextWidth(int column) const
{
    return column >= 0 && static_cast<size_t>(column) < m_textWidths.size()
        ? m_textWidths[static_cast<size_t>(column)]
        : 0;
}

// Widths are stored StockCount to a row whatever the table type. A wider text raises the column's
// widest at once. A cell that held the widest and now holds less only marks the column for a
// rescan: with widest 80, a cell going from 80 to 60 sets m_mayNarrow, while one going from 50 to
// 90 makes 90 the widest and flags a change.
void QuoteTableModel::Note(int row, int column, const QString& text)
{
    if (!m_measure || row < 0 || column < 0 || column >= QuoteColumn::StockCount)
        return;
    const size_t cell = static_cast<size_t>(row) * QuoteColumn::StockCount + static_cast<size_t>(column);
    // Grows by a whole row, so the row's other cells start at width 0.
    if (m_cellWidths.size() <= cell)
        m_cellWidths.resize((static_cast<size_t>(row) + 1) * QuoteColumn::StockCount, 0);
    if (m_textWidths.size() < QuoteColumn::StockCount) {
        m_textWidths.resize(QuoteColumn::StockCount, 0);
        m_mayNarrow.resize(QuoteColumn::StockCount, false);
    }
    // Clamped into the uint16 range because each cell's width is stored in a uint16; an empty text
    // counts as 0 wide.
    const int width = text.isEmpty() ? 0 : std::clamp(m_measure(text), 0, int { UINT16_MAX });
    std::uint16_t& was = m_cellWidths[cell];
    if (was == width)
        return;
    int& widest = m_textWidths[static_cast<size_t>(column)];
    if (width > widest) {
        widest = width;
        m_widthsChanged = true;
    } else if (was == widest) {
        m_mayNarrow[static_cast<size_t>(column)] = true;
    }
    was = static_cast<std::uint16_t>(width);
}

void QuoteTableModel::ReportWidths()
{
    // A column whose widest text was overwritten is measured again over its
    // rows, once per write of the table rather than once per cell.
    for (size_t column = 0; column < m_mayNarrow.size(); ++column) {
        // Cells of one column lie StockCount apart, starting at the column's own index.
        if (!m_mayNarrow[column])
            continue;
        m_mayNarrow[column] = false;
        int widest = 0;
        for (size_t cell = column; cell < m_cellWidths.size(); cell += QuoteColumn::StockCount)
            widest = std::max<int>(widest, m_cellWidths[cell]);
        if (widest != m_textWidths[column]) {
            m_textWidths[column] = widest;
            m_widthsChanged = true;
        }
    }
    if (!m_widthsChanged)
        return;
    m_widthsChanged = false;
    // The callback runs at most once per call, and only when some column's widest text changed.
    if (m_widthsChange)
        m_widthsChange();
}

// removeRows takes the rows from the views; the rest drops the records, cell state, outside writes
// and widths, so the next FillRow starts record indexes at 0 again.
void QuoteTableModel::ClearRows()
{
    removeRows(0, rowCount());
    m_rows.clear();
    m_cells.clear();
    m_written.clear();
    m_cellWidths.clear();
    m_textWidths.clear();
    m_mayNarrow.clear();
    m_widthsChanged = false;
}

// Slot of a column in RowCells::figures. Last to Low map to 0 onward in column order, and
// PreSettle, Turnover and TurnoverRate take the last three slots; every other column gets -1,
// which marks it as having no figure.
int QuoteTableModel::FigureSlot(int column)
{
    if (column >= QuoteColumn::Last && column <= QuoteColumn::Low)
        return column - QuoteColumn::Last;
    switch (column) {
    case QuoteColumn::PreSettle:
        return kFigures - 3;
    case QuoteColumn::Turnover:
        return kFigures - 2;
    case QuoteColumn::TurnoverRate:
        return kFigures - 1;
    default:
        return -1;
    }
}

// Drops one role of an outside write, so that data() shows the table's own value for it again; the
// cell's entry goes once no role is left. An empty overlay, the usual case, returns at once.
void QuoteTableModel::Forget(int row, int column, int role)
{
    if (m_written.empty())
        return;
    const auto cell = m_written.find(CellKey(row, column));
    if (cell == m_written.end())
        return;
    cell->second.remove(role);
    if (cell->second.isEmpty())
        m_written.erase(cell);
}

// Drops every outside write on the row. The loop stops early once the overlay is empty.
void QuoteTableModel::ForgetRow(int row)
{
    for (int column = 0; column < QuoteColumn::StockCount && !m_written.empty(); ++column)
        m_written.erase(CellKey(row, column));
}

// The copy is taken only when the address differs from that of the last paint given, so a repeat
// call with the same object costs only a comparison.
void QuoteTableModel::KeepPaint(const QuotePaint& paint)
{
    if (&paint == m_paintFrom)
        return;
    m_paint = paint;
    m_paintFrom = &paint;
}

// A top-level index carries the invisible root item as its internal pointer, which the test
// checks. A row never filled, such as a gap that FillRow left, also gets null, so the base model
// answers for it with its empty items.
const QuoteTableModel::RowCells* QuoteTableModel::CellsOf(const QModelIndex& index) const
{
    // Only the rows of the table itself; the cells past a row's last column
    // (the closing empty one of a table other than the stock table) hold
    // nothing, as an item never made for them would.
    if (!index.isValid() || index.model() != this || index.internalPointer() != invisibleRootItem())
        return nullptr;
    const size_t row = static_cast<size_t>(index.row());
    const int last = m_stock ? QuoteColumn::StockEnd : QuoteColumn::PreClose;
    if (row >= m_cells.size() || !m_cells[row].filled || index.column() > last)
        return nullptr;
    return &m_cells[row];
}

// For figure columns, a blanked row and a finite figure that NoFigure rejects show nothing, while
// a non-finite figure is handed to the BoardStyle formatter. AskVolume keeps two decimals while
// askCents is set, that is, from FillRow until the row's first UpdateRow.
QString QuoteTableModel::CellText(const RowCells& cells, int row, int column) const
{
    const int slot = FigureSlot(column);
    if (slot >= 0) {
        if (cells.blank)
            return QString();
        const double figure = cells.figures[static_cast<size_t>(slot)];
        if (NoFigure(cells, column) && std::isfinite(figure))
            return QString();
        switch (column) {
        case QuoteColumn::LastVolume:
        case QuoteColumn::BidVolume:
        case QuoteColumn::Volume:
        case QuoteColumn::OpenInterest:
            return Amount(figure);
        case QuoteColumn::AskVolume:
            return cells.askCents ? BoardStyle::AmountWithCents(figure) : Amount(figure);
        case QuoteColumn::ChangeRate:
            return ChangeRateText(figure);
        case QuoteColumn::Turnover:
            return Amount(figure);
        case QuoteColumn::TurnoverRate:
            return BoardStyle::Figure(figure);
        default:
            return Price(figure, cells.decimals);
        }
    }
    switch (column) {
    case QuoteColumn::Number:
        // The number belongs to the place, not to the contract, so after Reorder the column still
        // reads 1, 2, 3 from the top.
        return QString::number(row + 1);
    case QuoteColumn::Name:
        // The name is stored in the locale's 8-bit encoding, hence fromLocal8Bit, while the code
        // is taken as UTF-8.
        return cells.record < m_rows.size() ? QString::fromLocal8Bit(m_rows[cells.record].name.c_str())
                                            : QString();
    case QuoteColumn::Code:
        return cells.record < m_rows.size() ? QString::fromStdString(m_rows[cells.record].code) : QString();
    case QuoteColumn::Settle:
    case QuoteColumn::FastRise:
    case QuoteColumn::NowRise:
    case QuoteColumn::OpenInterestChange:
    case QuoteColumn::PreClose:
        return QStringLiteral("---");
    default:
        return QString();
    }
}

// Static, so it depends only on the row's figures. Last, Change and ChangeRate show nothing while
// BoardStyle::NoTrade holds for the last price.
bool QuoteTableModel::NoFigure(const RowCells& cells, int column)
{
    const int slot = FigureSlot(column);
    if (slot < 0)
        return false;
    if (!std::isfinite(cells.figures[static_cast<size_t>(slot)]))
        return true;
    const bool ofLast
        = column == QuoteColumn::Last || column == QuoteColumn::Change || column == QuoteColumn::ChangeRate;
    return ofLast && BoardStyle::NoTrade(cells.figures[static_cast<size_t>(FigureSlot(QuoteColumn::Last))]);
}

// Number, Name, Code and StockEnd are always yellow. A figure's colour is the two-bit code at bit
// 2*slot of brushes; slot 3, for example, reads bits 6 and 7.
const QBrush* QuoteTableModel::CellBrush(const RowCells& cells, int column) const
{
    const int slot = FigureSlot(column);
    if (slot < 0) {
        const bool yellow = column == QuoteColumn::Number || column == QuoteColumn::Name
            || column == QuoteColumn::Code || column == QuoteColumn::StockEnd;
        return yellow ? &m_paint.yellow : nullptr;
    }
    // No colour of a rise or a fall without a figure.
    if (cells.blank || NoFigure(cells, column))
        return nullptr;
    switch ((cells.brushes >> (2 * slot)) & 3u) {
    case Yellow:
        return &m_paint.yellow;
    case Green:
        return &m_paint.green;
    case Red:
        return &m_paint.red;
    default:
        return nullptr;
    }
}

// EditRole is read as DisplayRole, the same mapping setData applies, so a value written for either
// role is found under one key. An outside write always wins over the built value.
QVariant QuoteTableModel::data(const QModelIndex& index, int role) const
{
    const RowCells* cells = CellsOf(index);
    if (!cells)
        return QStandardItemModel::data(index, role);
    const int column = index.column();
    if (role == Qt::EditRole)
        role = Qt::DisplayRole;
    if (!m_written.empty()) {
        const auto cell = m_written.find(CellKey(index.row(), column));
        if (cell != m_written.end() && cell->second.contains(role))
            return cell->second.value(role);
    }
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return CellText(*cells, index.row(), column);
    case Qt::ForegroundRole:
        if (const QBrush* brush = CellBrush(*cells, column))
            return *brush;
        return QVariant();
    case Qt::DecorationRole:
        if (column == QuoteColumn::Arrow && cells->icon == UpIcon)
            return m_paint.up;
        if (column == QuoteColumn::Arrow && cells->icon == DownIcon)
            return m_paint.down;
        return QVariant();
    case Qt::TextAlignmentRole:
        if (column >= QuoteColumn::Name && column != QuoteColumn::StockEnd)
            return static_cast<int>(kRightAligned);
        return QVariant();
    default:
        return QVariant();
    }
}

// Every table cell gets the same fixed flags, none editable, regardless of the flags of the
// underlying empty items.
Qt::ItemFlags QuoteTableModel::flags(const QModelIndex& index) const
{
    return CellsOf(index) ? kCellFlags : QStandardItemModel::flags(index);
}

// A value equal to what the cell already shows is neither stored nor signalled, but still reports
// success. A stored value lasts until UpdateRow rewrites that figure or colour, a record change
// rewrites the name or code, or FillRow refills the row.
bool QuoteTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!CellsOf(index))
        return QStandardItemModel::setData(index, value, role);
    if (role == Qt::EditRole)
        role = Qt::DisplayRole;
    if (data(index, role) == value)
        return true;
    m_written[CellKey(index.row(), index.column())].insert(role, value);
    emit dataChanged(index, index, { role });
    return true;
}

// The QAbstractItemModel version builds the map by calling data() role by role, so it returns the
// built values instead of those of the empty items.
QMap<int, QVariant> QuoteTableModel::itemData(const QModelIndex& index) const
{
    return CellsOf(index) ? QAbstractItemModel::itemData(index) : QStandardItemModel::itemData(index);
}

// A negative row is ignored. The record is always appended at the end of m_rows, and the row's
// cells point to that position. At this point only Open, High and Low get a colour, plus yellow on
// the turnover columns of the stock table; UpdateRow colours the rest.
void QuoteTableModel::FillRow(
    int row, ContractRow record, const QuoteDetailField& q, const QuotePaint& paint, int decimals)
{
    if (row < 0)
        return;
    KeepPaint(paint);
    const double pre = q.pre_settle();
    RowCells cells;
    cells.filled = true;
    // Clamped to -1..127 so that it fits the int8 field.
    cells.decimals = static_cast<std::int8_t>(std::clamp(decimals, -1, int { INT8_MAX }));
    cells.askCents = true; // two decimals at a rebuild; the refresh writes it without
    cells.record = static_cast<std::uint32_t>(m_rows.size());
    switch (BoardStyle::ArrowOf(q.last(), pre)) {
    case BoardStyle::Arrow::Up:
        cells.icon = UpIcon;
        break;
    case BoardStyle::Arrow::Down:
        cells.icon = DownIcon;
        break;
    case BoardStyle::Arrow::None:
        break;
    }
    // ORs the brush in, which relies on the fresh RowCells having every brush bit at zero.
    const auto put = [&](int column, double figure, Brush brush) {
        const int slot = FigureSlot(column);
        cells.figures[static_cast<size_t>(slot)] = figure;
        cells.brushes |= static_cast<std::uint32_t>(brush) << (2 * slot);
    };
    const auto priceBrush = [&](double v) { return BoardStyle::AtOrAbove(v, pre) ? Red : Green; };
    put(QuoteColumn::Last, q.last(), NoBrush);
    put(QuoteColumn::LastVolume, q.last_vol(), NoBrush);
    put(QuoteColumn::Bid, q.bid_price(), NoBrush);
    put(QuoteColumn::Ask, q.ask_price(), NoBrush);
    put(QuoteColumn::BidVolume, q.bid_vol(), NoBrush);
    put(QuoteColumn::AskVolume, q.ask_vol(), NoBrush);
    put(QuoteColumn::Volume, q.volume(), NoBrush);
    put(QuoteColumn::Change, q.last() - pre, NoBrush);
    put(QuoteColumn::ChangeRate, ChangeRate(q), NoBrush);
    put(QuoteColumn::OpenInterest, q.position(), NoBrush);
    put(QuoteColumn::Open, q.open(), priceBrush(q.open()));
    put(QuoteColumn::High, q.high(), priceBrush(q.high()));
    put(QuoteColumn::Low, q.low(), priceBrush(q.low()));
    put(QuoteColumn::PreSettle, pre, NoBrush);
    if (m_stock) {
        put(QuoteColumn::Turnover, q.turnover(), Yellow);
        put(QuoteColumn::TurnoverRate, q.turnover_rate(), Yellow);
    }

    record.row = row;
    m_rows.push_back(std::move(record));
    // rowCount is read before the cell state grows, so `row >= rows` below tells a new row from a
    // rewrite of an existing one.
    const int rows = rowCount();
    if (m_cells.size() <= static_cast<size_t>(row))
        m_cells.resize(static_cast<size_t>(row) + 1);
    m_cells[static_cast<size_t>(row)] = cells;
    // An outside write left on this row from an earlier contract would otherwise hide the new
    // row's cells.
    ForgetRow(row);
    if (m_measure) {
        const int last = m_stock ? QuoteColumn::StockEnd : QuoteColumn::PreClose;
        // Texts are measured before the rows are inserted, so the one ReportWidths below covers
        // the whole row.
        for (int column = 0; column <= last; ++column)
            Note(row, column, CellText(cells, row, column));
    }
    // The rows between the end and a row beyond it stay empty.
    if (row >= rows)
        insertRows(rows, row + 1 - rows);
    else
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    // With rowCount 3 and row 5, insertRows adds rows 3, 4 and 5; rows 3 and 4 keep unfilled cells
    // and show nothing.
    ReportWidths();
}

// Only rows that FillRow wrote can be updated. No signal is sent here: written rows only widen the
// range that AnnounceRows or AnnounceRowSpans reports.
bool QuoteTableModel::UpdateRow(
    int row, const QuoteDetailField& q, const ContractRow& record, const QuotePaint& paint)
{
    if (row < 0 || static_cast<size_t>(row) >= m_cells.size() || !m_cells[static_cast<size_t>(row)].filled)
        return false;
    KeepPaint(paint);
    RowCells& cells = m_cells[static_cast<size_t>(row)];
    // After BlankRow every cell is written again.
    const bool all = cells.blank;
    cells.blank = false;
    const double pre = q.pre_settle();
    // Each write below marks the row as one to announce.
    bool wrote = all;

    // The text of a cell is its figure in the column's format: an unchanged
    // figure (compared as bits, so that -0 and 0, which print differently,
    // differ) leaves the cell as it is.
    const auto set = [&](int column, double figure) {
        const size_t slot = static_cast<size_t>(FigureSlot(column));
        bool changed = all || Bits(cells.figures[slot]) != Bits(figure);
        // The first update after FillRow drops AskVolume's two decimals, and the changed format
        // forces a rewrite even when the figure is the same.
        if (column == QuoteColumn::AskVolume && cells.askCents) {
            cells.askCents = false;
            changed = true;
        }
        if (!changed)
            return;
        cells.figures[slot] = figure;
        Forget(row, column, Qt::DisplayRole);
        if (m_measure)
            Note(row, column, CellText(cells, row, column));
        wrote = true;
    };
    const auto setColoured = [&](int column, double figure, Brush brush) {
        set(column, figure);
        // Only this slot's two bits are replaced: for slot 2 the shift is 4, and the mask clears
        // bits 4 and 5.
        const int shift = 2 * FigureSlot(column);
        const std::uint32_t was = cells.brushes;
        cells.brushes = (was & ~(3u << shift)) | (static_cast<std::uint32_t>(brush) << shift);
        if (cells.brushes != was) {
            Forget(row, column, Qt::ForegroundRole);
            wrote = true;
        }
    };
    const auto priceBrush = [&](double v) { return BoardStyle::AtOrAbove(v, pre) ? Red : Green; };

    Icon icon = NoIcon;
    switch (BoardStyle::ArrowOf(q.last(), pre)) {
    case BoardStyle::Arrow::Up:
        icon = UpIcon;
        break;
    case BoardStyle::Arrow::Down:
        icon = DownIcon;
        break;
    case BoardStyle::Arrow::None:
        break;
    }
    if (icon != cells.icon) {
        cells.icon = icon;
        Forget(row, QuoteColumn::Arrow, Qt::DecorationRole);
        wrote = true;
    }

    // The record is located by pointer arithmetic, so it must lie inside m_rows; a record from
    // anywhere else leaves the name and code as they were.
    if (!m_rows.empty() && &record >= m_rows.data() && &record < m_rows.data() + m_rows.size()) {
        const auto index = static_cast<std::uint32_t>(&record - m_rows.data());
        if (index != cells.record) {
            cells.record = index;
            Forget(row, QuoteColumn::Name, Qt::DisplayRole);
            Forget(row, QuoteColumn::Code, Qt::DisplayRole);
            if (m_measure) {
                Note(row, QuoteColumn::Name, CellText(cells, row, QuoteColumn::Name));
                Note(row, QuoteColumn::Code, CellText(cells, row, QuoteColumn::Code));
            }
            wrote = true;
        }
    }
    setColoured(QuoteColumn::Last, q.last(), priceBrush(q.last()));
    setColoured(QuoteColumn::LastVolume, q.last_vol(), Yellow);
    setColoured(QuoteColumn::Bid, q.bid_price(), priceBrush(q.bid_price()));
    setColoured(QuoteColumn::Ask, q.ask_price(), priceBrush(q.ask_price()));
    setColoured(QuoteColumn::BidVolume, q.bid_vol(), Yellow);
    setColoured(QuoteColumn::AskVolume, q.ask_vol(), Yellow);
    setColoured(QuoteColumn::Volume, q.volume(), Yellow);
    // Plain sign test here, unlike the prices: a change inside the tolerance
    // but below zero is green.
    const Brush changeBrush = BoardStyle::ChangeUp(q.last() - pre) ? Red : Green;
    setColoured(QuoteColumn::Change, q.last() - pre, changeBrush);
    // Change and ChangeRate share one colour, taken from the sign of the change.
    setColoured(QuoteColumn::ChangeRate, ChangeRate(q), changeBrush);
    setColoured(QuoteColumn::OpenInterest, q.position(), Yellow);
    setColoured(QuoteColumn::Open, q.open(), priceBrush(q.open()));
    setColoured(QuoteColumn::High, q.high(), priceBrush(q.high()));
    setColoured(QuoteColumn::Low, q.low(), priceBrush(q.low()));
    set(QuoteColumn::PreSettle, pre);
    if (m_stock) {
        setColoured(QuoteColumn::Turnover, q.turnover(), Yellow);
        setColoured(QuoteColumn::TurnoverRate, q.turnover_rate(), Yellow);
    }
    // Untouched rows do not widen the range, so a tick that changed nothing leads to no repaint.
    if (wrote)
        NoteWritten(row);
    return true;
}

// Only widens the range; the Announce methods reset it.
void QuoteTableModel::NoteWritten(int row)
{
    m_writtenFirst = std::min(m_writtenFirst, row);
    m_writtenLast = std::max(m_writtenLast, row);
}

// Rows not filled and rows already blank are ignored, so blanking again does not widen the written
// range. The figures themselves are kept, and the next UpdateRow rewrites every cell because of
// the blank flag.
void QuoteTableModel::BlankRow(int row)
{
    if (row < 0 || static_cast<size_t>(row) >= m_cells.size())
        return;
    RowCells& cells = m_cells[static_cast<size_t>(row)];
    if (!cells.filled || cells.blank)
        return;
    cells.blank = true;
    cells.icon = NoIcon;
    NoteWritten(row);
    Forget(row, QuoteColumn::Arrow, Qt::DecorationRole);
    // Outside text writes on figure cells are dropped so that the blanked cells show empty.
    for (int column = QuoteColumn::Arrow; column <= QuoteColumn::StockEnd && !m_written.empty(); ++column) {
        if (FigureSlot(column) >= 0)
            Forget(row, column, Qt::DisplayRole);
    }
}

// One signal covers rows 0 to rows-1, whichever rows were actually written; asking for 500 rows of
// a 200-row table emits rows 0 to 199.
void QuoteTableModel::AnnounceRows(int rows)
{
    rows = std::min(rows, rowCount());
    if (rows > 0 && m_writtenFirst <= m_writtenLast)
        emit dataChanged(index(0, 0), index(rows - 1, columnCount() - 1));
    m_writtenFirst = INT_MAX;
    m_writtenLast = -1;
    ReportWidths();
}

// Each span is cut to the written range and to the table. With rows 10 to 40 written, spans (0,19)
// and (30,59) give signals for 10..19 and 30..40. The range is reset even for rows outside every
// span, and those rows are not announced later.
void QuoteTableModel::AnnounceRowSpans(const std::vector<std::pair<int, int>>& spans)
{
    const int writtenFirst = m_writtenFirst;
    const int writtenLast = m_writtenLast;
    m_writtenFirst = INT_MAX;
    m_writtenLast = -1;
    for (const auto& span : spans) {
        const int first = std::max({ span.first, writtenFirst, 0 });
        const int last = std::min({ span.second, writtenLast, rowCount() - 1 });
        if (first <= last)
            emit dataChanged(index(first, 0), index(last, columnCount() - 1));
    }
    ReportWidths();
}

// The row, record and cell counts must all match, so a table with a gap left by FillRow cannot be
// reordered.
void QuoteTableModel::Reorder(const std::vector<size_t>& order)
{
    const size_t count = order.size();
    if (count != m_rows.size() || count != m_cells.size() || static_cast<int>(count) != rowCount())
        return;
    // Where each row goes; anything but a reordering of every row is refused.
    std::vector<std::uint32_t> place(count, UINT32_MAX);
    // place[old] = new. For order {2,0,1}: place[2]=0, place[0]=1, place[1]=2; a repeated or
    // out-of-range entry stops the method before anything changes.
    for (size_t i = 0; i < count; ++i) {
        if (order[i] >= count || place[order[i]] != UINT32_MAX)
            return;
        place[order[i]] = static_cast<std::uint32_t>(i);
    }

    // One change of layout, which carries the views' selection and current
    // row along with the rows; the sequence numbers belong to the places and
    // so stay 1, 2, 3 from the top.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<ContractRow> rows;
    rows.reserve(count);
    std::vector<RowCells> cells;
    cells.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        rows.push_back(std::move(m_rows[order[i]]));
        rows.back().row = static_cast<int>(i);
        cells.push_back(m_cells[order[i]]);
        // m_rows is permuted too, so each cell's record index is translated through place; an
        // index that was already out of range is kept as it is.
        if (cells.back().record < count)
            cells.back().record = place[cells.back().record];
    }
    m_rows.swap(rows);
    m_cells.swap(cells);
    // Outside writes move with their contracts: the row in the key's high 32 bits is replaced by
    // the row's new place.
    if (!m_written.empty()) {
        std::unordered_map<std::uint64_t, QMap<int, QVariant>> written;
        for (auto& cell : m_written) {
            const auto row = static_cast<size_t>(cell.first >> 32);
            const auto column = static_cast<int>(cell.first & UINT32_MAX);
            if (row < count)
                written.emplace(CellKey(static_cast<int>(place[row]), column), std::move(cell.second));
        }
        m_written.swap(written);
    }
    // Widths move in whole-row blocks; each column's widest is left as is because the same set of
    // cells remains.
    if (!m_cellWidths.empty()) {
        std::vector<std::uint16_t> widths(count * QuoteColumn::StockCount, 0);
        for (size_t i = 0; i < count; ++i) {
            const size_t from = order[i] * QuoteColumn::StockCount;
            if (from < m_cellWidths.size())
                std::copy_n(
                    &m_cellWidths[from], QuoteColumn::StockCount, &widths[i * QuoteColumn::StockCount]);
        }
        m_cellWidths.swap(widths);
    }
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& was : from) {
        const bool mine
            = was.internalPointer() == invisibleRootItem() && static_cast<size_t>(was.row()) < count;
        // Persistent indexes of table rows follow their contract to its new row; any other index
        // is kept unchanged.
        to.append(mine ? index(static_cast<int>(place[static_cast<size_t>(was.row())]), was.column()) : was);
    }
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
