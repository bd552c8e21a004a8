// The task plan: the project_plan tool, its tolerant reading of the steps, and the plan as text.

import type { ToolSpec } from "../../chat";

export interface PlanStep {
  step: string;
  done: boolean;
}

export const MAX_PLAN_STEPS = 20;
const STEP_LENGTH = 200;

export const PLAN_SPEC: ToolSpec = {
  name: "project_plan",
  description:
    "Write or update the task plan: for a request that needs several files or steps, the steps (each: what, and which file), done: true for the ones you have prepared. Send the whole list each time. Later answers, by any model, continue from it.",
  parameters: {
    type: "object",
    properties: {
      steps: {
        type: "array",
        description:
          'e.g. [{"step": "index.html: gallery markup", "done": true}, {"step": "styles.css: gallery styles", "done": false}]',
        items: {
          type: "object",
          properties: { step: { type: "string" }, done: { type: "boolean" } },
          required: ["step"],
        },
      },
    },
    required: ["steps"],
  },
};

const text = (value: unknown): string => (typeof value === "string" ? value.trim() : "");

function stepText(item: unknown): string {
  if (typeof item === "string") return item;
  if (typeof item !== "object" || item === null) return "";
  const fields = item as Record<string, unknown>;
  const step = text(fields.step);
  if (step !== "") return step;
  const what = [fields.what, fields.task, fields.description].map(text).find((each) => each !== "") ?? "";
  return [text(fields.file), what].filter((part) => part !== "").join(": ");
}

/** The plan in a call's arguments, or the sentence that says what is wrong with it. */
export function readPlan(args: Record<string, unknown>): { plan: PlanStep[] } | { error: string } {
  let raw = args.steps;
  if (typeof raw === "string") {
    try {
      raw = JSON.parse(raw) as unknown;
    } catch {
      raw = [];
    }
  }
  const items = Array.isArray(raw) ? raw : [];
  const plan: PlanStep[] = [];
  for (const item of items) {
    const step = stepText(item).replace(/\s+/g, " ").trim().slice(0, STEP_LENGTH);
    if (step === "") continue;
    const done = typeof item === "object" && item !== null && (item as Record<string, unknown>).done === true;
    plan.push({ step, done });
  }
  if (plan.length === 0) return { error: 'Give "steps": [{"step": "what, and which file", "done": false}, …].' };
  if (plan.length > MAX_PLAN_STEPS) {
    return { error: `A plan has at most ${MAX_PLAN_STEPS} steps: group them, or plan the first part now.` };
  }
  return { plan };
}

/** The steps of a stored plan; anything else counts as no plan. */
export function planSteps(plan: unknown): PlanStep[] {
  if (!Array.isArray(plan)) return [];
  return plan
    .filter((item): item is { step: string; done?: unknown } => typeof item?.step === "string")
    .map((item) => ({ step: item.step, done: item.done === true }));
}

/** "1. [x] step" for done steps, "1. [ ] step" for open ones, one a line. */
export function planText(plan: readonly PlanStep[]): string {
  return plan.map((step, index) => `${index + 1}. [${step.done ? "x" : " "}] ${step.step}`).join("\n");
}

export function planLabel(plan: readonly PlanStep[]): string {
  return `Plan: ${plan.filter((step) => step.done).length} of ${plan.length} steps done`;
}

export function planSaved(plan: readonly PlanStep[]): string {
  const done = plan.filter((step) => step.done).length;
  const open = done < plan.length ? " Continue with the first open step." : "";
  return `Plan saved (${done} of ${plan.length} done).${open}`;
}
