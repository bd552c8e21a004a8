// The Knowledge base page as a new user meets it: the empty card, a spreadsheet and a PDF added
// through the open panel with one column's type corrected, the dataset they land in renamed, a
// question about it answered, a note added, the PDF pinned, a chat started with the whole
// collection, a table and the dataset deleted after their confirmations, and a file kept with a
// chat's message brought back here as a preview.

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { pdf } from "./support/files";
import {
  answerDialogs,
  answerPanels,
  inPage,
  invokeInPage,
  shown,
  shownDialogs,
  typeInto,
  value,
} from "./support/page";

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
  it("adds a spreadsheet and a PDF into one dataset, edits it, chats with it and deletes it", async () => {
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

    // The dataset opens on the questions about it, having no notes yet.
    await (await browser.$(".kb-question input")).addValue("One lead");
    await (await browser.$('//form[contains(@class, "kb-question")]//button[normalize-space()="Save"]')).click();
    await untilPageShows("One row of ");
    await (await browser.$('input[aria-label="New note"]')).addValue("Region North includes Delhi");
    await (await button("Add")).click();
    await untilPageShows("Region North includes Delhi");

    await (await button("Contents")).click();
    await (await browser.$('button[aria-label="Always include terms.pdf"]')).click();
    await untilPageShows("always included");

    await (await button("Chat with this collection")).click();
    await shown(browser, 'button[aria-label="Stop using Sales"]');

    await (await button("Knowledge base")).click();
    await (await browser.$('button[title="Open: files, notes and models"]')).click();
    await shown(browser, ".kb-dataset");
    await answerDialogs(browser, true);
    await (await browser.$('button[aria-label^="Delete table "]')).click();
    await untilPageShows("Chat with it");
    await untilPageShows("1 document and picture · updated");

    await answerDialogs(browser, true);
    await (await button("Delete dataset")).click();
    await untilPageShows("Your knowledge base is empty");
    const asked = (await shownDialogs(browser)).map((dialog) => Object.values(dialog).join(" "));
    expect(asked).toEqual([
      expect.stringContaining("Delete the table “sales_leads”? Its rows are removed from this computer."),
      expect.stringContaining("Delete “Sales” with its tables, notes and models? This can't be undone."),
    ]);

    // A PDF kept with a chat's message comes back to this page as a preview to add.
    const [kept] = value(
      await invokeInPage<Array<{ name: string; fileId: string }>>(browser, "attachments_from_phone", {
        files: [{ name: "terms.pdf", data: readFileSync(terms).toString("base64") }],
      }),
    );
    const attachments = [{ name: kept!.name, kind: "text", fileId: kept!.fileId }];
    value(
      await invokeInPage(browser, "conversation_save_message", {
        id: "chat-with-terms",
        title: "Our terms",
        message: {
          seq: 0,
          role: "user",
          display: "Our terms",
          content: "Our terms",
          meta: JSON.stringify({ attachments }),
        },
        projectId: null,
      }),
    );
    // The page reads the saved chat on its next start.
    await browser.refresh();
    await (await button("Our terms")).click();
    await (await button("Save to knowledge base")).click();
    await untilPageShows("Document · 1 page · 1 passage to search");
    await (await button("Cancel")).click();
    await untilPageShows("Your knowledge base is empty");
  });
});
