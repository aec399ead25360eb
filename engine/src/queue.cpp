/*
 * Implements the bounded queue declared in queue.h as a singly linked list of caller-provided
 * entries, with every operation run under the queue's one mutex. Producers append at `tail`, and
 * the single consumer takes from `head` through poll, peek or wait. Shutdown, drain and wake are
 * flags that the waiting consumer's predicate checks, each followed by a notify. takeHead and
 * takeAll only change links and `count`, so they must be called with the lock held.
 */
#include "queue.h"

#include <algorithm>

namespace {

using Lock = std::unique_lock<std::mutex>;

// The caller must hold the lock and know the queue is not empty. Clearing `tail` when the last
// entry leaves keeps the empty test in boundedQueueOffer true.
BoundedQueueEntry* takeHead(BoundedQueue* queue)
{
    BoundedQueueEntry* entry = queue->head;
    queue->head = entry->next;
    if (queue->head == nullptr) {
        queue->tail = nullptr;
    }
    queue->count--;
    entry->next = nullptr;
    return entry;
}

// Hands over the whole chain as it stands; the entries keep their `next` links, so the result
// reads in queue order.
BoundedQueueEntry* takeAll(BoundedQueue* queue)
{
    BoundedQueueEntry* all = queue->head;
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
    return all;
}

// Shutdown wins over queued items. Drain only ends things once the queue is empty, so the consumer
// still receives everything offered before the drain.
int pollOrPeek(BoundedQueue* queue, void** data, bool remove)
{
    Lock lock(queue->mutex.mutex);
    if (queue->shutdown) {
        return BOUNDED_QUEUE_INTERRUPTED;
    }
    if (queue->head == nullptr) {
        return queue->drained ? BOUNDED_QUEUE_INTERRUPTED : BOUNDED_QUEUE_NO_ELEMENT;
    }
    *data = remove ? takeHead(queue)->data : queue->head->data;
    return BOUNDED_QUEUE_SUCCESS;
}

} // namespace

// Takes the lock even here, so a thread still touching a previously destroyed queue sees either
// the old state or the new one.
void boundedQueueInit(BoundedQueue* queue, int limit)
{
    Lock lock(queue->mutex.mutex);
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
    queue->limit = limit;
    queue->shutdown = false;
    queue->drained = false;
    queue->woken = false;
}

BoundedQueueEntry* boundedQueueDestroy(BoundedQueue* queue)
{
    Lock lock(queue->mutex.mutex);
    // A consumer that should have been stopped first still gets out instead of hanging.
    queue->shutdown = true;
    queue->cond.cond.notify_one();
    return takeAll(queue);
}

void boundedQueueNarrowLimit(BoundedQueue* queue, int floor)
{
    Lock lock(queue->mutex.mutex);
    if (queue->limit > floor) {
        // Example: limit 64, floor 8, count 20 gives min(64, 28) = 28. At count 0 it gives 8. A
        // limit already at or below `floor` is left alone.
        queue->limit = std::max(floor, std::min(queue->limit, queue->count + floor));
    }
}

int boundedQueueOffer(BoundedQueue* queue, void* data, BoundedQueueEntry* entry)
{
    Lock lock(queue->mutex.mutex);
    // Checked before the bound, so a stopped queue reports 1 even when it is also full.
    if (queue->shutdown || queue->drained) {
        return BOUNDED_QUEUE_INTERRUPTED;
    }
    if (queue->count >= queue->limit) {
        return BOUNDED_QUEUE_BOUND_EXCEEDED;
    }
    entry->data = data;
    entry->next = nullptr;
    if (queue->tail == nullptr) {
        queue->head = entry;
        // Only an empty queue can have a waiting consumer.
        queue->cond.cond.notify_one();
    } else {
        queue->tail->next = entry;
    }
    queue->tail = entry;
    queue->count++;
    return BOUNDED_QUEUE_SUCCESS;
}

int boundedQueuePoll(BoundedQueue* queue, void** data)
{
    return pollOrPeek(queue, data, true);
}

int boundedQueuePeek(BoundedQueue* queue, void** data)
{
    return pollOrPeek(queue, data, false);
}

int boundedQueueWait(BoundedQueue* queue, void** data)
{
    Lock lock(queue->mutex.mutex);
    // The predicate guards against spurious wake-ups and against notifies sent before the consumer
    // started waiting, because the flags stay set until the consumer reads them.
    queue->cond.cond.wait(lock, [queue] {
        return queue->head != nullptr || queue->shutdown || queue->drained || queue->woken;
    });
    if (queue->shutdown) {
        return BOUNDED_QUEUE_INTERRUPTED;
    }
    // Checked before the queued items, so a wake is reported even when data is waiting. Clearing
    // the flag makes each wake end only one wait.
    if (queue->woken) {
        queue->woken = false;
        return BOUNDED_QUEUE_WOKEN;
    }
    if (queue->head == nullptr) {
        return BOUNDED_QUEUE_INTERRUPTED; // drained and empty
    }
    *data = takeHead(queue)->data;
    return BOUNDED_QUEUE_SUCCESS;
}

BoundedQueueEntry* boundedQueueFlush(BoundedQueue* queue)
{
    Lock lock(queue->mutex.mutex);
    return takeAll(queue);
}

void boundedQueueShutdown(BoundedQueue* queue)
{
    Lock lock(queue->mutex.mutex);
    queue->shutdown = true;
    queue->cond.cond.notify_one();
}

void boundedQueueDrain(BoundedQueue* queue)
{
    Lock lock(queue->mutex.mutex);
    queue->drained = true;
    queue->cond.cond.notify_one();
}

void boundedQueueWake(BoundedQueue* queue)
{
    Lock lock(queue->mutex.mutex);
    queue->woken = true;
    queue->cond.cond.notify_one();
}

int boundedQueueCount(BoundedQueue* queue)
{
    Lock lock(queue->mutex.mutex);
    return queue->count;
}
