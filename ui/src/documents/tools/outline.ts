// Writing a long document from an outline: the model gives the sections and their key points, and
// then writes a few sections at a time, so that no single answer is cut off.

export interface OutlineEntry {
  title: string;
  points: string[];
}

const NUMBERING = /^(?:slide|section|part)[ \t]*\d+[ \t]*[:.\-–—][ \t]*/i;
const NOT_A_SECTION =
  /^(?:title(?:\s+slide)?|cover(?:\s+slide)?|thank\s*you!?|thanks!?|questions\??|q\s*&\s*a|the end|closing(?:\s+slide)?)$/i;
const MAX_ENTRIES = 12;

/** The usable entries of an `outline` argument, at most twelve. */
export function outlineEntries(value: unknown): OutlineEntry[] {
  if (!Array.isArray(value)) return [];
  const entries: OutlineEntry[] = [];
  for (const item of value) {
    if (typeof item !== "object" || item === null || Array.isArray(item)) continue;
    const record = item as Record<string, unknown>;
    const title = typeof record.title === "string" ? record.title.trim().replace(NUMBERING, "").trim() : "";
    if (title === "" || NOT_A_SECTION.test(title)) continue;
    const points = Array.isArray(record.points)
      ? record.points.filter((point): point is string => typeof point === "string" && point.trim() !== "")
      : [];
    entries.push({ title, points: points.map((point) => point.trim()) });
  }
  return entries.slice(0, MAX_ENTRIES);
}

/** Consecutive groups, at most six of them. */
export function outlineGroups(entries: readonly OutlineEntry[]): OutlineEntry[][] {
  const size = Math.max(1, Math.ceil(entries.length / 6));
  const groups: OutlineEntry[][] = [];
  for (let at = 0; at < entries.length; at += size) groups.push(entries.slice(at, at + size));
  return groups;
}

function described(entry: OutlineEntry): string {
  const points = entry.points.map((point) => `"${point}"`).join("; ");
  return `"${entry.title}"${entry.points.length > 0 ? ` (key points: ${points})` : ""}`;
}

/** The prompt of one write step: the group's entries and how to write them. */
export function writePrompt(
  group: readonly OutlineEntry[],
  first: number,
  count: number,
  presentation: boolean,
): string {
  const what =
    group.length === 1
      ? `section ${first} of ${count}, ${described(group[0]!)}`
      : `sections ${first}–${first + group.length - 1} of ${count}: ${group.map(described).join(", ")}`;
  const how = presentation
    ? `for each, one to three slides in Markdown, each "## Slide title" with 3–5 short bullets and a "Notes:" line of one sentence`
    : `for each, the section in Markdown starting with "## " and its title, in paragraphs, lists or a table as fits`;
  return `(From the app, not the user: the outline was received. Now write only ${what}: ${how}. Use those facts and what was found earlier in this chat; don't invent numbers, names or dates. Write only this, with no other text, and don't call a tool.)`;
}

const CLOSING = /^##\s+(thank\s*you|thanks|questions\??|q\s*&\s*a)\b/i;
const HEADING_NUMBERING = /^##\s+(?:slide|section|part)[ \t]*\d+[ \t]*[:.\-–—][ \t]*/i;

/** The usable Markdown of a written group, or nothing. */
export function cleanGroup(answer: string, group: readonly OutlineEntry[], presentation: boolean): string | undefined {
  const lines = answer.replace(/\r\n?/g, "\n").split("\n");
  const start = lines.findIndex((line) => /^## \S/.test(line));
  if (start < 0) {
    if (presentation || group.length > 1 || answer.trim() === "") return undefined;
    return `## ${group[0]!.title}\n\n${answer.trim()}`;
  }
  const kept: string[] = [];
  for (const line of lines.slice(start)) {
    if (CLOSING.test(line)) break;
    if (line.startsWith("# ")) continue;
    kept.push(line.startsWith("## ") ? line.replace(HEADING_NUMBERING, "## ") : line);
  }
  const text = kept.join("\n").trim();
  return text === "" ? undefined : text;
}

/** A group written from its titles and points alone. */
export function fallbackGroup(group: readonly OutlineEntry[]): string {
  return group
    .map((entry) => [`## ${entry.title}`, ...entry.points.map((point) => `- ${point}`)].join("\n"))
    .join("\n\n");
}

/** The whole document: title, subtitle, the groups, and a closing slide for a presentation. */
export function outlineMarkdown(title: string, subtitle: string | undefined, groups: string[], presentation: boolean) {
  const lines = [`# ${title}`];
  if (subtitle !== undefined && subtitle.trim() !== "") lines.push(subtitle.trim());
  lines.push("", groups.join("\n\n"));
  if (presentation) lines.push("", "## Thank you");
  return lines.join("\n");
}
