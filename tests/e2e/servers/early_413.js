// A Node server on 127.0.0.1:<port> that refuses every request at once
// with 413 and its text, and "Connection: close", before it reads the body.
'use strict';
const http = require('http');

http.createServer((req, res) => {
    const text = 'upload too large\n';
    res.writeHead(413, { 'Content-Type': 'text/plain', 'Content-Length': text.length, 'Connection': 'close' });
    res.end(text);
}).listen(Number(process.argv[2]), '127.0.0.1');
