// Small Word packages written by hand for the tests: only the parts a case needs.

import JSZip from "jszip";

export const NAMESPACES =
  'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ' +
  'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" ' +
  'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" ' +
  'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"';

export interface DocxParts {
  /** The inside of "w:body". */
  body: string;
  /** The inside of "w:styles". */
  styles?: string;
  /** The inside of "w:numbering". */
  numbering?: string;
  /** The inside of "w:settings". */
  settings?: string;
  /** "Relationship" elements of the main part. */
  rels?: string;
  /** Further parts by path. */
  parts?: Record<string, string | Uint8Array>;
}

export async function docx(parts: DocxParts): Promise<Uint8Array> {
  const zip = new JSZip();
  zip.file(
    "[Content_Types].xml",
    '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
  );
  zip.file(
    "word/document.xml",
    `<?xml version="1.0" encoding="UTF-8"?><w:document ${NAMESPACES}><w:body>${parts.body}</w:body></w:document>`,
  );
  if (parts.styles !== undefined) zip.file("word/styles.xml", `<w:styles ${NAMESPACES}>${parts.styles}</w:styles>`);
  if (parts.numbering !== undefined)
    zip.file("word/numbering.xml", `<w:numbering ${NAMESPACES}>${parts.numbering}</w:numbering>`);
  if (parts.settings !== undefined)
    zip.file("word/settings.xml", `<w:settings ${NAMESPACES}>${parts.settings}</w:settings>`);
  zip.file(
    "word/_rels/document.xml.rels",
    `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${parts.rels ?? ""}</Relationships>`,
  );
  for (const [path, content] of Object.entries(parts.parts ?? {})) zip.file(path, content);
  return zip.generateAsync({ type: "uint8array" });
}

/** A paragraph of runs; each run is [text, run properties XML]. */
export function paragraph(runs: ([string] | [string, string])[], pPr = ""): string {
  const body = runs
    .map(
      ([text, rPr = ""]) =>
        `<w:r>${rPr === "" ? "" : `<w:rPr>${rPr}</w:rPr>`}<w:t xml:space="preserve">${text}</w:t></w:r>`,
    )
    .join("");
  return `<w:p>${pPr === "" ? "" : `<w:pPr>${pPr}</w:pPr>`}${body}</w:p>`;
}
