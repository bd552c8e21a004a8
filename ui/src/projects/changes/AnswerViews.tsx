// What a project answer shows under its text besides its change set: the commands it ran and
// its task plan.

import { useState } from "react";
import "./changes.css";

/** A command the answer ran, as its entry keeps it. */
export interface CommandRecord {
  command: string;
  exitCode?: number | undefined;
  seconds?: number | undefined;
  output?: string | undefined;
  timedOut?: boolean | undefined;
  stopped?: boolean | undefined;
  inCopy?: boolean | undefined;
}

export interface PlanStep {
  step: string;
  done: boolean;
}

/** How a run ended, in words. */
export function runState(run: CommandRecord): string {
  if (run.stopped) return "stopped";
  if (run.timedOut) return "ran out of time";
  if (run.exitCode === 0) return "passed";
  return `failed (exit code ${run.exitCode ?? "none"})`;
}

function asRecords(commands: unknown[]): CommandRecord[] {
  return commands.filter(
    (item): item is CommandRecord =>
      typeof item === "object" && item !== null && typeof (item as CommandRecord).command === "string",
  );
}

export function CommandRuns({ commands }: { commands: unknown[] }) {
  return (
    <div className="command-runs">
      {asRecords(commands).map((run, index) => (
        <CommandRun key={index} run={run} />
      ))}
    </div>
  );
}

function CommandRun({ run }: { run: CommandRecord }) {
  const [open, setOpen] = useState(false);
  const passed = !run.stopped && !run.timedOut && run.exitCode === 0;
  const output = run.output ?? "";
  return (
    <div className={passed ? "command-run passed" : "command-run failed"}>
      <button type="button" className="link command-run-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="command-run-mark" aria-label={passed ? "passed" : "failed"}>
          {passed ? "✓" : "✗"}
        </span>{" "}
        <code>{run.command}</code>{" "}
        <span className="muted">
          · {run.inCopy ? "in a test copy · " : ""}
          {runState(run)} · {run.seconds ?? 0} s
        </span>
      </button>
      {open && <pre className="command-run-output">{output.trim() === "" ? "(no output)" : output}</pre>}
    </div>
  );
}

function asSteps(plan: unknown): PlanStep[] {
  if (!Array.isArray(plan)) return [];
  return plan.filter(
    (item): item is PlanStep =>
      typeof item === "object" && item !== null && typeof (item as PlanStep).step === "string",
  );
}

export function PlanView({ plan, onContinue }: { plan: unknown; onContinue?: () => void }) {
  const steps = asSteps(plan);
  if (steps.length === 0) return null;
  const done = steps.filter((step) => step.done === true).length;
  const open = done < steps.length;
  return (
    <section className="plan-view" aria-label="Plan">
      <h3>
        Plan <span className="muted">· {open ? `${done} of ${steps.length} steps done` : "all steps done"}</span>
      </h3>
      <ol>
        {steps.map((step, index) => (
          <li key={index} className={step.done ? "done" : "open"}>
            <span className="plan-mark" aria-label={step.done ? "Done" : "Not done yet"}>
              {step.done ? "✓" : "○"}
            </span>{" "}
            {step.step}
          </li>
        ))}
      </ol>
      {open && onContinue && (
        <button type="button" className="small-btn" onClick={onContinue}>
          Continue the plan
        </button>
      )}
    </section>
  );
}

/** The chat entry's views of a project answer. */
export const projectAnswerViews = { CommandRuns, Plan: PlanView };
