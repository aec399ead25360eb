// Which thread records a crash when several threads fail together; shared by the crash handlers
// of both systems. Lock-free and allocation-free: it runs inside a signal handler or an exception
// filter.
#pragma once

#include <atomic>
#include <cstdint>

namespace Platform {

enum class CrashRole
{
    // The first crashing thread: it writes the record, then lets the process end.
    Record,
    // Another thread crashed while the record is being written: it must not return (that could
    // end the process with the record half-written) but wait for the recording thread to end it.
    Wait,
    // The recording thread itself crashed again (in the handler, or a signal arrived meanwhile):
    // waiting would never end, so it ends the process at once.
    Die,
};

class CrashLatch
{
public:
    // `thread` is the calling thread's system id, never 0. Safe from any thread at any time.
    CrashRole enter(std::uint64_t thread)
    {
        std::uint64_t recorder = kNobody;
        if (m_Recorder.compare_exchange_strong(recorder, thread)) {
            return CrashRole::Record;
        }
        return recorder == thread ? CrashRole::Die : CrashRole::Wait;
    }

private:
    static constexpr std::uint64_t kNobody = 0;
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the handlers may not lock");

    std::atomic<std::uint64_t> m_Recorder{kNobody};
};

} // namespace Platform
