#include "http/chunked.h"

#include "http/header.h"

#include <cctype>
#include <cstring>

// A step of the scan answers SCAN_ON to go on with the piece, or the
// ChunkedResult that ends the call.
constexpr int SCAN_ON = 0;

constexpr int32_t CHUNK_SIZE_LIMIT = INT32_MAX;

// The leading bytes of a size line: hexadecimal digits up to the first
// blank, ";" (a chunk extension) or CR, which the check does not look past.
static bool size_line_well_formed(const char *data, int pos, int lf)
{
    for (int i = pos; i < lf; i++) {
        char c = data[i];
        if (c == ' ' || c == ';' || c == '\r')
            return true;
        if (hex_value(c) < 0)
            return false;
    }
    return true;
}

// The size as strtoul reads it in base 16 (blanks, a sign and a 0x prefix
// allowed), but from the line's own bytes only, so a size never runs on into
// the next line. -1 for a size the decoder refuses: 2^31 or more, which for
// strtoul includes every negative size but -0.
static int64_t read_chunk_size(const char *data, int pos, int lf)
{
    while (pos < lf && isspace(static_cast<unsigned char>(data[pos])))
        pos++;
    bool negative = false;
    if (pos < lf && (data[pos] == '+' || data[pos] == '-'))
        negative = data[pos++] == '-';
    if (pos + 2 < lf && data[pos] == '0' && (data[pos + 1] | 0x20) == 'x' && hex_value(data[pos + 2]) >= 0)
        pos += 2;
    int64_t size = 0;
    for (; pos < lf && hex_value(data[pos]) >= 0; pos++) {
        size = size * 16 + hex_value(data[pos]);
        if (size > CHUNK_SIZE_LIMIT)
            return -1;
    }
    if (negative && size != 0)
        return -1;
    return size;
}

static int take_size_line(ChunkedDecoder *d, const char *data, int *pos, int len)
{
    int lf = findchar(data, *pos, len, '\n');
    if (lf < 0)
        return CHUNKED_NEED_MORE;
    int64_t size = size_line_well_formed(data, *pos, lf) ? read_chunk_size(data, *pos, lf) : -1;
    if (size < 0) {
        d->size = -1;
        return CHUNKED_ERROR;
    }
    d->size = static_cast<int32_t>(size);
    d->remaining = d->size;
    d->state = CHUNK_STATE_DATA;
    *pos = lf + 1;
    return SCAN_ON;
}

static int take_data(ChunkedDecoder *d, int *pos, int len)
{
    int n = len - *pos < d->remaining ? len - *pos : d->remaining;
    d->remaining -= n;
    *pos += n;
    if (d->remaining == 0)
        d->state = CHUNK_STATE_CRLF;
    return SCAN_ON;
}

// One byte after a chunk's data, or at the start of a line after the last
// chunk: there an LF on an empty line ends the message, and any other text
// opens a trailer line.
static int take_line_end(ChunkedDecoder *d, char c)
{
    if (c == '\r')
        return SCAN_ON;
    bool last = d->size == 0;
    if (c == '\n') {
        d->state = CHUNK_STATE_SIZE;
        d->size = 0;
        d->remaining = 0;
        return last ? CHUNKED_DONE : SCAN_ON;
    }
    if (!last)
        return CHUNKED_ERROR;
    d->state = CHUNK_STATE_TRAILER;
    return SCAN_ON;
}

// Trailer text is passed over up to its LF; the message ends only at the
// empty line after the trailers, which must travel to the client too.
static int take_trailer(ChunkedDecoder *d, const char *data, int *pos, int len)
{
    int lf = findchar(data, *pos, len, '\n');
    if (lf < 0) {
        *pos = len;
        return SCAN_ON;
    }
    *pos = lf + 1;
    d->state = CHUNK_STATE_CRLF;
    return SCAN_ON;
}

void chunked_init(ChunkedDecoder *d)
{
    d->state = CHUNK_STATE_SIZE;
    d->size = 0;
    d->remaining = 0;
}

ChunkedResult chunked_decode(ChunkedDecoder *d, const Buffer *b)
{
    int end;
    return chunked_scan(d, b->data, b->len, &end);
}

ChunkedResult chunked_scan(ChunkedDecoder *d, const char *data, int len, int *end)
{
    const ChunkedDecoder start = *d;
    *end = len;
    int pos = 0;
    while (pos < len) {
        int verdict;
        switch (d->state) {
        case CHUNK_STATE_SIZE:
            verdict = take_size_line(d, data, &pos, len);
            break;
        case CHUNK_STATE_DATA:
            verdict = take_data(d, &pos, len);
            break;
        case CHUNK_STATE_CRLF:
            verdict = take_line_end(d, data[pos++]);
            break;
        case CHUNK_STATE_TRAILER:
            verdict = take_trailer(d, data, &pos, len);
            break;
        default:
            verdict = CHUNKED_ERROR;
            break;
        }
        if (verdict == CHUNKED_NEED_MORE) {
            *d = start;
            *end = pos;
        }
        if (verdict == CHUNKED_DONE)
            *end = pos;
        if (verdict != SCAN_ON)
            return static_cast<ChunkedResult>(verdict);
    }
    return CHUNKED_CONSUMED;
}

int chunked_is_done(const ChunkedDecoder *d, const Buffer *b)
{
    ChunkedDecoder copy = *d;
    return chunked_decode(&copy, b) == CHUNKED_DONE;
}

void chunk_encode_start(Buffer *b)
{
    memset(b->data, ' ', CHUNK_FRAME_HEAD);
    b->data[CHUNK_FRAME_HEAD] = '\0';
    b->len = CHUNK_FRAME_HEAD;
    b->capacity -= CHUNK_FRAME_TAIL;
}

void chunk_encode_end(Buffer *b)
{
    b->capacity += CHUNK_FRAME_TAIL;
    chunk_frame(b, 0);
}

// The size is padded with leading zeros: chunk-size is hexadecimal digits
// only, and clients refuse a size padded with blanks.
void chunk_frame(Buffer *b, int at)
{
    static constexpr char digits[] = "0123456789abcdef";
    char *frame = b->data + at;
    unsigned payload = static_cast<unsigned>(b->len - at - CHUNK_FRAME_HEAD);
    for (int i = 3; i >= 0; i--) {
        frame[i] = digits[payload & 0xf];
        payload >>= 4;
    }
    frame[4] = '\r';
    frame[5] = '\n';
    b->data[b->len] = '\r';
    b->data[b->len + 1] = '\n';
    if (b->len + CHUNK_FRAME_TAIL < b->capacity)
        b->data[b->len + CHUNK_FRAME_TAIL] = '\0';
    b->len += CHUNK_FRAME_TAIL;
}
