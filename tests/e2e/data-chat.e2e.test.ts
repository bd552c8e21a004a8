// Chats that answer from the user's data, in the real window against the real backend, with our
// stand-in model server as a cloud model. A table picked in the open panel becomes a dataset, the
// chat is given it in the message box's "Knowledge base" section, and the model, one tool call per
// request, queries it as a shown table and then charts it. Marked for local models only, the same
// chat answers with the sentence that says so and sends nothing. A picture added to the knowledge
// base is described by the chat model and can then be searched.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { PNG } from "pngjs";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, REPO_ROOT, waitFor, type Browser } from "./support/app";
import { answerPanels, chatWithServer, inPage, invokeInPage, value } from "./support/page";
import { lastUserText, startProvider, type ChatReply, type StandInProvider } from "./support/provider";
import { png } from "./support/pngFile";
import { pagePicture } from "./support/screen";

const MODEL = "analyst-1";
const DESCRIBE = "Describe this picture for a search index";
const DESCRIPTION = "A printed ferry timetable. Text: Lofoten express, departs Moskenes 07:45, arrives Bodø 11:05.";
const CLOSING = "Tromsø sold the most tickets.";

interface Dataset {
  id: number;
  name: string;
  tables: Array<{ name: string }>;
  documents: Array<{ id: number; name: string; kind: string; described: boolean }>;
}

interface Message {
  role: string;
  content: unknown;
}

// The table the model is told to query; known once the file is imported.
let table = "";

// One tool call per request: the rows as a table, then the chart, then a closing sentence. A
// describe request gets the picture's description.
function analystReply(body: Record<string, unknown>): ChatReply {
  if (lastUserText(body).includes(DESCRIBE)) return { pieces: [DESCRIPTION] };
  const results = (body.messages as Message[]).filter((message) => message.role === "tool").length;
  const sql = `SELECT route, tickets FROM ${table} ORDER BY tickets`;
  if (results === 0) {
    const call = { sql, show_table: true, title: "Tickets by route" };
    return { pieces: [], toolCall: { name: "query_data", arguments: JSON.stringify(call) } };
  }
  if (results === 1) {
    const call = { sql, kind: "bar", title: "Tickets per route" };
    return { pieces: [], toolCall: { name: "make_chart", arguments: JSON.stringify(call) } };
  }
  return { pieces: [CLOSING] };
}

describe("chats over the user's data", () => {
  let browser: Browser;
  let provider: StandInProvider;
  let sales: Dataset;

  const mainText = () => inPage<string>(browser, `return document.querySelector("main")?.innerText ?? "";`);

  async function untilShown(text: string, timeout = 30_000): Promise<void> {
    try {
      await waitFor(`"${text}"`, async () => (await mainText()).includes(text), timeout);
    } catch (error) {
      throw new Error(`${String(error)} The window showed:\n${await mainText()}`);
    }
  }

  // Picks the files in the open panel and adds them to a new dataset through the page's store.
  async function addFiles(files: string[], name: string): Promise<Dataset> {
    await answerPanels(browser, files);
    return inPage<Dataset>(
      browser,
      `const store = window.__talvoriaKnowledge;
       const previews = await store.pick();
       let dataset = null;
       for (const preview of previews) dataset = await store.import(preview.token, dataset?.id ?? null, arguments[0], []);
       return dataset;`,
      name,
    );
  }

  async function ask(question: string): Promise<void> {
    await (await browser.$('textarea[aria-label="Message"]')).addValue(question);
    await browser.keys(["Enter"]);
  }

  beforeAll(async () => {
    provider = await startProvider([MODEL], analystReply);
    browser = await openApp(inject("driverPort"));
    await chatWithServer(browser, provider.baseUrl, MODEL);
    await waitFor("the knowledge-base store", () =>
      inPage<boolean>(browser, `return window.__talvoriaKnowledge?.loaded === true;`),
    );
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("answers from the chat's dataset with a shown table and a chart, telling the model the rules and the data", async () => {
    const file = join(inject("root"), "ferry-sales.csv");
    writeFileSync(file, "route,tickets\nMoskenes,120\nBodø,145\nSvolvær,190\nTromsø,260\n");
    sales = await addFiles([file], "Ferry sales");
    table = sales.tables[0]!.name;

    // The user gives the new chat the file in the message box's menu (a dataset of one file shows
    // as that file).
    await (await browser.$('button[aria-label="More options"]')).click();
    const item = await browser.$(
      '//div[@aria-label="Knowledge base"]//button[@role="menuitemcheckbox"][.//span[normalize-space()="ferry-sales.csv"]]',
    );
    await item.click();
    await browser.waitUntil(async () => (await item.getAttribute("aria-checked")) === "true", { timeout: 10_000 });
    await (await browser.$('button[aria-label="More options"]')).click();

    await ask("How many tickets did each route sell?");
    await untilShown(CLOSING, 60_000);

    const answer = await inPage<{ rows: string[][]; bars: number; title: string }>(
      browser,
      `const rows = [...document.querySelectorAll(".data-table tbody tr")].map((row) =>
         [...row.querySelectorAll("td")].map((cell) => cell.textContent.trim()));
       return {
         rows,
         bars: document.querySelectorAll(".data-chart svg .chart-bar").length,
         title: document.querySelector(".data-chart-title")?.textContent ?? "",
       };`,
    );
    expect(answer.rows).toEqual([
      ["Moskenes", "120"],
      ["Bodø", "145"],
      ["Svolvær", "190"],
      ["Tromsø", "260"],
    ]);
    expect(answer.title).toBe("Tickets per route");
    expect(answer.bars).toBe(4);

    // The chart is drawn on the screen, not only in the page.
    const box = await inPage<{ x: number; y: number; width: number; height: number; ratio: number }>(
      browser,
      `const frame = document.querySelector(".data-chart-frame");
       frame.scrollIntoView({ block: "center" });
       await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
       const rect = frame.getBoundingClientRect();
       return { x: rect.left, y: rect.top, width: rect.width, height: rect.height, ratio: window.devicePixelRatio };`,
    );
    const screen = await pagePicture(browser);
    mkdirSync(join(REPO_ROOT, "build", "e2e"), { recursive: true });
    writeFileSync(join(REPO_ROOT, "build", "e2e", "data-chat.png"), screen);
    const shot = PNG.sync.read(screen);
    const colours = new Set<number>();
    const [left, top] = [Math.round(box.x * box.ratio), Math.round(box.y * box.ratio)];
    const [right, bottom] = [left + Math.round(box.width * box.ratio), top + Math.round(box.height * box.ratio)];
    for (let y = Math.max(top, 0); y < Math.min(bottom, shot.height); y += 1) {
      for (let x = Math.max(left, 0); x < Math.min(right, shot.width); x += 1) {
        colours.add(shot.data.readUInt32BE((y * shot.width + x) * 4));
      }
    }
    expect(box.width * box.height).toBeGreaterThan(0);
    expect(colours.size).toBeGreaterThan(2);

    // Three requests, one per round; the first tells the model the rules and describes the data.
    const chats = provider.chats();
    expect(chats).toHaveLength(3);
    const system = (chats[0]!.body.messages as Message[]).find((message) => message.role === "system");
    const instructions = String(system?.content);
    expect(instructions).toContain("You can answer from the user's own data");
    expect(instructions).toContain("Get every number with query_data");
    expect(instructions).toContain("Dataset “Ferry sales”:");
    expect(instructions).toContain(`Table ${table} (4 rows, from ferry-sales.csv)`);
    expect(instructions).toMatch(/tickets: integer, 120 to 260/);
    const offered = JSON.stringify(chats[0]!.body.tools);
    expect(offered).toContain('"query_data"');
    expect(offered).toContain('"make_chart"');
    // The tool results went back to the model with the rows.
    const results = (chats[2]!.body.messages as Message[]).filter((message) => message.role === "tool");
    expect(JSON.stringify(results[0]?.content)).toContain("260");
  });

  it("answers a question over local-only data with the cloud model by saying so, sending nothing", async () => {
    await inPage(browser, `await window.__talvoriaKnowledge.setLocalOnly(arguments[0], true);`, sales.id);
    const before = provider.chats().length;

    await ask("And which route sold the fewest?");
    await untilShown(
      "This chat uses data marked “local models only” (Ferry sales). Switch to the model on this computer to ask about it.",
    );
    expect(provider.chats()).toHaveLength(before);
  });

  it("has the chat model describe an added picture, which can then be searched", async () => {
    const file = join(inject("root"), "Timetable.png");
    const picture = png(24, 16, (x, y) => (x < 12 ? [20, 60, 200] : [240, 240, 240 - y]));
    writeFileSync(file, picture);
    const before = provider.chats().length;
    const posters = await addFiles([file], "Timetables");
    const document = posters.documents[0]!;
    expect(document).toMatchObject({ name: "Timetable.png", kind: "image", described: false });

    // The store describes the picture with the chosen model as soon as it is added.
    await waitFor("the describe request", () => provider.chats().length > before, 30_000);
    const asked = provider.chats()[before]!.body;
    expect(asked.max_tokens ?? asked.max_completion_tokens).toBe(900);
    const messages = asked.messages as Message[];
    expect(messages.filter((message) => message.role === "user")).toHaveLength(1);
    const sent = lastUserText(asked);
    expect(sent).toContain(DESCRIBE);
    expect(sent).toContain(`data:image/png;base64,${picture.toString("base64")}`);

    await waitFor("the description to be kept", () =>
      inPage<boolean>(
        browser,
        `return window.__talvoriaKnowledge.dataset(arguments[0])?.documents[0]?.described === true;`,
        posters.id,
      ),
    );
    const hits = value(
      await invokeInPage<Array<{ documentId: number; text: string }>>(browser, "data_search", {
        terms: ["Moskenes"],
        datasetIds: [posters.id],
        documentIds: [],
        limit: 5,
      }),
    );
    expect(hits).toEqual([expect.objectContaining({ documentId: document.id })]);
    expect(hits[0]!.text).toContain("departs Moskenes 07:45");
  });
});
