// Lines meant for one hop, on the real daemon in reverse mode: the proxy's
// password, the client's keep-alive terms, the lines that its Connection
// lines name and every offer of another protocol stay with the proxy, and
// the rest of the head reaches the webserver as before. A webserver that
// switches protocols anyway gets the client the 503, and both connections
// close. The upgrade clients are real ones: Node's WebSocket and curl's
// h2c offer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e/backend.h"
#include "e2e/peers.h"
#include "support/replies.h"

namespace {

const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string OK_RELAYED = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nok";
const std::string PROXY_LINES = "Connection: Keep-Alive\r\nHost: h.test\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";
const std::string SWITCHING =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

std::string script(const std::string &path)
{
    return std::string(QUENDRIL_SOURCE_DIR) + "/tests/e2e/" + path;
}

// The head as a lower-case text, for the search of a name in any case.
std::string lower(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

bool has_line(const std::string &head, const std::string &name)
{
    return lower(head).find("\r\n" + lower(name) + ":") != std::string::npos;
}

TEST(HopByHop, LinesForTheProxyAloneNotForwarded)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    struct Case {
        const char *name;
        std::string head;
        std::string sent;  // what the webserver gets
    };
    const Case cases[] = {
        {"proxy password, keep-alive terms, a named line",
         "GET /a HTTP/1.1\r\nHost: h.test\r\nProxy-Authorization: Basic YWxpY2U6UzNjcmV0UFc=\r\n"
         "Authorization: Basic b3duZXI=\r\nConnection: X-Hop, keep-alive\r\nX-Hop: 1\r\n"
         "Keep-Alive: timeout=5\r\nAccept: */*\r\n\r\n",
         "GET /a HTTP/1.1\r\nAuthorization: Basic b3duZXI=\r\nAccept: */*\r\n" + PROXY_LINES},
        {"names in two Connection lines, in any case",
         "GET /b HTTP/1.1\r\nconnection: x-one\r\nX-ONE: 1\r\nHost: h.test\r\nX-Two: 2\r\n"
         "CONNECTION: X-two\r\nX-Three: 3\r\n\r\n",
         "GET /b HTTP/1.1\r\nX-Three: 3\r\n" + PROXY_LINES},
        {"a named Content-Length still frames the body",
         "POST /c HTTP/1.1\r\nHost: h.test\r\nConnection: Content-Length\r\nContent-Length: 4\r\n\r\nbody",
         "POST /c HTTP/1.1\r\nContent-Length: 4\r\n" + PROXY_LINES + "body"},
        {"upgrade offers, named or not",
         "GET /d HTTP/1.1\r\nHost: h.test\r\nUpgrade: websocket\r\nHTTP2-Settings: AAMAAABk\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         "GET /d HTTP/1.1\r\nSec-WebSocket-Version: 13\r\n" + PROXY_LINES},
    };
    int client = connect_loopback(proxy.port);
    int fd = -1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(send_text(client, c.head));
        if (fd < 0)
            fd = proxy.server.accept_next();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(recv_exact(fd, c.sent.size()), c.sent);
        send_text(fd, OK_REPLY);
        EXPECT_EQ(recv_reply(client), OK_RELAYED);
    }
    EXPECT_FALSE(proxy.server.has_waiting(0)) << "one kept server connection";
    close(client);
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// A server that answers 101 gets no tunnel: the client gets the 503 (behind
// any other interim head, which goes on as before), and the proxy closes
// both connections.
TEST(HopByHop, SwitchingProtocolsRefused)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    struct Case {
        const char *name;
        std::string answer;
        std::string got;  // what the client gets up to the close
    };
    const Case cases[] = {
        {"101 alone", SWITCHING, UNAVAILABLE_HEAD},
        {"101 and the other protocol's bytes", SWITCHING + "\x81\x02hi", UNAVAILABLE_HEAD},
        {"101 after an interim head", "HTTP/1.1 102 Processing\r\n\r\n" + SWITCHING,
         "HTTP/1.1 102 Processing\r\n\r\n" + UNAVAILABLE_HEAD},
        {"101 of HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n\r\n", UNAVAILABLE_HEAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int client = connect_loopback(proxy.port);
        ASSERT_TRUE(send_text(client, request("GET /chat HTTP/1.1", "h.test",
                                              "Connection: Upgrade\r\nUpgrade: websocket\r\n")));
        int fd = proxy.server.accept_next();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(recv_head(fd), "GET /chat HTTP/1.1\r\n" + PROXY_LINES);
        send_text(fd, c.answer);
        std::string got;
        EXPECT_TRUE(ends_cleanly(client, 5000, &got)) << "the client connection closes";
        EXPECT_EQ(got, c.got);
        std::string left;
        EXPECT_TRUE(ends_cleanly(fd, 5000, &left)) << "the server connection closes";
        EXPECT_EQ(left, "");
        close(client);
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

// The value of a header line in a head, "" when it has none.
std::string header_value(const std::string &head, const std::string &name)
{
    size_t at = lower(head).find("\r\n" + lower(name) + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// A WebSocket server's 101, with the Sec-WebSocket-Accept that the
// client's key asks for, so that a client that got it would open.
std::string websocket_switch(const std::string &head)
{
    Finished accept = run_program(
        {find_program("python3"), "-c",
         "import base64, hashlib, sys\n"
         "print(base64.b64encode(hashlib.sha1((sys.argv[1] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')"
         ".encode()).digest()).decode(), end='')",
         header_value(head, "Sec-WebSocket-Key")},
        10000);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + accept.out + "\r\n\r\n";
}

// An h2c server's 101 and its first HTTP/2 frame, an empty SETTINGS.
std::string h2c_switch(const std::string &)
{
    return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n" +
           std::string("\0\0\0\x04\0\0\0\0\0", 9);
}

// The proxy's own lines for a client of 127.0.0.1 that named that host.
const std::string LOCAL_PROXY_LINES =
    "Connection: Keep-Alive\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";

// One real upgrade client: how to run it against the proxy, what the
// server gets, and what the client prints when the server answered
// normally or with a 101.
struct UpgradeClient {
    const char *program;
    std::vector<std::string> (*argv)(const std::string &path, uint16_t port);
    std::string (*switching)(const std::string &head);  // a server's 101 to that head
    const char *kept;        // a line of the offer that is not the proxy's
    std::string sent;        // the whole head the server gets; empty: not checked
    std::string normal_out;  // printed after OK_REPLY
    std::string refused_out;  // printed after the server's 101
};

const UpgradeClient CLIENTS[] = {
    {"node",
     [](const std::string &node, uint16_t port) {
         return std::vector<std::string>{node, "--experimental-websocket", script("clients/websocket.js"),
                                         std::to_string(port), "/chat"};
     },
     websocket_switch, "Sec-WebSocket-Key", "", "error\n", "error\n"},
    {"curl",
     [](const std::string &curl, uint16_t port) {
         return std::vector<std::string>{curl, "-sS", "--noproxy", "*", "--max-time", "20", "--http2", "-A", "t/1",
                                         "-w", " %{http_code} %{http_version}",
                                         "http://127.0.0.1:" + std::to_string(port) + "/chat"};
     },
     h2c_switch, "User-Agent", "GET /chat HTTP/1.1\r\nUser-Agent: t/1\r\nAccept: */*\r\n" + LOCAL_PROXY_LINES,
     "ok 200 1.1", " 503 1.1"},
};

void PrintTo(const UpgradeClient &client, std::ostream *os)
{
    *os << client.program;
}

class UpgradeFromClient : public testing::TestWithParam<UpgradeClient> {};

// The offer never reaches the server, which answers in HTTP/1.1; a server
// that switches anyway gets the client the 503.
TEST_P(UpgradeFromClient, OfferNotForwardedAndA101Refused)
{
    REQUIRE_ROOT();
    const UpgradeClient &client = GetParam();
    REQUIRE_PROGRAM(path, client.program);
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    for (bool switching : {false, true}) {
        SCOPED_TRACE(switching ? "the server switches" : "the server answers");
        Program run(client.argv(path, proxy.port));
        int fd = proxy.server.accept_next(10000);
        ASSERT_GE(fd, 0) << run.err();
        std::string head = recv_head(fd);
        EXPECT_TRUE(has_line(head, client.kept)) << head;
        for (const char *line : {"Upgrade", "HTTP2-Settings"})
            EXPECT_FALSE(has_line(head, line)) << line << " reached the server:\n" << head;
        ASSERT_GE(head.size(), LOCAL_PROXY_LINES.size());
        EXPECT_EQ(head.substr(head.size() - LOCAL_PROXY_LINES.size()), LOCAL_PROXY_LINES);
        if (!client.sent.empty()) {
            EXPECT_EQ(head, client.sent);
        }
        send_text(fd, switching ? client.switching(head) : OK_REPLY);
        EXPECT_EQ(run.wait(20000), 0) << run.err();
        EXPECT_EQ(run.out(), switching ? client.refused_out : client.normal_out) << run.err();
        if (switching) {
            std::string left;
            EXPECT_TRUE(ends_cleanly(fd, 5000, &left)) << "the server connection closes";
        }
        proxy.server.close_conn(fd);
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, UpgradeFromClient, testing::ValuesIn(CLIENTS),
                         [](const testing::TestParamInfo<UpgradeClient> &info) {
                             return std::string(info.param.program);
                         });

}  // namespace
