// Maps a model's rewritten outline back onto a Word file's own paragraphs. Lines that did not change
// keep their XML byte for byte; changed lines are rewritten inside their old paragraph with each
// kept word's formatting; new lines are modelled on the most alike old paragraph. Guards put back
// titles and contact details that the model changed without being asked.

import type { OfficePackage } from "../officePackage";
import { quoted } from "../tools/documentTools";
import { tabLayout } from "../word/layout";
import { loadWord, type Piece, type RunProps, type WordFile, type WordParagraph } from "../word/load";
import { type Metrics, segments } from "../word/metrics";
import { attribute, child, escapeXml, scanXml, setPropertyChild } from "../word/xml";
import {
  KIND_PREFIX,
  lineWords,
  outlineParagraphs,
  parseLine,
  parseOutline,
  similarity,
  TAB,
  words,
  type LineKind,
  type OutlineRun,
  type ParsedLine,
} from "./outline";

export const EMPTY_CONTENT = 'The new version is empty: send the whole document in "content".';

export interface Rework {
  bytes: Uint8Array;
  changes: string[];
  problems: string[];
}

const MAX_CHANGES = 14;

/** The change list for a message: long lists keep their first twelve and say how many more. */
export function cappedChanges(changes: readonly string[]): string[] {
  if (changes.length <= MAX_CHANGES) return [...changes];
  return [...changes.slice(0, 12), `…and ${changes.length - 12} more changes`];
}

// ---- contact details ----------------------------------------------------------------------------

const EMAIL = /[\p{L}\p{N}._%+-]+@[\p{L}\p{N}-]+(?:\.[\p{L}\p{N}-]+)+/gu;
const PHONE = /\+?\d[\d\s().-]{6,}\d/g;
const WEB =
  /\b(?:https?:\/\/)?(?:www\.)?(?:[a-z0-9-]+\.)+(?:com|org|net|io|dev|co|ai|app|me|edu|gov|info|biz|xyz|tech|site|page|us|uk|ca|au|in|de|fr|nl|es|it|eu|ch|se|no|fi|dk|pl|jp|cn|br|ly|gg|to|tv|cc)(?:\/[^\s)\]]*)?/gi;

/** The e-mail addresses, phone numbers (eight digits or more) and web addresses of a text. */
export function contactDetails(text: string): { shown: string; key: string }[] {
  const found: { shown: string; key: string }[] = [];
  let rest = text;
  for (const match of text.matchAll(EMAIL)) {
    found.push({ shown: match[0], key: match[0].toLowerCase() });
    rest = rest.replace(match[0], " ");
  }
  for (const match of rest.matchAll(PHONE)) {
    const digits = match[0].replace(/\D/g, "");
    if (digits.length >= 8) found.push({ shown: match[0].trim(), key: digits });
  }
  for (const match of rest.matchAll(WEB)) {
    const key = match[0]
      .toLowerCase()
      .replace(/^https?:\/\//, "")
      .replace(/^www\./, "")
      .replace(/\/$/, "");
    found.push({ shown: match[0], key });
  }
  return found;
}

function lineDetailsText(line: ParsedLine): string {
  const links = line.zones.flatMap((zone) => zone.flatMap((run) => (run.link ? [run.link] : [])));
  return [lineWords(line), ...links].join(" ");
}

// ---- alignment ----------------------------------------------------------------------------------

const group = (kind: LineKind) => (kind.startsWith("h") ? "h" : kind === "number" ? "bullet" : kind);

/** Pairs of old and new line indexes, in order, that maximise the summed similarity. */
export function alignLines(old: readonly ParsedLine[], fresh: readonly ParsedLine[]): Map<number, number> {
  const rows = old.length;
  const columns = fresh.length;
  const score = (i: number, j: number) => {
    if (group(old[i]!.kind) !== group(fresh[j]!.kind)) return 0;
    const value = similarity(old[i]!.line, fresh[j]!.line);
    return value >= 0.5 ? value : 0;
  };
  const scores: number[][] = Array.from({ length: rows }, (_, i) =>
    Array.from({ length: columns }, (_, j) => score(i, j)),
  );
  const best: Float64Array[] = Array.from({ length: rows + 1 }, () => new Float64Array(columns + 1));
  for (let i = rows - 1; i >= 0; i--) {
    for (let j = columns - 1; j >= 0; j--) {
      const pair = scores[i]![j]! > 0 ? scores[i]![j]! + best[i + 1]![j + 1]! : 0;
      best[i]![j] = Math.max(best[i + 1]![j]!, best[i]![j + 1]!, pair);
    }
  }
  const pairs = new Map<number, number>();
  let i = 0;
  let j = 0;
  while (i < rows && j < columns) {
    const here = best[i]![j]!;
    if (scores[i]![j]! > 0 && Math.abs(scores[i]![j]! + best[i + 1]![j + 1]! - here) < 1e-9) {
      pairs.set(j, i);
      i++;
      j++;
    } else if (Math.abs(best[i + 1]![j]! - here) < 1e-9) i++;
    else j++;
  }
  return pairs;
}

// ---- writing paragraphs ---------------------------------------------------------------------------

type TextPiece = Extract<Piece, { kind: "text" }>;

interface ZoneStyles {
  normal: string;
  bold: string;
  link: string | undefined;
  first: string;
}

const RSID_ATTRIBUTES = /\s(?:w14:paraId|w14:textId|w:rsid\w*)="[^"]*"/g;

function switchBold(rPr: string, on: boolean): string {
  const bold = on ? "<w:b/>" : '<w:b w:val="0"/>';
  const complex = on ? "<w:bCs/>" : '<w:bCs w:val="0"/>';
  return setPropertyChild(setPropertyChild(rPr, "w:rPr", "w:b", bold), "w:rPr", "w:bCs", complex);
}

function switchItalic(rPr: string, on: boolean): string {
  const italic = on ? "<w:i/>" : '<w:i w:val="0"/>';
  const complex = on ? "<w:iCs/>" : '<w:iCs w:val="0"/>';
  return setPropertyChild(setPropertyChild(rPr, "w:rPr", "w:i", italic), "w:rPr", "w:iCs", complex);
}

const LINK_STYLE = (rPr: string) =>
  setPropertyChild(
    setPropertyChild(rPr, "w:rPr", "w:color", '<w:color w:val="1155CC"/>'),
    "w:rPr",
    "w:u",
    '<w:u w:val="single"/>',
  );

/** A paragraph's text pieces split at its tabs into the zones the outline shows. */
function pieceZones(paragraph: WordParagraph): { zones: TextPiece[][]; gaps: number[] } {
  const zones: TextPiece[][] = [[]];
  const gaps: number[] = [];
  let tabs = 0;
  for (const piece of paragraph.pieces) {
    if (piece.kind === "tab") tabs++;
    else if (piece.kind === "text") {
      if (tabs > 0 && zones[zones.length - 1]!.some((text) => text.text.trim() !== "")) {
        zones.push([]);
        gaps.push(tabs);
      }
      tabs = 0;
      zones[zones.length - 1]!.push(piece);
    }
  }
  return { zones: zones.filter((zone, index) => index === 0 || zone.length > 0), gaps };
}

function zoneStyles(zone: readonly TextPiece[], fallback: string): ZoneStyles {
  const textual = zone.filter((piece) => piece.text.trim() !== "" && piece.link === undefined);
  const first = zone[0]?.rPr ?? fallback;
  const plain = textual.find((piece) => !piece.props.bold);
  const bold = textual.find((piece) => piece.props.bold);
  const link = zone.find((piece) => piece.link !== undefined);
  const normal = plain?.rPr ?? (bold ? switchBold(bold.rPr, false) : first);
  return {
    normal,
    bold: bold?.rPr ?? switchBold(normal, true),
    link: link?.rPr,
    first,
  };
}

interface Token {
  text: string;
  rPr: string;
  link: string | undefined;
  bold: boolean;
  italic: boolean;
}

const tokenise = (text: string) => text.match(/\s+|[^\s]+/g) ?? [];

/** Longest common subsequence of two token lists, as pairs of indexes. */
function commonTokens(a: readonly string[], b: readonly string[]): [number, number][] {
  const table: Uint32Array[] = Array.from({ length: a.length + 1 }, () => new Uint32Array(b.length + 1));
  for (let i = a.length - 1; i >= 0; i--)
    for (let j = b.length - 1; j >= 0; j--)
      table[i]![j] = a[i] === b[j] ? table[i + 1]![j + 1]! + 1 : Math.max(table[i + 1]![j]!, table[i]![j + 1]!);
  const pairs: [number, number][] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      pairs.push([i, j]);
      i++;
      j++;
    } else if (table[i + 1]![j]! >= table[i]![j + 1]!) i++;
    else j++;
  }
  return pairs;
}

interface Writer {
  file: WordFile;
  metrics: Metrics;
  links: Map<string, string>;
  addLink(target: string): string;
}

function runXml(rPr: string, text: string): string {
  const body = text
    .split("\n")
    .map((part) => (part === "" ? "" : `<w:t xml:space="preserve">${escapeXml(part)}</w:t>`))
    .join("<w:br/>");
  return `<w:r>${rPr}${body}</w:r>`;
}

/** Runs of tokens: consecutive tokens with the same properties and link become one run. */
function runsXml(tokens: readonly Token[], writer: Writer): string {
  const out: string[] = [];
  let at = 0;
  while (at < tokens.length) {
    const first = tokens[at]!;
    let text = first.text;
    let next = at + 1;
    while (next < tokens.length && tokens[next]!.rPr === first.rPr && tokens[next]!.link === first.link)
      text += tokens[next++]!.text;
    const run = runXml(first.rPr, text);
    out.push(first.link === undefined ? run : `<w:hyperlink r:id="${writer.addLink(first.link)}">${run}</w:hyperlink>`);
    at = next;
  }
  return out.join("");
}

function styleFor(run: OutlineRun, styles: ZoneStyles, heading: boolean, oldItalic: boolean): string {
  if (heading) return styles.first;
  let rPr =
    run.link !== undefined ? (styles.link ?? LINK_STYLE(styles.normal)) : run.bold ? styles.bold : styles.normal;
  if (run.italic !== oldItalic) rPr = switchItalic(rPr, run.italic);
  return rPr;
}

/** The new zone's tokens, each kept word with its old run's properties. */
function rewriteZone(
  runs: readonly OutlineRun[],
  old: readonly TextPiece[],
  styles: ZoneStyles,
  heading: boolean,
): Token[] {
  const fresh: { text: string; run: OutlineRun }[] = [];
  for (const run of runs) for (const text of run.text === "\n" ? ["\n"] : tokenise(run.text)) fresh.push({ text, run });
  const before: { text: string; piece: TextPiece }[] = [];
  for (const piece of old) for (const text of tokenise(piece.text)) before.push({ text, piece });
  const matched = new Map<number, TextPiece>();
  for (const [i, j] of commonTokens(
    before.map((token) => token.text),
    fresh.map((token) => token.text),
  ))
    matched.set(j, before[i]!.piece);
  const tokens: Token[] = fresh.map(({ text, run }, index) => {
    const piece = matched.get(index);
    let rPr: string;
    if (piece) {
      rPr = piece.rPr;
      if (!heading && run.bold !== piece.props.bold && run.link === undefined) rPr = switchBold(rPr, run.bold);
      if (!heading && run.italic !== piece.props.italic) rPr = switchItalic(rPr, run.italic);
    } else rPr = "";
    return { text, rPr, link: run.link, bold: run.bold, italic: run.italic };
  });
  // Words that are new take the look of the nearest kept word before them, else after them.
  const wordAt = (index: number) => matched.has(index) && /\S/.test(fresh[index]!.text);
  tokens.forEach((token, index) => {
    if (matched.has(index)) return;
    let source: number | undefined;
    for (let back = index - 1; back >= 0 && source === undefined; back--) if (wordAt(back)) source = back;
    for (let ahead = index + 1; ahead < tokens.length && source === undefined; ahead++)
      if (wordAt(ahead)) source = ahead;
    if (source === undefined) {
      const run = fresh[index]!.run;
      token.rPr = styleFor(run, styles, heading, false);
      return;
    }
    const model = tokens[source]!;
    token.rPr = model.rPr;
    if (!heading && token.bold !== model.bold && token.link === undefined)
      token.rPr = switchBold(token.rPr, token.bold);
    if (!heading && token.italic !== model.italic) token.rPr = switchItalic(token.rPr, token.italic);
    if (token.link !== undefined && model.link === undefined) token.rPr = styles.link ?? LINK_STYLE(token.rPr);
  });
  return tokens;
}

function zoneWidth(zone: readonly TextPiece[], metrics: Metrics): number {
  let width = 0;
  for (const piece of zone)
    for (const segment of segments(piece.text, piece.props, metrics))
      width += metrics.width(segment.text, segment.face, segment.size);
  return width;
}

/** A paragraph written from a line on the model of an old paragraph. */
function writeParagraph(line: ParsedLine, model: WordParagraph, writer: Writer, options: { rewrite: boolean }): string {
  const { file } = writer;
  const xml = file.xml;
  const open = xml.slice(model.el.start, model.el.openEnd).replace(RSID_ATTRIBUTES, "");
  const pPrElement = child(model.el, "w:pPr");
  let pPr = pPrElement ? xml.slice(pPrElement.start, pPrElement.end) : "";
  const { zones, gaps } = pieceZones(model);
  const markRPr = (() => {
    const markElement = child(pPrElement, "w:rPr");
    return markElement ? xml.slice(markElement.start, markElement.end) : "";
  })();
  const heading = line.kind.startsWith("h");
  let separators = line.zones.map((_, index) => (index === 0 ? 0 : (gaps[index - 1] ?? gaps.at(-1) ?? 1)));

  if (line.zones.length === 2 && zones.length >= 2) {
    // Tab-aligned text such as dates: where the old paragraph's last zone ended, a right stop keeps it.
    const page = file.page;
    const width = page.width - page.left - page.right;
    const props = model.props;
    const positions = tabLayout(
      zones.map((zone) => zoneWidth(zone, writer.metrics)),
      props.tabs,
      props.left + props.firstLine,
      width - props.right,
      { defaultTab: file.defaultTab },
    );
    const end = positions ? positions.at(-1)! + zoneWidth(zones.at(-1)!, writer.metrics) : undefined;
    if (end !== undefined && end > 0.6 * width) {
      pPr = setPropertyChild(
        pPr,
        "w:pPr",
        "w:tabs",
        `<w:tabs><w:tab w:val="right" w:pos="${Math.round(end * 20)}"/></w:tabs>`,
      );
      separators = [0, 1];
    }
  }

  const parts: string[] = [];
  line.zones.forEach((runs, index) => {
    const old = zones[Math.min(index, zones.length - 1)] ?? [];
    const styles = zoneStyles(old.length > 0 ? old : (zones[0] ?? []), markRPr);
    if (index > 0) parts.push(`<w:r>${styles.first}${"<w:tab/>".repeat(separators[index]!)}</w:r>`);
    let tokens: Token[];
    if (options.rewrite && old.length > 0) tokens = rewriteZone(runs, old, styles, heading);
    else {
      const oldItalic = old.find((piece) => piece.text.trim() !== "")?.props.italic ?? false;
      tokens = runs.map((run) => ({
        text: run.text,
        rPr: styleFor(run, styles, heading, oldItalic),
        link: run.link,
        bold: run.bold,
        italic: run.italic,
      }));
    }
    parts.push(runsXml(tokens, writer));
  });
  return `${open}${pPr}${parts.join("")}</w:p>`;
}

// ---- the rework ----------------------------------------------------------------------------------

interface OldLine {
  parsed: ParsedLine;
  paragraph: WordParagraph;
}

/** The paragraph's look: its properties without spacing and page breaks, and its first text's font. */
function lookOf(xml: string, paragraph: WordParagraph): string {
  const pPr = child(paragraph.el, "w:pPr");
  let properties = pPr ? xml.slice(pPr.start, pPr.end) : "";
  properties = setPropertyChild(properties, "w:pPr", "w:spacing", undefined);
  properties = setPropertyChild(properties, "w:pPr", "w:pageBreakBefore", undefined);
  const first = paragraph.pieces.find((piece): piece is TextPiece => piece.kind === "text" && piece.text.trim() !== "");
  const props: Partial<RunProps> = first?.props ?? {};
  return `${properties}|${props.font}|${props.size}|${props.bold}|${props.color}`;
}

const kindKey = (line: ParsedLine) => `${line.kind}${line.zones.length > 1 ? TAB : ""}`;

function spacingBefore(xml: string, paragraph: WordParagraph): number {
  const spacing = child(child(paragraph.el, "w:pPr"), "w:spacing");
  const given = spacing ? attribute(xml, spacing, "w:before") : undefined;
  return given !== undefined ? Number(given) : Math.round(paragraph.props.before * 20);
}

function withSpaceBefore(paragraphXml: string, twips: number): string {
  const [root] = scanXml(paragraphXml);
  const pPr = child(root, "w:pPr");
  const pPrXml = pPr ? paragraphXml.slice(pPr.start, pPr.end) : "";
  const spacing = child(pPr, "w:spacing");
  const spacingXml = spacing ? paragraphXml.slice(spacing.start, spacing.end) : "<w:spacing/>";
  const updated = /\sw:before="/.test(spacingXml)
    ? spacingXml.replace(/\sw:before="[^"]*"/, ` w:before="${twips}"`)
    : spacingXml.replace(/^<w:spacing/, `<w:spacing w:before="${twips}"`);
  const newPPr = setPropertyChild(pPrXml, "w:pPr", "w:spacing", updated);
  if (!root) return paragraphXml;
  if (pPr) return paragraphXml.slice(0, pPr.start) + newPPr + paragraphXml.slice(pPr.end);
  return paragraphXml.slice(0, root.openEnd) + newPPr + paragraphXml.slice(root.openEnd);
}

function titleProblem(old: string, fresh: string): string {
  return `kept the title ${quoted(old, 60)} (the new version changed it to ${quoted(fresh, 60)}, which wasn't asked for)`;
}

/** A rework under way: the old lines, the new ones, and what is said about them. */
interface Reworking {
  file: WordFile;
  old: OldLine[];
  fresh: ParsedLine[];
  problems: string[];
  changes: string[];
}

/** A paragraph of the new body: its XML and the old paragraph it stands in for or is written like. */
interface Written {
  xml: string;
  oldIndex: number | undefined;
  model: WordParagraph;
  line: ParsedLine;
}

/** The title: a changed title the user did not ask for is put back. */
function keepTitle({ old, fresh, problems }: Reworking, askedWords: ReadonlySet<string>): void {
  const oldTitle = old[0]?.parsed.kind === "h1" ? old[0].parsed : undefined;
  if (!oldTitle) return;
  let at = fresh.slice(0, 2).findIndex((line) => line.kind === "h1");
  if (at < 0 && !fresh.some((line) => line.kind === "h1")) {
    const first = fresh[0]!;
    if (words(first.line).length <= 6 && similarity(first.line, oldTitle.line) < 0.5) at = 0;
  }
  const candidate = at >= 0 ? fresh[at]! : undefined;
  if (candidate && lineWords(candidate) !== lineWords(oldTitle)) {
    const asks = words(candidate.line).every((word) => askedWords.has(word));
    if (!asks) {
      problems.push(titleProblem(lineWords(oldTitle), lineWords(candidate)));
      fresh[at] = oldTitle;
    }
  }
}

/** Contact details that are neither in the file nor in the user's message. */
function keepContactDetails({ old, fresh, problems }: Reworking, asked: string): void {
  const known = new Set(
    [...old.map((line) => lineDetailsText(line.parsed)), asked].flatMap((text) =>
      contactDetails(text).map((detail) => detail.key),
    ),
  );
  fresh.forEach((line, index) => {
    const invented = contactDetails(lineDetailsText(line)).find((detail) => !known.has(detail.key));
    if (!invented) return;
    let best: OldLine | undefined;
    let bestScore = 0;
    for (const candidate of old) {
      const score = similarity(candidate.parsed.line, line.line);
      if (score >= 0.3 && score > bestScore) {
        best = candidate;
        bestScore = score;
      }
    }
    if (best) {
      problems.push(
        `kept ${quoted(lineWords(best.parsed), 60)} as it was (the new version had ${invented.shown}, which isn't in the file or the message)`,
      );
      fresh[index] = best.parsed;
    } else {
      problems.push(
        `${quoted(lineWords(line), 60)} has ${invented.shown}, which isn't in the file or the message — check it`,
      );
    }
  });
}

/** Old and new lines paired in order; fails when the new version is only a part of the document. */
/**
 * The most pairs of old and new lines the alignment weighs. It keeps a score for every pair, so a
 * file of many short paragraphs set against a long answer would cost gigabytes and minutes; a
 * document of two thousand paragraphs rewritten whole stays within it.
 */
export const ALIGNMENT_LIMIT = 4_000_000;
export const TOO_LONG_TO_REWORK =
  "This document is too long to rewrite whole; change it with replace and insertAfter instead.";

function pairLines({ old, fresh }: Reworking): { pairs: Map<number, number>; pairedOld: Set<number> } {
  if (old.length * fresh.length > ALIGNMENT_LIMIT) throw new Error(TOO_LONG_TO_REWORK);
  const pairs = alignLines(
    old.map((line) => line.parsed),
    fresh,
  );
  const pairedOld = new Set(pairs.values());
  const firstNewH1 = fresh.findIndex((line, index) => index <= 1 && line.kind === "h1");
  if (
    firstNewH1 >= 0 &&
    !pairs.has(firstNewH1) &&
    old[0]?.parsed.kind === "h1" &&
    !pairedOld.has(0) &&
    ![...pairs.keys()].some((j) => j < firstNewH1)
  ) {
    pairs.set(firstNewH1, 0);
    pairedOld.add(0);
  }

  const unpairedOld = old.length - pairedOld.size;
  if (old.length >= 4 && unpairedOld > 0.4 * old.length && fresh.length < 0.6 * old.length) {
    throw new Error(
      `"content" must be the WHOLE document with your changes (it had ${fresh.length} of ${old.length} paragraphs). Send every line again, changed or not.`,
    );
  }
  return { pairs, pairedOld };
}

/** The paragraph writer; links get relationships as the paragraphs are written, the new ones in `added`. */
function linkWriter(file: WordFile, metrics: Metrics): { writer: Writer; added: { id: string; target: string }[] } {
  const rels = new Map<string, string>();
  for (const [id, rel] of file.rels)
    if (rel.external && rel.type === "hyperlink" && !rels.has(rel.target)) rels.set(rel.target, id);
  const added: { id: string; target: string }[] = [];
  const usedIds = new Set(file.rels.keys());
  let nextId = file.rels.size + 1;
  const writer: Writer = {
    file,
    metrics,
    links: rels,
    addLink(target) {
      const existing = rels.get(target);
      if (existing) return existing;
      while (usedIds.has(`rId${nextId}`)) nextId++;
      const id = `rId${nextId++}`;
      usedIds.add(id);
      rels.set(target, id);
      added.push({ id, target });
      return id;
    },
  };
  return { writer, added };
}

/** A paired line: the old paragraph as it was when the line did not change, else written anew. */
function pairedParagraph(line: ParsedLine, i: number, writer: Writer, reworking: Reworking): Written {
  const before = reworking.old[i]!;
  const same =
    before.parsed.line === line.line ||
    (lineWords(before.parsed) === lineWords(line) &&
      before.parsed.line.replace(/\s+/g, " ") === line.line.replace(/\s+/g, " "));
  if (same || before.paragraph.fixed) {
    if (!same)
      reworking.problems.push(
        `${quoted(lineWords(before.parsed), 60)} has a picture or field, so it was kept as it was`,
      );
    return {
      xml: reworking.file.xml.slice(before.paragraph.el.start, before.paragraph.el.end),
      oldIndex: i,
      model: before.paragraph,
      line: before.parsed,
    };
  }
  reworking.changes.push(`Changed ${quoted(lineWords(before.parsed), 40)} → ${quoted(lineWords(line), 60)}`);
  return {
    xml: writeParagraph(line, before.paragraph, writer, { rewrite: true }),
    oldIndex: i,
    model: before.paragraph,
    line,
  };
}

/** The new paragraphs, in the new order. */
function writeLines(
  reworking: Reworking,
  writer: Writer,
  { pairs, pairedOld }: { pairs: Map<number, number>; pairedOld: Set<number> },
): Written[] {
  const { old, fresh, changes } = reworking;
  const written: Written[] = [];
  let lastPairedOld = -1;
  fresh.forEach((line, j) => {
    const i = pairs.get(j);
    if (i !== undefined) {
      lastPairedOld = i;
      written.push(pairedParagraph(line, i, writer, reworking));
      return;
    }
    const model = modelParagraph(line, old, pairedOld, lastPairedOld);
    if (!model) return;
    written.push({ xml: writeParagraph(line, model, writer, { rewrite: false }), oldIndex: undefined, model, line });
    changes.push(`Added ${quoted(lineWords(line), 60)}`);
  });
  old.forEach((line, i) => {
    if (!pairedOld.has(i)) changes.push(`Removed ${quoted(lineWords(line.parsed), 60)}`);
  });
  return written;
}

/** Spacing: a paragraph in a new neighbourhood takes the space before of an old one in a like place. */
function matchSpacing(xml: string, old: readonly OldLine[], written: Written[]): void {
  written.forEach((entry, index) => {
    const previous = written[index - 1];
    if (!previous) return;
    if (entry.oldIndex !== undefined && previous.oldIndex === entry.oldIndex - 1) return;
    let source: OldLine | undefined;
    const previousLook = lookOf(xml, previous.model);
    const look = lookOf(xml, entry.model);
    for (let i = 1; i < old.length && !source; i++)
      if (lookOf(xml, old[i - 1]!.paragraph) === previousLook && lookOf(xml, old[i]!.paragraph) === look)
        source = old[i];
    for (let i = 1; i < old.length && !source; i++)
      if (kindKey(old[i - 1]!.parsed) === kindKey(previous.line) && kindKey(old[i]!.parsed) === kindKey(entry.line))
        source = old[i];
    if (source) entry.xml = withSpaceBefore(entry.xml, spacingBefore(xml, source.paragraph));
  });
}

/** The Word file rewritten to the outline `content`, keeping every paragraph's look. */
export async function reworkDocx(
  bytes: Uint8Array,
  content: string,
  metrics: Metrics,
  options: { asked: string },
): Promise<Rework> {
  const file = await loadWord(bytes, { pictures: false });
  const xml = file.xml;
  const old: OldLine[] = outlineParagraphs(file).flatMap((entry) => {
    const parsed = parseLine(KIND_PREFIX[entry.kind] + entry.line);
    return parsed ? [{ parsed: { ...parsed, kind: entry.kind }, paragraph: entry.paragraph }] : [];
  });
  const fresh = parseOutline(content);
  if (fresh.length === 0) throw new Error(EMPTY_CONTENT);
  const reworking: Reworking = { file, old, fresh, problems: [], changes: [] };
  keepTitle(reworking, new Set(words(options.asked)));
  keepContactDetails(reworking, options.asked);
  const paired = pairLines(reworking);
  const { writer, added } = linkWriter(file, metrics);
  const written = writeLines(reworking, writer, paired);
  matchSpacing(xml, old, written);

  const body = assembleBody(file, old, written);
  const documentXml = xml.slice(0, file.body.openEnd) + body + xml.slice(file.body.closeStart);
  file.parts.write("word/document.xml", documentXml);
  if (added.length > 0) await addRelationships(file.parts, added);
  return {
    bytes: await file.parts.generate(),
    changes: cappedChanges(reworking.changes),
    problems: reworking.problems,
  };
}

/** The old paragraph a new line is written like. */
function modelParagraph(
  line: ParsedLine,
  old: readonly OldLine[],
  pairedOld: ReadonlySet<number>,
  lastPairedOld: number,
): WordParagraph | undefined {
  const movable = old.map((entry, index) => ({ entry, index })).filter(({ entry }) => !entry.paragraph.fixed);
  const sameGroup = movable.filter(({ entry }) => group(entry.parsed.kind) === group(line.kind));
  const pool = sameGroup.length > 0 ? sameGroup : movable;
  const tabbed = line.zones.length > 1;
  const leadIn = (parsed: ParsedLine) => {
    const runs = parsed.zones[0] ?? [];
    return runs.length > 1 && runs[0]!.bold && runs.slice(1).some((run) => !run.bold && run.text.trim() !== "");
  };
  const allBold = (parsed: ParsedLine) =>
    parsed.zones.every((zone) => zone.every((run) => run.bold || run.text.trim() === ""));
  let best: WordParagraph | undefined;
  let bestScore = -Infinity;
  for (const { entry, index } of pool) {
    let score = 0;
    if (entry.parsed.kind === line.kind) score += 3;
    if (entry.parsed.zones.length > 1 === tabbed) score += 4;
    if (leadIn(entry.parsed) && leadIn(line)) score += 2;
    if (allBold(entry.parsed) && allBold(line)) score += 1;
    if (pairedOld.has(index)) score += 0.5;
    score -= 0.05 * Math.abs(index - (lastPairedOld + 1));
    if (score > bestScore) {
      bestScore = score;
      best = entry.paragraph;
    }
  }
  return best;
}

/** The body's new XML: the new paragraphs with the old elements that stood around them. */
function assembleBody(
  file: WordFile,
  old: readonly OldLine[],
  written: { xml: string; oldIndex: number | undefined; model: WordParagraph }[],
): string {
  const xml = file.xml;
  const body = file.body;
  const children = body.children;
  const topIndex = new Map(children.map((element, index) => [element, index]));
  // Each outline paragraph's top-level element (a paragraph inside a content control stands for it).
  const topOf = (paragraph: WordParagraph) =>
    topIndex.get(paragraph.el) ??
    children.findIndex((element) => element.start <= paragraph.el.start && paragraph.el.end <= element.end);
  const tops = old.map((line) => topOf(line.paragraph));
  if (tops.length === 0) return xml.slice(body.openEnd, body.closeStart);
  const firstTop = Math.min(...tops);
  const lastTop = Math.max(...tops);
  const placed = new Set<number>();
  const out: string[] = [xml.slice(body.openEnd, children[firstTop]!.start)];
  const isEmptyParagraph = (index: number) => {
    const element = children[index]!;
    if (element.name !== "w:p") return false;
    return (
      !/<w:t[\s>]/.test(xml.slice(element.start, element.end)) &&
      !/<w:(drawing|pict|sectPr)\b/.test(xml.slice(element.start, element.end))
    );
  };
  const classOf = (paragraph: WordParagraph) => lookOf(xml, paragraph);
  const between = (a: number, b: number) => Array.from({ length: Math.max(0, b - a - 1) }, (_, k) => a + 1 + k);

  let previous: { oldIndex: number | undefined; model: WordParagraph } | undefined;
  let previousPaired: number | undefined;
  for (const entry of written) {
    if (previous && entry.oldIndex !== undefined && previous.oldIndex === entry.oldIndex - 1) {
      const from = tops[entry.oldIndex - 1]!;
      const to = tops[entry.oldIndex]!;
      for (const index of between(from, to)) placed.add(index);
      out.push(to > from ? xml.slice(children[from]!.end, children[to]!.start) : "");
    } else if (previous) {
      // Empty paragraphs that stood between paragraphs of these two kinds keep the spacing.
      const previousClass = classOf(previous.model);
      const nextClass = classOf(entry.model);
      const gapsBetween = (test: (a: OldLine, b: OldLine) => boolean) => {
        for (let i = 1; i < old.length; i++) {
          if (!test(old[i - 1]!, old[i]!)) continue;
          const empties = between(tops[i - 1]!, tops[i]!).filter(isEmptyParagraph);
          return empties;
        }
        return undefined;
      };
      const empties =
        gapsBetween((a, b) => classOf(a.paragraph) === previousClass && classOf(b.paragraph) === nextClass) ??
        gapsBetween((a) => classOf(a.paragraph) === previousClass) ??
        gapsBetween((_, b) => classOf(b.paragraph) === nextClass) ??
        [];
      for (const index of empties) out.push(xml.slice(children[index]!.start, children[index]!.end));
      if (previousPaired !== undefined) {
        const from = tops[previousPaired]!;
        const nextOutline = tops.filter((top) => top > from).reduce((a, b) => Math.min(a, b), lastTop + 1);
        for (const index of between(from, nextOutline)) {
          if (placed.has(index) || children[index]!.name === "w:p") continue;
          placed.add(index);
          out.push(xml.slice(children[index]!.start, children[index]!.end));
        }
      }
    }
    out.push(entry.xml);
    previous = entry;
    if (entry.oldIndex !== undefined) previousPaired = entry.oldIndex;
  }
  for (let index = firstTop + 1; index < lastTop; index++) {
    if (placed.has(index) || children[index]!.name !== "w:tbl") continue;
    placed.add(index);
    out.push(xml.slice(children[index]!.start, children[index]!.end));
  }
  out.push(xml.slice(children[lastTop]!.end, body.closeStart));
  return out.join("");
}

async function addRelationships(parts: OfficePackage, added: readonly { id: string; target: string }[]): Promise<void> {
  const path = "word/_rels/document.xml.rels";
  const existing =
    (await parts.text(path)) ??
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"></Relationships>';
  const entries = added
    .map(
      ({ id, target }) =>
        `<Relationship Id="${id}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="${escapeXml(target)}" TargetMode="External"/>`,
    )
    .join("");
  const closing = existing.lastIndexOf("</Relationships>");
  const updated =
    closing >= 0
      ? existing.slice(0, closing) + entries + existing.slice(closing)
      : existing.replace(/<Relationships([^>]*)\/>/, `<Relationships$1>${entries}</Relationships>`);
  parts.write(path, updated);
}
