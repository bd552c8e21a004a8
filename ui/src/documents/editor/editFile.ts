// Small edits made inside an attached file without touching the rest of it: text found and replaced
// in Word and PowerPoint files, a paragraph added after another in Word, cells, rows and text in
// Excel workbooks, and the same in CSV files. Everything not edited stays byte for byte.

import { readCell } from "../maker/sheets";
import { OfficePackage, PRESENTATION_TOO_BIG, SPREADSHEET_TOO_BIG, WORD_TOO_BIG } from "../officePackage";
import { quoted } from "../tools/documentTools";
import { NOT_A_WORD_DOCUMENT } from "../word/load";
import { attribute, child, childrenNamed, decodeEntities, escapeXml, type XmlElement } from "../word/xml";

export interface FileEdits {
  replace?: readonly { find: string; with: string }[];
  insertAfter?: readonly { after: string; text: string }[];
  cells?: readonly { sheet?: string | undefined; cell: string; value: string }[];
  addRows?: readonly { sheet?: string | undefined; values: readonly string[] }[];
}

export interface EditOutcome {
  bytes: Uint8Array;
  changes: string[];
  problems: string[];
}

/** A short text for a message, cut with "…" when long. */
function short(text: string, max = 40): string {
  const points = Array.from(text);
  return points.length <= max ? text : `${points.slice(0, max - 1).join("")}…`;
}

/** A short text quoted for a message. */
const cut = (text: string) => quoted(text, 40);

export const NOT_A_PRESENTATION = "This presentation can't be opened.";
export const NOT_A_SPREADSHEET = "This spreadsheet can't be opened.";

/** Per format: the sentence past what a file may unpack, and the one for a file that is no package. */
const PACKAGE_SENTENCES: Record<string, readonly [string, string]> = {
  docx: [WORD_TOO_BIG, NOT_A_WORD_DOCUMENT],
  pptx: [PRESENTATION_TOO_BIG, NOT_A_PRESENTATION],
  xlsx: [SPREADSHEET_TOO_BIG, NOT_A_SPREADSHEET],
};

/** Edits a file of the format; the answer's bytes are the input's when nothing changed. */
export async function editFile(format: string, bytes: Uint8Array, request: FileEdits): Promise<EditOutcome> {
  if (format === "csv") return editCsv(bytes, request);
  const [tooBig, notPackage] = PACKAGE_SENTENCES[format] ?? PACKAGE_SENTENCES.docx!;
  const zip = await OfficePackage.open(bytes, tooBig, notPackage);
  const outcome: Omit<EditOutcome, "bytes"> =
    format === "xlsx" ? await editWorkbook(zip, request) : await editText(zip, format, request);
  if (outcome.changes.length === 0) return { bytes, ...outcome };
  return { bytes: await zip.generate(), ...outcome };
}

// ---- Word and PowerPoint text ----------------------------------------------------------------------

interface Edit {
  start: number;
  end: number;
  text: string;
}

function applyEdits(xml: string, edits: Edit[]): string {
  let out = xml;
  for (const edit of [...edits].sort((a, b) => b.start - a.start))
    out = out.slice(0, edit.start) + edit.text + out.slice(edit.end);
  return out;
}

function elementsNamed(roots: readonly XmlElement[], name: string, into: XmlElement[] = []): XmlElement[] {
  for (const element of roots) {
    if (element.name === name) into.push(element);
    elementsNamed(element.children, name, into);
  }
  return into;
}

const occurrences = (text: string, find: string) => text.split(find).length - 1;

/** A text element with new text, marked to keep its spaces where the format allows it. */
function textElement(xml: string, element: XmlElement, text: string): Edit {
  let open = xml.slice(element.start, element.openEnd);
  if (open.endsWith("/>")) open = `${open.slice(0, -2)}>`;
  if (element.name === "w:t" && !/\sxml:space=/.test(open)) open = `${open.slice(0, -1)} xml:space="preserve">`;
  return { start: element.start, end: element.end, text: `${open}${escapeXml(text)}</${element.name}>` };
}

const elementText = (xml: string, element: XmlElement) =>
  element.closeStart > element.openEnd ? decodeEntities(xml.slice(element.openEnd, element.closeStart)) : "";

interface TextPart {
  name: string;
  xml: string;
  scan: (xml: string) => XmlElement[];
}

function textParagraphs(part: TextPart, prefix: string): { paragraph: XmlElement; texts: XmlElement[] }[] {
  const roots = part.scan(part.xml);
  return elementsNamed(roots, `${prefix}:p`)
    .filter((paragraph) => elementsNamed(paragraph.children, `${prefix}:p`).length === 0)
    .map((paragraph) => ({ paragraph, texts: elementsNamed(paragraph.children, `${prefix}:t`) }));
}

function partOrder(a: string, b: string): number {
  const number = (name: string) => Number(/(\d+)\.xml$/.exec(name)?.[1] ?? 0);
  const rank = (name: string) => (/document\.xml$/.test(name) ? 0 : 1);
  return (
    rank(a) - rank(b) || a.replace(/\d+\.xml$/, "").localeCompare(b.replace(/\d+\.xml$/, "")) || number(a) - number(b)
  );
}

async function editText(zip: OfficePackage, format: string, request: FileEdits): Promise<Omit<EditOutcome, "bytes">> {
  const word = format === "docx";
  const prefix = word ? "w" : "a";
  const pattern = word ? /^word\/(document|header\d*|footer\d*)\.xml$/ : /^ppt\/slides\/slide\d+\.xml$/;
  const names = zip
    .names()
    .filter((name) => pattern.test(name))
    .sort(partOrder);
  const parts: TextPart[] = [];
  const scan = (xml: string) => zip.scan(xml);
  for (const name of names) parts.push({ name, xml: (await zip.text(name)) ?? "", scan });
  const changes: string[] = [];
  const problems: string[] = [];
  const touched = new Set<TextPart>();

  for (const { find, with: replacement } of request.replace ?? []) {
    if (find === "") continue;
    let count = 0;
    for (const part of parts) {
      const edits: Edit[] = [];
      for (const element of elementsNamed(part.scan(part.xml), `${prefix}:t`)) {
        const text = elementText(part.xml, element);
        if (!text.includes(find)) continue;
        count += occurrences(text, find);
        edits.push(textElement(part.xml, element, text.split(find).join(replacement)));
      }
      if (edits.length === 0) {
        // The text may be split over several runs (a word half bold, a spell-check mark): the
        // paragraph's whole text then goes into its first text element.
        for (const { texts } of textParagraphs(part, prefix)) {
          const joined = texts.map((element) => elementText(part.xml, element)).join("");
          if (texts.length === 0 || !joined.includes(find)) continue;
          count += occurrences(joined, find);
          texts.forEach((element, index) =>
            edits.push(textElement(part.xml, element, index === 0 ? joined.split(find).join(replacement) : "")),
          );
        }
      }
      if (edits.length > 0) {
        part.xml = applyEdits(part.xml, edits);
        touched.add(part);
      }
    }
    if (count === 0) problems.push(`${cut(find)} wasn't found`);
    else changes.push(`${cut(find)} → ${cut(replacement)}${count > 1 ? ` (${count} places)` : ""}`);
  }

  for (const { after, text } of word ? (request.insertAfter ?? []) : []) {
    let added = false;
    for (const part of parts) {
      const found = textParagraphs(part, prefix).find(({ texts }) =>
        texts
          .map((element) => elementText(part.xml, element))
          .join("")
          .includes(after),
      );
      if (!found) continue;
      const { paragraph, texts } = found;
      const copy = applyEdits(
        part.xml.slice(paragraph.start, paragraph.end),
        texts.map((element, index) => {
          const edit = textElement(part.xml, element, index === 0 ? text : "");
          return { ...edit, start: edit.start - paragraph.start, end: edit.end - paragraph.start };
        }),
      );
      const cleaned = copy.replace(/^<w:p\b[^>]*>/, (open) => open.replace(/\s(?:w14:paraId|w14:textId)="[^"]*"/g, ""));
      part.xml = part.xml.slice(0, paragraph.end) + cleaned + part.xml.slice(paragraph.end);
      touched.add(part);
      added = true;
      break;
    }
    if (added) changes.push(`Added ${cut(text)} after ${cut(after)}`);
    else problems.push(`${cut(after)} wasn't found, so ${cut(text)} wasn't added`);
  }

  for (const part of touched) zip.write(part.name, part.xml);
  return { changes, problems };
}

// ---- Excel -------------------------------------------------------------------------------------------

const MAX_COLUMN = 16_384; // XFD
const MAX_ROW = 1_048_576;

/** Column letters as a number from 1. */
export function columnNumber(letters: string): number {
  let value = 0;
  for (const letter of letters) value = value * 26 + (letter.charCodeAt(0) - 64);
  return value;
}

export function columnLetters(number: number): string {
  let out = "";
  for (let rest = number; rest > 0; rest = Math.floor((rest - 1) / 26))
    out = String.fromCharCode(65 + ((rest - 1) % 26)) + out;
  return out;
}

/** A cell address as column and row from 1, or undefined when it is not one a sheet can hold. */
export function cellAddress(text: string): { column: number; row: number; address: string } | undefined {
  const match = /^([A-Z]{1,3})(\d{1,7})$/.exec(text.trim().toUpperCase().replace(/\$/g, ""));
  if (!match) return undefined;
  const column = columnNumber(match[1]!);
  const row = Number(match[2]);
  if (column > MAX_COLUMN || row < 1 || row > MAX_ROW) return undefined;
  return { column, row, address: `${match[1]}${row}` };
}

const notACell = (text: string) => `${cut(text)} isn't a cell like B6`;

interface CellEntry {
  column: number;
  xml: string;
  style?: string | undefined;
}

interface RowEntry {
  row: number;
  /** The original XML when untouched. */
  original?: string;
  open: string;
  cells: CellEntry[];
}

/** One worksheet's rows, edited in memory and written back into its sheet data. */
class SheetRows {
  readonly rows: RowEntry[] = [];
  private readonly dataElement: XmlElement | undefined;

  constructor(
    private readonly xml: string,
    private readonly scan: (xml: string) => XmlElement[],
  ) {
    const root = scan(xml).find((element) => element.name === "worksheet");
    this.dataElement = child(root, "sheetData");
    for (const row of childrenNamed(this.dataElement, "row")) {
      const number = Number(attribute(xml, row, "r"));
      let open = xml.slice(row.start, row.openEnd);
      if (open.endsWith("/>")) open = `${open.slice(0, -2)}>`;
      const cells = childrenNamed(row, "c").map((cell) => {
        const address = cellAddress(attribute(xml, cell, "r") ?? "");
        return { column: address?.column ?? 0, xml: xml.slice(cell.start, cell.end), style: attribute(xml, cell, "s") };
      });
      this.rows.push({ row: number, original: xml.slice(row.start, row.end), open, cells });
    }
  }

  get lastRow(): number {
    return this.rows.reduce((highest, row) => Math.max(highest, row.row), 0);
  }

  styleAt(column: number, row: number): string | undefined {
    return this.rows.find((entry) => entry.row === row)?.cells.find((cell) => cell.column === column)?.style;
  }

  /** Writes a cell: an existing one keeps its style, a new one takes the style of the cell above. */
  set(column: number, row: number, value: string): { formula: boolean } {
    let entry = this.rows.find((candidate) => candidate.row === row);
    if (!entry) {
      entry = { row, open: `<row r="${row}">`, cells: [] };
      const at = this.rows.findIndex((candidate) => candidate.row > row);
      this.rows.splice(at < 0 ? this.rows.length : at, 0, entry);
    }
    delete entry.original;
    const existing = entry.cells.find((cell) => cell.column === column);
    const style = existing ? existing.style : this.styleAt(column, row - 1);
    const { xml, formula } = cellXml(`${columnLetters(column)}${row}`, style, value);
    if (existing) {
      existing.xml = xml;
    } else {
      const at = entry.cells.findIndex((cell) => cell.column > column);
      entry.cells.splice(at < 0 ? entry.cells.length : at, 0, { column, xml, style });
    }
    return { formula };
  }

  /** The worksheet's XML with the edited rows. */
  write(): string {
    const rows = this.rows.map(
      (row) => row.original ?? `${row.open}${row.cells.map((cell) => cell.xml).join("")}</row>`,
    );
    const data = this.dataElement;
    if (!data) {
      const root = this.scan(this.xml).find((element) => element.name === "worksheet");
      if (!root) return this.xml;
      return `${this.xml.slice(0, root.closeStart)}<sheetData>${rows.join("")}</sheetData>${this.xml.slice(root.closeStart)}`;
    }
    return `${this.xml.slice(0, data.start)}<sheetData>${rows.join("")}</sheetData>${this.xml.slice(data.end)}`;
  }
}

function cellXml(address: string, style: string | undefined, value: string): { xml: string; formula: boolean } {
  const styled = style === undefined ? "" : ` s="${escapeXml(style)}"`;
  const read = readCell(value);
  if (read.kind === "formula")
    return { xml: `<c r="${address}"${styled}><f>${escapeXml(read.formula)}</f></c>`, formula: true };
  if (read.kind === "number") return { xml: `<c r="${address}"${styled}><v>${read.value}</v></c>`, formula: false };
  return {
    xml: `<c r="${address}"${styled} t="inlineStr"><is><t xml:space="preserve">${escapeXml(read.text)}</t></is></c>`,
    formula: false,
  };
}

interface WorkbookSheet {
  name: string;
  path: string;
}

async function workbookSheets(zip: OfficePackage): Promise<WorkbookSheet[]> {
  const workbook = (await zip.text("xl/workbook.xml")) ?? "";
  const rels = (await zip.text("xl/_rels/workbook.xml.rels")) ?? "";
  const targets = new Map<string, string>();
  for (const root of zip.scan(rels)) {
    for (const rel of childrenNamed(root, "Relationship")) {
      const target = attribute(rels, rel, "Target") ?? "";
      targets.set(attribute(rels, rel, "Id") ?? "", target.startsWith("/") ? target.slice(1) : `xl/${target}`);
    }
  }
  const sheets: WorkbookSheet[] = [];
  for (const root of zip.scan(workbook)) {
    for (const sheet of childrenNamed(child(root, "sheets"), "sheet")) {
      const path = targets.get(attribute(workbook, sheet, "r:id") ?? "");
      if (path !== undefined && zip.has(path)) sheets.push({ name: attribute(workbook, sheet, "name") ?? "", path });
    }
  }
  return sheets;
}

async function editWorkbook(zip: OfficePackage, request: FileEdits): Promise<Omit<EditOutcome, "bytes">> {
  const sheets = await workbookSheets(zip);
  const changes: string[] = [];
  const problems: string[] = [];
  if (sheets.length === 0) {
    problems.push("this workbook has no sheets to edit");
    return { changes, problems };
  }
  const loaded = new Map<WorkbookSheet, SheetRows>();
  const rowsOf = async (name: string | undefined) => {
    const wanted = name?.trim().toLowerCase();
    const sheet = sheets.find((candidate) => candidate.name.toLowerCase() === wanted) ?? sheets[0]!;
    let rows = loaded.get(sheet);
    if (!rows) {
      rows = new SheetRows((await zip.text(sheet.path)) ?? "", (xml) => zip.scan(xml));
      loaded.set(sheet, rows);
    }
    return { sheet, rows };
  };
  const sheetPrefix = (sheet: WorkbookSheet) => (sheets.length > 1 ? `${sheet.name}!` : "");
  let formula = false;

  for (const edit of request.cells ?? []) {
    const address = cellAddress(edit.cell);
    if (!address) {
      problems.push(notACell(edit.cell));
      continue;
    }
    const { sheet, rows } = await rowsOf(edit.sheet);
    formula = rows.set(address.column, address.row, edit.value).formula || formula;
    changes.push(`${sheetPrefix(sheet)}${address.address} → ${short(edit.value)}`);
  }
  for (const added of request.addRows ?? []) {
    const { rows } = await rowsOf(added.sheet);
    const row = rows.lastRow + 1;
    added.values.forEach((value, index) => {
      formula = rows.set(index + 1, row, value).formula || formula;
    });
    changes.push(`Added row ${row}: ${short(added.values.join(" · "), 60)}`);
  }
  for (const [sheet, rows] of loaded) zip.write(sheet.path, rows.write());

  for (const { find, with: replacement } of request.replace ?? []) {
    if (find === "") continue;
    let count = 0;
    const paths = ["xl/sharedStrings.xml", ...sheets.map((sheet) => sheet.path)];
    for (const path of paths) {
      const xml = await zip.text(path);
      if (xml === undefined) continue;
      const shared = path === "xl/sharedStrings.xml";
      const holders = shared ? elementsNamed(zip.scan(xml), "si") : elementsNamed(zip.scan(xml), "is");
      const edits: Edit[] = [];
      for (const holder of holders) {
        for (const element of elementsNamed(holder.children, "t")) {
          const text = elementText(xml, element);
          if (!text.includes(find)) continue;
          count += occurrences(text, find);
          let open = xml.slice(element.start, element.openEnd);
          if (!/\sxml:space=/.test(open)) open = `${open.slice(0, -1)} xml:space="preserve">`;
          edits.push({
            start: element.start,
            end: element.end,
            text: `${open}${escapeXml(text.split(find).join(replacement))}</t>`,
          });
        }
      }
      if (edits.length > 0) zip.write(path, applyEdits(xml, edits));
    }
    if (count === 0) problems.push(`${cut(find)} wasn't found`);
    else changes.push(`${cut(find)} → ${cut(replacement)}`);
  }

  if (changes.length > 0) await askForRecalculation(zip);
  if (formula) await dropCalculationChain(zip);
  return { changes, problems };
}

// Elements that follow "calcPr" in a workbook, in the order the format asks for.
const AFTER_CALC = [
  "oleSize",
  "customWorkbookViews",
  "pivotCaches",
  "smartTagPr",
  "smartTagTypes",
  "webPublishing",
  "fileRecoveryPr",
  "webPublishObjects",
  "extLst",
];

/** Has Excel work every formula out again on opening, since edited values may feed them. */
async function askForRecalculation(zip: OfficePackage): Promise<void> {
  const xml = await zip.text("xl/workbook.xml");
  if (xml === undefined) return;
  const root = zip.scan(xml).find((element) => element.name === "workbook");
  if (!root) return;
  const calc = child(root, "calcPr");
  let out: string;
  if (calc) {
    let open = xml.slice(calc.start, calc.openEnd);
    open = /\sfullCalcOnLoad=/.test(open)
      ? open.replace(/\sfullCalcOnLoad="[^"]*"/, ' fullCalcOnLoad="1"')
      : open.replace(/\s*(\/?>)$/, ' fullCalcOnLoad="1"$1');
    out = xml.slice(0, calc.start) + open + xml.slice(calc.openEnd);
  } else {
    const before = root.children.find((element) => AFTER_CALC.includes(element.name));
    const at = before ? before.start : root.closeStart;
    out = `${xml.slice(0, at)}<calcPr fullCalcOnLoad="1"/>${xml.slice(at)}`;
  }
  zip.write("xl/workbook.xml", out);
}

/** The calculation chain lists the formula cells; a new formula makes it stale, and Excel rebuilds it. */
async function dropCalculationChain(zip: OfficePackage): Promise<void> {
  if (!zip.has("xl/calcChain.xml")) return;
  zip.remove("xl/calcChain.xml");
  const types = await zip.text("[Content_Types].xml");
  if (types !== undefined)
    zip.write("[Content_Types].xml", types.replace(/<Override\b[^>]*PartName="\/xl\/calcChain\.xml"[^>]*\/>/g, ""));
  const rels = await zip.text("xl/_rels/workbook.xml.rels");
  if (rels !== undefined)
    zip.write(
      "xl/_rels/workbook.xml.rels",
      rels.replace(/<Relationship\b[^>]*Target="\/?(?:xl\/)?calcChain\.xml"[^>]*\/>/g, ""),
    );
}

// ---- CSV ----------------------------------------------------------------------------------------------

/**
 * The most fields a CSV file to edit may hold. Every field is a string of its own, so a few
 * megabytes of delimiters or blank lines would otherwise make tens of millions of them; a table
 * that a spreadsheet opens stays below it.
 */
export const CSV_FIELD_LIMIT = 1_000_000;

/**
 * A CSV text's rows and delimiter: whichever of comma, semicolon and tab splits the first line most.
 * Fails with "This spreadsheet is too big to read." past the field limit.
 */
export function parseCsv(text: string, fieldLimit = CSV_FIELD_LIMIT): { rows: string[][]; delimiter: string } {
  const firstLine = text.split(/\r\n|\n|\r/, 1)[0] ?? "";
  let delimiter = ",";
  let most = -1;
  for (const candidate of [",", ";", "\t"]) {
    const pieces = firstLine.split(candidate).length;
    if (pieces > most) {
      most = pieces;
      delimiter = candidate;
    }
  }
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  let at = 0;
  let fields = 0;
  const endField = () => {
    if (++fields > fieldLimit) throw new Error(SPREADSHEET_TOO_BIG);
    row.push(field);
  };
  const endRow = () => {
    endField();
    rows.push(row);
    row = [];
    field = "";
  };
  while (at < text.length) {
    const char = text[at]!;
    if (quoted) {
      if (char === '"') {
        if (text[at + 1] === '"') {
          field += '"';
          at++;
        } else quoted = false;
      } else field += char;
    } else if (char === '"' && field === "") quoted = true;
    else if (char === delimiter) {
      endField();
      field = "";
    } else if (char === "\r" || char === "\n") {
      if (char === "\r" && text[at + 1] === "\n") at++;
      endRow();
    } else field += char;
    at++;
  }
  if (field !== "" || row.length > 0) endRow();
  return { rows, delimiter };
}

function csvWrite(rows: readonly string[][], delimiter: string): string {
  const field = (text: string) =>
    text.includes(delimiter) || /["\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  return rows.map((row) => `${row.map(field).join(delimiter)}\r\n`).join("");
}

function editCsv(bytes: Uint8Array, request: FileEdits): EditOutcome {
  let text = new TextDecoder("utf-8", { ignoreBOM: true }).decode(bytes);
  const mark = text.startsWith("\uFEFF");
  if (mark) text = text.slice(1);
  const { rows, delimiter } = parseCsv(text);
  const changes: string[] = [];
  const problems: string[] = [];
  for (const edit of request.cells ?? []) {
    const address = cellAddress(edit.cell);
    if (!address) {
      problems.push(notACell(edit.cell));
      continue;
    }
    while (rows.length < address.row) rows.push([]);
    const row = rows[address.row - 1]!;
    while (row.length < address.column) row.push("");
    row[address.column - 1] = edit.value;
    changes.push(`${address.address} → ${short(edit.value)}`);
  }
  for (const added of request.addRows ?? []) {
    rows.push([...added.values]);
    changes.push(`Added row ${rows.length}: ${short(added.values.join(" · "), 60)}`);
  }
  for (const { find, with: replacement } of request.replace ?? []) {
    if (find === "") continue;
    let count = 0;
    for (const row of rows) {
      row.forEach((cell, index) => {
        if (!cell.includes(find)) return;
        count += occurrences(cell, find);
        row[index] = cell.split(find).join(replacement);
      });
    }
    if (count === 0) problems.push(`${cut(find)} wasn't found`);
    else changes.push(`${cut(find)} → ${cut(replacement)}`);
  }
  if (changes.length === 0) return { bytes, changes, problems };
  const written = (mark ? "\uFEFF" : "") + csvWrite(rows, delimiter);
  return { bytes: new TextEncoder().encode(written), changes, problems };
}
