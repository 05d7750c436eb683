// Request intake: the read callback of a client while its request head comes
// in. Every read is followed by a parse of all bytes received so far; an
// incomplete head gets more room (1024, 4096, 8192 bytes) and another read,
// a complete one runs the engine's filters on decoded copies of the target
// and the first Cookie value. Each outcome is one status for the done step.
#include "engine/quendril.h"

#include <cerrno>
#include <cstring>

constexpr int HEAD_GROWN_SIZE = 4096;
constexpr int HEAD_MAX_SIZE = 8192;
constexpr int METHOD_RECORD_MAX = 4095;  // a longer PUT token is blocked without a record
constexpr int COOKIE_TEST_MAX = 4095;
constexpr int TARGET_TEST_MIN = 2;       // "/" alone is never tested
constexpr int URL_SMALL_TEXT_MAX = 63;
constexpr int URL_PORT_ROOM = 7;         // ":" and up to five digits, with a margin

constexpr char PUT_LABEL[] = "HTTP PUT Attack:";
constexpr char OVERFLOW_LABEL[] = "Overflow Or Special Attack:";
constexpr char GETSQL_LABEL[] = "GET SQL Attack:";
constexpr char XSS_LABEL[] = "XSS Attack:";
constexpr char COOKIESQL_LABEL[] = "Cookie SQL Attack:";

// urldecode writes a NUL behind the text, so the copy needs one byte more.
Buffer *conn_decoded_copy(const char *text, int len)
{
    Buffer *copy = buffer_alloc(&quendril->scratch_pool);
    if (len >= copy->capacity)
        buffer_grow(copy, len + 1);
    buffer_add(copy, text, len);
    copy->len = urldecode(copy->data, len);
    return copy;
}

// The record is built at once, so deny may point at a copy that the caller
// releases right after.
void conn_report_attack(Connection *conn, const char *deny, int len, const char *label)
{
    conn->request.deny_data = deny;
    conn->request.deny_data_len = len;
    attacklog_printf(quendril->attacklog, &conn->request, &conn->client_addr, label);
}

// 1 when pattern matched the decoded copy; the hit is then recorded.
static int copy_matches(Connection *conn, const ConfigPattern *pattern, Buffer *copy, const char *label)
{
    if (!config_pattern_match(pattern, copy->data, copy->len))
        return 0;
    conn_report_attack(conn, copy->data, copy->len, label);
    return 1;
}

// GET-SQL and XSS share one decoded copy. Every target that the length
// filter let through is tested, so a target at the length limit gets no pass.
static int target_blocked(Connection *conn)
{
    const HttpRequest *req = &conn->request;
    if (!Config.enable_sec_getsql && !Config.enable_sec_xss)
        return 0;
    if (req->uri_len < TARGET_TEST_MIN || req->uri_len > Config.max_url_length)
        return 0;
    Buffer *copy = conn_decoded_copy(req->uri, req->uri_len);
    int hit = Config.enable_sec_getsql && copy_matches(conn, Config.get_sqlfilter, copy, GETSQL_LABEL);
    if (!hit && Config.enable_sec_xss)
        hit = copy_matches(conn, Config.xss_filter, copy, XSS_LABEL);
    buffer_unref(copy);
    return hit;
}

// Only the first Cookie header, and only a value of 1 to 4095 bytes.
static int cookie_blocked(Connection *conn)
{
    if (!Config.enable_sec_cookiesql)
        return 0;
    HeaderValue cookie = http_get_request_header(&conn->request, "cookie");
    if (cookie.len < 1 || cookie.len > COOKIE_TEST_MAX)
        return 0;
    Buffer *copy = conn_decoded_copy(cookie.data, cookie.len);
    int hit = copy_matches(conn, Config.cookie_sqlfilter, copy, COOKIESQL_LABEL);
    buffer_unref(copy);
    return hit;
}

// Host, ":port" unless it is 80, and the target, for the debug entries;
// printed as a NUL-terminated text.
static Buffer *url_text(const HttpRequest *req)
{
    int n = req->host_len + req->uri_len + (req->port != 80 ? URL_PORT_ROOM : 0);
    BufferPool *pool = &quendril->url_pool;
    if (n <= URL_SMALL_TEXT_MAX && !bufferpool_is_empty(&quendril->url_small_pool))
        pool = &quendril->url_small_pool;
    Buffer *url = buffer_alloc(pool);
    buffer_add(url, req->host, req->host_len);
    if (req->port != 80) {
        buffer_add(url, ":", 1);
        buffer_add_int(url, req->port);
    }
    buffer_add(url, req->uri, req->uri_len);
    if (url->len == url->capacity)
        buffer_grow(url, url->capacity + 1);
    url->data[url->len] = '\0';
    return url;
}

// A client that trickles its head a byte at a time gets no more time for it
// than one that sends nothing.
static void read_on(Connection *conn, Buffer *buf)
{
    if (conn_deadline_passed(conn)) {
        conn->error = ETIMEDOUT;
        conn_read_request_done(conn, STATUS_CLIENT_READ_ERROR);
        return;
    }
    conn_read_client_until_deadline(conn, buf, conn_read_request_cb);
}

// The head is not complete yet: more room when the Buffer is full, up to
// 8192 bytes; the Buffer record stays, so the parser's offsets hold.
static void head_incomplete(Connection *conn, Buffer *buf, int eof)
{
    if (eof) {
        conn_read_request_done(conn, STATUS_CLIENT_CLOSED);
        return;
    }
    if (buf->len == buf->capacity) {
        if (buf->capacity >= HEAD_MAX_SIZE) {
            conn_read_request_done(conn, STATUS_BAD_REQUEST);
            return;
        }
        buffer_grow(buf, buf->capacity < HEAD_GROWN_SIZE ? HEAD_GROWN_SIZE : HEAD_MAX_SIZE);
    }
    read_on(conn, buf);
}

static void head_complete(Connection *conn)
{
    if (target_blocked(conn) || cookie_blocked(conn)) {
        conn_read_request_done(conn, STATUS_BAD_REQUEST);
        return;
    }
    conn->request.url = url_text(&conn->request);
    conn_read_request_done(conn, STATUS_SUCCESS);
}

void conn_read_request_cb(int fd, void *userdata, Buffer *buf, int error, int eof)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    HttpRequest *req = &conn->request;
    if (error != 0) {
        conn->error = error;
        conn_read_request_done(conn, STATUS_CLIENT_READ_ERROR);
        return;
    }
    switch (http_parse_request(req, &conn->parser)) {
    case PARSE_COMPLETE:
        head_complete(conn);
        return;
    case PARSE_INCOMPLETE:
        head_incomplete(conn, buf, eof);
        return;
    case PARSE_METHOD_BLOCKED:
        if (req->method_len <= METHOD_RECORD_MAX)
            attacklog_printf(quendril->attacklog, req, &conn->client_addr, PUT_LABEL);
        break;
    case PARSE_OVERFLOW:
        attacklog_printf(quendril->attacklog, req, &conn->client_addr, OVERFLOW_LABEL);
        break;
    default:
        break;
    }
    conn_read_request_done(conn, STATUS_BAD_REQUEST);
}
