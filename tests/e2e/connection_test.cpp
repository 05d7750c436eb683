// Client connections on the real daemon: the debug entry of each accept,
// switched on and off by SIGUSR1, the read deadline of a client that sends
// nothing, reached by moving the daemon's clock instead of waiting, and the
// client limit under a lowered open-file limit.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e/backend.h"
#include "e2e/daemon.h"

namespace {

const char ACCEPTED[] = "{AttackIP}:127.0.0.1\nNew client accepted.\n";

std::string config_with_log(const Daemon &daemon, uint16_t port)
{
    return "listen 127.0.0.1 " + std::to_string(port) + "\nwebserver 127.0.0.1 " +
           std::to_string(free_port()) + "\nattacklog " + daemon.dir().file("quendril.log") + "\n";
}

void toggle_debug(const Daemon &daemon)
{
    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    ASSERT_TRUE(wait_signal_delivered(daemon.pid(), SIGUSR1));
}

TEST(Connection, Sigusr1TogglesTheDebugEntries)
{
    REQUIRE_ROOT();
    Daemon daemon;
    uint16_t port = free_port();
    std::string log = daemon.dir().file("quendril.log");
    ASSERT_EQ(daemon.start_config(config_with_log(daemon, port)), 0) << daemon.err();

    ASSERT_TRUE(client_closed_by_daemon(port));
    EXPECT_EQ(count_of(read_file(log), "New client accepted."), 0) << "debug is off at start";

    toggle_debug(daemon);
    ASSERT_TRUE(client_closed_by_daemon(port));
    ASSERT_TRUE(client_closed_by_daemon(port));
    EXPECT_EQ(count_of(read_file(log), ACCEPTED), 2) << read_file(log);

    toggle_debug(daemon);
    ASSERT_TRUE(client_closed_by_daemon(port));
    EXPECT_EQ(count_of(read_file(log), "New client accepted."), 2) << read_file(log);
    EXPECT_EQ(daemon.stop(), 0);
}

// The first read of a client waits 40 s; the deadline scan closes a client
// that sent nothing once its clock has passed that, without a reply.
TEST(Connection, SilentClientIsClosedAfterItsReadDeadline)
{
    REQUIRE_ROOT();
    Daemon daemon;
    uint16_t port = free_port();
    std::string log = daemon.dir().file("quendril.log");
    LaunchOptions options;
    options.clock_shim = true;
    ASSERT_EQ(daemon.start_config(config_with_log(daemon, port), options), 0) << daemon.err();
    toggle_debug(daemon);

    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    // The deadline counts from the accept: wait for it before moving the clock.
    ASSERT_TRUE(wait_for_text(log, "New client accepted.", 1, 5000));
    daemon.set_clock_offset(30);
    EXPECT_EQ(wait_eof(client, 500), -1) << "closed before its deadline";
    daemon.set_clock_offset(45);
    std::string got;
    EXPECT_EQ(wait_eof(client, 5000, &got), 0) << "still open after its deadline";
    EXPECT_EQ(got, "");
    close(client);
    EXPECT_TRUE(client_closed_by_daemon(port)) << "the daemon serves on";
    EXPECT_EQ(daemon.stop(), 0);
}

// An open-file limit of 64 leaves 61 descriptors beside the standard three.
// The daemon holds the epoll instance and its wake descriptor, the pid file
// while it writes it, the listener and the log's two, and keeps one for the
// balancer's test connection: (61 - 6 - 1) / 2 = 27 clients, each with its
// server connection.
constexpr int NOFILE = 64;
constexpr int CLIENT_LIMIT = 27;
const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string OK_CLOSED = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nok";

std::vector<int> clients_with_requests(uint16_t port, int n)
{
    std::vector<int> clients;
    for (int i = 0; i < n; i++) {
        clients.push_back(connect_loopback(port));
        EXPECT_TRUE(send_text(clients.back(), request("GET /" + std::to_string(i) + " HTTP/1.0")));
    }
    return clients;
}

// The server's connections that came within a second of each other, each
// request read and answered.
int answer_all(ScriptedServer &server)
{
    int answered = 0;
    for (int fd; (fd = server.accept_next(1000)) >= 0; answered++) {
        recv_head(fd);
        send_text(fd, OK_REPLY);
    }
    return answered;
}

void close_all(std::vector<int> &fds)
{
    for (int fd : fds)
        close(fd);
    fds.clear();
}

// Every client the daemon accepts gets its server connection, also when the
// daemon was started with descriptors left open: none is answered with a
// 503 for want of a descriptor. Those beyond the limit wait to be accepted.
TEST(Connection, EveryClientUpToTheLimitGetsItsServerConnection)
{
    REQUIRE_ROOT();
    ScriptedServer server;
    Daemon daemon;
    LaunchOptions options;
    options.nofile = NOFILE;
    options.inherited = 10;
    uint16_t port = start_proxy(daemon, server.config_line(), options);
    ASSERT_NE(port, 0) << daemon.err();
    int own = open_descriptors(daemon.pid());
    std::vector<int> clients = clients_with_requests(port, CLIENT_LIMIT + 5);
    std::vector<int> held;
    for (int fd; (fd = server.accept_next(1000)) >= 0;)
        held.push_back(fd);
    EXPECT_EQ(held.size(), static_cast<size_t>(CLIENT_LIMIT)) << "server connections at the limit";
    int answered_early = 0;
    for (int client : clients) {
        char byte;
        if (recv(client, &byte, 1, MSG_DONTWAIT) >= 0)
            answered_early++;
    }
    EXPECT_EQ(answered_early, 0) << "clients answered before their server was";
    for (int fd : held) {
        recv_head(fd);
        send_text(fd, OK_REPLY);
    }
    EXPECT_EQ(answer_all(server), 5) << "the clients that waited";
    for (size_t i = 0; i < clients.size(); i++)
        EXPECT_EQ(recv_reply(clients[i]), OK_CLOSED) << "client " << i;
    close_all(clients);
    EXPECT_TRUE(wait_descriptors(daemon.pid(), own));
    EXPECT_EQ(daemon.stop(), 0);
}

// At the limit, with clients waiting to be accepted, the daemon idles
// instead of waking for them at every turn; once a client ends, the next
// one is accepted and served.
TEST(Connection, AtTheLimitTheDaemonIdlesUntilAClientEnds)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("", false, NOFILE);
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    ASSERT_TRUE(toggle_debug_entries(proxy.daemon));
    int own = open_descriptors(proxy.daemon.pid());
    std::vector<int> idle;
    for (int i = 0; i < CLIENT_LIMIT; i++)
        idle.push_back(connect_loopback(proxy.port));
    ASSERT_TRUE(wait_for_text(log_path(proxy.daemon), "New client accepted.", CLIENT_LIMIT, 10000));
    std::vector<int> waiting = clients_with_requests(proxy.port, 3);

    double before = cpu_seconds(proxy.daemon.pid());
    EXPECT_FALSE(proxy.server.has_waiting(2000)) << "a waiting client was accepted at the limit";
    double used = cpu_seconds(proxy.daemon.pid()) - before;
    ASSERT_GE(before, 0);
    // A loop that never waits uses the whole 2 s.
    EXPECT_LT(used, 0.4) << "CPU seconds in 2 s at the limit";

    close(idle[0]);
    idle.erase(idle.begin());
    int fd = proxy.server.accept_next(5000);
    ASSERT_GE(fd, 0) << "no waiting client was served after one ended";
    recv_head(fd);
    send_text(fd, OK_REPLY);
    int served = 0;
    for (int client : waiting)
        served += stays_quiet(client, 100) ? 0 : 1;
    EXPECT_EQ(served, 1);
    close_all(waiting);
    close_all(idle);
    answer_all(proxy.server);
    EXPECT_TRUE(wait_descriptors(proxy.daemon.pid(), own));
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

}  // namespace
