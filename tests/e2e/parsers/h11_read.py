# Reads with h11, a second strict HTTP/1.1 parser, what a client sent to the
# proxy and what the server got from it, and checks that they are the same
# requests: method, target, version, header lines, framing and body, but for
# the lines that the proxy rewrites.
#
#   h11_read.py SENT RECEIVED COUNT
#
# SENT and RECEIVED are files of raw bytes; the first COUNT requests of SENT
# are those that the server got. Exit status 0 when h11 reads both sides
# alike (or refuses both alike at the same request), 1 with the difference.
import sys

import h11

# The proxy drops these and writes its own; it reads and forwards only the
# first 32 header lines, and adds X-Forwarded-For last.
REWRITTEN = (b"connection", b"proxy-connection", b"host")
PARSED_LINES = 32


def read_requests(data, count):
    """The first count requests as (Request, body), and h11's error, if any."""
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    conn.receive_data(b"")
    requests, request, body = [], None, b""
    try:
        while len(requests) < count:
            event = conn.next_event()
            if isinstance(event, h11.Request):
                request, body = event, b""
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                requests.append((request, body))
                if len(requests) == count:
                    break
                # h11 reads a next request only once this one is answered.
                conn.send(h11.Response(status_code=200, headers=[(b"content-length", b"0")]))
                conn.send(h11.EndOfMessage())
                conn.start_next_cycle()
            else:
                return requests, "no request %d: %r" % (len(requests), event)
    except h11.ProtocolError as error:
        return requests, "request %d: %s" % (len(requests), error)
    return requests, None


def host_and_path(request):
    """The host name (no port) and the path that a request names."""
    target = request.target
    hosts = [value for name, value in request.headers if name == b"host"]
    host = hosts[0] if hosts else b""
    if target.startswith(b"http://"):
        host, slash, path = target[len(b"http://"):].partition(b"/")
        target = slash + path
    return host.split(b":")[0], target


def kept_lines(request, forwarded):
    lines = list(request.headers)
    if forwarded:
        if not lines or lines[-1][0] != b"x-forwarded-for":
            return None
        lines = lines[:-1]
    else:
        lines = lines[:PARSED_LINES]
    return [(name, value) for name, value in lines if name not in REWRITTEN]


def describe(request, body, forwarded):
    return {
        "method": request.method,
        "host and path": host_and_path(request),
        "version": request.http_version,
        "header lines": kept_lines(request, forwarded),
        "body": body,
    }


def main():
    sent = open(sys.argv[1], "rb").read()
    received = open(sys.argv[2], "rb").read()
    count = int(sys.argv[3])
    client, client_error = read_requests(sent, count)
    server, server_error = read_requests(received, count)
    for i, ((a, a_body), (b, b_body)) in enumerate(zip(client, server)):
        was, got = describe(a, a_body, False), describe(b, b_body, True)
        for key in was:
            if was[key] != got[key]:
                print("request %d: %s sent %r, received %r" % (i, key, was[key], got[key]))
                return 1
    if len(client) != len(server) or (client_error is None) != (server_error is None):
        print("sent: %d requests, %s" % (len(client), client_error or "read whole"))
        print("received: %d requests, %s" % (len(server), server_error or "read whole"))
        return 1
    if client_error is not None:
        print("both refused alike at request %d" % len(client))
    else:
        print("%d requests read alike" % count)
    return 0


sys.exit(main())
