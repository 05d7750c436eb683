# GET http://127.0.0.1:<port><path> with Python's http.client; writes the
# body to <out> and prints the status and the reply's framing.
import http.client
import sys

port, path, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
conn.request("GET", path)
reply = conn.getresponse()
body = reply.read()
with open(out, "wb") as f:
    f.write(body)
print(reply.status, reply.getheader("Transfer-Encoding"), "chunked" if reply.chunked else "unchunked")
conn.close()
