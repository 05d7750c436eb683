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

#include "http/header.h"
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
// Only a regular file is taken: a FIFO would hold the start-up or the
// writer thread, and a device would swallow the records.
static int log_open(const char *path, const char *message)
{
    struct stat status;
    const char *failure = "";
    int fd = config_open_regular(path, LOG_OPEN_FLAGS, LOG_MODE, &status, &failure);
    if (fd <= 0) {
        fprintf(stderr, message, path, failure);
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
    set_current_time();
    *log = AccessLog{};
    log->path = path;
    queue_init(&log->queue, ACCESSLOG_QUEUE_SIZE);
    bufferpool_init(&log->pool, ACCESSLOG_CHUNK_SIZE, ACCESSLOG_POOL_COUNT);
    log->fd = log_open(path, "Quendril ERROR: Cannot open attacklog file %s, %s\n");
    log->pending = 0;
    pthread_mutex_init(&log->mutex, nullptr);
    pthread_cond_init(&log->cond, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, log_thread, log);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fprintf(stderr, "Quendril ERROR: Cannot start attacklog thread, %s\n", strerror(rc));
        exit(1);
    }
}

// A field of the request as a record shows it: the source bytes kept and
// the room they take escaped, with "..." when the field was cut.
struct RecordField {
    const char *data;
    int32_t len;
    int64_t room;
    bool cut;
};

// Bytes that could end a line or fake an escape in the record.
static bool record_escapes(unsigned char c)
{
    return c < 0x20 || c == 0x7f || c == '\\';
}

static int64_t escaped_len(const char *data, int32_t len)
{
    int64_t room = 0;
    for (int32_t i = 0; i < len; i++)
        room += record_escapes(static_cast<unsigned char>(data[i])) ? 4 : 1;
    return room;
}

// The number of leading source bytes whose escaped form fits room bytes.
static int32_t escaped_fit(const char *data, int32_t len, int64_t room)
{
    int32_t n = 0;
    for (; n < len; n++) {
        room -= record_escapes(static_cast<unsigned char>(data[n])) ? 4 : 1;
        if (room < 0)
            break;
    }
    return n;
}

static RecordField record_field(const char *data, int32_t len)
{
    if (data == nullptr || len < 0)
        len = 0;
    return RecordField{data, len, escaped_len(data, len), false};
}

constexpr char RECORD_SCHEME[] = "http://";
constexpr int RECORD_SCHEME_LEN = sizeof RECORD_SCHEME - 1;
constexpr char RECORD_CUT[] = "...";
constexpr int RECORD_CUT_LEN = sizeof RECORD_CUT - 1;

// Room of a record besides its label and fields: the date prefix, the
// scheme, the client part with the longest address text, the LF and the NUL.
constexpr int RECORD_OVERHEAD = 136;
static_assert(LOG_DATE_LEN + RECORD_SCHEME_LEN + 12 + (INET6_ADDRSTRLEN - 1) + 12 + 1 + 1 <= RECORD_OVERHEAD);

// Cuts the deny data, then the path, then the host, each only as far as
// needed, until the record fits; a padded URL thus cannot keep an attack out
// of the log. Returns the room of the record.
static int64_t record_fit(RecordField *fields, int nfields, int64_t fixed)
{
    int64_t total = fixed;
    for (int i = 0; i < nfields; i++)
        total += fields[i].room;
    for (int i = nfields - 1; i >= 0 && total > ACCESSLOG_MAX_RECORD; i--) {
        RecordField *field = &fields[i];
        if (field->room <= RECORD_CUT_LEN)
            continue;
        int64_t keep = field->room - (total - ACCESSLOG_MAX_RECORD) - RECORD_CUT_LEN;
        field->len = escaped_fit(field->data, field->len, keep < 0 ? 0 : keep);
        int64_t room = escaped_len(field->data, field->len) + RECORD_CUT_LEN;
        total += room - field->room;
        field->room = room;
        field->cut = true;
    }
    return total;
}

static char *put_raw(char *out, const char *data, size_t len)
{
    memcpy(out, data, len);
    return out + len;
}

static char *put_field(char *out, const RecordField *field)
{
    static const char hex[] = "0123456789abcdef";
    for (int32_t i = 0; i < field->len; i++) {
        unsigned char c = static_cast<unsigned char>(field->data[i]);
        if (record_escapes(c)) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    if (field->cut)
        out = put_raw(out, RECORD_CUT, RECORD_CUT_LEN);
    return out;
}

// Draws a record buffer of at least room bytes, waiting while the limit of
// outstanding records is reached. Growing gives the chunk back to the
// pool, which the writer thread shares, so it happens under the mutex too.
static Buffer *record_alloc(AccessLog *log, int room)
{
    pthread_mutex_lock(&log->mutex);
    while (log->pending >= ACCESSLOG_MAX_PENDING)
        pthread_cond_wait(&log->cond, &log->mutex);
    log->pending++;
    Buffer *record = buffer_alloc(&log->pool);
    if (room > record->capacity)
        buffer_grow(record, room);
    pthread_mutex_unlock(&log->mutex);
    return record;
}

enum { FIELD_HOST, FIELD_PATH, FIELD_DENY, RECORD_FIELDS };

void attacklog_printf(AccessLog *log, const HttpRequest *q, const SocketAddress *client,
                      const char *label)
{
    if (log == nullptr || q == nullptr || label == nullptr || log->fd == -1)
        return;
    // The label is the engine's own; bounding it keeps every record within
    // the largest buffer whatever the fields hold.
    size_t label_len = strnlen(label, ACCESSLOG_MAX_RECORD - RECORD_OVERHEAD - 3 * RECORD_CUT_LEN);
    RecordField fields[RECORD_FIELDS] = {
        record_field(q->host, q->host_len),
        record_field(q->uri, q->uri_len),
        record_field(q->deny_data, q->deny_data_len),
    };
    int64_t room = record_fit(fields, RECORD_FIELDS, RECORD_OVERHEAD + static_cast<int64_t>(label_len));
    Buffer *record = record_alloc(log, static_cast<int>(room));

    char *out = record->data;
    printDate(out);
    out += LOG_DATE_LEN;
    out = put_raw(out, label, label_len);
    out = put_raw(out, RECORD_SCHEME, RECORD_SCHEME_LEN);
    out = put_field(out, &fields[FIELD_HOST]);
    out = put_field(out, &fields[FIELD_PATH]);
    if (client != nullptr) {
        size_t left = static_cast<size_t>(record->capacity - (out - record->data));
        int n = snprintf(out, left, "\n{AttackIP}:%s\n{DenyData}:", ip_to_string(client));
        out += n < static_cast<int>(left) ? n : static_cast<int>(left) - 1;
    }
    out = put_field(out, &fields[FIELD_DENY]);
    *out++ = '\n';
    *out = '\0';
    record->len = static_cast<int32_t>(out - record->data);
    queue_add(&log->queue, record);
}

// Gives a written record back to the pool; the main thread may be waiting
// for exactly this one.
static void record_release(AccessLog *log, Buffer *record)
{
    pthread_mutex_lock(&log->mutex);
    buffer_unref(record);
    log->pending--;
    if (log->pending == ACCESSLOG_MAX_PENDING - 1)
        pthread_cond_signal(&log->cond);
    pthread_mutex_unlock(&log->mutex);
}

// The empty stop record comes after every record queued before the stop, so
// the thread writes all of them before it ends. Its last touch of the log is
// under the mutex, so whoever locks it afterwards sees the thread done.
void *log_thread(void *arg)
{
    AccessLog *log = static_cast<AccessLog *>(arg);
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        Buffer *record = static_cast<Buffer *>(queue_remove_wait(&log->queue));
        if (record->len == 0 && std::atomic_ref<uint8_t>(log->stop).load()) {
            close(log->fd);
            record_release(log, record);
            return nullptr;
        }
        write_buffer(log->fd, record->data, record->len);
        record_release(log, record);
    }
}

void accesslog_close(AccessLog *log)
{
    pthread_mutex_lock(&log->mutex);
    log->pending++;
    Buffer *record = buffer_alloc(&log->pool);
    pthread_mutex_unlock(&log->mutex);
    std::atomic_ref<uint8_t>(log->stop).store(1);
    record->len = 0;
    queue_add(&log->queue, record);
    sleep(1);
}
