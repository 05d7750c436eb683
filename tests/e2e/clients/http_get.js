// GET http://127.0.0.1:<port><path> with Node's http client; writes the
// body to <out> and prints the status and the reply's framing.
const fs = require("fs");
const http = require("http");

const [port, path, out] = process.argv.slice(2);
const req = http.get({ host: "127.0.0.1", port: Number(port), path, agent: false, timeout: 20000 }, (res) => {
  const pieces = [];
  res.on("data", (piece) => pieces.push(piece));
  res.on("end", () => {
    fs.writeFileSync(out, Buffer.concat(pieces));
    console.log(res.statusCode, res.headers["transfer-encoding"], res.complete ? "complete" : "incomplete");
  });
  res.on("error", (err) => {
    console.error(err.message);
    process.exit(2);
  });
});
req.on("timeout", () => req.destroy(new Error("timed out")));
req.on("error", (err) => {
  console.error(err.message);
  process.exit(1);
});
