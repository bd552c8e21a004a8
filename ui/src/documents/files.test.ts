import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DocumentFiles } from "./files";

interface Sent {
  name: string;
  headers: Headers;
  body: unknown;
}

describe("DocumentFiles", () => {
  let sent: Sent[];
  let answer: () => Response;

  beforeEach(() => {
    sent = [];
    answer = () => new Response("null", { headers: { "Content-Type": "application/json" } });
    globalThis.__TALVORIA_SHELL__ = true;
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      sent.push({
        name: decodeURIComponent(url.replace(/^ipc:\/\/localhost\//, "")),
        headers: new Headers(init.headers),
        body: typeof init.body === "string" ? JSON.parse(init.body) : init.body,
      });
      return answer();
    });
  });

  afterEach(() => {
    globalThis.__TALVORIA_SHELL__ = undefined;
    vi.unstubAllGlobals();
  });

  it("stores the bytes as an ArrayBuffer with the name URI-encoded in x-name", async () => {
    const stored = { id: "a".repeat(24), name: "Ünïcode 中文 & co.pdf", sizeBytes: 3 };
    answer = () => new Response(JSON.stringify(stored), { headers: { "Content-Type": "application/json" } });
    const files = new DocumentFiles();
    const whole = new Uint8Array([9, 1, 2, 3, 9]);

    expect(await files.store("Ünïcode 中文 & co.pdf", whole.subarray(1, 4))).toEqual(stored);
    expect(await files.store("a b.csv", new Uint8Array([7]).buffer)).toEqual(stored);

    const [view, buffer] = sent;
    expect(view!.name).toBe("document_store");
    expect(view!.headers.get("x-name")).toBe("%C3%9Cn%C3%AFcode%20%E4%B8%AD%E6%96%87%20%26%20co.pdf");
    expect(view!.headers.get("Content-Type")).toBe("application/octet-stream");
    expect(view!.body).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(view!.body as ArrayBuffer)]).toEqual([1, 2, 3]);
    expect(buffer!.headers.get("x-name")).toBe("a%20b.csv");
  });

  it("names each stored file by id and name", async () => {
    const files = new DocumentFiles();
    const id = "0123456789abcdef01234567";
    await files.open(id, "a.pdf");
    await files.reveal(id, "a.pdf");
    await files.save(id, "a.pdf");
    await files.size(id, "a.pdf");
    await files.file(id, "a.pdf");
    await files.attachment(id, "b.docx");
    const chat = { images: ["i"], videos: [], documents: [id], attachments: ["k"] };
    await files.deleteChatFiles(chat);

    expect(sent.map(({ name, body }) => [name, body])).toEqual([
      ["document_open", { id, name: "a.pdf" }],
      ["document_reveal", { id, name: "a.pdf" }],
      ["document_save", { id, name: "a.pdf" }],
      ["document_size", { id, name: "a.pdf" }],
      ["document_file", { id, name: "a.pdf" }],
      ["attachment_file", { id, name: "b.docx" }],
      ["chat_files_delete", { files: chat }],
    ]);
  });
});
