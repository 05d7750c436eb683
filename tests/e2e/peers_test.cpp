// The daemon with real peers on loopback: Debian's nginx as the webserver
// behind it, and curl, ab, Python's http.client and Node's http client as
// its clients, and slowhttptest as its attacker. Where a real server will not produce the reply a case needs
// (no length, a body to block), a scripted webserver stands in for it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backend.h"
#include "e2e/daemon.h"
#include "e2e/peers.h"
#include "support/engine.h"
#include "support/replies.h"

namespace {

constexpr int CLIENT_TIMEOUT_MS = 60000;
constexpr int LOG_WAIT_MS = 5000;
const std::string SMALL = "hello\n";
const std::string WRITE_OUT = "%{http_code} %{num_connects} %{size_download}\n";

uint64_t checksum(const std::string &bytes)
{
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string url(uint16_t port, const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// One curl run, so one connection cache: each transfer with its own options
// (curl's --next starts a transfer with none), bounded, no proxy from the
// environment.
Finished run_curl(const std::string &curl, const std::vector<std::vector<std::string>> &transfers)
{
    std::vector<std::string> argv = {curl};
    for (const std::vector<std::string> &transfer : transfers) {
        if (argv.size() > 1)
            argv.push_back("--next");
        argv.insert(argv.end(), {"-sS", "--noproxy", "*", "--max-time", "20", "-w", WRITE_OUT});
        argv.insert(argv.end(), transfer.begin(), transfer.end());
    }
    return run_program(argv, CLIENT_TIMEOUT_MS);
}

// The value of a header line in a head as curl dumped it.
std::string header_value(const std::string &head, const std::string &name)
{
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

bool starts_with(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// nginx serving a small file and one of several megabytes, quendril in
// front of it.
class NginxBackend : public testing::Test {
protected:
    static constexpr size_t BIG_SIZE = 6 << 20;

    void SetUp() override
    {
        REQUIRE_ROOT();
        std::string nginx_path = find_program("nginx");
        if (nginx_path.empty())
            GTEST_SKIP() << "nginx is not installed";
        big_ = filler(BIG_SIZE, 1);
        nginx_.put_file("small.txt", SMALL);
        nginx_.put_file("big.bin", big_);
        std::string why;
        ASSERT_TRUE(nginx_.start(nginx_path, server_lines(), &why)) << why;
        port_ = start_proxy(daemon_, nginx_.config_line());
        ASSERT_NE(port_, 0) << daemon_.err();
    }

    void TearDown() override
    {
        if (port_ != 0) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
    }

    virtual std::string server_lines() const { return ""; }

    // nginx's access log once it holds n entries.
    std::vector<AccessEntry> access_log(size_t n) const
    {
        std::vector<AccessEntry> entries;
        wait_until(LOG_WAIT_MS, [&] {
            entries = nginx_.access_log();
            return entries.size() >= n;
        });
        return entries;
    }

    // The entries came over one server connection, in order.
    static void expect_one_connection(const std::vector<AccessEntry> &entries)
    {
        for (size_t i = 0; i < entries.size(); i++) {
            SCOPED_TRACE(entries[i].request);
            EXPECT_EQ(entries[i].connection, entries[0].connection);
            EXPECT_EQ(entries[i].connection_requests, static_cast<long>(i + 1));
        }
    }

    TestDir out_;
    Nginx nginx_;
    Daemon daemon_;
    std::string big_;
    uint16_t port_ = 0;
};

TEST_F(NginxBackend, SmallAndLargeFilesRelayedIntact)
{
    REQUIRE_PROGRAM(curl, "curl");
    struct Case {
        std::string path;
        const std::string *content;
    };
    for (const Case &c : {Case{"/small.txt", &SMALL}, Case{"/big.bin", &big_}}) {
        SCOPED_TRACE(c.path);
        std::string body = out_.file("body"), head = out_.file("head");
        Finished run = run_curl(curl, {{"-o", body, "-D", head, url(port_, c.path)}});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "200 1 " + std::to_string(c.content->size()) + "\n");
        std::string got = read_file(body);
        EXPECT_EQ(got.size(), c.content->size());
        EXPECT_EQ(checksum(got), checksum(*c.content));
        std::string relayed = read_file(head);
        EXPECT_TRUE(starts_with(relayed, "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\n")) << relayed;
        EXPECT_EQ(header_value(relayed, "Content-Length"), std::to_string(c.content->size()));
        EXPECT_TRUE(ends_with(relayed, "\r\nConnection: Keep-Alive\r\n\r\n")) << relayed;
    }
}

// Four requests on one client connection reach nginx over one server
// connection: the persistent server connection is reused each time.
TEST_F(NginxBackend, KeepAliveOverOneClientAndOneServerConnection)
{
    REQUIRE_PROGRAM(curl, "curl");
    std::string small = out_.file("small"), big = out_.file("big");
    Finished run = run_curl(curl, {{"-o", small, url(port_, "/small.txt")},
                                   {"-o", big, url(port_, "/big.bin")},
                                   {"-o", small, url(port_, "/small.txt")},
                                   {"-o", big, url(port_, "/big.bin")}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string big_size = std::to_string(BIG_SIZE);
    EXPECT_EQ(run.out, "200 1 6\n200 0 " + big_size + "\n200 0 6\n200 0 " + big_size + "\n");
    EXPECT_EQ(read_file(small), SMALL);
    EXPECT_EQ(checksum(read_file(big)), checksum(big_));
    std::vector<AccessEntry> entries = access_log(4);
    ASSERT_EQ(entries.size(), 4u);
    expect_one_connection(entries);
}

// The reply to a HEAD carries the length of the absent body; it ends with
// its head, so the GET that follows on the same connection is answered.
TEST_F(NginxBackend, HeadThenGetOnOneConnection)
{
    REQUIRE_PROGRAM(curl, "curl");
    std::string head = out_.file("head"), body = out_.file("body");
    Finished run = run_curl(curl, {{"-I", "-o", head, url(port_, "/big.bin")},
                                   {"-o", body, url(port_, "/small.txt")}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "200 1 0\n200 0 6\n");
    std::string relayed = read_file(head);
    EXPECT_TRUE(starts_with(relayed, "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\n")) << relayed;
    EXPECT_EQ(header_value(relayed, "Content-Length"), std::to_string(BIG_SIZE));
    EXPECT_EQ(header_value(relayed, "Transfer-Encoding"), "");
    EXPECT_TRUE(ends_with(relayed, "\r\nConnection: Keep-Alive\r\n\r\n")) << relayed;
    EXPECT_EQ(read_file(body), SMALL);
    std::vector<AccessEntry> entries = access_log(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].request, "HEAD /big.bin HTTP/1.1");
    EXPECT_EQ(entries[1].request, "GET /small.txt HTTP/1.1");
    expect_one_connection(entries);
}

// nginx answers 304 without a length; the proxy adds no chunk-encoding and
// the connection carries on.
TEST_F(NginxBackend, ConditionalGetAnswered304)
{
    REQUIRE_PROGRAM(curl, "curl");
    std::string first = out_.file("first");
    Finished run = run_curl(curl, {{"-o", "/dev/null", "-D", first, url(port_, "/small.txt")}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string etag = header_value(read_file(first), "ETag");
    std::string modified = header_value(read_file(first), "Last-Modified");
    ASSERT_FALSE(etag.empty()) << read_file(first);
    ASSERT_FALSE(modified.empty()) << read_file(first);

    std::string by_tag = out_.file("by_tag"), by_date = out_.file("by_date"), body = out_.file("body");
    run = run_curl(curl, {{"-H", "If-None-Match: " + etag, "-D", by_tag, url(port_, "/small.txt")},
                          {"-H", "If-Modified-Since: " + modified, "-D", by_date, url(port_, "/small.txt")},
                          {"-o", body, url(port_, "/small.txt")}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "304 1 0\n304 0 0\n200 0 6\n");
    for (const std::string &path : {by_tag, by_date}) {
        std::string relayed = read_file(path);
        EXPECT_TRUE(starts_with(relayed, "HTTP/1.1 304 Not Modified\r\nServer: Quendril/3.7.3\r\n"))
            << relayed;
        EXPECT_EQ(header_value(relayed, "Transfer-Encoding"), "") << relayed;
        EXPECT_EQ(header_value(relayed, "ETag"), etag);
        EXPECT_TRUE(ends_with(relayed, "\r\nConnection: Keep-Alive\r\n\r\n")) << relayed;
    }
    EXPECT_EQ(read_file(body), SMALL);
    std::vector<AccessEntry> entries = access_log(4);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].status, 304);
    EXPECT_EQ(entries[2].status, 304);
    EXPECT_EQ(entries[3].status, 200);
    expect_one_connection({entries.begin() + 1, entries.end()});
}

// The number after a label of ab's summary, -1 when the label is missing.
long ab_figure(const std::string &summary, const std::string &label)
{
    size_t at = summary.find(label);
    return at == std::string::npos ? -1 : strtol(summary.c_str() + at + label.size(), nullptr, 10);
}

// ab speaks HTTP/1.0 without keep-alive and reads each reply up to the
// close: each connection must close as soon as its reply is through, not
// wait for a next request that never comes.
TEST_F(NginxBackend, Http10ClientsWithoutKeepAliveEndAtOnce)
{
    REQUIRE_PROGRAM(ab, "ab");
    constexpr int REQUESTS = 50;
    auto begin = std::chrono::steady_clock::now();
    Finished run = run_program({ab, "-n", std::to_string(REQUESTS), "-c", "5", "-s", "10",
                                url(port_, "/small.txt")},
                               CLIENT_TIMEOUT_MS);
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(ab_figure(run.out, "Complete requests:"), REQUESTS) << run.out;
    EXPECT_EQ(ab_figure(run.out, "Failed requests:"), 0) << run.out;
    EXPECT_EQ(ab_figure(run.out, "Document Length:"), static_cast<long>(SMALL.size())) << run.out;
    EXPECT_EQ(run.out.find("Non-2xx"), std::string::npos) << run.out;
    // A connection held open for the next request would stall ab for 20 s.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 15);
    // The server was told to close each connection too.
    std::vector<AccessEntry> entries = access_log(REQUESTS);
    ASSERT_EQ(entries.size(), static_cast<size_t>(REQUESTS));
    std::set<long> connections;
    for (const AccessEntry &entry : entries) {
        EXPECT_EQ(entry.request, "GET /small.txt HTTP/1.0");
        EXPECT_EQ(entry.connection_requests, 1);
        connections.insert(entry.connection);
    }
    EXPECT_EQ(connections.size(), static_cast<size_t>(REQUESTS));
}

// nginx refusing a location at once, before any request body is read.
class NginxRefusing : public NginxBackend {
protected:
    std::string server_lines() const override { return "    location /private/ { return 401; }\n"; }
};

// The client waits for "100-continue"; the server's final 401 is its reply,
// relayed once the body, which curl sends after its own wait of 1 s, has
// gone to the server.
TEST_F(NginxRefusing, ExpectContinueAnswered401)
{
    REQUIRE_PROGRAM(curl, "curl");
    std::string head = out_.file("head");
    auto begin = std::chrono::steady_clock::now();
    Finished run = run_curl(curl, {{"-H", "Expect: 100-continue", "--data-binary", "field=value",
                                    "-o", "/dev/null", "-D", head, url(port_, "/private/form")}});
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "401 1 " + header_value(read_file(head), "Content-Length") + "\n");
    std::string relayed = read_file(head);
    // The reply-head step rewrote it; the body went out whole, so the
    // connection is kept as nginx allows.
    EXPECT_TRUE(starts_with(relayed, "HTTP/1.1 401 Unauthorized\r\nServer: Quendril/3.7.3\r\n"))
        << relayed;
    EXPECT_TRUE(ends_with(relayed, "\r\nConnection: Keep-Alive\r\n\r\n")) << relayed;
    // Not after the proxy's 5-second wait for an interim answer.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 4);
    std::vector<AccessEntry> entries = access_log(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].request, "POST /private/form HTTP/1.1");
    EXPECT_EQ(entries[0].status, 401);
}

// ---------------------------------------------------------------------------
// Against a scripted webserver

// A client or server script of these tests, by its path below tests/e2e.
std::string script(const std::string &path)
{
    return std::string(QUENDRIL_SOURCE_DIR) + "/tests/e2e/" + path;
}

// One HTTP client program: how to run a GET with it, and what it prints
// for a chunked reply with status 200.
struct HttpClient {
    const char *program;
    const char *other_name;  // the program's name on some systems, or null
    std::vector<std::string> (*argv)(const std::string &program, uint16_t port, const std::string &body);
    const char *printed;
};

const HttpClient CLIENTS[] = {
    {"curl", nullptr,
     [](const std::string &curl, uint16_t port, const std::string &body) {
         return std::vector<std::string>{curl, "-sS", "--noproxy", "*", "--max-time", "20", "-o", body, "-w",
                                         "%{http_code} %header{transfer-encoding}\n", url(port, "/stream")};
     },
     "200 chunked\n"},
    {"python3", nullptr,
     [](const std::string &python, uint16_t port, const std::string &body) {
         return std::vector<std::string>{python, script("clients/http_get.py"), std::to_string(port), "/stream",
                                         body};
     },
     "200 chunked chunked\n"},
    {"node", "nodejs",
     [](const std::string &node, uint16_t port, const std::string &body) {
         return std::vector<std::string>{node, script("clients/http_get.js"), std::to_string(port), "/stream",
                                         body};
     },
     "200 chunked complete\n"},
};

class ChunkEncodedReply : public testing::TestWithParam<HttpClient> {};

// The server sends no length and ends its reply by closing; the proxy
// frames each piece as a chunk for these HTTP/1.1 clients (the last piece
// the server sends fills many of the proxy's 16 KiB chunks), and each one
// reads the body whole.
TEST_P(ChunkEncodedReply, ReadWhole)
{
    REQUIRE_ROOT();
    const HttpClient &client = GetParam();
    std::string program = find_program(client.program);
    if (program.empty() && client.other_name != nullptr)
        program = find_program(client.other_name);
    if (program.empty())
        GTEST_SKIP() << client.program << " is not installed";
    ScriptedServer server;
    Daemon daemon;
    uint16_t port = start_proxy(daemon, server.config_line());
    ASSERT_NE(port, 0) << daemon.err();
    const std::vector<std::string> pieces = {"first piece\n", filler(5000, 2), filler(300000, 3)};

    std::string body = daemon.dir().file("body");
    Program run(client.argv(program, port, body));
    int conn = server.accept_next(20000);
    ASSERT_GE(conn, 0) << run.err();
    EXPECT_TRUE(starts_with(recv_head(conn, 10000), "GET /stream HTTP/1.1\r\n"));
    ASSERT_TRUE(send_text(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + pieces[0]));
    for (size_t i = 1; i < pieces.size(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(send_text(conn, pieces[i]));
    }
    shutdown(conn, SHUT_WR);
    ASSERT_EQ(run.wait(CLIENT_TIMEOUT_MS), 0) << run.err();
    EXPECT_EQ(run.out(), client.printed);
    std::string got = read_file(body), sent = pieces[0] + pieces[1] + pieces[2];
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_EQ(checksum(got), checksum(sent));
    EXPECT_EQ(daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, ChunkEncodedReply, testing::ValuesIn(CLIENTS),
                         [](const testing::TestParamInfo<HttpClient> &info) {
                             return std::string(info.param.program == std::string("python3") ? "python"
                                                                                             : info.param.program);
                         });

// quendril in front of a server that the test started on server_port,
// once that takes connections: the proxy's port, 0 when either failed.
uint16_t proxy_for(uint16_t server_port, Daemon &daemon)
{
    int probe = connect_loopback(server_port, 10000);
    if (probe < 0)
        return 0;
    close(probe);
    return start_proxy(daemon, "webserver 127.0.0.1 " + std::to_string(server_port) + "\n");
}

// Python's http.server in HTTP/1.1 mode sends its interim "100 Continue"
// also to a request whose body came with its head. An HTTP/1.1 client gets
// that head as it came and then the reply at once, twice over its kept
// connection; to an HTTP/1.0 request the server sends no interim head.
TEST(PythonServer, ExpectContinueWithTheBody)
{
    REQUIRE_ROOT();
    REQUIRE_PROGRAM(python, "python3");
    uint16_t server_port = free_port();
    Program server({python, script("servers/http_server.py"), std::to_string(server_port)});
    Daemon daemon;
    uint16_t port = proxy_for(server_port, daemon);
    ASSERT_NE(port, 0) << server.err() << daemon.err();
    struct Case {
        std::string version;
        int requests;
        std::string interim;
    } cases[] = {
        {"HTTP/1.1", 2, "HTTP/1.1 100 Continue\r\n\r\n"},
        {"HTTP/1.0", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        int client = connect_loopback(port);
        for (int i = 0; i < c.requests; i++) {
            std::string body = "field=" + std::to_string(i);
            std::string headers = "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
            ASSERT_TRUE(send_text(client, request("POST /form " + c.version, "h.test", headers) + body));
            // Exactly its bytes: the reply may be in the same read.
            EXPECT_EQ(recv_exact(client, c.interim.size()), c.interim);
            std::string reply = recv_reply(client);
            EXPECT_TRUE(starts_with(reply, "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\n")) << reply;
            EXPECT_TRUE(ends_with(reply, "\r\n\r\ngot " + body)) << reply;
        }
        close(client);
    }
    EXPECT_EQ(daemon.stop(), 0);
    server.stop();
}

// Servers that send no interim answer to "Expect: 100-continue", which curl
// sends with an upload of 1 MiB and more: Python's http.server --cgi writes
// its status line, Server and Date at once and then reads the body (the
// rest of its head comes from the script), and a BaseHTTPRequestHandler in
// its default HTTP/1.0 sends nothing before the reply. The status line, or
// curl's body after its own wait of 1 s, ends the proxy's wait: the upload
// is served within 1.5 s, the body whole (each server answers with it).
TEST(ExpectContinue, UploadsToServersWithoutAnInterimAnswer)
{
    REQUIRE_ROOT();
    REQUIRE_PROGRAM(python, "python3");
    REQUIRE_PROGRAM(curl, "curl");
    TestDir www;  // the server runs its scripts as nobody
    ASSERT_EQ(chmod(www.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(www.file("cgi-bin").c_str(), 0755), 0);
    std::string cgi = www.file("cgi-bin/upload.py");
    std::ofstream(cgi) << read_file(script("servers/cgi_upload.py"));
    ASSERT_EQ(chmod(cgi.c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::vector<std::string> argv;  // the server; "PORT" stands for its port
        std::string path;
        size_t size;
    } cases[] = {
        {"http.server --cgi, 1 MiB",
         {python, "-m", "http.server", "--cgi", "--bind", "127.0.0.1", "--directory", www.path(), "PORT"},
         "/cgi-bin/upload.py", 1 << 20},
        {"BaseHTTPRequestHandler in HTTP/1.0, 3 MiB", {python, script("servers/http_server.py"), "PORT", "HTTP/1.0"},
         "/upload", 3 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t server_port = free_port();
        std::vector<std::string> argv = c.argv;
        std::replace(argv.begin(), argv.end(), std::string("PORT"), std::to_string(server_port));
        Program server(argv);
        Daemon daemon;
        uint16_t port = proxy_for(server_port, daemon);
        ASSERT_NE(port, 0) << server.err() << daemon.err();
        std::string data = daemon.dir().file("data"), got = daemon.dir().file("got");
        const std::string body = filler(c.size, 33);
        std::ofstream(data, std::ios::binary) << body;
        auto begin = std::chrono::steady_clock::now();
        Finished run = run_curl(curl, {{"-H", "Expect: 100-continue", "--data-binary", "@" + data, "-o", got,
                                        url(port, c.path)}});
        auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(starts_with(run.out, "200 1 ")) << run.out << run.err;
        std::string answer = read_file(got);
        EXPECT_EQ(answer.size(), body.size() + 4);
        EXPECT_TRUE(answer == "got " + body) << "the server got another body";
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1500);
        EXPECT_EQ(daemon.stop(), 0);
        server.stop();
    }
}

// A Node server that refuses an upload of 50 MiB with 413, its text and
// "Connection: close" before it reads the body, then closes: the proxy's
// write of the body fails, and it reads what the server sent before it
// gives up. curl gets the 413 and its text, whether it waits for the
// interim answer (Node sends its "100 Continue" itself) or not.
TEST(EarlyAnswer, NodeRefusesAnUploadBeforeItsBody)
{
    REQUIRE_ROOT();
    REQUIRE_PROGRAM(node, "node");
    REQUIRE_PROGRAM(curl, "curl");
    uint16_t server_port = free_port();
    Program server({node, script("servers/early_413.js"), std::to_string(server_port)});
    Daemon daemon;
    uint16_t port = proxy_for(server_port, daemon);
    ASSERT_NE(port, 0) << server.err() << daemon.err();
    std::string data = daemon.dir().file("data"), got = daemon.dir().file("got");
    std::ofstream(data, std::ios::binary) << filler(50 << 20, 413);
    for (const char *expect : {"Expect: 100-continue", "Expect:"}) {
        SCOPED_TRACE(expect);
        Finished run = run_curl(curl, {{"-H", expect, "--data-binary", "@" + data, "-o", got, url(port, "/upload")}});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "413 1 17\n") << run.err;
        EXPECT_EQ(read_file(got), "upload too large\n");
    }
    EXPECT_EQ(daemon.stop(), 0);
}

// Node's http server with reply heads of about 5 KB and 14 KB, as two large
// Set-Cookie lines and a long Content-Security-Policy make them: each is
// parsed and rewritten, and the client's next request on the kept
// connection is answered at once. A head over 16 KiB goes on as the server
// sent it, a direct reply, and the client connection closes after it.
TEST(NodeServer, LargeReplyHeadsOnAKeptConnection)
{
    REQUIRE_ROOT();
    REQUIRE_PROGRAM(node, "node");
    uint16_t server_port = free_port();
    Program server({node, script("servers/large_heads.js"), std::to_string(server_port)});
    Daemon daemon;
    uint16_t port = proxy_for(server_port, daemon);
    ASSERT_NE(port, 0) << server.err() << daemon.err();
    int client = connect_loopback(port);
    for (size_t size : {5000, 14000, 5000}) {
        SCOPED_TRACE(std::to_string(size) + "-byte head");
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_text(client, request("GET /head/" + std::to_string(size) + " HTTP/1.1")));
        std::string reply = recv_reply(client, 2000);
        auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_LT(took, std::chrono::seconds(1));
        std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
        EXPECT_GT(head.size(), size - 300);
        EXPECT_LT(head.size(), size + 100);
        EXPECT_TRUE(starts_with(head, "HTTP/1.1 200 OK\r\n")) << head.substr(0, 100);
        EXPECT_EQ(header_value(head, "Connection"), "Keep-Alive");
        EXPECT_EQ(head.find("keep-alive"), std::string::npos) << "the server's own Connection line";
        EXPECT_NE(head.find("\r\nSet-Cookie: prefs=pp"), std::string::npos);
        EXPECT_TRUE(ends_with(reply, "\r\n\r\nhead of about " + std::to_string(size) + " bytes\n"));
    }
    ASSERT_TRUE(send_text(client, request("GET /head/17000?close HTTP/1.1")));
    std::string got;
    EXPECT_TRUE(ends_cleanly(client, 5000, &got)) << "the client connection closes";
    EXPECT_TRUE(starts_with(got, "HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << "the head as the server sent it";
    EXPECT_TRUE(ends_with(got, "\r\n\r\nhead of about 17000 bytes\n"));
    close(client);
    EXPECT_EQ(daemon.stop(), 0);
    server.stop();
}

// A request body of several megabytes whose piece after the first
// megabyte holds a POST-SQL hit: the server has seen the head and every
// earlier piece when the proxy blocks, and curl, still sending, reads the
// block reply and an orderly end instead of a reset.
TEST(LargeBody, BlockedPartWayCurlReadsTheBlockReply)
{
    REQUIRE_ROOT();
    REQUIRE_PROGRAM(curl, "curl");
    constexpr size_t BODY_SIZE = 4 << 20;
    constexpr size_t HIT_PIECE = 1 << 20;  // pieces are 16 KiB: the head goes alone
    ScriptedServer server;
    Daemon daemon;
    uint16_t port = start_proxy(daemon, server.config_line());
    ASSERT_NE(port, 0) << daemon.err();
    std::string sent = filler(BODY_SIZE, 4);
    sent.replace(HIT_PIECE + 100, 14, "id=1' or 1=1--");
    std::string data = daemon.dir().file("data"), head = daemon.dir().file("head");
    std::ofstream(data, std::ios::binary) << sent;

    Program run({curl, "-sS", "--noproxy", "*", "--max-time", "30", "-H", "Expect: 100-continue", "-H",
                 "Content-Type: application/x-www-form-urlencoded", "--data-binary", "@" + data, "-o",
                 "/dev/null", "-D", head, "-w", "%{http_code} %{redirect_url}\n", url(port, "/upload")});
    int conn = server.accept_next(20000);
    ASSERT_GE(conn, 0) << run.err();
    std::string seen;
    std::string request_head = recv_head(conn, 10000, &seen);
    ASSERT_NE(request_head.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << request_head;
    ASSERT_TRUE(send_text(conn, "HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_TRUE(ends_cleanly(conn, 30000, &seen));
    EXPECT_EQ(seen.size(), HIT_PIECE);
    EXPECT_TRUE(seen == sent.substr(0, HIT_PIECE));

    ASSERT_EQ(run.wait(CLIENT_TIMEOUT_MS), 0) << run.err();
    EXPECT_EQ(run.out(), "302 http://" QUENDRIL_BLOCK_HOST "/firewall.htm\n");
    EXPECT_EQ(read_file(head), "HTTP/1.1 100 Continue\r\n\r\n" + BLOCK_REPLY);
    // The record's deny data is the decoded text the filter saw: the 4 KiB
    // before the piece that held the hit, then that piece, cut to the
    // record's size.
    std::string start = "Post SQL Attack:http://127.0.0.1/upload\n{AttackIP}:127.0.0.1\n{DenyData}:" +
                        sent.substr(HIT_PIECE - 4096, 3900);
    std::string record;
    EXPECT_TRUE(wait_until(LOG_WAIT_MS, [&] {
        record = log_without_dates(log_path(daemon));
        return ends_with(record, "...\n");
    })) << record;
    EXPECT_TRUE(starts_with(record, start)) << record;
    EXPECT_EQ(count_of(record, "\n"), 3) << record;
    EXPECT_EQ(daemon.stop(), 0);
}

// slowhttptest's slow headers (slowloris) against a daemon whose open-file
// limit of 64 gives it 27 client places: 40 connections that add a header
// line every second take every place, and curl waits for 3 s, while the
// heads go on past 30 s of the daemon's clock. Each trickled head is cut
// once that clock passes 40 s from the accept, without a reply, and curl is
// served at once after that.
TEST(SlowClients, SlowHeadersCutAtTheirDeadlineAndCurlServedAfter)
{
    REQUIRE_ROOT();
    REQUIRE_PROGRAM(slowhttptest, "slowhttptest");
    REQUIRE_PROGRAM(curl, "curl");
    REQUIRE_PROGRAM(nginx_path, "nginx");
    Nginx nginx;
    nginx.put_file("small.txt", SMALL);
    std::string why;
    ASSERT_TRUE(nginx.start(nginx_path, "", &why)) << why;
    Daemon daemon;
    LaunchOptions options;
    options.nofile = 64;
    options.clock_shim = true;
    uint16_t port = start_proxy(daemon, nginx.config_line(), options);
    ASSERT_NE(port, 0) << daemon.err();
    ASSERT_TRUE(toggle_debug_entries(daemon));
    int own = open_descriptors(daemon.pid());
    const std::string log = log_path(daemon);
    const std::string cut = "status=Error reading from client";

    Program attack({slowhttptest, "-H", "-c", "40", "-r", "200", "-i", "1", "-l", "120", "-p", "2",
                    "-u", url(port, "/small.txt")});
    ASSERT_TRUE(wait_for_text(log, "New client accepted.", 27, 10000)) << attack.out();
    daemon.set_clock_offset(30);
    Finished during = run_curl(curl, {{"--max-time", "3", url(port, "/small.txt")}});
    EXPECT_NE(during.status, 0) << "curl served while the attack held every place: " << during.out;
    EXPECT_EQ(count_of(read_file(log), cut), 0) << "a head cut before its 40 s";

    daemon.set_clock_offset(45);
    Finished after = run_curl(curl, {{"--max-time", "10", url(port, "/small.txt")}});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, SMALL + "200 1 " + std::to_string(SMALL.size()) + "\n");
    // All held places but those of slowhttptest's probes, which are served.
    EXPECT_GE(count_of(read_file(log), cut), 24) << "the trickled heads were not cut";
    EXPECT_TRUE(attack.running()) << "slowhttptest ended early: " << attack.out();
    attack.stop();
    EXPECT_TRUE(wait_descriptors(daemon.pid(), own));
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
