// Fuzzes the request head parser and writer. The first input byte chooses
// the settings, the second where the head is cut into two reads; the rest is
// what the client sent. Checked for every input:
// - the head cut in two (the second read moving the bytes to a new block)
//   gives the same verdict and the same record as the head in one read;
// - every parsed text lies inside the bytes held;
// - an accepted head, rewritten for the server, parses again to the same
//   method, path and body length, so the server frames it as we did, and
//   to the same host and port unless the host holds a stray bracket, starts
//   with a blank, or its line comes after the 32 header lines a parse reads;
// - an accepted path holds no blank and no control byte, which some server
//   would take as the end of the target or of the line.
#include "http/request.h"
#include "tests/fuzz/fuzz_support.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A text as an offset into the held bytes; the two constants the parser may
// point at are told apart from offsets.
long offset(const char *text, int len, const Buffer &buf)
{
    if (text == nullptr)
        return -1;
    if (text >= buf.data && len >= 0 && text + len <= buf.data + buf.len)
        return text - buf.data;
    if (len == 1 && memcmp(text, "/", 1) == 0)
        return -2;
    if (len == 15 && memcmp(text, "HTTP PUT Method", 15) == 0)
        return -3;
    fuzz_fail("text outside the held bytes", std::to_string(len));
}

std::string describe(int result, const HttpRequest &r)
{
    const Buffer &b = *r.buffer;
    std::string out = std::to_string(result) + " " + std::to_string(r.head_len) + " " +
                      std::to_string(r.content_length) + " " + std::to_string(r.port) + " ";
    auto add = [&](const char *text, int len) {
        out += std::to_string(offset(text, len, b)) + "+" + std::to_string(len) + " ";
    };
    add(r.method, r.method_len);
    add(r.host, r.host_len);
    add(r.uri, r.uri_len);
    add(r.deny_data, r.deny_data_len);
    out += std::to_string(r.session) + " " + std::to_string(r.header_count) + " " + std::to_string(r.http11) +
           std::to_string(r.proxy_connection) + std::to_string(r.keepalive) + std::to_string(r.expect_continue);
    if (r.header_count < 0 || r.header_count > HTTP_REQUEST_MAX_HEADERS)
        fuzz_fail("header count out of range", out);
    for (int i = 0; i < r.header_count; i++) {
        const HttpHeader &h = r.headers[i];
        out += " " + std::to_string(h.id);
        add(h.name, h.name_len);
        add(h.value, h.value_len);
    }
    if (r.head_len > b.len)
        fuzz_fail("head longer than the bytes held", out);
    return out;
}

void configure(uint8_t flags)
{
    static ConfigPattern *overflow = Getpcompile("(%5c|%00|;|%3b)");
    Config.overflow_filter = overflow;
    Config.enable_sec_method = flags & 1;
    Config.enable_sec_overflow = (flags >> 1) & 1;
    Config.webserver_count = (flags >> 2) & 1;
    Config.max_url_length = (flags & 8) ? 16 : 4096;
}

void check_path(const HttpRequest &r)
{
    for (int i = 0; i < r.uri_len; i++) {
        auto c = static_cast<unsigned char>(r.uri[i]);
        if (c <= ' ' || c == 0x7f)
            fuzz_fail("accepted path holds a blank or a control byte",
                      std::string(r.uri, static_cast<size_t>(r.uri_len)));
    }
}

// The head written for the server must read back as the same request.
void check_rewritten(const HttpRequest &r)
{
    SocketAddress client{};
    client.family = AF_INET;
    client.ipv4 = htonl(0xc0000207);
    Buffer *out = buffer_alloc(fuzz_buffer_pool());
    http_write_request(&r, out, &client);
    HttpRequest again;
    HttpParser parser;
    http_init_request(&again, out, &parser);
    // Read back as in reverse mode: a host that no server could use (a
    // stray bracket) must not hide what this check is about, the framing.
    int32_t webservers = Config.webserver_count;
    Config.webserver_count = 1;
    int result = http_parse_request(&again, &parser);
    Config.webserver_count = webservers;
    std::string head(out->data, static_cast<size_t>(out->len));
    if (result != PARSE_COMPLETE || again.head_len != out->len)
        fuzz_fail("rewritten head not accepted whole", head);
    auto same = [](const char *a, int alen, const char *b, int blen) {
        return alen == blen && memcmp(a, b, static_cast<size_t>(alen)) == 0;
    };
    if (!same(again.method, again.method_len, r.method, r.method_len) ||
        !same(again.uri, again.uri_len, r.uri, r.uri_len) || again.content_length != r.content_length ||
        again.http11 != r.http11)
        fuzz_fail("rewritten head reads differently", head);
    // The parser reads 32 header lines; the Host line may come after them.
    int lines = 3;
    for (int i = 0; i < r.header_count; i++) {
        HeaderId id = r.headers[i].id;
        lines += id != HEADER_CONNECTION && id != HEADER_PROXY_CONNECTION && id != HEADER_HOST;
    }
    // A bracketed Host value keeps the blanks inside its brackets; the Host
    // line written without them loses those at its start when read back.
    bool plain_host = lines <= HTTP_REQUEST_MAX_HEADERS && (r.host_len == 0 || r.host[0] != ' ') &&
                      memchr(r.host, '[', static_cast<size_t>(r.host_len)) == nullptr &&
                      memchr(r.host, ']', static_cast<size_t>(r.host_len)) == nullptr;
    if (plain_host && !same(again.host, again.host_len, r.host, r.host_len))
        fuzz_fail("rewritten head names another host", head);
    if (plain_host && Config.webserver_count == 0 && again.port != r.port)
        fuzz_fail("rewritten head names another port", head);
    http_free_request(&again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    configure(data[0]);
    const uint8_t *head = data + 2;
    size_t n = size - 2;
    size_t cut = n == 0 ? 0 : data[1] % (n + 1);

    HeldBytes whole(head, n);
    HttpRequest req;
    HttpParser parser;
    http_init_request(&req, &whole.buf, &parser);
    int expected_result = http_parse_request(&req, &parser);
    std::string expected = describe(expected_result, req);
    if (expected_result == PARSE_COMPLETE) {
        check_path(req);
        check_rewritten(req);
    }

    HeldBytes split(head, cut);
    http_init_request(&req, &split.buf, &parser);
    int result = http_parse_request(&req, &parser);
    if (result == PARSE_INCOMPLETE) {
        split.hold(head, n);
        result = http_parse_request(&req, &parser);
    }
    std::string got = describe(result, req);
    if (got != expected)
        fuzz_fail("split head parsed differently", expected + " | " + got);
    return 0;
}
