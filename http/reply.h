// The reply side of the message layer: the reply head parser and the head
// written to the client.
#pragma once

#include "http/header.h"

// The token that replaces a server's Server header and that the proxy's own
// replies carry, and the version named in the Via header.
constexpr char HTTP_SERVER_TOKEN[] = "Quendril/3.7.3";
constexpr char QUENDRIL_VERSION[] = "3.2.5";

// 1xx heads other than 101 are interim: the server's final head follows
// them. A 101 would switch protocols.
constexpr bool http_is_interim(int status)
{
    return status >= 100 && status <= 199 && status != 101;
}

// Reply head: parser and the head written to the client.
HttpParseResult http_parse_reply(HttpReply *reply, HttpParser *parser);
void http_write_reply(const HttpReply *reply, const HttpRequest *req, Buffer *out,
                      uint8_t chunk_encode, int32_t session);
