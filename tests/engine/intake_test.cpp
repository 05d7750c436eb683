/*
 * Runs one request head per case through conn_read_request_cb and checks the url Buffer it leaves
 * on the request: text, terminator and source pool. A RoutingEngine supplies the pools, sockets
 * and single backend, and accept_plain the client connection. The head is placed in the request
 * buffer by hand before the callback is called directly. Config is global, so the fixture fills it
 * before loadbalancer_init and its destructor restores the url limit.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/engine.h"

namespace {

// An engine in reverse mode whose one webserver is the test's listener, so
// that an allowed request is routed and its connect started.
struct RoutingEngine : TestEngine {
    LoadBalancer balancer{};
    // Initialized before the constructor body runs, so it holds the limit from before the
    // overwrite there.
    int32_t saved_url_length = Config.max_url_length;

    RoutingEngine() : TestEngine(false)
    {
        // Well above the longest url built below: "h:8080" plus a 301-byte target is 307 bytes.
        Config.max_url_length = 4096;
        memset(&Config.webserver[0], 0, sizeof Config.webserver[0]);
        Config.webserver[0].addr.family = AF_INET;
        Config.webserver[0].addr.ipv4 = htonl(INADDR_LOOPBACK);
        Config.webserver[0].addr.port = htons(port);
        memset(&Config.backendip, 0, sizeof Config.backendip);
        Config.backendip.family = AF_INET;
        loadbalancer_init(&balancer, &sockets, nullptr, Config.webserver, 1);
        state.loadbalancer = &balancer;
    }
    ~RoutingEngine() { Config.max_url_length = saved_url_length; }
};

// The url text: host, ":port" unless 80, target, NUL-terminated; from the
// 64-byte pool while host and target (plus 7 with a port) take at most 63
// bytes and that pool has chunks left, else from the 128-byte pool.
TEST(UrlText, TextAndPool)
{
    struct Case {
        const char *name;
        std::string host;
        int port;
        std::string uri;
        bool small_exhausted;
        bool small_pool;
    };
    // With host "h" the text is 63 bytes, and its NUL fills a 64-byte chunk; host "hh" needs one
    // byte more.
    const std::string path62 = "/" + std::string(61, 'p');
    const Case cases[] = {
        {"63 bytes", "h", 80, path62, false, true},
        {"63 bytes and a port", "h", 81, path62, false, false},
        {"64 bytes", "hh", 80, path62, false, false},
        {"short, small pool exhausted", "h", 80, "/x?y=1", true, false},
        {"fills a 128-byte chunk", "h", 80, "/" + std::string(126, 'q'), false, false},
        {"longer than a chunk", "h", 8080, "/" + std::string(300, 'r'), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine per case keeps a drained pool from affecting the next one.
        RoutingEngine engine;
        int peer = -1;
        Connection *conn = engine.accept_plain(&peer);
        ASSERT_NE(conn, nullptr);
        std::vector<Buffer *> drawn;
        // Holding every chunk in drawn keeps the small pool empty during the request.
        while (c.small_exhausted && !bufferpool_is_empty(&engine.state.url_small_pool))
            drawn.push_back(buffer_alloc(&engine.state.url_small_pool));
        std::string host_line = c.host + (c.port != 80 ? ":" + std::to_string(c.port) : "");
        std::string head = "GET " + c.uri + " HTTP/1.1\r\nHost: " + host_line + "\r\n\r\n";
        http_init_request(&conn->request, buffer_alloc(&engine.state.request_pool), &conn->parser);
        buffer_add(conn->request.buffer, head.data(), static_cast<int>(head.size()));

        conn_read_request_cb(conn->client_fd, conn, conn->request.buffer, 0, 0);
        const Buffer *url = conn->request.url;
        ASSERT_NE(url, nullptr);
        std::string expected = host_line + c.uri;
        EXPECT_EQ(std::string(url->data, static_cast<size_t>(url->len)), expected);
        // Must hold before data[len] is read below.
        ASSERT_LT(url->len, url->capacity);
        EXPECT_EQ(url->data[url->len], '\0');
        EXPECT_EQ(url->pool, c.small_pool ? &engine.state.url_small_pool : &engine.state.url_pool);
        EXPECT_NE(conn->server_fd, 0) << "routed: the connect is under way";
        // The chunks go back while the engine that owns their pool still exists.
        for (Buffer *buf : drawn)
            buffer_unref(buf);
    }
}

}  // namespace
