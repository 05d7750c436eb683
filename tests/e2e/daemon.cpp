/*
 * Runs the daemon under test in surroundings of its own and watches it from outside, through
 * files, /proc and loopback sockets. Daemon::start forks; the child prepares its mounts, limits
 * and environment in exec_daemon and then execs, while the parent reaps that launcher and looks in
 * /proc for the daemon it left behind. This works because the test process becomes a subreaper
 * before the fork. From then on one ChildProcess holds the pid and the reaped flag that waiting,
 * stopping and the destructor share. The waits poll against steady-clock deadlines, so a hang ends
 * as a failed result.
 */
#include "e2e/daemon.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

constexpr int START_TIMEOUT_MS = 30000;  // the descriptor probe is slow under ASan
constexpr int STOP_TIMEOUT_MS = 10000;
constexpr int KILL_TIMEOUT_MS = 5000;
constexpr int POLL_MS = 10;
// Exit codes fit in 0 to 255, so the two ranges cannot meet: exit(3) decodes to 3, an end by
// SIGTERM (15) to 271.
constexpr int SIGNAL_STATUS = 256;  // wait_exit: 256 + signal for a daemon a signal ended

using Clock = std::chrono::steady_clock;

void pause_briefly()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
}

// nftw callback. remove() takes a directory only when it is empty, so the walk has to deliver
// contents first; a nonzero result ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return SIGNAL_STATUS + WTERMSIG(status);
    return -1;
}

// waitpid with a bound; the decoded status, or -1 when pid did not end.
int wait_pid(pid_t pid, int timeout_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The body runs before the deadline is looked at, so even a timeout of 0 reaps a child that
    // has already ended.
    do {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return decode_status(status);
        // An error here, such as a pid that is no child of this process, would not change with
        // more waiting.
        if (done < 0)
            return -1;
        pause_briefly();
    } while (Clock::now() < end);
    return -1;
}

pid_t parent_of(pid_t pid)
{
    std::string ppid = proc_status_field(pid, "PPid");
    // 0 stands for a process that went away between the listing and this read; it never equals the
    // pid of the test.
    return ppid.empty() ? 0 : static_cast<pid_t>(atoi(ppid.c_str()));
}

// The processes whose parent is this test process.
std::set<pid_t> children()
{
    std::set<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (struct dirent *entry = readdir(proc)) {
        // Names such as "self" or "meminfo" convert to 0 and are skipped. A child that ended but
        // was not reaped is still listed, so it is found too.
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid > 0 && parent_of(pid) == getpid())
            found.insert(pid);
    }
    closedir(proc);
    return found;
}

void append_asan_option(const char *option)
{
    const char *old = getenv("ASAN_OPTIONS");
    // ASan options are separated by colons: "a=1" becomes "a=1:" plus the new option, and what the
    // caller set stays in force.
    std::string value = old != nullptr && *old != '\0' ? std::string(old) + ":" + option : option;
    setenv("ASAN_OPTIONS", value.c_str(), 1);
}

int open_output(const std::string &path)
{
    // Truncates, so the output files hold only what came since the latest start.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

// Puts a file of the test's own at a path of the mount namespace.
void bind_file(const std::string &file, const char *target)
{
    if (file.empty())
        return;
    // Hides the system's file in this namespace only, which holds because exec_daemon has made the
    // mounts private before it calls this.
    if (mount(file.c_str(), target, nullptr, MS_BIND, nullptr) < 0) {
        dprintf(2, "e2e: %s: %s\n", target, strerror(errno));
        _exit(123);
    }
}

// The child side of start(): a mount namespace whose /var/run is the test's
// run directory, outputs to files, then exec. Only async-signal-safe work
// and setenv/malloc (the test process has one thread) happen after fork.
[[noreturn]] void exec_daemon(const std::vector<std::string> &args, const LaunchOptions &options,
                              const std::string &run_dir, const std::string &out_path,
                              const std::string &err_path, const std::string &clock_path,
                              const std::string &inherited_path)
{
    umask(022);
    // Comes first so that the messages of the later steps land in the error file. The exit codes
    // from here on reach the test as the result of start().
    if (!redirect_std(out_path, err_path))
        _exit(120);
    // With everything above 2 just closed, these take the lowest numbers: inherited = 2 gives
    // descriptors 3 and 4. They lack O_CLOEXEC, so they survive the exec.
    for (int i = 0; i < options.inherited; i++) {
        if (open(inherited_path.c_str(), O_RDWR | O_CREAT, 0644) < 0)
            _exit(124);
    }
    // The order matters: a namespace first, then private propagation for the whole tree, then the
    // bind. On a system with shared mounts, a bind made without the second step would also appear
    // outside.
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount(run_dir.c_str(), "/var/run", nullptr, MS_BIND, nullptr) < 0) {
        dprintf(2, "e2e: private /var/run: %s\n", strerror(errno));
        _exit(121);
    }
    // A bind mount becomes read-only only by a remount. With MS_BIND it touches this mount point
    // alone, so the test can still write to the directory by its own path.
    if (options.readonly_run &&
        mount(nullptr, "/var/run", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) < 0) {
        dprintf(2, "e2e: read-only /var/run: %s\n", strerror(errno));
        _exit(121);
    }
    bind_file(options.hosts_file, "/etc/hosts");
    bind_file(options.resolv_file, "/etc/resolv.conf");
    bind_file(options.passwd_file, "/etc/passwd");
    bind_file(options.group_file, "/etc/group");
    if (options.nofile != 0) {
        // The hard limit is never below the soft one: nofile 100 with nofile_hard 0 gives 100 and
        // 100, with nofile_hard 500 it gives 100 and 500.
        struct rlimit limit = {options.nofile, std::max(options.nofile, options.nofile_hard)};
        if (setrlimit(RLIMIT_NOFILE, &limit) < 0) {
            dprintf(2, "e2e: RLIMIT_NOFILE: %s\n", strerror(errno));
            _exit(122);
        }
    }
    if (options.clock_shim) {
        setenv("LD_PRELOAD", QUENDRIL_CLOCK_SHIM, 1);
        setenv("QUENDRIL_CLOCK_FILE", clock_path.c_str(), 1);
        // ASan's runtime otherwise refuses to start when a preloaded library comes before it.
        append_asan_option("verify_asan_link_order=0");
    }
    // Without these in its bounding set, not even root may change its ids
    // after the exec.
    if (options.no_setid &&
        (prctl(PR_CAPBSET_DROP, CAP_SETUID) < 0 || prctl(PR_CAPBSET_DROP, CAP_SETGID) < 0)) {
        dprintf(2, "e2e: dropping CAP_SETUID and CAP_SETGID: %s\n", strerror(errno));
        _exit(124);
    }
    // Follows the steps that report on descriptor 2; after this, a failing exec shows only in the
    // status 127.
    if (options.close_std) {
        close(0);
        close(1);
        close(2);
    }
    std::vector<char *> argv;
    if (options.control_script) {
        setenv("QUENDRIL_BIN", QUENDRIL_BINARY, 1);
        argv.push_back(const_cast<char *>("/bin/sh"));
        argv.push_back(const_cast<char *>(QUENDRIL_SOURCE_DIR "/scripts/quendril.sh"));
        argv.push_back(const_cast<char *>("start"));
    } else {
        argv.push_back(const_cast<char *>(QUENDRIL_BINARY));
    }
    // The pointers borrow from args, which stays alive until the exec replaces the process.
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers that were
    // copied from the test process.
    _exit(127);
}

}  // namespace

bool redirect_std(const std::string &out_path, const std::string &err_path)
{
    int in = open("/dev/null", O_RDONLY);
    int out = open_output(out_path);
    int err = open_output(err_path);
    if (in < 0 || out < 0 || err < 0)
        return false;
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Drops the originals of the three copies and what the test process had open, including its
    // port locks; those stay held through the parent's own descriptors.
    close_range(3, ~0U, 0);
    return true;
}

int ChildProcess::wait(int timeout_ms)
{
    // After a successful wait the kernel may give the pid to another process, so it is not used
    // again. A timeout leaves the flag unset, and the caller may wait once more.
    if (reaped)
        return -1;
    int status = wait_pid(pid, timeout_ms);
    if (status != -1)
        reaped = true;
    return status;
}

int ChildProcess::stop(int sig)
{
    // Also covers an object that never got a process: its pid is 0, and kill(0, sig) would signal
    // the test's whole process group.
    if (reaped)
        return -1;
    kill(pid, sig);
    int status = wait(STOP_TIMEOUT_MS);
    if (status != -1)
        return status;
    kill(pid, SIGKILL);
    wait(KILL_TIMEOUT_MS);
    // The result stays -1 even when the SIGKILL worked, so a forced end is not taken for a normal
    // one.
    return -1;
}

TestDir::TestDir()
{
    // An array, not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char name[] = "/tmp/quendril-e2e-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    path_ = name;
}

TestDir::~TestDir()
{
    // FTW_DEPTH visits a directory after its contents, when remove() can succeed; FTW_PHYS removes
    // symbolic links themselves and does not follow them.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

Daemon::Daemon()
{
    // Must exist before start(), which binds it over /var/run.
    mkdir(run_dir().c_str(), 0755);
    // The file starts as eight zero bytes, which is an int64_t offset of 0 until set_clock_offset
    // writes another.
    int fd = open(dir_.file("clock").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)!ftruncate(fd, sizeof(int64_t));
        close(fd);
    }
}

Daemon::~Daemon()
{
    // Runs before the members are destroyed, so the directory is removed only after the daemon was
    // stopped. Returns at once when nothing is left to reap.
    process_.stop(SIGTERM);
}

std::string Daemon::write_config(const std::string &text)
{
    std::string path = dir_.file("quendril.conf");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when its path is returned. A further call overwrites it.
    std::ofstream(path) << text;
    return path;
}

int Daemon::start(const std::vector<std::string> &args, const LaunchOptions &options)
{
    // Has to precede the fork: a daemon orphaned before this was set would go to another reaper,
    // and the test could not wait for it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Children that the test already has are remembered, so that none of them is taken for the
    // daemon.
    std::set<pid_t> before = children();
    pid_t launcher = fork();
    if (launcher == 0)
        exec_daemon(args, options, run_dir(), dir_.file("out"), dir_.file("err"),
                    dir_.file("clock"), inherited_file());
    int status = wait_pid(launcher, START_TIMEOUT_MS);
    // A daemon whose start-up hangs is found below too, and stopped with the test.
    if (status == -1) {
        // The end of the launcher hands a child it still has to this process, where the search
        // below can see it.
        kill(launcher, SIGKILL);
        wait_pid(launcher, KILL_TIMEOUT_MS);
    }
    // A daemon that serves was re-parented to this process when the started
    // one ended; one that failed was reaped by it.
    for (pid_t child : children()) {
        if (before.count(child) == 0 && child != launcher) {
            process_.pid = child;
            process_.reaped = false;
        }
    }
    return status;
}

int Daemon::start_config(const std::string &config_text, const LaunchOptions &options)
{
    return start({write_config(config_text)}, options);
}

std::string Daemon::out() const
{
    return read_file(dir_.file("out"));
}

std::string Daemon::err() const
{
    return read_file(dir_.file("err"));
}

int Daemon::wait_exit(int timeout_ms)
{
    return process_.wait(timeout_ms);
}

int Daemon::stop(int sig)
{
    return process_.stop(sig);
}

void Daemon::set_clock_offset(int64_t seconds)
{
    // The value replaces the former offset and does not add to it: 60 and then 120 leaves 120.
    // Without O_TRUNC the file is never short while a daemon reads it.
    int fd = open(dir_.file("clock").c_str(), O_WRONLY);
    if (fd < 0)
        return;
    (void)!pwrite(fd, &seconds, sizeof seconds, 0);
    close(fd);
}

// Ports are taken below the kernel's ephemeral range, so that no client or
// server socket of a parallel test gets one by its connect, and each is
// reserved across the test processes by a lock that ends with its holder.
constexpr int TEST_PORT_FIRST = 20000;
// Gives ports 20000 to 31999; Linux's default ephemeral range begins at 32768.
constexpr int TEST_PORT_COUNT = 12000;
constexpr int TEST_PORT_TRIES = 2000;

static bool port_bindable(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Without SO_REUSEADDR the bind also fails on a port that old connections still occupy.
    bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return free;
}

// Held open for the life of the process: the lock is the reservation.
static bool port_reserved(uint16_t port)
{
    std::string path = "/tmp/quendril-test-port." + std::to_string(port);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The lock belongs to this one open of the file, so a second attempt at the same port fails
    // within this process as well. LOCK_NB lets the caller go on to the next port.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;
}

uint16_t free_port()
{
    // Pid and time spread the starting points of parallel processes, and later calls go on from
    // where the last one ended. A value of 25001 gives 20000 + 1001 = 21001.
    static unsigned next = static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr));
    for (int i = 0; i < TEST_PORT_TRIES; i++) {
        auto port = static_cast<uint16_t>(TEST_PORT_FIRST + next++ % TEST_PORT_COUNT);
        // The lock is taken before the trial bind, so that two test processes do not probe the
        // same port at once and each find it busy.
        if (port_reserved(port) && port_bindable(port))
            return port;
    }
    return 0;
}

int connect_loopback(uint16_t port, int timeout_ms)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        // A fresh socket for each attempt, as one whose connect failed cannot be relied on for
        // another. The caller owns the one returned.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        close(fd);
        pause_briefly();
    } while (Clock::now() < end);
    return -1;
}

int wait_eof(int fd, int timeout_ms, std::string *got)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int total = 0;
    for (;;) {
        // Worked out anew in each round, so a peer that sends data in small pieces cannot stretch
        // the total wait.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0)
            return -1;
        pollfd p = {fd, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the deadline check, which decides.
        if (poll(&p, 1, left) <= 0)
            continue;
        char data[4096];
        ssize_t n = recv(fd, data, sizeof data, 0);
        if (n <= 0)
            return total;  // end of stream, or a reset
        total += static_cast<int>(n);
        if (got != nullptr)
            got->append(data, static_cast<size_t>(n));
    }
}

bool client_closed_by_daemon(uint16_t port)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        return false;
    // Closes the sending half only: the daemon sees the end of the stream while its side can still
    // be read.
    shutdown(fd, SHUT_WR);
    int received = wait_eof(fd, 5000);
    close(fd);
    // Any byte received counts as a failure, and so does the -1 of a timeout.
    return received == 0;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Reads to the end of the stream without asking for a size, which /proc files report as 0. A
    // file that cannot be opened yields "".
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

int count_of(const std::string &text, const std::string &needle)
{
    int count = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

bool wait_until(int timeout_ms, const std::function<bool()> &pred)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the deadline, so it gets one more look after the last pause
    // and is tried at least once even with a timeout of 0.
    while (!pred()) {
        if (Clock::now() >= end)
            return false;
        pause_briefly();
    }
    return true;
}

bool wait_for_text(const std::string &path, const std::string &needle, int count, int timeout_ms)
{
    return wait_until(timeout_ms, [&] { return count_of(read_file(path), needle) >= count; });
}

bool wait_signal_delivered(pid_t pid, int sig, int timeout_ms)
{
    // Signal n is bit n - 1 of the masks: SIGTERM (15) is 0x4000.
    uint64_t bit = uint64_t{1} << (sig - 1);
    return wait_until(timeout_ms, [&] {
        // SigPnd holds what is pending for the thread, ShdPnd what is pending for the whole
        // process, where kill() puts it. A field that cannot be read counts as 0, so a process
        // that is gone satisfies the wait.
        uint64_t pending = strtoull(proc_status_field(pid, "SigPnd").c_str(), nullptr, 16) |
                           strtoull(proc_status_field(pid, "ShdPnd").c_str(), nullptr, 16);
        return (pending & bit) == 0;
    });
}

std::string proc_status_field(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Comparing the colon too keeps a name from matching a longer one that begins with it.
        if (line.compare(0, name.size() + 1, name + ":") != 0)
            continue;
        // For "PPid:\t42" the value runs from index 6 to 7, which gives "42".
        size_t start = line.find_first_not_of(" \t", name.size() + 1);
        size_t last = line.find_last_not_of(" \t");
        return start == std::string::npos ? "" : line.substr(start, last - start + 1);
    }
    return "";
}

// Fields 14 and 15 of /proc/<pid>/stat, in clock ticks; counted from the
// end of the command name, which may hold blanks and parentheses.
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    long ticks = 0;
    // The text after the parenthesis begins with field 3. At 100 ticks a second, 150 user and 50
    // system ticks give 2.0.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i >= 14)
            ticks += atol(field.c_str());
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int open_descriptors(pid_t pid)
{
    DIR *fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (fds == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *entry = readdir(fds))
        n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(fds);
    return n;
}

bool wait_descriptors(pid_t pid, int n, int timeout_ms)
{
    return wait_until(timeout_ms, [&] {
        int held = open_descriptors(pid);
        // The check for a negative count keeps a process whose descriptors cannot be listed from
        // passing as one that holds few.
        return held >= 0 && held <= n;
    });
}
