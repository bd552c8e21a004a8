/** @vitest-environment happy-dom */
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ModelView } from "../library";
import { ModelManager } from "../manager";
import { greeting, StartScreen } from "./StartScreen";
import { starterQuestions, type KnowledgeDataset } from "./starterQuestions";
import { startedManager, testModel } from "../testing/manager";

const A = testModel("model-a", { name: "Atlas" });
const MORNING = new Date(2026, 11, 14, 9, 30);

afterEach(() => localStorage.clear());

function screenText(): string {
  return document.body.textContent ?? "";
}

describe("the start screen of an empty chat", () => {
  it("offers a knowledge scope's questions with the model that answers or loads", async () => {
    const { manager } = await startedManager([A]);
    const onAsk = vi.fn();
    const datasets: KnowledgeDataset[] = [{ documents: [{ name: "lease.pdf", passages: 4 }], tables: [] }];
    render(<StartScreen manager={manager} onExplore={() => {}} knowledge={{ title: "Contracts", datasets, onAsk }} />);
    expect(screen.getByRole("heading").textContent).toBe("Chat with Contracts");
    expect(screenText()).toContain(
      "Answers come from it, with the pages and passages they used. Atlas loads when you ask.",
    );
    await userEvent.click(screen.getByRole("button", { name: "What are the key points?" }));
    expect(onAsk).toHaveBeenCalledWith("What are the key points?");
  });

  it("says that a cloud model answers with the user's own account", async () => {
    const { manager } = await startedManager([A]);
    render(<StartScreen manager={manager} onExplore={() => {}} cloudModel="GPT-5" name="Ada Lovelace" now={MORNING} />);
    expect(screenText()).toBe(
      "Good morning, AdaWhat are we working on?GPT-5 answers with your own account: your messages go to that service.",
    );
  });

  it("greets the user once the local model is ready", async () => {
    const { manager } = await startedManager([A]);
    await manager.startChat(A);
    render(<StartScreen manager={manager} onExplore={() => {}} now={new Date(2026, 11, 14, 17, 0)} />);
    expect(screenText()).toBe("Good eveningWhat are we working on?");
  });

  it("shows the model loading with its progress", async () => {
    const { fake, manager } = await startedManager([A], (fake) => (fake.holdStarts = true));
    void manager.startChat(A);
    await vi.waitFor(() => expect(fake.held).toHaveLength(1));
    render(<StartScreen manager={manager} onExplore={() => {}} />);
    expect(screen.getByRole("heading").textContent).toBe("Loading Atlas");
    expect(screen.getByRole("progressbar", { name: "Loading" }).getAttribute("aria-valuenow")).toBe("0");
    await act(async () => fake.held[0]!.release());
    await vi.waitFor(() => expect(screen.getByRole("heading").textContent).toBe("What are we working on?"));
  });

  it("explains a failed start and tries again, but not while the manager is busy", async () => {
    const { fake, manager } = await startedManager([A], (fake) => (fake.holdStarts = true));
    void manager.startChat(A);
    await vi.waitFor(() => expect(fake.held).toHaveLength(1));
    fake.held[0]!.fail("Error: The engine couldn't load the model: out of memory");
    await vi.waitFor(() => expect(manager.chat.status).toBe("error"));
    render(<StartScreen manager={manager} onExplore={() => {}} now={MORNING} />);
    expect(screen.getByRole("alert").textContent).toContain(
      "Atlas didn't start: the engine couldn't load the model: out of memory.",
    );
    const tryAgain = screen.getByRole("button", { name: "Try again" }) as HTMLButtonElement;
    await userEvent.click(tryAgain);
    await vi.waitFor(() => expect(fake.held).toHaveLength(2));
    expect(screen.getByRole("heading").textContent).toBe("Loading Atlas");
  });

  it("recommends the best and the fastest model to download, and says when models run slowly", async () => {
    const best = testModel("best", { name: "Best One", summary: "A good model." });
    const fastest = testModel("fast", { name: "Quick One" });
    class Recommending extends ModelManager {
      override get bestForThisComputer(): ModelView {
        return this.view(best, { ...slowAssessment, modelId: "best" });
      }
      override get fastestForThisComputer(): ModelView {
        return this.view(fastest);
      }
    }
    const { manager } = await startedManager([], undefined, (fake) => new Recommending({ commands: fake }));
    const onExplore = vi.fn();
    render(<StartScreen manager={manager} onExplore={onExplore} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Download a model to start");
    expect(screen.getByRole("region", { name: "Best One" }).textContent).toBe(
      "Best for this computerBest One6.0 GB download · here: first words in ~40 s, then ~3 tokens/sA good model.Download",
    );
    expect(screen.getByRole("region", { name: "Quick One" }).textContent).toContain("Fastest on this computer");
    expect(screenText()).toContain(
      "Models run slowly on this computer. For quicker, more accurate answers, pick a cloud model in the message box.",
    );
    await userEvent.click(screen.getAllByRole("button", { name: "Download" })[0]!);
    expect(manager.downloads.get("best")?.state).toBe("downloading");
    await userEvent.click(screen.getByRole("button", { name: "See all models" }));
    expect(onExplore).toHaveBeenCalled();
  });

  it("asks to choose a model when there is nothing to load or recommend", async () => {
    const { manager } = await startedManager([]);
    render(<StartScreen manager={manager} onExplore={() => {}} />);
    expect(screenText()).toBe("Choose a modelPick a model that fits this computer.Explore models");
  });
});

const slowAssessment = {
  requiredGB: 7,
  recommendedFor: [],
  measured: false,
  estTokPerSec: 3,
  estPromptTokPerSec: 20,
  firstWordsSec: 40,
  placement: "cpu" as const,
  status: "recommended" as const,
};

describe("the greeting and the starter questions", () => {
  it.each([
    [4, 59, undefined, "Good evening"],
    [5, 0, "Ada Lovelace", "Good morning, Ada"],
    [11, 59, "", "Good morning"],
    [12, 0, "  Grace  Hopper", "Good afternoon, Grace"],
    [16, 59, undefined, "Good afternoon"],
    [17, 0, undefined, "Good evening"],
  ])("at %i:%i with the name %o reads %o", (hour, minute, name, text) => {
    expect(greeting(new Date(2026, 0, 1, hour, minute), name)).toBe(text);
  });

  it.each<[string, KnowledgeDataset[], string[]]>([
    [
      "several documents",
      [
        {
          documents: [
            { name: "a.pdf", passages: 2 },
            { name: "empty.pdf", passages: 0 },
            { name: "b.docx", passages: 1 },
          ],
          tables: [],
        },
      ],
      ["Summarize a.pdf", "What topics do these documents cover?"],
    ],
    [
      "tables with and without a date and a value",
      [
        {
          documents: [],
          tables: [
            {
              name: "sales",
              label: "Sales",
              columns: [
                { name: "day", kind: "date" },
                { name: "store_id", kind: "integer" },
                { name: "units", label: "Units sold", kind: "integer" },
              ],
            },
            { name: "staff", columns: [{ name: "name", kind: "text" }] },
          ],
        },
      ],
      ["Show Units sold by month in Sales", "What is in staff?", "What stands out in this data?"],
    ],
    [
      "one document and a table: at most three questions",
      [
        {
          documents: [{ name: "report.pdf", passages: 3 }],
          tables: [
            {
              name: "t",
              columns: [
                { name: "qty", kind: "integer" },
                { name: "at", kind: "datetime" },
                { name: "price", kind: "money" },
              ],
            },
          ],
        },
      ],
      ["Summarize report.pdf", "What are the key points?", "Which dates, amounts or deadlines does it mention?"],
    ],
    [
      "a money column",
      [
        {
          documents: [],
          tables: [
            {
              name: "t",
              columns: [
                { name: "qty", kind: "integer" },
                { name: "at", kind: "datetime" },
                { name: "price", kind: "money" },
              ],
            },
          ],
        },
      ],
      ["Show price by month in t", "What stands out in this data?"],
    ],
  ])("for %s", (_, datasets, questions) => {
    expect(starterQuestions(datasets)).toEqual(questions);
  });
});
