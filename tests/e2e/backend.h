// A scripted webserver for the daemon-level tests: a loopback listener that
// the test drives by hand (accept, read what the proxy sent, answer with
// exactly the bytes a case needs, close when it likes), and the bounded
// socket reads and writes that both the client and the server side use.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/daemon.h"

// The socket address of an IPv4 or IPv6 address text and a port; its length.
socklen_t socket_address(const std::string &address, uint16_t port, sockaddr_in6 *addr);

class ScriptedServer {
public:
    // Listens on a free loopback port; with listening false the port is
    // only picked, so connects to it are refused until listen_now(). Another
    // loopback address (127.0.0.2, ::1) and port can be named.
    explicit ScriptedServer(bool listening = true, const std::string &address = "127.0.0.1",
                            uint16_t port = 0);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    uint16_t port() const { return port_; }
    // "webserver 127.0.0.1 <port>" and the host names, as a config line.
    std::string config_line(const std::string &hosts = "") const;
    bool listen_now();
    // The next connection from the proxy, or -1 when none came in time.
    // Closed by the destructor unless the test closes it first.
    int accept_next(int timeout_ms = 5000);
    // Whether a connection waits to be accepted within timeout_ms.
    bool has_waiting(int timeout_ms);
    int accepted() const { return static_cast<int>(conns_.size()); }
    int listener() const { return listener_; }
    // Ends an accepted connection: an orderly close, or a reset.
    void close_conn(int fd, bool reset = false);

private:
    std::string address_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<int> conns_;
};

// The 1-based index of the server that the next connection went to, 0 when
// none got one in time; the accepted descriptor goes to *fd.
int first_accepting(const std::vector<ScriptedServer *> &servers, int *fd, int timeout_ms = 5000);

// Everything is written, or false.
bool send_text(int fd, const std::string &bytes);
// Reads up to and including the empty line that ends a head; bytes read
// beyond it go to *rest. What came so far when the time ran out or the
// peer closed first.
std::string recv_head(int fd, int timeout_ms = 5000, std::string *rest = nullptr);
// Reads exactly n bytes, fewer when the time ran out or the peer closed.
std::string recv_exact(int fd, size_t n, int timeout_ms = 5000);
// A reply head and the Content-Length bytes of body that it announces.
std::string recv_reply(int fd, int timeout_ms = 5000);
// Nothing arrives and the peer does not close for timeout_ms.
bool stays_quiet(int fd, int timeout_ms);
// Reads until the peer ends the stream: true for an orderly end of
// stream, false for a reset or when the stream stayed open; the bytes go
// to *got.
bool ends_cleanly(int fd, int timeout_ms, std::string *got = nullptr);

// A request head: the request line, a Host line and the given lines.
std::string request(const std::string &line, const std::string &host = "h.test",
                    const std::string &headers = "");
// A reply with a Content-Length.
std::string reply_with_body(const std::string &body, const std::string &status = "200 OK",
                            const std::string &headers = "");

// Starts quendril on a free loopback port with these configuration lines
// and an attack log in its directory: the port, or 0 when it did not start.
// The descriptor limit it is given (nofile) keeps its descriptor probe short.
uint16_t start_proxy(Daemon &daemon, const std::string &lines, bool clock_shim = false,
                     uint64_t nofile = 256);
// The same with launch options of the test's choice.
uint16_t start_proxy(Daemon &daemon, const std::string &lines, const LaunchOptions &options);
std::string log_path(const Daemon &daemon);
// SIGUSR1 to the daemon, delivered: debug entries on (or off again).
bool toggle_debug_entries(const Daemon &daemon);

// The daemon in reverse mode in front of one scripted webserver; port is 0
// when it did not start.
struct ProxyOnServer {
    ScriptedServer server;
    Daemon daemon;
    uint16_t port = 0;
    explicit ProxyOnServer(const std::string &lines = "", bool clock_shim = false, uint64_t nofile = 256)
        : port(start_proxy(daemon, server.config_line() + lines, clock_shim, nofile)) {}
};
