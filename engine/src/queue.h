// The engine's bounded blocking queue: a FIFO of caller-owned items between threads.
//
// Items belong to the caller throughout. Each is linked through a BoundedQueueEntry that the
// caller provides (embedded in the item or allocated with it); the entry must stay valid while
// the item is queued, and the queue never frees either.
//
// Any thread may offer, shut down, drain or wake. Each queue has a single consumer: only one
// thread polls, peeks or waits, because every wake-up signals one waiter.
#pragma once

#include "platform.h"

// Results of the queue operations.
#define BOUNDED_QUEUE_SUCCESS 0
#define BOUNDED_QUEUE_INTERRUPTED 1    // shut down, or drained and empty
#define BOUNDED_QUEUE_BOUND_EXCEEDED 2 // the queue holds its limit
#define BOUNDED_QUEUE_NO_ELEMENT 3     // empty
#define BOUNDED_QUEUE_WOKEN 4          // boundedQueueWake was called

struct BoundedQueueEntry
{
    BoundedQueueEntry* next;
    void* data;
};

struct BoundedQueue
{
    // Everything below is guarded by `mutex`; use the functions, not the fields.
    PLT_MUTEX mutex;
    PLT_COND cond;
    BoundedQueueEntry* head = nullptr;
    BoundedQueueEntry* tail = nullptr;
    int count = 0;
    int limit = 0;
    bool shutdown = false;
    bool drained = false;
    bool woken = false;
};

// Empties the queue and clears its flags; `limit` is the most items it will hold.
void boundedQueueInit(BoundedQueue* queue, int limit);
// Hands back the items still queued, linked through `next` in queue order, for the owner to
// free. The queue answers 1 to everything afterwards, until initialised again.
BoundedQueueEntry* boundedQueueDestroy(BoundedQueue* queue);

// Appends `data` linked through `entry`. 1 when shut down or drained, 2 when full, else 0.
int boundedQueueOffer(BoundedQueue* queue, void* data, BoundedQueueEntry* entry);
// Removes the head into *data (0). 1 when shut down, or when empty and drained; 3 when empty.
int boundedQueuePoll(BoundedQueue* queue, void** data);
// Like boundedQueuePoll, but leaves the head queued.
int boundedQueuePeek(BoundedQueue* queue, void** data);
// Blocks for the head. 1 when shut down; 4 once per boundedQueueWake, even with items queued;
// 1 when drained and empty; else removes the head into *data and returns 0.
int boundedQueueWait(BoundedQueue* queue, void** data);
// Lowers a raised limit towards `floor` as the queue drains: to the items queued plus `floor`,
// never up, never below `floor`. An offer then always finds `floor` free places.
void boundedQueueNarrowLimit(BoundedQueue* queue, int floor);
// Removes every item at once; they come back linked in queue order (null when empty).
BoundedQueueEntry* boundedQueueFlush(BoundedQueue* queue);

// Refuses offers and ends the consumer's wait; queued items stay for destroy or flush.
void boundedQueueShutdown(BoundedQueue* queue);
// Refuses offers, but the consumer still gets the queued items before its wait ends.
void boundedQueueDrain(BoundedQueue* queue);
// Ends the consumer's current (or next) wait with 4.
void boundedQueueWake(BoundedQueue* queue);

int boundedQueueCount(BoundedQueue* queue);
