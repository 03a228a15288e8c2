/*
 * Runs one quote API object over one server connection at a time. ConnectAndLogin connects, sends
 * the login frame and starts a receive thread that runs ReceiveLoop. ReceiveLoop reads into
 * m_recvBuffer, DispatchAll cuts it into messages, and Dispatch routes each by command to a
 * handler that either calls the IKivQuoteEvents handler or stores a pushed record in m_cache.
 * Requests go out through IssueRequest under m_sendMutex, and only once all three complete
 * messages have set m_readyState to 0. The socket handles and the counts m_activeReaders,
 * m_runningThreads and m_reportingLoss are shared under m_connMutex, and m_connChanged wakes
 * ConnectAndLogin, the destructor and the receive threads that wait on them.
 */
#include "IKivQuoteAPIExtend.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "ApiLimits.h"
#include "ApiLogger.h"
#include "ApiSocket.h"

namespace
{

// The object whose receive loop runs on this thread: set for the thread's
// whole life, and while it still holds its connection.
thread_local const IKivQuoteAPIExtend* t_receiveThreadOf = nullptr;
// ConnectAndLogin checks this so that a callback on the receive thread never waits on the
// connection that thread still holds.
thread_local const IKivQuoteAPIExtend* t_connectionHeldBy = nullptr;
// The object whose OnConnectionLost runs on this thread.
thread_local const IKivQuoteAPIExtend* t_reportingLossOf = nullptr;

// A character field as the log shows it: a field that is 0 (not given) or a
// control character would make the file binary or break its lines.
char Printable(char c)
{
    // The cast makes bytes above 0x7F, which are negative as a signed char, pass unchanged. For
    // example 0 and '\n' become '?', while 'F' stays 'F'.
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F ? '?' : c;
}

// The parse is reached only when the key exists, so a missing sessionID and one whose text does
// not parse both give false.
bool ReadSessionId(const ParamMap& params, uint32_t* sessionID)
{
    const auto it = params.find("sessionID");
    return it != params.end() && TextToUInt32(it->second, sessionID);
}

// Gives false on a missing or unparsable errorCode, in the same way as ReadSessionId.
bool ReadErrorCode(const ParamMap& params, int32_t* errorCode)
{
    const auto it = params.find("errorCode");
    return it != params.end() && TextToInt32(it->second, errorCode);
}

// A longer body is accepted and its extra bytes are ignored. Only a shorter one is refused and
// logged with its command number.
template <typename Record> bool BodyHolds(const WireMessage& message, const char* what)
{
    if (message.Body().size() >= sizeof(Record))
        return true;
    KQLOG_ERROR(
        "Dropped %s message (command %d): body of %zu bytes is shorter than the %zu bytes expected.\n", what,
        message.Command(), message.Body().size(), sizeof(Record));
    return false;
}

// Copies with memcpy, so no alignment of the body's bytes is assumed. A caller must first have
// BodyHolds<Record> return true.
template <typename Record> Record BodyRecord(const WireMessage& message)
{
    Record record;
    std::memcpy(&record, message.Body().data(), sizeof(Record));
    return record;
}

} // namespace

// A line telling how the current connection starts or ends: written for the
// connections the log admits, counted as left out for the others, so that a
// reconnection storm leaves a bounded log.
#define KQLOG_CONNECTION(level, ...)                                                                         \
    (m_connectionLogged ? KQLOG(level, __VA_ARGS__) : ApiLogger::GetInstance().LeaveOut(level))

// appInfo must point to a full QuoteAppInfo, because it is copied whole and not checked for null.
IKivQuoteAPIExtend::IKivQuoteAPIExtend(const QuoteAppInfo* appInfo)
{
    std::memcpy(&m_appInfo, appInfo, sizeof(m_appInfo));
    std::memset(&m_loginRecord, 0, sizeof(m_loginRecord));
    std::memset(m_serverIp, 0, sizeof(m_serverIp));
}

IKivQuoteAPIExtend::~IKivQuoteAPIExtend()
{
    // Set first, so that Dispatching turns false at once: receive loops stop delivering and skip
    // OnConnectionLost.
    m_destroying = true;
    std::unique_lock<std::mutex> lock(m_connMutex);
    // The handle is taken out under the lock, so a Disconnect or EndConnection racing with this
    // finds -1. A handle owned by the receive thread is only shut down, so its blocking read
    // returns and EndConnection closes it.
    const int socket = m_socket.exchange(-1);
    if (socket != -1) {
        if (socket == m_readerSocket)
            SocketShutdown(socket);
        else
            CloseUnderSendLock(socket);
    }
    // Receive threads still use the object after their socket is gone; once
    // none runs, none can start another connection either.
    m_connChanged.wait(lock, [this] { return m_runningThreads == 0; });
    // The threads are moved out under the lock and joined after it is released, because each
    // exiting thread takes m_connMutex in ThreadFinished.
    std::vector<std::thread> threads;
    threads.swap(m_threads);
    m_finishedThreads.clear();
    lock.unlock();
    // A thread that has said it is done is still on its way out of the
    // library's code; a caller that unloads the library after the free must
    // not find it there.
    for (std::thread& thread : threads) {
        // The destructor may run from a callback on the receive thread itself, and a thread cannot
        // join itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    // The count of left-out lines is written when due, not at every free:
    // a storm of objects made and freed must not write one count each.
    ApiLogger::GetInstance().FlushLeftOut();
}

// Joins only the threads listed in m_finishedThreads, skipping the current thread. This runs
// before each new connection, so m_threads does not grow over reconnects. The joins happen outside
// the lock, since ThreadFinished has already released it for these threads.
void IKivQuoteAPIExtend::JoinFinishedThreads()
{
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(m_connMutex);
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            const std::thread::id id = it->get_id();
            auto finished = std::find(m_finishedThreads.begin(), m_finishedThreads.end(), id);
            if (finished == m_finishedThreads.end() || id == std::this_thread::get_id()) {
                ++it;
                continue;
            }
            m_finishedThreads.erase(finished);
            ended.push_back(std::move(*it));
            it = m_threads.erase(it);
        }
    }
    for (std::thread& thread : ended)
        thread.join();
}

// With m_dispatchedSocket 7, a Disconnect that sets m_socket to -1 makes this false. Frames still
// in the buffer are then not delivered. While no socket is being dispatched, only m_destroying
// counts.
bool IKivQuoteAPIExtend::Dispatching() const
{
    return !m_destroying && (m_dispatchedSocket == -1 || m_socket == m_dispatchedSocket);
}

// Callers get null once dispatching stops, so each handler skips its callbacks after a Disconnect
// or once destruction has begun.
IKivQuoteEvents* IKivQuoteAPIExtend::Events() const
{
    return Dispatching() ? m_handler.load() : nullptr;
}

// A null api gives false, even on a thread that runs no receive loop.
bool IKivQuoteAPIExtend::OnReceiveThreadOf(const IKivQuoteAPIExtend* api)
{
    return api && t_receiveThreadOf == api;
}

// A null handler is refused. ReceiveLoop reads the handler when it starts and reads nothing from
// the socket if none is set.
int IKivQuoteAPIExtend::SetNotifyHandler(IKivQuoteEvents* handler)
{
    if (!handler)
        return KQ_ERR_BAD_ARGUMENT;
    m_handler = handler;
    return KQ_SUCCESS;
}

// strnlen stops at the buffer's size. An ip that fills the whole buffer returns that size and is
// refused, so at most size-1 characters are kept, followed by the zero that memset leaves.
int IKivQuoteAPIExtend::SetServerAddress(const char* ip, uint16_t port)
{
    // An address that does not fit is refused rather than cut into another one.
    if (!ip || port == 0 || strnlen(ip, sizeof(m_serverIp)) >= sizeof(m_serverIp))
        return KQ_ERR_BAD_ARGUMENT;
    std::memset(m_serverIp, 0, sizeof(m_serverIp));
    std::memcpy(m_serverIp, ip, std::strlen(ip));
    m_serverPort = port;
    return KQ_SUCCESS;
}

int IKivQuoteAPIExtend::ConnectAndLogin(const QuoteLoginRecord* login)
{
    // Lines this call logs bypass the log budget, except the KQLOG_CONNECTION lines, which still
    // follow m_connectionLogged.
    const ApiLogger::CallerLines callerLines;
    if (!login)
        return KQ_ERR_BAD_ARGUMENT;
    if (t_connectionHeldBy == this) {
        // Waiting for this very thread to let go of the old connection would never end.
        KQLOG_ERROR("ConnectAndLogin action cannot be called before the previous connection has ended.\n");
        return KQ_ERR_NETWORK;
    }
    {
        // After a Disconnect, a receive thread that has not yet reset the
        // session state would otherwise reset the new connection's state
        // and buffer, and one still in OnConnectionLost would see the new
        // connection's callbacks run beside it: wait for both, or for a
        // connection made meanwhile from inside that callback. Inside it,
        // only the state reset is waited for (the callback is this very
        // thread); the new receive thread waits for the rest.
        std::unique_lock<std::mutex> lock(m_connMutex);
        const auto open = [this] { return m_socket != -1; };
        // Inside its own OnConnectionLost, this thread's count in m_reportingLoss drops only after
        // the callback returns, in ThreadFinished. One is therefore allowed.
        const int ownLoss = t_reportingLossOf == this ? 1 : 0;
        m_connChanged.wait(
            lock, [&] { return open() || (m_activeReaders == 0 && m_reportingLoss <= ownLoss); });
        if (open()) {
            KQLOG_ERROR(
                "ConnectAndLogin action cannot be called, since connection is already established.\n");
            return KQ_ERR_NETWORK;
        }
    }
    if (m_destroying)
        return KQ_ERR_NETWORK;
    // Reaps the threads of earlier connections before another one is added.
    JoinFinishedThreads();

    // Decided once per connection. Every KQLOG_CONNECTION line of this connection follows it,
    // including the receive thread's and the ones from Disconnect.
    m_connectionLogged = m_connectionLogBudget.Admit();
    KQLOG_CONNECTION(API_LOG_INFO, "Connecting to server...\n");
    std::memcpy(&m_loginRecord, login, sizeof(m_loginRecord));
    if (SocketStartup() != 0)
        return KQ_ERR_NETWORK;
    // The connect timeout is read from the current ApiLimits on each attempt.
    const int socket = SocketConnect(m_serverIp, m_serverPort, ApiLimits::Current().connectTimeout);
    if (socket == -1) {
        KQLOG_CONNECTION(API_LOG_ERROR, "Cannot connect to server ip:%s, port:%d.\n", m_serverIp,
            static_cast<int>(m_serverPort));
        return KQ_ERR_NETWORK;
    }
    {
        // Claimed for the receive thread before anyone can see the handle, so
        // that a Disconnect from now on only shuts it down.
        std::lock_guard<std::mutex> lock(m_connMutex);
        // From here the caller's thread counts as both a reader and a running thread. The receive
        // thread takes these over, and each failure path below gives them back through
        // ReleaseUnreadSocket and ThreadFinished.
        m_socket = socket;
        m_readerSocket = socket;
        ++m_activeReaders;
        ++m_runningThreads;
        m_connChanged.notify_all();
    }
    KQLOG_CONNECTION(API_LOG_INFO, "Connected to server.\n");

    // The login frame always uses id 1 and carries only the account and password fields. Request
    // ids from m_requestCounter are separate.
    WireMessage request(1, CMD_LOGIN);
    request.AddParam("account", FieldText(m_loginRecord.Account));
    request.AddParam("pwd", FieldText(m_loginRecord.Password));
    const std::string frame = request.Serialize();
    int sent = 0;
    {
        std::lock_guard<std::mutex> sending(m_sendMutex);
        // The send takes m_sendMutex, so a close in CloseUnderSendLock cannot come between it and
        // the handle it uses.
        sent = SocketSend(socket, frame.data(), frame.size());
    }
    // Both an error and zero bytes sent count as failure.
    if (sent < 1) {
        KQLOG_CONNECTION(API_LOG_ERROR, "Failed to send login packet to server.\n");
        // Undoes the claim on m_readerSocket and m_activeReaders. Passing false to ThreadFinished
        // gives back m_runningThreads without listing the caller's thread for a join.
        ReleaseUnreadSocket(socket);
        ThreadFinished(false, false);
        return KQ_ERR_NETWORK;
    }
    KQLOG_CONNECTION(API_LOG_INFO, "Sent login information to server.\n");
    KQLOG_CONNECTION(API_LOG_INFO, "Waiting for response...\n");

    // Kept, not detached: the destructor joins it, so that no thread of the
    // library outlives the free of its object.
    bool started = false;
    // Constructing a std::thread can throw std::system_error, and the vector growth can throw
    // std::bad_alloc. Both are caught here as std::exception.
    try {
        std::lock_guard<std::mutex> lock(m_connMutex);
        m_threads.emplace_back(&IKivQuoteAPIExtend::ReceiveLoop, this, socket);
        started = true;
    } catch (const std::exception&) {
    }
    if (!started) {
        KQLOG_CONNECTION(API_LOG_ERROR, "Cannot start the thread for receiving messages.\n");
        ReleaseUnreadSocket(socket);
        ThreadFinished(false, false);
        // m_readerSocket has been released by now, so Disconnect closes the handle instead of only
        // shutting it down.
        Disconnect();
        return KQ_ERR_NETWORK;
    }
    return KQ_SUCCESS;
}

int IKivQuoteAPIExtend::Disconnect()
{
    const ApiLogger::CallerLines callerLines;
    // The handle is taken under m_connMutex, so a second call finds -1 and returns success without
    // logging.
    std::lock_guard<std::mutex> lock(m_connMutex);
    const int socket = m_socket.exchange(-1);
    if (socket == -1)
        return KQ_SUCCESS;
    KQLOG_CONNECTION(API_LOG_INFO, "Disconnect action is called.\n");
    // A handle that a receive thread reads is only shut down: its read returns and EndConnection
    // closes it. Any other handle is closed here.
    if (socket == m_readerSocket)
        SocketShutdown(socket);
    else
        CloseUnderSendLock(socket);
    return KQ_SUCCESS;
}

IKivQuoteAPIExtend::RequestStep IKivQuoteAPIExtend::IssueRequest(
    int command, const void* key, size_t keySize, bool needsKey, uint32_t* sessionID)
{
    // The checks run in a fixed order: not ready, then missing key, then missing sessionID. A call
    // that fails several of them gets the first.
    if (m_readyState != 0)
        return RequestStep::NotReady;
    if (needsKey && !key)
        return RequestStep::NoKey;
    if (!sessionID)
        return RequestStep::NoSessionId;
    // Requests may come from any number of threads: each frame goes out
    // whole, and with the next id, under the lock.
    std::lock_guard<std::mutex> sending(m_sendMutex);
    const int socket = m_socket;
    if (socket == -1)
        return RequestStep::Disconnected;
    // The id is taken under the send lock, so ids go onto the wire in increasing order. The
    // counter restarts at 0 with each connection, in EndConnection. On SendFailed the caller still
    // receives the id.
    const uint32_t id = m_requestCounter.fetch_add(1);
    *sessionID = id;
    WireMessage request(1, command);
    request.AddParam("sessionID", UIntToText(id));
    if (needsKey)
        request.SetBody(static_cast<const char*>(key), keySize);
    const std::string frame = request.Serialize();
    if (SocketSend(socket, frame.data(), frame.size()) <= 0)
        return RequestStep::SendFailed;
    return RequestStep::Sent;
}

// Callers handle Sent and SendFailed themselves. Any other step, Disconnected included, maps to
// KQ_ERR_NETWORK.
int IKivQuoteAPIExtend::Refuse(RequestStep step, const char* operation, const char* keyName)
{
    switch (step) {
    case RequestStep::NotReady:
        KQLOG_ERROR("%s action cannot be called, since API is not ready.\n", operation);
        return KQ_ERR_NOT_READY;
    case RequestStep::NoKey:
        KQLOG_ERROR("%s action cannot be called, since %s param is empty.\n", operation, keyName);
        return KQ_ERR_BAD_ARGUMENT;
    case RequestStep::NoSessionId:
        KQLOG_ERROR("%s action cannot be called, since sessionID param is empty.\n", operation);
        return KQ_ERR_BAD_ARGUMENT;
    case RequestStep::Disconnected:
    default:
        KQLOG_ERROR("%s action cannot be called, since connection is in disconnected.\n", operation);
        return KQ_ERR_NETWORK;
    }
}

int IKivQuoteAPIExtend::QryCommodity(uint32_t* sessionID)
{
    const ApiLogger::CallerLines callerLines;
    // No key is needed, so NoKey never comes back here and the keyName given to Refuse is never
    // printed.
    const RequestStep step = IssueRequest(CMD_QRY_COMMODITY, nullptr, 0, false, sessionID);
    if (step == RequestStep::SendFailed) {
        KQLOG_ERROR("Failed to send qry commodity command to server.\n");
        return KQ_ERR_NETWORK;
    }
    if (step != RequestStep::Sent)
        return Refuse(step, "QryCommodity", "sessionID");
    KQLOG_INFO("QryCommodity action is called sucessfully.\n");
    return KQ_SUCCESS;
}

int IKivQuoteAPIExtend::QryContract(uint32_t* sessionID, const QuoteCommodityKey* qryReq)
{
    const ApiLogger::CallerLines callerLines;
    const RequestStep step
        = IssueRequest(CMD_QRY_CONTRACT, qryReq, sizeof(QuoteCommodityKey), true, sessionID);
    if (step == RequestStep::SendFailed) {
        KQLOG_ERROR("Failed to send qry contract command to server.\n");
        return KQ_ERR_NETWORK;
    }
    if (step != RequestStep::Sent)
        return Refuse(step, "QryContract", "qryReq");
    // qryReq is known to be non-null here, because IssueRequest returned NoKey for null.
    KQLOG_INFO("QryContract action is called sucessfully. Command detail: Ex-%s, Type-%c, No-%s: \n",
        FieldText(qryReq->ExchangeNo).c_str(), Printable(qryReq->CommodityType),
        FieldText(qryReq->CommodityNo).c_str());
    return KQ_SUCCESS;
}

int IKivQuoteAPIExtend::SubscribeQuote(uint32_t* sessionID, const QuoteContractKey* contract)
{
    const ApiLogger::CallerLines callerLines;
    return RequestSubscription(sessionID, contract, true);
}

int IKivQuoteAPIExtend::UnSubscribeQuote(uint32_t* sessionID, const QuoteContractKey* contract)
{
    const ApiLogger::CallerLines callerLines;
    return RequestSubscription(sessionID, contract, false);
}

int IKivQuoteAPIExtend::RequestSubscription(
    uint32_t* sessionID, const QuoteContractKey* contract, bool subscribe)
{
    // Both Sent and SendFailed passed the null check on the key, so contract can be read below.
    const RequestStep step = IssueRequest(
        subscribe ? CMD_SUBSCRIBE : CMD_UNSUBSCRIBE, contract, sizeof(QuoteContractKey), true, sessionID);
    if (step != RequestStep::Sent && step != RequestStep::SendFailed)
        return Refuse(step, subscribe ? "SubscribeQuote" : "UnSubscribeQuote", "contract");
    const char* what = subscribe ? "subscribe" : "unsubscribe";
    const QuoteCommodityKey& key = contract->CommodityKey;
    const std::string exchange = FieldText(key.ExchangeNo);
    const std::string commodity = FieldText(key.CommodityNo);
    const std::string number = FieldText(contract->ContractNo1);
    if (step == RequestStep::SendFailed) {
        KQLOG_ERROR(
            "Failed to send %s command to server. Command detail: Ex-%s, Type-%c, No-%s, ContractNo1-%s.\n",
            what, exchange.c_str(), Printable(key.CommodityType), commodity.c_str(), number.c_str());
        return KQ_ERR_NETWORK;
    }
    KQLOG_INFO(
        "Send %s command to server sucessfully. Command detail: Ex-%s, Type-%c, No-%s, ContractNo1-%s.\n",
        what, exchange.c_str(), Printable(key.CommodityType), commodity.c_str(), number.c_str());
    return KQ_SUCCESS;
}

void IKivQuoteAPIExtend::ReceiveLoop(int socket)
{
    // Both markers are set before anything else, so code running here can tell it is on this
    // object's receive thread.
    t_receiveThreadOf = this;
    t_connectionHeldBy = this;
    KQLOG_CONNECTION(API_LOG_INFO, "Start thread for receiving and processing messages.\n");
    // The thread still ends through ThreadFinished(true, false), so it is joined later and
    // m_runningThreads stays balanced.
    if (socket == -1 || !m_handler.load()) {
        // Nothing is read; the connection stays open until Disconnect or
        // the destructor closes it.
        ReleaseUnreadSocket(socket);
        t_connectionHeldBy = nullptr;
        ThreadFinished(true, false);
        return;
    }
    // A ConnectAndLogin made inside an earlier OnConnectionLost waited only for the state reset.
    // This waits for that callback to return, so the callbacks of two connections never overlap.
    AwaitPreviousLossReported();
    // Reads wake up now and then even on a quiet connection, so that the
    // count of log lines left out during a flood is written soon after it.
    SocketSetReadTimeout(socket, ApiLimits::Current().logSummaryDelay);
    // From now on Dispatching compares m_socket with this handle, so a Disconnect stops delivery
    // even before the read returns.
    m_dispatchedSocket = socket;
    while (Dispatching()) {
        // A positive result means bytes were read. A read timeout flushes the log count and reads
        // again. A zero, any other error or a malformed frame ends the loop.
        const int result = m_recvBuffer.ReadFromSocket(socket);
        if (result > 0) {
            if (!DispatchAll(m_recvBuffer))
                break;
            continue;
        }
        if (result < 0 && SocketReadTimedOut()) {
            ApiLogger::GetInstance().FlushLeftOut();
            continue;
        }
        break;
    }
    // Cleared before EndConnection sets m_socket to -1, so the state of a later connection is not
    // judged against this handle.
    m_dispatchedSocket = -1;
    KQLOG_CONNECTION(API_LOG_ERROR, "Connection is disconnected.\n");
    ReportDroppedRecords();
    ApiLogger::GetInstance().FlushLeftOut();
    // EndConnection resets the session state and releases the handle. Only after that may a
    // ConnectAndLogin on this thread go ahead, which is why t_connectionHeldBy is cleared next.
    EndConnection(socket);
    t_connectionHeldBy = nullptr;
    if (!m_destroying) {
        if (IKivQuoteEvents* events = m_handler.load()) {
            // Lets a ConnectAndLogin from inside this callback accept its own count in
            // m_reportingLoss.
            t_reportingLossOf = this;
            events->OnConnectionLost(KQ_ERR_NETWORK);
            t_reportingLossOf = nullptr;
        }
    }
    // Gives back the m_reportingLoss count that EndConnection added and lists the thread for
    // JoinFinishedThreads.
    ThreadFinished(true, true);
}

void IKivQuoteAPIExtend::AwaitPreviousLossReported()
{
    std::unique_lock<std::mutex> lock(m_connMutex);
    // This thread's own count is added only later, in EndConnection, so the wait never includes
    // itself.
    m_connChanged.wait(lock, [this] { return m_reportingLoss == 0; });
}

void IKivQuoteAPIExtend::CloseUnderSendLock(int socket)
{
    // The shutdown first makes a sender blocked in SocketSend return and release m_sendMutex. The
    // close then waits for any send already holding the handle. Callers hold m_connMutex, so the
    // lock order is m_connMutex, then m_sendMutex.
    SocketShutdown(socket);
    std::lock_guard<std::mutex> sending(m_sendMutex);
    SocketClose(socket);
}

// Used for a handle that was claimed for reading but never read. A handle still in m_socket stays
// open until Disconnect or the destructor closes it.
void IKivQuoteAPIExtend::ReleaseUnreadSocket(int socket)
{
    std::lock_guard<std::mutex> lock(m_connMutex);
    if (m_readerSocket == socket)
        m_readerSocket = -1;
    // Taken out by Disconnect while it was claimed, so only shut down: close it here.
    if (m_socket != socket)
        CloseUnderSendLock(socket);
    --m_activeReaders;
    m_connChanged.notify_all();
}

void IKivQuoteAPIExtend::EndConnection(int socket)
{
    // A request blocked writing to a server that reads nothing fails now,
    // rather than hold the send lock that the close below waits for.
    SocketShutdown(socket);
    std::lock_guard<std::mutex> lock(m_connMutex);
    int expected = socket;
    // Clears m_socket only if it still holds this handle. If Disconnect already took it, m_socket
    // stays -1.
    m_socket.compare_exchange_strong(expected, -1);
    if (m_readerSocket == socket)
        m_readerSocket = -1;
    CloseUnderSendLock(socket);
    m_requestCounter = 0;
    // Requests are refused from here until all three complete messages of a later connection have
    // arrived.
    m_readyState = -1;
    m_loginComplete = false;
    m_commodityComplete = false;
    m_contractComplete = false;
    // A partial frame of this connection must not join the bytes of the next.
    m_recvBuffer.Reset();
    // Both counts change under one lock, so a waiting ConnectAndLogin never sees the readers at 0
    // before the pending loss report is counted.
    --m_activeReaders;
    ++m_reportingLoss;
    m_connChanged.notify_all();
}

// receiveThread is false only on the failed start paths of ConnectAndLogin. endedConnection is
// true only after EndConnection, whose m_reportingLoss count it gives back.
void IKivQuoteAPIExtend::ThreadFinished(bool receiveThread, bool endedConnection)
{
    // Notified under the lock: the destructor may free the object as soon as
    // the lock is released.
    std::lock_guard<std::mutex> lock(m_connMutex);
    --m_runningThreads;
    if (endedConnection)
        --m_reportingLoss;
    // A start that failed ends here on the caller's thread, which nobody joins.
    if (receiveThread)
        m_finishedThreads.push_back(std::this_thread::get_id());
    m_connChanged.notify_all();
}

bool IKivQuoteAPIExtend::DispatchAll(RecvBuffer& buffer)
{
    // Extracts and dispatches frames until a partial one remains in the buffer, a malformed one is
    // found, or dispatching stops. Only the malformed case returns false, which makes ReceiveLoop
    // drop the connection.
    bool readable = true;
    while (Dispatching()) {
        const FrameStatus status = buffer.ExtractMessage(&m_message);
        if (status == FrameStatus::Incomplete)
            break;
        if (status == FrameStatus::Malformed) {
            KQLOG_CONNECTION(API_LOG_ERROR,
                "Received a malformed frame (length or params length out of bounds), dropping the "
                "connection.\n");
            readable = false;
            break;
        }
        Dispatch(m_message);
    }
    // Runs once per batch, after the loop, however the loop ended.
    m_message.Trim(kMessageStorageKept);
    return readable;
}

void IKivQuoteAPIExtend::Dispatch(const WireMessage& message)
{
    // Any command not listed here is ignored without a log line.
    switch (message.Command()) {
    case CMD_LOGIN_REPLY:
        return HandleLoginResponse(message);
    case CMD_SUBSCRIBE_REPLY:
        return HandleSubscribeResponse(message);
    case CMD_UNSUBSCRIBE_REPLY:
        return HandleUnsubscribeResponse(message);
    case CMD_QRY_COMMODITY_REPLY:
        return HandleCommodityResponse(message);
    case CMD_QRY_CONTRACT_REPLY:
        return HandleContractResponse(message);
    case CMD_LOGIN_COMPLETE:
        return HandleLoginComplete(message);
    case CMD_COMMODITY_COMPLETE:
        return HandleCommodityComplete(message);
    case CMD_CONTRACT_COMPLETE:
        return HandleContractComplete(message);
    case CMD_QUOTE_PUSH:
        return HandleQuotePush(message);
    case CMD_KEYED_RECORD_PUSH:
        return HandleKeyedRecordPush(message);
    case CMD_COMMODITY_PUSH:
        return HandleCommodityPush(message);
    case CMD_CONTRACT_PUSH:
        return HandleContractPush(message);
    default:
        return;
    }
}

void IKivQuoteAPIExtend::HandleLoginResponse(const WireMessage& message)
{
    IKivQuoteEvents* events = Events();
    int32_t errorCode = 0;
    const bool known = ReadErrorCode(message.ParseParams(), &errorCode);
    // A missing errorCode or the value 1 counts as a rejection. Every other value counts as
    // success, for example 0 or 5.
    if (!known || errorCode == 1) {
        if (known)
            KQLOG_CONNECTION(API_LOG_ERROR, "Failed to login, invalid user information.\n");
        else
            KQLOG_CONNECTION(
                API_LOG_ERROR, "Failed to login, the login response carries no valid errorCode.\n");
        if (events)
            events->OnLoginReply(KQ_ERR_LOGIN_REJECTED, nullptr);
        // On the receive thread the handle is its own, so Disconnect only shuts it down.
        // Dispatching then turns false and the loop ends.
        Disconnect();
        return;
    }
    KQLOG_CONNECTION(API_LOG_INFO, "Succeed in Logining.\n");
    if (events)
        events->OnLoginReply(KQ_SUCCESS, message.Body().data());
}

void IKivQuoteAPIExtend::HandleSubscribeResponse(const WireMessage& message)
{
    HandleSubscriptionReply(message, true);
}

void IKivQuoteAPIExtend::HandleUnsubscribeResponse(const WireMessage& message)
{
    HandleSubscriptionReply(message, false);
}

void IKivQuoteAPIExtend::HandleSubscriptionReply(const WireMessage& message, bool subscribe)
{
    const char* what = subscribe ? "subscribe" : "unsubscribe";
    const ParamMap params = message.ParseParams();
    uint32_t sessionID = 0;
    // A reply without a usable sessionID cannot be tied to a request, so no callback is made for
    // it.
    if (!ReadSessionId(params, &sessionID)) {
        KQLOG_ERROR("Dropped %s response message without a valid sessionID.\n", what);
        return;
    }
    int32_t errorCode = 0;
    if (!ReadErrorCode(params, &errorCode)) {
        KQLOG_ERROR("The %s response message of session %u carries no valid errorCode, reported as failed.\n",
            what, sessionID);
        // A missing errorCode is reported to the caller as KQ_ERR_NETWORK, so the reply is treated
        // as a failure.
        errorCode = KQ_ERR_NETWORK;
    }
    const QuoteContractKey* info = nullptr;
    // The body is required only when errorCode is 0. A failed reply passes a null info.
    if (errorCode == 0) {
        if (!BodyHolds<QuoteContractKey>(message, what))
            return;
        // The callback receives a pointer into the message's own body bytes, while the aligned
        // copy below is used only for the log line.
        info = reinterpret_cast<const QuoteContractKey*>(message.Body().data());
        const QuoteContractKey key = BodyRecord<QuoteContractKey>(message);
        KQLOG_INFO(
            "Successfully recv %s response message with quote: Ex-%s, Type-%c, No-%s, ContractNo1-%s.\n",
            what, FieldText(key.CommodityKey.ExchangeNo).c_str(), Printable(key.CommodityKey.CommodityType),
            FieldText(key.CommodityKey.CommodityNo).c_str(), FieldText(key.ContractNo1).c_str());
    }
    if (IKivQuoteEvents* events = Events()) {
        if (subscribe)
            events->OnSubscribeReply(sessionID, errorCode, 'Y', info);
        else
            events->OnUnsubscribeReply(sessionID, errorCode, 'Y', info);
    }
}

void IKivQuoteAPIExtend::HandleCommodityResponse(const WireMessage& message)
{
    uint32_t sessionID = 0;
    if (!ReadSessionId(message.ParseParams(), &sessionID)) {
        KQLOG_ERROR("Dropped query commodity response without a valid sessionID.\n");
        return;
    }
    KQLOG_INFO("Recv query commodity response, begin to find all commodities.\n");
    // One record is reused for every callback. The request carries no filter, so the whole cache
    // is walked.
    QuoteCommodityRecord scratch;
    std::memset(&scratch, 0, sizeof(scratch));
    int delivered = 0;
    bool isLast = false;
    // With 3 commodities cached, the callbacks carry 'N', 'N', 'Y' and delivered ends at 3. An
    // empty cache makes no callback, and the count logged is 0.
    for (int n = 0; m_cache.CommodityAt(n, &scratch, &isLast); ++n) {
        // A callback may free the object or disconnect: the rest is not delivered then.
        if (!Dispatching())
            break;
        if (IKivQuoteEvents* events = Events())
            events->OnCommodityItem(sessionID, 0, isLast ? 'Y' : 'N', &scratch);
        ++delivered;
        if (isLast)
            break;
    }
    KQLOG_INFO("Find all commodities with count %d.\n", delivered);
}

void IKivQuoteAPIExtend::HandleContractResponse(const WireMessage& message)
{
    uint32_t sessionID = 0;
    if (!ReadSessionId(message.ParseParams(), &sessionID)) {
        KQLOG_ERROR("Dropped query contract response without a valid sessionID.\n");
        return;
    }
    KQLOG_INFO("Recv query contract response, begin to find all matched contracts.\n");
    if (!BodyHolds<QuoteCommodityKey>(message, "query contract response"))
        return;
    const QuoteCommodityKey filter = BodyRecord<QuoteCommodityKey>(message);
    // Events() is read on each call, so held matches are not delivered once dispatching has
    // stopped.
    const auto deliver = [this, sessionID](char isLast, const QuoteContractRecord* contract) {
        if (IKivQuoteEvents* events = Events())
            events->OnContractItem(sessionID, 0, isLast, contract);
    };

    // The last match can only be told once the walk is over, so matches are
    // held back: two at most, the older one delivered when a third arrives.
    QuoteContractRecord held[2];
    int heldCount = 0;
    QuoteContractRecord current;
    bool isLast = false;
    // With matches A, B and C, A and B are held. When C arrives, A goes out with 'N' and B and C
    // are held. After the walk B goes out with 'N' and C with 'Y'. With no match there is no
    // callback at all.
    for (int n = 0; m_cache.ContractAt(n, &current, &isLast); ++n) {
        if (ContractMatches(&filter, &current)) {
            if (heldCount == 2) {
                deliver('N', &held[0]);
                held[0] = held[1];
                held[1] = current;
            } else {
                held[heldCount++] = current;
            }
        }
        if (isLast || !Dispatching())
            break;
    }
    if (heldCount == 2) {
        deliver('N', &held[0]);
        deliver('Y', &held[1]);
    } else if (heldCount == 1) {
        deliver('Y', &held[0]);
    }
}

// The filter narrows in a fixed order: exchange, then type, then commodity. An empty filter
// matches every contract, and exchange X alone matches every contract of X. A later field set
// without an earlier one matches nothing, for example a type given with an empty exchange.
bool IKivQuoteAPIExtend::ContractMatches(const QuoteCommodityKey* filter, const QuoteContractRecord* contract)
{
    if (!filter || !contract)
        return false;
    const QuoteCommodityKey& key = contract->ContractKey.CommodityKey;
    const bool exchangeSet = filter->ExchangeNo[0] != '\0';
    const bool typeGiven = filter->CommodityType != '\0';
    const bool commoditySet = filter->CommodityNo[0] != '\0';
    const bool sameExchange = FieldCompare(filter->ExchangeNo, key.ExchangeNo) == 0;
    const bool sameType = filter->CommodityType == key.CommodityType;
    const bool sameCommodity = FieldCompare(filter->CommodityNo, key.CommodityNo) == 0;
    if (!exchangeSet)
        return !typeGiven && !commoditySet;
    if (!typeGiven)
        return !commoditySet && sameExchange;
    if (!commoditySet)
        return sameExchange && sameType;
    return sameExchange && sameType && sameCommodity;
}

bool IKivQuoteAPIExtend::AllCompleteFlagsSet() const
{
    // All three flags are cleared together in EndConnection, so each connection needs its own set
    // of three complete messages.
    return m_loginComplete && m_commodityComplete && m_contractComplete;
}

void IKivQuoteAPIExtend::HandleLoginComplete(const WireMessage&)
{
    m_loginComplete = true;
    KQLOG_CONNECTION(API_LOG_INFO, "Received fwd login complete message.\n");
    AnnounceIfReady();
}

void IKivQuoteAPIExtend::HandleCommodityComplete(const WireMessage&)
{
    m_commodityComplete = true;
    KQLOG_CONNECTION(API_LOG_INFO, "Received fwd commodity complete message.\n");
    AnnounceIfReady();
}

void IKivQuoteAPIExtend::HandleContractComplete(const WireMessage&)
{
    m_contractComplete = true;
    KQLOG_CONNECTION(API_LOG_INFO, "Received fwd contract complete message.\n");
    AnnounceIfReady();
}

void IKivQuoteAPIExtend::AnnounceIfReady()
{
    // Runs after each complete message. Once all three flags are set, a repeated complete message
    // sets m_readyState to 0 again and calls OnReadyForRequests again.
    if (!AllCompleteFlagsSet())
        return;
    m_readyState = 0;
    if (IKivQuoteEvents* events = Events())
        events->OnReadyForRequests();
}

void IKivQuoteAPIExtend::HandleQuotePush(const WireMessage& message)
{
    // The body goes to the callback as raw bytes and nothing is stored in m_cache.
    if (IKivQuoteEvents* events = Events())
        events->OnQuoteData(message.Body().data());
}

void IKivQuoteAPIExtend::HandleKeyedRecordPush(const WireMessage& message)
{
    if (!BodyHolds<QuoteKeyedRecord>(message, "keyed record push"))
        return;
    const QuoteKeyedRecord record = BodyRecord<QuoteKeyedRecord>(message);
    // A record the cache does not take is counted rather than logged each time.
    if (!m_cache.PutKeyedRecord(&record))
        NoteDroppedRecord(KeyedKind);
}

void IKivQuoteAPIExtend::HandleCommodityPush(const WireMessage& message)
{
    if (!BodyHolds<QuoteCommodityRecord>(message, "commodity push"))
        return;
    const QuoteCommodityRecord record = BodyRecord<QuoteCommodityRecord>(message);
    // Counted in the same way as keyed records, under CommodityKind.
    if (!m_cache.PutCommodity(&record))
        NoteDroppedRecord(CommodityKind);
}

void IKivQuoteAPIExtend::HandleContractPush(const WireMessage& message)
{
    if (!BodyHolds<QuoteContractRecord>(message, "contract push"))
        return;
    const QuoteContractRecord record = BodyRecord<QuoteContractRecord>(message);
    // Counted in the same way as keyed records, under ContractKind.
    if (!m_cache.PutContract(&record))
        NoteDroppedRecord(ContractKind);
}

namespace
{

// Indexed by RecordKind, so its entries pair with KeyedKind, CommodityKind and ContractKind in
// that order.
const char* const kRecordKindNames[] = { "keyed", "commodity", "contract" };

} // namespace

void IKivQuoteAPIExtend::NoteDroppedRecord(RecordKind kind)
{
    // Only the first drop of each kind on a connection writes a warning. With 500 drops there is
    // one warning, and ReportDroppedRecords later shows the count 500.
    if (m_droppedRecords[kind]++ != 0)
        return;
    const size_t cap = kind == KeyedKind ? m_cache.KeyedRecordCap()
        : kind == CommodityKind          ? m_cache.CommodityCap()
                                         : m_cache.ContractCap();
    KQLOG_WARN("The record cache holds its cap of %zu %s records: new %s records pushed by the server are "
               "dropped.\n",
        cap, kRecordKindNames[kind], kRecordKindNames[kind]);
}

// Called when a connection ends. Resetting each count lets the next connection warn again at its
// own first drop.
void IKivQuoteAPIExtend::ReportDroppedRecords()
{
    for (int kind = 0; kind < RecordKinds; ++kind) {
        if (m_droppedRecords[kind] == 0)
            continue;
        KQLOG_WARN("Dropped %llu new %s records over the record cache's cap during this connection.\n",
            static_cast<unsigned long long>(m_droppedRecords[kind]), kRecordKindNames[kind]);
        m_droppedRecords[kind] = 0;
    }
}
