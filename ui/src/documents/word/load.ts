// Reads a Word package into a paragraph model: page settings, styles resolved into each paragraph's
// and run's properties, numbering, runs with their pieces, pictures and tables. Element positions
// are kept so that untouched XML can be copied as it was.

import { judgePicture } from "../../lib/pictureGate";
import { OfficePackage, WORD_TOO_BIG } from "../officePackage";
import {
  attribute,
  child,
  childrenNamed,
  decodeEntities,
  descendant,
  ElementBudget,
  innerXml,
  scanXml,
  type XmlElement,
} from "./xml";

export const NOT_A_WORD_DOCUMENT = "This isn't a Word document (no word/document.xml).";
export const NO_BODY = "This Word document has no body.";

export interface Border {
  width: number;
  color: string;
  space: number;
}

export type LineSpacing = { rule: "auto"; mult: number } | { rule: "exact" | "atLeast"; pt: number };

export interface TabStop {
  pos: number;
  align: string;
}

export interface ParagraphProps {
  align: "left" | "center" | "right" | "justify";
  left: number;
  right: number;
  /** Negative for a hanging indent. */
  firstLine: number;
  before: number;
  after: number;
  line: LineSpacing;
  tabs: TabStop[];
  pageBreakBefore: boolean;
  contextual: boolean;
  styleId?: string;
  numbering?: { numId: string; ilvl: number };
  top?: Border;
  bottom?: Border;
  shading?: string;
}

export interface RunProps {
  font: string;
  bold: boolean;
  italic: boolean;
  underline: boolean;
  strike: boolean;
  size: number;
  caps: boolean;
  smallCaps: boolean;
  spacing: number;
  hidden: boolean;
  color?: string;
  vertAlign?: "superscript" | "subscript";
}

export type Piece =
  | { kind: "text"; text: string; props: RunProps; rPr: string; link?: string }
  | { kind: "tab"; props: RunProps; rPr: string }
  | { kind: "break"; page: boolean; props: RunProps }
  | { kind: "image"; data: Uint8Array; mime: string; width: number; height: number };

export interface WordParagraph {
  kind: "p";
  el: XmlElement;
  props: ParagraphProps;
  mark: RunProps;
  pieces: Piece[];
  fixed: boolean;
}

export interface WordCell {
  span: number;
  merged: boolean;
  width?: number;
  items: WordItem[];
  shading?: string;
}

export interface WordTable {
  kind: "tbl";
  el: XmlElement;
  grid: number[];
  rows: { cells: WordCell[] }[];
  borders: boolean;
  indent: number;
}

export type WordItem = WordParagraph | WordTable | { kind: "other"; el: XmlElement };

export interface ListLevel {
  format: string;
  text: string;
  start: number;
  pPr?: XmlElement;
  rPr?: XmlElement;
}

export interface PageSettings {
  width: number;
  height: number;
  top: number;
  right: number;
  bottom: number;
  left: number;
}

export interface Relationship {
  target: string;
  type: string;
  external: boolean;
}

export interface WordFile {
  /** The package, for reading further parts and writing it again. */
  parts: OfficePackage;
  xml: string;
  body: XmlElement;
  items: WordItem[];
  page: PageSettings;
  defaultTab: number;
  /** Numbering id → level → its definition; the XML elements point into `numberingXml`. */
  lists: Map<string, Map<number, ListLevel>>;
  numberingXml: string;
  rels: Map<string, Relationship>;
}

interface Style {
  type: string;
  basedOn?: string;
  pPr?: XmlElement;
  rPr?: XmlElement;
  tblPr?: XmlElement;
  name?: string;
}

interface Styles {
  xml: string;
  byId: Map<string, Style>;
  defaultParagraph?: string;
  defaultPPr?: XmlElement | undefined;
  defaultRPr?: XmlElement | undefined;
  minorFont: string;
  majorFont: string;
}

const twips = (value: string | undefined) => (value === undefined ? undefined : Number(value) / 20);

function number(value: string | undefined): number | undefined {
  if (value === undefined) return undefined;
  const parsed = Number(value);
  return Number.isFinite(parsed) ? parsed : undefined;
}

function color(value: string | undefined): string | undefined {
  return value !== undefined && /^[0-9a-f]{6}$/i.test(value) ? `#${value.toLowerCase()}` : undefined;
}

/** An on/off property: present means on unless its value says off. */
function onOff(xml: string, element: XmlElement | undefined): boolean | undefined {
  if (!element) return undefined;
  const value = attribute(xml, element, "w:val");
  return !(value === "0" || value === "false" || value === "off" || value === "none");
}

function defaultParagraphProps(): ParagraphProps {
  return {
    align: "left",
    left: 0,
    right: 0,
    firstLine: 0,
    before: 0,
    after: 0,
    line: { rule: "auto", mult: 1 },
    tabs: [],
    pageBreakBefore: false,
    contextual: false,
  };
}

function defaultRunProps(): RunProps {
  return {
    font: "Times New Roman",
    bold: false,
    italic: false,
    underline: false,
    strike: false,
    size: 10,
    caps: false,
    smallCaps: false,
    spacing: 0,
    hidden: false,
  };
}

function border(xml: string, element: XmlElement | undefined): Border | null | undefined {
  if (!element) return undefined;
  const value = attribute(xml, element, "w:val");
  if (value === "none" || value === "nil") return null;
  return {
    width: Math.max(0.25, (number(attribute(xml, element, "w:sz")) ?? 4) / 8),
    color: color(attribute(xml, element, "w:color")) ?? "#000000",
    space: number(attribute(xml, element, "w:space")) ?? 0,
  };
}

/** Applies a "w:pPr" element over properties. */
function applyParagraph(props: ParagraphProps, xml: string, pPr: XmlElement | undefined): void {
  if (!pPr) return;
  for (const element of pPr.children) {
    const value = attribute(xml, element, "w:val");
    switch (element.name) {
      case "w:pStyle":
        if (value !== undefined) props.styleId = value;
        break;
      case "w:jc":
        props.align =
          value === "center"
            ? "center"
            : value === "right" || value === "end"
              ? "right"
              : value === "both" || value === "distribute"
                ? "justify"
                : "left";
        break;
      case "w:ind": {
        const left = twips(attribute(xml, element, "w:left") ?? attribute(xml, element, "w:start"));
        const right = twips(attribute(xml, element, "w:right") ?? attribute(xml, element, "w:end"));
        const firstLine = twips(attribute(xml, element, "w:firstLine"));
        const hanging = twips(attribute(xml, element, "w:hanging"));
        if (left !== undefined) props.left = left;
        if (right !== undefined) props.right = right;
        if (hanging !== undefined) props.firstLine = -hanging;
        else if (firstLine !== undefined) props.firstLine = firstLine;
        break;
      }
      case "w:spacing": {
        const before = twips(attribute(xml, element, "w:before"));
        const after = twips(attribute(xml, element, "w:after"));
        const line = number(attribute(xml, element, "w:line"));
        const rule = attribute(xml, element, "w:lineRule") ?? "auto";
        if (before !== undefined) props.before = before;
        if (after !== undefined) props.after = after;
        if (line !== undefined) {
          props.line =
            rule === "exact" || rule === "atLeast" ? { rule, pt: line / 20 } : { rule: "auto", mult: line / 240 };
        }
        break;
      }
      case "w:tabs":
        for (const tab of childrenNamed(element, "w:tab")) {
          const pos = twips(attribute(xml, tab, "w:pos")) ?? 0;
          const align = attribute(xml, tab, "w:val") ?? "left";
          props.tabs = props.tabs.filter((stop) => Math.abs(stop.pos - pos) > 0.01);
          if (align !== "clear") props.tabs.push({ pos, align });
        }
        props.tabs.sort((a, b) => a.pos - b.pos);
        break;
      case "w:pageBreakBefore":
        props.pageBreakBefore = onOff(xml, element) ?? false;
        break;
      case "w:contextualSpacing":
        props.contextual = onOff(xml, element) ?? false;
        break;
      case "w:numPr": {
        const numId = attribute(xml, child(element, "w:numId") ?? element, "w:val");
        const ilvl = number(attribute(xml, child(element, "w:ilvl") ?? element, "w:val")) ?? 0;
        if (numId !== undefined) props.numbering = { numId, ilvl };
        break;
      }
      case "w:pBdr":
        for (const side of ["top", "bottom"] as const) {
          const found = border(xml, child(element, `w:${side}`));
          if (found === null) delete props[side];
          else if (found) props[side] = found;
        }
        break;
      case "w:shd": {
        const fill = color(attribute(xml, element, "w:fill"));
        if (fill && fill !== "#ffffff") props.shading = fill;
        else delete props.shading;
        break;
      }
    }
  }
}

/** Applies a "w:rPr" element over run properties. */
function applyRun(props: RunProps, xml: string, rPr: XmlElement | undefined, styles: Styles): void {
  if (!rPr) return;
  for (const element of rPr.children) {
    const value = attribute(xml, element, "w:val");
    switch (element.name) {
      case "w:rFonts": {
        const theme = attribute(xml, element, "w:asciiTheme") ?? attribute(xml, element, "w:hAnsiTheme");
        const font = attribute(xml, element, "w:ascii") ?? attribute(xml, element, "w:hAnsi");
        if (font !== undefined) props.font = font;
        else if (theme !== undefined) props.font = theme.startsWith("major") ? styles.majorFont : styles.minorFont;
        break;
      }
      case "w:b":
        props.bold = onOff(xml, element)!;
        break;
      case "w:i":
        props.italic = onOff(xml, element)!;
        break;
      case "w:u":
        props.underline = value !== "none";
        break;
      case "w:strike":
      case "w:dstrike":
        props.strike = onOff(xml, element)!;
        break;
      case "w:sz": {
        const size = number(value);
        if (size !== undefined) props.size = size / 2;
        break;
      }
      case "w:caps":
        props.caps = onOff(xml, element)!;
        break;
      case "w:smallCaps":
        props.smallCaps = onOff(xml, element)!;
        break;
      case "w:spacing":
        props.spacing = (number(value) ?? 0) / 20;
        break;
      case "w:vanish":
        props.hidden = onOff(xml, element)!;
        break;
      case "w:color": {
        const found = color(value);
        if (found) props.color = found;
        else delete props.color;
        break;
      }
      case "w:vertAlign":
        if (value === "superscript" || value === "subscript") props.vertAlign = value;
        else delete props.vertAlign;
        break;
    }
  }
}

/** How many styles one chain follows; real ones are a few deep. */
const STYLE_CHAIN_LIMIT = 64;

/** A style and the styles it is based on, the root first; a loop ends the chain, as does its length. */
function styleChain(styles: Styles, styleId: string | undefined): Style[] {
  const chain: Style[] = [];
  const seen = new Set<string>();
  for (let id = styleId; id !== undefined && !seen.has(id) && chain.length < STYLE_CHAIN_LIMIT;) {
    seen.add(id);
    const style = styles.byId.get(id);
    if (!style) break;
    chain.unshift(style);
    id = style.basedOn;
  }
  return chain;
}

function readStyles(xml: string, themeXml: string | undefined, budget: ElementBudget): Styles {
  const styles: Styles = { xml, byId: new Map(), minorFont: "Calibri", majorFont: "Calibri" };
  if (themeXml !== undefined) {
    const theme = scanXml(themeXml, budget);
    const fontOf = (name: string) => {
      for (const root of theme) {
        const latin = child(descendant(root, name), "a:latin");
        if (latin) return attribute(themeXml, latin, "typeface") || undefined;
      }
      return undefined;
    };
    styles.minorFont = fontOf("a:minorFont") ?? "Calibri";
    styles.majorFont = fontOf("a:majorFont") ?? "Calibri";
  }
  const root = scanXml(xml, budget).find((element) => element.name === "w:styles");
  if (!root) return styles;
  const defaults = child(root, "w:docDefaults");
  styles.defaultRPr = child(child(defaults, "w:rPrDefault"), "w:rPr");
  styles.defaultPPr = child(child(defaults, "w:pPrDefault"), "w:pPr");
  for (const element of childrenNamed(root, "w:style")) {
    const id = attribute(xml, element, "w:styleId");
    if (id === undefined) continue;
    const type = attribute(xml, element, "w:type") ?? "paragraph";
    const style: Style = { type };
    const basedOn = attribute(xml, child(element, "w:basedOn") ?? element, "w:val");
    if (child(element, "w:basedOn") && basedOn !== undefined) style.basedOn = basedOn;
    const name = child(element, "w:name");
    if (name) style.name = attribute(xml, name, "w:val") ?? "";
    const pPr = child(element, "w:pPr");
    const rPr = child(element, "w:rPr");
    const tblPr = child(element, "w:tblPr");
    if (pPr) style.pPr = pPr;
    if (rPr) style.rPr = rPr;
    if (tblPr) style.tblPr = tblPr;
    styles.byId.set(id, style);
    const isDefault = attribute(xml, element, "w:default");
    if (type === "paragraph" && (isDefault === "1" || isDefault === "true")) styles.defaultParagraph = id;
  }
  return styles;
}

function readLists(xml: string | undefined, budget: ElementBudget): Map<string, Map<number, ListLevel>> {
  const lists = new Map<string, Map<number, ListLevel>>();
  if (xml === undefined) return lists;
  const root = scanXml(xml, budget).find((element) => element.name === "w:numbering");
  if (!root) return lists;
  const abstracts = new Map<string, XmlElement>();
  for (const element of childrenNamed(root, "w:abstractNum")) {
    const id = attribute(xml, element, "w:abstractNumId");
    if (id !== undefined) abstracts.set(id, element);
  }
  for (const num of childrenNamed(root, "w:num")) {
    const numId = attribute(xml, num, "w:numId");
    const abstractId = attribute(xml, child(num, "w:abstractNumId") ?? num, "w:val");
    const abstract = abstractId === undefined ? undefined : abstracts.get(abstractId);
    if (numId === undefined || !abstract) continue;
    const levels = new Map<number, ListLevel>();
    for (const lvl of childrenNamed(abstract, "w:lvl")) {
      const ilvl = number(attribute(xml, lvl, "w:ilvl")) ?? 0;
      const level: ListLevel = {
        format: attribute(xml, child(lvl, "w:numFmt") ?? lvl, "w:val") ?? "decimal",
        text: attribute(xml, child(lvl, "w:lvlText") ?? lvl, "w:val") ?? "",
        start: number(attribute(xml, child(lvl, "w:start") ?? lvl, "w:val")) ?? 1,
      };
      if (!child(lvl, "w:numFmt")) level.format = "decimal";
      if (!child(lvl, "w:lvlText")) level.text = "";
      if (!child(lvl, "w:start")) level.start = 1;
      const pPr = child(lvl, "w:pPr");
      const rPr = child(lvl, "w:rPr");
      if (pPr) level.pPr = pPr;
      if (rPr) level.rPr = rPr;
      levels.set(ilvl, level);
    }
    for (const override of childrenNamed(num, "w:lvlOverride")) {
      const ilvl = number(attribute(xml, override, "w:ilvl")) ?? 0;
      const start = child(override, "w:startOverride");
      const level = levels.get(ilvl);
      if (start && level) levels.set(ilvl, { ...level, start: number(attribute(xml, start, "w:val")) ?? level.start });
    }
    lists.set(numId, levels);
  }
  return lists;
}

function readRels(xml: string | undefined, budget: ElementBudget): Map<string, Relationship> {
  const rels = new Map<string, Relationship>();
  if (xml === undefined) return rels;
  for (const root of scanXml(xml, budget)) {
    for (const element of childrenNamed(root, "Relationship")) {
      const id = attribute(xml, element, "Id");
      if (id === undefined) continue;
      rels.set(id, {
        target: attribute(xml, element, "Target") ?? "",
        type: (attribute(xml, element, "Type") ?? "").split("/").pop() ?? "",
        external: attribute(xml, element, "TargetMode") === "External",
      });
    }
  }
  return rels;
}

function readPage(xml: string, body: XmlElement): PageSettings {
  const sections = childrenNamed(body, "w:sectPr");
  const lastParagraph = childrenNamed(body, "w:p").at(-1);
  const section = sections.at(-1) ?? child(child(lastParagraph, "w:pPr"), "w:sectPr");
  const size = child(section, "w:pgSz");
  const margins = child(section, "w:pgMar");
  const read = (element: XmlElement | undefined, name: string, fallback: number) =>
    element ? (twips(attribute(xml, element, name)) ?? fallback) : fallback;
  const page: PageSettings = {
    width: read(size, "w:w", 612),
    height: read(size, "w:h", 792),
    top: Math.abs(read(margins, "w:top", 72)),
    right: read(margins, "w:right", 72),
    bottom: Math.abs(read(margins, "w:bottom", 72)),
    left: read(margins, "w:left", 72),
  };
  if (size && attribute(xml, size, "w:orient") === "landscape" && page.width < page.height) {
    [page.width, page.height] = [page.height, page.width];
  }
  return page;
}

const PASS_THROUGH = new Set(["w:ins", "w:smartTag", "w:customXml", "w:dir", "w:bdo", "w:moveTo"]);
const FIXING = new Set([
  "m:oMath",
  "m:oMathPara",
  "w:sym",
  "w:drawing",
  "w:pict",
  "w:object",
  "mc:AlternateContent",
  "w:ptab",
]);

class Reader {
  private readonly media = new Map<string, Uint8Array>();
  // Every run and paragraph of a style resolves the same style chains; they are resolved once per
  // pair of styles, so a file of many runs in deep chains costs its runs, not runs times chains.
  private readonly runBases = new Map<string, RunProps>();
  private readonly paragraphBases = new Map<string, ParagraphProps>();

  constructor(
    private readonly xml: string,
    private readonly styles: Styles,
    private readonly lists: Map<string, Map<number, ListLevel>>,
    private readonly numberingXml: string,
    private readonly rels: Map<string, Relationship>,
    private readonly parts: OfficePackage,
  ) {}

  async preloadMedia(): Promise<void> {
    const paths = new Set<string>();
    for (const rel of this.rels.values()) {
      if (rel.external || !/\.(png|jpe?g)$/i.test(rel.target)) continue;
      const path = rel.target.startsWith("/") ? rel.target.slice(1) : `word/${rel.target}`;
      // Relationships naming one picture many times unpack it once.
      if (paths.has(path) || !this.parts.has(path)) continue;
      paths.add(path);
      let data: Uint8Array | undefined;
      try {
        data = await this.parts.bytes(path);
      } catch (failure) {
        // A picture past what a document holds refuses the file; one that is merely damaged is
        // left out, as a missing one is.
        if (failure instanceof Error && failure.message === this.parts.tooBig) throw failure;
      }
      // A picture whose size cannot be read, or that would take too much memory to draw, is left
      // out too: the layout decodes it whole.
      if (data && judgePicture(data).ok) this.media.set(rel.target, data);
    }
  }

  items(container: XmlElement, fixed: boolean): WordItem[] {
    const items: WordItem[] = [];
    for (const element of container.children) {
      if (element.name === "w:p") items.push(this.paragraph(element, fixed));
      else if (element.name === "w:tbl") items.push(this.table(element));
      else if (element.name === "w:sdt") {
        const content = child(element, "w:sdtContent");
        if (content) items.push(...this.items(content, true));
      } else items.push({ kind: "other", el: element });
    }
    return items;
  }

  private paragraphProps(pPr: XmlElement | undefined): ParagraphProps {
    const { xml, styles } = this;
    const styleId = pPr ? attribute(xml, child(pPr, "w:pStyle") ?? pPr, "w:val") : undefined;
    const chainStyle = child(pPr, "w:pStyle") ? styleId : styles.defaultParagraph;
    const chain = styleChain(styles, chainStyle);
    const build = (withLevel: ListLevel | undefined, levelKey = "") => {
      const key = `${chainStyle ?? "\u0001"}\u0000${levelKey}`;
      let base = this.paragraphBases.get(key);
      if (!base) {
        base = defaultParagraphProps();
        applyParagraph(base, styles.xml, styles.defaultPPr);
        for (const style of chain) applyParagraph(base, styles.xml, style.pPr);
        if (withLevel) applyParagraph(base, this.numberingXml, withLevel.pPr);
        this.paragraphBases.set(key, base);
      }
      const built = structuredClone(base);
      applyParagraph(built, xml, pPr);
      return built;
    };
    let props = build(undefined);
    if (props.numbering) {
      const level = this.lists.get(props.numbering.numId)?.get(props.numbering.ilvl);
      if (!this.lists.has(props.numbering.numId)) delete props.numbering;
      else if (level) {
        const numbering = props.numbering;
        props = build(level, `${numbering.numId}\u0000${numbering.ilvl}`);
        props.numbering = numbering;
      }
    }
    if (child(pPr, "w:pStyle") && styleId !== undefined) props.styleId = styleId;
    else delete props.styleId;
    return props;
  }

  /** Run properties: defaults, the paragraph style chain, the character style chain, the run's own. */
  runProps(paragraphStyle: string | undefined, rPr: XmlElement | undefined, rPrXml = this.xml): RunProps {
    const { styles } = this;
    const characterElement = child(rPr, "w:rStyle");
    const characterStyle = characterElement ? attribute(rPrXml, characterElement, "w:val") : undefined;
    const key = `${paragraphStyle ?? "\u0001"}\u0000${characterElement ? (characterStyle ?? "\u0001") : "\u0002"}`;
    let base = this.runBases.get(key);
    if (!base) {
      base = defaultRunProps();
      applyRun(base, styles.xml, styles.defaultRPr, styles);
      for (const style of styleChain(styles, paragraphStyle ?? styles.defaultParagraph))
        applyRun(base, styles.xml, style.rPr, styles);
      if (characterElement) {
        for (const style of styleChain(styles, characterStyle)) applyRun(base, styles.xml, style.rPr, styles);
      }
      this.runBases.set(key, base);
    }
    const props = { ...base };
    applyRun(props, rPrXml, rPr, styles);
    return props;
  }

  /** Label run properties of a numbering level. */
  labelProps(paragraph: WordParagraph, level: ListLevel): RunProps {
    const props = { ...paragraph.mark };
    applyRun(props, this.numberingXml, level.rPr, this.styles);
    return props;
  }

  private paragraph(element: XmlElement, fixedByContainer: boolean): WordParagraph {
    const pPr = child(element, "w:pPr");
    const props = this.paragraphProps(pPr);
    const mark = this.runProps(props.styleId, child(pPr, "w:rPr"));
    const paragraph: WordParagraph = { kind: "p", el: element, props, mark, pieces: [], fixed: fixedByContainer };
    const fields: ("code" | "result")[] = [];
    const walk = (container: XmlElement, link: string | undefined) => {
      for (const node of container.children) {
        if (node.name === "w:r") this.run(paragraph, node, link, fields);
        else if (node.name === "w:hyperlink") {
          const id = attribute(this.xml, node, "r:id");
          const rel = id === undefined ? undefined : this.rels.get(id);
          walk(node, rel?.target);
        } else if (node.name === "w:fldSimple") {
          paragraph.fixed = true;
          walk(node, link);
        } else if (node.name === "w:sdt") {
          const content = child(node, "w:sdtContent");
          if (content) walk(content, link);
        } else if (PASS_THROUGH.has(node.name)) walk(node, link);
        else if (FIXING.has(node.name)) paragraph.fixed = true;
      }
    };
    walk(element, undefined);
    return paragraph;
  }

  private run(
    paragraph: WordParagraph,
    run: XmlElement,
    link: string | undefined,
    fields: ("code" | "result")[],
  ): void {
    const { xml } = this;
    const rPrElement = child(run, "w:rPr");
    const props = this.runProps(paragraph.props.styleId, rPrElement);
    const rPr = rPrElement ? xml.slice(rPrElement.start, rPrElement.end) : "";
    const showing = () => !fields.includes("code");
    const text = (value: string) => {
      if (!showing() || props.hidden || value === "") return;
      const piece: Piece = { kind: "text", text: value, props, rPr };
      if (link !== undefined) piece.link = link;
      const last = paragraph.pieces[paragraph.pieces.length - 1];
      if (last?.kind === "text" && last.props === props && last.link === link) last.text += value;
      else paragraph.pieces.push(piece);
    };
    for (const node of run.children) {
      switch (node.name) {
        case "w:t":
          text(decodeEntities(innerXml(xml, node)));
          break;
        case "w:tab":
          if (showing()) paragraph.pieces.push({ kind: "tab", props, rPr });
          break;
        case "w:br":
        case "w:cr":
          if (showing())
            paragraph.pieces.push({ kind: "break", page: attribute(xml, node, "w:type") === "page", props });
          break;
        case "w:noBreakHyphen":
          text("\u2011");
          break;
        case "w:sym": {
          paragraph.fixed = true;
          const code = parseInt(attribute(xml, node, "w:char") ?? "", 16);
          if (code >= 0) text(code >= 0xf000 ? "•" : String.fromCodePoint(code));
          break;
        }
        case "w:fldChar": {
          paragraph.fixed = true;
          const type = attribute(xml, node, "w:fldCharType");
          if (type === "begin") fields.push("code");
          else if (type === "separate" && fields.length > 0) fields[fields.length - 1] = "result";
          else if (type === "end") fields.pop();
          break;
        }
        case "w:drawing":
          paragraph.fixed = true;
          if (showing()) this.drawing(paragraph, node);
          break;
        default:
          if (FIXING.has(node.name)) paragraph.fixed = true;
      }
    }
  }

  private drawing(paragraph: WordParagraph, drawing: XmlElement): void {
    const { xml } = this;
    const inline = child(drawing, "wp:inline");
    if (!inline) return;
    const extent = child(inline, "wp:extent");
    const blip = descendant(inline, "a:blip");
    const id = blip ? attribute(xml, blip, "r:embed") : undefined;
    const rel = id === undefined ? undefined : this.rels.get(id);
    const data = rel ? this.media.get(rel.target) : undefined;
    if (!extent || !rel || !data) return;
    const jpeg = /\.jpe?g$/i.test(rel.target);
    paragraph.pieces.push({
      kind: "image",
      data,
      mime: jpeg ? "image/jpeg" : "image/png",
      width: (number(attribute(xml, extent, "cx")) ?? 0) / 12_700,
      height: (number(attribute(xml, extent, "cy")) ?? 0) / 12_700,
    });
  }

  private table(element: XmlElement): WordTable {
    const { xml, styles } = this;
    const tblPr = child(element, "w:tblPr");
    const grid = childrenNamed(child(element, "w:tblGrid"), "w:gridCol").map(
      (col) => twips(attribute(xml, col, "w:w")) ?? 0,
    );
    const styleId = tblPr ? attribute(xml, child(tblPr, "w:tblStyle") ?? tblPr, "w:val") : undefined;
    const visible = (source: string, properties: XmlElement | undefined) =>
      ["w:top", "w:bottom", "w:insideH", "w:insideV", "w:left", "w:right", "w:start", "w:end"].some((side) => {
        const found = child(child(properties, "w:tblBorders"), side);
        const value = found ? attribute(source, found, "w:val") : undefined;
        return found !== undefined && value !== "none" && value !== "nil";
      });
    const styled = child(tblPr, "w:tblStyle") ? styleChain(styles, styleId) : [];
    const borders = visible(xml, tblPr) || styled.some((style) => visible(styles.xml, style.tblPr));
    const indentElement = child(tblPr, "w:tblInd");
    const indent =
      indentElement && (attribute(xml, indentElement, "w:type") ?? "dxa") === "dxa"
        ? (twips(attribute(xml, indentElement, "w:w")) ?? 0)
        : 0;
    const rows = childrenNamed(element, "w:tr").map((row) => ({
      cells: childrenNamed(row, "w:tc").map((cell) => {
        const tcPr = child(cell, "w:tcPr");
        const vMerge = child(tcPr, "w:vMerge");
        const mergeValue = vMerge ? attribute(xml, vMerge, "w:val") : undefined;
        const result: WordCell = {
          span: number(attribute(xml, child(tcPr, "w:gridSpan") ?? cell, "w:val")) ?? 1,
          merged: vMerge !== undefined && mergeValue !== "restart",
          items: this.items(cell, false).filter((item) => item.kind !== "other" || item.el.name !== "w:tcPr"),
        };
        if (!child(tcPr, "w:gridSpan")) result.span = 1;
        const width = child(tcPr, "w:tcW");
        if (width && attribute(xml, width, "w:type") === "dxa") result.width = twips(attribute(xml, width, "w:w"))!;
        const shading = color(child(tcPr, "w:shd") ? attribute(xml, child(tcPr, "w:shd")!, "w:fill") : undefined);
        if (shading && shading !== "#ffffff") result.shading = shading;
        return result;
      }),
    }));
    return { kind: "tbl", el: element, grid, rows, borders, indent };
  }
}

export interface WordReading {
  /**
   * Whether the pictures are unpacked. Only drawing the file needs them; its text and outline do
   * not, and a reading that leaves them packed costs the text alone.
   */
  pictures: boolean;
}

/** The Word package read into its paragraph model. */
export async function loadWord(bytes: Uint8Array, reading: WordReading = { pictures: true }): Promise<WordFile> {
  const parts = await OfficePackage.open(bytes, WORD_TOO_BIG, NOT_A_WORD_DOCUMENT);
  const budget = parts.elements;
  // A part that is there but cannot be unpacked (a damaged or cut package) makes the whole file
  // unreadable as a Word document; one past what a document holds, too big to read.
  const read = async (path: string) => {
    try {
      return await parts.text(path);
    } catch (failure) {
      if (failure instanceof Error && failure.message === WORD_TOO_BIG) throw failure;
      throw new Error(NOT_A_WORD_DOCUMENT, { cause: failure });
    }
  };
  const xml = await read("word/document.xml");
  if (xml === undefined) throw new Error(NOT_A_WORD_DOCUMENT);
  const document = scanXml(xml, budget).find((element) => element.name === "w:document");
  const body = child(document, "w:body");
  if (!body) throw new Error(NO_BODY);
  const rels = readRels(await read("word/_rels/document.xml.rels"), budget);
  const theme = [...rels.values()].find((rel) => rel.type === "theme");
  const themeXml = await read(theme ? `word/${theme.target}` : "word/theme/theme1.xml");
  const styles = readStyles((await read("word/styles.xml")) ?? "", themeXml, budget);
  const numberingXml = (await read("word/numbering.xml")) ?? "";
  const lists = readLists(numberingXml, budget);
  const settings = await read("word/settings.xml");
  let defaultTab = 36;
  if (settings !== undefined) {
    const stop = descendant(
      scanXml(settings, budget).find((element) => element.name === "w:settings"),
      "w:defaultTabStop",
    );
    const value = stop ? twips(attribute(settings, stop, "w:val")) : undefined;
    if (value) defaultTab = value;
  }
  const reader = new Reader(xml, styles, lists, numberingXml, rels, parts);
  if (reading.pictures) await reader.preloadMedia();
  readers.set(body, reader);
  return {
    parts,
    xml,
    body,
    items: reader.items(body, false),
    page: readPage(xml, body),
    defaultTab,
    lists,
    numberingXml,
    rels,
  };
}

// The label properties of a numbered paragraph need the loaded file's styles; the reader stays
// reachable from the file's body for the layout.
const readers = new WeakMap<XmlElement, Reader>();

/** The run properties of a numbered paragraph's label. */
export function labelRunProps(file: WordFile, paragraph: WordParagraph, level: ListLevel): RunProps {
  const reader = readers.get(file.body);
  return reader ? reader.labelProps(paragraph, level) : { ...paragraph.mark };
}
