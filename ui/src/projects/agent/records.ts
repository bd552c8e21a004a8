// The backend's answers that the agent reads (listings, matches, symbols, the project map, syntax
// problems), taken apart defensively, and what the agent remembers of a file it read.

export interface Entry {
  path: string;
  dir: boolean;
  size?: number | undefined;
  skipped?: boolean | undefined;
}

export interface Listing {
  entries: Entry[];
  truncated: boolean;
}

export interface Match {
  path: string;
  line: number;
  text: string;
}

export interface Found {
  matches: Match[];
  truncated: boolean;
}

export interface SymbolFound {
  name: string;
  kind: string;
  path: string;
  line: number;
}

export interface MapFile {
  path: string;
  names: string[];
  more: number;
}

export interface ProjectMap {
  languages: [string, number][];
  files: MapFile[];
  partial: boolean;
}

export interface SyntaxProblem {
  line: number;
  message: string;
}

/** A file as read in this answer: its text with LF line ends, its hash, and how it was written. */
export interface ReadFile {
  text: string;
  hash: string;
  crlf: boolean;
  bom: boolean;
}

const record = (value: unknown): Record<string, unknown> =>
  typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const text = (value: unknown): string => (typeof value === "string" ? value : "");

export function asListing(value: unknown): Listing {
  const fields = record(value);
  const entries = list(fields.entries).map((item) => {
    const entry = record(item);
    return {
      path: text(entry.path),
      dir: entry.dir === true,
      size: typeof entry.size === "number" ? entry.size : undefined,
      skipped: entry.skipped === true,
    };
  });
  return { entries, truncated: fields.truncated === true };
}

export function asFound(value: unknown): Found {
  const fields = record(value);
  const matches = list(fields.matches).map((item) => {
    const match = record(item);
    return { path: text(match.path), line: Number(match.line) || 0, text: text(match.text) };
  });
  return { matches, truncated: fields.truncated === true };
}

export function asSymbols(value: unknown): { symbols: SymbolFound[]; partial: boolean } {
  const fields = record(value);
  const symbols = list(fields.symbols).map((item) => {
    const symbol = record(item);
    return {
      name: text(symbol.name),
      kind: text(symbol.kind),
      path: text(symbol.path),
      line: Number(symbol.line) || 0,
    };
  });
  return { symbols, partial: fields.partial === true };
}

export function asProjectMap(value: unknown): ProjectMap | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const fields = record(value);
  const languages = list(fields.languages)
    .filter((item): item is unknown[] => Array.isArray(item))
    .map((item): [string, number] => [String(item[0] ?? ""), Number(item[1]) || 0]);
  const files = list(fields.files).map((item) => {
    const file = record(item);
    return { path: text(file.path), names: list(file.names).map(String), more: Number(file.more) || 0 };
  });
  return { languages, files, partial: fields.partial === true };
}

export function asProblems(value: unknown): SyntaxProblem[] {
  return list(value).map((item) => {
    const problem = record(item);
    return { line: Number(problem.line) || 0, message: text(problem.message) };
  });
}
