// Free-list object pools. A pool never refuses: it takes from the heap when
// its free list is empty and gives back to the heap when the list is full.
#pragma once

#include <cstddef>
#include <cstdint>

struct Pool {
    int32_t size;   // bytes of every object
    int32_t total;  // objects on the free list plus those handed out
    int32_t max;    // capacity of the free list
    void **items;   // the free list, a stack: slots 0 .. top - 1
    int32_t top;    // objects on the free list
};

// Objects pre-allocated by pool_init (fewer when the free list is smaller).
constexpr int POOL_PREALLOC = 10;

void pool_init(Pool *pool, int size, int count);
void *pool_alloc(Pool *pool);
void pool_free(Pool *pool, void *object);
int pool_is_empty(const Pool *pool);

// The one place that meets heap exhaustion: the process cannot go on with a
// null block, so it says so on standard error and exits with status 1.
void *heap_alloc(size_t size);
void *heap_calloc(size_t count, size_t size);
