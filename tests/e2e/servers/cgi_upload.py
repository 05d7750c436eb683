#!/usr/bin/python3
# A CGI script for Python's http.server --cgi (copied by the test into a
# cgi-bin directory of its own): answers with the request body it reads
# from its standard input, behind "got ". Run as root, the server runs its
# scripts as nobody, hence the system's own interpreter.
import os
import sys

body = sys.stdin.buffer.read(int(os.environ.get("CONTENT_LENGTH", "0")))
sys.stdout.write("Content-Type: text/plain\r\n\r\n")
sys.stdout.flush()
sys.stdout.buffer.write(b"got " + body)
