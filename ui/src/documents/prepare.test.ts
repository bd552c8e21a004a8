import { beforeAll, describe, expect, it } from "vitest";
import { docxOutline } from "./editor/outline";
import { RESUME_OUTLINE, resume } from "./editor/testing/resume";
import { renderDefinition } from "./pdf";
import { pdfToWord } from "./pdfWord/convert";
import type { Attachment } from "../chat";
import { pngHeader } from "../lib/testing/pictures";
import { prepareOutline, preparePicture } from "./prepare";
import { readFontsFromDisk } from "./testing/fonts";

beforeAll(() => readFontsFromDisk());

const FILE_ID = "0123456789abcdef01234567";

describe("the outline step", { timeout: 60_000 }, () => {
  it("shows kept Word and text PDF files as their outline and keeps other files as they are", async () => {
    const pdf = (
      await renderDefinition(<object>{
        pageSize: "LETTER",
        pageMargins: 72,
        defaultStyle: { font: "Sans", fontSize: 11 },
        content: [{ text: "Quarterly notes for the ledger team and its partners." }],
      })
    ).bytes;
    const empty = (
      await renderDefinition(<object>{ pageSize: "LETTER", defaultStyle: { font: "Sans" }, content: [{ text: "" }] })
    ).bytes;
    const kept: Record<string, Uint8Array> = { "cv.docx": await resume(), "notes.pdf": pdf, "scan.pdf": empty };
    const discarded: string[] = [];
    const readers = {
      discard: async (id: string) => {
        discarded.push(id);
      },
      attachment: async (_id: string, name: string) => {
        const bytes = kept[name];
        if (!bytes) throw new Error("That attached file is no longer on this computer; attach it again");
        return bytes.slice().buffer;
      },
      pdfToWord,
      docxOutline,
    };
    const attached = (name: string, extra: Partial<Attachment> = {}): Attachment => ({
      name,
      kind: "text",
      text: "extracted",
      fileId: FILE_ID,
      ...extra,
    });
    // A PDF that loses its id loses its kept copy too: no chat entry holds the id to remove it by.
    const cases: [Attachment, Partial<Attachment>, string[]][] = [
      [attached("cv.docx"), { text: RESUME_OUTLINE, fileId: FILE_ID }, []],
      [attached("notes.pdf"), { text: "Quarterly notes for the ledger team and its partners.", fileId: FILE_ID }, []],
      [attached("scan.pdf"), { text: "extracted", fileId: undefined }, [FILE_ID]],
      [attached("gone.pdf"), { text: "extracted", fileId: undefined }, [FILE_ID]],
      [attached("gone.docx"), { text: "extracted", fileId: FILE_ID }, []],
      [attached("notes.txt"), { text: "extracted", fileId: FILE_ID }, []],
      [attached("cv.docx", { error: "too big" }), { text: "extracted", fileId: FILE_ID }, []],
    ];
    for (const [attachment, expected, removed] of cases) {
      discarded.length = 0;
      const prepared = await prepareOutline(attachment, readers);
      expect({ text: prepared.text, fileId: prepared.fileId, removed: discarded }, attachment.name).toEqual({
        ...expected,
        removed,
      });
    }
  });
});

describe("the picture step", () => {
  it("refuses a picture whose header asks for more pixels than it decodes, before decoding it", async () => {
    const address = `data:image/png;base64,${Buffer.from(pngHeader(16384, 16384, 64)).toString("base64")}`;
    const prepared = await preparePicture({ name: "huge.png", kind: "image", image: address });
    expect(prepared).toEqual({
      name: "huge.png",
      kind: "image",
      error: "This image is too big to open (16384 × 16384 pixels).",
    });
  });
});
