// The daemon's life from the command line to the stop, on the real binary:
// usage and configuration errors, the fork and the pid file, listener and
// privilege failures, the user and groups it runs as, the standard
// descriptors, the stop signals.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/daemon.h"
#include "engine/quendril.h"

namespace {

const char USAGE[] =
    "quendril: Version 3.2.5\n"
    "Usage: quendril <path/to/quendril.conf>\n"
    "       This program should not be directly invoked by the\n"
    "       end user.  Instead, use the script quendril.sh to\n"
    "       start and stop the quendril server.\n";

// Reverse mode with one webserver that is never contacted: no resolver threads.
std::string config_for(uint16_t port, const std::string &extra = "")
{
    return "listen 127.0.0.1 " + std::to_string(port) + "\nwebserver 127.0.0.1 " +
           std::to_string(free_port()) + "\n" + extra;
}

// What a descriptor of the process is open on; empty when it is not open.
std::string fd_target(pid_t pid, int fd)
{
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[512] = {};
    return readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

std::string pid_line(pid_t pid)
{
    return std::to_string(pid) + "\n";
}

std::set<long> numbers(const std::string &text)
{
    std::set<long> found;
    std::istringstream in(text);
    for (long n; in >> n;)
        found.insert(n);
    return found;
}

TEST(Startup, UsageGoesToStandardOutputWithExitStatus1)
{
    REQUIRE_ROOT();
    const std::vector<std::vector<std::string>> cases = {{}, {"-h"}, {"-x", "quendril.conf"}};
    for (const auto &args : cases) {
        Daemon daemon;
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(daemon.start(args), 1) << shown;
        EXPECT_EQ(daemon.out(), USAGE) << shown;
        EXPECT_EQ(daemon.err(), "") << shown;
        EXPECT_FALSE(file_exists(daemon.pid_file())) << shown;
        EXPECT_EQ(daemon.pid(), 0) << shown;
    }
}

TEST(Startup, ConfigurationErrorExitsWithStatus1BeforeTheFork)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::string config;  // written to a file and passed unless empty
        std::string path;    // passed as is when config is empty
        std::string err_prefix;
    };
    const std::vector<Case> cases = {
        {"missing file", "", "/nonexistent/quendril.conf",
         "ERROR: cannot open config file /nonexistent/quendril.conf\n"},
        {"empty path", "", "", "ERROR: cannot open config file \n"},
        {"unknown directive", "bogus yes\n", "", "Config ERROR (line 0): invalid directive bogus"},
    };
    for (const Case &c : cases) {
        Daemon daemon;
        std::string path = c.config.empty() ? c.path : daemon.write_config(c.config);
        EXPECT_EQ(daemon.start({path}), 1) << c.name;
        EXPECT_EQ(daemon.err().compare(0, c.err_prefix.size(), c.err_prefix), 0)
            << c.name << ": " << daemon.err();
        EXPECT_EQ(daemon.out(), "") << c.name;
        EXPECT_FALSE(file_exists(daemon.pid_file())) << c.name;
        EXPECT_EQ(daemon.pid(), 0) << c.name << ": no process may be left behind";
    }
}

// The started process returns at once with 0; the child of its fork writes
// its own pid, owned by the user that started it, and serves.
TEST(Startup, ParentExitsWith0AndTheChildWritesThePidFile)
{
    REQUIRE_ROOT();
    Daemon daemon;
    uint16_t port = free_port();
    std::string config = daemon.write_config(config_for(port));
    ASSERT_EQ(daemon.start({config, "extra", "arguments"}), 0) << daemon.err();
    ASSERT_GT(daemon.pid(), 0);
    ASSERT_TRUE(wait_until(5000, [&] { return file_exists(daemon.pid_file()); }));
    EXPECT_EQ(read_file(daemon.pid_file()), pid_line(daemon.pid()));
    struct stat st;
    ASSERT_EQ(stat(daemon.pid_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_TRUE(client_closed_by_daemon(port));
    EXPECT_EQ(daemon.err(), "");
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_FALSE(file_exists(daemon.pid_file()));
}

// A link planted at the pid file's place is not followed: its target stays
// untouched and the daemon still starts.
TEST(Startup, PidFileLinkIsNotFollowed)
{
    REQUIRE_ROOT();
    Daemon daemon;
    std::string target = daemon.dir().file("target");
    std::ofstream(target).flush();
    ASSERT_TRUE(file_exists(target));
    ASSERT_EQ(symlink(target.c_str(), daemon.pid_file().c_str()), 0);
    uint16_t port = free_port();
    ASSERT_EQ(daemon.start_config(config_for(port)), 0) << daemon.err();
    EXPECT_TRUE(client_closed_by_daemon(port));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(Startup, SecondListenAddressInUseEndsTheChildWith255AndLeavesThePidFile)
{
    REQUIRE_ROOT();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    uint16_t busy = ntohs(addr.sin_port);

    Daemon daemon;
    std::string config = config_for(free_port(), "listen 127.0.0.1 " + std::to_string(busy) + "\n");
    ASSERT_EQ(daemon.start_config(config), 0);
    ASSERT_GT(daemon.pid(), 0);
    EXPECT_EQ(daemon.wait_exit(10000), 255);
    EXPECT_EQ(daemon.err(), "ERROR: Cannot bind to 127.0.0.1:" + std::to_string(busy) +
                                ", Address already in use\n");
    EXPECT_EQ(read_file(daemon.pid_file()), pid_line(daemon.pid()));
    close(holder);
}

TEST(Startup, StopSignalEndsWithStatus0AndRemovesThePidFile)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        int sig;
        bool forward;
        bool attacklog;
    };
    const Case cases[] = {
        {"SIGTERM, reverse mode", SIGTERM, false, false},
        {"SIGINT, reverse mode", SIGINT, false, false},
        {"SIGTERM, forward mode with resolver threads", SIGTERM, true, false},
        {"SIGTERM, with the attack log's writer thread", SIGTERM, false, true},
    };
    for (const Case &c : cases) {
        Daemon daemon;
        uint16_t port = free_port();
        std::string log = "attacklog " + daemon.dir().file("quendril.log") + "\n";
        std::string config = c.forward ? "listen 127.0.0.1 " + std::to_string(port) + "\n"
                                       : config_for(port);
        ASSERT_EQ(daemon.start_config(config + (c.attacklog ? log : "")), 0) << c.name;
        EXPECT_TRUE(client_closed_by_daemon(port)) << c.name;
        EXPECT_EQ(read_file(daemon.pid_file()), pid_line(daemon.pid())) << c.name;
        EXPECT_EQ(daemon.stop(c.sig), 0) << c.name;
        EXPECT_FALSE(file_exists(daemon.pid_file())) << c.name;
    }
}

// Started by root with a user key, the daemon runs as that user with that
// user's groups only: none of root's supplementary groups stays. The pid
// file stays root's, so the daemon's user can neither rewrite nor remove it.
TEST(Startup, UserKeyDropsToThatUserWithItsGroupsOnly)
{
    REQUIRE_ROOT();
    struct passwd *account = getpwnam("nobody");
    if (account == nullptr)
        GTEST_SKIP() << "no account named nobody";
    uid_t uid = account->pw_uid;
    gid_t gid = account->pw_gid;
    std::vector<gid_t> groups(64);
    int ngroups = static_cast<int>(groups.size());
    ASSERT_GE(getgrouplist("nobody", gid, groups.data(), &ngroups), 0);
    std::set<long> expected(groups.begin(), groups.begin() + ngroups);
    ASSERT_EQ(expected.count(0), 0u) << "nobody is in root's group on this machine";

    Daemon daemon;
    uint16_t port = free_port();
    ASSERT_EQ(daemon.start_config(config_for(port, "user nobody\n")), 0) << daemon.err();
    std::string ids = std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                      std::to_string(uid) + "\t" + std::to_string(uid);
    ASSERT_TRUE(wait_until(5000, [&] { return proc_status_field(daemon.pid(), "Uid") == ids; }))
        << proc_status_field(daemon.pid(), "Uid") << " " << daemon.err();
    std::string gids = std::to_string(gid) + "\t" + std::to_string(gid) + "\t" +
                       std::to_string(gid) + "\t" + std::to_string(gid);
    EXPECT_EQ(proc_status_field(daemon.pid(), "Gid"), gids);
    EXPECT_EQ(numbers(proc_status_field(daemon.pid(), "Groups")), expected);
    EXPECT_TRUE(client_closed_by_daemon(port));
    EXPECT_EQ(daemon.stop(), 0);
    struct stat st;
    ASSERT_EQ(stat(daemon.pid_file().c_str(), &st), 0) << "the daemon's user cannot remove it";
    EXPECT_EQ(st.st_uid, 0u);
}

// Started with 0, 1 and 2 closed, the daemon fills them with /dev/null
// first, so that no socket gets one of them and is lost when they are
// pointed at /dev/null at the end of start-up.
TEST(Startup, StartsWithTheStandardDescriptorsClosed)
{
    REQUIRE_ROOT();
    Daemon daemon;
    uint16_t port = free_port();
    LaunchOptions options;
    options.close_std = true;
    ASSERT_EQ(daemon.start_config(config_for(port), options), 0);
    ASSERT_GT(daemon.pid(), 0);
    EXPECT_TRUE(client_closed_by_daemon(port));
    EXPECT_TRUE(client_closed_by_daemon(port)) << "the daemon serves on";
    for (int fd = 0; fd <= 2; fd++)
        EXPECT_EQ(fd_target(daemon.pid(), fd), "/dev/null") << fd;
    EXPECT_EQ(daemon.stop(), 0);
}

// Descriptors that the starting shell left open are closed before the
// descriptor probe: none of them stays with the daemon (the client limit
// test shows that the probe counts them free).
TEST(Startup, InheritedDescriptorsAreClosed)
{
    REQUIRE_ROOT();
    Daemon daemon;
    uint16_t port = free_port();
    LaunchOptions options;
    options.inherited = 40;
    options.nofile = 256;
    ASSERT_EQ(daemon.start_config(config_for(port), options), 0) << daemon.err();
    ASSERT_GT(daemon.pid(), 0);
    EXPECT_TRUE(client_closed_by_daemon(port));
    int open_fds = 0;
    for (int fd = 0; fd < 256; fd++) {
        std::string target = fd_target(daemon.pid(), fd);
        if (target.empty())
            continue;
        open_fds++;
        EXPECT_NE(target, daemon.inherited_file()) << "descriptor " << fd << " kept";
    }
    EXPECT_LE(open_fds, 8) << "the standard three, epoll and the listener, and little else";
    EXPECT_EQ(daemon.stop(), 0);
}

// The client limit follows the open-file limit, so the control script
// starts the daemon with the soft limit raised to the hard one.
TEST(Startup, ControlScriptRaisesTheOpenFileLimit)
{
    REQUIRE_ROOT();
    Daemon daemon;
    uint16_t port = free_port();
    LaunchOptions options;
    options.nofile = 64;
    options.nofile_hard = 300;
    options.control_script = true;
    ASSERT_EQ(daemon.start_config(config_for(port), options), 0) << daemon.out() << daemon.err();
    ASSERT_GT(daemon.pid(), 0) << daemon.out();
    EXPECT_TRUE(client_closed_by_daemon(port));
    std::string limits = read_file("/proc/" + std::to_string(daemon.pid()) + "/limits");
    size_t line = limits.find("Max open files");
    ASSERT_NE(line, std::string::npos) << limits;
    std::istringstream fields(limits.substr(line + strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "300");
    EXPECT_EQ(hard, "300");
    EXPECT_EQ(daemon.stop(), 0);
}

// With a large descriptor limit the connection table spans hundreds of
// megabytes; only the entries that clients used may take memory.
TEST(Startup, ConnectionTableTakesMemoryOnlyWhereUsed)
{
    REQUIRE_ROOT();
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlim_t nofile = std::min<rlim_t>(limit.rlim_max, 70000);
    // The daemon starts with descriptors 0 to 2 open; the probe stops at 60,000.
    long maxfds = std::min<long>(static_cast<long>(nofile) - 3, 60000) + 5;
    long table_kb = static_cast<long>(maxfds * sizeof(Connection) / 1024);
    if (table_kb < 32 * 1024)
        GTEST_SKIP() << "the descriptor limit " << nofile << " gives too small a table";

    Daemon daemon;
    uint16_t port = free_port();
    LaunchOptions options;
    options.nofile = nofile;
    ASSERT_EQ(daemon.start_config(config_for(port), options), 0) << daemon.err();
    EXPECT_TRUE(client_closed_by_daemon(port));
    long rss_kb = atol(proc_status_field(daemon.pid(), "VmRSS").c_str());
    EXPECT_GT(rss_kb, 0);
    EXPECT_LT(rss_kb, table_kb / 2) << "table " << table_kb << " kB";
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
