// FreeKivQuoteAPI against a live connection: from another thread while a
// callback runs, from inside the object's own callbacks, and with pointers
// the library did not make.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IKivQuoteAPI.h"
#include "QuoteServer.h"
#include "RecordingEvents.h"
#include "TestLog.h"
#include "TestRecords.h"

using namespace kqtest;

namespace
{

// Drives FreeKivQuoteAPI against objects from the directly linked library, using a local
// QuoteServer and a RecordingEvents handler whose SetOnEvent hook lets a test act from inside a
// callback. LogFolder sets the data path once per process, and MakeReady creates an object, logs
// it in and waits for Ready. The tests free null and foreign pointers and free a pointer twice.
// They also free from another thread while a quote callback blocks, and free from inside quote,
// ready, connection-lost, commodity and contract callbacks. Finally they reconnect from another
// thread or from inside a slow OnConnectionLost while counting overlapping callbacks.
const std::string& LogFolder()
{
    static TempDir dir;
    static const int set = SetKivQuoteAPIDataPath(dir.Path().c_str());
    EXPECT_EQ(set, KQ_SUCCESS);
    return dir.Path();
}

class Lifetime : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogFolder();
        server.AddUser("u1", "p1");
        // 8 is the length of the quotes pushed below, such as "11111111".
        events.quoteSize = 8;
    }

    // Returns an object that has logged in and reported Ready. The caller frees it with
    // FreeKivQuoteAPI.
    IKivQuoteAPI* MakeReady()
    {
        int result = -99;
        IKivQuoteAPI* api = CreateKivQuoteAPI(&info, &result);
        EXPECT_EQ(result, KQ_SUCCESS);
        EXPECT_EQ(api->SetNotifyHandler(&events), KQ_SUCCESS);
        EXPECT_EQ(api->SetServerAddress("127.0.0.1", server.Port()), KQ_SUCCESS);
        EXPECT_EQ(api->ConnectAndLogin(&login), KQ_SUCCESS);
        EXPECT_TRUE(events.WaitFor(EventKind::Ready, 1));
        return api;
    }

    QuoteServer server;
    RecordingEvents events;
    QuoteAppInfo info = AppInfo();
    QuoteLoginRecord login = Login("u1", "p1");
};

// An IKivQuoteAPI the library did not make.
class Foreign : public IKivQuoteAPI
{
public:
    // Each method returns the running call count, so a first call after the free that returns 1
    // shows FreeKivQuoteAPI invoked none of them.
    int calls = 0;
    int SetNotifyHandler(IKivQuoteEvents*) override { return ++calls; }
    int SetServerAddress(const char*, uint16_t) override { return ++calls; }
    int ConnectAndLogin(const QuoteLoginRecord*) override { return ++calls; }
    int Disconnect() override { return ++calls; }
    int QryCommodity(uint32_t*) override { return ++calls; }
    int QryContract(uint32_t*, const QuoteCommodityKey*) override { return ++calls; }
    int SubscribeQuote(uint32_t*, const QuoteContractKey*) override { return ++calls; }
    int UnSubscribeQuote(uint32_t*, const QuoteContractKey*) override { return ++calls; }
};

} // namespace

// Null and an object of another class must be ignored, and freeing a created object must close its
// connection on the server.
TEST_F(Lifetime, FreeLeavesAloneWhatTheLibraryDidNotMake)
{
    FreeKivQuoteAPI(nullptr);
    Foreign foreign;
    FreeKivQuoteAPI(&foreign);
    EXPECT_EQ(foreign.Disconnect(), 1) << "still alive and untouched";

    IKivQuoteAPI* api = MakeReady();
    FreeKivQuoteAPI(api);
    EXPECT_TRUE(server.WaitForClosedConnections(1));
    // A second free of the same pointer finds it gone and touches nothing.
    FreeKivQuoteAPI(api);
}

// A quote callback is held open until release is set. A free started on another thread must wait
// for it, and the second pushed quote must never be delivered.
TEST_F(Lifetime, FreeFromAnotherThreadWaitsForTheRunningCallback)
{
    IKivQuoteAPI* api = MakeReady();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inCallback { false };
    events.SetOnEvent([&](const Event& e) {
        if (e.kind != EventKind::Quote)
            return;
        inCallback = true;
        entered.set_value();
        // Blocks the receive thread here, inside the callback, until the test sets release.
        released.wait();
        // Still inside: the object must be alive for the library's own use after this returns.
        inCallback = false;
    });
    server.PushQuote("11111111");
    server.PushQuote("22222222");
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    std::atomic<bool> freed { false };
    std::thread freer([&] {
        FreeKivQuoteAPI(api);
        freed = true;
    });
    // 50 ms gives the freeing thread time to return if it did not wait. freed staying false is
    // evidence of waiting, not proof.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(freed) << "FreeKivQuoteAPI returned while a callback still ran";
    release.set_value();
    freer.join();
    EXPECT_FALSE(inCallback);
    // Two quotes were pushed and only the first was delivered, and the free reports no
    // ConnectionLost.
    EXPECT_EQ(events.Count(EventKind::Quote), 1u) << "nothing delivered once the free began";
    EXPECT_EQ(events.Count(EventKind::ConnectionLost), 0u);
    EXPECT_TRUE(server.WaitForClosedConnections(1));
    events.SetOnEvent(nullptr);
}

TEST_F(Lifetime, FreeFromInsideItsOwnCallbacks)
{
    // Amid a reply of five records, many times over, so that every
    // interleaving of the receive thread and the release has its chance.
    struct Case {
        const char* name;
        EventKind trigger;
        int runs;
    };
    // The commodity and contract cases run 500 times each and the others once, 1003 rounds in all.
    const Case cases[] = { { "quote", EventKind::Quote, 1 }, { "ready", EventKind::Ready, 1 },
        { "connection lost", EventKind::ConnectionLost, 1 }, { "commodity", EventKind::Commodity, 500 },
        { "contract", EventKind::Contract, 500 } };
    // Five commodities and five contracts make each query reply five records long.
    for (const char* number : { "1", "2", "3", "4", "5" }) {
        server.AddCommodity(Commodity("SHFE", 'F', number));
        server.AddContract(Contract("SHFE", 'F', "cu", number));
    }
    const QuoteCommodityKey any = CommodityKey("", 0, "");
    std::vector<Case> rounds;
    for (const Case& c : cases)
        rounds.insert(rounds.end(), static_cast<size_t>(c.runs), c);
    int round = 0;
    for (const Case& c : rounds) {
        SCOPED_TRACE(c.name);
        ++round;
        events.Clear();
        // target is atomic because the callback reads it on the receive thread while this thread
        // stores it after create. A callback that comes before the store sees null and does
        // nothing.
        std::atomic<IKivQuoteAPI*> target { nullptr };
        std::promise<void> freed;
        std::atomic<bool> once { false };
        std::atomic<int> after { 0 };
        events.SetOnEvent([&](const Event& e) {
            // After the free, any further callback only increments after, which must stay 0.
            if (once) {
                ++after;
                return;
            }
            if (e.kind == c.trigger && target.load()) {
                once = true;
                // Frees the very object that is delivering this callback.
                FreeKivQuoteAPI(target.load());
                freed.set_value();
            }
        });
        int result = -99;
        IKivQuoteAPI* api = CreateKivQuoteAPI(&info, &result);
        target = api;
        api->SetNotifyHandler(&events);
        api->SetServerAddress("127.0.0.1", server.Port());
        ASSERT_EQ(api->ConnectAndLogin(&login), KQ_SUCCESS);
        // Ready fires on its own after login, so that case needs no extra step. A quote case needs
        // pushed quotes, a lost connection needs the server to cut the link, and the two query
        // cases need a query sent once the object is ready.
        if (c.trigger == EventKind::Quote) {
            ASSERT_TRUE(events.WaitFor(EventKind::Ready, 1));
            server.PushQuote("33333333");
            server.PushQuote("44444444");
        } else if (c.trigger == EventKind::ConnectionLost) {
            ASSERT_TRUE(events.WaitFor(EventKind::Ready, 1));
            server.Cut();
        } else if (c.trigger != EventKind::Ready) {
            ASSERT_TRUE(events.WaitFor(EventKind::Ready, 1));
            uint32_t id = 0;
            ASSERT_EQ(
                c.trigger == EventKind::Commodity ? api->QryCommodity(&id) : api->QryContract(&id, &any), 0);
        }
        ASSERT_EQ(freed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Closed connections accumulate across rounds on the one server, so round n waits for n of
        // them.
        EXPECT_TRUE(server.WaitForClosedConnections(round));
        // The release happens on another thread once the receive thread is
        // done; a fresh object works meanwhile.
        IKivQuoteAPI* next = CreateKivQuoteAPI(&info, &result);
        ASSERT_NE(next, nullptr);
        FreeKivQuoteAPI(next);
        EXPECT_EQ(after, 0) << "no callback after the free";
        events.SetOnEvent(nullptr);
    }
}

// Four cases: reconnect from the test thread or from inside OnConnectionLost, with a 500 ms loss
// handler run once or a 2 ms one run forty times.
TEST_F(Lifetime, CallbacksNeverOverlapAcrossAReconnection)
{
    // OnConnectionLost is slow and resets the handler's session at its end;
    // the reconnection comes from another thread or from inside it.
    struct Case {
        bool fromCallback;
        int lossMilliseconds, rounds;
    };
    for (const Case c :
        { Case { false, 500, 1 }, Case { false, 2, 40 }, Case { true, 500, 1 }, Case { true, 2, 40 } }) {
        SCOPED_TRACE(testing::Message() << c.fromCallback << " " << c.lossMilliseconds);
        events.Clear();
        std::atomic<IKivQuoteAPI*> api { nullptr };
        std::atomic<int> running { 0 }, overlaps { 0 }, reconnected { KQ_SUCCESS };
        std::atomic<bool> loggedIn { false };
        events.SetOnEvent([&](const Event& e) {
            // running counts callbacks in progress, and any entry while another is running adds
            // one to overlaps.
            overlaps += running++ != 0;
            loggedIn = loggedIn || e.kind == EventKind::LoginReply;
            if (e.kind == EventKind::ConnectionLost) {
                if (c.fromCallback)
                    reconnected = api.load()->ConnectAndLogin(&login);
                std::this_thread::sleep_for(std::chrono::milliseconds(c.lossMilliseconds));
                // Cleared as the loss callback ends, so loggedIn is true afterwards only if a
                // LoginReply arrived after this callback returned.
                loggedIn = false;
            }
            --running;
        });
        api = MakeReady();
        for (size_t round = 1; round <= static_cast<size_t>(c.rounds); ++round) {
            server.Cut();
            // round counts cumulative ConnectionLost events. The Ready count is round + 1 because
            // MakeReady produced the first one.
            ASSERT_TRUE(events.WaitFor(EventKind::ConnectionLost, round));
            // In the callback cases the reconnect already happened inside the handler, so success
            // is taken as given here and the handler's own result is checked through reconnected.
            EXPECT_EQ(c.fromCallback ? KQ_SUCCESS : api.load()->ConnectAndLogin(&login), KQ_SUCCESS);
            ASSERT_TRUE(events.WaitFor(EventKind::Ready, round + 1));
            EXPECT_EQ(reconnected, KQ_SUCCESS);
            EXPECT_TRUE(loggedIn) << "the new login came after the old connection's end had returned";
        }
        EXPECT_EQ(overlaps, 0);
        FreeKivQuoteAPI(api);
        events.SetOnEvent(nullptr);
    }
}
