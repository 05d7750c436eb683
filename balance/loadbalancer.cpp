/*
 * Picks a webserver id by folding over the shared server array, first over the servers whose host
 * names match and then over those that list none. Callers bracket each connection with a started
 * and a done call; these keep the request count, last use time and down flag that the next choice
 * compares. A failed connect marks the server down and starts a test connection, whose callback
 * clears the flag if it succeeds. Servers still down are probed again whenever the periodic check
 * is called.
 */
#include "balance/loadbalancer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/currenttime.h"
#include "runtime/pool.h"

// Zero is a usable array index, so "none yet" has to be negative. The folds work on 0-based
// indexes; only the public functions speak in 1-based ids.
constexpr int NO_INDEX = -1;

static int valid_id(const LoadBalancer *balancer, int id)
{
    return id >= 1 && id <= balancer->count;
}

// Does no range check: callers must have passed the id through valid_id or taken it from a loop
// over 1 to count.
static Webserver *server_of(const LoadBalancer *balancer, int id)
{
    return &balancer->servers[id - 1];
}

void loadbalancer_init(LoadBalancer *balancer, Sockets *sockets, ErrorLog *errorlog,
                       Webserver *servers, int count)
{
    balancer->servers = servers;
    balancer->count = count;
    balancer->errorlog = errorlog;
    balancer->sockets = sockets;
    // Worked out once here, so host names added to the array afterwards would not be noticed.
    balancer->hashosts = 0;
    for (int i = 0; i < count; i++) {
        if (servers[i].nhosts > 0)
            balancer->hashosts = 1;
    }
}

SocketAddress *loadbalancer_getaddr(LoadBalancer *balancer, int id)
{
    if (!valid_id(balancer, id))
        return nullptr;
    return &server_of(balancer, id)->addr;
}

int loadbalancer_is_server_down(const LoadBalancer *balancer, int id)
{
    // An unknown id counts as down.
    if (!valid_id(balancer, id))
        return 1;
    return server_of(balancer, id)->down ? 1 : 0;
}

// The host must equal the name or a leading part of it: bounded by the
// host's length, and a name shorter than the host ends before it does.
static int host_matches(const char *name, const char *host, int host_len, int nocase)
{
    // The length must not be negative, or the cast would make it huge; both callers rule out zero
    // and less first. For the name "example.com", the host "example" (7) matches, while
    // "example.com.uk" (14) fails because the name ends after 11.
    size_t len = static_cast<size_t>(host_len);
    if (strnlen(name, len) < len)
        return 0;
    return nocase ? strncasecmp(name, host, len) == 0 : strncmp(name, host, len) == 0;
}

int loadbalancer_is_valid(const LoadBalancer *balancer, int id, const char *host, int host_len)
{
    if (!valid_id(balancer, id))
        return 0;
    const Webserver *server = server_of(balancer, id);
    // A webserver without host names serves every host, and a request without a host is accepted
    // by any webserver.
    if (server->nhosts == 0 || host_len <= 0)
        return 1;
    for (int i = 0; i < server->nhosts; i++) {
        if (host_matches(server->hosts[i], host, host_len, 1))
            return 1;
    }
    return 0;
}

// One step of the fold over the candidates: a down best always gives way,
// then fewer requests in progress, then the longer unused.
static int loadbalancer_choose(const LoadBalancer *balancer, int best, int candidate)
{
    if (best == NO_INDEX)
        return candidate;
    if (candidate == NO_INDEX)
        return best;
    const Webserver *b = &balancer->servers[best];
    const Webserver *c = &balancer->servers[candidate];
    // Tested before the candidate's own flag, so when all candidates are down the last one wins.
    if (b->down)
        return candidate;
    if (c->down)
        return best;
    // With 2 requests against 1, the server with 1 wins. At equal counts the older lastused
    // decides, and a full tie keeps the earlier index.
    if (c->active != b->active)
        return c->active < b->active ? candidate : best;
    return c->lastused < b->lastused ? candidate : best;
}

static int choose_by_host(const LoadBalancer *balancer, const char *host, int host_len)
{
    int best = NO_INDEX;
    for (int i = 0; i < balancer->count; i++) {
        const Webserver *server = &balancer->servers[i];
        for (int h = 0; h < server->nhosts; h++) {
            // A server with several matching names enters the fold more than once; compared with
            // itself it simply stays the best.
            if (host_matches(server->hosts[h], host, host_len, 0))
                best = loadbalancer_choose(balancer, best, i);
        }
    }
    return best;
}

static int choose_default(const LoadBalancer *balancer)
{
    int best = NO_INDEX;
    for (int i = 0; i < balancer->count; i++) {
        if (balancer->servers[i].nhosts == 0)
            best = loadbalancer_choose(balancer, best, i);
    }
    return best;
}

int loadbalancer_get_id(const LoadBalancer *balancer, const char *host, int host_len)
{
    int best = NO_INDEX;
    if (balancer->hashosts && host_len > 0)
        best = choose_by_host(balancer, host, host_len);
    if (best == NO_INDEX)
        best = choose_default(balancer);
    // With no candidate at all the answer is still id 1, even if that webserver lists other hosts
    // or the array is empty.
    return best == NO_INDEX ? 1 : best + 1;
}

int loadbalancer_get_another_id(LoadBalancer *balancer, int id, const char *host, int host_len)
{
    if (!valid_id(balancer, id))
        return loadbalancer_get_id(balancer, host, host_len);
    Webserver *server = server_of(balancer, id);
    uint8_t was_down = server->down;
    // Marked down only for the length of the choice, so that another candidate is preferred. The
    // same id can still come back, for example when it is the only candidate. The old flag must be
    // restored, since this is not a connect result.
    server->down = 1;
    int choice = loadbalancer_get_id(balancer, host, host_len);
    server->down = was_down;
    return choice;
}

// With a single webserver no end is ever reported, so the count only
// grows; it stops at the top instead of wrapping into a negative load.
void loadbalancer_connect_started(LoadBalancer *balancer, int id)
{
    if (!valid_id(balancer, id))
        return;
    Webserver *server = server_of(balancer, id);
    if (server->active < INT32_MAX)
        server->active++;
    server->lastused = get_current_time();
}

static void send_test_connection(LoadBalancer *balancer, int id);

void loadbalancer_connect_done(LoadBalancer *balancer, int id, int failed)
{
    if (!valid_id(balancer, id))
        return;
    Webserver *server = server_of(balancer, id);
    if (server->active > INT32_MIN)
        server->active--;
    if (!failed) {
        server->down = 0;
    } else if (!server->down) {
        // Only the change from up to down starts a test connection; further failures while the
        // server is down add none.
        server->down = 1;
        send_test_connection(balancer, id);
    }
}

void loadbalancer_check_webservers(LoadBalancer *balancer)
{
    for (int id = 1; id <= balancer->count; id++) {
        if (server_of(balancer, id)->down)
            send_test_connection(balancer, id);
    }
}

static const char *address_text(const LoadBalancer *balancer, int id)
{
    return sockets_to_string(&server_of(balancer, id)->addr);
}

static void connect_status(int fd, void *userdata, int error)
{
    ProbeContext *probe = static_cast<ProbeContext *>(userdata);
    LoadBalancer *balancer = probe->balancer;
    // Only the down flag changes: test connections are never counted in active. On failure the
    // flag stays set for the next check to find.
    if (error == 0)
        server_of(balancer, probe->id)->down = 0;
    else if (Config.enable_debug)
        errorlog_printf(balancer->errorlog, nullptr, "Webserver %s is still down",
                        address_text(balancer, probe->id));
    sockets_close(balancer->sockets, fd);
    free(probe);
}

// Nothing is sent on a test connection, and it is not bound to backendip:
// reaching the webserver at all is what counts.
static void send_test_connection(LoadBalancer *balancer, int id)
{
    if (!valid_id(balancer, id))
        return;
    const SocketAddress *addr = &server_of(balancer, id)->addr;
    int fd = sockets_new(balancer->sockets, addr->family == AF_INET6 ? AF_INET6 : AF_INET);
    // The socket is obtained before the probe is allocated, so giving up here leaves nothing to
    // free. The server stays down until a later check.
    if (fd < 0)
        return;
    ProbeContext *probe = static_cast<ProbeContext *>(heap_alloc(sizeof(ProbeContext)));
    probe->balancer = balancer;
    probe->id = id;
    if (Config.enable_debug)
        errorlog_printf(balancer->errorlog, nullptr, "Checking if webserver %s is up",
                        address_text(balancer, id));
    // From here the probe belongs to connect_status, which frees it and closes the socket, so
    // neither may be used after this call.
    sockets_connect(balancer->sockets, fd, addr, connect_status, probe);
}
