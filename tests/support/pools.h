// Test-side teardown of pools. The daemon keeps its pools for the life of the
// process; tests free them so that the leak checker sees only real leaks.
#pragma once

#include <cstdlib>

#include "runtime/buffer.h"
#include "runtime/pool.h"

inline void pool_release(Pool *pool)
{
    for (int i = 0; i < pool->top; i++)
        free(pool->items[i]);
    free(pool->items);
    pool->items = nullptr;
    pool->top = 0;
}

inline void bufferpool_release(BufferPool *bpool)
{
    pool_release(&bpool->data_pool);
    pool_release(&bpool->record_pool);
}

// A BufferPool for one test; every Buffer drawn from it must be unref'd first.
struct TestBufferPool {
    BufferPool pool;
    TestBufferPool(int size, int count) { bufferpool_init(&pool, size, count); }
    ~TestBufferPool() { bufferpool_release(&pool); }
    TestBufferPool(const TestBufferPool &) = delete;
    TestBufferPool &operator=(const TestBufferPool &) = delete;
};
