/*
 * Builds isolated networks for tests out of Linux network namespaces and runs a delayed DNS server
 * inside them. A namespace is held by an open descriptor; a thread enters it for one scope, and a
 * socket made there stays in it after the thread has gone home. The ip command runs in a forked
 * child that enters the namespace itself, so the test's thread never moves for it. The two-host
 * link is set up by a list of such commands and then checked for having no way out. The name
 * server receives and answers on one thread of its own and shares its query counts under a mutex.
 */
#include "e2e/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "e2e/backend.h"
#include "e2e/daemon.h"

namespace {

constexpr int IP_TIMEOUT_MS = 10000;
// The path goes through thread-self because setns and unshare move the calling thread, not the
// whole process.
constexpr char THREAD_NETNS[] = "/proc/thread-self/ns/net";
// TEST-NET-3: outside the test link, so only a route off the link reaches it.
constexpr char OFF_LINK_IPV4[] = "203.0.113.1";

constexpr int DNS_HEADER_SIZE = 12;
constexpr int DNS_MESSAGE_MAX = 512;
// Bounds two waits: how long a due answer may lie while no query comes, and how long the
// destructor waits for the thread to notice stop_.
constexpr int DNS_POLL_MS = 5;
constexpr int DNS_TYPE_A = 1;

using Clock = std::chrono::steady_clock;

// A thread left in the wrong namespace would run later tests there, so a failed return ends the
// process.
void enter_or_abort(int ns)
{
    if (setns(ns, CLONE_NEWNET) < 0) {
        perror("e2e: back to the test's network namespace");
        abort();
    }
}

// Runs in the forked child and never returns to the test's code. Its own failures end with 126 or
// 127, which the parent sees as a status other than 0.
[[noreturn]] void exec_ip(int ns, const std::vector<std::string> &args, int err_fd)
{
    int null = open("/dev/null", O_RDWR);
    if (setns(ns, CLONE_NEWNET) < 0 || null < 0)
        _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err_fd, 2);
    // Comes after setns and the dup2 calls, since ns and err_fd are among the descriptors closed
    // here.
    close_range(3, ~0U, 0);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("ip"));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    // An exec call returns only when it failed, so the lines below are the next places to try.
    execv("/usr/sbin/ip", argv.data());
    execv("/sbin/ip", argv.data());
    execvp("ip", argv.data());
    _exit(127);
}

std::string read_all(int fd)
{
    std::string text;
    char data[1024];
    ssize_t n;
    while ((n = read(fd, data, sizeof data)) > 0)
        text.append(data, static_cast<size_t>(n));
    return text;
}

// From inside the namespace: no route leads to an address off the link.
bool has_no_route_off_link(const NetNamespace &ns)
{
    InNamespace inside(ns);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, OFF_LINK_IPV4, &addr.sin_addr);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Connecting a UDP socket sends no packet; the kernel just looks up a route. errno is read
    // before close can change it.
    bool unreachable = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 &&
                       errno == ENETUNREACH;
    close(fd);
    // Without the check of inside, the result could describe the caller's own namespace.
    return inside.ok() && unreachable;
}

}  // namespace

NetNamespace::NetNamespace()
{
    // Opened before unshare, as this descriptor is the thread's way back.
    int home = open(THREAD_NETNS, O_RDONLY | O_CLOEXEC);
    if (home < 0)
        return;
    if (unshare(CLONE_NEWNET) == 0) {
        fd_ = open(THREAD_NETNS, O_RDONLY | O_CLOEXEC);
        enter_or_abort(home);
    }
    close(home);
    ok_ = fd_ >= 0 && ip({"link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string NetNamespace::path() const
{
    // Names the test process by its pid, because ip runs in a child where "self" would mean the
    // child, whose copies of the descriptors are closed.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
}

bool NetNamespace::ip(const std::vector<std::string> &args, std::string *err) const
{
    int pipe_fds[2];
    if (fd_ < 0 || pipe2(pipe_fds, O_CLOEXEC) < 0)
        return false;
    ChildProcess child;
    child.pid = fork();
    if (child.pid == 0)
        exec_ip(fd_, args, pipe_fds[1]);
    // The parent's write end must be closed, or read_all would never see the end of the pipe.
    close(pipe_fds[1]);
    child.reaped = child.pid < 0;
    int status = child.wait(IP_TIMEOUT_MS);
    if (status == -1)
        child.stop(SIGKILL);
    std::string text = read_all(pipe_fds[0]);
    close(pipe_fds[0]);
    if (err != nullptr)
        *err = text;
    return status == 0;
}

InNamespace::InNamespace(const NetNamespace &ns)
{
    home_ = open(THREAD_NETNS, O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && ns.fd() >= 0 && setns(ns.fd(), CLONE_NEWNET) == 0;
}

InNamespace::~InNamespace()
{
    // Without a home descriptor the constructor did not call setns, so there is nothing to undo.
    if (home_ < 0)
        return;
    enter_or_abort(home_);
    close(home_);
}

TestNetwork::TestNetwork()
{
    if (!proxy.ok() || !host.ok()) {
        error = "no network namespace of the test's own";
        return;
    }
    const std::string v4 = "/24", v6 = "/64";
    struct Step {
        const NetNamespace *ns;
        std::vector<std::string> args;
    };
    // The order matters: the first step creates both ends of the link, q1 directly in the host's
    // namespace, and the later steps need them. With nodad the IPv6 addresses skip duplicate
    // address detection and are usable without that wait.
    const Step steps[] = {
        {&proxy, {"link", "add", "q0", "type", "veth", "peer", "name", "q1", "netns", host.path()}},
        {&proxy, {"addr", "add", PROXY_IPV4 + v4, "dev", "q0"}},
        {&proxy, {"addr", "add", PROXY_IPV6 + v6, "dev", "q0", "nodad"}},
        {&host, {"addr", "add", HOST_IPV4 + v4, "dev", "q1"}},
        {&host, {"addr", "add", HOST_IPV4_OTHER + v4, "dev", "q1"}},
        {&host, {"addr", "add", HOST_IPV6 + v6, "dev", "q1", "nodad"}},
        {&proxy, {"link", "set", "q0", "up"}},
        {&host, {"link", "set", "q1", "up"}},
    };
    for (const Step &step : steps) {
        std::string err;
        if (!step.ns->ip(step.args, &err)) {
            error = "ip";
            for (const std::string &arg : step.args)
                error += " " + arg;
            error += ": " + err;
            return;
        }
    }
    if (!has_no_route_off_link(proxy)) {
        error = "a route leads off the test link";
        return;
    }
    ok = true;
}

std::unique_ptr<ScriptedServer> serve_in(const NetNamespace &ns, const std::string &address,
                                         uint16_t port)
{
    InNamespace inside(ns);
    auto server = std::make_unique<ScriptedServer>(false, address, port);
    if (!inside.ok() || !server->listen_now())
        return nullptr;
    return server;
}

int connect_to(const std::string &address, uint16_t port)
{
    // The IPv6 structure is large enough for an IPv4 address too; the family stored in it picks
    // the socket's kind.
    sockaddr_in6 addr;
    socklen_t len = socket_address(address, port, &addr);
    int fd = socket(addr.sin6_family, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

namespace {

struct HeldAnswer {
    Clock::time_point due;
    sockaddr_in peer;
    std::string bytes;
};

// The question's name, dotted, and its type; the offset just past the
// question, or -1 for a query that this server does not read.
int parse_question(const uint8_t *q, int len, std::string *name, int *type)
{
    // For the name a.test the offset goes from 12 over the one-letter label to 14, over the
    // four-letter one to 19, where the zero byte ends the name; the result is 24.
    int at = DNS_HEADER_SIZE;
    while (at < len && q[at] != 0) {
        int label = q[at];
        // A DNS label has at most 63 bytes; the second test keeps the label and the byte after it
        // inside the message.
        if (label > 63 || at + 1 + label >= len)
            return -1;
        if (!name->empty())
            *name += '.';
        name->append(reinterpret_cast<const char *>(q + at + 1), static_cast<size_t>(label));
        at += 1 + label;
    }
    // Five bytes must remain: the closing zero, two of type and two of class.
    if (at + 5 > len)
        return -1;
    *type = q[at + 1] << 8 | q[at + 2];
    return at + 5;
}

// The query's header and question, flagged as an authoritative answer,
// with one A record for the address when the question asks for one.
std::string answer_to(const uint8_t *q, int question_end, int type, const uint8_t *addr)
{
    std::string out(reinterpret_cast<const char *>(q), static_cast<size_t>(question_end));
    bool a = type == DNS_TYPE_A;
    out[2] = static_cast<char>(0x84 | (q[2] & 0x01));  // QR, AA, RD as asked
    out[3] = static_cast<char>(0x80);                  // RA, no error
    // The counts are rewritten because any further records of the query were not copied.
    const char counts[8] = {0, 1, 0, static_cast<char>(a ? 1 : 0), 0, 0, 0, 0};
    out.replace(4, 8, counts, 8);
    if (a) {
        const char record[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        out.append(record, sizeof record);
        out.append(reinterpret_cast<const char *>(addr), 4);
    }
    return out;
}

}  // namespace

SlowNameServer::SlowNameServer(const NetNamespace &ns, const std::string &listen_ipv4,
                               const std::string &answer_ipv4, int delay_ms)
    : delay_ms_(delay_ms)
{
    InNamespace inside(ns);
    sockaddr_in6 addr;
    socklen_t len = socket_address(listen_ipv4, 53, &addr);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!inside.ok() || fd < 0 || inet_pton(AF_INET, answer_ipv4.c_str(), answer_) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    // Set before the thread starts, since serve reads it without a lock.
    fd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

SlowNameServer::~SlowNameServer()
{
    // The thread must have ended before its socket is closed.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

int SlowNameServer::queries(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = queries_.find(name);
    return found == queries_.end() ? 0 : found->second;
}

void SlowNameServer::serve()
{
    std::vector<HeldAnswer> held;
    while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, DNS_POLL_MS) == 1) {
            uint8_t q[DNS_MESSAGE_MAX];
            // The delay runs from each query's own arrival: with 300 ms, queries at 0 and 100 ms
            // fall due at 300 and 400 ms.
            HeldAnswer answer{Clock::now() + std::chrono::milliseconds(delay_ms_), {}, {}};
            socklen_t peer_len = sizeof answer.peer;
            ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&answer.peer), &peer_len);
            std::string name;
            int type = 0;
            int end = n > DNS_HEADER_SIZE ? parse_question(q, static_cast<int>(n), &name, &type) : -1;
            if (end > 0) {
                answer.bytes = answer_to(q, end, type, answer_);
                held.push_back(answer);
                std::lock_guard<std::mutex> lock(mutex_);
                // Counted on arrival, whatever the type, so an A and an AAAA query for one name
                // make two.
                queries_[name]++;
            }
        }
        for (auto it = held.begin(); it != held.end();) {
            if (it->due > Clock::now()) {
                ++it;
                continue;
            }
            sendto(fd_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<sockaddr *>(&it->peer),
                   sizeof it->peer);
            it = held.erase(it);
        }
    }
}
