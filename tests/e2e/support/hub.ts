// A stand-in for the file side of the Hugging Face hub on 127.0.0.1, which the app reaches through
// TALVORIA_HF_URL. A file address "/{owner}/{name}/resolve/main/{file}" redirects to a storage path,
// as the hub does, and the storage path serves the file with range requests (206, or 416 past the
// end). The files need no upload: "{size}-{delay}.gguf" is `size` bytes of hubBytes(), sent in
// 64 KiB pieces with `delay` milliseconds between them. GET /__requests lists the storage requests.
//
// Its API side holds HUB_MODELS: GET /api/models?… answers the records of the "author" or "search"
// asked, without their files, and GET /api/models/{owner}/{name}?… one record with its
// "siblings" (also at a revision, ".../revision/{sha}"), and the records of the repositories of
// HUB_LISTED_FILES. GET /__addresses lists every address asked (path and query) but its own.
// A file name may start with a label ("Model-Q4_K_M-{size}-{delay}.gguf"), so that a repository's
// versions read as real quantisations while their bytes still come from the size and delay.
//
// HUB_NAMED_FILES adds files under their real repositories and names ("{owner}/{name}/{path}"),
// of their real sizes: the picture and speech models the app offers. Their bytes follow the same
// pattern, made piece by piece as they are sent, so a file of gigabytes costs nothing until asked.
// A file address may name the branch "main" or a pinned revision (40 hexadecimal characters).
// The same server stands in for the video decoders' GitHub repository (DECODERS below).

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

/** The file of the downloadable stand-in model: 4 MiB, sent in pieces 100 ms apart. */
export const HUB_MODEL_FILE = "E2E-Small-Q4_K_M-4194304-100.gguf";
const HUB_MODEL_BYTES = 4 * 1024 * 1024;

/** A named file: its size in bytes and the milliseconds between its 64 KiB pieces. */
export interface NamedFile {
  size: number;
  delay: number;
}

/** The stand-in's named files, by repository and path. */
export const HUB_NAMED_FILES: Readonly<Record<string, NamedFile>> = {
  // The picture models' first files (their downloads start with them), sent slowly enough to pause.
  "leejet/Z-Image-Turbo-GGUF/z_image_turbo-Q4_K.gguf": { size: 3_864_250_304, delay: 50 },
  "leejet/FLUX.2-klein-4B-GGUF/flux-2-klein-4b-Q4_0.gguf": { size: 2_460_378_560, delay: 50 },
  // The better speech model, from its pinned revision.
  "ggerganov/whisper.cpp/ggml-large-v3-turbo-q5_0.bin": { size: 574_041_195, delay: 50 },
  // FLUX.2 klein's VAE, sent whole at once, for a download that ends and is checked.
  "Comfy-Org/vae-text-encorder-for-flux-klein-4b/split_files/vae/flux2-vae.safetensors": {
    size: 336_211_292,
    delay: 0,
  },
};

/**
 * The files the API side lists beside HUB_MODELS' own, by "{repo}/{path}": every file of the
 * picture models and the speech model that the tests download, each with an LFS digest. The
 * digest is made from the file's name, not its bytes: these downloads are paused or cancelled
 * before they end, but for FLUX.2 klein's VAE, whose digest must not match.
 */
const HUB_LISTED_FILES: readonly string[] = [
  // The video model whose decoder the tests fetch; its own files lie on disk already.
  "QuantStack/Wan2.2-TI2V-5B-GGUF/Wan2.2-TI2V-5B-Q8_0.gguf",
  "city96/umt5-xxl-encoder-gguf/umt5-xxl-encoder-Q5_K_M.gguf",
  "Comfy-Org/Wan_2.2_ComfyUI_Repackaged/split_files/vae/wan2.2_vae.safetensors",
  "leejet/Z-Image-Turbo-GGUF/z_image_turbo-Q4_K.gguf",
  "Comfy-Org/z_image_turbo/split_files/vae/ae.safetensors",
  "unsloth/Qwen3-4B-Instruct-2507-GGUF/Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
  "leejet/FLUX.2-klein-4B-GGUF/flux-2-klein-4b-Q4_0.gguf",
  "Comfy-Org/vae-text-encorder-for-flux-klein-4b/split_files/vae/flux2-vae.safetensors",
  "unsloth/Qwen3-4B-GGUF/Qwen3-4B-Q4_K_M.gguf",
  "ggerganov/whisper.cpp/ggml-large-v3-turbo-q5_0.bin",
];

// The record of a repository that only HUB_LISTED_FILES names.
function listedRecord(id: string): { id: string; siblings: unknown[] } | undefined {
  const siblings = HUB_LISTED_FILES.filter((key) => key.startsWith(`${id}/`)).map((key) => {
    const size = HUB_NAMED_FILES[key]?.size ?? 1;
    return {
      rfilename: key.slice(id.length + 1),
      size,
      lfs: { size, sha256: createHash("sha256").update(key).digest("hex") },
    };
  });
  return siblings.length > 0 ? { id, siblings } : undefined;
}

/** The raw repository records the stand-in's API answers, as the hub words them. */
export const HUB_MODELS = [
  {
    id: "owner/e2e-tiny-GGUF",
    author: "owner",
    gguf: { total: 1_000_000, architecture: "llama", context_length: 4096, chat_template: "{{ messages }}" },
    pipeline_tag: "text-generation",
    cardData: { base_model: "owner/e2e-tiny", license: "apache-2.0", license_name: null },
    library_name: "gguf",
    tags: ["gguf", "text-generation"],
    downloads: 1200,
    likes: 7,
    createdAt: "2026-01-02T03:04:05.000Z",
    siblings: [
      {
        rfilename: "e2e-tiny-Q4_K_M.gguf",
        size: 4 * 1024 * 1024,
        lfs: { size: 4 * 1024 * 1024, sha256: hubSha256(4 * 1024 * 1024) },
      },
    ],
  },
  {
    id: "other/e2e-chat-GGUF",
    author: "other",
    gguf: { total: 2_000_000, architecture: "qwen2", context_length: 8192, chat_template: "{{ messages }}" },
    pipeline_tag: "text-generation",
    cardData: { base_model: "other/e2e-chat", license: "mit", license_name: null },
    library_name: "gguf",
    tags: ["gguf"],
    downloads: 30,
    likes: 1,
    createdAt: "2026-02-03T04:05:06.000Z",
    siblings: [],
  },
  // Two uploads by known quantizers for the curated list: one of a known maker's model, and a
  // more downloaded one of an unknown maker's, which the list puts after it.
  {
    id: "ggml-org/E2E-Small-GGUF",
    author: "ggml-org",
    gguf: { total: 500_000_000, architecture: "llama", context_length: 8192, chat_template: "{{ messages }}" },
    pipeline_tag: "text-generation",
    cardData: { base_model: "Qwen/E2E-Small", license: "apache-2.0", license_name: null },
    library_name: "gguf",
    tags: ["gguf", "text-generation"],
    downloads: 500,
    likes: 3,
    createdAt: "2026-03-04T05:06:07.000Z",
    siblings: [
      {
        rfilename: HUB_MODEL_FILE,
        size: HUB_MODEL_BYTES,
        lfs: { size: HUB_MODEL_BYTES, sha256: hubSha256(HUB_MODEL_BYTES) },
      },
    ],
  },
  {
    id: "unsloth/E2E-Other-GGUF",
    author: "unsloth",
    gguf: { total: 800_000_000, architecture: "llama", context_length: 8192, chat_template: "{{ messages }}" },
    pipeline_tag: "text-generation",
    cardData: { base_model: "someone/E2E-Other", license: "mit", license_name: null },
    library_name: "gguf",
    tags: ["gguf", "text-generation"],
    downloads: 9000,
    likes: 40,
    createdAt: "2026-04-05T06:07:08.000Z",
    siblings: [],
  },
];

/**
 * The video decoders' repository on GitHub, which the same server stands in for (the app finds it
 * through TALVORIA_VIDEO_DECODER_API_URL and TALVORIA_VIDEO_DECODER_RAW_URL): its default branch is
 * DECODER_COMMIT, and each decoder is `size` bytes of hubBytes() at that commit. The contents API
 * gives each one's git blob id, or, after GET /__wrong-blob/{name}, one its bytes do not have
 * (GET /__right-blob/{name} gives the right one again).
 */
export const DECODER_COMMIT = "0123456789abcdef0123456789abcdef01234567";
const DECODERS: Readonly<Record<string, { size: number }>> = {
  "taew2_1.safetensors": { size: 22_642_902 },
  "taew2_2.safetensors": { size: 22_848_048 },
};

function gitBlobId(bytes: Buffer): string {
  return createHash("sha1").update(`blob ${bytes.length}\0`).update(bytes).digest("hex");
}

// The decoders' API answers and raw files; null for any other address.
function decoderAnswer(url: string, wrongBlobs: Set<string>): { status: number; body: unknown } | null {
  const parsed = new URL(url, "http://stand-in");
  const repository = "/repos/madebyollin/taehv";
  if (parsed.pathname === `${repository}/commits/HEAD`) return { status: 200, body: { sha: DECODER_COMMIT } };
  const contents = `${repository}/contents/safetensors/`;
  if (!parsed.pathname.startsWith(contents)) return null;
  const name = parsed.pathname.slice(contents.length);
  const decoder = DECODERS[name];
  if (decoder === undefined || parsed.searchParams.get("ref") !== DECODER_COMMIT)
    return { status: 404, body: { message: "Not Found" } };
  const sha = wrongBlobs.has(name) ? "e".repeat(40) : gitBlobId(hubBytes(decoder.size));
  return { status: 200, body: { name, sha, size: decoder.size } };
}

// The list and details answers of the API side; null for any other address.
function apiAnswer(url: string): { status: number; body: unknown } | null {
  const parsed = new URL(url, "http://stand-in");
  if (parsed.pathname === "/api/models") {
    const author = parsed.searchParams.get("author");
    const search = parsed.searchParams.get("search")?.toLowerCase();
    const records = HUB_MODELS.filter(
      (record) =>
        (author === null || record.author === author) &&
        (search === undefined || record.id.toLowerCase().includes(search)),
    ).map(({ siblings: _files, ...record }) => record);
    return { status: 200, body: records };
  }
  // A repository's details, on its main branch or at a revision.
  const details = /^\/api\/models\/([^/]+\/[^/]+)(?:\/revision\/[^/]+)?$/.exec(parsed.pathname);
  if (!details) return null;
  const record = HUB_MODELS.find((entry) => entry.id === details[1]) ?? listedRecord(details[1]!);
  return record ? { status: 200, body: record } : { status: 404, body: { error: "Repository not found" } };
}

/** The bytes of every stand-in file of that size. */
export function hubBytes(size: number): Buffer {
  return hubPiece(0, size);
}

/** The bytes from `start` up to `end` of every stand-in file, as hubBytes() has them. */
export function hubPiece(start: number, end: number): Buffer {
  const bytes = Buffer.alloc(end - start);
  for (let index = start; index < end; index += 1)
    bytes[index - start] = (index * 131 + Math.floor(index / 251)) & 0xff;
  return bytes;
}

export function hubSha256(size: number): string {
  return createHash("sha256").update(hubBytes(size)).digest("hex");
}

export async function startHub(): Promise<StandInHub> {
  const requests: HubRequest[] = [];
  const addresses: string[] = [];
  const wrongBlobs = new Set<string>();
  const server: Server = createServer((request, response) => {
    const url = request.url ?? "/";
    if (url === "/__addresses") {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify(addresses));
      return;
    }
    if (url !== "/__requests" && !url.includes("-blob/")) addresses.push(url);
    const raw = /^\/madebyollin\/taehv\/raw\/([0-9a-f]{40})\/safetensors\/([^/]+)$/.exec(url);
    const decoder = raw?.[1] === DECODER_COMMIT ? DECODERS[raw[2]!] : undefined;
    if (decoder !== undefined) {
      const bytes = hubBytes(decoder.size);
      response.writeHead(200, { "Content-Length": String(bytes.length) });
      response.end(bytes);
      return;
    }
    const blobSwitch = /^\/__(wrong|right)-blob\/([^/]+)$/.exec(url);
    if (blobSwitch) {
      if (blobSwitch[1] === "wrong") wrongBlobs.add(blobSwitch[2]!);
      else wrongBlobs.delete(blobSwitch[2]!);
      response.writeHead(200, { "Content-Length": "0" });
      response.end();
      return;
    }
    const api = apiAnswer(url) ?? decoderAnswer(url, wrongBlobs);
    if (api) {
      response.writeHead(api.status, { "Content-Type": "application/json" });
      response.end(JSON.stringify(api.body));
      return;
    }
    const resolve = /^\/([^/]+\/[^/]+)\/resolve\/(?:main|[0-9a-f]{40})\/(.+)$/.exec(url);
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
    const named = url.startsWith("/storage/")
      ? HUB_NAMED_FILES[decodeURIComponent(url.slice("/storage/".length))]
      : undefined;
    const storage = /^\/storage\/.+\/(?:[^/]*-)?(\d+)-(\d+)\.gguf$/.exec(url);
    if (!named && !storage) {
      response.writeHead(404, { "Content-Length": "0" });
      response.end();
      return;
    }
    const size = named ? named.size : Number(storage![1]);
    const delay = named ? named.delay : Number(storage![2]);
    const range = request.headers.range ?? null;
    requests.push({ path: url.slice("/storage/".length), range });
    let first = 0;
    if (range) {
      first = Number(/^bytes=(\d+)-/.exec(range)?.[1] ?? 0);
      if (first >= size) {
        response.writeHead(416, { "Content-Range": `bytes */${size}`, "Content-Length": "0" });
        response.end();
        return;
      }
      response.writeHead(206, {
        "Content-Range": `bytes ${first}-${size - 1}/${size}`,
        "Content-Length": String(size - first),
      });
    } else {
      response.writeHead(200, { "Content-Length": String(size) });
    }
    let sent = first;
    const sendPiece = () => {
      if (response.destroyed) return;
      if (sent >= size) {
        response.end();
        return;
      }
      const end = Math.min(sent + PIECE, size);
      response.write(hubPiece(sent, end));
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
