// Routing on the real daemon with scripted webservers on loopback: the
// session cookie against the balancer's choice, the persistent server
// connection, the one retry after a refused connect, server connections
// that find no free local port or that reach themselves, and, in forward
// mode, the refusal of every address of the proxy's own host.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/backend.h"
#include "e2e/daemon.h"
#include "e2e/netns.h"
#include "support/replies.h"

namespace {

const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

using Servers = std::vector<std::unique_ptr<ScriptedServer>>;

std::vector<ScriptedServer *> pointers(const Servers &servers)
{
    std::vector<ScriptedServer *> all;
    for (const auto &server : servers)
        all.push_back(server.get());
    return all;
}

struct Routed {
    int server = 0;      // which server got the request
    std::string reply;   // what the client got
    int client = -1;     // the client of a held request, for the test to close
};

// One request on a new client connection; the server that gets it answers
// with OK_REPLY unless hold is set (the request then stays in progress).
Routed route(uint16_t port, Servers &servers, const std::string &req, bool hold = false)
{
    Routed routed;
    int client = connect_loopback(port);
    send_text(client, req);
    int fd = -1;
    routed.server = first_accepting(pointers(servers), &fd);
    if (routed.server != 0 && !hold) {
        recv_head(fd);
        send_text(fd, OK_REPLY);
        routed.reply = recv_reply(client);
    }
    if (hold)
        routed.client = client;
    else
        close(client);
    return routed;
}

std::string with_cookie(const std::string &host, const std::string &cookie)
{
    return request("GET / HTTP/1.1", host, cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
}

std::string relayed(const std::string &set_cookie)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n" + set_cookie +
           "\r\nok";
}

Servers make_servers(int n, bool listening = true)
{
    Servers servers;
    for (int i = 0; i < n; i++)
        servers.push_back(std::make_unique<ScriptedServer>(listening));
    return servers;
}

// Webservers 1 and 2 serve a.test, 3 serves c.test. Webserver 2 is kept
// busy with a request in progress, so the balancer's choice for a.test is
// 1; the cookie of 2 wins over that only while it is valid for the host.
TEST(Routing, SessionCookieOnlyWhenValidUpAndOn)
{
    REQUIRE_ROOT();
    Servers servers = make_servers(3);
    Daemon daemon;
    uint16_t port = start_proxy(daemon, servers[0]->config_line("a.test") +
                                            servers[1]->config_line("a.test") +
                                            servers[2]->config_line("c.test"));
    ASSERT_NE(port, 0) << daemon.err();
    Routed busy = route(port, servers, with_cookie("a.test", "quendril=2"), true);
    ASSERT_EQ(busy.server, 2);

    struct Case {
        const char *name;
        std::string cookie;
        std::string host;
        int server;
        std::string reply;
    };
    const Case cases[] = {
        {"balancer: 2 is busy", "", "a.test", 1, relayed("Set-Cookie: quendril=1; path=/\r\n")},
        {"cookie of 2", "x=1; quendril=2", "a.test", 2, relayed("")},
        {"2 does not serve c.test", "quendril=2", "c.test", 3, relayed("Set-Cookie: quendril=3; path=/\r\n")},
        {"3 does not serve a.test", "quendril=3", "a.test", 1, relayed("Set-Cookie: quendril=1; path=/\r\n")},
        {"id 0", "quendril=0", "a.test", 1, relayed("Set-Cookie: quendril=1; path=/\r\n")},
        {"id 4", "quendril=4", "a.test", 1, relayed("Set-Cookie: quendril=1; path=/\r\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Routed routed = route(port, servers, with_cookie(c.host, c.cookie));
        EXPECT_EQ(routed.server, c.server);
        EXPECT_EQ(routed.reply, c.reply);
    }
    close(busy.client);
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(Routing, SessionCookieIgnoredWithSessionsOff)
{
    REQUIRE_ROOT();
    Servers servers = make_servers(2);
    Daemon daemon;
    uint16_t port = start_proxy(daemon, servers[0]->config_line() + servers[1]->config_line() +
                                            "enable_sessions no\n");
    ASSERT_NE(port, 0) << daemon.err();
    Routed busy = route(port, servers, with_cookie("a.test", ""), true);
    ASSERT_EQ(busy.server, 1);
    Routed routed = route(port, servers, with_cookie("a.test", "quendril=1"));
    EXPECT_EQ(routed.server, 2) << "the balancer's choice: 1 is busy";
    EXPECT_EQ(routed.reply, relayed("")) << "no session cookie";
    close(busy.client);
    EXPECT_EQ(daemon.stop(), 0);
}

// A kept client's next request goes over its server connection while that
// is idle; one that the server closed, or sent stray bytes on, is replaced.
TEST(Routing, PersistentServerConnectionReusedAndReplaced)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    auto &[server, daemon, port] = proxy;
    ASSERT_TRUE(toggle_debug_entries(daemon));
    const std::string reused = "Re-using persistent server connection to 127.0.0.1:" +
                               std::to_string(server.port());
    const std::string relayed_ok = relayed("");

    int client = connect_loopback(port);
    ASSERT_TRUE(send_text(client, request("GET /one HTTP/1.1", "h.test", "Accept: */*\r\n")));
    int first = server.accept_next();
    ASSERT_GE(first, 0);
    EXPECT_EQ(recv_head(first), "GET /one HTTP/1.1\r\nAccept: */*\r\nConnection: Keep-Alive\r\n"
                                "Host: h.test\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n");
    send_text(first, OK_REPLY);
    EXPECT_EQ(recv_reply(client), relayed_ok);

    ASSERT_TRUE(send_text(client, request("GET /two HTTP/1.1")));
    EXPECT_EQ(recv_head(first).substr(0, 18), "GET /two HTTP/1.1\r");
    EXPECT_FALSE(server.has_waiting(0)) << "no new connect";
    send_text(first, OK_REPLY);
    EXPECT_EQ(recv_reply(client), relayed_ok);
    EXPECT_EQ(count_of(read_file(log_path(daemon)), reused), 1);

    // Closed by the server while idle.
    close(first);
    usleep(100000);
    ASSERT_TRUE(send_text(client, request("GET /three HTTP/1.1")));
    int second = server.accept_next();
    ASSERT_GE(second, 0);
    EXPECT_EQ(recv_head(second).substr(0, 20), "GET /three HTTP/1.1\r");
    send_text(second, OK_REPLY);
    EXPECT_EQ(recv_reply(client), relayed_ok);

    // Stray bytes on the idle connection: closed and replaced as well.
    send_text(second, "stray");
    usleep(100000);
    ASSERT_TRUE(send_text(client, request("GET /four HTTP/1.1")));
    int third = server.accept_next();
    ASSERT_GE(third, 0);
    EXPECT_EQ(recv_head(third).substr(0, 19), "GET /four HTTP/1.1\r");
    send_text(third, OK_REPLY);
    EXPECT_EQ(recv_reply(client), relayed_ok);
    EXPECT_EQ(count_of(read_file(log_path(daemon)), reused), 1);
    close(client);
    EXPECT_EQ(daemon.stop(), 0);
}

// Webserver 1 refuses: the request is retried once on 2, and 1 is marked
// down, so neither the balancer nor its session cookie sends a request
// there again, even once it listens. With both refusing: the 503.
TEST(Routing, RefusedWebserverRetriedOnceAndSetAside)
{
    REQUIRE_ROOT();
    Servers servers;
    servers.push_back(std::make_unique<ScriptedServer>(false));
    servers.push_back(std::make_unique<ScriptedServer>(true));
    Daemon daemon;
    uint16_t port = start_proxy(daemon, servers[0]->config_line() + servers[1]->config_line());
    ASSERT_NE(port, 0) << daemon.err();

    Routed routed = route(port, servers, with_cookie("a.test", "quendril=1"));
    EXPECT_EQ(routed.server, 2);
    EXPECT_EQ(routed.reply, relayed("Set-Cookie: quendril=2; path=/\r\n"));
    ASSERT_TRUE(servers[0]->listen_now());
    for (const char *cookie : {"", "quendril=1"}) {
        SCOPED_TRACE(cookie);
        EXPECT_EQ(route(port, servers, with_cookie("a.test", cookie)).server, 2);
    }
    EXPECT_EQ(servers[0]->accepted(), 0);
    EXPECT_FALSE(servers[0]->has_waiting(0));
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(Routing, BothWebserversRefusing)
{
    REQUIRE_ROOT();
    Servers servers = make_servers(2, false);
    Daemon daemon;
    uint16_t port = start_proxy(daemon, servers[0]->config_line() + servers[1]->config_line());
    ASSERT_NE(port, 0) << daemon.err();
    int client = connect_loopback(port);
    ASSERT_TRUE(send_text(client, with_cookie("a.test", "")));
    std::string got;
    EXPECT_TRUE(ends_cleanly(client, 5000, &got));
    EXPECT_EQ(got, UNAVAILABLE_HEAD);
    close(client);
    EXPECT_EQ(daemon.stop(), 0);
}

// A client from a local port of its own choosing on 127.0.0.1.
int connect_from(uint16_t local_port, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    socklen_t len = socket_address("127.0.0.1", local_port, &addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0) {
        close(fd);
        return -1;
    }
    len = socket_address("127.0.0.1", port, &addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// In a network namespace whose local port range is one port, as when every
// other port is in TIME_WAIT: server connections take their port at the
// connect, so connections to two webservers share it. A third request finds
// no port towards either: the retry, then the 503. The clients bind ports
// outside the range.
TEST(Routing, ServerConnectionsShareTheOneLocalPort)
{
    REQUIRE_ROOT();
    NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    InNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40001 40001\n";
    ASSERT_EQ(read_file("/proc/sys/net/ipv4/ip_local_port_range"), "40001\t40001\n");
    Servers servers = make_servers(2);
    Daemon daemon;
    uint16_t port = start_proxy(daemon, servers[0]->config_line() + servers[1]->config_line());
    ASSERT_NE(port, 0) << daemon.err();
    int own = open_descriptors(daemon.pid());

    std::vector<int> clients, held;
    std::vector<int> reached;
    for (uint16_t local : {45001, 45002}) {
        clients.push_back(connect_from(local, port));
        ASSERT_TRUE(send_text(clients.back(), with_cookie("a.test", "")));
        int fd = -1;
        reached.push_back(first_accepting(pointers(servers), &fd));
        held.push_back(fd);
    }
    EXPECT_NE(reached[0], 0);
    EXPECT_NE(reached[1], 0) << "no connection to the second webserver from the one port";
    EXPECT_NE(reached[0], reached[1]);

    int third = connect_from(45003, port);
    ASSERT_TRUE(send_text(third, with_cookie("a.test", "")));
    std::string got;
    EXPECT_TRUE(ends_cleanly(third, 5000, &got));
    EXPECT_EQ(got, UNAVAILABLE_HEAD) << "with no local port left";
    close(third);

    for (size_t i = 0; i < held.size(); i++) {
        if (held[i] < 0)
            continue;
        recv_head(held[i]);
        send_text(held[i], OK_REPLY);
        std::string cookie = "Set-Cookie: quendril=" + std::to_string(reached[i]) + "; path=/\r\n";
        EXPECT_EQ(recv_reply(clients[i]), relayed(cookie)) << "client " << i;
    }
    for (int client : clients)
        close(client);
    EXPECT_TRUE(wait_descriptors(daemon.pid(), own));
    EXPECT_EQ(daemon.stop(), 0);
}

// The TCP sockets of the calling thread's namespace, in any state, whose
// local address is their peer's: the lines of /proc/net/tcp and tcp6.
std::string sockets_joined_to_themselves()
{
    std::string joined;
    for (const char *table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, peer;
            fields >> slot >> local >> peer;
            if (local == peer)
                joined += line + "\n";
        }
    }
    return joined;
}

// A webserver that is down, its port inside the local port range: a server
// connection may be given that very port as its own, and TCP then joins the
// socket to itself. In a namespace whose range is a few ports around the
// webserver's, that happens to many of the connects. Each client gets
// the 503 all the same, no socket is left joined to itself (not even in
// TIME_WAIT), and the webserver, started again, binds its port and is
// served. In forward mode the address is one that the host takes as its own
// through a local route only. The clients bind ports outside the range.
TEST(Routing, ServerConnectionThatReachesItselfIsRefused)
{
    REQUIRE_ROOT();
    constexpr uint16_t WEB_PORT = 40100;
    const std::string web = std::to_string(WEB_PORT);
    struct Case {
        const char *name;
        std::string address;  // the webserver's
        std::string config;
        std::string target;   // how a request names it
    };
    const Case cases[] = {
        {"reverse mode", "127.0.0.1", "webserver 127.0.0.1 " + web + "\n", "/"},
        {"forward mode", "192.0.2.7", "", "http://192.0.2.7:" + web + "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NetNamespace ns;
        ASSERT_TRUE(ns.ok());
        ASSERT_TRUE(ns.ip({"route", "add", "local", "192.0.2.0/24", "dev", "lo"}));
        InNamespace inside(ns);
        ASSERT_TRUE(inside.ok());
        Daemon daemon;
        uint16_t port = start_proxy(daemon, c.config);
        ASSERT_NE(port, 0) << daemon.err();
        // Only now: the client that start_proxy sends would leave the
        // webserver's port in TIME_WAIT, which no server may bind.
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40098 40102\n";
        ASSERT_EQ(read_file("/proc/sys/net/ipv4/ip_local_port_range"), "40098\t40102\n");
        const std::string head = request("GET " + c.target + " HTTP/1.1", "h.test");
        for (uint16_t i = 0; i < 40; i++) {
            int client = connect_from(static_cast<uint16_t>(45001 + i), port);
            ASSERT_GE(client, 0);
            ASSERT_TRUE(send_text(client, head));
            std::string got;
            EXPECT_TRUE(ends_cleanly(client, 5000, &got)) << "request " << i;
            EXPECT_EQ(got, UNAVAILABLE_HEAD) << "request " << i;
            close(client);
        }
        EXPECT_EQ(sockets_joined_to_themselves(), "");

        ScriptedServer server(false, c.address, WEB_PORT);
        ASSERT_TRUE(server.listen_now()) << strerror(errno);
        int client = connect_from(45100, port);
        ASSERT_TRUE(send_text(client, head));
        int fd = server.accept_next();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(recv_head(fd).substr(0, 16), "GET / HTTP/1.1\r\n");
        send_text(fd, OK_REPLY);
        // Forward mode adds a Via line of the host's name.
        std::string got = recv_reply(client);
        EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
        close(client);
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// Forward mode never connects to the proxy's own host, however the target
// writes it or whatever its name resolves to: the 503, and no connect
// reaches the listeners that wait at those addresses, with or without a
// configured source address.
void expect_refused(uint16_t port, const std::string &head)
{
    SCOPED_TRACE(head);
    int client = connect_loopback(port);
    ASSERT_TRUE(send_text(client, head));
    std::string got;
    EXPECT_TRUE(ends_cleanly(client, 5000, &got));
    EXPECT_EQ(got, UNAVAILABLE_HEAD);
    close(client);
}

TEST(Routing, ForwardModeRefusesItsOwnHost)
{
    REQUIRE_ROOT();
    ScriptedServer first;
    const uint16_t p = first.port();
    ScriptedServer second(true, "127.0.0.2", p);
    ScriptedServer ipv6(true, "::1", p);
    const std::string at = ":" + std::to_string(p) + "/ HTTP/1.1\r\n\r\n";
    struct Case {
        std::string backendip;
        std::vector<std::string> heads;
    };
    const Case cases[] = {
        {"", {"GET http://127.0.0.1" + at, "GET http://127.0.0.2" + at, "GET http://0.0.0.0" + at,
              "GET http://localhost" + at, request("GET / HTTP/1.1", "127.0.0.1:" + std::to_string(p)),
              "GET http://[::1]" + at, "GET http://[::ffff:127.0.0.1]" + at}},
        {"backendip ::\n", {"GET http://[::1]" + at, "GET http://[::]" + at,
                            "GET http://[::ffff:127.0.0.1]" + at}},
    };
    for (const Case &c : cases) {
        Daemon daemon;
        uint16_t port = start_proxy(daemon, c.backendip);
        ASSERT_NE(port, 0) << daemon.err();
        for (const std::string &head : c.heads)
            expect_refused(port, head);
        EXPECT_EQ(daemon.stop(), 0);
    }
    for (ScriptedServer *server : {&first, &second, &ipv6})
        EXPECT_FALSE(server->has_waiting(0));
}

// A name that cannot be looked up gets the 404. One longer than the 253
// bytes that a lookup holds fails without asking any resolver, so the test
// stays on this host.
TEST(Routing, ForwardModeNameNotFound)
{
    REQUIRE_ROOT();
    Daemon daemon;
    uint16_t port = start_proxy(daemon, "");
    ASSERT_NE(port, 0) << daemon.err();
    int client = connect_loopback(port);
    std::string name;
    for (int label = 0; label < 5; label++)
        name += std::string(60, 'n') + ".";
    ASSERT_TRUE(send_text(client, "GET http://" + name + "test/ HTTP/1.1\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(ends_cleanly(client, 5000, &got));
    EXPECT_EQ(got, NOT_FOUND_HEAD);
    close(client);
    EXPECT_EQ(daemon.stop(), 0);
}

// Reverse mode with an IPv4 and an IPv6 webserver and no backendip line:
// each is connected to from the kernel's source address of its family,
// and serves the host names it was given.
TEST(Routing, ReverseModeReachesIpv4AndIpv6Webservers)
{
    REQUIRE_ROOT();
    Servers servers;
    servers.push_back(std::make_unique<ScriptedServer>(true, "127.0.0.1"));
    servers.push_back(std::make_unique<ScriptedServer>(true, "::1"));
    Daemon daemon;
    uint16_t port = start_proxy(daemon, servers[0]->config_line("four.test") + "webserver ::1 " +
                                            std::to_string(servers[1]->port()) + " six.test\n");
    ASSERT_NE(port, 0) << daemon.err();
    for (int round = 0; round < 2; round++) {
        for (int server : {2, 1}) {
            SCOPED_TRACE(server);
            Routed routed = route(port, servers, request("GET / HTTP/1.1", server == 1 ? "four.test" : "six.test"));
            EXPECT_EQ(routed.server, server);
            EXPECT_EQ(routed.reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        }
    }
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
