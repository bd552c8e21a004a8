// The laid-out paragraphs written as a Word package: runs with the fonts, sizes and colours found,
// hyperlinks, one bullet list per bullet character, the page's size and margins.

import JSZip from "jszip";
import { escapeXml } from "../word/xml";
import { leadGlyph, type Layout, type Paragraph } from "./paragraphs";
import type { Glyph, Page } from "./read";

const W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const PACKAGE_RELS = "http://schemas.openxmlformats.org/package/2006/relationships";
const CONTENT = "application/vnd.openxmlformats-officedocument.wordprocessingml";
const HEADER = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';

const twips = (points: number) => Math.round(points * 20);
const halfPoints = (size: number) => Math.round(size * 2);

/** Text safe inside XML: markup escaped, characters XML cannot hold dropped. */
const escape = (text: string) =>
  escapeXml(text.replace(/[^\t\n\r\u0020-\uD7FF\uE000-\uFFFD\u{10000}-\u{10FFFF}]/gu, ""));

/** A tab between zones, styled like the glyph before it. */
interface Tab {
  tab: true;
  glyph: Glyph;
}

type Item = Glyph | Tab;

const isTab = (item: Item): item is Tab => "tab" in item;

function runKey(glyph: Glyph): string {
  return JSON.stringify([
    glyph.font,
    glyph.bold,
    glyph.italic,
    glyph.size,
    glyph.color,
    glyph.smallCaps === true,
    glyph.underline === true,
    glyph.link ?? null,
  ]);
}

function runProperties(glyph: Glyph): string {
  const font = escape(glyph.font);
  let xml = `<w:rFonts w:ascii="${font}" w:hAnsi="${font}" w:cs="${font}"/>`;
  if (glyph.bold) xml += "<w:b/><w:bCs/>";
  if (glyph.italic) xml += "<w:i/><w:iCs/>";
  if (glyph.smallCaps) xml += "<w:smallCaps/>";
  if (glyph.color !== "#000000") xml += `<w:color w:val="${glyph.color.slice(1).toUpperCase()}"/>`;
  xml += `<w:sz w:val="${halfPoints(glyph.size)}"/>`;
  if (glyph.underline || glyph.link !== undefined) xml += '<w:u w:val="single"/>';
  return `<w:rPr>${xml}</w:rPr>`;
}

/** Numbers link targets in order of first use. */
class Links {
  readonly targets: string[] = [];

  id(url: string): string {
    let index = this.targets.indexOf(url);
    if (index < 0) index = this.targets.push(url) - 1;
    return `rIdL${index + 1}`;
  }
}

/** The paragraph's glyphs in order: lines joined by a space, zones by a tab; the bullet left out. */
function items(paragraph: Paragraph): Item[] {
  const lead = leadGlyph(paragraph);
  const out: Item[] = [];
  paragraph.lines.forEach((line, index) => {
    if (index > 0) {
      const space: Glyph = { ...lead, ch: " " };
      delete space.link;
      delete space.underline;
      out.push(space);
    }
    line.zones.forEach((zone, at) => {
      if (at > 0) out.push({ tab: true, glyph: out[out.length - 1] as Glyph });
      out.push(...zone);
    });
  });
  return out;
}

function runs(paragraph: Paragraph, links: Links): string {
  const list = items(paragraph);
  const groups: { glyphs: Glyph[]; key: string }[] = [];
  let xml = "";
  const flush = () => {
    for (const { glyphs } of groups.splice(0)) {
      const text = escape(glyphs.map((glyph) => glyph.ch).join(""));
      const run = `<w:r>${runProperties(glyphs[0]!)}<w:t xml:space="preserve">${text}</w:t></w:r>`;
      const link = glyphs[0]!.link;
      xml +=
        link !== undefined && glyphs.every((glyph) => glyph.link === link)
          ? `<w:hyperlink r:id="${links.id(link)}">${run}</w:hyperlink>`
          : run;
    }
  };
  list.forEach((item, index) => {
    if (isTab(item)) {
      flush();
      xml += `<w:r>${runProperties(item.glyph)}<w:tab/></w:r>`;
      return;
    }
    const key = runKey(item);
    const last = groups[groups.length - 1];
    if (last && last.key === key) {
      last.glyphs.push(item);
      return;
    }
    // A plain space between two runs goes with the earlier one, unless a link would take it in.
    const next = list[index + 1];
    if (
      last &&
      item.ch === " " &&
      item.link === undefined &&
      last.glyphs[0]!.link === undefined &&
      next !== undefined &&
      !isTab(next)
    ) {
      last.glyphs.push(item);
      return;
    }
    groups.push({ glyphs: [item], key });
  });
  flush();
  return xml;
}

interface Numbering {
  ch: string;
  paragraph: Paragraph;
}

function indentation(paragraph: Paragraph): string {
  if (paragraph.left === 0 && paragraph.firstLine === 0) return "";
  const first =
    paragraph.firstLine < 0
      ? ` w:hanging="${twips(-paragraph.firstLine)}"`
      : paragraph.firstLine > 0
        ? ` w:firstLine="${twips(paragraph.firstLine)}"`
        : "";
  return `<w:ind w:left="${twips(paragraph.left)}"${first}/>`;
}

function paragraphXml(paragraph: Paragraph, numbering: Numbering[], links: Links): string {
  let props = "";
  if (paragraph.pageBreak) props += "<w:pageBreakBefore/>";
  if (paragraph.bullet) {
    let index = numbering.findIndex((list) => list.ch === paragraph.bullet!.ch);
    if (index < 0) index = numbering.push({ ch: paragraph.bullet.ch, paragraph }) - 1;
    props += `<w:numPr><w:ilvl w:val="0"/><w:numId w:val="${index + 1}"/></w:numPr>`;
  }
  if (paragraph.border) {
    const { width, space, color } = paragraph.border;
    props +=
      `<w:pBdr><w:bottom w:val="single" w:sz="${Math.max(2, Math.round(width * 8))}" ` +
      `w:space="${Math.round(space)}" w:color="${color.slice(1).toUpperCase()}"/></w:pBdr>`;
  }
  if (paragraph.tabs.length > 0) {
    props += `<w:tabs>${paragraph.tabs.map((tab) => `<w:tab w:val="${tab.align}" w:pos="${twips(tab.pos)}"/>`).join("")}</w:tabs>`;
  }
  props += `<w:spacing w:before="${twips(paragraph.before)}" w:after="0" w:line="${Math.round(paragraph.mult * 240)}" w:lineRule="auto"/>`;
  props += indentation(paragraph);
  if (paragraph.align !== "left") props += `<w:jc w:val="${paragraph.align}"/>`;
  props += runProperties(leadGlyph(paragraph));
  return `<w:p><w:pPr>${props}</w:pPr>${runs(paragraph, links)}</w:p>`;
}

function numberingXml(numbering: Numbering[]): string {
  const lists = numbering.map(({ ch, paragraph }, index) => {
    const glyph = paragraph.bullet!.glyph;
    const font = escape(glyph.font);
    const color = glyph.color !== "#000000" ? `<w:color w:val="${glyph.color.slice(1).toUpperCase()}"/>` : "";
    return (
      `<w:abstractNum w:abstractNumId="${index + 1}"><w:multiLevelType w:val="singleLevel"/>` +
      `<w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/><w:lvlText w:val="${escape(ch)}"/>` +
      `<w:lvlJc w:val="left"/><w:pPr>${indentation(paragraph)}</w:pPr>` +
      `<w:rPr><w:rFonts w:ascii="${font}" w:hAnsi="${font}" w:cs="${font}"/>${color}<w:sz w:val="${halfPoints(glyph.size)}"/></w:rPr>` +
      `</w:lvl></w:abstractNum>`
    );
  });
  const nums = numbering.map(
    (_, index) => `<w:num w:numId="${index + 1}"><w:abstractNumId w:val="${index + 1}"/></w:num>`,
  );
  return `${HEADER}<w:numbering xmlns:w="${W}">${lists.join("")}${nums.join("")}</w:numbering>`;
}

function section(layout: Layout, pages: readonly Page[]): string {
  const first = pages[0]!;
  const { c, d } = layout.edges;
  const lowest = Math.max(...layout.paragraphs.flatMap((paragraph) => paragraph.lines.map((line) => line.y)));
  const bottom = Math.max(0, Math.min(36, first.height - lowest - 10));
  return (
    `<w:sectPr><w:pgSz w:w="${twips(first.width)}" w:h="${twips(first.height)}"/>` +
    `<w:pgMar w:top="${twips(layout.topMargin)}" w:right="${twips(Math.max(0, first.width - d))}" ` +
    `w:bottom="${twips(bottom)}" w:left="${twips(c)}" w:header="0" w:footer="0" w:gutter="0"/></w:sectPr>`
  );
}

/** The Word package, deflated. */
export function writeDocx(layout: Layout, pages: readonly Page[]): Promise<Uint8Array> {
  const numbering: Numbering[] = [];
  const links = new Links();
  const body = layout.paragraphs.map((paragraph) => paragraphXml(paragraph, numbering, links)).join("");
  const document =
    `${HEADER}<w:document xmlns:w="${W}" xmlns:r="${R}"><w:body>` +
    `${body}${section(layout, pages)}</w:body></w:document>`;
  const lead = escape(leadGlyph(layout.paragraphs[0]!).font);
  const styles =
    `${HEADER}<w:styles xmlns:w="${W}"><w:docDefaults><w:rPrDefault><w:rPr>` +
    `<w:rFonts w:ascii="${lead}" w:hAnsi="${lead}" w:cs="${lead}"/><w:sz w:val="20"/><w:lang w:val="en-US"/>` +
    `</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr>` +
    `</w:pPrDefault></w:docDefaults>` +
    `<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style></w:styles>`;
  const settings = `${HEADER}<w:settings xmlns:w="${W}"><w:defaultTabStop w:val="720"/></w:settings>`;
  const hyperlinks = links.targets.map(
    (url, index) =>
      `<Relationship Id="rIdL${index + 1}" Type="${R}/hyperlink" Target="${escape(url)}" TargetMode="External"/>`,
  );
  const documentRels =
    `${HEADER}<Relationships xmlns="${PACKAGE_RELS}">` +
    `<Relationship Id="rId1" Type="${R}/styles" Target="styles.xml"/>` +
    `<Relationship Id="rId2" Type="${R}/numbering" Target="numbering.xml"/>` +
    `<Relationship Id="rId3" Type="${R}/settings" Target="settings.xml"/>` +
    `${hyperlinks.join("")}</Relationships>`;
  const contentTypes =
    `${HEADER}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
    `<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>` +
    `<Default Extension="xml" ContentType="application/xml"/>` +
    `<Override PartName="/word/document.xml" ContentType="${CONTENT}.document.main+xml"/>` +
    `<Override PartName="/word/styles.xml" ContentType="${CONTENT}.styles+xml"/>` +
    `<Override PartName="/word/numbering.xml" ContentType="${CONTENT}.numbering+xml"/>` +
    `<Override PartName="/word/settings.xml" ContentType="${CONTENT}.settings+xml"/></Types>`;
  const rootRels =
    `${HEADER}<Relationships xmlns="${PACKAGE_RELS}">` +
    `<Relationship Id="rId1" Type="${R}/officeDocument" Target="word/document.xml"/></Relationships>`;
  const zip = new JSZip();
  zip.file("[Content_Types].xml", contentTypes);
  zip.file("_rels/.rels", rootRels);
  zip.file("word/document.xml", document);
  zip.file("word/styles.xml", styles);
  zip.file("word/numbering.xml", numberingXml(numbering));
  zip.file("word/settings.xml", settings);
  zip.file("word/_rels/document.xml.rels", documentRels);
  return zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
}
