// A program that loads libKivQuoteAPI at run time the way an impatient host
// does, for test_dlopen, which checks that it exits with 0:
//   unload_client unload|free-in-callback <library> <data folder> <rounds>
//     each round loads the library, logs in, frees the object (from inside
//     its quote callback) and unloads the library at once (as soon as that
//     callback has returned), after which the library leaves the process;
//   unload_client free-at-exit <library> <data folder>
//     logs in and leaves the free to a global destructor, after main returns.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <sys/mman.h>

#include "IKivQuoteAPI.h"
#include "QuoteServer.h"
#include "RecordingEvents.h"
#include "TestRecords.h"

using namespace kqtest;

namespace
{

// While an object is being freed and its library unloaded, frees on the
// other threads are slowed down: a receive thread still on its way out of
// the library (its last step deletes its own start record, code of the
// library) is then caught by the unload that follows the free.
std::atomic<bool> g_slowFrees { false };
std::thread::id g_mainThread;

void Release(void* memory) noexcept
{
    if (memory && g_slowFrees.load(std::memory_order_relaxed) && std::this_thread::get_id() != g_mainThread)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::free(memory);
}

void* Allocate(std::size_t size)
{
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

struct Library {
    void* handle = nullptr;
    decltype(&CreateKivQuoteAPI) create = nullptr;
    decltype(&FreeKivQuoteAPI) release = nullptr;
    decltype(&SetKivQuoteAPIDataPath) setDataPath = nullptr;

    bool Load(const char* path)
    {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return false;
        }
        create = reinterpret_cast<decltype(create)>(dlsym(handle, "CreateKivQuoteAPI"));
        release = reinterpret_cast<decltype(release)>(dlsym(handle, "FreeKivQuoteAPI"));
        setDataPath = reinterpret_cast<decltype(setDataPath)>(dlsym(handle, "SetKivQuoteAPIDataPath"));
        return create && release && setDataPath;
    }
};

// Logged in and ready, or null.
IKivQuoteAPI* LogIn(Library& library, const char* folder, QuoteServer& server, RecordingEvents& events)
{
    if (library.setDataPath(folder) != KQ_SUCCESS)
        return nullptr;
    const QuoteAppInfo info = AppInfo();
    int result = -1;
    IKivQuoteAPI* api = library.create(&info, &result);
    if (!api)
        return nullptr;
    const QuoteLoginRecord login = Login("host", "pw");
    if (api->SetNotifyHandler(&events) != KQ_SUCCESS || api->SetServerAddress("127.0.0.1", server.Port()) != 0
        || api->ConnectAndLogin(&login) != KQ_SUCCESS || !events.WaitFor(EventKind::Ready, 1)) {
        std::fprintf(stderr, "no login\n");
        library.release(api);
        return nullptr;
    }
    return api;
}

// Keeps the address range of an unloaded library, from its base to the next
// mapping, from being used again: a thread still running there faults, and
// the next round's copy, which ThreadSanitizer could not tell from this one,
// lands elsewhere.
void ReserveUnloadedRange(uintptr_t base)
{
    uintptr_t next = UINTPTR_MAX;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0;
        if (std::sscanf(line.c_str(), "%lx-", &start) == 1 && start >= base)
            next = std::min<uintptr_t>(next, start);
    }
    if (next != UINTPTR_MAX && next > base)
        mmap(reinterpret_cast<void*>(base), next - base, PROT_NONE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
}

int UnloadRounds(const char* path, const char* folder, int rounds, bool fromCallback)
{
    QuoteServer server;
    server.AddUser("host", "pw");
    for (int round = 0; round < rounds; ++round) {
        RecordingEvents events;
        Library library;
        if (!library.Load(path))
            return 2;
        IKivQuoteAPI* api = LogIn(library, folder, server, events);
        if (!api)
            return 3;
        g_slowFrees = true;
        std::promise<void> returning;
        events.SetOnEvent([&](const Event& e) {
            if (e.kind == EventKind::Quote) {
                library.release(api);
                returning.set_value();
            }
        });
        if (fromCallback)
            server.PushQuote("QUOTE-01");
        else
            library.release(api);
        returning.get_future().wait_for(std::chrono::seconds(fromCallback ? 10 : 0));
        Dl_info image {};
        if (!dladdr(reinterpret_cast<void*>(library.create), &image) || dlclose(library.handle) != 0)
            return 4;
        // Freed from a callback, the library leaves once its threads have.
        for (int wait = 0; void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD); ++wait) {
            dlclose(still);
            if (!fromCallback || wait == 10000) {
                std::fprintf(stderr, "the library stayed loaded\n");
                return 5;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ReserveUnloadedRange(reinterpret_cast<uintptr_t>(image.dli_fbase));
        g_slowFrees = false;
        if (events.Count(EventKind::ConnectionLost) != 0)
            return 6;
    }
    return 0;
}

// Built before main, so destroyed after every static the library makes on
// first use: the free below runs when those are gone.
struct FreedAtExit {
    QuoteServer server;
    RecordingEvents events;
    Library library;
    IKivQuoteAPI* api = nullptr;
    ~FreedAtExit()
    {
        if (api)
            library.release(api);
    }
} g_atExit;

int FreeAtExit(const char* path, const char* folder)
{
    g_atExit.server.AddUser("host", "pw");
    if (!g_atExit.library.Load(path))
        return 2;
    g_atExit.api = LogIn(g_atExit.library, folder, g_atExit.server, g_atExit.events);
    return g_atExit.api ? 0 : 3;
}

} // namespace

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void operator delete(void* memory) noexcept
{
    Release(memory);
}
void operator delete[](void* memory) noexcept
{
    Release(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    Release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    Release(memory);
}

int main(int argc, char** argv)
{
    g_mainThread = std::this_thread::get_id();
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "unload" || mode == "free-in-callback") && argc == 5)
        return UnloadRounds(argv[2], argv[3], std::atoi(argv[4]), mode == "free-in-callback");
    if (mode == "free-at-exit" && argc == 4)
        return FreeAtExit(argv[2], argv[3]);
    std::fprintf(stderr,
        "usage: %s unload|free-in-callback <library> <folder> <rounds> | free-at-exit <library> <folder>\n",
        argv[0]);
    return 2;
}
