#include "net/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/currenttime.h"
#include "runtime/pool.h"

constexpr int CONNECT_TIMEOUT_BALANCED = 10;  // more than one webserver: fail over soon
constexpr int CONNECT_TIMEOUT = 80;
constexpr int WRITE_TIMEOUT_BASE = 10;
constexpr int CLOSE_DRAIN_SIZE = 1024;
constexpr int DNS_NAME_MAX = DNS_NAME_SIZE - 1;

constexpr int STEP_MAX_LOOKUPS = 8192;
constexpr int STEP_READY_PASSES = 3;
constexpr int STEP_PASS_MAX = 2048;
constexpr int STEP_ACCEPT_MAX = 80;
constexpr int STEP_SCAN_INTERVAL = 3;
constexpr int STEP_SCAN_FIRST_FD = 3;

enum SocketKind { SOCKET_CLIENT = 1, SOCKET_SERVER = 2 };

// Descriptors index the slot table directly; one beyond it is never indexed.
static int in_table(int fd)
{
    return fd >= 0 && fd < Config.maxfds + SOCKETS_SLOT_EXTRA;
}

static void *fd_item(int fd)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(fd));
}

static int item_fd(void *item)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(item));
}

static int ignore_errno(int err)
{
    return err == EINTR || err == EAGAIN || err == EALREADY || err == EINPROGRESS;
}

// Every completed operation clears its mask and most operations complete
// without waiting, so a modify to the mask epoll already holds is skipped:
// a body relay then makes no epoll call at all. A descriptor that
// handle_event took out of the set while idle goes back in with its next
// operation that waits.
static void epoll_set(Sockets *sockets, int fd, int op, uint32_t mask)
{
    SocketSlot *slot = &sockets->slots[fd];
    int32_t wanted = op == EPOLL_CTL_DEL ? -1 : static_cast<int32_t>(mask);
    if (op == EPOLL_CTL_MOD && (slot->events == wanted || (slot->events == -1 && mask == 0)))
        return;
    epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = mask != 0 ? mask | EPOLLERR | EPOLLHUP : 0;
    event.data.fd = fd;
    if (epoll_ctl(sockets->epfd, op, fd, &event) < 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        epoll_ctl(sockets->epfd, EPOLL_CTL_ADD, fd, &event);
    slot->events = wanted;
}

static void set_nonblock(Sockets *sockets, int fd)
{
    fcntl(fd, F_SETFL, O_NONBLOCK);
    sockets->slots[fd].registered = 1;
    epoll_set(sockets, fd, EPOLL_CTL_ADD, EPOLLIN);
    if (fd > sockets->maxfd)
        sockets->maxfd = fd;
}

// A proxy writes a head and then the body pieces behind it as separate
// sends; with Nagle's rule a small one waits for the peer's delayed
// acknowledgement of the one before, some 40 ms per exchange.
static void set_nodelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

static void socket_added(Sockets *sockets, int fd, int kind)
{
    SocketSlot *slot = &sockets->slots[fd];
    if (kind == SOCKET_CLIENT) {
        sockets->clients++;
        slot->is_client = 1;
    } else {
        slot->is_client = 0;
    }
}

static void clear_event(Sockets *sockets, int fd)
{
    SocketSlot *slot = &sockets->slots[fd];
    uint8_t registered = slot->registered;
    uint8_t is_client = slot->is_client;
    int32_t events = slot->events;
    memset(slot, 0, sizeof *slot);
    slot->registered = registered;
    slot->is_client = is_client;
    slot->events = events;
    epoll_set(sockets, fd, EPOLL_CTL_MOD, 0);
}

static void queue_ready(Sockets *sockets, int fd)
{
    queue_add_fast(&sockets->ready, fd_item(fd));
}

// One read attempt: one recv into the Buffer's free room. Fewer bytes than
// asked for mean the socket is drained: a second recv would only learn that
// it blocks, and bytes that come later are reported by the next wait (the
// registration is level-triggered). So a read that leaves room in its
// Buffer, without an error or eof, drained the socket. The Buffer never
// grows; a read started on a full Buffer ends with eof at once.
static void do_read(Sockets *sockets, int fd)
{
    SocketSlot *slot = &sockets->slots[fd];
    Buffer *buf = slot->buffer;
    int start = buf->len;
    ssize_t n = 0;
    errno = 0;
    if (buf->len < buf->capacity) {
        n = recv(fd, buf->data + buf->len, static_cast<size_t>(buf->capacity - buf->len), 0);
        if (n > 0)
            buf->len += static_cast<int32_t>(n);
    }
    slot->error = n < 0 ? errno : 0;
    // On a full Buffer no recv was made: it stands for a recv of 0 bytes,
    // which is end-of-stream, whatever the kernel would say to a 0-byte recv.
    slot->eof = n == 0 ? 1 : 0;
    if (ignore_errno(slot->error))
        slot->error = 0;
    if (buf->len == start && slot->error == 0 && slot->eof == 0) {
        slot->status = SLOT_ARMED;
        epoll_set(sockets, fd, EPOLL_CTL_MOD, EPOLLIN);
    } else {
        slot->status = SLOT_DONE;
    }
    if (buf->len < buf->capacity)
        buf->data[buf->len] = '\0';
    queue_ready(sockets, fd);
}

// The bytes of a write not sent yet, from where the last attempt stopped:
// the rest of the Buffer, then of the tail from its start. Returns the
// count of parts.
static int unsent_parts(const SocketSlot *slot, iovec parts[2])
{
    int count = 0;
    int skip = slot->written;
    const Buffer *part_of[2] = {slot->buffer, slot->tail};
    const int start_of[2] = {0, slot->tail_start};
    for (int i = 0; i < 2; i++) {
        if (part_of[i] == nullptr)
            continue;
        int len = part_of[i]->len - start_of[i];
        if (skip >= len) {
            skip -= len;
            continue;
        }
        parts[count].iov_base = part_of[i]->data + start_of[i] + skip;
        parts[count].iov_len = static_cast<size_t>(len - skip);
        count++;
        skip = 0;
    }
    return count;
}

static void do_write(Sockets *sockets, int fd)
{
    SocketSlot *slot = &sockets->slots[fd];
    iovec parts[2];
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = parts;
    slot->error = 0;
    slot->status = SLOT_DONE;
    while ((msg.msg_iovlen = static_cast<size_t>(unsent_parts(slot, parts))) > 0) {
        ssize_t n = sendmsg(fd, &msg, slot->more ? MSG_MORE : 0);
        if (n > 0) {
            slot->written += static_cast<int32_t>(n);
        } else if (n < 0 && ignore_errno(errno)) {
            slot->status = SLOT_ARMED;
            epoll_set(sockets, fd, EPOLL_CTL_MOD, EPOLLOUT);
            break;
        } else {
            slot->error = n < 0 ? errno : EPIPE;
            break;
        }
    }
    queue_ready(sockets, fd);
}

// A connect to a port of this host where nothing listens may be given that
// very port as its own, and TCP then joins the socket to itself: what is
// written comes back as the peer's answer, and the socket holds the port
// against the server when it comes back. The peer's port is the target's,
// so only a local port equal to it calls for the second look.
static bool reached_itself(int fd, const SocketAddress *target)
{
    SocketAddress local, peer;
    memset(&local, 0, sizeof local);
    memset(&peer, 0, sizeof peer);
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (getsockname(fd, socketaddress_sa(&local), &local_len) < 0 || local.port != target->port ||
        getpeername(fd, socketaddress_sa(&peer), &peer_len) < 0)
        return false;
    if (local.family != peer.family || local.port != peer.port)
        return false;
    if (local.family == AF_INET6)
        return memcmp(local.ipv6, peer.ipv6, sizeof local.ipv6) == 0;
    return local.ipv4 == peer.ipv4;
}

// The result of a connect that has ended without an error. One that reached
// itself is refused like a connect to a closed port. Its connection is reset
// at once, which frees the port where a close would leave it in TIME_WAIT
// for a minute; the descriptor stays the caller's to close, as after any
// failed connect.
static int connected_error(int fd, const SocketAddress *target)
{
    if (!reached_itself(fd, target))
        return 0;
    sockaddr unspecified;
    memset(&unspecified, 0, sizeof unspecified);
    unspecified.sa_family = AF_UNSPEC;
    connect(fd, &unspecified, sizeof unspecified);
    return ECONNREFUSED;
}

// Tests whether a connect that would block has ended; never at its start.
static void do_connect(Sockets *sockets, int fd)
{
    SocketSlot *slot = &sockets->slots[fd];
    int value = 0;
    socklen_t len = sizeof value;
    int rc;
    errno = 0;
    do {
        rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        slot->error = EINVAL;
        slot->status = SLOT_DONE;
    } else if (ignore_errno(value)) {
        slot->error = value;
        slot->status = SLOT_ARMED;
        epoll_set(sockets, fd, EPOLL_CTL_MOD, EPOLLOUT);
    } else {
        slot->error = value != 0 ? value : connected_error(fd, &slot->addr);
        slot->status = SLOT_DONE;
    }
    queue_ready(sockets, fd);
}

static void do_read_callback(Sockets *sockets, int fd)
{
    SocketSlot *slot = &sockets->slots[fd];
    ReadCallback callback = slot->read_cb;
    void *userdata = slot->userdata;
    Buffer *buf = slot->buffer;
    int error = slot->error;
    int eof = slot->eof;
    clear_event(sockets, fd);
    callback(fd, userdata, buf, error, eof);
}

static void do_write_callback(Sockets *sockets, int fd)
{
    SocketSlot *slot = &sockets->slots[fd];
    WriteCallback callback = slot->write_cb;
    void *userdata = slot->userdata;
    Buffer *buf = slot->buffer;
    int error = slot->error;
    clear_event(sockets, fd);
    callback(fd, userdata, buf, error);
}

static void do_connect_callback(Sockets *sockets, int fd)
{
    SocketSlot *slot = &sockets->slots[fd];
    ConnectCallback callback = slot->connect_cb;
    void *userdata = slot->userdata;
    int error = slot->error;
    clear_event(sockets, fd);
    callback(fd, userdata, error);
}

// The listeners go back into epoll: at the next wait they report the
// connections that waited meanwhile. A listener closed while paused is not.
static void resume_accepting(Sockets *sockets)
{
    for (int i = 0; i < sockets->paused_count; i++) {
        int listener = sockets->paused[i];
        if (sockets->slots[listener].op == OP_LISTEN)
            epoll_set(sockets, listener, EPOLL_CTL_MOD, EPOLLIN);
    }
    sockets->paused_count = 0;
    sockets->out_of_descriptors = 0;
}

// Descriptors the daemon holds beside its client and server sockets, all
// opened after the descriptor probe, which found only 0 to 2 open: the epoll
// instance and its wake descriptor, the pid file while it is written, the
// listeners, the error log's and the attack log's, and in forward mode the
// resolver threads' during their lookups and the netlink socket that reads
// the host's own addresses.
static int held_descriptors()
{
    int held = 3 + Config.listen_count;
    if (Config.attacklog != nullptr)
        held += 2;
    if (Config.webserver_count == 0)
        held += DNS_THREADS * DNS_THREAD_DESCRIPTORS + 1;
    return held;
}

// The wait of a step may last seconds, so what other threads hand to the
// loop (lookup answers) and the stop signal write this descriptor to end
// it. It has no slot: the event loop knows it by its number.
static void open_wake(Sockets *sockets)
{
    sockets->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.fd = sockets->wakefd;
    if (sockets->wakefd < 0 || epoll_ctl(sockets->epfd, EPOLL_CTL_ADD, sockets->wakefd, &event) < 0) {
        fprintf(stderr, "quendril: cannot create the wake descriptor: %s\n", strerror(errno));
        exit(1);
    }
}

void sockets_init(Sockets *sockets)
{
    size_t nslots = static_cast<size_t>(Config.maxfds) + SOCKETS_SLOT_EXTRA;
    memset(sockets, 0, sizeof *sockets);
    sockets->slots = static_cast<SocketSlot *>(heap_calloc(nslots, sizeof(SocketSlot)));
    sockets->now = static_cast<int32_t>(time(nullptr));
    sockets->lastscan = sockets->now;
    sockets->epfd = epoll_create(static_cast<int>(nslots));
    if (sockets->epfd < 0) {
        fprintf(stderr, "quendril: cannot create the epoll instance: %s\n", strerror(errno));
        exit(1);
    }
    sockets->events = static_cast<epoll_event *>(heap_calloc(nslots, sizeof(epoll_event)));
    open_wake(sockets);
    queue_init(&sockets->ready, Config.maxfds);
    // Every client needs room for its server connection, and the balancer
    // for one test connection per webserver.
    sockets->maxclients = (Config.maxfds - CONFIG_PROBE_RESERVED - held_descriptors() -
                           Config.webserver_count) / 2;
    if (Config.webserver_count == 0) {
        sockets->dns = static_cast<DnsResolver *>(heap_alloc(sizeof(DnsResolver)));
        dns_init(sockets->dns, Config.enable_dns_caching ? DNS_CACHE_ENTRIES : 0,
                 Config.dns_expires, sockets->wakefd);
    }
}

int sockets_new(Sockets *sockets, int family)
{
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (!in_table(fd)) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    set_nonblock(sockets, fd);
    set_nodelay(fd);
    return fd;
}

void sockets_listen(Sockets *sockets, int fd, AcceptCallback callback, void *userdata)
{
    if (!in_table(fd))
        return;
    SocketSlot *slot = &sockets->slots[fd];
    slot->op = OP_LISTEN;
    slot->accept_cb = callback;
    slot->userdata = userdata;
    slot->deadline = 0;
}

void sockets_read_timeout(Sockets *sockets, int fd, Buffer *buf, int timeout,
                          ReadCallback callback, void *userdata)
{
    if (!in_table(fd))
        return;
    SocketSlot *slot = &sockets->slots[fd];
    slot->op = OP_READ;
    slot->read_cb = callback;
    slot->userdata = userdata;
    slot->buffer = buf;
    slot->deadline = sockets->now + timeout;
    do_read(sockets, fd);
}

void sockets_read(Sockets *sockets, int fd, Buffer *buf, ReadCallback callback, void *userdata)
{
    sockets_read_timeout(sockets, fd, buf, SOCKETS_READ_TIMEOUT, callback, userdata);
}

// A waiting read has taken no bytes from the socket: what came since stays
// there for the next read. An entry of it left on the ready queue only
// looks at the slot again, as every entry does.
int sockets_cancel_read(Sockets *sockets, int fd)
{
    if (!in_table(fd))
        return 0;
    const SocketSlot *slot = &sockets->slots[fd];
    if (slot->op != OP_READ || (slot->status != SLOT_ARMED && slot->status != SLOT_PARKED))
        return 0;
    clear_event(sockets, fd);
    return 1;
}

int sockets_take_read(Sockets *sockets, int fd, int *error, int *eof)
{
    if (!in_table(fd) || sockets->slots[fd].op != OP_READ)
        return 0;
    const SocketSlot *slot = &sockets->slots[fd];
    int done = slot->status == SLOT_DONE;
    if (done) {
        *error = slot->error;
        *eof = slot->eof;
    }
    clear_event(sockets, fd);
    return done;
}

void sockets_write(Sockets *sockets, int fd, Buffer *buf, WriteCallback callback, void *userdata)
{
    WriteOptions options = {nullptr, 0, 0, 0};
    sockets_write_with(sockets, fd, buf, &options, callback, userdata);
}

void sockets_write_timeout(Sockets *sockets, int fd, Buffer *buf, int timeout,
                           WriteCallback callback, void *userdata)
{
    WriteOptions options = {nullptr, 0, timeout, 0};
    sockets_write_with(sockets, fd, buf, &options, callback, userdata);
}

static int64_t write_deadline(const Buffer *buf, const WriteOptions *options)
{
    if (options->timeout > 0)
        return int64_t{get_current_time()} + options->timeout;
    int64_t len = buf->len;
    if (options->tail != nullptr)
        len += options->tail->len - options->tail_start;
    return int64_t{get_current_time()} + WRITE_TIMEOUT_BASE + (12 * len) / 1024;
}

void sockets_write_with(Sockets *sockets, int fd, Buffer *buf, const WriteOptions *options,
                        WriteCallback callback, void *userdata)
{
    if (!in_table(fd))
        return;
    SocketSlot *slot = &sockets->slots[fd];
    slot->op = OP_WRITE;
    slot->written = 0;
    slot->write_cb = callback;
    slot->userdata = userdata;
    slot->buffer = buf;
    slot->tail = options->tail;
    slot->tail_start = options->tail_start;
    slot->more = options->more;
    slot->deadline = static_cast<int32_t>(std::min<int64_t>(write_deadline(buf, options), INT32_MAX));
    do_write(sockets, fd);
}

// Setting TCP_NODELAY, though it is set already, sends what the socket
// holds back.
void sockets_push(Sockets *sockets, int fd)
{
    (void)sockets;
    if (in_table(fd))
        set_nodelay(fd);
}

int sockets_unread(const Sockets *sockets, int fd)
{
    (void)sockets;
    int n = 0;
    if (!in_table(fd) || ioctl(fd, FIONREAD, &n) < 0)
        return 0;
    return n;
}

void sockets_connect(Sockets *sockets, int fd, const SocketAddress *addr,
                     ConnectCallback callback, void *userdata)
{
    if (!in_table(fd))
        return;
    SocketSlot *slot = &sockets->slots[fd];
    socket_added(sockets, fd, SOCKET_SERVER);
    slot->op = OP_CONNECT;
    slot->connect_cb = callback;
    slot->userdata = userdata;
    slot->addr = *addr;
    int timeout = Config.webserver_count > 1 ? CONNECT_TIMEOUT_BALANCED : CONNECT_TIMEOUT;
    slot->deadline = get_current_time() + timeout;
    int rc;
    errno = 0;
    do {
        rc = connect(fd, socketaddress_sa(&slot->addr), socketaddress_len(&slot->addr));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 || errno == EISCONN) {
        slot->error = connected_error(fd, &slot->addr);
        slot->status = SLOT_DONE;
    } else {
        slot->error = errno;
        if (slot->error != 0 && ignore_errno(slot->error)) {
            slot->status = SLOT_ARMED;
            epoll_set(sockets, fd, EPOLL_CTL_MOD, EPOLLOUT);
        } else {
            slot->status = SLOT_DONE;
        }
    }
    queue_ready(sockets, fd);
}

void sockets_close(Sockets *sockets, int fd)
{
    if (!in_table(fd)) {
        if (fd >= 0)
            close(fd);
        return;
    }
    epoll_set(sockets, fd, EPOLL_CTL_DEL, 0);
    shutdown(fd, SHUT_WR);
    SocketSlot *slot = &sockets->slots[fd];
    if (slot->is_client)
        sockets->clients--;
    memset(slot, 0, sizeof *slot);
    if (sockets->out_of_descriptors || sockets->clients < sockets->maxclients)
        resume_accepting(sockets);
    if (fd == sockets->maxfd && sockets->maxfd > 0) {
        int lower = fd - 1;
        while (lower > 0 && !sockets->slots[lower].registered)
            lower--;
        sockets->maxfd = lower;
    }
    char scratch[CLOSE_DRAIN_SIZE];
    (void)!recv(fd, scratch, sizeof scratch, 0);
    close(fd);
}

// A name longer than a request holds is not cut short, since its first
// bytes name another host: that lookup fails instead, delivered like any.
void sockets_dnslookup(Sockets *sockets, const char *name, int len,
                       DnsCallback callback, void *userdata)
{
    DnsResolver *resolver = sockets->dns;
    DnsRequest *request = dns_alloc_request(resolver);
    memset(request, 0, sizeof *request);
    request->callback = callback;
    request->userdata = userdata;
    if (len < 0 || len > DNS_NAME_MAX) {
        request->failed = 1;
        queue_add(&resolver->results, request);
        return;
    }
    memcpy(request->name, name, static_cast<size_t>(len));
    request->name[len] = '\0';
    request->len = static_cast<int16_t>(len);
    dns_lookup(resolver, request);
}

const char *sockets_to_string(const SocketAddress *addr)
{
    static char text[64];
    if (addr->family == AF_INET6) {
        char ip[50];
        inet_ntop(AF_INET6, addr->ipv6, ip, sizeof ip);
        snprintf(text, sizeof text, "%s:%u", ip, static_cast<unsigned>(ntohs(addr->port)));
    } else {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&addr->ipv4);
        snprintf(text, sizeof text, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3],
                 static_cast<unsigned>(ntohs(addr->port)));
    }
    return text;
}

// ---- The event-loop step ----

static void deliver_lookups(Sockets *sockets)
{
    DnsRequest *done[STEP_MAX_LOOKUPS];
    int n = dns_getresults(sockets->dns, done, STEP_MAX_LOOKUPS);
    for (int i = 0; i < n; i++) {
        DnsCallback callback = done[i]->callback;
        void *userdata = done[i]->userdata;
        char addr[4];
        memcpy(addr, done[i]->addr, sizeof addr);
        int failed = done[i]->failed;
        dns_free_request(sockets->dns, done[i]);
        callback(addr, userdata, failed);
    }
}

static void dispatch_callback(Sockets *sockets, int fd)
{
    switch (sockets->slots[fd].op) {
    case OP_READ: do_read_callback(sockets, fd); break;
    case OP_WRITE: do_write_callback(sockets, fd); break;
    case OP_CONNECT: do_connect_callback(sockets, fd); break;
    default: break;
    }
}

static void attempt(Sockets *sockets, int fd)
{
    switch (sockets->slots[fd].op) {
    case OP_READ: do_read(sockets, fd); break;
    case OP_WRITE: do_write(sockets, fd); break;
    case OP_CONNECT: do_connect(sockets, fd); break;
    default: break;
    }
}

static int has_io_op(const SocketSlot *slot)
{
    return slot->op == OP_READ || slot->op == OP_WRITE || slot->op == OP_CONNECT;
}

static int expired(const SocketSlot *slot, int clock)
{
    return slot->deadline > 0 && clock > slot->deadline;
}

static void time_out(Sockets *sockets, int fd)
{
    sockets->slots[fd].error = ETIMEDOUT;
    sockets->slots[fd].status = SLOT_DONE;
    dispatch_callback(sockets, fd);
}

static void ready_pass(Sockets *sockets)
{
    void *items[STEP_PASS_MAX];
    int clock = get_current_time();
    int n = queue_remove_many(&sockets->ready, items, STEP_PASS_MAX);
    for (int i = 0; i < n; i++) {
        int fd = item_fd(items[i]);
        SocketSlot *slot = &sockets->slots[fd];
        if (!has_io_op(slot))
            continue;
        if (slot->status == SLOT_DONE) {
            dispatch_callback(sockets, fd);
        } else if (slot->status == SLOT_ARMED) {
            if (expired(slot, clock)) {
                time_out(sockets, fd);
            } else if (slot->pending) {
                slot->pending = 0;
                attempt(sockets, fd);
            } else {
                slot->status = SLOT_PARKED;
            }
        }
    }
}

// A paused listener leaves the set until a socket is closed: a client that
// ends makes room, and any closed descriptor may be the one accept lacked.
static void pause_accepting(Sockets *sockets, int listener, int out_of_descriptors)
{
    if (sockets->paused_count >= CONFIG_MAX_LISTEN)
        return;
    epoll_set(sockets, listener, EPOLL_CTL_DEL, 0);
    sockets->paused[sockets->paused_count++] = listener;
    sockets->out_of_descriptors |= static_cast<uint8_t>(out_of_descriptors);
}

static int want_of_descriptors(int err)
{
    return err == EMFILE || err == ENFILE;
}

// Each accepted socket uses two units of the allowance and an interrupted
// accept one, so one event takes at most half the allowance in clients.
static void accept_clients(Sockets *sockets, int listener)
{
    int allowance = std::min(STEP_ACCEPT_MAX, sockets->maxclients - sockets->clients);
    if (allowance <= 0) {
        pause_accepting(sockets, listener, 0);
        return;
    }
    SocketAddress addr;
    memset(&addr, 0, sizeof addr);
    int used = 0;
    do {
        socklen_t len = sizeof addr;
        int fd = accept(listener, socketaddress_sa(&addr), &len);
        used++;
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            if (want_of_descriptors(errno))
                pause_accepting(sockets, listener, 1);
            break;
        }
        if (!in_table(fd)) {
            close(fd);
            continue;
        }
        set_nonblock(sockets, fd);
        set_nodelay(fd);
        socket_added(sockets, fd, SOCKET_CLIENT);
        SocketSlot *slot = &sockets->slots[listener];
        slot->accept_cb(fd, addr, slot->userdata);
        used++;
    } while (used < allowance);
}

static void handle_event(Sockets *sockets, const epoll_event *event)
{
    int fd = event->data.fd;
    if (fd == sockets->wakefd) {
        eventfd_t count;
        eventfd_read(fd, &count);
        return;
    }
    if (!in_table(fd))
        return;
    SocketSlot *slot = &sockets->slots[fd];
    if (!slot->registered)
        return;
    // epoll reports an error or hang-up whatever the mask, on every wait: an
    // idle descriptor (a kept server connection the server reset) would
    // keep the loop from ever waiting, so it leaves the set until its next
    // operation, which then finds the error itself.
    if (slot->op == OP_IDLE) {
        if (event->events & (EPOLLERR | EPOLLHUP))
            epoll_set(sockets, fd, EPOLL_CTL_DEL, 0);
        return;
    }
    int input = (event->events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    int output = (event->events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
    int wanted = slot->op == OP_READ ? input : output;
    if (slot->op == OP_LISTEN) {
        if (input)
            accept_clients(sockets, fd);
    } else if (wanted) {
        if (slot->status == SLOT_PARKED)
            attempt(sockets, fd);
        else
            slot->pending = 1;
    } else if (slot->op != OP_READ && input) {
        slot->pending = 1;
    }
}

// Descriptors that other threads held (the resolver's) are freed without a
// close of the set's, so accepting is also tried again at every scan.
static void deadline_scan(Sockets *sockets)
{
    if (sockets->out_of_descriptors)
        resume_accepting(sockets);
    sockets->lastscan = sockets->now;
    int last = sockets->maxfd;
    int clock = get_current_time();
    for (int fd = STEP_SCAN_FIRST_FD; fd <= last; fd++) {
        SocketSlot *slot = &sockets->slots[fd];
        if (slot->registered && slot->op != OP_IDLE && slot->status == SLOT_PARKED &&
            expired(slot, clock))
            time_out(sockets, fd);
    }
}

// Most reads and writes complete at once and arm nothing in epoll, and a
// cache hit queued by this step's callbacks writes no wake descriptor, so
// the step waits only when it left no work behind. Then it waits at most
// until its next deadline scan is due, and never longer than the scan
// interval, so a clock set back does not hold the scans off longer than
// the scan rule itself does.
static int step_wait(Sockets *sockets, int timeout)
{
    if (!queue_is_empty(&sockets->ready))
        return 0;
    if (sockets->dns != nullptr && queue_length_locked(&sockets->dns->results) > 0)
        return 0;
    int scan = std::min(ms_until(sockets->lastscan + STEP_SCAN_INTERVAL + 1),
                        (STEP_SCAN_INTERVAL + 1) * 1000);
    return earliest_wait(timeout, scan);
}

void sockets_checkevents(Sockets *sockets, int timeout)
{
    sockets->now = static_cast<int32_t>(time(nullptr));
    if (Config.webserver_count == 0 && sockets->dns != nullptr)
        deliver_lookups(sockets);
    for (int pass = 0; pass < STEP_READY_PASSES && !queue_is_empty(&sockets->ready); pass++)
        ready_pass(sockets);
    int wait = step_wait(sockets, timeout);
    int n = epoll_wait(sockets->epfd, sockets->events, Config.maxfds, wait);
    // The wait may have lasted seconds: the accepts count their deadlines,
    // and the scan compares, with the time it ended.
    sockets->now = set_current_time();
    for (int i = 0; i < n; i++)
        handle_event(sockets, &sockets->events[i]);
    if (sockets->now - sockets->lastscan > STEP_SCAN_INTERVAL)
        deadline_scan(sockets);
}
