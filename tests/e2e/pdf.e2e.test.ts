import { getDocument } from "pdfjs-dist/legacy/build/pdf.mjs";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { inPage } from "./support/page";

// A report with every kind of block the PDF layout draws.
const REPORT = [
  "# Quarterly Report",
  "",
  "Prepared for the board",
  "",
  "## Summary",
  "",
  "Revenue **rose** by $x^2$ percent; see [the notes](https://example.org).",
  "",
  "- first point",
  "  - a detail",
  "",
  "| Region | Revenue |",
  "|---|---|",
  "| North | $1,200 |",
  "",
  "> A quoted remark.",
  "",
  "```",
  "  indented code",
  "```",
  "",
  "## Outlook",
  "",
  "Steady growth.",
].join("\n");

interface MadePdf {
  base64: string;
  pages: number;
  scale?: number;
  tooLong?: boolean;
}

async function readBack(made: MadePdf) {
  const document = await getDocument({
    data: new Uint8Array(Buffer.from(made.base64, "base64")),
    isEvalSupported: false,
    verbosity: 0,
  }).promise;
  const page = await document.getPage(1);
  const text = await page.getTextContent();
  await page.getOperatorList();
  const fonts = Object.keys(text.styles).map((id) => page.commonObjs.get(id) as { name: string; missingFile: boolean });
  const info = (await document.getMetadata()).info as Record<string, unknown>;
  const pages = document.numPages;
  await document.destroy();
  return {
    pages,
    text: text.items.map((item) => ("str" in item ? item.str : "")).join(" "),
    fonts: fonts.map((font) => ({
      name: font.name.replace(/^[A-Z]{6}\+/, ""),
      embedded: !font.missingFile,
    })),
    info,
  };
}

describe("PDFs made in the real window", () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await openApp(inject("driverPort"));
    await browser.waitUntil(() => browser.execute("return window.__talvoriaPdf !== undefined;"), {
      timeout: 30_000,
      timeoutMsg: "The page did not install its PDF probe under automation.",
    });
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("loads the document chunks, the PDF library and the fonts under the page's policy", async () => {
    const made = await inPage<MadePdf>(
      browser,
      "return await window.__talvoriaPdf.make(arguments[0], { template: 'report', pageNumbers: true });",
      REPORT,
    );
    const read = await readBack(made);
    expect(read.pages).toBe(made.pages);
    for (const heading of ["Quarterly Report", "Summary", "Outlook", "North", "indented code", "x²"]) {
      expect(read.text).toContain(heading);
    }
    expect(read.text).toContain(`1 / ${made.pages}`);
    expect(read.fonts).toEqual(
      expect.arrayContaining([
        { name: "Inter-Regular", embedded: true },
        { name: "Inter-SemiBold", embedded: true },
      ]),
    );
    expect(read.info).toMatchObject({
      Title: "Quarterly Report",
      Creator: "Talvoria",
    });
  });

  it("fits a one-page document in serif type", async () => {
    const made = await inPage<MadePdf>(
      browser,
      "return await window.__talvoriaPdf.make(arguments[0], { template: 'resume', font: 'serif', onePage: true });",
      REPORT,
    );
    expect(made).toMatchObject({ pages: 1, scale: 1, tooLong: false });
    const read = await readBack(made);
    expect(read.fonts.map((font) => font.name)).toContain("SourceSerif4-Regular");
    expect(read.fonts.every((font) => font.embedded)).toBe(true);
  });

  it("makes every format through the document worker without falling back", async () => {
    interface MadeFiles {
      files: { name: string; format: string; base64: string; pages?: number }[];
      onMainThread: boolean;
    }
    const make = (formats: string[], title: string) =>
      inPage<MadeFiles>(
        browser,
        "return await window.__talvoriaPdf.files(arguments[0], arguments[1], {}, arguments[2]);",
        REPORT,
        formats,
        title,
      );
    const documents = await make(["pdf", "docx", "xlsx", "csv"], "Report");
    const deck = await make(["pptx", "pdf"], "Deck");
    expect(documents.files.map((file) => file.name)).toEqual([
      "Report.pdf",
      "Report.docx",
      "Report.xlsx",
      "Report.csv",
    ]);
    expect(deck.files.map((file) => file.name)).toEqual(["Deck.pptx", "Deck.pdf"]);
    const start = (file: { base64: string }) => Buffer.from(file.base64, "base64").subarray(0, 4).toString("latin1");
    expect([...documents.files, ...deck.files].map(start)).toEqual([
      "%PDF",
      "PK\x03\x04",
      "PK\x03\x04",
      "\xef\xbb\xbfR",
      "PK\x03\x04",
      "%PDF",
    ]);
    expect(documents.files[0]!.pages).toBeGreaterThan(0);
    expect(deck.files[1]!.pages).toBeGreaterThan(1);
    expect(deck.onMainThread).toBe(false);
  });

  it("converts a text PDF into a Word file with the PDF library's own worker", async () => {
    const letter = [
      "# A Letter",
      "",
      "Thank you for the notes on the plan. The points below sum up what we agreed.",
      "",
      "- The first draft goes out on Monday.",
      "- The second one follows a week later.",
      "",
      "Kind regards,",
    ].join("\n");
    const made = await inPage<MadePdf>(browser, "return await window.__talvoriaPdf.make(arguments[0], {});", letter);
    const word = await inPage<{ pages: number; why?: string; docx?: string }>(
      browser,
      "return await window.__talvoriaPdf.toWord(arguments[0]);",
      made.base64,
    );
    expect(word.why).toBeUndefined();
    expect(word.pages).toBe(made.pages);
    expect(Buffer.from(word.docx!, "base64").subarray(0, 4).toString("latin1")).toBe("PK\x03\x04");
    // Had the library fallen back to parsing on the page's thread, its worker code would have
    // been loaded into the page, where it announces itself.
    expect(await inPage<boolean>(browser, "return window.pdfjsWorker === undefined;")).toBe(true);
    const broken = await inPage<string>(
      browser,
      "try { await window.__talvoriaPdf.toWord(btoa('not a PDF')); return 'converted'; } catch (error) { return String(error.message ?? error); }",
    );
    expect(broken).toMatch(/PDF/);
  });
});
