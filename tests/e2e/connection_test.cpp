// Client connections on the real daemon: the debug entry of each accept,
// switched on and off by SIGUSR1, and the read deadline of a client that
// sends nothing, reached by moving the daemon's clock instead of waiting.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "e2e/daemon.h"

namespace {

const char ACCEPTED[] = "{AttackIP}:127.0.0.1\nNew client accepted.\n";

std::string config_with_log(const Daemon &daemon, uint16_t port)
{
    return "listen 127.0.0.1 " + std::to_string(port) + "\nwebserver 127.0.0.1 " +
           std::to_string(free_port()) + "\nattacklog " + daemon.dir().file("quendril.log") + "\n";
}

void toggle_debug(const Daemon &daemon)
{
    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    ASSERT_TRUE(wait_signal_delivered(daemon.pid(), SIGUSR1));
}

TEST(Connection, Sigusr1TogglesTheDebugEntries)
{
    REQUIRE_ROOT();
    Daemon daemon;
    uint16_t port = free_port();
    std::string log = daemon.dir().file("quendril.log");
    ASSERT_EQ(daemon.start_config(config_with_log(daemon, port)), 0) << daemon.err();

    ASSERT_TRUE(client_closed_by_daemon(port));
    EXPECT_EQ(count_of(read_file(log), "New client accepted."), 0) << "debug is off at start";

    toggle_debug(daemon);
    ASSERT_TRUE(client_closed_by_daemon(port));
    ASSERT_TRUE(client_closed_by_daemon(port));
    EXPECT_EQ(count_of(read_file(log), ACCEPTED), 2) << read_file(log);

    toggle_debug(daemon);
    ASSERT_TRUE(client_closed_by_daemon(port));
    EXPECT_EQ(count_of(read_file(log), "New client accepted."), 2) << read_file(log);
    EXPECT_EQ(daemon.stop(), 0);
}

// The first read of a client waits 40 s; the deadline scan closes a client
// that sent nothing once its clock has passed that, without a reply.
TEST(Connection, SilentClientIsClosedAfterItsReadDeadline)
{
    REQUIRE_ROOT();
    Daemon daemon;
    uint16_t port = free_port();
    std::string log = daemon.dir().file("quendril.log");
    LaunchOptions options;
    options.clock_shim = true;
    ASSERT_EQ(daemon.start_config(config_with_log(daemon, port), options), 0) << daemon.err();
    toggle_debug(daemon);

    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    // The deadline counts from the accept: wait for it before moving the clock.
    ASSERT_TRUE(wait_for_text(log, "New client accepted.", 1, 5000));
    daemon.set_clock_offset(30);
    EXPECT_EQ(wait_eof(client, 500), -1) << "closed before its deadline";
    daemon.set_clock_offset(45);
    std::string got;
    EXPECT_EQ(wait_eof(client, 5000, &got), 0) << "still open after its deadline";
    EXPECT_EQ(got, "");
    close(client);
    EXPECT_TRUE(client_closed_by_daemon(port)) << "the daemon serves on";
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
