// A stand-in for the file side of the Hugging Face hub on 127.0.0.1, which the app reaches through
// TALVORIA_HF_URL. A file address "/{owner}/{name}/resolve/main/{file}" redirects to a storage path,
// as the hub does, and the storage path serves the file with range requests (206, or 416 past the
// end). The files need no upload: "{size}-{delay}.gguf" is `size` bytes of hubBytes(), sent in
// 64 KiB pieces with `delay` milliseconds between them. GET /__requests lists the storage requests.

import { createHash } from "node:crypto";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";

const PIECE = 64 * 1024;

export interface HubRequest {
  path: string;
  range: string | null;
}

export interface StandInHub {
  origin: string;
  stop(): Promise<void>;
}

/** The bytes of every stand-in file of that size. */
export function hubBytes(size: number): Buffer {
  const bytes = Buffer.alloc(size);
  for (let index = 0; index < size; index += 1) bytes[index] = (index * 131 + Math.floor(index / 251)) & 0xff;
  return bytes;
}

export function hubSha256(size: number): string {
  return createHash("sha256").update(hubBytes(size)).digest("hex");
}

export async function startHub(): Promise<StandInHub> {
  const requests: HubRequest[] = [];
  const server: Server = createServer((request, response) => {
    const url = request.url ?? "/";
    const resolve = /^\/([^/]+\/[^/]+)\/resolve\/main\/(.+)$/.exec(url);
    if (resolve) {
      response.writeHead(302, { Location: `/storage/${resolve[1]}/${resolve[2]}`, "Content-Length": "0" });
      response.end();
      return;
    }
    if (url === "/__requests") {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify(requests));
      return;
    }
    const storage = /^\/storage\/.+\/(\d+)-(\d+)\.gguf$/.exec(url);
    if (!storage) {
      response.writeHead(404, { "Content-Length": "0" });
      response.end();
      return;
    }
    const bytes = hubBytes(Number(storage[1]));
    const delay = Number(storage[2]);
    const range = request.headers.range ?? null;
    requests.push({ path: url.slice("/storage/".length), range });
    let first = 0;
    if (range) {
      first = Number(/^bytes=(\d+)-/.exec(range)?.[1] ?? 0);
      if (first >= bytes.length) {
        response.writeHead(416, { "Content-Range": `bytes */${bytes.length}`, "Content-Length": "0" });
        response.end();
        return;
      }
      response.writeHead(206, {
        "Content-Range": `bytes ${first}-${bytes.length - 1}/${bytes.length}`,
        "Content-Length": String(bytes.length - first),
      });
    } else {
      response.writeHead(200, { "Content-Length": String(bytes.length) });
    }
    let sent = first;
    const sendPiece = () => {
      if (response.destroyed) return;
      if (sent >= bytes.length) {
        response.end();
        return;
      }
      const end = Math.min(sent + PIECE, bytes.length);
      response.write(bytes.subarray(sent, end));
      sent = end;
      setTimeout(sendPiece, delay);
    };
    sendPiece();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
