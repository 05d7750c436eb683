/*
 * Keeps growable byte buffers with shared ownership. A buffer starts on a fixed-size pool chunk;
 * buffer_add doubles the capacity until the new bytes fit and has buffer_grow move the data to a
 * heap block. The last buffer_unref hands back the block first and the record after it.
 */
#include "runtime/buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void bufferpool_init(BufferPool *bpool, int size, int count)
{
    pool_init(&bpool->data_pool, size, count);
    pool_init(&bpool->record_pool, static_cast<int>(sizeof(Buffer)), count);
    bpool->size = size;
}

int bufferpool_is_empty(const BufferPool *bpool)
{
    return pool_is_empty(&bpool->data_pool);
}

Buffer *buffer_alloc(BufferPool *bpool)
{
    Buffer *buf = static_cast<Buffer *>(pool_alloc(&bpool->record_pool));
    buf->data = static_cast<char *>(pool_alloc(&bpool->data_pool));
    buf->data[0] = '\0';
    buf->len = 0;
    buf->capacity = bpool->size;
    buf->refs = 1;
    buf->pool = bpool;
    return buf;
}

// A block belongs to the pool only while the capacity is the chunk size.
static void release_block(Buffer *buf)
{
    if (buf->capacity == buf->pool->size)
        pool_free(&buf->pool->data_pool, buf->data);
    else
        free(buf->data);
}

void buffer_add(Buffer *buf, const char *bytes, int n)
{
    // Counted in 64 bits so neither the sum nor the doubling overflows. With capacity 1024, 1000
    // bytes held and 1100 to add, needed is 2100 and room goes 1024, 2048, 4096.
    int64_t needed = static_cast<int64_t>(buf->len) + n;
    int64_t room = buf->capacity;
    while (needed > room)
        room *= 2;
    if (room > INT32_MAX) {
        fprintf(stderr, "quendril: buffer of %lld bytes too large\n", static_cast<long long>(needed));
        exit(1);
    }
    if (room != buf->capacity)
        buffer_grow(buf, static_cast<int>(room));
    if (n > 0)
        memcpy(buf->data + buf->len, bytes, static_cast<size_t>(n));
    buf->len += n;
    if (buf->len < buf->capacity)
        buf->data[buf->len] = '\0';
}

void buffer_add_int(Buffer *buf, int32_t value)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%d", value);
    buffer_add(buf, text, n);
}

void buffer_grow(Buffer *buf, int capacity)
{
    char *block = static_cast<char *>(heap_alloc(static_cast<size_t>(capacity)));
    if (buf->len > 0)
        memcpy(block, buf->data, static_cast<size_t>(buf->len));
    // Must come before the new capacity is stored: release_block tells a pool chunk from a heap
    // block by the old one.
    release_block(buf);
    buf->data = block;
    buf->capacity = capacity;
}

void buffer_reset(Buffer *buf)
{
    buf->len = 0;
    buf->data[0] = '\0';
}

void buffer_unref(Buffer *buf)
{
    if (buf == nullptr || --buf->refs > 0)
        return;
    // Read now because the record's own pool field is cleared before the record goes back.
    BufferPool *bpool = buf->pool;
    release_block(buf);
    buf->data = nullptr;
    buf->len = 0;
    buf->capacity = 0;
    buf->pool = nullptr;
    pool_free(&bpool->record_pool, buf);
}

Buffer *buffer_ref(Buffer *buf)
{
    buf->refs++;
    return buf;
}
