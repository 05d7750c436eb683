/*
 * Tests how the load balancer picks a webserver, counts connections and probes webservers that are
 * down. Each test fills the global Config.webserver table through load_table and then calls the
 * balancer, which works on that same table. Probes are real loopback connects on one socket set
 * shared by all tests, so their results appear only after run_until_settled has driven the event
 * loop. TearDown checks that no connect or socket is left over before it clears the table for the
 * next test.
 */
#include "balance/loadbalancer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/currenttime.h"

namespace {

// One socket set for the whole program: it has no teardown, and a set that
// stays reachable keeps its tables out of the leak report.
Sockets *test_sockets()
{
    static Sockets sockets;
    static bool ready = false;
    if (!ready) {
        // Fixes the size of the slot table at 256 + 10 entries; the scans below rely on this value
        // staying the same after sockets_init.
        Config.maxfds = 256;
        Config.listen_count = 0;
        Config.webserver_count = 2;  // reverse mode: no resolver threads
        sockets_init(&sockets);
        ready = true;
    }
    return &sockets;
}

// The length of the slot table, so a scan over descriptors covers every slot and stops at its end.
int slot_count()
{
    return Config.maxfds + SOCKETS_SLOT_EXTRA;
}

// Test connections not yet called back.
int pending_connects(const Sockets *sockets)
{
    // A slot is cleared before its callback runs, so a connect counts from its start until its
    // callback is due, even if the kernel finished it at once.
    int n = 0;
    for (int fd = 0; fd < slot_count(); fd++)
        n += sockets->slots[fd].op == OP_CONNECT ? 1 : 0;
    return n;
}

// Sockets of the set still open: only test connections use it here, and
// each must be closed once called back.
int open_sockets(const Sockets *sockets)
{
    // The registered mark is cleared only by sockets_close, so a socket that was called back but
    // not closed still counts.
    int n = 0;
    for (int fd = 0; fd < slot_count(); fd++)
        n += sockets->slots[fd].registered ? 1 : 0;
    return n;
}

// Loopback connects end at once; two seconds is ample.
void run_until_settled(Sockets *sockets)
{
    // At most 200 passes of up to 10 ms each. A connect that never ends leaves the loop with
    // pending_connects above 0, which the callers then report.
    for (int i = 0; i < 200 && pending_connects(sockets) > 0; i++)
        sockets_checkevents(sockets, 10);
}

// One table row in short form, written in field order: {{NAME}, 5, 0, 1} is a webserver for NAME
// with 5 connections in progress, last use 0 and the down flag set. Fields left out are zero, so
// {} is an idle webserver that is up and has no host names.
struct ServerSpec {
    std::vector<const char *> hosts;
    int32_t active = 0;
    int32_t lastused = 0;
    uint8_t down = 0;
};

// Takes the port in host byte order and stores it in network order. Port 0 lets bind choose a free
// one.
SocketAddress loopback(int family, uint16_t port)
{
    SocketAddress addr{};
    addr.family = static_cast<uint16_t>(family);
    addr.port = htons(port);
    if (family == AF_INET6)
        inet_pton(AF_INET6, "::1", addr.ipv6);
    else
        inet_pton(AF_INET, "127.0.0.1", &addr.ipv4);
    return addr;
}

// A loopback socket bound to a free port; listening or not. A bound socket
// that does not listen refuses connects and keeps its port from others.
struct LoopbackPort {
    int fd = -1;
    SocketAddress addr{};

    LoopbackPort(int family, bool listening)
    {
        fd = socket(family, SOCK_STREAM, 0);
        addr = loopback(family, 0);
        socklen_t len = socketaddress_len(&addr);
        EXPECT_EQ(bind(fd, socketaddress_sa(&addr), len), 0);
        // The bind was for port 0, so the port really given is read back into addr; tests hand
        // this address to the balancer.
        EXPECT_EQ(getsockname(fd, socketaddress_sa(&addr), &len), 0);
        EXPECT_EQ(listening ? listen(fd, 16) : 0, 0);
    }
    ~LoopbackPort() { close(fd); }
    // Returns a std::string so that the address can be joined with + into an expected log entry.
    std::string text() const { return sockets_to_string(&addr); }
};

// One probe of a webserver marked down: whether its port listens and debug is on, then the down
// flag and the result entry expected afterwards.
struct ProbeCase {
    const char *name;
    int family;
    bool listening;
    bool debug;
    uint8_t down_after;
    bool still_down_entry;
};

class BalancerTest : public ::testing::Test {
protected:
    LoadBalancer balancer{};
    // A descriptor of -1 means no log was opened; load_table and TearDown both go by it.
    ErrorLog log{-1, nullptr};
    std::string log_path;

    void SetUp() override
    {
        Config.enable_debug = 0;
        // The cached clock is 0 until it is first set, and tests compare last-use times with it.
        set_current_time();
        test_sockets();
    }

    void TearDown() override
    {
        // Pending probes must end while the table they report on and the log they may write to
        // still exist, so this comes before all the cleaning up.
        run_until_settled(test_sockets());
        EXPECT_EQ(pending_connects(test_sockets()), 0);
        EXPECT_EQ(open_sockets(test_sockets()), 0);
        clear_table();
        Config.enable_debug = 0;
        if (log.fd != -1)
            errorlog_close(&log);
        if (!log_path.empty())
            unlink(log_path.c_str());
    }

    // Frees the host names that load_table copied. It walks the whole array rather than
    // webserver_count entries; rows not in use have nhosts 0. The memset also resets nhosts, so a
    // second call frees nothing twice.
    void clear_table()
    {
        for (Webserver &server : Config.webserver) {
            for (int h = 0; h < server.nhosts; h++)
                free(server.hosts[h]);
        }
        memset(Config.webserver, 0, sizeof Config.webserver);
        Config.webserver_count = 0;
    }

    // Fills Config.webserver itself and sets the balancer over it; entry i
    // gets 127.0.0.1:9000+i unless an address is given.
    void load_table(const std::vector<ServerSpec> &specs,
                    const std::vector<SocketAddress> &addrs = {})
    {
        // Lets a test load one table after another in a loop without leaking the host names of the
        // previous one.
        clear_table();
        for (size_t i = 0; i < specs.size(); i++) {
            Webserver &server = Config.webserver[i];
            server.addr = i < addrs.size() ? addrs[i]
                                           : loopback(AF_INET, static_cast<uint16_t>(9000 + i));
            for (const char *host : specs[i].hosts)
                server.hosts[server.nhosts++] = strdup(host);
            server.active = specs[i].active;
            server.lastused = specs[i].lastused;
            server.down = specs[i].down;
        }
        Config.webserver_count = static_cast<int32_t>(specs.size());
        // The log is passed on only if it is open by now, so a test that reads entries must call
        // open_log before load_table.
        loadbalancer_init(&balancer, test_sockets(), log.fd != -1 ? &log : nullptr,
                          Config.webserver, Config.webserver_count);
    }

    void open_log()
    {
        // A writable array, since mkstemp replaces the six X characters in place with the name it
        // chose.
        char path[] = "/tmp/quendril-balance-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        log_path = path;
        errorlog_init(&log, log_path.c_str());
    }

    // The log's entries without their date prefixes.
    std::vector<std::string> log_entries()
    {
        std::ifstream in(log_path, std::ios::binary);
        std::vector<std::string> entries;
        std::string line;
        while (std::getline(in, line)) {
            // Reports a line shorter than the date prefix before substr throws std::out_of_range
            // on it.
            EXPECT_GE(line.size(), size_t{LOG_DATE_LEN}) << line;
            entries.push_back(line.substr(LOG_DATE_LEN));
        }
        return entries;
    }

    // One down webserver probed by the health check, per case.
    void run_probes(const std::vector<ProbeCase> &cases)
    {
        open_log();
        for (const ProbeCase &c : cases) {
            // Empties the log so that log_entries returns only what this case wrote.
            ASSERT_EQ(ftruncate(log.fd, 0), 0);
            LoopbackPort port(c.family, c.listening);
            // Entry 1 is down and has the test port; entry 2 is up, so exactly one connect is
            // expected below.
            load_table({{{}, 0, 0, 1}, {}}, {port.addr});
            Config.enable_debug = c.debug ? 1 : 0;
            loadbalancer_check_webservers(&balancer);
            EXPECT_EQ(pending_connects(test_sockets()), 1) << c.name;
            run_until_settled(test_sockets());
            EXPECT_EQ(pending_connects(test_sockets()), 0) << c.name;
            EXPECT_EQ(Config.webserver[0].down, c.down_after) << c.name;
            // The start entry comes first, written before the connect has a result; the still-down
            // entry can follow only once its callback has run.
            std::vector<std::string> expected;
            if (c.debug)
                expected.push_back("Checking if webserver " + port.text() + " is up");
            if (c.still_down_entry)
                expected.push_back("Webserver " + port.text() + " is still down");
            EXPECT_EQ(log_entries(), expected) << c.name;
        }
    }

    int get_id(const char *host)
    {
        return loadbalancer_get_id(&balancer, host, static_cast<int>(strlen(host)));
    }
};

// 16 bytes long; the tests that pass explicit lengths count on it.
constexpr const char *NAME = "www.example.test";

struct ChoiceCase {
    const char *name;
    std::vector<ServerSpec> servers;
    const char *host;
    int expected;
};

// The rules, in order: candidates are the webservers with a name that starts with the given host,
// case included, or else those without any names. Among candidates that are up, the fewest
// connections win, then the oldest last use, then table order. If all candidates are down the last
// one is taken, and with no candidate at all the answer is id 1. Loads are set against the
// expected result: a matching webserver with 5 in progress must beat an idle one from the default
// set.
TEST_F(BalancerTest, ChoiceByLoadHostAndState)
{
    const std::vector<ChoiceCase> cases = {
        {"idle pair: the first", {{}, {}}, "", 1},
        {"fewer in progress wins", {{{}, 1, 0}, {{}, 0, 0}}, "", 2},
        {"equal load: used longest ago wins", {{{}, 0, 10}, {{}, 0, 5}}, "", 2},
        {"load decides before last use", {{{}, 0, 10}, {{}, 1, 5}}, "", 1},
        {"equal load and use: first in table order",
         {{{}, 2, 0}, {{}, 1, 7}, {{}, 1, 7}}, "", 2},
        {"down first loses to a busy one", {{{}, 0, 0, 1}, {{}, 50, 9}}, "", 2},
        {"down last loses to a busy one", {{{}, 50, 9}, {{}, 0, 0, 1}}, "", 1},
        {"down in the middle", {{{}, 5, 0}, {{}, 0, 0, 1}, {{}, 3, 0}}, "", 3},
        {"all down: the last candidate",
         {{{}, 0, 0, 1}, {{}, 0, 0, 1}, {{}, 9, 9, 1}}, "", 3},
        {"no host names: any host goes to the default set", {{{}, 3, 0}, {{}, 1, 0}},
         NAME, 2},
        {"host equal to the name", {{{NAME}, 5, 0}, {}}, NAME, 1},
        {"host a leading part of the name", {{{NAME}, 5, 0}, {}}, "www.exam", 1},
        {"case differs: no match, default set", {{{NAME}}, {{}, 5, 0}}, "WWW.example.test", 2},
        {"other host: default set", {{{NAME}}, {{}, 5, 0}}, "other.test", 2},
        {"host longer than the name", {{{NAME}}, {{}, 5, 0}}, "www.example.test.more", 2},
        {"empty host: default set", {{{NAME}}, {{}, 5, 0}}, "", 2},
        {"second of several names matches", {{{"a.test", NAME}, 5, 0}, {}}, NAME, 1},
        {"among matching webservers, fewer in progress",
         {{{NAME}, 3, 0}, {}, {{NAME}, 1, 0}}, NAME, 3},
        {"matching set all down: its last, not the default set",
         {{{NAME}, 0, 0, 1}, {}, {{NAME}, 0, 0, 1}}, NAME, 3},
        {"default set leaves out webservers with names",
         {{{NAME}, 0, 0}, {{}, 5, 0}, {{}, 3, 0}}, "other.test", 3},
        {"no default set and no match: id 1 even when down",
         {{{"a.test"}, 0, 0, 1}, {{"b.test"}, 0, 0}}, "c.test", 1},
        {"no default set and empty host: id 1", {{{"a.test"}, 0, 0, 1}, {{"b.test"}}}, "", 1},
    };
    for (const ChoiceCase &c : cases) {
        load_table(c.servers);
        EXPECT_EQ(get_id(c.host), c.expected) << c.name;
    }
}

// After both starts each webserver has one connection and the same cached second as last use, so
// the tie falls back to table order and id 1.
TEST_F(BalancerTest, IdleWebserversAlternate)
{
    load_table({{}, {}});
    EXPECT_EQ(get_id(""), 1);
    loadbalancer_connect_started(&balancer, 1);
    EXPECT_EQ(get_id(""), 2);
    loadbalancer_connect_started(&balancer, 2);
    EXPECT_EQ(get_id(""), 1);
}

TEST_F(BalancerTest, HostBytesBeyondTheLengthAreNotRead)
{
    load_table({{{NAME}}, {}});
    const char head[] = "www.example.test.other";
    // The first 16 bytes equal the name, so webserver 1 matches. With 17 the trailing dot counts
    // too, the host is longer than the name, and the choice goes to webserver 2, which has no
    // names.
    EXPECT_EQ(loadbalancer_get_id(&balancer, head, 16), 1);
    EXPECT_EQ(loadbalancer_get_id(&balancer, head, 17), 2);
    EXPECT_EQ(loadbalancer_is_valid(&balancer, 1, head, 16), 1);
    EXPECT_EQ(loadbalancer_is_valid(&balancer, 1, head, 17), 0);
    // A NUL inside the host does not end it early.
    const char nul[] = "www.example.test\0x";
    // The 18 bytes are the 16 of the name, the NUL and an x. Stopping at the NUL, as strcmp does,
    // would wrongly match webserver 1.
    EXPECT_EQ(loadbalancer_get_id(&balancer, nul, 18), 2);
    EXPECT_EQ(loadbalancer_is_valid(&balancer, 1, nul, 18), 0);
}

// Asks whether a known id may still serve a host. Unlike the choice of an id, the comparison
// ignores case. An empty host fits every id in the table, a webserver without names fits every
// host, and ids outside 1 to 2 fit none.
TEST_F(BalancerTest, ValidityIgnoresCaseAndDownFlag)
{
    struct Case {
        int id;
        const char *host;
        int expected;
    };
    const Case cases[] = {
        {1, NAME, 1},
        {1, "WWW.Example.TEST", 1},
        {1, "www.exam", 1},
        {1, "other.test", 0},
        {1, "www.example.test.more", 0},
        {1, "", 1},
        {2, "other.test", 1},
        {2, "", 1},
        {0, "", 0},
        {-1, NAME, 0},
        {3, NAME, 0},
    };
    // Webserver 1 is down throughout, yet the cases expect it to be valid: a caller has to ask for
    // the down state separately.
    load_table({{{NAME}, 0, 0, 1}, {}});
    for (const Case &c : cases) {
        EXPECT_EQ(loadbalancer_is_valid(&balancer, c.id, c.host, static_cast<int>(strlen(c.host))),
                  c.expected)
            << "id " << c.id << " host '" << c.host << "'";
    }
}

// The given id is passed over as if it were down, for this one choice only. With ids 1 and 2 idle,
// passing 1 gives 2; if 1 is down and 2 is passed, no candidate is left and the last one, 2, comes
// back. The result can therefore equal the id passed in.
TEST_F(BalancerTest, AnotherIdLeavesTheDownFlagAsItWas)
{
    struct Case {
        const char *name;
        std::vector<ServerSpec> servers;
        int id;
        const char *host;
        int expected;
    };
    const std::vector<Case> cases = {
        {"only webserver for the host: the same one", {{{NAME}}, {}}, 1, NAME, 1},
        {"already down, only one for the host", {{{NAME}, 0, 0, 1}, {}}, 1, NAME, 1},
        {"idle pair: the other", {{}, {}}, 1, "", 2},
        {"the other even when busier", {{{}, 0, 0}, {{}, 8, 0}}, 1, "", 2},
        {"the other is down: all down, the last", {{{}, 0, 0, 1}, {}}, 2, "", 2},
        {"id 0: the plain choice", {{{}, 4, 0}, {}}, 0, "", 2},
        {"id past the table: the plain choice", {{{}, 4, 0}, {}}, 3, "", 2},
    };
    for (const Case &c : cases) {
        load_table(c.servers);
        EXPECT_EQ(loadbalancer_get_another_id(&balancer, c.id, c.host,
                                              static_cast<int>(strlen(c.host))),
                  c.expected)
            << c.name;
        // Flags are compared with the values loaded, which catches a mark that was set for the
        // choice and not taken back, as well as one cleared by mistake.
        for (size_t i = 0; i < c.servers.size(); i++)
            EXPECT_EQ(Config.webserver[i].down, c.servers[i].down) << c.name << ", entry " << i;
    }
}

// Compares pointers, not contents, to show that the balancer holds no copy of the table. Ids count
// from 1, so id 2 is Config.webserver[1].
TEST_F(BalancerTest, WorksOnTheConfigTableItself)
{
    load_table({{}, {}});
    EXPECT_EQ(balancer.servers, Config.webserver);
    EXPECT_EQ(loadbalancer_getaddr(&balancer, 2), &Config.webserver[1].addr);
    set_current_time();
    loadbalancer_connect_started(&balancer, 2);
    EXPECT_EQ(Config.webserver[1].active, 1);
    EXPECT_EQ(Config.webserver[1].lastused, get_current_time());
    // Written straight into the table; the balancer must see it on the next call.
    Config.webserver[0].down = 1;
    EXPECT_EQ(loadbalancer_is_server_down(&balancer, 1), 1);
    EXPECT_EQ(loadbalancer_is_server_down(&balancer, 2), 0);
}

TEST_F(BalancerTest, IdsOutsideTheTableChangeNothing)
{
    load_table({{{}, 2, 7}, {{}, 3, 8}});
    // The table has ids 1 and 2, so these are the values next to the range and the extremes of
    // int. Each is reported as down, and even a failed connect for it must start no test
    // connection.
    for (int id : {0, -1, 3, INT_MAX, INT_MIN}) {
        EXPECT_EQ(loadbalancer_getaddr(&balancer, id), nullptr) << id;
        EXPECT_EQ(loadbalancer_is_server_down(&balancer, id), 1) << id;
        loadbalancer_connect_started(&balancer, id);
        loadbalancer_connect_done(&balancer, id, 1);
        loadbalancer_connect_done(&balancer, id, 0);
    }
    EXPECT_EQ(pending_connects(test_sockets()), 0);
    for (int i = 0; i < 2; i++) {
        // Matches the rows loaded above: 2 and 7 for the first, 3 and 8 for the second.
        EXPECT_EQ(Config.webserver[i].active, 2 + i);
        EXPECT_EQ(Config.webserver[i].lastused, 7 + i);
        EXPECT_EQ(Config.webserver[i].down, 0);
    }
}

// A single webserver never hears of an end, so a long-running daemon would
// pass the top of a signed count.
TEST_F(BalancerTest, ActiveCountSaturates)
{
    // Each count sits at the limit its call moves towards; one more step would overflow a signed
    // integer, which is undefined in C++.
    load_table({{{}, INT32_MAX, 0}, {{}, INT32_MIN, 0}});
    loadbalancer_connect_started(&balancer, 1);
    EXPECT_EQ(Config.webserver[0].active, INT32_MAX);
    loadbalancer_connect_done(&balancer, 2, 0);
    EXPECT_EQ(Config.webserver[1].active, INT32_MIN);
}

// Every case starts with 4 connections in progress and ends with 3, whether the connect failed or
// not. Only the change from up to down starts a test connection; a failure on a webserver already
// down starts none.
TEST_F(BalancerTest, ConnectDoneMarksAndClears)
{
    // Bound but not listening, so the test connection is refused and cannot set the webserver up
    // again before the last check.
    LoopbackPort closed(AF_INET, false);
    struct Case {
        const char *name;
        uint8_t down_before;
        int failed;
        uint8_t down_after;
        int connects_started;
    };
    const Case cases[] = {
        {"failed on an up webserver: down, one test connection", 0, 1, 1, 1},
        {"failed on a down webserver: no new test connection", 1, 1, 1, 0},
        {"ended on a down webserver: up again", 1, 0, 0, 0},
        {"ended on an up webserver: stays up", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        load_table({{{}, 4, 0, c.down_before}, {}}, {closed.addr});
        loadbalancer_connect_done(&balancer, 1, c.failed);
        EXPECT_EQ(Config.webserver[0].active, 3) << c.name;
        EXPECT_EQ(Config.webserver[0].down, c.down_after) << c.name;
        Sockets *sockets = test_sockets();
        EXPECT_EQ(pending_connects(sockets), c.connects_started) << c.name;
        // The slot holds the connect's target only while the connect is pending, so the address is
        // checked before the event loop runs.
        for (int fd = 0; fd < slot_count(); fd++) {
            if (sockets->slots[fd].op == OP_CONNECT) {
                EXPECT_EQ(memcmp(&sockets->slots[fd].addr, &closed.addr, sizeof closed.addr), 0)
                    << c.name;
            }
        }
        run_until_settled(sockets);
        EXPECT_EQ(Config.webserver[0].down, c.down_after) << c.name;
    }
}


// A probe that connects clears the down flag and logs no result. A refused one leaves the flag
// set, and its entry appears only with debug on.
TEST_F(BalancerTest, TestConnectionResult)
{
    run_probes({
        {"listening: up, no result entry", AF_INET, true, true, 0, false},
        {"closed: stays down, entry written", AF_INET, false, true, 1, true},
        {"closed without debug: no entries", AF_INET, false, false, 1, false},
    });
}

// The test socket must be of the webserver's family.
TEST_F(BalancerTest, TestConnectionOverIpv6)
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    SocketAddress addr = loopback(AF_INET6, 0);
    // A trial bind on a socket of its own, because LoopbackPort would count a machine without IPv6
    // loopback as a failed test.
    int usable = fd >= 0 && bind(fd, socketaddress_sa(&addr), socketaddress_len(&addr)) == 0;
    if (fd >= 0)
        close(fd);
    if (!usable)
        GTEST_SKIP() << "no IPv6 loopback here";
    run_probes({
        {"listening over IPv6: up", AF_INET6, true, true, 0, false},
        {"closed over IPv6: stays down", AF_INET6, false, true, 1, true},
    });
}

TEST_F(BalancerTest, HealthCheckProbesDownWebserversInOrder)
{
    open_log();
    Config.enable_debug = 1;
    // Declared in the test body so that all four ports stay bound until the probes have ended.
    LoopbackPort first(AF_INET, true), second(AF_INET, false), third(AF_INET, true),
        fourth(AF_INET, false);
    load_table({{}, {{}, 0, 0, 1}, {{}, 0, 0, 1}, {}},
               {first.addr, second.addr, third.addr, fourth.addr});

    // With every webserver up, the first health check must start no connect and write no entry.
    Config.webserver[1].down = 0;
    Config.webserver[2].down = 0;
    loadbalancer_check_webservers(&balancer);
    EXPECT_EQ(pending_connects(test_sockets()), 0);
    EXPECT_TRUE(log_entries().empty());

    Config.webserver[1].down = 1;
    Config.webserver[2].down = 1;
    // Only entries 2 and 3 are down now, so two connects start, and their log entries follow table
    // order.
    loadbalancer_check_webservers(&balancer);
    EXPECT_EQ(pending_connects(test_sockets()), 2);
    std::vector<std::string> started = {
        "Checking if webserver " + second.text() + " is up",
        "Checking if webserver " + third.text() + " is up",
    };
    EXPECT_EQ(log_entries(), started);

    // The port of entry 2 refuses and that of entry 3 listens, so just entry 3 comes up. Success
    // writes nothing, which leaves one new entry whatever the order of the two callbacks.
    run_until_settled(test_sockets());
    EXPECT_EQ(Config.webserver[0].down, 0);
    EXPECT_EQ(Config.webserver[1].down, 1);
    EXPECT_EQ(Config.webserver[2].down, 0);
    EXPECT_EQ(Config.webserver[3].down, 0);
    std::vector<std::string> entries = log_entries();
    // An ASSERT, since the next line reads entries[2] and must not run on a shorter list.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2], "Webserver " + second.text() + " is still down");
}

TEST_F(BalancerTest, WithoutErrorLogEntriesAreDropped)
{
    // Debug is on and the probe is refused, so both the start and the still-down entry come due
    // with no log to take them; open_log was not called, and load_table passed null.
    Config.enable_debug = 1;
    LoopbackPort closed(AF_INET, false);
    load_table({{{}, 0, 0, 1}, {}}, {closed.addr});
    EXPECT_EQ(balancer.errorlog, nullptr);
    loadbalancer_check_webservers(&balancer);
    run_until_settled(test_sockets());
    EXPECT_EQ(Config.webserver[0].down, 1);
}

}  // namespace
