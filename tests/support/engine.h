// An engine state for the engine's unit tests: a ProxyState on a real
// socket set with a loopback listener, the eight pools, a connection table,
// and the teardown that the daemon never needs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/quendril.h"
#include "runtime/currenttime.h"
#include "support/pools.h"

struct TestEngine {
    static constexpr int MAXFDS = 256;
    static constexpr int POOL_COUNT = 8;

    ProxyState state{};
    Sockets sockets{};
    int listener = -1;
    uint16_t port = 0;
    std::vector<int> accepted;  // by record_accept
    std::vector<int> peers;     // the test's ends, closed at teardown

    // Clients are accepted by conn_accept_cb, or only recorded when
    // by_engine is false (the test then fills the entry itself).
    explicit TestEngine(bool by_engine)
    {
        signal(SIGPIPE, SIG_IGN);  // as the daemon does
        Config.maxfds = MAXFDS;
        Config.listen_count = 1;
        Config.webserver_count = 1;  // reverse mode: no resolver threads
        Config.enable_debug = 0;
        Config.errorpage = nullptr;
        Config.errorpage_size = 0;
        set_current_time();
        sockets_init(&sockets);
        state.sockets = &sockets;
        state.connections = static_cast<Connection *>(calloc(MAXFDS, sizeof(Connection)));
        for (BufferPool *pool : pools())
            bufferpool_init(pool, pool_size(pool), POOL_COUNT);
        quendril = &state;
        open_listener(by_engine);
    }

    ~TestEngine()
    {
        for (int fd : peers)
            close(fd);
        // Entries still in use give their Buffers back as the close does.
        for (int fd = 1; fd <= sockets.maxfd && fd < MAXFDS; fd++)
            if (sockets.slots[fd].registered && state.connections[fd].client_fd == fd)
                conn_close(&state.connections[fd]);
        for (int fd = sockets.maxfd; fd > 0; fd--)
            if (sockets.slots[fd].registered)
                sockets_close(&sockets, fd);
        close(sockets.epfd);
        close(sockets.wakefd);
        free(sockets.slots);
        free(sockets.events);
        free(sockets.ready.items);
        for (BufferPool *pool : pools())
            bufferpool_release(pool);
        free(state.connections);
        quendril = nullptr;
        Config.enable_debug = 0;
        Config.errorpage = nullptr;
        Config.errorpage_size = 0;
    }
    TestEngine(const TestEngine &) = delete;
    TestEngine &operator=(const TestEngine &) = delete;

    std::vector<BufferPool *> pools()
    {
        return {&state.request_pool, &state.scratch_pool, &state.reply_pool,
                &state.url_small_pool, &state.url_pool, &state.body_pool, &state.relay_pool,
                &state.relay_large_pool};
    }

    int pool_size(const BufferPool *pool)
    {
        const int sizes[] = {REQUEST_POOL_SIZE, SCRATCH_POOL_SIZE, REPLY_POOL_SIZE,
                             URL_SMALL_POOL_SIZE, URL_POOL_SIZE, BODY_POOL_SIZE, RELAY_POOL_SIZE,
                             RELAY_LARGE_POOL_SIZE};
        std::vector<BufferPool *> all = pools();
        for (size_t i = 0; i < all.size(); i++)
            if (all[i] == pool)
                return sizes[i];
        return 0;
    }

    // Free-list fill of every pool's chunks and records: equal marks before
    // and after mean that every Buffer drawn in between went back once.
    std::vector<int> pool_marks()
    {
        std::vector<int> marks;
        for (BufferPool *pool : pools()) {
            marks.push_back(pool->data_pool.top);
            marks.push_back(pool->record_pool.top);
        }
        return marks;
    }

    static void record_accept(int fd, SocketAddress, void *userdata)
    {
        static_cast<TestEngine *>(userdata)->accepted.push_back(fd);
    }

    void open_listener(bool by_engine)
    {
        listener = sockets_new(&sockets, AF_INET);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(listener, 16);
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        if (by_engine)
            sockets_listen(&sockets, listener, conn_accept_cb, &state);
        else
            sockets_listen(&sockets, listener, record_accept, this);
    }

    // The test's end of a new loopback client, with a receive buffer of
    // rcvbuf bytes when it is not 0.
    int connect_client(int rcvbuf = 0)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        peers.push_back(fd);
        return fd;
    }

    // Closes the test's end with a reset instead of an orderly close.
    void reset_peer(int fd)
    {
        struct linger hard = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
        std::erase(peers, fd);
    }

    // Bounded: at most max_steps event-loop steps of at most 10 ms each.
    bool run_until(const std::function<bool()> &done, int max_steps = 500)
    {
        for (int i = 0; i < max_steps && !done(); i++)
            sockets_checkevents(&sockets, 10);
        return done();
    }

    // A client accepted by record_accept, with its entry filled as the
    // accept would: cleared, descriptor and address set. Null on failure.
    Connection *accept_plain(int *peer, int rcvbuf = 0)
    {
        size_t before = accepted.size();
        *peer = connect_client(rcvbuf);
        if (*peer < 0 || !run_until([&] { return accepted.size() > before; }))
            return nullptr;
        int fd = accepted.back();
        Connection *conn = &state.connections[fd];
        memset(conn, 0, sizeof *conn);
        conn->client_fd = fd;
        conn->client_addr.family = AF_INET;
        conn->client_addr.ipv4 = htonl(INADDR_LOOPBACK);
        return conn;
    }

    // A second accepted socket that stands for a server connection; its
    // entry stays clear. The descriptor, or -1.
    int accept_server_socket(int *peer)
    {
        Connection *side = accept_plain(peer);
        if (side == nullptr)
            return -1;
        int fd = side->client_fd;
        memset(side, 0, sizeof *side);
        return fd;
    }

    // A client as accept_plain gives it, with a socket that stands for its
    // server connection in Connection.server_fd. Null on failure.
    Connection *accept_with_server(int *peer, int *server_peer, int rcvbuf = 0)
    {
        Connection *conn = accept_plain(peer, rcvbuf);
        if (conn == nullptr)
            return nullptr;
        int server_fd = accept_server_socket(server_peer);
        if (server_fd < 0)
            return nullptr;
        conn->server_fd = server_fd;
        return conn;
    }
};

// An engine with one client whose request (a complete head) has gone to its
// server: the reply head is being read. The request parser's URL limit is
// set for the request and put back at the end. The client's receive buffer
// holds client_rcvbuf bytes when that is not 0.
struct ReplyEngine : TestEngine {
    int32_t saved_url_length = Config.max_url_length;
    int peer = -1;               // the client's end
    int server_peer = -1;        // the server's end
    Connection *conn = nullptr;  // null when the set-up failed

    explicit ReplyEngine(const std::string &head, int client_rcvbuf = 0) : TestEngine(false)
    {
        Config.max_url_length = 4096;
        Connection *c = accept_with_server(&peer, &server_peer, client_rcvbuf);
        if (c == nullptr)
            return;
        http_init_request(&c->request, buffer_alloc(&state.request_pool), &c->parser);
        buffer_add(c->request.buffer, head.data(), static_cast<int>(head.size()));
        if (http_parse_request(&c->request, &c->parser) != PARSE_COMPLETE)
            return;
        http_init_reply(&c->reply, buffer_alloc(&state.relay_large_pool), &c->parser);
        sockets_read(&sockets, c->server_fd, c->reply.buffer, conn_read_reply_cb, c);
        conn = c;
    }
    ~ReplyEngine() { Config.max_url_length = saved_url_length; }
};

// The log file with the date prefix ("Tue Dec 15 09:05:07 2026 - ")
// taken off the first line of every entry.
inline std::string log_without_dates(const std::string &path)
{
    constexpr size_t DATE_LEN = 27;
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return text;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string entry = line;
        bool dated = entry.size() > DATE_LEN && entry.compare(DATE_LEN - 3, 3, " - ") == 0;
        text += dated ? entry.substr(DATE_LEN) : entry;
    }
    fclose(f);
    return text;
}

// The engine's error log, on a temporary file removed at the end.
struct TestErrorLog {
    char path[32] = "/tmp/quendril-engine-XXXXXX";
    ErrorLog log{};

    explicit TestErrorLog(TestEngine *engine)
    {
        int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        errorlog_init(&log, path);
        engine->state.errorlog = &log;
    }
    ~TestErrorLog()
    {
        errorlog_close(&log);
        unlink(path);
    }
    TestErrorLog(const TestErrorLog &) = delete;
    TestErrorLog &operator=(const TestErrorLog &) = delete;

    std::string entries() const { return log_without_dates(path); }
};

// Reads from the test's end until end of stream: the bytes, or "<open>"
// when the stream stayed open for timeout_ms.
inline std::string read_to_eof(int fd, int timeout_ms = 2000)
{
    std::string got;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return "<open>";
        char data[4096];
        ssize_t n = recv(fd, data, sizeof data, 0);
        if (n <= 0)
            return got;
        got.append(data, static_cast<size_t>(n));
    }
}
