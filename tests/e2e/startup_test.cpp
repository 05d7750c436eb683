// The daemon's life from the command line to the stop, on the real binary:
// usage and configuration errors, the fork and the pid file, listener and
// privilege failures, the user and groups it runs as, the standard
// descriptors, the stop signals.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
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

// What each open descriptor of the process points at.
std::map<int, std::string> descriptor_targets(pid_t pid)
{
    std::map<int, std::string> targets;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(dir.c_str());
    if (fds == nullptr)
        return targets;
    while (struct dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[256] = {};
        if (readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0)
            targets[atoi(entry->d_name)] = target;
    }
    closedir(fds);
    return targets;
}

// The process's threads, the main thread (whose id is the pid) first.
std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> threads{pid};
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (tasks == nullptr)
        return {};
    while (struct dirent *entry = readdir(tasks)) {
        pid_t tid = atoi(entry->d_name);
        if (tid > 0 && tid != pid)
            threads.push_back(tid);
    }
    closedir(tasks);
    return threads;
}

// How often a thread went to sleep of its own accord: once for every wait
// that blocked, and so once for every wake-up that ended one.
long sleeps_of(pid_t pid, pid_t tid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size(), field) == 0)
            return atol(line.c_str() + field.size());
    return -1;
}

long sleeps_of(pid_t pid)
{
    long total = 0;
    for (pid_t tid : threads_of(pid))
        total += sleeps_of(pid, tid);
    return total;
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

// The started process returns with 0 once the child of its fork serves; the
// child writes its own pid, owned by the user that started it.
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

// A pid file that cannot be written ends the start-up with status 1 before
// the daemon serves: the control script could neither see nor stop it. A
// link planted at its place is not followed, and its target stays untouched.
TEST(Startup, PidFileThatCannotBeWrittenEndsTheStartUp)
{
    REQUIRE_ROOT();
    enum InPlace { NOTHING, DIRECTORY, LINK };
    struct Case {
        const char *name;
        bool readonly_run;
        InPlace in_place;  // what stands at the pid file's place
        std::string error;
    };
    const Case cases[] = {
        {"read-only /var/run", true, NOTHING, "Read-only file system"},
        {"a directory in its place", false, DIRECTORY, "Is a directory"},
        {"a link in its place", false, LINK, "Too many levels of symbolic links"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon;
        std::string target = daemon.dir().file("target");
        std::ofstream(target).flush();
        if (c.in_place == DIRECTORY) {
            ASSERT_EQ(mkdir(daemon.pid_file().c_str(), 0755), 0);
        } else if (c.in_place == LINK) {
            ASSERT_EQ(symlink(target.c_str(), daemon.pid_file().c_str()), 0);
        }
        LaunchOptions options;
        options.readonly_run = c.readonly_run;
        uint16_t port = free_port();
        EXPECT_EQ(daemon.start_config(config_for(port), options), 1);
        EXPECT_EQ(daemon.err(), "ERROR: Unable to write pid file /var/run/quendril.pid, " + c.error + "\n");
        EXPECT_EQ(daemon.pid(), 0) << "no daemon may be left";
        int fd = connect_loopback(port, 0);
        EXPECT_LT(fd, 0) << "something serves on the port";
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(read_file(target), "");
    }
}

// The started process returns only once the daemon serves: its listener
// takes a client at the first try, its pid file and log are there, its
// standard descriptors point at /dev/null and the start-up pipe is closed.
TEST(Startup, StartReturnsOnceTheDaemonServes)
{
    REQUIRE_ROOT();
    Daemon daemon;
    uint16_t port = free_port();
    std::string log = daemon.dir().file("quendril.log");
    ASSERT_EQ(daemon.start_config(config_for(port, "attacklog " + log + "\n")), 0) << daemon.err();
    ASSERT_GT(daemon.pid(), 0);
    int fd = connect_loopback(port, 0);
    EXPECT_GE(fd, 0) << "not listening when the start returned";
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(read_file(daemon.pid_file()), pid_line(daemon.pid()));
    EXPECT_TRUE(file_exists(log));
    std::map<int, std::string> targets = descriptor_targets(daemon.pid());
    for (int n = 0; n <= 2; n++)
        EXPECT_EQ(targets[n], "/dev/null") << n;
    for (const auto &[n, target] : targets)
        EXPECT_NE(target.compare(0, 5, "pipe:"), 0) << n << " " << target;
    EXPECT_EQ(daemon.stop(), 0);
}

// A start-up that fails after the fork ends the started process with the
// daemon's own status, once its message is printed; the pid file stays.
TEST(Startup, FailureAfterTheForkIsTheStartsStatus)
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
    const std::string busy = std::to_string(ntohs(addr.sin_port));

    struct Case {
        const char *name;
        std::string extra;  // configuration lines; "@DIR@" names the test's directory
        LaunchOptions options;
        int status;
        std::string err;
    };
    LaunchOptions no_setid;
    no_setid.no_setid = true;
    const Case cases[] = {
        {"second listen address in use", "listen 127.0.0.1 " + busy + "\n", {}, 255,
         "ERROR: Cannot bind to 127.0.0.1:" + busy + ", Address already in use\n"},
        {"privilege drop refused", "user nobody\n", no_setid, 255,
         "ERROR: initgroups(nobody) failed, Operation not permitted\n"},
        {"attack log in a missing directory", "attacklog @DIR@/missing/quendril.log\n", {}, 1,
         "quendril ERROR: Cannot open errorlog file @DIR@/missing/quendril.log, "
         "No such file or directory\n"},
        {"attack log the daemon's user may not create", "user nobody\nattacklog @DIR@/quendril.log\n",
         {}, 1, "quendril ERROR: Cannot open errorlog file @DIR@/quendril.log, Permission denied\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon;
        auto dir = [&](std::string text) {
            for (size_t at; (at = text.find("@DIR@")) != std::string::npos;)
                text.replace(at, 5, daemon.dir().path());
            return text;
        };
        EXPECT_EQ(daemon.start_config(config_for(free_port(), dir(c.extra)), c.options), c.status);
        EXPECT_EQ(daemon.err(), dir(c.err));
        EXPECT_EQ(daemon.pid(), 0) << "no daemon may be left";
        std::string pid = read_file(daemon.pid_file());
        EXPECT_TRUE(pid.size() > 1 && pid.back() == '\n' && atoi(pid.c_str()) > 0) << pid;
    }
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

// With nothing to do the daemon sleeps until something is due (the deadline
// scan every four seconds, in forward mode the reading of its addresses
// every minute); it does not turn its loop to poll.
TEST(Startup, IdleDaemonSleeps)
{
    REQUIRE_ROOT();
    constexpr int IDLE_MS = 2000;
    constexpr long MOST_WAKE_UPS = 40;  // a loop that polls each millisecond: about 2000
    struct Case {
        const char *name;
        bool forward;
    };
    const Case cases[] = {{"reverse mode", false}, {"forward mode, with the attack log", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon;
        uint16_t port = free_port();
        std::string config = c.forward ? "listen 127.0.0.1 " + std::to_string(port) + "\nattacklog " +
                                             daemon.dir().file("quendril.log") + "\n"
                                       : config_for(port);
        ASSERT_EQ(daemon.start_config(config), 0) << daemon.err();
        EXPECT_TRUE(client_closed_by_daemon(port));
        long before = sleeps_of(daemon.pid());
        usleep(IDLE_MS * 1000);
        long wake_ups = sleeps_of(daemon.pid()) - before;
        EXPECT_LT(wake_ups, MOST_WAKE_UPS) << wake_ups << " wake-ups in " << IDLE_MS << " ms idle";
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// A stop signal may be taken by any thread. Taken by another than the main
// thread, just after the main thread began a wait of some seconds, it still
// ends that wait: the daemon stops at once (with the attack log, after the
// one second that its writer thread is given).
TEST(Startup, StopSignalTakenByAnotherThreadEndsTheWait)
{
    REQUIRE_ROOT();
    struct Case {
        const char *name;
        bool forward;
    };
    const Case cases[] = {{"a resolver thread", true}, {"the attack log's writer thread", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon;
        uint16_t port = free_port();
        std::string config = c.forward ? "listen 127.0.0.1 " + std::to_string(port) + "\n"
                                       : config_for(port, "attacklog " + daemon.dir().file("quendril.log") + "\n");
        ASSERT_EQ(daemon.start_config(config), 0) << daemon.err();
        EXPECT_TRUE(client_closed_by_daemon(port));
        pid_t pid = daemon.pid();
        std::vector<pid_t> threads = threads_of(pid);
        ASSERT_GE(threads.size(), 2u);
        long slept = sleeps_of(pid, pid);
        ASSERT_TRUE(wait_until(6000, [&] { return sleeps_of(pid, pid) != slept; }))
            << "the main thread did not wake for its deadline scan";
        ASSERT_EQ(syscall(SYS_tgkill, pid, threads.back(), SIGTERM), 0);
        EXPECT_EQ(daemon.wait_exit(2500), 0) << "the main thread slept on";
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

// Two accounts share a uid: the groups are those of the account that the
// user key names, not of the first one with that uid. The accounts live in
// a passwd and a group file of the test's own, seen only by the daemon.
TEST(Startup, UserKeyGroupsAreThoseOfTheNamedAccount)
{
    REQUIRE_ROOT();
    Daemon daemon;
    LaunchOptions options;
    options.passwd_file = daemon.dir().file("passwd");
    options.group_file = daemon.dir().file("group");
    std::ofstream(options.passwd_file) << "root:x:0:0:root:/root:/bin/sh\n"
                                          "qfirst:x:4321:4321::/nonexistent:/usr/sbin/nologin\n"
                                          "qsecond:x:4321:4322::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(options.group_file) << "root:x:0:\n"
                                         "qfirst:x:4321:\n"
                                         "qsecond:x:4322:\n"
                                         "qfirst-extra:x:4401:qfirst\n"
                                         "qsecond-extra:x:4402:qsecond\n";
    uint16_t port = free_port();
    ASSERT_EQ(daemon.start_config(config_for(port, "user qsecond\n"), options), 0) << daemon.err();
    EXPECT_EQ(proc_status_field(daemon.pid(), "Uid"), "4321\t4321\t4321\t4321");
    EXPECT_EQ(proc_status_field(daemon.pid(), "Gid"), "4322\t4322\t4322\t4322");
    EXPECT_EQ(numbers(proc_status_field(daemon.pid(), "Groups")), (std::set<long>{4322, 4402}));
    EXPECT_TRUE(client_closed_by_daemon(port));
    EXPECT_EQ(daemon.stop(), 0);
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
    std::map<int, std::string> targets = descriptor_targets(daemon.pid());
    for (int fd = 0; fd <= 2; fd++)
        EXPECT_EQ(targets[fd], "/dev/null") << fd;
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
    std::map<int, std::string> targets = descriptor_targets(daemon.pid());
    for (const auto &[fd, target] : targets)
        EXPECT_NE(target, daemon.inherited_file()) << "descriptor " << fd << " kept";
    EXPECT_LE(targets.size(), 8u) << "the standard three, epoll, its wake descriptor and the listener, and little else";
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

// A sanitizer build's leak check reads /proc at the exit and fails when no
// descriptor is left; for a daemon that ends so, it is off while in scope.
class NoLeakCheck {
public:
    NoLeakCheck()
    {
        const char *old = getenv("ASAN_OPTIONS");
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv("ASAN_OPTIONS", (old_.empty() ? "" : old_ + ":").append("detect_leaks=0").c_str(), 1);
    }
    ~NoLeakCheck()
    {
        if (had_)
            setenv("ASAN_OPTIONS", old_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    NoLeakCheck(const NoLeakCheck &) = delete;
    NoLeakCheck &operator=(const NoLeakCheck &) = delete;

private:
    std::string old_;
    bool had_ = false;
};

// Forward mode must know the host's own addresses before it serves: with no
// descriptor left for reading them, the child says so and ends with 255.
// With two descriptors more (the reading's and a client's) it serves.
TEST(Startup, ForwardModeWithoutItsOwnAddressesEndsWith255)
{
    REQUIRE_ROOT();
    struct Case {
        uint64_t nofile;
        int status;  // 0: serving
        std::string err;
    };
    // 0 to 2, the start-up pipe, the epoll descriptor, its wake descriptor
    // and the listener.
    const Case cases[] = {
        {7, 255, "ERROR: Cannot read the host's own addresses, Too many open files\n"},
        {8, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nofile);
        Daemon daemon;
        uint16_t port = free_port();
        LaunchOptions options;
        options.nofile = c.nofile;
        std::unique_ptr<NoLeakCheck> no_leak_check;
        if (c.status != 0)
            no_leak_check = std::make_unique<NoLeakCheck>();
        EXPECT_EQ(daemon.start_config("listen 127.0.0.1 " + std::to_string(port) + "\n", options), c.status);
        EXPECT_EQ(daemon.err(), c.err);
        if (c.status == 0) {
            // Past its start-up, though with so few descriptors it has no
            // room for a client.
            EXPECT_GT(daemon.pid(), 0);
            EXPECT_EQ(daemon.stop(), 0);
        } else {
            EXPECT_EQ(daemon.pid(), 0) << "no daemon may be left";
        }
    }
}

// The resident size of a daemon started with this descriptor limit, once it
// has served a client; 0 when it did not start.
long served_rss_kb(rlim_t nofile)
{
    Daemon daemon;
    uint16_t port = free_port();
    LaunchOptions options;
    options.nofile = nofile;
    if (daemon.start_config(config_for(port), options) != 0) {
        ADD_FAILURE() << daemon.err();
        return 0;
    }
    EXPECT_TRUE(client_closed_by_daemon(port));
    long rss_kb = atol(proc_status_field(daemon.pid(), "VmRSS").c_str());
    EXPECT_EQ(daemon.stop(), 0);
    return rss_kb;
}

// With a large descriptor limit the connection table spans hundreds of
// megabytes; only the entries that clients used may take memory. What the
// daemon holds besides (the compiled patterns, the leftovers of their
// compilation, a sanitizer's own memory) is the same at a small limit, so
// the difference is the table's share.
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
    long small_kb = served_rss_kb(64);
    long large_kb = served_rss_kb(nofile);
    EXPECT_GT(small_kb, 0);
    EXPECT_GT(large_kb, 0);
    EXPECT_LT(large_kb - small_kb, table_kb / 2)
        << "table " << table_kb << " kB, resident " << large_kb << " kB, " << small_kb << " kB at 64 descriptors";
}

}  // namespace
