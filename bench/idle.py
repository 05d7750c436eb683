#!/usr/bin/env python3
"""Holds COUNT idle client connections to HOST:PORT for bench/run.sh.

Prints "ready" once every connection is established, then sends nothing and
keeps them open until standard input closes (or after a bounded wait), so the
caller can read the proxy's memory meanwhile.
"""
import select
import socket
import sys

HOLD_SECONDS = 120


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    conns = []
    try:
        for _ in range(count):
            conns.append(socket.create_connection((host, port), timeout=10))
    except OSError as err:
        print(f"idle: connection {len(conns) + 1} of {count} failed: {err}", file=sys.stderr)
        return 1
    print("ready", flush=True)
    select.select([sys.stdin], [], [], HOLD_SECONDS)
    for conn in conns:
        conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
