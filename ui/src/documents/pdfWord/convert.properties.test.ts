// PDFs come from anywhere: whatever the bytes or the drawing commands, the conversion answers a
// Word file or a reason, or fails with the PDF library's own error, never with another failure.

import fc from "fast-check";
import { beforeAll, describe, expect, it } from "vitest";
import { propertyRuns } from "../../lib/testing/properties";
import { readFontsFromDisk } from "../testing/fonts";
import { handPdf } from "../testing/handPdf";
import { loadWord } from "../word/load";
import { pdfToWord } from "./convert";

beforeAll(() => readFontsFromDisk());

/**
 * Fails the test unless the conversion gives a Word file that loads or a reason, or fails with one
 * of the PDF library's exceptions (its errors are named "…Exception"; a fault of the reader's own
 * code would be a TypeError, a RangeError or the like).
 */
async function convertedOrLibraryError(bytes: Uint8Array): Promise<void> {
  let result: Awaited<ReturnType<typeof pdfToWord>>;
  try {
    result = await pdfToWord(bytes);
  } catch (error) {
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).name).toMatch(/Exception$/);
    return;
  }
  expect(result.pages).toBeGreaterThanOrEqual(0);
  if ("docx" in result) await loadWord(result.docx);
  else expect(result.why).not.toBe("");
}

// Enough text to convert, a rule under it and a coloured bar, so that changes to it can reach
// every step of the conversion.
const TEXT =
  "BT /F1 12 Tf 72 720 Td (A first line of plain words to read) Tj 0 -14 Td (and a second one under it.) Tj ET\n" +
  "72 700 m 540 700 l S 1 0 0 rg 72 650 468 2 re f\n";

// Operators of a content stream with operands of every kind, right and wrong.
const CONTENT_PIECES = [
  "BT",
  "ET",
  "q",
  "Q",
  "cm",
  "Tf",
  "/F1",
  "/F9",
  "Td",
  "TD",
  "Tm",
  "T*",
  "Tj",
  "TJ",
  "'",
  '"',
  "Tc",
  "Tw",
  "Tz",
  "TL",
  "Ts",
  "Tr",
  "m",
  "l",
  "c",
  "re",
  "h",
  "S",
  "s",
  "f",
  "f*",
  "B",
  "b",
  "n",
  "W",
  "rg",
  "RG",
  "g",
  "k",
  "w",
  "gs",
  "Do",
  "sh",
  "0",
  "1",
  "-1",
  "12",
  "0.001",
  "720",
  "1e9",
  "-1e9",
  "(Some words)",
  "[(a)-250(b)]",
  "<4142>",
  "(",
  ")",
  "[",
  "]",
  "<<",
  ">>",
  "/Name",
  "null",
];

const content = fc.array(fc.constantFrom(...CONTENT_PIECES), { maxLength: 60 }).map((pieces) => pieces.join(" "));
const coordinate = fc.oneof(fc.integer({ min: -1000, max: 1000 }), fc.constantFrom(1e30, -1e30));
const link = fc.option(
  fc
    .tuple(coordinate, coordinate, coordinate, coordinate)
    .map(
      (rect) =>
        `/Annots [<< /Type /Annot /Subtype /Link /Rect [${rect.join(" ")}] /A << /S /URI /URI (https://example.com/) >> >>]`,
    ),
  { nil: "" },
);

describe("any PDF", () => {
  it("converts, is refused or fails with the library's error, whatever its bytes", async () => {
    await fc.assert(fc.asyncProperty(fc.uint8Array({ maxLength: 600 }), convertedOrLibraryError), propertyRuns(30));
  });

  it("converts or is refused whatever it draws", async () => {
    await fc.assert(
      fc.asyncProperty(content, link, async (drawn, annotations) => {
        await convertedOrLibraryError(handPdf(TEXT + drawn, annotations));
      }),
      propertyRuns(30),
    );
  });

  it("converts, is refused or fails with the library's error when a real file is damaged or cut", async () => {
    const original = handPdf(TEXT);
    const change = fc.tuple(fc.nat(), fc.integer({ min: 0, max: 255 }));
    await fc.assert(
      fc.asyncProperty(fc.array(change, { minLength: 1, maxLength: 8 }), fc.option(fc.nat()), async (changes, cut) => {
        const bytes = original.slice(0, cut === null ? undefined : cut % original.length);
        for (const [at, value] of changes) bytes[at % bytes.length] = value;
        await convertedOrLibraryError(bytes);
      }),
      propertyRuns(30),
    );
  });
});
