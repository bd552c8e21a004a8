// Asking for documents in the real window: the model (a stand-in server) calls create_document,
// the page makes the files, the backend stores them, and the answer ends with a card for each
// file whose Open, Save as… and Show in folder reach the desktop. Deleting the chat removes them.

import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appBinary, closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { answerDialogs, answerPanels, chatWithServer, inPage, shownPanels } from "./support/page";
import { lastUserText, startProvider, type StandInProvider } from "./support/provider";

const MODEL = "writer-1";
const BUDGET_QUESTION = "Make a one-page PDF and an Excel file of our household budget";
const DECK_QUESTION = "Now make a slide deck about the budget as PowerPoint and PDF";

const BUDGET = [
  "# Household Budget",
  "",
  "## Budget",
  "",
  "| Item | Amount |",
  "|---|---|",
  "| Rent | 1200 |",
  "| Groceries | 450 |",
  "| Transport | 130 |",
  "| Total | =SUM(B2:B4) |",
].join("\n");

const DECK = [
  "# Budget Review",
  "",
  "## Where the money goes",
  "",
  "- Rent takes most of it",
  "- Groceries come second",
  "",
  "## Next steps",
  "",
  "- Cycle to work",
  "",
  "## Thank you",
].join("\n");

const table = (heading: string, rows: string[][]) =>
  [`## ${heading}`, "", "| Name | Value |", "|---|---|", ...rows.map((row) => `| ${row.join(" | ")} |`)].join("\n");

// Messages that ask for several documents in their own words, and the documents the model makes
// for them, one a step, in the formats it names.
const SEVERAL: Record<string, { title: string; formats: string[]; content: string }[]> = {
  "Make an Excel budget and a PowerPoint pitch deck": [
    { title: "Budget", formats: ["xlsx"], content: `# Budget\n\n${table("Budget", [["Rent", "1200"]])}` },
    { title: "Pitch", formats: ["pptx"], content: "# Pitch\n\n## The idea\n\n- Cheaper rent\n\n## Thank you" },
  ],
  "Put the staff list in a spreadsheet, the minutes in a Word document and the tariffs in a PDF": [
    { title: "Staff", formats: ["xlsx"], content: `# Staff\n\n${table("Staff", [["Ana", "Lead"]])}` },
    { title: "Minutes", formats: ["docx"], content: "# Minutes\n\nThe board met on Monday." },
    { title: "Tariffs", formats: ["pdf"], content: `# Tariffs\n\n${table("Tariffs", [["Day", "12"]])}` },
  ],
};

// The model calls create_document once for each question, or once a step for each document of a
// message that asks for several; anything after a tool result (or a title request) gets a short
// text.
function reply(body: Record<string, unknown>) {
  const messages = body.messages as Array<{ role: string }>;
  const offered = JSON.stringify(body.tools ?? []).includes('"create_document"');
  const question = lastUserText(body);
  const several = Object.entries(SEVERAL).find(([asked]) => question.includes(asked))?.[1];
  if (offered && several) {
    const asked = messages.map((message) => message.role).lastIndexOf("user");
    const made = messages.slice(asked).filter((message) => message.role === "tool").length;
    const next = several[made];
    if (next) return { pieces: [], toolCall: { name: "create_document", arguments: JSON.stringify(next) } };
  }
  if (!offered || messages[messages.length - 1]?.role === "tool") return { pieces: ["Done."] };
  if (question.includes("slide deck")) {
    return {
      pieces: [],
      toolCall: {
        name: "create_document",
        arguments: JSON.stringify({ title: "Budget Review", formats: ["pptx", "pdf"], content: DECK }),
      },
    };
  }
  if (question.includes("household budget")) {
    return {
      pieces: [],
      toolCall: {
        name: "create_document",
        arguments: JSON.stringify({ title: "Household Budget", formats: ["pdf", "xlsx"], content: BUDGET }),
      },
    };
  }
  return { pieces: ["Done."] };
}

interface Card {
  name: string;
  line: string;
  buttons: string[];
}

function cards(page: Browser): Promise<Card[]> {
  return inPage<Card[]>(
    page,
    `return [...document.querySelectorAll('[role="log"] .file-card')].map((card) => ({
       name: card.querySelector(".file-card-name").innerText.trim(),
       line: card.querySelector(".file-card-line").innerText.trim(),
       buttons: [...card.querySelectorAll("button")].map((button) => button.innerText.trim()),
     }));`,
  );
}

async function clickCardButton(page: Browser, name: string, label: string): Promise<void> {
  await (
    await page.$(
      `//div[contains(@class, "file-card")][.//div[@class="file-card-name" and normalize-space()="${name}"]]//button[normalize-space()="${label}"]`,
    )
  ).click();
}

async function ask(page: Browser, question: string, cardCount: number): Promise<Card[]> {
  await (await page.$('textarea[aria-label="Message"]')).addValue(question);
  await page.keys(["Enter"]);
  try {
    await page.waitUntil(async () => (await cards(page)).length === cardCount, { timeout: 60_000 });
  } catch {
    const log = await inPage<string>(page, `return document.querySelector("main")?.innerText ?? "";`);
    throw new Error(
      `The answer did not end with ${cardCount} file cards within 60 seconds. The window showed:\n${log}`,
    );
  }
  return cards(page);
}

// The stored file of a name: the documents folder holds one folder per stored file.
function storedFiles(): Map<string, string> {
  const folder = join(dataFolder(inject("appEnv")), "documents");
  const found = new Map<string, string>();
  if (!existsSync(folder)) return found;
  for (const id of readdirSync(folder)) {
    for (const name of readdirSync(join(folder, id))) found.set(name, join(folder, id, name));
  }
  return found;
}

// The text of a PDF through the app's own reader program, which answers "ok {pages}" and the text.
function pdfText(path: string): { pages: number; text: string } {
  const output = execFileSync(join(dirname(appBinary()), "talvoria-pdf-reader"), {
    input: readFileSync(path),
    encoding: "utf8",
  });
  const [head, ...rest] = output.split("\n");
  expect(head).toMatch(/^ok \d+$/);
  return { pages: Number(head!.slice(3)), text: rest.join("\n") };
}

function zipEntry(path: string, entry: string): string {
  return execFileSync(
    "/usr/bin/python3",
    [
      "-c",
      "import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())",
      path,
      entry,
    ],
    {
      encoding: "utf8",
    },
  );
}

describe("documents asked for in the chat", () => {
  let browser: Browser;
  let provider: StandInProvider;
  let asked: string;

  beforeAll(async () => {
    // A stand-in program the desktop's defaults name for PDFs, workbooks and folders: it records
    // each path it is asked to open. GIO reads these defaults from the app's XDG folders.
    const env = inject("appEnv");
    asked = join(inject("root"), "opened.txt");
    const program = join(inject("root"), "record-path");
    writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${asked}'\n`);
    chmodSync(program, 0o755);
    const types = [
      "application/pdf",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "inode/directory",
    ];
    mkdirSync(join(env.XDG_DATA_HOME!, "applications"), { recursive: true });
    writeFileSync(
      join(env.XDG_DATA_HOME!, "applications", "talvoria-test-opener.desktop"),
      `[Desktop Entry]\nType=Application\nName=Path recorder\nExec=${program} %f\nMimeType=${types.join(";")};\nNoDisplay=true\n`,
    );
    writeFileSync(
      join(env.XDG_CONFIG_HOME!, "mimeapps.list"),
      `[Default Applications]\n${types.map((type) => `${type}=talvoria-test-opener.desktop`).join("\n")}\n`,
    );

    provider = await startProvider([MODEL], reply);
    browser = await openApp(inject("driverPort"));
    await chatWithServer(browser, provider.baseUrl, MODEL);
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("makes a one-page PDF and a workbook of a budget, whose cards open, save and show the real files", async () => {
    const shownCards = await ask(browser, BUDGET_QUESTION, 2);
    expect(shownCards.map((card) => card.name)).toEqual(["Household Budget.pdf", "Household Budget.xlsx"]);
    expect(shownCards[0]!.line).toMatch(/^PDF · 1 page · /);
    expect(shownCards[1]!.line).not.toMatch(/page/);
    for (const card of shownCards) expect(card.buttons).toEqual(["Open", "Save as…", "Show in folder"]);

    // The call reached the page whole, although its arguments came in pieces.
    const calling = provider.chats().find((chat) => lastUserText(chat.body).includes("household budget"))!;
    expect(JSON.stringify(calling.body.tools)).toContain('"create_document"');

    const stored = storedFiles();
    const pdf = stored.get("Household Budget.pdf")!;
    const workbook = stored.get("Household Budget.xlsx")!;
    const read = pdfText(pdf);
    expect(read.pages).toBe(1);
    for (const text of ["Household Budget", "Rent", "1200", "Groceries", "Transport"])
      expect(read.text).toContain(text);
    const workbookFiles = zipEntry(workbook, "[Content_Types].xml");
    expect(workbookFiles).toContain("/xl/worksheets/sheet1.xml");
    const sheet = zipEntry(workbook, "xl/worksheets/sheet1.xml");
    expect(sheet).toMatch(/<v>1200<\/v>/);
    expect(sheet).toContain("SUM(B2:B4)");

    await clickCardButton(browser, "Household Budget.pdf", "Open");
    await clickCardButton(browser, "Household Budget.xlsx", "Show in folder");
    await waitFor(
      "the stand-in handler to be asked twice",
      () => existsSync(asked) && readFileSync(asked, "utf8").split("\n").length > 2,
    );
    expect(readFileSync(asked, "utf8").trim().split("\n")).toEqual([pdf, join(workbook, "..")]);

    const saved = join(inject("root"), "saved", "budget.xlsx");
    mkdirSync(join(saved, ".."), { recursive: true });
    await answerPanels(browser, saved);
    await clickCardButton(browser, "Household Budget.xlsx", "Save as…");
    await waitFor("the saved copy", () => existsSync(saved));
    expect(readFileSync(saved).equals(readFileSync(workbook))).toBe(true);
    expect(await shownPanels(browser)).toEqual([
      expect.objectContaining({ panel: "save", defaultName: "Household Budget.xlsx" }),
    ]);
  });

  it("makes a deck as PowerPoint and PDF, and deleting the chat removes every file's folder", async () => {
    const shownCards = await ask(browser, DECK_QUESTION, 4);
    const deck = shownCards.slice(2);
    expect(deck.map((card) => card.name).sort()).toEqual(["Budget Review.pdf", "Budget Review.pptx"]);
    expect(deck.find((card) => card.name.endsWith(".pdf"))!.line).toMatch(/^PDF · \d+ pages · /);

    const stored = storedFiles();
    expect([...stored.keys()].sort()).toEqual([
      "Budget Review.pdf",
      "Budget Review.pptx",
      "Household Budget.pdf",
      "Household Budget.xlsx",
    ]);
    expect(pdfText(stored.get("Budget Review.pdf")!).text).toContain("Where the money goes");
    expect(zipEntry(stored.get("Budget Review.pptx")!, "[Content_Types].xml")).toContain("presentation");
    const folders = [...stored.values()].map((path) => join(path, ".."));

    const title = await inPage<string>(
      browser,
      `return document.querySelector('nav[aria-label="Chats"] button.chat-title')?.getAttribute("title") ?? "";`,
    );
    expect(title).not.toBe("");
    await answerDialogs(browser, true);
    await (await browser.$(`button.chat-title[title="${title}"]`)).moveTo();
    await (await browser.$(`button[aria-label="Delete ${title}"]`)).click();
    await waitFor("the deleted chat's folders to go", () => folders.every((folder) => !existsSync(folder)));
    expect(storedFiles().size).toBe(0);
  });

  // Each runs in the new chat the deletion above left open, or the one the row before left.
  it.each([
    ["Make an Excel budget and a PowerPoint pitch deck", ["Budget.xlsx", "Pitch.pptx"]],
    [
      "Put the staff list in a spreadsheet, the minutes in a Word document and the tariffs in a PDF",
      ["Staff.xlsx", "Minutes.docx", "Tariffs.pdf"],
    ],
  ])("makes every document of “%s”, each only in its own format", async (question, names) => {
    const before = (await cards(browser)).length;
    const shownCards = await ask(browser, question, before + names.length);
    expect(shownCards.slice(before).map((card) => card.name)).toEqual(names);
    // Each document was made in its own format alone: no "Budget.pptx" beside "Budget.xlsx".
    const titles = names.map((name) => name.replace(/\.\w+$/, ""));
    const stored = [...storedFiles().keys()].filter((name) => titles.some((title) => name.startsWith(`${title}.`)));
    expect(stored.sort()).toEqual([...names].sort());
  });
});
