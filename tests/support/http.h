// Test-side helpers of the message layer: every field a parser fills as one
// comparable text, client addresses, and a fixture that parses and writes
// heads from a pool of small chunks.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/reply.h"
#include "http/request.h"
#include "tests/support/pools.h"

inline std::string text(const char *data, int len)
{
    return data == nullptr ? std::string() : std::string(data, static_cast<size_t>(len));
}

inline std::string buffer_text(const Buffer *buf)
{
    return std::string(buf->data, static_cast<size_t>(buf->len));
}

inline std::string repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += piece;
    return out;
}

// Every field that a parser fills, as one comparable text.
inline std::string describe(HttpParseResult result, const HttpRequest &r)
{
    std::string out = "result=" + std::to_string(result) + " head_len=" + std::to_string(r.head_len) +
                      " method=" + text(r.method, r.method_len) + " host=" + text(r.host, r.host_len) +
                      " port=" + std::to_string(r.port) + " uri=" + text(r.uri, r.uri_len) +
                      " http11=" + std::to_string(r.http11) + " keepalive=" + std::to_string(r.keepalive) +
                      " length=" + std::to_string(r.content_length) + " session=" + std::to_string(r.session) +
                      " proxy=" + std::to_string(r.proxy_connection) + " expect=" +
                      std::to_string(r.expect_continue) + " deny=" + text(r.deny_data, r.deny_data_len);
    for (int i = 0; i < r.header_count; i++) {
        const HttpHeader &h = r.headers[i];
        out += " [" + std::to_string(h.id) + " " + text(h.name, h.name_len) + "=" + text(h.value, h.value_len) + "]";
    }
    return out;
}

inline std::string describe(HttpParseResult result, const HttpReply &r)
{
    std::string out = "result=" + std::to_string(result) + " line_len=" + std::to_string(r.line_len) +
                      " head_len=" + std::to_string(r.head_len) + " status=" + std::to_string(r.status) +
                      " length=" + std::to_string(r.content_length) + " has_length=" +
                      std::to_string(r.has_content_length) + " http11=" + std::to_string(r.http11) +
                      " chunked=" + std::to_string(r.chunked) + " keepalive=" + std::to_string(r.keepalive);
    for (int i = 0; i < r.header_count; i++) {
        const HttpHeader &h = r.headers[i];
        out += " [" + std::to_string(h.id) + " " + text(h.name, h.name_len) + "=" + text(h.value, h.value_len) + "]";
    }
    return out;
}

inline HttpHeader header(HeaderId id, const char *value)
{
    return {id, "", 0, value, static_cast<int32_t>(strlen(value))};
}

inline SocketAddress ipv4_client(const char *address)
{
    SocketAddress addr{};
    addr.family = AF_INET;
    inet_pton(AF_INET, address, &addr.ipv4);
    addr.port = htons(40000);
    return addr;
}

inline SocketAddress ipv6_client(const char *address)
{
    SocketAddress addr{};
    addr.family = AF_INET6;
    inet_pton(AF_INET6, address, addr.ipv6);
    addr.port = htons(40000);
    return addr;
}

class HttpTest : public testing::Test {
protected:
    // Small chunks, so that heads fed in pieces grow and move their Buffer.
    TestBufferPool pool{16, 8};
    HttpRequest req{};
    HttpReply reply{};
    HttpParser parser{};

    void SetUp() override
    {
        Config.enable_sec_method = 1;
        Config.enable_sec_overflow = 1;
        Config.enable_sec_error = 1;
        Config.enable_sessions = 0;
        Config.max_url_length = 4096;
        Config.webserver_count = 1;
        strcpy(Config.hostname, "proxy.example");
        Config.overflow_filter = Getpcompile("(%5c|%00|;|%3b)");
        ASSERT_NE(Config.overflow_filter, nullptr);
    }

    void TearDown() override
    {
        http_free_request(&req);
        http_free_reply(&reply);
        config_pattern_free(Config.overflow_filter);
        Config.overflow_filter = nullptr;
    }

    Buffer *new_buffer(const std::string &bytes)
    {
        Buffer *buf = buffer_alloc(&pool.pool);
        buffer_add(buf, bytes.data(), static_cast<int>(bytes.size()));
        return buf;
    }

    HttpParseResult parse_request(const std::string &bytes)
    {
        http_free_request(&req);
        http_init_request(&req, new_buffer(bytes), &parser);
        return http_parse_request(&req, &parser);
    }

    // One byte per call; *held is the byte count at the verdict.
    HttpParseResult parse_request_bytewise(const std::string &bytes, size_t *held)
    {
        http_free_request(&req);
        http_init_request(&req, new_buffer(""), &parser);
        HttpParseResult result = PARSE_INCOMPLETE;
        size_t i = 0;
        while (result == PARSE_INCOMPLETE && i < bytes.size()) {
            buffer_add(req.buffer, &bytes[i++], 1);
            result = http_parse_request(&req, &parser);
        }
        *held = i;
        return result;
    }

    HttpParseResult parse_reply(const std::string &bytes)
    {
        http_free_reply(&reply);
        http_init_reply(&reply, new_buffer(bytes), &parser);
        return http_parse_reply(&reply, &parser);
    }

    // The first piece holds cut bytes, the second the rest.
    HttpParseResult parse_reply_split(const std::string &bytes, size_t cut)
    {
        http_free_reply(&reply);
        http_init_reply(&reply, new_buffer(bytes.substr(0, cut)), &parser);
        HttpParseResult result = http_parse_reply(&reply, &parser);
        if (result != PARSE_INCOMPLETE)
            return result;
        buffer_add(reply.buffer, bytes.data() + cut, static_cast<int>(bytes.size() - cut));
        return http_parse_reply(&reply, &parser);
    }

    std::string write_request(const SocketAddress &client)
    {
        Buffer *out = buffer_alloc(&pool.pool);
        http_write_request(&req, out, &client);
        std::string head = buffer_text(out);
        buffer_unref(out);
        return head;
    }

    std::string write_reply(uint8_t chunk_encode, int32_t session)
    {
        Buffer *out = buffer_alloc(&pool.pool);
        http_write_reply(&reply, &req, out, chunk_encode, session);
        std::string head = buffer_text(out);
        buffer_unref(out);
        return head;
    }
};
