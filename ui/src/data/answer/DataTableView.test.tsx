/** @vitest-environment happy-dom */
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toasts } from "../../components/toasts";
import type { DataTable } from "../dataTable";
import { DataTableView } from "./DataTableView";

const clients: DataTable = {
  title: "Top clients: 2024/25",
  sql: "SELECT name, city, revenue FROM clients",
  columns: ["name", "city", "revenue"],
  rows: [
    ["Acme, Inc.", "Oslo", 1200.5],
    ["Borealis", null, null],
    ["Cirrus", "Bergen", 99],
  ],
  truncated: false,
};

function show(table: DataTable) {
  render(
    <>
      <DataTableView table={table} />
      <Toasts />
    </>,
  );
  return within(screen.getByRole("table"));
}

const bodyRows = () =>
  within(screen.getByRole("table"))
    .getAllByRole("row")
    .slice(1)
    .map((row) => [...row.children].map((cell) => cell.textContent));

describe("the data table view", () => {
  it("sorts by a column, descending first, with empty cells last", async () => {
    const user = userEvent.setup();
    const table = show(clients);
    expect(screen.getByRole("heading", { name: "Top clients: 2024/25" })).toBeTruthy();
    expect(bodyRows()[0]).toEqual(["Acme, Inc.", "Oslo", "1,200.5"]);
    expect(bodyRows()[1]).toEqual(["Borealis", "—", "—"]);
    const revenue = table.getByRole("button", { name: "revenue" });
    await user.click(revenue);
    expect(bodyRows().map((row) => row[2])).toEqual(["1,200.5", "99", "—"]);
    expect(revenue.closest("th")!.getAttribute("aria-sort")).toBe("descending");
    await user.click(revenue);
    expect(bodyRows().map((row) => row[2])).toEqual(["99", "1,200.5", "—"]);
    await user.click(table.getByRole("button", { name: "city" }));
    expect(bodyRows().map((row) => row[1])).toEqual(["Oslo", "Bergen", "—"]);
  });

  it("shows the first 50 rows until Show all, and counts every row", async () => {
    const user = userEvent.setup();
    const rows = Array.from({ length: 120 }, (_, index) => [`row ${index}`, index]);
    show({ sql: "SELECT 1", columns: ["label", "n"], rows, truncated: true });
    expect(bodyRows()).toHaveLength(50);
    expect(screen.getByText("120+ rows")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Show all 120" }));
    expect(bodyRows()).toHaveLength(120);
    await user.click(screen.getByRole("button", { name: "Show fewer" }));
    expect(bodyRows()).toHaveLength(50);
  });

  it("copies the table with a comma kept inside its cell", async () => {
    const user = userEvent.setup();
    show(clients);
    await user.click(screen.getByRole("button", { name: "Copy" }));
    const lines = (await navigator.clipboard.readText()).split("\n");
    expect(lines[0]).toBe("name\tcity\trevenue");
    expect(lines[1]!.split("\t")).toEqual(['"Acme, Inc."', "Oslo", "1200.5"]);
    expect(await screen.findByText("Copied")).toBeTruthy();
  });

  describe("saving as CSV", () => {
    let calls: { name: string; headers: Headers; body: unknown }[];
    let failStore: string | undefined;

    beforeEach(() => {
      calls = [];
      failStore = undefined;
      globalThis.__TALVORIA_SHELL__ = true;
      vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
        const name = decodeURIComponent(url.replace(/^ipc:\/\/localhost\//, ""));
        const body = typeof init.body === "string" ? JSON.parse(init.body) : init.body;
        calls.push({ name, headers: new Headers(init.headers), body });
        if (name === "document_store" && failStore !== undefined) return new Response(failStore, { status: 500 });
        const answer = name === "document_store" ? { id: "0".repeat(24), name: "Top clients 202425.csv" } : true;
        return new Response(JSON.stringify(answer), { headers: { "Content-Type": "application/json" } });
      });
    });

    afterEach(() => {
      globalThis.__TALVORIA_SHELL__ = undefined;
      vi.unstubAllGlobals();
    });

    it("stores the CSV with a byte-order mark, then offers to save it", async () => {
      const user = userEvent.setup();
      show(clients);
      await user.click(screen.getByRole("button", { name: "Save as CSV" }));
      expect(await screen.findByText("Saved")).toBeTruthy();
      expect(calls.map((call) => call.name)).toEqual(["document_store", "document_save"]);
      const [store, save] = calls;
      expect(decodeURIComponent(store!.headers.get("x-name")!)).toBe("Top clients 202425.csv");
      const text = new TextDecoder("utf-8", { ignoreBOM: true }).decode(store!.body as ArrayBuffer);
      expect(text).toBe('\uFEFFname,city,revenue\n"Acme, Inc.",Oslo,1200.5\nBorealis,,\nCirrus,Bergen,99');
      expect(save!.body).toEqual({ id: "0".repeat(24), name: "Top clients 202425.csv" });
    });

    it("says why the table could not be saved", async () => {
      failStore = "No space left on device";
      const user = userEvent.setup();
      show(clients);
      await user.click(screen.getByRole("button", { name: "Save as CSV" }));
      expect((await screen.findByRole("alert")).textContent).toBe("Couldn't save the table: the disk is full.");
      expect(calls.map((call) => call.name)).toEqual(["document_store"]);
      await waitFor(() =>
        expect(screen.getByRole<HTMLButtonElement>("button", { name: "Save as CSV" }).disabled).toBe(false),
      );
    });
  });
});
