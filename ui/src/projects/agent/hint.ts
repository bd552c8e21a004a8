// The project agent's part of the system instructions: what the project is, how to look before
// answering, the project map, the plan, the tool groups, where the task stands, the changes still
// waiting for review, and the user's and the folder's own instructions.

import type { TaskState } from "../../chat";
import type { Guide } from "../types";
import { planSteps, planText } from "./plan";
import type { ProjectMap } from "./records";

const MAP_LANGUAGES = 6;
const MAP_FILES_SHORT = 12;
const MAP_FILES = 40;
const PENDING_SHOWN = 20;

/** The project map's lines for the instructions; nothing when the map has no files. */
export function mapText(map: ProjectMap | undefined, short: boolean): string {
  if (!map || map.files.length === 0) return "";
  const languages = map.languages
    .slice(0, MAP_LANGUAGES)
    .map(([language, count]) => `${language} ${count}`)
    .join(", ");
  const files = map.files
    .slice(0, short ? MAP_FILES_SHORT : MAP_FILES)
    .map((file) => `${file.path}: ${file.names.join(", ")}${file.more > 0 ? ` (+${file.more})` : ""}`);
  return [
    "Project map (the app's index of what the code defines; find more with project_find_symbol):",
    `Files by language: ${languages}${map.partial ? " (big project: in part)" : ""}`,
    ...files,
  ].join("\n");
}

/** Where the task stands, for the next answer; nothing when no part of it applies. */
export function stateText(state: TaskState | undefined): string {
  if (!state) return "";
  const parts: string[] = [];
  const plan = planSteps(state.plan);
  if (plan.length > 0) {
    const next = plan.some((step) => !step.done)
      ? "Continue with the first open step unless the user asks for something else, and keep the plan up to date with project_plan."
      : "Every step is done; a new request gets a new plan.";
    parts.push(`The task plan so far:\n${planText(plan)}\n${next}`);
  }
  if (state.record && state.record.length > 0) {
    parts.push(
      `What happened to this chat's changes (the app's record, so trust it over earlier answers):\n${state.record.map((line) => `- ${line}`).join("\n")}`,
    );
  }
  if (state.outside && state.outside.length > 0) {
    parts.push(
      `Changed on disk since this chat's changes to them were applied (by the user, another program, or a command that ran): ${state.outside.join(", ")}. Read them again before changing them.`,
    );
  }
  if (state.previousModel) {
    parts.push(
      `Earlier answers in this chat were written by another model (${state.previousModel}): check its work against the files before building on it.`,
    );
  }
  return parts.length === 0 ? "" : `Where this task stands:\n\n${parts.join("\n\n")}`;
}

export function pendingText(pending: readonly string[]): string {
  if (pending.length === 0) return "";
  const more = pending.length > PENDING_SHOWN ? ` and ${pending.length - PENDING_SHOWN} more` : "";
  return `Changes from an earlier reply are still waiting for the user to apply them, so they are not on disk and you can't see them: ${pending.slice(0, PENDING_SHOWN).join(", ")}${more}. If this request builds on them, ask the user to apply them first (the "Apply changes" button under that reply).`;
}

/** The "changes" group's hint; the command paragraph only when the group has the command tools. */
export function changesHint(checks: readonly string[], withCommands: boolean): string {
  const paragraphs = [
    'To change files: read them first, then project_edit (exact text copied from the file, without the line numbers) or project_write (new files, or a whole file replaced; several files in one call). Your changes are only prepared: after your answer the user reviews them as diffs and applies them. So make the changes with the tools instead of pasting code, never ask for confirmation in text, and end with a short summary of what you prepared for review (say "prepared", not "created": nothing is on disk until the user applies it).',
    "Make the whole change: every file it needs (markup, styles, script, tests) in this answer. Never use an id, class, file, function or module that doesn't exist and that you don't create; when a script uses page elements, the page must have them.",
  ];
  if (withCommands) {
    const checking =
      checks.length > 0
        ? `The project's checks: ${checks.join(", ")}. Run them to see whether things work; never say something works or passes without running them.`
        : 'The project has no checks set up: to test, run its tests (e.g. "npm test", "python -m pytest") and say what you ran.';
    paragraphs.push(
      [
        "project_run runs one command in the project folder (it asks the user first, except the project's checks). There is no keyboard input: pass flags so nothing asks (--yes, --template …). It must end: for a dev server or anything that keeps running, use project_start (the user confirms; it keeps running until you call project_stop), then project_app_output for what it printed and project_page_check for a page's console errors.",
        'For a new project, start from its official generator (for example "npm create vite@latest my-app -- --template react-ts", "cargo new my-app", "npx create-next-app@latest my-app --yes"), then change its files.',
        checking,
        "While you have prepared changes, project_run runs in a test copy of the project with them written (the real files stay as they are), so you can test your work. When you finish, the project's checks run there too, and what fails comes back to you to fix before the user sees the review. Files a command creates or changes in the copy are thrown away with it: to add a dependency, add it to the manifest (package.json, requirements.txt, Cargo.toml) with project_edit, and say the user should install after applying.",
      ].join(" "),
    );
  }
  return paragraphs.join("\n\n");
}

export interface HintInput {
  name: string;
  instructions: string;
  guide: Guide | undefined;
  map: ProjectMap | undefined;
  /** Whether the "changes" group is open (the map is longer then). */
  changesOpen: boolean;
  /** One paragraph per tool group: its hint when open, else how to open it. */
  groups: string[];
  state: TaskState | undefined;
  pending: readonly string[];
  /** Characters of one tool result: the guide is cut to it. */
  resultSize: number;
}

export function hintText(input: HintInput): string {
  const guideText = input.guide?.text.trim() ? input.guide.text : "";
  const paragraphs = [
    `Project "${input.name}": this chat is about the files in its folder. project_list, project_search and project_read see them (paths relative to the folder).`,
    "Look before answering: never guess what a file contains or where code is. List the files once, search for names, then read the files that matter together. project_find_symbol says where a name is defined and project_find_uses where it is used (before renaming or changing it); project_library gives the installed version of a library and its API, so you use the API of that version.",
    mapText(input.map, !input.changesOpen),
    "For a request that needs several files or steps, first write the plan with project_plan (each step: what, and which file), then mark steps done as you prepare them. Never say a task is done while steps are open: say what is left.",
    "Do each part of the request with a tool that does it. A part no tool of yours does (a GitHub repository's description or settings, a deployment, an account somewhere): say plainly that you can't, and how the user can, instead of doing something else in its place.",
    ...input.groups,
    stateText(input.state),
    pendingText(input.pending),
    input.instructions.trim() === "" ? "" : `The user's instructions for this project:\n${input.instructions.trim()}`,
    guideText === ""
      ? ""
      : `The project's ${input.guide?.name ?? ""} (its notes for AI assistants):\n${guideText.length > input.resultSize ? `${guideText.slice(0, input.resultSize)}…` : guideText}`,
  ];
  return paragraphs.filter((paragraph) => paragraph !== "").join("\n\n");
}
