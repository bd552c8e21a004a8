// Editing attached files in the real window: a Word résumé, a text PDF and a CSV file are attached
// through the open panel, the model (a stand-in server) sees the Word and PDF files as their
// outline and calls edit_file, and the answer ends with a card for the edited copy. The kept
// originals stay as they were.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appBinary, closeApp, dataFolder, openApp, type Browser } from "./support/app";
import { textPdf, zipFile } from "./support/files";
import { answerPanels, chatWithServer, inPage } from "./support/page";
import { lastUserText, startProvider, type StandInProvider } from "./support/provider";

const MODEL = "editor-1";

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
const RESUME_OUTLINE = [
  "# Ada Quill",
  "## Experience",
  "**Senior Engineer**, Korvel ⇥ 2022 – Present",
  "Built search tools for 3 teams.",
  "Cut build times by 40 percent.",
].join("\n");

function resumeDocx(path: string): void {
  const run = (text: string, props = "") =>
    `<w:r><w:rPr>${props.includes("w:sz") ? props : `${props}<w:sz w:val="22"/>`}</w:rPr><w:t xml:space="preserve">${text}</w:t></w:r>`;
  const body = [
    `<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr>${run("Ada Quill", '<w:sz w:val="44"/>')}</w:p>`,
    `<w:p>${run("Experience", '<w:b/><w:sz w:val="30"/>')}</w:p>`,
    `<w:p><w:pPr><w:tabs><w:tab w:val="right" w:pos="9360"/></w:tabs></w:pPr>${run("Senior Engineer", "<w:b/>")}${run(", Korvel")}<w:r><w:tab/></w:r>${run("2022 – Present")}</w:p>`,
    `<w:p>${run("Built search tools for 3 teams.")}</w:p>`,
    `<w:p>${run("Cut build times by 40 percent.")}</w:p>`,
  ].join("");
  zipFile(path, {
    "[Content_Types].xml":
      '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
    "_rels/.rels":
      '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
    "word/document.xml": `<?xml version="1.0" encoding="UTF-8"?><w:document ${W}><w:body>${body}<w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>`,
  });
}

const PDF_LINES = ["Garden club minutes for the spring meeting", "The club will plant tulips along the north fence"];

function messagesText(body: Record<string, unknown>): string {
  return JSON.stringify(body.messages ?? []);
}

// The model edits the file each question names; anything after a tool result gets a short text.
function reply(body: Record<string, unknown>) {
  const messages = body.messages as Array<{ role: string }>;
  const offered = JSON.stringify(body.tools ?? []).includes('"edit_file"');
  if (!offered || messages[messages.length - 1]?.role === "tool") return { pieces: ["Done."] };
  const question = lastUserText(body);
  const call = (args: Record<string, unknown>) => ({
    pieces: [],
    toolCall: { name: "edit_file", arguments: JSON.stringify(args) },
  });
  if (question.includes("5 teams")) {
    return call({ file: "Resume.docx", content: RESUME_OUTLINE.replace("for 3 teams", "for 5 teams") });
  }
  if (question.includes("lilies")) {
    // The PDF's outline, as the model saw it, with one word changed.
    const outline = /Garden club minutes[^"]*?fence/.exec(messagesText(body))?.[0] ?? "";
    return call({ file: "minutes.pdf", content: outline.replace(/\\n/g, "\n").replace("tulips", "lilies") });
  }
  if (question.includes("Parking")) return call({ file: "costs.csv", add_rows: [{ values: ["Parking", "45"] }] });
  return { pieces: ["Done."] };
}

interface Card {
  name: string;
  line: string;
  changes: string;
}

function cards(page: Browser): Promise<Card[]> {
  return inPage<Card[]>(
    page,
    `return [...document.querySelectorAll('[role="log"] .file-card')].map((card) => ({
       name: card.querySelector(".file-card-name").innerText.trim(),
       line: card.querySelector(".file-card-line").innerText.trim(),
       changes: card.querySelector(".file-card-changes")?.innerText.trim() ?? "",
     }));`,
  );
}

function storedFile(name: string): Buffer | undefined {
  for (const kind of ["documents", "attachments"]) {
    const folder = join(dataFolder(inject("appEnv")), kind);
    let ids: string[] = [];
    try {
      ids = readdirSync(folder);
    } catch {
      continue;
    }
    for (const id of ids) if (readdirSync(join(folder, id)).includes(name)) return readFileSync(join(folder, id, name));
  }
  return undefined;
}

describe("attached files edited in their own look", () => {
  let browser: Browser;
  let provider: StandInProvider;
  let folder: string;

  async function attach(path: string): Promise<void> {
    await answerPanels(browser, [path]);
    await (await browser.$('button[aria-label="More options"]')).click();
    await (await browser.$('//div[@role="menu"]//button[starts-with(normalize-space(), "Attach files…")]')).click();
    const name = path.split("/").pop()!;
    await browser.waitUntil(
      () =>
        inPage<boolean>(
          browser,
          `return [...document.querySelectorAll(".attachment-chip, [class*=chip]")].some((chip) => chip.innerText.includes(arguments[0]) && !chip.innerText.startsWith("Reading"));`,
          name,
        ),
      { timeout: 60_000, timeoutMsg: `${name} did not become a chip within 60 seconds.` },
    );
  }

  async function ask(question: string, count: number): Promise<Card[]> {
    await (await browser.$('textarea[aria-label="Message"]')).addValue(question);
    await browser.keys(["Enter"]);
    try {
      await browser.waitUntil(async () => (await cards(browser)).length === count, { timeout: 90_000 });
    } catch {
      const log = await inPage<string>(browser, `return document.querySelector("main")?.innerText ?? "";`);
      throw new Error(`The answer did not end with ${count} file cards within 90 seconds. The window showed:\n${log}`);
    }
    return cards(browser);
  }

  beforeAll(async () => {
    folder = mkdtempSync(join(inject("root"), "edit-"));
    provider = await startProvider([MODEL], reply);
    browser = await openApp(inject("driverPort"));
    await chatWithServer(browser, provider.baseUrl, MODEL);
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("edits a Word résumé the model saw as its outline, keeping the original", async () => {
    const path = join(folder, "Resume.docx");
    resumeDocx(path);
    await attach(path);
    const before = provider.chats().length;
    const [card] = await ask("Change 3 teams to 5 teams in my résumé", 1);
    const sent = messagesText(provider.chats()[before]!.body);
    expect(sent).toContain(JSON.stringify(RESUME_OUTLINE).slice(1, -1));
    expect(card).toMatchObject({ name: "Resume (edited).docx" });
    expect(card!.changes).toContain("Changed “Built search tools for 3 teams.” → “Built search tools for 5 teams.”");
    expect(storedFile("Resume.docx")).toEqual(readFileSync(path));
    const edited = storedFile("Resume (edited).docx")!.toString("latin1");
    expect(edited.startsWith("PK")).toBe(true);
  });

  it("edits a text PDF through its Word version and hands back a PDF", async () => {
    const path = join(folder, "minutes.pdf");
    textPdf(path, PDF_LINES);
    await attach(path);
    const cardsAfter = await ask("Plant lilies instead, in the PDF", 2);
    expect(cardsAfter[1]).toMatchObject({ name: "minutes (edited).pdf" });
    expect(cardsAfter[1]!.line).toMatch(/^PDF · 1 page/);
    expect(cardsAfter[1]!.changes).toContain("lilies");
    // The app's own PDF reader answers "ok {pages}" and the text.
    const read = execFileSync(join(dirname(appBinary()), "talvoria-pdf-reader"), {
      input: storedFile("minutes (edited).pdf")!,
      encoding: "utf8",
    });
    expect(read).toMatch(/^ok 1\n/);
    expect(read).toContain("The club will plant lilies along the north fence");
    expect(read).toContain(PDF_LINES[0]);
  });

  it("adds a row to a CSV file in place", async () => {
    const path = join(folder, "costs.csv");
    writeFileSync(path, "Item;Cost\r\nRent;900\r\n");
    await attach(path);
    const cardsAfter = await ask("Add Parking 45 to my costs", 3);
    expect(cardsAfter[2]).toMatchObject({ name: "costs (edited).csv" });
    expect(cardsAfter[2]!.changes).toContain("Added row 3: Parking · 45");
    expect(storedFile("costs (edited).csv")!.toString()).toBe("Item;Cost\r\nRent;900\r\nParking;45\r\n");
  });
});
