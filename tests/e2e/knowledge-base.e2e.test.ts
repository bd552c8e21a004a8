// The Knowledge base page as a new user meets it: the empty card, a spreadsheet and a PDF added
// through the open panel with one column's type corrected, the dataset they land in, renamed and
// then deleted after its confirmation.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { pdf } from "./support/files";
import { answerDialogs, answerPanels, inPage, shown, shownDialogs, typeInto } from "./support/page";

let browser: Browser;

beforeAll(async () => {
  browser = await openApp(inject("driverPort"));
});

afterAll(async () => {
  if (browser) await closeApp(browser, inject("driverGroup"));
});

const pageText = () => inPage<string>(browser, `return document.querySelector(".kb-page")?.innerText ?? "";`);

async function untilPageShows(text: string): Promise<void> {
  try {
    await browser.waitUntil(async () => (await pageText()).includes(text), { timeout: 30_000 });
  } catch {
    throw new Error(`"${text}" did not appear. The page showed:\n${await pageText()}`);
  }
}

const button = (label: string) => browser.$(`//button[normalize-space()="${label}"]`);

describe("the Knowledge base page", () => {
  it("adds a spreadsheet and a PDF into one dataset, renames it and deletes it", async () => {
    const folder = join(inject("root"), "knowledge page files");
    mkdirSync(folder, { recursive: true });
    const sheet = join(folder, "sales_leads.csv");
    writeFileSync(sheet, "region,amount\nNorth,120\nSouth,80\nEast,95\n");
    const terms = join(folder, "terms.pdf");
    pdf(terms, ["Refunds are accepted within 30 days."]);

    await (await button("Knowledge base")).click();
    await untilPageShows("Your knowledge base is empty");

    await answerPanels(browser, [sheet, terms]);
    await (await button("Add files")).click();
    await untilPageShows("Document · ");
    expect(await (await browser.$('input[maxlength="80"]')).getValue()).toBe("sales leads");
    await (await browser.$('select[aria-label="Type of amount"]')).selectByVisibleText("Money");
    await (await button("Add 3 rows and 1 document and picture")).click();

    await shown(browser, ".kb-dataset");
    await untilPageShows("1 table · 3 rows · 1 document and picture");
    await (await browser.$('button[aria-label="Rename"]')).click();
    await typeInto(browser, 'input[aria-label="Dataset name"]', "Sales");
    await (await button("Save")).click();
    await browser.waitUntil(
      () => inPage<boolean>(browser, `return document.querySelector(".kb-dataset h1")?.textContent === "Sales";`),
      { timeout: 10_000, timeoutMsg: "The dataset was not renamed." },
    );
    const listed = await inPage<Array<{ tables: Array<{ columns: Array<{ kind: string }> }> }>>(
      browser,
      `return await window.__talvoria.invoke("data_list", {});`,
    );
    expect(listed[0]!.tables[0]!.columns.map((column) => column.kind)).toEqual(["text", "money"]);

    await answerDialogs(browser, true);
    await (await button("Delete dataset")).click();
    await untilPageShows("Your knowledge base is empty");
    const [asked] = await shownDialogs(browser);
    expect(Object.values(asked!).join(" ")).toContain(
      "Delete “Sales” with its tables, notes and models? This can't be undone.",
    );
  });
});
