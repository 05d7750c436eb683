// Real third-party peers for the daemon tests: Debian's nginx as a
// webserver with a configuration of its own in a temporary directory, and
// client programs (curl, ab, python3, node) run as child processes. Every
// wait is bounded and every process is stopped by its pid.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e/daemon.h"

// The path of a program on PATH (or in /usr/sbin, /sbin), "" when none.
std::string find_program(const std::string &name);

// Skips the test when a peer program is not installed.
#define REQUIRE_PROGRAM(path, name)           \
    std::string path = find_program(name);    \
    if (path.empty())                         \
    GTEST_SKIP() << name << " is not installed"

// A program started in the background, its standard output and error in
// files of its own directory, its standard input from /dev/null.
class Program {
public:
    explicit Program(const std::vector<std::string> &argv);
    ~Program();  // kills and reaps a program that is still running
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    pid_t pid() const { return process_.pid; }
    bool running();
    // Waits (bounded) for the program to end: its exit status, 256 + the
    // signal number when one ended it, -1 when it still runs.
    int wait(int timeout_ms) { return process_.wait(timeout_ms); }
    // SIGTERM, a bounded wait, SIGKILL after it; the exit status.
    int stop() { return process_.stop(SIGTERM); }
    std::string out() const;
    std::string err() const;

private:
    TestDir dir_;
    ChildProcess process_;
};

struct Finished {
    int status;  // as Program::wait
    std::string out;
    std::string err;
};

// Runs a program to its end, for at most timeout_ms.
Finished run_program(const std::vector<std::string> &argv, int timeout_ms);

// One line of nginx's access log in the format the fixture sets.
struct AccessEntry {
    long connection;           // nginx's serial number of the client connection
    long connection_requests;  // the request's place on that connection, from 1
    std::string request;       // the request line
    int status;
};

// nginx on a free loopback port, serving the files of its own www directory.
class Nginx {
public:
    Nginx() = default;
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    std::string docroot() const { return dir_.file("www"); }
    // Writes a file under the document root.
    void put_file(const std::string &name, const std::string &content) const;
    // Starts nginx with these extra lines in its server block and waits
    // until it takes connections; false (with its error log in *why) when
    // it did not start.
    bool start(const std::string &nginx_path, const std::string &server_lines, std::string *why);
    uint16_t port() const { return port_; }
    // "webserver 127.0.0.1 <port>", as a line of quendril's configuration.
    std::string config_line() const;
    std::vector<AccessEntry> access_log() const;
    int stop();

private:
    std::string config(const std::string &server_lines) const;
    TestDir dir_;
    std::unique_ptr<Program> process_;
    uint16_t port_ = 0;
};

// Bytes that no built-in attack filter matches: digits and letters only.
std::string filler(size_t n, unsigned seed);
