/*
 * Exercises BoundedQueue through its C-style calls with a table of named cases. Each case is a
 * list of Steps run in order against a fresh queue. Separate tests cover destroy, a wait blocked
 * until another thread acts, and a producer and consumer sharing a queue of limit 4. Items belong
 * to the caller: each Item carries the BoundedQueueEntry the queue links it by, and the void*
 * handed back is the Item itself, read through its value. Every boundedQueueWait runs inside
 * finishOrAbort.
 */
#include "hangguard.h"
#include "queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The queue never sees Item as such: offer is given the Item as its data pointer and the embedded
// entry as the link, and value is what the checks read back to tell which item came out.
struct Item
{
    BoundedQueueEntry entry;
    int value;
};

enum class Op
{
    Fill, // offer items 1..n, each must be accepted
    Offer,
    Poll,
    Peek,
    Wait,
    Flush, // expect = number of items handed back, in order from item 1
    Shutdown,
    Drain,
    Wake,
    Count, // expect = count
};

// One queue call and its check; expect is compared raw against the call's return code, so the
// tables rely on the numeric values of the BOUNDED_QUEUE_* codes.
struct Step
{
    Op op;
    int expect;   // the operation's result (Flush, Count: see Op)
    int item = 0; // Fill: how many; Offer: the item; Poll/Peek/Wait: the item handed out on 0
};

// name becomes the generated test name, limit goes to boundedQueueInit, and steps run top to
// bottom against one queue, so each step sees what earlier steps left behind.
struct QueueCase
{
    const char* name;
    int limit;
    std::vector<Step> steps;
};

// Worked example, first case: limit 30, Fill offers items 1..29, item 30 is still accepted as the
// thirtieth, item 31 is refused with code 2, and Count then sees 30.
const QueueCase kCases[] = {
    {"LimitAcceptsTheLastAndRefusesOneMore",
     30,
     {{Op::Fill, 0, 29}, {Op::Offer, 0, 30}, {Op::Offer, 2, 31}, {Op::Count, 30}}},
    {"HandsItemsOutInOrder",
     30,
     {{Op::Fill, 0, 3}, {Op::Wait, 0, 1}, {Op::Poll, 0, 2}, {Op::Wait, 0, 3}, {Op::Poll, 3}}},
    {"PeekLeavesTheHead",
     30,
     {{Op::Peek, 3}, {Op::Fill, 0, 2}, {Op::Peek, 0, 1}, {Op::Count, 2}, {Op::Poll, 0, 1}}},
    {"DrainedRefusesOffersButHandsOutWhatIsQueued",
     30,
     {{Op::Fill, 0, 2},
      {Op::Drain, 0},
      {Op::Offer, 1, 3},
      {Op::Poll, 0, 1},
      {Op::Wait, 0, 2},
      {Op::Wait, 1},
      {Op::Poll, 1},
      {Op::Peek, 1}}},
    {"WokenWaitReturnsOnceEvenWithItemsQueued",
     30,
     {{Op::Fill, 0, 1}, {Op::Wake, 0}, {Op::Wait, 4}, {Op::Count, 1}, {Op::Wait, 0, 1}}},
    {"ShutDownRefusesEverything",
     30,
     {{Op::Fill, 0, 1},
      {Op::Shutdown, 0},
      {Op::Offer, 1, 2},
      {Op::Poll, 1},
      {Op::Peek, 1},
      {Op::Wait, 1}}},
    {"ShutDownComesBeforeWoken", 30, {{Op::Wake, 0}, {Op::Shutdown, 0}, {Op::Wait, 1}}},
    {"FlushTakesEverythingAndEmpties",
     30,
     {{Op::Fill, 0, 3}, {Op::Flush, 3}, {Op::Count, 0}, {Op::Poll, 3}, {Op::Flush, 0}}},
    {"FullQueueAcceptsAgainAfterATake",
     2,
     {{Op::Fill, 0, 2}, {Op::Offer, 2, 3}, {Op::Poll, 0, 1}, {Op::Offer, 0, 3}, {Op::Count, 2}}},
};

class QueueCaseTest : public testing::TestWithParam<QueueCase>
{
protected:
    // Index equals value (set in SetUp), so offering n hands over items[n] whose value is n; steps
    // may use items 1..39.
    Item items[40];
    BoundedQueue queue;

    void SetUp() override
    {
        for (int i = 0; i < 40; i++) {
            items[i].value = i;
        }
        // A fresh queue per case with that case's bound, so no state carries over between cases.
        boundedQueueInit(&queue, GetParam().limit);
    }

    // The chain that destroy returns is dropped here; the items belong to the fixture, not to the
    // queue.
    void TearDown() override { boundedQueueDestroy(&queue); }

    static int valueOf(void* data) { return static_cast<Item*>(data)->value; }

    void offer(int n, int expect)
    {
        EXPECT_EQ(boundedQueueOffer(&queue, &items[n], &items[n].entry), expect) << "offer " << n;
    }

    // Shared check for Poll, Peek and Wait; the item is read only when both the result and the
    // expectation are success, so the nullptr data of a failed call is never dereferenced.
    void take(int result, int expect, int item, void* data, const char* what)
    {
        EXPECT_EQ(result, expect) << what;
        if (result == BOUNDED_QUEUE_SUCCESS && expect == BOUNDED_QUEUE_SUCCESS) {
            EXPECT_EQ(valueOf(data), item) << what;
        }
    }
};

TEST_P(QueueCaseTest, Steps)
{
    int stepNumber = 0;
    for (const Step& step : GetParam().steps) {
        // Labels any failure with the index of the step that produced it.
        SCOPED_TRACE("step " + std::to_string(stepNumber++));
        void* data = nullptr;
        switch (step.op) {
        case Op::Fill:
            for (int n = 1; n <= step.item; n++) {
                offer(n, BOUNDED_QUEUE_SUCCESS);
            }
            break;
        case Op::Offer:
            offer(step.item, step.expect);
            break;
        case Op::Poll: {
            const int result = boundedQueuePoll(&queue, &data);
            take(result, step.expect, step.item, data, "poll");
            break;
        }
        case Op::Peek: {
            const int result = boundedQueuePeek(&queue, &data);
            take(result, step.expect, step.item, data, "peek");
            break;
        }
        case Op::Wait: {
            // -1 matches no expect used by a Wait step in kCases, so a result the wait never wrote
            // cannot pass.
            int result = -1;
            finishOrAbort("wait", [&] { result = boundedQueueWait(&queue, &data); });
            take(result, step.expect, step.item, data, "wait");
            break;
        }
        case Op::Flush: {
            int n = 0;
            // Flush returns the taken items as a chain through next; ++n checks both that they
            // come out as 1, 2, 3 in order and how many there are.
            for (BoundedQueueEntry* e = boundedQueueFlush(&queue); e != nullptr; e = e->next) {
                EXPECT_EQ(valueOf(e->data), ++n);
            }
            EXPECT_EQ(n, step.expect) << "flushed";
            break;
        }
        case Op::Shutdown:
            boundedQueueShutdown(&queue);
            break;
        case Op::Drain:
            boundedQueueDrain(&queue);
            break;
        case Op::Wake:
            boundedQueueWake(&queue);
            break;
        case Op::Count:
            EXPECT_EQ(boundedQueueCount(&queue), step.expect) << "count";
            break;
        }
    }
}

// The lambda makes each case's name the test name, which is why the names are plain identifiers.
INSTANTIATE_TEST_SUITE_P(BoundedQueue, QueueCaseTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<QueueCase>& info) {
                             return std::string(info.param.name);
                         });

// Item 1 is polled first, so destroy must hand back only items 2 and 3 in queue order, and
// afterwards the same queue answers an offer with BOUNDED_QUEUE_INTERRUPTED instead of accepting
// it.
TEST(BoundedQueue, DestroyHandsBackTheQueuedItemsInOrder)
{
    Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    BoundedQueue queue;
    boundedQueueInit(&queue, 30);
    for (Item& item : items) {
        ASSERT_EQ(boundedQueueOffer(&queue, &item, &item.entry), BOUNDED_QUEUE_SUCCESS);
    }
    void* data;
    ASSERT_EQ(boundedQueuePoll(&queue, &data), BOUNDED_QUEUE_SUCCESS);

    std::vector<int> left;
    for (BoundedQueueEntry* e = boundedQueueDestroy(&queue); e != nullptr; e = e->next) {
        left.push_back(static_cast<Item*>(e->data)->value);
    }
    EXPECT_EQ(left, (std::vector<int>{2, 3}));
    Item late{{}, 4};
    EXPECT_EQ(boundedQueueOffer(&queue, &late, &late.entry), BOUNDED_QUEUE_INTERRUPTED);
}

// What another thread does to end a consumer's blocked wait, and what the wait answers.
struct Waker
{
    const char* name;
    // Only the Offer waker uses the item; the others ignore it.
    void (*act)(BoundedQueue* queue, Item* item);
    int expect;
};

// With nothing queued, Drain ends the wait the same way Shutdown does, while Offer ends it with
// the offered item and Wake with BOUNDED_QUEUE_WOKEN.
const Waker kWakers[] = {
    {"Offer", [](BoundedQueue* q, Item* item) { boundedQueueOffer(q, item, &item->entry); },
     BOUNDED_QUEUE_SUCCESS},
    {"Wake", [](BoundedQueue* q, Item*) { boundedQueueWake(q); }, BOUNDED_QUEUE_WOKEN},
    {"Shutdown", [](BoundedQueue* q, Item*) { boundedQueueShutdown(q); },
     BOUNDED_QUEUE_INTERRUPTED},
    {"Drain", [](BoundedQueue* q, Item*) { boundedQueueDrain(q); }, BOUNDED_QUEUE_INTERRUPTED},
};

// Empty fixture that exists only to carry the Waker parameter.
class BlockedWaitTest : public testing::TestWithParam<Waker>
{};

TEST_P(BlockedWaitTest, EndsWhenAnotherThreadActs)
{
    BoundedQueue queue;
    boundedQueueInit(&queue, 30);
    Item item{{}, 7};
    int result = -1;
    void* data = nullptr;
    finishOrAbort("blocked wait", [&] {
        std::thread other([&] {
            // Give the consumer time to block; either order must end the wait.
            PltSleepMs(20);
            GetParam().act(&queue, &item);
        });
        result = boundedQueueWait(&queue, &data);
        // Joined inside the guarded block so the thread is done with queue and item before they
        // leave scope.
        other.join();
    });
    EXPECT_EQ(result, GetParam().expect);
    if (result == BOUNDED_QUEUE_SUCCESS) {
        // The data pointer must be the very Item the waker offered.
        EXPECT_EQ(data, &item);
    }
    boundedQueueDestroy(&queue);
}

INSTANTIATE_TEST_SUITE_P(BoundedQueue, BlockedWaitTest, testing::ValuesIn(kWakers),
                         [](const testing::TestParamInfo<Waker>& info) {
                             return std::string(info.param.name);
                         });

// A producer that outruns the consumer: nothing is lost or reordered across full and empty turns.
TEST(BoundedQueue, ProducerAndConsumerThreadsKeepOrder)
{
    // Far more items than the limit of 4, so the queue turns over about 500 times while both
    // threads run.
    constexpr int kItems = 2000;
    std::vector<Item> items(kItems);
    BoundedQueue queue;
    boundedQueueInit(&queue, 4);
    std::vector<int> received;
    finishOrAbort("producer and consumer", [&] {
        std::thread producer([&] {
            for (int i = 0; i < kItems; i++) {
                items[i].value = i;
                // Only BOUND_EXCEEDED is retried; any other result moves on to the next item.
                while (boundedQueueOffer(&queue, &items[i], &items[i].entry) ==
                       BOUNDED_QUEUE_BOUND_EXCEEDED) {
                    std::this_thread::yield();
                }
            }
            // Draining after the last offer lets the consumer still take what is queued, then
            // makes its wait return something other than success, which ends the loop below.
            boundedQueueDrain(&queue);
        });
        void* data;
        while (boundedQueueWait(&queue, &data) == BOUNDED_QUEUE_SUCCESS) {
            received.push_back(static_cast<Item*>(data)->value);
        }
        producer.join();
    });
    // ASSERT stops before the index loop when items were lost or duplicated.
    ASSERT_EQ(received.size(), size_t(kItems));
    for (int i = 0; i < kItems; i++) {
        ASSERT_EQ(received[i], i);
    }
    boundedQueueDestroy(&queue);
}

} // namespace
