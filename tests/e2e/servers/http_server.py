# Python's http.server on 127.0.0.1:<port>, in HTTP/1.1 mode unless the
# second argument names another version. In HTTP/1.1 a request that waits
# for "100-continue" gets the server's interim "100 Continue" head first,
# also when its body came with it; in HTTP/1.0 it gets none. A POST is
# answered with the body it carried, behind "got ".
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = sys.argv[2] if len(sys.argv) > 2 else "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        reply = b"got " + body
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, format, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
