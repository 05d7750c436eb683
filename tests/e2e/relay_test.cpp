// The reply relay on the real daemon, with a scripted webserver that sends
// exactly the bytes each case needs, in pieces, and closes when the case
// says: heads rewritten byte for byte, bodies ended by length, chunks or the
// close, the proxy's own chunk-encoding, direct replies, error replies, and
// which connections stay open for the next request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backend.h"
#include "e2e/peers.h"
#include "support/replies.h"

namespace {

const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string OK_RELAYED = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nok";

enum Kept { NEITHER, CLIENT, BOTH };

struct RelayCase {
    const char *name;
    std::string request;
    std::vector<std::string> pieces;  // sent by the server, 50 ms apart
    bool server_closes;               // 100 ms after the last piece
    std::string expected;             // what the client gets
    Kept kept;                        // what serves the client's next request
};

std::string get11()
{
    return request("GET / HTTP/1.1");
}

// Sends each piece, then closes the server side when the case says so. A
// body piece goes on as soon as it has come, so a close that follows it
// later ends a chunk-encoded reply with a last chunk of its own.
void play(ScriptedServer &server, int fd, const RelayCase &c)
{
    for (size_t i = 0; i < c.pieces.size(); i++) {
        if (i > 0)
            usleep(50000);
        send_text(fd, c.pieces[i]);
    }
    if (c.server_closes) {
        usleep(100000);
        server.close_conn(fd);
    }
}

// A kept client's next request, over the same server connection or a new one.
void expect_next_request(ScriptedServer &server, int client, int server_fd, bool same_server)
{
    ASSERT_TRUE(send_text(client, request("GET /next HTTP/1.1")));
    int fd = same_server ? server_fd : server.accept_next();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(server.has_waiting(0), false) << "one server connection for the next request";
    EXPECT_EQ(recv_head(fd).substr(0, 18), "GET /next HTTP/1.1");
    send_text(fd, OK_REPLY);
    EXPECT_EQ(recv_reply(client), OK_RELAYED);
}

// The rest of the reply reaches the client, then either the close or, on
// a kept connection, the answer to its next request.
void expect_reply_end(ScriptedServer &server, int client, int server_fd, const std::string &rest, Kept kept)
{
    if (kept == NEITHER) {
        std::string got;
        EXPECT_TRUE(ends_cleanly(client, 5000, &got));
        EXPECT_EQ(got, rest);
    } else {
        EXPECT_EQ(recv_exact(client, rest.size()), rest);
        EXPECT_TRUE(stays_quiet(client, 100)) << "nothing more, and still open";
        expect_next_request(server, client, server_fd, kept == BOTH);
    }
}

void run_relay(ProxyOnServer &proxy, const RelayCase &c)
{
    SCOPED_TRACE(c.name);
    int client = connect_loopback(proxy.port);
    ASSERT_TRUE(send_text(client, c.request));
    int fd = proxy.server.accept_next();
    ASSERT_GE(fd, 0);
    recv_reply(fd);  // the request's head and its body
    play(proxy.server, fd, c);
    expect_reply_end(proxy.server, client, fd, c.expected, c.kept);
    close(client);
}

void run_relays(const std::vector<RelayCase> &cases)
{
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    for (const RelayCase &c : cases)
        run_relay(proxy, c);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// A reply without a length ends at the server's close: chunk-encoded for an
// HTTP/1.1 client, whose connection is then kept (though its head said
// "Close"), relayed plain to an HTTP/1.0 client, which is closed.
TEST(Relay, RepliesEndedByLengthChunksOrClose)
{
    REQUIRE_ROOT();
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunked_relayed =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n";
    const std::string body = "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n";
    run_relays({
        {"no length, HTTP/1.1 client", get11(), {"HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nhello"}, true,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0005\r\nhello\r\n0000\r\n\r\n", CLIENT},
        {"no length, nothing after the head", get11(), {"HTTP/1.1 200 OK\r\n\r\n"}, true,
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\n\r\n0000\r\n\r\n", CLIENT},
        {"no length, HTTP/1.0 client", request("GET / HTTP/1.0"),
         {"HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nhel", "lo"}, true,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: Close\r\n\r\nhello", NEITHER},
        {"chunked, relayed unchanged", get11(), {chunked_head + body}, false, chunked_relayed + body, BOTH},
        {"chunked, in pieces", get11(), {chunked_head + "5\r\nhel", "lo\r\n0\r\nX-Trailer: 1\r", "\n\r\n"},
         false, chunked_relayed + body, BOTH},
        {"chunked, a size line cut", get11(), {chunked_head + "5\r\nhello\r\n1", "3\r\n0123456789abcdefghi\r\n0\r\n\r\n"},
         false, chunked_relayed + "5\r\nhello\r\n13\r\n0123456789abcdefghi\r\n0\r\n\r\n", BOTH},
        {"length", get11(), {"HTTP/1.1 200 OK\r\nServer: backend/1\r\nContent-Length: 5\r\n\r\nhe", "llo"},
         false, "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello",
         BOTH},
        {"length 0", get11(), {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n", BOTH},
        {"server says close", get11(), {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi"},
         false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nhi", CLIENT},
    });
}

// Heads the parser cannot take, failures before the head and after it.
TEST(Relay, OddHeadsAndFailures)
{
    REQUIRE_ROOT();
    const std::string long_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(570, 'p') + "\r\n";
    const std::string endless_head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(17000, 'l');
    // Heads of 16384 bytes and one more, each whole in one read and framed
    // by its length: the first is parsed, the second relayed as it came,
    // every byte to the server's close.
    auto head_of = [](size_t size) {
        std::string start = "HTTP/1.1 200 OK\r\nX-Long: ", end = "\r\nContent-Length: 5\r\n\r\n";
        return start + std::string(size - start.size() - end.size(), 'l') + end;
    };
    const std::string at_limit = head_of(16384), over_limit = head_of(16385) + "hello, and more";
    const std::string at_limit_relayed = at_limit.substr(0, at_limit.size() - 2) + "Connection: Keep-Alive\r\n\r\n";
    run_relays({
        {"600-byte head", get11(), {long_head + "Content-Length: 5\r\n\r\nhello"}, false,
         long_head + "Content-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello", BOTH},
        {"head still incomplete after 16384 bytes: direct reply", get11(), {endless_head}, true,
         endless_head, NEITHER},
        {"head of 16384 bytes", get11(), {at_limit + "hello"}, false, at_limit_relayed + "hello", BOTH},
        {"head of 16385 bytes: direct reply", get11(), {over_limit}, true, over_limit, NEITHER},
        {"partial head, then the close: direct reply", get11(), {"HTTP/1.1 200 O"}, true, "HTTP/1.1 200 O",
         NEITHER},
        {"not a reply: direct reply", get11(), {"SSH-2.0-x\r\n\r\nrest"}, true, "SSH-2.0-x\r\n\r\nrest", NEITHER},
        {"close before any byte", get11(), {}, true, UNAVAILABLE_HEAD, NEITHER},
        {"status 500 hidden", get11(), {reply_with_body("trace", "500 Internal Server Error")}, false,
         BLOCK_REPLY, NEITHER},
        {"close in the body", get11(), {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"}, true,
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: Keep-Alive\r\n\r\nabcd", NEITHER},
        {"close in a chunk", get11(), {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}, true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n5\r\nab", NEITHER},
    });
}

// A head of 64 header lines goes on as it came, but its body still ends by
// the length or chunked coding in it, also where that line stands beyond the
// 64th: from a server that keeps its connection, the client gets the reply at
// once, and its next request is served over that same connection. Without
// either, or with framing lines that disagree, the reply ends with the
// server's close, and so does the client connection.
TEST(Relay, CrowdedHeadKeepsItsFraming)
{
    REQUIRE_ROOT();
    std::string crowded = "HTTP/1.1 200 OK\r\nServer: backend/1\r\n";
    for (int i = 0; i < 62; i++)
        crowded += "X-" + std::to_string(i) + ": v\r\n";
    const std::string length = crowded + "Content-Length: 5\r\n\r\n";
    const std::string chunked = crowded + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    const std::string neither = crowded + "X-62: v\r\n\r\n";
    std::string seventy = crowded;
    for (int i = 62; i < 69; i++)
        seventy += "X-" + std::to_string(i) + ": v\r\n";
    const std::string length_after = seventy + "Content-Length: 5\r\n\r\n";
    const std::string chunked_after = seventy + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string two_lengths = crowded + "Content-Length: 5\r\n" + seventy.substr(crowded.size()) +
                                    "Content-Length: 7\r\n\r\n";
    const std::string length_and_chunks = crowded + "Content-Length: 5\r\n" + chunked_after.substr(crowded.size());
    run_relays({
        {"length, body with the head", get11(), {length + "hello"}, false, length + "hello", BOTH},
        {"length, body later", get11(), {length, "he", "llo"}, false, length + "hello", BOTH},
        {"length, more than it", get11(), {length + "helloEXTRA"}, false, length + "hello", CLIENT},
        {"chunked, body with the head", get11(), {chunked + chunks}, false, chunked + chunks, BOTH},
        {"chunked, body later", get11(), {chunked, "5\r\nhel", "lo\r\n0\r\n\r\n"}, false, chunked + chunks,
         BOTH},
        {"HEAD", request("HEAD / HTTP/1.1"), {length}, false, length, BOTH},
        {"neither: up to the close", get11(), {neither + "hello"}, true, neither + "hello", NEITHER},
        {"70 lines, the length after them", get11(), {length_after + "hello"}, false, length_after + "hello",
         BOTH},
        {"70 lines, the chunked coding after them", get11(), {chunked_after + chunks}, false,
         chunked_after + chunks, BOTH},
        {"two lengths: up to the close", get11(), {two_lengths + "hello"}, true, two_lengths + "hello", NEITHER},
        {"a length and chunks: up to the close", get11(), {length_and_chunks + chunks}, true,
         length_and_chunks + chunks, NEITHER},
    });
}

// Interim heads (1xx but 101) before the reply, here to a request whose
// body came with its "Expect: 100-continue" head: an HTTP/1.1 client gets
// each as it came, an HTTP/1.0 client none, and then the reply, whether
// they arrive apart or in one read.
TEST(Relay, InterimHeadsBeforeTheReply)
{
    REQUIRE_ROOT();
    const std::string expect = "Expect: 100-continue\r\nContent-Length: 5\r\n";
    const std::string post11 = request("POST /f HTTP/1.1", "h.test", expect) + "hello";
    const std::string post10 = request("POST /f HTTP/1.0", "h.test", expect + "Connection: Keep-Alive\r\n") + "hello";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nServer: b\r\n\r\n";
    run_relays({
        {"HTTP/1.1, apart", post11, {interim, hints, OK_REPLY}, false, interim + hints + OK_RELAYED, BOTH},
        {"HTTP/1.1, one read", post11, {interim + hints + OK_REPLY}, false, interim + hints + OK_RELAYED, BOTH},
        {"HTTP/1.0, apart", post10, {interim, hints, OK_REPLY}, false, OK_RELAYED, BOTH},
        {"HTTP/1.0, one read", post10, {interim + hints + OK_REPLY}, false, OK_RELAYED, BOTH},
        {"HTTP/1.1, the empty line apart", post11, {"HTTP/1.1 100 Continue\r\n", "\r\n", OK_REPLY}, false,
         interim + OK_RELAYED, BOTH},
        {"HTTP/1.1, an interim head cut behind another", post11,
         {interim + "HTTP/1.1 103 Early", hints.substr(18), OK_REPLY}, false, interim + hints + OK_RELAYED, BOTH},
        {"HTTP/1.1, a reply head cut after the interim one", post11, {interim + "HTTP/1.1 2", "00 OK\r\n\r\nok"},
         true, interim + "HTTP/1.1 200 OK\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "0002\r\nok\r\n0000\r\n\r\n", CLIENT},
        {"HTTP/1.1, the close after the interim head", post11, {interim}, true, interim + UNAVAILABLE_HEAD,
         NEITHER},
    });
}

// Exactly Content-Length body bytes reach the client, also when the server
// sends more; the server connection is then not kept, and the client's next
// reply is the next one, not the surplus.
TEST(Relay, NoMoreThanTheContentLength)
{
    REQUIRE_ROOT();
    const std::string relayed = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello";
    run_relays({
        {"with the head", get11(), {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"}, false, relayed,
         CLIENT},
        {"in a later piece", get11(), {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "loEXTRA"}, false,
         relayed, CLIENT},
        {"length 0 and bytes", get11(), {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nEXTRA"}, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n", CLIENT},
    });
}

// The same for a chunked reply: the message ends at the empty line after
// its last chunk, and nothing the server sent behind it reaches the client.
TEST(Relay, NothingBehindTheLastChunk)
{
    REQUIRE_ROOT();
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string relayed = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"
                                "5\r\nhello\r\n0\r\n\r\n";
    run_relays({
        {"with the head", get11(), {head + "5\r\nhello\r\n0\r\n\r\nEXTRA"}, false, relayed, CLIENT},
        {"in a later piece", get11(), {head + "5\r\nhel", "lo\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"}, false, relayed,
         CLIENT},
        {"nothing behind it", get11(), {head + "5\r\nhello\r\n0\r\n\r\n"}, false, relayed, BOTH},
    });
}

// A HEAD request's reply and every 204 or 304 end with their head: nothing
// is waited for, nothing chunk-encoded, the server's own framing lines go
// on, and the head says Keep-Alive or Close by the client alone.
TEST(Relay, RepliesWithoutBody)
{
    REQUIRE_ROOT();
    run_relays({
        {"HEAD", request("HEAD / HTTP/1.1"), {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"}, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nConnection: Keep-Alive\r\n\r\n", BOTH},
        {"HEAD, chunked", request("HEAD / HTTP/1.1"), {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
         false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n", BOTH},
        {"204", get11(), {"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"}, false,
         "HTTP/1.1 204 No Content\r\nX-A: 1\r\nConnection: Keep-Alive\r\n\r\n", BOTH},
        {"304", request("GET / HTTP/1.1", "h.test", "If-None-Match: \"x\"\r\n"),
         {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"}, false,
         "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nConnection: Keep-Alive\r\n\r\n", BOTH},
        {"204 with bytes behind it", get11(), {"HTTP/1.1 204 No Content\r\n\r\nEXTRA"}, false,
         "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\n\r\n", CLIENT},
        {"HEAD from an HTTP/1.0 client", request("HEAD / HTTP/1.0"),
         {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"}, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nConnection: Close\r\n\r\n", NEITHER},
    });
}

// The client is kept only when it asked for keep-alive.
TEST(Relay, ClientKeepAliveFollowsTheClient)
{
    REQUIRE_ROOT();
    const std::string reply = reply_with_body("hi");
    run_relays({
        {"Connection: close", request("GET / HTTP/1.1", "h.test", "Connection: close\r\n"), {reply}, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nhi", NEITHER},
        {"HTTP/1.0", request("GET / HTTP/1.0"), {reply}, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nhi", NEITHER},
        {"HTTP/1.0 with Keep-Alive", request("GET / HTTP/1.0", "h.test", "Connection: Keep-Alive\r\n"),
         {reply}, false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nhi", BOTH},
        {"Proxy-Connection", request("GET / HTTP/1.1", "h.test", "Proxy-Connection: close\r\n"), {reply},
         false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: Close\r\n\r\nhi", NEITHER},
    });
}

// The server sends a head and 1000 bytes of a 100,000-byte body, then
// resets its connection or falls silent past the 40-second read deadline
// (the daemon's clock is moved on): the client gets those 1000 bytes,
// framed as they would be, then the close. A chunk-encoded body gets no
// last chunk, so the client sees it cut short.
TEST(Relay, BytesReadBeforeAServerFailureGoOn)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("", true);
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    const std::string part = filler(1000, 5);
    struct Case {
        const char *name;
        std::string head;     // the server's, sent with the bytes
        std::string before;   // what the server sends in front of them
        std::string relayed;  // the head the client gets
        std::string lead;     // what the client gets in front of them
        std::string after;    // and behind them
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: Keep-Alive\r\n\r\n", "", ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "186a0\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n", "186a0\r\n", ""},
        {"chunk-encoded", "HTTP/1.1 200 OK\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\n\r\n", "03e8\r\n", "\r\n"},
    };
    int64_t clock = 0;
    for (const Case &c : cases) {
        for (bool reset : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (reset ? ", reset" : ", silence"));
            int client = connect_loopback(proxy.port);
            ASSERT_TRUE(send_text(client, get11()));
            int fd = proxy.server.accept_next();
            ASSERT_GE(fd, 0);
            recv_head(fd);
            send_text(fd, c.head + c.before + part);
            std::string got;
            EXPECT_EQ(recv_head(client, 5000, &got), c.relayed);
            if (reset) {
                proxy.server.close_conn(fd, true);
            } else {
                usleep(200000);  // the proxy has read what came and waits for more
                clock += 45;
                proxy.daemon.set_clock_offset(clock);
            }
            EXPECT_TRUE(ends_cleanly(client, 5000, &got));
            EXPECT_EQ(got, c.lead + part + c.after);
            close(client);
        }
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// A 10 MiB reply whose server pauses for a second half-way: every byte the
// server sent before the pause reaches the client before the pause ends,
// none held back for the bytes to come; then the rest, byte for byte.
TEST(Relay, BytesBeforeAPauseReachTheClientDuringIt)
{
    REQUIRE_ROOT();
    using Clock = std::chrono::steady_clock;
    constexpr size_t HALF = 5 << 20;
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * HALF) + "\r\n\r\n";
    const std::string relayed =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * HALF) + "\r\nConnection: Keep-Alive\r\n\r\n";
    const std::string body = filler(2 * HALF, 11);
    int client = connect_loopback(proxy.port);
    ASSERT_TRUE(send_text(client, get11()));
    int fd = proxy.server.accept_next();
    ASSERT_GE(fd, 0);
    recv_head(fd);
    Clock::time_point resumed;
    std::thread server([&] {
        send_text(fd, head + body.substr(0, HALF));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        resumed = Clock::now();
        send_text(fd, body.substr(HALF));
    });
    std::string got = recv_exact(client, relayed.size() + HALF, 10000);
    Clock::time_point first_half = Clock::now();
    got += recv_exact(client, 2 * HALF - HALF, 10000);
    server.join();
    EXPECT_LT(first_half, resumed) << "the first half came only after the pause";
    EXPECT_TRUE(got == relayed + body) << got.size() << " bytes of " << relayed.size() + body.size();
    EXPECT_TRUE(stays_quiet(client, 100));
    close(client);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// Sends bytes from *at on without blocking, until nothing more has gone
// out for quiet_ms: the peer has stopped taking them.
void send_until_stuck(int fd, const std::string &bytes, size_t *at, int quiet_ms)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (*at < bytes.size()) {
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, quiet_ms) <= 0)
            return;
        ssize_t n = send(fd, bytes.data() + *at, bytes.size() - *at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        *at += static_cast<size_t>(n);
    }
}

// A client that stops reading an 8 MiB reply, with a small receive buffer:
// the body piece that waits for it is cut 58 s after its write began, the
// deadline that the write of 4096 bytes gets, whatever the piece's size.
TEST(Relay, ClientThatStopsReadingIsCutWithinAMinute)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("", true);
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    ASSERT_TRUE(toggle_debug_entries(proxy.daemon));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n";
    const std::string reply = head + filler(8388608, 7);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in6 addr;
    socklen_t len = socket_address("127.0.0.1", proxy.port, &addr);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), len), 0);
    ASSERT_TRUE(send_text(client, get11()));
    int fd = proxy.server.accept_next();
    ASSERT_GE(fd, 0);
    recv_head(fd);
    // The proxy may take in all of it from the server, but the client side
    // holds a few MiB at most: a piece's write waits for the client.
    size_t sent = 0;
    send_until_stuck(fd, reply, &sent, 500);

    const std::string cut = "Wrote server reply: status=Error writing to client";
    proxy.daemon.set_clock_offset(50);
    usleep(1000000);
    EXPECT_EQ(count_of(read_file(log_path(proxy.daemon)), cut), 0) << "cut 50 s into the write";
    proxy.daemon.set_clock_offset(65);
    EXPECT_TRUE(wait_for_text(log_path(proxy.daemon), cut, 1, 5000)) << "not cut 65 s into the write";
    std::string got;
    EXPECT_TRUE(ends_cleanly(client, 5000, &got));
    const std::string relayed = "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\nConnection: Keep-Alive\r\n\r\n";
    EXPECT_EQ(got.substr(0, relayed.size()), relayed);
    EXPECT_LT(got.size(), reply.size());
    close(client);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// How an event is framed on one side of the proxy.
enum Framing { AS_IS, CHUNK, ENCODED };

std::string framed(const std::string &event, Framing framing)
{
    char size[16];
    switch (framing) {
    case CHUNK:
        snprintf(size, sizeof size, "%zx\r\n", event.size());
        return size + event + "\r\n";
    case ENCODED:
        snprintf(size, sizeof size, "%04zx\r\n", event.size());
        return size + event + "\r\n";
    default:
        return event;
    }
}

struct StreamCase {
    const char *name;
    std::string request;
    std::string head;          // the server's
    Framing sent;              // how the server frames each event
    std::string relayed_head;  // what the client gets
    Framing relayed;
    std::string end;           // what the server sends after the last event
    bool server_closes;        // then
    std::string end_relayed;   // what the client gets for the end
    Kept kept;
};

constexpr int STREAM_EVENTS = 3;
constexpr auto EVENT_INTERVAL = std::chrono::milliseconds(500);
// Well under the interval: a generous bound for a loaded machine and the
// sanitizer builds, far below the wait for a full piece or the server's
// next event.
constexpr auto EVENT_DELAY_MAX = std::chrono::milliseconds(300);

std::string event_text(int i)
{
    return "data: event " + std::to_string(i) + "\n\n";
}

// The server sends an event every half second, the first with its head or
// half a second after it; each must reach the client at once.
void run_stream(ProxyOnServer &proxy, const StreamCase &c, bool first_with_head)
{
    SCOPED_TRACE(std::string(c.name) + (first_with_head ? ", first event with the head" : ", head alone"));
    using Clock = std::chrono::steady_clock;
    int client = connect_loopback(proxy.port);
    ASSERT_TRUE(send_text(client, c.request));
    int fd = proxy.server.accept_next();
    ASSERT_GE(fd, 0);
    recv_head(fd);
    if (!first_with_head) {
        send_text(fd, c.head);
        EXPECT_EQ(recv_exact(client, c.relayed_head.size(), 2000), c.relayed_head);
        usleep(500000);
    }
    for (int i = 0; i < STREAM_EVENTS; i++) {
        SCOPED_TRACE("event " + std::to_string(i));
        if (i > 0)
            std::this_thread::sleep_for(EVENT_INTERVAL);
        std::string lead = i == 0 && first_with_head ? c.head : "";
        std::string expected = (lead.empty() ? "" : c.relayed_head) + framed(event_text(i), c.relayed);
        ASSERT_TRUE(send_text(fd, lead + framed(event_text(i), c.sent)));
        Clock::time_point sent = Clock::now();
        std::string got = recv_exact(client, expected.size(), 2000);
        auto delay = Clock::now() - sent;
        EXPECT_EQ(got, expected);
        EXPECT_LT(delay, EVENT_DELAY_MAX)
            << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms";
    }
    send_text(fd, c.end);
    if (c.server_closes)
        proxy.server.close_conn(fd);
    expect_reply_end(proxy.server, client, fd, c.end_relayed, c.kept);
    close(client);
}

// A live stream (server-sent events) that the server keeps open: each event
// reaches the client as it is sent, framed as the reply is (chunks relayed
// as they came, chunk-encoded by the proxy for an HTTP/1.1 client when the
// reply has neither length nor chunks, unchanged to an HTTP/1.0 client and
// within a Content-Length), and the connection that is kept serves the
// client's next request once the stream has ended.
TEST(Relay, EventStreamsGoOnAsTheyCome)
{
    REQUIRE_ROOT();
    const std::string type = "Content-Type: text/event-stream\r\n";
    size_t length = 0;
    for (int i = 0; i < STREAM_EVENTS; i++)
        length += event_text(i).size();
    const std::string with_length = "Content-Length: " + std::to_string(length) + "\r\n";
    const StreamCase cases[] = {
        {"chunked", get11(), "HTTP/1.1 200 OK\r\n" + type + "Transfer-Encoding: chunked\r\n\r\n", CHUNK,
         "HTTP/1.1 200 OK\r\n" + type + "Transfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n", CHUNK,
         "0\r\n\r\n", false, "0\r\n\r\n", BOTH},
        {"no length, HTTP/1.1 client", get11(), "HTTP/1.1 200 OK\r\n" + type + "\r\n", AS_IS,
         "HTTP/1.1 200 OK\r\n" + type + "Connection: Close\r\nTransfer-Encoding: chunked\r\n\r\n", ENCODED, "",
         true, "0000\r\n\r\n", CLIENT},
        {"no length, HTTP/1.0 client", request("GET / HTTP/1.0"), "HTTP/1.0 200 OK\r\n" + type + "\r\n", AS_IS,
         "HTTP/1.1 200 OK\r\n" + type + "Connection: Close\r\n\r\n", AS_IS, "", true, "", NEITHER},
        {"length", get11(), "HTTP/1.1 200 OK\r\n" + type + with_length + "\r\n", AS_IS,
         "HTTP/1.1 200 OK\r\n" + type + with_length + "Connection: Keep-Alive\r\n\r\n", AS_IS, "", false, "",
         BOTH},
    };
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    for (const StreamCase &c : cases)
        for (bool first_with_head : {false, true})
            run_stream(proxy, c, first_with_head);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// Chunked events whose reads end one byte into the next chunk-size line:
// each event's chunk reaches the client at once, whether it came with the
// head or after it, and only that first byte of the next line waits for
// the rest of it. The kept connection then serves the next request.
TEST(Relay, ChunkedEventsCutInsideSizeLines)
{
    REQUIRE_ROOT();
    using Clock = std::chrono::steady_clock;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string relayed = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                                "Connection: Keep-Alive\r\n\r\n";
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    for (bool first_with_head : {false, true}) {
        SCOPED_TRACE(first_with_head ? "first event with the head" : "head alone");
        int client = connect_loopback(proxy.port);
        ASSERT_TRUE(send_text(client, get11()));
        int fd = proxy.server.accept_next();
        ASSERT_GE(fd, 0);
        recv_head(fd);
        if (!first_with_head) {
            send_text(fd, head);
            EXPECT_EQ(recv_exact(client, relayed.size(), 2000), relayed);
        }
        std::vector<std::string> chunks;
        for (int i = 0; i < STREAM_EVENTS; i++)
            chunks.push_back(framed(event_text(i), CHUNK));
        chunks.push_back("0\r\n\r\n");
        for (int i = 0; i < STREAM_EVENTS; i++) {
            SCOPED_TRACE("event " + std::to_string(i));
            if (i > 0)
                std::this_thread::sleep_for(EVENT_INTERVAL);
            bool lead = i == 0 && first_with_head;
            std::string sent = (lead ? head : "") + chunks[i].substr(i == 0 ? 0 : 1) + chunks[i + 1].substr(0, 1);
            ASSERT_TRUE(send_text(fd, sent));
            Clock::time_point at = Clock::now();
            std::string expected = (lead ? relayed : "") + chunks[i];
            std::string got = recv_exact(client, expected.size(), 2000);
            auto delay = Clock::now() - at;
            EXPECT_EQ(got, expected);
            EXPECT_LT(delay, EVENT_DELAY_MAX)
                << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms";
            EXPECT_TRUE(stays_quiet(client, 50)) << "the cut line's byte waits";
        }
        send_text(fd, chunks.back().substr(1));
        expect_reply_end(proxy.server, client, fd, chunks.back(), BOTH);
        close(client);
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

std::string size_line(size_t zeros, size_t size)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%zx", size);
    return std::string(zeros, '0') + hex + "\r\n";
}

// The chunk tracker meets a size line cut by the end of a full 16384-byte
// piece (the pieces after the one that went with the head): the piece grows
// by 32 bytes while the server has more ready, and once it has not, the
// chunks before the line go on and the line's bytes begin the next piece;
// the end of the body is still found. A size line that does not fit that
// piece and 4096 bytes more is no framing: the rest goes on up to the
// server's close.
TEST(Relay, ChunkSizeLineAcrossPieces)
{
    REQUIRE_ROOT();
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string head_relayed =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n";
    const std::string lead = "5\r\nfirst\r\n";  // goes with the head
    // The first chunk behind it ends at offset 16291 of the next piece; the
    // size line after it spans offset 16384, the end of that piece.
    std::string first = size_line(0, 16283) + std::string(16283, 'a') + "\r\n";
    std::string body = first + size_line(100, 5) + "hello\r\n0\r\n\r\n";
    std::string split = first + size_line(30000, 5) + "hello\r\n0\r\n\r\n";
    run_relays({
        {"grown, then cut before the line", get11(), {head + lead, body.substr(0, 16390), body.substr(16390)},
         false, head_relayed + lead + body, BOTH},
        {"a line too long to follow", get11(), {head + lead, split.substr(0, 18000), split.substr(18000)}, true,
         head_relayed + lead + split, NEITHER},
    });
}

}  // namespace
