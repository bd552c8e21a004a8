// The file editor behind the edit_file tool: reads the kept copy of an attached file, edits it in
// its own look and stores the result as a new document. A PDF is edited through its Word version,
// which is remembered (with the unedited page count) so that repeated edits convert it once.

import type { Attachment, MadeFile } from "../../chat";
import type { StoredDocument } from "../files";
import { EditToolSet, keptFiles, type EditRequest } from "../tools/editTools";
import type { ReadArguments } from "../tools/documentTools";
import type { EditOutcome, FileEdits } from "./editFile";
import type { Metrics } from "../word/metrics";

const STORED_NAME_BYTES = 120;
const EDITED = " (edited)";
const KEPT_EDITS = 8;
const TIGHTENING = [0.92, 0.85, 0.78];

export const SAME_AS_ORIGINAL = "the new version is the same as the original";

const utf8 = new TextEncoder();

/**
 * The name of an edited copy: the name without its extension and any earlier " (edited)", then
 * " (edited)" and the extension. The base is cut at a character boundary so the name still fits
 * the documents folder's limit.
 */
export function editedName(name: string, extension?: string): string {
  const dot = name.lastIndexOf(".");
  const hasExtension = dot > 0;
  let base = hasExtension ? name.slice(0, dot) : name;
  const ending = extension ?? (hasExtension ? name.slice(dot + 1) : "");
  if (base.endsWith(EDITED)) base = base.slice(0, -EDITED.length);
  const tail = `${EDITED}${ending === "" ? "" : `.${ending}`}`;
  const characters = Array.from(base);
  while (characters.length > 0 && utf8.encode(characters.join("") + tail).length > STORED_NAME_BYTES) characters.pop();
  return characters.join("").trimEnd() + tail;
}

/** The name with its extension replaced. */
function withExtension(name: string, extension: string): string {
  const dot = name.lastIndexOf(".");
  return `${dot > 0 ? name.slice(0, dot) : name}.${extension}`;
}

export interface RenderedWord {
  bytes: Uint8Array;
  pages: number;
  problems: string[];
}

/** What the editor uses: the kept copies, the store and the heavy document code. */
export interface EditorServices {
  attachment(id: string, name: string): Promise<ArrayBuffer>;
  store(name: string, bytes: Uint8Array): Promise<StoredDocument>;
  pdfToWord(bytes: Uint8Array): Promise<{ docx: Uint8Array; pages: number } | { why: string; pages: number }>;
  wordPdf(docx: Uint8Array): Promise<RenderedWord>;
  reworkDocx(docx: Uint8Array, content: string, metrics: Metrics, options: { asked: string }): Promise<EditOutcome>;
  tightenDocx(docx: Uint8Array, factor: number): Promise<Uint8Array>;
  editFile(format: string, bytes: Uint8Array, request: FileEdits): Promise<EditOutcome>;
  metrics(): Promise<Metrics>;
}

interface KeptEdit {
  docx?: Uint8Array | undefined;
  pages?: number | undefined;
}

const pageCount = (pages: number) => (pages === 1 ? "1 page" : `${pages} pages`);

/** One per page: offers edit_file over an answer's kept files and makes the edited copies. */
export class DocumentEditor {
  private readonly kept = new Map<string, KeptEdit>();

  constructor(
    private readonly services: EditorServices,
    private readonly readArguments: ReadArguments,
  ) {}

  /** The edit_file tool over the kept files among the attachments, or nothing when there are none. */
  tools(attachments: Attachment[], question: string): EditToolSet | undefined {
    const files = keptFiles(attachments);
    if (files.length === 0) return undefined;
    return new EditToolSet(files, question, (request) => this.edit(request), this.readArguments);
  }

  private remember(fileId: string, entry: KeptEdit): void {
    this.kept.delete(fileId);
    this.kept.set(fileId, entry);
    while (this.kept.size > KEPT_EDITS) this.kept.delete(this.kept.keys().next().value!);
  }

  /** Edits the kept copy and answers the stored files, the first carrying changes and problems. */
  async edit(request: EditRequest): Promise<MadeFile[]> {
    const { file } = request;
    const bytes = new Uint8Array(await this.services.attachment(file.fileId, file.name));
    if (file.format === "pdf") {
      let entry = this.kept.get(file.fileId);
      if (entry?.docx === undefined) {
        const converted = await this.services.pdfToWord(bytes);
        if (!("docx" in converted)) {
          throw new Error(
            `This PDF can't be edited in its own look (${converted.why}); use create_document with the updated content instead.`,
          );
        }
        entry = { docx: converted.docx, pages: entry?.pages };
      }
      this.remember(file.fileId, entry);
      return this.editWord(request, entry.docx!, true);
    }
    if (file.format === "docx" && (request.content !== undefined || request.formats.length > 0))
      return this.editWord(request, bytes, false);

    const outcome = await this.services.editFile(file.format, bytes, request);
    const name = editedName(file.name);
    if (outcome.changes.length === 0) {
      return [{ id: "", name, format: file.format, sizeBytes: 0, changes: [], problems: outcome.problems }];
    }
    const stored = await this.services.store(name, outcome.bytes);
    return [
      {
        id: stored.id,
        name: stored.name,
        format: file.format,
        sizeBytes: stored.sizeBytes,
        changes: outcome.changes,
        problems: outcome.problems,
      },
    ];
  }

  private async editWord(request: EditRequest, original: Uint8Array, pdf: boolean): Promise<MadeFile[]> {
    const { file } = request;
    const services = this.services;
    const changes: string[] = [];
    const problems: string[] = [];
    let edited = original;
    if (request.content !== undefined) {
      const outcome = await services.reworkDocx(edited, request.content, await services.metrics(), {
        asked: request.question,
      });
      edited = outcome.bytes;
      changes.push(...outcome.changes);
      problems.push(...outcome.problems);
    }
    if (request.replace.length + request.insertAfter.length > 0) {
      const outcome = await services.editFile("docx", edited, {
        replace: request.replace,
        insertAfter: request.insertAfter,
      });
      edited = outcome.bytes;
      changes.push(...outcome.changes);
      problems.push(...outcome.problems);
    }
    const changed = changes.length > 0;

    const entry: KeptEdit = this.kept.get(file.fileId) ?? {};
    const originalPages = changed && entry.pages === undefined ? services.wordPdf(original) : undefined;
    let rendered = await services.wordPdf(edited);
    if (originalPages) {
      entry.pages = (await originalPages).pages;
      this.remember(file.fileId, entry);
    }
    const target = entry.pages;
    if (changed && target !== undefined && rendered.pages > target) {
      let fitted = false;
      for (const factor of TIGHTENING) {
        const tightened = await services.tightenDocx(edited, factor);
        const attempt = await services.wordPdf(tightened);
        if (attempt.pages <= target) {
          edited = tightened;
          rendered = attempt;
          changes.push(`Spacing tightened a little to keep it on ${pageCount(target)}`);
          fitted = true;
          break;
        }
      }
      if (!fitted) {
        problems.push(`it is now ${pageCount(rendered.pages)} (the original had ${target}); ask to shorten it to fit`);
      }
    }
    const formats = request.formats.length > 0 ? request.formats : [pdf ? "pdf" : "docx"];
    if (formats.includes("pdf")) problems.push(...rendered.problems.filter((problem) => !problems.includes(problem)));

    if (request.content !== undefined && !changed) {
      return [
        {
          id: "",
          name: editedName(file.name, pdf ? "pdf" : "docx"),
          format: pdf ? "pdf" : "docx",
          sizeBytes: 0,
          changes: [],
          problems: problems.length > 0 ? problems : [SAME_AS_ORIGINAL],
        },
      ];
    }

    const records: MadeFile[] = [];
    for (const format of formats) {
      const name = changed ? editedName(file.name, format) : withExtension(file.name, format);
      const stored = await services.store(name, format === "pdf" ? rendered.bytes : edited);
      const record: MadeFile = { id: stored.id, name: stored.name, format, sizeBytes: stored.sizeBytes };
      if (format === "pdf") record.pages = rendered.pages;
      records.push(record);
    }
    records[0]!.changes = changes;
    records[0]!.problems = problems;
    return records;
  }
}
