/*
 * Keeps the latest quote of each contract in slots numbered in order of first use, found through
 * an open-addressing hash index, and a list of slots holding a quote not yet taken. Store copies a
 * quote into its slot only while the contract has a snapshot subscription or a stream, and lists
 * the slot once; TakeFresh empties that list in short runs. m_mutex guards the slots and index,
 * m_copyMutex the quote copies and the list; methods that add or remove slots hold both, m_mutex
 * first, since TakeFresh reads the slots under m_copyMutex alone.
 */
#include "quotestore.h"

#include <algorithm>
#include <cstring>

#include <google/protobuf/message.h>

namespace
{

// CopyFrom, field by field: a quote comes a million times a second, and every
// field of the schema is a plain figure or text, so the copy need not ask
// which fields are set. Undefined fields are kept by CopyFrom itself.
void CopyQuote(const QuoteStore::Quote& from, QuoteStore::Quote* to)
{
    // A function-local static, so it is looked up once and its initialisation is thread-safe.
    static const google::protobuf::Reflection* const reflection
        = QuoteStore::Quote::default_instance().GetReflection();
    // Unknown fields on either side fall back to CopyFrom, so those of `from` are carried over and
    // stale ones of `to` go.
    if (!reflection->GetUnknownFields(from).empty() || !reflection->GetUnknownFields(*to).empty()) {
        to->CopyFrom(from);
        return;
    }
    // The two text fields are compared first, so equal text is not rewritten; the plain figures
    // are simply set.
    if (to->contract_code() != from.contract_code())
        to->set_contract_code(from.contract_code());
    if (to->src_type() != from.src_type())
        to->set_src_type(from.src_type());
    to->set_time_flag(from.time_flag());
    to->set_pre_settle(from.pre_settle());
    to->set_pre_closing(from.pre_closing());
    to->set_last(from.last());
    to->set_open(from.open());
    to->set_low(from.low());
    to->set_high(from.high());
    to->set_last_vol(from.last_vol());
    to->set_volume(from.volume());
    to->set_position(from.position());
    to->set_ask_price(from.ask_price());
    to->set_ask_vol(from.ask_vol());
    to->set_bid_price(from.bid_price());
    to->set_bid_vol(from.bid_vol());
    to->set_gw_recv_time(from.gw_recv_time());
    to->set_gw_send_time(from.gw_send_time());
    to->set_front_recv_time(from.front_recv_time());
    to->set_turnover(from.turnover());
    to->set_turnover_rate(from.turnover_rate());
}

} // namespace

// Dropped for an unknown contract or one with neither snapshot nor stream; `firstStray` is true
// only for the first such drop since Clear. First means the list was empty: store A gives First,
// then B gives Fresh, then A again gives Fresh with no second entry.
QuoteStore::Stored QuoteStore::Store(const Quote& quote, bool* firstStray)
{
    Lock lock(m_mutex);
    const std::uint32_t number = Find(quote.contract_code());
    if (number == SlotIndex::kNone || (!m_slots[number].snapshot && m_slots[number].streams == 0)) {
        *firstStray = !m_strayLogged;
        m_strayLogged = true;
        return Stored::Dropped;
    }
    Slot& slot = m_slots[number];
    // Held through the copy so that TakeFresh never reads a half-written quote.
    Lock copying(m_copyMutex);
    // A field the new quote leaves empty reads empty.
    CopyQuote(quote, &slot.quote);
    slot.cached = true;
    if (slot.fresh)
        return Stored::Fresh;
    slot.fresh = true;
    m_fresh.push_back(number);
    return m_fresh.size() == 1 ? Stored::First : Stored::Fresh;
}

// False for an unknown key and for a slot without a quote, including one emptied by UnStream.
bool QuoteStore::Read(const std::string& key, Quote* out)
{
    Lock lock(m_mutex);
    const std::uint32_t number = Find(key);
    if (number == SlotIndex::kNone)
        return false;
    const Slot& slot = m_slots[number];
    if (!slot.cached)
        return false;
    CopyQuote(slot.quote, out);
    return true;
}

// Copies at most kTakeRun slots per hold of m_copyMutex, so Store can go on between runs. `out`
// keeps its messages for reuse and may be longer than the returned count. If 5 slots were listed
// at the start and 2 more arrive meanwhile, only the first 5 are taken and erased, and `*more` is
// true.
std::size_t QuoteStore::TakeFresh(std::vector<Quote>& out, bool* more)
{
    std::size_t count = 0;
    std::size_t at = 0;
    std::size_t taking = 0;
    std::uint64_t epoch = 0;
    for (bool first = true;; first = false) {
        Lock lock(m_copyMutex);
        if (first) {
            taking = m_fresh.size();
            epoch = m_freshEpoch;
        } else if (epoch != m_freshEpoch) {
            // Emptied meanwhile: what came since began a list of its own.
            *more = false;
            return count;
        }
        for (const std::size_t stop = std::min(taking, at + kTakeRun); at < stop; ++at) {
            Slot& slot = m_slots[m_fresh[at]];
            // Dropped since (UnStream).
            if (!slot.fresh)
                continue;
            slot.fresh = false;
            // The vector grows only past the messages it already holds; earlier ones are
            // overwritten.
            if (count == out.size())
                out.emplace_back();
            CopyQuote(slot.quote, &out[count++]);
        }
        if (at == taking) {
            m_fresh.erase(m_fresh.begin(), m_fresh.begin() + static_cast<std::ptrdiff_t>(taking));
            *more = !m_fresh.empty();
            return count;
        }
    }
}

// Raising the epoch makes a TakeFresh between runs stop instead of erasing the new list.
void QuoteStore::DropFresh()
{
    Lock lock(m_copyMutex);
    for (const std::uint32_t number : m_fresh)
        m_slots[number].fresh = false;
    m_fresh.clear();
    ++m_freshEpoch;
}

// Wants both locks: it may grow the slots.
QuoteStore::Slot& QuoteStore::SlotOfLocked(const std::string& key)
{
    // A new key gets the next number; numbers are not reused before the store is cleared. Growing
    // m_slots may move it, hence both locks.
    std::uint32_t number = Find(key);
    if (number == SlotIndex::kNone) {
        number = static_cast<std::uint32_t>(m_slots.size());
        m_slots.emplace_back();
        m_slots.back().key = key;
        m_index.Add(key, number);
    }
    return m_slots[number];
}

void QuoteStore::Subscribe(const std::string& key)
{
    Lock lock(m_mutex);
    Lock copying(m_copyMutex);
    SlotOfLocked(key).snapshot = true;
}

void QuoteStore::Stream(const std::string& key, int mode)
{
    Lock lock(m_mutex);
    Lock copying(m_copyMutex);
    // `mode` is a bit position and must be below the width of unsigned.
    SlotOfLocked(key).streams |= 1u << mode;
}

void QuoteStore::UnStream(const std::string& key, int mode)
{
    Lock lock(m_mutex);
    const std::uint32_t number = Find(key);
    if (number == SlotIndex::kNone)
        return;
    Slot& slot = m_slots[number];
    const unsigned bit = 1u << mode;
    if ((slot.streams & bit) == 0)
        return;
    Lock copying(m_copyMutex);
    slot.streams &= ~bit;
    // The slot keeps its number: m_fresh may still list it.
    if (slot.streams == 0 && !slot.snapshot) {
        slot.cached = false;
        slot.fresh = false;
        slot.quote.Clear();
    }
}

bool QuoteStore::IsStreamed(const std::string& key, int mode)
{
    Lock lock(m_mutex);
    const std::uint32_t number = Find(key);
    return number != SlotIndex::kNone && (m_slots[number].streams & (1u << mode)) != 0;
}

// Quotes and snapshot flags stay; a slot left without either drops further quotes in Store.
void QuoteStore::ClearStreams()
{
    Lock lock(m_mutex);
    Lock copying(m_copyMutex);
    for (Slot& slot : m_slots)
        slot.streams = 0;
}

void QuoteStore::Clear()
{
    Lock lock(m_mutex);
    ClearLocked();
    m_strayLogged = false;
}

void QuoteStore::ClearLocked()
{
    Lock copying(m_copyMutex);
    m_index.Clear();
    m_slots.clear();
    m_fresh.clear();
    ++m_freshEpoch;
}

std::vector<std::pair<std::string, unsigned>> QuoteStore::StreamsLocked() const
{
    std::vector<std::pair<std::string, unsigned>> streams;
    for (const Slot& slot : m_slots) {
        if (slot.streams != 0)
            streams.emplace_back(slot.key, slot.streams);
    }
    return streams;
}

std::vector<std::pair<std::string, unsigned>> QuoteStore::Streams()
{
    Lock lock(m_mutex);
    return StreamsLocked();
}

// Snapshot subscriptions and quotes are forgotten; each streamed key gets a new slot, numbered
// from 0 in its old order.
void QuoteStore::ClearKeepingStreams()
{
    Lock lock(m_mutex);
    const std::vector<std::pair<std::string, unsigned>> streams = StreamsLocked();
    ClearLocked();
    Lock copying(m_copyMutex);
    for (const auto& [key, modes] : streams)
        SlotOfLocked(key).streams = modes;
}

std::uint64_t QuoteStore::SlotIndex::Hash(std::string_view key)
{
    // Eight bytes a step, each mixed in by a multiplication.
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // The length seeds the hash; leftover bytes are copied into a zeroed word, so the word's byte
    // order follows the machine.
    std::uint64_t hash = key.size() * kMul;
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, key.data() + i, 8);
        hash = (hash ^ word) * kMul;
        hash ^= hash >> 29;
    }
    if (i < key.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, key.data() + i, key.size() - i);
        hash = (hash ^ word) * kMul;
        hash ^= hash >> 29;
    }
    return hash * kMul;
}

void QuoteStore::SlotIndex::Place(std::uint64_t hash, std::uint32_t number)
{
    // Linear probing over a power-of-two table; the table is at most half full, so a free entry is
    // always found.
    std::size_t i = hash & m_mask;
    while (m_entries[i].number != kNone)
        i = (i + 1) & m_mask;
    m_entries[i] = Entry { hash, number };
}

void QuoteStore::SlotIndex::Add(std::string_view key, std::uint32_t number)
{
    // At most half full, so that a probe stays short.
    if (2 * (m_count + 1) > m_entries.size()) {
        std::vector<Entry> old;
        old.swap(m_entries);
        m_entries.assign(std::max<std::size_t>(64, 2 * old.size()), Entry());
        m_mask = m_entries.size() - 1;
        for (const Entry& e : old) {
            if (e.number != kNone)
                Place(e.hash, e.number);
        }
    }
    Place(Hash(key), number);
    ++m_count;
}

void QuoteStore::SlotIndex::Clear()
{
    // Size 0 makes the next Add rebuild a 64-entry table.
    m_entries.clear();
    m_mask = 0;
    m_count = 0;
}
