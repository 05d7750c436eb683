// Helpers of the daemon-level tests: run the real quendril binary as a new
// process with a /var/run of its own, talk to it over loopback, drive its
// clock, and stop it by the pid from its pid file.
//
// Each daemon runs in a private mount namespace whose /var/run is a
// temporary directory, so parallel tests never share the pid file. The
// started process returns once the daemon (the child of the fork that
// quendril makes at start-up) serves, or with the daemon's own status when
// its start-up failed. The test process makes itself a child subreaper: a
// daemon that serves is re-parented to the test, which can then wait for it
// and read its exit status.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Every daemon gets a mount namespace of its own, which takes root.
#define REQUIRE_ROOT()       \
    if (geteuid() != 0)      \
    GTEST_SKIP() << "needs root: each daemon runs with a /var/run of its own"

// A temporary directory, removed with everything in it at the end.
class TestDir {
public:
    TestDir();
    ~TestDir();
    TestDir(const TestDir &) = delete;
    TestDir &operator=(const TestDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct LaunchOptions {
    bool close_std = false;     // start with descriptors 0, 1 and 2 closed
    uint64_t nofile = 0;        // RLIMIT_NOFILE for the daemon; 0: inherited
    uint64_t nofile_hard = 0;   // its hard limit when above nofile
    bool clock_shim = false;    // preload the time() shim (see set_clock_offset)
    std::string hosts_file;     // the daemon's /etc/hosts; empty: the system's
    std::string resolv_file;    // the daemon's /etc/resolv.conf; empty: the system's
    std::string passwd_file;    // the daemon's /etc/passwd; empty: the system's
    std::string group_file;     // the daemon's /etc/group; empty: the system's
    bool no_setid = false;      // started as root without the rights to change its ids
    int inherited = 0;          // descriptors above 2 open at start, on inherited_file()
    bool control_script = false;  // started by "scripts/quendril.sh start"
    bool readonly_run = false;    // the daemon's /var/run is read-only
};

// A process of the test's own, ended and reaped by its pid.
struct ChildProcess {
    pid_t pid = 0;
    bool reaped = true;
    // Waits (bounded) for the process to end and returns its exit status;
    // -1 when it did not end, or 256 + the signal number when one ended it.
    int wait(int timeout_ms);
    // sig, a bounded wait, SIGKILL after it; the exit status, -1 when the
    // process had to be killed.
    int stop(int sig);
};

class Daemon {
public:
    Daemon();
    ~Daemon();  // stops a daemon that is still running
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    const TestDir &dir() const { return dir_; }
    // The directory that the daemon sees as /var/run.
    std::string run_dir() const { return dir_.file("run"); }
    std::string pid_file() const { return run_dir() + "/quendril.pid"; }
    // The file that LaunchOptions.inherited descriptors are open on.
    std::string inherited_file() const { return dir_.file("inherited"); }

    // Writes the configuration file and returns its path.
    std::string write_config(const std::string &text);

    // Runs quendril with these arguments and waits (bounded) for the
    // started process to end; returns its exit status, -1 when it did not
    // end in time. With status 0 the daemon serves; its pid is that of the
    // test's new child, 0 when there is none.
    int start(const std::vector<std::string> &args, const LaunchOptions &options = {});
    // start() with the configuration path as the one argument.
    int start_config(const std::string &config_text, const LaunchOptions &options = {});

    // The daemon: the child of quendril's fork, re-parented to the test.
    pid_t pid() const { return process_.pid; }
    // What the daemon wrote on standard output and error so far (until it
    // points them at /dev/null).
    std::string out() const;
    std::string err() const;

    // Waits (bounded) for the daemon to end and returns its exit status;
    // -1 when it did not end, or 256 + the signal number when one ended it.
    int wait_exit(int timeout_ms);
    // SIGTERM (or sig), a bounded wait, SIGKILL after it; the exit status.
    int stop(int sig = 15);

    // Moves the clock of a daemon started with clock_shim by this many
    // seconds from the system time.
    void set_clock_offset(int64_t seconds);

private:
    TestDir dir_;
    ChildProcess process_;
};

// In a child after fork: standard input from /dev/null, output and error
// to these files, every other descriptor closed; false when a file could
// not be opened.
bool redirect_std(const std::string &out_path, const std::string &err_path);

// A loopback port that was free a moment ago, reserved for this process
// against the other test processes.
uint16_t free_port();
// Connects to 127.0.0.1:port, retrying for up to timeout_ms; -1 on failure.
int connect_loopback(uint16_t port, int timeout_ms = 5000);
// Reads until end of stream; the bytes read, or -1 when the stream stayed
// open for timeout_ms (data that came meanwhile goes to *got).
int wait_eof(int fd, int timeout_ms, std::string *got = nullptr);
// Connects, ends its own side and waits for the daemon to close: proves
// that the daemon accepted and handled a client.
bool client_closed_by_daemon(uint16_t port);

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
int count_of(const std::string &text, const std::string &needle);
// Waits (bounded) until pred() holds.
bool wait_until(int timeout_ms, const std::function<bool()> &pred);
bool wait_for_text(const std::string &path, const std::string &needle, int count, int timeout_ms);
// Waits until a signal sent to pid is no longer pending, i.e. delivered.
bool wait_signal_delivered(pid_t pid, int sig, int timeout_ms = 5000);
// A "Name:" line of /proc/<pid>/status, without the name.
std::string proc_status_field(pid_t pid, const std::string &name);
// How many descriptors the process holds; -1 when they cannot be listed.
int open_descriptors(pid_t pid);
// Waits (bounded) until the process holds at most n descriptors: a daemon
// stopped with connections open would hold their Buffers at its exit, which
// the leak checker of the sanitizer build reports.
bool wait_descriptors(pid_t pid, int n, int timeout_ms = 5000);
// The CPU time, user and system, that the process has used so far; -1 when
// it cannot be read.
double cpu_seconds(pid_t pid);
