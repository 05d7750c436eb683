/*
 * Gives a test network namespaces of its own and joins two of them into a closed two-host network.
 * A namespace lives through the descriptor its NetNamespace holds; the thread that made it goes
 * straight back to where it was. Work inside one takes two routes: ip() forks a child that enters
 * it and execs the ip command, while InNamespace moves the calling thread for one scope. A socket
 * stays in the namespace it was created in, so serve_in can hand back a server after the thread
 * has left.
 */
#include "e2e/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "e2e/backend.h"
#include "e2e/daemon.h"

namespace {

constexpr int IP_TIMEOUT_MS = 10000;
constexpr char THREAD_NETNS[] = "/proc/thread-self/ns/net";
// TEST-NET-3: outside the test link, so only a route off the link reaches it.
constexpr char OFF_LINK_IPV4[] = "203.0.113.1";

// Aborts instead of reporting a failure: a thread stuck in the wrong namespace would make its
// later sockets there.
void enter_or_abort(int ns)
{
    if (setns(ns, CLONE_NEWNET) < 0) {
        perror("e2e: back to the test's network namespace");
        abort();
    }
}

[[noreturn]] void exec_ip(int ns, const std::vector<std::string> &args, int err_fd)
{
    int null = open("/dev/null", O_RDWR);
    if (setns(ns, CLONE_NEWNET) < 0 || null < 0)
        _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err_fd, 2);
    // Everything from 3 up goes, the namespace and pipe descriptors included, so setns and the
    // dup2 calls must come first. Each exec below returns only when it failed, which makes the
    // three a list of fallbacks.
    close_range(3, ~0U, 0);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("ip"));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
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
    // Connecting a UDP socket sends nothing, it only looks up a route. The errno test keeps other
    // failures, such as EBADF after a failed socket call, from passing as a missing route.
    bool unreachable = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 &&
                       errno == ENETUNREACH;
    close(fd);
    return inside.ok() && unreachable;
}

}  // namespace

NetNamespace::NetNamespace()
{
    int home = open(THREAD_NETNS, O_RDONLY | O_CLOEXEC);
    if (home < 0)
        return;
    // unshare moves only this thread, so thread-self names the new namespace until enter_or_abort
    // goes back.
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
    // The parent's copy of the write end must go, or read_all would never see the end of the pipe.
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
    // The first step makes both ends of the pair, q1 straight in the host's namespace, and the
    // later steps need them. nodad skips IPv6 duplicate address detection, so those addresses are
    // usable at once.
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
    // Has room for an IPv4 address too, and the family field lies at the same place in both kinds,
    // so socket() gets whichever family was filled in.
    sockaddr_in6 addr;
    socklen_t len = socket_address(address, port, &addr);
    int fd = socket(addr.sin6_family, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}
