// A growable ring of pointers with a mutex and a condition variable. One
// slot always stays free: the ring is full when (tail + 1) % capacity == head.
#pragma once

#include <pthread.h>

#include <cstdint>

struct Queue {
    int32_t head;      // slot of the oldest item
    int32_t tail;      // slot the next item goes into
    int32_t length;    // items held
    int32_t capacity;  // slots in the ring
    void **items;      // the ring
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

void queue_init(Queue *queue, int capacity);
void queue_add_fast(Queue *queue, void *item);
void queue_add(Queue *queue, void *item);
void *queue_remove_wait(Queue *queue);
int queue_remove_many(Queue *queue, void **items, int max);
int queue_is_empty(const Queue *queue);
int queue_length(const Queue *queue);
// The length read under the mutex, for a queue that other threads fill.
int queue_length_locked(Queue *queue);
