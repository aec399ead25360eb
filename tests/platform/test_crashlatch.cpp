#include "platform/crashlatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Platform::CrashLatch;
using Platform::CrashRole;

struct Crash
{
    std::uint64_t thread;
    CrashRole expected;
};

// Crashes arriving one after another on the threads named, with the role each must get.
TEST(CrashLatch, FirstThreadRecordsOthersWaitTheRecorderAgainDies)
{
    const Crash crashes[] = {
        {7, CrashRole::Record}, // first crash: writes the record
        {9, CrashRole::Wait},   // a second thread: waits for the process to end
        {7, CrashRole::Die},    // the recorder fails again: nobody left to wait for
        {9, CrashRole::Wait},   // still waiting, however often it comes back
        {3, CrashRole::Wait},   {7, CrashRole::Die},
    };
    CrashLatch latch;
    for (const Crash& crash : crashes) {
        EXPECT_EQ(latch.enter(crash.thread), crash.expected) << "thread " << crash.thread;
    }
}

// Threads crashing at the same moment: exactly one records, and nobody is told to die (which
// would end the process before the record is complete).
TEST(CrashLatch, OneRecorderAmongSimultaneousCrashes)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; round++) {
        CrashLatch latch;
        std::atomic<bool> go{false};
        std::atomic<int> recorders{0};
        std::atomic<int> waiters{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++) {
            threads.emplace_back([&, i] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                switch (latch.enter(std::uint64_t(100 + i))) {
                case CrashRole::Record:
                    recorders++;
                    break;
                case CrashRole::Wait:
                    waiters++;
                    break;
                case CrashRole::Die:
                    break;
                }
            });
        }
        go = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(recorders.load(), 1) << "round " << round;
        ASSERT_EQ(waiters.load(), kThreads - 1) << "round " << round;
    }
}

} // namespace
