#include "hangguard.h"
#include "netplatform.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

namespace {

struct NameCase
{
    const char* given;
    const char* kept;
};

class ThreadNameTest : public testing::TestWithParam<NameCase>
{};

struct Seen
{
    char name[32] = {};
    PLT_THREAD* self = nullptr;
    PLT_EVENT done;
};

void recordNameAndSelf(void* context)
{
    Seen* seen = static_cast<Seen*>(context);
    pthread_getname_np(pthread_self(), seen->name, sizeof(seen->name));
    seen->self = PltCurrentThread();
    PltSetEvent(&seen->done);
}

TEST_P(ThreadNameTest, KeepsAtMost15Characters)
{
    Seen seen;
    PLT_THREAD thread;
    ASSERT_EQ(PltCreateThread(GetParam().given, recordNameAndSelf, &seen, &thread), 0);
    finishOrAbort("join", [&] { PltJoinThread(&thread); });
    EXPECT_STREQ(seen.name, GetParam().kept);
    EXPECT_EQ(seen.self, &thread);
}

INSTANTIATE_TEST_SUITE_P(Thread, ThreadNameTest,
                         testing::Values(NameCase{"VideoRecv", "VideoRecv"},
                                         NameCase{"InvRefFrames", "InvRefFrames"},
                                         NameCase{"Async Conn Start", "Async Conn Star"},
                                         NameCase{"ControlReceiverThread", "ControlReceiver"}),
                         [](const testing::TestParamInfo<NameCase>& info) {
                             std::string name;
                             for (const char* c = info.param.given; *c != '\0'; c++) {
                                 if (*c != ' ') {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

TEST(Thread, DetachedThreadRunsWithItsName)
{
    Seen seen;
    ASSERT_EQ(PltCreateDetachedThread("AsyncTerm", recordNameAndSelf, &seen), 0);
    finishOrAbort("detached thread", [&] { PltWaitForEvent(&seen.done); });
    EXPECT_STREQ(seen.name, "AsyncTerm");
    EXPECT_NE(seen.self, nullptr);
}

struct Sleeper
{
    PLT_THREAD thread;
    PLT_EVENT started;
    bool interruptedAfterSleep = false;
};

void sleepAnHour(void* context)
{
    Sleeper* sleeper = static_cast<Sleeper*>(context);
    PltSetEvent(&sleeper->started);
    PltSleepMsInterruptible(&sleeper->thread, 60 * 60 * 1000);
    sleeper->interruptedAfterSleep = PltIsThreadInterrupted(&sleeper->thread);
}

// The sleep is an hour long: only the interrupt can end it within the hang guard.
TEST(Thread, InterruptEndsAnInterruptibleSleep)
{
    Sleeper sleeper;
    ASSERT_EQ(PltCreateThread("VideoPing", sleepAnHour, &sleeper, &sleeper.thread), 0);
    EXPECT_FALSE(PltIsThreadInterrupted(&sleeper.thread));
    finishOrAbort("interrupted sleep", [&] {
        PltWaitForEvent(&sleeper.started);
        PltInterruptThread(&sleeper.thread);
        PltJoinThread(&sleeper.thread);
    });
    EXPECT_TRUE(sleeper.interruptedAfterSleep);
}

void doNothing(void*) {}

// A connection reuses its thread records; each start begins uninterrupted.
TEST(Thread, RecordCanBeReusedAfterJoin)
{
    PLT_THREAD thread;
    ASSERT_EQ(PltCreateThread("LossStats", doNothing, nullptr, &thread), 0);
    PltInterruptThread(&thread);
    finishOrAbort("join", [&] { PltJoinThread(&thread); });
    ASSERT_EQ(PltCreateThread("LossStats", doNothing, nullptr, &thread), 0);
    EXPECT_FALSE(PltIsThreadInterrupted(&thread));
    finishOrAbort("join", [&] { PltJoinThread(&thread); });
}

TEST(Event, StaysSetUntilClearedAndReleasesAWaiter)
{
    PLT_EVENT event;
    PltSetEvent(&event);
    // Manual reset: any number of waits pass while it is set.
    finishOrAbort("wait on a set event", [&] {
        PltWaitForEvent(&event);
        PltWaitForEvent(&event);
    });

    PltClearEvent(&event);
    bool released = false;
    std::thread waiter([&] {
        PltWaitForEvent(&event);
        released = true;
    });
    PltSleepMs(20); // let the waiter block; it must be released either way
    PltSetEvent(&event);
    finishOrAbort("waiter released by set", [&] { waiter.join(); });
    EXPECT_TRUE(released);
}

// Stage 1 holds the socket library twice (sockets and the control transport) and its clean-up
// lets go of exactly that: a connection after another leaves nothing held, and a second clean-up
// does not let go of holds that belong to someone else.
TEST(Platform, StartsAndCleansUpOncePerConnection)
{
    // Someone else's hold (a STUN query, say) that no connection may release.
    ASSERT_EQ(NetInitializeSockets(), 0);
    const int sockets = NetSocketsHeld();
    const int transports = NetControlTransportsHeld();
    for (int connection = 0; connection < 2; connection++) {
        SCOPED_TRACE(connection);
        ASSERT_EQ(PltInitializePlatform(), 0);
        EXPECT_EQ(NetSocketsHeld(), sockets + 1);
        EXPECT_EQ(NetControlTransportsHeld(), transports + 1);
        PltCleanupPlatform();
        EXPECT_EQ(NetSocketsHeld(), sockets);
        EXPECT_EQ(NetControlTransportsHeld(), transports);
    }
    PltCleanupPlatform(); // nothing of its own left to undo
    EXPECT_EQ(NetSocketsHeld(), sockets);
    EXPECT_EQ(NetControlTransportsHeld(), transports);
    NetCleanupSockets();
}

} // namespace
