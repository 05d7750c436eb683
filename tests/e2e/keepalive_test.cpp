// The end of an exchange on the real daemon: how long a kept client may
// stay silent, the share of the client limit above which no client is kept,
// and the balancer told of the end of every exchange, also a failed one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/backend.h"
#include "support/replies.h"

namespace {

const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string OK_RELAYED = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nok";

// One exchange on a new client, answered by the server; the client, or -1
// when the reply did not come or the client was not kept.
int kept_client(ProxyOnServer &proxy)
{
    int client = connect_loopback(proxy.port);
    send_text(client, request("GET / HTTP/1.1"));
    int fd = proxy.server.accept_next();
    recv_head(fd);
    send_text(fd, OK_REPLY);
    if (recv_reply(client) != OK_RELAYED || !stays_quiet(client, 300)) {
        close(client);
        return -1;
    }
    return client;
}

// Clients that connect and send nothing, counted in by the daemon's
// accept entries (debug entries must be on).
std::vector<int> idle_clients(ProxyOnServer &proxy, int n, int accepted_before)
{
    std::vector<int> idle;
    for (int i = 0; i < n; i++)
        idle.push_back(connect_loopback(proxy.port));
    wait_for_text(log_path(proxy.daemon), "New client accepted.", accepted_before + n, 10000);
    return idle;
}

void close_all(std::vector<int> &fds)
{
    for (int fd : fds)
        close(fd);
    fds.clear();
}

// Still open at the first clock offset, closed without a byte at the second.
void expect_closed_between(ProxyOnServer &proxy, int client, int open_at, int closed_at)
{
    proxy.daemon.set_clock_offset(open_at);
    EXPECT_TRUE(stays_quiet(client, 1000)) << "closed before " << open_at << " s";
    proxy.daemon.set_clock_offset(closed_at);
    std::string got;
    EXPECT_TRUE(ends_cleanly(client, 5000, &got)) << "still open at " << closed_at << " s";
    EXPECT_EQ(got, "");
}

TEST(KeepAlive, KeptClientHasTwentySeconds)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("", true);
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    int client = kept_client(proxy);
    ASSERT_GE(client, 0);
    expect_closed_between(proxy, client, 15, 25);
    close(client);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// With more than 99 clients open a kept client gets 4 seconds.
TEST(KeepAlive, BusyProxyGivesFourSeconds)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("", true, 512);
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    ASSERT_TRUE(toggle_debug_entries(proxy.daemon));
    std::vector<int> idle = idle_clients(proxy, 100, 0);
    int client = kept_client(proxy);
    ASSERT_GE(client, 0);
    expect_closed_between(proxy, client, 2, 6);
    close(client);
    close_all(idle);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// The reply head and its body go out as two sends; a kept client must not
// wait for its own delayed acknowledgement (some 40 ms) between them, so
// twenty small exchanges on one connection take far less than a second.
TEST(KeepAlive, SmallRepliesOnAKeptConnectionComeWithoutDelay)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    int client = connect_loopback(proxy.port);
    int fd = -1;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(send_text(client, request("GET /" + std::to_string(i) + " HTTP/1.1")));
        if (fd < 0)
            fd = proxy.server.accept_next();
        ASSERT_GE(fd, 0);
        recv_head(fd);
        send_text(fd, OK_REPLY);
        ASSERT_EQ(recv_reply(client), OK_RELAYED) << "exchange " << i;
    }
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 400);
    close(client);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// A descriptor limit of 256 gives a descriptor limit of 258 after the
// probe (253 sockets and 5). The daemon holds the epoll instance and its
// wake descriptor, the pid file, one listener and the log's two; with one
// webserver a client limit of (253 - 6 - 1) / 2 = 123: keep-alive up to 82
// open clients.
TEST(KeepAlive, OnlyUpToTwoThirdsOfTheClientLimit)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    ASSERT_TRUE(toggle_debug_entries(proxy.daemon));
    std::vector<int> idle = idle_clients(proxy, 81, 0);
    int client = kept_client(proxy);
    EXPECT_GE(client, 0) << "kept with 82 clients open";
    close(client);
    idle.push_back(connect_loopback(proxy.port));
    wait_for_text(log_path(proxy.daemon), "New client accepted.", 83, 10000);

    client = connect_loopback(proxy.port);
    send_text(client, request("GET / HTTP/1.1"));
    int fd = proxy.server.accept_next();
    recv_head(fd);
    send_text(fd, OK_REPLY);
    std::string got;
    EXPECT_TRUE(ends_cleanly(client, 5000, &got)) << "closed with 83 clients open";
    EXPECT_EQ(got, OK_RELAYED);
    close(client);
    close_all(idle);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// With two webservers the balancer hears of the end of every exchange on
// one: webserver 2 holds a request in progress, so webserver 1 is chosen
// while its count is 0, and a count left standing by an end it was not
// told of would make the older-used webserver 2 the choice.
TEST(KeepAlive, BalancerHearsOfEveryEnd)
{
    REQUIRE_ROOT();
    ScriptedServer first;
    ScriptedServer second;
    std::vector<ScriptedServer *> servers = {&first, &second};
    Daemon daemon;
    uint16_t port = start_proxy(daemon, first.config_line() + second.config_line(), true);
    ASSERT_NE(port, 0) << daemon.err();
    int held = connect_loopback(port);
    send_text(held, request("GET / HTTP/1.1", "h.test", "Cookie: quendril=2\r\n"));
    int fd = -1;
    ASSERT_EQ(first_accepting(servers, &fd), 2);
    daemon.set_clock_offset(10);

    struct Case {
        const char *name;
        std::string request;
        std::string answer;  // then the server closes
    };
    const std::string post = request("POST / HTTP/1.1", "h.test", "Content-Length: 4\r\n");
    const Case cases[] = {
        {"a reply cut short", request("GET / HTTP/1.1"), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
        {"a hidden 500", request("GET / HTTP/1.1"), "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"},
        {"a close before the head", request("GET / HTTP/1.1"), ""},
        {"a body-filter block", post, ""},
        {"a direct reply", request("GET / HTTP/1.1"), "garbage\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int client = connect_loopback(port);
        ASSERT_TRUE(send_text(client, c.request));
        ASSERT_EQ(first_accepting(servers, &fd), 1);
        recv_head(fd);
        if (c.request == post)
            send_text(client, "'or'");
        send_text(fd, c.answer);
        first.close_conn(fd);
        ends_cleanly(client, 5000);
        close(client);

        client = connect_loopback(port);
        ASSERT_TRUE(send_text(client, request("GET / HTTP/1.1", "h.test", "Connection: close\r\n")));
        EXPECT_EQ(first_accepting(servers, &fd), 1) << "webserver 1 is free again";
        recv_head(fd);
        send_text(fd, OK_REPLY);
        ends_cleanly(client, 5000);
        close(client);
    }
    close(held);
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
