// The request side of the message layer: the request head parser with the
// method, length and special-character filters, the head written to the
// server, and URL decoding.
#pragma once

#include "http/header.h"

// Request head: parser with the method, length and special-character
// filters, and the head written to the server.
HttpParseResult http_parse_request(HttpRequest *req, HttpParser *parser);
void http_write_request(const HttpRequest *req, Buffer *out, const SocketAddress *client);

// Decodes n bytes in place, writes a NUL behind the result (room for n + 1
// bytes needed) and returns the decoded length.
int urldecode(char *text, int n);
