// Fuzzes the reply head parser and writer. The first input byte chooses the
// settings and what the client asked for, the second where the head is cut
// into two reads; the rest is what the server sent. Checked for every input:
// - the head cut in two (the second read moving the bytes to a new block)
//   gives the same verdict and the same record as the head in one read;
// - every parsed text lies inside the bytes held, and a judged status is
//   1 to 700;
// - an accepted head, rewritten for the client, parses again with the same
//   status, the headers relayed in their order, and the framing announced.
#include "http/reply.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long offset(const char *text, int len, const Buffer &buf)
{
    if (text == nullptr || len < 0 || text < buf.data || text + len > buf.data + buf.len)
        fuzz_fail("text outside the held bytes", std::to_string(len));
    return text - buf.data;
}

std::string describe(int result, const HttpReply &r)
{
    std::string out = std::to_string(result) + " " + std::to_string(r.line_len) + " " + std::to_string(r.head_len) +
                      " " + std::to_string(r.status) + " " + std::to_string(r.content_length) + " " +
                      std::to_string(r.has_content_length) + std::to_string(r.http11) + std::to_string(r.chunked) +
                      std::to_string(r.keepalive) + " " + std::to_string(r.header_count);
    if (r.header_count < 0 || r.header_count > HTTP_REPLY_MAX_HEADERS || r.head_len > r.buffer->len)
        fuzz_fail("record out of range", out);
    if ((result == PARSE_COMPLETE || result == PARSE_SERVER_ERROR) && (r.status < 1 || r.status > 700))
        fuzz_fail("status out of range", out);
    for (int i = 0; i < r.header_count; i++) {
        const HttpHeader &h = r.headers[i];
        out += " " + std::to_string(h.id) + ":" + std::to_string(offset(h.name, h.name_len, *r.buffer)) + "+" +
               std::to_string(h.name_len) + "=" + std::to_string(offset(h.value, h.value_len, *r.buffer)) + "+" +
               std::to_string(h.value_len);
    }
    return out;
}

struct Choice {
    uint8_t chunk_encode;
    int32_t session;
};

Choice configure(uint8_t flags, HttpRequest *req)
{
    Config.enable_sec_error = flags & 1;
    Config.webserver_count = (flags >> 1) & 1;
    Config.enable_sessions = (flags >> 2) & 1;
    strcpy(Config.hostname, "proxy.example");
    memset(req, 0, sizeof *req);
    req->keepalive = (flags >> 3) & 1;
    req->proxy_connection = (flags >> 4) & 1;
    return {static_cast<uint8_t>((flags >> 5) & 1), (flags >> 6) & 1 ? 7 : 0};
}

bool same_text(const char *a, int alen, const char *b, int blen)
{
    return alen == blen && memcmp(a, b, static_cast<size_t>(alen)) == 0;
}

// The relayed headers of the original, in order, then the proxy's own.
void check_relayed(const HttpReply &r, const HttpReply &again, uint8_t chunk_encode, const std::string &head)
{
    int j = 0;
    for (int i = 0; i < r.header_count; i++) {
        const HttpHeader &h = r.headers[i];
        if (h.id == HEADER_CONNECTION || h.id == HEADER_PROXY_CONNECTION ||
            (chunk_encode && h.id == HEADER_TRANSFER_ENCODING))
            continue;
        const HttpHeader &g = again.headers[j++];
        const char *value = h.id == HEADER_SERVER ? HTTP_SERVER_TOKEN : h.value;
        int value_len = h.id == HEADER_SERVER ? static_cast<int>(strlen(HTTP_SERVER_TOKEN)) : h.value_len;
        if (!same_text(g.name, g.name_len, h.name, h.name_len) || !same_text(g.value, g.value_len, value, value_len))
            fuzz_fail("relayed header reads differently", head);
    }
}

void check_rewritten(const HttpReply &r, const HttpRequest &req, Choice choice)
{
    Buffer *out = buffer_alloc(fuzz_buffer_pool());
    http_write_reply(&r, &req, out, choice.chunk_encode, choice.session);
    std::string head(out->data, static_cast<size_t>(out->len));
    HttpReply again;
    HttpParser parser;
    http_init_reply(&again, out, &parser);
    int result = http_parse_reply(&again, &parser);
    // Up to four lines of the proxy's own may push a long head over the limit.
    if (r.header_count + 4 >= HTTP_REPLY_MAX_HEADERS) {
        http_free_reply(&again);
        return;
    }
    if (result != PARSE_COMPLETE || again.head_len != out->len || again.status != r.status || again.http11 != 1)
        fuzz_fail("rewritten head not accepted as the same status", head);
    check_relayed(r, again, choice.chunk_encode, head);
    bool framed = r.has_content_length || r.chunked;
    if (again.keepalive != (req.keepalive && framed))
        fuzz_fail("rewritten head announces another connection rule", head);
    if (choice.chunk_encode ? !again.chunked : again.chunked != r.chunked)
        fuzz_fail("rewritten head announces another coding", head);
    if (again.has_content_length != r.has_content_length || again.content_length != r.content_length)
        fuzz_fail("rewritten head announces another length", head);
    http_free_reply(&again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    HttpRequest req;
    Choice choice = configure(data[0], &req);
    const uint8_t *head = data + 2;
    size_t n = size - 2;
    size_t cut = n == 0 ? 0 : data[1] % (n + 1);

    HeldBytes whole(head, n);
    HttpReply reply;
    HttpParser parser;
    http_init_reply(&reply, &whole.buf, &parser);
    int expected_result = http_parse_reply(&reply, &parser);
    std::string expected = describe(expected_result, reply);
    if (expected_result == PARSE_COMPLETE)
        check_rewritten(reply, req, choice);

    HeldBytes split(head, cut);
    http_init_reply(&reply, &split.buf, &parser);
    int result = http_parse_reply(&reply, &parser);
    if (result == PARSE_INCOMPLETE) {
        split.hold(head, n);
        result = http_parse_reply(&reply, &parser);
    }
    std::string got = describe(result, reply);
    if (got != expected)
        fuzz_fail("split head parsed differently", expected + " | " + got);
    return 0;
}
