#!/usr/bin/env python3
"""Fills the local port range with TIME_WAIT sockets for bench/timewait.sh.

Makes up to COUNT loopback connections to a listener of its own on HOST:PORT
and closes each from the client side first, so that the client's port stays
in TIME_WAIT (60 s). Stops when a connect finds no port left. Prints how
many it made. Meant for a network namespace of its own, with
net.ipv4.tcp_tw_reuse 0, so that no connect takes a port back from TIME_WAIT.
"""
import socket
import sys


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(4096)
    made = 0
    while made < count:
        client = socket.socket()
        try:
            client.connect((host, port))
        except OSError:
            client.close()
            break
        server, _ = listener.accept()
        client.close()
        server.close()
        made += 1
    listener.close()
    print(made)
    return 0


if __name__ == "__main__":
    sys.exit(main())
