// Reference-counted byte buffers whose records and data chunks come from a
// BufferPool. The fields are public: the socket layer reads into the room
// behind the data and the chunk framer reserves room by moving len/capacity.
//
// The NUL rule: buffer_alloc and buffer_reset leave a NUL in the first byte,
// buffer_add leaves one behind the data whenever len < capacity; a block
// filled exactly has none, and buffer_grow writes none.
#pragma once

#include <cstdint>

#include "runtime/pool.h"

struct BufferPool;

struct Buffer {
    char *data;        // a chunk of the pool until the first grow, heap after
    int32_t len;       // bytes in use
    int32_t capacity;  // bytes in the block; the pool's size until it grows
    int32_t refs;      // reference count, 1 when drawn
    BufferPool *pool;  // where the record (and an ungrown chunk) goes back
};

struct BufferPool {
    Pool data_pool;    // chunks of size bytes
    Pool record_pool;  // Buffer records
    int32_t size;      // chunk size: the capacity of a newly drawn Buffer
};

void bufferpool_init(BufferPool *bpool, int size, int count);
int bufferpool_is_empty(const BufferPool *bpool);
Buffer *buffer_alloc(BufferPool *bpool);
void buffer_add(Buffer *buf, const char *bytes, int n);
void buffer_add_int(Buffer *buf, int32_t value);
void buffer_grow(Buffer *buf, int capacity);
void buffer_reset(Buffer *buf);
void buffer_unref(Buffer *buf);
Buffer *buffer_ref(Buffer *buf);
