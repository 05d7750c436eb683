#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/engine.h"

namespace {

const std::string REQUEST = "GET /file HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr size_t BODY_SIZE = 40000;  // two full pieces and a part

std::string body_bytes()
{
    std::string body;
    for (size_t i = 0; i < BODY_SIZE; i++)
        body += static_cast<char>('a' + i % 26);
    return body;
}

// The proxy's own chunk frames: each full piece carries 16384 bytes less
// the frame's 8, its size in four hexadecimal digits (3ff8).
std::string chunk_encoded(const std::string &body)
{
    const size_t payload = 16376;
    std::string framed;
    for (size_t at = 0; at < body.size(); at += payload) {
        std::string piece = body.substr(at, payload);
        char size[8];
        snprintf(size, sizeof size, "%04zx", piece.size());
        framed += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

// A client whose request has gone to the server: its reply head is being
// read. Null on failure.
Connection *awaiting_reply(TestEngine &engine, int *peer, int *server_peer)
{
    Connection *conn = engine.accept_with_server(peer, server_peer);
    if (conn == nullptr)
        return nullptr;
    ProxyState &state = engine.state;
    http_init_request(&conn->request, buffer_alloc(&state.request_pool), &conn->parser);
    buffer_add(conn->request.buffer, REQUEST.data(), static_cast<int>(REQUEST.size()));
    if (http_parse_request(&conn->request, &conn->parser) != PARSE_COMPLETE)
        return nullptr;
    http_init_reply(&conn->reply, buffer_alloc(&state.reply_pool), &conn->parser);
    sockets_read(&engine.sockets, conn->server_fd, conn->reply.buffer, conn_read_reply_cb, conn);
    return conn;
}

bool waits_for_next_request(const TestEngine &engine, int fd)
{
    const SocketSlot &slot = engine.sockets.slots[fd];
    return slot.op == OP_READ && slot.read_cb == &conn_read_request_cb;
}

// A reply of several pieces goes out in pieces of the relay's full 16 KiB,
// and once the client is kept for its next request its entry holds no body
// buffer: both are back in their pool.
TEST(KeepAlive, KeptClientHoldsNoBodyBuffer)
{
    struct Case {
        const char *name;
        std::string reply_head;
        bool server_closes;
        std::string relayed_head;
        std::string relayed_body;
    };
    const std::string body = body_bytes();
    const int32_t saved_url_length = Config.max_url_length;
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\nConnection: Keep-Alive\r\n\r\n", body},
        {"chunk-encoded", "HTTP/1.1 200 OK\r\n\r\n", true,
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\n\r\n", chunk_encoded(body)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestEngine engine(false);
        Config.max_url_length = 4096;
        int peer = -1;
        int server_peer = -1;
        Connection *conn = awaiting_reply(engine, &peer, &server_peer);
        ASSERT_NE(conn, nullptr);
        int client_fd = conn->client_fd;
        int server_fd = conn->server_fd;
        BufferPool *relay = &engine.state.relay_pool;
        const int free_chunks = relay->data_pool.top;
        const int free_records = relay->record_pool.top;
        std::string reply = c.reply_head + body;
        ASSERT_EQ(send(server_peer, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
        if (c.server_closes)
            shutdown(server_peer, SHUT_WR);

        int largest_piece = 0;
        ASSERT_TRUE(engine.run_until([&] {
            const SocketSlot &slot = engine.sockets.slots[client_fd];
            if (slot.op == OP_WRITE && slot.buffer->pool == relay)
                largest_piece = std::max(largest_piece, slot.buffer->len);
            return waits_for_next_request(engine, client_fd);
        }));
        EXPECT_EQ(largest_piece, 16384);
        std::string expected = c.relayed_head + c.relayed_body;
        std::string got;
        while (got.size() < expected.size()) {
            char data[65536];
            ssize_t n = recv(peer, data, sizeof data, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(data, static_cast<size_t>(n));
        }
        EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();

        EXPECT_EQ(conn->body_buf, nullptr);
        EXPECT_EQ(conn->spare_buf, nullptr);
        EXPECT_EQ(relay->data_pool.top, free_chunks);
        EXPECT_EQ(relay->record_pool.top, free_records);
        EXPECT_EQ(conn->server_fd, c.server_closes ? 0 : server_fd);
    }
    Config.max_url_length = saved_url_length;
}

}  // namespace
