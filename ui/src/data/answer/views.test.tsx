/** @vitest-environment happy-dom */
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ChatEntryView, ChatHostProvider, type ChatHost } from "../../chat";
import { answerViews } from "./views";

// The application hands these views to the chat entry, which draws them in an answer.
const host: Partial<ChatHost> = { views: answerViews };

function showAnswer(fields: Record<string, unknown>, onUndoNote = vi.fn()) {
  const turn = { latest: true, canRedo: true, onRegenerate: vi.fn(), onEdit: vi.fn() };
  const entry = {
    id: 2,
    role: "assistant" as const,
    status: "done" as const,
    display: "",
    content: "Done.",
    ...fields,
  };
  render(
    <ChatHostProvider host={host}>
      <ChatEntryView entry={entry} turn={turn} onDecide={vi.fn()} onAnswer={vi.fn()} onUndoNote={onUndoNote} />
    </ChatHostProvider>,
  );
  return onUndoNote;
}

describe("the data views of an answer", () => {
  it("lists note changes by kind, with Undo until a change is undone", () => {
    const onUndo = showAnswer({
      dataNotes: [
        { kind: "saved", id: 1, datasetId: 1, text: "Amounts are in NOK" },
        { kind: "updated", id: 2, datasetId: 1, text: "Fiscal year starts in July", before: "starts in June" },
        { kind: "forgot", id: 3, datasetId: 1, text: "Old rule" },
        { kind: "saved", id: 4, datasetId: 1, text: "x", undone: true },
        { kind: "updated", id: 5, datasetId: 1, text: "y", undone: true },
        { kind: "forgot", id: 6, datasetId: 1, text: "z", undone: true },
      ],
    });
    expect([...document.querySelectorAll(".data-note-change > span")].map((line) => line.textContent)).toEqual([
      "Saved to your data notes: “Amounts are in NOK”",
      "Updated a data note: “Fiscal year starts in July”",
      "Deleted a data note: “Old rule”",
      "Note removed",
      "Note change undone",
      "Note restored",
    ]);
    const undo = screen.getAllByRole("button", { name: "Undo" });
    expect(undo).toHaveLength(3);
    fireEvent.click(undo[2]!);
    expect(onUndo).toHaveBeenCalledWith(2);
  });

  it("tells how the figures were calculated, step by step", () => {
    showAnswer({
      dataWork: [
        { what: "Query", sql: "SELECT month, SUM(amount) FROM sales GROUP BY 1", rows: 12345 },
        { what: "Forecast: Sales", method: "Seasonal trend", accuracy: "Typical error 4.5%" },
      ],
    });
    const section = document.querySelector("details.data-work")!;
    expect(section.querySelector("summary")!.textContent).toBe("How this was calculated");
    expect(
      [...section.querySelectorAll("li")].map((step) => [...step.children].map((part) => part.textContent)),
    ).toEqual([
      ["Query · 12,345 rows", "SELECT month, SUM(amount) FROM sales GROUP BY 1"],
      ["Forecast: Sales", "Method: Seasonal trend", "Typical error 4.5%"],
    ]);
    expect(section.querySelector("pre code")!.textContent).toContain("GROUP BY 1");
  });
});
