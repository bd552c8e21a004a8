/** @vitest-environment happy-dom */
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { ChatHostProvider, Composer, type ComposerKnowledge } from "../chat";
import { attachmentFiles } from "../documents";
import { emptyScope, isEmptyScope, suggestDataset, toggleItem } from "./chatScope";
import type { ChatSources, Dataset } from "./datasets";
import { KnowledgeSection } from "./KnowledgeMenu";
import { ScopeChipRow } from "./ScopeChips";
import { dataset, document, table } from "./testing/datasets";

afterEach(cleanup);

const contracts = dataset(2, "Contracts", {
  documents: [
    document(21, "lease.pdf", { pages: 4 }),
    document(22, "nda.docx"),
    document(24, "logo.png", { kind: "image", passages: 0 }),
  ],
  tables: [table(23, "nda_table_1", "nda.docx › Table 1")],
});
const sales = dataset(1, "Sales", { tables: [table(11, "orders", "sales.xlsx › Orders")] });

/** Single-table datasets, one file each. */
function csvFiles(count: number): Dataset[] {
  return Array.from({ length: count }, (_, index) =>
    dataset(100 + index, `Set ${index}`, { tables: [table(1000 + index, `t${index}`, `file${index}.csv`)] }),
  );
}

/** The message box with the knowledge scope wired as the chat view wires it. */
function renderBox(datasets: Dataset[], initial: ChatSources = emptyScope()) {
  const seen: ChatSources[] = [];
  function Box() {
    const [scope, setScope] = useState(initial);
    const change = (next: ChatSources) => {
      seen.push(next);
      setScope(next);
    };
    const knowledge: ComposerKnowledge = {
      section: (close) => <KnowledgeSection datasets={datasets} scope={scope} onScope={change} onOpenView={close} />,
      chips: (openMenu) => <ScopeChipRow datasets={datasets} scope={scope} onScope={change} onMore={openMenu} />,
      suggest: (text) => {
        const found = isEmptyScope(scope) ? suggestDataset(text, datasets) : undefined;
        return (
          found && {
            name: found.name,
            accept: () => change(toggleItem(scope, datasets, { kind: "dataset", id: found.id })),
          }
        );
      },
    };
    return (
      <Composer
        tools={{ web: false, think: false }}
        onTools={() => undefined}
        busy={false}
        canSend
        placeholder="Message Talvoria"
        showExamples={false}
        webAvailable={false}
        onSend={async () => undefined}
        onStop={() => undefined}
        knowledge={knowledge}
      />
    );
  }
  render(<Box />, {
    wrapper: ({ children }) => <ChatHostProvider host={{ attachments: attachmentFiles }}>{children}</ChatHostProvider>,
  });
  return { seen };
}

function openMenu() {
  fireEvent.click(screen.getByRole("button", { name: "More options" }));
  return screen.getByRole("group", { name: "Knowledge base" });
}

const checked = (section: HTMLElement, name: RegExp) =>
  within(section).getByRole("menuitemcheckbox", { name }).getAttribute("aria-checked");

describe("the knowledge section of the message box", () => {
  it("shows a partly chosen collection as mixed and open, and toggles its files", () => {
    const { seen } = renderBox([sales, contracts], { ...emptyScope(), documents: [21] });
    const section = openMenu();
    expect(within(section).getByRole("button", { name: "Hide the files of Contracts" })).toBeTruthy();
    expect([checked(section, /^Contracts/), checked(section, /^lease\.pdf/), checked(section, /^nda\.docx/)]).toEqual([
      "mixed",
      "true",
      "false",
    ]);
    expect(checked(section, /^All knowledge/)).toBe("false");
    // A picture that is not described cannot be chosen.
    fireEvent.click(within(section).getByRole("menuitemcheckbox", { name: /^logo\.png/ }));
    expect(seen).toEqual([]);
    fireEvent.click(within(section).getByRole("menuitemcheckbox", { name: /^nda\.docx/ }));
    expect(seen).toEqual([{ all: false, datasets: [], documents: [21, 22], tables: [23] }]);
    expect(checked(screen.getByRole("group", { name: "Knowledge base" }), /^nda\.docx/)).toBe("true");
  });

  it("offers a filter from nine files, which Escape clears before it closes the menu", () => {
    renderBox(csvFiles(8));
    expect(within(openMenu()).queryByRole("searchbox", { name: "Find a file" })).toBeNull();
    cleanup();

    renderBox(csvFiles(9));
    const section = openMenu();
    const filter = within(section).getByRole("searchbox", { name: "Find a file" }) as HTMLInputElement;
    fireEvent.change(filter, { target: { value: "file3" } });
    expect(
      within(section)
        .getAllByRole("menuitemcheckbox")
        .map((item) => item.textContent),
    ).toEqual(["All knowledge", "file3.csvCSV · 10 rows"]);
    fireEvent.change(filter, { target: { value: "zzz" } });
    expect(within(section).getByText("Nothing matches “zzz”")).toBeTruthy();
    filter.focus();
    fireEvent.keyDown(filter, { key: "Escape" });
    expect(filter.value).toBe("");
    expect(screen.queryByRole("menu")).not.toBeNull();
    fireEvent.keyDown(filter, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("shows three chips and the rest behind a count, and removes a chip", () => {
    const sets = csvFiles(4);
    const { seen } = renderBox(sets, { ...emptyScope(), datasets: [100, 101, 102, 103] });
    const chips = screen.getByRole("list", { name: "Knowledge" });
    expect(
      within(chips)
        .getAllByRole("listitem")
        .map((chip) => chip.textContent),
    ).toEqual(["file0.csv×", "file1.csv×", "file2.csv×", "+1 more"]);
    expect(within(chips).getByRole("button", { name: "+1 more" }).getAttribute("title")).toBe("file3.csv");
    fireEvent.click(within(chips).getByRole("button", { name: "+1 more" }));
    expect(screen.getByRole("menu")).toBeTruthy();
    fireEvent.click(within(chips).getByRole("button", { name: "Stop using file1.csv" }));
    expect(seen).toEqual([{ all: false, datasets: [100, 102, 103], documents: [], tables: [] }]);
  });

  it("suggests a dataset for a question while the chat uses none", () => {
    renderBox([sales, contracts]);
    const box = screen.getByRole("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "orders" } });
    expect(screen.queryByRole("button", { name: /^Answer from/ })).toBeNull();
    fireEvent.change(box, { target: { value: "show the orders by region" } });
    fireEvent.click(screen.getByRole("button", { name: "Answer from “Sales”?" }));
    expect(within(screen.getByRole("list", { name: "Knowledge" })).getByText("sales.xlsx")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /^Answer from/ })).toBeNull();
  });
});
