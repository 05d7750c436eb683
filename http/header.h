// HTTP/1.x heads: the table of known header names, the records that hold a
// parsed request or reply, header lookup and the operations that the request
// and the reply side share (the head scan, byte scanning, number reading and
// header lines written out again).
//
// A parsed head is never copied: every text of a record is a pointer into the
// record's own Buffer and a length, not NUL-terminated. Before a head is
// complete the parser keeps offsets only, so the caller may grow the Buffer
// (which moves its data) between calls.
#pragma once

#include <cstdint>

#include "config/conf.h"
#include "runtime/buffer.h"

using HeaderId = int32_t;

constexpr HeaderId HEADER_UNKNOWN = 0;
constexpr HeaderId HEADER_AUTHORIZATION = 1;
constexpr HeaderId HEADER_CONNECTION = 2;
constexpr HeaderId HEADER_CONTENT_LENGTH = 3;
constexpr HeaderId HEADER_CONTENT_RANGE = 4;
constexpr HeaderId HEADER_CONTENT_TYPE = 5;
constexpr HeaderId HEADER_COOKIE = 6;
constexpr HeaderId HEADER_EXPECT = 7;
constexpr HeaderId HEADER_HOST = 8;
constexpr HeaderId HEADER_SERVER = 9;
constexpr HeaderId HEADER_PRAGMA = 10;
constexpr HeaderId HEADER_PROXY_CONNECTION = 11;
constexpr HeaderId HEADER_RANGE = 12;
constexpr HeaderId HEADER_REFERER = 13;
constexpr HeaderId HEADER_SET_COOKIE = 14;
constexpr HeaderId HEADER_TRANSFER_ENCODING = 15;
constexpr HeaderId HEADER_USER_AGENT = 16;

constexpr int HEADER_NAMES = 17;      // ids 0 to 16
constexpr int HEADER_MAP_SIZE = 101;  // buckets 0 to 100

// Indexed by id; entry 0 is the empty name of every unknown header.
extern const char *const HeaderStrings[HEADER_NAMES];

struct HeaderMapEntry {
    int32_t id;
    const char *name;  // null while the bucket is empty
    int32_t len;
};

// Filled by the first lookup; one entry per bucket, no chaining.
extern HeaderMapEntry HeaderMap[HEADER_MAP_SIZE];

struct HttpHeader {
    HeaderId id;         // 0 for a name not in the table
    const char *name;    // first byte of the line
    int32_t name_len;    // bytes before the first colon
    const char *value;   // after the colon and the spaces that follow it
    int32_t value_len;   // up to the LF, less a CR right before it
};

struct HeaderValue {
    const char *data;  // null when the header is absent
    int32_t len;
};

constexpr int HTTP_MAX_LINES = 128;          // line feeds of one head
constexpr int HTTP_REQUEST_MAX_HEADERS = 32;
constexpr int HTTP_REPLY_MAX_HEADERS = 64;   // a reply with 64 is refused

struct HttpParser {
    int32_t pos;     // the next scan resumes here
    int32_t nlines;  // line feeds recorded; -1 after too many
    int32_t line_end[HTTP_MAX_LINES];  // offsets of the line feeds, in order
};

struct HttpRequest {
    Buffer *buffer;  // the head and the body bytes after it; one reference owned
    int32_t head_len;
    uint32_t content_length;
    int32_t port;
    const char *method;
    int32_t method_len;
    const char *host;  // without the brackets of an IPv6 literal
    int32_t host_len;  // 0: the request names no host
    const char *uri;   // the path with its query, or the constant "/"
    int32_t uri_len;
    const char *deny_data;  // what a filter saw, for the attack record
    int32_t deny_data_len;
    Buffer *url;       // host, optional port and path, built by the engine
    int32_t session;   // webserver id of the session cookie, 0 when none
    int8_t header_count;
    HttpHeader headers[HTTP_REQUEST_MAX_HEADERS];
    uint8_t http11;
    uint8_t proxy_connection;
    uint8_t keepalive;
    uint8_t expect_continue;
};

struct HttpReply {
    Buffer *buffer;  // the head and the body bytes after it; one reference owned
    int32_t line_len;  // the status line with its LF
    int32_t head_len;
    int32_t status;    // 1 to 700 in an accepted reply
    uint32_t content_length;
    uint8_t has_content_length;
    uint8_t http11;
    int32_t header_count;
    HttpHeader headers[HTTP_REPLY_MAX_HEADERS];
    uint8_t chunked;   // cleared by the engine when the framing proves malformed
    uint8_t keepalive;
};

// The session cookie: read back from a request, set in a reply.
constexpr char SESSION_COOKIE_NAME[] = "quendril=";

enum HttpParseResult : int32_t {
    PARSE_COMPLETE = 1,
    PARSE_BAD = 2,
    PARSE_INCOMPLETE = 3,
    PARSE_METHOD_BLOCKED = 4,  // request only
    PARSE_OVERFLOW = 5,        // request only
    PARSE_SERVER_ERROR = 500,  // reply only, while enable_sec_error is on
};

// Record life.
void http_init_request(HttpRequest *req, Buffer *buf, HttpParser *parser);
void http_init_reply(HttpReply *reply, Buffer *buf, HttpParser *parser);
void http_free_request(HttpRequest *req);
void http_free_reply(HttpReply *reply);

// Header lookup. The name forms take a NUL-terminated name in any letter
// case; only the names of the table can be found that way.
HeaderValue http_get_request_header(const HttpRequest *req, const char *name);
HeaderValue http_get_reply_header(const HttpReply *reply, const char *name);

// User name of Basic credentials, or an empty text; capacity at least 1.
void http_get_username(const HttpRequest *req, char *name, int capacity);

// Internal to the message layer; declared here for the request and the reply
// side, for the chunk tracker, which shares findchar and hex_value, and for
// the tests.
int hash_header(const char *name, int len);
HeaderId http_get_headerid(const char *name, int len);
// One header line, from start up to its line feed; false when it has no colon.
bool http_split_header(const char *head, int start, int lf, HttpHeader *header);
int getheaders(const char *head, const HttpParser *parser, HttpHeader *headers, int max);
HeaderValue http_getheader(const HttpHeader *headers, int count, HeaderId id);
uint32_t http_getheader_int(const HttpHeader *headers, int count, HeaderId id);
int http_can_keepalive(const HttpHeader *headers, int count, uint8_t http11);
int findchar(const char *data, int start, int end, char c);
int skipchar(const char *data, int start, int end, char c);
int findstring(const char *data, int start, int end, const char *needle);
int base64(char c);
// The value of a hexadecimal digit, or -1.
int hex_value(char c);

// Shared by the request and the reply side.
bool has_prefix(const char *text, int len, const char *prefix);
// The decimal number at the start of the len bytes, read as the standard
// library reads it but never past them; the magnitude stops near 2^33.
int64_t read_number(const char *text, int len);
// One or more digits with optional blanks around them, at most 4294967295.
bool is_plain_length(const char *value, int len);
// Resumes at parser->pos; PARSE_COMPLETE with *head_len once a head ends.
HttpParseResult scan_head(const Buffer *buf, HttpParser *parser, int32_t *head_len);
void add_text(Buffer *out, const char *text);
void add_header_line(Buffer *out, const HttpHeader *h);
