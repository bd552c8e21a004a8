import { describe, expect, it } from "vitest";
import type { StorageEntry } from "./modelFiles";
import { storageCategories, storageCategoryOf } from "./diskUsage";

describe("storage categories", () => {
  it.each([
    ["models/qwen3-8b", "chat"],
    ["models/image-flux", "media"],
    ["models/video-wan", "media"],
    ["models/whisper-large-v3-turbo", "speech"],
    ["models/whisper-large-v3", "chat"],
    ["runtime", "engines"],
    ["talvoria.db", "chats"],
    ["talvoria.db-wal", "chats"],
    ["data.sqlite-shm", "chats"],
    ["attachments", "chats"],
    ["images", "chats"],
    ["logs", "other"],
    ["models", "other"],
  ])("%s belongs to %s", (name, key) => {
    expect(storageCategoryOf(name)).toBe(key);
  });

  it("sums per category, drops empty ones and puts the largest first", () => {
    const entries: StorageEntry[] = [
      ["talvoria.db", 4_000],
      ["models/a", 2_000_000_000],
      ["runtime", 300_000_000],
      ["models/b", 1_000],
      ["logs", 0],
      ["images", 6_000],
    ];
    expect(storageCategories(entries).map((category) => [category.label, category.bytes])).toEqual([
      ["Chat models and image add-ons", 2_000_001_000],
      ["Engines", 300_000_000],
      ["Chats, memory and their files", 10_000],
    ]);
  });
});
