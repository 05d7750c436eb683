/*
 * Hands out fixed-size blocks from a stack of free ones and falls back on the heap, ending the
 * process when the heap has nothing left.
 */
#include "runtime/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

void *heap_alloc(size_t size)
{
    // malloc(0) may return null, which would look like exhaustion, so one byte is asked for.
    void *block = malloc(size > 0 ? size : 1);
    if (block == nullptr) {
        fprintf(stderr, "quendril: out of memory (%zu bytes)\n", size);
        exit(1);
    }
    return block;
}

void *heap_calloc(size_t count, size_t size)
{
    void *block = calloc(count > 0 ? count : 1, size > 0 ? size : 1);
    if (block == nullptr) {
        fprintf(stderr, "quendril: out of memory (%zu x %zu bytes)\n", count, size);
        exit(1);
    }
    return block;
}

void pool_init(Pool *pool, int size, int count)
{
    pool->size = size;
    pool->max = count;
    pool->items = static_cast<void **>(heap_alloc(sizeof(void *) * static_cast<size_t>(count)));
    int ready = std::min(POOL_PREALLOC, count);
    for (int i = 0; i < ready; i++)
        pool->items[i] = heap_alloc(static_cast<size_t>(size));
    pool->top = ready;
    pool->total = ready;
}

void *pool_alloc(Pool *pool)
{
    // The block freed last is handed out first, with its old contents.
    if (pool->top > 0)
        return pool->items[--pool->top];
    pool->total++;
    return heap_alloc(static_cast<size_t>(pool->size));
}

void pool_free(Pool *pool, void *object)
{
    if (pool->top == pool->max) {
        free(object);
        pool->total--;
        return;
    }
    pool->items[pool->top++] = object;
}

int pool_is_empty(const Pool *pool)
{
    // True once max objects or more exist and none is free; pool_alloc still succeeds then, from
    // the heap.
    return pool->total >= pool->max && pool->top == 0;
}
