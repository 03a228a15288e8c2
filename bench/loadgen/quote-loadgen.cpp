// quote-loadgen: a quote server that does nothing but feed one terminal, so
// that a load test measures the terminal rather than the server. It answers
// the connect sequence as quote-server does (login, commodity list,
// subscription, heartbeats) for a market of N futures contracts, and once the
// snapshot subscription has come it writes quote frames, encoded once at
// start, round the contracts in turn: as fast as the socket takes them, or at
// a set number a second. Each quote carries in gw_send_time the wall-clock
// milliseconds at which it was handed to the socket, so that the receiver can
// tell how old a quote is when it is shown.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kw.pb.ostrel2.pb.h"
#include "ostrelwire.h"

namespace pb = kw::pb::ostrel2;

namespace
{

using Clock = std::chrono::steady_clock;

// Printed to standard error when ParseArgs rejects the command line, after which main returns 2;
// "max" for --rate is stored as -1 in Options.
const char kUsage[]
    = "usage: quote-loadgen [options]\n"
      "  --port N        port on 127.0.0.1 (0, the default: any free port); the port is printed\n"
      "                  alone on the first line of standard output\n"
      "  --contracts N   futures contracts of the market (default 5000): commodity B<i> of\n"
      "                  exchange EX<i mod 7> with contract 2701, key FO_B<i>_2701\n"
      "  --rate R        quotes a second once subscribed (default max: as fast as the socket\n"
      "                  takes them; 0: none, a still market)\n"
      "  --stats         print \"stats: quotes written N\" four times a second\n";

// Bytes handed to the socket at once: what loopback TCP carries best.
constexpr std::size_t kWriteBytes = 64 * 1024;
// Price steps per contract: the frames cycle through them, so the board moves.
constexpr int kVariants = 4;
// gw_send_time as a varint padded to this many bytes, patched in place; any
// value below 2^42 (wall-clock milliseconds until the year 2109) fits.
constexpr std::size_t kStampBytes = 6;

// Set only by OnSignal; Serve and the accept loop in main test it each time poll returns, and
// neither poll waits longer than 250 ms, so a stop takes effect within about that time.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

// Wall clock rather than the steady Clock, because the receiver compares gw_send_time with its own
// wall clock.
std::uint64_t WallMs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Always writes exactly kStampBytes bytes: 7-bit groups, lowest first, with the continuation bit
// on all but the last. A small value is padded with empty groups, so the frame keeps its length.
// For example, 300 becomes AC 82 80 80 80 00. Bits at 2^42 and above are dropped.
void PutStamp(char* at, std::uint64_t value)
{
    for (std::size_t i = 0; i < kStampBytes; ++i) {
        const auto bits = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        at[i] = static_cast<char>(i + 1 < kStampBytes ? (bits | 0x80) : bits);
    }
}

// The same key serves as contract_code in every quote, so quotes name contracts that the commodity
// list announced.
std::string Key(int i)
{
    return "FO_B" + std::to_string(i) + "_2701";
}

// One commodity per contract, each with the single contract 2701, spread over seven exchanges. It
// is built once in main and sent whole in reply to every REQ_COMMODITY_DETAIL.
pb::RspQryCommodityDetailField Commodities(int contracts)
{
    pb::RspQryCommodityDetailField list;
    for (int i = 0; i < contracts; ++i) {
        pb::CommodityField* c = list.add_commodity_list();
        c->set_index(static_cast<std::uint32_t>(i));
        c->set_security_type(pb::FO);
        c->set_exchange_no("EX" + std::to_string(i % 7));
        c->set_exchange_name("EX" + std::to_string(i % 7));
        c->set_commodity_no("B" + std::to_string(i));
        c->set_commodity_name("B" + std::to_string(i));
        c->set_currency_no("USD");
        c->set_dot_size(2);
        c->set_mini_ticker_size(0.01);
        c->set_contract_size(1000);
        pb::CommodityField::ContractNoList* contract = c->add_contract_no_list();
        contract->set_contract_no("2701");
        contract->set_flags(1);
    }
    return list;
}

// The payload travels packed into the response's Any field, and a null payload leaves data unset.
// ts is the wall time of encoding, so for quotes it is fixed when the cycle is built.
std::string Frame(pb::EnumMethods method, const std::string& reqId, const google::protobuf::Message* payload)
{
    pb::KwBaseMessage_Rsp rsp;
    rsp.set_method(method);
    rsp.set_req_id(reqId);
    rsp.set_ts(static_cast<std::int64_t>(WallMs()));
    if (payload)
        rsp.mutable_data()->PackFrom(*payload);
    std::string frame;
    ostrelwire::AppendMessage(frame, rsp);
    return frame;
}

// Every contract's quote at each price step, contract after contract, and
// where each frame's stamp sits.
struct QuoteCycle {
    // All frames of the cycle back to back.
    std::string bytes;
    // End offset of each frame in bytes; frame k starts at frameEnds[k-1], or at 0 for the first.
    std::vector<std::size_t> frameEnds;
    // Offset in bytes of each frame's kStampBytes stamp, just after the field tag.
    std::vector<std::size_t> stamps;
};

// Frames are ordered price step first: all contracts at step 0, then all at step 1, and so on.
// With 5000 contracts that makes 20000 frames, and a given contract's quote comes round every 5000
// frames at the next step.
QuoteCycle EncodeQuotes(int contracts)
{
    QuoteCycle cycle;
    // A stamp that no other field of the frame can hold: 42 bits set.
    constexpr std::uint64_t kMarker = (std::uint64_t(1) << 42) - 1;
    char marker[kStampBytes];
    PutStamp(marker, kMarker);
    const std::uint64_t now = WallMs();
    for (int v = 0; v < kVariants; ++v) {
        for (int i = 0; i < contracts; ++i) {
            // base runs from 50 to 146. last stays within base ±0.06, rounded to cents; for
            // example i=0, v=1 gives (7%13)*0.01-0.06 = +0.01, so last is 50.01, inside low and
            // high.
            const double base = 50 + i % 97;
            const double last = std::round((base + 0.01 * ((v * 7 + i) % 13) - 0.06) * 100) / 100;
            pb::QuoteDetailField q;
            q.set_contract_code(Key(i));
            // Time fields other than gw_send_time are fixed at start; only the stamp is rewritten
            // on each write.
            q.set_time_flag(now);
            q.set_pre_settle(base);
            q.set_pre_closing(base + 0.02);
            q.set_last(last);
            q.set_open(base - 0.03);
            q.set_low(base - 0.08);
            q.set_high(base + 0.09);
            q.set_last_vol(1 + v);
            q.set_volume(10000 + 10 * v + i % 10);
            q.set_position(4000 + i % 500);
            q.set_ask_price(last + 0.01);
            q.set_ask_vol(5 + v);
            q.set_bid_price(last - 0.01);
            q.set_bid_vol(7 + v);
            q.set_src_type("EX" + std::to_string(i % 7));
            q.set_gw_recv_time(now);
            // 2^42-1 needs exactly six varint groups, so the serializer writes the same six bytes
            // that PutStamp writes, and any later stamp fits in their place.
            q.set_gw_send_time(kMarker);
            q.set_front_recv_time(now);
            q.set_turnover(1234567.89 + v);
            q.set_turnover_rate(0.0123);
            const std::string frame = Frame(pb::ON_RTN_QUOTE, std::string(), &q);
            // The marker behind the field's tag (field 18, varint): a price can
            // hold the same bytes.
            const std::string stamped = std::string("\x90\x01", 2) + std::string(marker, kStampBytes);
            // The pattern must occur exactly once; otherwise patching could corrupt another field,
            // so the program exits with status 1.
            const std::size_t at = frame.find(stamped);
            if (at == std::string::npos || frame.rfind(stamped) != at) {
                std::fprintf(stderr, "quote-loadgen: no single stamp in an encoded quote\n");
                std::exit(1);
            }
            // The +2 skips the two tag bytes, and the offset is made absolute within cycle.bytes.
            cycle.stamps.push_back(cycle.bytes.size() + at + 2);
            cycle.bytes += frame;
            cycle.frameEnds.push_back(cycle.bytes.size());
        }
    }
    return cycle;
}

struct Options {
    int port = 0;
    int contracts = 5000;
    // 0 means no quotes at all, and a value above 0 is quotes per second.
    double rate = -1; // below 0: as fast as the socket takes them
    bool stats = false;
};

// Serves one connection at a time. It keeps references to the options, cycle and list that main
// owns and that outlive it.
class Feeder
{
public:
    Feeder(const Options& options, const QuoteCycle& cycle, const pb::RspQryCommodityDetailField& list)
        : m_options(options)
        , m_cycle(cycle)
        , m_list(list)
    {
    }

    std::uint64_t Written() const { return m_written; }

    // Serves one connection until it ends or the program is stopped.
    void Serve(int fd)
    {
        // State is reset per connection. m_next and m_written are not reset, so the cycle resumes
        // where the last connection stopped and the stats count every connection.
        m_streaming = false;
        m_out.clear();
        m_outOffset = 0;
        m_outQuotes = 0;
        m_replies.clear();
        ostrelwire::FrameReader reader;
        std::vector<char> buffer(kWriteBytes);
        while (!g_stop) {
            Refill();
            const bool wantWrite = m_outOffset < m_out.size();
            // Paced: wake for the next quotes due, at most a millisecond on.
            const int waitMs = wantWrite ? 250 : (m_streaming && m_options.rate > 0 ? 1 : 250);
            pollfd p { fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0 };
            if (::poll(&p, 1, waitMs) < 0 && errno != EINTR)
                return;
            MaybeStats();
            // Hang-up or error also leads into recv, whose 0 or error result then ends the
            // connection.
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                    return;
                if (got > 0) {
                    reader.Feed(buffer.data(), static_cast<std::size_t>(got));
                    std::string body;
                    // Handles every complete frame received. Replies collect in m_replies and
                    // leave with the next write; a frame too large ends the connection.
                    for (;;) {
                        const auto result = reader.Next(&body);
                        if (result == ostrelwire::FrameReader::Result::TooLarge)
                            return;
                        if (result == ostrelwire::FrameReader::Result::NeedMore)
                            break;
                        Handle(body);
                    }
                }
            }
            if (p.revents & POLLOUT) {
                // Sends until the socket would block. Each finished write counts its quotes as
                // written and is refilled at once, so one wake-up can push many writes; an empty
                // refill ends the loop.
                while (m_outOffset < m_out.size()) {
                    const ssize_t sent = ::send(
                        fd, m_out.data() + m_outOffset, m_out.size() - m_outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent < 0) {
                        if (errno == EINTR)
                            continue;
                        if (errno == EAGAIN)
                            break;
                        return;
                    }
                    m_outOffset += static_cast<std::size_t>(sent);
                    if (m_outOffset == m_out.size()) {
                        m_written += m_outQuotes;
                        m_outQuotes = 0;
                        Refill();
                    }
                }
            }
        }
    }

    // Called after each wake in Serve and on each idle poll in main, it prints at most once per
    // 250 ms.
    void MaybeStats()
    {
        if (!m_options.stats)
            return;
        const auto now = Clock::now();
        if (now < m_nextStats)
            return;
        m_nextStats = now + std::chrono::milliseconds(250);
        std::printf("stats: quotes written %llu\n", static_cast<unsigned long long>(m_written));
        std::fflush(stdout);
    }

private:
    // A request that does not parse is ignored. Each reply echoes req_id and is queued in
    // m_replies.
    void Handle(const std::string& body)
    {
        pb::KwBaseMessage req;
        if (!req.ParseFromString(body))
            return;
        switch (req.method()) {
        case pb::REQ_LOGIN: {
            pb::ReqLoginField login;
            req.data().UnpackTo(&login);
            pb::RspLoginField rsp;
            rsp.set_user_name(login.user_name());
            rsp.set_limit_sub_num(m_options.contracts);
            m_replies += Frame(pb::ON_RSP_LOGIN, req.req_id(), &rsp);
            break;
        }
        case pb::REQ_COMMODITY_DETAIL:
            m_replies += Frame(pb::ON_RSP_COMMODITY_DETAIL, req.req_id(), &m_list);
            break;
        case pb::REQ_SUBSCRIBE: {
            pb::ReqSubscribedField sub;
            req.data().UnpackTo(&sub);
            pb::RspSubscribedField rsp;
            for (const auto& key : sub.contract_list())
                rsp.add_succ_list(key);
            m_replies += Frame(pb::ON_RSP_SUBSCRIBE, req.req_id(), &rsp);
            // Only a snapshot subscription starts the stream, and only the first one on a
            // connection; pacing counts from that moment.
            if (sub.mode() == pb::MODE_SNAP && !m_streaming) {
                m_streaming = true;
                m_streamStart = Clock::now();
                m_queued = 0;
            }
            break;
        }
        case pb::REQ_UNSUBSCRIBE:
            m_replies += Frame(pb::ON_RSP_UNSUBSCRIBE, req.req_id(), nullptr);
            break;
        case pb::REQ_HEARTBEAT: {
            pb::HeartBeatField hb;
            req.data().UnpackTo(&hb);
            m_replies += Frame(pb::ON_RSP_HEARTBEAT, req.req_id(), &hb);
            break;
        }
        case pb::REQ_HISTORY_DATA: {
            pb::ReqQryHistoryField qry;
            req.data().UnpackTo(&qry);
            pb::RspReqQryHistoryField rsp;
            rsp.set_contract_code(qry.contract_code());
            rsp.set_period(qry.period());
            m_replies += Frame(pb::ON_RSP_HISTORY_DATA, req.req_id(), &rsp);
            break;
        }
        default:
            break;
        }
    }

    // Once the last write is out: the replies that wait, then the quotes due.
    void Refill()
    {
        // A write still in progress is never replaced, so replies and quotes never split a frame
        // already started.
        if (m_outOffset < m_out.size())
            return;
        m_out.clear();
        m_outOffset = 0;
        // m_out was just cleared, so after the swap m_replies is empty and the replies lead the
        // write.
        m_out.swap(m_replies);
        if (!m_streaming)
            return;
        std::uint64_t due = UINT64_MAX;
        // Rate 0: the replies go out, and quotes never do.
        if (m_options.rate == 0)
            return;
        if (m_options.rate > 0) {
            const double seconds = std::chrono::duration<double>(Clock::now() - m_streamStart).count();
            const auto allowed = static_cast<std::uint64_t>(seconds * m_options.rate);
            // Quotes allowed by now minus those already queued. For example, at rate 1000 after
            // 0.5 s with 480 queued, 500 are allowed and 20 are due.
            due = allowed > m_queued ? allowed - m_queued : 0;
        }
        // Every quote in one write carries the same millisecond.
        const std::uint64_t stamp = WallMs();
        const std::size_t frames = m_cycle.frameEnds.size();
        // The loop stops once the write reaches kWriteBytes, so the last frame may take it past
        // that size; at max rate only this limit ends the loop.
        while (due > 0 && m_out.size() < kWriteBytes) {
            const std::size_t begin = m_next == 0 ? 0 : m_cycle.frameEnds[m_next - 1];
            const std::size_t end = m_cycle.frameEnds[m_next];
            const std::size_t at = m_out.size();
            m_out.append(m_cycle.bytes, begin, end - begin);
            // The stamp's offset inside the frame, moved onto the frame's position in m_out.
            PutStamp(&m_out[at + (m_cycle.stamps[m_next] - begin)], stamp);
            m_next = (m_next + 1) % frames;
            ++m_outQuotes;
            ++m_queued;
            --due;
        }
    }

    const Options& m_options;
    const QuoteCycle& m_cycle;
    const pb::RspQryCommodityDetailField& m_list;
    bool m_streaming = false;
    Clock::time_point m_streamStart;
    std::uint64_t m_queued = 0; // quotes put into writes on this connection
    std::size_t m_next = 0; // frame of the cycle to write next
    std::string m_out; // the write under way
    std::size_t m_outOffset = 0;
    std::uint64_t m_outQuotes = 0; // quotes in it
    std::string m_replies; // replies waiting for the next write
    std::uint64_t m_written = 0; // quotes wholly handed to the socket
    Clock::time_point m_nextStats = Clock::now();
};

bool ParseArgs(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument only when the name matches and one follows; a trailing option
        // with no value falls through to the final else and fails.
        auto value = [&](const char* name) -> const char* {
            return arg == name && i + 1 < argc ? argv[++i] : nullptr;
        };
        if (const char* v = value("--port")) {
            options->port = std::atoi(v);
        } else if (const char* c = value("--contracts")) {
            options->contracts = std::atoi(c);
        } else if (const char* r = value("--rate")) {
            // Apart from "max", any negative rate is rejected, while a non-numeric value reads as
            // 0, a still market.
            options->rate = std::strcmp(r, "max") == 0 ? -1 : std::atof(r);
            if (options->rate < 0 && std::strcmp(r, "max") != 0)
                return false;
        } else if (arg == "--stats") {
            options->stats = true;
        } else {
            return false;
        }
    }
    // atoi yields 0 for non-numeric text, so a bad --contracts fails here while a bad --port means
    // any free port.
    return options->contracts > 0 && options->port >= 0 && options->port <= 65535;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseArgs(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    // Ignored on top of MSG_NOSIGNAL, so a closed peer ends Serve with an error instead of the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    const pb::RspQryCommodityDetailField list = Commodities(options.contracts);
    // Encoding happens before listening, so once the port is printed the server is ready to serve.
    const QuoteCycle cycle = EncodeQuotes(options.contracts);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(options.port));
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("quote-loadgen: listen");
        return 1;
    }
    // Alone on the first line, so a launching script can read the port chosen when --port was 0.
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    Feeder feeder(options, cycle, list);
    while (!g_stop) {
        pollfd p { listener, POLLIN, 0 };
        // A timeout keeps the stats and the g_stop check running while no terminal connects.
        if (::poll(&p, 1, 250) <= 0) {
            feeder.MaybeStats();
            continue;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Serves each client to its end before accepting the next; others wait in the backlog of
        // 4.
        feeder.Serve(fd);
        ::close(fd);
    }
    ::close(listener);
    return 0;
}
