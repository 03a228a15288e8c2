// libKivQuoteAPI as another program uses it: loaded at run time and driven
// through the public header alone.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>

#include <dlfcn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "IKivQuoteAPI.h"
#include "QuoteServer.h"
#include "RecordingEvents.h"
#include "TestLog.h"
#include "TestRecords.h"

using namespace kqtest;

namespace
{

// Loads the library with dlopen and resolves its five exported C functions into one process-wide
// Library, so these tests reach the library only through those pointers and the interface objects
// that create returns. LogFolder points the library's data path at a temporary folder on first
// use, and the Loaded fixture calls it before creating an object so that LogWatch can read the log
// output. The Exports test reads the dynamic symbol table through nm. The Loaded tests drive
// login, queries, subscriptions, reconnection and log levels against a local QuoteServer. The
// Unload tests run a separate host program and judge it by its exit status.
struct Library {
    void* handle = nullptr;
    decltype(&CreateKivQuoteAPI) create = nullptr;
    decltype(&FreeKivQuoteAPI) release = nullptr;
    decltype(&GetKivQuoteAPIVersion) version = nullptr;
    decltype(&SetKivQuoteAPIDataPath) setDataPath = nullptr;
    decltype(&SetKivQuoteAPILogLevel) setLogLevel = nullptr;

    Library()
    {
        // RTLD_NOW resolves every undefined symbol at load time, so a missing dependency fails
        // here rather than at a later call. RTLD_LOCAL keeps the library's symbols out of the
        // global namespace. On failure the pointers stay null and Complete reports false, leaving
        // dlerror to explain why.
        handle = dlopen(KIVQUOTEAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        // Each pointer type comes from the header's own declaration, so a signature change in
        // IKivQuoteAPI.h changes the cast with it. dlsym returns null for a name the library does
        // not export.
        create = reinterpret_cast<decltype(create)>(dlsym(handle, "CreateKivQuoteAPI"));
        release = reinterpret_cast<decltype(release)>(dlsym(handle, "FreeKivQuoteAPI"));
        version = reinterpret_cast<decltype(version)>(dlsym(handle, "GetKivQuoteAPIVersion"));
        setDataPath = reinterpret_cast<decltype(setDataPath)>(dlsym(handle, "SetKivQuoteAPIDataPath"));
        setLogLevel = reinterpret_cast<decltype(setLogLevel)>(dlsym(handle, "SetKivQuoteAPILogLevel"));
    }
    // True only when the library loaded and all five functions resolved. Tests assert this before
    // calling any of the pointers.
    bool Complete() const { return handle && create && release && version && setDataPath && setLogLevel; }
};

// Function-local static: the library is opened once, on the first call, and Library has no
// destructor, so the handle is never closed and every test in the process shares it.
Library& Lib()
{
    static Library library;
    return library;
}

// Both statics initialise once, so the data path is set a single time per process, to a folder
// that lives until exit. The EXPECT runs on every call but always checks that one stored result.
const std::string& LogFolder()
{
    static TempDir dir;
    static const int set = Lib().setDataPath(dir.Path().c_str());
    EXPECT_EQ(set, KQ_SUCCESS);
    return dir.Path();
}

// The fixture fills the fake server with one user, a login body, one commodity and three contracts
// on two exchanges, then creates an object through the loaded create pointer. Each test still sets
// the handler and the address itself.
class Loaded : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Stops the test with dlerror's message before any null pointer is called. LogFolder runs
        // next so that the data path is set before the first object exists.
        ASSERT_TRUE(Lib().Complete()) << dlerror();
        LogFolder();
        server.AddUser("trader", "secret");
        server.SetLoginBody("WELCOME!");
        server.SetCompletionOrder({ 11003, 11001, 11002 });
        server.AddCommodity(Commodity("SHFE", 'F', "cu"));
        server.AddContract(Contract("SHFE", 'F', "cu", "2501"));
        server.AddContract(Contract("SHFE", 'F', "cu", "2502"));
        server.AddContract(Contract("CME", 'F', "GC", "2512"));
        // 8 is the length of "WELCOME!" and of "QUOTE-01", which the tests later compare as
        // recorded data.
        events.loginInfoSize = 8;
        events.quoteSize = 8;
        // Seeded with -99 so that the check below fails if create leaves result unwritten.
        int result = -99;
        api = Lib().create(&info, &result);
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(result, KQ_SUCCESS);
    }
    // Every object created in SetUp is freed through the library's own release after the test
    // body.
    void TearDown() override { Lib().release(api); }

    QuoteServer server;
    RecordingEvents events;
    QuoteAppInfo info = AppInfo();
    QuoteLoginRecord login = Login("trader", "secret");
    IKivQuoteAPI* api = nullptr;
};

} // namespace

// Lists the library's defined dynamic symbols with nm and requires exactly the five entry points
// plus the version node. It then checks the version string and that a member of the implementation
// class cannot be found by dlsym.
TEST(Exports, ExactlyTheFiveCFunctionsAreVisible)
{
    const std::string command = std::string("nm -D --defined-only ") + KIVQUOTEAPI_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe)) {
        // Each nm line holds an address, a type letter and a name. Lines that do not split into
        // three fields are skipped, and the field widths keep each token within its buffer.
        char address[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3)
            names.insert(name);
    }
    // pclose returns the command's wait status, so 0 means nm ran and exited with status 0.
    ASSERT_EQ(pclose(pipe), 0);
    // All five in the library's one version node, which shows as a symbol of its own.
    EXPECT_EQ(names,
        (std::set<std::string> { "CreateKivQuoteAPI@@KIVQUOTEAPI_1", "FreeKivQuoteAPI@@KIVQUOTEAPI_1",
            "GetKivQuoteAPIVersion@@KIVQUOTEAPI_1", "SetKivQuoteAPIDataPath@@KIVQUOTEAPI_1",
            "SetKivQuoteAPILogLevel@@KIVQUOTEAPI_1", "KIVQUOTEAPI_1" }));
    ASSERT_TRUE(Lib().Complete()) << dlerror();
    EXPECT_STREQ(Lib().version(), "V9.3.1.0");
    // A member function of the implementation class, looked up by its mangled name, must not be
    // reachable through dlsym.
    EXPECT_EQ(dlsym(Lib().handle, "_ZN18IKivQuoteAPIExtend15ConnectAndLoginEPK16QuoteLoginRecord"), nullptr);
}

// Checks argument validation before and after login, the session ids handed out per request, the
// events that each query and subscription produces, a pushed quote, the raw bytes of one received
// frame, and two log lines.
TEST_F(Loaded, LogsInBecomesReadyQueriesAndSubscribes)
{
    LogWatch watch(LogFolder());
    uint32_t session = 99;
    const QuoteCommodityKey filter = CommodityKey("SHFE", 'F', "cu");
    const QuoteContractKey contract = ContractKey("SHFE", 'F', "cu", "2501");

    EXPECT_EQ(api->SetNotifyHandler(nullptr), KQ_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->SetNotifyHandler(&events), KQ_SUCCESS);
    EXPECT_EQ(api->SetServerAddress(nullptr, server.Port()), KQ_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->SetServerAddress("127.0.0.1", server.Port()), KQ_SUCCESS);
    // A port of 0 is refused, and the address from the previous line stays in place, which the
    // later login relies on.
    EXPECT_EQ(api->SetServerAddress("127.0.0.9", 0), KQ_ERR_BAD_ARGUMENT) << "and the good address is kept";
    EXPECT_EQ(api->ConnectAndLogin(nullptr), KQ_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->QryCommodity(&session), KQ_ERR_NOT_READY);
    // Readiness is checked before arguments. Once the object is ready, the same null key gives
    // KQ_ERR_BAD_ARGUMENT, as below.
    EXPECT_EQ(api->QryContract(&session, nullptr), KQ_ERR_NOT_READY) << "not ready comes before the null key";

    // A successful return starts the login. The Ready event is what the later queries wait on.
    ASSERT_EQ(api->ConnectAndLogin(&login), KQ_SUCCESS);
    ASSERT_TRUE(events.WaitFor(EventKind::Ready, 1));
    const auto logins = events.Of(EventKind::LoginReply);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].code, 0);
    EXPECT_EQ(logins[0].data, "WELCOME!");

    // Rejected calls consume no session id: session still holds 99 from its declaration, and the
    // first accepted query below writes 0.
    EXPECT_EQ(api->QryContract(&session, nullptr), KQ_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->SubscribeQuote(&session, nullptr), KQ_ERR_BAD_ARGUMENT);
    EXPECT_EQ(api->UnSubscribeQuote(&session, nullptr), KQ_ERR_BAD_ARGUMENT);
    ASSERT_EQ(api->QryCommodity(&session), KQ_SUCCESS);
    // Accepted requests write consecutive ids: 0, 1, 2 and 3 for commodity, contract, subscribe
    // and unsubscribe.
    EXPECT_EQ(session, 0u);
    ASSERT_EQ(api->QryContract(&session, &filter), KQ_SUCCESS);
    EXPECT_EQ(session, 1u);
    ASSERT_EQ(api->SubscribeQuote(&session, &contract), KQ_SUCCESS);
    EXPECT_EQ(session, 2u);
    ASSERT_EQ(api->UnSubscribeQuote(&session, &contract), KQ_SUCCESS);
    EXPECT_EQ(session, 3u);
    // Only the unsubscribe reply is waited for. The checks below read the other replies without
    // waiting, so they assume those arrived before it.
    ASSERT_TRUE(events.WaitFor(EventKind::Unsubscribe, 1));

    const auto commodities = events.Of(EventKind::Commodity);
    ASSERT_EQ(commodities.size(), 1u);
    EXPECT_EQ(commodities[0].isLast, 'Y');
    EXPECT_EQ(commodities[0].data, Bytes(Commodity("SHFE", 'F', "cu")));
    const auto contracts = events.Of(EventKind::Contract);
    // Two contracts match the SHFE cu filter, 2501 and 2502, but not CME GC. isLast is 'N' on the
    // first and 'Y' on the last, and the reply carries session 1.
    ASSERT_EQ(contracts.size(), 2u);
    EXPECT_EQ(contracts[0].isLast, 'N');
    EXPECT_EQ(contracts[1].isLast, 'Y');
    EXPECT_EQ(contracts[1].sessionID, 1u);
    EXPECT_EQ(events.Of(EventKind::Subscribe)[0].data, Bytes(contract));
    EXPECT_EQ(events.Of(EventKind::Subscribe)[0].sessionID, 2u);
    EXPECT_EQ(events.Of(EventKind::Unsubscribe)[0].sessionID, 3u);

    server.PushQuote("QUOTE-01");
    ASSERT_TRUE(events.WaitFor(EventKind::Quote, 1));
    EXPECT_EQ(events.Of(EventKind::Quote)[0].data, "QUOTE-01");

    // The literal needs the explicit length 28 (16 header bytes plus the 12 characters of
    // "sessionID=0;") because it contains zero bytes, which would otherwise end the std::string
    // early.
    ASSERT_EQ(server.Frames(10008).size(), 1u);
    EXPECT_EQ(server.Frames(10008)[0].raw,
        std::string("\x91\xFC\x56\x7B\x18\x27\x00\x80\x10\x00\x00\x00\x0C\x00\x00\x00sessionID=0;", 28));
    EXPECT_TRUE(watch.Contains("[INFO] Connecting to server...\n"));
    // Log lines must name the implementation source file followed by a colon.
    EXPECT_TRUE(watch.Contains("IKivQuoteAPIExtend.cpp:"));
}

// A rejected login yields a failed LoginReply with no data, then ConnectionLost with code -1. The
// same object then logs in, disconnects, and logs in again on a fresh connection where ids restart
// at 0.
TEST_F(Loaded, RejectedLoginThenDisconnectAndReconnectKeepTheRecords)
{
    api->SetNotifyHandler(&events);
    api->SetServerAddress("127.0.0.1", server.Port());

    const QuoteLoginRecord wrong = Login("trader", "guess");
    ASSERT_EQ(api->ConnectAndLogin(&wrong), KQ_SUCCESS);
    ASSERT_TRUE(events.WaitFor(EventKind::ConnectionLost, 1));
    auto all = events.Events();
    // Exactly two events are recorded: a rejected login produces no Ready.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].kind, EventKind::LoginReply);
    EXPECT_EQ(all[0].code, KQ_ERR_LOGIN_REJECTED);
    EXPECT_FALSE(all[0].hasData);
    EXPECT_EQ(all[1].kind, EventKind::ConnectionLost);
    EXPECT_EQ(all[1].code, -1);

    // Records arrive with the first good login, then the connection goes away.
    ASSERT_EQ(api->ConnectAndLogin(&login), KQ_SUCCESS);
    ASSERT_TRUE(events.WaitFor(EventKind::Ready, 1));
    uint32_t session = 0;
    ASSERT_EQ(api->QryCommodity(&session), KQ_SUCCESS);
    EXPECT_EQ(session, 0u);
    // Disconnect produces the second ConnectionLost in this test. A second Disconnect while
    // already disconnected still returns success.
    EXPECT_EQ(api->Disconnect(), KQ_SUCCESS);
    ASSERT_TRUE(events.WaitFor(EventKind::ConnectionLost, 2));
    EXPECT_EQ(api->QryCommodity(&session), KQ_ERR_NOT_READY);
    EXPECT_EQ(api->Disconnect(), KQ_SUCCESS);

    // Both sides' records are cleared so that the waits and counts below see only the new
    // connection.
    server.ClearRecords();
    events.Clear();
    ASSERT_EQ(api->ConnectAndLogin(&login), KQ_SUCCESS);
    ASSERT_TRUE(events.WaitFor(EventKind::Ready, 1));
    const QuoteCommodityKey filter = CommodityKey("SHFE", 'F', "cu");
    ASSERT_EQ(api->QryContract(&session, &filter), KQ_SUCCESS);
    EXPECT_EQ(session, 0u) << "ids start at 0 on the new connection";
    ASSERT_TRUE(events.WaitFor(EventKind::Contract, 2));
    const auto contracts = events.Of(EventKind::Contract);
    EXPECT_EQ(contracts[0].data, Bytes(Contract("SHFE", 'F', "cu", "2501")));
    EXPECT_EQ(contracts[1].data, Bytes(Contract("SHFE", 'F', "cu", "2502")));

    // Ready, but the socket just closed from inside a callback: -1.
    std::promise<int> disconnected;
    // once makes only the first quote act, so the promise is set a single time. A second set_value
    // would throw.
    std::atomic<bool> once { false };
    events.SetOnEvent([&](const Event& e) {
        if (e.kind == EventKind::Quote && !once.exchange(true)) {
            api->Disconnect();
            uint32_t id = 0;
            disconnected.set_value(api->QryCommodity(&id));
        }
    });
    server.PushQuote("QUOTE-02");
    auto result = disconnected.get_future();
    // The ten-second bound keeps the test from hanging if the callback never runs.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), KQ_ERR_NETWORK);
    ASSERT_TRUE(events.WaitFor(EventKind::ConnectionLost, 1));
    // The hook captures the local promise and flag by reference, so it is cleared before they go
    // out of scope.
    events.SetOnEvent(nullptr);
}

// For each level letter, a refused query and a connect are logged. The error line reaches the file
// at every level, but the info line appears only for 'D', 'd' and 'I'.
TEST_F(Loaded, LevelLettersDecideWhatReachesTheFile)
{
    api->SetNotifyHandler(&events);
    api->SetServerAddress("127.0.0.1", server.Port());
    struct Case {
        char letter;
        bool info;
    };
    const Case cases[]
        = { { 'E', false }, { 'N', false }, { 'W', false }, { 'D', true }, { 'd', true }, { 'I', true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        // For each of these letters, setLogLevel returns the letter it was given.
        EXPECT_EQ(Lib().setLogLevel(c.letter), c.letter);
        LogWatch watch(LogFolder());
        uint32_t session = 0;
        EXPECT_EQ(api->QryCommodity(&session), KQ_ERR_NOT_READY);
        // Disconnect succeeds even when the object is not connected, so every round starts from
        // the same state.
        EXPECT_EQ(api->Disconnect(), KQ_SUCCESS);
        ASSERT_EQ(api->ConnectAndLogin(&login), KQ_SUCCESS);
        EXPECT_TRUE(
            watch.Contains("[ERROR] QryCommodity action cannot be called, since API is not ready.\n"));
        EXPECT_EQ(watch.Contains("[INFO] Connecting to server...\n"), c.info);
        EXPECT_EQ(api->Disconnect(), KQ_SUCCESS);
        ASSERT_TRUE(events.WaitFor(EventKind::ConnectionLost, 1));
        events.Clear();
    }
    // The level is set through a library-wide function, not per object, so it is put back to 'I'
    // for the tests that follow.
    Lib().setLogLevel('I');
}

namespace
{

// Runs the host program of unload_client.cpp; its exit status, or -1 when it did not exit (a crash).
int RunHost(const std::string& mode, const std::string& more = "")
{
    // The folder is created once and shared by all three host runs.
    static TempDir folder;
    const std::string command = std::string(KIVQUOTEAPI_UNLOAD_CLIENT) + " " + mode + " "
        + KIVQUOTEAPI_LIBRARY + " " + folder.Path() + " " + more;
    // The command goes through the shell unquoted, so the paths in it must contain no spaces.
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// Each Unload test passes only when the host exits with status 0. A crash or any other exit status
// fails it.
TEST(Unload, FreeThenUnloadAtOnceLeavesNoThreadInTheLibrary)
{
    EXPECT_EQ(RunHost("unload", "40"), 0);
}

TEST(Unload, FreeFromInsideACallbackThenUnloadAsSoonAsItReturns)
{
    EXPECT_EQ(RunHost("free-in-callback", "200"), 0);
}

TEST(Unload, FreeFromAGlobalDestructorAfterMain)
{
    EXPECT_EQ(RunHost("free-at-exit"), 0);
}
