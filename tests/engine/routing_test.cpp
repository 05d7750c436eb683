#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "engine/quendril.h"

namespace {

// Every address that reaches the proxy's own host is refused as a forward
// target: the whole IPv4 loopback range, the unspecified address, ::1, ::,
// and IPv4-mapped forms of those; nothing else.
TEST(IsLocalhost, OwnHostInEitherFamily)
{
    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"127.0.0.1", 1},
        {"127.0.0.2", 1},
        {"127.255.255.254", 1},
        {"0.0.0.0", 1},
        {"::1", 1},
        {"::", 1},
        {"::ffff:127.0.0.1", 1},
        {"::ffff:127.1.2.3", 1},
        {"::ffff:0.0.0.0", 1},
        {"128.0.0.1", 0},
        {"126.255.255.255", 0},
        {"0.0.0.1", 0},
        {"10.0.0.1", 0},
        {"::2", 0},
        {"::ffff:10.0.0.1", 0},
        {"::127.0.0.1", 0},
        {"fe80::1", 0},
        {"2001:db8::1", 0},
    };
    for (const Case &c : cases) {
        SocketAddress addr;
        memset(&addr, 0, sizeof addr);
        ASSERT_EQ(parse_ip(c.text, static_cast<int>(strlen(c.text)), &addr, 80), 0) << c.text;
        EXPECT_EQ(is_localhost(&addr), c.expected) << c.text;
    }
}

TEST(IsLocalhost, OtherFamiliesAreNotLocal)
{
    SocketAddress addr;
    memset(&addr, 0, sizeof addr);
    addr.family = AF_UNIX;
    addr.ipv4 = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(is_localhost(&addr), 0);
}

}  // namespace
