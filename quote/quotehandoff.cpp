/*
 * Holds a bounded batch of quotes, depth, trades and K-line replies between the receiving thread
 * and the GUI thread, all under one mutex. Pushes write into the fill batch, overwriting
 * per-contract depth slots and ring slots rather than queuing. Only a push into an empty fill
 * batch triggers the wake. Quotes are copied in only when a batch is sealed or taken, through the
 * resolve callback. Seal moves the fill batch aside, so Take hands out the sealed batch first and
 * the fill batch after it.
 */
#include "quotehandoff.h"

#include <algorithm>
#include <utility>

namespace pb = kw::pb::ostrel2;

namespace
{

std::size_t DepthSlot(std::uint32_t level)
{
    // Levels 1 to 5 map to slots 0 to 4; anything else shares slot 5, so level 3 gives 2 and level
    // 0 or 9 gives 5.
    return level >= 1 && level <= 5 ? level - 1 : QuoteHandoff::kDepthSlots - 1;
}

// Overwrites slot `index` of `slots`, growing the vector only when the batch
// is the largest so far.
template <typename Message> Message& SlotAt(std::vector<Message>& slots, std::size_t index)
{
    // Slots beyond the current batch keep messages from earlier batches; only slots flagged as
    // used are read, so stale content is never handed on.
    if (index >= slots.size())
        slots.resize(index + 1);
    return slots[index];
}

} // namespace

bool QuoteHandoff::Batch::Empty() const
{
    // Counts and flags decide emptiness, not vector sizes, because the vectors keep old messages
    // for reuse.
    return m_quoteCount == 0 && !m_quotesWaiting && m_depthUsedCount == 0 && m_tickers.count == 0
        && m_otherTickers.count == 0 && m_klines.empty();
}

void QuoteHandoff::Batch::Clear()
{
    m_quoteCount = 0;
    m_quotesWaiting = false;
    // Only the flags are zeroed; the message vectors keep their objects so the next batch
    // overwrites them in place.
    std::fill(m_depthUsed.begin(), m_depthUsed.end(), 0);
    m_depthContracts = 0;
    m_depthUsedCount = 0;
    m_tickers.start = m_tickers.count = 0;
    m_otherTickers.start = m_otherTickers.count = 0;
    m_klines.clear();
}

QuoteHandoff::QuoteHandoff(std::function<void()> wake, ResolveQuotes resolve)
    : m_wake(std::move(wake))
    , m_resolve(std::move(resolve))
{
}

bool QuoteHandoff::PushStarted()
{
    // The depth index is cleared only by the first push into an empty fill batch, so it always
    // maps contracts to slots of the batch being filled.
    if (!m_fill.Empty())
        return false;
    ForgetIndexes();
    return true;
}

void QuoteHandoff::ForgetIndexes()
{
    m_depthIndex.clear();
    m_otherDepthContracts = 0;
}

void QuoteHandoff::WakeIf(bool wasEmpty)
{
    if (wasEmpty && m_wake)
        m_wake();
}

void QuoteHandoff::QuotesStored()
{
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasEmpty = PushStarted();
        m_fill.m_quotesWaiting = true;
    }
    WakeIf(wasEmpty);
}

// Also a batch whose quotes' call has not come yet takes them: the call then
// finds them gone, and its wake an empty batch.
void QuoteHandoff::ResolveLocked(Batch& batch)
{
    bool more = false;
    // Without a resolver the batch carries no quotes.
    batch.m_quoteCount = m_resolve ? m_resolve(batch.m_quotes, &more) : 0;
    batch.m_quotesWaiting = false;
    // Quotes stored while they were copied belong to the batch being filled.
    if (more) {
        m_fill.m_quotesWaiting = true;
        m_leftOver = true;
    }
}

void QuoteHandoff::PushDepth(const pb::DepthQuoteField& depth, bool subscribed)
{
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasEmpty = PushStarted();
        Batch& b = m_fill;
        auto it = m_depthIndex.find(depth.contract_code());
        if (it == m_depthIndex.end()) {
            // A new unsubscribed contract beyond the allowance is only counted in m_droppedDepths;
            // its depth is not kept.
            if (!subscribed && m_otherDepthContracts >= kOtherDepthContracts) {
                ++m_droppedDepths;
                return;
            }
            if (!subscribed)
                ++m_otherDepthContracts;
            // Each new contract gets the next block of kDepthSlots slots, so the third contract
            // gets slots 12 to 17.
            it = m_depthIndex.emplace(depth.contract_code(), b.m_depthContracts * kDepthSlots).first;
            ++b.m_depthContracts;
            if (b.m_depthUsed.size() < b.m_depthContracts * kDepthSlots)
                b.m_depthUsed.resize(b.m_depthContracts * kDepthSlots, 0);
        }
        const std::size_t slot = it->second + DepthSlot(depth.level());
        SlotAt(b.m_depths, slot).CopyFrom(depth);
        // A repeated level overwrites the message but is counted only once.
        if (!b.m_depthUsed[slot]) {
            b.m_depthUsed[slot] = 1;
            ++b.m_depthUsedCount;
        }
    }
    WakeIf(wasEmpty);
}

void QuoteHandoff::Batch::TickerRing::Push(const pb::TickerField& ticker)
{
    if (count < kTickerSlots) {
        trades[(start + count) % kTickerSlots].CopyFrom(ticker);
        ++count;
    } else {
        // The oldest trade falls out of the list, as it would on screen.
        trades[start].CopyFrom(ticker);
        start = (start + 1) % kTickerSlots;
    }
}

void QuoteHandoff::PushTicker(const pb::TickerField& ticker, bool subscribed)
{
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasEmpty = PushStarted();
        (subscribed ? m_fill.m_tickers : m_fill.m_otherTickers).Push(ticker);
    }
    WakeIf(wasEmpty);
}

bool QuoteHandoff::PushKLine(const pb::RspReqQryHistoryField& reply)
{
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the first match is removed, so two identical queries each need their own reply.
        const auto it = std::find_if(m_outstanding.begin(), m_outstanding.end(), [&](const auto& asked) {
            return asked.second == static_cast<int>(reply.period()) && asked.first == reply.contract_code();
        });
        if (it == m_outstanding.end()) {
            ++m_droppedKLines;
            return false;
        }
        m_outstanding.erase(it);
        wasEmpty = PushStarted();
        m_fill.m_klines.push_back(std::make_unique<pb::RspReqQryHistoryField>(reply));
    }
    WakeIf(wasEmpty);
    return true;
}

void QuoteHandoff::ExpectKLine(const std::string& key, int period)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A reply to the forgotten query then counts as a dropped K-line.
    if (m_outstanding.size() >= kOutstandingKLines)
        m_outstanding.pop_front();
    m_outstanding.emplace_back(key, period);
}

bool QuoteHandoff::Seal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fill.Empty())
        return false;
    // Its wake is already on its way and takes it; the next push wakes again.
    if (!m_sealed)
        m_sealed = std::make_unique<Batch>();
    // An untaken older sealed batch lands in m_fill here, and the Clear below discards it.
    std::swap(*m_sealed, m_fill);
    m_fill.Clear();
    // Now, while the store still holds this connection's quotes.
    ResolveLocked(*m_sealed);
    return true;
}

bool QuoteHandoff::HasSealed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sealed != nullptr;
}

bool QuoteHandoff::Take(Batch& out, bool* sealed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (sealed)
        *sealed = m_sealed != nullptr;
    if (m_sealed) {
        // The caller's old batch goes into m_sealed and is freed by the reset.
        std::swap(*m_sealed, out);
        m_sealed.reset();
        return true;
    }
    if (m_fill.Empty())
        return false;
    std::swap(m_fill, out);
    m_fill.Clear();
    // The quotes are resolved at take time, under the lock.
    ResolveLocked(out);
    return true;
}

bool QuoteHandoff::TakeLeftOver()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_leftOver, false);
}

bool QuoteHandoff::Waiting()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sealed || !m_fill.Empty();
}

void QuoteHandoff::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fill.Clear();
    ForgetIndexes();
    m_sealed.reset();
    m_leftOver = false;
    m_outstanding.clear();
    m_droppedKLines = 0;
    m_droppedDepths = 0;
}

std::uint64_t QuoteHandoff::TakeDropped(bool klines)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns the chosen counter and resets it to zero, leaving the other counter unchanged.
    return std::exchange(klines ? m_droppedKLines : m_droppedDepths, 0);
}
