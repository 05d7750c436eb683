/*
 * Gives the end-to-end tests a hand-driven TCP server, bounded socket reads and the start of the
 * daemon placed in front of that server. A test usually puts config_line() into start_proxy(),
 * connects to the port it returns, takes the proxy's connection with accept_next() and then
 * exchanges bytes through the receive and send helpers. The receive helpers turn their timeout
 * into a fixed deadline on the steady clock, so a peer that trickles bytes cannot prolong a read.
 * Accepted descriptors stay in conns_ until close_conn() or the destructor closes them.
 */
#include "e2e/backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "e2e/daemon.h"

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as waiting without end; a deadline
// already passed gives 0, which still picks up data that is ready.
int ms_left(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One recv within the time left: > 0 bytes, 0 at the end of stream, -1 on
// a reset or when nothing came in time (errno ETIMEDOUT then).
ssize_t recv_some(int fd, char *data, size_t size, Clock::time_point end)
{
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, ms_left(end));
    if (ready <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return recv(fd, data, size, 0);
}

size_t content_length(const std::string &head)
{
    // The leading newline lets the name match only at the start of a line, so "X-Content-Length:
    // 9" is not taken for it.
    const std::string name = "\ncontent-length:";
    std::string lower;
    for (char c : head)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    size_t at = lower.find(name);
    // Lowercasing keeps every offset, so the position found in lower also fits head. strtoul skips
    // the blank and stops at the carriage return: "Content-Length: 12" gives 12.
    return at == std::string::npos ? 0 : strtoul(head.c_str() + at + name.size(), nullptr, 10);
}

}  // namespace

// The sockaddr_in6 serves as storage for either family, being large enough for a sockaddr_in; the
// returned length and the family field tell the socket calls which one it holds.
socklen_t socket_address(const std::string &address, uint16_t port, sockaddr_in6 *addr)
{
    *addr = {};
    if (address.find(':') != std::string::npos) {
        addr->sin6_family = AF_INET6;
        addr->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &addr->sin6_addr);
        return sizeof(sockaddr_in6);
    }
    auto *v4 = reinterpret_cast<sockaddr_in *>(addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    return sizeof(sockaddr_in);
}

ScriptedServer::ScriptedServer(bool listening, const std::string &address, uint16_t port)
    : address_(address)
{
    port_ = port != 0 ? port : free_port();
    if (listening)
        listen_now();
}

ScriptedServer::~ScriptedServer()
{
    for (int fd : conns_)
        close(fd);
    if (listener_ >= 0)
        close(listener_);
}

std::string ScriptedServer::config_line(const std::string &hosts) const
{
    return "webserver 127.0.0.1 " + std::to_string(port_) + (hosts.empty() ? "" : " " + hosts) + "\n";
}

bool ScriptedServer::listen_now()
{
    sockaddr_in6 addr{};
    socklen_t len = socket_address(address_, port_, &addr);
    listener_ = socket(addr.sin6_family, SOCK_STREAM, 0);
    int on = 1;
    // Lets bind() succeed while old connections on the same port linger in TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return bind(listener_, reinterpret_cast<sockaddr *>(&addr), len) == 0 && listen(listener_, 64) == 0;
}

bool ScriptedServer::has_waiting(int timeout_ms)
{
    pollfd p = {listener_, POLLIN, 0};
    // Without a listener this returns false at once instead of waiting out the timeout.
    return listener_ >= 0 && poll(&p, 1, timeout_ms) == 1;
}

int ScriptedServer::accept_next(int timeout_ms)
{
    if (!has_waiting(timeout_ms))
        return -1;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd >= 0)
        conns_.push_back(fd);
    return fd;
}

void ScriptedServer::close_conn(int fd, bool reset)
{
    if (reset) {
        // Lingering with a zero timeout makes close() drop unsent data and send a reset instead of
        // an orderly end.
        struct linger hard = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(fd);
    // Forgotten here so that the destructor does not close the number again after the system has
    // given it to another descriptor.
    std::erase(conns_, fd);
}

int first_accepting(const std::vector<ScriptedServer *> &servers, int *fd, int timeout_ms)
{
    // A server that is not listening contributes descriptor -1, which poll() ignores. When several
    // are ready, the lowest index wins.
    std::vector<pollfd> listeners;
    for (ScriptedServer *server : servers)
        listeners.push_back({server->listener(), POLLIN, 0});
    if (poll(listeners.data(), listeners.size(), timeout_ms) <= 0)
        return 0;
    for (size_t i = 0; i < listeners.size(); i++) {
        if (listeners[i].revents & POLLIN) {
            *fd = servers[i]->accept_next(0);
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

bool send_text(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error return rather than a SIGPIPE that would end the test process.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string recv_head(int fd, int timeout_ms, std::string *rest)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    size_t head_end;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
        char data[4096];
        ssize_t n = recv_some(fd, data, sizeof data, end);
        if (n <= 0)
            return got;
        got.append(data, static_cast<size_t>(n));
    }
    if (rest != nullptr)
        *rest += got.substr(head_end + 4);
    return got.substr(0, head_end + 4);
}

std::string recv_exact(int fd, size_t n, int timeout_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    while (got.size() < n) {
        char data[65536];
        // Capped at what is still missing, so bytes beyond n stay in the socket for the next read.
        size_t want = n - got.size() < sizeof data ? n - got.size() : sizeof data;
        ssize_t r = recv_some(fd, data, want, end);
        if (r <= 0)
            break;
        got.append(data, static_cast<size_t>(r));
    }
    return got;
}

std::string recv_reply(int fd, int timeout_ms)
{
    std::string rest;
    std::string head = recv_head(fd, timeout_ms, &rest);
    // Head and body each get the full timeout, so the call can take up to twice timeout_ms.
    // Without a Content-Length, only body bytes that arrived along with the head are returned.
    size_t length = content_length(head);
    if (rest.size() < length)
        rest += recv_exact(fd, length - rest.size(), timeout_ms);
    return head + rest;
}

bool stays_quiet(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    // An end of stream or a reset also wakes poll(), so either counts as not quiet.
    return poll(&p, 1, timeout_ms) == 0;
}

bool ends_cleanly(int fd, int timeout_ms, std::string *got)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        char data[65536];
        ssize_t n = recv_some(fd, data, sizeof data, end);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        if (got != nullptr)
            got->append(data, static_cast<size_t>(n));
    }
}

// Each line in headers must bring its own CRLF, since the last CRLF added here is the empty line
// that ends the head.
std::string request(const std::string &line, const std::string &host, const std::string &headers)
{
    return line + "\r\nHost: " + host + "\r\n" + headers + "\r\n";
}

std::string reply_with_body(const std::string &body, const std::string &status,
                            const std::string &headers)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           headers + "\r\n" + body;
}

uint16_t start_proxy(Daemon &daemon, const std::string &lines, bool clock_shim, uint64_t nofile)
{
    LaunchOptions options;
    options.nofile = nofile;
    options.clock_shim = clock_shim;
    return start_proxy(daemon, lines, options);
}

uint16_t start_proxy(Daemon &daemon, const std::string &lines, const LaunchOptions &options)
{
    uint16_t port = free_port();
    std::string config = "listen 127.0.0.1 " + std::to_string(port) + "\nattacklog " +
                         log_path(daemon) + "\n" + lines;
    if (daemon.start_config(config, options) != 0 || daemon.pid() == 0)
        return 0;
    // Serving once a client is accepted and closed.
    return client_closed_by_daemon(port) ? port : 0;
}

std::string log_path(const Daemon &daemon)
{
    return daemon.dir().file("quendril.log");
}

bool toggle_debug_entries(const Daemon &daemon)
{
    // Waiting for delivery matters because a second SIGUSR1 sent while the first is pending would
    // merge with it, and two toggles would act as one.
    return kill(daemon.pid(), SIGUSR1) == 0 && wait_signal_delivered(daemon.pid(), SIGUSR1);
}
