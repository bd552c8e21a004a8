// What the model pages (the picker's local rows, Explore and Library) say about a model, apart
// from drawing it: capability labels, fit labels, the display forms of counts and contexts, and
// the sentences whose wording depends on the figures.

import { roundedDurationText } from "../../lib/format";
import type { CatalogModel, ModelCapability } from "../fit/catalog";
import {
  gbAmountText,
  modelSizeText,
  tokPerSecText,
  unsuitableReason,
  type Assessment,
  type AssessmentStatus,
} from "../fit/fit";
import type { RepoView } from "../repoViews";

/** Where the models run, as the texts name it. */
export const PLACE = "this computer";

export const CAPABILITIES: Readonly<Record<ModelCapability, { label: string; hint: string }>> = {
  tools: { label: "Tools", hint: "Can use tools: searches the web and opens pages when a question needs it" },
  thinking: {
    label: "Thinking",
    hint: "Can think step by step before answering (turn on Think in the message box)",
  },
  vision: { label: "Vision", hint: "Can read images you attach (with its image add-on, downloaded once)" },
  completion: { label: "Code completion", hint: "Suggests code as you type, in the VS Code extension" },
};

const FIT_LABELS: Readonly<Record<AssessmentStatus, string>> = {
  recommended: "runs well",
  compatible: "runs well",
  slow: "slow here",
  incompatible: "too big",
};

const FITS_VALUES: Readonly<Record<AssessmentStatus, string>> = {
  recommended: "Yes, comfortably",
  compatible: "Yes",
  slow: "Yes, but slowly",
  incompatible: "No",
};

/** The short fit label of a version; empty before it is assessed. */
export function fitLabel(model: CatalogModel, assessment: Assessment | undefined): string {
  if (unsuitableReason(model) !== undefined) return "can't run";
  return assessment ? FIT_LABELS[assessment.status] : "";
}

/** The answer to "Fits?". */
export function fitsValue(assessment: Assessment | undefined): string {
  return assessment ? FITS_VALUES[assessment.status] : "—";
}

function oneDecimal(value: number): string {
  return value.toFixed(1).replace(/\.0$/, "");
}

/** A count as lists show it: "950", "1.2K", "45K", "3.4M". */
export function countText(count: number): string {
  if (count >= 1_000_000) return `${oneDecimal(count / 1_000_000)}M`;
  if (count >= 10_000) return `${Math.round(count / 1000)}K`;
  if (count >= 1000) return `${oneDecimal(count / 1000)}K`;
  return String(count);
}

/** A context length: "32K" from 1,024 tokens up, else the count. */
export function contextText(tokens: number): string {
  return tokens >= 1024 ? `${Math.round(tokens / 1024)}K` : String(tokens);
}

/** About how many words fit in `tokens`, to two significant digits: "24,000". */
export function wordsText(tokens: number): string {
  const words = tokens * 0.75;
  if (words <= 0) return "0";
  const rounded = Number(words.toPrecision(2));
  return rounded.toLocaleString("en-US");
}

/** Billions of parameters: whole from 10 up, else with at most one decimal. */
export function paramsText(billions: number): string {
  return billions >= 10 ? String(Math.round(billions)) : oneDecimal(billions);
}

/** A size in gigabytes, with "~" before it when it is only an estimate. */
export function sizeText(model: CatalogModel, exact: boolean): string {
  return `${exact ? "" : "~"}${modelSizeText(model)}`;
}

export const EXPLORE_TEXTS = {
  title: "Explore",
  search: "Search Hugging Face",
  searching: "Searching Hugging Face…",
  loading: "Loading models from Hugging Face…",
  listFailed: "Couldn't load the models from Hugging Face.",
  searchFailed: "The search on Hugging Face failed.",
  results: (count: number) => `${count} results on Hugging Face · known publishers first`,
  listed: (count: number) => `${count} models from Hugging Face · from known publishers, most downloaded first`,
  purposes: [
    { id: "all", label: "All models" },
    { id: "general", label: "Everyday" },
    { id: "coding", label: "Coding" },
  ],
  tryAgain: "Try again",
  couldNotOpen: (id: string) =>
    `Couldn't open ${id}: Hugging Face has no GGUF model by that name that this app can run.`,
  allHidden: "No model here fits this computer.",
  noMatch: "No models match.",
  hidden: (count: number) => `${count} ${count === 1 ? "model is" : "models are"} too big for this computer. `,
  showThem: "Show them",
  showing: "Showing models too big for this computer (greyed out). ",
  hideThem: "Hide them",
  community: " · community upload",
  checkingVersions: "Checking the versions on Hugging Face…",
  noVersions: "No versions this app can run.",
  version: "Version",
  suggested:
    "Suggested for this computer: the best quality that runs comfortably here. Smaller versions are faster; larger ones answer a little better.",
  versionsPlain: "Smaller versions are faster and need less memory; larger ones answer a little better.",
  others: "Other uploads of this model",
  onHub: "On Hugging Face",
  hubButton: "Hugging Face",
  untrusted: (author: string) =>
    `Uploaded by ${author}, not a known publisher. It may not work well, or may differ from the original model.`,
} as const;

export type PurposeFilter = "all" | "general" | "coding";

/** Whether Explore hides a repository: it is too big here and nothing of it is on this computer. */
export function tooBig(view: RepoView): boolean {
  return view.pick.assessment?.status === "incompatible" && view.local.length === 0;
}

/** Explore's list: without search results, the best repository first, then the fastest. */
export function exploreOrder(
  views: readonly RepoView[],
  searching: boolean,
  bestId: string | undefined,
  fastestId: string | undefined,
): RepoView[] {
  if (searching) return [...views];
  const rank = (view: RepoView) => (view.repo.id === bestId ? 0 : view.repo.id === fastestId ? 1 : 2);
  return views
    .map((view, index) => ({ view, index }))
    .sort((a, b) => rank(a.view) - rank(b.view) || a.index - b.index)
    .map(({ view }) => view);
}

/** The line under a repository's name in Explore. */
export function repoLine(view: RepoView, mlxQuantLabel: string): string {
  const repo = view.repo;
  let line = repo.maker;
  if (repo.totalParamsB !== undefined && repo.totalParamsB > 0) line += ` · ${paramsText(repo.totalParamsB)}B`;
  if (repo.format === "mlx") line += ` · MLX ${mlxQuantLabel}`;
  line += ` · ${countText(repo.downloads)} downloads`;
  if (!repo.trusted) line += EXPLORE_TEXTS.community;
  return line;
}

/** The typical first-words time and writing speed of an assessed model: "~4 s · 23 tok/s". */
export function speedLine(assessment: Assessment): string {
  return `~${roundedDurationText(assessment.firstWordsSec)} · ${tokPerSecText(assessment.estTokPerSec)} tok/s`;
}

/**
 * The hint beside a repository's versions: why none fits, what the suggestion means, or how the
 * versions differ.
 */
export function versionHint(view: RepoView, pickSelected: boolean, memoryForModelsGB: number | undefined): string {
  const versions = view.versions;
  if (versions.length > 0 && versions.every((version) => version.assessment?.status === "incompatible")) {
    const first = versions[0]!;
    const reason = unsuitableReason(first.model);
    if (reason !== undefined) return `${reason}. Choose another model.`;
    let hint = `No version of this model fits ${PLACE}`;
    const needs = versions.flatMap((version) => (version.assessment ? [version.assessment.requiredGB] : []));
    if (needs.length > 0) {
      hint += `: the smallest needs about ${gbAmountText(Math.min(...needs))}`;
      if (memoryForModelsGB !== undefined && memoryForModelsGB > 0) {
        hint += `, and ${PLACE} gives models about ${gbAmountText(memoryForModelsGB)}`;
      }
    }
    return `${hint}. Try a smaller model.`;
  }
  return pickSelected ? EXPLORE_TEXTS.suggested : EXPLORE_TEXTS.versionsPlain;
}

/** "12 Mar 2025" from an ISO date; undefined for a date that cannot be read. */
export function publishedText(iso: string | undefined): string | undefined {
  if (iso === undefined) return undefined;
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return undefined;
  return date.toLocaleDateString("en-GB", { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" });
}

export const LIBRARY_TEXTS = {
  title: "Library",
  lead: "Models on this computer",
  search: "Search your models",
  noMatch: "No models match.",
  empty: "No models downloaded yet. Open Explore to get one.",
  loaded: "Loaded",
  paused: "Paused",
  downloading: "Downloading",
  addOnPaused: "Image add-on paused",
  addOnDownloading: "Image add-on…",
} as const;

/** Whether a library model matches the search: its name, publisher, quant or repository. */
export function libraryMatches(model: CatalogModel, key: string): boolean {
  if (key === "") return true;
  return [model.name, model.publisher ?? "", model.quant ?? "", model.repo].some((text) =>
    text.toLowerCase().includes(key),
  );
}
