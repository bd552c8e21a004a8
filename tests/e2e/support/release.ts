// A stand-in for the engines' release downloads, one per test environment: GET
// {base}/{tag}/{asset} answers a 302 to a storage path, as the real address does, for llama.cpp's
// build "b12110" and the image engine's release "master-945-a1ded76", and the storage path serves
// the archive a test published in the environment's folder. The app finds it through
// TALVORIA_ENGINE_RELEASES_URL and TALVORIA_IMAGE_ENGINE_RELEASES_URL and checks archives against
// the digests a test writes to the files named by TALVORIA_ENGINE_DIGESTS and
// TALVORIA_IMAGE_ENGINE_DIGESTS. For an archive that file has no digest for, the app reads the
// release's record that GET {api}/releases/tags/{tag} answers as GitHub's API does (every published
// archive with the digest of its bytes), found through TALVORIA_ENGINE_RELEASE_API_URL and
// TALVORIA_IMAGE_ENGINE_RELEASE_API_URL.

import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer, type Server } from "node:http";
import { join } from "node:path";

export interface ReleaseStandIn {
  env: Record<string, string>;
  close: () => Promise<void>;
}

const API_PATH = "/api/repos/ggml-org/llama.cpp";
const IMAGE_API_PATH = "/api/repos/leejet/stable-diffusion.cpp";
const TAGS = ["b12110", "master-945-a1ded76"];
// The address of each release's record.
const RECORDS = new Map([
  [`${API_PATH}/releases/tags/b12110`, "b12110"],
  [`${IMAGE_API_PATH}/releases/tags/master-945-a1ded76`, "master-945-a1ded76"],
]);

function releasesFolder(root: string): string {
  return join(root, "releases");
}

function digestsFile(root: string): string {
  return join(root, "engine-digests.json");
}

function imageDigestsFile(root: string): string {
  return join(root, "image-engine-digests.json");
}

export async function startReleaseStandIn(root: string): Promise<ReleaseStandIn> {
  mkdirSync(releasesFolder(root), { recursive: true });
  const server: Server = createServer((request, response) => {
    const target = request.url ?? "";
    const tag = RECORDS.get(target);
    if (tag !== undefined) {
      const assets = readdirSync(releasesFolder(root)).map((name) => {
        const bytes = readFileSync(join(releasesFolder(root), name));
        return { name, size: bytes.length, digest: `sha256:${createHash("sha256").update(bytes).digest("hex")}` };
      });
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ tag_name: tag, assets }));
      return;
    }
    const release = TAGS.map((tag) => `/releases/${tag}/`).find((prefix) => target.startsWith(prefix));
    if (release) {
      response.writeHead(302, { Location: `/storage/${target.slice(release.length)}` });
      response.end();
      return;
    }
    const file = join(releasesFolder(root), target.slice("/storage/".length));
    if (!target.startsWith("/storage/") || target.includes("..") || !existsSync(file)) {
      response.writeHead(404);
      response.end();
      return;
    }
    const bytes = readFileSync(file);
    response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": bytes.length });
    response.end(bytes);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    env: {
      TALVORIA_ENGINE_RELEASES_URL: `http://127.0.0.1:${port}/releases`,
      TALVORIA_ENGINE_RELEASE_API_URL: `http://127.0.0.1:${port}${API_PATH}`,
      TALVORIA_ENGINE_DIGESTS: digestsFile(root),
      TALVORIA_IMAGE_ENGINE_RELEASES_URL: `http://127.0.0.1:${port}/releases`,
      TALVORIA_IMAGE_ENGINE_DIGESTS: imageDigestsFile(root),
      TALVORIA_IMAGE_ENGINE_RELEASE_API_URL: `http://127.0.0.1:${port}${IMAGE_API_PATH}`,
    },
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

/**
 * Publishes `program` as the release archive `asset`, laid out as the real "…-ubuntu-…" archives
 * are (build/bin/llama-server), with its digest in the digests file, or with `digest: "record"`
 * only in the release's record. The app reads the digests file when it starts.
 */
export function publishEngine(
  root: string,
  asset: string,
  program: string,
  { digest = "file" }: { digest?: "file" | "record" } = {},
): number {
  const layout = mkdtempSync(join(root, "engine-layout-"));
  mkdirSync(join(layout, "build", "bin"), { recursive: true });
  copyFileSync(program, join(layout, "build", "bin", "llama-server"));
  const archive = join(releasesFolder(root), asset);
  const packed = spawnSync("tar", ["-czf", archive, "-C", layout, "."]);
  if (packed.status !== 0) throw new Error(`tar failed: ${packed.stderr.toString()}`);
  rmSync(layout, { recursive: true, force: true });
  const bytes = readFileSync(archive);
  const digests = existsSync(digestsFile(root)) ? JSON.parse(readFileSync(digestsFile(root), "utf8")) : {};
  if (digest === "file") digests[asset] = createHash("sha256").update(bytes).digest("hex");
  else delete digests[asset];
  writeFileSync(digestsFile(root), JSON.stringify(digests));
  return bytes.length;
}

/**
 * Publishes `program` as the image engine's release archive `asset`, a zip laid out as the real
 * ones are (build/bin/sd-server), with its digest in the image engine's digests file, or with
 * `digest: "record"` only in the release's record. The app reads that file when it starts.
 */
export function publishImageEngine(
  root: string,
  asset: string,
  program: string,
  { digest = "file" }: { digest?: "file" | "record" } = {},
): number {
  const layout = mkdtempSync(join(root, "image-engine-layout-"));
  mkdirSync(join(layout, "build", "bin"), { recursive: true });
  copyFileSync(program, join(layout, "build", "bin", "sd-server"));
  const archive = join(releasesFolder(root), asset);
  rmSync(archive, { force: true });
  const packed = spawnSync("bsdtar", ["-a", "-cf", archive, "-C", layout, "build"]);
  if (packed.status !== 0) throw new Error(`bsdtar failed: ${packed.stderr.toString()}`);
  rmSync(layout, { recursive: true, force: true });
  const bytes = readFileSync(archive);
  const digests = digest === "file" ? { [asset]: createHash("sha256").update(bytes).digest("hex") } : {};
  writeFileSync(imageDigestsFile(root), JSON.stringify(digests));
  return bytes.length;
}
