// The webserver of bench/upload.sh: reads each request body to its end as
// it comes, hashing it, and answers with its SHA-256 and length, so that the
// benchmark sees every upload arrive whole.
//
//   node bench/sink.js PORT
'use strict';
const crypto = require('crypto');
const http = require('http');

const server = http.createServer((req, res) => {
    const hash = crypto.createHash('sha256');
    let length = 0;
    req.on('data', (piece) => {
        hash.update(piece);
        length += piece.length;
    });
    req.on('end', () => {
        const body = `${hash.digest('hex')} ${length}\n`;
        res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) });
        res.end(body);
    });
});
// No time limit of its own on a request: an upload takes as long as it takes.
server.requestTimeout = 0;
server.listen(Number(process.argv[2]), '127.0.0.1');
