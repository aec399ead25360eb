// A crash record for the developers when the process dies of a fault.
//
// The interface takes plain bytes rather than Qt types: the handlers run while the process is in
// an unknown state and use nothing but the operating system, and their inputs are prepared here,
// once, while it is still healthy.
#pragma once

#include <cstdint>

namespace Platform {

// Installs the process's crash handler. The first call wins; later calls do nothing. Call it from
// the main thread during start-up, before other threads exist.
//
// `dumpDir` (UTF-8) receives "VOVerazo-<unix seconds>.dmp": a minidump on Windows; on Linux a text
// record with the signal, fault address, thread, registers, backtrace and memory map. A process
// writes at most one: when a second crash arrives while the first is being recorded (two threads
// failing together), the second thread waits for the first to end the process.
//
// The handler then appends one critical line saying where the record went, or why there is none,
// to the descriptor `logFd` (the log stream; -1 for none), which must stay open for the life of
// the process. Its time stamp is measured from `logClockStartNs`, the log clock's start in
// nanoseconds on the clock QElapsedTimer uses (CLOCK_MONOTONIC on Linux, the performance counter
// on Windows), i.e. `logClock.msecsSinceReference() * 1000000`.
//
// Afterwards the process ends as it would have without the handler: on Linux by the same signal,
// with a core file when those are enabled.
//
// Linux: the calling thread gets an alternate signal stack, so its stack overflow is recorded too.
// Other threads have none; one that overflows its stack dies without a record.
void installCrashHandler(const char* dumpDir, int logFd, std::int64_t logClockStartNs);

} // namespace Platform
