// The quote API library against a scripted server on 127.0.0.1 that sends
// exactly the bytes each case needs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "framedsocket.h"
#include "ostrelapi.h"
#include "ostrelfeed.h"
#include "ostrelwire.h"
#include "spirecorder.h"

namespace pb = kw::pb::ostrel2;
using namespace std::chrono_literals;

namespace
{

// Listens on 127.0.0.1 and plays the server's part with hand-made frames.
class ScriptedServer
{
public:
    ScriptedServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero from the value-initialization, so bind lets the kernel choose a free
        // loopback port; getsockname below reads back the chosen one, which Port() hands to
        // clients.
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 4);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        // The kernel reports the port in network byte order, and Connect takes it in host order.
        m_port = ntohs(addr.sin_port);
    }
    // Only the listening socket is closed here; the accepted connection lives in m_client.
    ~ScriptedServer() { ::close(m_listen); }

    int Port() const { return m_port; }

    // Waits up to 5000 ms for a pending connection, so a client that never connects fails the test
    // instead of hanging it. The accepted descriptor goes to m_client.Reset, and the result is
    // whatever m_client.Valid() says of it.
    bool Accept()
    {
        pollfd p { m_listen, POLLIN, 0 };
        // poll returns 1 only when the listener is readable, that is, a connection is waiting; 0
        // means the wait timed out and -1 means poll failed, and both give false.
        if (::poll(&p, 1, 5000) != 1)
            return false;
        m_client.Reset(::accept(m_listen, nullptr, nullptr));
        return m_client.Valid();
    }

    // Thin wrappers so the tests work on the current accepted connection without reaching into
    // m_client.
    void CloseClient() { m_client.Close(); }
    void SendRaw(const std::string& bytes) const { m_client.SendRaw(bytes); }
    bool ReadRequest(pb::KwBaseMessage* msg) { return m_client.Read(msg); }
    bool PeerClosed() { return m_client.PeerClosed(); }

    static std::string Frame(const google::protobuf::MessageLite& msg) { return FramedSocket::Frame(msg); }
    // Builds one framed response envelope. The payload is packed into the Any only when it is
    // non-null, so a null payload gives an envelope with no data, which the tests use for replies
    // that carry only an error and for pushes that lack their data.
    static std::string RspFrame(pb::EnumMethods method, const google::protobuf::Message* payload,
        int errorCode = 0, const std::string& errorText = "", const std::string& reqId = "")
    {
        pb::KwBaseMessage_Rsp rsp;
        rsp.set_method(method);
        rsp.set_req_id(reqId);
        rsp.set_error_code(errorCode);
        rsp.set_error_message(errorText);
        if (payload)
            rsp.mutable_data()->PackFrom(*payload);
        return Frame(rsp);
    }

private:
    // -1 until the constructor's socket call; the destructor closes it.
    int m_listen = -1;
    int m_port = 0;
    // Holds the accepted connection. Accept replaces it, and CloseClient drops it so the next case
    // can accept a new one.
    FramedSocket m_client;
};

// Every line the library passes to its log handler, read and written only under g_logMutex, so
// lines logged from the library's threads do not race with checks in the test body.
std::mutex g_logMutex;
std::vector<std::string> g_log;

// The level argument is ignored; only the text is kept, copied into g_log.
void CaptureLog(int, const char* text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(text);
}

// Returns true if any captured line holds part as a substring.
bool LogContains(const std::string& part)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    for (const auto& line : g_log)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

// Makes the smart pointer release through COstrelApi::DeleteApi rather than plain delete.
struct ApiDeleter {
    void operator()(COstrelApi* api) const { COstrelApi::DeleteApi(api); }
};
using ApiPtr = std::unique_ptr<COstrelApi, ApiDeleter>;

class OstrelApiTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The handler is installed before the log is cleared, so each test starts with an empty
        // log and captures everything after.
        COstrelApi::SetLogHandler(&CaptureLog);
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.clear();
    }
    void TearDown() override
    {
        // The api is deleted before the handler is removed, so anything it logs while shutting
        // down still lands in g_log.
        api.reset();
        COstrelApi::SetLogHandler(nullptr);
    }

    // The spi is registered before Connect so the "connected" event reaches it. ASSERT failures
    // here return only from this helper, but gtest still marks the test as failed.
    void ConnectUp()
    {
        api.reset(COstrelApi::CreateApi());
        api->RegisterSpi(&spi);
        // Connect returning OK only starts the attempt; the accept and the "connected" callback
        // are awaited separately below.
        ASSERT_EQ(api->Connect("127.0.0.1", server.Port()), OSTREL_OK);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(spi.WaitFor("connected"));
    }

    // A minimal quote with just a contract code and a last price, enough for the recorder to print
    // "quote <code> <last>".
    pb::QuoteDetailField Quote(const std::string& code, double last)
    {
        pb::QuoteDetailField q;
        q.set_contract_code(code);
        q.set_last(last);
        return q;
    }

    // Members are destroyed in reverse order, so api goes first, while the spi it reports to and
    // the server it talks to still exist.
    ScriptedServer server;
    RecordingSpi spi;
    ApiPtr api;
};

// For each request call, the server's next frame must carry the matching method, the caller's tag
// as req_id, and a payload that unpacks to exactly what was passed in.
TEST_F(OstrelApiTest, RequestsCarryMethodTagAndPayload)
{
    ConnectUp();
    pb::ReqLoginField login;
    login.set_user_name("\xe5\xbc\xa0\xe4\xb8\x89"); // 张三
    login.set_password("pw");
    login.set_protoc_version("2.0");
    pb::ReqQryCommodityField qry;
    pb::ReqQryHistoryField history;
    history.set_contract_code("FO_CL_2701");
    history.set_period(pb::KLINE_5MIN);
    history.set_count(500);
    pb::ReqHisMoneyFlowField flow;
    flow.set_contract_code("S_600519");
    pb::ReqSubscribedField sub;
    sub.set_mode(pb::MODE_SNAP);
    sub.add_contract_list("FO_CL_2701");
    pb::ReqUnSubscribedField unsub;
    unsub.set_mode(pb::MODE_DEPTH);
    unsub.add_contract_list("FO_CL_2701");
    pb::HeartBeatField hb;
    hb.set_ref("11222");

    // The payload is null where the request takes no message, as with ReqLogout, and the frame
    // must then carry no data.
    struct Case {
        std::function<int()> call;
        pb::EnumMethods method;
        const char* tag;
        const google::protobuf::Message* payload;
    };
    const Case cases[] = {
        { [&] { return api->ReqLogin(&login, "321456"); }, pb::REQ_LOGIN, "321456", &login },
        { [&] { return api->ReqLogout("bye"); }, pb::REQ_LOGOUT, "bye", nullptr },
        { [&] { return api->ReqQryCommodity(&qry, "q"); }, pb::REQ_COMMODITY_LIST, "q", &qry },
        { [&] { return api->ReqQryCommodityDetail(&qry, "123456"); }, pb::REQ_COMMODITY_DETAIL, "123456",
            &qry },
        { [&] { return api->ReqQryHistory(&history, "hh"); }, pb::REQ_HISTORY_DATA, "hh", &history },
        { [&] { return api->ReqHisMoneyFlow(&flow, "mf"); }, pb::REQ_HSIMONEY_INFLOW, "mf", &flow },
        { [&] { return api->ReqSubscribe(&sub, "321456"); }, pb::REQ_SUBSCRIBE, "321456", &sub },
        { [&] { return api->ReqUnSubscribe(&unsub, "dev_wy"); }, pb::REQ_UNSUBSCRIBE, "dev_wy", &unsub },
        { [&] { return api->ReqHeartBeat(&hb, "fdff"); }, pb::REQ_HEARTBEAT, "fdff", &hb },
    };
    for (const auto& c : cases) {
        // Names the method in any failure message, so a broken case can be told apart from the
        // others in this shared loop.
        SCOPED_TRACE(pb::EnumMethods_Name(c.method));
        ASSERT_EQ(c.call(), OSTREL_OK);
        pb::KwBaseMessage got;
        ASSERT_TRUE(server.ReadRequest(&got));
        EXPECT_EQ(got.method(), c.method);
        EXPECT_EQ(got.req_id(), c.tag);
        if (!c.payload) {
            EXPECT_FALSE(got.has_data());
            continue;
        }
        // New() gives an empty message of the payload's own type, so UnpackTo also checks the
        // Any's type, and comparing serializations checks every field.
        std::unique_ptr<google::protobuf::Message> back(c.payload->New());
        ASSERT_TRUE(got.data().UnpackTo(back.get()));
        EXPECT_EQ(back->SerializeAsString(), c.payload->SerializeAsString());
    }
}

// All replies and pushes are sent back to back in one write, so the library has to split the
// frames itself and dispatch each one to its own callback, in order.
TEST_F(OstrelApiTest, RepliesReachTheirCallbacks)
{
    ConnectUp();
    pb::RspLoginField login;
    login.set_user_name("u1");
    pb::RspQryCommodityField commodities;
    commodities.add_commodity_list()->set_commodity_no("CL");
    pb::RspQryCommodityDetailField detail;
    detail.add_commodity_list()->set_commodity_no("CL");
    detail.add_commodity_list()->set_commodity_no("GC");
    pb::RspReqQryHistoryField history;
    history.add_lines()->set_close(1.5);
    pb::RspHisMoneyFlowField flow;
    flow.set_contract_code("S_600519");
    pb::RspSubscribedField sub;
    sub.add_succ_list("FO_CL_2701");
    auto* fail = sub.add_fail_list();
    fail->set_contract_code("FO_XX");
    fail->set_err_msg("\xe5\x90\x88\xe7\xba\xa6\xe4\xb8\x8d\xe5\xad\x98\xe5\x9c\xa8"); // 合约不存在
    pb::HeartBeatField hb;
    hb.set_ref("11222");
    pb::CommodityField commodity;
    commodity.set_commodity_no("SI");
    pb::DepthQuoteField depth;
    depth.set_contract_code("FO_CL_2701");
    depth.set_level(3);
    pb::TickerField ticker;
    ticker.set_contract_code("FO_CL_2701");
    const auto quote = Quote("FO_CL_2701", 72.5);

    struct Case {
        pb::EnumMethods method;
        const google::protobuf::Message* payload;
        int errorCode;
        std::string errorText;
        std::string expected;
    };
    // Each expected string is what RecordingSpi records for that callback, including the error
    // code and text when the server sets them.
    const Case cases[] = {
        { pb::ON_RSP_LOGIN, &login, 0, "", "login u1" },
        { pb::ON_RSP_LOGIN, nullptr, 7, "refused", "login  err 7 refused" }, // no payload: a default message
        { pb::ON_RSP_LOGOUT, nullptr, 0, "", "logout" },
        { pb::ON_RSP_COMMODITY_LIST, &commodities, 0, "", "commodities 1" },
        { pb::ON_RSP_COMMODITY_DETAIL, &detail, 0, "", "detail 2" },
        { pb::ON_RSP_HISTORY_DATA, &history, 0, "", "history 1" },
        { pb::ON_RSP_HSIMONEY_INFLOW, &flow, 0, "", "moneyflow S_600519" },
        { pb::ON_RSP_SUBSCRIBE, &sub, 0, "", "subscribe 1/1" },
        { pb::ON_RSP_UNSUBSCRIBE, nullptr, 3, "\xe6\x9c\xaa\xe8\xae\xa2\xe9\x98\x85", // 未订阅
            "unsubscribe err 3 \xe6\x9c\xaa\xe8\xae\xa2\xe9\x98\x85" },
        { pb::ON_RSP_HEARTBEAT, &hb, 0, "", "heartbeat 11222" },
        { pb::ON_RTN_QUOTE, &quote, 0, "", "quote FO_CL_2701 72.500000" },
        { pb::ON_RTN_COMM, &commodity, 0, "", "commodity SI" },
        { pb::ON_RTN_DEPTH, &depth, 0, "", "depth FO_CL_2701 3" },
        { pb::ON_RTN_TICKER, &ticker, 0, "", "ticker FO_CL_2701" },
    };
    // One concatenated buffer rather than one send per frame, so several frames are likely to
    // arrive in a single read.
    std::string all;
    for (const auto& c : cases)
        all += ScriptedServer::RspFrame(c.method, c.payload, c.errorCode, c.errorText);
    server.SendRaw(all);
    // events[0] is the "connected" event from ConnectUp, so case i is compared with events[i + 1];
    // 14 cases plus that event make 15.
    ASSERT_TRUE(spi.WaitCount(1 + std::size(cases)));
    const auto events = spi.Events();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(events[i + 1], cases[i].expected);
}

// The library must reassemble frames split across arbitrary reads and deliver each one whole and
// in order.
TEST_F(OstrelApiTest, FramesCutIntoPiecesArriveWhole)
{
    ConnectUp();
    std::string stream;
    for (int i = 0; i < 20; ++i) {
        // Codes run from FO_CL_2710 to FO_CL_2729, and last is i, so each quote can be told apart
        // in the event list.
        const auto q = Quote("FO_CL_27" + std::to_string(10 + i), i);
        stream += ScriptedServer::RspFrame(pb::ON_RTN_QUOTE, &q);
    }
    // Pieces of 1, 2, 3, ... bytes, each in its own segment.
    std::size_t off = 0;
    // Piece sizes grow 1, 2, 3, and so on: the first send is byte 0, the next bytes 1 and 2, then
    // bytes 3 to 5. Both headers and bodies are therefore cut at many different offsets.
    for (std::size_t piece = 1; off < stream.size(); ++piece) {
        // min caps the final piece at the bytes that remain.
        const std::size_t n = std::min(piece, stream.size() - off);
        server.SendRaw(stream.substr(off, n));
        off += n;
        // The pause makes it likely that each piece arrives as its own segment rather than merged
        // with its neighbours.
        std::this_thread::sleep_for(200us);
    }
    // 21 is "connected" plus the 20 quotes.
    ASSERT_TRUE(spi.WaitCount(21));
    const auto events = spi.Events();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(events[static_cast<std::size_t>(i) + 1],
            "quote FO_CL_27" + std::to_string(10 + i) + " " + std::to_string(double(i)));
}

// Input the library drops with a log line while the connection stays up.
TEST_F(OstrelApiTest, BadPayloadsAreDroppedAndTheConnectionStays)
{
    // Each bad frame is followed by a good quote; once that quote arrives, the bad frame must have
    // produced no event, left its log line, and left the connection reading.
    ConnectUp();
    pb::TickerField ticker;
    ticker.set_contract_code("FO_CL_2701");

    // A quote whose contract_code is not UTF-8, packed by hand.
    pb::KwBaseMessage_Rsp badUtf8;
    badUtf8.set_method(pb::ON_RTN_QUOTE);
    // The type URL is set by hand so the library sees the right type but must reject the bytes
    // themselves.
    badUtf8.mutable_data()->set_type_url("type.googleapis.com/kw.pb.ostrel2.QuoteDetailField");
    badUtf8.mutable_data()->set_value(std::string("\x0a\x02\xc8\xfd", 4));

    pb::KwBaseMessage_Rsp truncated;
    truncated.set_method(pb::ON_RSP_HEARTBEAT);
    truncated.mutable_data()->set_type_url("type.googleapis.com/kw.pb.ostrel2.HeartBeatField");
    // The literal is split because a \x escape takes every hex digit that follows it, and a, b and
    // c are hex digits.
    truncated.mutable_data()->set_value(std::string("\x0a\x09"
                                                    "abc",
        5));

    pb::KwBaseMessage_Rsp unknown;
    // 555 is cast in as a method the enum does not name; the log line must quote the req_id.
    unknown.set_method(static_cast<pb::EnumMethods>(555));
    unknown.set_req_id("odd");

    pb::KwBaseMessage_Rsp request; // a request method sent to the client
    request.set_method(pb::REQ_LOGIN);

    pb::KwBaseMessage_Rsp noPayload; // a push without its data
    noPayload.set_method(pb::ON_RTN_DEPTH);

    struct Case {
        std::string frame;
        std::string logPart;
    };
    // The first two cases send a TickerField under a quote method and a login method, so the type
    // check, not the parser, rejects them.
    const Case cases[] = {
        { ScriptedServer::RspFrame(pb::ON_RTN_QUOTE, &ticker), "expected kw.pb.ostrel2.QuoteDetailField" },
        { ScriptedServer::RspFrame(pb::ON_RSP_LOGIN, &ticker), "expected kw.pb.ostrel2.RspLoginField" },
        { ScriptedServer::Frame(badUtf8), "QuoteDetailField does not parse" },
        { ScriptedServer::Frame(truncated), "HeartBeatField does not parse" },
        { ScriptedServer::Frame(unknown), "method 555 (req_id \"odd\")" },
        { ScriptedServer::Frame(request), "method 1 " },
        { ScriptedServer::Frame(noPayload), "ON_RTN_DEPTH dropped: no payload" },
    };
    const auto gold = Quote("FO_GC_2702", 2650.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logPart);
        // The event count is taken before sending, so the wait below needs exactly one new event,
        // and back() shows it is the good quote.
        const std::size_t seen = spi.Events().size();
        server.SendRaw(c.frame);
        server.SendRaw(ScriptedServer::RspFrame(pb::ON_RTN_QUOTE, &gold));
        ASSERT_TRUE(spi.WaitCount(seen + 1));
        EXPECT_EQ(spi.Events().back(), "quote FO_GC_2702 2650.500000");
        EXPECT_TRUE(LogContains(c.logPart));
    }
    EXPECT_EQ(spi.Count("disconnected"), 0u);
    // "connected" plus one gold quote per case means none of the bad frames produced an event of
    // its own.
    EXPECT_EQ(spi.Events().size(), 1 + std::size(cases));
}

// Input after which the stream cannot be trusted: the library closes the
// connection, reports it once, and refuses requests afterwards.
TEST_F(OstrelApiTest, FatalInputClosesTheConnectionOnce)
{
    // Every case sends a good quote first, so the test also shows that frames before a fatal fault
    // are still delivered.
    const auto quote = Quote("FO_CL_2701", 1);
    const std::string goodQuote = ScriptedServer::RspFrame(pb::ON_RTN_QUOTE, &quote);
    // serverCloses marks faults that are the server closing; otherwise the library must close the
    // connection itself, which PeerClosed checks. reason is the code expected in the one
    // "disconnected" event.
    struct Case {
        const char* name;
        std::string bytes;
        bool serverCloses;
        int reason;
    };
    const std::string header17M("\x01\x00\x00\x01", 4); // 16 MiB + 1
    const std::string garbage = std::string("\x05\x00\x00\x00", 4) + "\xff\xff\xff\xff\xff";
    const std::string badReqId = std::string("\x05\x00\x00\x00", 4) + std::string("\x08\x63\x12\x01\xff", 5);
    // The quote frame less its last three bytes, an incomplete frame that is followed by the
    // server's close.
    const std::string cut = goodQuote.substr(0, goodQuote.size() - 3);
    const Case cases[] = {
        { "oversized", goodQuote + header17M + std::string(1000, 'x'), false, OSTREL_DISCONNECT_BAD_FRAME },
        { "garbage", goodQuote + garbage, false, OSTREL_DISCONNECT_BAD_FRAME },
        { "req_id not UTF-8", goodQuote + badReqId, false, OSTREL_DISCONNECT_BAD_FRAME },
        { "closed mid-frame", goodQuote + cut, true, OSTREL_DISCONNECT_CLOSED },
        { "closed between frames", goodQuote, true, OSTREL_DISCONNECT_CLOSED },
    };
    // Each case gets its own client and recorder, so events from one connection never count toward
    // another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before client, so it is destroyed after it and still exists for any callback
        // the client makes while being deleted.
        RecordingSpi local;
        ApiPtr client(COstrelApi::CreateApi());
        client->RegisterSpi(&local);
        ASSERT_EQ(client->Connect("127.0.0.1", server.Port()), OSTREL_OK);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(local.WaitFor("connected"));
        server.SendRaw(c.bytes);
        if (c.serverCloses)
            server.CloseClient();
        else
            EXPECT_TRUE(server.PeerClosed());
        ASSERT_TRUE(local.WaitFor("disconnected " + std::to_string(c.reason)));
        pb::HeartBeatField hb;
        // Once the loss is reported, requests fail at once instead of being queued.
        EXPECT_EQ(client->ReqHeartBeat(&hb, "fdff"), OSTREL_ERR_NOT_CONNECTED);
        std::this_thread::sleep_for(50ms); // room for a wrong second report
        EXPECT_EQ(local.Count("disconnected"), 1u);
        // The frame before the fault was delivered.
        EXPECT_EQ(local.Count("quote FO_CL_2701"), 1u);
        client.reset();
        // Drops the server side of this case's connection before the next case accepts a new one.
        server.CloseClient();
    }
}

// A stream of frames that must be dropped: the first few get their own line,
// then the connection ends with one line, however long the stream; the
// server's texts in those lines are cut. A few such frames now and then do
// not end it.
TEST_F(OstrelApiTest, StreamOfDroppedFramesClosesTheConnectionOnce)
{
    // The drop counter must tolerate a few dropped frames, but a long run of them closes the
    // connection with one summary line, and long server texts must be cut in the log.
    const auto quote = Quote("FO_CL_2701", 1);
    pb::KwBaseMessage_Rsp unknown;
    unknown.set_method(static_cast<pb::EnumMethods>(555));
    // A 100000-byte req_id, which the log lines must not reproduce in full.
    unknown.set_req_id(std::string(100000, 'r'));
    const std::string oneUnknown = ScriptedServer::Frame(unknown);
    const std::string oneEmpty(4, '\0');

    ConnectUp();
    // A handful is tolerated.
    for (int i = 0; i < 20; ++i)
        server.SendRaw(oneEmpty);
    server.SendRaw(ScriptedServer::RspFrame(pb::ON_RTN_QUOTE, &quote));
    ASSERT_TRUE(spi.WaitFor("quote FO_CL_2701"));
    EXPECT_EQ(spi.Count("disconnected"), 0u);

    // Each unknown frame is over 100000 bytes, so the flood exceeds 10 MB plus 400000 bytes of
    // empty frames, all in one send.
    std::string flood;
    for (int i = 0; i < 100; ++i)
        flood += oneUnknown;
    for (int i = 0; i < 100000; ++i)
        flood += oneEmpty;
    server.SendRaw(flood);
    EXPECT_TRUE(server.PeerClosed());
    ASSERT_TRUE(spi.WaitFor("disconnected " + std::to_string(OSTREL_DISCONNECT_BAD_FRAME)));
    std::this_thread::sleep_for(50ms); // room for a wrong second report
    EXPECT_EQ(spi.Count("disconnected"), 1u);

    // The lock is held for the rest of the test while g_log is read. The log also holds lines from
    // the tolerated run above.
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::size_t closing = 0, bytes = 0;
    for (const auto& line : g_log) {
        bytes += line.size();
        // Every line stays under 1200 bytes although the req_id is 100000 bytes.
        EXPECT_LT(line.size(), 1200u) << line.substr(0, 100);
        if (line.find("too many; closing the connection") != std::string::npos)
            ++closing;
    }
    EXPECT_EQ(closing, 1u);
    // However long the flood, the whole log stays under 10 lines and 12000 bytes.
    EXPECT_LE(g_log.size(), 10u);
    EXPECT_LT(bytes, 12000u);
}

TEST_F(OstrelApiTest, ConnectResults)
{
    api.reset(COstrelApi::CreateApi());
    api->RegisterSpi(&spi);
    // Null host, port 0 and port 70000, which is above 65535, are refused before any network
    // activity.
    EXPECT_EQ(api->Connect(nullptr, server.Port()), OSTREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->Connect("127.0.0.1", 0), OSTREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->Connect("127.0.0.1", 70000), OSTREL_ERR_BAD_ARGUMENT);
    // The .invalid top-level domain is reserved and never resolves, so name lookup fails and
    // Connect reports NOT_CONNECTED.
    EXPECT_EQ(api->Connect("no-such-host.invalid", 1), OSTREL_ERR_NOT_CONNECTED);

    // A closed port on this machine is refused at once, without a callback.
    int closedPort;
    {
        // The inner scope destroys the server, closing its listener, so its port is left with
        // nothing listening.
        ScriptedServer gone;
        closedPort = gone.Port();
    }
    const auto start = std::chrono::steady_clock::now();
    // Refusal is reported as the return value of Connect itself, and within a second.
    EXPECT_EQ(api->Connect("127.0.0.1", closedPort), OSTREL_ERR_REFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    pb::HeartBeatField hb;
    EXPECT_EQ(api->ReqHeartBeat(&hb, "fdff"), OSTREL_ERR_NOT_CONNECTED);

    ASSERT_EQ(api->Connect("localhost", server.Port()), OSTREL_OK);
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(spi.WaitFor("connected"));
    // A second Connect while one connection is up is refused with BUSY and leaves the first
    // untouched.
    EXPECT_EQ(api->Connect("127.0.0.1", server.Port()), OSTREL_ERR_BUSY);

    // After a loss the same object connects again.
    server.CloseClient();
    ASSERT_TRUE(spi.WaitFor("disconnected 2"));
    ASSERT_EQ(api->Connect("127.0.0.1", server.Port()), OSTREL_OK);
    ASSERT_TRUE(server.Accept());
    // Three events are connected, the loss report, and the new connection.
    ASSERT_TRUE(spi.WaitCount(3));
    EXPECT_EQ(spi.Events(), (std::vector<std::string> { "connected", "disconnected 2", "connected" }));
    EXPECT_EQ(api->ReqHeartBeat(&hb, "fdff"), OSTREL_OK);
}

// Requests the library cannot encode or frame are refused as BAD_ARGUMENT before anything is
// written to the socket.
TEST_F(OstrelApiTest, RequestsThatCannotBeSentAreRefused)
{
    ConnectUp();
    pb::ReqSubscribedField gbk;
    gbk.add_contract_list("FO_CL");
    // The second contract's bytes fail the library's UTF-8 check, as the log check below expects.
    gbk.add_contract_list("\xd4\xad\xd3\xcd");
    pb::ReqLoginField login;
    pb::ReqQryHistoryField nested;
    // A single 0xff byte, which never occurs in UTF-8.
    nested.set_contract_code(std::string("\xff", 1));
    pb::ReqSubscribedField huge;
    // One contract the size of the frame limit, so the encoded request is bigger than any frame
    // may be.
    huge.add_contract_list(std::string(ostrelwire::kMaxFrameBytes, 'a'));

    EXPECT_EQ(api->ReqSubscribe(&gbk, "2356"), OSTREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->ReqLogin(&login, "\xc0\xaf"), OSTREL_ERR_BAD_ARGUMENT);
    // A null req_id and a null message are refused like bad contents.
    EXPECT_EQ(api->ReqLogin(&login, nullptr), OSTREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->ReqLogin(nullptr, "321456"), OSTREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->ReqQryHistory(&nested, "hh"), OSTREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->ReqSubscribe(&huge, "2356"), OSTREL_ERR_BAD_ARGUMENT);
    EXPECT_TRUE(LogContains("not UTF-8"));

    // Nothing of the refused requests went out: the next frame is the heartbeat.
    pb::HeartBeatField hb;
    ASSERT_EQ(api->ReqHeartBeat(&hb, "fdff"), OSTREL_OK);
    pb::KwBaseMessage got;
    ASSERT_TRUE(server.ReadRequest(&got));
    EXPECT_EQ(got.method(), pb::REQ_HEARTBEAT);
}

// Eight threads send 200 subscriptions each at once, and every frame must reach the server whole,
// never interleaved with another thread's bytes.
TEST_F(OstrelApiTest, RequestsFromManyThreadsArriveWhole)
{
    ConnectUp();
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // req_id is the thread's index, and the contract names embed it, so the server side can
        // check that each frame's payload belongs to its own req_id.
        threads.emplace_back([&, t] {
            pb::ReqSubscribedField sub;
            sub.set_mode(pb::MODE_SNAP);
            for (int k = 0; k < 20; ++k)
                sub.add_contract_list("T" + std::to_string(t) + "_" + std::to_string(k));
            for (int i = 0; i < kEach; ++i)
                EXPECT_EQ(api->ReqSubscribe(&sub, std::to_string(t).c_str()), OSTREL_OK);
        });
    }
    int perThread[kThreads] = {};
    // The server reads while the threads are still writing, 1600 frames in all.
    for (int i = 0; i < kThreads * kEach; ++i) {
        pb::KwBaseMessage got;
        ASSERT_TRUE(server.ReadRequest(&got)) << i;
        pb::ReqSubscribedField sub;
        ASSERT_TRUE(got.data().UnpackTo(&sub));
        ASSERT_EQ(sub.contract_list_size(), 20);
        // The last of the 20 contracts must name the same thread as req_id; a frame spliced from
        // two threads would fail this.
        EXPECT_EQ(sub.contract_list(19), "T" + got.req_id() + "_19");
        // req_id is "0" to "7", so it indexes perThread directly.
        ++perThread[std::stoi(got.req_id())];
    }
    for (auto& t : threads)
        t.join();
    for (int n : perThread)
        EXPECT_EQ(n, kEach);
}

TEST_F(OstrelApiTest, DeleteFromInsideACallback)
{
    ConnectUp();
    std::atomic<int> after { 0 };
    std::atomic<bool> deleted { false };
    // Ownership moves to the callback, which deletes the object; the fixture's pointer would
    // otherwise delete it a second time.
    COstrelApi* raw = api.release(); // the callback owns it now
    // On the first quote, the callback sends a heartbeat and then deletes the api from inside the
    // callback; after counts any event that still arrives once deletion has happened.
    spi.SetOnEvent([&](const std::string& e) {
        if (deleted)
            ++after;
        if (e.rfind("quote", 0) == 0 && !deleted) {
            // The request still goes out from inside the callback, then the object goes.
            pb::HeartBeatField hb;
            EXPECT_EQ(raw->ReqHeartBeat(&hb, "inside"), OSTREL_OK);
            COstrelApi::DeleteApi(raw);
            deleted = true;
        }
    });
    std::string burst;
    for (int i = 0; i < 50; ++i) {
        const auto q = Quote("FO_CL_2701", i);
        burst += ScriptedServer::RspFrame(pb::ON_RTN_QUOTE, &q);
    }
    server.SendRaw(burst);
    // The server sees the connection close, which shows the delete inside the callback shut it
    // down.
    ASSERT_TRUE(server.PeerClosed());
    EXPECT_TRUE(deleted);
    EXPECT_EQ(after.load(), 0);
    // Only one of the 50 quotes reaches the spi, and the delete produces no loss report.
    EXPECT_EQ(spi.Count("quote"), 1u);
    EXPECT_EQ(spi.Count("disconnected"), 0u);
}

TEST_F(OstrelApiTest, DeleteWhilePushesFlowAndSpiSwap)
{
    ConnectUp();
    std::atomic<bool> stop { false };
    const auto quote = Quote("FO_CL_2701", 1);
    // Keeps sending bursts of 100 quotes until stop is set, so pushes are flowing both during the
    // spi swap and during the delete.
    std::thread pusher([&] {
        const std::string frame = ScriptedServer::RspFrame(pb::ON_RTN_QUOTE, &quote);
        std::string burst;
        for (int i = 0; i < 100; ++i)
            burst += frame;
        while (!stop)
            server.SendRaw(burst);
    });
    ASSERT_TRUE(spi.WaitCount(100));
    // Once RegisterSpi returns, the old object gets nothing more.
    RecordingSpi second;
    api->RegisterSpi(&second);
    // Taken after RegisterSpi returns; from here on, the first spi's count must not grow.
    const auto before = spi.Events().size();
    ASSERT_TRUE(second.WaitCount(10));
    EXPECT_EQ(spi.Events().size(), before);
    // After the delete returns, no further event reaches the second spi, and the delete itself is
    // not reported as a loss.
    api.reset();
    const auto atDelete = second.Events().size();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(second.Events().size(), atDelete);
    EXPECT_EQ(second.Count("disconnected"), 0u);
    // Stopping and joining the pusher before CloseClient keeps it from sending to a connection
    // being dropped; TearDown's reset then finds api already null.
    stop = true;
    pusher.join();
    server.CloseClient();
}

TEST_F(OstrelApiTest, DeleteRightAfterConnect)
{
    // Deleting the object while the attempt may still be under way ends it
    // without a loss report, whichever the I/O thread reached.
    for (int i = 0; i < 20; ++i) {
        RecordingSpi local;
        ApiPtr client(COstrelApi::CreateApi());
        client->RegisterSpi(&local);
        ASSERT_EQ(client->Connect("127.0.0.1", server.Port()), OSTREL_OK);
        // Whichever point the attempt reached, at most a "connected" event may have been recorded,
        // and never a loss.
        client.reset();
        EXPECT_EQ(local.Count("disconnected"), 0u);
        EXPECT_LE(local.Events().size(), 1u);
    }
}

} // namespace

namespace
{

// The anonymous namespace is reopened, so these tests share the fixture and helpers above.
TEST_F(OstrelApiTest, ConnectAgainFromInsideTheLossCallback)
{
    ConnectUp();
    COstrelApi* raw = api.get();
    std::atomic<int> again { 1 };
    // When the loss is reported, the callback connects again from inside it and stores the result
    // of that Connect in again.
    spi.SetOnEvent([&](const std::string& e) {
        if (e.rfind("disconnected", 0) == 0)
            again = raw->Connect("127.0.0.1", server.Port());
    });
    // The server closes, then accepts the reconnection made inside the callback.
    server.CloseClient();
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(spi.WaitCount(3));
    EXPECT_EQ(again.load(), OSTREL_OK);
    EXPECT_EQ(spi.Events(), (std::vector<std::string> { "connected", "disconnected 2", "connected" }));
    pb::HeartBeatField hb;
    // The heartbeat travels on the new connection, which the server now holds as its client.
    EXPECT_EQ(api->ReqHeartBeat(&hb, "fdff"), OSTREL_OK);
    pb::KwBaseMessage got;
    ASSERT_TRUE(server.ReadRequest(&got));
    EXPECT_EQ(got.req_id(), "fdff");
}

TEST_F(OstrelApiTest, CallbacksMayRequestWhileAnotherThreadDeletes)
{
    ConnectUp();
    COstrelApi* raw = api.get();
    std::atomic<int> requests { 0 };
    // Each event makes the callback send a request, so a callback is likely to be inside
    // ReqHeartBeat when the test thread deletes the api.
    spi.SetOnEvent([&](const std::string&) {
        pb::HeartBeatField hb;
        raw->ReqHeartBeat(&hb, "x");
        ++requests;
    });
    const auto q = Quote("FO_CL_2701", 1);
    std::string burst;
    for (int i = 0; i < 200; ++i)
        burst += ScriptedServer::RspFrame(pb::ON_RTN_QUOTE, &q);
    server.SendRaw(burst);
    ASSERT_TRUE(spi.WaitCount(20));
    // After deletion returns, requests stays the same, so no callback was still running or started
    // later.
    api.reset(); // must not wait forever on a callback that is making a request
    const int atDelete = requests.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(requests.load(), atDelete);
}

// Without a network, the fuzz target's seeds (a piece size, then what a
// server sends) reach the callbacks as they would through a connection; a
// frame that does not parse ends the feed as it ends a connection.
TEST(OstrelFrameFeed, SeedsReachTheCallbacksAndBadFramesEndTheFeed)
{
    // Each seed file in the directory named by QUOTE_FUZZ_SEEDS is fed into a FrameFeed, which
    // needs no socket.
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUOTE_FUZZ_SEEDS)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(input.size(), 2u);
        RecordingSpi recorder;
        ostrelapi::FrameFeed feed(&recorder);
        // The first byte is the piece size, and 0 means the rest in one piece. A 10-byte seed
        // starting with 3 is fed as bytes 1 to 3, 4 to 6 and 7 to 9.
        const std::size_t piece = input[0] == 0 ? input.size() : static_cast<unsigned char>(input[0]);
        for (std::size_t at = 1; at < input.size(); at += piece)
            ASSERT_TRUE(feed.Receive(input.data() + at, std::min(piece, input.size() - at)));
        EXPECT_GT(recorder.Events().size(), 0u);
        EXPECT_EQ(recorder.Count("disconnected"), 0u);
        ++seeds;
    }
    // At least 8 seeds must be present, so an empty or missing directory fails the test instead of
    // passing it.
    EXPECT_GE(seeds, 8u);

    RecordingSpi recorder;
    ostrelapi::FrameFeed feed(&recorder);
    std::string garbage;
    ostrelwire::AppendFrame(garbage, "\x08\x96\x01\xff\xff\xff");
    // A frame that does not parse makes Receive return false and records one loss with the
    // bad-frame code. There is no "connected" event, since no connection was made.
    EXPECT_FALSE(feed.Receive(garbage.data(), garbage.size()));
    EXPECT_EQ(recorder.Events(),
        std::vector<std::string> { "disconnected " + std::to_string(OSTREL_DISCONNECT_BAD_FRAME) });
    // A feed that has ended keeps refusing input.
    EXPECT_FALSE(feed.Receive(garbage.data(), garbage.size()));
}

// Quotes are read straight from their bytes into a message the connection
// keeps from one quote to the next; whatever that plain reading does not take
// goes to the message runtime. Either way each quote reaches the callback as
// the runtime alone reads it, or is dropped where the runtime refuses it; one
// feed takes them all, in this order, so each also shows that nothing of the
// quote before it is left behind.
TEST(OstrelFrameFeed, QuotesArriveAsTheMessageRuntimeReadsThem)
{
    // Sets every field, including the extreme value UINT64_MAX, so the direct reader is exercised
    // on each field and width.
    pb::QuoteDetailField full;
    full.set_contract_code("FO_CL_2701");
    full.set_time_flag(1798790400123ull);
    full.set_pre_settle(68.1);
    full.set_pre_closing(68.2);
    full.set_last(68.4);
    full.set_open(67.9);
    full.set_low(67.5);
    full.set_high(69);
    full.set_last_vol(3);
    full.set_volume(12000);
    full.set_position(4000);
    full.set_ask_price(68.41);
    full.set_ask_vol(5);
    full.set_bid_price(68.39);
    full.set_bid_vol(7);
    full.set_src_type("NYMEX");
    full.set_gw_recv_time(1);
    full.set_gw_send_time(UINT64_MAX);
    full.set_front_recv_time(1798790400124ull);
    full.set_turnover(1234567.89);
    full.set_turnover_rate(0.0123);
    const std::string fullBytes = full.SerializeAsString();
    pb::QuoteDetailField few;
    few.set_contract_code("FO_GC");
    few.set_last(2000.5);
    // The same quote with a 40-byte source, longer than the one before, so a kept message must
    // grow its string.
    pb::QuoteDetailField longSource = full;
    longSource.set_src_type(std::string(40, 's'));

    struct Case {
        const char* what;
        std::string payload;
    };
    // Order matters, because the feed reuses one message: the two-field case right after the full
    // one shows that no field of the full quote is left behind.
    const Case cases[] = {
        { "every field", fullBytes },
        { "two fields after all of them", few.SerializeAsString() },
        { "every field again", fullBytes },
        { "a longer source", longSource.SerializeAsString() },
        { "an undefined field", fullBytes + std::string("\xf0\x01\x2a", 3) }, // field 30, varint 42
        { "fields that come twice", fullBytes + few.SerializeAsString() },
        { "a figure as a varint", std::string("\x0a\x02XY\x28\x05", 6) }, // last (5) with wire type 0
        { "a code that is not UTF-8", std::string("\x0a\x02\xff\xfe\x29", 5) + std::string(8, '\0') },
        { "cut inside a figure", fullBytes.substr(0, fullBytes.size() - 3) },
        { "field number 0", std::string("\x00\x01", 2) },
        { "a plain source after all of that", longSource.SerializeAsString() },
        { "no fields", "" },
    };
    RecordingSpi recorder;
    ostrelapi::FrameFeed feed(&recorder);
    std::size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pb::KwBaseMessage_Rsp rsp;
        rsp.set_method(pb::ON_RTN_QUOTE);
        google::protobuf::Any* any = rsp.mutable_data();
        any->set_type_url("type.googleapis.com/kw.pb.ostrel2.QuoteDetailField");
        any->set_value(c.payload);
        std::string frame;
        ASSERT_TRUE(ostrelwire::AppendMessage(frame, rsp));
        ASSERT_TRUE(feed.Receive(frame.data(), frame.size()));
        pb::QuoteDetailField expected;
        // The runtime's own parse is the reference. Where it refuses the payload, the feed must
        // drop the quote without a callback yet still return true.
        if (!expected.ParseFromString(c.payload)) {
            EXPECT_EQ(recorder.quotes.size(), delivered);
            continue;
        }
        ASSERT_EQ(recorder.quotes.size(), ++delivered);
        // Comparing the serialization and also DebugString catches differences in field presence
        // that one form alone might hide.
        EXPECT_EQ(recorder.quotes.back().SerializeAsString(), expected.SerializeAsString());
        EXPECT_EQ(recorder.quotes.back().DebugString(), expected.DebugString());
    }
    // Nine of the twelve cases parse in the runtime and are delivered; the other three are
    // dropped.
    EXPECT_EQ(delivered, 9u);

    // Envelopes of forms a server rarely writes (a field of a group, fixed
    // widths, a two-byte tag) are read all the same.
    pb::KwBaseMessage_Rsp rsp;
    rsp.set_method(pb::ON_RTN_QUOTE);
    rsp.mutable_data()->PackFrom(few);
    const std::string body = rsp.SerializeAsString();
    const std::string forms[] = {
        body + std::string("\x3b\x08\x01\x3c", 4), // group 7 holding a varint
        std::string("\x7d\x01\x02\x03\x04", 5) + body, // field 15, fixed32
        body + std::string("\x81\x01\x01\x02\x03\x04\x05\x06\x07\x08", 10), // field 16, fixed64
    };
    for (const std::string& form : forms) {
        std::string frame;
        ASSERT_TRUE(ostrelwire::AppendFrame(frame, form));
        ASSERT_TRUE(feed.Receive(frame.data(), frame.size()));
        // Each form delivers one more quote, identical to few, so delivered goes from 9 to 12.
        ASSERT_EQ(recorder.quotes.size(), ++delivered);
        EXPECT_EQ(recorder.quotes.back().SerializeAsString(), few.SerializeAsString());
    }
    EXPECT_EQ(recorder.Count("disconnected"), 0u);
}

} // namespace
