#include "platform.h"

#include "log.h"
#include "netplatform.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#if defined(_WIN32)
// After netplatform.h: windows.h would otherwise pull in the old winsock.h.
#include <windows.h>
#elif defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace {

// What the operating system keeps of a thread name, without the terminator.
constexpr size_t kMaxThreadNameChars = 15;
// Longest piece of an interruptible sleep: how late a thread notices it was interrupted.
constexpr int kSleepSliceMs = 50;

thread_local PLT_THREAD* t_CurrentThread = nullptr;

struct ThreadStart
{
    ThreadEntry entry;
    void* context;
    PLT_THREAD* record;
    bool ownsRecord; // detached: the thread frees its own record when it ends
    char name[kMaxThreadNameChars + 1];
};

void applyThreadName(const char* name)
{
#if defined(__linux__)
    // Debuggers and tools on Linux read the kernel's thread name; there is no second convention.
    pthread_setname_np(pthread_self(), name);
#elif defined(__APPLE__)
    pthread_setname_np(name);
#elif defined(_WIN32)
    // SetThreadDescription exists from Windows 10 1607 on; older systems keep unnamed threads.
    // The debugger-only naming exception needs structured exception handling, which this
    // compiler set does not offer; debuggers of supported systems read the description.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto setDescription = kernel ? reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
                                       GetProcAddress(kernel, "SetThreadDescription")))
                                 : nullptr;
    if (setDescription != nullptr) {
        wchar_t wide[kMaxThreadNameChars + 1] = {};
        MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, int(kMaxThreadNameChars + 1));
        setDescription(GetCurrentThread(), wide);
    }
#else
    (void)name;
#endif
}

void runThread(ThreadStart start)
{
    t_CurrentThread = start.record;
    applyThreadName(start.name);
    start.entry(start.context);
    t_CurrentThread = nullptr;
    if (start.ownsRecord) {
        delete start.record;
    }
}

ThreadStart makeStart(const char* name, ThreadEntry entry, void* context, PLT_THREAD* record,
                      bool ownsRecord)
{
    ThreadStart start{entry, context, record, ownsRecord, {}};
    if (name != nullptr) {
        std::strncpy(start.name, name, kMaxThreadNameChars);
    }
    return start;
}

} // namespace

namespace {
std::atomic<const char*> s_FailingThreadName{nullptr};
} // namespace

void PltFailThreadCreationForTesting(const char* name)
{
    s_FailingThreadName = name;
}

int PltCreateThread(const char* name, ThreadEntry entry, void* context, PLT_THREAD* thread)
{
    if (entry == nullptr || thread == nullptr) {
        StrmLog("Thread %s: no entry function or record\n", name ? name : "?");
        return -1;
    }
    const char* failing = s_FailingThreadName;
    if (failing != nullptr && name != nullptr && std::strcmp(failing, name) == 0) {
        StrmLog("Thread %s could not be created: %d\n", name, EAGAIN);
        return -1;
    }
    // Overwriting a thread that still runs unjoined would abort the process.
    if (thread->handle.joinable()) {
        StrmLog("Thread %s: record still holds a running thread\n", name ? name : "?");
        return -1;
    }
    thread->interrupted = false;
    thread->detached = false;
    try {
        thread->handle = std::thread(runThread, makeStart(name, entry, context, thread, false));
    } catch (const std::system_error& e) {
        StrmLog("Thread %s could not be created: %d\n", name ? name : "?", e.code().value());
        return -1;
    }
    return 0;
}

int PltCreateDetachedThread(const char* name, ThreadEntry entry, void* context)
{
    if (entry == nullptr) {
        StrmLog("Thread %s: no entry function\n", name ? name : "?");
        return -1;
    }
    PLT_THREAD* record = new (std::nothrow) PLT_THREAD;
    if (record == nullptr) {
        StrmLog("Thread %s: out of memory\n", name ? name : "?");
        return -1;
    }
    record->detached = true;
    try {
        // The thread object stays local: once detached, the record may already be gone.
        std::thread(runThread, makeStart(name, entry, context, record, true)).detach();
    } catch (const std::system_error& e) {
        StrmLog("Thread %s could not be created: %d\n", name ? name : "?", e.code().value());
        delete record;
        return -1;
    }
    return 0;
}

void PltInterruptThread(PLT_THREAD* thread)
{
    thread->interrupted = true;
}

bool PltIsThreadInterrupted(PLT_THREAD* thread)
{
    return thread->interrupted;
}

void PltJoinThread(PLT_THREAD* thread)
{
    if (!thread->handle.joinable()) {
        return;
    }
    if (thread->handle.get_id() == std::this_thread::get_id()) {
        StrmLog("A thread cannot join itself\n");
        return;
    }
    try {
        thread->handle.join();
    } catch (const std::system_error& e) {
        StrmLog("Joining a thread failed: %d\n", e.code().value());
    }
}

PLT_THREAD* PltCurrentThread()
{
    return t_CurrentThread;
}

void PltSleepMsInterruptible(PLT_THREAD* thread, int ms)
{
    while (ms > 0 && (thread == nullptr || !thread->interrupted)) {
        const int slice = ms < kSleepSliceMs ? ms : kSleepSliceMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        ms -= slice;
    }
}

void PltSleepMs(int ms)
{
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void PltLockMutex(PLT_MUTEX* mutex)
{
    mutex->mutex.lock();
}

void PltUnlockMutex(PLT_MUTEX* mutex)
{
    mutex->mutex.unlock();
}

void PltSignalConditionVariable(PLT_COND* cond)
{
    cond->cond.notify_one();
}

void PltWaitForConditionVariable(PLT_COND* cond, PLT_MUTEX* mutex)
{
    cond->cond.wait(mutex->mutex);
}

void PltSetEvent(PLT_EVENT* event)
{
    // Notifying under the lock: a released waiter may destroy the event as soon as it returns.
    std::lock_guard<std::mutex> guard(event->mutex);
    event->signalled = true;
    event->cond.notify_all();
}

void PltClearEvent(PLT_EVENT* event)
{
    std::lock_guard<std::mutex> guard(event->mutex);
    event->signalled = false;
}

void PltWaitForEvent(PLT_EVENT* event)
{
    std::unique_lock<std::mutex> lock(event->mutex);
    event->cond.wait(lock, [event] { return event->signalled; });
}

uint64_t PltGetMillis()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Platform start and clean-up. One connection exists at a time, but the lock keeps a late
// clean-up from racing a new start. Each flag records a step that succeeded, so that clean-up
// undoes exactly those, once.
namespace {

std::mutex s_PlatformLock;
bool s_SocketsStarted = false;
bool s_TransportStarted = false;

#if defined(_WIN32)
using TimePeriodFn = UINT(WINAPI*)(UINT);
// timeBeginPeriod lives in winmm; loading it at run time keeps the library off the link line.
HMODULE s_Winmm = nullptr;
bool s_TimerRaised = false;

TimePeriodFn timeFunction(const char* name)
{
    return s_Winmm ? reinterpret_cast<TimePeriodFn>(
                         reinterpret_cast<void*>(GetProcAddress(s_Winmm, name)))
                   : nullptr;
}
#endif

} // namespace

int PltInitializePlatform()
{
    std::lock_guard<std::mutex> guard(s_PlatformLock);
    const int error = NetInitializeSockets();
    if (error != 0) {
        return error;
    }
    s_SocketsStarted = true;

    // The control transport holds its own reference on the socket library, and the QoS service
    // that marks its socket.
    if (NetStartControlTransport() != 0) {
        NetCleanupSockets();
        s_SocketsStarted = false;
        return -1;
    }
    s_TransportStarted = true;

#if defined(_WIN32)
    s_Winmm = LoadLibraryW(L"winmm.dll");
    TimePeriodFn begin = timeFunction("timeBeginPeriod");
    s_TimerRaised = begin != nullptr && begin(1) == 0;

    // WLAN low-latency mode is not ported yet; a system without the WLAN service looks the same.
    StrmLog("WLANAPI is not supported on this OS\n");
#else
    // The scheduler's timer is already fine-grained, and there is no WLAN service to ask for
    // low-latency mode.
    StrmLog("WLANAPI is not supported on this OS\n");
#endif
    return 0;
}

void PltCleanupPlatform()
{
    std::lock_guard<std::mutex> guard(s_PlatformLock);
#if defined(_WIN32)
    if (s_TimerRaised) {
        if (TimePeriodFn end = timeFunction("timeEndPeriod")) {
            end(1);
        }
        s_TimerRaised = false;
    }
    if (s_Winmm != nullptr) {
        FreeLibrary(s_Winmm);
        s_Winmm = nullptr;
    }
#endif
    if (s_SocketsStarted) {
        NetCleanupSockets();
    }
    if (s_TransportStarted) {
        NetStopControlTransport();
    }
    s_SocketsStarted = false;
    s_TransportStarted = false;
}
