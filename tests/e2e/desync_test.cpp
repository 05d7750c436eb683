// Request framing on the real daemon, tried as a smuggler would: heads that
// a front end or a server could frame differently from the proxy, sent
// whole on one connection to a proxy in front of a server that records
// every byte it gets. Each is either refused before the server sees a byte
// (the block reply, no attack record) or relayed with exactly the framing
// that the client sent, and nothing beyond it; a body that follows a head
// which asks for no interim answer goes on without a wait for one. A second
// strict parser (h11) then reads what the client sent and what the server
// got for the relayed cases, and both must be the same requests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/backend.h"
#include "e2e/peers.h"
#include "support/engine.h"
#include "support/replies.h"

namespace {

const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string OK_RELAYED = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nok";
// 38 bytes: the request that a desync would smuggle inside a body.
const std::string SECOND = "GET /second HTTP/1.1\r\nHost: h.test\r\n\r\n";

std::string repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += piece;
    return out;
}

// The head the server gets for a request of request(line, "h.test", headers).
std::string forwarded(const std::string &line, const std::string &headers = "")
{
    return line + "\r\n" + headers + "Connection: Keep-Alive\r\nHost: h.test\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";
}

std::string post(const std::string &line, const std::string &headers, const std::string &body = "")
{
    return request(line, "h.test", headers) + body;
}

struct Relayed {
    std::string head;
    std::string body;
};

struct DesyncCase {
    const char *name;
    std::string sent;              // all that the client sends, at once
    std::vector<Relayed> relayed;  // what the server gets, request by request
    bool then_refused;             // what is left gets the block reply
    std::string record;            // the attack record that it leaves, if any
    std::string later;             // sent once the server has the first head
};

// Far less than the 5 s that the proxy waits for an interim answer.
constexpr int NO_WAIT_MS = 2000;

std::string record(const std::string &label, const std::string &url, const std::string &deny)
{
    return label + "http://" + url + "\n{AttackIP}:127.0.0.1\n{DenyData}:" + deny + "\n";
}

DesyncCase refused(const char *name, const std::string &sent)
{
    return {name, sent, {}, true, "", ""};
}

DesyncCase relayed(const char *name, const std::string &sent, const std::vector<Relayed> &requests)
{
    return {name, sent, requests, false, "", ""};
}

// A head that asks for no interim answer the proxy should wait for: its body
// comes once the server has the head, and reaches the server at once.
DesyncCase not_awaited(const char *name, const std::string &head, const std::string &forwarded_head,
                       const std::string &body)
{
    return {name, head, {{forwarded_head, body}}, false, "", body};
}

// The server answers each relayed request; the client gets exactly those
// answers, then the block reply or nothing more. What the server got goes
// to *received.
void run_case(ProxyOnServer &proxy, const DesyncCase &c, std::string *received = nullptr)
{
    int client = connect_loopback(proxy.port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_text(client, c.sent));
    int conn = -1;
    std::string got_by_server;
    for (const Relayed &r : c.relayed) {
        if (conn < 0)
            conn = proxy.server.accept_next();
        ASSERT_GE(conn, 0) << "no request reached the server";
        std::string body;
        std::string head = recv_head(conn, 5000, &body);
        EXPECT_EQ(head, r.head);
        int wait_ms = 5000;
        if (!c.later.empty() && &r == &c.relayed.front()) {
            ASSERT_TRUE(send_text(client, c.later));
            wait_ms = NO_WAIT_MS;
        }
        if (body.size() < r.body.size())
            body += recv_exact(conn, r.body.size() - body.size(), wait_ms);
        EXPECT_EQ(body, r.body);
        got_by_server += head + body;
        ASSERT_TRUE(send_text(conn, OK_REPLY));
    }
    std::string replies = repeat(OK_RELAYED, static_cast<int>(c.relayed.size()));
    if (c.then_refused) {
        std::string got;
        EXPECT_TRUE(ends_cleanly(client, 5000, &got));
        EXPECT_EQ(got, replies + BLOCK_REPLY);
    } else {
        EXPECT_EQ(recv_exact(client, replies.size()), replies);
        EXPECT_TRUE(stays_quiet(client, 300)) << "a reply to a request the client did not frame";
    }
    close(client);
    if (conn >= 0) {
        std::string extra;
        EXPECT_TRUE(ends_cleanly(conn, 5000, &extra));
        EXPECT_EQ(extra, "") << "bytes beyond the requests the client framed";
        got_by_server += extra;
        proxy.server.close_conn(conn);
    }
    if (received != nullptr)
        *received = got_by_server;
    // Ended here, so that a failing case leaves nothing for the next one.
    for (int i = 0; i < 4 && proxy.server.has_waiting(100); i++) {
        ADD_FAILURE() << "a further server connection";
        proxy.server.close_conn(proxy.server.accept_next());
    }
}

std::vector<DesyncCase> desync_cases()
{
    const std::string headers32 = repeat("X-A: b\r\n", 31);  // with Host, 32 headers
    return {
        // Both framings at once, and every form of Transfer-Encoding.
        refused("CL.TE", post("POST /a HTTP/1.1", "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n",
                              "0\r\n\r\nG")),
        refused("TE.CL", post("POST /a HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
                              "8\r\nSMUGGLED\r\n0\r\n\r\n")),
        refused("chunked alone", post("POST /a HTTP/1.1", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n")),
        refused("space before the colon", post("POST /a HTTP/1.1", "Transfer-Encoding : chunked\r\n", "0\r\n\r\n")),
        refused("tab before the colon", post("POST /a HTTP/1.1", "Transfer-Encoding\t: chunked\r\n", "0\r\n\r\n")),
        refused("xchunked", post("POST /a HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: xchunked\r\n",
                                 "hello")),
        refused("folded value", post("POST /a HTTP/1.1", "Transfer-Encoding:\r\n chunked\r\n", "0\r\n\r\n")),
        refused("folded name", post("POST /a HTTP/1.1", "X-A: 1\r\n Transfer-Encoding: chunked\r\n", "0\r\n\r\n")),
        refused("duplicated", post("POST /a HTTP/1.1",
                                   "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "0\r\n\r\n")),
        refused("lower case", post("POST /a HTTP/1.1", "transfer-encoding: chunked\r\n", "0\r\n\r\n")),
        // Lengths that readers read differently.
        refused("two lengths", post("POST /a HTTP/1.1", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!")),
        refused("two equal lengths", post("POST /a HTTP/1.1", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello")),
        refused("a list of lengths", post("POST /a HTTP/1.1", "Content-Length: 5, 5\r\n", "hello")),
        refused("plus sign", post("POST /a HTTP/1.1", "Content-Length: +5\r\n", "hello")),
        refused("minus sign", post("POST /a HTTP/1.1", "Content-Length: -1\r\n", "hello")),
        refused("hexadecimal", post("POST /a HTTP/1.1", "Content-Length: 0x5\r\n", "hello")),
        refused("beyond 32 bits", post("POST /a HTTP/1.1", "Content-Length: 4294967301\r\n", "hello")),
        refused("twenty digits", post("POST /a HTTP/1.1", "Content-Length: 18446744073709551621\r\n", "hello")),
        relayed("leading zeros", post("POST /z HTTP/1.1", "Content-Length: 0005\r\n", "hello"),
                {{forwarded("POST /z HTTP/1.1", "Content-Length: 0005\r\n"), "hello"}}),
        // Lines that the proxy would not read.
        refused("a line without a colon",
                "POST /form HTTP/1.1\r\nHost: a.test\r\nX-A: b\r\nnocolon\r\nContent-Length: 38\r\n\r\n" + SECOND),
        refused("a line of one byte", "POST /p HTTP/1.1\r\nHost: a.test\r\nX-A: b\n \n GET /admin HTTP/1.1\r\n"
                                      "X-B: c\r\n\r\n"),
        refused("Content-Length as the 33rd header",
                post("POST /form HTTP/1.1", headers32 + "Content-Length: 38\r\n", SECOND)),
        refused("Transfer-Encoding as the 33rd header",
                post("POST /form HTTP/1.1", headers32 + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n")),
        refused("a second Content-Length as the 33rd header",
                post("POST /form HTTP/1.1", "Content-Length: 0\r\n" + repeat("X-A: b\r\n", 30) +
                     "Content-Length: 38\r\n", SECOND)),
        // A reader that trims bytes around a name frames by these lines.
        refused("a high byte before the 33rd header's name",
                post("POST /form HTTP/1.1", headers32 + "\xa0Transfer-Encoding: chunked\r\n", "0\r\n\r\n")),
        refused("a high byte before the 33rd header's colon",
                post("POST /form HTTP/1.1", headers32 + "Content-Length\xa0: 38\r\n", SECOND)),
        refused("a blank in the 33rd header's name", post("GET /c HTTP/1.1", headers32 + "X Late: 1\r\n")),
        relayed("another 33rd header, neither read nor written", post("GET /c HTTP/1.1", headers32 + "X-Late: 1\r\n"),
                {{forwarded("GET /c HTTP/1.1", headers32), ""}}),
        relayed("a length ends the body of a request inside it",
                post("POST /form HTTP/1.1", "Content-Length: 38\r\n", SECOND),
                {{forwarded("POST /form HTTP/1.1", "Content-Length: 38\r\n"), SECOND}}),
        // The request line.
        refused("tab before PUT", request("\tPUT /x HTTP/1.1")),
        refused("tab after the method", request("GET\t/?id=1%27%20or%201=1-- HTTP/1.1")),
        refused("method not a token", request("G(E)T / HTTP/1.1")),
        refused("slash in the method", request("GET/ HTTP/1.1")),
        refused("control byte in the target", request("GET /a\x01 HTTP/1.1")),
        refused("bare CR in the request line", request("GET /a\rb HTTP/1.1")),
        // A server that splits at any whitespace ends the target at a tab.
        refused("tab inside the target", request("GET /a\t/b HTTP/1.1")),
        refused("tab before a second version", request("GET /a\tHTTP/1.1 HTTP/1.1")),
        refused("tab inside an absolute target's path", request("GET http://t/a\t/b HTTP/1.1")),
        // A server takes what follows a CONNECT head as tunnel data.
        refused("CONNECT with a path and a body", post("CONNECT / HTTP/1.1", "Content-Length: 5\r\n", "hell1")),
        refused("CONNECT with an absolute target", request("CONNECT http://h.test/ HTTP/1.1")),
        refused("CONNECT to a host and port", request("CONNECT h.test:443 HTTP/1.1")),
        refused("CONNECT in lower case", request("connect / HTTP/1.1")),
        // A blank inside the target: a reader that splits the line at its
        // last blank reads another target, or another host.
        refused("a blank inside an absolute target", request("GET http://a.test /admin HTTP/1.1")),
        refused("an absolute target's host of blanks", request("T http:// / HTTP/1.1")),
        refused("a fourth field behind the version", request("GET /a HTTP/1.1 /admin HTTP/1.1")),
        refused("a fourth field behind a line without a target", request("GET HTTP/1.1 /admin HTTP/1.1")),
        // Line ends and control bytes in the headers.
        refused("bare CR before a header", post("POST /a HTTP/1.1", "X-A: 1\rContent-Length: 5\r\n", "hello")),
        refused("CR CR LF", post("POST /a HTTP/1.1", "Content-Length: 5\r\r\n", "hello")),
        refused("NUL in a value", post("POST /a HTTP/1.1", std::string("X-A: a\0b\r\nContent-Length: 5\r\n", 29), "hello")),
        refused("vertical tab before a name", post("POST /a HTTP/1.1", "\x0b" "Content-Length: 5\r\n", "hello")),
        refused("DEL in a value", post("POST /a HTTP/1.1", "X-A: \x7f\r\nContent-Length: 5\r\n", "hello")),
        // Only an HTTP/1.1 request that asks for exactly "100-continue"
        // waits for the server's interim answer.
        not_awaited("an HTTP/1.0 request that expects 100-continue",
                    request("POST /e HTTP/1.0", "h.test",
                            "Connection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"),
                    forwarded("POST /e HTTP/1.0", "Expect: 100-continue\r\nContent-Length: 5\r\n"), "hello"),
        not_awaited("an Expect value that only begins with 100-continue",
                    post("POST /e HTTP/1.1", "Expect: 100-continuex\r\nContent-Length: 5\r\n"),
                    forwarded("POST /e HTTP/1.1", "Expect: 100-continuex\r\nContent-Length: 5\r\n"), "hello"),
        // Pipelines.
        relayed("two requests with bodies",
                post("POST /1 HTTP/1.1", "Content-Length: 5\r\n", "hello") +
                    post("POST /2 HTTP/1.1", "Content-Length: 3\r\n", "abc"),
                {{forwarded("POST /1 HTTP/1.1", "Content-Length: 5\r\n"), "hello"},
                 {forwarded("POST /2 HTTP/1.1", "Content-Length: 3\r\n"), "abc"}}),
        {"the second request starts inside the first one's body",
         post("POST /p HTTP/1.1", "Content-Length: 16\r\n", SECOND),
         {{forwarded("POST /p HTTP/1.1", "Content-Length: 16\r\n"), SECOND.substr(0, 16)}}, true, "", ""},
        {"the second request smuggles by its framing",
         request("GET /1 HTTP/1.1") + post("POST /2 HTTP/1.1", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
                                           "0\r\n\r\n"),
         {{forwarded("GET /1 HTTP/1.1"), ""}}, true, "", ""},
        {"the second request is a SQL injection",
         request("GET /1 HTTP/1.1") + request("GET /2?id=1%27%20or%201=1-- HTTP/1.1"), {{forwarded("GET /1 HTTP/1.1"), ""}},
         true, record("GET SQL Attack:", "h.test/2?id=1%27%20or%201=1--", "/2?id=1' or 1=1--"), ""},
        {"the second request is a PUT", request("GET /1 HTTP/1.1") + request("PUT /x HTTP/1.1"),
         {{forwarded("GET /1 HTTP/1.1"), ""}}, true, record("HTTP PUT Attack:", "h.test/x", "HTTP PUT Method"), ""},
    };
}

TEST(Desync, RefusedOrRelayedAsTheClientFramedIt)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    std::string expected_log;
    for (const DesyncCase &c : desync_cases()) {
        SCOPED_TRACE(c.name);
        run_case(proxy, c);
        expected_log += c.record;
        EXPECT_TRUE(wait_until(5000, [&] { return log_without_dates(log_path(proxy.daemon)) == expected_log; }))
            << log_without_dates(log_path(proxy.daemon));
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// A python3 that can import h11 (Debian's own, when the one first on the
// PATH is another), or "" when there is none.
std::string python_with_h11()
{
    for (const std::string &python : {std::string("/usr/bin/python3"), find_program("python3")}) {
        if (!python.empty() && run_program({python, "-c", "import h11"}, 10000).status == 0)
            return python;
    }
    return "";
}

// h11 reads what the client sent and what the server got, for each case
// that reached the server: the same requests (method, target, version,
// header lines but those the proxy rewrites, framing and body), or the same
// refusal on both sides.
TEST(Desync, RelayedRequestsReadAlikeByASecondParser)
{
    REQUIRE_ROOT();
    std::string python = python_with_h11();
    if (python.empty())
        GTEST_SKIP() << "python3-h11 is not installed";
    const std::string reader = std::string(QUENDRIL_SOURCE_DIR) + "/tests/e2e/parsers/h11_read.py";
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    TestDir dir;
    int compared = 0;
    for (const DesyncCase &c : desync_cases()) {
        if (c.relayed.empty())
            continue;
        SCOPED_TRACE(c.name);
        std::string received;
        run_case(proxy, c, &received);
        std::ofstream(dir.file("sent"), std::ios::binary) << c.sent + c.later;
        std::ofstream(dir.file("received"), std::ios::binary) << received;
        Finished read = run_program({python, reader, dir.file("sent"), dir.file("received"),
                                     std::to_string(c.relayed.size())},
                                    10000);
        EXPECT_EQ(read.status, 0) << read.out << read.err;
        compared++;
    }
    EXPECT_GT(compared, 0);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

}  // namespace
