/*
 * Exercises a pool of equal-sized heap objects kept on a free list that works as a stack. In these
 * tests top counts the objects on the list, while total also includes those handed out. The limit
 * max bounds the list, not the allocations: past it pool_alloc still succeeds, and pool_free gives
 * the surplus to the heap.
 */
#include "runtime/pool.h"
#include "support/pools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// count is the limit passed to pool_init; ready is the expected preallocation, the smaller of
// count and 10.
struct PoolCase {
    int count;
    int ready;
};

TEST(Pool, PreallocatesAtMostTen)
{
    const PoolCase cases[] = {{1, 1}, {4, 4}, {10, 10}, {100, 10}};
    for (const PoolCase &c : cases) {
        Pool pool;
        pool_init(&pool, 32, c.count);
        EXPECT_EQ(pool.top, c.ready) << "count " << c.count;
        EXPECT_EQ(pool.total, c.ready) << "count " << c.count;
        EXPECT_EQ(pool.max, c.count);
        EXPECT_EQ(pool.size, 32);
        pool_release(&pool);
    }
}

TEST(Pool, HandsOutFreeListInReverseThenHeap)
{
    Pool pool;
    pool_init(&pool, 16, 100);
    // Copied before any allocation, so that the original order can be compared later.
    std::vector<void *> preallocated(pool.items, pool.items + 10);
    std::vector<void *> got;
    for (int i = 0; i < 11; i++)
        got.push_back(pool_alloc(&pool));
    // Allocation takes from the end, so items[9] comes first and items[0] tenth; the eleventh
    // object is new and lifts total to 11.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(got[i], preallocated[9 - i]) << "alloc " << i;
    EXPECT_EQ(pool.top, 0);
    EXPECT_EQ(pool.total, 11);
    for (void *object : got)
        pool_free(&pool, object);
    EXPECT_EQ(pool.top, 11);
    // Most recently freed comes out first.
    EXPECT_EQ(pool_alloc(&pool), got[10]);
    pool_free(&pool, got[10]);
    pool_release(&pool);
}

TEST(Pool, FullFreeListGivesBackToHeap)
{
    Pool pool;
    pool_init(&pool, 8, 2);
    void *extra = pool_alloc(&pool);
    void *a = pool_alloc(&pool);
    void *b = pool_alloc(&pool);  // from the heap
    EXPECT_EQ(pool.total, 3);
    pool_free(&pool, a);
    pool_free(&pool, b);
    EXPECT_EQ(pool.top, 2);
    pool_free(&pool, extra);  // list full: back to the heap
    EXPECT_EQ(pool.top, 2);
    EXPECT_EQ(pool.total, 2);
    pool_release(&pool);
}

TEST(Pool, IsEmptyOnlyWhenExhausted)
{
    Pool pool;
    pool_init(&pool, 8, 12);  // 10 ready, max 12
    std::vector<void *> out;
    EXPECT_EQ(pool_is_empty(&pool), 0);
    for (int i = 0; i < 10; i++)
        out.push_back(pool_alloc(&pool));
    EXPECT_EQ(pool_is_empty(&pool), 0) << "total 10 < max 12";
    // These two come from the heap and bring total from 10 to the limit of 12.
    out.push_back(pool_alloc(&pool));
    out.push_back(pool_alloc(&pool));
    EXPECT_EQ(pool_is_empty(&pool), 1) << "total 12, nothing free";
    out.push_back(pool_alloc(&pool));  // still succeeds
    EXPECT_NE(out.back(), nullptr);
    pool_free(&pool, out.back());
    out.pop_back();
    EXPECT_EQ(pool_is_empty(&pool), 0) << "one on the free list";
    // One object is already on the list, so eleven of these twelve fill it to 12 and the last goes
    // to the heap.
    for (void *object : out)
        pool_free(&pool, object);
    pool_release(&pool);
}

}  // namespace
