// Fuzzes the chunked body tracker. The first two input bytes choose where the
// body is cut into two pieces; the rest is the body. The tracker must answer
// the same for the body whole and for the two pieces presented the way the
// engine presents them, and a CHUNKED_NEED_MORE must leave the decoder's
// fields as they were when the call began.
#include "http/chunked.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void fail(const char *what, int verdict, const ChunkedDecoder &d)
{
    fprintf(stderr, "chunked_fuzz: %s (verdict %d, decoder {%d,%d,%d})\n", what, verdict, d.state, d.size,
            d.remaining);
    abort();
}

bool same_fields(const ChunkedDecoder &a, const ChunkedDecoder &b)
{
    return a.state == b.state && a.size == b.size && a.remaining == b.remaining;
}

// Each piece lives in a heap block of exactly its length, so a read past it
// shows under AddressSanitizer.
struct Piece {
    char *block;
    Buffer buf;
    Piece(const char *bytes, size_t n) : block(static_cast<char *>(malloc(n == 0 ? 1 : n)))
    {
        if (n > 0)
            memcpy(block, bytes, n);
        buf = Buffer{block, static_cast<int32_t>(n), static_cast<int32_t>(n), 1, nullptr};
    }
    ~Piece() { free(block); }
    Piece(const Piece &) = delete;
    Piece &operator=(const Piece &) = delete;
};

// One call, with everything the answer promises about the decoder.
int decode(ChunkedDecoder *d, const Piece &piece)
{
    const ChunkedDecoder before = *d;
    int done = chunked_is_done(d, &piece.buf);
    if (!same_fields(*d, before))
        fail("chunked_is_done changed the decoder", -1, *d);
    int verdict = chunked_decode(d, &piece.buf);
    if (done != (verdict == CHUNKED_DONE))
        fail("chunked_is_done disagrees with chunked_decode", verdict, *d);
    switch (verdict) {
    case CHUNKED_NEED_MORE:
        if (!same_fields(*d, before))
            fail("CHUNKED_NEED_MORE did not roll the decoder back", verdict, *d);
        break;
    case CHUNKED_DONE:
        if (!same_fields(*d, ChunkedDecoder{CHUNK_STATE_SIZE, 0, 0}))
            fail("CHUNKED_DONE left the decoder unfinished", verdict, *d);
        break;
    case CHUNKED_CONSUMED:
        if (d->state < CHUNK_STATE_SIZE || d->state > CHUNK_STATE_TRAILER || d->size < 0 || d->remaining < 0 ||
            d->remaining > d->size)
            fail("decoder fields out of range", verdict, *d);
        break;
    case CHUNKED_ERROR:
        break;
    default:
        fail("unknown verdict", verdict, *d);
    }
    return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const char *body = reinterpret_cast<const char *>(data + 2);
    size_t n = size - 2;
    size_t cut = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) % (n + 1);

    Piece whole(body, n);
    ChunkedDecoder d;
    chunked_init(&d);
    int expected = decode(&d, whole);

    chunked_init(&d);
    Piece first(body, cut);
    int verdict = decode(&d, first);
    if (verdict == CHUNKED_NEED_MORE) {
        verdict = decode(&d, whole);
    } else if (verdict == CHUNKED_CONSUMED) {
        Piece second(body + cut, n - cut);
        verdict = decode(&d, second);
    }
    if (verdict != expected)
        fail("split body answered differently from the whole body", verdict, d);
    return 0;
}
