// A small Word résumé written by hand for the editor's tests and benchmark: a title, a contact line
// with a link, headings, job lines whose dates sit on a right tab stop, and bulleted items.

import { docx, paragraph } from "../../word/testing/docx";

export const BULLETS =
  '<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/><w:lvlText w:val="•"/>' +
  '<w:pPr><w:ind w:left="360" w:hanging="360"/></w:pPr></w:lvl></w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>';

const FONT = '<w:rFonts w:ascii="Georgia" w:hAnsi="Georgia"/>';
const BODY = `${FONT}<w:sz w:val="22"/>`;
const BOLD = `${FONT}<w:b/><w:sz w:val="22"/>`;
const ITALIC = `${FONT}<w:i/><w:sz w:val="22"/>`;
const HEADING = `${FONT}<w:b/><w:sz w:val="28"/>`;

const job = (role: string, place: string, dates: string) =>
  `<w:p><w:pPr><w:tabs><w:tab w:val="right" w:pos="9360"/></w:tabs><w:spacing w:before="240"/></w:pPr>` +
  `<w:r><w:rPr>${BOLD}</w:rPr><w:t>${role}</w:t></w:r><w:r><w:rPr>${BODY}</w:rPr><w:t xml:space="preserve">, ${place}</w:t></w:r>` +
  `<w:r><w:rPr>${BODY}</w:rPr><w:tab/><w:t>${dates}</w:t></w:r></w:p>`;

const bullet = (runs: ([string] | [string, string])[]) =>
  paragraph(
    runs.map(([text, rPr = BODY]) => [text, rPr]),
    '<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr><w:spacing w:before="60"/>',
  );

export const RESUME_BODY = [
  paragraph([["Jane Doe", `${FONT}<w:sz w:val="44"/>`]], '<w:pStyle w:val="Title"/>'),
  `<w:p><w:r><w:rPr>${BODY}</w:rPr><w:t xml:space="preserve">jane@doe.com | +1 555 123 4567 | </w:t></w:r>` +
    `<w:hyperlink r:id="rId9"><w:r><w:rPr>${BODY}<w:color w:val="1155CC"/><w:u w:val="single"/></w:rPr><w:t>janedoe.dev</w:t></w:r></w:hyperlink></w:p>`,
  paragraph([["Experience", HEADING]], '<w:spacing w:before="360"/>'),
  job("Senior Engineer", "Korvel", "2022 – Present"),
  bullet([["Built "], ["fast", BOLD], [" "], ["search", ITALIC], [" tools for 3 teams"]]),
  bullet([["Cut build times by 40%"]]),
  job("Engineer", "Arden", "2019 – 2022"),
  bullet([["Moved billing to a new platform"]]),
  paragraph([["Education", HEADING]], '<w:spacing w:before="360"/>'),
  paragraph([["BSc Computer Science, Lund University", BODY]]),
  '<w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr>',
].join("");

export const RESUME_OUTLINE = [
  "# Jane Doe",
  "jane@doe.com | +1 555 123 4567 | [janedoe.dev](https://janedoe.dev)",
  "## Experience",
  "**Senior Engineer**, Korvel ⇥ 2022 – Present",
  "- Built **fast** *search* tools for 3 teams",
  "- Cut build times by 40%",
  "**Engineer**, Arden ⇥ 2019 – 2022",
  "- Moved billing to a new platform",
  "## Education",
  "BSc Computer Science, Lund University",
].join("\n");

export function resume(body = RESUME_BODY): Promise<Uint8Array> {
  return docx({
    body,
    numbering: BULLETS,
    rels: '<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="https://janedoe.dev" TargetMode="External"/>',
  });
}

const cell = (text: string) => `<w:tc><w:p><w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p></w:tc>`;
const row = (...texts: string[]) => `<w:tr>${texts.map(cell).join("")}</w:tr>`;

/** A short plan with a three-row table between its paragraphs, one cell holding a bar. */
export function plan(): Promise<Uint8Array> {
  return docx({
    body: [
      paragraph([["Launch plan", HEADING]]),
      paragraph([["Who does what before the launch:", BODY]]),
      `<w:tbl><w:tblGrid><w:gridCol w:w="4000"/><w:gridCol w:w="4000"/></w:tblGrid>` +
        `${row("Owner", "Task")}${row("Ana", "Budget | forecast")}${row("Ben", "Slides")}</w:tbl>`,
      paragraph([["| Ask Ben first.", BODY]]),
      paragraph([["The launch is on Friday.", BODY]]),
    ].join(""),
  });
}

export const PLAN_OUTLINE = [
  "## Launch plan",
  "Who does what before the launch:",
  "[Table 1, kept as it is]",
  "| Owner | Task |",
  "| --- | --- |",
  "| Ana | Budget \\| forecast |",
  "| Ben | Slides |",
  "\\| Ask Ben first.",
  "The launch is on Friday.",
].join("\n");

const table = (...rows: string[]) =>
  `<w:tbl><w:tblGrid><w:gridCol w:w="4000"/><w:gridCol w:w="4000"/></w:tblGrid>${rows.join("")}</w:tbl>`;

/** A price list whose second cell holds a paragraph and then a table of its own, one cell with a bar. */
export function nestedPrices(): Promise<Uint8Array> {
  const inner = table(row("Small", "3 €"), row("Large", "5 € | 6 €"));
  return docx({
    body: table(
      row("Item", "Prices"),
      `<w:tr>${cell("Tea")}<w:tc><w:p><w:r><w:t>By size:</w:t></w:r></w:p>${inner}<w:p/></w:tc></w:tr>`,
    ),
  });
}
