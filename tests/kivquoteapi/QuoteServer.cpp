/*
 * Runs a loopback TCP server on a port the kernel picks, with its own encoder and decoder for the
 * framed quote protocol. The constructor starts an accept thread, and each accepted connection
 * gets a reader thread. That thread cuts frames out of the byte stream, records them in m_frames
 * and answers them through Answer, using the scripted users, records and settings. m_mutex guards
 * the shared lists, counters and settings, and m_changed wakes the Wait methods. Each connection's
 * writeMutex orders writes, Cut and the reader's close of its descriptor.
 */
#include "QuoteServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kqtest
{

namespace
{

    // Every frame starts with this word, written little-endian; the reader drops bytes until the
    // buffer starts with it.
    constexpr uint32_t kMagic = 0x7B56FC91u;

    // Appends v least significant byte first: 0x04030201 becomes the bytes 01 02 03 04.
    void PutLE32(std::string& out, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }

    // Inverse of PutLE32: it walks from the highest byte down, so each shift moves the earlier
    // bytes up. The caller must make sure four bytes exist at `at`.
    uint32_t GetLE32(const std::string& s, size_t at)
    {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
        return v;
    }

    // Converts a possibly fractional span in seconds to an absolute steady-clock time, so
    // wall-clock changes do not affect the waits.
    std::chrono::steady_clock::time_point Deadline(double seconds)
    {
        return std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds));
    }

} // namespace

// With params, the command word gets its top bit set, and the length counts the four-byte
// params-length field plus the params plus the body. Example: command 10008 with params
// "sessionID=0;" (12 bytes) and no body gives length 4 + 12 = 16, and a frame of 16 + 12 = 28
// bytes. Without params, the length is the body size alone and the frame is 12 bytes longer than
// the body.
std::string EncodeFrame(uint32_t command, const std::string& params, const std::string& body, bool withParams)
{
    std::string out;
    PutLE32(out, kMagic);
    if (withParams) {
        PutLE32(out, command | 0x80000000u);
        PutLE32(out, static_cast<uint32_t>(4 + params.size() + body.size()));
        PutLE32(out, static_cast<uint32_t>(params.size()));
        out += params;
    } else {
        PutLE32(out, command);
        PutLE32(out, static_cast<uint32_t>(body.size()));
    }
    out += body;
    return out;
}

// Example: "account=u1;pwd=p1;" gives account→u1 and pwd→p1. A trailing ';' ends the loop because
// start then equals the size. A piece with no '=' is skipped, a repeated name keeps its last
// value, and an empty string gives an empty map.
std::map<std::string, std::string> SplitParams(const std::string& params)
{
    std::map<std::string, std::string> result;
    size_t start = 0;
    while (start < params.size()) {
        const size_t end = params.find(';', start);
        const std::string pair
            = params.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos)
            result[pair.substr(0, equals)] = pair.substr(equals + 1);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

// Port 0 lets the kernel choose a free port, which getsockname reads back for Port(). A failure to
// bind, listen or create the wake pipe aborts the process. The accept thread starts last, once
// every descriptor it polls exists.
QuoteServer::QuoteServer()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(m_listenFd, 16) != 0)
        std::abort();
    socklen_t length = sizeof(address);
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0)
        std::abort();
    m_acceptThread = std::thread(&QuoteServer::AcceptLoop, this);
}

// The wake byte ends AcceptLoop, and joining it first means no connection can be added after the
// snapshot. The list is copied and m_mutex released before joining, because each reader takes
// m_mutex as it finishes. shutdown makes every blocked recv return, so the readers close their own
// descriptors and can be joined. Readers that already closed have fd -1 and are skipped.
QuoteServer::~QuoteServer()
{
    const char wake = 'x';
    (void)!::write(m_wakePipe[1], &wake, 1);
    m_acceptThread.join();
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections = m_connections;
    }
    for (const auto& connection : connections) {
        std::lock_guard<std::mutex> lock(connection->writeMutex);
        if (connection->fd != -1)
            ::shutdown(connection->fd, SHUT_RDWR);
    }
    for (const auto& connection : connections)
        connection->reader.join();
    ::close(m_listenFd);
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
}

// A failed poll is retried. The wake pipe is checked before accept, so a pending connection cannot
// delay shutdown. Ids count from 1 in accept order and are never reused, because m_connections
// only grows. The reader starts while m_mutex is held, and its first step locks m_mutex, so it
// runs only once the connection is in the list.
void QuoteServer::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = { { m_listenFd, POLLIN, 0 }, { m_wakePipe[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard<std::mutex> lock(m_mutex);
        connection->id = static_cast<int>(m_connections.size()) + 1;
        connection->reader = std::thread(&QuoteServer::ReadLoop, this, connection);
        m_connections.push_back(connection);
        m_changed.notify_all();
    }
}

// A buffer that does not start with the magic loses one byte at a time, so garbage between frames
// is skipped. A frame is taken only when its 12-byte header and all `length` payload bytes are
// present; otherwise it waits for more. Each frame is recorded and notified before Answer runs, so
// a test waiting for a frame sees it no later than the reply goes out. recv returning 0 or an
// error ends the loop, which happens after a client close, Cut or the destructor's shutdown.
void QuoteServer::ReadLoop(std::shared_ptr<Connection> connection)
{
    std::string pending;
    char chunk[4096];
    std::unique_lock<std::mutex> settings(m_mutex);
    // The chunk size is read once per connection, so SetSlowReader reaches only connections
    // accepted after it. std::min keeps the size within the 4096-byte buffer.
    const size_t readChunk = std::min(sizeof(chunk), m_readChunk);
    settings.unlock();
    for (;;) {
        const ssize_t n = ::recv(connection->fd, chunk, readChunk, 0);
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(n));
        while (pending.size() >= 12) {
            if (GetLE32(pending, 0) != kMagic) {
                pending.erase(0, 1);
                continue;
            }
            const uint32_t length = GetLE32(pending, 8);
            // Example: a frame with no params and an 8-byte body needs 12 + 8 = 20 bytes; with 15
            // present, the loop waits.
            if (pending.size() < 12 + static_cast<size_t>(length))
                break;
            Frame frame;
            frame.connection = connection->id;
            const uint32_t word = GetLE32(pending, 4);
            frame.command = word & 0x7FFFFFFFu;
            frame.hasParams = (word & 0x80000000u) != 0;
            // The first four payload bytes give the params length. The body is what remains of
            // `length` after those four bytes and the params.
            if (frame.hasParams) {
                const uint32_t paramsLength = GetLE32(pending, 12);
                frame.params = pending.substr(16, paramsLength);
                frame.body = pending.substr(16 + paramsLength, length - 4 - paramsLength);
            } else {
                frame.body = pending.substr(12, length);
            }
            frame.raw = pending.substr(0, 12 + length);
            pending.erase(0, 12 + length);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames.push_back(frame);
                m_changed.notify_all();
            }
            Answer(*connection, frame);
        }
    }
    {
        // Closed here so that a test can count the library's descriptors;
        // writers check the handle under the same lock.
        std::lock_guard<std::mutex> lock(connection->writeMutex);
        ::close(connection->fd);
        connection->fd = -1;
    }
    // The count rises only after the descriptor is closed, so a test that sees it can rely on the
    // socket being gone.
    std::lock_guard<std::mutex> lock(m_mutex);
    connection->closed = true;
    ++m_closed;
    m_changed.notify_all();
}

// Runs on the reader thread of the connection the frame came from. m_mutex is held while settings
// and records are read, so they form one snapshot, and it is released before each Write, so a send
// blocked by a slow client does not stall the waiters. Commands not listed below are recorded but
// never answered.
void QuoteServer::Answer(Connection& connection, const Frame& frame)
{
    const auto params = SplitParams(frame.params);
    const auto param = [&params](const char* name) {
        const auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    };
    std::unique_lock<std::mutex> lock(m_mutex);
    // The request's sessionID is echoed back; a request without one gets "sessionID=;".
    const std::string session = "sessionID=" + param("sessionID") + ";";
    switch (frame.command) {
    // An unknown account or a wrong password gets errorCode 1 and no body. A known user gets one
    // write holding several frames in order: the accept reply with m_acceptCode and the login
    // body, the keyed and commodity pushes with an empty params section, the contracts without
    // one, and an empty frame for each completion command.
    case 10002: {
        const auto user = m_users.find(param("account"));
        if (user == m_users.end() || user->second != param("pwd")) {
            lock.unlock();
            Write(connection, EncodeFrame(10003, "errorCode=1;", ""));
            return;
        }
        std::string out = EncodeFrame(10003, "errorCode=" + std::to_string(m_acceptCode) + ";", m_loginBody);
        for (const auto& record : m_keyed)
            out += EncodeFrame(20001, "", record);
        for (const auto& record : m_commodities)
            out += EncodeFrame(20002, "", record);
        for (const auto& record : m_contracts)
            out += EncodeFrame(20003, "", record, false);
        for (const uint32_t command : m_completionOrder)
            out += EncodeFrame(command, "", "");
        lock.unlock();
        Write(connection, out);
        return;
    }
    // Replies to these commands are sent only while m_answerRequests is set; otherwise the frame
    // stays recorded and unanswered.
    case 10008:
        if (m_answerRequests) {
            lock.unlock();
            Write(connection, EncodeFrame(10009, session, ""));
        }
        return;
    case 10010:
        if (m_answerRequests) {
            lock.unlock();
            Write(connection, EncodeFrame(10011, session, frame.body));
        }
        return;
    // Answered with the next command number, carrying m_subscribeError. An error of zero echoes
    // the request body; any other error sends none.
    case 10004:
    case 10006:
        if (m_answerRequests) {
            const int error = m_subscribeError;
            lock.unlock();
            Write(connection,
                EncodeFrame(frame.command + 1, session + "errorCode=" + std::to_string(error) + ";",
                    error == 0 ? frame.body : std::string()));
        }
        return;
    default:
        return;
    }
}

// Runs under writeMutex, so frames written from different threads never interleave. send may take
// only part of the buffer, hence the loop. MSG_NOSIGNAL turns a send to a closed peer into a
// failure instead of SIGPIPE, and on failure the rest is dropped. fd -1 means the reader has
// already closed the socket.
void QuoteServer::Write(Connection& connection, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(connection.writeMutex);
    if (connection.fd == -1)
        return;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(connection.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// This is the last accepted connection, even if it has already closed, and null before the first
// accept.
std::shared_ptr<QuoteServer::Connection> QuoteServer::Newest() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.empty() ? nullptr : m_connections.back();
}

void QuoteServer::AddUser(const std::string& account, const std::string& password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users[account] = password;
}

void QuoteServer::SetAcceptCode(int code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acceptCode = code;
}

void QuoteServer::SetLoginBody(const std::string& body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loginBody = body;
}

// Records are kept as raw bytes and sent in insertion order on every later login.
void QuoteServer::AddKeyedRecord(const QuoteKeyedRecord& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keyed.push_back(Bytes(record));
}

void QuoteServer::AddCommodity(const QuoteCommodityRecord& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commodities.push_back(Bytes(record));
}

void QuoteServer::AddContract(const QuoteContractRecord& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_contracts.push_back(Bytes(record));
}

// Affects later logins only; users, the completion order and the other settings stay.
void QuoteServer::ClearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keyed.clear();
    m_commodities.clear();
    m_contracts.clear();
}

void QuoteServer::SetCompletionOrder(const std::vector<uint32_t>& order)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_completionOrder = order;
}

void QuoteServer::SetSubscribeError(int code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscribeError = code;
}

void QuoteServer::SetAnswerRequests(bool answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerRequests = answer;
}

// Connections that already exist keep their buffer and chunk size. Only m_readChunk needs m_mutex,
// because ReadLoop reads it under that lock.
void QuoteServer::SetSlowReader(size_t chunk)
{
    const int buffer = 2048; // accepted connections take the listening socket's size
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readChunk = chunk;
}

// Does nothing before the first client connects.
void QuoteServer::SendRaw(const std::string& bytes)
{
    if (const auto connection = Newest())
        Write(*connection, bytes);
}

void QuoteServer::SendFrame(
    uint32_t command, const std::string& params, const std::string& body, bool withParams)
{
    SendRaw(EncodeFrame(command, params, body, withParams));
}

void QuoteServer::PushQuote(const std::string& body)
{
    SendFrame(20000, "", body, false);
}

// shutdown rather than close, so the reader ends its loop and closes the descriptor itself. Taking
// writeMutex keeps this from racing a Write or that close.
void QuoteServer::Cut()
{
    if (const auto connection = Newest()) {
        std::lock_guard<std::mutex> lock(connection->writeMutex);
        if (connection->fd != -1)
            ::shutdown(connection->fd, SHUT_RDWR);
    }
}

int QuoteServer::Connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_connections.size());
}

int QuoteServer::ClosedConnections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

// wait_until with a predicate tests it before waiting and after each wake, and returns its last
// value, which is false on time-out.
bool QuoteServer::WaitForConnections(int count, double seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_until(
        lock, Deadline(seconds), [&] { return static_cast<int>(m_connections.size()) >= count; });
}

bool QuoteServer::WaitForClosedConnections(int count, double seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_until(lock, Deadline(seconds), [&] { return m_closed >= count; });
}

// Counts matching frames over every connection since the server started, so the count is
// cumulative across logins.
bool QuoteServer::WaitForFrames(uint32_t command, size_t count, double seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_until(lock, Deadline(seconds), [&] {
        size_t seen = 0;
        for (const auto& frame : m_frames)
            seen += frame.command == command ? 1 : 0;
        return seen >= count;
    });
}

// Returns copies, so the caller can read them while readers keep appending.
std::vector<Frame> QuoteServer::Frames(uint32_t command) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Frame> result;
    for (const auto& frame : m_frames) {
        if (frame.command == command)
            result.push_back(frame);
    }
    return result;
}

std::vector<Frame> QuoteServer::AllFrames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

} // namespace kqtest
