// The change tools: edits, whole-file writes, folders, moves and deletions staged as this answer's
// change set. Nothing is written here; the user reviews and applies the set after the answer.

import { writtenText, type ChangeFile } from "../../chat";
import { fileStats } from "../../lib/lineDiff";
import type { ProjectFiles } from "../facade";
import { applyEdits, stripLineNumbers, toLf, type Edit } from "./edits";
import { isSecret, isWithin } from "./paths";
import type { ReadFile } from "./records";

export const MAX_STAGED = 200;
/** The largest file written, in bytes as it is written (the model is told 2 MB). */
export const MAX_FILE_BYTES = 2_097_152;

/** A staging rule's refusal: its sentence goes to the model. */
export class StagingError extends Error {}

const fail = (text: string): never => {
  throw new StagingError(text);
};

const message = (error: unknown): string => (error instanceof Error ? error.message : String(error));

function kindText(file: ChangeFile): string {
  switch (file.kind) {
    case "create":
      return "new file";
    case "edit":
      return "change to";
    case "delete":
      return "deletion of";
    case "move":
      return `move from ${file.from ?? ""} to`;
    case "folder":
      return "new folder";
  }
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export class Staging {
  readonly staged = new Map<string, ChangeFile>();

  constructor(
    private readonly files: ProjectFiles,
    readonly read: Map<string, ReadFile>,
  ) {}

  /**
   * The staged change an operation on `path` would be read against in the wrong order: the change
   * list applies kinds in a fixed order (folders, new files, edits, moves, deletions), so a change
   * to the source of a staged move, or anything inside a folder staged for deletion, would not
   * land where the review shows it.
   */
  private clash(path: string): string | undefined {
    for (const file of this.staged.values()) {
      if (file.kind === "move" && file.from === path) {
        return `${path} is staged to move to ${file.path}: change it in a later reply, after the move is applied.`;
      }
      if (file.kind === "delete" && path !== file.path && isWithin(path, file.path)) {
        return `${path} is inside ${file.path}, which is staged for deletion: change it in a later reply, or don't delete ${file.path}.`;
      }
    }
    return undefined;
  }

  /** The entry a change of `path` builds on: its staged text, or the text read in this answer. */
  base(path: string): ChangeFile | undefined {
    const staged = this.staged.get(path);
    if (staged && staged.kind !== "delete" && staged.kind !== "folder") {
      if (staged.kind === "move" && staged.after === undefined) {
        fail(`${path} is staged as a move: it can be changed after the move is applied.`);
      }
      return staged;
    }
    const read = this.read.get(path);
    if (!read) return undefined;
    return {
      kind: "edit",
      path,
      before: read.text,
      after: read.text,
      hash: read.hash,
      crlf: read.crlf,
      bom: read.bom,
    };
  }

  /** Stages the entry (replacing one of the same path) and answers what the model is told. */
  put(file: ChangeFile): string {
    for (const path of [file.path, ...(file.from !== undefined ? [file.from] : [])]) {
      const clash = this.clash(path);
      if (clash) fail(clash);
    }
    if (!this.staged.has(file.path) && this.staged.size >= MAX_STAGED) {
      fail(`One reply can change at most ${MAX_STAGED} files.`);
    }
    this.staged.set(file.path, file);
    let counts = "";
    if (file.kind !== "folder" && file.kind !== "delete") {
      const stats = fileStats(file);
      counts = ` (+${stats.added} −${stats.removed})`;
    }
    return `Staged (not written yet): ${kindText(file)} ${file.path}${counts}. The user reviews and applies all your changes after your answer; continue, then summarise what you changed.`;
  }

  /** Stages a new text on its base; an edit back to the text it had is unstaged. */
  stageText(base: ChangeFile, after: string): string {
    if (base.kind === "edit" && after === base.before) {
      const clash = this.clash(base.path);
      if (clash) fail(clash);
      this.staged.delete(base.path);
      return `${base.path} is back as it was: no change staged for it.`;
    }
    return this.put({ ...base, after });
  }

  async edit(path: string, edits: readonly Edit[]): Promise<string> {
    const base = this.base(path);
    if (!base) {
      const exists = (await this.files.stat(path)) !== null;
      fail(
        exists
          ? `Read ${path} first (project_read), then edit it with text copied from it.`
          : `${path} doesn't exist. To create it, use project_write.`,
      );
    }
    const current = base?.after ?? "";
    const result = applyEdits(current, edits, path);
    if ("error" in result) return fail(result.error);
    if (result.text === current) fail(`That edit changes nothing in ${path}.`);
    return this.stageText(base as ChangeFile, result.text);
  }

  /** Prepares one whole file; answers what the model is told, or throws the reason it can't. */
  async write(path: string, content: string): Promise<string> {
    let text = stripLineNumbers(toLf(content));
    if (text !== "" && !text.endsWith("\n")) text += "\n";
    const tooBig = (file: Pick<ChangeFile, "crlf" | "bom">) =>
      utf8Length(writtenText({ kind: "create", path, after: text, crlf: file.crlf, bom: file.bom })) > MAX_FILE_BYTES;
    if (tooBig({})) fail(`${path} is over 2 MB: split it into smaller files.`);
    let base = this.staged.has(path) || this.read.has(path) ? this.base(path) : undefined;
    if (!base) {
      const stat = await this.files.stat(path);
      if (stat?.dir) fail(`${path} is a folder.`);
      if (stat === null) return this.put({ kind: "create", path, after: text });
      if (isSecret(path)) fail(`${path} may hold passwords or keys: read it first (project_read), then change it.`);
      try {
        const file = await this.files.read(path, false);
        const read = toLf(file.text);
        this.read.set(path, { text: read, hash: file.hash, crlf: file.text.includes("\r\n"), bom: file.bom });
      } catch (error) {
        fail(`${path} already exists and ${message(error)}.`);
      }
      base = this.base(path) as ChangeFile;
    }
    if (tooBig(base)) fail(`${path} is over 2 MB: split it into smaller files.`);
    return this.stageText(base, text);
  }

  async folder(path: string): Promise<string> {
    if (this.staged.has(path)) return `${path} is already staged.`;
    if ((await this.files.stat(path)) !== null) fail(`${path} already exists.`);
    return this.put({ kind: "folder", path });
  }

  async move(from: string, to: string): Promise<string> {
    if (this.staged.has(from) || this.staged.has(to)) {
      fail("One of these files has staged changes: move it in a later reply, after these are applied.");
    }
    const source = await this.files.stat(from);
    if (source === null) return fail(`${from} doesn't exist.`);
    if (source.dir) fail(`${from} is a folder: move the files in it one by one.`);
    if (source.hash === undefined) fail(`${from} is too big to move here.`);
    if ((await this.files.stat(to)) !== null) fail(`${to} already exists.`);
    return this.put({ kind: "move", from, path: to, hash: source.hash, size: source.size });
  }

  async delete(path: string): Promise<string> {
    const staged = this.staged.get(path);
    if (staged?.kind === "create" || staged?.kind === "folder") {
      this.staged.delete(path);
      return `${path} was only staged: it won't be created.`;
    }
    if (staged) fail(`${path} has staged changes: it can be deleted in a later reply.`);
    const stat = await this.files.stat(path);
    if (stat === null) return fail(`${path} doesn't exist.`);
    const read = this.read.get(path);
    return this.put({
      kind: "delete",
      path,
      ...(stat.dir ? {} : { hash: stat.hash, size: stat.size }),
      ...(read ? { before: read.text } : {}),
    });
  }
}
