// Opens ws://127.0.0.1:<port><path> with Node's WebSocket client and prints
// what became of it: "open" once the handshake succeeded, "error" when it
// failed (Node's client then sends no close event), "close" and the close
// code when an open socket closed; then it ends.
const [port, path] = process.argv.slice(2);
const timer = setTimeout(() => {
  console.log("timeout");
  process.exit(3);
}, 20000);
const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`);
ws.onopen = () => {
  console.log("open");
  ws.close();
};
ws.onerror = () => {
  console.log("error");
  process.exit(0);
};
ws.onclose = (event) => {
  console.log(`close ${event.code}`);
  clearTimeout(timer);
};
