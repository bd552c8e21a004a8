// A hand-written scanner for the XML of Word files. It records where each element starts and ends
// in the text instead of building a tree of objects, so that parts of the XML that an edit does not
// touch can later be copied byte for byte.

/** An element's place in the XML text (character offsets). */
export interface XmlElement {
  name: string;
  /** Where "<name" begins. */
  start: number;
  /** Just after the opening tag's ">". */
  openEnd: number;
  /** Where the closing tag begins; equal to openEnd for an empty-element tag. */
  closeStart: number;
  /** Just after the closing tag (or the empty-element tag). */
  end: number;
  children: XmlElement[];
}

/**
 * Elements nested deeper than this are not recorded: their text stays inside the deepest recorded
 * element. Real files stay far below it; it keeps every walk over the elements from running out of
 * stack on a file made to be nested without end.
 */
export const MAX_XML_DEPTH = 256;

/**
 * The most elements one reading makes, over all the parts it scans. Each element is an object of
 * its own, so a part of a few megabytes made of empty elements would otherwise cost gigabytes; a
 * long real document stays well below it.
 */
export const MAX_XML_ELEMENTS = 1_000_000;

export const TOO_MANY_ELEMENTS = "This file is too big to read.";

/** What the scanner may still make, shared by the parts of one reading; past it, its sentence. */
export class ElementBudget {
  constructor(
    readonly sentence: string = TOO_MANY_ELEMENTS,
    public left: number = MAX_XML_ELEMENTS,
  ) {}
}

/**
 * Scans the XML once and answers its top-level elements with their descendants. Fails with the
 * budget's sentence once it would make more elements than the budget has left.
 */
export function scanXml(xml: string, budget: ElementBudget = new ElementBudget()): XmlElement[] {
  const roots: XmlElement[] = [];
  const stack: XmlElement[] = [];
  let unrecorded = 0; // open elements below the depth bound
  let at = xml.indexOf("<");
  while (at >= 0 && at < xml.length) {
    if (xml.startsWith("<?", at)) {
      at = next(xml, "?>", at);
    } else if (xml.startsWith("<!--", at)) {
      at = next(xml, "-->", at);
    } else if (xml.startsWith("<![CDATA[", at)) {
      at = next(xml, "]]>", at);
    } else if (xml.startsWith("<!", at)) {
      at = next(xml, ">", at);
    } else if (xml[at + 1] === "/") {
      const close = next(xml, ">", at);
      if (unrecorded > 0) {
        unrecorded--;
      } else {
        const open = stack.pop();
        if (open) {
          open.closeStart = at;
          open.end = close;
        }
      }
      at = close;
    } else if (stack.length >= MAX_XML_DEPTH) {
      const tagEnd = openTagEnd(xml, at);
      if (xml[tagEnd - 2] !== "/") unrecorded++;
      at = tagEnd;
    } else {
      if (--budget.left < 0) throw new Error(budget.sentence);
      const tagEnd = openTagEnd(xml, at);
      const nameEnd = xml.slice(at + 1, tagEnd).search(/[\s/>]/);
      const element: XmlElement = {
        name: xml.slice(at + 1, at + 1 + nameEnd),
        start: at,
        openEnd: tagEnd,
        closeStart: tagEnd,
        end: tagEnd,
        children: [],
      };
      (stack[stack.length - 1]?.children ?? roots).push(element);
      if (xml[tagEnd - 2] !== "/") stack.push(element);
      at = tagEnd;
    }
    at = xml.indexOf("<", at);
  }
  return roots;
}

function next(xml: string, token: string, from: number): number {
  const found = xml.indexOf(token, from);
  return found < 0 ? xml.length : found + token.length;
}

function openTagEnd(xml: string, from: number): number {
  let quote: string | undefined;
  for (let at = from + 1; at < xml.length; at++) {
    const char = xml[at];
    if (quote !== undefined) {
      if (char === quote) quote = undefined;
    } else if (char === '"' || char === "'") {
      quote = char;
    } else if (char === ">") {
      return at + 1;
    }
  }
  return xml.length;
}

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };

/** Character and entity references decoded. */
export function decodeEntities(text: string): string {
  return text.replace(/&(#x[0-9a-f]+|#\d+|\w+);/gi, (whole, name: string) => {
    if (name[0] === "#") {
      const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return Number.isFinite(code) && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return ENTITIES[name] ?? whole;
  });
}

export function escapeXml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

/** An attribute of the element's opening tag, decoded; undefined when absent. */
export function attribute(xml: string, element: XmlElement, name: string): string | undefined {
  const tag = xml.slice(element.start, element.openEnd);
  const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const found = new RegExp(`\\s${escaped}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`).exec(tag);
  if (!found) return undefined;
  return decodeEntities(found[1] ?? found[2] ?? "");
}

/** The first direct child with the name. */
export function child(element: XmlElement | undefined, name: string): XmlElement | undefined {
  return element?.children.find((candidate) => candidate.name === name);
}

/** The direct children with the name. */
export function childrenNamed(element: XmlElement | undefined, name: string): XmlElement[] {
  return element?.children.filter((candidate) => candidate.name === name) ?? [];
}

/** The first element with the name at any depth, in document order. */
export function descendant(element: XmlElement | undefined, name: string): XmlElement | undefined {
  if (!element) return undefined;
  for (const candidate of element.children) {
    if (candidate.name === name) return candidate;
    const deeper = descendant(candidate, name);
    if (deeper) return deeper;
  }
  return undefined;
}

/** The raw text between the element's tags. */
export function innerXml(xml: string, element: XmlElement): string {
  return xml.slice(element.openEnd, element.closeStart);
}

/** The element's whole XML. */
export function outerXml(xml: string, element: XmlElement): string {
  return xml.slice(element.start, element.end);
}

// Word reads the children of paragraph and run properties only in the order of its file format, so
// a property written into existing properties goes to its place in these lists.
export const PARAGRAPH_PROPERTY_ORDER = [
  "w:pStyle",
  "w:keepNext",
  "w:keepLines",
  "w:pageBreakBefore",
  "w:framePr",
  "w:widowControl",
  "w:numPr",
  "w:suppressLineNumbers",
  "w:pBdr",
  "w:shd",
  "w:tabs",
  "w:suppressAutoHyphens",
  "w:kinsoku",
  "w:wordWrap",
  "w:overflowPunct",
  "w:topLinePunct",
  "w:autoSpaceDE",
  "w:autoSpaceDN",
  "w:bidi",
  "w:adjustRightInd",
  "w:snapToGrid",
  "w:spacing",
  "w:ind",
  "w:contextualSpacing",
  "w:mirrorIndents",
  "w:suppressOverlap",
  "w:jc",
  "w:textDirection",
  "w:textAlignment",
  "w:textboxTightWrap",
  "w:outlineLvl",
  "w:divId",
  "w:cnfStyle",
  "w:rPr",
  "w:sectPr",
  "w:pPrChange",
];

export const RUN_PROPERTY_ORDER = [
  "w:rStyle",
  "w:rFonts",
  "w:b",
  "w:bCs",
  "w:i",
  "w:iCs",
  "w:caps",
  "w:smallCaps",
  "w:strike",
  "w:dstrike",
  "w:outline",
  "w:shadow",
  "w:emboss",
  "w:imprint",
  "w:noProof",
  "w:snapToGrid",
  "w:vanish",
  "w:webHidden",
  "w:color",
  "w:spacing",
  "w:w",
  "w:kern",
  "w:position",
  "w:sz",
  "w:szCs",
  "w:highlight",
  "w:u",
  "w:effect",
  "w:bdr",
  "w:shd",
  "w:fitText",
  "w:vertAlign",
  "w:rtl",
  "w:cs",
  "w:em",
  "w:lang",
  "w:eastAsianLayout",
  "w:specVanish",
  "w:oMath",
];

/**
 * Property XML (a "w:pPr" or "w:rPr" element's text, or "" for none) with one child set: `child`
 * replaces the child of the same name, or is inserted where the order puts it; undefined removes it.
 */
export function setPropertyChild(
  propertiesXml: string,
  wrapper: "w:pPr" | "w:rPr",
  name: string,
  childXml: string | undefined,
): string {
  const order = wrapper === "w:pPr" ? PARAGRAPH_PROPERTY_ORDER : RUN_PROPERTY_ORDER;
  const rank = (element: string) => {
    const index = order.indexOf(element);
    return index < 0 ? order.length : index;
  };
  const source = propertiesXml.trim() === "" ? `<${wrapper}></${wrapper}>` : propertiesXml;
  const [root] = scanXml(source);
  if (!root) return propertiesXml;
  const existing = root.children.find((element) => element.name === name);
  let result: string;
  if (existing) {
    result = source.slice(0, existing.start) + (childXml ?? "") + source.slice(existing.end);
  } else if (childXml === undefined) {
    return propertiesXml;
  } else {
    const after = root.children.find((element) => rank(element.name) > rank(name));
    const selfClosing = source[root.openEnd - 2] === "/";
    const at = after ? after.start : root.closeStart;
    if (selfClosing) {
      // An empty-element wrapper ("<w:rPr/>") is opened up to take the child.
      result = `<${wrapper}>${childXml}</${wrapper}>`;
    } else {
      result = source.slice(0, at) + childXml + source.slice(at);
    }
  }
  return result === `<${wrapper}></${wrapper}>` ? "" : result;
}
