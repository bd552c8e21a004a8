// The edit_file tool: changes a file the user attached while keeping its look. The editing itself
// belongs to the file editor; this set offers the tool, picks the file and reads the arguments.

import type {
  Attachment,
  EditableFile,
  EditTools,
  MadeFile,
  ToolCall,
  ToolContext,
  ToolDecision,
  ToolResult,
  ToolSpec,
} from "../../chat";
import { quoted, type ReadArguments } from "./documentTools";

export const EDIT_FILE = "edit_file";

export const EDIT_FILE_SPEC: ToolSpec = {
  name: EDIT_FILE,
  description:
    'Change a Word, PDF, Excel, PowerPoint or CSV file the user attached, keeping its fonts, layout and everything else as it is. The result is a new edited copy (Word files also as a PDF when asked; PDFs as a PDF). Word and PDF files: send the WHOLE updated document in "content". For a completely new design, use create_document instead.',
  parameters: {
    type: "object",
    properties: {
      file: { type: "string", description: "The attached file's name." },
      content: {
        type: "string",
        description:
          'Word and PDF files: the WHOLE document with the user\'s changes, in the same Markdown it was shown in — every line, changed or not, in order; # / ## headings, "- " bullets, **bold** and [links](url) as in the original, "⇥" before tab-aligned text such as dates. New lines are formatted like similar lines in the file.',
      },
      formats: {
        type: "array",
        items: { type: "string", enum: ["docx", "pdf"] },
        description:
          'Word / PDF files: what to return. Word files default to ["docx"], PDFs to ["pdf"]; ["docx","pdf"] for both.',
      },
      replace: {
        type: "array",
        items: {
          type: "object",
          properties: { find: { type: "string" }, with: { type: "string" } },
          required: ["find", "with"],
        },
        description: 'Text changes: "find" must be copied exactly from the file\'s text (every occurrence changes).',
      },
      insert_after: {
        type: "array",
        items: {
          type: "object",
          properties: { after: { type: "string" }, text: { type: "string" } },
          required: ["after", "text"],
        },
        description:
          'Word only: a new paragraph or bullet after the first paragraph containing "after", formatted like it.',
      },
      cells: {
        type: "array",
        items: {
          type: "object",
          properties: { sheet: { type: "string" }, cell: { type: "string" }, value: { type: "string" } },
          required: ["cell", "value"],
        },
        description:
          'Excel / CSV: set cells by address ("B6"); a value starting with "=" is a formula, e.g. "=SUM(B2:B5)".',
      },
      add_rows: {
        type: "array",
        items: {
          type: "object",
          properties: { sheet: { type: "string" }, values: { type: "array", items: { type: "string" } } },
          required: ["values"],
        },
        description: "Excel / CSV: rows added after the last one, values from column A.",
      },
    },
    required: ["file"],
  },
};

const KEPT_FORMATS = new Set(["docx", "xlsx", "pptx", "csv", "pdf"]);

/** The attached files that can be edited, earlier messages first; a later file of a name wins. */
export function keptFiles(attachments: readonly Attachment[]): EditableFile[] {
  const files: EditableFile[] = [];
  for (const attachment of attachments) {
    if (attachment.fileId === undefined || attachment.fileId === "") continue;
    const format = /\.([^.]+)$/.exec(attachment.name)?.[1]?.toLowerCase() ?? "";
    if (!KEPT_FORMATS.has(format)) continue;
    const same = files.findIndex((file) => file.name === attachment.name);
    if (same >= 0) files.splice(same, 1);
    files.push({ name: attachment.name, fileId: attachment.fileId, format });
  }
  return files;
}

/** The kept file a call names; the last one when it names none. */
export function chooseFile(files: readonly EditableFile[], name: unknown): EditableFile | undefined {
  if (typeof name !== "string" || name.trim() === "") return files.at(-1);
  const wanted = name.trim().toLowerCase();
  return (
    files.find((file) => file.name.toLowerCase() === wanted) ??
    files.find((file) => {
      const lower = file.name.toLowerCase();
      return lower.includes(wanted) || wanted.includes(lower.replace(/\.[^.]+$/, ""));
    })
  );
}

export interface EditRequest {
  file: EditableFile;
  content?: string | undefined;
  formats: ("docx" | "pdf")[];
  replace: { find: string; with: string }[];
  insertAfter: { after: string; text: string }[];
  cells: { sheet?: string | undefined; cell: string; value: string }[];
  addRows: { sheet?: string | undefined; values: string[] }[];
  /** What the user asked, in their words. */
  question: string;
}

const objects = (value: unknown) =>
  Array.isArray(value)
    ? value.filter((item): item is Record<string, unknown> => typeof item === "object" && item !== null)
    : [];
const text = (value: unknown) => (typeof value === "string" ? value : undefined);

/** The edit a call asks for. */
export function editRequest(file: EditableFile, args: Record<string, unknown>, question: string): EditRequest {
  const given = Array.isArray(args.formats)
    ? (["docx", "pdf"] as const).filter((format) => (args.formats as unknown[]).includes(format))
    : [];
  const pdf = /\bpdf\b/i.test(question);
  const formats =
    given.length > 0
      ? [...given]
      : pdf && /\b(word|docx?)\b/i.test(question)
        ? ["docx" as const, "pdf" as const]
        : pdf
          ? ["pdf" as const]
          : [];
  const sheet = (item: Record<string, unknown>) => text(item.sheet);
  return {
    file,
    content: typeof args.content === "string" && args.content.trim() !== "" ? args.content : undefined,
    formats,
    replace: objects(args.replace)
      .filter((item) => text(item.find) !== undefined)
      .map((item) => ({ find: text(item.find)!, with: text(item.with) ?? "" })),
    insertAfter: objects(args.insert_after)
      .filter((item) => text(item.after) !== undefined && text(item.text) !== undefined)
      .map((item) => ({ after: text(item.after)!, text: text(item.text)! })),
    cells: objects(args.cells)
      .filter(
        (item) => text(item.cell) !== undefined && (text(item.value) !== undefined || typeof item.value === "number"),
      )
      .map((item) => ({ sheet: sheet(item), cell: text(item.cell)!, value: String(item.value) })),
    addRows: objects(args.add_rows)
      .filter((item) => Array.isArray(item.values))
      .map((item) => ({
        sheet: sheet(item),
        values: (item.values as unknown[]).map((value) => (value === undefined || value === null ? "" : String(value))),
      })),
    question,
  };
}

/** The editor's answer: the stored files, the first carrying the changes and the problems. */
export type EditFile = (request: EditRequest, context: ToolContext) => Promise<MadeFile[]>;

const isWordOrPdf = (file: EditableFile) => file.format === "docx" || file.format === "pdf";

/** The prompt that tells the model which attached files it can edit, and how. */
export function editPrompt(files: readonly EditableFile[]): string {
  const parts = [
    `The user attached files you can edit in place, keeping their exact look: ${files.map((file) => `“${file.name}”`).join(", ")}.`,
  ];
  if (files.some(isWordOrPdf)) {
    parts.push(
      'To change or update a Word or PDF file (even a big update such as a new job, rewritten summary or new section), call edit_file with "content": the WHOLE document in the same Markdown you were shown, every line in order with the user\'s changes — the app keeps its fonts, colours and layout. Word files: if the user wants a PDF, add formats ["pdf"] (or ["docx","pdf"]). Don\'t use create_document for an attached Word or PDF file unless the user asks for a new design. Use only facts the user gave; don\'t invent numbers.',
    );
  }
  if (files.some((file) => !isWordOrPdf(file))) {
    parts.push(
      "For Excel, PowerPoint or CSV files, call edit_file with the exact text to find (copied from the file), the cells to set, or the rows to add. Spreadsheet cell addresses: row 1 is the header row, data starts at row 2.",
    );
  }
  parts.push("To restyle a file into a new design, use create_document with the improved content.");
  return parts.join(" ");
}

/** The edit_file tool set over the kept files of one answer. */
export class EditToolSet implements EditTools {
  readonly specs = [EDIT_FILE_SPEC];
  readonly prompt: string;

  constructor(
    readonly files: EditableFile[],
    readonly question: string,
    private readonly edit: EditFile,
    private readonly readArguments: ReadArguments,
  ) {
    this.prompt = editPrompt(files);
  }

  private request(call: ToolCall): EditRequest | undefined {
    const args = this.readArguments(call.arguments) ?? {};
    const file = chooseFile(this.files, args.file);
    return file ? editRequest(file, args, this.question) : undefined;
  }

  describe(call: ToolCall): ToolDecision {
    if (call.name !== EDIT_FILE) return { refuse: `There is no tool named "${call.name}".` };
    const request = this.request(call);
    if (request === undefined) {
      const names = this.files.map((file) => file.name).join(", ") || "none";
      return { refuse: `No attached file is called that. Files you can edit: ${names}.` };
    }
    const nothing =
      request.content === undefined &&
      request.replace.length + request.insertAfter.length + request.cells.length + request.addRows.length === 0 &&
      request.formats.length === 0;
    if (nothing) {
      return {
        refuse: isWordOrPdf(request.file)
          ? 'edit_file needs "content": the whole updated document.'
          : "edit_file needs at least one change: replace, insert_after, cells or add_rows.",
      };
    }
    const pdf = request.formats.includes("pdf") ? " (PDF)" : "";
    return { go: `Edited ${quoted(request.file.name)}${pdf}`, doing: `Editing ${quoted(request.file.name)}${pdf}` };
  }

  async run(call: ToolCall, context: ToolContext): Promise<ToolResult> {
    const request = this.request(call);
    if (request === undefined) throw new Error("No attached file is called that.");
    const files = await this.edit(request, context);
    const first = files[0];
    if (first === undefined || !first.id) throw new Error(first?.problems?.join("; ") || "nothing to change");
    const changes = Array.isArray(first.changes) ? (first.changes as string[]) : [];
    const problems = first.problems ?? [];
    const names = files.map((file) => file.name).join(" and ");
    const content =
      `Made ${names}${changes.length > 0 ? `: ${changes.join("; ")}` : ""}.` +
      (problems.length > 0 ? ` Not done: ${problems.join("; ")}.` : "");
    return { content, files, final: true };
  }
}
