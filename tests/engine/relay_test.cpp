#include <gtest/gtest.h>

#include <dlfcn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/engine.h"

// The writes on one descriptor, one per piece: the length it was asked for
// and whether it went with MSG_MORE. A write after a partial one (or one
// that would block) goes on with the same piece and is not counted again.
struct Piece {
    size_t len;
    bool more;
};
static int watched_fd = -1;
static std::vector<Piece> pieces;
static bool piece_resumes;

extern "C" ssize_t sendmsg(int fd, const msghdr *msg, int flags)
{
    using Sendmsg = ssize_t (*)(int, const msghdr *, int);
    static Sendmsg real = reinterpret_cast<Sendmsg>(dlsym(RTLD_NEXT, "sendmsg"));
    ssize_t n = real(fd, msg, flags);
    if (fd == watched_fd) {
        size_t len = 0;
        for (size_t i = 0; i < msg->msg_iovlen; i++)
            len += msg->msg_iov[i].iov_len;
        if (!piece_resumes)
            pieces.push_back({len, (flags & MSG_MORE) != 0});
        piece_resumes = n < 0 || static_cast<size_t>(n) < len;
    }
    return n;
}

namespace {

const std::string REQUEST = "GET /file HTTP/1.1\r\nHost: h\r\n\r\n";

void watch_pieces(int fd)
{
    watched_fd = fd;
    pieces.clear();
    piece_resumes = false;
}

std::string body_bytes(size_t n)
{
    std::string body;
    for (size_t i = 0; i < n; i++)
        body += static_cast<char>('a' + (i * 7) % 26);
    return body;
}

std::string hex(size_t n)
{
    char text[16];
    snprintf(text, sizeof text, "%zx", n);
    return text;
}

// Bytes waiting to be read on fd.
int unread(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// Bytes that the kernel holds back on the proxy's end of a connection.
int unsent(int fd)
{
    int n = -1;
    ioctl(fd, SIOCOUTQNSD, &n);
    return n;
}

// What arrived on the test's end so far, without waiting.
void take_arrived(int fd, std::string *got)
{
    char data[65536];
    ssize_t n;
    while ((n = recv(fd, data, sizeof data, MSG_DONTWAIT)) > 0)
        got->append(data, static_cast<size_t>(n));
}

// Takes what has arrived on the test's end, at most max bytes, without
// waiting.
void take_some(int fd, size_t max, std::string *got)
{
    char data[16384];
    ssize_t n = recv(fd, data, std::min(sizeof data, max), MSG_DONTWAIT);
    if (n > 0)
        got->append(data, static_cast<size_t>(n));
}

bool waits_for_next_request(const TestEngine &engine, int fd)
{
    const SocketSlot &slot = engine.sockets.slots[fd];
    return slot.op == OP_READ && slot.read_cb == &conn_read_request_cb;
}

// A reply with a Content-Length or chunked, as the server sends it and as
// the client gets it.
struct Reply {
    std::string sent;
    std::string relayed_head;
    std::string body;  // the same on both sides
};

Reply make_reply(size_t size, bool chunked)
{
    std::string body = body_bytes(size);
    if (chunked) {
        return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n",
                hex(size) + "\r\n" + body + "\r\n0\r\n\r\n"};
    }
    std::string length = "Content-Length: " + std::to_string(size) + "\r\n";
    return {"HTTP/1.1 200 OK\r\n" + length + "\r\n",
            "HTTP/1.1 200 OK\r\n" + length + "Connection: Keep-Alive\r\n\r\n", body};
}

// A reply of 64 KiB from a server that has it all ready leaves in one write
// of the rewritten head and the whole body, the bytes that came with the
// head; the client's first read takes it all.
TEST(Relay, SixtyFourKiBReplyLeavesInOneWrite)
{
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "length");
        ReplyEngine engine(REQUEST);
        Connection *conn = engine.conn;
        ASSERT_NE(conn, nullptr);
        Reply reply = make_reply(65536, chunked);
        const std::string sent = reply.sent + reply.body;
        ASSERT_EQ(send(engine.server_peer, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
        watch_pieces(conn->client_fd);
        ASSERT_TRUE(engine.run_until([&] { return waits_for_next_request(engine, conn->client_fd); }));
        watched_fd = -1;
        const std::string expected = reply.relayed_head + reply.body;
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0].len, expected.size());
        EXPECT_FALSE(pieces[0].more) << "nothing follows";
        std::string got(expected.size() + 1, '\0');
        ssize_t n = recv(engine.peer, got.data(), got.size(), MSG_DONTWAIT);
        got.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
        EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
    }
}

// A server faster than its client fills whole pieces: the client takes
// little at a time, so a piece's write waits for it, and the next piece is
// read full meanwhile. The first piece is what came with the head, up to
// its Buffer; then a Content-Length body takes large pieces (it keeps the
// large Buffers it has until the end), a chunked one pieces of 16 KiB. Each
// reply arrives byte for byte, every piece but the last full.
TEST(Relay, FastServerFillsWholePieces)
{
    constexpr int SMALL_BUFFER = 4096;
    for (size_t size : {size_t{1} << 20, size_t{200000}}) {
        for (bool chunked : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (chunked ? " bytes, chunked" : " bytes, length"));
            ReplyEngine engine(REQUEST, SMALL_BUFFER);
            Connection *conn = engine.conn;
            ASSERT_NE(conn, nullptr);
            setsockopt(conn->client_fd, SOL_SOCKET, SO_SNDBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
            Reply r = make_reply(size, chunked);
            const std::string reply = r.sent + r.body;
            watch_pieces(conn->client_fd);
            size_t sent = 0;
            std::string got;
            bool done = engine.run_until([&] {
                ssize_t n = send(engine.server_peer, reply.data() + sent, reply.size() - sent, MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<size_t>(n);
                take_some(engine.peer, SMALL_BUFFER, &got);
                return waits_for_next_request(engine, conn->client_fd);
            }, 20000);
            watched_fd = -1;
            ASSERT_TRUE(done) << "the client is kept for its next request";
            take_arrived(engine.peer, &got);
            EXPECT_TRUE(got == r.relayed_head + r.body) << got.size() << " bytes of "
                                                        << (r.relayed_head + r.body).size();
            ASSERT_GE(pieces.size(), 3u);
            EXPECT_EQ(pieces[0].len, r.relayed_head.size() + RELAY_LARGE_POOL_SIZE - r.sent.size())
                << "the head and what its read took";
            const size_t piece_size = chunked ? RELAY_POOL_SIZE : RELAY_LARGE_POOL_SIZE;
            size_t total = pieces[0].len - r.relayed_head.size();
            for (size_t i = 1; i < pieces.size(); i++) {
                total += pieces[i].len;
                if (i + 1 < pieces.size()) {
                    EXPECT_EQ(pieces[i].len, piece_size) << "piece " << i << " of " << pieces.size() - 1;
                }
            }
            EXPECT_EQ(total, r.body.size());
            EXPECT_FALSE(pieces.back().more) << "the last piece";
        }
    }
}

// A write is marked as having more behind it only while bytes wait at the
// server's end, and none is held while the relay waits on the server. The
// server sends a chunked reply whose first chunk fills the head's Buffer
// and goes on; once the client has taken that, the rest of the chunk, which
// fills a 16 KiB piece exactly, and one byte of the next size line. That
// piece's write is marked, as a byte waited behind it, and the cut size
// line then makes the relay wait with nothing to write: the segment that
// the kernel held for more must go out now. The rest of the body follows.
TEST(Relay, NoByteHeldWhileTheServerPauses)
{
    ReplyEngine engine(REQUEST);
    Connection *conn = engine.conn;
    ASSERT_NE(conn, nullptr);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string relayed = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n";
    const size_t first_piece = RELAY_LARGE_POOL_SIZE - head.size();
    const size_t covered = first_piece + RELAY_POOL_SIZE;
    const size_t data = covered - hex(covered).size() - 4;  // its size line's CR LF and its own
    ASSERT_EQ(hex(data).size(), hex(covered).size());
    const std::string chunk = hex(data) + "\r\n" + body_bytes(data) + "\r\n";
    ASSERT_EQ(chunk.size(), covered);
    const int server_fd = conn->server_fd;
    auto waits_on_server = [&] {
        const SocketSlot &slot = engine.sockets.slots[server_fd];
        return !conn->write_pending && slot.op == OP_READ && slot.status == SLOT_PARKED;
    };
    auto server_sends = [&](const std::string &bytes) {
        return send(engine.server_peer, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    };
    std::string got;
    auto client_has = [&](size_t n) {
        take_arrived(engine.peer, &got);
        return got.size() >= n;
    };
    watch_pieces(conn->client_fd);
    ASSERT_TRUE(server_sends(head + chunk.substr(0, first_piece)));
    ASSERT_TRUE(engine.run_until([&] { return client_has(relayed.size() + first_piece) && waits_on_server(); }));
    usleep(20000);  // the client's acknowledgements are in: nothing is under way
    ASSERT_TRUE(server_sends(chunk.substr(first_piece) + "1"));
    ASSERT_TRUE(engine.run_until([&] { return pieces.size() == 2 && waits_on_server(); }));
    watched_fd = -1;
    EXPECT_FALSE(pieces[0].more) << "nothing waited behind the first piece";
    EXPECT_TRUE(pieces[1].more) << "the size line's first byte waited behind the second";
    EXPECT_EQ(unsent(conn->client_fd), 0) << "bytes held while the relay waits";
    EXPECT_TRUE(client_has(relayed.size() + chunk.size()));
    EXPECT_EQ(got.size(), relayed.size() + chunk.size());

    const std::string after = "0\r\n" + body_bytes(16) + "\r\n0\r\n\r\n";
    ASSERT_TRUE(server_sends(after));
    ASSERT_TRUE(engine.run_until([&] { return waits_for_next_request(engine, conn->client_fd); }));
    take_arrived(engine.peer, &got);
    EXPECT_TRUE(got == relayed + chunk + "1" + after) << got.size() << " bytes";
}

// A client that has not taken the last piece yet: its write waits, and a
// small event from the server is gathered into the other piece. When the
// client reads and the write ends, the event goes on at once, without the
// server sending anything more.
TEST(Relay, PieceGatheredDuringAWriteGoesOnWhenTheWriteEnds)
{
    ReplyEngine engine(REQUEST);
    Connection *conn = engine.conn;
    ASSERT_NE(conn, nullptr);
    const int peer = engine.peer;
    const int server_peer = engine.server_peer;
    const int client_fd = conn->client_fd;
    const int server_fd = conn->server_fd;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
    const std::string relayed = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\nConnection: Keep-Alive\r\n\r\n";
    ASSERT_EQ(send(server_peer, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    auto write_waits = [&] {
        const SocketSlot &slot = engine.sockets.slots[client_fd];
        return conn->write_pending && slot.op == OP_WRITE && slot.status == SLOT_PARKED;
    };
    auto read_waits = [&] {
        const SocketSlot &slot = engine.sockets.slots[server_fd];
        return slot.op == OP_READ && slot.status == SLOT_PARKED && unread(server_fd) == 0;
    };
    ASSERT_TRUE(engine.run_until(read_waits));

    // Pieces of 16 KiB, each taken by the proxy before the next, until the
    // client's socket is full and a write waits.
    const std::string unit = body_bytes(16384);
    size_t body_sent = 0;
    for (int i = 0; i < 2000 && !write_waits(); i++) {
        ASSERT_EQ(send(server_peer, unit.data(), unit.size(), 0), static_cast<ssize_t>(unit.size()));
        body_sent += unit.size();
        ASSERT_TRUE(engine.run_until([&] { return write_waits() || read_waits(); }));
    }
    ASSERT_TRUE(write_waits());
    ASSERT_TRUE(engine.run_until(read_waits));

    const std::string event = "data: event 1\n\n";
    const int gathered = conn->body_buf->len;
    ASSERT_LE(gathered + static_cast<int>(event.size()), conn->body_buf->capacity);
    ASSERT_EQ(send(server_peer, event.data(), event.size(), 0), static_cast<ssize_t>(event.size()));
    body_sent += event.size();
    ASSERT_TRUE(engine.run_until([&] {
        return conn->body_buf->len == gathered + static_cast<int>(event.size()) && read_waits();
    }));
    ASSERT_TRUE(write_waits()) << "the client's write still waits";

    std::string got;
    const size_t expected = relayed.size() + body_sent;
    engine.run_until([&] {
        take_arrived(peer, &got);
        return got.size() >= expected;
    });
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got.substr(0, relayed.size()), relayed);
    EXPECT_EQ(got.substr(got.size() - event.size()), event);
    EXPECT_EQ(conn->read_pending, 1) << "the next piece is read";
}

}  // namespace
