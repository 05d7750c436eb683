/*
 * Runs the chunked body tracker and the chunk framer on hand-written bodies and compares verdicts,
 * decoder fields and offsets with tables of expected values. A ChunkedDecoder carries the position
 * from one piece to the next, while the Buffer is refilled for each piece. After CHUNKED_CONSUMED
 * a test passes on only the bytes that follow; after CHUNKED_NEED_MORE it passes the same bytes
 * again with more behind them. The framer tests call chunk_encode_start, append the payload and
 * then call chunk_encode_end, and the last of them feeds the framed output back to the tracker.
 */
#include "http/chunked.h"
#include "support/pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

bool same_fields(const ChunkedDecoder &a, const ChunkedDecoder &b)
{
    return a.state == b.state && a.size == b.size && a.remaining == b.remaining;
}

std::string fields(const ChunkedDecoder &d)
{
    return "{" + std::to_string(d.state) + "," + std::to_string(d.size) + "," + std::to_string(d.remaining) + "}";
}

// One body Buffer per test, filled the way the engine fills a piece.
struct Piece {
    // Must stay declared before buf: members are initialized in declaration order and buf is taken
    // from this pool. The destructor body runs before the members are destroyed, so the Buffer is
    // released while its pool still exists.
    TestBufferPool bpool{4096, 4};
    Buffer *buf = buffer_alloc(&bpool.pool);
    ~Piece() { buffer_unref(buf); }

    // Replaces the bytes of the previous piece, so whatever is remembered between two calls is in
    // the caller's decoder alone.
    ChunkedResult decode(ChunkedDecoder *d, const std::string &bytes)
    {
        buffer_reset(buf);
        buffer_add(buf, bytes.data(), static_cast<int>(bytes.size()));
        return chunked_decode(d, buf);
    }
};

struct SplitCase {
    const char *name;
    std::string body;
    // [first byte, LF] of every size line: a cut inside one must roll back
    std::vector<std::pair<int, int>> size_lines;
};

// The cut is the number of bytes in the first piece. For the line {0, 2} of "5\r\n", cuts 1 and 2
// leave it unfinished; cut 0 holds nothing of it and cut 3 already includes the LF, so neither
// counts as inside.
bool cut_inside_size_line(const SplitCase &c, int cut)
{
    for (auto [start, lf] : c.size_lines)
        if (cut > start && cut <= lf)
            return true;
    return false;
}

// The engine's protocol: a piece that ends inside a size line is presented
// again with the rest behind it; any other piece is followed by the rest.
TEST(ChunkedDecode, BodySplitAfterEveryByte)
{
    const SplitCase cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", {{0, 2}, {10, 12}}},
        {"extension and two chunks", "3;x=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", {{0, 6}, {12, 14}, {19, 21}}},
        {"trailers", "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
         {{0, 3}, {32, 34}}},
        {"bare LFs", "2\nab\n0\n\n", {{0, 1}, {5, 6}}},
    };
    for (const SplitCase &c : cases) {
        int n = static_cast<int>(c.body.size());
        // Both ends are included: cut 0 presents an empty first piece, and cut n presents the
        // whole body at once, which must be done without a second call.
        for (int cut = 0; cut <= n; cut++) {
            Piece piece;
            ChunkedDecoder d;
            chunked_init(&d);
            ChunkedResult first = piece.decode(&d, c.body.substr(0, cut));
            // Only an unfinished size line asks for the bytes again. A cut in data, in the line
            // end after data or in a trailer is CHUNKED_CONSUMED, because the decoder's fields can
            // hold that position.
            ChunkedResult expected = cut == n ? CHUNKED_DONE
                                     : cut_inside_size_line(c, cut) ? CHUNKED_NEED_MORE
                                                                    : CHUNKED_CONSUMED;
            ASSERT_EQ(first, expected) << c.name << ", cut " << cut;
            if (first == CHUNKED_CONSUMED) {
                ASSERT_EQ(piece.decode(&d, c.body.substr(cut)), CHUNKED_DONE) << c.name << ", cut " << cut;
            } else if (first == CHUNKED_NEED_MORE) {
                // The whole body goes in again, not just the tail, because the decoder is back
                // where the first call began. With "one chunk" cut at 11, the data "hello" is
                // therefore scanned a second time.
                ASSERT_EQ(piece.decode(&d, c.body), CHUNKED_DONE) << c.name << ", cut " << cut;
            }
            // A finished decoder has the fields of a fresh one, whichever way the body was cut.
            EXPECT_TRUE(same_fields(d, ChunkedDecoder{CHUNK_STATE_SIZE, 0, 0})) << c.name << ", cut " << cut
                                                                                << ": " << fields(d);
        }
    }
}

// A cut size line gives the fields of the call back, and the offset where
// the line begins: the bytes before it, scanned again, are taken whole.
TEST(ChunkedDecode, NeedMoreRestoresFieldsOfTheCall)
{
    struct Case {
        const char *name;
        ChunkedDecoder before;
        std::string piece;
        int line;
    };
    // The last number is the offset of the unfinished size line. In the second row the first chunk
    // takes 3 + 5 + 2 = 10 bytes and the second 3 + 3 + 2 = 8, so "1a" begins at 18. In the third,
    // "lo" supplies the 2 remaining bytes and CR LF ends the chunk, so "7f" begins at 4.
    const Case cases[] = {
        {"digits without LF", {CHUNK_STATE_SIZE, 0, 0}, "1a", 0},
        {"after complete chunks", {CHUNK_STATE_SIZE, 0, 0}, "5\r\nhello\r\n3\r\nabc\r\n1a;ext\r", 18},
        {"started inside data", {CHUNK_STATE_DATA, 5, 2}, "lo\r\n7f", 4},
        {"started after data", {CHUNK_STATE_CRLF, 5, 0}, "\r\n4", 2},
    };
    for (const Case &c : cases) {
        Piece piece;
        ChunkedDecoder d = c.before;
        EXPECT_EQ(piece.decode(&d, c.piece), CHUNKED_NEED_MORE) << c.name;
        EXPECT_TRUE(same_fields(d, c.before)) << c.name << ": " << fields(d);
        int line = -1;
        EXPECT_EQ(chunked_scan(&d, c.piece.data(), static_cast<int>(c.piece.size()), &line), CHUNKED_NEED_MORE);
        EXPECT_EQ(line, c.line) << c.name;
        // The offset just reported is now the length, so the scan stops right before the cut line.
        // The decoder then expects a size line, with size and remaining both 0. In the first row
        // the length is 0 and the scan takes nothing.
        EXPECT_EQ(chunked_scan(&d, c.piece.data(), line, &line), CHUNKED_CONSUMED) << c.name;
        EXPECT_TRUE(same_fields(d, {CHUNK_STATE_SIZE, 0, 0})) << c.name << ": " << fields(d);
    }
}

TEST(ChunkedDecode, SizeLineVerdicts)
{
    struct Case {
        std::string line;
        ChunkedResult verdict;
        int32_t size;
    };
    // Sizes are hexadecimal: "1a" is 1 * 16 + 10 = 26. The largest accepted is 7fffffff, the top
    // of int32_t; leading zeros don't count against it, and 80000000 is one too many. A sign or 0x
    // prefix is accepted only behind a leading blank, and a negative number not even then. A line
    // with no digits counts as size 0. Each rejected line leaves size at -1.
    const Case cases[] = {
        {"5\r\n", CHUNKED_CONSUMED, 5},
        {"1a;name=value\r\n", CHUNKED_CONSUMED, 26},
        {"1A\r\n", CHUNKED_CONSUMED, 26},
        {"1a   \r\n", CHUNKED_CONSUMED, 26},
        {"  1a\r\n", CHUNKED_CONSUMED, 26},
        {"1a\n", CHUNKED_CONSUMED, 26},
        {";ext\r\n", CHUNKED_CONSUMED, 0},
        {"7fffffff\r\n", CHUNKED_CONSUMED, 0x7fffffff},
        {"000000007fffffff\r\n", CHUNKED_CONSUMED, 0x7fffffff},
        {" +5\r\n", CHUNKED_CONSUMED, 5},
        {" 0x10\r\n", CHUNKED_CONSUMED, 16},
        // the number never runs on into the next line
        {" \r\n5\r\n", CHUNKED_CONSUMED, 0},
        {"0x10\r\n", CHUNKED_ERROR, -1},
        {"-5\r\n", CHUNKED_ERROR, -1},
        {" -5\r\n", CHUNKED_ERROR, -1},
        {"g\r\n", CHUNKED_ERROR, -1},
        {"5g\r\n", CHUNKED_ERROR, -1},
        {"5\t\r\n", CHUNKED_ERROR, -1},
        {"80000000\r\n", CHUNKED_ERROR, -1},
        {"ffffffff\r\n", CHUNKED_ERROR, -1},
        {"100000000\r\n", CHUNKED_ERROR, -1},
        {"fffffffffffffffffff\r\n", CHUNKED_ERROR, -1},
    };
    for (const Case &c : cases) {
        Piece piece;
        ChunkedDecoder d;
        chunked_init(&d);
        EXPECT_EQ(piece.decode(&d, c.line), c.verdict) << c.line;
        EXPECT_EQ(d.size, c.size) << c.line;
        // Size 0 is left out because it announces the last chunk, after which no data follows. For
        // the other sizes remaining must equal size, since the piece ends with the size line.
        if (c.verdict == CHUNKED_CONSUMED && c.size > 0) {
            EXPECT_TRUE(same_fields(d, ChunkedDecoder{CHUNK_STATE_DATA, c.size, c.size})) << c.line << fields(d);
        }
    }
}

TEST(ChunkedDecode, WholeBodyVerdicts)
{
    struct Case {
        const char *name;
        std::string body;
        ChunkedResult verdict;
    };
    // A chunk must be followed by its line end: with size 3, "hello" fails at the second "l". The
    // last-chunk line alone doesn't finish a body, which also needs the empty line. ";ext" has
    // size 0 and so acts as the last chunk.
    const Case cases[] = {
        {"bare LF after data", "5\r\nhello\n0\r\n\r\n", CHUNKED_DONE},
        {"several CRs after data", "5\r\nhello\r\r\r\n0\r\n\r\n", CHUNKED_DONE},
        {"junk after data", "5\r\nhelloX\r\n0\r\n\r\n", CHUNKED_ERROR},
        {"blank after data", "5\r\nhello \r\n0\r\n\r\n", CHUNKED_ERROR},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", CHUNKED_ERROR},
        {"next reply behind the body", "0\r\n\r\nHTTP/1.1 200 OK\r\n", CHUNKED_DONE},
        {"only the last-chunk line", "0\r\n", CHUNKED_CONSUMED},
        {"one trailer line, no empty line", "0\r\nX-A: 1\r\n", CHUNKED_CONSUMED},
        {"trailers and the empty line", "0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", CHUNKED_DONE},
        {"extension-only size line", "4\r\nabcd\r\n;ext\r\n\r\n", CHUNKED_DONE},
        {"cut inside data", "a\r\nabc", CHUNKED_CONSUMED},
    };
    for (const Case &c : cases) {
        Piece piece;
        ChunkedDecoder d;
        chunked_init(&d);
        EXPECT_EQ(piece.decode(&d, c.body), c.verdict) << c.name;
    }
}

// Where the message ends inside the piece: just past the LF of the empty
// line after the last chunk (and its trailers), whatever follows.
TEST(ChunkedDecode, EndOfTheMessageInsideThePiece)
{
    struct Case {
        const char *name;
        std::string body;
        int end;
    };
    // The end counts the bytes up to and including the final LF. In the last row that is 3 for
    // "0\r\n", 8 for the trailer line and 2 for the empty line, 13 in all, with EXTRA left
    // outside.
    const Case cases[] = {
        {"nothing behind it", "5\r\nhello\r\n0\r\n\r\n", 15},
        {"next reply behind it", "0\r\n\r\nHTTP/1.1 200 OK\r\n", 5},
        {"bare LFs", "2\nab\n0\n\nXY", 8},
        {"trailers, then bytes", "0\r\nX-A: 1\r\n\r\nEXTRA", 13},
    };
    for (const Case &c : cases) {
        Piece piece;
        buffer_add(piece.buf, c.body.data(), static_cast<int>(c.body.size()));
        ChunkedDecoder d;
        chunked_init(&d);
        // Starts at a value that is no valid offset, so a scan that doesn't set it is noticed.
        int end = -1;
        EXPECT_EQ(chunked_scan(&d, piece.buf->data, piece.buf->len, &end), CHUNKED_DONE) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }
}

TEST(ChunkedDecode, TrailerLinesSplitAcrossPieces)
{
    // The cuts fall inside a trailer name, between the CR and LF of a trailer line, and between
    // those of the empty line. The third piece starts with an LF that closes a line with text in
    // it, so it must not be taken for the empty line that ends the body.
    const std::vector<std::string> pieces = {"0\r\nX-Trace", ": abc\r", "\nX-B: 2\r\n", "\r", "\n"};
    Piece piece;
    ChunkedDecoder d;
    chunked_init(&d);
    for (size_t i = 0; i + 1 < pieces.size(); i++)
        EXPECT_EQ(piece.decode(&d, pieces[i]), CHUNKED_CONSUMED) << "piece " << i;
    EXPECT_EQ(piece.decode(&d, pieces.back()), CHUNKED_DONE);
}

TEST(ChunkedDecode, EmptyPieceChangesNothing)
{
    Piece piece;
    // Even where a size line is due, no bytes means CHUNKED_CONSUMED and not CHUNKED_NEED_MORE,
    // since no line has been started.
    const ChunkedDecoder states[] = {{CHUNK_STATE_SIZE, 0, 0}, {CHUNK_STATE_DATA, 9, 4}, {CHUNK_STATE_CRLF, 9, 0}};
    for (const ChunkedDecoder &before : states) {
        ChunkedDecoder d = before;
        EXPECT_EQ(piece.decode(&d, ""), CHUNKED_CONSUMED) << fields(before);
        EXPECT_TRUE(same_fields(d, before)) << fields(before);
    }
}

TEST(ChunkedIsDone, AnswersWithoutChangingTheDecoder)
{
    struct Case {
        std::string piece;
        int done;
    };
    // 0 stands for every verdict other than CHUNKED_DONE: the fourth row stops inside a size line
    // and the last one is malformed.
    const Case cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", 1},
        {"5\r\nhello\r\n0\r\n", 0},
        {"5\r\nhel", 0},
        {"5\r\nhello\r\n1", 0},
        {"5\r\nhelloX", 0},
    };
    for (const Case &c : cases) {
        TestBufferPool bpool(4096, 2);
        Buffer *buf = buffer_alloc(&bpool.pool);
        buffer_add(buf, c.piece.data(), static_cast<int>(c.piece.size()));
        ChunkedDecoder d;
        chunked_init(&d);
        const ChunkedDecoder before = d;
        EXPECT_EQ(chunked_is_done(&d, buf), c.done) << c.piece;
        // The repeated call must answer the same, which it could not if the first had moved the
        // decoder on.
        EXPECT_EQ(chunked_is_done(&d, buf), c.done) << c.piece;
        EXPECT_TRUE(same_fields(d, before)) << c.piece;
        EXPECT_EQ(std::string(buf->data, static_cast<size_t>(buf->len)), c.piece);
        buffer_unref(buf);
    }
}

// The socket layer fills a Buffer up to its capacity; so does this.
void fill_payload(Buffer *buf, const std::string &payload)
{
    // A failed ASSERT leaves only this helper, before the copy; the calling test carries on.
    ASSERT_LE(buf->len + static_cast<int>(payload.size()), buf->capacity);
    memcpy(buf->data + buf->len, payload.data(), payload.size());
    buf->len += static_cast<int>(payload.size());
}

TEST(ChunkEncode, FramesWithZeroPaddedSize)
{
    struct Case {
        int payload_len;
        const char *head;
    };
    const Case cases[] = {{0, "0000\r\n"}, {10, "000a\r\n"}, {4095, "0fff\r\n"}, {4096, "1000\r\n"}};
    for (const Case &c : cases) {
        TestBufferPool bpool(8192, 2);
        Buffer *buf = buffer_alloc(&bpool.pool);
        chunk_encode_start(buf);
        // Six bytes are set aside for the head, four hex digits and CR LF, before the payload is
        // known. Capacity drops by two, from 8192 to 8190, so that a payload filling the Buffer
        // still leaves room for the closing CR LF.
        EXPECT_EQ(buf->len, 6);
        EXPECT_EQ(buf->capacity, 8190);
        EXPECT_EQ(buf->data[6], '\0');
        std::string payload(static_cast<size_t>(c.payload_len), 'p');
        // Varied letters reveal a payload that was shifted or partly overwritten when the size was
        // put in front of it.
        for (size_t i = 0; i < payload.size(); i++)
            payload[i] = static_cast<char>('a' + i % 26);
        fill_payload(buf, payload);
        chunk_encode_end(buf);
        std::string expected = std::string(c.head) + payload + "\r\n";
        EXPECT_EQ(std::string(buf->data, static_cast<size_t>(buf->len)), expected) << c.payload_len;
        EXPECT_EQ(buf->capacity, 8192) << c.payload_len;
        EXPECT_EQ(buf->data[buf->len], '\0') << c.payload_len;
        buffer_unref(buf);
    }
}

// A piece that fills the lowered capacity: the closing CR LF lands in the two
// bytes kept free and no NUL is written past the block.
TEST(ChunkEncode, FullBufferUsesTheKeptBytes)
{
    TestBufferPool bpool(4096, 2);
    Buffer *buf = buffer_alloc(&bpool.pool);
    chunk_encode_start(buf);
    // 6 bytes of head and 4088 of payload reach exactly the lowered capacity of 4094. The size
    // 4088 is 0ff8 in hex, and the closing CR LF takes bytes 4094 and 4095.
    std::string payload(4096 - 8, 'x');
    fill_payload(buf, payload);
    chunk_encode_end(buf);
    EXPECT_EQ(buf->len, 4096);
    EXPECT_EQ(buf->capacity, 4096);
    EXPECT_EQ(std::string(buf->data, 6), "0ff8\r\n");
    EXPECT_EQ(std::string(buf->data + 4094, 2), "\r\n");
    buffer_unref(buf);
}

// What the framer writes is a chunked body that the tracker follows to its end.
TEST(ChunkEncode, FramedPiecesFormAChunkedBody)
{
    TestBufferPool bpool(4096, 4);
    std::string body;
    // The empty payload has to come last: it is framed as "0000\r\n\r\n", which the tracker reads
    // as the last chunk and the empty line that ends the body.
    const std::string payloads[] = {"first piece", "x", ""};
    for (const std::string &payload : payloads) {
        Buffer *buf = buffer_alloc(&bpool.pool);
        chunk_encode_start(buf);
        fill_payload(buf, payload);
        chunk_encode_end(buf);
        body.append(buf->data, static_cast<size_t>(buf->len));
        buffer_unref(buf);
    }
    EXPECT_EQ(body, "000b\r\nfirst piece\r\n0001\r\nx\r\n0000\r\n\r\n");
    Piece piece;
    ChunkedDecoder d;
    chunked_init(&d);
    EXPECT_EQ(piece.decode(&d, body), CHUNKED_DONE);
}

}  // namespace
