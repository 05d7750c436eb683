// The chunked body tracker and the chunk framer.
//
// The tracker follows the chunk framing of a server's chunked reply body as
// its pieces pass through the proxy, only to find where the message ends: it
// reads the bytes and never changes them. The framer goes the other way: it
// wraps each body piece in a chunk of its own, in place in the piece's
// Buffer, for a reply that has neither a Content-Length nor chunked coding.
#pragma once

#include <cstdint>

#include "runtime/buffer.h"

enum ChunkState : int32_t {
    CHUNK_STATE_SIZE = 0,     // a chunk-size line is expected
    CHUNK_STATE_DATA = 1,     // inside a chunk's data
    CHUNK_STATE_CRLF = 2,     // after a chunk's data, its line end; after the
                              // last chunk, the start of a trailer line or of
                              // the empty line that ends the message
    CHUNK_STATE_TRAILER = 3,  // inside a trailer line after the last chunk
};

struct ChunkedDecoder {
    int32_t state;      // a ChunkState
    int32_t size;       // the current chunk's size as its line gave it; 0 once
                        // a data chunk's line end is taken, so a size of 0
                        // after the data means the last chunk; -1 after a
                        // malformed size line
    int32_t remaining;  // data bytes of the current chunk not yet seen
};

enum ChunkedResult {
    CHUNKED_ERROR = 1,      // malformed framing; do not use the decoder again
    CHUNKED_DONE = 2,       // the message ended inside this piece
    CHUNKED_CONSUMED = 3,   // the whole piece was taken; present the next one
    CHUNKED_NEED_MORE = 4,  // the piece ends inside a size line; the decoder is
                            // as it was, present the same bytes again with
                            // more behind them
};

// The frame of chunk_encode_start/_end: four hexadecimal digits, CR LF, the
// payload, CR LF; so the payload is at most 65535 bytes and the Buffer must
// not grow between the two calls.
constexpr int CHUNK_FRAME_HEAD = 6;
constexpr int CHUNK_FRAME_TAIL = 2;
constexpr int CHUNK_PAYLOAD_MAX = 0xffff;

void chunked_init(ChunkedDecoder *d);
ChunkedResult chunked_decode(ChunkedDecoder *d, const Buffer *b);
// As chunked_decode, over len bytes that need not start a Buffer (a piece
// may follow the reply head in its Buffer). It also gives an offset: on
// CHUNKED_DONE the one just past the message's last byte, so that what a
// server sent behind the message is not relayed as the start of the
// client's next reply; on CHUNKED_NEED_MORE the one where the cut size line
// begins, so that the complete chunks before it can go on (scanned again
// up to there, they are taken).
ChunkedResult chunked_scan(ChunkedDecoder *d, const char *data, int len, int *end);
int chunked_is_done(const ChunkedDecoder *d, const Buffer *b);

void chunk_encode_start(Buffer *b);
void chunk_encode_end(Buffer *b);
// Frames b's bytes behind the six at `at` as one chunk: its size and CR LF
// over those six, CR LF behind the payload, for which b needs two bytes of
// room. chunk_encode_end frames from the start of a Buffer prepared with
// chunk_encode_start.
void chunk_frame(Buffer *b, int at);
