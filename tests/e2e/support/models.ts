// Local models placed in the app's data folder as a finished download leaves them.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

/**
 * The chat model "tiny-chat": a file of `bytes` bytes and its description, which passes the
 * catalogue's checks and the installed test (its size is the file's length).
 */
export function placeChatModel(data: string, bytes: number, sizeGB: number): void {
  const folder = join(data, "models", "tiny-chat");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "tiny-chat.gguf"), Buffer.alloc(bytes, 1));
  const description = {
    id: "tiny-chat",
    name: "Tiny Chat",
    repo: "e2e/tiny-chat",
    files: ["tiny-chat.gguf"],
    sizeBytes: bytes,
    sizeGB,
    roles: ["chat"],
    purpose: "general",
    totalParamsB: 0.5,
    activeParamsB: 0.5,
    kvCacheGBPer8k: 0.01,
    quality: 1,
    commercialUse: true,
  };
  writeFileSync(join(folder, "model.json"), JSON.stringify(description));
}
