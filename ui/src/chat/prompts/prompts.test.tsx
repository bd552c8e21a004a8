// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Question } from "../engine";
import { ApprovalPrompt, QuestionsForm, ReviewForm, ShapeBox } from "./prompts";
import { shapeRatio } from "./shape";

afterEach(cleanup);

const single: Question = {
  question: "Which city?",
  header: "Place",
  options: [{ label: "Oslo", description: "Norway" }, { label: "Turku" }],
};
const multi: Question = {
  question: "Which toppings?",
  options: [{ label: "Cheese" }, { label: "Olives" }],
  multiSelect: true,
};
const open: Question = { question: "Your name?", options: [] };

describe("QuestionsForm", () => {
  it("answers a single one-choice question with one click, focused on its first option", () => {
    const onAnswer = vi.fn();
    render(<QuestionsForm questions={[single]} onAnswer={onAnswer} />);
    expect(document.activeElement).toBe(screen.getByRole("radio", { name: /Oslo/ }));
    expect(screen.queryByRole("button", { name: "Send" })).toBeNull();
    expect(screen.queryByRole("status")).toBeNull();
    fireEvent.click(screen.getByRole("radio", { name: /Turku/ }));
    expect(onAnswer).toHaveBeenCalledWith([{ chosen: ["Turku"] }]);
  });

  it("offers Send once text is typed in one-click mode, and Enter sends the typed answer", () => {
    const onAnswer = vi.fn();
    render(<QuestionsForm questions={[single]} onAnswer={onAnswer} />);
    const field = screen.getByRole("textbox", { name: "Your own answer to: Which city?" });
    expect(field.getAttribute("placeholder")).toBe("Or type your own answer");
    fireEvent.change(field, { target: { value: " Bergen " } });
    expect(screen.getByRole("button", { name: "Send" })).toBeTruthy();
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onAnswer).toHaveBeenCalledWith([{ chosen: [], other: "Bergen" }]);
  });

  it("counts unanswered questions and sends only when all are answered", () => {
    const onAnswer = vi.fn();
    render(<QuestionsForm questions={[single, multi, open]} onAnswer={onAnswer} />);
    const send = screen.getByRole("button", { name: "Send" });
    expect(screen.getByRole("status").textContent).toBe("Answer 3 more questions to send.");
    fireEvent.click(screen.getByRole("radio", { name: /Oslo/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Cheese" }));
    expect(screen.getByRole("status").textContent).toBe("Answer the last question to send.");
    expect(send.hasAttribute("disabled")).toBe(true);
    const name = screen.getByRole("textbox", { name: "Your own answer to: Your name?" });
    expect(name.getAttribute("placeholder")).toBe("Type your answer");
    fireEvent.change(name, { target: { value: "Ada" } });
    expect(screen.getByRole("status").textContent).toBe("");
    fireEvent.click(send);
    expect(onAnswer).toHaveBeenCalledWith([{ chosen: ["Oslo"] }, { chosen: ["Cheese"] }, { chosen: [], other: "Ada" }]);
  });

  it("names the only question when a single multi-select question is unanswered", () => {
    render(<QuestionsForm questions={[multi]} onAnswer={() => {}} />);
    expect(screen.getByRole("status").textContent).toBe("Answer the question to send.");
    expect(screen.getByText(/Choose any\./)).toBeTruthy();
  });

  it("keeps multi-select choices when text is typed but drops a single-select choice", () => {
    const onAnswer = vi.fn();
    render(<QuestionsForm questions={[single, multi]} onAnswer={onAnswer} />);
    fireEvent.click(screen.getByRole("radio", { name: /Oslo/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Olives" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Your own answer to: Which city?" }), {
      target: { value: "Bergen" },
    });
    fireEvent.change(screen.getByRole("textbox", { name: "Your own answer to: Which toppings?" }), {
      target: { value: "Basil" },
    });
    expect(screen.getByRole("radio", { name: /Oslo/ }).getAttribute("aria-checked")).toBe("false");
    expect(screen.getByRole("checkbox", { name: "Olives" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(onAnswer).toHaveBeenCalledWith([
      { chosen: [], other: "Bergen" },
      { chosen: ["Olives"], other: "Basil" },
    ]);
  });

  it("skips with nothing even after some answers", () => {
    const onAnswer = vi.fn();
    render(<QuestionsForm questions={[single, multi]} onAnswer={onAnswer} />);
    fireEvent.click(screen.getByRole("radio", { name: /Oslo/ }));
    const skip = screen.getByRole("button", { name: "Skip" });
    expect(skip.getAttribute("title")).toBe("The AI goes ahead with its own assumptions");
    fireEvent.click(skip);
    expect(onAnswer).toHaveBeenCalledWith(undefined);
  });
});

describe("ApprovalPrompt", () => {
  it("offers Allow and Deny by default", () => {
    const onDecide = vi.fn();
    render(<ApprovalPrompt entry={{ ask: "search the web" }} onDecide={onDecide} />);
    expect(screen.getByRole("group", { name: "The AI asks before doing this" }).textContent).toContain(
      "The AI wants to: search the web",
    );
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Allow", "Deny"]);
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    expect(onDecide.mock.calls).toEqual([[true], [false]]);
  });

  it("passes the chosen option values with allow and always", () => {
    const onDecide = vi.fn();
    const entry = {
      ask: "make a picture",
      askAllowLabel: "Make it",
      askAlways: "Always allow pictures",
      askOptions: [
        {
          key: "shape",
          label: "Shape",
          value: "square",
          choices: [
            { value: "square", label: "Square" },
            { value: "16:9", label: "Wide" },
          ],
        },
      ],
    };
    render(<ApprovalPrompt entry={entry} onDecide={onDecide} />);
    expect(screen.getByRole("button", { name: "Square" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Wide" }));
    fireEvent.click(screen.getByRole("button", { name: "Make it" }));
    const always = screen.getByRole("button", { name: "Always allow pictures" });
    expect(always.getAttribute("title")).toBe("Stop asking for this kind of request (Settings → Permissions)");
    fireEvent.click(always);
    expect(onDecide.mock.calls).toEqual([
      [true, { shape: "16:9" }],
      ["always", { shape: "16:9" }],
    ]);
  });
});

describe("ReviewForm", () => {
  it("starts from sensible values, sizes text areas and hands back the edits", () => {
    const onDecide = vi.fn();
    const review = {
      title: "Add a contact",
      confirm: "Add contact",
      fields: [
        { key: "name", label: "Name", value: "Ada" },
        { key: "vip", label: "VIP", value: "", choices: ["yes", "no"] },
        { key: "size", label: "Size", value: "", choices: ["small", "large"] },
        { key: "id", label: "Id", value: "42", readOnly: true },
        { key: "notes", label: "Notes", value: "a\nb\nc\nd\ne", multiline: true },
      ],
    };
    render(<ReviewForm review={review} onDecide={onDecide} />);
    expect((screen.getByLabelText("VIP") as HTMLSelectElement).value).toBe("no");
    expect((screen.getByLabelText("Size") as HTMLSelectElement).value).toBe("small");
    expect(screen.queryByRole("textbox", { name: "Id" })).toBeNull();
    expect(screen.getByRole("textbox", { name: "Notes" }).getAttribute("rows")).toBe("6");
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "Grace" } });
    fireEvent.click(screen.getByRole("button", { name: "Add contact" }));
    expect(onDecide).toHaveBeenCalledWith(true, {
      name: "Grace",
      vip: "no",
      size: "small",
      id: "42",
      notes: "a\nb\nc\nd\ne",
    });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onDecide).toHaveBeenLastCalledWith(false);
  });

  it("keeps a short text area at four rows", () => {
    render(
      <ReviewForm
        review={{ title: "t", confirm: "OK", fields: [{ key: "k", label: "K", value: "", multiline: true }] }}
        onDecide={() => {}}
      />,
    );
    expect(screen.getByRole("textbox", { name: "K" }).getAttribute("rows")).toBe("4");
  });
});

describe("shapes", () => {
  it.each([
    ["landscape", 1.5],
    ["portrait", 2 / 3],
    ["square", 1],
    ["16:9", 16 / 9],
    [" 4 x 3 ", 4 / 3],
    ["3×2", 1.5],
    ["1.5/1", 1.5],
    ["2", 2],
    [0.5, 0.5],
    ["0:1", undefined],
    ["wide", undefined],
    [-1, undefined],
    [null, undefined],
  ])("shapeRatio(%j) = %s", (value, ratio) => {
    expect(shapeRatio(value)).toBe(ratio);
  });

  it("draws a box with the shape's proportions, or none", () => {
    const { container, rerender } = render(<ShapeBox value="16:9" />);
    const box = () => container.querySelector<HTMLElement>(".shape-box");
    expect([box()!.style.width, box()!.style.height]).toEqual(["16px", "9px"]);
    rerender(<ShapeBox value="portrait" />);
    expect(parseFloat(box()!.style.width)).toBeCloseTo(10.67, 1);
    expect(box()!.style.height).toBe("16px");
    rerender(<ShapeBox value="nothing" />);
    expect(box()).toBeNull();
  });
});
