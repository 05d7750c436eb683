#include "net/ownaddr.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/currenttime.h"
#include "runtime/pool.h"

constexpr int OWNADDR_DATAGRAM_SIZE = 32768;  // the largest datagram a dump sends
constexpr int OWNADDR_RECEIVES = 16;          // datagrams taken in one pass at most
constexpr int OWNADDR_FIRST_CAPACITY = 16;
constexpr uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

static void set_add(AddressSet *set, const OwnAddress *addr)
{
    if (set->count == set->capacity) {
        int capacity = std::max(OWNADDR_FIRST_CAPACITY, 2 * set->capacity);
        auto *items = static_cast<OwnAddress *>(heap_alloc(sizeof(OwnAddress) * static_cast<size_t>(capacity)));
        if (set->count > 0)
            memcpy(items, set->items, sizeof(OwnAddress) * static_cast<size_t>(set->count));
        free(set->items);
        set->items = items;
        set->capacity = capacity;
    }
    set->items[set->count++] = *addr;
}

static bool addr_less(const OwnAddress &a, const OwnAddress &b)
{
    return memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
}

static bool addr_equal(const OwnAddress &a, const OwnAddress &b)
{
    return memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

static void to_own_address(int family, const uint8_t *bytes, OwnAddress *out)
{
    if (family == AF_INET6) {
        memcpy(out->bytes, bytes, sizeof out->bytes);
        return;
    }
    memcpy(out->bytes, MAPPED_PREFIX, sizeof MAPPED_PREFIX);
    memcpy(out->bytes + sizeof MAPPED_PREFIX, bytes, 4);
}

static void drop_read(OwnAddresses *own, int now)
{
    own->seq = 0;
    own->reading.count = 0;
    own->next_read = now + OWNADDR_RETRY;
}

// An inconsistent read may lack an address that was there all along, so the
// addresses of the read before are kept with it until a clean read follows.
static void finish_read(OwnAddresses *own, int now)
{
    AddressSet *set = &own->reading;
    if (own->interrupted) {
        for (int i = 0; i < own->current.count; i++)
            set_add(set, &own->current.items[i]);
        own->next_read = now + OWNADDR_RETRY;
    }
    OwnAddress *end = set->items + set->count;
    std::sort(set->items, end, addr_less);
    set->count = static_cast<int32_t>(std::unique(set->items, end, addr_equal) - set->items);
    std::swap(own->current, own->reading);
    own->reading.count = 0;
    own->seq = 0;
}

// On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL
// the host's own; elsewhere IFA_ADDRESS alone may stand.
static void add_from_message(OwnAddresses *own, const char *msg, size_t len)
{
    ifaddrmsg ifa;
    size_t start = NLMSG_ALIGN(NLMSG_HDRLEN + sizeof ifa);
    if (len < NLMSG_HDRLEN + sizeof ifa)
        return;
    memcpy(&ifa, msg + NLMSG_HDRLEN, sizeof ifa);
    size_t want = ifa.ifa_family == AF_INET ? 4 : ifa.ifa_family == AF_INET6 ? 16 : 0;
    const char *local = nullptr, *address = nullptr;
    for (size_t off = start; want > 0 && len >= off + sizeof(rtattr);) {
        rtattr rta;
        memcpy(&rta, msg + off, sizeof rta);
        if (rta.rta_len < sizeof rta || rta.rta_len > len - off)
            break;
        if (rta.rta_len - RTA_LENGTH(0) == want && rta.rta_type == IFA_LOCAL)
            local = msg + off + RTA_LENGTH(0);
        if (rta.rta_len - RTA_LENGTH(0) == want && rta.rta_type == IFA_ADDRESS)
            address = msg + off + RTA_LENGTH(0);
        off += RTA_ALIGN(rta.rta_len);
    }
    const char *chosen = local != nullptr ? local : address;
    if (chosen == nullptr)
        return;
    OwnAddress addr;
    to_own_address(ifa.ifa_family, reinterpret_cast<const uint8_t *>(chosen), &addr);
    set_add(&own->reading, &addr);
}

static OwnAddrResult fail_with(OwnAddresses *own, int now, int error)
{
    drop_read(own, now);
    errno = error;
    return OWNADDR_FAILED;
}

// One message of the read under way.
static OwnAddrResult take_message(OwnAddresses *own, const nlmsghdr *nh, const char *msg, int now)
{
    if (nh->nlmsg_flags & NLM_F_DUMP_INTR)
        own->interrupted = 1;
    if (nh->nlmsg_type == NLMSG_DONE) {
        finish_read(own, now);
        return OWNADDR_DONE;
    }
    if (nh->nlmsg_type == NLMSG_ERROR) {
        nlmsgerr err = {};
        memcpy(&err, msg + NLMSG_HDRLEN, std::min(sizeof err, static_cast<size_t>(nh->nlmsg_len) - NLMSG_HDRLEN));
        return fail_with(own, now, err.error < 0 ? -err.error : EPROTO);
    }
    if (nh->nlmsg_type == RTM_NEWADDR)
        add_from_message(own, msg, nh->nlmsg_len);
    return OWNADDR_MORE;
}

// Answers to an abandoned read may still come; they are passed over.
OwnAddrResult ownaddr_receive(OwnAddresses *own, const char *data, int len, int now)
{
    size_t left = len > 0 ? static_cast<size_t>(len) : 0;
    for (size_t off = 0; own->seq != 0 && left - off >= sizeof(nlmsghdr);) {
        nlmsghdr nh;
        memcpy(&nh, data + off, sizeof nh);
        if (nh.nlmsg_len < sizeof nh || nh.nlmsg_len > left - off)
            return fail_with(own, now, EBADMSG);
        if (nh.nlmsg_seq == own->seq) {
            OwnAddrResult result = take_message(own, &nh, data + off, now);
            if (result != OWNADDR_MORE)
                return result;
        }
        off += std::min(static_cast<size_t>(NLMSG_ALIGN(nh.nlmsg_len)), left - off);
    }
    return own->seq != 0 ? OWNADDR_MORE : OWNADDR_FAILED;
}

static void start_read(OwnAddresses *own, int now)
{
    struct {
        nlmsghdr nh;
        ifaddrmsg ifa;
    } request;
    memset(&request, 0, sizeof request);
    own->lastseq = own->lastseq + 1 == 0 ? 1 : own->lastseq + 1;
    request.nh.nlmsg_len = sizeof request;
    request.nh.nlmsg_type = RTM_GETADDR;
    request.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nh.nlmsg_seq = own->lastseq;
    request.ifa.ifa_family = AF_UNSPEC;
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    own->seq = own->lastseq;
    own->reading.count = 0;
    own->interrupted = 0;
    own->next_read = now + OWNADDR_INTERVAL;
    if (sendto(own->fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
        drop_read(own, now);
}

// Only the kernel's datagrams count: another process may send to the
// socket too, and a false end would cut the set short.
static OwnAddrResult take_answers(OwnAddresses *own, int now)
{
    char data[OWNADDR_DATAGRAM_SIZE];
    for (int i = 0; i < OWNADDR_RECEIVES; i++) {
        sockaddr_nl from;
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(own->fd, data, sizeof data, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return OWNADDR_MORE;
        if (n < 0)
            return fail_with(own, now, errno);
        if (n > static_cast<ssize_t>(sizeof data))
            return fail_with(own, now, EMSGSIZE);
        if (from.nl_pid != 0)
            continue;
        OwnAddrResult result = ownaddr_receive(own, data, static_cast<int>(n), now);
        if (result != OWNADDR_MORE)
            return result;
    }
    return OWNADDR_MORE;
}

int ownaddr_init(OwnAddresses *own, int now)
{
    memset(own, 0, sizeof *own);
    own->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (own->fd < 0)
        return -1;
    start_read(own, now);
    for (int waited = 0; own->seq != 0 && waited < OWNADDR_INIT_WAIT_MS; waited += OWNADDR_POLL_MS) {
        OwnAddrResult result = take_answers(own, now);
        if (result != OWNADDR_MORE)
            return result == OWNADDR_DONE ? 0 : -1;
        pollfd ready = {own->fd, POLLIN, 0};
        poll(&ready, 1, OWNADDR_POLL_MS);
    }
    if (own->seq == 0)
        return -1;  // the request could not be sent; errno is the send's
    errno = ETIMEDOUT;
    return -1;
}

// A read still under way when the next is due is abandoned and begun anew.
void ownaddr_update(OwnAddresses *own, int now)
{
    if (now >= own->next_read)
        start_read(own, now);
    if (own->seq != 0)
        take_answers(own, now);
}

// The kernel answers a read at once, and its later datagrams come as the
// earlier ones are taken; a read outlasts its update only past
// OWNADDR_RECEIVES datagrams, so its answers are looked for now and then
// rather than through the event loop's wait.
int ownaddr_wait(const OwnAddresses *own)
{
    if (own->seq != 0)
        return OWNADDR_POLL_MS;
    return ms_until(own->next_read);
}

int ownaddr_contains(const OwnAddresses *own, const SocketAddress *addr)
{
    OwnAddress key;
    if (addr->family == AF_INET6)
        to_own_address(AF_INET6, addr->ipv6, &key);
    else
        to_own_address(AF_INET, reinterpret_cast<const uint8_t *>(&addr->ipv4), &key);
    const OwnAddress *items = own->current.items;
    return std::binary_search(items, items + own->current.count, key, addr_less) ? 1 : 0;
}
