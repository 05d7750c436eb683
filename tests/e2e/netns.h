// Network namespaces of a test's own, for the daemon tests that need server
// addresses other than loopback. They are anonymous: the kernel removes each
// one, with its interfaces, once no descriptor, socket or process holds it,
// so nothing is left behind even when a test dies half-way.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// A name server of the test's own on UDP port 53 inside a namespace: it
// answers every query for an A record with one address, each answer held
// back for delay_ms after its query came, queries answered side by side.
// Other queries get an answer without records.
class SlowNameServer {
public:
    SlowNameServer(const NetNamespace &ns, const std::string &listen_ipv4, const std::string &answer_ipv4,
                   int delay_ms);
    ~SlowNameServer();
    SlowNameServer(const SlowNameServer &) = delete;
    SlowNameServer &operator=(const SlowNameServer &) = delete;

    bool ok() const { return fd_ >= 0; }
    // How many queries came for this name (without the final dot).
    int queries(const std::string &name);

private:
    void serve();
    int fd_ = -1;
    uint8_t answer_[4] = {};
    int delay_ms_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, int> queries_;
    std::thread thread_;
};
