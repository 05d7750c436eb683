// Helpers shared by the fuzz targets of the head parsers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/buffer.h"

[[noreturn]] inline void fuzz_fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "fuzz check failed: %s: %s\n", what, detail.c_str());
    abort();
}

// Bytes in a heap block of exactly their length, so that a read past them
// shows under AddressSanitizer. hold() moves them to a new block, as the
// engine does when it grows a Buffer between two reads.
struct HeldBytes {
    Buffer buf{};
    HeldBytes(const uint8_t *bytes, size_t n) { hold(bytes, n); }
    ~HeldBytes() { free(buf.data); }
    HeldBytes(const HeldBytes &) = delete;
    HeldBytes &operator=(const HeldBytes &) = delete;
    void hold(const uint8_t *bytes, size_t n)
    {
        char *block = static_cast<char *>(malloc(n == 0 ? 1 : n));
        if (n > 0)
            memcpy(block, bytes, n);
        free(buf.data);
        buf = Buffer{block, static_cast<int32_t>(n), static_cast<int32_t>(n), 1, nullptr};
    }
};

// The pool of the heads that the writers build; it lives as long as the process.
inline BufferPool *fuzz_buffer_pool()
{
    static BufferPool pool = [] {
        BufferPool p;
        bufferpool_init(&p, 512, 4);
        return p;
    }();
    return &pool;
}
