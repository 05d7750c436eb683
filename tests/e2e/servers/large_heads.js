// Node's http server on 127.0.0.1:<port>. GET /head/<n> answers with a head
// of about n bytes, made large as applications make them: two long
// Set-Cookie lines and a long Content-Security-Policy. The body names n.
// With ?close the server closes the connection after the reply; otherwise
// it keeps it, as Node does.
const http = require("http");

const HEAD_OVERHEAD = 250;  // the status line and Node's own lines, about

http
  .createServer((req, res) => {
    const url = new URL(req.url, "http://localhost");
    const size = Number(url.pathname.split("/")[2] || 0);
    const pad = Math.max(0, Math.floor((size - HEAD_OVERHEAD) / 3));
    const body = `head of about ${size} bytes\n`;
    res.setHeader("Set-Cookie", [`session=${"s".repeat(pad)}; Path=/`, `prefs=${"p".repeat(pad)}; Path=/`]);
    res.setHeader("Content-Security-Policy", `default-src 'self'; script-src 'self' ${"c".repeat(pad)}`);
    res.setHeader("Content-Length", Buffer.byteLength(body));
    if (url.searchParams.has("close")) res.setHeader("Connection", "close");
    res.end(body);
  })
  .listen(Number(process.argv[2]), "127.0.0.1");
