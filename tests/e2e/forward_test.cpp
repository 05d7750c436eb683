// Request forwarding on the real daemon: request bodies with the bytes
// that follow them, the body filters on the head-attached part and on later
// pieces, attacks wherever the pieces cut them, bodies paced by the client
// and by the server, the server's answer to "100-continue", and a request
// blocked part-way through a large body.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backend.h"
#include "e2e/peers.h"
#include "support/engine.h"
#include "support/replies.h"

namespace {

const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string OK_RELAYED = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nok";
const std::string OK_CLOSED = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nok";
const std::string NEXT_REQUEST = "GET /bb HTTP/1.0\r\n\r\n";

std::string post_head(size_t length, const std::string &headers = "")
{
    return request("POST /f HTTP/1.1", "h.test",
                   headers + "Content-Length: " + std::to_string(length) + "\r\n");
}

// The server's view of one request: its head and body.
struct Seen {
    int fd = -1;
    std::string head;
    std::string body;
};

Seen receive_request(ScriptedServer &server, size_t body_len, int fd = -1)
{
    Seen seen;
    seen.fd = fd >= 0 ? fd : server.accept_next();
    seen.head = recv_head(seen.fd, 5000, &seen.body);
    if (seen.body.size() < body_len)
        seen.body += recv_exact(seen.fd, body_len - seen.body.size());
    return seen;
}

// The body's pieces are 16 KiB, counted from the end of the body bytes
// that came with the head: a piece goes on only when it is full or holds the
// rest of the body, so the client's pacing does not move the cuts.
constexpr size_t PIECE = 16384;

// The head goes first and alone, so that no body byte comes with it.
Seen send_head_alone(ProxyOnServer &proxy, int client, const std::string &head)
{
    EXPECT_TRUE(send_text(client, head));
    return receive_request(proxy.server, 0);
}

std::string record(const std::string &label, const std::string &deny)
{
    return label + "http://h.test/f\n{AttackIP}:127.0.0.1\n{DenyData}:" + deny + "\n";
}

// Content-Length 10 with 30 bytes after the head: ten go to the server, the
// other twenty are the next request, served at once over the same server
// connection; likewise when they come with a later body piece.
TEST(Forward, BytesBeyondTheBodyAreTheNextRequest)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    ASSERT_EQ(NEXT_REQUEST.size(), 20u);
    for (bool with_head : {true, false}) {
        SCOPED_TRACE(with_head ? "after the head" : "after a later piece");
        int client = connect_loopback(proxy.port);
        Seen seen;
        if (with_head) {
            ASSERT_TRUE(send_text(client, post_head(10) + "0123456789" + NEXT_REQUEST));
            seen = receive_request(proxy.server, 10);
        } else {
            seen = send_head_alone(proxy, client, post_head(10));
            ASSERT_TRUE(send_text(client, "0123456789" + NEXT_REQUEST));
            seen.body = recv_exact(seen.fd, 10);
        }
        EXPECT_EQ(seen.body, "0123456789");
        EXPECT_TRUE(stays_quiet(seen.fd, 100)) << "nothing beyond the body";
        send_text(seen.fd, OK_REPLY);
        EXPECT_EQ(recv_reply(client), OK_RELAYED);
        Seen next = receive_request(proxy.server, 0, seen.fd);
        EXPECT_EQ(next.head.substr(0, 18), "GET /bb HTTP/1.0\r\n");
        send_text(seen.fd, OK_REPLY);
        std::string got;
        EXPECT_TRUE(ends_cleanly(client, 5000, &got));
        EXPECT_EQ(got, OK_CLOSED);
        close(client);
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// A client that ends its side once its body is out (shutdown(SHUT_WR), as
// nc -N and scripted HTTP/1.0 clients do) still has that body forwarded and
// gets the reply, then the close; also when the proxy reads the body only
// after the server's interim answer. A read ends with the body's last bytes,
// so the end of the stream may be seen only by the read after the reply:
// the head then says Keep-Alive, and the close follows all the same. A
// client that ends its side before its
// body is complete is closed without a reply, and nothing of the piece goes
// on.
TEST(Forward, HalfCloseAfterTheBody)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    struct Case {
        const char *name;
        std::string headers;
        std::string sent;      // by the client before its half-close
        std::string interim;   // the server's answer, a moment after the half-close
        std::string expected;  // what the client gets before the close
    } cases[] = {
        {"the body, then the half-close", "", "hello", "", OK_CLOSED},
        {"with 100-continue, the interim answer after the half-close", "Expect: 100-continue\r\n", "hello",
         "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n" + OK_CLOSED},
        {"the half-close before the body's end", "", "hel", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int client = connect_loopback(proxy.port);
        Seen seen = send_head_alone(proxy, client, post_head(5, c.headers));
        ASSERT_TRUE(send_text(client, c.sent));
        ASSERT_EQ(shutdown(client, SHUT_WR), 0);
        usleep(200000);
        send_text(seen.fd, c.interim);
        bool complete = c.sent.size() == 5;
        if (complete) {
            EXPECT_EQ(recv_exact(seen.fd, 5), "hello");
            send_text(seen.fd, OK_REPLY);
        }
        std::string got;
        EXPECT_TRUE(ends_cleanly(client, 5000, &got));
        std::string kept = c.expected;
        size_t close_at = kept.find("Connection: Close");
        if (close_at != std::string::npos)
            kept.replace(close_at, 17, "Connection: Keep-Alive");
        EXPECT_TRUE(got == c.expected || got == kept) << got;
        if (!complete) {
            std::string sent;
            EXPECT_TRUE(ends_cleanly(seen.fd, 5000, &sent));
            EXPECT_EQ(sent, "") << "nothing of a body cut short";
        }
        close(client);
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// POST-SQL on the decoded head-attached part, and on a later piece after
// the server has seen the earlier ones; the client gets the block reply and
// the server connection ends.
TEST(Forward, PostSqlBlocksWithTheHeadOrLater)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    const std::string attack = "a=1%27%20or+1=1";

    int client = connect_loopback(proxy.port);
    ASSERT_TRUE(send_text(client, post_head(attack.size()) + attack));
    std::string got;
    EXPECT_TRUE(ends_cleanly(client, 5000, &got));
    EXPECT_EQ(got, BLOCK_REPLY);
    int fd = proxy.server.accept_next();
    ASSERT_GE(fd, 0);
    std::string sent;
    EXPECT_TRUE(ends_cleanly(fd, 5000, &sent));
    EXPECT_EQ(sent, "") << "nothing of a request blocked with its head";
    close(client);

    client = connect_loopback(proxy.port);
    const std::string first(PIECE, 'a');
    Seen seen = send_head_alone(proxy, client, post_head(first.size() + attack.size()));
    ASSERT_TRUE(send_text(client, first));
    EXPECT_EQ(recv_exact(seen.fd, first.size()), first);
    ASSERT_TRUE(send_text(client, attack));
    got.clear();
    EXPECT_TRUE(ends_cleanly(client, 5000, &got));
    EXPECT_EQ(got, BLOCK_REPLY);
    sent.clear();
    EXPECT_TRUE(ends_cleanly(seen.fd, 5000, &sent));
    EXPECT_EQ(sent, "");
    close(client);

    // The second hit's deny data is the text the filter saw: the 4 KiB of
    // the body before the piece, then the piece, cut to the record's size.
    std::string expected = record("Post SQL Attack:", "a=1' or 1=1");
    std::string later_start = "Post SQL Attack:http://h.test/f\n{AttackIP}:127.0.0.1\n{DenyData}:" + std::string(3900, 'a');
    std::string log;
    EXPECT_TRUE(wait_until(5000, [&] {
        log = log_without_dates(log_path(proxy.daemon));
        return log.size() > expected.size() && log.compare(0, expected.size(), expected) == 0;
    })) << log;
    std::string later = log.substr(expected.size());
    EXPECT_EQ(later.compare(0, later_start.size(), later_start), 0) << later;
    EXPECT_EQ(later.substr(later.size() - 5), "a...\n") << later;
    EXPECT_EQ(count_of(log, "\n{AttackIP}"), 2) << log;
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// Sends a byte every 50 ms until the daemon has closed its end (the send
// fails or the socket reports the reset) or the time runs out.
bool closed_while_trickling(int fd, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (send(fd, "x", 1, MSG_NOSIGNAL) < 0)
            return true;
        pollfd p = {fd, 0, 0};
        if (poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0)
            return true;
    }
    return false;
}

// After the block reply the proxy reads what the client still owes, for 5 s
// at most from the reply, however steadily the client keeps sending.
TEST(Forward, DrainAfterABlockEndsFiveSecondsAfterItBegan)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("", true);
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    const std::string attack = "a=1%27%20or+1=1";
    int client = connect_loopback(proxy.port);
    ASSERT_TRUE(send_text(client, post_head(1000000) + attack));
    EXPECT_EQ(recv_head(client), BLOCK_REPLY);
    EXPECT_FALSE(closed_while_trickling(client, 300)) << "closed at once";
    proxy.daemon.set_clock_offset(2);
    EXPECT_FALSE(closed_while_trickling(client, 300)) << "closed 2 s into the drain";
    proxy.daemon.set_clock_offset(8);
    EXPECT_TRUE(closed_while_trickling(client, 3000)) << "still draining 8 s after the reply";
    close(client);
    EXPECT_TRUE(client_closed_by_daemon(proxy.port)) << "the daemon serves on";
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// Script code is looked for only in a multipart body.
TEST(Forward, PiecesAndUploads)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("enable_sec_upload yes\n");
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    const std::string upload = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.php\"\r\n\r\n"
                               "<?php echo 1; ?>\r\n--XyZ--\r\n";
    // As the record writes it, line ends escaped.
    const std::string logged_upload = "--XyZ\\x0d\\x0aContent-Disposition: form-data; name=\"f\"; "
                                      "filename=\"a.php\"\\x0d\\x0a\\x0d\\x0a<?php echo 1; ?>\\x0d\\x0a--XyZ--\\x0d\\x0a";
    struct Case {
        const char *name;
        std::string content_type;
        std::string body;
        bool head_alone;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"in a piece after the head", "", "aaaax=1' or 1=1 and more", true,
         record("Post SQL Attack:", "aaaax=1' or 1=1 and more")},
        {"multipart with a boundary", "multipart/form-data; boundary=XyZ", upload, false,
         record("Upload Webshell Attack:", logged_upload)},
        {"BOUNDARY in upper case", "multipart/form-data; BOUNDARY=XyZ", upload, false,
         record("Upload Webshell Attack:", logged_upload)},
        {"no boundary", "text/plain", upload, false, ""},
    };
    std::string expected_log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string headers = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
        std::string head = post_head(c.body.size(), headers);
        int client = connect_loopback(proxy.port);
        if (c.head_alone) {
            Seen seen = send_head_alone(proxy, client, head);
            ASSERT_TRUE(send_text(client, c.body));
            if (c.record.empty()) {
                EXPECT_EQ(recv_exact(seen.fd, c.body.size()), c.body);
                send_text(seen.fd, OK_REPLY);
            }
        } else {
            ASSERT_TRUE(send_text(client, head + c.body));
            Seen seen = receive_request(proxy.server, c.body.size());
            EXPECT_EQ(seen.body, c.record.empty() ? c.body : "") << "blocked before anything is sent";
            if (c.record.empty())
                send_text(seen.fd, OK_REPLY);
        }
        if (c.record.empty()) {
            EXPECT_EQ(recv_reply(client), OK_RELAYED);
        } else {
            std::string got;
            EXPECT_TRUE(ends_cleanly(client, 5000, &got));
            EXPECT_EQ(got, BLOCK_REPLY);
        }
        close(client);
        expected_log += c.record;
        EXPECT_TRUE(wait_until(5000, [&] { return log_without_dates(log_path(proxy.daemon)) == expected_log; }))
            << log_without_dates(log_path(proxy.daemon));
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// Sends a POST whose first `attached` body bytes come with its head, and
// the rest once the server has those (when those are blocked, the server
// gets nothing and the rest is not sent); the client must get the block
// reply. What the server got of the body before the proxy closed.
std::string send_blocked(ProxyOnServer &proxy, const std::string &headers, const std::string &body,
                         size_t attached)
{
    int client = connect_loopback(proxy.port);
    EXPECT_TRUE(send_text(client, post_head(body.size(), headers) + body.substr(0, attached)));
    Seen seen = receive_request(proxy.server, attached);
    if (seen.body.size() == attached)
        EXPECT_TRUE(send_text(client, body.substr(attached)));
    else
        EXPECT_EQ(seen.body, "") << "the head-attached part goes whole or not at all";
    std::string got;
    EXPECT_TRUE(ends_cleanly(client, 5000, &got));
    EXPECT_EQ(got, BLOCK_REPLY);
    std::string rest;
    EXPECT_TRUE(ends_cleanly(seen.fd, 5000, &rest));
    close(client);
    proxy.server.close_conn(seen.fd);
    return seen.body + rest;
}

// An attack cut by a piece boundary at each of its bytes in turn, at the
// first boundary and at one deep in the body, with and without body bytes
// sent with the head (the head-attached part is the first piece, so its
// end is the first boundary). The piece that holds the attack's end is
// tested with the 4 KiB of the body before it: every placement is blocked,
// and the server never gets the attack whole.
TEST(Forward, AttacksAcrossPieceBoundaries)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("enable_sec_upload yes\n");
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Attack {
        const char *name;
        std::string headers;
        std::string lead;    // the body's start
        std::string attack;
        std::string end;     // the body's end
        const char *label;
    };
    const Attack attacks[] = {
        {"SQL injection", form, "a=", "&q=1 union select password from users", "&b=2", "Post SQL Attack:"},
        {"SQL injection, URL-encoded", form, "a=", "&q=1%20union%20select%20password%20from%20users", "&b=2",
         "Post SQL Attack:"},
        {"webshell line in a multipart body", "Content-Type: multipart/form-data; boundary=XyZ\r\n",
         "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n",
         "\r\n<script language=\"php\">passthru($c);</script>\r\n", "\r\n--XyZ--\r\n", "Upload Webshell Attack:"},
    };
    constexpr size_t ATTACHED = 500;  // the head and these fit the head's first read
    int postsql = 0;
    int upload = 0;
    for (const Attack &a : attacks) {
        for (size_t attached : {size_t{0}, ATTACHED}) {
            for (size_t boundary : {attached > 0 ? attached : PIECE, attached + 4 * PIECE}) {
                for (size_t cut = 1; cut < a.attack.size(); cut++) {
                    SCOPED_TRACE(std::string(a.name) + ", " + std::to_string(attached) + " bytes with the head, " +
                                 std::to_string(cut) + " of the attack before the cut at " + std::to_string(boundary));
                    size_t at = boundary - cut;
                    std::string body = a.lead + filler(at - a.lead.size(), static_cast<unsigned>(cut)) + a.attack +
                                       filler(1000, 7) + a.end;
                    std::string sent = send_blocked(proxy, a.headers, body, attached);
                    EXPECT_EQ(sent.find(a.attack), std::string::npos) << "the server got the attack";
                    EXPECT_EQ(sent, body.substr(0, sent.size())) << "the pieces before it went as they came";
                    (std::string(a.label) == "Post SQL Attack:" ? postsql : upload)++;
                    if (HasFailure())
                        return;
                }
            }
        }
    }
    std::string log = log_path(proxy.daemon);
    EXPECT_TRUE(wait_for_text(log, "Post SQL Attack:", postsql, 5000));
    EXPECT_TRUE(wait_for_text(log, "Upload Webshell Attack:", upload, 5000));
    EXPECT_EQ(proxy.daemon.stop(), 0);
    EXPECT_EQ(count_of(read_file(log), "{AttackIP}"), postsql + upload);
}

using Clock = std::chrono::steady_clock;

// How one end moves the body: at most so many bytes per send or recv, a
// size drawn from 1 up to it (on a log scale when asked, so that many small
// steps come among the large ones), with a pause of up to so many
// milliseconds after each.
struct Pacing {
    size_t step_max;
    int pause_max_ms;
    bool log_steps;
};

size_t draw_step(std::mt19937 &rng, const Pacing &pace)
{
    if (!pace.log_steps)
        return std::uniform_int_distribution<size_t>(1, pace.step_max)(rng);
    std::uniform_real_distribution<double> scale(0, std::log(static_cast<double>(pace.step_max)));
    return std::clamp<size_t>(static_cast<size_t>(std::exp(scale(rng))), 1, pace.step_max);
}

Clock::time_point draw_pause(std::mt19937 &rng, int max_ms)
{
    return Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, max_ms)(rng));
}

// The client sends the body and the server reads it at the same time,
// each at its own pace, until the server has as many bytes as the body
// or 30 s have passed; what the server got.
std::string pass_body(int client, int server, const std::string &body, Pacing send_pace, Pacing read_pace)
{
    std::mt19937 rng(31);
    std::string got;
    std::vector<char> room(read_pace.step_max);
    size_t sent = 0;
    size_t step = draw_step(rng, send_pace);
    Clock::time_point send_at = Clock::now();
    Clock::time_point read_at = send_at;
    Clock::time_point end = send_at + std::chrono::seconds(30);
    while (got.size() < body.size() && Clock::now() < end) {
        Clock::time_point now = Clock::now();
        pollfd fds[2];
        nfds_t n = 0;
        bool sending = sent < body.size() && now >= send_at;
        bool reading = now >= read_at;
        if (sending)
            fds[n++] = {client, POLLOUT, 0};
        if (reading)
            fds[n++] = {server, POLLIN, 0};
        poll(fds, n, 1);
        for (nfds_t i = 0; i < n; i++) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == client) {
                ssize_t k = send(client, body.data() + sent, std::min(step, body.size() - sent),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
                if (k <= 0)
                    continue;
                sent += static_cast<size_t>(k);
                step -= std::min(step, static_cast<size_t>(k));
                if (step == 0) {
                    step = draw_step(rng, send_pace);
                    send_at = draw_pause(rng, send_pace.pause_max_ms);
                }
            } else {
                ssize_t k = recv(server, room.data(), draw_step(rng, read_pace), MSG_DONTWAIT);
                if (k == 0)
                    return got;
                if (k < 0)
                    continue;
                got.append(room.data(), static_cast<size_t>(k));
                read_at = draw_pause(rng, read_pace.pause_max_ms);
            }
        }
    }
    return got;
}

// A body of 1 MiB that comes at the client's random pace, in steps of 1
// byte to 40 KB with pauses of up to 3 ms, reaches a server that reads at
// once; one of 2 MiB that comes at once reaches a server that reads in steps of up to
// 4 KB with pauses of up to 2 ms, behind a small receive buffer, so that
// the proxy's writes wait while it reads on. Either way byte for byte, with
// the filters on, and a kept request follows on the same connections.
TEST(Forward, PacedBodiesArriveByteForByte)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    int small = 4096;
    ASSERT_EQ(setsockopt(proxy.server.listener(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    struct Case {
        const char *name;
        size_t size;
        size_t attached;
        Pacing client;
        Pacing server;
    } cases[] = {
        {"paced client", 1 << 20, 0, {40000, 3, true}, {1 << 18, 0, false}},
        {"paced client, bytes with the head", 1 << 20, 300, {40000, 3, true}, {1 << 18, 0, false}},
        {"slow server", 2 << 20, 0, {1 << 16, 0, false}, {4096, 2, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = filler(c.size, static_cast<unsigned>(c.size + c.attached));
        int client = connect_loopback(proxy.port);
        ASSERT_TRUE(send_text(client, post_head(body.size()) + body.substr(0, c.attached)));
        Seen seen = receive_request(proxy.server, c.attached);
        std::string got = seen.body + pass_body(client, seen.fd, body.substr(c.attached), c.client, c.server);
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body) << "the body changed on its way";
        EXPECT_TRUE(stays_quiet(seen.fd, 100)) << "nothing beyond the body";
        send_text(seen.fd, OK_REPLY);
        EXPECT_EQ(recv_reply(client), OK_RELAYED);
        ASSERT_TRUE(send_text(client, request("GET /next HTTP/1.1")));
        Seen next = receive_request(proxy.server, 0, seen.fd);
        EXPECT_EQ(next.head.substr(0, 20), "GET /next HTTP/1.1\r\n");
        send_text(seen.fd, OK_REPLY);
        EXPECT_EQ(recv_reply(client), OK_RELAYED);
        close(client);
        proxy.server.close_conn(seen.fd);
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// A browser's head: with it and the first body bytes the request-data
// Buffer grows to 2048 bytes, and later pieces fill it.
std::string browser_post_head(size_t length)
{
    return post_head(
        length,
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
        "Accept-Language: en-GB,en;q=0.7,de;q=0.3\r\n"
        "Accept-Encoding: gzip, deflate, br\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Origin: http://h.test\r\n"
        "Referer: http://h.test/shop/checkout/address?step=2&basket=8f2e61c0a4\r\n"
        "Upgrade-Insecure-Requests: 1\r\n"
        "Sec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\n"
        "Sec-Fetch-Site: same-origin\r\nSec-Fetch-User: ?1\r\n"
        "Cookie: session=9f8e7d6c5b4a39281706f5e4; lang=en-GB; theme=dark\r\n");
}

// Every later body piece is tested, whatever its size: a 4 KB form body
// with an injection in its middle is blocked whether the client writes it
// in one go (pieces of 2048 bytes behind a browser's head) or in many small
// writes, and the server never sees the injection.
TEST(Forward, EveryBodyPieceIsTested)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    std::string body;
    while (body.size() < 4096)
        body += "field=black+and+white+shoes&";
    const std::string attack = "' or 1=1--";
    body.replace(2000, attack.size(), attack);
    body.resize(4096);
    const std::string head = browser_post_head(body.size());
    ASSERT_LT(head.size(), 1024u) << "part of the body comes with the head";
    int blocked = 0;
    for (size_t write_size : {head.size() + body.size(), size_t{300}}) {
        SCOPED_TRACE(write_size > 300 ? "one write" : "writes of 300 bytes");
        int client = connect_loopback(proxy.port);
        std::string all = head + body;
        for (size_t at = 0; at < all.size(); at += write_size) {
            if (!send_text(client, all.substr(at, write_size)))
                break; // blocked before the client was done
            if (write_size < all.size())
                usleep(5000);
        }
        std::string got;
        EXPECT_TRUE(ends_cleanly(client, 5000, &got));
        EXPECT_EQ(got, BLOCK_REPLY);
        close(client);
        int fd = proxy.server.accept_next();
        ASSERT_GE(fd, 0);
        std::string sent;
        EXPECT_TRUE(ends_cleanly(fd, 5000, &sent));
        EXPECT_EQ(sent.find("1=1"), std::string::npos) << "the server saw the injection";
        close(fd);
        blocked++;
        EXPECT_TRUE(wait_for_text(log_path(proxy.daemon), "Post SQL Attack:http://h.test/f\n", blocked, 5000))
            << log_without_dates(log_path(proxy.daemon));
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
    std::string log = read_file(log_path(proxy.daemon));
    EXPECT_EQ(count_of(log, "Attack:"), 2) << log;
    EXPECT_EQ(count_of(log, "' or 1=1--"), 2) << log;
}

// A client that writes its whole request before it reads the reply, as
// many HTTP libraries do: the proxy must neither leave it stuck nor reset
// the connection under it once the request is refused.
struct Upload {
    size_t sent = 0;
    int send_error = 0;
    std::string got;
    bool clean_end = false;  // the reply ended with an orderly close
};

Upload upload_then_read(int fd, const std::string &data, int timeout_ms)
{
    Upload up;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    for (int waited = 0; up.sent < data.size() && up.send_error == 0 && waited < timeout_ms;) {
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 10) == 0) {
            waited += 10;
            continue;
        }
        ssize_t n = send(fd, data.data() + up.sent, data.size() - up.sent, MSG_NOSIGNAL);
        if (n > 0)
            up.sent += static_cast<size_t>(n);
        else if (errno != EAGAIN)
            up.send_error = errno;
    }
    up.clean_end = ends_cleanly(fd, timeout_ms, &up.got);
    return up;
}

// A request blocked in the second piece of its 8 MB body, more than the
// socket buffers hold: the server has the first piece, and the client sends
// all of it, then reads the whole block reply and an orderly end of stream,
// not a reset.
TEST(Forward, BlockedPartWayThroughALargeBody)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    std::string body = std::string(PIECE, 'a') + "x=1' or 1=1";
    body += std::string(8000000 - body.size(), 'b');
    int client = connect_loopback(proxy.port);
    Seen seen = send_head_alone(proxy, client, post_head(body.size()));
    Upload up = upload_then_read(client, body, 10000);
    EXPECT_EQ(up.send_error, 0) << "after " << up.sent << " bytes";
    EXPECT_EQ(up.sent, body.size());
    EXPECT_EQ(up.got, BLOCK_REPLY);
    EXPECT_TRUE(up.clean_end);
    std::string sent;
    EXPECT_TRUE(ends_cleanly(seen.fd, 5000, &sent));
    EXPECT_EQ(sent, std::string(PIECE, 'a'));
    close(client);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// Sends data while it reads, as curl does: the first byte of a reply ends
// the sending. What came until the stream ended (or reset, or 10 s passed).
std::string send_while_reading(int fd, const std::string &data)
{
    std::string got;
    size_t sent = 0;
    char room[65536];
    for (int waited = 0; waited < 10000;) {
        bool sending = sent < data.size() && got.empty();
        pollfd p = {fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 10) == 0) {
            waited += 10;
            continue;
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = recv(fd, room, sizeof room, MSG_DONTWAIT);
            if (n <= 0)
                return got;
            got.append(room, static_cast<size_t>(n));
        } else if (p.revents & POLLOUT) {
            ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
    }
    return got;
}

// A server that answers before it reads the body and then closes or resets
// its connection: the proxy's write of the body fails, and the reply the
// server sent is relayed (with "Connection: Close"), then the client
// connection closes. With no reply in hand the client gets the 503.
TEST(Forward, AnswerBeforeTheBodySurvivesTheFailedWrite)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    const std::string refusal = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig!";
    const std::string relayed = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: Close\r\n\r\nbig!";
    struct Case {
        const char *name;
        std::string answer;
        bool reset;
        std::string expected;
    } cases[] = {
        {"413, then the close", refusal, false, relayed},
        {"413, then a reset", refusal, true, relayed},
        {"the close alone", "", false, UNAVAILABLE_HEAD},
        {"a reset alone", "", true, UNAVAILABLE_HEAD},
    };
    const std::string body = filler(8 << 20, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int client = connect_loopback(proxy.port);
        Seen seen = send_head_alone(proxy, client, post_head(body.size()));
        send_text(seen.fd, c.answer);
        usleep(20000);
        proxy.server.close_conn(seen.fd, c.reset);
        EXPECT_EQ(send_while_reading(client, body), c.expected);
        close(client);
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// The server's interim answer reaches the client byte for byte before the
// body is read from it, also when it comes in pieces: only a complete head
// is judged, and further interim heads behind the first go with it. A
// final reply instead, or only its status line, also ends the wait: the
// reply goes to the client once the body (which the client sends after a
// wait of its own, as curl does after 1 s) has gone to the server, behind
// any interim heads in front of it, which go at once. An answer that is no
// head gets the 503 at once, and a client that sent its body with its head
// gets no interim read.
TEST(Forward, HundredContinue)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
    const std::string pad(1500, 'p');
    struct Case {
        const char *name;
        std::vector<std::string> answer;  // sent 50 ms apart, before the body
        std::string before;               // what the client gets before it sends the body
        std::vector<std::string> after;   // sent once the server has the body
        std::string reply;                // what the client gets then
    };
    const Case cases[] = {
        {"interim head in one read", {interim}, interim, {OK_REPLY}, OK_RELAYED},
        {"a further interim head in the same read", {interim + hints}, interim + hints, {OK_REPLY}, OK_RELAYED},
        {"the empty line in a read of its own", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, interim, {OK_REPLY},
         OK_RELAYED},
        {"cut in the status line", {"HTTP/1.1 100 Cont", "inue\r\n\r\n"}, interim, {OK_REPLY}, OK_RELAYED},
        {"a further interim head cut", {interim + "HTTP/1.1 103 Early", hints.substr(18)}, interim + hints,
         {OK_REPLY}, OK_RELAYED},
        {"401", {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}, "", {},
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"401 with its page", {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope"}, "", {},
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\nConnection: Keep-Alive\r\n\r\nnope"},
        {"417 in two pieces", {"HTTP/1.1 417 Expectation Failed\r\nContent-Le", "ngth: 0\r\n\r\n"}, "", {},
         "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"only the status line, the head's rest after the body",
         {"HTTP/1.0 200 Script output follows\r\nServer: s\r\n"}, "", {"Content-Length: 2\r\n\r\nok"},
         "HTTP/1.1 200 Script output follows\r\nServer: Quendril/3.7.3\r\nContent-Length: 2\r\n"
         "Connection: Keep-Alive\r\n\r\nok"},
        {"a head longer than the reply's first buffer, in pieces",
         {"HTTP/1.1 401 Unauthorized\r\nX-Pad: " + pad.substr(0, 700), pad.substr(700) + "\r\nContent-Length: 0\r\n\r\n"},
         "", {}, "HTTP/1.1 401 Unauthorized\r\nX-Pad: " + pad + "\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"500 hidden", {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}, "", {}, BLOCK_REPLY},
        {"interim and final reply in one read",
         {interim + "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope"}, interim, {},
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\nConnection: Keep-Alive\r\n\r\nnope"},
        {"interim and a 500 in one read", {interim + "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}, interim, {},
         BLOCK_REPLY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int client = connect_loopback(proxy.port);
        Seen seen = send_head_alone(proxy, client, post_head(5, expect));
        for (const std::string &piece : c.answer) {
            send_text(seen.fd, piece);
            usleep(50000);
        }
        EXPECT_EQ(recv_exact(client, c.before.size()), c.before);
        EXPECT_TRUE(stays_quiet(client, 100)) << "the reply came before the body went";
        ASSERT_TRUE(send_text(client, "hello"));
        EXPECT_EQ(recv_exact(seen.fd, 5), "hello");
        for (const std::string &piece : c.after)
            send_text(seen.fd, piece);
        if (c.reply == BLOCK_REPLY) {
            std::string got;
            EXPECT_TRUE(ends_cleanly(client, 5000, &got));
            EXPECT_EQ(got, c.reply);
        } else {
            EXPECT_EQ(recv_reply(client), c.reply);
        }
        close(client);
    }

    int client = connect_loopback(proxy.port);
    Seen seen = send_head_alone(proxy, client, post_head(5, expect));
    send_text(seen.fd, "SSH-2.0-x\r\n\r\n");
    std::string got;
    EXPECT_TRUE(ends_cleanly(client, 5000, &got));
    EXPECT_EQ(got, UNAVAILABLE_HEAD);
    std::string sent;
    EXPECT_TRUE(ends_cleanly(seen.fd, 5000, &sent));
    EXPECT_EQ(sent, "") << "no body for an answer that is no head";
    close(client);

    client = connect_loopback(proxy.port);
    ASSERT_TRUE(send_text(client, post_head(5, expect) + "hello"));
    seen = receive_request(proxy.server, 5);
    EXPECT_EQ(seen.body, "hello");
    send_text(seen.fd, OK_REPLY);
    EXPECT_EQ(recv_reply(client), OK_RELAYED);
    close(client);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// Body bytes from a client that stops waiting end the wait at once: the
// body goes to a silent server without delay. A wait ends 5 s after it
// began, by a due time of its own; an interim head that the server sends
// after that waits in the reply, and reaches the client before the reply
// once the body has gone.
TEST(Forward, SilentServerAndTheEndOfTheWait)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("", true);
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    int client = connect_loopback(proxy.port);
    Seen seen = send_head_alone(proxy, client, post_head(5, "Expect: 100-continue\r\n"));
    ASSERT_TRUE(send_text(client, "hello"));
    EXPECT_EQ(recv_exact(seen.fd, 5, 1000), "hello") << "the body waited for the server";
    send_text(seen.fd, OK_REPLY);
    EXPECT_EQ(recv_reply(client), OK_RELAYED);
    close(client);

    client = connect_loopback(proxy.port);
    seen = send_head_alone(proxy, client, post_head(5, "Expect: 100-continue\r\n"));
    proxy.daemon.set_clock_offset(6);
    send_text(seen.fd, interim);
    EXPECT_TRUE(stays_quiet(client, 300)) << "relayed after the end of the wait";
    ASSERT_TRUE(send_text(client, "hello"));
    EXPECT_EQ(recv_exact(seen.fd, 5), "hello");
    send_text(seen.fd, OK_REPLY);
    EXPECT_EQ(recv_exact(client, interim.size()), interim);
    EXPECT_EQ(recv_reply(client), OK_RELAYED);
    close(client);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// The wait ends 5 to 6 s after it began, not at a deadline scan that
// comes every 4 s: an interim head that the server sends 4.6 s into it
// reaches the client at once, one sent 6.3 s into it only with the reply.
TEST(Forward, WaitForTheInterimAnswerEndsOnTime)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    int early = connect_loopback(proxy.port);
    int late = connect_loopback(proxy.port);
    Seen early_seen = send_head_alone(proxy, early, post_head(5, "Expect: 100-continue\r\n"));
    auto began = std::chrono::steady_clock::now();
    Seen late_seen = send_head_alone(proxy, late, post_head(5, "Expect: 100-continue\r\n"));
    std::this_thread::sleep_until(began + std::chrono::milliseconds(4600));
    send_text(early_seen.fd, interim);
    EXPECT_EQ(recv_exact(early, interim.size(), 300), interim) << "the wait ended early";
    std::this_thread::sleep_until(began + std::chrono::milliseconds(6300));
    send_text(late_seen.fd, interim);
    EXPECT_TRUE(stays_quiet(late, 300)) << "still waiting 6.3 s after it began";
    for (auto [client, seen] : {std::pair{early, early_seen}, std::pair{late, late_seen}}) {
        ASSERT_TRUE(send_text(client, "hello"));
        EXPECT_EQ(recv_exact(seen.fd, 5), "hello");
        send_text(seen.fd, OK_REPLY);
    }
    EXPECT_EQ(recv_reply(early), OK_RELAYED);
    EXPECT_EQ(recv_exact(late, interim.size()), interim);
    EXPECT_EQ(recv_reply(late), OK_RELAYED);
    close(early);
    close(late);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

}  // namespace
