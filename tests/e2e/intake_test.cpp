// Request intake on the real daemon: the attack filters on the decoded
// target and cookie with their labels and attack records, the head that
// grows to 8192 bytes, clients that leave before their head is complete, and
// heads trickled in to hold a slot.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/backend.h"
#include "e2e/daemon.h"
#include "support/engine.h"
#include "support/replies.h"

namespace {

const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string OK_RELAYED = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nok";

std::string record(const std::string &label, const std::string &url, const std::string &deny)
{
    return label + "http://" + url + "\n{AttackIP}:127.0.0.1\n{DenyData}:" + deny + "\n";
}

// What a client gets for its request: the proxy's own reply and the end of
// stream, or, when the request reached the scripted server (which then
// answers "ok"), the relayed reply. The head the server saw goes to *seen.
std::string exchange(uint16_t port, ScriptedServer &server, const std::string &req,
                     std::string *seen = nullptr)
{
    int client = connect_loopback(port);
    if (client < 0 || !send_text(client, req))
        return "<no client>";
    std::string got = recv_exact(client, 1, 300);
    if (!got.empty()) {
        bool clean = ends_cleanly(client, 5000, &got);
        close(client);
        return clean ? got : got + "<not ended>";
    }
    int conn = server.accept_next(5000);
    std::string head = recv_head(conn, 5000);
    if (seen != nullptr)
        *seen = head;
    send_text(conn, OK_REPLY);
    got = recv_reply(client, 5000);
    close(client);
    return got;
}

struct FilterCase {
    const char *name;
    std::string request;
    std::string log;  // the attack record; empty when the request is forwarded
};

void run_cases(const std::string &config, const std::vector<FilterCase> &cases)
{
    ProxyOnServer proxy(config);
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    auto &[server, daemon, port] = proxy;
    std::string expected_log;
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = exchange(port, server, c.request);
        EXPECT_EQ(got, c.log.empty() ? OK_RELAYED : BLOCK_REPLY);
        expected_log += c.log;
        ASSERT_TRUE(wait_until(5000, [&] { return log_without_dates(log_path(daemon)) == expected_log; }))
            << log_without_dates(log_path(daemon));
    }
    EXPECT_EQ(daemon.stop(), 0);
}

// Default switches: GET-SQL and cookie-SQL on, XSS and the special-character
// filter off. Encoded bytes are tested decoded; the record shows the raw
// target and the decoded deny data.
TEST(Intake, FiltersWithDefaultSwitches)
{
    REQUIRE_ROOT();
    run_cases("", {
        {"GET-SQL on an encoded apostrophe", request("GET /a?id=1%27%20or+1=1-- HTTP/1.1"),
         record("GET SQL Attack:", "h.test/a?id=1%27%20or+1=1--", "/a?id=1' or 1=1--")},
        {"any method", request("POST /p?x=%23 HTTP/1.1", "h.test", "Content-Length: 0\r\n"),
         record("GET SQL Attack:", "h.test/p?x=%23", "/p?x=#")},
        {"cookie-SQL on the decoded first Cookie",
         request("GET / HTTP/1.1", "h.test", "Cookie: id=1%20union%20select%20pw%20from%20users\r\n"),
         record("Cookie SQL Attack:", "h.test/", "id=1 union select pw from users")},
        {"a second Cookie header is not tested",
         request("GET / HTTP/1.1", "h.test", "Cookie: a=1\r\nCookie: id=1 union select pw from users\r\n"), ""},
        {"PUT", request("PUT /x HTTP/1.1"), record("HTTP PUT Attack:", "h.test/x", "HTTP PUT Method")},
        {"XSS is off", request("GET /?q=%3Cb%3Ehi%3C/b%3E HTTP/1.1"), ""},
        {"special characters are off", request("GET /a;b HTTP/1.1"), ""},
        {"a plain request", request("GET /index.html?page=2 HTTP/1.1"), ""},
    });
}

TEST(Intake, FiltersWithXssAndSpecialCharacters)
{
    REQUIRE_ROOT();
    run_cases("enable_sec_xss yes\nenable_sec_overflow yes\n", {
        {"XSS", request("GET /?q=%3Cb%3Ehi%3C/b%3E HTTP/1.1"),
         record("XSS Attack:", "h.test/?q=%3Cb%3Ehi%3C/b%3E", "/?q=<b>hi</b>")},
        {"GET-SQL before XSS", request("GET /?q=%3Cb%3E'%3C/b%3E HTTP/1.1"),
         record("GET SQL Attack:", "h.test/?q=%3Cb%3E'%3C/b%3E", "/?q=<b>'</b>")},
        {"semicolon", request("GET /a;b HTTP/1.1"),
         record("Overflow Or Special Attack:", "h.test/a;b", "/a;b")},
        {"a plain request", request("GET /b?c=d HTTP/1.1"), ""},
    });
}

// A target of one byte is never tested; from two bytes up to the longest
// that the length filter accepts every target is.
TEST(Intake, TargetLengthsThatAreTested)
{
    REQUIRE_ROOT();
    const std::string at_limit = "/" + std::string(4093, 'a') + "zz";  // 4096 bytes
    const std::string plain_at_limit = "/" + std::string(4095, 'a');
    ProxyOnServer proxy("get_sqlfilter \"^/.?$|zz\"\n");
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    auto &[server, daemon, port] = proxy;
    EXPECT_EQ(exchange(port, server, request("GET / HTTP/1.1")), OK_RELAYED);
    EXPECT_EQ(exchange(port, server, request("GET /a HTTP/1.1")), BLOCK_REPLY);
    ASSERT_TRUE(wait_for_text(log_path(daemon), "{DenyData}:/a\n", 1, 5000));
    EXPECT_EQ(exchange(port, server, request("GET " + plain_at_limit + " HTTP/1.1")), OK_RELAYED);
    EXPECT_EQ(exchange(port, server, request("GET " + at_limit + " HTTP/1.1")), BLOCK_REPLY);
    ASSERT_TRUE(wait_for_text(log_path(daemon), "GET SQL Attack:", 2, 5000));
    // One byte over the length limit: refused by the parser, without a record.
    EXPECT_EQ(exchange(port, server, request("GET " + plain_at_limit + "b HTTP/1.1")), BLOCK_REPLY);
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(count_of(read_file(log_path(daemon)), "Attack:"), 2) << read_file(log_path(daemon));
}

// Ordinary long targets whose words start a long scan early ("and" before
// the select that never comes, "<" before a ">") reach the server byte for
// byte, at every length up to the longest the length filter takes. A crafted
// one of the same length gets the pattern's own verdict: "or" over and over
// is relayed, and blocked once a "select" ends it.
TEST(Intake, LongOrdinaryTargetsAreRelayed)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("enable_sec_xss yes\n");
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    auto &[server, daemon, port] = proxy;
    std::string crafted = "/search?q=";
    while (crafted.size() + 3 <= 4095 - 6)
        crafted += "or+";
    std::vector<std::string> targets = {crafted};
    for (const char *start : {"/search?q=black+and+white&x=", "/compare?q=price+%3C+100&x="})
        for (size_t len : {1300, 1435, 2048, 4095})
            targets.push_back(start + std::string(len - strlen(start), 'a'));
    for (const std::string &target : targets) {
        SCOPED_TRACE(target.substr(0, 40) + "... " + std::to_string(target.size()) + " bytes");
        std::string seen;
        EXPECT_EQ(exchange(port, server, request("GET " + target + " HTTP/1.1"), &seen), OK_RELAYED);
        EXPECT_EQ(seen.substr(0, target.size() + 4), "GET " + target);
    }
    EXPECT_EQ(exchange(port, server, request("GET " + crafted + "select HTTP/1.1")), BLOCK_REPLY);
    EXPECT_TRUE(wait_for_text(log_path(daemon), "GET SQL Attack:", 1, 5000));
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(count_of(read_file(log_path(daemon)), "Attack:"), 1);
}

// A configured pattern that Vectorscan refuses (it holds a back-reference)
// keeps the bounded match: the daemon starts with it, blocks what it matches
// and relays what it does not, and a crafted target that drives the match
// into its bounds is blocked, though the pattern matches it nowhere.
TEST(Intake, PatternVectorscanRefusesKeepsTheBoundedMatch)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy(R"(get_sqlfilter (\w+)=\1\b|\bor\b.+?\bselect\b)" "\n");
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    auto &[server, daemon, port] = proxy;
    EXPECT_EQ(exchange(port, server, request("GET /a?id=1 HTTP/1.1")), OK_RELAYED);
    EXPECT_EQ(exchange(port, server, request("GET /a?id=ID HTTP/1.1")), BLOCK_REPLY);
    ASSERT_TRUE(wait_for_text(log_path(daemon), "{DenyData}:/a?id=ID\n", 1, 5000));
    std::string crafted = "/search?q=";
    while (crafted.size() + 3 <= 4095)
        crafted += "or+";
    EXPECT_EQ(exchange(port, server, request("GET " + crafted + " HTTP/1.1")), BLOCK_REPLY);
    EXPECT_TRUE(wait_for_text(log_path(daemon), "GET SQL Attack:", 2, 5000));
    EXPECT_EQ(daemon.stop(), 0);
}

// The head Buffer grows from 1024 to 4096 and 8192 bytes; a head still
// incomplete when 8192 bytes have come is refused, without a record, and
// a client that ends its side before its head is complete gets nothing.
TEST(Intake, HeadSizesAndClientsThatLeave)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    auto &[server, daemon, port] = proxy;

    std::string pad = "X-Pad: " + std::string(7000, 'p') + "\r\n";
    std::string seen;
    EXPECT_EQ(exchange(port, server, request("GET /big HTTP/1.1", "h.test", pad), &seen), OK_RELAYED);
    EXPECT_NE(seen.find(pad), std::string::npos) << "the 7 kB head reached the server whole";

    std::string open_head = "GET /x HTTP/1.1\r\nHost: h.test\r\nX-Pad: ";
    open_head += std::string(8192 - open_head.size(), 'q');
    EXPECT_EQ(exchange(port, server, open_head), BLOCK_REPLY);

    for (const std::string &part : {std::string(), std::string("GET / HTTP/1.1\r\nHost: h")}) {
        SCOPED_TRACE("sent " + std::to_string(part.size()) + " bytes");
        int client = connect_loopback(port);
        ASSERT_TRUE(part.empty() || send_text(client, part));
        shutdown(client, SHUT_WR);
        std::string got;
        EXPECT_TRUE(ends_cleanly(client, 5000, &got));
        EXPECT_EQ(got, "");
        close(client);
    }
    EXPECT_FALSE(server.has_waiting(200));
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(read_file(log_path(daemon)), "") << "no record for any of these";
}

// The debug entry of the head as received shows credentials and cookies
// as "(hidden)"; the server still gets them.
TEST(Intake, HeadEntryHidesCredentials)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    auto &[server, daemon, port] = proxy;
    ASSERT_TRUE(toggle_debug_entries(daemon));

    const std::string secrets =
        "Authorization: Basic dXNlcjpzM2NyZXQ=\r\n"
        "cookie:session=t0ps3cret\r\n"
        "Proxy-Authorization:  Basic cHJveHk6cDRzcw==\r\n"
        "Accept: */*\r\n";
    std::string seen;
    EXPECT_EQ(exchange(port, server, request("GET /c HTTP/1.1", "h.test", secrets), &seen), OK_RELAYED);
    EXPECT_NE(seen.find("cookie: session=t0ps3cret\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Authorization: Basic dXNlcjpzM2NyZXQ=\r\n"), std::string::npos) << seen;
    ASSERT_TRUE(wait_for_text(log_path(daemon), "Closing connection", 1, 5000));
    std::string log = read_file(log_path(daemon));
    EXPECT_NE(log.find("GET /c HTTP/1.1\r\nHost: h.test\r\n"
                       "Authorization: (hidden)\r\n"
                       "cookie:(hidden)\r\n"
                       "Proxy-Authorization:  (hidden)\r\n"
                       "Accept: */*\r\n\r\n"), std::string::npos) << log;
    for (const char *secret : {"dXNlcjpzM2NyZXQ=", "t0ps3cret", "cHJveHk6cDRzcw=="})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(daemon.stop(), 0);
}

// Heads that are refused for blanks before a colon, for folded lines or for
// control bytes still get their debug entry; the secrets in them are hidden
// all the same, also where a server that ends a line at a bare CR, or skips
// a control byte, would read them.
TEST(Intake, HeadEntryHidesCredentialsInRefusedHeads)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy;
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    auto &[server, daemon, port] = proxy;
    ASSERT_TRUE(toggle_debug_entries(daemon));

    struct Case {
        const char *name;
        std::string lines;  // the header lines that carry the secret
        std::string shown;  // the same lines in the debug entry
    } cases[] = {
        {"blank before the colon", "Cookie : id=s3cret-1\r\n", "Cookie : (hidden)\r\n"},
        {"tab before the colon", "authorization\t:Basic s3cret-2\r\n", "authorization\t:(hidden)\r\n"},
        {"blank before the name", "X-A: 1\r\n Proxy-Authorization: s3cret-3\r\n",
         "X-A: 1\r\n Proxy-Authorization: (hidden)\r\n"},
        {"folded lines", "Cookie: a=1;\r\n b=s3cret-4;\r\n\tc=s3cret-5\r\nAccept: */*\r\n",
         "Cookie: (hidden)\r\n (hidden)\r\n\t(hidden)\r\nAccept: */*\r\n"},
        {"folded after a blank before the colon", "Authorization : Basic\r\n  s3cret-6\n",
         "Authorization : (hidden)\r\n  (hidden)\n"},
        {"folded line after another header", "X-A: 1\r\n shown\r\n", "X-A: 1\r\n shown\r\n"},
        {"behind a bare CR", "X-A: 1\rCookie: id=s3cret-7\r\n", "X-A: 1\rCookie: (hidden)\r\n"},
        {"a bare CR in the value", "Cookie: a=1\rid=s3cret-8\r\n", "Cookie: (hidden)\r\n"},
        {"after a control byte in the name", "X-B\x0b" "Authorization: Basic s3cret-9\r\n",
         "X-B\x0b" "Authorization: (hidden)\r\n"},
        {"a control byte before the colon", "Proxy-Authorization\x01: s3cret-10\r\n",
         "Proxy-Authorization\x01: (hidden)\r\n"},
    };
    int entries = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = "GET /r HTTP/1.1\r\nHost: h.test\r\n" + c.lines + "\r\n";
        EXPECT_EQ(exchange(port, server, head), BLOCK_REPLY);
        ASSERT_TRUE(wait_for_text(log_path(daemon), "Closing connection", ++entries, 5000));
        std::string log = read_file(log_path(daemon));
        EXPECT_NE(log.find("GET /r HTTP/1.1\r\nHost: h.test\r\n" + c.shown + "\r\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    }
    EXPECT_FALSE(server.has_waiting(100));
    EXPECT_EQ(daemon.stop(), 0);
}

// A head must be complete 40 s after its first read began: at the accept,
// or at the end of the previous exchange on a kept connection. A byte now
// and then ends each read in time, so only the head's own deadline cuts it.
TEST(Intake, TrickledHeadIsCutFortySecondsAfterItsFirstRead)
{
    REQUIRE_ROOT();
    ProxyOnServer proxy("", true);
    ASSERT_NE(proxy.port, 0) << proxy.daemon.err();
    ASSERT_TRUE(toggle_debug_entries(proxy.daemon));
    struct Case { const char *name; bool kept; int64_t base; };
    const Case cases[] = {{"new client", false, 0}, {"kept client", true, 100}};
    const std::string head = request("GET / HTTP/1.1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxy.daemon.set_clock_offset(c.base);
        int client = connect_loopback(proxy.port);
        ASSERT_GE(client, 0);
        if (c.kept) {
            ASSERT_TRUE(send_text(client, head));
            int fd = proxy.server.accept_next();
            recv_head(fd);
            send_text(fd, OK_REPLY);
            ASSERT_EQ(recv_reply(client), OK_RELAYED);
        } else {
            ASSERT_TRUE(wait_for_text(log_path(proxy.daemon), "New client accepted.", 1, 5000));
        }
        size_t at = 0;
        for (int64_t offset : {10, 18, 30, 36}) {
            proxy.daemon.set_clock_offset(c.base + offset);
            ASSERT_TRUE(send_text(client, head.substr(at++, 1)));
            EXPECT_TRUE(stays_quiet(client, 200)) << "cut at " << offset << " s";
        }
        proxy.daemon.set_clock_offset(c.base + 45);
        std::string got;
        EXPECT_TRUE(ends_cleanly(client, 5000, &got)) << "still open 45 s after its first read";
        EXPECT_EQ(got, "") << "cut without a reply";
        close(client);
    }
    EXPECT_EQ(proxy.daemon.stop(), 0);
}

}  // namespace
