/*
 * Writes the library's log lines to a file under a per-level budget. Write checks the level, then
 * Admit refills each level's token bucket by the time elapsed and either takes one token or counts
 * the line as left out. The first line left out starts a delay, after which the counts go out as
 * one summary line, ahead of whichever line finds them due. Lines written while a thread is inside
 * a caller's own call, marked by a CallerLines object, skip the budget. ConnectionLogBudget
 * applies the same kind of bucket to one object's connections, LeaveOut counts the lines it
 * refuses, and each line opens, appends to and closes the file at Path.
 */
#include "ApiLogger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <sys/time.h>

#include "ApiLimits.h"
#include "Immortal.h"

namespace
{

// A count, not a flag: one call of the caller may make another (a failed
// start of ConnectAndLogin ends in Disconnect).
thread_local int t_callerLines = 0;

} // namespace

ApiLogger::CallerLines::CallerLines()
{
    // Made at the start of a caller's call, so every Write on this thread bypasses the budget
    // until the destructor runs.
    ++t_callerLines;
}

ApiLogger::CallerLines::~CallerLines()
{
    --t_callerLines;
}

ApiLogger& ApiLogger::GetInstance()
{
    static Immortal<ApiLogger> instance;
    return instance.Get();
}

const char* ApiLogger::LevelName(int level)
{
    switch (level) {
    case API_LOG_ERROR:
        return "ERROR";
    case API_LOG_WARN:
        return "WARN";
    case API_LOG_INFO:
        return "INFO";
    default:
        return "DEBUG";
    }
}

int ApiLogger::LevelFromLetter(char letter)
{
    switch (letter) {
    case 'D':
        return API_LOG_DEBUG;
    case 'E':
    case 'N':
        return API_LOG_ERROR;
    case 'W':
        return API_LOG_WARN;
    default:
        return API_LOG_INFO;
    }
}

void ApiLogger::SetPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_pathMutex);
    // A path longer than kMaxPath is stored as empty, which stops all writing, since WriteLine
    // returns on an empty path.
    const size_t length = path.size() <= kMaxPath ? path.size() : 0;
    std::memcpy(m_path, path.data(), length);
    m_path[length] = '\0';
    m_hasPath = length > 0;
}

std::string ApiLogger::Path() const
{
    std::lock_guard<std::mutex> lock(m_pathMutex);
    return m_path;
}

void ApiLogger::Write(const char* sourceFile, int line, int level, const char* format, ...)
{
    if (!Wanted(level))
        return;
    LeftOut due;
    bool admitted = true;
    // A caller's own line is always written, but a summary that is already due still goes out
    // first.
    if (t_callerLines > 0)
        FlushLeftOut();
    else
        admitted = Admit(level, &due);
    // The summary comes before the line that found it due, so it sits roughly where the left-out
    // lines would have been.
    if (due.level >= 0)
        WriteLeftOut(due);
    if (!admitted)
        return;
    va_list args;
    va_start(args, format);
    WriteLine(sourceFile, line, level, format, args);
    va_end(args);
}

namespace
{

int BucketOf(int level)
{
    // Clamps any level into the bucket range: a level below ERROR counts as ERROR, and one above
    // DEBUG counts as DEBUG.
    return level < API_LOG_ERROR ? API_LOG_ERROR : (level > API_LOG_DEBUG ? API_LOG_DEBUG : level);
}

} // namespace

void ApiLogger::ResetBudget()
{
    const ApiLimits limits = ApiLimits::Current();
    std::lock_guard<std::mutex> lock(m_budgetMutex);
    m_burst = limits.logBurst;
    m_linesPerSecond = limits.logLinesPerSecond;
    m_summaryDelay = limits.logSummaryDelay;
    // Every bucket starts full, with nothing counted as left out.
    for (Bucket& bucket : m_buckets)
        bucket = Bucket { m_burst, 0 };
    m_lastRefill = Clock::now();
    m_leftOutPending = false;
    m_budgetStarted = true;
}

void ApiLogger::Refill(Clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - m_lastRefill).count();
    m_lastRefill = now;
    // An elapsed time of zero or less adds nothing, though the refill time has already moved on.
    if (seconds <= 0)
        return;
    for (Bucket& bucket : m_buckets) {
        // At 10 lines a second, 0.25 s adds 2.5 tokens, with the total capped at the burst of
        // 1000.
        bucket.tokens += seconds * m_linesPerSecond;
        if (bucket.tokens > m_burst)
            bucket.tokens = m_burst;
    }
}

void ApiLogger::TakeLeftOut(LeftOut* due)
{
    for (int level = 0; level < kLevels; ++level) {
        due->counts[level] = m_buckets[level].leftOut;
        m_buckets[level].leftOut = 0;
        // The summary takes the level of the lowest-numbered bucket that left lines out.
        if (due->counts[level] && due->level < 0)
            due->level = level;
    }
    m_leftOutPending = false;
    // The count is a line like any other: it uses up budget, and may run its
    // level into debt so that it is never itself left out.
    if (due->level >= 0)
        m_buckets[due->level].tokens -= 1;
}

bool ApiLogger::Admit(int level, LeftOut* due)
{
    // The budget is set up lazily, from the limits in force when the first line arrives.
    if (!m_budgetStarted)
        ResetBudget();
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_budgetMutex);
    Refill(now);
    // A due summary is taken under the same lock as the admission, so two threads cannot both take
    // the counts.
    if (m_leftOutPending && now >= m_leftOutDue)
        TakeLeftOut(due);
    Bucket& bucket = m_buckets[BucketOf(level)];
    // With a burst of 1000 and 10 a second, a flood writes 1000 lines at once and then one every
    // 0.1 s; every other line is only counted.
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return true;
    }
    CountLeftOut(level, now);
    return false;
}

void ApiLogger::CountLeftOut(int level, Clock::time_point now)
{
    ++m_buckets[BucketOf(level)].leftOut;
    // Only the first left-out line sets the due time, so later ones do not push the summary back;
    // it comes once some call after the delay looks.
    if (!m_leftOutPending) {
        m_leftOutPending = true;
        m_leftOutDue = now + m_summaryDelay;
    }
}

ConnectionLogBudget::ConnectionLogBudget()
{
    const ApiLimits limits = ApiLimits::Current();
    m_burst = limits.logConnectionBurst;
    m_perSecond = limits.logConnectionsPerSecond;
    m_tokens = m_burst;
    m_last = std::chrono::steady_clock::now();
}

bool ConnectionLogBudget::Admit()
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    // This is the same refill as the log buckets: with a burst of 20 and 1 a second, a
    // reconnection storm has 20 connections logged and then one a second.
    m_tokens
        = std::min(m_burst, m_tokens + std::chrono::duration<double>(now - m_last).count() * m_perSecond);
    m_last = now;
    if (m_tokens < 1)
        return false;
    m_tokens -= 1;
    return true;
}

void ApiLogger::LeaveOut(int level)
{
    if (!Wanted(level))
        return;
    if (!m_budgetStarted)
        ResetBudget();
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m_budgetMutex);
        // The line is counted without taking a token, because it is left out whatever the budget
        // holds.
        CountLeftOut(level, now);
    }
    // The count may already be due, so a flush is tried straight away.
    FlushLeftOut();
}

void ApiLogger::FlushLeftOut(bool now)
{
    // This quick check runs without the lock; it is repeated under the lock before the counts are
    // taken.
    if (!m_leftOutPending)
        return;
    LeftOut due;
    {
        const Clock::time_point at = Clock::now();
        std::lock_guard<std::mutex> lock(m_budgetMutex);
        // now forces the summary out regardless of its due time, as at unload.
        if (m_leftOutPending && (now || at >= m_leftOutDue)) {
            // The refill comes first, so the summary's token charge is made against the budget as
            // it stands now.
            Refill(at);
            TakeLeftOut(&due);
        }
    }
    // Without a path the counts are still taken and cleared, but nothing is written.
    if (due.level >= 0 && m_hasPath)
        WriteLeftOut(due);
}

void ApiLogger::WriteLeftOut(const LeftOut& due)
{
    uint64_t total = 0;
    for (uint64_t count : due.counts)
        total += count;
    WriteLineF(__FILE__, __LINE__, due.level,
        "Left out %llu log lines over the log budget (ERROR %llu, WARN %llu, INFO %llu, DEBUG %llu).\n",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(due.counts[API_LOG_ERROR]),
        static_cast<unsigned long long>(due.counts[API_LOG_WARN]),
        static_cast<unsigned long long>(due.counts[API_LOG_INFO]),
        static_cast<unsigned long long>(due.counts[API_LOG_DEBUG]));
}

void ApiLogger::WriteLineF(const char* sourceFile, int line, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteLine(sourceFile, line, level, format, args);
    va_end(args);
}

void ApiLogger::WriteLine(const char* sourceFile, int line, int level, const char* format, va_list args)
{
    const std::string path = Path();
    if (path.empty())
        return;
    // The file is opened for each line and closed after it, so no handle stays open between lines;
    // if the open fails, the line is dropped.
    FILE* file = std::fopen(path.c_str(), "a+");
    if (!file)
        return;

    timeval now {};
    gettimeofday(&now, nullptr);
    tm local {};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

    const char* base = sourceFile ? sourceFile : "";
    // Keeps only the part after the last slash or backslash: src/client/ApiLogger.cpp becomes
    // ApiLogger.cpp.
    for (const char* p = base; *p; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    std::fprintf(file, "[%s.%03d %s:%d][%s] ", stamp, static_cast<int>(now.tv_usec / 1000), base, line,
        LevelName(level));
    // The format supplies its own line end, as the summary's does.
    std::vfprintf(file, format, args);
    std::fclose(file);
}

namespace
{

// Runs when the library is unloaded or the process ends: the count of lines
// left out since the last one written is not lost.
struct FlushLeftOutAtUnload {
    ~FlushLeftOutAtUnload() { ApiLogger::GetInstance().FlushLeftOut(true); }
} g_flushLeftOutAtUnload;

bool Exists(const std::string& path)
{
    struct stat info {
    };
    return ::stat(path.c_str(), &info) == 0;
}

bool CreateFolder(const std::string& path)
{
    // An mkdir that fails because the folder is already there, for instance made by another thread
    // meanwhile, still counts as success.
    return ::mkdir(path.c_str(), 0755) == 0 || Exists(path);
}

} // namespace

bool MakeDirectories(const char* path)
{
    if (!path)
        return false;
    const std::string whole(path);
    if (Exists(whole))
        return true;
    // A separator in the first position is the root, not a folder to make.
    for (size_t i = 1; i < whole.size(); ++i) {
        if (whole[i] != '/' && whole[i] != '\\')
            continue;
        const std::string prefix = whole.substr(0, i);
        if (!Exists(prefix) && !CreateFolder(prefix))
            return false;
    }
    if (!Exists(whole))
        CreateFolder(whole);
    return true;
}

std::string TodayText()
{
    const std::time_t now = std::time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    char text[16];
    // Year, month and day as eight digits; the 16-byte buffer holds them with room to spare.
    std::strftime(text, sizeof(text), "%Y%m%d", &local);
    return text;
}
