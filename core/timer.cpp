/*
 * Runs callbacks at their due times from one worker thread. The Add functions and Insert put a
 * task record into a list kept sorted by due tick under the mutex, and set changed. Run waits
 * until the earliest task's deadline or a change, and rereads its copy of the front whenever
 * something changed. When a deadline passes, it hands the tasks whose time has passed from
 * CollectDue to Launch, which starts a detached thread per callback. Start must come before
 * anything fires, and Stop joins the worker and then waits until every launched callback has
 * finished.
 */
#include "timer.h"

namespace
{

// Ticks beyond what the system clock can represent would overflow on the way
// into the condition variable; such a task is treated as due at the end of time.
std::chrono::system_clock::time_point Deadline(std::int64_t dueTicks)
{
    using std::chrono::system_clock;
    using Ticks = GenerTools::timer::Ticks;
    constexpr Ticks kLast = std::chrono::duration_cast<Ticks>(system_clock::duration::max());
    constexpr Ticks kFirst = std::chrono::duration_cast<Ticks>(system_clock::duration::min());
    if (dueTicks >= kLast.count())
        return system_clock::time_point::max();
    // The lower bound likewise keeps a far-past due tick from wrapping; such a task is due at
    // once.
    if (dueTicks <= kFirst.count())
        return system_clock::time_point::min();
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(Ticks(dueTicks)));
}

} // namespace

namespace GenerTools
{

timer::timer() = default;

timer::~timer()
{
    if (running)
        Stop();
}

std::int64_t timer::NowTicks()
{
    return std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now()).time_since_epoch().count();
}

timer::TaskId timer::AddTask(std::int64_t delayMs, const std::function<void()>& callback)
{
    // The due tick is counted from now, and delayMs is also kept as the task's interval.
    return Insert(delayMs, NowTicks() + delayMs * kTicksPerMs, callback);
}

timer::TaskId timer::AddTaskAfter(Ticks delay, const std::function<void()>& callback)
{
    // The current tick count is read as a time point on the timer's own clock, so the delay is
    // added in ticks without rounding to milliseconds.
    return AddTaskAt(TimePoint(Ticks(NowTicks()) + delay), callback);
}

timer::TaskId timer::AddTaskAt(TimePoint due, const std::function<void()>& callback)
{
    const std::int64_t dueTicks = due.time_since_epoch().count();
    // The interval is the gap to the due tick in whole milliseconds, rounded toward zero; a due
    // time in the past gives a negative interval, and the task fires on the worker's next pass.
    return Insert((dueTicks - NowTicks()) / kTicksPerMs, dueTicks, callback);
}

timer::TaskId timer::Insert(std::int64_t intervalMs, std::int64_t due, const std::function<void()>& callback)
{
    auto task = std::make_shared<stTaskField>();
    // The id is the record's address: it is distinct among live tasks, though an address can recur
    // after its task is freed.
    task->taskId = reinterpret_cast<TaskId>(task.get());
    // Every task inserted here runs once, and CollectDue erases it when it fires.
    task->runOnce = 1;
    task->interval = intervalMs;
    task->due = due;
    task->callback = callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(task);
        // Sorting on every insert keeps the earliest due task at the front, which is the only task
        // Run waits on.
        SortTasks();
        // This wakes the worker to reread the front; without it, a task due before the current
        // front would wait behind it.
        changed = true;
    }
    cond.notify_one();
    return task->taskId;
}

void timer::SortTasks()
{
    // std::list::sort is stable: a task keeps its place behind older ones with the same due time.
    tasks.sort([](const std::shared_ptr<stTaskField>& a, const std::shared_ptr<stTaskField>& b) {
        return a->due < b->due;
    });
}

void timer::Start()
{
    if (running)
        return;
    {
        // Tasks kept through a Stop are due on the new worker's first look.
        std::lock_guard<std::mutex> lock(mutex);
        changed = true;
    }
    // running is set only after the thread exists, and the worker never reads it.
    worker = std::make_shared<std::thread>(&timer::Run, this);
    running = true;
}

void timer::Stop()
{
    if (!running)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    cond.notify_one();
    worker->join();
    worker.reset();
    running = false;
    // Callbacks run on detached threads, so joining the worker does not wait for them; polling
    // inFlight in 100 ms steps does.
    while (inFlight.load() != 0)
        std::this_thread::sleep_until(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
}

void timer::Run()
{
    // This is a copy of the earliest task, so the wait can use its due tick while the list changes
    // under the lock.
    std::shared_ptr<stTaskField> front;
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto woken = [this] { return changed || stopRequested; };
        if (!front)
            cond.wait(lock, woken);
        else
            cond.wait_until(lock, Deadline(front->due), woken);

        // A change is handled first; a stop request set alongside it is still seen on the next
        // pass, where the wait returns at once.
        if (changed) {
            front = tasks.empty() ? nullptr : tasks.front();
            changed = false;
            continue;
        }
        if (stopRequested) {
            stopRequested = false;
            lock.unlock();
            return;
        }

        // Reaching here means the deadline passed. front is dropped because CollectDue may erase
        // that task, and the lock is released because CollectDue takes it again.
        front.reset();
        lock.unlock();
        Batch batch = CollectDue(NowTicks());
        Launch(batch);
    }
}

timer::Batch timer::CollectDue(std::int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex);
    Batch batch;
    for (auto it = tasks.begin(); it != tasks.end();) {
        const auto& task = *it;
        // Due means strictly earlier than now: a task whose tick equals now waits for a later
        // pass, which the changed flag below brings about.
        if (task->due >= now) {
            ++it;
            continue;
        }
        batch.push_back(task->callback);
        if (task->runOnce == 1) {
            it = tasks.erase(it);
        } else {
            // A repeating task is rescheduled from now rather than from its old due tick, so a
            // late firing shifts the ones after it.
            task->due = now + task->interval * kTicksPerMs;
            ++it;
        }
    }
    SortTasks();
    changed = true;
    return batch;
}

std::size_t timer::PendingCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return tasks.size();
}

bool timer::Idle()
{
    std::lock_guard<std::mutex> lock(mutex);
    return tasks.empty() && inFlight.load() == 0;
}

std::vector<std::shared_ptr<timer::stTaskField>> timer::Records()
{
    std::lock_guard<std::mutex> lock(mutex);
    return { tasks.begin(), tasks.end() };
}

bool timer::WorkerCaughtUp()
{
    std::lock_guard<std::mutex> lock(mutex);
    // This is false while the worker has not yet taken in the last insert, Start or collection.
    return !changed;
}

void timer::Launch(Batch& batch)
{
    // The count is raised before any thread starts, so Stop cannot see zero while a callback is
    // about to run.
    inFlight.fetch_add(static_cast<int>(batch.size()));
    for (auto& callback : batch) {
        std::thread([this, callback = std::move(callback)]() mutable {
            callback();
            // Whatever the callback holds goes before Stop may return.
            callback = nullptr;
            inFlight.fetch_sub(1);
        }).detach();
    }
}

} // namespace GenerTools
