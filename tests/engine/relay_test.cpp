#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/engine.h"

// The lengths that the writes on one descriptor are asked for, one per
// piece: a write after a partial one (or one that would block) goes on
// with the same piece and is not counted again.
static int watched_fd = -1;
static std::vector<size_t> pieces;
static bool piece_resumes;

extern "C" ssize_t writev(int fd, const iovec *iov, int count)
{
    using Writev = ssize_t (*)(int, const iovec *, int);
    static Writev real = reinterpret_cast<Writev>(dlsym(RTLD_NEXT, "writev"));
    ssize_t n = real(fd, iov, count);
    if (fd == watched_fd) {
        size_t len = 0;
        for (int i = 0; i < count; i++)
            len += iov[i].iov_len;
        if (!piece_resumes)
            pieces.push_back(len);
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

// Bytes waiting to be read on fd.
int unread(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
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

// A server faster than its client fills whole pieces of 16 KiB: the client
// takes little at a time, so a piece's write waits for it, and the next
// piece is read full meanwhile. A reply of 64 KiB and one of 1 MiB arrive
// byte for byte, every piece but the last full (the head goes first, on its
// own; the first piece holds the body bytes that came with it).
TEST(Relay, FastServerFillsWholePieces)
{
    constexpr int SMALL_BUFFER = 4096;
    for (size_t size : {size_t{65536}, size_t{1} << 20}) {
        for (bool chunked : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (chunked ? " bytes, chunked" : " bytes, length"));
            ReplyEngine engine(REQUEST, SMALL_BUFFER);
            Connection *conn = engine.conn;
            ASSERT_NE(conn, nullptr);
            setsockopt(conn->client_fd, SOL_SOCKET, SO_SNDBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
            std::string body = body_bytes(size);
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
            std::string relayed = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                  "\r\nConnection: Keep-Alive\r\n\r\n";
            if (chunked) {
                char line[16];
                snprintf(line, sizeof line, "%zx\r\n", size);
                body = line + body + "\r\n0\r\n\r\n";
                head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                relayed = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n";
            }
            const std::string reply = head + body;
            watch_pieces(conn->client_fd);
            size_t sent = 0;
            std::string got;
            bool done = engine.run_until([&] {
                ssize_t n = send(engine.server_peer, reply.data() + sent, reply.size() - sent, MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<size_t>(n);
                take_some(engine.peer, SMALL_BUFFER, &got);
                const SocketSlot &slot = engine.sockets.slots[conn->client_fd];
                return slot.op == OP_READ && slot.read_cb == &conn_read_request_cb;
            }, 20000);
            watched_fd = -1;
            ASSERT_TRUE(done) << "the client is kept for its next request";
            take_arrived(engine.peer, &got);
            EXPECT_TRUE(got == relayed + body) << got.size() << " bytes of " << (relayed + body).size();
            ASSERT_GE(pieces.size(), 2u);
            EXPECT_EQ(pieces[0], relayed.size()) << "the head";
            size_t total = 0;
            for (size_t i = 1; i < pieces.size(); i++) {
                total += pieces[i];
                if (i + 1 < pieces.size()) {
                    EXPECT_EQ(pieces[i], size_t{RELAY_POOL_SIZE}) << "piece " << i << " of " << pieces.size() - 1;
                }
            }
            EXPECT_EQ(total, body.size());
        }
    }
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
