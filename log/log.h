// The log file: opened twice for appending, once as the error log (debug
// entries written directly by the main thread) and once as the attack log
// (attack records built on the main thread, written by one writer thread).
// Every entry begins with the local-time date prefix of printDate.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "config/conf.h"
#include "runtime/buffer.h"
#include "runtime/queue.h"

struct HttpRequest;

// "Tue Dec 15 09:05:07 2026 - ": the prefix without its NUL.
constexpr int LOG_DATE_LEN = 27;

struct ErrorLog {
    int32_t fd;        // -1: not open, every writer does nothing
    const char *path;  // Config.attacklog, not copied
};

// Records taken from the pool and not yet written before the main thread waits.
constexpr int ACCESSLOG_MAX_PENDING = 512;
constexpr int ACCESSLOG_QUEUE_SIZE = ACCESSLOG_MAX_PENDING + 1;
constexpr int ACCESSLOG_CHUNK_SIZE = 512;
constexpr int ACCESSLOG_POOL_COUNT = 341;
// The largest record buffer; longer fields are cut to fit it.
constexpr int ACCESSLOG_MAX_RECORD = 4096;

struct AccessLog {
    int32_t fd;         // -1: not open, no record is made
    const char *path;   // Config.attacklog, not copied
    Queue queue;        // finished records on their way to the writer thread
    BufferPool pool;    // record buffers; guarded by mutex
    uint8_t stop;       // accessed atomically: set by accesslog_close
    int32_t pending;    // records drawn and not yet given back; guarded by mutex
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // signalled when pending falls below the limit
};

void errorlog_init(ErrorLog *log, const char *path);
void errorlog_close(ErrorLog *log);
void errorlog_printf(ErrorLog *log, const SocketAddress *client, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void errorlog_print(ErrorLog *log, const SocketAddress *client, const char *data, int len);
void printDate(char *out);
const char *ip_to_string(const SocketAddress *a);
void write_buffer(int fd, const char *data, int len);

void accesslog_init(AccessLog *log, const char *path);
void attacklog_printf(AccessLog *log, const HttpRequest *q, const SocketAddress *client,
                      const char *label);
void *log_thread(void *arg);
void accesslog_close(AccessLog *log);
