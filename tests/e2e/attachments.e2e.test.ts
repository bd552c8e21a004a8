// Files dropped on the real window are read by the backend into text, shown as chips with their
// name and size, and reach the model with the message: a Word file, a workbook of two sheets, a
// text file with Windows line ends and a PDF of three pages.

import { spawn, type ChildProcess, execFileSync } from "node:child_process";
import { mkdtempSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, REPO_ROOT, sleep, windowOf, xdotool, type Browser } from "./support/app";
import { inPage, openSettings, shown } from "./support/page";
import { startProvider, type StandInProvider } from "./support/provider";

const MODEL = "reader-1";

// Office files are zip archives of XML; Python's zipfile writes them.
function zipFile(path: string, entries: Record<string, string>): void {
  const script = `import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for name, text in json.loads(sys.argv[2]).items():
        archive.writestr(name, text)`;
  execFileSync("/usr/bin/python3", ["-c", script, path, JSON.stringify(entries)]);
}

function docx(path: string, paragraphs: string[]): void {
  const body = paragraphs.map((text) => `<w:p><w:r><w:t>${text}</w:t></w:r></w:p>`).join("");
  zipFile(path, { "word/document.xml": `<w:document><w:body>${body}</w:body></w:document>` });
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
          .map((text, column) => `<c r="${String.fromCharCode(65 + column)}${row + 1}" t="inlineStr"><is><t>${text}</t></is></c>`)
          .join("")}</row>`,
    ).join("");
    entries[`xl/worksheets/sheet${index + 1}.xml`] = `<worksheet><sheetData>${rows}</sheetData></worksheet>`;
  });
  zipFile(path, entries);
}

// A PDF of text pages in the standard Helvetica font, with its cross-reference table.
function pdf(path: string, pages: string[]): void {
  const objects: string[] = [];
  const pageIds = pages.map((_, index) => 4 + 2 * index);
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(" ")}] /Count ${pages.length} >>`;
  objects[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  pages.forEach((text, index) => {
    const content = text === "" ? "" : `BT /F1 12 Tf 72 720 Td (${text}) Tj ET`;
    objects[pageIds[index]!] =
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${pageIds[index]! + 1} 0 R >>`;
    objects[pageIds[index]! + 1] = `<< /Length ${content.length} >>\nstream\n${content}\nendstream`;
  });
  let file = "%PDF-1.4\n";
  const offsets: number[] = [];
  for (let id = 1; id < objects.length; id++) {
    offsets[id] = file.length;
    file += `${id} 0 obj\n${objects[id]}\nendobj\n`;
  }
  const xref = file.length;
  file += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let id = 1; id < objects.length; id++) file += `${String(offsets[id]).padStart(10, "0")} 00000 n \n`;
  file += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(path, file, "latin1");
}

describe("files dropped on the window", () => {
  let browser: Browser;
  let provider: StandInProvider;
  let source: ChildProcess | undefined;
  let display: string;
  let files: string[];

  beforeAll(async () => {
    display = inject("display");
    provider = await startProvider([MODEL], () => ({ pieces: ["Read."] }));
    const folder = mkdtempSync(join(inject("root"), "attach-"));
    files = [join(folder, "report.docx"), join(folder, "budget.xlsx"), join(folder, "notes.txt"), join(folder, "paper.pdf")];
    docx(files[0]!, ["The first paragraph.", "The second paragraph."]);
    xlsx(files[1]!, { Income: [["Month", "Amount"], ["May", "120"]], Costs: [["Rent", "80"]] });
    writeFileSync(files[2]!, "one line\r\nanother line\r\n");
    pdf(files[3]!, ["Opening words", "", "Closing words"]);

    browser = await openApp(inject("driverPort"));
    await openSettings(browser, "Your API keys");
    await (await browser.$('//button[normalize-space()="Add OpenAI-compatible"]')).click();
    const address = await browser.$('//form[contains(@class, "keys-form")]//label[starts-with(normalize-space(), "Server address")]');
    await (await browser.$(`[id="${await address.getAttribute("for")}"]`)).addValue(provider.baseUrl);
    await (await browser.$('//form[contains(@class, "keys-form")]//button[normalize-space()="Save"]')).click();
    await browser.waitUntil(() => inPage<boolean>(browser, `return !document.querySelector(".keys-form");`), {
      timeout: 20_000,
      timeoutMsg: "The stand-in server was not saved within 20 seconds.",
    });
    await (await browser.$('//button[normalize-space()="Back to app"]')).click();
    await shown(browser, 'textarea[aria-label="Message"]');
    await (await browser.$(".model-chip")).click();
    await shown(browser, '[role="dialog"][aria-label="Choose a model"]');
    await (await browser.$(`//button[@class="model-option"][.//span[normalize-space()="${MODEL}"]]`)).click();
  });

  afterAll(async () => {
    source?.kill();
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("shows each file's chip and sends the model their text", async () => {
    source = spawn(join(REPO_ROOT, "tests/e2e/support/drag_source.py"), ["1220", "20", ...files], {
      env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: "1" },
      stdio: ["ignore", "pipe", "inherit"],
    });
    await windowOf(display, source.pid!);
    // Presses the button in the source window, moves in steps onto the page and releases.
    xdotool(display, "mousemove", "--sync", "1300", "100");
    xdotool(display, "mousedown", "1");
    for (let step = 1; step <= 10; step++) {
      xdotool(display, "mousemove", "--sync", String(Math.round(1300 - 70 * step)), String(Math.round(100 + 30 * step)));
      await sleep(20);
    }
    await sleep(200);
    xdotool(display, "mouseup", "1");

    const chips = () => inPage<string[]>(browser, `return [...document.querySelectorAll(".composer-chips li")].map((chip) => chip.innerText.trim());`);
    await browser.waitUntil(async () => (await chips()).length === files.length && (await chips()).every((chip) => !chip.startsWith("Reading")), {
      timeout: 20_000,
      timeoutMsg: "The dropped files did not become chips within 20 seconds.",
    });
    const labels = await chips();
    files.forEach((file, index) => {
      const name = file.slice(file.lastIndexOf("/") + 1);
      const size = statSync(file).size;
      expect(labels[index]).toContain(`${name} · ${size < 1024 ? `${size} B` : `${Math.round(size / 1024)} KB`}`);
    });

    await (await browser.$('textarea[aria-label="Message"]')).addValue("What do these files say?");
    await browser.keys(["Enter"]);
    await browser.waitUntil(async () => provider.chats().length > 0, { timeout: 20_000, timeoutMsg: "No question reached the model." });
    const sent = JSON.stringify(provider.chats()[0]!.body);
    for (const expected of [
      "The first paragraph.\\nThe second paragraph.",
      "## Sheet: Income\\nColumns: A | B\\nRow 1: Month | Amount\\nRow 2: May | 120",
      "## Sheet: Costs\\nColumns: A | B\\nRow 1: Rent | 80",
      "one line\\nanother line",
      "[Page 1]",
      "Opening words",
      "[Page 3]",
      "Closing words",
    ])
      expect(sent).toContain(expected);
    expect(sent).not.toContain("[Page 2]");
  });
});
