// The project commands of the backend, one operation each, and the substitute for a plain browser,
// where there is no backend: it lists nothing and refuses what would need the app.

import { Channel, invoke, listen } from "../bridge";
import { cancellableCall } from "../lib/stop";
import type {
  Applied,
  FilesChanged,
  FileText,
  GitOp,
  GitResult,
  Guide,
  Project,
  ProjectPatch,
  Ran,
  Stat,
  TerminalEvent,
  Undone,
} from "./types";

export const DESKTOP_ONLY = "Projects work in the desktop app.";

export interface RunOptions {
  signal?: AbortSignal | undefined;
  /** The prepared changes to run against, in a test copy of the project. */
  staged?: unknown[] | undefined;
  timeoutSeconds?: number | undefined;
  onOutput?: ((piece: string) => void) | undefined;
}

export interface AppsFacade {
  start(command: string, waitSecs?: number): Promise<unknown>;
  list(): Promise<unknown[]>;
  output(appId: string): Promise<string>;
  stop(appId: string): Promise<void>;
}

/** The operations on one project's files, commands and repository. */
export interface ProjectFiles {
  list(path?: string, depth?: number): Promise<unknown>;
  read(path: string, allowSecret: boolean): Promise<FileText>;
  search(query: string, regex: boolean, path?: string): Promise<unknown>;
  /** What is at `path`; null when nothing is. */
  stat(path: string): Promise<Stat | null>;
  git(op: GitOp): Promise<GitResult>;
  run(command: string, options: RunOptions): Promise<Ran>;
  /** Only in the app. */
  syntax?: ((path: string, text: string) => Promise<unknown>) | undefined;
  findSymbol?: ((name: string) => Promise<unknown>) | undefined;
  apps?: AppsFacade | undefined;
  pageCheck?: ((target: { address?: string; path?: string; staged?: unknown[] }) => Promise<unknown>) | undefined;
  check?: ((commands: string[], options: { signal?: AbortSignal; staged: unknown[] }) => Promise<Ran[]>) | undefined;
}

export interface ProjectsFacade {
  list(): Promise<Project[]>;
  /** Asks for a folder; nothing when the user cancelled. */
  pick(): Promise<Project | undefined>;
  /** Asks where to create the folder `name`; nothing when the user cancelled. */
  create(name: string): Promise<Project | undefined>;
  update(id: string, patch: ProjectPatch): Promise<Project>;
  remove(id: string): Promise<void>;
  touch(id: string): Promise<void>;
  reveal(id: string, path?: string): Promise<void>;
  files(id: string): ProjectFiles;
  guide(id: string): Promise<Guide | undefined>;
  apply(id: string, changes: unknown[]): Promise<Applied>;
  undo(id: string, checkpoint: string, force: boolean): Promise<Undone>;
  /** Opens the system's terminal in the project's folder. */
  terminal(id: string): Promise<void>;
  map(id: string): Promise<unknown>;
  watch(id: string): Promise<void>;
  /** Calls `handler` with each announcement of files changed; answers the function that stops it. */
  onFilesChanged(handler: (changed: FilesChanged) => void): () => void;
  /** Starts a shell in the project; answers its terminal id. */
  openTerminal(id: string, cols: number, rows: number, onEvent: (event: TerminalEvent) => void): Promise<string>;
  writeTerminal(termId: string, data: string): Promise<void>;
  resizeTerminal(termId: string, cols: number, rows: number): Promise<void>;
  closeTerminal(termId: string): Promise<void>;
}

const nothing = () => undefined;
const orNothing = <T>(value: T | null | undefined): T | undefined => value ?? undefined;

// A run that the caller can stop, through the backend's cancel of runs.
function cancellable<T>(signal: AbortSignal | undefined, call: (requestId: string) => Promise<T>): Promise<T> {
  return cancellableCall(signal, call, (requestId) => invoke("project_run_cancel", { requestId }));
}

function desktopFiles(id: string): ProjectFiles {
  return {
    list: (path, depth) => invoke("project_list", { id, path: path ?? null, depth: depth ?? null }),
    read: (path, allowSecret) => invoke<FileText>("project_read", { id, path, allowSecret }),
    search: (query, regex, path) => invoke("project_search", { id, query, regex, path: path ?? null }),
    stat: (path) => invoke<Stat | null>("project_stat", { id, path }),
    git: (op) => invoke<GitResult>("project_git", { id, op }),
    syntax: (path, text) => invoke("project_syntax", { path, text }),
    findSymbol: (name) => invoke("project_find_symbol", { id, name }),
    apps: {
      start: (command, waitSecs) => invoke("project_app_start", { id, command, waitSecs: waitSecs ?? null }),
      list: () => invoke<unknown[]>("project_apps", { id }),
      output: (appId) => invoke<string>("project_app_output", { appId }),
      stop: (appId) => invoke("project_app_stop", { appId }).then(nothing),
    },
    pageCheck: ({ address, path, staged }) =>
      invoke("project_page_check", { id, address: address ?? null, path: path ?? null, staged: staged ?? null }),
    check: (commands, { signal, staged }) =>
      cancellable(signal, (requestId) =>
        invoke<Ran[]>("project_run_staged", {
          id,
          requestId,
          commands,
          staged,
          timeoutSecs: null,
          onOutput: new Channel<string>(),
        }),
      ),
    run: (command, { signal, staged, timeoutSeconds, onOutput }) =>
      cancellable(signal, async (requestId) => {
        const output = new Channel<string>((piece) => onOutput?.(piece));
        const timeoutSecs = timeoutSeconds ?? null;
        if (staged !== undefined) {
          const ran = await invoke<Ran[]>("project_run_staged", {
            id,
            requestId,
            commands: [command],
            staged,
            timeoutSecs,
            onOutput: output,
          });
          const first = ran[0];
          if (first === undefined) throw "The command didn't run.";
          return first;
        }
        return invoke<Ran>("project_run", { id, requestId, command, timeoutSecs, onOutput: output });
      }),
  };
}

export const desktopProjects: ProjectsFacade = {
  list: () => invoke<Project[]>("projects_list"),
  pick: () => invoke<Project | null>("project_pick").then(orNothing),
  create: (name) => invoke<Project | null>("project_create", { name }).then(orNothing),
  update: (id, patch) =>
    invoke<Project>("project_update", {
      id,
      name: patch.name ?? null,
      instructions: patch.instructions ?? null,
      checks: patch.checks ?? null,
      verify: patch.verify ?? null,
    }),
  remove: (id) => invoke("project_remove", { id }).then(nothing),
  touch: (id) => invoke("project_touch", { id }).then(nothing),
  reveal: (id, path) => invoke("project_reveal", { id, path: path ?? null }).then(nothing),
  files: desktopFiles,
  guide: (id) =>
    invoke<[string, string] | null>("project_guide", { id }).then((pair) =>
      pair ? { name: pair[0], text: pair[1] } : undefined,
    ),
  apply: (id, changes) => invoke<Applied>("project_apply", { id, changes }),
  undo: (id, checkpoint, force) => invoke<Undone>("project_undo", { id, checkpoint, force }),
  terminal: (id) => invoke("project_terminal", { id }).then(nothing),
  map: (id) => invoke("project_map", { id }),
  watch: (id) => invoke("project_watch", { id }).then(nothing),
  onFilesChanged: (handler) => listen<FilesChanged>("project-files-changed", handler),
  openTerminal: (id, cols, rows, onEvent) =>
    invoke<string>("project_term_open", { id, cols, rows, onEvent: new Channel<TerminalEvent>(onEvent) }),
  writeTerminal: (termId, data) => invoke("project_term_write", { termId, data }).then(nothing),
  resizeTerminal: (termId, cols, rows) => invoke("project_term_resize", { termId, cols, rows }).then(nothing),
  closeTerminal: (termId) => invoke("project_term_close", { termId }).then(nothing),
};

const refuse = (): Promise<never> => Promise.reject(DESKTOP_ONLY);

function browserFiles(): ProjectFiles {
  return { list: refuse, read: refuse, search: refuse, stat: refuse, git: refuse, run: refuse };
}

/** Outside the app: no projects, nothing to watch, and every other operation refused. */
export const browserProjects: ProjectsFacade = {
  list: async () => [],
  pick: refuse,
  create: refuse,
  update: refuse,
  remove: async () => undefined,
  touch: async () => undefined,
  reveal: refuse,
  files: browserFiles,
  guide: async () => undefined,
  apply: refuse,
  undo: refuse,
  terminal: refuse,
  map: refuse,
  watch: async () => undefined,
  onFilesChanged: () => nothing,
  openTerminal: refuse,
  writeTerminal: async () => undefined,
  resizeTerminal: async () => undefined,
  closeTerminal: async () => undefined,
};
