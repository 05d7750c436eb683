#include "net/dns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config/conf.h"
#include "net/sockets.h"
#include "runtime/currenttime.h"
#include "runtime/pool.h"
#include "support/fake_clock.h"
#include "support/pools.h"

// A name that begins with "slow." is looked up as localhost after 200 ms, so
// that its answer comes while the event-loop step waits.
extern "C" int gethostbyname_r(const char *name, hostent *host, char *work, size_t size,
                               hostent **result, int *herrno)
{
    using Lookup = int (*)(const char *, hostent *, char *, size_t, hostent **, int *);
    static Lookup real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "gethostbyname_r"));
    if (strncmp(name, "slow.", 5) == 0) {
        usleep(200000);
        name = "localhost";
    }
    return real(name, host, work, size, result, herrno);
}

namespace {

constexpr time_t T0 = 1700000000;

// Every name here is answered on this machine: localhost from the hosts
// file, numeric names by the resolver library itself, and a name with an
// empty label is refused before any query could leave the machine.
constexpr const char *UNKNOWN_NAME = "no..such.invalid";

void configure()
{
    Config.maxfds = 805;
    Config.listen_count = 1;
    Config.webserver_count = 0;
    Config.enable_dns_caching = 1;
    Config.dns_expires = 60;
}

// A numeric name of exactly len bytes for 127.0.0.last: leading zeros
// make a long name that resolves without asking any server.
std::string numeric_name(int len, int last = 1)
{
    std::string tail = "177.0.0." + std::to_string(last);
    return std::string(static_cast<size_t>(len) - tail.size(), '0') + tail;
}

std::string text(const char *ipv4)
{
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ipv4, out, sizeof out);
    return out;
}

// Resolver threads live as long as the process, so their resolver must too.
DnsResolver *new_resolver(int entries, int expires)
{
    configure();
    auto *resolver = static_cast<DnsResolver *>(heap_alloc(sizeof(DnsResolver)));
    dns_init(resolver, entries, expires, -1);
    static std::vector<DnsResolver *> kept;
    kept.push_back(resolver);
    return resolver;
}

void lookup(DnsResolver *resolver, const std::string &name)
{
    DnsRequest *request = dns_alloc_request(resolver);
    memset(request, 0, sizeof *request);
    memcpy(request->name, name.data(), name.size());
    request->len = static_cast<int16_t>(name.size());
    dns_lookup(resolver, request);
}

struct Answer {
    std::string name;
    std::string addr;
    int failed;
    int cached;
};

// Takes n finished lookups, waiting a bounded time for the threads.
std::vector<Answer> take(DnsResolver *resolver, size_t n)
{
    std::vector<Answer> answers;
    DnsRequest *done[16];
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answers.size() < n && std::chrono::steady_clock::now() < give_up) {
        int got = dns_getresults(resolver, done, 16);
        for (int i = 0; i < got; i++) {
            answers.push_back({std::string(done[i]->name, static_cast<size_t>(done[i]->len)),
                               text(done[i]->addr), done[i]->failed, done[i]->cached});
            dns_free_request(resolver, done[i]);
        }
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(answers.size(), n) << "lookups did not come back in time";
    return answers;
}

Answer resolve(DnsResolver *resolver, const std::string &name)
{
    lookup(resolver, name);
    std::vector<Answer> answers = take(resolver, 1);
    return answers.empty() ? Answer{} : answers[0];
}

TEST(DnsTableSize, SmallestOddNumberFreeOfThreeAndFive)
{
    struct Case { int entries; uint32_t buckets; };
    const Case cases[] = {{10000, 10001}, {9, 11}, {14, 17}, {25, 29}};
    for (const Case &c : cases) {
        DnsResolver *resolver = new_resolver(c.entries, 60);
        EXPECT_EQ(resolver->tablesize, c.buckets) << c.entries << " entries";
        EXPECT_EQ(resolver->count, 0);
    }
}

TEST(DnsResolve, NameThatNoResolverKnowsFailsAndIsNotCached)
{
    DnsResolver *resolver = new_resolver(100, 60);
    set_clock(T0);
    // 0.1.2.3 resolves, but an address whose first byte is 0 counts as failed.
    for (const std::string &name : {std::string(UNKNOWN_NAME), std::string("0.1.2.3")}) {
        for (int attempt = 0; attempt < 2; attempt++) {
            Answer answer = resolve(resolver, name);
            EXPECT_EQ(answer.failed, 1) << name;
            EXPECT_EQ(answer.cached, 0) << name << ": asked the threads again";
            EXPECT_EQ(resolver->count, 0) << name;
        }
    }
}

TEST(DnsCache, NamesUpTo39BytesAreCached)
{
    DnsResolver *resolver = new_resolver(100, 60);
    set_clock(T0);
    struct Case { int len; int cached_again; };
    const Case cases[] = {{39, 1}, {40, 0}, {64, 0}, {253, 0}};
    for (const Case &c : cases) {
        std::string name = numeric_name(c.len);
        Answer first = resolve(resolver, name);
        EXPECT_EQ(first.failed, 0) << c.len;
        EXPECT_EQ(first.addr, "127.0.0.1") << c.len;
        Answer second = resolve(resolver, name);
        EXPECT_EQ(second.failed, 0) << c.len;
        EXPECT_EQ(second.addr, "127.0.0.1") << c.len;
        EXPECT_EQ(second.cached, c.cached_again) << c.len << " bytes";
    }
    EXPECT_EQ(resolver->count, 1);
}

TEST(DnsCache, AnswerIsValidUpToItsExpirySecond)
{
    DnsResolver *resolver = new_resolver(100, 10);
    const std::string name = numeric_name(20);
    set_clock(T0);
    ASSERT_EQ(resolve(resolver, name).cached, 0);
    struct Case { time_t at; int cached; };
    // A hit does not extend the lifetime: T0 + 5 still expires at T0 + 10.
    const Case cases[] = {{T0 + 5, 1}, {T0 + 10, 1}, {T0 + 11, 0}, {T0 + 21, 1}, {T0 + 22, 0}};
    for (const Case &c : cases) {
        set_clock(c.at);
        lookup(resolver, name);
        if (!c.cached) {
            EXPECT_EQ(resolver->count, 0) << "the expired answer stayed cached at T0 + " << c.at - T0;
        }
        std::vector<Answer> answers = take(resolver, 1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].cached, c.cached) << "at T0 + " << c.at - T0;
        EXPECT_EQ(answers[0].addr, "127.0.0.1");
        EXPECT_EQ(resolver->count, 1);
    }
}

TEST(DnsCache, LifetimeBeyondTheLastSecondIsClamped)
{
    DnsResolver *resolver = new_resolver(100, INT_MAX);
    set_clock(T0);
    resolve(resolver, "localhost");
    ASSERT_EQ(resolver->count, 1);
    EXPECT_EQ(resolver->lru_head->lru_next->expiry, INT32_MAX);
    EXPECT_EQ(resolve(resolver, "localhost").cached, 1);
}

TEST(DnsCache, FullCacheEvictsTheLeastRecentlyUsed)
{
    DnsResolver *resolver = new_resolver(2, 60);
    const std::string a = numeric_name(20, 1), b = numeric_name(20, 2), c = numeric_name(20, 3);
    set_clock(T0);
    resolve(resolver, a);
    resolve(resolver, b);
    EXPECT_EQ(resolve(resolver, a).cached, 1);  // a is now newer than b
    DnsCacheEntry *b_entry = resolver->lru_head->lru_next;
    resolve(resolver, c);                       // evicts b
    EXPECT_EQ(resolver->count, 2);
    EXPECT_EQ(resolver->lru_tail->lru_prev, b_entry) << "the evicted entry was not reused";

    Answer again_a = resolve(resolver, a);
    EXPECT_EQ(again_a.cached, 1);
    EXPECT_EQ(again_a.addr, "127.0.0.1");
    Answer again_c = resolve(resolver, c);
    EXPECT_EQ(again_c.cached, 1);
    EXPECT_EQ(again_c.addr, "127.0.0.3");
    Answer again_b = resolve(resolver, b);  // asked again, evicts a
    EXPECT_EQ(again_b.cached, 0);
    EXPECT_EQ(again_b.addr, "127.0.0.2");
    EXPECT_EQ(resolver->count, 2);
    EXPECT_EQ(resolve(resolver, a).cached, 0);
}

TEST(DnsCache, RemovedNameIsAskedAgain)
{
    DnsResolver *resolver = new_resolver(100, 60);
    set_clock(T0);
    const std::string kept = numeric_name(20, 7);
    resolve(resolver, "localhost");
    resolve(resolver, kept);
    ASSERT_EQ(resolver->count, 2);
    dns_remove(resolver, "localhost", 9);
    EXPECT_EQ(resolver->count, 1);
    dns_remove(resolver, "localhost", 9);  // no longer cached: nothing happens
    dns_remove(resolver, "localhos", 8);
    EXPECT_EQ(resolver->count, 1);
    EXPECT_EQ(resolve(resolver, "localhost").cached, 0);
    EXPECT_EQ(resolve(resolver, kept).cached, 1);
    EXPECT_EQ(resolver->count, 2);
}

TEST(DnsCache, TwoLookupsOfOneNameInFlightStoreOneAnswer)
{
    DnsResolver *resolver = new_resolver(100, 60);
    set_clock(T0);
    lookup(resolver, "localhost");
    lookup(resolver, "localhost");
    std::vector<Answer> answers = take(resolver, 2);
    ASSERT_EQ(answers.size(), 2u);
    for (const Answer &answer : answers) {
        EXPECT_EQ(answer.cached, 0);
        EXPECT_EQ(answer.failed, 0);
        EXPECT_EQ(answer.addr, "127.0.0.1");
    }
    EXPECT_EQ(resolver->count, 1);
    EXPECT_EQ(resolver->lru_head->lru_next->lru_next, resolver->lru_tail);
}

TEST(DnsCache, CacheOffStoresNothing)
{
    DnsResolver *resolver = new_resolver(0, 60);
    set_clock(T0);
    for (int attempt = 0; attempt < 2; attempt++) {
        Answer answer = resolve(resolver, "localhost");
        EXPECT_EQ(answer.cached, 0);
        EXPECT_EQ(answer.addr, "127.0.0.1");
    }
    dns_remove(resolver, "localhost", 9);
    EXPECT_EQ(resolver->count, 0);
}

// Lookups through the socket set in forward mode, answered by its own
// resolver and delivered by the event-loop step.
struct ForwardMode : ::testing::Test {
    static Sockets *set;  // holds resolver threads: made once, never torn down

    struct Delivery {
        std::string addr;
        int failed;
        char order;  // 'd' lookup, 'w' write: which callback ran first
    };
    std::vector<Delivery> deliveries;

    static void SetUpTestSuite()
    {
        configure();
        set_clock(T0);
        set = static_cast<Sockets *>(heap_alloc(sizeof(Sockets)));
        sockets_init(set);
    }

    static void dns_cb(const char *ipv4, void *userdata, int failed)
    {
        static_cast<ForwardMode *>(userdata)->deliveries.push_back({text(ipv4), failed, 'd'});
    }
    static void write_cb(int, void *userdata, Buffer *, int)
    {
        static_cast<ForwardMode *>(userdata)->deliveries.push_back({"", 0, 'w'});
    }

    // Bounded: at most 1000 steps of at most 10 ms each.
    bool run_until(size_t n)
    {
        for (int i = 0; i < 1000 && deliveries.size() < n; i++)
            sockets_checkevents(set, 10);
        return deliveries.size() == n;
    }
};

Sockets *ForwardMode::set = nullptr;

TEST_F(ForwardMode, SetHoldsAResolverWithTheFullCache)
{
    ASSERT_NE(set->dns, nullptr);
    EXPECT_EQ(set->dns->maxentries, 10000);
    EXPECT_EQ(set->dns->tablesize, 10001u);
    EXPECT_EQ(set->dns->expires, 60);
    // 800 probed sockets less epoll and its wake descriptor, pid file,
    // listener, the threads' 6 and the own addresses' netlink socket.
    EXPECT_EQ(set->maxclients, 394);
}

TEST_F(ForwardMode, LocalhostComesBackInALaterStepAndAHitInTheNextOne)
{
    sockets_dnslookup(set, "localhost", 9, dns_cb, this);
    EXPECT_TRUE(deliveries.empty()) << "called back inside sockets_dnslookup";
    ASSERT_TRUE(run_until(1)) << "lookups did not come back in time";
    EXPECT_EQ(deliveries[0].addr, "127.0.0.1");
    EXPECT_EQ(deliveries[0].failed, 0);

    // A hit is delivered at the start of the next step, before its ready
    // passes: the write queued earlier calls back after it.
    deliveries.clear();
    TestBufferPool pool(16, 1);
    Buffer *empty = buffer_alloc(&pool.pool);
    int fd = sockets_new(set, AF_INET);
    ASSERT_GE(fd, 0);
    sockets_write(set, fd, empty, write_cb, this);
    sockets_dnslookup(set, "localhost", 9, dns_cb, this);
    EXPECT_TRUE(deliveries.empty()) << "a cache hit called back inside sockets_dnslookup";
    sockets_checkevents(set, 10);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].order, 'd');
    EXPECT_EQ(deliveries[0].addr, "127.0.0.1");
    EXPECT_EQ(deliveries[1].order, 'w');
    sockets_close(set, fd);
    buffer_unref(empty);
}

// Idle, a step waits for seconds: what ends the wait early is an event,
// and an answer from a resolver thread is one; its callback then runs at
// the start of the next step. A cache hit that a callback of a step started
// writes nothing, so that step does not wait at all.
TEST_F(ForwardMode, AnswersEndALongWaitAtOnce)
{
    constexpr int LONG_WAIT_MS = 20000;
    constexpr auto AT_ONCE = std::chrono::milliseconds(1000);
    auto long_step = [&] {
        auto start = std::chrono::steady_clock::now();
        sockets_checkevents(set, LONG_WAIT_MS);
        return std::chrono::steady_clock::now() - start;
    };
    sockets_checkevents(set, 0);  // takes what earlier answers wrote
    dns_remove(set->dns, "slow.localhost", 14);
    sockets_dnslookup(set, "slow.localhost", 14, dns_cb, this);
    EXPECT_LT(long_step(), AT_ONCE) << "the wait went on after the resolver thread's answer";
    ASSERT_TRUE(run_until(1)) << "the answer from a resolver thread did not come";
    EXPECT_EQ(deliveries[0].addr, "127.0.0.1");

    // The first hit's callback asks again: the second hit is queued inside
    // the step, before its wait.
    deliveries.clear();
    sockets_dnslookup(set, "slow.localhost", 14, [](const char *ipv4, void *userdata, int failed) {
        dns_cb(ipv4, userdata, failed);
        sockets_dnslookup(set, "slow.localhost", 14, dns_cb, userdata);
    }, this);
    EXPECT_LT(long_step(), AT_ONCE) << "the step waited with a cache hit queued";
    ASSERT_EQ(deliveries.size(), 1u);
    sockets_checkevents(set, 0);
    EXPECT_EQ(deliveries.size(), 2u) << "the second hit did not come in the next step";
}

TEST_F(ForwardMode, FailedLookupIsDeliveredWithTheFlag)
{
    sockets_dnslookup(set, UNKNOWN_NAME, static_cast<int>(strlen(UNKNOWN_NAME)), dns_cb, this);
    ASSERT_TRUE(run_until(1)) << "lookups did not come back in time";
    EXPECT_EQ(deliveries[0].failed, 1);
}

// Names up to the 253 bytes that DNS allows are looked up whole. The first
// 253 bytes of the longer names would resolve: such a name must fail rather
// than reach the host that its first 253 bytes name.
TEST_F(ForwardMode, NameLongerThan253BytesFails)
{
    struct Case { int len; int failed; };
    const Case cases[] = {{63, 0}, {64, 0}, {253, 0}, {254, 1}, {300, 1}};
    for (const Case &c : cases) {
        deliveries.clear();
        std::string name = c.len <= 253 ? numeric_name(c.len)
                                        : numeric_name(253) + std::string(static_cast<size_t>(c.len - 253), 'x');
        sockets_dnslookup(set, name.data(), c.len, dns_cb, this);
        EXPECT_TRUE(deliveries.empty()) << c.len;
        ASSERT_TRUE(run_until(1)) << "lookups did not come back in time";
        EXPECT_EQ(deliveries[0].failed, c.failed) << c.len << " bytes";
        if (!c.failed) {
            EXPECT_EQ(deliveries[0].addr, "127.0.0.1");
        }
    }
}

}  // namespace
