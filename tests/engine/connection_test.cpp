/*
 * Drives connection entries through accept and close on a TestEngine and checks the traces left
 * behind: the bytes of the entry, the socket slot, the pool marks and what the peer reads. Most
 * tests connect a client, turn the engine loop with run_until until the client count is as
 * expected, and then compare. Pool marks are taken before the step under test and must match
 * afterwards, which shows that no Buffer was kept. The status texts are checked on their own,
 * without an engine.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/engine.h"

namespace {

TEST(ConnStatusString, TextOfEachCode)
{
    struct Case {
        int32_t code;
        const char *text;
    };
    // Codes 0 to 10 have a text. The values just past either end, and one far away, must give an
    // empty string and not null, since EXPECT_STREQ treats the two as different.
    const Case cases[] = {
        {0, "Success"},
        {1, "Bad HTTP Request from client"},
        {2, "Bad HTTP Reply from server"},
        {3, "Client closed prematurely"},
        {4, "Server closed prematurely"},
        {5, "Connect failed"},
        {6, "Error reading from client"},
        {7, "Error writing to client"},
        {8, "Error reading from server"},
        {9, "Error writing to server"},
        {10, "DNS lookup failed"},
        {11, ""},
        {500, ""},
        {-1, ""},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(conn_status_string(static_cast<ConnStatus>(c.code)), c.text) << c.code;
}

// Returns the port in network byte order, as getsockname stores it, so it compares directly with
// the port in an entry. If the call fails the zeroed address gives 0.
uint16_t local_port(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return addr.sin_port;
}

// The accepted client's entry: cleared whole, then its descriptor, its
// address, a request record on a fresh 1024-byte head Buffer and the head's
// deadline 40 s on; the first read of the head is under way until then.
TEST(ConnAccept, ClearsTheEntryAndStartsReadingTheHead)
{
    TestEngine engine(true);
    // Fills the table with a non-zero pattern before the client connects, so a field or padding
    // byte that accept fails to clear shows up in the memcmp below.
    memset(engine.state.connections, 0x5a, TestEngine::MAXFDS * sizeof(Connection));
    int peer = engine.connect_client();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(engine.run_until([&] { return engine.sockets.clients == 1; }));
    int fd = -1;
    // With one client connected at most one slot should match. If none does, fd stays -1 and the
    // assertion after the loop stops the test before the table is indexed with it.
    for (int i = 0; i <= engine.sockets.maxfd; i++)
        if (engine.sockets.slots[i].is_client)
            fd = i;
    ASSERT_GT(fd, 2);
    Connection *conn = &engine.state.connections[fd];

    Connection expected;
    // memset also zeroes the padding, which memcmp compares along with the fields.
    memset(&expected, 0, sizeof expected);
    expected.client_fd = fd;
    expected.client_addr.family = AF_INET;
    expected.client_addr.port = local_port(peer);
    expected.client_addr.ipv4 = htonl(INADDR_LOOPBACK);
    // The Buffer's address can't be known beforehand, so it is copied from the entry and the
    // Buffer is checked separately below.
    expected.request.buffer = conn->request.buffer;
    expected.deadline = engine.sockets.now + 40;
    EXPECT_EQ(memcmp(conn, &expected, sizeof expected), 0);
    ASSERT_NE(conn->request.buffer, nullptr);
    EXPECT_EQ(conn->request.buffer->pool, &engine.state.request_pool);
    EXPECT_EQ(conn->request.buffer->capacity, REQUEST_POOL_SIZE);
    EXPECT_EQ(conn->request.buffer->len, 0);

    // The pending read must fill the same Buffer that the request record holds, and userdata leads
    // the callback back to this entry.
    const SocketSlot &slot = engine.sockets.slots[fd];
    EXPECT_EQ(slot.op, OP_READ);
    EXPECT_EQ(slot.read_cb, &conn_read_request_cb);
    EXPECT_EQ(slot.userdata, conn);
    EXPECT_EQ(slot.buffer, conn->request.buffer);
    EXPECT_EQ(slot.deadline, engine.sockets.now + 40);
}

// A client that closes without sending a byte is closed without a reply,
// and everything its entry drew goes back.
TEST(ConnAccept, ClientThatClosesAtOnceGetsNoReply)
{
    TestEngine engine(true);
    // Taken before the client connects, so the head Buffer drawn on accept counts as a leak unless
    // it is returned.
    std::vector<int> marks = engine.pool_marks();
    int peer = engine.connect_client();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(engine.run_until([&] { return engine.sockets.clients == 1; }));
    // Ends only the sending direction: the engine sees end of input, while the peer can still read
    // and so prove that no reply bytes came.
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(engine.run_until([&] { return engine.sockets.clients == 0; }));
    EXPECT_EQ(read_to_eof(peer), "");
    EXPECT_EQ(engine.pool_marks(), marks);
}

TEST(ConnAccept, OneDebugEntryPerClientWhileTheFlagIsSet)
{
    for (int debug : {1, 0}) {
        SCOPED_TRACE(debug ? "flag set" : "flag clear");
        TestEngine engine(true);
        TestErrorLog log(&engine);
        // Set before the clients connect, because the entry is logged on accept.
        Config.enable_debug = static_cast<uint8_t>(debug);
        ASSERT_GE(engine.connect_client(), 0);
        ASSERT_GE(engine.connect_client(), 0);
        ASSERT_TRUE(engine.run_until([&] { return engine.sockets.clients == 2; }));
        // The entry names the address but no port or descriptor, so both clients give the same
        // text and their order doesn't matter.
        std::string entry = "{AttackIP}:127.0.0.1\nNew client accepted.\n";
        EXPECT_EQ(log.entries(), debug ? entry + entry : "");
    }
}

// The table has no entry for a descriptor at or above Config.maxfds: such
// a client is closed at once and nothing is written past the table.
TEST(ConnAccept, DescriptorBeyondTheTableIsClosedAtOnce)
{
    // Table indexes run from 0 to MAXFDS - 1, so MAXFDS is the first descriptor without an entry;
    // the second value lies further out.
    for (int fd : {TestEngine::MAXFDS, TestEngine::MAXFDS + 5}) {
        SCOPED_TRACE(fd);
        TestEngine engine(true);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // dup2 puts the socket on the exact number wanted. The original descriptor is then closed
        // so that fd alone holds this end; otherwise the peer would not see end of file when fd is
        // closed.
        ASSERT_EQ(dup2(pair[0], fd), fd);
        close(pair[0]);
        fcntl(fd, F_SETFL, O_NONBLOCK);  // as accepted sockets are
        engine.peers.push_back(pair[1]);
        std::vector<int> marks = engine.pool_marks();
        SocketAddress addr;
        memset(&addr, 0, sizeof addr);
        conn_accept_cb(fd, addr, &engine.state);
        // fcntl fails with -1 on a number that is no longer an open descriptor.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor closed";
        EXPECT_EQ(read_to_eof(pair[1]), "");
        EXPECT_EQ(engine.pool_marks(), marks);
    }
}

// conn_close gives back every Buffer the entry holds, closes the sockets
// it names (0: none) and clears the entry.
TEST(ConnClose, ReleasesEverythingAndClosesTheNamedSockets)
{
    struct Case {
        const char *name;
        bool client;
        bool server;
    };
    const Case cases[] = {
        {"client and server", true, true},
        {"client only", true, false},
        {"no descriptors", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestEngine engine(false);
        int peer = -1;
        int server_peer = -1;
        Connection *conn = engine.accept_with_server(&peer, &server_peer);
        ASSERT_NE(conn, nullptr);
        // Saved because conn_close clears the entry, while the slots are still looked up by these
        // numbers afterwards.
        int client_fd = conn->client_fd;
        int server_fd = conn->server_fd;
        // Taken before the five Buffers below are drawn from four pools, two of them from
        // relay_pool, so the marks match again only if each one is returned.
        std::vector<int> marks = engine.pool_marks();

        ProxyState &state = engine.state;
        http_init_request(&conn->request, buffer_alloc(&state.request_pool), &conn->parser);
        conn->request.url = buffer_alloc(&state.url_pool);
        http_init_reply(&conn->reply, buffer_alloc(&state.reply_pool), &conn->parser);
        conn->body_buf = buffer_alloc(&state.relay_pool);
        conn->spare_buf = buffer_alloc(&state.relay_pool);
        // Writing 0 hides an open socket from conn_close. That socket must then stay open and
        // registered, which the "<open>" and registered checks below confirm.
        conn->client_fd = c.client ? client_fd : 0;
        conn->server_fd = c.server ? server_fd : 0;

        conn_close(conn);
        Connection cleared;
        memset(&cleared, 0, sizeof cleared);
        EXPECT_EQ(memcmp(conn, &cleared, sizeof cleared), 0) << "entry cleared";
        EXPECT_EQ(engine.pool_marks(), marks);
        EXPECT_EQ(read_to_eof(peer, 200), c.client ? "" : "<open>");
        EXPECT_EQ(read_to_eof(server_peer, 200), c.server ? "" : "<open>");
        EXPECT_EQ(engine.sockets.slots[client_fd].registered, c.client ? 0 : 1);
        EXPECT_EQ(engine.sockets.slots[server_fd].registered, c.server ? 0 : 1);
    }
}

}  // namespace
