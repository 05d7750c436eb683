// Forward mode on the real daemon, in network namespaces of the test's own:
// the proxy's host and a test host on one link, names from a hosts file of
// the test's own. Numeric hosts and names found reach the test host; a name
// not found gets the 404; every form of the proxy's own host, its interface
// addresses included, gets the 503 without any connect, also an address
// added after start-up once the daemon has read its addresses again; IPv4
// and IPv6 targets are reached through one daemon; the server connection is
// kept for the next request to the same address and port only. The proxy's
// password and the client's hop-by-hop lines stay with the proxy, names up
// to 253 bytes are looked up, and slow lookups, held by a name server of
// the test's own, run side by side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/backend.h"
#include "e2e/daemon.h"
#include "e2e/netns.h"
#include "e2e/peers.h"
#include "support/replies.h"

namespace {

const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string ERROR_PAGE = "<html>no way</html>\n";
const std::string LOOKUP_ENTRY = "Looking up IP address for hostname ";
const std::string CONNECT_ENTRY = "Connecting to server ";

std::string via_line()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return std::string("Via: 1.1 ") + name + " (quendril/3.2.5)\r\n";
}

std::string relayed(const std::string &connection)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: " + connection + "\r\n" +
           via_line() + "\r\nok";
}

// What the test host gets for a plain GET of the proxy's client on 127.0.0.1.
std::string sent_on(const std::string &line, const std::string &connection, const std::string &host)
{
    return line + "\r\nConnection: " + connection + "\r\nHost: " + host +
           "\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";
}

std::string absolute(const std::string &target)
{
    return "GET http://" + target + " HTTP/1.1\r\n\r\n";
}

using Server = std::unique_ptr<ScriptedServer>;

// A host name of exactly len bytes: labels of up to 63 bytes, as DNS
// allows, ending in ".test".
std::string long_name(size_t len)
{
    std::string name;
    while (len - name.size() > 64 + 5)
        name += std::string(62, 'l') + ".";
    name += std::string(len - name.size() - 5, 'n');
    return name + ".test";
}

// The test's thread works in the proxy's namespace: its clients, the
// daemon and the listeners at the proxy's own addresses are there; the
// servers of the test host are made in the other one.
class ForwardMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        net_ = std::make_unique<TestNetwork>();
        ASSERT_TRUE(net_->ok) << net_->error;
        inside_ = std::make_unique<InNamespace>(net_->proxy);
        ASSERT_TRUE(inside_->ok());
        std::ofstream(files_.file("hosts"))
            << "127.0.0.1 localhost\n"
            << HOST_IPV4 << " www.test\n"
            << HOST_IPV4_OTHER << " other.test\n"
            << "127.0.0.1 loop.test\n"
            << PROXY_IPV4 << " self.test\n"
            << "127.0.0.2 loop2.test\n"
            << "0.0.0.0 zero.test\n"
            << HOST_IPV4 << " " << long_name(100) << "\n"
            << HOST_IPV4 << " " << long_name(253) << "\n";
        std::ofstream(files_.file("error.html")) << ERROR_PAGE;
    }

    // A daemon in forward mode with debug entries on; its port, 0 when it
    // did not start.
    uint16_t start(Daemon &daemon, const std::string &lines = "", bool clock_shim = false)
    {
        LaunchOptions options;
        options.nofile = 256;
        options.clock_shim = clock_shim;
        options.hosts_file = files_.file("hosts");
        options.resolv_file = resolv_file_;
        uint16_t port = start_proxy(daemon, "errorpage " + files_.file("error.html") + "\n" + lines,
                                    options);
        return port != 0 && toggle_debug_entries(daemon) ? port : 0;
    }
    uint16_t start() { return start(daemon_); }

    Server host_server(const std::string &address, uint16_t port)
    {
        return serve_in(net_->host, address, port);
    }

    // Scripted servers of the test host at these addresses and ports, in
    // servers_ in this order; false when one could not listen.
    bool serve_on_host(const std::vector<std::pair<std::string, uint16_t>> &places)
    {
        for (const auto &[address, port] : places) {
            owned_.push_back(host_server(address, port));
            if (!owned_.back())
                return false;
            servers_.push_back(owned_.back().get());
        }
        return true;
    }

    int entries(const std::string &text) const { return entries(daemon_, text); }
    static int entries(const Daemon &daemon, const std::string &text)
    {
        return count_of(read_file(log_path(daemon)), text);
    }

    TestDir files_;
    std::string resolv_file_;  // the daemon's resolver configuration; empty: the system's
    std::unique_ptr<TestNetwork> net_;
    std::unique_ptr<InNamespace> inside_;
    Daemon daemon_;
    std::vector<Server> owned_;
    std::vector<ScriptedServer *> servers_;
};

// One request on a new client connection that the proxy must refuse: the
// bytes the client gets up to the proxy's close.
std::string refused_reply(uint16_t port, const std::string &head)
{
    int client = connect_loopback(port);
    std::string got;
    EXPECT_TRUE(send_text(client, head));
    EXPECT_TRUE(ends_cleanly(client, 5000, &got)) << "an orderly close after the reply";
    close(client);
    return got;
}

// Numeric hosts are connected to as they stand; names are looked up first,
// through the hosts file. Each request is written on to the address and
// port it names, with the host the client gave.
TEST_F(ForwardMode, NumericHostsAndNamesReachTheTestHost)
{
    ASSERT_TRUE(serve_on_host({{HOST_IPV4, 80}, {HOST_IPV4, 8080}, {HOST_IPV4_OTHER, 8080}}));
    uint16_t port = start();
    ASSERT_NE(port, 0) << daemon_.err();

    struct Case {
        const char *name;
        std::string head;
        int server;  // 1-based index into servers_
        std::string sent;
        std::string reply;
        bool looked_up;
    };
    const Case cases[] = {
        {"absolute, with a port", "GET http://198.51.100.2:8080/a?b=1 HTTP/1.1\r\nAccept: */*\r\n\r\n", 2,
         "GET /a?b=1 HTTP/1.1\r\nAccept: */*\r\nConnection: Keep-Alive\r\nHost: 198.51.100.2:8080\r\n"
         "X-Forwarded-For: 127.0.0.1\r\n\r\n",
         relayed("Keep-Alive"), false},
        {"absolute, without a port", absolute("198.51.100.2/a"), 1,
         sent_on("GET /a HTTP/1.1", "Keep-Alive", "198.51.100.2"), relayed("Keep-Alive"), false},
        {"Host header, with a port", request("GET /c HTTP/1.1", "198.51.100.3:8080"), 3,
         sent_on("GET /c HTTP/1.1", "Keep-Alive", "198.51.100.3:8080"), relayed("Keep-Alive"), false},
        {"Host header, without a port, HTTP/1.0", request("GET /d HTTP/1.0", "198.51.100.2"), 1,
         sent_on("GET /d HTTP/1.0", "close", "198.51.100.2"), relayed("Close"), false},
        {"name, with a port", absolute("www.test:8080/e"), 2,
         sent_on("GET /e HTTP/1.1", "Keep-Alive", "www.test:8080"), relayed("Keep-Alive"), true},
        {"name, without a port", absolute("www.test/f"), 1,
         sent_on("GET /f HTTP/1.1", "Keep-Alive", "www.test"), relayed("Keep-Alive"), true},
        {"name in the Host header", request("GET /g HTTP/1.1", "other.test:8080"), 3,
         sent_on("GET /g HTTP/1.1", "Keep-Alive", "other.test:8080"), relayed("Keep-Alive"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int lookups = entries(LOOKUP_ENTRY);
        int client = connect_loopback(port);
        ASSERT_TRUE(send_text(client, c.head));
        int fd = -1;
        ASSERT_EQ(first_accepting(servers_, &fd), c.server);
        EXPECT_EQ(recv_head(fd), c.sent);
        send_text(fd, OK_REPLY);
        EXPECT_EQ(recv_reply(client), c.reply);
        EXPECT_EQ(entries(LOOKUP_ENTRY) - lookups, c.looked_up ? 1 : 0);
        close(client);
        for (ScriptedServer *server : servers_)
            EXPECT_FALSE(server->has_waiting(0)) << "one connect per request";
    }
    EXPECT_EQ(daemon_.stop(), 0);
}

// Not in the hosts file, and no DNS server reachable from the namespace;
// refused by the resolver library before any query; and an answer of
// 0.0.0.0, which counts as a failed lookup. Each gets the 404 with the page.
TEST_F(ForwardMode, NameNotFoundGetsTheNotFoundReply)
{
    uint16_t port = start();
    ASSERT_NE(port, 0) << daemon_.err();
    const std::string heads[] = {
        absolute("nowhere.invalid/"),
        absolute("no..such.invalid:8080/"),
        request("GET / HTTP/1.1", "zero.test"),
    };
    for (const std::string &head : heads) {
        SCOPED_TRACE(head);
        EXPECT_EQ(refused_reply(port, head), NOT_FOUND_HEAD + ERROR_PAGE);
    }
    EXPECT_EQ(entries(LOOKUP_ENTRY), 3);
    EXPECT_EQ(entries(CONNECT_ENTRY), 0);
    EXPECT_EQ(daemon_.stop(), 0);
}

// A request relayed by the server that accepts it; false when none did.
bool served(uint16_t port, ScriptedServer &server, const std::string &head)
{
    int client = connect_loopback(port);
    bool sent = send_text(client, head);
    int fd = server.accept_next();
    if (sent && fd >= 0) {
        recv_head(fd);
        send_text(fd, OK_REPLY);
        EXPECT_EQ(recv_reply(client), relayed("Keep-Alive"));
    }
    close(client);
    return sent && fd >= 0;
}

// Every form of the proxy's own host, numeric or found by a lookup: the
// loopback forms and the addresses of its interface, in either family: the
// 503 with the page, and no connect reaches the listeners that wait at every
// address of the proxy's host, with or without a configured source
// address; beside them, targets on the test host show that the same
// configuration connects.
TEST_F(ForwardMode, EveryFormOfItsOwnHostRefused)
{
    Server own8080 = serve_in(net_->proxy, "::", 8080);
    Server own80 = serve_in(net_->proxy, "::", 80);
    Server host = host_server("::", 8080);
    ASSERT_TRUE(own8080 && own80 && host);
    for (const char *address : {"127.0.0.2", "0.0.0.0", "::1", "::ffff:127.0.0.1", PROXY_IPV4, PROXY_IPV6,
                                "::ffff:198.51.100.1"}) {
        SCOPED_TRACE(address);
        int fd = connect_to(address, 8080);
        EXPECT_GE(own8080->accept_next(), 0) << "the listener sees a plain connect";
        close(fd);
    }
    struct Case {
        std::string lines;
        std::vector<std::string> refused;
        std::vector<std::string> served;
    };
    const Case cases[] = {
        {"",
         {absolute("127.0.0.1:8080/"), absolute("127.0.0.2:8080/"), absolute("127.255.255.254:8080/"),
          absolute("0.0.0.0:8080/"), absolute("127.0.0.1/"), request("GET / HTTP/1.1", "127.0.0.1:8080"),
          absolute("loop.test:8080/"), absolute("loop2.test:8080/"), absolute("localhost:8080/"),
          request("GET / HTTP/1.1", "loop.test"), absolute("198.51.100.1:8080/"), absolute("198.51.100.1/"),
          request("GET / HTTP/1.1", "198.51.100.1:8080"), absolute("self.test:8080/"),
          request("GET / HTTP/1.1", "self.test:8080")},
         {absolute("198.51.100.2:8080/")}},
        {"backendip ::\n",
         {absolute("[::1]:8080/"), absolute("[::]:8080/"), absolute("[::ffff:127.0.0.1]:8080/"),
          absolute("[::ffff:127.0.0.2]:8080/"), absolute("[::ffff:0.0.0.0]:8080/"), absolute("[::1]/"),
          request("GET / HTTP/1.1", "[::1]:8080"), absolute("[2001:db8::1]:8080/"),
          absolute("[::ffff:198.51.100.1]:8080/"), request("GET / HTTP/1.1", "[2001:db8::1]:8080")},
         {absolute("[2001:db8::2]:8080/"), absolute("[::ffff:198.51.100.2]:8080/")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        Daemon daemon;
        uint16_t port = start(daemon, c.lines);
        ASSERT_NE(port, 0) << daemon.err();
        for (const std::string &head : c.refused) {
            SCOPED_TRACE(head);
            EXPECT_EQ(refused_reply(port, head), UNAVAILABLE_HEAD + ERROR_PAGE);
        }
        for (const std::string &head : c.served) {
            SCOPED_TRACE(head);
            EXPECT_TRUE(served(port, *host, head));
        }
        EXPECT_EQ(entries(daemon, CONNECT_ENTRY), static_cast<int>(c.served.size()));
        EXPECT_EQ(daemon.stop(), 0);
    }
    EXPECT_FALSE(own8080->has_waiting(0));
    EXPECT_FALSE(own80->has_waiting(0));
}

// An address given to the proxy's interface after start-up: until the
// daemon reads its addresses again a request for it reaches the listener
// there; once the daemon's clock has passed the minute and the daemon has
// made passes (a request to the test host relayed meanwhile), the 503
// without a connect.
TEST_F(ForwardMode, AddressAddedAfterStartRefusedOnceReadAgain)
{
    constexpr const char ADDED[] = "198.51.100.9";
    Server own = serve_in(net_->proxy, "::", 8080);
    Server host = host_server(HOST_IPV4, 8080);
    ASSERT_TRUE(own && host);
    uint16_t port = start(daemon_, "", true);
    ASSERT_NE(port, 0) << daemon_.err();
    std::string err;
    ASSERT_TRUE(net_->proxy.ip({"addr", "add", ADDED + std::string("/24"), "dev", "q0"}, &err)) << err;
    const std::string head = absolute(ADDED + std::string(":8080/"));
    EXPECT_TRUE(served(port, *own, head)) << "not yet among the addresses read at start-up";

    daemon_.set_clock_offset(61);
    EXPECT_TRUE(served(port, *host, absolute("198.51.100.2:8080/")));
    EXPECT_EQ(refused_reply(port, head), UNAVAILABLE_HEAD + ERROR_PAGE);
    EXPECT_EQ(refused_reply(port, request("GET / HTTP/1.1", ADDED)), UNAVAILABLE_HEAD + ERROR_PAGE);
    EXPECT_FALSE(own->has_waiting(0));
    EXPECT_EQ(entries(CONNECT_ENTRY), 2);
    EXPECT_EQ(daemon_.stop(), 0);
}

// The address a server's connection came from.
std::string peer_address(int fd)
{
    sockaddr_in6 peer{};
    socklen_t len = sizeof peer;
    char text[INET6_ADDRSTRLEN] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) < 0)
        return "";
    if (peer.sin6_family == AF_INET6)
        inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, text, sizeof text);
    return text;
}

// One daemon reaches IPv4 and IPv6 targets alike. Without a backendip line
// each connection comes from the kernel's source address of its family; a
// configured backendip is the source of the targets of its own family
// only, and the other family is reached as without it.
TEST_F(ForwardMode, Ipv4AndIpv6TargetsThroughOneDaemon)
{
    constexpr const char SOURCE_IPV4[] = "198.51.100.4";
    constexpr const char SOURCE_IPV6[] = "2001:db8::4";
    // Second addresses, which the kernel takes as a source only when bound
    // to them: a secondary IPv4 address and a deprecated IPv6 one.
    std::string err;
    ASSERT_TRUE(net_->proxy.ip({"addr", "add", SOURCE_IPV4 + std::string("/24"), "dev", "q0"}, &err)) << err;
    ASSERT_TRUE(net_->proxy.ip(
        {"addr", "add", SOURCE_IPV6 + std::string("/64"), "dev", "q0", "nodad", "preferred_lft", "0"}, &err))
        << err;
    Server v4 = host_server(HOST_IPV4, 8080);
    Server v6 = host_server(HOST_IPV6, 8080);
    ASSERT_TRUE(v4 && v6);
    struct Case {
        std::string lines;
        std::string from_ipv4;
        std::string from_ipv6;
    };
    const Case cases[] = {
        {"", PROXY_IPV4, PROXY_IPV6},
        {"backendip " + std::string(SOURCE_IPV4) + "\n", SOURCE_IPV4, PROXY_IPV6},
        {"backendip " + std::string(SOURCE_IPV6) + "\n", PROXY_IPV4, SOURCE_IPV6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        Daemon daemon;
        uint16_t port = start(daemon, c.lines);
        ASSERT_NE(port, 0) << daemon.err();
        struct Target {
            std::string head;
            ScriptedServer *server;
            std::string sent;
            std::string from;
        };
        const Target targets[] = {
            {absolute("[2001:db8::2]:8080/six"), v6.get(),
             sent_on("GET /six HTTP/1.1", "Keep-Alive", "[2001:db8::2]:8080"), c.from_ipv6},
            {absolute("198.51.100.2:8080/four"), v4.get(),
             sent_on("GET /four HTTP/1.1", "Keep-Alive", "198.51.100.2:8080"), c.from_ipv4},
        };
        for (const Target &t : targets) {
            SCOPED_TRACE(t.head);
            int client = connect_loopback(port);
            ASSERT_TRUE(send_text(client, t.head));
            int fd = t.server->accept_next();
            ASSERT_GE(fd, 0) << "no connect";
            EXPECT_EQ(peer_address(fd), t.from);
            EXPECT_EQ(recv_head(fd), t.sent);
            send_text(fd, OK_REPLY);
            EXPECT_EQ(recv_reply(client), relayed("Keep-Alive"));
            close(client);
        }
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// A kept client: its next request for the same address and port, numeric
// or by a name that resolves to it, goes over the same server connection;
// one for another host or another port ends that connection and opens a
// new one; an error reply ends it with the client connection.
TEST_F(ForwardMode, ServerConnectionKeptForTheSameAddressAndPort)
{
    ASSERT_TRUE(serve_on_host({{HOST_IPV4, 8080}, {HOST_IPV4_OTHER, 8080}, {HOST_IPV4, 8081}}));
    uint16_t port = start();
    ASSERT_NE(port, 0) << daemon_.err();
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);

    struct Case {
        const char *name;
        std::string head;
        std::string line;  // the request line that the server gets
        int server;        // 1-based index into servers_
        bool reused;
    };
    const Case cases[] = {
        {"first request", absolute("198.51.100.2:8080/1"), "GET /1 HTTP/1.1", 1, false},
        {"same address and port", absolute("198.51.100.2:8080/2"), "GET /2 HTTP/1.1", 1, true},
        {"by a name", absolute("www.test:8080/3"), "GET /3 HTTP/1.1", 1, true},
        {"in the Host header", request("GET /4 HTTP/1.1", "198.51.100.2:8080"), "GET /4 HTTP/1.1", 1, true},
        {"another host", absolute("198.51.100.3:8080/5"), "GET /5 HTTP/1.1", 2, false},
        {"another host again, by its name", absolute("other.test:8080/6"), "GET /6 HTTP/1.1", 2, true},
        {"another port", absolute("198.51.100.2:8081/7"), "GET /7 HTTP/1.1", 3, false},
        {"back to the first", absolute("198.51.100.2:8080/8"), "GET /8 HTTP/1.1", 1, false},
    };
    int fd = -1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(send_text(client, c.head));
        if (!c.reused) {
            int previous = fd;
            ASSERT_EQ(first_accepting(servers_, &fd), c.server);
            if (previous >= 0) {
                std::string left;
                EXPECT_TRUE(ends_cleanly(previous, 5000, &left)) << "the old connection is closed";
                EXPECT_EQ(left, "");
            }
        }
        EXPECT_EQ(recv_head(fd).substr(0, c.line.size() + 2), c.line + "\r\n");
        send_text(fd, OK_REPLY);
        EXPECT_EQ(recv_reply(client), relayed("Keep-Alive"));
        for (ScriptedServer *server : servers_)
            EXPECT_FALSE(server->has_waiting(0)) << "no other connect";
    }
    EXPECT_EQ(entries("Re-using persistent server connection to "), 4);
    // A request refused at once ends the kept server connection with the client's.
    std::string got;
    ASSERT_TRUE(send_text(client, absolute("127.0.0.1:8080/9")));
    EXPECT_TRUE(ends_cleanly(client, 5000, &got));
    EXPECT_EQ(got, UNAVAILABLE_HEAD + ERROR_PAGE);
    std::string left;
    EXPECT_TRUE(ends_cleanly(fd, 5000, &left));
    EXPECT_EQ(left, "");
    close(client);
    EXPECT_EQ(daemon_.stop(), 0);
}

// curl through the proxy with a proxy password, a line that its
// Connection line names and Keep-Alive terms: none of them reaches the
// origin, every other line does as before, and the debug entry of the
// head still hides the password.
TEST_F(ForwardMode, ProxyPasswordAndHopLinesNeverReachTheOrigin)
{
    REQUIRE_PROGRAM(curl, "curl");
    Server origin = host_server(HOST_IPV4, 8080);
    ASSERT_TRUE(origin);
    uint16_t port = start();
    ASSERT_NE(port, 0) << daemon_.err();
    Program run({curl, "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port), "-U",
                 "alice:S3cretPW", "--proxy-basic", "-A", "t/1", "-H", "Connection: X-Hop", "-H", "X-Hop: 1",
                 "-H", "Keep-Alive: timeout=5", "-H", "X-Kept: 2", "http://www.test:8080/a"});
    int fd = origin->accept_next();
    ASSERT_GE(fd, 0) << run.err();
    EXPECT_EQ(recv_head(fd),
              "GET /a HTTP/1.1\r\nUser-Agent: t/1\r\nAccept: */*\r\nX-Kept: 2\r\nConnection: Keep-Alive\r\n"
              "Host: www.test:8080\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n");
    send_text(fd, OK_REPLY);
    EXPECT_EQ(run.wait(20000), 0) << run.err();
    EXPECT_EQ(run.out(), "ok");
    std::string log = read_file(log_path(daemon_));
    EXPECT_EQ(count_of(log, "Proxy-Authorization: (hidden)\r\n"), 1);
    EXPECT_EQ(count_of(log, "YWxpY2U6UzNjcmV0UFc="), 0);
    EXPECT_EQ(daemon_.stop(), 0);
}

// Names of 100 and 253 bytes (the most that DNS allows) from the hosts
// file are looked up whole and relayed with the Host line they came with.
TEST_F(ForwardMode, LongNamesRelayed)
{
    Server origin = host_server(HOST_IPV4, 8080);
    ASSERT_TRUE(origin);
    uint16_t port = start();
    ASSERT_NE(port, 0) << daemon_.err();
    for (size_t len : {100, 253}) {
        SCOPED_TRACE(len);
        const std::string host = long_name(len) + ":8080";
        int client = connect_loopback(port);
        ASSERT_TRUE(send_text(client, absolute(host + "/long")));
        int fd = origin->accept_next();
        ASSERT_GE(fd, 0) << "not relayed";
        EXPECT_EQ(recv_head(fd), sent_on("GET /long HTTP/1.1", "Keep-Alive", host));
        send_text(fd, OK_REPLY);
        EXPECT_EQ(recv_reply(client), relayed("Keep-Alive"));
        close(client);
    }
    EXPECT_EQ(daemon_.stop(), 0);
}

// Seconds from now until each client has a reply waiting, -1 for one that
// got none within timeout_ms; the replies go to *got.
std::vector<double> reply_times(const std::vector<int> &clients, int timeout_ms, std::vector<std::string> *got)
{
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    std::vector<double> times(clients.size(), -1);
    got->assign(clients.size(), "");
    for (size_t left = clients.size(); left > 0;) {
        std::vector<pollfd> waiting;
        for (size_t i = 0; i < clients.size(); i++)
            waiting.push_back({times[i] < 0 ? clients[i] : -1, POLLIN, 0});
        int ms = timeout_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   Clock::now() - start).count());
        if (ms <= 0 || poll(waiting.data(), waiting.size(), ms) <= 0)
            break;
        for (size_t i = 0; i < clients.size(); i++) {
            if (waiting[i].revents == 0)
                continue;
            times[i] = std::chrono::duration<double>(Clock::now() - start).count();
            ends_cleanly(clients[i], 5000, &(*got)[i]);
            left--;
        }
    }
    return times;
}

// A name server that takes 2 s for every answer: lookups sent together
// are looked up side by side, so three of them all end within 3 s, and a
// name from the hosts file sent with two of them is answered at once by
// the third thread. The names lead to a port where nothing listens, so
// each reply, the 503, comes as soon as its lookup ends.
TEST_F(ForwardMode, SlowLookupsRunSideBySide)
{
    constexpr int DELAY_MS = 2000;
    SlowNameServer names(net_->host, HOST_IPV4, HOST_IPV4, DELAY_MS);
    ASSERT_TRUE(names.ok());
    resolv_file_ = files_.file("resolv.conf");
    std::ofstream(resolv_file_) << "nameserver " << HOST_IPV4 << "\noptions timeout:5 attempts:1\n";
    uint16_t port = start();
    ASSERT_NE(port, 0) << daemon_.err();
    const uint16_t closed = free_port();
    auto send_all = [&](const std::vector<std::string> &hosts) {
        std::vector<int> clients;
        for (const std::string &host : hosts) {
            clients.push_back(connect_loopback(port));
            EXPECT_TRUE(send_text(clients.back(), absolute(host + ":" + std::to_string(closed) + "/")));
        }
        return clients;
    };
    struct Case {
        std::vector<std::string> hosts;
        std::vector<double> within;  // seconds
    };
    const Case cases[] = {
        {{"slow1.test", "slow2.test", "slow3.test"}, {3, 3, 3}},
        {{"slow4.test", "slow5.test", "www.test"}, {3, 3, 1}},
    };
    for (const Case &c : cases) {
        std::vector<int> clients = send_all(c.hosts);
        std::vector<std::string> got;
        std::vector<double> times = reply_times(clients, 10000, &got);
        for (size_t i = 0; i < clients.size(); i++) {
            SCOPED_TRACE(c.hosts[i]);
            EXPECT_GE(times[i], 0) << "no reply";
            EXPECT_LT(times[i], c.within[i]);
            EXPECT_EQ(got[i], UNAVAILABLE_HEAD + ERROR_PAGE) << "the name was found";
            if (c.hosts[i] != "www.test") {
                EXPECT_EQ(names.queries(c.hosts[i]), 1);
                EXPECT_GE(times[i], DELAY_MS / 1000.0 - 0.1) << "the name server held it";
            }
            close(clients[i]);
        }
    }
    EXPECT_EQ(names.queries("www.test"), 0);
    EXPECT_EQ(daemon_.stop(), 0);
}

}  // namespace
