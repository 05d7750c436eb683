/*
 * Checks conn_write_error_reply from the call to the cleared entry. The call itself drops the
 * server side and queues a write on the client's slot; running the engine loop then completes the
 * write, closes the client and clears the entry. The tests therefore inspect the slot or entry
 * before run_until, and the peer's bytes, pool marks or log after it. A client_fd of 0 is the sign
 * that the connection has ended.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/engine.h"
#include "support/replies.h"

namespace {

// Repeats a to z, so byte 26 is 'a' again and misplaced text is likely to show in the comparison.
// Size 0 gives an empty page, which the caller turns into no page at all.
std::string error_page(size_t size)
{
    std::string page;
    for (size_t i = 0; i < size; i++)
        page += static_cast<char>('a' + i % 26);
    return page;
}

// Each reply goes out byte for byte in one write on one Buffer (grown for a
// large page), with the write deadline of its length; the Buffer goes back
// to its pool exactly once and the connection is closed and cleared.
TEST(ErrorReply, RepliesByteForByte)
{
    struct Case {
        int code;
        size_t page_size;
        std::string head;
    };
    const Case cases[] = {
        {400, 0, BLOCK_REPLY},
        {400, 10000, BLOCK_REPLY},  // the block reply never carries the page
        {404, 0, NOT_FOUND_HEAD},
        {503, 0, UNAVAILABLE_HEAD},
        {404, 10000, NOT_FOUND_HEAD},
        {503, 10000, UNAVAILABLE_HEAD},
    };
    // Pins the length of the fixed heads, on which the expected Buffer length and deadline depend.
    ASSERT_EQ(NOT_FOUND_HEAD.size(), 94u);
    ASSERT_EQ(UNAVAILABLE_HEAD.size(), 104u);
    for (const Case &c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + ", page " + std::to_string(c.page_size));
        TestEngine engine(false);
        std::string page = error_page(c.page_size);
        // data() of an empty string is not null, so the case without a page sets nullptr itself.
        // Otherwise Config points into page, which has to outlive the building of the reply.
        Config.errorpage = page.empty() ? nullptr : page.data();
        Config.errorpage_size = static_cast<int32_t>(page.size());
        std::string expected = c.head + (c.code == 400 ? "" : page);
        int peer = -1;
        Connection *conn = engine.accept_plain(&peer);
        ASSERT_NE(conn, nullptr);
        int fd = conn->client_fd;
        std::vector<int> marks = engine.pool_marks();

        conn_write_error_reply(conn, c.code);
        // Looked at before the loop runs, while the write is still pending. The slot is found
        // through the saved fd, as the entry's own descriptor becomes 0 at the end.
        const SocketSlot &slot = engine.sockets.slots[fd];
        ASSERT_EQ(slot.op, OP_WRITE);
        ASSERT_NE(slot.buffer, nullptr);
        EXPECT_EQ(slot.buffer->pool, &engine.state.body_pool);
        EXPECT_EQ(slot.buffer->len, static_cast<int32_t>(expected.size()));
        if (expected.size() > BODY_POOL_SIZE)
            EXPECT_GE(slot.buffer->capacity, static_cast<int32_t>(expected.size()));
        else
            EXPECT_EQ(slot.buffer->capacity, BODY_POOL_SIZE);
        // Ten seconds plus 12 per 1024 bytes, rounded down. The bare 404 head has 94 bytes: 1128 /
        // 1024 gives 1, so 11 seconds. With the 10000-byte page it is 121128 / 1024 = 118, so 128
        // seconds.
        EXPECT_EQ(slot.deadline,
                  get_current_time() + 10 + (12 * static_cast<int>(expected.size())) / 1024);

        ASSERT_TRUE(engine.run_until([&] { return conn->client_fd == 0; }));
        EXPECT_EQ(read_to_eof(peer), expected);
        EXPECT_EQ(engine.pool_marks(), marks);
    }
}

// The server connection ends and a held reply head is released before the
// reply is written.
TEST(ErrorReply, ServerSocketAndReplyHeadGoFirst)
{
    TestEngine engine(false);
    int peer = -1;
    int server_peer = -1;
    Connection *conn = engine.accept_plain(&peer);
    ASSERT_NE(conn, nullptr);
    int server_fd = engine.accept_server_socket(&server_peer);
    ASSERT_GT(server_fd, 0);
    conn->server_fd = server_fd;
    // Taken before the reply head is drawn, so the final comparison covers that Buffer as well as
    // the one used for the error reply.
    std::vector<int> marks = engine.pool_marks();
    http_init_reply(&conn->reply, buffer_alloc(&engine.state.reply_pool), &conn->parser);

    conn_write_error_reply(conn, 400);
    // These checks come before the loop runs, so the release must happen inside the call and not
    // when the write completes.
    EXPECT_EQ(conn->server_fd, 0);
    EXPECT_EQ(conn->reply.buffer, nullptr);
    EXPECT_EQ(engine.sockets.slots[server_fd].registered, 0) << "server socket closed";
    EXPECT_EQ(read_to_eof(server_peer), "");

    ASSERT_TRUE(engine.run_until([&] { return conn->client_fd == 0; }));
    EXPECT_EQ(read_to_eof(peer), BLOCK_REPLY);
    EXPECT_EQ(engine.pool_marks(), marks);
}

// The debug entries name the write's outcome; a client that reset its
// connection gets nothing, and its entry is cleared all the same.
TEST(ErrorReply, DebugEntriesAndAFailedWrite)
{
    struct Case {
        const char *name;
        bool debug;
        bool reset;
        std::string log;
    };
    // The outcome of the write is logged before the closing entry, on failure too. The last case
    // resets the client with the flag clear: nothing is logged, but the cleanup checks still
    // apply.
    const Case cases[] = {
        {"written", true, false,
         "{AttackIP}:127.0.0.1\nWrote error reply: status=Success\n"
         "{AttackIP}:127.0.0.1\nClosing connection\n"},
        {"client reset", true, true,
         "{AttackIP}:127.0.0.1\nWrote error reply: status=Error writing to client\n"
         "{AttackIP}:127.0.0.1\nClosing connection\n"},
        {"debug off", false, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestEngine engine(false);
        TestErrorLog log(&engine);
        Config.enable_debug = c.debug ? 1 : 0;
        int peer = -1;
        Connection *conn = engine.accept_plain(&peer);
        ASSERT_NE(conn, nullptr);
        int fd = conn->client_fd;
        std::vector<int> marks = engine.pool_marks();
        if (c.reset) {
            engine.reset_peer(peer);
            // Waits up to two seconds for the reset to reach this end. Without the wait the write
            // could still succeed and log Success. poll reports errors and hangups even though
            // only POLLIN is requested.
            pollfd p = {fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 2000), 1) << "the reset did not arrive";
        }

        conn_write_error_reply(conn, 503);
        ASSERT_TRUE(engine.run_until([&] { return conn->client_fd == 0; }));
        Connection cleared;
        memset(&cleared, 0, sizeof cleared);
        EXPECT_EQ(memcmp(conn, &cleared, sizeof cleared), 0) << "entry cleared";
        // The reply's Buffer must come back to its pool after a failed write just as after a
        // completed one.
        EXPECT_EQ(engine.pool_marks(), marks);
        EXPECT_EQ(log.entries(), c.log);
    }
}

}  // namespace
