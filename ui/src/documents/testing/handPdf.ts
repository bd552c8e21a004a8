// PDFs written by hand for the tests, around a content stream of drawing commands.

/** A stream object's text: its dictionary entries, then the content. */
export const streamObject = (content: string, entries = "") =>
  `<< /Length ${content.length} ${entries}>>\nstream\n${content}\nendstream`;

/** A PDF of these objects, numbered from 1 in order; the first is the catalog. */
export function objectsPdf(objects: readonly string[]): Uint8Array {
  const pieces = ["%PDF-1.4\n"];
  let length = pieces[0]!.length;
  const offsets = objects.map((body, index) => {
    const offset = length;
    const piece = `${index + 1} 0 obj\n${body}\nendobj\n`;
    pieces.push(piece);
    length += piece.length;
    return offset;
  });
  pieces.push(`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`);
  for (const offset of offsets) pieces.push(`${String(offset).padStart(10, "0")} 00000 n \n`);
  pieces.push(`trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${length}\n%%EOF\n`);
  return new TextEncoder().encode(pieces.join(""));
}

/**
 * A one-page PDF (US Letter) around a content stream, with Helvetica as /F1; `pageEntries` adds
 * entries to the page's dictionary, such as its annotations, and `more` adds objects from number 6.
 */
export function handPdf(content: string, pageEntries = "", more: readonly string[] = []): Uint8Array {
  return objectsPdf([
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R ${pageEntries}>>`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    streamObject(content),
    ...more,
  ]);
}
