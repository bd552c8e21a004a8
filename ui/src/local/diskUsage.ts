// Where the app's disk space goes: the backend's data-folder entries grouped into the six
// categories the Library page shows, with their sizes in decimal units.

import type { StorageEntry } from "./modelFiles";

export type StorageCategoryKey = "chat" | "media" | "speech" | "chats" | "engines" | "other";

export interface StorageCategory {
  key: StorageCategoryKey;
  label: string;
  hint: string;
  bytes: number;
}

export const STORAGE_USED_SUFFIX = " used on this computer";

/** The speech model's id, whose folder is the speech category. */
export const SPEECH_MODEL_ID = "whisper-large-v3-turbo";

const CATEGORY_TEXTS: Record<StorageCategoryKey, { label: string; hint: string }> = {
  chat: {
    label: "Chat models and image add-ons",
    hint: "The AI that writes answers on this computer, and add-ons that let it look at pictures. Delete one from this list to free its space.",
  },
  media: {
    label: "Picture and video models",
    hint: "Used to make pictures and videos. Delete them in Settings → Image generation or Video generation.",
  },
  speech: {
    label: "Speech model",
    hint: "Turns your voice into text when you use the mic. Remove it in Settings → Speech.",
  },
  chats: {
    label: "Chats, memory and their files",
    hint: "Your saved chats, what the AI remembers about you, and the pictures, videos and documents made in chats. Deleting a chat deletes its files.",
  },
  engines: {
    label: "Engines",
    hint: "The programs that run the models. Downloaded once; needed for models to work.",
  },
  other: {
    label: "Other",
    hint: "Logs, the app's own web browser data and small settings files.",
  },
};

const CHAT_FOLDERS = new Set(["images", "videos", "documents", "attachments"]);

export function storageCategoryOf(name: string): StorageCategoryKey {
  if (name.startsWith("models/")) {
    const model = name.slice("models/".length);
    if (model.startsWith("image-") || model.startsWith("video-")) return "media";
    if (model === SPEECH_MODEL_ID) return "speech";
    return "chat";
  }
  if (name === "runtime") return "engines";
  if (CHAT_FOLDERS.has(name) || name.startsWith("talvoria.db") || name.startsWith("data.sqlite")) return "chats";
  return "other";
}

/** The categories with bytes in them, largest first. */
export function storageCategories(entries: StorageEntry[]): StorageCategory[] {
  const sums = new Map<StorageCategoryKey, number>();
  for (const [name, bytes] of entries) {
    const key = storageCategoryOf(name);
    sums.set(key, (sums.get(key) ?? 0) + bytes);
  }
  return [...sums.entries()]
    .filter(([, bytes]) => bytes > 0)
    .map(([key, bytes]) => ({ key, bytes, ...CATEGORY_TEXTS[key] }))
    .sort((first, second) => second.bytes - first.bytes);
}
