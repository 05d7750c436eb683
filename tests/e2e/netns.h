// Network namespaces of a test's own, for the daemon tests that need server
// addresses other than loopback. They are anonymous: the kernel removes each
// one, with its interfaces, once no descriptor, socket or process holds it,
// so nothing is left behind even when a test dies half-way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ScriptedServer;

class NetNamespace {
public:
    NetNamespace();  // a new one, its loopback interface up
    ~NetNamespace();
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    // How ip's "netns" argument names it from another namespace.
    std::string path() const;
    // Runs the ip command with these arguments inside it; false unless it
    // ended with status 0 (its error output then goes to *err).
    bool ip(const std::vector<std::string> &args, std::string *err = nullptr) const;

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The calling thread works inside the namespace until the scope ends: the
// sockets it makes and the processes it starts belong there.
class InNamespace {
public:
    explicit InNamespace(const NetNamespace &ns);
    ~InNamespace();
    InNamespace(const InNamespace &) = delete;
    InNamespace &operator=(const InNamespace &) = delete;
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

// Two hosts on one link and nothing else: the proxy's and a test host. With
// no route off the link, a name that the hosts file does not hold fails in
// the proxy's namespace without any query leaving the machine.
constexpr const char PROXY_IPV4[] = "198.51.100.1";
constexpr const char HOST_IPV4[] = "198.51.100.2";
constexpr const char HOST_IPV4_OTHER[] = "198.51.100.3";  // a second address of the test host
constexpr const char PROXY_IPV6[] = "2001:db8::1";
constexpr const char HOST_IPV6[] = "2001:db8::2";

struct TestNetwork {
    NetNamespace proxy;
    NetNamespace host;
    bool ok = false;
    std::string error;  // what failed when ok is false
    TestNetwork();
};

// A scripted webserver listening inside the namespace at address and port.
std::unique_ptr<ScriptedServer> serve_in(const NetNamespace &ns, const std::string &address,
                                         uint16_t port);
// A connect to address and port from the calling thread's namespace; the
// descriptor, or -1.
int connect_to(const std::string &address, uint16_t port);
