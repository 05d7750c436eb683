// The one global settings record, filled once at start-up by config_init,
// and the socket-address record that every subsystem passes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "config/pattern.h"

// Laid out as sockaddr_in6 so it can hold either family and go to bind,
// connect and accept directly; with AF_INET its first bytes are a sockaddr_in.
// Any family other than AF_INET6 is read as IPv4.
struct SocketAddress {
    uint16_t family;
    uint16_t port;  // network byte order
    union {
        uint32_t ipv4;      // AF_INET: the address, network byte order
        uint32_t flowinfo;  // AF_INET6
    };
    uint8_t ipv6[16];   // AF_INET6: the address, network order
    uint32_t scope_id;  // AF_INET6
};
static_assert(sizeof(SocketAddress) == sizeof(sockaddr_in6));
static_assert(offsetof(SocketAddress, port) == offsetof(sockaddr_in6, sin6_port));
static_assert(offsetof(SocketAddress, ipv4) == offsetof(sockaddr_in, sin_addr));
static_assert(offsetof(SocketAddress, ipv6) == offsetof(sockaddr_in6, sin6_addr));
static_assert(offsetof(SocketAddress, scope_id) == offsetof(sockaddr_in6, sin6_scope_id));

// The length that bind and connect are given: 28 bytes for IPv6, else 16.
inline socklen_t socketaddress_len(const SocketAddress *addr)
{
    return addr->family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

inline sockaddr *socketaddress_sa(SocketAddress *addr)
{
    return reinterpret_cast<sockaddr *>(addr);
}

inline const sockaddr *socketaddress_sa(const SocketAddress *addr)
{
    return reinterpret_cast<const sockaddr *>(addr);
}

int parse_ip(const char *text, int len, SocketAddress *addr, int port);

constexpr int CONFIG_MAX_LISTEN = 16;
constexpr int CONFIG_PROBE_RESERVED = 5;
constexpr int CONFIG_MAX_WEBSERVERS = 64;
constexpr int WEBSERVER_MAX_HOSTS = 32;
constexpr int CONFIG_HOSTNAME_SIZE = 80;

struct Webserver {
    SocketAddress addr;
    char *hosts[WEBSERVER_MAX_HOSTS];  // heap copies, letter case kept
    int32_t nhosts;
    // Run-time fields, zero at start-up, kept by the balancer.
    int32_t active;    // requests started and not yet finished
    int32_t lastused;  // cached-clock second of the last request started
    uint8_t down;
};

struct QuendrilConfig {
    SocketAddress listen[CONFIG_MAX_LISTEN];
    int32_t listen_count;
    Webserver webserver[CONFIG_MAX_WEBSERVERS];
    int32_t webserver_count;  // 0: forward mode; > 0: reverse mode
    SocketAddress backendip;
    uint8_t backendip_set;  // a backendip line gave it; else server sockets are not bound
    uint8_t enable_dns_caching;
    int32_t dns_expires;  // seconds
    uint32_t uid;
    uint32_t gid;
    char *user;            // the account the `user` key names, or null
    char *attacklog;       // NUL-terminated, or null: no log output at all
    char *errorpage;       // raw bytes, no NUL
    int32_t errorpage_size;
    uint8_t enable_debug;  // toggled by SIGUSR1
    uint8_t enable_sessions;
    int32_t maxfds;  // the descriptor limit: the probe's sockets + CONFIG_PROBE_RESERVED
    char hostname[CONFIG_HOSTNAME_SIZE];
    uint8_t enable_sec_error;
    uint8_t enable_sec_method;
    uint8_t enable_sec_getsql;
    uint8_t enable_sec_postsql;
    uint8_t enable_sec_cookiesql;
    uint8_t enable_sec_xss;
    uint8_t enable_sec_overflow;
    uint8_t enable_sec_upload;
    int32_t max_url_length;
    ConfigPattern *get_sqlfilter;
    ConfigPattern *post_sqlfilter;
    ConfigPattern *cookie_sqlfilter;
    ConfigPattern *xss_filter;
    ConfigPattern *overflow_filter;
    ConfigPattern *upload_filter;
};

extern QuendrilConfig Config;

int config_init(const char *path);

// Opens a path that must name a regular file (the error page, the log).
// O_NONBLOCK keeps the open itself from waiting for the other end of a FIFO
// or for a device; the file is then checked and O_NONBLOCK cleared. The
// descriptor and its status, or -1 with *failure set to the error's text.
int config_open_regular(const char *path, int flags, mode_t mode, struct stat *status,
                        const char **failure);
