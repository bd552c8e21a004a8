// The documents folder over the real bridge: a file the page stores comes back byte for byte and
// is saved where the save panel answers, and ids handed back in upper case find their files.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, dataFolder, openApp, type Browser } from "./support/app";
import { answerPanels, inPage, shownPanels } from "./support/page";

// The same pseudo-random bytes in the page and here, so that nothing large crosses the driver.
const FILL = `let state = 2463534242;
  for (let i = 0; i < bytes.length; i++) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    bytes[i] = state & 0xff;
  }`;

function expectedBytes(size: number): Buffer {
  const bytes = Buffer.alloc(size);
  new Function("bytes", FILL)(bytes);
  return bytes;
}

let browser: Browser;

beforeAll(async () => {
  browser = await openApp(inject("driverPort"));
});

afterAll(async () => {
  if (browser) await closeApp(browser, inject("driverGroup"));
});

describe("documents", () => {
  it("store 5 MB under a non-ASCII name, read it back whole and save it where the panel answers", async () => {
    const size = 5_000_000;
    const name = "Résumé 中文 — Q3 (final).pdf";
    const folder = join(inject("root"), "saved documents");
    mkdirSync(folder, { recursive: true });
    // Typed without an extension: the saved copy gets the stored file's.
    await answerPanels(browser, join(folder, "Lebenslauf"));

    const result = await inPage<{
      stored: { id: string; name: string; sizeBytes: number };
      same: boolean;
      saved: boolean;
    }>(
      browser,
      `const [size, name] = arguments;
       const bytes = new Uint8Array(size);
       ${FILL}
       const stored = await window.__talvoria.invoke("document_store", bytes, {
         headers: { "x-name": encodeURIComponent(name) },
       });
       const back = new Uint8Array(await window.__talvoria.invoke("document_file", { id: stored.id, name: stored.name }));
       let same = back.length === bytes.length;
       for (let i = 0; same && i < back.length; i++) same = back[i] === bytes[i];
       const saved = await window.__talvoria.invoke("document_save", { id: stored.id, name: stored.name });
       return { stored, same, saved };`,
      size,
      name,
    );

    expect(result.stored.name).toBe(name);
    expect(result.stored.sizeBytes).toBe(size);
    expect(result.stored.id).toMatch(/^[0-9a-f]{24}$/);
    expect(result.same).toBe(true);
    expect(result.saved).toBe(true);

    const expected = expectedBytes(size);
    const stored = join(dataFolder(inject("appEnv")), "documents", result.stored.id, name);
    expect(readFileSync(stored).equals(expected)).toBe(true);
    expect(readFileSync(join(folder, "Lebenslauf.pdf")).equals(expected)).toBe(true);
    expect(existsSync(join(folder, "Lebenslauf"))).toBe(false);
    expect(await shownPanels(browser)).toEqual([
      { panel: "save", title: "Save document", filters: [{ name: "PDF", extensions: ["pdf"] }], defaultName: name },
    ]);
  });

  it("find, read and delete files by ids in upper case", async () => {
    const data = dataFolder(inject("appEnv"));
    const kept = "0123456789abcdef0123abcd";
    const picture = "aaaaaaaaaaaaaaaaaaaaaaaa";
    const video = "bbbbbbbbbbbbbbbbbbbbbbbb";
    mkdirSync(join(data, "attachments", kept), { recursive: true });
    writeFileSync(join(data, "attachments", kept, "sheet.csv"), "a,b\n1,2\n");
    mkdirSync(join(data, "images"), { recursive: true });
    writeFileSync(join(data, "images", `${picture}.png`), "png");
    mkdirSync(join(data, "videos"), { recursive: true });
    writeFileSync(join(data, "videos", `${video}.webm`), "webm");

    const result = await inPage<{ id: string; size: number | null; read: number; attachment: number }>(
      browser,
      `const [kept, picture, video] = arguments;
       const invoke = window.__talvoria.invoke;
       const stored = await invoke("document_store", new TextEncoder().encode("%PDF-1.4 notes"), {
         headers: { "x-name": "notes.pdf" },
       });
       const id = stored.id.toUpperCase();
       const size = await invoke("document_size", { id, name: "notes.pdf" });
       const read = (await invoke("document_file", { id, name: "notes.pdf" })).byteLength;
       const attachment = (await invoke("attachment_file", { id: kept.toUpperCase(), name: "sheet.csv" })).byteLength;
       await invoke("chat_files_delete", { files: {
         documents: [id], attachments: [kept.toUpperCase()],
         images: [picture.toUpperCase()], videos: [video.toUpperCase()],
       } });
       return { id: stored.id, size, read, attachment };`,
      kept,
      picture,
      video,
    );

    expect(result).toMatchObject({ size: 14, read: 14, attachment: 8 });
    expect(existsSync(join(data, "documents", result.id))).toBe(false);
    expect(existsSync(join(data, "attachments", kept))).toBe(false);
    expect(existsSync(join(data, "images", `${picture}.png`))).toBe(false);
    expect(existsSync(join(data, "videos", `${video}.webm`))).toBe(false);
  });
});
