// Start-up, main loop and stop: the daemon's life from the command line to
// the exit. All client work happens inside the event-loop steps of the main
// loop, through the callbacks of the later stages.
#include "engine/quendril.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/currenttime.h"
#include "runtime/pool.h"

ProxyState *quendril = nullptr;
volatile sig_atomic_t stop_quendril = 0;
// The socket set's wake descriptor, for the stop handler; -1 until it exists.
static volatile sig_atomic_t stop_wakefd = -1;

constexpr char USAGE_TEXT[] =
    "Usage: quendril <path/to/quendril.conf>\n"
    "       This program should not be directly invoked by the\n"
    "       end user.  Instead, use the script quendril.sh to\n"
    "       start and stop the quendril server.\n";

constexpr char DEV_NULL[] = "/dev/null";
constexpr mode_t PID_FILE_MODE = 0644;
constexpr int PID_TEXT_SIZE = 32;
constexpr int LISTEN_BACKLOG = 4096;
constexpr int HEALTH_CHECK_INTERVAL = 180;  // seconds; the check runs once more have passed

[[noreturn]] static void print_usage()
{
    printf("quendril: Version %s\n", QUENDRIL_VERSION);
    fputs(USAGE_TEXT, stdout);
    exit(1);
}

// Descriptor 0 means "no descriptor" to the engine, and 0 to 2 are pointed
// at /dev/null at the end of start-up: a socket or log that got one of them
// would be lost. open takes the lowest free descriptor, so each missing one
// is filled in order.
static void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1)
            open(DEV_NULL, O_RDWR);
    }
}

// A descriptor that the starting shell left open would count against the
// descriptor probe's limit, for nothing, for the daemon's whole life.
static void close_inherited_descriptors()
{
    if (close_range(3, ~0U, 0) == 0)
        return;
    long last = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < last; fd++)
        close(static_cast<int>(fd));
}

// The write end of the start-up pipe in the daemon, -1 when there is none.
static int startup_pipe = -1;

// The parent's exit status: 0 once the daemon reports that it serves, else
// the status that the daemon ended with, after its messages were printed.
static int wait_for_startup(pid_t child, int fd)
{
    char ready;
    ssize_t n;
    do
        n = read(fd, &ready, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1)
        return 0;
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// The command that starts the daemon returns only when the daemon's
// start-up has ended, so that its status says what happened: the daemon
// sends one byte through a pipe once it serves, and a daemon that ends
// before that closes the pipe without it. A failed fork is not fatal: the
// process then serves in the foreground.
static void detach()
{
    int ends[2];
    if (pipe(ends) < 0) {
        fprintf(stderr, "ERROR: Unable to create the start-up pipe, %s\n", strerror(errno));
        exit(1);
    }
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        startup_pipe = ends[1];
        return;
    }
    close(ends[1]);
    if (child > 0)
        exit(wait_for_startup(child, ends[0]));
    close(ends[0]);
}

// Lets the command that started the daemon return with status 0.
static void report_started()
{
    if (startup_pipe < 0)
        return;
    char ready = 0;
    (void)!write(startup_pipe, &ready, 1);
    close(startup_pipe);
    startup_pipe = -1;
}

[[noreturn]] static void pid_file_failed(int err)
{
    fprintf(stderr, "ERROR: Unable to write pid file %s, %s\n", QUENDRIL_PID_FILE, strerror(err));
    exit(1);
}

// The pid text in one write: 0, or the errno value of its failure.
static int write_pid(int fd)
{
    char text[PID_TEXT_SIZE];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    ssize_t written = write(fd, text, static_cast<size_t>(n));
    if (written < 0)
        return errno;
    return written == n ? 0 : ENOSPC;  // a short write: no room for the rest
}

// A daemon without its pid file is one that the control script can neither
// see nor stop, so start-up ends here when it cannot be written. The file
// keeps the owner of the process that wrote it: a control script run by the
// super-user signals whatever it names, so the daemon's own user must not
// be able to rewrite it. O_NOFOLLOW keeps a planted link from redirecting
// the write.
static void write_pid_file()
{
    int fd = open(QUENDRIL_PID_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, PID_FILE_MODE);
    if (fd < 0)
        pid_file_failed(errno);
    int err = write_pid(fd);
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        unlink(QUENDRIL_PID_FILE);  // it names no process
        pid_file_failed(err);
    }
}

static void install_handler(int sig, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

// With SIGPIPE ignored, a send to a vanished peer returns EPIPE to the
// socket layer instead of ending the process.
static void install_signals()
{
    install_handler(SIGHUP, SIG_IGN);
    install_handler(SIGCHLD, SIG_IGN);
    install_handler(SIGPIPE, SIG_IGN);
    install_handler(SIGTERM, quendril_stop);
    install_handler(SIGINT, quendril_stop);
    install_handler(SIGUSR1, change_enable_debug);
}

// About 4 KB per descriptor for up to 60,005 descriptors: anonymous pages
// are zero and take memory only once touched, so only the entries of
// descriptors that clients actually used ever cost anything.
static Connection *alloc_connection_table(int count)
{
    size_t size = static_cast<size_t>(count) * sizeof(Connection);
    void *table = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED) {
        fprintf(stderr, "quendril: cannot allocate a connection table of %d entries: %s\n", count,
                strerror(errno));
        exit(1);
    }
    return static_cast<Connection *>(table);
}

static void init_pools(ProxyState *state, int maxfds)
{
    int count = (2 * (maxfds / 2)) / 3;
    int small_count = (maxfds / 2) / 4;
    bufferpool_init(&state->request_pool, REQUEST_POOL_SIZE, count);
    bufferpool_init(&state->scratch_pool, SCRATCH_POOL_SIZE, count);
    bufferpool_init(&state->reply_pool, REPLY_POOL_SIZE, count);
    bufferpool_init(&state->url_small_pool, URL_SMALL_POOL_SIZE, small_count);
    bufferpool_init(&state->url_pool, URL_POOL_SIZE, count);
    bufferpool_init(&state->body_pool, BODY_POOL_SIZE, count);
    bufferpool_init(&state->relay_pool, RELAY_POOL_SIZE, count);
    bufferpool_init(&state->relay_large_pool, RELAY_LARGE_POOL_SIZE, count);
}

static void create_state()
{
    quendril = static_cast<ProxyState *>(heap_calloc(1, sizeof(ProxyState)));
    quendril->sockets = static_cast<Sockets *>(heap_alloc(sizeof(Sockets)));
    sockets_init(quendril->sockets);
    stop_wakefd = quendril->sockets->wakefd;
    quendril->connections = alloc_connection_table(Config.maxfds);
    init_pools(quendril, Config.maxfds);
}

// The setsockopt and listen results are not looked at: a failure there
// shows up as a listener that accepts nothing.
static int open_listener(SocketAddress *addr)
{
    int family = addr->family == AF_INET6 ? AF_INET6 : AF_INET;
    int fd = sockets_new(quendril->sockets, family);
    if (fd < 0) {
        fprintf(stderr, "ERROR: Unable to create listening socket, %s\n", strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, socketaddress_sa(addr), socketaddress_len(addr)) < 0) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot bind to %s, %s\n", sockets_to_string(addr), strerror(err));
        return -1;
    }
    listen(fd, LISTEN_BACKLOG);
    sockets_listen(quendril->sockets, fd, conn_accept_cb, quendril);
    return 0;
}

// setgid and setuid alone would leave the start-up user's supplementary
// groups, root's own group among them, with the daemon for its whole life.
// The groups are looked up by the name that the `user` key gave, never by
// its id, which another account may share; without that key, the one group
// is kept.
static int set_groups()
{
    if (geteuid() != 0)
        return 0;
    if (Config.user != nullptr) {
        if (initgroups(Config.user, Config.gid) == 0)
            return 0;
        fprintf(stderr, "ERROR: initgroups(%s) failed, %s\n", Config.user, strerror(errno));
        return -1;
    }
    gid_t gid = Config.gid;
    if (setgroups(1, &gid) == 0)
        return 0;
    fprintf(stderr, "ERROR: setgroups(%u) failed, %s\n", Config.gid, strerror(errno));
    return -1;
}

static int drop_privileges()
{
    if (set_groups() < 0)
        return -1;
    if (setgid(Config.gid) < 0) {
        fprintf(stderr, "ERROR: setgid(%u) failed, %s\n", Config.gid, strerror(errno));
        return -1;
    }
    if (setuid(Config.uid) < 0) {
        fprintf(stderr, "ERROR: setuid(%u) failed, %s\n", Config.uid, strerror(errno));
        return -1;
    }
    return 0;
}

// Both logs open the file after the privileges are dropped, so the
// configured user must be able to open it.
static void open_logs()
{
    if (Config.attacklog == nullptr)
        return;
    quendril->errorlog = static_cast<ErrorLog *>(heap_alloc(sizeof(ErrorLog)));
    errorlog_init(quendril->errorlog, Config.attacklog);
    quendril->attacklog = static_cast<AccessLog *>(heap_alloc(sizeof(AccessLog)));
    accesslog_init(quendril->attacklog, Config.attacklog);
}

static void init_balancer()
{
    if (Config.webserver_count <= 0)
        return;
    quendril->loadbalancer = static_cast<LoadBalancer *>(heap_alloc(sizeof(LoadBalancer)));
    loadbalancer_init(quendril->loadbalancer, quendril->sockets, quendril->errorlog,
                      Config.webserver, Config.webserver_count);
}

static void redirect_standard_descriptors()
{
    int fd = open(DEV_NULL, O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2)
        close(fd);
}

// How long a step may wait for events: until the next health check, wait
// for an interim answer or reading of the own addresses is due; -1 when
// none is. The step itself ends its wait for its deadline scan.
static int loop_wait(int lastcheck)
{
    int wait = earliest_wait(quendril_ownaddrs_wait(), conn_continue_wait_ms());
    if (Config.webserver_count > 1)
        wait = earliest_wait(wait, ms_until(lastcheck + HEALTH_CHECK_INTERVAL + 1));
    return wait;
}

// The clock reading of a pass is the one taken at the end of the pass before.
static void main_loop(int now)
{
    int lastcheck = now;
    while (stop_quendril == 0) {
        sockets_checkevents(quendril->sockets, loop_wait(lastcheck));
        if (Config.webserver_count > 1 && now - lastcheck > HEALTH_CHECK_INTERVAL) {
            loadbalancer_check_webservers(quendril->loadbalancer);
            lastcheck = now;
        }
        set_current_time();
        now = get_current_time();
        conn_end_due_continue_waits();
        quendril_update_ownaddrs(now);
    }
}

// Open connections, the resolver threads and the listeners end with the
// process; only the log's queue is drained first.
[[noreturn]] static void stop()
{
    if (quendril->attacklog != nullptr)
        accesslog_close(quendril->attacklog);
    if (quendril->errorlog != nullptr)
        errorlog_close(quendril->errorlog);
    unlink(QUENDRIL_PID_FILE);
    exit(0);
}

int quendril_start(int argc, char **argv)
{
    open_standard_descriptors();
    close_inherited_descriptors();
    if (argc < 2 || argv[1][0] == '-')
        print_usage();
    set_current_time();
    if (config_init(argv[1]) < 0)
        exit(1);
    // Compiling the patterns leaves megabytes of freed memory in the heap,
    // which every idle daemon would hold for good.
    malloc_trim(0);
    detach();
    write_pid_file();
    install_signals();
    create_state();
    for (int i = 0; i < Config.listen_count; i++) {
        if (open_listener(&Config.listen[i]) < 0)
            return -1;
    }
    if (drop_privileges() < 0)
        return -1;
    open_logs();
    init_balancer();
    if (quendril_init_ownaddrs() < 0)
        return -1;
    int now = get_current_time();
    redirect_standard_descriptors();
    report_started();
    main_loop(now);
    stop();
}

// The handler may run on a resolver or writer thread, or on the main thread
// just before its wait begins: the wake descriptor ends that wait, so the
// flag is read at once.
void quendril_stop(int sig)
{
    (void)sig;
    stop_quendril = 1;
    int saved = errno;
    if (stop_wakefd >= 0)
        eventfd_write(stop_wakefd, 1);
    errno = saved;
}

void change_enable_debug(int sig)
{
    (void)sig;
    volatile uint8_t *flag = &Config.enable_debug;
    *flag = *flag == 0 ? 1 : 0;
}
