// The create_document tool: its definition as the model sees it, the prompts that go with it, the
// request built from a call and the user's words, and the document maker that makes and stores the
// files.

import type { DocumentTools, MadeFile, ToolCall, ToolContext, ToolDecision, ToolResult, ToolSpec } from "../../chat";
import { throwIfStopped, untilStopped } from "../../lib/stop";
import { listed } from "../../lib/text";
import type { StoredDocument } from "../files";
import type { FileFormat, MadeFile as MadeBytes } from "../maker/make";
import type { DocumentStyle, Picture, Template } from "../documentModel";
import type { SlideTheme } from "../slides/theme";
import {
  cleanGroup,
  fallbackGroup,
  outlineEntries,
  outlineGroups,
  outlineMarkdown,
  writePrompt,
  type OutlineEntry,
} from "./outline";
import {
  accentColour,
  asksLandscape,
  asksOnePage,
  asksForFile,
  asksSeveralPages,
  defaultPaper,
  formatsAsked,
  setsLength,
} from "./questions";
import { judgePicture } from "../../lib/pictureGate";
import { askedDocuments, documentsAsked } from "./askedDocuments";

export const CREATE_DOCUMENT = "create_document";

const FORMATS: readonly FileFormat[] = ["pdf", "docx", "xlsx", "csv", "pptx"];
const TEMPLATES: readonly Template[] = ["document", "report", "letter", "resume"];

export const CREATE_DOCUMENT_SPEC: ToolSpec = {
  name: CREATE_DOCUMENT,
  description:
    "Make a document file — PDF, Word (docx), Excel (xlsx), CSV or a PowerPoint presentation (pptx) — from content you write: resumes, reports, letters, notes, invoices, plans, tables, budgets, slide decks. Use it only when the user wants a file, document or presentation to download, save, print, present or share.",
  parameters: {
    type: "object",
    properties: {
      title: { type: "string", description: 'The file name, e.g. "Mira Talbot - Resume" or "Q3 Business Review".' },
      formats: {
        type: "array",
        items: { type: "string", enum: [...FORMATS] },
        description:
          'Default ["pdf"]; ["pdf","docx"] when the user wants both; ["xlsx"] for spreadsheets; ["pptx"] for presentations (add "pdf" only when the user wants a PDF of the same slides). One call makes one document: when the user asks for several documents, make each with its own call and its own formats.',
      },
      template: {
        type: "string",
        enum: [...TEMPLATES],
        description: "document (default), report, letter, or resume.",
      },
      content: {
        type: "string",
        description:
          'The complete document in Markdown: "# Title"; lines right under it are subtitle / contact lines; "## Section"; "### Entry | right-aligned text" (e.g. "### Engineer — Korvel | 2022 – Present"); lists ("-", "1.", indent for sub-items); tables; "> note"; "<!-- pagebreak -->". For spreadsheets, each table becomes a sheet named by the heading above it; cells may hold numbers, ₹/$ amounts, percentages and formulas like =SUM(B2:B5). For presentations: "# Deck title" and lines under it make the title slide; each "## Slide title" is one slide with 3–6 short bullets (or a table, or one "> quote"); a "##" with nothing under it is a section break; "Notes: …" under a slide are speaker notes; a picture you made goes under its slide title as its own ![caption](picture:<id>) line (3–4 short bullets then sit beside it; a slide with only the picture shows it large); end with "## Thank you".',
      },
      outline: {
        type: "array",
        items: {
          type: "object",
          properties: { title: { type: "string" }, points: { type: "array", items: { type: "string" } } },
          required: ["title"],
        },
        description:
          "Only for a very long document (a presentation of more than about 15 slides, a report of many pages) or when a call was cut off: instead of content, its sections in order (3–8, each becoming 1–3 slides or a part of the report; not one per slide, and no title or thank-you section: the app adds those), each with a title and 2–5 key points holding the facts to use. The app then has you write each section in a short step, so nothing is cut off. Leave content empty when you give an outline.",
      },
      subtitle: {
        type: "string",
        description: "With an outline: the line under the title (a presentation's title slide).",
      },
      accent: {
        type: "string",
        description: "Heading colour if the user asked: a colour name (navy, dark green, maroon…) or #hex.",
      },
      font: { type: "string", enum: ["sans", "serif"] },
      paper: { type: "string", enum: ["A4", "Letter"] },
      landscape: { type: "boolean" },
      page_numbers: { type: "boolean" },
      slide_theme: { type: "string", enum: ["light", "dark"], description: "Presentations only; default light." },
      one_page: {
        type: "boolean",
        description: "The user wants it on a single page: the app fits the layout; keep the content concise.",
      },
    },
    required: ["title"],
  },
};

export const DOCUMENT_PROMPT =
  "You can make document files (PDF, Word, Excel, CSV) with the create_document tool: whenever the user asks for a document, file, PDF, Word/Excel file or spreadsheet, write the complete content and call it, instead of pasting the document into the chat. Use the user's real details; if something essential is missing (such as their name and experience for a resume), ask for it first instead of inventing it or leaving placeholders. Use only facts the user, the chat or pages read give: never add dates, job titles, employers, degrees or achievements they do not state (tailor by choosing and wording what is there). If the user wants it on one page, set one_page and keep the content concise; the app fits the layout. To show a picture you made with create_image, put ![caption](picture:<id>) on its own line with the id create_image returned; never invent image links, URLs or placeholders. Keep the reply after it to one short sentence, naming what you left out for lack of details (e.g. education, dates) so the user can add it.";

export const OPENER_HINT =
  "When the user wants a file (a PDF, Word, Excel, CSV or PowerPoint document to download), call use_documents and then make it with the tool it gives you, instead of pasting the document into the chat.";

export const SET_LENGTH_REFUSAL =
  "The user wants this written in the chat, at the length they asked for. Do not make a file. Write the reply now.";
export const NOTHING_TO_MAKE =
  'create_document needs the complete document in "content", or an "outline" of its sections.';

/** One document to make, from a call and the user's words. */
export interface DocumentRequest {
  title: string;
  formats: FileFormat[];
  style: DocumentStyle;
  slideTheme: SlideTheme;
  markdown: string;
  outline: OutlineEntry[];
  subtitle?: string | undefined;
}

/** The documents the earlier calls of an answer made, and their formats. */
export interface MadeSoFar {
  documents: number;
  formats: readonly FileFormat[];
}

export interface RequestContext {
  paper: "A4" | "Letter";
  /** The chat engine found a one-page PDF the user refers to. */
  onePage: boolean;
  /** What the earlier calls of this answer made. */
  made?: MadeSoFar | undefined;
}

// A file's name in the user's words ("report.docx") names that file, not a format to make: "fix
// the typo in report.docx and make a deck of the roadmap" asks for a deck, and the edit makes the
// Word file. Only a question that names no format but its files ("redesign report.docx") asks for
// theirs.
const FILE_NAME = /\S+\.(?:pdf|docx?|xlsx|csv|pptx?)\b/gi;
const withoutFileNames = (question: string) => question.replace(FILE_NAME, " ");
function formatsToMake(question: string): FileFormat[] {
  const named = formatsAsked(withoutFileNames(question));
  return named.length > 0 ? named : formatsAsked(question);
}

/**
 * The formats of one call. The model's own formats stand: its calls say how many documents it makes
 * and which format each is in. A call that names none takes the formats of the question when the
 * question asks for one document, and otherwise those of the first document asked that no call has
 * made yet. A PDF beside a presentation in one call is a PDF of the slides only when the question
 * asks for that: when it asks for a PDF of its own, the PDF is left to its own call.
 */
function requestFormats(args: Record<string, unknown>, question: string, made: MadeSoFar): FileFormat[] {
  const given = Array.isArray(args.formats)
    ? FORMATS.filter((format) => (args.formats as unknown[]).includes(format))
    : [];
  const documents = askedDocuments(question);
  if (given.length > 0) {
    const slidesPdf = documents.some((formats) => formats.includes("pptx") && formats.includes("pdf"));
    const ownPdf = documents.some((formats) => formats.includes("pdf") && !formats.includes("pptx"));
    const trimmed = given.includes("pptx") && ownPdf && !slidesPdf ? given.filter((format) => format !== "pdf") : given;
    return trimmed;
  }
  if (documents.length <= 1 && made.documents === 0) {
    const asked = formatsToMake(question);
    return asked.length > 0 ? asked : ["pdf"];
  }
  const unmade = documents
    .map((formats) => formats.filter((format) => !made.formats.includes(format)))
    .find((formats) => formats.length > 0);
  return unmade ?? documents[made.documents] ?? ["pdf"];
}

export function documentRequest(
  args: Record<string, unknown>,
  question: string,
  context: RequestContext,
): DocumentRequest {
  const markdown = typeof args.content === "string" ? args.content : "";
  const formats = requestFormats(args, question, context.made ?? { documents: 0, formats: [] });
  const template = TEMPLATES.includes(args.template as Template) ? (args.template as Template) : "document";
  const paper =
    args.paper === "Letter" || /\bletter[- ]size\b/i.test(question)
      ? "Letter"
      : args.paper === "A4" || /\bA4\b/.test(question)
        ? "A4"
        : context.paper;
  const landscape = args.landscape === true || (args.landscape !== false && asksLandscape(question));
  const accent = accentColour(args.accent);
  const font = args.font === "serif" || /\bserif\b(?!.*\bsans)/i.test(question) ? "serif" : "sans";
  const pageNumbers =
    args.page_numbers === true ||
    /\bpage numbers?\b/i.test(question) ||
    (args.page_numbers !== false && template === "report");
  const onePage =
    args.one_page === true ||
    asksOnePage(question) ||
    (context.onePage && args.one_page !== false && !asksSeveralPages(question));
  const title = typeof args.title === "string" && args.title.trim() !== "" ? cut(args.title.trim(), 80) : "Document";
  const slideTheme =
    args.slide_theme === "dark" || /\bdark\s+(theme|background|mode|slides?)\b/i.test(question) ? "dark" : "light";
  const style: DocumentStyle = { template, paper, landscape, font, pageNumbers, onePage };
  if (accent !== undefined) style.accent = accent;
  return {
    title,
    formats,
    style,
    slideTheme,
    markdown,
    outline: outlineEntries(args.outline),
    subtitle: typeof args.subtitle === "string" ? args.subtitle : undefined,
  };
}

function cut(text: string, max: number): string {
  const points = Array.from(text);
  return points.length <= max ? text : points.slice(0, max).join("");
}

/** A name or text quoted for the model, cut with "…" when long. */
export function quoted(text: string, max = 60): string {
  const points = Array.from(text);
  return `“${points.length <= max ? text : `${points.slice(0, max - 1).join("")}…`}”`;
}

/** The format of a file some tool made, from its format or else its name's extension. */
function formatOf(file: MadeFile): string {
  if (typeof file.format === "string" && file.format !== "") return file.format.toLowerCase();
  return /\.(\w+)$/.exec(file.name ?? "")?.[1]?.toLowerCase() ?? "";
}

const FORMAT_NAMES: Record<FileFormat, string> = {
  pdf: "PDF",
  docx: "Word",
  xlsx: "Excel",
  csv: "CSV",
  pptx: "PowerPoint",
};

/** The chat engine's tolerant reader of a call's arguments. */
export type ReadArguments = (text: string) => Record<string, unknown> | undefined;

export type CreateDocument = (
  request: DocumentRequest,
  options: { signal: AbortSignal; progress: ToolContext["progress"] },
) => Promise<MadeFile[]>;

/** Says that the text PDFs cannot be edited in place, naming each with its page count. */
export function pdfPrompt(pdfs: readonly { name: string; pages?: number | undefined }[]): string {
  const names = pdfs
    .map(
      (pdf) => `“${pdf.name}”${pdf.pages === undefined ? "" : pdf.pages === 1 ? " (1 page)" : ` (${pdf.pages} pages)`}`,
    )
    .join(", ");
  return `PDFs can't be edited in place: ${names}. To change one, write the whole document again with create_document: keep its sections in the same order, its headings and its wording except what the user asked to change, and its length (one page stays one page). Then say in one sentence that the layout follows the app's templates, and that for the original's exact look they can attach the Word version (.docx — from Google Docs: File → Download → Microsoft Word), which is edited in place.`;
}

/** The create_document tool set for one answer. */
export class DocumentToolSet implements DocumentTools {
  readonly specs = [CREATE_DOCUMENT_SPEC];
  readonly prompt = DOCUMENT_PROMPT;
  readonly openerPrompt = OPENER_HINT;
  readonly pdfPrompt = pdfPrompt;

  constructor(
    readonly question: string,
    readonly paper: "A4" | "Letter",
    readonly onePage: boolean,
    private readonly create: CreateDocument,
    private readonly readArguments: ReadArguments,
  ) {}

  /** The formats of the documents made so far in this answer, how many, and their files' ids. */
  private readonly made: FileFormat[] = [];
  private documents = 0;
  private readonly own = new Set<string>();

  private request(call: ToolCall): DocumentRequest {
    return documentRequest(this.readArguments(call.arguments) ?? {}, this.question, {
      paper: this.paper,
      onePage: this.onePage,
      made: { documents: this.documents, formats: this.made },
    });
  }

  /**
   * What the question asked for that no call has made yet; nothing once all is made. Files other
   * tools made count too (an edited Word file is the Word file asked for). Before anything is made
   * the question alone asks for a document only when it names a format to make, outside the names
   * of files ("a video of the sunset and a PDF of the shooting plan", not "a video from deck.pptx").
   */
  unfinished(files: readonly MadeFile[]): string | undefined {
    const others = files.filter((file) => !this.own.has(file.id));
    const named = withoutFileNames(this.question);
    const asked = asksForFile(named) && formatsAsked(named).length > 0;
    if (this.documents === 0 && others.length === 0 && !asked) return undefined;
    const formats = new Set<string>([...this.made, ...others.map(formatOf)]);
    // In the order the user named them, so that the model makes the next one asked.
    const order = askedDocuments(this.question).flat();
    const rank = (format: FileFormat) => (order.includes(format) ? order.indexOf(format) : order.length);
    const missing = formatsToMake(this.question)
      .filter((format) => !formats.has(format))
      .sort((left, right) => rank(left) - rank(right));
    const count = this.documents + others.length;
    const owed = documentsAsked(this.question) - count;
    if (missing.length === 0 && owed <= 0) return undefined;
    const names = listed(missing.map((format) => FORMAT_NAMES[format]));
    const noun = Math.max(owed, missing.length) > 1 ? "documents" : "document";
    return `Next, make the ${count > 0 ? "other " : ""}${noun} the user asked for${names === "" ? "" : ` (${names})`}.`;
  }

  describe(call: ToolCall): ToolDecision {
    if (call.name !== CREATE_DOCUMENT) return { refuse: `There is no tool named "${call.name}".` };
    if (setsLength(this.question)) return { refuse: SET_LENGTH_REFUSAL };
    const request = this.request(call);
    if (request.markdown.trim() === "" && request.outline.length === 0) return { refuse: NOTHING_TO_MAKE };
    const formats = listed(request.formats.map((format) => FORMAT_NAMES[format]));
    return { go: `Made ${quoted(request.title)} (${formats})`, doing: `Making ${quoted(request.title)} (${formats})` };
  }

  async run(call: ToolCall, context: ToolContext): Promise<ToolResult> {
    const request = this.request(call);
    if (request.markdown.trim() === "" && request.outline.length > 0) {
      request.markdown = await writeFromOutline(request, context);
      // Writing stops between groups on a stop; what was written so far is not a document to make.
      throwIfStopped(context.signal);
    }
    const files = await this.create(request, { signal: context.signal, progress: context.progress });
    this.documents += 1;
    for (const file of files) this.own.add(file.id);
    for (const format of request.formats) if (!this.made.includes(format)) this.made.push(format);
    const made = `Made ${files.map((file) => file.name).join(", ")}; the user sees them as files to open or save.`;
    const problems = [...new Set(files.flatMap((file) => file.problems ?? []))];
    if (problems.length > 0) return { content: `${made} But: ${problems.join(" ")} Tell the user, briefly.`, files };
    // The chat engine ends the answer with this only once every call of the step has run and
    // nothing the question asked for is left to make (`unfinished`).
    return { content: made, files, final: true };
  }
}

/** Has the model write the outline's sections a group at a time; stops between groups on a cancel. */
export async function writeFromOutline(request: DocumentRequest, context: ToolContext): Promise<string> {
  const presentation = request.formats.includes("pptx");
  const groups = outlineGroups(request.outline);
  const written: string[] = [];
  let first = 1;
  for (const [index, group] of groups.entries()) {
    if (context.signal.aborted) break;
    const noun = presentation ? "slides" : "sections";
    context.progress({
      note: `Writing ${noun}: ${index + 1} of ${groups.length}…`,
      step: index + 1,
      total: groups.length,
    });
    let text: string | undefined;
    try {
      const answer = await context.write(
        writePrompt(group, first, request.outline.length, presentation),
        context.signal,
      );
      text = cleanGroup(answer, group, presentation);
    } catch (error) {
      if (context.signal.aborted) break;
      // A failed write step is not the end of the document: its group is written from the outline.
      void error;
    }
    written.push(text ?? fallbackGroup(group));
    first += group.length;
  }
  return outlineMarkdown(request.title, request.subtitle, written, presentation);
}

// ---- the document maker ---------------------------------------------------------------------------

export interface MakerServices {
  makeFiles(
    markdown: string,
    formats: FileFormat[],
    style: DocumentStyle,
    title: string,
    slideTheme: SlideTheme,
    pictures: Map<string, Picture>,
  ): Promise<MadeBytes[]>;
  /** Picture ids of the Markdown's picture blocks, and its dropped image links. */
  pictureIds(markdown: string): Promise<{ ids: string[]; droppedImages: number }>;
  /** A stored picture's PNG bytes, or nothing when the store cannot give it. */
  readPicture(id: string): Promise<Uint8Array | undefined>;
  store(name: string, bytes: Uint8Array): Promise<StoredDocument>;
  /** Removes stored files that will not be handed out after all; a failure leaves them. */
  discard(ids: string[]): Promise<void>;
  /** The page's language tag. */
  language(): string;
}

/** The width and height of a PNG from its header, or nothing when it is not one. */
export function pngSize(bytes: Uint8Array): { width: number; height: number } | undefined {
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length < 24 || signature.some((byte, index) => bytes[index] !== byte)) return undefined;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(16);
  const height = view.getUint32(20);
  return width > 0 && height > 0 ? { width, height } : undefined;
}

const count = (number: number, one: string, many: string) => (number === 1 ? one : many.replace("{}", String(number)));

/** One per page: hands out the document tools and makes and stores the files. */
export class DocumentMaker {
  constructor(
    private readonly services: MakerServices,
    private readonly readArguments: ReadArguments,
  ) {}

  tools(question: string, options: { onePage: boolean }): DocumentToolSet {
    const paper = defaultPaper(this.services.language());
    return new DocumentToolSet(
      question,
      paper,
      options.onePage,
      (request, { signal }) => this.create(request, signal),
      this.readArguments,
    );
  }

  /** Makes and stores the files; a stop ends it with StoppedError and leaves nothing stored. */
  async create(request: DocumentRequest, signal?: AbortSignal): Promise<MadeFile[]> {
    const problems: string[] = [];
    const pictures = new Map<string, Picture>();
    const wantsPictures = request.formats.some((format) => format === "pdf" || format === "docx" || format === "pptx");
    const { ids, droppedImages } = await untilStopped(this.services.pictureIds(request.markdown), signal);
    if (wantsPictures) {
      let missing = 0;
      for (const id of ids) {
        const png = /^[0-9a-f]{24}$/i.test(id)
          ? await untilStopped(
              this.services.readPicture(id).catch(() => undefined),
              signal,
            )
          : undefined;
        // The document's layout decodes every picture whole: each passes the picture gate first.
        const size = png && judgePicture(png).ok ? pngSize(png) : undefined;
        if (png && size) pictures.set(id, { png, ...size });
        else missing++;
      }
      if (missing > 0) {
        problems.push(
          count(
            missing,
            "One picture was not found, so it is missing from the document.",
            "{} pictures were not found, so they are missing from the document.",
          ),
        );
      }
    }
    if (droppedImages > 0) {
      problems.push(
        count(
          droppedImages,
          "One image link was left out: only pictures made in this chat can be placed, with ![caption](picture:<id>) on its own line.",
          "{} image links were left out: only pictures made in this chat can be placed, with ![caption](picture:<id>) on its own line.",
        ),
      );
    }
    if (ids.length > 0 && request.formats.some((format) => format === "xlsx" || format === "csv")) {
      problems.push("Pictures are placed in PDF, Word and presentation files, not in spreadsheets.");
    }
    // The worker finishes a request it has begun; after a stop its files are simply not taken.
    const made = await untilStopped(
      this.services.makeFiles(
        request.markdown,
        request.formats,
        request.style,
        request.title,
        request.slideTheme,
        pictures,
      ),
      signal,
    );
    const records: MadeFile[] = [];
    try {
      for (const [index, file] of made.entries()) {
        throwIfStopped(signal);
        const stored = await this.services.store(file.name, file.bytes);
        const record: MadeFile = { id: stored.id, name: stored.name, format: file.format, sizeBytes: stored.sizeBytes };
        if (file.pages !== undefined) record.pages = file.pages;
        if (file.tooLong) record.tooLong = true;
        if (index === 0) record.source = request.markdown;
        if (problems.length > 0) record.problems = [...problems];
        records.push(record);
      }
      throwIfStopped(signal);
    } catch (error) {
      // Files of a stopped or failed answer belong to no chat entry, so nothing would ever remove them.
      if (records.length > 0) await this.services.discard(records.map((record) => record.id)).catch(() => undefined);
      throw error;
    }
    return records;
  }
}
