// Spacing tightened by a factor so that a document that grew by a few lines keeps its page count:
// the space around paragraphs, automatic line spacing and the height of empty paragraphs shrink.

import { loadWord, type WordParagraph } from "../word/load";
import { attribute, child, scanXml, setPropertyChild, type XmlElement } from "../word/xml";

/** The narrowest automatic line spacing a tightening leaves, in 240ths of a line. */
const MIN_LINE = 216;

interface Edit {
  start: number;
  end: number;
  text: string;
}

function setAttribute(tag: string, name: string, value: string): string {
  const pattern = new RegExp(`\\s${name}="[^"]*"`);
  if (pattern.test(tag)) return tag.replace(pattern, ` ${name}="${value}"`);
  return tag.replace(/\s*(\/?>)$/, ` ${name}="${value}"$1`);
}

function sized(rPr: string, halfPoints: number): string {
  const withSize = setPropertyChild(rPr, "w:rPr", "w:sz", `<w:sz w:val="${halfPoints}"/>`);
  return setPropertyChild(withSize, "w:rPr", "w:szCs", `<w:szCs w:val="${halfPoints}"/>`);
}

function paragraphEdits(xml: string, paragraph: WordParagraph, factor: number): Edit[] {
  const edits: Edit[] = [];
  const { el, props } = paragraph;
  const pPr = child(el, "w:pPr");
  let pPrXml = pPr ? xml.slice(pPr.start, pPr.end) : "";
  const spacing = child(pPr, "w:spacing");
  let tag = spacing ? xml.slice(spacing.start, spacing.openEnd) : "<w:spacing/>";
  if (spacing && spacing.end > spacing.openEnd && !tag.endsWith("/>")) tag = `${tag.slice(0, -1)}/>`;
  const read = (name: string, resolved: number) => {
    const given = spacing ? attribute(xml, spacing, name) : undefined;
    const value = given === undefined ? resolved : Number(given);
    return Number.isFinite(value) ? value : resolved;
  };
  tag = setAttribute(tag, "w:before", String(Math.round(read("w:before", props.before * 20) * factor)));
  tag = setAttribute(tag, "w:after", String(Math.round(read("w:after", props.after * 20) * factor)));
  if (props.line.rule === "auto") {
    const line = Math.max(MIN_LINE, Math.round(read("w:line", props.line.mult * 240) * factor));
    tag = setAttribute(setAttribute(tag, "w:line", String(line)), "w:lineRule", "auto");
  }
  pPrXml = setPropertyChild(pPrXml, "w:pPr", "w:spacing", tag);

  const empty = !paragraph.pieces.some((piece) => piece.kind === "text" && piece.text.trim() !== "");
  if (empty) {
    // An empty paragraph is as tall as its mark; its runs are sized with it.
    const halfPoints = Math.max(2, Math.round(paragraph.mark.size * 2 * factor));
    const [root] = scanXml(pPrXml);
    const mark = child(root, "w:rPr");
    const markXml = mark ? pPrXml.slice(mark.start, mark.end) : "";
    pPrXml = setPropertyChild(pPrXml, "w:pPr", "w:rPr", sized(markXml, halfPoints));
    for (const run of runsOf(el)) {
      const rPr = child(run, "w:rPr");
      const updated = sized(rPr ? xml.slice(rPr.start, rPr.end) : "", halfPoints);
      edits.push(
        rPr
          ? { start: rPr.start, end: rPr.end, text: updated }
          : { start: run.openEnd, end: run.openEnd, text: updated },
      );
    }
  }
  edits.push(
    pPr ? { start: pPr.start, end: pPr.end, text: pPrXml } : { start: el.openEnd, end: el.openEnd, text: pPrXml },
  );
  return edits;
}

function runsOf(element: XmlElement): XmlElement[] {
  return element.children.flatMap((node) => (node.name === "w:r" ? [node] : node.name === "w:pPr" ? [] : runsOf(node)));
}

/** The Word file with every body paragraph's spacing multiplied by `factor`. */
export async function tightenDocx(bytes: Uint8Array, factor: number): Promise<Uint8Array> {
  const file = await loadWord(bytes, { pictures: false });
  const edits: Edit[] = [];
  for (const item of file.items) if (item.kind === "p") edits.push(...paragraphEdits(file.xml, item, factor));
  let xml = file.xml;
  for (const edit of edits.sort((a, b) => b.start - a.start))
    xml = xml.slice(0, edit.start) + edit.text + xml.slice(edit.end);
  file.parts.write("word/document.xml", xml);
  return file.parts.generate();
}
