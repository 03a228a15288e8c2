// The terminal as it ships, watched from outside its window for
// bench_endtoend.py: a TRACE line per 20 refresh ticks in the program's log
// says how many quotes the window was handed meanwhile, how late each tick
// came after the one before it, and how old the oldest and the newest quote
// that a tick was the first to show were then: from the moment the server
// wrote each (its gw_send_time, wall-clock milliseconds, as quote-loadgen and
// quote-server set it) to the tick, the time it waited in the socket
// included. The window's timer and its paths are those of Quorvel itself;
// the watch only looks at the events they already have.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include "boardstyle.h"
#include "logger.h"
#include "nquoteclient.h"
#include "quorvel.h"
#include "startup.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class RefreshWatch : public QObject
{
public:
    RefreshWatch()
        : QObject(qApp)
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_timer) {
            if (event->type() == QEvent::Timer)
                NoteTick();
        } else if (!m_timer) {
            // Until the window is there every event passes by here; from
            // then on only those of its refresh timer.
            if (auto* window = qobject_cast<Quorvel*>(watched))
                Attach(*window);
        }
        return false;
    }

private:
    void Attach(Quorvel& window)
    {
        m_timer = window.findChild<QTimer*>(QStringLiteral("refreshTimer"));
        if (!m_timer)
            return;
        qApp->removeEventFilter(this);
        m_timer->installEventFilter(this);
        // The client emits on the GUI thread, so this runs beside the window's
        // own handler, after it.
        connect(NQuoteClient::Instance(), &NQuoteClient::quote_sig, this,
            [this](const nsquote::QuoteDetailField& q) {
                ++m_quotes;
                if (q.gw_send_time() != 0) {
                    m_oldestSent = std::min(m_oldestSent, q.gw_send_time());
                    m_newestSent = std::max(m_newestSent, q.gw_send_time());
                }
            });
    }

    // Seen before the timer emits: the tick as it starts, before the refresh
    // that shows the quotes handed over since the tick before.
    void NoteTick()
    {
        constexpr milliseconds kInterval = BoardStyle::kRefreshInterval;
        const Clock::time_point now = Clock::now();
        const auto wallMs = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                                           .count());
        const std::uint64_t oldest = std::exchange(m_oldestSent, kNone);
        const std::uint64_t newest = std::exchange(m_newestSent, 0);
        if (m_previous == Clock::time_point()) {
            m_previous = m_since = now;
            m_quotes = 0;
            return;
        }
        const auto gap = std::chrono::duration_cast<milliseconds>(now - m_previous);
        m_previous = now;
        m_lateMs[m_ticks] = static_cast<int>((gap - kInterval).count());
        m_ages[m_ticks] = oldest == kNone ? std::string("-")
                                          : std::to_string(static_cast<long long>(wallMs - oldest)) + '/'
                + std::to_string(static_cast<long long>(wallMs - newest));
        if (++m_ticks < m_lateMs.size())
            return;
        std::string late;
        std::string ages;
        for (size_t i = 0; i < m_ticks; ++i) {
            late += ' ' + std::to_string(m_lateMs[i]);
            ages += ' ' + m_ages[i];
        }
        WriteLog(LogTrace, "refresh: %llu quotes in %lld ms; ticks late after the one before (ms):%s; "
                           "ages of the oldest and newest new quote (ms):%s",
            static_cast<unsigned long long>(m_quotes),
            static_cast<long long>(std::chrono::duration_cast<milliseconds>(now - m_since).count()), late.c_str(),
            ages.c_str());
        m_ticks = 0;
        m_quotes = 0;
        m_since = now;
    }

    static constexpr std::uint64_t kNone = UINT64_MAX;
    QTimer* m_timer = nullptr;
    Clock::time_point m_previous;
    Clock::time_point m_since;
    std::array<int, 20> m_lateMs {};
    std::array<std::string, 20> m_ages;
    size_t m_ticks = 0;
    std::uint64_t m_quotes = 0;
    std::uint64_t m_oldestSent = kNone;
    std::uint64_t m_newestSent = 0;
};

void StartWatch()
{
    new RefreshWatch; // a child of the application
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(StartWatch)

int main(int argc, char* argv[])
{
    return RunQuorvel(argc, argv);
}
