#!/usr/bin/env python3
"""Holds COUNT idle client connections to HOST:PORT for bench/run.sh.

With PATH, each connection first fetches it once (HTTP/1.1, keep-alive), one
connection after another, and reads the reply whole. Prints "ready" once
every connection is established (and has fetched), then sends nothing and
keeps them open until standard input closes (or after a bounded wait), so the
caller can read the proxy's memory meanwhile.
"""
import select
import socket
import sys

HOLD_SECONDS = 120


def recv_until(conn, pending, marker):
    while marker not in pending:
        data = conn.recv(65536)
        if not data:
            raise OSError("closed before the reply was whole")
        pending += data
    return pending


# One reply with a Content-Length, read to its last byte.
def fetch(conn, host, port, path):
    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    reply = recv_until(conn, b"", b"\r\n\r\n")
    head, body = reply.split(b"\r\n\r\n", 1)
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if not head.startswith(b"HTTP/1.1 200 ") or length is None:
        raise OSError(f"unexpected reply head: {head[:200]!r}")
    while len(body) < length:
        data = conn.recv(65536)
        if not data:
            raise OSError("closed before the body was whole")
        body += data


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    path = sys.argv[4] if len(sys.argv) > 4 else None
    conns = []
    try:
        for _ in range(count):
            conn = socket.create_connection((host, port), timeout=10)
            conns.append(conn)
            if path is not None:
                fetch(conn, host, port, path)
    except OSError as err:
        print(f"idle: connection {len(conns)} of {count} failed: {err}", file=sys.stderr)
        return 1
    print("ready", flush=True)
    select.select([sys.stdin], [], [], HOLD_SECONDS)
    for conn in conns:
        conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
