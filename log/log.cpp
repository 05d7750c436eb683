#include "log/log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/currenttime.h"

// The log holds client cookies and, while debugging, whole request heads:
// only the daemon's own user may read it. An existing file keeps its mode.
constexpr int LOG_OPEN_FLAGS = O_WRONLY | O_CREAT | O_APPEND;
constexpr mode_t LOG_MODE = 0600;

constexpr int ERRORLOG_TEXT_SIZE = 256;
constexpr int LOG_AREA_SIZE = 64;

static const char *const daysofweek[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The date cache of the main thread: the start of the current hour and its
// local time, so that whole-hour zones convert once an hour.
static time_t lasthour;
static struct tm lastdate;

// Opens the log file for appending; descriptor 0 counts as a failure, since
// the process relies on 0, 1 and 2 standing for the terminal or /dev/null.
static int log_open(const char *path, const char *message)
{
    int fd = open(path, LOG_OPEN_FLAGS, LOG_MODE);
    if (fd <= 0) {
        fprintf(stderr, message, path, strerror(errno));
        exit(1);
    }
    return fd;
}

void errorlog_init(ErrorLog *log, const char *path)
{
    set_current_time();
    log->path = path;
    log->fd = log_open(path, "quendril ERROR: Cannot open errorlog file %s, %s\n");
}

void errorlog_close(ErrorLog *log)
{
    close(log->fd);
}

void errorlog_printf(ErrorLog *log, const SocketAddress *client, const char *fmt, ...)
{
    if (log == nullptr || fmt == nullptr || log->fd == -1)
        return;
    char text[ERRORLOG_TEXT_SIZE];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < 0)
        n = 0;
    if (n > ERRORLOG_TEXT_SIZE - 1)
        n = ERRORLOG_TEXT_SIZE - 1;
    errorlog_print(log, client, text, n);
}

void errorlog_print(ErrorLog *log, const SocketAddress *client, const char *data, int len)
{
    if (log == nullptr || data == nullptr || log->fd == -1)
        return;
    char area[LOG_AREA_SIZE];
    printDate(area);
    write_buffer(log->fd, area, LOG_DATE_LEN);
    if (client != nullptr) {
        int n = snprintf(area, sizeof area, "{AttackIP}:%s\n", ip_to_string(client));
        write_buffer(log->fd, area, n < LOG_AREA_SIZE ? n : LOG_AREA_SIZE - 1);
    }
    write_buffer(log->fd, data, len);
    write_buffer(log->fd, "\n", 1);
}

// The broken-down local time of the cached clock. In a zone whose offset is
// a whole number of hours, the start of a UTC hour is the start of a local
// hour, so within the hour only minutes and seconds change.
static void local_now(struct tm *out)
{
    time_t now = get_current_time();
    time_t hour = now - now % 3600;
    if (hour != lasthour) {
        lasthour = hour;
        localtime_r(&lasthour, &lastdate);
    }
    time_t elapsed = now - lasthour;
    if (elapsed > 0 && elapsed < 3600 && lastdate.tm_min == 0 && lastdate.tm_sec == 0) {
        *out = lastdate;
        out->tm_min = static_cast<int>(elapsed / 60);
        out->tm_sec = static_cast<int>(elapsed % 60);
    } else {
        localtime_r(&now, out);
    }
}

// The caller's area holds the 27 characters and the NUL; a year beyond 9999
// would be cut rather than overrun it.
void printDate(char *out)
{
    struct tm date;
    local_now(&date);
    char area[LOG_AREA_SIZE];
    snprintf(area, sizeof area, "%s %s %.2d %.2d:%.2d:%.2d %.4d - ", daysofweek[date.tm_wday],
             months[date.tm_mon], date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec,
             date.tm_year + 1900);
    memcpy(out, area, LOG_DATE_LEN);
    out[LOG_DATE_LEN] = '\0';
}

const char *ip_to_string(const SocketAddress *a)
{
    static char area[LOG_AREA_SIZE];
    if (a->family == AF_INET6) {
        inet_ntop(AF_INET6, a->ipv6, area, sizeof area);
    } else {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&a->ipv4);
        snprintf(area, sizeof area, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    }
    return area;
}

// A write that reports no error but writes nothing ends the piece, so a
// stuck descriptor cannot spin the caller.
void write_buffer(int fd, const char *data, int len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(len));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        len -= static_cast<int>(n);
    }
}

void accesslog_init(AccessLog *log, const char *path)
{
    (void)log;
    (void)path;
}

void attacklog_printf(AccessLog *log, const HttpRequest *q, const SocketAddress *client,
                      const char *label)
{
    (void)log;
    (void)q;
    (void)client;
    (void)label;
}

void *log_thread(void *arg)
{
    (void)arg;
    return nullptr;
}

void accesslog_close(AccessLog *log)
{
    (void)log;
}
