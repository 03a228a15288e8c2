#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kw.pb.ostrel2.pb.h"

// The latest quote of every contract, and what this connection subscribed.
//
// Each contract has one slot: whether it is subscribed (snapshot mode, and a
// bit per streamed mode) and its cached quote. Slots are numbered from 0 and
// stay with their contract until Clear, after which the numbers are given out
// again; the cache keeps quotes of subscribed contracts only, so a server
// pushing ever-new codes cannot grow it. The store also keeps, in the order
// they first came, the contracts stored since the hand-off to the GUI thread
// last took their quotes (TakeFresh), so that a quote costs the receiving
// thread one look-up of its code and no other list.
//
// Two locks. Mutex() is the cache's lock: the window's reads (Read) take
// it alone, and every change is made under it. The hand-off's reads
// (TakeFresh) take a second lock of their own, which every change also takes,
// inside the first; so the GUI thread can take a batch while the cache's lock
// is held, by the window's reads or by anyone.
class QuoteStore
{
    // A mutex held for a few hundred nanoseconds at a time, a million times a
    // second, by the receiving thread, and taken beside it by the GUI thread:
    // a thread that finds it held watches it for a moment before it sleeps,
    // for the holder is about to let go, and a sleep and a wake-up would cost
    // far more than the wait (on a busy machine, the wake-up a whole slice).
    class BriefMutex
    {
    public:
        void lock()
        {
            for (int i = 0; i < kWatches; ++i) {
                if (!m_held.load(std::memory_order_relaxed) && m_mutex.try_lock()) {
                    m_held.store(true, std::memory_order_relaxed);
                    return;
                }
            }
            m_mutex.lock();
            m_held.store(true, std::memory_order_relaxed);
        }
        void unlock()
        {
            m_held.store(false, std::memory_order_relaxed);
            m_mutex.unlock();
        }
        std::mutex& Plain() { return m_mutex; }

    private:
        // A few microseconds of watching: longer than a run of TakeFresh.
        static constexpr int kWatches = 8000;
        std::mutex m_mutex;
        // A hint only: watched without taking the mutex's cache line.
        std::atomic<bool> m_held { false };
    };
    using Lock = std::lock_guard<BriefMutex>;

public:
    using Quote = kw::pb::ostrel2::QuoteDetailField;

    std::mutex& Mutex() { return m_mutex.Plain(); }

    // What Store did with a quote.
    enum class Stored {
        Dropped, // not subscribed: nothing kept
        Fresh, // cached; the hand-off has been told of quotes waiting
        First, // cached, the first since TakeFresh last ran: tell the hand-off
    };

    // Receiving thread: replaces the contract's cached quote with a copy of
    // `quote`. When it is Dropped, `*firstStray` tells whether it is the
    // first such quote since the snapshot subscription was last replaced.
    Stored Store(const Quote& quote, bool* firstStray);

    // Copy of the cached quote of `key`; false (and `*out` left as it was)
    // while none is cached.
    bool Read(const std::string& key, Quote* out);

    // Copies the latest quote of each contract stored since the last call
    // into out[0], out[1], ... (growing `out` only when it is too short), in
    // the order the contracts first came, and answers how many. A contract
    // stored several times in between is thus handed on once, with its latest
    // quote. The hand-off's lock is let go every kTakeRun quotes, so that the
    // receiving thread waits for a run at most; `*more` tells whether quotes
    // were stored meanwhile that no call of Stored::First announced.
    std::size_t TakeFresh(std::vector<Quote>& out, bool* more);
    static constexpr std::size_t kTakeRun = 32;
    // Forgets what TakeFresh would have taken.
    void DropFresh();

    // The snapshot subscription of a new connection: exactly these keys.
    // Streamed modes and cached quotes stay.
    template <typename Keys> void ReplaceSnapshot(const Keys& keys)
    {
        Lock lock(m_mutex);
        Lock copying(m_copyMutex);
        for (Slot& slot : m_slots)
            slot.snapshot = false;
        for (const std::string& key : keys)
            SlotOfLocked(key).snapshot = true;
        m_strayLogged = false;
    }
    // Adds a key to the snapshot subscription, as a commodity reply listing
    // it would (the quote API's test programs have no server to ask).
    void Subscribe(const std::string& key);

    // Depth and trade subscriptions, a bit per mode. Ending the last
    // subscription of a contract that is not in the snapshot list drops its
    // cached quote.
    void Stream(const std::string& key, int mode);
    void UnStream(const std::string& key, int mode);
    bool IsStreamed(const std::string& key, int mode);
    void ClearStreams();

    // Forgets every contract: quotes, subscriptions and slot numbers.
    void Clear();
    // The same, but the depth and trade subscriptions stay, for a new
    // connection to renew; they are listed, key and mode bits, by Streams.
    void ClearKeepingStreams();
    std::vector<std::pair<std::string, unsigned>> Streams();

private:
    // Contract key to slot number: open addressing over a power-of-two table
    // of hashes and numbers, the keys kept in the slots. A quote's look-up
    // reads one entry and then its slot, which the quote is copied into anyway.
    class SlotIndex
    {
    public:
        static constexpr std::uint32_t kNone = UINT32_MAX;
        // The number of `key`, or kNone; `keyOf(number)` gives a number's key.
        template <typename KeyOf> std::uint32_t Find(std::string_view key, KeyOf&& keyOf) const
        {
            if (m_entries.empty())
                return kNone;
            const std::uint64_t hash = Hash(key);
            for (std::size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
                const Entry& e = m_entries[i];
                if (e.number == kNone)
                    return kNone;
                if (e.hash == hash && keyOf(e.number) == key)
                    return e.number;
            }
        }
        // Adds a key that Find does not know.
        void Add(std::string_view key, std::uint32_t number);
        void Clear();

    private:
        struct Entry {
            std::uint64_t hash = 0;
            std::uint32_t number = kNone;
        };
        static std::uint64_t Hash(std::string_view key);
        void Place(std::uint64_t hash, std::uint32_t number);

        std::vector<Entry> m_entries;
        std::size_t m_mask = 0;
        std::size_t m_count = 0;
    };

    struct Slot {
        std::string key;
        bool snapshot = false;
        unsigned streams = 0; // a bit per mode
        bool cached = false;
        // Stored since TakeFresh last ran (and listed in m_fresh).
        bool fresh = false;
        Quote quote;
    };

    Slot& SlotOfLocked(const std::string& key);
    void ClearLocked();
    std::vector<std::pair<std::string, unsigned>> StreamsLocked() const;

    BriefMutex m_mutex;
    // Guards the slots and m_fresh against TakeFresh; taken inside m_mutex by every change.
    BriefMutex m_copyMutex;
    std::vector<std::uint32_t> m_fresh;
    // Counts the times m_fresh was emptied other than by TakeFresh.
    std::uint64_t m_freshEpoch = 0;
    std::uint32_t Find(std::string_view key) const
    {
        return m_index.Find(key, [this](std::uint32_t number) -> std::string_view { return m_slots[number].key; });
    }

    SlotIndex m_index;
    std::vector<Slot> m_slots;
    bool m_strayLogged = false;
};
