// The project records and the answers of the project commands, as the page receives them.

/** One project: a folder on this computer with its settings. */
export interface Project {
  id: string;
  name: string;
  /** The folder as the user knows it. */
  path: string;
  instructions: string;
  createdAt: number;
  openedAt: number;
  /** The check commands, one command line each. */
  checks: string[];
  /** Whether prepared changes are checked in a test copy; absent counts as on. */
  verify?: boolean | undefined;
}

/** The fields `update` may change; absent ones stay as they are. */
export interface ProjectPatch {
  name?: string | undefined;
  instructions?: string | undefined;
  checks?: string[] | undefined;
  verify?: boolean | undefined;
}

/** What is at a path of the project: a folder, or a file with its size and (small files) its hash. */
export interface Stat {
  dir: boolean;
  size: number;
  hash?: string | undefined;
}

export interface FileText {
  path: string;
  text: string;
  bytes: number;
  hash: string;
  bom: boolean;
}

export type GitOp =
  | { op: "status" }
  | { op: "diff"; staged?: boolean; path?: string }
  | { op: "log"; count?: number }
  | { op: "commit"; message: string; paths: string[] }
  | { op: "branch"; name: string }
  | { op: "remote" }
  | { op: "push" }
  | { op: "init" }
  | { op: "addRemote"; url: string }
  | { op: string; [field: string]: unknown };

export interface GitResult {
  repo: boolean;
  branch?: string | undefined;
  /** One line of git's short status per changed path. */
  changed?: string[] | undefined;
  text?: string | undefined;
  note?: string | undefined;
  remote?: string | undefined;
  remoteUrl?: string | undefined;
  upstream?: string | undefined;
  ahead?: number | undefined;
}

/** The project's git summary: its branch (none when detached or unborn) and how many files changed. */
export interface GitSummary {
  branch: string | undefined;
  changed: number;
}

/** One finished command run. */
export interface Ran {
  exitCode?: number | undefined;
  output: string;
  seconds: number;
  timedOut: boolean;
  stopped: boolean;
  cut: boolean;
}

export interface Conflict {
  path: string;
  reason: string;
}

export interface Applied {
  checkpoint?: string | undefined;
  conflicts: Conflict[];
}

export interface Undone {
  done: boolean;
  conflicts: Conflict[];
  notes: string[];
}

/** The project's instruction file: its name and text. */
export interface Guide {
  name: string;
  text: string;
}

/** A message of a terminal's channel. */
export type TerminalEvent = { kind: "output"; text: string } | { kind: "exit" };

/** What "project-files-changed" carries. */
export interface FilesChanged {
  id: string;
  paths: string[];
  more?: boolean | undefined;
  git?: boolean | undefined;
}
