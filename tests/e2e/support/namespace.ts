// Runs a file's app inside the test network namespace of tests/support/with-net-namespace.sh, where
// the file's stand-in sites sit on public-looking addresses and names of its own resolve to them.
//
// Nothing crosses a network namespace but files, so every crossing goes through a Unix socket in
// the run's folder: a relay inside the namespace carries the WebDriver port out and the sites'
// addresses in, and one outside (in this process) offers the carried-out driver on 127.0.0.1.
// The test file serves each site on the socket that siteSocket() names; a connection to a site
// whose file serves nothing there is closed at once.
//
// Run directly, this file is the relay: each argument is LISTEN=CONNECT, both written as
// tcp:HOST:PORT or unix:PATH.

import { rmSync } from "node:fs";
import { connect, createServer, type Server, type Socket } from "node:net";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

/** What a file's app needs of the namespace: its hosts file and the addresses of its sites. */
export interface NamespacePlan {
  hosts: string;
  /** "ADDRESS:PORT" of each site, served by the test file on siteSocket(root, site). */
  sites: string[];
  /**
   * Names the hosts file does not know are asked, over TCP, of a name server at 127.0.0.1:53,
   * which the test file serves on siteSocket(root, NAME_SERVER_SITE).
   */
  nameServer?: boolean;
}

/** The site of the name server of a plan with `nameServer`. */
export const NAME_SERVER_SITE = "127.0.0.1:53";

/** The resolver settings that send lookups to the name server, over TCP (the relays carry no UDP). */
export const NAME_SERVER_RESOLV_CONF = "nameserver 127.0.0.1\noptions use-vc\n";

/** The Unix socket on which a test file serves the site that the app reaches at `site`. */
export function siteSocket(root: string, site: string): string {
  return join(root, `site-${site.replace(/[^0-9A-Za-z.]/g, "-")}.sock`);
}

/** The socket on which the inside relay offers the driver. */
export function driverSocket(root: string): string {
  return join(root, "driver.sock");
}

type Endpoint = { path: string } | { host: string; port: number };

function parseEndpoint(text: string): Endpoint {
  if (text.startsWith("unix:")) return { path: text.slice("unix:".length) };
  const match = /^tcp:(.+):(\d+)$/.exec(text);
  if (!match) throw new Error(`Not an endpoint: ${text} (tcp:HOST:PORT or unix:PATH).`);
  return { host: match[1]!.replace(/^\[|\]$/g, ""), port: Number(match[2]) };
}

// Copies both ways; the end of one direction is passed on as a half-close, and an error on either
// side ends both.
function splice(client: Socket, target: Endpoint): void {
  const upstream = connect({ ...target, allowHalfOpen: true });
  const end = () => {
    client.destroy();
    upstream.destroy();
  };
  client.on("error", end);
  upstream.on("error", end);
  client.pipe(upstream);
  upstream.pipe(client);
}

/** Listens on `listen` and carries every connection to `target`; resolves once it listens. */
export function relay(listen: string, target: string): Promise<Server> {
  const from = parseEndpoint(listen);
  const to = parseEndpoint(target);
  if ("path" in from) rmSync(from.path, { force: true });
  const server = createServer({ allowHalfOpen: true }, (client) => splice(client, to));
  return new Promise((resolveListen, reject) => {
    server.once("error", reject);
    server.listen("path" in from ? { path: from.path } : { host: from.host, port: from.port }, () =>
      resolveListen(server),
    );
  });
}

/** The relay's arguments inside the namespace: the driver out, the sites in. */
export function innerRelayArguments(root: string, plan: NamespacePlan, driverPort: number): string[] {
  return [
    `unix:${driverSocket(root)}=tcp:127.0.0.1:${driverPort}`,
    ...[...plan.sites, ...(plan.nameServer ? [NAME_SERVER_SITE] : [])].map((site) => {
      const split = site.lastIndexOf(":");
      return `tcp:${site.slice(0, split)}:${site.slice(split + 1)}=unix:${siteSocket(root, site)}`;
    }),
  ];
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  for (const pair of process.argv.slice(2)) {
    const split = pair.indexOf("=");
    relay(pair.slice(0, split), pair.slice(split + 1)).catch((error: unknown) => {
      console.error(`The namespace relay could not listen on ${pair.slice(0, split)}: ${String(error)}`);
      process.exit(1);
    });
  }
}
