// The maker's download storage for the update file's app, over HTTPS on 127.0.0.1 with a
// certificate authority made for the run: "desktop/latest/linux.json" offers version 999.0.0, and
// "desktop/releases/" holds its package with a minisign signature made by a key of the run. A
// pkexec of ours comes first on the app's PATH and runs what it is handed, as the password prompt
// would, only without root; an apt-get of ours beside it writes down what it was asked to install
// and keeps a copy of that file.

import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const UPDATE_VERSION = "999.0.0";
export const PACKAGE_NAME = `talvoria_${UPDATE_VERSION}_amd64.deb`;

/**
 * Where the package manager of ours, run through the pkexec of ours, writes its command line, one
 * argument per line, for an app environment.
 */
export function pkexecArguments(env: Record<string, string>): string {
  return join(env.PATH!.split(":")[0]!, "..", "pkexec-arguments");
}

/** The copy the package manager of ours keeps of the file it was asked to install. */
export function installedPackage(env: Record<string, string>): string {
  return join(env.PATH!.split(":")[0]!, "..", "installed.deb");
}

function run(program: string, args: string[], cwd: string): void {
  execFileSync(program, args, { cwd, stdio: "ignore" });
}

// A certificate authority and a server identity for 127.0.0.1 signed by it.
function certificates(folder: string): { authority: string; key: Buffer; certificate: Buffer } {
  const curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  run(
    "openssl",
    [
      "req",
      "-x509",
      ...curve,
      "-keyout",
      "ca.key",
      "-out",
      "ca.pem",
      "-days",
      "2",
      "-subj",
      "/CN=Update test authority",
    ],
    folder,
  );
  run("openssl", ["req", ...curve, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], folder);
  writeFileSync(join(folder, "names.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run(
    "openssl",
    [
      "x509",
      "-req",
      "-in",
      "server.csr",
      "-CA",
      "ca.pem",
      "-CAkey",
      "ca.key",
      "-CAcreateserial",
      "-out",
      "server.pem",
      "-days",
      "2",
      "-extfile",
      "names.ext",
    ],
    folder,
  );
  return {
    authority: join(folder, "ca.pem"),
    key: readFileSync(join(folder, "server.key")),
    certificate: readFileSync(join(folder, "server.pem")),
  };
}

export async function startUpdateStandIn(): Promise<{ env: Record<string, string>; stop(): Promise<void> }> {
  const folder = mkdtempSync(join(tmpdir(), "talvoria-update-"));
  const { authority, key, certificate } = certificates(folder);

  run("minisign", ["-G", "-W", "-f", "-p", "release.pub", "-s", "release.key"], folder);
  const packageBytes = randomBytes(200_000);
  writeFileSync(join(folder, PACKAGE_NAME), packageBytes);
  run("minisign", ["-S", "-s", "release.key", "-m", PACKAGE_NAME, "-t", "timestamp:1"], folder);
  const signature = readFileSync(join(folder, `${PACKAGE_NAME}.minisig`));

  const bin = join(folder, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "pkexec"), `#!/bin/sh\nexec "$@"\n`);
  chmodSync(join(bin, "pkexec"), 0o755);
  writeFileSync(
    join(bin, "apt-get"),
    // The package is copied before the arguments appear, and they appear whole, so that a test that
    // sees them can read both.
    `#!/bin/sh\nfor last; do :; done\ncp "$last" '${join(folder, "installed.deb")}'\n` +
      `printf '%s\\n' apt-get "$@" > '${join(folder, "pkexec-arguments.part")}'\n` +
      `mv '${join(folder, "pkexec-arguments.part")}' '${join(folder, "pkexec-arguments")}'\n`,
  );
  chmodSync(join(bin, "apt-get"), 0o755);

  let origin = "";
  const server: Server = createServer({ key, cert: certificate }, (request, response) => {
    const routes: Record<string, Buffer | string> = {
      "/desktop/latest/linux.json": JSON.stringify({
        version: UPDATE_VERSION,
        url: `${origin}/desktop/releases/${PACKAGE_NAME}`,
        sha256: createHash("sha256").update(packageBytes).digest("hex"),
      }),
      [`/desktop/releases/${PACKAGE_NAME}`]: packageBytes,
      [`/desktop/releases/${PACKAGE_NAME}.minisig`]: signature,
    };
    const body = routes[request.url ?? ""];
    if (body === undefined) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Length": Buffer.byteLength(body) }).end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `https://127.0.0.1:${(server.address() as AddressInfo).port}`;

  return {
    env: {
      TALVORIA_UPDATE_URL: `${origin}/desktop/latest/update-{{target}}-{{arch}}.json`,
      TALVORIA_UPDATE_PUBKEY: readFileSync(join(folder, "release.pub")).toString("base64"),
      TALVORIA_UPDATE_CA_FILE: authority,
      TALVORIA_INSTALL_KIND: "deb",
      PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    },
    async stop() {
      await new Promise<void>((resolve) => server.close(() => resolve()));
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
