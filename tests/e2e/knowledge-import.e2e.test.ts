// Files brought into the knowledge base over the real bridge: a table and a picture chosen in
// the open panel are previewed, imported one after the other into one dataset while the page
// hears the rows written, and read back from the dataset list, as a picture, and with SQL (which
// the program's query runner runs).

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { PNG } from "pngjs";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { answerPanels, inPage, shownPanels } from "./support/page";

let browser: Browser;

beforeAll(async () => {
  browser = await openApp(inject("driverPort"));
});

afterAll(async () => {
  if (browser) await closeApp(browser, inject("driverGroup"));
});

interface Preview {
  token: string;
  name: string;
  kind: string;
  sheets: Array<{ rows: number; columns: Array<{ label: string }> }>;
  image: string | null;
  error: string | null;
}

interface Dataset {
  id: number;
  name: string;
  tables: Array<{ label: string; rows: number; source: string }>;
  documents: Array<{ id: number; name: string; kind: string }>;
}

describe("knowledge-base import", () => {
  it("previews a picked table and picture and imports both into one dataset", async () => {
    const folder = join(inject("root"), "knowledge files");
    mkdirSync(folder, { recursive: true });
    const table = join(folder, "trips.csv");
    writeFileSync(table, "city,nights\nOslo,3\nBergen,2\nTromsø,4\n");
    const picture = new PNG({ width: 4, height: 3 });
    picture.data.fill(200);
    const pictureFile = join(folder, "Fjord.PNG");
    writeFileSync(pictureFile, PNG.sync.write(picture));

    await answerPanels(browser, [table, pictureFile]);
    const result = await inPage<{
      previews: Preview[];
      first: Dataset;
      second: Dataset;
      progress: Array<{ token: string; rows: number }>;
      listed: Dataset[];
      image: string;
      queried: { columns: string[]; rows: unknown[][]; truncated: boolean };
    }>(
      browser,
      `const invoke = window.__talvoria.invoke;
       const progress = [];
       const stop = window.__talvoria.listen("data-import-progress", (payload) => progress.push(payload));
       const previews = await invoke("data_pick", {});
       const first = await invoke("data_import", { token: previews[0].token, into: null, name: "Trips", sheets: [] });
       const second = await invoke("data_import", { token: previews[1].token, into: first.id, name: "Trips", sheets: [] });
       // Events travel ahead of the answer that follows them; one turn lets the listener run.
       await new Promise((resolve) => setTimeout(resolve, 0));
       stop();
       const listed = await invoke("data_list", {});
       const picture = second.documents.find((document) => document.kind === "image");
       const image = await invoke("data_image", { documentId: picture.id });
       const sql = "SELECT city FROM " + first.tables[0].name + " WHERE nights > 2 ORDER BY city";
       const queried = await invoke("data_query", { sql, datasetIds: [first.id], tableIds: [] });
       return { previews, first, second, progress, listed, image, queried };`,
    );

    expect(await shownPanels(browser)).toEqual([expect.objectContaining({ panel: "open", title: "Add data" })]);
    const [tablePreview, picturePreview] = result.previews;
    expect(tablePreview).toMatchObject({ name: "trips.csv", kind: "table", error: null, image: null });
    expect(tablePreview!.sheets[0]!.rows).toBe(3);
    expect(tablePreview!.sheets[0]!.columns.map((column) => column.label)).toEqual(["city", "nights"]);
    expect(picturePreview).toMatchObject({ name: "Fjord.PNG", kind: "image", error: null });
    expect(picturePreview!.token).toMatch(/^[0-9a-f]{24}$/);

    expect(result.first.name).toBe("Trips");
    expect(result.first.tables).toEqual([expect.objectContaining({ rows: 3, source: "trips.csv" })]);
    expect(result.second.id).toBe(result.first.id);
    expect(result.second.tables).toHaveLength(1);
    expect(result.second.documents).toEqual([expect.objectContaining({ name: "Fjord.PNG", kind: "image" })]);
    expect(result.progress).toEqual([{ token: tablePreview!.token, rows: 3 }]);

    expect(result.listed).toHaveLength(1);
    expect(result.listed[0]).toEqual(result.second);
    const expected = readFileSync(pictureFile).toString("base64");
    expect(result.image).toBe(`data:image/png;base64,${expected}`);
    expect(result.queried).toMatchObject({ columns: ["city"], rows: [["Oslo"], ["Tromsø"]], truncated: false });
  });
});
