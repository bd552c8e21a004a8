// The page's list of projects, newest opened first, with each project's git summary and a counter
// of the file changes announced for it; the inputs of a project chat's answer; and the memory of
// the outside changes already reported to a chat.

import type { ProjectChatInput, TaskState } from "../chat";
import { errorText } from "../lib/errors";
import { Service } from "../lib/service";
import { logPageError } from "../lib/shellActions";
import type { AgentOptions, ProjectAgent } from "./agent/agent";
import { asProjectMap } from "./agent/records";
import { cleanChecks, suggestedChecks } from "./checks";
import type { ProjectFiles, ProjectsFacade } from "./facade";
import type {
  Applied,
  FilesChanged,
  GitOp,
  GitResult,
  GitSummary,
  Guide,
  Project,
  ProjectPatch,
  Undone,
} from "./types";

/** How many paths of a chat's watch list are looked at again before an answer. */
const WATCHED_PATHS = 40;

export const WATCH_FAILED = "watching project files for outside changes failed";

/** What a project chat's answer is given: everything the project's agent is made from. */
export interface ChatInputs extends AgentOptions {
  /** The chat's task state, with the paths changed outside the app since the chat last saw them. */
  state: TaskState;
}

export type ForChatInput = ProjectChatInput;

/** A file of a prepared change set, as far as the outside check reads it. */
export interface StagedFile {
  kind: string;
  path: string;
  /** A move's source. */
  from?: string | undefined;
  /** The hash of the file the model saw. */
  hash?: string | undefined;
}

function newestFirst(a: Project, b: Project): number {
  return b.openedAt - a.openedAt;
}

export class ProjectList extends Service {
  projects: Project[] = [];
  /** Why the list couldn't be read; the failures of actions go to the view that started them. */
  error: string | undefined;
  busy = false;

  private readonly versions = new Map<string, number>();
  private readonly summaries = new Map<string, GitSummary>();
  // "{project}:{path}" → "{recorded}>{current}" of the change last reported.
  private readonly reported = new Map<string, string>();
  private listening = false;

  constructor(
    readonly facade: ProjectsFacade,
    private readonly now: () => number = Date.now,
  ) {
    super();
  }

  async init(): Promise<void> {
    try {
      this.projects = [...(await this.facade.list())].sort(newestFirst);
    } catch (error) {
      this.error = errorText(error);
    }
    if (!this.listening) {
      try {
        this.facade.onFilesChanged((changed) => this.filesChanged(changed));
        this.listening = true;
      } catch (error) {
        // Tried again at the next init.
        logPageError(WATCH_FAILED, error);
      }
    }
    this.changed();
  }

  get(id: string): Project | undefined {
    return this.projects.find((project) => project.id === id);
  }

  name(id: string): string | undefined {
    return this.get(id)?.name;
  }

  files(id: string): ProjectFiles {
    return this.facade.files(id);
  }

  /** Raised by every announcement of changed files in the project. */
  filesVersion(id: string): number {
    return this.versions.get(id) ?? 0;
  }

  gitState(id: string): GitSummary | undefined {
    return this.summaries.get(id);
  }

  filesChanged(changed: FilesChanged): void {
    this.versions.set(changed.id, this.filesVersion(changed.id) + 1);
    this.changed();
    void this.refreshGit(changed.id);
  }

  watch(id: string): Promise<void> {
    return this.facade.watch(id).catch(() => undefined);
  }

  async refreshGit(id: string): Promise<void> {
    try {
      const status = await this.facade.files(id).git({ op: "status" });
      if (status.repo) this.summaries.set(id, { branch: status.branch, changed: status.changed?.length ?? 0 });
      else this.summaries.delete(id);
    } catch {
      this.summaries.delete(id);
    }
    this.changed();
  }

  /**
   * Opens a folder (no name) or creates the folder `name`: the project, nothing when the user
   * cancelled, or the failure's sentence.
   */
  async open(name?: string): Promise<{ project?: Project | undefined; error?: string }> {
    this.busy = true;
    this.changed();
    try {
      const project = name === undefined ? await this.facade.pick() : await this.facade.create(name);
      if (project) this.put(project);
      return { project };
    } catch (error) {
      return { error: errorText(error) };
    } finally {
      this.busy = false;
      this.changed();
    }
  }

  /** Changes the project; the failure's sentence, or nothing when it was saved. */
  async update(id: string, patch: ProjectPatch): Promise<string | undefined> {
    try {
      const saved = { ...patch, ...(patch.checks ? { checks: cleanChecks(patch.checks) } : {}) };
      this.put(await this.facade.update(id, saved));
      return undefined;
    } catch (error) {
      return errorText(error);
    }
  }

  /** Takes the project off the list; the failure's sentence, or nothing when it is gone. */
  async remove(id: string): Promise<string | undefined> {
    try {
      await this.facade.remove(id);
    } catch (error) {
      return errorText(error);
    }
    this.projects = this.projects.filter((project) => project.id !== id);
    this.summaries.delete(id);
    this.versions.delete(id);
    this.changed();
    return undefined;
  }

  /** Removes every project the backend lists, one after another. */
  async removeAll(): Promise<void> {
    const listed = await this.facade.list();
    for (const project of listed) await this.facade.remove(project.id);
    this.projects = [];
    this.summaries.clear();
    this.versions.clear();
    this.changed();
  }

  /** Marks the project opened now, at once here and in the backend (whose failure is ignored). */
  touch(id: string): void {
    const project = this.get(id);
    if (project) this.put({ ...project, openedAt: this.now() });
    this.facade.touch(id).catch(() => undefined);
  }

  /** Shows the folder (or a file in it) in the file manager; the failure's sentence, if any. */
  async reveal(id: string, path?: string): Promise<string | undefined> {
    try {
      await this.facade.reveal(id, path);
      return undefined;
    } catch (error) {
      return errorText(error);
    }
  }

  /** Opens the system's terminal in the project's folder; the failure's sentence, if any. */
  async openTerminal(id: string): Promise<string | undefined> {
    try {
      await this.facade.terminal(id);
      return undefined;
    } catch (error) {
      return errorText(error);
    }
  }

  guide(id: string): Promise<Guide | undefined> {
    return this.facade.guide(id);
  }

  /** The checks the folder suggests that the project does not have yet. */
  async suggestChecks(id: string): Promise<string[]> {
    const have = new Set(this.get(id)?.checks ?? []);
    return (await suggestedChecks(this.facade.files(id))).filter((check) => !have.has(check));
  }

  async runGit(id: string, op: GitOp): Promise<GitResult & { text: string }> {
    const result = await this.facade.files(id).git(op);
    return { ...result, text: result.text ?? result.note ?? "" };
  }

  // The chat list refreshes the git summary after these (its onProjectFilesChanged).
  apply(id: string, changes: unknown[]): Promise<Applied> {
    return this.facade.apply(id, changes);
  }

  undo(id: string, checkpoint: string, force: boolean): Promise<Undone> {
    return this.facade.undo(id, checkpoint, force);
  }

  /**
   * The files of a prepared change set that changed on disk since the model looked at them (a move
   * by its source): a new file when something is at its path now, any other one that had a hash
   * when it is gone or has another hash. Folders and failed looks count as unchanged.
   */
  async staleFiles(id: string, staged: readonly StagedFile[]): Promise<string[]> {
    const files = this.facade.files(id);
    const looked = staged.filter((file) => file.kind !== "folder");
    const stale = await Promise.all(
      looked.map(async (file) => {
        const path = file.kind === "move" && file.from !== undefined ? file.from : file.path;
        try {
          const now = await files.stat(path);
          if (file.kind === "create") return now !== null;
          return file.hash !== undefined && (now === null || now.hash !== file.hash);
        } catch {
          return false;
        }
      }),
    );
    return looked
      .filter((_, index) => stale[index])
      .map((file) => (file.kind === "move" && file.from !== undefined ? file.from : file.path));
  }

  /** Path → hash of those `paths` that are files with a hash. */
  async fingerprints(id: string, paths: string[]): Promise<Record<string, string>> {
    const files = this.facade.files(id);
    const stats = await Promise.all(paths.map((path) => files.stat(path).catch(() => null)));
    const hashes: Record<string, string> = {};
    paths.forEach((path, index) => {
      const stat = stats[index];
      if (stat && !stat.dir && stat.hash !== undefined) hashes[path] = stat.hash;
    });
    return hashes;
  }

  /**
   * The paths of `recorded` (path → hash) whose file changed since, each change reported once: a
   * path reads "{path} (deleted)" when nothing is there any more. Only the first 40 are looked at.
   */
  async changedSince(id: string, recorded: Record<string, string>): Promise<string[]> {
    const files = this.facade.files(id);
    const watched = Object.entries(recorded).slice(0, WATCHED_PATHS);
    const states = await Promise.all(
      watched.map(async ([path]) => {
        try {
          const stat = await files.stat(path);
          if (stat === null) return "missing";
          return stat.dir || stat.hash === undefined ? "unknown" : stat.hash;
        } catch {
          return "unknown";
        }
      }),
    );
    const changed: string[] = [];
    watched.forEach(([path, hash], index) => {
      const state = states[index] ?? "unknown";
      if (state === "unknown" || state === hash) return;
      const key = `${id}:${path}`;
      const pair = `${hash}>${state}`;
      if (this.reported.get(key) === pair) return;
      this.reported.set(key, pair);
      changed.push(state === "missing" ? `${path} (deleted)` : path);
    });
    return changed;
  }

  /**
   * Gathers what a project chat's answer is made with: the project's guide, its repository's
   * remote, the files changed outside since the chat last saw them and the project's map (each
   * nothing when it fails), and starts watching the folder.
   */
  async chatInputs(id: string, input: ForChatInput): Promise<ChatInputs | undefined> {
    const project = this.get(id);
    if (!project) return undefined;
    const files = this.facade.files(id);
    const [guide, remote, outside, map] = await Promise.all([
      this.facade.guide(id).catch(() => undefined),
      files.git({ op: "remote" }).catch(() => undefined),
      this.changedSince(id, input.watch).catch(() => []),
      this.facade.map(id).catch(() => undefined),
    ]);
    void this.watch(id);
    const state: TaskState = outside.length > 0 ? { ...input.state, outside } : input.state;
    return {
      project: {
        id,
        name: project.name,
        instructions: project.instructions,
        guide,
        checks: project.checks,
        verify: project.verify !== false,
        map: asProjectMap(map),
      },
      files,
      contextTokens: input.contextTokens,
      local: input.local,
      pending: input.pending,
      remote,
      state,
    };
  }

  /**
   * The project's agent for one answer of a project chat; nothing when the project isn't listed.
   * The agent's code loads with the first project answer, not with the page.
   */
  async forChat(id: string, input: ForChatInput): Promise<ProjectAgent | undefined> {
    const [inputs, { ProjectAgent }] = await Promise.all([this.chatInputs(id, input), import("./agent/agent")]);
    return inputs ? new ProjectAgent(inputs) : undefined;
  }

  // Replaces or adds the project, newest opened first.
  private put(project: Project): void {
    this.projects = [...this.projects.filter((each) => each.id !== project.id), project].sort(newestFirst);
    this.changed();
  }
}
