// Routing: what becomes of a request once its head is read. A refused
// request gets the block reply, a broken one is closed, an allowed one goes
// (reverse mode) over the persistent server connection, to the webserver of
// its session cookie or to the balancer's choice, or (forward mode) to the
// address its host names, never to the proxy's own host. Then the server
// connection is reused or made, and forwarding takes over.
#include "engine/quendril.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/currenttime.h"
#include "runtime/pool.h"

constexpr int REUSE_PROBE_SIZE = 8;

// Credentials and cookies never reach the log in the clear.
constexpr const char *HIDDEN_HEADERS[] = {"authorization", "proxy-authorization", "cookie"};
constexpr char HIDDEN_VALUE[] = "(hidden)";

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A byte that some server reads as a line end, or skips.
static bool is_control(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// Blanks and control bytes around the name count for nothing, and neither
// does what stands before a control byte in it: "Cookie : x" and
// "X\vCookie: x" are hidden too.
static bool is_hidden_header(const char *name, int len)
{
    while (len > 0 && (name[len - 1] == ' ' || is_control(name[len - 1])))
        len--;
    int start = len;
    while (start > 0 && !is_control(name[start - 1]))
        start--;
    while (start < len && name[start] == ' ')
        start++;
    for (const char *hidden : HIDDEN_HEADERS) {
        if (strlen(hidden) == static_cast<size_t>(len - start) &&
            strncasecmp(name + start, hidden, static_cast<size_t>(len - start)) == 0)
            return true;
    }
    return false;
}

// The line with the bytes from value up to its line end replaced.
static void add_hidden_line(Buffer *out, const char *line, int len, int value)
{
    int value_end = len;
    if (value_end > value && line[value_end - 1] == '\n')
        value_end--;
    if (value_end > value && line[value_end - 1] == '\r')
        value_end--;
    buffer_add(out, line, value);
    buffer_add(out, HIDDEN_VALUE, sizeof HIDDEN_VALUE - 1);
    buffer_add(out, line + value_end, len - value_end);
}

// Bytes up to and with the first CR that is not the line's end, or all.
static int bare_cr_end(const char *line, int len)
{
    for (int i = 0; i + 1 < len; i++) {
        if (line[i] == '\r' && line[i + 1] != '\n')
            return i + 1;
    }
    return len;
}

// One line, up to and with its LF; the value of a hidden header is replaced
// up to there, and so is a folded line (one that starts with a blank) that
// continues it. A line that is shown ends at a bare CR too, where some
// servers end it, and the bytes behind it are a line of their own. Returns
// the bytes taken; *hidden tells whether they were hidden, for the line
// after them.
static int add_shown_line(Buffer *out, const char *line, int len, bool *hidden)
{
    if (*hidden && len > 0 && is_blank(line[0])) {
        int value = 0;
        while (value < len && is_blank(line[value]))
            value++;
        add_hidden_line(out, line, len, value);
        return len;
    }
    int colon = findchar(line, 0, len, ':');
    *hidden = colon > 0 && is_hidden_header(line, colon);
    if (*hidden) {
        add_hidden_line(out, line, len, skipchar(line, colon + 1, len, ' '));
        return len;
    }
    int taken = bare_cr_end(line, len);
    buffer_add(out, line, taken);
    return taken;
}

// The head as received, with whatever bytes came with it.
static void log_request_head(const Connection *conn)
{
    const Buffer *head = conn->request.buffer;
    Buffer *shown = buffer_alloc(&quendril->scratch_pool);
    bool hidden = false;
    for (int start = 0; start < head->len;) {
        int lf = findchar(head->data, start, head->len, '\n');
        int end = lf < 0 ? head->len : lf + 1;
        start += add_shown_line(shown, head->data + start, end - start, &hidden);
    }
    errorlog_print(quendril->errorlog, &conn->client_addr, shown->data, shown->len);
    buffer_unref(shown);
}

// Body bytes the client still owes when its request is refused: what its
// Content-Length promised beyond the bytes already read.
static uint32_t request_body_due(const Connection *conn)
{
    const HttpRequest *req = &conn->request;
    uint32_t read = conn->body_sent;
    if (req->buffer != nullptr && req->head_len > 0 && req->buffer->len > req->head_len)
        read = std::max(read, static_cast<uint32_t>(req->buffer->len - req->head_len));
    return req->content_length > read ? req->content_length - read : 0;
}

// The loopback forms, and every address of one of the host's interfaces.
static bool is_own_host(const SocketAddress *addr)
{
    const OwnAddresses *own = quendril->ownaddrs;
    return is_localhost(addr) || (own != nullptr && ownaddr_contains(own, addr));
}

static void connect_unless_local(Connection *conn)
{
    if (is_own_host(&conn->server_addr)) {
        conn->error = ECONNREFUSED;
        conn_read_server_reply_done(conn, STATUS_CONNECT_FAILED);
        return;
    }
    conn_connect_to_server(conn);
}

void conn_connect_to_webserver(Connection *conn, int id)
{
    LoadBalancer *balancer = quendril->loadbalancer;
    const SocketAddress *addr = loadbalancer_getaddr(balancer, id);
    loadbalancer_connect_started(balancer, id);
    conn->webserver_id = id;
    conn->server_addr = *addr;
    conn_connect_to_server(conn);
}

// The session cookie names the webserver only when it is valid for the
// host, up, and sessions are on.
static void route_reverse(Connection *conn)
{
    const HttpRequest *req = &conn->request;
    const LoadBalancer *balancer = quendril->loadbalancer;
    if (conn->server_fd != 0) {
        conn->server_addr = conn->persistent_server_addr;
        conn_connect_to_server(conn);
        return;
    }
    int id = req->session;
    if (!(loadbalancer_is_valid(balancer, id, req->host, req->host_len) &&
          !loadbalancer_is_server_down(balancer, id) && Config.enable_sessions))
        id = loadbalancer_get_id(balancer, req->host, req->host_len);
    conn_connect_to_webserver(conn, id);
}

static void route_forward(Connection *conn)
{
    const HttpRequest *req = &conn->request;
    if (parse_ip(req->host, req->host_len, &conn->server_addr, req->port) == 0) {
        connect_unless_local(conn);
        return;
    }
    if (debug_enabled()) {
        errorlog_printf(quendril->errorlog, &conn->client_addr, "Looking up IP address for hostname ");
        errorlog_print(quendril->errorlog, &conn->client_addr, req->host, req->host_len);
    }
    sockets_dnslookup(quendril->sockets, req->host, req->host_len, conn_dnslookup_cb, conn);
}

void conn_read_request_done(Connection *conn, ConnStatus status)
{
    if (debug_enabled()) {
        const Buffer *url = conn->request.url;
        errorlog_printf(quendril->errorlog, &conn->client_addr,
                        "Read http request from client: status=%s, url=%s",
                        conn_status_string(status), url != nullptr ? url->data : "");
    }
    if (debug_enabled() && conn->request.buffer != nullptr)
        log_request_head(conn);
    if (status == STATUS_BAD_REQUEST) {
        conn_debug(conn, "Writing error reply to client");
        conn->drain_left = request_body_due(conn);
        conn_write_error_reply(conn, 400);
    } else if (status != STATUS_SUCCESS) {
        conn_debug(conn, "Closing connection");
        conn_close(conn);
    } else if (Config.webserver_count > 0) {
        route_reverse(conn);
    } else {
        route_forward(conn);
    }
}

void conn_dnslookup_cb(const char *ipv4, void *userdata, int failed)
{
    Connection *conn = static_cast<Connection *>(userdata);
    if (failed) {
        conn->error = failed;
        conn_read_server_reply_done(conn, STATUS_DNS_FAILED);
        return;
    }
    memset(&conn->server_addr, 0, sizeof conn->server_addr);
    conn->server_addr.family = AF_INET;
    memcpy(&conn->server_addr.ipv4, ipv4, sizeof conn->server_addr.ipv4);
    conn->server_addr.port = htons(static_cast<uint16_t>(conn->request.port));
    connect_unless_local(conn);
}

// The whole loopback range and the unspecified address reach the proxy's
// own host, in either family, so none of them may be a forward target.
static int is_local_ipv4(const uint8_t *b)
{
    return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
}

int is_localhost(const SocketAddress *addr)
{
    static constexpr uint8_t zeros[16] = {};
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (addr->family == AF_INET)
        return is_local_ipv4(reinterpret_cast<const uint8_t *>(&addr->ipv4));
    if (addr->family != AF_INET6)
        return 0;
    if (memcmp(addr->ipv6, zeros, 15) == 0 && addr->ipv6[15] <= 1)
        return 1;  // :: and ::1
    return memcmp(addr->ipv6, mapped, sizeof mapped) == 0 && is_local_ipv4(addr->ipv6 + 12);
}

int quendril_init_ownaddrs()
{
    if (Config.webserver_count > 0)
        return 0;
    OwnAddresses *own = static_cast<OwnAddresses *>(heap_alloc(sizeof(OwnAddresses)));
    if (ownaddr_init(own, get_current_time()) < 0) {
        fprintf(stderr, "ERROR: Cannot read the host's own addresses, %s\n", strerror(errno));
        return -1;
    }
    quendril->ownaddrs = own;
    return 0;
}

void quendril_update_ownaddrs(int now)
{
    if (quendril->ownaddrs != nullptr)
        ownaddr_update(quendril->ownaddrs, now);
}

int quendril_ownaddrs_wait()
{
    return quendril->ownaddrs != nullptr ? ownaddr_wait(quendril->ownaddrs) : -1;
}

// Idle and open: the server sent nothing and has not closed.
static bool persistent_is_idle(const Connection *conn)
{
    char scratch[REUSE_PROBE_SIZE];
    ssize_t n = recv(conn->server_fd, scratch, sizeof scratch, 0);
    return n < 0 && (errno == EAGAIN || errno == EINTR || errno == EALREADY || errno == EINPROGRESS);
}

static void close_server(Connection *conn)
{
    sockets_close(quendril->sockets, conn->server_fd);
    conn->server_fd = 0;
}

// On a retry the descriptor is the failed connect's, never a persistent one.
static bool reuse_persistent(Connection *conn)
{
    if (conn->connect_retries > 0 || !persistent_is_idle(conn) ||
        memcmp(&conn->server_addr, &conn->persistent_server_addr, sizeof conn->server_addr) != 0) {
        close_server(conn);
        return false;
    }
    if (debug_enabled())
        errorlog_printf(quendril->errorlog, &conn->client_addr,
                        "Re-using persistent server connection to %s",
                        sockets_to_string(&conn->server_addr));
    return true;
}

// A bind to port 0 makes the kernel search the local port range for a free
// port at once, without knowing the target: with the range full of
// TIME_WAIT sockets, as blocked requests leave it, each search costs
// milliseconds. With this option the port is chosen at the connect, where
// a port in TIME_WAIT towards another target may be reused. A connect that
// still finds no port fails with EADDRNOTAVAIL, a connect failure like any.
static void bind_without_port(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
}

// The configured source address, for a target of its own family only: a
// socket of one family cannot take an address of the other, and without a
// bind the kernel gives each family its own source address, so one daemon
// reaches IPv4 and IPv6 servers alike. 0, or -1 with errno set.
static int bind_source(int fd, int family)
{
    int own = Config.backendip.family == AF_INET6 ? AF_INET6 : AF_INET;
    if (!Config.backendip_set || own != family)
        return 0;
    SocketAddress source = Config.backendip;
    source.port = 0;
    bind_without_port(fd);
    return bind(fd, socketaddress_sa(&source), socketaddress_len(&source));
}

void conn_connect_to_server(Connection *conn)
{
    conn->error = 0;
    if (conn->server_fd != 0 && reuse_persistent(conn)) {
        conn_connect_cb(conn->server_fd, conn, 0);
        return;
    }
    int family = conn->server_addr.family == AF_INET6 ? AF_INET6 : AF_INET;
    int fd = sockets_new(quendril->sockets, family);
    if (fd < 0) {
        conn->error = EMFILE;
        conn_read_server_reply_done(conn, STATUS_CONNECT_FAILED);
        return;
    }
    if (bind_source(fd, family) < 0) {
        conn->error = errno;
        sockets_close(quendril->sockets, fd);
        conn_read_server_reply_done(conn, STATUS_CONNECT_FAILED);
        return;
    }
    conn->server_fd = fd;
    if (debug_enabled())
        errorlog_printf(quendril->errorlog, &conn->client_addr, "Connecting to server %s",
                        sockets_to_string(&conn->server_addr));
    sockets_connect(quendril->sockets, fd, &conn->server_addr, conn_connect_cb, conn);
}
