// Runs a command inside the test network namespace (tests/support/with-net-namespace.sh) with
// tunnels to the test process outside it, through Unix sockets in the shared file system:
//
//   node tunnel.mjs SPEC_FILE -- command [argument...]
//
// SPEC_FILE is JSON: { "listen": [{ "address", "port", "socket" }], "serve": [{ "socket", "port" }] }.
// Each "listen" entry accepts connections on address:port inside and carries them to the Unix
// socket, where a stand-in of the test answers. Each "serve" entry accepts connections on the Unix
// socket and carries them to 127.0.0.1:port inside (the driver, for the test outside). The tunnel
// ends with the command's exit status.

import { spawn } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { connect, createServer } from "node:net";

const [specFile, separator, ...command] = process.argv.slice(2);
if (!specFile || separator !== "--" || command.length === 0) {
  console.error("usage: node tunnel.mjs SPEC_FILE -- command [argument...]");
  process.exit(2);
}
const spec = JSON.parse(readFileSync(specFile, "utf8"));

function pipe(client, target) {
  client.on("error", () => target.destroy());
  target.on("error", () => client.destroy());
  client.pipe(target);
  target.pipe(client);
}

function listening(server, ...where) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(...where, resolve);
  });
}

for (const entry of spec.listen ?? []) {
  const server = createServer((client) => pipe(client, connect(entry.socket)));
  await listening(server, entry.port, entry.address);
}
for (const entry of spec.serve ?? []) {
  rmSync(entry.socket, { force: true });
  const server = createServer((client) => pipe(client, connect(entry.port, "127.0.0.1")));
  await listening(server, entry.socket);
}

const child = spawn(command[0], command.slice(1), { stdio: "inherit" });
child.on("exit", (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => child.kill(signal));
