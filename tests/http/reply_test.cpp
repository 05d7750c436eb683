/*
 * Drives the reply head parser and the reply head writer through the HttpTest fixture and compares
 * verdicts, fields and written bytes with tables of cases. A parse leaves its result in the
 * fixture's shared reply, which the checks read next and which write_reply turns into the head for
 * the client. Each parse must therefore come before its checks, and a later parse replaces what
 * they see. Switches in Config and the client flags in req also steer the outcome, so they are set
 * before the call they affect.
 */
#include "support/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------
// Reply head parser

const std::string SAMPLE_REPLY =
    "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\nSet-Cookie: a=b\r\n"
    "Connection: keep-alive\r\nX-Bare: v\n\r\nhello";

// Where the input is cut must not change the outcome. Each head is parsed whole for a reference,
// then in two pieces at each inner position, then one byte per call. Comparing the strings from
// describe checks the verdict and the reply together.
TEST_F(HttpTest, ReplySplitAtEveryByte)
{
    // The heads mix CR LF and bare LF line ends, lines without a colon and a status that is no
    // plain number, so refused heads go through the same cuts as accepted ones.
    const std::string heads[] = {SAMPLE_REPLY, "HTTP/1.0 404 Not Found\n\n", "HTTP/1.1 204\r\nX\n",
                                 "HTTP/1.1 500 Oops\r\nA: b\r\n\r\n", "HTTP/1.1 99x\r\n\r\n"};
    for (const std::string &head : heads) {
        std::string expected = describe(parse_reply(head), reply);
        // Cuts run from 1 to size - 1, so both pieces hold at least one byte. A cut at the full
        // size would only repeat the reference parse.
        for (size_t cut = 1; cut < head.size(); cut++)
            EXPECT_EQ(describe(parse_reply_split(head, cut), reply), expected) << "cut " << cut << " of " << head;
        // The last split parse left its state in reply and parser. Both are set up again over an
        // empty buffer, or the first byte would continue an old head.
        http_free_reply(&reply);
        http_init_reply(&reply, new_buffer(""), &parser);
        // Starting at PARSE_INCOMPLETE lets the loop begin, and the first other verdict ends it,
        // so no byte is added once the head is decided.
        HttpParseResult result = PARSE_INCOMPLETE;
        for (size_t i = 0; i < head.size() && result == PARSE_INCOMPLETE; i++) {
            buffer_add(reply.buffer, &head[i], 1);
            result = http_parse_reply(&reply, &parser);
        }
        EXPECT_EQ(describe(result, reply), expected) << "one byte per call: " << head;
    }
    ASSERT_EQ(parse_reply(SAMPLE_REPLY), PARSE_COMPLETE);
    // The line length includes its line end: 15 bytes of "HTTP/1.1 200 OK" plus CR LF make 17.
    EXPECT_EQ(reply.line_len, 17);
    // The head length includes the blank line but not the 5 body bytes of "hello".
    EXPECT_EQ(reply.head_len, static_cast<int>(SAMPLE_REPLY.size()) - 5);
}

// A status is accepted from 1 to 700, after optional blanks or a plus sign, and text behind the
// digits is ignored, so "200OK" gives 200. A refused status line leaves status at 0.
TEST_F(HttpTest, ReplyStatusVerdicts)
{
    struct Case {
        std::string status_line;
        HttpParseResult result;
        int status;
        // Set from the version even when the status is refused: "HTTP/1.1 701" is bad but still
        // gives 1, while "HTTP/1.2" gives 0.
        int http11;
    } cases[] = {
        {"HTTP/1.1 200", PARSE_COMPLETE, 200, 1},
        {"HTTP/1.1 200OK", PARSE_COMPLETE, 200, 1},
        {"HTTP/1.0 404 Not Found", PARSE_COMPLETE, 404, 0},
        {"  HTTP/1.1 200 OK", PARSE_COMPLETE, 200, 1},
        {"HTTP/1.1    204 No Content", PARSE_COMPLETE, 204, 1},
        {"HTTP/1.1 +302", PARSE_COMPLETE, 302, 1},
        {"HTTP/1.1 \t201", PARSE_COMPLETE, 201, 1},
        {"HTTP/1.1x 200 OK", PARSE_COMPLETE, 200, 1},
        {"HTTP/1.1 1", PARSE_COMPLETE, 1, 1},
        {"HTTP/1.1 700", PARSE_COMPLETE, 700, 1},
        {"HTTP/1.1 0", PARSE_BAD, 0, 1},
        {"HTTP/1.1 701", PARSE_BAD, 0, 1},
        {"HTTP/1.1 -200", PARSE_BAD, 0, 1},
        {"HTTP/1.1 OK", PARSE_BAD, 0, 1},
        {"HTTP/1.1 4294967496 OK", PARSE_BAD, 0, 1},  // 200 if narrowed first
        {"HTTP/1.1 ", PARSE_BAD, 0, 1},
        {"HTTP/1.1", PARSE_BAD, 0, 1},
        {"http/1.1 200 OK", PARSE_BAD, 0, 0},
        {"HTTP/1.2 200 OK", PARSE_BAD, 0, 0},
        {"HTTP/1.", PARSE_BAD, 0, 0},
        {"   ", PARSE_BAD, 0, 0},
        {"", PARSE_BAD, 0, 0},
    };
    // A plain header follows each status line, so the verdict comes from the status line and not
    // from a head that is cut short.
    for (const Case &c : cases) {
        EXPECT_EQ(parse_reply(c.status_line + "\r\nX-A: b\r\n\r\n"), c.result) << c.status_line;
        EXPECT_EQ(reply.status, c.status) << c.status_line;
        EXPECT_EQ(reply.http11, c.http11) << c.status_line;
    }
    // The status is read from the status line only.
    EXPECT_EQ(parse_reply("HTTP/1.1 \r\n200: x\r\n\r\n"), PARSE_BAD);
    // A blank line before the status line is not skipped: it counts as an empty first line and the
    // head is refused.
    EXPECT_EQ(parse_reply("\r\nHTTP/1.1 200 OK\r\n\r\n"), PARSE_BAD);
}

// With enable_sec_error on, a 500 is settled at the status line: the headers stay unread, so
// count, length and keep-alive remain 0 although the head carries them. Just 500 is caught, as 501
// parses normally.
TEST_F(HttpTest, ReplyServerError)
{
    // Seventy lines are more than the parser takes. With the switch on the 500 verdict comes
    // first, and with it off the same head is refused as PARSE_BAD.
    std::string many = repeat("X-A: b\r\n", 70);
    Config.enable_sec_error = 1;
    EXPECT_EQ(parse_reply("HTTP/1.1 500 Internal\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n"),
              PARSE_SERVER_ERROR);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header_count, 0);
    EXPECT_EQ(reply.has_content_length, 0);
    EXPECT_EQ(reply.content_length, 0u);
    EXPECT_EQ(reply.keepalive, 0);
    EXPECT_EQ(parse_reply("HTTP/1.1 500 Internal\r\n" + many + "\r\n"), PARSE_SERVER_ERROR);
    EXPECT_EQ(parse_reply("HTTP/1.1 501 Nope\r\n\r\n"), PARSE_COMPLETE);

    Config.enable_sec_error = 0;
    EXPECT_EQ(parse_reply("HTTP/1.1 500 Internal\r\nContent-Length: 5\r\n\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(reply.header_count, 1);
    EXPECT_EQ(reply.content_length, 5u);
    EXPECT_EQ(parse_reply("HTTP/1.1 500 Internal\r\n" + many + "\r\n"), PARSE_BAD);
}

// A head with 63 headers passes and one with 64 is refused, yet the refused reply keeps its fields
// filled in.
TEST_F(HttpTest, ReplyHeaderLineLimit)
{
    EXPECT_EQ(parse_reply("HTTP/1.1 200 OK\r\n" + repeat("X-A: b\r\n", 63) + "\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(reply.header_count, 63);

    // Refused, but with the fields that the engine still counts the body by.
    EXPECT_EQ(parse_reply("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n" + repeat("X-A: b\r\n", 63) + "\r\n"), PARSE_BAD);
    // The Content-Length line and 63 plain ones make 64 headers, one more than the accepted head
    // above.
    EXPECT_EQ(reply.header_count, 64);
    EXPECT_EQ(reply.has_content_length, 1);
    EXPECT_EQ(reply.content_length, 7u);
    // Whole all the same: where the body starts, its coding and the
    // server's keep-alive are there to relay it by.
    const std::string crowded = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + repeat("X-A: b\r\n", 63) + "\r\n";
    EXPECT_EQ(parse_reply(crowded + "5\r\nhello"), PARSE_BAD);
    // The bytes "5\r\nhello" behind the blank line are body and must not count toward the head.
    EXPECT_EQ(reply.head_len, static_cast<int>(crowded.size()));
    EXPECT_EQ(reply.chunked, 1);
    // No Connection header was sent, so this is the HTTP/1.1 default, kept despite the refusal.
    EXPECT_EQ(reply.keepalive, 1);

    // These are 64 lines again, but the tenth has no colon and ends the header parsing. The head
    // passes with 9 headers, and the 54 lines behind it are neither counted nor written.
    std::string lines = repeat("X-A: b\r\n", 9) + "tenth line\r\n" + repeat("X-B: c\r\n", 54);
    ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\n" + lines + "\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(reply.header_count, 9);
    req.keepalive = 0;
    EXPECT_EQ(write_reply(0, 0), "HTTP/1.1 200 OK\r\n" + repeat("X-A: b\r\n", 9) + "Connection: Close\r\n\r\n");
}

// A head refused for its header lines goes on unchanged, so the framing
// lines beyond the 64th count as well: a case's first lines come before 70
// plain ones, its lines beyond after them.
TEST_F(HttpTest, ReplyFramingBeyondTheLineLimit)
{
    // These rules are stricter than for a head within the limit. Two different lengths, an
    // unusable length beside a good one, a length together with chunks, or two coding lines leave
    // all three fields at 0, in whichever order they come. Two equal lengths still count, and a
    // line without a colon does not stop the search. An empty length counts as none here, while
    // ReplyLengthAndCoding expects a length of 0.
    struct Case {
        const char *name;
        std::string first;
        std::string beyond;
        int has_length;
        uint32_t length;
        int chunked;
    } cases[] = {
        {"a length", "", "Content-Length: 5\r\n", 1, 5, 0},
        {"a length with blanks", "", "content-length:  5 \r\n", 1, 5, 0},
        {"after a line without a colon", "", "no colon\r\nContent-Length: 5\r\n", 1, 5, 0},
        {"chunked", "", "Transfer-Encoding: gzip, chunked\r\n", 0, 0, 1},
        {"the same length twice", "Content-Length: 5\r\n", "Content-Length: 5\r\n", 1, 5, 0},
        {"two lengths", "Content-Length: 5\r\n", "Content-Length: 7\r\n", 0, 0, 0},
        {"two lengths, both beyond", "", "Content-Length: 5\r\nContent-Length: 7\r\n", 0, 0, 0},
        {"no usable length, then one", "Content-Length: -1\r\n", "Content-Length: 5\r\n", 0, 0, 0},
        {"a length that is no number", "", "Content-Length: 5x\r\n", 0, 0, 0},
        {"a length of minus one", "", "Content-Length: -1\r\n", 0, 0, 0},
        {"a length of all ones", "", "Content-Length: 4294967295\r\n", 0, 0, 0},
        {"an empty length", "", "Content-Length:\r\n", 0, 0, 0},
        {"a length and chunks", "Content-Length: 5\r\n", "Transfer-Encoding: chunked\r\n", 0, 0, 0},
        {"chunks and a length", "Transfer-Encoding: chunked\r\n", "Content-Length: 5\r\n", 0, 0, 0},
        {"two coding lines", "Transfer-Encoding: gzip\r\n", "Transfer-Encoding: chunked\r\n", 0, 0, 0},
        {"framing among the first 64 only", "Content-Length: 5\r\n", "X-B: c\r\n", 1, 5, 0},
        {"a name with a blank is no length", "", "Content-Length : 5\r\n", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // With 70 plain lines in between, the lines in beyond start at the 71st or later, well
        // past the 64th.
        std::string head = "HTTP/1.1 200 OK\r\n" + c.first + repeat("X-A: b\r\n", 70) + c.beyond + "\r\n";
        ASSERT_EQ(parse_reply(head + "hello"), PARSE_BAD);
        // The head is measured to its blank line even though it was refused, without the 5 bytes
        // of "hello".
        EXPECT_EQ(reply.head_len, static_cast<int>(head.size()));
        EXPECT_EQ(reply.has_content_length, c.has_length);
        EXPECT_EQ(reply.content_length, c.length);
        EXPECT_EQ(reply.chunked, c.chunked);
    }
}

// An interim head is judged alone: the parse ends at its blank line, and
// the final head behind it is left for a parse of its own.
TEST_F(HttpTest, ReplyInterimHeadEndsAtItsBlankLine)
{
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    ASSERT_EQ(parse_reply(interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), PARSE_COMPLETE);
    EXPECT_EQ(reply.status, 100);
    EXPECT_EQ(reply.head_len, static_cast<int>(interim.size()));
    EXPECT_EQ(reply.header_count, 0);
    // The Content-Length of 2 belongs to the final head, so finding it here would mean the parse
    // ran past the interim one.
    EXPECT_EQ(reply.has_content_length, 0);
}

// Within the line limit the first Content-Length and the first Transfer-Encoding decide: 7 then 9
// gives 7, and gzip then chunked gives no chunking. The coding is matched without regard to case
// and may stand in a list.
TEST_F(HttpTest, ReplyLengthAndCoding)
{
    struct Case {
        std::string headers;
        // Tells a length of 0 from no length at all: "abc" and an empty value give 1 with length
        // 0, while -1 and numbers from 4294967295 up give 0. The largest usable length is
        // therefore 4294967294.
        int has_length;
        uint32_t length;
        int chunked;
    } cases[] = {
        {"Content-Length: 5\r\n", 1, 5, 0},
        {"content-length:   5  \r\n", 1, 5, 0},
        {"Content-Length: -1\r\n", 0, 0, 0},
        {"Content-Length: 4294967295\r\n", 0, 0, 0},
        {"Content-Length: 4294967296\r\n", 0, 0, 0},
        {"Content-Length: 4294967294\r\n", 1, 4294967294u, 0},
        {"Content-Length: abc\r\n", 1, 0, 0},
        {"Content-Length:\r\n", 1, 0, 0},
        {"Content-Length: \r\n5: x\r\n", 1, 0, 0},  // read from the value only
        {"Content-Length: 7\r\nContent-Length: 9\r\n", 1, 7, 0},
        {"Content-Length : 7\r\n", 0, 0, 0},  // not the Content-Length header
        {"Transfer-Encoding: gzip, chunked\r\n", 0, 0, 1},
        {"Transfer-Encoding: CHUNKED\r\n", 0, 0, 1},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 0, 0, 0},
        {"Transfer-Encoding:\r\n", 0, 0, 0},
        {"Transfer-Encoding: chunke\r\n", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\n" + c.headers + "\r\n"), PARSE_COMPLETE) << c.headers;
        EXPECT_EQ(reply.has_content_length, c.has_length) << c.headers;
        EXPECT_EQ(reply.content_length, c.length) << c.headers;
        EXPECT_EQ(reply.chunked, c.chunked) << c.headers;
    }
    // HTTP/1.1 keeps the connection by default and HTTP/1.0 does not. A header overrides the
    // default, and Proxy-Connection counts like Connection.
    struct KeepCase {
        std::string head;
        int keepalive;
    } keep[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", 0},
        {"HTTP/1.1 200 OK\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0},
        {"HTTP/1.0 200 OK\r\nProxy-Connection: Keep-Alive\r\n\r\n", 1},
    };
    for (const KeepCase &k : keep) {
        ASSERT_EQ(parse_reply(k.head), PARSE_COMPLETE) << k.head;
        EXPECT_EQ(reply.keepalive, k.keepalive) << k.head;
    }
}

// ---------------------------------------------------------------------------
// Reply head writer

TEST_F(HttpTest, WrittenReplyHeads)
{
    // An HTTP/1.0 reply that asks to close still goes out as HTTP/1.1 with keep-alive if the
    // client wants it, because its length marks the end of the body. The body itself is not part
    // of the written head.
    const std::string basic =
        "HTTP/1.0 200 OK\r\nServer: Apache\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
    // The writer puts out the status line as HTTP/1.1, then the kept headers, then its own lines.
    // Header names keep their spelling, spaces before a value shrink to one, and header lines end
    // in CR LF even if the server sent a bare LF. The server's Connection and Proxy-Connection
    // lines are dropped. A Server value is replaced, but "Server : y" passes unchanged since the
    // blank makes it another name.
    struct Case {
        const char *name;
        std::string reply;
        // Here keepalive and proxy describe the client. A webservers count of 0 means forward
        // mode, which adds the Via line.
        int keepalive, proxy, webservers, sessions;
        // When 1, the server's Transfer-Encoding gives way to a chunked one and the connection is
        // announced as Close, even to a keep-alive client.
        uint8_t chunk_encode;
        // The cookie is written as the last line if sessions are on and this is not 0.
        int32_t session;
        std::string written;
    } cases[] = {
        {"five lines", basic, 1, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\n"},
        {"client without keep-alive", basic, 0, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\nContent-Length: 5\r\nConnection: Close\r\n\r\n"},
        {"Proxy-Connection client", basic, 1, 1, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\nContent-Length: 5\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {"chunk-encoded", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nX: y\r\n\r\n", 1, 0, 1, 0, 1, 0,
         "HTTP/1.1 200 OK\r\nX: y\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"chunked relay", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"},
        {"no length, no chunk encoding", "HTTP/1.0 200 OK\r\nX: y\r\n\r\n", 1, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nX: y\r\nConnection: Close\r\n\r\n"},
        {"forward mode", basic, 1, 0, 0, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n"
         "Via: 1.1 proxy.example (quendril/3.2.5)\r\n\r\n"},
        {"session cookie last", "HTTP/1.1 302 Found\r\nSet-Cookie: a=b\r\nContent-Length: 0\r\n\r\n", 1, 0, 2, 1, 0,
         12,
         "HTTP/1.1 302 Found\r\nSet-Cookie: a=b\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n"
         "Set-Cookie: quendril=12; path=/\r\n\r\n"},
        {"session cookie with chunk encoding", "HTTP/1.1 200 OK\r\n\r\n", 1, 0, 2, 1, 1, 2,
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\nSet-Cookie: quendril=2; path=/\r\n\r\n"},
        {"sessions off", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, 0, 2, 0, 0, 3,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"no session due", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, 0, 2, 1, 0, 0,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"bare LF status line", "HTTP/1.0 200 OK\nContent-Length: 0\n\n", 1, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"leading spaces", "  HTTP/1.0 404 Gone\r\n\r\n", 0, 0, 1, 0, 0, 0,
         "  HTTP/1.1 404 Gone\r\nConnection: Close\r\n\r\n"},
        {"header spelling", "HTTP/1.1 200 OK\r\nserver: x\r\nServer : y\r\nX-A:b\r\nX-B:   c\r\nX-E:\r\nX-T:\tt\r\n\r\n",
         0, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nserver: Quendril/3.7.3\r\nServer : y\r\nX-A: b\r\nX-B: c\r\nX-E: \r\nX-T: \tt\r\n"
         "Connection: Close\r\n\r\n"},
        {"server connection headers dropped",
         "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n", 1, 0, 1,
         0, 0, 0, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\n"},
    };
    for (const Case &c : cases) {
        Config.webserver_count = c.webservers;
        Config.enable_sessions = static_cast<uint8_t>(c.sessions);
        ASSERT_EQ(parse_reply(c.reply), PARSE_COMPLETE) << c.name;
        // No request is parsed in this test, so the client's wishes are put into req by hand
        // before the writer reads them.
        req.keepalive = static_cast<uint8_t>(c.keepalive);
        req.proxy_connection = static_cast<uint8_t>(c.proxy);
        EXPECT_EQ(write_reply(c.chunk_encode, c.session), c.written) << c.name;
    }
}

}  // namespace
