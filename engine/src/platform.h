// Threads, locks and events of the engine, and the per-connection platform start-up and clean-up.
//
// A PLT_THREAD is owned by whoever created it: that owner sets its interrupted flag and joins it
// (without a time limit). A detached thread releases itself. Names keep at most 15 characters.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

typedef void (*ThreadEntry)(void* context);

struct PLT_THREAD
{
    std::thread handle;
    std::atomic<bool> interrupted{false};
    bool detached = false;
};

struct PLT_MUTEX
{
    std::mutex mutex;
};

struct PLT_COND
{
    std::condition_variable_any cond;
};

// Manual-reset event.
struct PLT_EVENT
{
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
};

// 0 on success, -1 when the thread could not be created. `thread` must be free: never started, or
// joined (or its handle detached) since; its interrupted flag starts cleared. A record must not
// be destroyed while it still holds an unjoined thread.
int PltCreateThread(const char* name, ThreadEntry entry, void* context, PLT_THREAD* thread);
// Tests only: every later creation of a thread named `name` fails, as when the system is out of
// threads; null ends that.
void PltFailThreadCreationForTesting(const char* name);
// Starts a thread that nobody joins; it releases itself when `entry` returns.
int PltCreateDetachedThread(const char* name, ThreadEntry entry, void* context);
void PltInterruptThread(PLT_THREAD* thread);
bool PltIsThreadInterrupted(PLT_THREAD* thread);
void PltJoinThread(PLT_THREAD* thread);
// The calling thread's record, or null for threads the engine did not start.
PLT_THREAD* PltCurrentThread();

// Sleeps in slices of at most 50 ms; returns early once `thread` (may be null) is interrupted.
void PltSleepMsInterruptible(PLT_THREAD* thread, int ms);
void PltSleepMs(int ms);

void PltLockMutex(PLT_MUTEX* mutex);
void PltUnlockMutex(PLT_MUTEX* mutex);

void PltSignalConditionVariable(PLT_COND* cond);
void PltWaitForConditionVariable(PLT_COND* cond, PLT_MUTEX* mutex);

void PltSetEvent(PLT_EVENT* event);
void PltClearEvent(PLT_EVENT* event);
void PltWaitForEvent(PLT_EVENT* event);

// Monotonic milliseconds (the engine clock).
uint64_t PltGetMillis();

// Stage 1 of a connection: socket library, timer resolution, low-latency network mode, QoS.
// Returns 0 or the first failure; PltCleanupPlatform undoes exactly what succeeded.
int PltInitializePlatform();
void PltCleanupPlatform();
