// Files dropped on the real window or chosen through the plus menu are read by the backend into
// text, shown as chips with their name and size, and reach the model with the message: a Word
// file, a workbook of two sheets, a text file with Windows line ends, a PDF of three pages, and
// large pictures, which reach it scaled down. Files sent from the phone keep a copy of their own.

import { type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { PNG } from "pngjs";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { dragFromSource, startDragSource } from "./support/drop";
import { answerPanels, chatWithServer, inPage, invokeInPage, shownPanels, value } from "./support/page";
import { pdf, zipFile } from "./support/files";
import { startProvider, type StandInProvider } from "./support/provider";

const MODEL = "reader-1";

// Office files are zip archives of XML; Python's zipfile writes them.
function docx(path: string, paragraphs: string[]): void {
  const body = paragraphs.map((text) => `<w:p><w:r><w:t>${text}</w:t></w:r></w:p>`).join("");
  zipFile(path, {
    "word/document.xml": `<w:document><w:body>${body}</w:body></w:document>`,
  });
}

function xlsx(path: string, sheets: Record<string, string[][]>): void {
  const names = Object.keys(sheets);
  const entries: Record<string, string> = {
    "xl/workbook.xml": `<workbook xmlns:r="r"><sheets>${names
      .map((name, index) => `<sheet name="${name}" sheetId="${index + 1}" r:id="rId${index + 1}"/>`)
      .join("")}</sheets></workbook>`,
    "xl/_rels/workbook.xml.rels": `<Relationships>${names
      .map((_, index) => `<Relationship Id="rId${index + 1}" Target="worksheets/sheet${index + 1}.xml"/>`)
      .join("")}</Relationships>`,
  };
  names.forEach((name, index) => {
    const rows = sheets[name]!.map(
      (cells, row) =>
        `<row r="${row + 1}">${cells
          .map(
            (text, column) =>
              `<c r="${String.fromCharCode(65 + column)}${row + 1}" t="inlineStr"><is><t>${text}</t></is></c>`,
          )
          .join("")}</row>`,
    ).join("");
    entries[`xl/worksheets/sheet${index + 1}.xml`] = `<worksheet><sheetData>${rows}</sheetData></worksheet>`;
  });
  zipFile(path, entries);
}

// A PDF of text pages in the standard Helvetica font, with its cross-reference table.
// A picture of `width` x `height` pixels: a smooth gradient, so that it stays small on disk, with
// every pixel's alpha `alpha`.
function png(path: string, width: number, height: number, alpha: number): void {
  const picture = new PNG({ width, height });
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      picture.data[at] = (x * 255) / width;
      picture.data[at + 1] = (y * 255) / height;
      picture.data[at + 2] = 120;
      picture.data[at + 3] = alpha;
    }
  writeFileSync(path, PNG.sync.write(picture));
}

// The type and pixel size of a picture sent as a data URL: PNG from its header, JPEG from its
// first start-of-frame marker.
function pictureOf(address: string): {
  type: string;
  width: number;
  height: number;
} {
  const [head, data] = address.split(",", 2);
  const bytes = Buffer.from(data!, "base64");
  if (head!.startsWith("data:image/png"))
    return {
      type: "png",
      width: bytes.readUInt32BE(16),
      height: bytes.readUInt32BE(20),
    };
  let at = 2;
  while (at < bytes.length) {
    const marker = bytes[at + 1]!;
    if (marker >= 0xc0 && marker <= 0xc2)
      return {
        type: "jpeg",
        width: bytes.readUInt16BE(at + 7),
        height: bytes.readUInt16BE(at + 5),
      };
    at += 2 + bytes.readUInt16BE(at + 2);
  }
  throw new Error(`Not a picture: ${head}`);
}

describe("files dropped on the window", () => {
  let browser: Browser;
  let provider: StandInProvider;
  let source: ChildProcess | undefined;
  let display: string;
  let files: string[];
  let folder: string;

  const chips = () =>
    inPage<string[]>(
      browser,
      `return [...document.querySelectorAll(".composer-chips li")].map((chip) => chip.innerText.trim());`,
    );

  async function drop(paths: string[]): Promise<void> {
    source?.kill();
    source = await startDragSource(display, paths);
    await dragFromSource(display, [[600, 400]]);
  }

  async function readChips(count: number): Promise<string[]> {
    await browser.waitUntil(
      async () => (await chips()).length === count && (await chips()).every((chip) => !chip.startsWith("Reading")),
      {
        timeout: 20_000,
        timeoutMsg: "The files did not become chips within 20 seconds.",
      },
    );
    return chips();
  }

  beforeAll(async () => {
    display = inject("display");
    provider = await startProvider([MODEL], () => ({ pieces: ["Read."] }));
    folder = mkdtempSync(join(inject("root"), "attach-"));
    files = [
      join(folder, "report.docx"),
      join(folder, "budget.xlsx"),
      join(folder, "notes.txt"),
      join(folder, "paper.pdf"),
    ];
    docx(files[0]!, ["The first paragraph.", "The second paragraph."]);
    xlsx(files[1]!, {
      Income: [
        ["Month", "Amount"],
        ["May", "120"],
      ],
      Costs: [["Rent", "80"]],
    });
    writeFileSync(files[2]!, "one line\r\nanother line\r\n");
    pdf(files[3]!, ["Opening words", "", "Closing words"]);

    browser = await openApp(inject("driverPort"));
    await chatWithServer(browser, provider.baseUrl, MODEL);
  });

  afterAll(async () => {
    source?.kill();
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("shows each file's chip and sends the model their text", async () => {
    await drop(files);
    const labels = await readChips(files.length);
    files.forEach((file, index) => {
      const name = file.slice(file.lastIndexOf("/") + 1);
      const size = statSync(file).size;
      expect(labels[index]).toContain(`${name} · ${size < 1024 ? `${size} B` : `${Math.round(size / 1024)} KB`}`);
    });

    await (await browser.$('textarea[aria-label="Message"]')).addValue("What do these files say?");
    await browser.keys(["Enter"]);
    await browser.waitUntil(async () => provider.chats().length > 0, {
      timeout: 20_000,
      timeoutMsg: "No question reached the model.",
    });
    const sent = JSON.stringify(provider.chats()[0]!.body);
    for (const expected of [
      "The first paragraph.\\nThe second paragraph.",
      "## Sheet: Income\\nColumns: A | B\\nRow 1: Month | Amount\\nRow 2: May | 120",
      "## Sheet: Costs\\nColumns: A | B\\nRow 1: Rent | 80",
      "one line\\nanother line",
      // The kept PDF converts to Word, so the model sees its outline, without page marks.
      "[file: paper.pdf]\\nOpening words\\nClosing words",
    ])
      expect(sent).toContain(expected);
    expect(sent).not.toContain("[Page 1]");
  });

  it("gives a dropped folder a chip with the reason it cannot be attached", async () => {
    const dropped = join(folder, "a folder");
    mkdirSync(dropped);
    await drop([dropped]);
    const [label] = await readChips(1);
    expect(label).toContain("This isn't a file (folders can't be attached yet).");
    await (await browser.$('//button[@aria-label="Remove a folder"]')).click();
    expect(await chips()).toEqual([]);
  });

  it("attaches files chosen through the plus menu, with large pictures scaled for the model", async () => {
    const report = join(folder, "plan.docx");
    const photo = join(folder, "photo.png");
    const sticker = join(folder, "sticker.png");
    docx(report, ["Launch in May."]);
    png(photo, 3000, 2000, 255);
    png(sticker, 2400, 1200, 128);
    await answerPanels(browser, [report, photo, sticker]);
    await (await browser.$('button[aria-label="More options"]')).click();
    await (await browser.$('//div[@role="menu"]//button[starts-with(normalize-space(), "Attach files…")]')).click();

    const labels = await readChips(3);
    expect(labels[0]).toContain(`plan.docx · ${statSync(report).size} B`);
    expect(labels[1]).toContain("photo.png · ");
    expect(labels[2]).toContain("sticker.png · ");
    const [panel] = await shownPanels(browser);
    expect(panel).toMatchObject({ panel: "open", title: "Attach files" });

    const before = provider.chats().length;
    await (await browser.$('textarea[aria-label="Message"]')).addValue("Look at these.");
    await browser.keys(["Enter"]);
    await browser.waitUntil(async () => provider.chats().length > before, {
      timeout: 30_000,
      timeoutMsg: "No question reached the model.",
    });
    const sent = JSON.stringify(provider.chats()[before]!.body);
    expect(sent).toContain("Launch in May.");
    const pictures = [...sent.matchAll(/data:image\/[a-z]+;base64,[A-Za-z0-9+/=]+/g)].map((match) =>
      pictureOf(match[0]),
    );
    expect(pictures).toEqual([
      { type: "jpeg", width: 1600, height: 1067 },
      { type: "png", width: 1600, height: 800 },
    ]);
  });

  it("keeps a copy of a PDF sent from the phone that reads back byte for byte", async () => {
    const paper = join(folder, "phone.pdf");
    pdf(paper, ["From the phone"]);
    const bytes = readFileSync(paper);
    const [attachment] = value(
      await invokeInPage<Array<{ name: string; text: string; fileId: string }>>(browser, "attachments_from_phone", {
        files: [{ name: "Download/phone.pdf", data: bytes.toString("base64") }],
      }),
    );
    expect(attachment!.name).toBe("phone.pdf");
    expect(attachment!.text).toContain("From the phone");
    expect(attachment!.fileId).toMatch(/^[0-9a-f]{24}$/);
    const copy = await inPage<string>(
      browser,
      `const bytes = new Uint8Array(await window.__talvoria.invoke("attachment_file", { id: arguments[0], name: "phone.pdf" }));
       let text = "";
       for (const byte of bytes) text += String.fromCharCode(byte);
       return btoa(text);`,
      attachment!.fileId,
    );
    expect(Buffer.from(copy, "base64").equals(bytes)).toBe(true);
  });
});
