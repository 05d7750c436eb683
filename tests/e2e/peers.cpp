/*
 * Runs outside programs as child processes and builds an nginx fixture on top of them. A Program
 * forks, sends the child's output to files in its own directory and execs; its owner then polls or
 * waits for it and reads those files. Nginx writes a configuration for a free port, runs it as a
 * Program and turns the access log back into entries. The log_format line in config() and the
 * parser in access_log() have to change together.
 */
#include "e2e/peers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr int NGINX_READY_MS = 10000;
constexpr int NGINX_START_TRIES = 3;  // another test may take the chosen port first

bool is_executable(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Runs in the forked child and never returns: status 120 means the redirection failed, 127 that
// exec did. execv does not search PATH, so argv must start with a program's path, such as
// find_program gives.
[[noreturn]] void exec_program(const std::vector<std::string> &argv, const std::string &out_path,
                               const std::string &err_path)
{
    if (!redirect_std(out_path, err_path))
        _exit(120);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

}  // namespace

std::string find_program(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    std::istringstream list(dirs);
    std::string dir;
    while (std::getline(list, dir, ':')) {
        // An empty entry, as in "/bin::/usr/bin", would make this look in the root directory, so
        // it is skipped.
        if (!dir.empty() && is_executable(dir + "/" + name))
            return dir + "/" + name;
    }
    return "";
}

Program::Program(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0)
        exec_program(argv, dir_.file("out"), dir_.file("err"));
    if (pid > 0)
        process_ = {pid, false};
}

Program::~Program()
{
    process_.stop(SIGKILL);
}

bool Program::running()
{
    // A -1 from wait is not enough by itself; the child must also not be marked as reaped.
    return wait(0) == -1 && !process_.reaped;
}

std::string Program::out() const
{
    return read_file(dir_.file("out"));
}

std::string Program::err() const
{
    return read_file(dir_.file("err"));
}

Finished run_program(const std::vector<std::string> &argv, int timeout_ms)
{
    Program program(argv);
    int status = program.wait(timeout_ms);
    // The output is read while program still exists, since its destructor kills a child that
    // outlasted the timeout. The status is then -1.
    return {status, program.out(), program.err()};
}

Nginx::~Nginx()
{
    stop();
}

void Nginx::put_file(const std::string &name, const std::string &content) const
{
    mkdir(docroot().c_str(), 0755);
    std::ofstream(docroot() + "/" + name, std::ios::binary) << content;
}

// Everything nginx writes or creates lives in the test's directory: the
// pid file, both logs and the temporary-file directories, so no root path
// is touched; no mime.types is read.
std::string Nginx::config(const std::string &server_lines) const
{
    const std::string d = dir_.path();
    // Without daemon mode and master process nginx stays one foreground process, so the pid that
    // Program holds is the server itself.
    return "daemon off;\n"
           "master_process off;\n"
           "worker_processes 1;\n"
           "pid " + d + "/nginx.pid;\n"
           "error_log " + d + "/error.log warn;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "  log_format peers '$connection $connection_requests \"$request\" $status';\n"
           "  access_log " + d + "/access.log peers;\n"
           "  client_body_temp_path " + d + "/client_body;\n"
           "  proxy_temp_path " + d + "/proxy;\n"
           "  fastcgi_temp_path " + d + "/fastcgi;\n"
           "  uwsgi_temp_path " + d + "/uwsgi;\n"
           "  scgi_temp_path " + d + "/scgi;\n"
           "  types { text/plain txt; text/html html; }\n"
           "  default_type application/octet-stream;\n"
           "  server {\n"
           "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
           "    root " + docroot() + ";\n" +
           server_lines +
           "  }\n"
           "}\n";
}

bool Nginx::start(const std::string &nginx_path, const std::string &server_lines, std::string *why)
{
    mkdir(docroot().c_str(), 0755);
    std::string conf = dir_.file("nginx.conf");
    for (int attempt = 0; attempt < NGINX_START_TRIES; attempt++) {
        port_ = free_port();
        std::ofstream(conf) << config(server_lines);
        process_ = std::make_unique<Program>(std::vector<std::string>{
            nginx_path, "-p", dir_.path(), "-c", conf, "-e", dir_.file("error.log")});
        // The wait also ends when nginx exits, so a true result does not yet mean that it serves;
        // running() is asked again before success is reported.
        bool ready = wait_until(NGINX_READY_MS, [&] {
            int fd = process_->running() ? connect_loopback(port_, 0) : -1;
            if (fd >= 0)
                close(fd);
            return fd >= 0 || !process_->running();
        });
        if (ready && process_->running())
            return true;
        process_->stop();
        process_.reset();
    }
    *why = read_file(dir_.file("error.log"));
    return false;
}

std::string Nginx::config_line() const
{
    return "webserver 127.0.0.1 " + std::to_string(port_) + "\n";
}

std::vector<AccessEntry> Nginx::access_log() const
{
    std::vector<AccessEntry> entries;
    std::istringstream lines(read_file(dir_.file("access.log")));
    std::string line;
    while (std::getline(lines, line)) {
        AccessEntry entry{};
        // A line such as 7 2 "GET / HTTP/1.1" 200 gives connection 7, its request 2 and status
        // 200. A line with fewer than two quotes is skipped.
        size_t open_quote = line.find('"');
        size_t close_quote = line.rfind('"');
        if (open_quote == std::string::npos || close_quote <= open_quote)
            continue;
        std::istringstream(line.substr(0, open_quote)) >> entry.connection >> entry.connection_requests;
        entry.request = line.substr(open_quote + 1, close_quote - open_quote - 1);
        entry.status = atoi(line.c_str() + close_quote + 1);
        entries.push_back(entry);
    }
    return entries;
}

int Nginx::stop()
{
    // No process, as after an earlier stop() or a failed start, gives -1, so the destructor can
    // call this in either case.
    if (process_ == nullptr)
        return -1;
    int status = process_->stop();
    process_.reset();
    return status;
}

std::string filler(size_t n, unsigned seed)
{
    static const char ALNUM[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text(n, ' ');
    // A linear congruential generator, so equal n and seed give equal text. With seed 0 the state
    // goes from 1 to 1103527590; its upper half, 16838, modulo 36 is 26, which picks '0'.
    uint32_t state = seed * 2654435761u + 1;
    for (char &c : text) {
        state = state * 1103515245u + 12345u;
        c = ALNUM[(state >> 16) % (sizeof ALNUM - 1)];
    }
    return text;
}
