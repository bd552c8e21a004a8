/** @vitest-environment happy-dom */
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { CommandRuns, PlanView, runState, type CommandRecord } from "./AnswerViews";

afterEach(cleanup);

describe("the command runs under an answer", () => {
  it.each([
    [{ command: "npm test", exitCode: 0 }, "passed"],
    [{ command: "npm test", exitCode: 2 }, "failed (exit code 2)"],
    [{ command: "npm test", exitCode: 0, timedOut: true }, "ran out of time"],
    [{ command: "npm test", stopped: true, timedOut: true }, "stopped"],
  ])("%j ended %s", (run: CommandRecord, state) => {
    expect(runState(run)).toBe(state);
  });

  it("shows where and how long each ran, and its output when unfolded", () => {
    render(
      <CommandRuns
        commands={[
          { command: "cargo test", exitCode: 101, seconds: 3.2, output: "1 failed", inCopy: true },
          { command: "true", exitCode: 0, seconds: 0, output: "" },
        ]}
      />,
    );
    const [first, second] = screen.getAllByRole("button");
    expect(first!.textContent).toBe("✗ cargo test · in a test copy · failed (exit code 101) · 3.2 s");
    expect(second!.textContent).toBe("✓ true · passed · 0 s");
    fireEvent.click(first!);
    fireEvent.click(second!);
    expect(screen.getByText("1 failed")).toBeTruthy();
    expect(screen.getByText("(no output)")).toBeTruthy();
  });
});

describe("the plan under an answer", () => {
  it.each([
    [
      [
        { step: "a", done: true },
        { step: "b", done: false },
      ],
      "Plan · 1 of 2 steps done",
      true,
    ],
    [[{ step: "a", done: true }], "Plan · all steps done", false],
  ])("%j", (plan, heading, offered) => {
    render(<PlanView plan={plan} onContinue={() => undefined} />);
    expect(screen.getByRole("heading").textContent).toBe(heading);
    expect(screen.queryByRole("button", { name: "Continue the plan" }) !== null).toBe(offered);
  });
});
