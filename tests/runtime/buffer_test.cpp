/*
 * Exercises the reference-counted byte Buffer together with the pool it is drawn from. Each test
 * takes a Buffer with buffer_alloc, changes it and drops its references with buffer_unref, reading
 * the struct fields directly in between. The tops of the pool's two free lists show who owns the
 * memory: a Buffer starts on a pooled chunk, and once it has grown onto a heap block only its
 * record goes back to the pool.
 */
#include "runtime/buffer.h"
#include "support/pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Buffer, NewBufferState)
{
    TestBufferPool bpool(64, 4);
    Buffer *buf = buffer_alloc(&bpool.pool);
    EXPECT_EQ(buf->len, 0);
    EXPECT_EQ(buf->capacity, 64);
    EXPECT_EQ(buf->refs, 1);
    EXPECT_EQ(buf->pool, &bpool.pool);
    EXPECT_EQ(buf->data[0], '\0');
    buffer_unref(buf);
}

TEST(Buffer, NulRuleAtExactFill)
{
    TestBufferPool bpool(16, 4);
    Buffer *buf = buffer_alloc(&bpool.pool);
    std::string bytes(15, 'a');
    buffer_add(buf, bytes.data(), 15);
    // With 15 of 16 bytes used, the terminator still fits in the last slot.
    EXPECT_EQ(buf->data[15], '\0');
    buf->data[15] = 'X';  // a marker: the exact fill must not overwrite it
    buffer_add(buf, "b", 1);
    EXPECT_EQ(buf->len, 16);
    EXPECT_EQ(buf->capacity, 16);
    // The 17th byte forces one doubling, 16 to 32, which makes room for a terminator at index 17
    // again.
    buffer_add(buf, "c", 1);
    EXPECT_EQ(buf->capacity, 32);
    EXPECT_EQ(buf->len, 17);
    EXPECT_EQ(buf->data[17], '\0');
    EXPECT_EQ(std::string(buf->data, 17), bytes + "bc");
    buffer_unref(buf);
}

TEST(Buffer, ExactCapacityAppendLeavesNoNul)
{
    TestBufferPool bpool(8, 4);
    Buffer *buf = buffer_alloc(&bpool.pool);
    memset(buf->data, 'Z', 8);
    buffer_add(buf, "12345678", 8);
    EXPECT_EQ(buf->capacity, 8);
    EXPECT_EQ(memcmp(buf->data, "12345678", 8), 0);
    // At length 8 a terminator would land at index 8, one past the block.
    buffer_add(buf, "", 0);  // no room: nothing written
    EXPECT_EQ(buf->len, 8);
    buffer_unref(buf);
}

TEST(Buffer, GrowsByDoublingAsOftenAsNeeded)
{
    TestBufferPool bpool(512, 4);
    Buffer *buf = buffer_alloc(&bpool.pool);
    std::string first(500, 'x'), second(700, 'y');
    buffer_add(buf, first.data(), 500);
    // The sum is 1200 bytes: 512 doubled once gives 1024, still too small, so a second doubling to
    // 2048 is needed.
    buffer_add(buf, second.data(), 700);
    EXPECT_EQ(buf->capacity, 2048);
    EXPECT_EQ(buf->len, 1200);
    EXPECT_EQ(std::string(buf->data, 1200), first + second);
    EXPECT_EQ(buf->data[1200], '\0');
    buffer_unref(buf);
}

TEST(Buffer, GrowReturnsChunkToPoolOnlyOnce)
{
    TestBufferPool bpool(32, 4);  // 4 chunks ready
    Buffer *buf = buffer_alloc(&bpool.pool);
    char *chunk = buf->data;
    EXPECT_EQ(bpool.pool.data_pool.top, 3);
    buffer_add(buf, "hello", 5);
    // An explicit grow takes the capacity as given: 100, not the next doubling of 32.
    buffer_grow(buf, 100);
    EXPECT_EQ(bpool.pool.data_pool.top, 4) << "the chunk goes back to the free list";
    EXPECT_EQ(bpool.pool.data_pool.items[3], chunk);
    EXPECT_EQ(buf->capacity, 100);
    EXPECT_EQ(buf->len, 5);
    EXPECT_EQ(memcmp(buf->data, "hello", 5), 0);
    // This block never came from the pool, so the free list must stay at 4.
    buffer_grow(buf, 300);  // the first heap block goes to the heap
    EXPECT_EQ(bpool.pool.data_pool.top, 4);
    EXPECT_EQ(memcmp(buf->data, "hello", 5), 0);
    buffer_unref(buf);
    EXPECT_EQ(bpool.pool.data_pool.top, 4) << "a grown buffer gives its block to the heap";
    EXPECT_EQ(bpool.pool.record_pool.top, 4) << "its record goes back to the record pool";
}

TEST(Buffer, ReleaseReturnsChunkAndRecord)
{
    TestBufferPool bpool(32, 4);
    Buffer *buf = buffer_alloc(&bpool.pool);
    EXPECT_EQ(bpool.pool.data_pool.top, 3);
    EXPECT_EQ(bpool.pool.record_pool.top, 3);
    buffer_unref(buf);
    EXPECT_EQ(bpool.pool.data_pool.top, 4);
    EXPECT_EQ(bpool.pool.record_pool.top, 4);
}

TEST(Buffer, AddInt)
{
    struct IntCase {
        int32_t value;
        const char *text;
    };
    // INT32_MIN is the edge case: its magnitude, 2147483648, does not fit in an int32_t, so plain
    // negation would overflow.
    const IntCase cases[] = {{-42, "-42"}, {0, "0"}, {8080, "8080"}, {INT32_MIN, "-2147483648"}};
    TestBufferPool bpool(64, 4);
    for (const IntCase &c : cases) {
        Buffer *buf = buffer_alloc(&bpool.pool);
        buffer_add(buf, "p=", 2);
        buffer_add_int(buf, c.value);
        EXPECT_EQ(std::string(buf->data, buf->len), std::string("p=") + c.text) << c.value;
        EXPECT_EQ(buf->data[buf->len], '\0');
        buffer_unref(buf);
    }
}

TEST(Buffer, ResetKeepsGrownBlock)
{
    TestBufferPool bpool(8, 4);
    Buffer *buf = buffer_alloc(&bpool.pool);
    buffer_add(buf, "0123456789", 10);
    char *block = buf->data;
    // Ten bytes had doubled the capacity from 8 to 16; a reset empties the Buffer but keeps that
    // block for reuse.
    buffer_reset(buf);
    EXPECT_EQ(buf->len, 0);
    EXPECT_EQ(buf->capacity, 16);
    EXPECT_EQ(buf->data, block);
    EXPECT_EQ(buf->data[0], '\0');
    buffer_unref(buf);
}

TEST(Buffer, ReferenceCounting)
{
    TestBufferPool bpool(8, 4);
    Buffer *buf = buffer_alloc(&bpool.pool);
    EXPECT_EQ(buffer_ref(buf), buf);
    EXPECT_EQ(buf->refs, 2);
    // Taken while two references exist: the first unref must leave this mark alone, and only the
    // second returns the record.
    int free_records = bpool.pool.record_pool.top;
    buffer_unref(buf);
    EXPECT_EQ(buf->refs, 1);
    EXPECT_EQ(bpool.pool.record_pool.top, free_records);
    buffer_unref(buf);
    EXPECT_EQ(bpool.pool.record_pool.top, free_records + 1);
    // A null Buffer is accepted and ignored.
    buffer_unref(nullptr);
}

}  // namespace
