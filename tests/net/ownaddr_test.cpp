/*
 * Builds netlink messages by hand, feeds them to the reader of the host's own addresses, and
 * finally runs that reader against the live kernel. Strings joined with + form one datagram, which
 * the fixture hands over in a single call, so a test decides where one datagram ends and the next
 * begins. Each hand-fed read has to start with begin(), since no request is sent there. A nonzero
 * seq marks a read under way, and the tests expect 0 once it has ended or failed. Addresses gather
 * in reading while lookups are answered from current.
 */
#include "net/ownaddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int T0 = 1700000000;
constexpr uint32_t SEQ = 7;

struct Attr {
    uint16_t type;
    std::string text;  // numeric address; "raw:" then bytes as they stand
};

// The raw form skips parsing, so a test can give an attribute a size that fits neither family. Its
// bytes must not include zero, because a string made from a literal stops there.
std::string address_bytes(int family, const std::string &text)
{
    if (text.rfind("raw:", 0) == 0)
        return text.substr(4);
    char bytes[16];
    EXPECT_EQ(inet_pton(family, text.c_str(), bytes), 1) << text;
    return std::string(bytes, family == AF_INET ? 4 : 16);
}

std::string message(uint16_t type, uint32_t seq, const std::string &payload, uint16_t flags = NLM_F_MULTI)
{
    nlmsghdr nh = {};
    // The length counts header and payload but not the padding added below, which only makes the
    // next joined message start on a 4-byte boundary.
    nh.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload.size()));
    nh.nlmsg_type = type;
    nh.nlmsg_flags = flags;
    nh.nlmsg_seq = seq;
    std::string out(reinterpret_cast<const char *>(&nh), sizeof nh);
    out += payload;
    out.resize(NLMSG_ALIGN(out.size()), '\0');
    return out;
}

// An RTM_NEWADDR message with these attributes.
std::string addr_message(int family, const std::vector<Attr> &attrs, uint32_t seq = SEQ,
                         uint16_t flags = NLM_F_MULTI)
{
    ifaddrmsg ifa = {};
    ifa.ifa_family = static_cast<uint8_t>(family);
    std::string payload(reinterpret_cast<const char *>(&ifa), sizeof ifa);
    payload.resize(NLMSG_ALIGN(payload.size()), '\0');
    for (const Attr &attr : attrs) {
        std::string data = address_bytes(family, attr.text);
        rtattr rta = {};
        // The attribute's length leaves out its padding too: 3 raw bytes give 4 + 3 = 7, and the
        // payload then grows from 8 + 7 = 15 to 16 bytes.
        rta.rta_len = static_cast<uint16_t>(RTA_LENGTH(data.size()));
        rta.rta_type = attr.type;
        payload += std::string(reinterpret_cast<const char *>(&rta), sizeof rta) + data;
        payload.resize(RTA_ALIGN(payload.size()), '\0');
    }
    return message(RTM_NEWADDR, seq, payload, flags);
}

std::string done(uint32_t seq = SEQ, uint16_t flags = NLM_F_MULTI)
{
    // The four zero bytes are the int status that ends a dump, here without an error.
    return message(NLMSG_DONE, seq, std::string(4, '\0'), flags);
}

std::string error_message(int error)
{
    nlmsgerr err = {};
    // Netlink carries errors as negative errno values; the reader is expected to set errno to the
    // positive one.
    err.error = -error;
    return message(NLMSG_ERROR, SEQ, std::string(reinterpret_cast<const char *>(&err), sizeof err), 0);
}

SocketAddress socket_address(const char *text)
{
    SocketAddress addr;
    // Cleared first, so that any byte parse_ip leaves alone is zero and not stack garbage.
    memset(&addr, 0, sizeof addr);
    EXPECT_EQ(parse_ip(text, static_cast<int>(strlen(text)), &addr, 80), 0) << text;
    return addr;
}

class OwnAddressSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&own_, 0, sizeof own_);
        // After the memset the descriptor would be 0, which is a valid one; -1 says that this set
        // has no socket.
        own_.fd = -1;
    }
    void TearDown() override
    {
        // Either list may never have been filled; its pointer is then still null from SetUp, which
        // free accepts.
        free(own_.current.items);
        free(own_.reading.items);
    }
    // A read under way, as the request for it had just gone out.
    void begin()
    {
        own_.seq = SEQ;
        own_.interrupted = 0;
        // Only the count is reset: the array stays with the fixture until TearDown frees it.
        own_.reading.count = 0;
        own_.next_read = T0 + OWNADDR_INTERVAL;
    }
    OwnAddrResult receive(const std::string &datagram)
    {
        return ownaddr_receive(&own_, datagram.data(), static_cast<int>(datagram.size()), T0);
    }
    int contains(const char *text)
    {
        SocketAddress addr = socket_address(text);
        return ownaddr_contains(&own_, &addr);
    }
    // The read before holds these addresses.
    void read_first(const std::vector<std::string> &ipv4)
    {
        begin();
        std::string datagram;
        for (const std::string &text : ipv4)
            datagram += addr_message(AF_INET, {{IFA_LOCAL, text}, {IFA_ADDRESS, text}});
        ASSERT_EQ(receive(datagram + done()), OWNADDR_DONE);
    }
    OwnAddresses own_;
};

// The host's own address of each message, in either family and in the
// IPv4-mapped form, and nothing else: not a point-to-point peer, not an
// attribute of the wrong size. Lookups see the read before until the end.
TEST_F(OwnAddressSet, ReadTakesTheLocalAddressOfEachInterface)
{
    read_first({"192.0.2.9"});
    begin();
    // The peer's address comes before the local one here and after it in the fe80 message below,
    // so the choice between them can't depend on attribute order.
    const std::string first = addr_message(AF_INET, {{IFA_ADDRESS, "198.51.100.1"}, {IFA_LOCAL, "198.51.100.1"}}) +
                              addr_message(AF_INET, {{IFA_ADDRESS, "10.9.0.2"}, {IFA_LOCAL, "10.9.0.1"}}) +
                              addr_message(AF_INET6, {{IFA_ADDRESS, "2001:db8::1"}});
    const std::string second = addr_message(AF_INET, {{IFA_LOCAL, "raw:\x0a\x01\x02"}}) +
                               addr_message(AF_INET6, {{IFA_LOCAL, "fe80::1"}, {IFA_ADDRESS, "fe80::2"}}) +
                               addr_message(AF_INET, {{IFA_ADDRESS, "198.51.100.1"}}) +
                               message(RTM_NEWLINK, SEQ, std::string(16, '\0')) + done();
    ASSERT_EQ(receive(first), OWNADDR_MORE);
    EXPECT_EQ(contains("192.0.2.9"), 1) << "the read before holds until this one ends";
    EXPECT_EQ(contains("198.51.100.1"), 0);
    ASSERT_EQ(receive(second), OWNADDR_DONE);
    EXPECT_EQ(own_.seq, 0u);
    EXPECT_EQ(own_.current.count, 4) << "the same address twice is held once";

    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"198.51.100.1", 1}, {"::ffff:198.51.100.1", 1}, {"10.9.0.1", 1},   {"10.9.0.2", 0},
        {"2001:db8::1", 1},  {"fe80::1", 1},              {"fe80::2", 0},    {"2001:db8::2", 0},
        {"198.51.100.2", 0}, {"192.0.2.9", 0},            {"10.1.2.0", 0},   {"::198.51.100.1", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(contains(c.text), c.expected) << c.text;
}

// Answers to an abandoned read change nothing; a failed read leaves the
// set as it was and is tried again a second later; an inconsistent one
// keeps the addresses of the read before beside its own until a clean read.
TEST_F(OwnAddressSet, StaleFailedAndInconsistentReads)
{
    read_first({"192.0.2.9"});
    begin();
    // The old read's end message must not end this one either: the read stays open, and the next
    // datagram goes to it without another begin().
    EXPECT_EQ(receive(addr_message(AF_INET, {{IFA_LOCAL, "192.0.2.77"}}, SEQ - 1) + done(SEQ - 1)),
              OWNADDR_MORE);
    // The address arrives intact ahead of the error, yet must be dropped with the rest of the
    // failed read.
    EXPECT_EQ(receive(addr_message(AF_INET, {{IFA_LOCAL, "192.0.2.10"}}) + error_message(EBUSY)),
              OWNADDR_FAILED);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(own_.seq, 0u);
    EXPECT_EQ(own_.next_read, T0 + OWNADDR_RETRY);
    EXPECT_EQ(contains("192.0.2.9"), 1);
    EXPECT_EQ(contains("192.0.2.10"), 0);
    EXPECT_EQ(contains("192.0.2.77"), 0);

    begin();
    std::string cut = addr_message(AF_INET, {{IFA_LOCAL, "192.0.2.11"}});
    // The header still says 16 + 8 + 8 = 32 bytes, but only 28 are handed over.
    EXPECT_EQ(receive(cut.substr(0, cut.size() - 4)), OWNADDR_FAILED) << "a message longer than its datagram";
    EXPECT_EQ(contains("192.0.2.9"), 1);
    EXPECT_EQ(contains("192.0.2.11"), 0);

    begin();
    // The kernel sets this flag when the addresses changed during the dump, so one missing from it
    // may still exist.
    EXPECT_EQ(receive(addr_message(AF_INET, {{IFA_LOCAL, "192.0.2.12"}}, SEQ, NLM_F_MULTI | NLM_F_DUMP_INTR) +
                      done()),
              OWNADDR_DONE);
    EXPECT_EQ(contains("192.0.2.9"), 1);
    EXPECT_EQ(contains("192.0.2.12"), 1);
    EXPECT_EQ(own_.next_read, T0 + OWNADDR_RETRY) << "read again soon";

    begin();
    EXPECT_EQ(receive(addr_message(AF_INET, {{IFA_LOCAL, "192.0.2.12"}}) + done()), OWNADDR_DONE);
    EXPECT_EQ(contains("192.0.2.9"), 0) << "gone once a clean read lacks it";
    EXPECT_EQ(contains("192.0.2.12"), 1);
}

std::vector<std::string> interface_addresses()
{
    std::vector<std::string> texts;
    ifaddrs *list = nullptr;
    EXPECT_EQ(getifaddrs(&list), 0);
    for (ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // An interface entry may have no address at all; families other than IPv4 and IPv6 get a
        // null pointer below and are skipped too.
        if (ifa->ifa_addr == nullptr)
            continue;
        int family = ifa->ifa_addr->sa_family;
        // Only the bare address is taken, so a link-local IPv6 text has no interface suffix.
        const void *bytes = family == AF_INET ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(ifa->ifa_addr)->sin_addr)
                          : family == AF_INET6 ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr)
                                               : nullptr;
        char text[INET6_ADDRSTRLEN];
        if (bytes != nullptr && inet_ntop(family, bytes, text, sizeof text) != nullptr)
            texts.push_back(text);
    }
    freeifaddrs(list);
    return texts;
}

// Against the kernel: every address that the C library finds on this
// host's interfaces is in the set read at start; the next read begins once
// the interval has passed, not before, and ends without waiting in the
// update.
TEST(OwnAddressesOfThisHost, ReadFromTheKernelAndAgainOnceDue)
{
    OwnAddresses own;
    ASSERT_EQ(ownaddr_init(&own, T0), 0) << strerror(errno);
    std::vector<std::string> texts = interface_addresses();
    ASSERT_FALSE(texts.empty());
    for (const std::string &text : texts) {
        SocketAddress addr = socket_address(text.c_str());
        EXPECT_EQ(ownaddr_contains(&own, &addr), 1) << text;
    }
    int count = own.current.count;
    ownaddr_update(&own, T0 + OWNADDR_INTERVAL - 1);
    EXPECT_EQ(own.seq, 0u) << "not due yet";
    ownaddr_update(&own, T0 + OWNADDR_INTERVAL);
    // Waits at most 50 times 100 ms. A poll that times out just leads to another update, and the
    // time passed in stays the same, which keeps next_read exact.
    for (int i = 0; i < 50 && own.seq != 0; i++) {
        pollfd ready = {own.fd, POLLIN, 0};
        poll(&ready, 1, 100);
        ownaddr_update(&own, T0 + OWNADDR_INTERVAL);
    }
    EXPECT_EQ(own.seq, 0u);
    // The second read must replace the first, not add to it; this relies on the host's addresses
    // staying the same during the test.
    EXPECT_EQ(own.current.count, count);
    // A failed or inconsistent read would have set the shorter retry delay instead.
    EXPECT_EQ(own.next_read, T0 + 2 * OWNADDR_INTERVAL);
    close(own.fd);
    free(own.current.items);
    free(own.reading.items);
}

}  // namespace
