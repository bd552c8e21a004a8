// What the main area shows. Every navigation in the page sets a new View.

export type SettingsPage =
  | "account"
  | "appearance"
  | "memory"
  | "web"
  | "connectors"
  | "permissions"
  | "explore"
  | "library"
  | "running"
  | "model"
  | "cloud"
  | "images"
  | "videos"
  | "speech"
  | "localApi";

export type View =
  | { mode: "chat" }
  | { mode: "data" }
  | { mode: "projects" }
  | { mode: "project"; id: string }
  | { mode: "settings"; page: SettingsPage };

export interface SettingsEntry {
  page: SettingsPage;
  label: string;
  section: string;
}

/** The settings navigation, in its order. */
export const SETTINGS_ENTRIES: readonly SettingsEntry[] = [
  { page: "account", label: "Account", section: "General" },
  { page: "appearance", label: "Appearance", section: "General" },
  { page: "memory", label: "Memory", section: "General" },
  { page: "web", label: "Web search", section: "General" },
  { page: "connectors", label: "Connectors", section: "General" },
  { page: "permissions", label: "Permissions", section: "General" },
  { page: "explore", label: "Explore", section: "Models" },
  { page: "library", label: "Library", section: "Models" },
  { page: "running", label: "Running", section: "Models" },
  { page: "model", label: "Model settings", section: "Models" },
  { page: "cloud", label: "Your API keys", section: "Models" },
  { page: "images", label: "Image generation", section: "Pictures, video and voice" },
  { page: "videos", label: "Video generation", section: "Pictures, video and voice" },
  { page: "speech", label: "Speech", section: "Pictures, video and voice" },
  { page: "localApi", label: "Local API", section: "Developer" },
];

export function sameView(a: View, b: View): boolean {
  if (a.mode !== b.mode) return false;
  if (a.mode === "project" && b.mode === "project") return a.id === b.id;
  if (a.mode === "settings" && b.mode === "settings") return a.page === b.page;
  return true;
}
