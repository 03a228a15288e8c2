// The handlers, the record cache and its key orders, driven without a
// connection: messages go straight to IKivQuoteAPIExtend::Dispatch.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IKivQuoteAPIExtend.h"
#include "InternalLog.h"
#include "QuoteServer.h"
#include "RecordingEvents.h"
#include "TestLog.h"
#include "TestRecords.h"

using namespace kqtest;

namespace
{

const std::string& LogFolder()
{
    return TemporaryLogFolder();
}

// Encodes a frame and decodes it back with WireMessage::FromFrame, so every dispatched message
// goes through the frame decoder rather than being assembled field by field. withParams is passed
// on to EncodeFrame; tests use false to show that a push or quote is handled whether or not the
// frame carries params.
WireMessage Msg(uint32_t command, const std::string& params, const std::string& body, bool withParams = true)
{
    return WireMessage::FromFrame(EncodeFrame(command, params, body, withParams).data());
}

// Holds one API object with a RecordingEvents handler attached. Tests call api.Dispatch directly
// and then read the recorded events, the cache and the log lines.
class Dispatching : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The log folder is fetched before any message is dispatched, so a LogWatch made later in
        // a test reads the same folder.
        LogFolder();
        api.SetNotifyHandler(&events);
    }
    // Pushes only fill the cache and raise no callback (see PushesFillTheCache...), so these
    // helpers seed the cache without adding events. The commodity push is framed without params
    // and the contract push with them, so both frame shapes are exercised.
    void Push(const QuoteCommodityRecord& record) { api.Dispatch(Msg(20002, "", Bytes(record), false)); }
    void Push(const QuoteContractRecord& record) { api.Dispatch(Msg(20003, "", Bytes(record))); }
    // Builds "CommodityNo/ContractNo1" per event, for example "cu/2501". Each event's data must
    // hold at least a whole QuoteContractRecord, because memcpy copies sizeof(record) bytes from
    // it.
    std::vector<std::string> ContractNumbers(const std::vector<Event>& items)
    {
        std::vector<std::string> numbers;
        for (const Event& e : items) {
            QuoteContractRecord record;
            std::memcpy(&record, e.data.data(), sizeof(record));
            numbers.push_back(record.ContractKey.CommodityKey.CommodityNo + std::string("/")
                + record.ContractKey.ContractNo1);
        }
        return numbers;
    }
    // Joins each event's isLast character in delivery order. Three events marked 'N', 'N', 'Y'
    // give "NNY"; no events give "".
    std::string IsLastMarks(const std::vector<Event>& items)
    {
        std::string marks;
        for (const Event& e : items)
            marks += e.isLast;
        return marks;
    }

    // info must be declared before api: members are built in declaration order, and api is handed
    // &info at construction.
    QuoteAppInfo info = AppInfo();
    IKivQuoteAPIExtend api { &info };
    RecordingEvents events;
};

} // namespace

// Readiness needs all three completion commands, 11001, 11002 and 11003, in any of the orders
// listed. ReadyState stays -1 until the third one arrives, then becomes 0 with exactly one Ready
// event.
TEST_F(Dispatching, ReadyAfterAllThreeCompletionsInAnyOrder)
{
    const std::vector<std::vector<uint32_t>> orders = {
        { 11003, 11001, 11002 },
        { 11001, 11002, 11003 },
        { 11002, 11003, 11001 },
        { 11003, 11002, 11001 },
    };
    for (const auto& order : orders) {
        // A fresh object and recorder for each order, so completion flags and Ready counts from an
        // earlier order cannot carry over.
        QuoteAppInfo appInfo = AppInfo();
        IKivQuoteAPIExtend fresh(&appInfo);
        RecordingEvents recorder;
        fresh.SetNotifyHandler(&recorder);
        for (size_t i = 0; i < order.size(); ++i) {
            // These are checked before each dispatch, so -1 and zero Ready events must still hold
            // after the first and second completions.
            EXPECT_EQ(fresh.ReadyState(), -1);
            EXPECT_EQ(recorder.Count(EventKind::Ready), 0u);
            fresh.Dispatch(Msg(order[i], "", ""));
        }
        EXPECT_EQ(fresh.ReadyState(), 0);
        EXPECT_TRUE(fresh.AllCompleteFlagsSet());
        EXPECT_EQ(recorder.Count(EventKind::Ready), 1u);
        // A repeated completion announces readiness again.
        fresh.Dispatch(Msg(11002, "", ""));
        EXPECT_EQ(recorder.Count(EventKind::Ready), 2u);
    }
    // The fixture's api then receives the three completions once each. Each one must leave its own
    // INFO line.
    LogWatch watch(LogFolder());
    api.Dispatch(Msg(11001, "", ""));
    api.Dispatch(Msg(11002, "", ""));
    api.Dispatch(Msg(11003, "", ""));
    EXPECT_TRUE(watch.Contains("[INFO] Received fwd login complete message.\n"));
    EXPECT_TRUE(watch.Contains("[INFO] Received fwd commodity complete message.\n"));
    EXPECT_TRUE(watch.Contains("[INFO] Received fwd contract complete message.\n"));
}

// Login reply 10003: only errorCode=1, or an errorCode that is absent or not a number, fails with
// -2 and no info. Any other number, such as 0, 2 or -7, is reported as 0 with the body as info.
TEST_F(Dispatching, LoginReplyIsAcceptedUnlessErrorCodeIsOne)
{
    // Set to 4, the length of the "info" body dispatched for each case.
    events.loginInfoSize = 4;
    struct Case {
        std::string params;
        int reported;
        bool hasInfo;
        const char* line;
    };
    const Case cases[] = {
        { "errorCode=0;", 0, true, "[INFO] Succeed in Logining.\n" },
        { "errorCode=2;", 0, true, "[INFO] Succeed in Logining.\n" },
        { "errorCode=-7;", 0, true, "[INFO] Succeed in Logining.\n" },
        { "errorCode=1;", -2, false, "[ERROR] Failed to login, invalid user information.\n" },
        // No errorCode, or one that is not a number, is a failed login, not garbage read as success.
        { "", -2, false, "[ERROR] Failed to login, the login response carries no valid errorCode.\n" },
        { "errorCode=;", -2, false,
            "[ERROR] Failed to login, the login response carries no valid errorCode.\n" },
        { "errorCode=abc;", -2, false,
            "[ERROR] Failed to login, the login response carries no valid errorCode.\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // Events are cleared and a fresh LogWatch is made per case, so each case checks only its
        // own reply and log line.
        events.Clear();
        LogWatch watch(LogFolder());
        api.Dispatch(Msg(10003, c.params, "info"));
        const auto replies = events.Of(EventKind::LoginReply);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].code, c.reported);
        EXPECT_EQ(replies[0].hasData, c.hasInfo);
        if (c.hasInfo) {
            EXPECT_EQ(replies[0].data, "info");
        }
        EXPECT_TRUE(watch.Contains(c.line)) << watch.Text();
    }
}

// Commodity query reply 10009: the commodity cache is delivered in key order under the request's
// sessionID, with 'Y' only on the last item. An empty cache logs a count of 0 and raises no
// callback.
TEST_F(Dispatching, CommodityReplyDeliversTheCacheInKeyOrder)
{
    LogWatch empty(LogFolder());
    api.Dispatch(Msg(10009, "sessionID=4;", ""));
    EXPECT_TRUE(events.Events().empty()) << "an empty cache gives no callback";
    EXPECT_TRUE(empty.Contains("[INFO] Recv query commodity response, begin to find all commodities.\n"));
    EXPECT_TRUE(empty.Contains("[INFO] Find all commodities with count 0.\n"));

    Push(Commodity("SHFE", 'F', "cu"));
    LogWatch one(LogFolder());
    api.Dispatch(Msg(10009, "sessionID=5;", ""));
    auto items = events.Of(EventKind::Commodity);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sessionID, 5u);
    EXPECT_EQ(items[0].code, 0);
    EXPECT_EQ(items[0].isLast, 'Y');
    EXPECT_EQ(items[0].data, Bytes(Commodity("SHFE", 'F', "cu")));
    EXPECT_TRUE(one.Contains("[INFO] Find all commodities with count 1.\n"));

    // After these pushes the keys sort as CME/GC, SHFE/al, SHFE/cu, because the exchange is
    // compared first and "al" < "cu". The third cu push carries 'z' and overwrites the first,
    // which is why only three items come back.
    Push(Commodity("CME", 'F', "GC"));
    Push(Commodity("SHFE", 'F', "al"));
    Push(Commodity("SHFE", 'F', "cu", 'z')); // same key: replaces the stored record
    events.Clear();
    api.Dispatch(Msg(10009, "sessionID=6;", ""));
    items = events.Of(EventKind::Commodity);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(IsLastMarks(items), "NNY");
    EXPECT_EQ(items[0].data, Bytes(Commodity("CME", 'F', "GC")));
    EXPECT_EQ(items[1].data, Bytes(Commodity("SHFE", 'F', "al")));
    EXPECT_EQ(items[2].data, Bytes(Commodity("SHFE", 'F', "cu", 'z')));

    // Once the object is being freed, the rest of a reply is not delivered.
    for (const char* number : { "2501", "2502", "2503" })
        Push(Contract("SHFE", 'F', "cu", number));
    // The hook marks the object as being destroyed on the first event it sees. So the contract
    // query below, whose empty filter matches all three contracts, delivers only one item.
    events.SetOnEvent([this](const Event&) { api.MarkDestroying(); });
    api.Dispatch(Msg(10011, "sessionID=7;", Bytes(CommodityKey("", 0, ""))));
    api.Dispatch(Msg(10009, "sessionID=8;", ""));
    // Four events: the three commodity items kept from the query before, plus one contract. The
    // 10009 query after MarkDestroying adds none.
    ASSERT_EQ(events.Events().size(), 4u);
    EXPECT_EQ(events.Events()[3].kind, EventKind::Contract) << "and nothing after the first";
    // The hook is cleared so it cannot fire again.
    events.SetOnEvent(nullptr);
}

// Commodity keys compare ExchangeNo, then CommodityNo, then CommodityType. Text fields compare as
// unsigned bytes up to the terminator, so "A" < "AB" and 0xE0 sorts after 'z'. The type compares
// as a signed 8-bit value, so 0x80 (-128) sorts before 'F'.
TEST(KeyOrders, CommodityAndContractKeysCompareLikeZeroTerminatedTexts)
{
    CommodityKeyLess commodityLess;
    struct CommodityCase {
        QuoteCommodityKey a, b;
        bool less;
    };
    const CommodityCase commodityCases[] = {
        { CommodityKey("A", 'F', "z"), CommodityKey("B", 'F', "a"), true }, // exchange first
        { CommodityKey("B", 'F', "a"), CommodityKey("A", 'F', "z"), false },
        { CommodityKey("A", 'Z', "a"), CommodityKey("A", 'F', "b"), true }, // then commodity number
        { CommodityKey("A", 'F', "x"), CommodityKey("A", 'O', "x"), true }, // then type
        { CommodityKey("A", '\x80', "x"), CommodityKey("A", 'F', "x"), true }, // type as signed 8-bit
        { CommodityKey("A", 'F', "x"), CommodityKey("A", 'F', "x"), false },
        { CommodityKey("AB", 'F', "x"), CommodityKey("A", 'F', "x"), false }, // "A" < "AB"
        { CommodityKey("\xE0", 'F', "x"), CommodityKey("z", 'F', "x"), false }, // unsigned bytes
    };
    for (const auto& c : commodityCases)
        EXPECT_EQ(commodityLess(c.a, c.b), c.less)
            << c.a.ExchangeNo << c.a.CommodityNo << " vs " << c.b.ExchangeNo;

    // Bytes after a text's terminator take no part.
    QuoteCommodityKey padded = CommodityKey("A", 'F', "x");
    // A stray byte after the terminator of "A" must not make the two keys unequal in either
    // direction.
    padded.ExchangeNo[5] = 'q';
    EXPECT_FALSE(commodityLess(padded, CommodityKey("A", 'F', "x")));
    EXPECT_FALSE(commodityLess(CommodityKey("A", 'F', "x"), padded));

    // Contract keys compare the whole commodity key first, then ContractNo1. That is why x/9 sorts
    // before y/1.
    ContractKeyLess contractLess;
    EXPECT_TRUE(contractLess(ContractKey("A", 'F', "x", "2501"), ContractKey("A", 'F', "x", "2502")));
    EXPECT_TRUE(contractLess(ContractKey("A", 'F', "x", "9"), ContractKey("A", 'F', "y", "1")));
    QuoteContractKey tail = ContractKey("A", 'F', "x", "2501");
    // As with the commodity key, a byte placed after ContractNo1's terminator is ignored.
    tail.ContractNo1[30] = 'T';
    EXPECT_FALSE(contractLess(tail, ContractKey("A", 'F', "x", "2501")));
    EXPECT_FALSE(contractLess(ContractKey("A", 'F', "x", "2501"), tail));

    // A field filled to its width without a terminator is read no further.
    QuoteCommodityKey full = CommodityKey("ABCDEFGHIJK", 'F', "x");
    QuoteCommodityKey fullOther = CommodityKey("ABCDEFGHIJK", 'F', "y");
    EXPECT_TRUE(commodityLess(full, fullOther));
}

// Null records are refused by all three put methods. ContractAt reads the contract map by position
// in key order and reports whether that position is the last.
TEST(QuoteDataCache, PutAndReadByPosition)
{
    QuoteDataCache cache;
    EXPECT_FALSE(cache.PutCommodity(nullptr));
    EXPECT_FALSE(cache.PutContract(nullptr));
    EXPECT_FALSE(cache.PutKeyedRecord(nullptr));

    QuoteContractRecord out;
    bool isLast = true;
    // An empty cache: out of range at position 0. With a non-null out, isLast is cleared even on
    // failure.
    EXPECT_FALSE(cache.ContractAt(0, &out, &isLast));
    EXPECT_FALSE(isLast) << "isLast is cleared before the lookup";
    isLast = true;
    EXPECT_FALSE(cache.ContractAt(0, nullptr, &isLast));
    EXPECT_TRUE(isLast) << "untouched when out is null";

    // Two keys differing only after ContractNo1's terminator name one entry.
    QuoteContractRecord first = Contract("X", 'F', "a", "1", '1');
    // Different payload bytes, '1' and '2', under what compares as the same key. The second put
    // replaces the first, so the count stays 1 and the stored bytes are the second record's.
    QuoteContractRecord second = Contract("X", 'F', "a", "1", '2');
    second.ContractKey.ContractNo1[20] = 'w';
    EXPECT_TRUE(cache.PutContract(&first));
    EXPECT_TRUE(cache.PutContract(&second));
    EXPECT_EQ(cache.ContractCount(), 1u);
    ASSERT_TRUE(cache.ContractAt(0, &out, &isLast));
    EXPECT_TRUE(isLast);
    EXPECT_EQ(Bytes(out), Bytes(second));

    // Position reads stay right when inserts land before and after the last one read.
    const std::vector<std::string> numbers = { "5", "3", "8", "1", "9", "0", "7" };
    // After each insert the last position is read, then position 1. Inserts that land before and
    // after earlier reads must still give the right record at each index.
    for (const auto& number : numbers) {
        QuoteContractRecord record = Contract("X", 'F', "b", number);
        cache.PutContract(&record);
        ASSERT_TRUE(cache.ContractAt(static_cast<int>(cache.ContractCount()) - 1, &out, &isLast));
        EXPECT_TRUE(isLast);
        ASSERT_TRUE(cache.ContractAt(1, &out, &isLast));
    }
    std::vector<std::string> seen;
    // A full walk in key order: commodity "a" sorts before "b", then ContractNo1 compares as text.
    // isLast must be true only at index count-1.
    for (int n = 0; cache.ContractAt(n, &out, &isLast); ++n) {
        seen.push_back(out.ContractKey.CommodityKey.CommodityNo + std::string(out.ContractKey.ContractNo1));
        EXPECT_EQ(isLast, n + 1 == static_cast<int>(cache.ContractCount()));
    }
    EXPECT_EQ(seen, (std::vector<std::string> { "a1", "b0", "b1", "b3", "b5", "b7", "b8", "b9" }));
    // -1 and 8 are both out of range; the count is 8 (one a-record plus seven b-records).
    EXPECT_FALSE(cache.ContractAt(-1, &out, &isLast));
    EXPECT_FALSE(cache.ContractAt(8, &out, &isLast));

    QuoteKeyedRecord keyed = Keyed("key-1", 'a');
    EXPECT_TRUE(cache.PutKeyedRecord(&keyed));
    // Same key "key-1" put twice: the second bytes replace the first and the count stays 1.
    keyed = Keyed("key-1", 'b');
    EXPECT_TRUE(cache.PutKeyedRecord(&keyed));
    QuoteKeyedRecord found;
    ASSERT_TRUE(cache.FindKeyedRecord("key-1", &found));
    EXPECT_EQ(Bytes(found), Bytes(Keyed("key-1", 'b')));
    EXPECT_EQ(cache.KeyedRecordCount(), 1u);
}

// capped sets the limits for this scope and is created before the cache. Once a map is at its cap,
// a put with a new key returns false. Over 100 distinct keys, only the first 2 keyed records, 3
// commodities and 4 contracts are accepted.
TEST(QuoteDataCache, EachMapHoldsAtMostItsCapAndStillReplacesWhatItHolds)
{
    ApiLimits limits;
    limits.maxKeyedRecords = 2;
    limits.maxCommodities = 3;
    limits.maxContracts = 4;
    ScopedLimits capped(limits);
    QuoteDataCache cache;
    for (int i = 0; i < 100; ++i) {
        const std::string n = std::to_string(i);
        const QuoteKeyedRecord keyed = Keyed("k" + n);
        const QuoteCommodityRecord commodity = Commodity("X", 'F', "c" + n);
        const QuoteContractRecord contract = Contract("X", 'F', "c", n);
        EXPECT_EQ(cache.PutKeyedRecord(&keyed), i < 2) << i;
        EXPECT_EQ(cache.PutCommodity(&commodity), i < 3) << i;
        EXPECT_EQ(cache.PutContract(&contract), i < 4) << i;
    }
    EXPECT_EQ(cache.KeyedRecordCount(), 2u);
    EXPECT_EQ(cache.CommodityCount(), 3u);
    EXPECT_EQ(cache.ContractCount(), 4u);

    // A full map still takes new bytes for the keys it holds.
    const QuoteKeyedRecord keyed = Keyed("k1", 'z');
    const QuoteCommodityRecord commodity = Commodity("X", 'F', "c2", 'z');
    const QuoteContractRecord contract = Contract("X", 'F', "c", "0", 'z');
    EXPECT_TRUE(cache.PutKeyedRecord(&keyed));
    EXPECT_TRUE(cache.PutCommodity(&commodity));
    EXPECT_TRUE(cache.PutContract(&contract));
    QuoteKeyedRecord foundKeyed;
    ASSERT_TRUE(cache.FindKeyedRecord("k1", &foundKeyed));
    EXPECT_EQ(Bytes(foundKeyed), Bytes(keyed));
    QuoteCommodityRecord foundCommodity;
    bool isLast = false;
    // Position 2 is c2, because only c0, c1 and c2 were admitted and they sort in that order.
    ASSERT_TRUE(cache.CommodityAt(2, &foundCommodity, &isLast)); // c0, c1, c2
    EXPECT_EQ(Bytes(foundCommodity), Bytes(commodity));
    QuoteContractRecord foundContract;
    ASSERT_TRUE(cache.ContractAt(0, &foundContract, &isLast));
    EXPECT_EQ(Bytes(foundContract), Bytes(contract));
    // 2 + 3 + 4: the replacements added no entries.
    EXPECT_EQ(cache.CommodityCount() + cache.ContractCount() + cache.KeyedRecordCount(), 9u);
}

// The filter matches by levels. An empty filter matches all; exchange alone matches that exchange;
// exchange and type narrow further; adding a commodity number narrows to one commodity. A later
// field set while an earlier one is empty never matches. Exchanges must match exactly, so "SHF"
// does not match "SHFE".
TEST(ContractMatches, FilterTable)
{
    const QuoteContractRecord contract = Contract("SHFE", 'F', "cu", "2501");
    struct Case {
        QuoteCommodityKey filter;
        bool matches;
    };
    const Case cases[] = {
        { CommodityKey("", 0, ""), true },
        { CommodityKey("SHFE", 0, ""), true },
        { CommodityKey("DCE", 0, ""), false },
        { CommodityKey("SHFE", 'F', ""), true },
        { CommodityKey("SHFE", 'O', ""), false },
        { CommodityKey("SHFE", 'F', "cu"), true },
        { CommodityKey("SHFE", 'F', "al"), false },
        { CommodityKey("SHFE", 'O', "cu"), false },
        { CommodityKey("", 'F', ""), false }, // exchange empty, type given
        { CommodityKey("", 0, "cu"), false }, // exchange empty, commodity set
        { CommodityKey("", 'F', "cu"), false },
        { CommodityKey("SHFE", 0, "cu"), false }, // commodity set without type
        { CommodityKey("SHF", 0, ""), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(c.filter.ExchangeNo) + "|" + c.filter.CommodityType + "|" + c.filter.CommodityNo);
        EXPECT_EQ(IKivQuoteAPIExtend::ContractMatches(&c.filter, &contract), c.matches);
    }
    const QuoteCommodityKey any = CommodityKey("", 0, "");
    // A null filter or a null contract never matches.
    EXPECT_FALSE(IKivQuoteAPIExtend::ContractMatches(nullptr, &contract));
    EXPECT_FALSE(IKivQuoteAPIExtend::ContractMatches(&any, nullptr));
}

// Contract query reply 10011: each cached contract that matches the filter in the body is
// delivered once, in contract key order, with 'Y' only on the last. A filter that matches nothing
// raises no callback at all.
TEST_F(Dispatching, ContractReplyDeliversEveryMatchOnceInKeyOrderTheLastWithY)
{
    // Pushed out of order, with non-matching contracts between the matches.
    Push(Contract("SHFE", 'F', "cu", "2503"));
    Push(Contract("DCE", 'F', "m", "2501"));
    Push(Contract("SHFE", 'F', "cu", "2501"));
    Push(Contract("SHFE", 'F', "al", "2501"));
    Push(Contract("SHFE", 'F', "cu", "2502"));
    Push(Contract("ZCE", 'F', "SR", "2501"));
    Push(Contract("SHFE", 'O', "cu", "2501C"));

    struct Case {
        QuoteCommodityKey filter;
        std::vector<std::string> expected;
        std::string marks;
    };
    const Case cases[] = {
        { CommodityKey("SHFE", 'F', "cu"), { "cu/2501", "cu/2502", "cu/2503" }, "NNY" },
        { CommodityKey("SHFE", 'F', "al"), { "al/2501" }, "Y" },
        { CommodityKey("SHFE", 'F', ""), { "al/2501", "cu/2501", "cu/2502", "cu/2503" }, "NNNY" },
        { CommodityKey("SHFE", 0, ""), { "al/2501", "cu/2501", "cu/2502", "cu/2503", "cu/2501C" }, "NNNNY" },
        { CommodityKey("DCE", 'F', "m"), { "m/2501" }, "Y" },
        { CommodityKey("CME", 0, ""), {}, "" },
        { CommodityKey("", 'F', ""), {}, "" },
        { CommodityKey("", 0, ""),
            { "m/2501", "al/2501", "cu/2501", "cu/2502", "cu/2503", "cu/2501C", "SR/2501" }, "NNNNNNY" },
    };
    // A distinct sessionID per case, 10 to 17, so each item's sessionID must come from its own
    // request's params.
    uint32_t session = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter.ExchangeNo) + "|" + c.filter.CommodityNo);
        events.Clear();
        api.Dispatch(Msg(10011, "sessionID=" + std::to_string(session) + ";", Bytes(c.filter)));
        const auto items = events.Of(EventKind::Contract);
        EXPECT_EQ(ContractNumbers(items), c.expected);
        EXPECT_EQ(IsLastMarks(items), c.marks);
        for (const Event& e : items) {
            EXPECT_EQ(e.sessionID, session);
            EXPECT_EQ(e.code, 0);
        }
        ++session;
    }
}

// Subscribe 10005 and unsubscribe 10007 replies give one event marked 'Y'. The key is attached
// only on errorCode 0. A body longer than the key still yields just the key's bytes. A nonzero
// errorCode is passed through without data, even with an empty body. A missing errorCode is
// reported as -1.
TEST_F(Dispatching, SubscriptionRepliesCarryTheKeyOrNull)
{
    const QuoteContractKey key = ContractKey("SHFE", 'F', "cu", "2501");
    std::string longer = Bytes(key) + "trailing";
    struct Case {
        uint32_t command;
        std::string params;
        std::string body;
        EventKind kind;
        int code;
        bool hasInfo;
        const char* line;
    };
    const Case cases[] = {
        { 10005, "sessionID=3;errorCode=0;", Bytes(key), EventKind::Subscribe, 0, true,
            "[INFO] Successfully recv subscribe response message with quote: Ex-SHFE, Type-F, No-cu, "
            "ContractNo1-2501.\n" },
        { 10007, "sessionID=4;errorCode=0;", longer, EventKind::Unsubscribe, 0, true,
            "[INFO] Successfully recv unsubscribe response message with quote: Ex-SHFE, Type-F, No-cu, "
            "ContractNo1-2501.\n" },
        { 10005, "sessionID=5;errorCode=5;", "", EventKind::Subscribe, 5, false, "" },
        { 10007, "sessionID=6;errorCode=-3;", Bytes(key), EventKind::Unsubscribe, -3, false, "" },
        // A missing errorCode is reported as a failure, not read as success.
        { 10005, "sessionID=7;", Bytes(key), EventKind::Subscribe, -1, false,
            "[ERROR] The subscribe response message of session 7 carries no valid errorCode, reported as "
            "failed.\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        events.Clear();
        LogWatch watch(LogFolder());
        api.Dispatch(Msg(c.command, c.params, c.body));
        const auto replies = events.Events();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].kind, c.kind);
        EXPECT_EQ(replies[0].code, c.code);
        EXPECT_EQ(replies[0].isLast, 'Y');
        EXPECT_EQ(replies[0].hasData, c.hasInfo);
        if (c.hasInfo) {
            EXPECT_EQ(replies[0].data, Bytes(key));
        }
        // substr(10) skips "sessionID=", which is ten characters. stoul then stops at ';':
        // "sessionID=3;errorCode=0;" gives 3.
        EXPECT_EQ(replies[0].sessionID, static_cast<uint32_t>(std::stoul(c.params.substr(10))));
        // An empty line means the case checks no log text.
        if (*c.line) {
            EXPECT_TRUE(watch.Contains(c.line)) << watch.Text();
        }
    }
}

// Pushes 20001, 20002 and 20003 fill the keyed, commodity and contract maps and raise no callback.
// Bytes after a keyed record, such as "extra", are ignored. Quote 20000 passes its body through as
// is, with or without params.
TEST_F(Dispatching, PushesFillTheCacheWithoutCallbacksAndQuotesPassThrough)
{
    // 6 is the length of both quote bodies, "quote!" and "second".
    events.quoteSize = 6;
    api.Dispatch(Msg(20001, "", Bytes(Keyed("k1")) + "extra"));
    api.Dispatch(Msg(20002, "", Bytes(Commodity("A", 'F', "x"))));
    api.Dispatch(Msg(20003, "", Bytes(Contract("A", 'F', "x", "1")), false));
    EXPECT_TRUE(events.Events().empty());
    EXPECT_EQ(api.Cache().KeyedRecordCount(), 1u);
    QuoteKeyedRecord keyed;
    ASSERT_TRUE(api.Cache().FindKeyedRecord("k1", &keyed));
    EXPECT_EQ(Bytes(keyed), Bytes(Keyed("k1")));
    EXPECT_EQ(api.Cache().CommodityCount(), 1u);
    EXPECT_EQ(api.Cache().ContractCount(), 1u);

    api.Dispatch(Msg(20000, "", "quote!", false));
    api.Dispatch(Msg(20000, "ignored=1;", "second"));
    const auto quotes = events.Of(EventKind::Quote);
    ASSERT_EQ(quotes.size(), 2u);
    EXPECT_EQ(quotes[0].data, "quote!");
    EXPECT_EQ(quotes[1].data, "second");
}

// Request commands, unused command values and out-of-range values raise no event, change no cache
// map and write no log line, even with params and a 300-byte body.
TEST_F(Dispatching, OtherCommandsAreDroppedSilently)
{
    LogWatch watch(LogFolder());
    for (uint32_t command :
        { 10002u, 10004u, 10006u, 10008u, 10010u, 0u, 11000u, 11004u, 19999u, 20004u, 0x7FFFFFFFu })
        api.Dispatch(Msg(command, "sessionID=1;errorCode=0;", std::string(300, 'x')));
    EXPECT_TRUE(events.Events().empty());
    EXPECT_EQ(
        api.Cache().ContractCount() + api.Cache().CommodityCount() + api.Cache().KeyedRecordCount(), 0u);
    EXPECT_EQ(watch.Text(), "");
}

// Each short body is one byte below its expected size, and each reply lacking a usable sessionID
// is dropped with an ERROR line and no callback. An empty body on a successful unsubscribe is
// dropped, unlike the failed subscribe with an empty body above.
TEST_F(Dispatching, ShortBodiesAndMissingSessionIdsAreDroppedWithAnErrorLine)
{
    const QuoteContractKey key = ContractKey("SHFE", 'F', "cu", "2501");
    struct Case {
        const char* name;
        uint32_t command;
        std::string params;
        std::string body;
        const char* line;
    };
    const Case cases[] = {
        { "keyed push", 20001, "", std::string(273, 'k'),
            "[ERROR] Dropped keyed record push message (command 20001): "
            "body of 273 bytes is shorter than the 274 bytes expected.\n" },
        { "commodity push", 20002, "", std::string(146, 'c'),
            "[ERROR] Dropped commodity push message (command 20002): body of 146 bytes is shorter than the "
            "147 bytes "
            "expected.\n" },
        { "contract push", 20003, "", std::string(184, 'k'),
            "[ERROR] Dropped contract push message (command 20003): body of 184 bytes is shorter than the "
            "185 bytes "
            "expected.\n" },
        { "empty contract push", 20003, "", "", "body of 0 bytes" },
        { "subscribe reply", 10005, "sessionID=1;errorCode=0;", Bytes(key).substr(0, 68),
            "[ERROR] Dropped subscribe message (command 10005): body of 68 bytes is shorter than the 69 "
            "bytes "
            "expected.\n" },
        { "unsubscribe reply", 10007, "sessionID=1;errorCode=0;", "",
            "[ERROR] Dropped unsubscribe message (command 10007): body of 0 bytes" },
        { "contract reply", 10011, "sessionID=1;", std::string(22, '\0'),
            "[ERROR] Dropped query contract response message (command 10011): body of 22 bytes is shorter "
            "than the 23 "
            "bytes expected.\n" },
        { "contract reply without session", 10011, "", std::string(23, '\0'),
            "[ERROR] Dropped query contract response without a valid sessionID.\n" },
        { "commodity reply without session", 10009, "errorCode=0;", "",
            "[ERROR] Dropped query commodity response without a valid sessionID.\n" },
        { "commodity reply with a bad session", 10009, "sessionID=x1;", "",
            "[ERROR] Dropped query commodity response without a valid sessionID.\n" },
        { "subscribe reply without session", 10005, "errorCode=0;", Bytes(key),
            "[ERROR] Dropped subscribe response message without a valid sessionID.\n" },
        { "unsubscribe reply with an overflowing session", 10007, "sessionID=4294967296;errorCode=0;",
            Bytes(key), "[ERROR] Dropped unsubscribe response message without a valid sessionID.\n" },
    };
    // Something in the cache, so that a wrongly accepted query reply would call back.
    Push(Commodity("A", 'F', "x"));
    Push(Contract("A", 'F', "x", "1"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogWatch watch(LogFolder());
        api.Dispatch(Msg(c.command, c.params, c.body));
        EXPECT_TRUE(events.Events().empty());
        EXPECT_TRUE(watch.Contains(c.line)) << watch.Text();
    }
    // The short keyed push stored nothing; the seeded commodity and contract are untouched.
    EXPECT_EQ(api.Cache().KeyedRecordCount(), 0u);
    EXPECT_EQ(api.Cache().CommodityCount(), 1u);
    EXPECT_EQ(api.Cache().ContractCount(), 1u);
}

// Three frames in one buffer, the middle one made unparsable. DispatchAll delivers q1, logs the
// malformed frame, returns false and never reaches q2.
TEST_F(Dispatching, MalformedFrameStopsDispatchAfterTheGoodOnes)
{
    events.quoteSize = 2;
    RecvBuffer buffer;
    std::string stream = EncodeFrame(20000, "", "q1", false);
    std::string bad = EncodeFrame(20000, "", "", false);
    // Bytes 8 to 11 of the middle frame are overwritten; its command and its empty body are left
    // as encoded.
    bad[8] = '\xFF';
    bad[9] = '\xFF';
    bad[10] = '\xFF';
    bad[11] = '\x7F';
    stream += bad + EncodeFrame(20000, "", "q2", false);
    buffer.Feed(stream.data(), stream.size());
    LogWatch watch(LogFolder());
    EXPECT_FALSE(api.DispatchAll(buffer));
    const auto quotes = events.Of(EventKind::Quote);
    ASSERT_EQ(quotes.size(), 1u);
    EXPECT_EQ(quotes[0].data, "q1");
    EXPECT_TRUE(watch.Contains("[ERROR] Received a malformed frame"));
}

// A real server that answers no requests and takes the bytes slowly while another thread floods it
// with quotes, so sends stall part way. Eight threads each send 10000 requests, cycling subscribe,
// unsubscribe, contract query and commodity query. Each frame must arrive whole, with sessionIDs
// strictly in order.
TEST(Requests, FromEightThreadsEveryFrameReachesTheServerWholeAndInOrder)
{
    // The server takes the bytes late while it floods quotes: sends stall part way.
    LogWatch watch(TemporaryLogFolder());
    QuoteServer server;
    server.AddUser("u1", "p1");
    server.SetAnswerRequests(false);
    server.SetSlowReader(64);
    RecordingEvents events;
    QuoteAppInfo info = AppInfo();
    IKivQuoteAPIExtend api(&info);
    api.SetNotifyHandler(&events);
    api.SetServerAddress("127.0.0.1", server.Port());
    const QuoteLoginRecord login = Login("u1", "p1");
    ASSERT_EQ(api.ConnectAndLogin(&login), KQ_SUCCESS);
    // Requests are sent only after the Ready event, so the login frame is the first frame the
    // server records.
    ASSERT_TRUE(events.WaitFor(EventKind::Ready, 1));
    // An all-zero filter: its type is logged as a visible character.
    uint32_t id = 0;
    const QuoteCommodityKey any = CommodityKey("", 0, "");
    ASSERT_EQ(api.QryContract(&id, &any), KQ_SUCCESS);
    EXPECT_TRUE(watch.Contains("Command detail: Ex-, Type-?, No-: \n")) << watch.Text();
    EXPECT_EQ(watch.Text().find('\0'), std::string::npos);

    // Logging is cut to errors for the flood and put back to INFO after every thread has joined.
    ApiLogger::GetInstance().SetLevel(API_LOG_ERROR);
    std::atomic<int> failed { 0 }, sending { 8 };
    std::string quotes;
    for (int i = 0; i < 500; ++i)
        quotes += EncodeFrame(20000, "", "QQQQQQQQ", false);
    std::vector<std::thread> threads;
    // Floods at most 200 batches of 500 quotes. It stops early once sending reaches 0, that is,
    // once all eight request threads have finished.
    threads.emplace_back([&] {
        for (int batch = 0; batch < 200 && sending > 0; ++batch)
            server.SendRaw(quotes);
    });
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const QuoteContractKey key = ContractKey("SHFE", 'F', "cu", std::to_string(t));
            for (int i = 0; i < 10000; ++i) {
                uint32_t session = 0;
                // Each branch runs 2500 times per thread, so each of the four request kinds is
                // sent 20000 times.
                failed += (i % 4 == 0          ? api.SubscribeQuote(&session, &key)
                                  : i % 4 == 1 ? api.UnSubscribeQuote(&session, &key)
                                  : i % 4 == 2 ? api.QryContract(&session, &key.CommodityKey)
                                               : api.QryCommodity(&session))
                    != KQ_SUCCESS;
            }
            --sending;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ApiLogger::GetInstance().SetLevel(API_LOG_INFO);
    EXPECT_EQ(failed, 0);
    // The login, the first query and every request, each whole, the ids in order.
    for (uint32_t command : { 10004, 10006, 10008, 10010 })
        ASSERT_TRUE(server.WaitForFrames(command, command == 10010 ? 20001 : 20000, 20));
    const std::vector<Frame> frames = server.AllFrames();
    // One login frame plus 80001 requests, written as 2 + 80000.
    ASSERT_EQ(frames.size(), 2u + 80000);
    // frames[0] is the login. Request n, counting from 0 at the first contract query, must carry
    // sessionID n. That holds only if taking an id and writing its frame happen as one step with
    // respect to other threads. Body sizes tell the kinds apart: the commodity query 10008 has
    // none, the contract query 10010 a 23-byte filter, and the subscribe and unsubscribe requests
    // a 69-byte key.
    for (uint32_t n = 0; n < 80001; ++n) {
        const Frame& frame = frames[n + 1];
        ASSERT_EQ(frame.body.size(), frame.command == 10008 ? 0u : frame.command == 10010 ? 23u : 69u);
        ASSERT_EQ(frame.params, "sessionID=" + std::to_string(n) + ";");
    }
}
