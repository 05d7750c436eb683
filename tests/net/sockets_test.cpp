#include "net/sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/conf.h"
#include "runtime/currenttime.h"
#include "support/fake_clock.h"
#include "support/pools.h"

// Counts the program's epoll_ctl calls, passing each on to the system's.
static int epoll_ctl_calls;

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event *event)
{
    using EpollCtl = int (*)(int, int, int, epoll_event *);
    static EpollCtl real = reinterpret_cast<EpollCtl>(dlsym(RTLD_NEXT, "epoll_ctl"));
    epoll_ctl_calls++;
    return real(epfd, op, fd, event);
}

// Counts the events that the waits report for one descriptor.
static int watched_fd = -1;
static int watched_events;

extern "C" int epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout)
{
    using EpollWait = int (*)(int, epoll_event *, int, int);
    static EpollWait real = reinterpret_cast<EpollWait>(dlsym(RTLD_NEXT, "epoll_wait"));
    int n = real(epfd, events, maxevents, timeout);
    for (int i = 0; i < n; i++)
        if (events[i].data.fd == watched_fd)
            watched_events++;
    return n;
}

// Counts the recv calls on one descriptor; with recv_cap above 0 each of
// them returns at most that many bytes, as when the rest arrives later.
static int recv_fd = -1;
static int recv_calls;
static size_t recv_cap;

extern "C" ssize_t recv(int fd, void *buf, size_t len, int flags)
{
    using Recv = ssize_t (*)(int, void *, size_t, int);
    static Recv real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
    if (fd == recv_fd) {
        recv_calls++;
        if (recv_cap > 0 && len > recv_cap)
            len = recv_cap;
    }
    return real(fd, buf, len, flags);
}

// Cuts the writes to one descriptor: each sendmsg sends at most
// writev_cap bytes, and one that was cut is followed by one that fails with
// EAGAIN, as when the socket's send buffer has filled. The flags of every
// call are kept.
static int writev_fd = -1;
static size_t writev_cap;
static bool writev_blocks;
static int writev_calls;
static std::vector<int> writev_flags;

extern "C" ssize_t sendmsg(int fd, const msghdr *msg, int flags)
{
    using Sendmsg = ssize_t (*)(int, const msghdr *, int);
    static Sendmsg real = reinterpret_cast<Sendmsg>(dlsym(RTLD_NEXT, "sendmsg"));
    if (fd != writev_fd)
        return real(fd, msg, flags);
    writev_calls++;
    writev_flags.push_back(flags);
    if (writev_blocks) {
        writev_blocks = false;
        errno = EAGAIN;
        return -1;
    }
    std::vector<iovec> cut;
    size_t asked = 0;
    size_t left = writev_cap;
    for (size_t i = 0; i < msg->msg_iovlen; i++) {
        asked += msg->msg_iov[i].iov_len;
        if (left > 0) {
            cut.push_back({msg->msg_iov[i].iov_base, std::min(msg->msg_iov[i].iov_len, left)});
            left -= cut.back().iov_len;
        }
    }
    msghdr part = *msg;
    part.msg_iov = cut.data();
    part.msg_iovlen = cut.size();
    ssize_t n = real(fd, &part, flags);
    writev_blocks = n > 0 && static_cast<size_t>(n) < asked;
    return n;
}

// accept fails with this errno value instead of accepting; 0: it accepts.
static int accept_fails_with;

extern "C" int accept(int fd, sockaddr *addr, socklen_t *len)
{
    using Accept = int (*)(int, sockaddr *, socklen_t *);
    static Accept real = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
    if (accept_fails_with != 0) {
        errno = accept_fails_with;
        return -1;
    }
    return real(fd, addr, len);
}

namespace {

constexpr time_t T0 = 1700000000;
constexpr int LARGE_WRITE = 1 << 20;

struct Event {
    char kind;  // 'r' read, 'w' write, 'c' connect
    int fd;
    Buffer *buf;
    int error;
    int eof;
    std::string data;  // a read's Buffer contents at the callback
};

struct SocketsTest : ::testing::Test {
    Sockets set;
    std::vector<Event> events;
    std::vector<int> accepted;
    std::vector<int> plain;  // descriptors the test made without the set
    int listener = -1;
    uint16_t port = 0;
    std::function<void(const Event &)> on_event;  // runs inside the callback

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // as the daemon does: a failed send is an errno value
        init(400, 1, 1);
    }
    void TearDown() override
    {
        recv_fd = -1;
        recv_cap = 0;
        writev_fd = -1;
        teardown();
    }

    // Counts the set's recv calls on fd from here on.
    void watch_recv(int fd, size_t cap = 0)
    {
        recv_fd = fd;
        recv_calls = 0;
        recv_cap = cap;
    }

    void init(int maxfds, int listen_count, int webserver_count)
    {
        Config.maxfds = maxfds;
        Config.listen_count = listen_count;
        Config.webserver_count = webserver_count;
        set_clock(T0);
        sockets_init(&set);
    }

    // The set has no teardown in the daemon; here every descriptor and
    // block goes back so the next test starts clean.
    void teardown()
    {
        for (int fd = set.maxfd; fd > 0; fd--)
            if (set.slots[fd].registered)
                sockets_close(&set, fd);
        for (int fd : plain)
            close(fd);
        plain.clear();
        accepted.clear();
        listener = -1;
        close(set.epfd);
        close(set.wakefd);
        free(set.slots);
        free(set.events);
        free(set.ready.items);
        pthread_mutex_destroy(&set.ready.mutex);
        pthread_cond_destroy(&set.ready.cond);
    }

    static void read_cb(int fd, void *userdata, Buffer *buf, int error, int eof)
    {
        auto *t = static_cast<SocketsTest *>(userdata);
        t->record({'r', fd, buf, error, eof, std::string(buf->data, static_cast<size_t>(buf->len))});
    }
    static void write_cb(int fd, void *userdata, Buffer *buf, int error)
    {
        static_cast<SocketsTest *>(userdata)->record({'w', fd, buf, error, 0, {}});
    }
    static void connect_cb(int fd, void *userdata, int error)
    {
        static_cast<SocketsTest *>(userdata)->record({'c', fd, nullptr, error, 0, {}});
    }
    static void accept_cb(int fd, SocketAddress addr, void *userdata)
    {
        EXPECT_EQ(addr.family, AF_INET);
        EXPECT_EQ(addr.ipv4, htonl(INADDR_LOOPBACK));
        static_cast<SocketsTest *>(userdata)->accepted.push_back(fd);
    }
    void record(const Event &event)
    {
        events.push_back(event);
        if (on_event)
            on_event(event);
    }

    void step(int timeout_ms = 10) { sockets_checkevents(&set, timeout_ms); }

    // Bounded: at most max_steps steps of at most 10 ms each.
    bool run_until(const std::function<bool()> &done, int max_steps = 500)
    {
        for (int i = 0; i < max_steps && !done(); i++)
            step();
        return done();
    }

    SocketAddress loopback(uint16_t port_host)
    {
        SocketAddress addr;
        memset(&addr, 0, sizeof addr);
        addr.family = AF_INET;
        addr.port = htons(port_host);
        addr.ipv4 = htonl(INADDR_LOOPBACK);
        return addr;
    }

    void open_listener()
    {
        listener = sockets_new(&set, AF_INET);
        ASSERT_GE(listener, 0);
        SocketAddress addr = loopback(0);
        ASSERT_EQ(bind(listener, socketaddress_sa(&addr), socketaddress_len(&addr)), 0);
        ASSERT_EQ(listen(listener, 128), 0);
        socklen_t len = sizeof addr;
        getsockname(listener, socketaddress_sa(&addr), &len);
        port = ntohs(addr.port);
        sockets_listen(&set, listener, accept_cb, this);
    }

    // A blocking client that the set does not know; returns once the
    // connection sits in the listener's backlog.
    int plain_connect(int rcvbuf = 0)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd, 0);
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        SocketAddress addr = loopback(port);
        EXPECT_EQ(connect(fd, socketaddress_sa(&addr), socketaddress_len(&addr)), 0);
        plain.push_back(fd);
        return fd;
    }

    // A connect of fd to addr that the set refuses: one callback, from a
    // later step, with ECONNREFUSED.
    void connect_refused(int fd, SocketAddress *addr)
    {
        sockets_connect(&set, fd, addr, connect_cb, this);
        EXPECT_TRUE(events.empty()) << "called back inside sockets_connect";
        ASSERT_TRUE(run_until([&] { return !events.empty(); }));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].fd, fd);
        EXPECT_EQ(events[0].error, ECONNREFUSED);
    }

    // A connection whose accepted end belongs to the set; the other end is plain.
    std::pair<int, int> make_pair(int peer_rcvbuf = 0)
    {
        if (listener < 0)
            open_listener();
        size_t before = accepted.size();
        int peer = plain_connect(peer_rcvbuf);
        EXPECT_TRUE(run_until([&] { return accepted.size() > before; }));
        return {accepted.empty() ? -1 : accepted.back(), peer};
    }

    void forget_accepted(int fd) { std::erase(accepted, fd); }

    // The plain end resets the connection; returns once fd has seen it.
    void reset_by_peer(int fd, int peer)
    {
        struct linger hard = {1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(peer);
        std::erase(plain, peer);
        pollfd p = {fd, POLLERR, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "the reset arrived";
    }

    // A write of 1 MiB on a pair with small socket buffers cannot finish
    // until the peer reads; returns the descriptor with the write started.
    int start_large_write(Buffer *buf, int *peer)
    {
        auto [fd, other] = make_pair(4096);
        *peer = other;
        int sndbuf = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        buffer_grow(buf, LARGE_WRITE);
        for (int i = 0; i < LARGE_WRITE; i++)
            buf->data[i] = static_cast<char>('a' + i % 26);
        buf->len = LARGE_WRITE;
        sockets_write(&set, fd, buf, write_cb, this);
        return fd;
    }
};

// Bounded wait until at least n bytes can be read on fd.
void wait_readable(int fd, int n)
{
    for (int i = 0; i < 2000; i++) {
        int avail = 0;
        ioctl(fd, FIONREAD, &avail);
        if (avail >= n)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "bytes never arrived";
}

// Bounded wait until the peer's end-of-stream has reached fd.
void wait_hangup(int fd)
{
    pollfd p = {fd, POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
}

void send_all(int fd, const std::string &bytes)
{
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

TEST_F(SocketsTest, ReadThatFillsTheBufferEndsWithoutEof)
{
    TestBufferPool pool(16, 2);
    auto [fd, peer] = make_pair();
    send_all(peer, std::string(32, 'x'));
    wait_readable(fd, 32);
    Buffer *buf = buffer_alloc(&pool.pool);
    sockets_read(&set, fd, buf, read_cb, this);
    EXPECT_TRUE(events.empty()) << "called back inside sockets_read";
    step();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, std::string(16, 'x'));
    EXPECT_EQ(events[0].error, 0);
    EXPECT_EQ(events[0].eof, 0);
    EXPECT_EQ(events[0].buf, buf);
    buffer_unref(buf);
}

// In a relay most reads and writes complete at once; such operations and
// their callbacks must not cost an epoll call each.
TEST_F(SocketsTest, OperationsThatCompleteAtOnceMakeNoEpollCalls)
{
    TestBufferPool pool(16, 2);
    auto [fd, peer] = make_pair();
    Buffer *buf = buffer_alloc(&pool.pool);
    // The first read waits, which arms the descriptor; its callback clears it.
    sockets_read(&set, fd, buf, read_cb, this);
    send_all(peer, "x");
    ASSERT_TRUE(run_until([&] { return !events.empty(); }));
    int before = epoll_ctl_calls;
    for (int i = 0; i < 5; i++) {
        buffer_reset(buf);
        send_all(peer, "y");
        wait_readable(fd, 1);
        sockets_read(&set, fd, buf, read_cb, this);
        step();
        sockets_write(&set, fd, buf, write_cb, this);
        step();
    }
    EXPECT_EQ(events.size(), 11u);
    EXPECT_EQ(epoll_ctl_calls, before);
    buffer_unref(buf);
}

// A recv that returns fewer bytes than it asked for ends the read: the
// socket was drained then, and bytes that come later are the next read's.
TEST_F(SocketsTest, AShortReadCallsBackOnceWithItsBytes)
{
    TestBufferPool pool(64, 2);
    auto [fd, peer] = make_pair();
    Buffer *buf = buffer_alloc(&pool.pool);
    send_all(peer, "abcdef");
    wait_readable(fd, 6);
    watch_recv(fd, 4);  // "ef" stands for bytes that arrive after the recv
    sockets_read(&set, fd, buf, read_cb, this);
    for (int i = 0; i < 3; i++)
        step();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "abcd");
    EXPECT_EQ(events[0].eof, 0);
    EXPECT_EQ(recv_calls, 1) << "recv called again after a short read";

    sockets_read(&set, fd, buf, read_cb, this);
    step();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].data, "abcdef");
    EXPECT_EQ(recv_calls, 2);

    // Nothing waits: the read parks after one recv, and the next bytes come
    // with the event that reports them.
    sockets_read(&set, fd, buf, read_cb, this);
    step();
    EXPECT_EQ(set.slots[fd].status, SLOT_PARKED);
    EXPECT_EQ(recv_calls, 3);
    send_all(peer, "g");
    ASSERT_TRUE(run_until([&] { return events.size() == 3; }));
    EXPECT_EQ(events[2].data, "abcdefg");
    EXPECT_EQ(recv_calls, 4);
    buffer_unref(buf);
}

// The bytes before the peer's close end their read; the close comes with
// the next one.
TEST_F(SocketsTest, EndOfStreamComesWithTheReadAfterTheBytes)
{
    TestBufferPool pool(64, 2);
    auto [fd, peer] = make_pair();
    send_all(peer, "hello");
    shutdown(peer, SHUT_WR);
    wait_hangup(fd);
    Buffer *buf = buffer_alloc(&pool.pool);
    buffer_add(buf, "ab", 2);
    sockets_read(&set, fd, buf, read_cb, this);
    step();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "abhello");
    EXPECT_EQ(buf->data[buf->len], '\0');
    EXPECT_EQ(events[0].error, 0);
    EXPECT_EQ(events[0].eof, 0);
    sockets_read(&set, fd, buf, read_cb, this);
    step();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].data, "abhello");
    EXPECT_EQ(events[1].error, 0);
    EXPECT_EQ(events[1].eof, 1);
    buffer_unref(buf);
}

// With bytes waiting or none, a read into no room ends at once with eof,
// whatever the kernel answers to a recv of 0 bytes.
TEST_F(SocketsTest, ReadOnAFullBufferEndsWithEofAndTakesNothing)
{
    TestBufferPool pool(8, 2);
    for (const char *waiting_text : {"", "waiting"}) {
        const std::string waiting = waiting_text;
        events.clear();
        auto [fd, peer] = make_pair();
        if (!waiting.empty()) {
            send_all(peer, waiting);
            wait_readable(fd, static_cast<int>(waiting.size()));
        }
        Buffer *buf = buffer_alloc(&pool.pool);
        buffer_add(buf, "12345678", 8);
        sockets_read(&set, fd, buf, read_cb, this);
        EXPECT_TRUE(events.empty());
        step();
        ASSERT_EQ(events.size(), 1u) << "waiting '" << waiting << "'";
        EXPECT_EQ(events[0].data, "12345678");
        EXPECT_EQ(events[0].error, 0);
        EXPECT_EQ(events[0].eof, 1);
        int avail = 0;
        ioctl(fd, FIONREAD, &avail);
        EXPECT_EQ(avail, static_cast<int>(waiting.size())) << "the waiting bytes were consumed";
        buffer_unref(buf);
    }
}

TEST_F(SocketsTest, ReadThatWouldBlockParksAndEndsOnInput)
{
    TestBufferPool pool(64, 2);
    auto [fd, peer] = make_pair();
    Buffer *buf = buffer_alloc(&pool.pool);
    sockets_read(&set, fd, buf, read_cb, this);
    EXPECT_EQ(set.slots[fd].status, SLOT_ARMED);
    for (int i = 0; i < 3; i++)
        step();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(set.slots[fd].status, SLOT_PARKED);
    send_all(peer, "abc");
    ASSERT_TRUE(run_until([&] { return !events.empty(); }));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "abc");
    EXPECT_EQ(events[0].error, 0);
    EXPECT_EQ(events[0].eof, 0);
    EXPECT_EQ(set.slots[fd].op, OP_IDLE);
    EXPECT_EQ(set.slots[fd].status, SLOT_NONE);
    buffer_unref(buf);
}

// One scan or one ready pass ends the operation whose deadline has passed
// and leaves the one whose deadline equals the cached clock.
TEST_F(SocketsTest, TimeoutsOnlyWhenTheClockIsStrictlyPastTheDeadline)
{
    TestBufferPool pool(64, 4);
    auto [due, peer1] = make_pair();
    auto [at_deadline, peer2] = make_pair();
    Buffer *b1 = buffer_alloc(&pool.pool);
    Buffer *b2 = buffer_alloc(&pool.pool);

    // Parked reads, ended by the deadline scan.
    sockets_read_timeout(&set, due, b1, 4, read_cb, this);          // deadline T0 + 4
    sockets_read_timeout(&set, at_deadline, b2, 5, read_cb, this);  // deadline T0 + 5
    step();
    ASSERT_EQ(set.slots[due].status, SLOT_PARKED);
    set_clock(T0 + 5);
    step();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fd, due);
    EXPECT_EQ(events[0].error, ETIMEDOUT);
    EXPECT_EQ(events[0].eof, 0);
    EXPECT_EQ(events[0].data, "");
    set_clock(T0 + 9);  // the next scan, at least 4 s later
    step();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].fd, at_deadline);
    EXPECT_EQ(events[1].error, ETIMEDOUT);

    // Armed reads, tested by the first ready pass. Sockets.now is still the
    // reading of the last step, T0 + 9, while the cached clock moves on.
    events.clear();
    set_clock(T0 + 14);
    sockets_read_timeout(&set, due, b1, 4, read_cb, this);          // deadline T0 + 13
    sockets_read_timeout(&set, at_deadline, b2, 5, read_cb, this);  // deadline T0 + 14
    step();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fd, due);
    EXPECT_EQ(events[0].error, ETIMEDOUT);
    EXPECT_EQ(set.slots[at_deadline].status, SLOT_PARKED);
    buffer_unref(b1);
    buffer_unref(b2);
}

TEST_F(SocketsTest, EmptyWriteEndsWithoutASend)
{
    TestBufferPool pool(64, 2);
    auto [fd, peer] = make_pair();
    // Any send on this socket now fails with EPIPE.
    shutdown(fd, SHUT_WR);
    struct Case { const char *bytes; int error; };
    const Case cases[] = {{"", 0}, {"x", EPIPE}};
    for (const Case &c : cases) {
        events.clear();
        Buffer *buf = buffer_alloc(&pool.pool);
        buffer_add(buf, c.bytes, static_cast<int>(strlen(c.bytes)));
        sockets_write(&set, fd, buf, write_cb, this);
        EXPECT_TRUE(events.empty());
        step();
        ASSERT_EQ(events.size(), 1u) << "bytes '" << c.bytes << "'";
        EXPECT_EQ(events[0].error, c.error) << "bytes '" << c.bytes << "'";
        EXPECT_EQ(events[0].buf, buf);
        buffer_unref(buf);
    }
}

// A gathered write sends its Buffer and then the tail from its start on.
// Cut after any byte, it resumes where it stopped: the peer gets every byte
// once, in order, and both Buffers come back unchanged. Uncut, it is one
// system call.
TEST_F(SocketsTest, GatheredWriteResumesWhereItWasCut)
{
    TestBufferPool pool(64, 4);
    auto [fd, peer] = make_pair();
    struct Case { const char *first, *tail; int tail_start; };
    const Case cases[] = {{"HTTP/1.1 200 OK\r\n\r\n", "hello", 0}, {"", "tail", 0}, {"head", "", 0},
                          {"HTTP/1.1 200 OK\r\n\r\n", "OLD HEAD\r\n\r\nbody", 12}, {"head", "skipped", 7}};
    for (const Case &c : cases) {
        const std::string all = std::string(c.first) + (c.tail + c.tail_start);
        for (size_t cap = 1; cap <= std::max<size_t>(all.size(), 1); cap++) {
            SCOPED_TRACE("'" + all + "' cut every " + std::to_string(cap) + " bytes");
            events.clear();
            Buffer *first = buffer_alloc(&pool.pool);
            Buffer *tail = buffer_alloc(&pool.pool);
            buffer_add(first, c.first, static_cast<int>(strlen(c.first)));
            buffer_add(tail, c.tail, static_cast<int>(strlen(c.tail)));
            writev_fd = fd;
            writev_cap = cap;
            writev_blocks = false;
            writev_calls = 0;
            WriteOptions options = {tail, c.tail_start, 0, 0};
            sockets_write_with(&set, fd, first, &options, write_cb, this);
            EXPECT_TRUE(events.empty()) << "called back inside the write";
            ASSERT_TRUE(run_until([&] { return !events.empty(); }));
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].error, 0);
            EXPECT_EQ(events[0].buf, first);
            wait_readable(peer, static_cast<int>(all.size()));
            std::string got(all.size() + 1, '\0');
            got.resize(static_cast<size_t>(std::max<ssize_t>(
                0, recv(peer, got.data(), got.size(), MSG_DONTWAIT))));
            EXPECT_EQ(got, all);
            EXPECT_EQ(std::string(first->data, static_cast<size_t>(first->len)), c.first);
            EXPECT_EQ(std::string(tail->data, static_cast<size_t>(tail->len)), c.tail);
            if (cap >= all.size()) {
                EXPECT_EQ(writev_calls, all.empty() ? 0 : 1);
            }
            buffer_unref(first);
            buffer_unref(tail);
        }
    }
}

// Bytes not yet sent by the kernel on the set's end of a connection.
int unsent(int fd)
{
    int n = -1;
    ioctl(fd, SIOCOUTQNSD, &n);
    return n;
}

// A write marked with more goes with MSG_MORE on every call, also when it
// resumes after a cut; the kernel then holds a short segment back for the
// next write, and a push sends it at once. An unmarked write holds nothing.
TEST_F(SocketsTest, MarkedWriteHeldUntilPushed)
{
    TestBufferPool pool(64, 2);
    auto [fd, peer] = make_pair();
    for (uint8_t more : {0, 1}) {
        SCOPED_TRACE(more ? "marked" : "unmarked");
        events.clear();
        Buffer *buf = buffer_alloc(&pool.pool);
        buffer_add(buf, "an event\n\n", 10);
        writev_fd = fd;
        writev_cap = 4;
        writev_blocks = false;
        writev_flags.clear();
        WriteOptions options = {nullptr, 0, 0, more};
        sockets_write_with(&set, fd, buf, &options, write_cb, this);
        ASSERT_TRUE(run_until([&] { return !events.empty(); }));
        writev_fd = -1;
        EXPECT_EQ(events[0].error, 0);
        ASSERT_GE(writev_flags.size(), 3u) << "cut into pieces of 4 bytes";
        for (int flags : writev_flags)
            EXPECT_EQ(flags, more ? MSG_MORE : 0);
        EXPECT_EQ(unsent(fd), more ? 10 : 0) << "the short segment held";
        sockets_push(&set, fd);
        EXPECT_EQ(unsent(fd), 0);
        wait_readable(peer, 10);
        char got[16];
        EXPECT_EQ(recv(peer, got, sizeof got, MSG_DONTWAIT), 10);
        buffer_unref(buf);
    }
}

// What waits to be read, without reading it.
TEST_F(SocketsTest, UnreadCountsWhatWaits)
{
    auto [fd, peer] = make_pair();
    EXPECT_EQ(sockets_unread(&set, fd), 0);
    ASSERT_EQ(send(peer, "12345", 5, 0), 5);
    wait_readable(fd, 5);
    EXPECT_EQ(sockets_unread(&set, fd), 5);
    EXPECT_EQ(sockets_unread(&set, fd), 5);
}

TEST_F(SocketsTest, WriteDeadlineGrowsWithTheLength)
{
    TestBufferPool pool(4096, 2);
    auto [fd, peer] = make_pair();
    set_clock(T0 + 100);  // write deadlines count from the cached clock
    struct Case { int len; int seconds; };
    const Case cases[] = {{0, 10}, {85, 10}, {86, 11}, {1024, 22}, {4096, 58}};
    for (const Case &c : cases) {
        events.clear();
        Buffer *buf = buffer_alloc(&pool.pool);
        buf->len = c.len;
        memset(buf->data, 'd', static_cast<size_t>(c.len));
        sockets_write(&set, fd, buf, write_cb, this);
        EXPECT_EQ(set.slots[fd].deadline, T0 + 100 + c.seconds) << c.len << " bytes";
        ASSERT_TRUE(run_until([&] { return !events.empty(); }));
        EXPECT_EQ(events[0].error, 0);
        buffer_unref(buf);
    }
}

// A write given its own timeout gets it whatever its length.
TEST_F(SocketsTest, WriteWithItsOwnTimeout)
{
    TestBufferPool pool(16384, 1);
    auto [fd, peer] = make_pair();
    set_clock(T0 + 100);
    Buffer *buf = buffer_alloc(&pool.pool);
    buf->len = 16384;
    memset(buf->data, 'd', 16384);
    sockets_write_timeout(&set, fd, buf, 58, write_cb, this);
    EXPECT_EQ(set.slots[fd].deadline, T0 + 158);
    ASSERT_TRUE(run_until([&] { return !events.empty(); }));
    EXPECT_EQ(events[0].error, 0);
    buffer_unref(buf);
}

TEST_F(SocketsTest, LargeWriteWaitsForThePeerAndSendsEverything)
{
    TestBufferPool pool(1024, 2);
    Buffer *buf = buffer_alloc(&pool.pool);
    int peer = -1;
    int fd = start_large_write(buf, &peer);
    ASSERT_EQ(set.slots[fd].status, SLOT_ARMED) << "the write should not fit the socket";
    std::string got;
    char chunk[65536];
    for (int i = 0; i < 20000 && (events.empty() || got.size() < static_cast<size_t>(LARGE_WRITE)); i++) {
        step(1);
        ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            got.append(chunk, static_cast<size_t>(n));
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, 0);
    ASSERT_EQ(got.size(), static_cast<size_t>(LARGE_WRITE));
    EXPECT_EQ(got, std::string(buf->data, LARGE_WRITE));
    buffer_unref(buf);
}

TEST_F(SocketsTest, BlockedWriteTimesOutAfterItsDeadline)
{
    TestBufferPool pool(1024, 2);
    Buffer *buf = buffer_alloc(&pool.pool);
    int peer = -1;
    int fd = start_large_write(buf, &peer);
    const time_t deadline = T0 + 10 + (12 * LARGE_WRITE) / 1024;
    ASSERT_EQ(set.slots[fd].deadline, deadline);
    step();
    set_clock(deadline);
    step();
    EXPECT_TRUE(events.empty());
    set_clock(deadline + 4);
    step();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, ETIMEDOUT);
    EXPECT_EQ(events[0].buf, buf);
    buffer_unref(buf);
}

TEST_F(SocketsTest, ConnectDeadlineDependsOnTheWebserverCount)
{
    open_listener();
    set_clock(T0 + 50);
    struct Case { int webservers; int seconds; };
    const Case cases[] = {{0, 80}, {1, 80}, {2, 10}, {5, 10}};
    for (const Case &c : cases) {
        Config.webserver_count = c.webservers;
        int fd = sockets_new(&set, AF_INET);
        ASSERT_GE(fd, 0);
        SocketAddress addr = loopback(port);
        sockets_connect(&set, fd, &addr, connect_cb, this);
        EXPECT_EQ(set.slots[fd].deadline, T0 + 50 + c.seconds) << c.webservers << " webservers";
        EXPECT_EQ(set.slots[fd].is_client, 0);
        sockets_close(&set, fd);
    }
    Config.webserver_count = 1;
    EXPECT_TRUE(events.empty());
}

TEST_F(SocketsTest, ConnectToAClosedPortReportsItsErrno)
{
    // A bound socket that does not listen keeps the port free of listeners.
    int reserved = socket(AF_INET, SOCK_STREAM, 0);
    plain.push_back(reserved);
    SocketAddress addr = loopback(0);
    ASSERT_EQ(bind(reserved, socketaddress_sa(&addr), socketaddress_len(&addr)), 0);
    socklen_t len = sizeof addr;
    getsockname(reserved, socketaddress_sa(&addr), &len);

    int fd = sockets_new(&set, AF_INET);
    connect_refused(fd, &addr);
    EXPECT_EQ(set.slots[fd].op, OP_IDLE);
}

TEST_F(SocketsTest, ConnectThatCompletesAtOnceCallsBackFromTheNextStep)
{
    open_listener();
    int fd = sockets_new(&set, AF_INET);
    SocketAddress addr = loopback(port);
    sockets_connect(&set, fd, &addr, connect_cb, this);
    ASSERT_TRUE(run_until([&] { return !events.empty(); }));
    ASSERT_EQ(events[0].error, 0);

    // The socket is connected now: connect reports EISCONN at once.
    events.clear();
    sockets_connect(&set, fd, &addr, connect_cb, this);
    EXPECT_EQ(set.slots[fd].status, SLOT_DONE);
    EXPECT_TRUE(events.empty()) << "called back inside sockets_connect";
    step();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fd, fd);
    EXPECT_EQ(events[0].error, 0);
}

// A socket bound to a port where nothing listens and connected to that very
// port is joined to itself by TCP. The set refuses it, whether the connect
// ends through its event or at once (the socket was joined already): the
// connection is gone by the callback, and once the descriptor is closed the
// port binds again without SO_REUSEADDR, so nothing is left in TIME_WAIT.
TEST_F(SocketsTest, ConnectThatReachesItselfIsRefused)
{
    for (bool joined_before : {false, true}) {
        SCOPED_TRACE(joined_before ? "ends at once" : "ends through its event");
        events.clear();
        int fd = sockets_new(&set, AF_INET);
        ASSERT_GE(fd, 0);
        SocketAddress addr = loopback(0);
        ASSERT_EQ(bind(fd, socketaddress_sa(&addr), socketaddress_len(&addr)), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(fd, socketaddress_sa(&addr), &len), 0);
        SocketAddress peer;
        socklen_t peer_len = sizeof peer;
        if (joined_before) {
            connect(fd, socketaddress_sa(&addr), socketaddress_len(&addr));
            pollfd p = {fd, POLLOUT, 0};
            ASSERT_EQ(poll(&p, 1, 2000), 1);
            ASSERT_EQ(getpeername(fd, socketaddress_sa(&peer), &peer_len), 0) << "joined to itself";
        }
        connect_refused(fd, &addr);
        peer_len = sizeof peer;
        EXPECT_EQ(getpeername(fd, socketaddress_sa(&peer), &peer_len), -1);
        EXPECT_EQ(errno, ENOTCONN) << "the connection is still up";
        sockets_close(&set, fd);
        int again = socket(AF_INET, SOCK_STREAM, 0);
        plain.push_back(again);
        EXPECT_EQ(bind(again, socketaddress_sa(&addr), socketaddress_len(&addr)), 0) << strerror(errno);
    }
}

TEST_F(SocketsTest, CloseDropsAReadUnderWay)
{
    TestBufferPool pool(64, 2);
    auto [fd, peer] = make_pair();
    ASSERT_EQ(set.clients, 1);
    Buffer *buf = buffer_alloc(&pool.pool);
    sockets_read(&set, fd, buf, read_cb, this);
    step();
    sockets_close(&set, fd);
    forget_accepted(fd);
    EXPECT_EQ(set.clients, 0);
    send(peer, "late", 4, MSG_NOSIGNAL);
    for (int i = 0; i < 20; i++)
        step();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(buf->len, 0);
    EXPECT_EQ(buf->data[0], '\0');
    buffer_unref(buf);
}

// A read that waits, whether no ready pass has looked at it yet or it is
// parked, is taken back by sockets_cancel_read and sockets_take_read alike
// (the latter with no result to hand over): it never calls back, its Buffer
// keeps what it held, and the bytes that come later wait in the socket for
// the next read, which gets them and calls back once.
TEST_F(SocketsTest, CancelTakesBackAWaitingRead)
{
    TestBufferPool pool(64, 2);
    for (auto [parked, take] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(std::string(parked ? "parked" : "armed") + (take ? ", taken" : ", cancelled"));
        events.clear();
        auto [fd, peer] = make_pair();
        Buffer *buf = buffer_alloc(&pool.pool);
        buffer_add(buf, "ab", 2);
        sockets_read(&set, fd, buf, read_cb, this);
        if (parked)
            step();
        EXPECT_EQ(set.slots[fd].status, parked ? SLOT_PARKED : SLOT_ARMED);
        int error = -1;
        int eof = -1;
        if (take) {
            EXPECT_EQ(sockets_take_read(&set, fd, &error, &eof), 0);
            EXPECT_EQ(error + eof, -2) << "a result handed over";
        } else {
            EXPECT_EQ(sockets_cancel_read(&set, fd), 1);
        }
        EXPECT_EQ(set.slots[fd].op, OP_IDLE);
        send_all(peer, "late");
        wait_readable(fd, 4);
        for (int i = 0; i < 5; i++)
            step();
        EXPECT_TRUE(events.empty()) << "a read taken back called back";
        EXPECT_EQ(std::string(buf->data, static_cast<size_t>(buf->len)), "ab");
        int avail = 0;
        ioctl(fd, FIONREAD, &avail);
        EXPECT_EQ(avail, 4) << "bytes were taken from the socket";

        sockets_read(&set, fd, buf, read_cb, this);
        for (int i = 0; i < 5; i++)
            step();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].data, "ablate");
        EXPECT_EQ(events[0].error, 0);
        buffer_unref(buf);
    }
}

// A read whose result is in the slot already (bytes, end of stream, an
// error) is not taken back by sockets_cancel_read and calls back with it;
// sockets_take_read takes it back without a callback and hands the result
// over, the bytes in the Buffer. Neither touches a write or an idle
// descriptor.
TEST_F(SocketsTest, CancelLeavesAReadWithAResultAndOtherOperations)
{
    TestBufferPool pool(64, 2);
    struct Case {
        const char *name;
        const char *sent;  // by the peer before the read
        bool closes;       // the peer ends its stream after it
        bool resets;       // the peer resets instead
        const char *data;
        int error;
        int eof;
    } cases[] = {
        {"bytes", "abc", false, false, "abc", 0, 0},
        {"end of stream", "", true, false, "", 0, 1},
        {"error", "", false, true, "", ECONNRESET, 0},
    };
    for (bool take : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (take ? ", taken" : ", cancelled"));
            events.clear();
            auto [fd, peer] = make_pair();
            if (*c.sent != '\0') {
                send_all(peer, c.sent);
                wait_readable(fd, static_cast<int>(strlen(c.sent)));
            }
            if (c.closes) {
                shutdown(peer, SHUT_WR);
                wait_hangup(fd);
            }
            if (c.resets)
                reset_by_peer(fd, peer);
            Buffer *buf = buffer_alloc(&pool.pool);
            sockets_read(&set, fd, buf, read_cb, this);
            ASSERT_EQ(set.slots[fd].status, SLOT_DONE);
            Event result = {'r', fd, buf, -1, -1, ""};
            if (take)
                EXPECT_EQ(sockets_take_read(&set, fd, &result.error, &result.eof), 1);
            else
                EXPECT_EQ(sockets_cancel_read(&set, fd), 0);
            step();
            if (!take) {
                ASSERT_EQ(events.size(), 1u);
                result = events[0];
            }
            EXPECT_TRUE(events.size() == (take ? 0u : 1u));
            EXPECT_EQ(std::string(buf->data, static_cast<size_t>(buf->len)), c.data);
            EXPECT_EQ(result.error, c.error);
            EXPECT_EQ(result.eof, c.eof);
            buffer_unref(buf);
            sockets_close(&set, fd);
            forget_accepted(fd);
        }
    }

    events.clear();
    auto [idle, idle_peer] = make_pair();
    EXPECT_EQ(sockets_cancel_read(&set, idle), 0);
    Buffer *buf = buffer_alloc(&pool.pool);
    int peer = -1;
    int fd = start_large_write(buf, &peer);
    step();
    ASSERT_EQ(set.slots[fd].status, SLOT_PARKED) << "the write should not fit the socket";
    EXPECT_EQ(sockets_cancel_read(&set, fd), 0);
    int error = -1;
    int eof = -1;
    EXPECT_EQ(sockets_take_read(&set, fd, &error, &eof), 0);
    EXPECT_EQ(sockets_take_read(&set, idle, &error, &eof), 0);
    EXPECT_EQ(error + eof, -2) << "a result handed over";
    EXPECT_EQ(set.slots[fd].op, OP_WRITE);
    EXPECT_EQ(set.slots[fd].status, SLOT_PARKED);
    char chunk[65536];
    for (int i = 0; i < 20000 && events.empty(); i++) {
        step(1);
        (void)!recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 'w');
    EXPECT_EQ(events[0].error, 0);
    buffer_unref(buf);
}

// An idle descriptor whose peer reset it does not wake every step; its next
// operation still ends with the error.
TEST_F(SocketsTest, IdleDescriptorThatWasResetLetsTheStepWait)
{
    TestBufferPool pool(64, 2);
    auto [fd, peer] = make_pair();
    ASSERT_GE(fd, 0);
    reset_by_peer(fd, peer);
    step(0);
    for (int i = 0; i < 3; i++) {
        auto start = std::chrono::steady_clock::now();
        step(50);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(40)) << "step " << i;
    }
    Buffer *buf = buffer_alloc(&pool.pool);
    sockets_read(&set, fd, buf, read_cb, this);
    ASSERT_TRUE(run_until([&] { return !events.empty(); }));
    EXPECT_EQ(events[0].error, ECONNRESET);
    buffer_unref(buf);
}

TEST_F(SocketsTest, CloseStepsMaxfdDownToTheNextRegisteredDescriptor)
{
    int a1 = make_pair().first;
    int a2 = make_pair().first;
    int a3 = make_pair().first;
    ASSERT_LT(listener, a1);
    ASSERT_LT(a1, a2);
    ASSERT_LT(a2, a3);
    EXPECT_EQ(set.maxfd, a3);
    sockets_close(&set, a2);
    EXPECT_EQ(set.maxfd, a3) << "closing a lower descriptor moved maxfd";
    sockets_close(&set, a3);
    EXPECT_EQ(set.maxfd, a1) << "the plain descriptors between are not registered";
    sockets_close(&set, a1);
    EXPECT_EQ(set.maxfd, listener);
    sockets_close(&set, listener);
    EXPECT_EQ(set.maxfd, 0);
    EXPECT_EQ(set.clients, 0);
    accepted.clear();
    listener = -1;
}

// Each callback starts the next empty write on its own descriptor: every
// one completes at once, and only three run in one step. The step that
// leaves the rest queued does not wait, however many clients are open;
// once the queue is empty a step waits its whole timeout.
TEST_F(SocketsTest, AChainOfImmediateCompletionsRunsThreeCallbacksPerStep)
{
    TestBufferPool pool(16, 2);
    for (int clients : {1, 17, 100}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        teardown();
        init(400, 1, 1);
        events.clear();
        auto [fd, peer] = make_pair();
        while (set.clients < clients)
            make_pair();
        ASSERT_EQ(set.clients, clients);
        Buffer *buf = buffer_alloc(&pool.pool);
        const int chain = 5;
        on_event = [&](const Event &event) {
            if (static_cast<int>(events.size()) < chain)
                sockets_write(&set, event.fd, event.buf, write_cb, this);
        };
        sockets_write(&set, fd, buf, write_cb, this);
        auto start = std::chrono::steady_clock::now();
        step(2000);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(events.size(), 3u);
        EXPECT_LT(took, std::chrono::milliseconds(1000)) << "the step waited with work queued";
        step();
        EXPECT_EQ(events.size(), 5u);
        start = std::chrono::steady_clock::now();
        step(50);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40))
            << "the step with nothing queued did not wait";
        EXPECT_EQ(events.size(), 5u);
        on_event = nullptr;
        buffer_unref(buf);
    }
}

TEST_F(SocketsTest, OneListenerEventAcceptsFortyOfAHundred)
{
    open_listener();
    ASSERT_GE(set.maxclients - set.clients, 100);
    for (int i = 0; i < 100; i++)
        plain_connect();
    step();
    EXPECT_EQ(accepted.size(), 40u);
    EXPECT_EQ(set.clients, 40);
    step();
    EXPECT_EQ(accepted.size(), 80u);
    ASSERT_TRUE(run_until([&] { return accepted.size() >= 100; }, 50));
    EXPECT_EQ(set.clients, 100);
    for (int fd : accepted)
        EXPECT_EQ(set.slots[fd].is_client, 1);
}

TEST_F(SocketsTest, SocketsSendSmallPiecesWithoutDelay)
{
    auto nodelay = [](int fd) {
        int on = 0;
        socklen_t len = sizeof on;
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
        return on;
    };
    auto [client, peer] = make_pair();
    ASSERT_GE(client, 0);
    EXPECT_EQ(nodelay(client), 1) << "an accepted client";
    EXPECT_EQ(nodelay(peer), 0) << "a socket of the test's own";
    int server = sockets_new(&set, AF_INET);
    ASSERT_GE(server, 0);
    EXPECT_EQ(nodelay(server), 1) << "a new server socket";
    sockets_close(&set, server);
}

// At the limit the listener leaves the wait: connections waiting in its
// backlog would make every wait of the level-triggered set return at once.
// A closed server socket makes no room; a client that ends does.
TEST_F(SocketsTest, AcceptingStopsAtTheClientLimitAndResumes)
{
    teardown();
    init(12, 1, 1);  // room for exactly one client
    ASSERT_EQ(set.maxclients, 1);
    open_listener();
    for (int i = 0; i < 3; i++)
        plain_connect();
    step();
    ASSERT_EQ(accepted.size(), 1u) << "one free place takes one client";
    step();
    watched_fd = listener;
    watched_events = 0;
    for (int i = 0; i < 5; i++)
        step(100);
    EXPECT_EQ(watched_events, 0) << "the listener woke the waits at the limit";
    EXPECT_EQ(accepted.size(), 1u) << "accepted at the limit";
    int server = sockets_new(&set, AF_INET);
    sockets_close(&set, server);
    step(100);
    EXPECT_EQ(watched_events, 0) << "a closed server socket resumed accepting";
    sockets_close(&set, accepted[0]);
    step();
    EXPECT_EQ(accepted.size(), 2u);
    EXPECT_EQ(set.clients, 1);
    watched_fd = -1;
}

// An accept that fails for want of descriptors would fail again at every
// wait while the connection waits: the listener leaves the wait until a
// descriptor is closed.
TEST_F(SocketsTest, AcceptWithoutDescriptorsWaitsForAClose)
{
    for (int err : {EMFILE, ENFILE}) {
        SCOPED_TRACE(strerror(err));
        teardown();
        init(400, 1, 1);
        open_listener();
        plain_connect();
        accept_fails_with = err;
        step();
        watched_fd = listener;
        watched_events = 0;
        for (int i = 0; i < 3; i++)
            step(100);
        EXPECT_EQ(watched_events, 0) << "the failing listener woke the waits";
        accept_fails_with = 0;
        step(100);
        EXPECT_TRUE(accepted.empty()) << "accepted before a descriptor was freed";
        int spare = sockets_new(&set, AF_INET);
        sockets_close(&set, spare);
        EXPECT_TRUE(run_until([&] { return accepted.size() == 1; }));
        watched_fd = -1;
    }
}

// Config.maxfds - 5 sockets were free at the probe. The daemon itself holds
// the epoll instance and its wake descriptor, the pid file for a moment,
// each listener, the log's two and, in forward mode, up to two per resolver thread (see the resolver's
// tests); each client needs two, and each webserver one for the balancer's
// test connection.
TEST_F(SocketsTest, ClientLimitLeavesEachClientItsServerConnection)
{
    struct Case { int maxfds, listens, webservers; bool log; int maxclients; };
    const Case cases[] = {
        {805, 1, 1, false, 397}, {805, 1, 1, true, 396}, {805, 1, 2, true, 396},
        {805, 3, 4, false, 395},
        {4098, 1, 1, true, 2043}, {10, 1, 1, false, 0}, {7, 1, 1, false, -1},
    };
    char path[] = "attack.log";
    for (const Case &c : cases) {
        teardown();
        Config.attacklog = c.log ? path : nullptr;
        init(c.maxfds, c.listens, c.webservers);
        EXPECT_EQ(set.maxclients, c.maxclients)
            << c.maxfds << " descriptors, " << c.listens << " listens, " << c.webservers
            << " webservers, log " << c.log;
        int holds = 3 + 2 + 1 + c.listens + (c.log ? 2 : 0);
        if (c.maxclients > 0) {
            EXPECT_LE(holds + 2 * c.maxclients + c.webservers, c.maxfds - 5 + 3)
                << "fits the open-file limit the probe found";
        }
    }
    Config.attacklog = nullptr;
}

TEST_F(SocketsTest, AddressText)
{
    SocketAddress v4 = loopback(80);
    inet_pton(AF_INET, "192.168.1.10", &v4.ipv4);
    SocketAddress v6;
    memset(&v6, 0, sizeof v6);
    v6.family = AF_INET6;
    v6.port = htons(443);
    inet_pton(AF_INET6, "::1", v6.ipv6);
    const char *first = sockets_to_string(&v4);
    EXPECT_STREQ(first, "192.168.1.10:80");
    const char *second = sockets_to_string(&v6);
    EXPECT_STREQ(second, "::1:443");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "::1:443") << "the second call overwrites the first text";
}

}  // namespace
