#include "runtime/queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/pool.h"

void queue_init(Queue *queue, int capacity)
{
    queue->head = 0;
    queue->tail = 0;
    queue->length = 0;
    queue->capacity = capacity;
    queue->items = static_cast<void **>(heap_calloc(static_cast<size_t>(capacity), sizeof(void *)));
    pthread_mutex_init(&queue->mutex, nullptr);
    pthread_cond_init(&queue->cond, nullptr);
}

// Doubles a full ring, moving its capacity - 1 items to slots 0, 1, ...
static void queue_grow(Queue *queue)
{
    int old_capacity = queue->capacity;
    void **ring = static_cast<void **>(heap_alloc(sizeof(void *) * 2 * static_cast<size_t>(old_capacity)));
    int moved = 0;
    // With capacity 4, head 2 and tail 1, the items in slots 2, 3 and 0 move to 0, 1 and 2; tail
    // becomes 3 and capacity 8.
    for (int slot = queue->head; slot != queue->tail; slot = (slot + 1) % old_capacity)
        ring[moved++] = queue->items[slot];
    free(queue->items);
    queue->items = ring;
    queue->head = 0;
    queue->tail = old_capacity - 1;
    queue->capacity = 2 * old_capacity;
}

void queue_add_fast(Queue *queue, void *item)
{
    // Grows while one slot is still free, since filling it would make head equal tail, which means
    // empty.
    if ((queue->tail + 1) % queue->capacity == queue->head)
        queue_grow(queue);
    queue->items[queue->tail] = item;
    queue->tail = (queue->tail + 1) % queue->capacity;
    queue->length++;
}

// Every item wakes a waiter: with several consumers, one that is still busy
// with an earlier item would otherwise leave this one to wait behind it
// while the others sleep.
void queue_add(Queue *queue, void *item)
{
    pthread_mutex_lock(&queue->mutex);
    queue_add_fast(queue, item);
    pthread_cond_signal(&queue->cond);
    pthread_mutex_unlock(&queue->mutex);
}

void *queue_remove_wait(Queue *queue)
{
    pthread_mutex_lock(&queue->mutex);
    // Tested in a loop because a condition wait can return without a signal, or after another
    // thread took the item.
    while (queue->head == queue->tail)
        pthread_cond_wait(&queue->cond, &queue->mutex);
    void *item = queue->items[queue->head];
    queue->head = (queue->head + 1) % queue->capacity;
    queue->length--;
    pthread_mutex_unlock(&queue->mutex);
    return item;
}

int queue_remove_many(Queue *queue, void **items, int max)
{
    // Never waits: an empty queue gives 0. With 5 items from slot 0 and max 3, the block copy
    // leaves head at 3; the next call takes the other 2 one by one and resets the ring.
    pthread_mutex_lock(&queue->mutex);
    int taken = 0;
    if (queue->head == 0) {
        // The items lie in one run from slot 0: one block copy.
        taken = std::min(max, queue->tail);
        if (taken > 0)
            memcpy(items, queue->items, sizeof(void *) * static_cast<size_t>(taken));
        queue->length -= taken;
        queue->head = taken;
    } else {
        while (taken < max && queue->head != queue->tail) {
            items[taken++] = queue->items[queue->head];
            queue->head = (queue->head + 1) % queue->capacity;
            queue->length--;
        }
    }
    // An emptied queue starts again at slot 0, so the next batch is a block copy.
    if (queue->head == queue->tail) {
        queue->head = 0;
        queue->tail = 0;
    }
    pthread_mutex_unlock(&queue->mutex);
    return taken;
}

int queue_is_empty(const Queue *queue)
{
    return queue->length == 0;
}

int queue_length(const Queue *queue)
{
    return queue->length;
}

int queue_length_locked(Queue *queue)
{
    pthread_mutex_lock(&queue->mutex);
    int length = queue->length;
    pthread_mutex_unlock(&queue->mutex);
    return length;
}
