// What the model picker shows, apart from drawing it: its texts, which cloud groups a tab holds,
// which options match the search and how many of them are listed.

import type { ModelGroup } from "../../chat";
import { productName } from "../../lib/product";

export const PICKER = {
  dialog: "Choose a model",
  noChoice: "Choose a model",
  noChoiceHint: "Choose the model",
  cloudState: "Cloud",
  cloudHint: "Messages go to the provider; choose the model",
  search: "Search models",
  allTab: "All",
  localTab: "This computer",
  cloudTab: `${productName} Cloud`,
  keysTab: "Your keys",
  localSection: "On this computer",
  noLocalModels: "No models downloaded yet.",
  keyNote: "With your own key, messages go to that provider.",
  hostedTitle: `${productName} Cloud`,
  hostedNote: "Included with your account",
  keyTag: "Your key",
  loading: "Loading models…",
  noModels: "No models to choose from.",
  more: (count: number) => `${count} more: search to find them`,
  noMatch: (text: string) => `No models match “${text}”.`,
  explore: "Explore models",
  notLoaded: "Not loaded",
  readyDot: "Loaded",
  loadingRing: "Loading the model",
  running: "Running · ",
  load: "Load",
  use: "Use",
  eject: "Eject",
  keys: "Keys",
  ownKey: "Use your own key",
} as const;

export type PickerTab = "all" | "local" | "cloud" | "keys";

export type ModelOption = ModelGroup["options"][number];

/** How many matching options a group lists before it asks for a search. */
export const LISTED_OPTIONS = 30;

/** The menu's greatest height: the room above the chip less 16 pixels, at least 160. */
export function menuHeight(chipTop: number): number {
  return Math.max(160, chipTop - 16);
}

/** The hint a cloud option's maker tile reads: the model's name and its selection text. */
export function optionHint(option: ModelOption): string {
  return `${option.label} ${option.value}`;
}

export function isHosted(group: ModelGroup): boolean {
  return group.kind === "hosted";
}

/** The search as the options are matched against it: trimmed and in lower case. */
export function searchKey(text: string): string {
  return text.trim().toLowerCase();
}

function matches(option: ModelOption, key: string): boolean {
  return option.label.toLowerCase().includes(key) || option.value.toLowerCase().includes(key);
}

export type GroupListing = {
  group: ModelGroup;
  /** Options matching the search. */
  matching: number;
  /** The options shown: the first matching ones, with the chosen one on top when it lies beyond. */
  listed: ModelOption[];
  /** Matching options that are not shown. */
  more: number;
};

export function listGroup(group: ModelGroup, key: string, chosen: string): GroupListing {
  const matching = key === "" ? group.options : group.options.filter((option) => matches(option, key));
  const listed = matching.slice(0, LISTED_OPTIONS);
  const chosenBeyond = matching.slice(LISTED_OPTIONS).find((option) => option.value === chosen);
  if (chosenBeyond) listed.unshift(chosenBeyond);
  return { group, matching: matching.length, listed, more: matching.length - listed.length };
}

/** The cloud groups a tab shows; while searching, only those with a matching option. */
export function groupsForTab(listings: GroupListing[], tab: PickerTab, key: string): GroupListing[] {
  return listings.filter((listing) => {
    if (key !== "" && listing.matching === 0) return false;
    if (tab === "all") return true;
    if (tab === "cloud") return isHosted(listing.group);
    if (tab === "keys") return !isHosted(listing.group);
    return false;
  });
}

/** The matching options of the hosted groups or of the key groups, for the tab counts. */
export function matchingCount(listings: GroupListing[], hosted: boolean): number {
  return listings
    .filter((listing) => isHosted(listing.group) === hosted)
    .reduce((sum, listing) => sum + listing.matching, 0);
}

/** The chip's hint while no cloud model is chosen. */
export function localHint(name: string, kind: string, short: string): string {
  if (kind === "none") {
    return name === ""
      ? PICKER.noChoiceHint
      : `${name} loads when you send your first message. Click to choose another.`;
  }
  return `${short}. Choose the model`;
}

/** The line under an installed model: running, then why it can't be used, or its size and speed. */
export function localLine(
  loaded: boolean,
  unsuitable: string | undefined,
  size: string,
  speed: string | undefined,
): string {
  const running = loaded ? PICKER.running : "";
  if (unsuitable !== undefined) return `${running}${unsuitable}. Delete it in Library.`;
  return `${running}${size}${speed !== undefined ? ` · ${speed}` : ""}`;
}
