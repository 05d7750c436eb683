#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/engine.h"

// Counts the writes to one descriptor, gathered or not.
static int writes_fd = -1;
static int writes;
static size_t first_write;  // bytes offered by the first write to writes_fd

extern "C" ssize_t sendmsg(int fd, const msghdr *msg, int flags)
{
    using Sendmsg = ssize_t (*)(int, const msghdr *, int);
    static Sendmsg real = reinterpret_cast<Sendmsg>(dlsym(RTLD_NEXT, "sendmsg"));
    if (fd == writes_fd && writes++ == 0) {
        for (size_t i = 0; i < msg->msg_iovlen; i++)
            first_write += msg->msg_iov[i].iov_len;
    }
    return real(fd, msg, flags);
}

namespace {

const std::string REQUEST = "GET /file HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr size_t BODY_SIZE = 300000;  // several pieces of either size

std::string body_bytes()
{
    std::string body;
    for (size_t i = 0; i < BODY_SIZE; i++)
        body += static_cast<char>('a' + i % 26);
    return body;
}

// The payload of the proxy's own chunk frames (four hexadecimal digits, CR
// LF, the payload, CR LF), up to the last chunk; "<bad frame>" when the
// bytes are not such frames.
std::string unchunked(const std::string &framed)
{
    std::string payload;
    size_t at = 0;
    for (;;) {
        if (at + 6 > framed.size() || framed.compare(at + 4, 2, "\r\n") != 0)
            return "<bad frame>";
        size_t size = std::stoul(framed.substr(at, 4), nullptr, 16);
        if (size == 0)
            return framed.compare(at + 6, std::string::npos, "\r\n") == 0 ? payload : "<bad frame>";
        if (at + 6 + size + 2 > framed.size() || framed.compare(at + 6 + size, 2, "\r\n") != 0)
            return "<bad frame>";
        payload += framed.substr(at + 6, size);
        at += 6 + size + 2;
    }
}

bool waits_for_next_request(const TestEngine &engine, int fd)
{
    const SocketSlot &slot = engine.sockets.slots[fd];
    return slot.op == OP_READ && slot.read_cb == &conn_read_request_cb;
}

// A reply of several pieces, and once the client is kept for its next
// request its entry holds no body buffer: every one it took, of either
// size, is back in its pool.
TEST(KeepAlive, KeptClientHoldsNoBodyBuffer)
{
    struct Case {
        const char *name;
        std::string reply_head;
        bool server_closes;
        std::string relayed_head;
    };
    const std::string body = body_bytes();
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: Keep-Alive\r\n\r\n"},
        {"chunk-encoded", "HTTP/1.1 200 OK\r\n\r\n", true,
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReplyEngine engine(REQUEST);
        Connection *conn = engine.conn;
        ASSERT_NE(conn, nullptr);
        int peer = engine.peer;
        int server_peer = engine.server_peer;
        int client_fd = conn->client_fd;
        int server_fd = conn->server_fd;
        // The reply head's Buffer is drawn already.
        BufferPool *relay = &engine.state.relay_pool;
        BufferPool *large = &engine.state.relay_large_pool;
        const int free_chunks[2] = {relay->data_pool.top, large->data_pool.top + 1};
        const int free_records[2] = {relay->record_pool.top, large->record_pool.top + 1};
        const std::string reply = c.reply_head + body;
        size_t sent = 0;
        std::string got;
        ASSERT_TRUE(engine.run_until([&] {
            ssize_t n = send(server_peer, reply.data() + sent, reply.size() - sent, MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            if (sent == reply.size() && c.server_closes)
                shutdown(server_peer, SHUT_WR);
            char data[65536];
            if ((n = recv(peer, data, sizeof data, MSG_DONTWAIT)) > 0)
                got.append(data, static_cast<size_t>(n));
            return waits_for_next_request(engine, client_fd);
        }, 5000));
        char data[65536];
        ssize_t n;
        while ((n = recv(peer, data, sizeof data, MSG_DONTWAIT)) > 0)
            got.append(data, static_cast<size_t>(n));
        ASSERT_EQ(got.substr(0, c.relayed_head.size()), c.relayed_head);
        std::string relayed_body = got.substr(c.relayed_head.size());
        if (c.server_closes)
            relayed_body = unchunked(relayed_body);
        EXPECT_TRUE(relayed_body == body) << relayed_body.size() << " bytes of " << body.size();

        EXPECT_EQ(conn->body_buf, nullptr);
        EXPECT_EQ(conn->spare_buf, nullptr);
        EXPECT_EQ(relay->data_pool.top, free_chunks[0]);
        EXPECT_EQ(relay->record_pool.top, free_records[0]);
        EXPECT_EQ(large->data_pool.top, free_chunks[1]);
        EXPECT_EQ(large->record_pool.top, free_records[1]);
        EXPECT_EQ(conn->server_fd, c.server_closes ? 0 : server_fd);
    }
}

// The bytes that have reached the test's end of a connection, up to want.
std::string received(int fd, size_t want)
{
    std::string got;
    for (int i = 0; i < 200 && got.size() < want; i++) {
        char data[4096];
        ssize_t n = recv(fd, data, sizeof data, MSG_DONTWAIT);
        if (n > 0)
            got.append(data, static_cast<size_t>(n));
        else
            usleep(1000);
    }
    return got;
}

// The body bytes that came with the reply head leave with the head in one
// write: a whole body ends the exchange with it, and the rest of a body
// that goes on follows as it comes. Of bytes that end inside a chunk-size
// line, the complete chunks before it go with the head, and the line's
// bytes wait for the rest of it.
TEST(KeepAlive, BodyThatCameWithTheHeadLeavesWithItInOneWrite)
{
    struct Case {
        const char *name;
        std::string reply;
        std::string later;  // sent once the client has the head
        std::string relayed;
        int writes;
        size_t with_head;  // body bytes in the head's write
        bool server_kept;
    };
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello", 1, 5, true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n", 1, 15, true},
        {"beyond the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nhe", 1, 2, false},
        {"body goes on", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "world",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: Keep-Alive\r\n\r\nhelloworld", 2, 5, true},
        {"chunks go on", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n", 2, 10, true},
        {"a size line cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0", "\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n", 2, 10, true},
        {"only a cut size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", "0\r\n0123456789abcdef\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"
         "10\r\n0123456789abcdef\r\n0\r\n\r\n", 2, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReplyEngine x(REQUEST);
        ASSERT_NE(x.conn, nullptr);
        const int server_fd = x.conn->server_fd;
        writes_fd = x.conn->client_fd;
        writes = 0;
        first_write = 0;
        auto server_sends = [&](const std::string &bytes) {
            return send(x.server_peer, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
        };
        ASSERT_TRUE(server_sends(c.reply));
        std::string got;
        if (!c.later.empty()) {
            const size_t head_len = c.relayed.find("\r\n\r\n") + 4;
            ASSERT_TRUE(x.run_until([&] {
                int avail = 0;
                ioctl(x.peer, FIONREAD, &avail);
                return static_cast<size_t>(avail) >= head_len;
            }));
            got = received(x.peer, head_len);
            ASSERT_TRUE(server_sends(c.later));
        }
        ASSERT_TRUE(x.run_until([&] { return waits_for_next_request(x, writes_fd); }));
        got += received(x.peer, c.relayed.size() - got.size());
        EXPECT_EQ(got, c.relayed);
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(first_write, c.relayed.find("\r\n\r\n") + 4 + c.with_head);
        EXPECT_EQ(x.conn->server_fd, c.server_kept ? server_fd : 0);
        writes_fd = -1;
    }
}

}  // namespace
