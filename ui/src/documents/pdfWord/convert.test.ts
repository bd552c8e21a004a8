import { beforeAll, describe, expect, it } from "vitest";
import { wordPdf } from "../maker/wordPdf";
import { renderDefinition } from "../pdf";
import { readFontsFromDisk } from "../testing/fonts";
import { type BinaryStream, handPdf, objectsPdf, streamObject, zeroFlate } from "../testing/handPdf";
import { loadWord, type WordFile, type WordParagraph } from "../word/load";
import { docx, paragraph } from "../word/testing/docx";
import { pdfToWord } from "./convert";
import { COLUMNS, NO_TEXT, PICTURES, ROTATED, SHAPES, TOO_MUCH_TO_SORT } from "./lines";
import { fontStyle, READING_LIMITS, TOO_MUCH_DRAWING, TOO_MUCH_MEMORY, TOO_MUCH_TEXT } from "./read";

beforeAll(() => readFontsFromDisk());

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

const GREY_PIXEL =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNoaGgAAAMEAYFL09IQAAAAAElFTkSuQmCC";

const LOREM =
  "Plain words fill this paragraph so that it runs over more than one line on the page and shows how the lines join.";

/** A PDF made by the document library from a page description in the Liberation Sans face. */
async function madePdf(content: unknown[], extra: object = {}): Promise<Uint8Array> {
  const definition = {
    pageSize: "LETTER",
    pageMargins: 72,
    content,
    defaultStyle: { font: "Sans", fontSize: 11 },
    ...extra,
  };
  return (await renderDefinition(definition)).bytes;
}

async function converted(pdf: Uint8Array): Promise<WordFile> {
  const result = await pdfToWord(pdf);
  if (!("docx" in result)) throw new Error(`refused: ${result.why}`);
  return loadWord(result.docx);
}

const paragraphs = (file: WordFile) => file.items.filter((item): item is WordParagraph => item.kind === "p");

/** A paragraph's text with its tabs as "\t". */
const textOf = (item: WordParagraph) =>
  item.pieces.map((piece) => (piece.kind === "text" ? piece.text : piece.kind === "tab" ? "\t" : "")).join("");

const find = (file: WordFile, start: string) => {
  const found = paragraphs(file).find((item) => textOf(item).startsWith(start));
  if (!found) throw new Error(`No paragraph starts with “${start}” in ${JSON.stringify(paragraphs(file).map(textOf))}`);
  return found;
};

it.each([
  ["ABCDEF+Arial-BoldMT", "Arial", true, false],
  ["TimesNewRomanPS-BoldItalicMT", "Times New Roman", true, true],
  ["Calibri,Italic", "Calibri", false, true],
  ["QWERTY+LiberationSans", "Liberation Sans", false, false],
  ["Helvetica-Oblique", "Helvetica", false, true],
  ["MinionPro-It", "Minion Pro", false, true],
  ["SourceSansPro-Semibold", "Source Sans Pro", true, false],
  ["GeorgiaBoldItalic", "Georgia", true, true],
  ["ABCDEF+", "Arial", false, false],
])("reads the font name %s as its family, weight and slant", (name, family, bold, italic) => {
  expect(fontStyle(name)).toEqual({ family, bold, italic });
});

describe("converting text PDFs", { timeout: 60_000 }, () => {
  it("turns a résumé's dates on the right into right tab stops", async () => {
    const entry = (role: string, dates: string) =>
      paragraph([[role, "<w:b/>"], ["\t"], [dates]], '<w:tabs><w:tab w:val="right" w:pos="9360"/></w:tabs>').replace(
        '<w:t xml:space="preserve">\t</w:t>',
        "<w:tab/>",
      );
    const body = [
      paragraph([["Ann Lee", '<w:sz w:val="40"/>']], '<w:jc w:val="center"/>'),
      entry("Engineer at Northwind", "2019 – 2024"),
      paragraph([[LOREM]]),
      // An empty paragraph in Calibri: its no-break space has no text in the PDF's font.
      '<w:p><w:pPr><w:rPr><w:rFonts w:ascii="Calibri"/></w:rPr></w:pPr><w:r><w:br w:type="page"/></w:r></w:p>',
      entry("Developer at Contoso", "2015 – 2019"),
      paragraph([[LOREM]]),
    ].join("");
    const pdf = await wordPdf(await docx({ body }));
    const result = await pdfToWord(pdf.bytes);
    expect(result.pages).toBe(2);
    const file = await converted(pdf.bytes);
    expect(paragraphs(file).map(textOf)).toEqual([
      "Ann Lee",
      "Engineer at Northwind\t2019 – 2024",
      LOREM,
      "Developer at Contoso\t2015 – 2019",
      LOREM,
    ]);
    const job = find(file, "Engineer");
    expect(job.props.tabs).toHaveLength(1);
    expect(job.props.tabs[0]!.align).toBe("right");
    expect(job.props.tabs[0]!.pos).toBeCloseTo(468, 0);
    expect(job.pieces[0]).toMatchObject({ kind: "text", props: { bold: true } });
    expect(find(file, "Ann Lee").props.align).toBe("center");
    expect(paragraphs(file).map((item) => item.props.pageBreakBefore)).toEqual([false, false, false, true, false]);
    expect(file.page).toMatchObject({ width: 612, height: 792, left: 72 });
  });

  it("keeps a full-width rule as a bottom border and a short one as underlining", async () => {
    const pdf = await madePdf([
      { text: "Experience", fontSize: 16, bold: true, color: "#1f4e79" },
      { canvas: [{ type: "line", x1: 0, y1: 3, x2: 468, y2: 3, lineWidth: 1, lineColor: "#1f4e79" }] },
      { text: ["Some words and ", { text: "highlighted", decoration: "underline" }, " ones."], margin: [0, 8, 0, 0] },
      { text: LOREM },
    ]);
    const file = await converted(pdf);
    const heading = find(file, "Experience");
    expect(heading.props.bottom).toMatchObject({ width: 1, color: "#1f4e79" });
    expect(heading.pieces[0]).toMatchObject({
      props: { bold: true, color: "#1f4e79", size: 16, font: "Liberation Sans" },
    });
    const underlined = find(file, "Some words")
      .pieces.filter((piece) => piece.kind === "text" && piece.props.underline)
      .map((piece) => (piece.kind === "text" ? piece.text : ""));
    expect(underlined.join("").trim()).toBe("highlighted");
    expect(find(file, "Plain words").props.bottom).toBeUndefined();
  });

  it("makes a bulleted list with hanging indents one numbering whose items keep their wrapped lines", async () => {
    const numbering =
      '<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/>' +
      '<w:lvlText w:val="•"/><w:pPr><w:ind w:left="720" w:hanging="360"/></w:pPr></w:lvl></w:abstractNum>' +
      '<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>';
    const item = (text: string) => paragraph([[text]], '<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>');
    const items = [`First point. ${LOREM}`, "Second point, short.", `Third point. ${LOREM} ${LOREM}`];
    const body = [
      paragraph([["What was done"]]),
      ...items.map(item),
      paragraph([["Closing words after the list."]]),
    ].join("");
    const pdf = await wordPdf(await docx({ body, numbering }));
    const file = await converted(pdf.bytes);
    expect(paragraphs(file).map(textOf)).toEqual(["What was done", ...items, "Closing words after the list."]);
    const listed = paragraphs(file).filter((found) => found.props.numbering);
    expect(listed.map(textOf)).toEqual(items);
    const ids = new Set(listed.map((found) => found.props.numbering!.numId));
    expect(ids.size).toBe(1);
    const level = file.lists.get([...ids][0]!)!.get(0)!;
    expect(level).toMatchObject({ format: "bullet", text: "•" });
    for (const found of listed) {
      expect(found.props.left).toBeCloseTo(36, 0);
      expect(found.props.firstLine).toBeCloseTo(-18, 0);
    }
    expect(find(file, "Closing").props.numbering).toBeUndefined();
  });

  it("finds a word in small capitals and a link over a word", async () => {
    const body = [
      paragraph([["The "], ["Talvoria", "<w:smallCaps/>"], [" assistant keeps the look of the files it edits."]]),
      paragraph([[LOREM]]),
    ].join("");
    const fromWord = await converted((await wordPdf(await docx({ body }))).bytes);
    const small = find(fromWord, "The").pieces.filter((piece) => piece.kind === "text" && piece.props.smallCaps);
    expect(small.map((piece) => (piece.kind === "text" ? piece.text.trim() : ""))).toEqual(["Talvoria"]);

    const linked = await converted(
      await madePdf([
        { text: ["Read more on the ", { text: "website", link: "https://example.com/docs" }, " before you start."] },
        { text: LOREM },
      ]),
    );
    const pieces = find(linked, "Read more").pieces.flatMap((piece) =>
      piece.kind === "text" ? [[piece.text, piece.link ?? null, piece.props.underline] as const] : [],
    );
    expect(pieces).toEqual([
      ["Read more on the ", null, false],
      ["website", "https://example.com/docs", true],
      [" before you start.", null, false],
    ]);
  });

  it("puts back the spaces a PDF leaves out and drops text drawn twice for boldness", async () => {
    const file = await converted(
      handPdf(
        "BT /F1 12 Tf 72 700 Td (Heavy title) Tj ET\n" +
          "BT /F1 12 Tf 72.2 700 Td (Heavy title) Tj ET\n" +
          "BT /F1 12 Tf 72 680 Td [(Words)-280(set)-280(apart)-280(by)-280(kerning)-280(alone.)] TJ ET",
      ),
    );
    expect(paragraphs(file).map(textOf)).toEqual(["Heavy title", "Words set apart by kerning alone."]);
    expect(paragraphs(file)[1]!.pieces[0]).toMatchObject({ props: { font: "Helvetica", size: 12 } });
  });

  it.each([
    ["too few glyphs", () => madePdf([{ text: "Hi there" }]), NO_TEXT],
    [
      "a page-sized picture",
      () => madePdf([{ text: LOREM }, { image: GREY_PIXEL, width: 400, height: 500 }]),
      PICTURES,
    ],
    [
      "a coloured background",
      () =>
        madePdf([
          { canvas: [{ type: "rect", x: 0, y: 0, w: 468, h: 120, color: "#dde8f5" }] },
          { text: LOREM, margin: [0, -110, 0, 0] },
        ]),
      SHAPES,
    ],
    [
      "a picture over a coloured background answers the first reason",
      () =>
        madePdf([
          { canvas: [{ type: "rect", x: 0, y: 0, w: 468, h: 120, color: "#dde8f5" }] },
          { text: LOREM },
          { image: GREY_PIXEL, width: 200, height: 200 },
        ]),
      PICTURES,
    ],
    [
      "rotated text",
      async () =>
        handPdf(
          "BT /F1 12 Tf 1 0 0 1 72 700 Tm (An upright line of text to start with.) Tj ET\n" +
            "BT /F1 12 Tf 0 1 -1 0 300 200 Tm (This line runs up the side of the page.) Tj ET",
        ),
      ROTATED,
    ],
    [
      "two columns",
      () =>
        madePdf([
          {
            columns: [{ text: `${LOREM} ${LOREM} ${LOREM}` }, { text: `${LOREM} ${LOREM} ${LOREM}` }],
            columnGap: 36,
          },
        ]),
      COLUMNS,
    ],
  ])("refuses %s", async (_name, make, why) => {
    const result = await pdfToWord(await make());
    expect(result).toEqual({ why, pages: 1 });
  });

  it("fails with the PDF library's error on a file it cannot open", async () => {
    await expect(pdfToWord(new TextEncoder().encode("not a PDF at all"))).rejects.toThrow(/PDF/);
  });
});

describe("files made to take more than a document to edit", { timeout: 60_000 }, () => {
  /**
   * One page that draws `drawing` 10^depth times: each form draws the one below it ten times, so a
   * file of a few kilobytes draws millions of times.
   */
  function nested(drawing: string, depth: number): Uint8Array {
    const forms = Array.from({ length: depth + 1 }, (_, level) => {
      const content = level === 0 ? drawing : `/X${level - 1} Do `.repeat(10);
      const below = level === 0 ? "" : `/XObject << /X${level - 1} ${5 + level} 0 R >>`;
      return streamObject(
        content,
        `/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> ${below} >> `,
      );
    });
    return handPdf(`/X${depth} Do`, `/Resources << /XObject << /X${depth} ${6 + depth} 0 R >> >>`, forms);
  }

  function pages(count: number): Uint8Array {
    const kids = Array.from({ length: count }, (_, index) => `${index + 3} 0 R`).join(" ");
    return objectsPdf([
      "<< /Type /Catalog /Pages 2 0 R >>",
      `<< /Type /Pages /Kids [${kids}] /Count ${count} >>`,
      ...Array.from({ length: count }, () => "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"),
    ]);
  }

  it.each([
    ["40,000 pages", () => pages(40_000), undefined, "it is too long to convert (more than 200 pages)"],
    [
      "ten million characters in 2 KB",
      () => nested("BT /F1 12 Tf 72 700 Td (0123456789) Tj ET", 6),
      { characters: 50_000 },
      TOO_MUCH_TEXT,
    ],
    ["ten thousand shapes", () => nested("0 0 1 1 re f", 4), { operators: 2_000 }, TOO_MUCH_DRAWING],
  ])("refuses %s with its reason", async (_case, made, lowered, why) => {
    const pdf = made();
    expect(pdf.length).toBeLessThan(5_000_000);
    const result = await pdfToWord(pdf, lowered && { ...READING_LIMITS, ...lowered });
    expect(result).toMatchObject({ why });
  });

  const WORDS = "BT /F1 12 Tf 72 720 Td (Words on the page before the hostile part of it.) Tj ET";
  const HELVETICA = "/F1 5 0 R";

  /**
   * A page of words in Helvetica (object 5) with the resources, more content and the objects from
   * number 6.
   */
  const onePage = (resources: string, content: string, objects: readonly (string | BinaryStream)[]) =>
    objectsPdf([
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << ${resources} >> >>`,
      streamObject(`${WORDS}\n${content}`),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      ...objects,
    ]);

  /**
   * Forms numbered from `first`, the first drawing a shape and each next one the one before ten
   * times: the last draws the shape 10^depth times.
   */
  const forms = (first: number, depth: number) =>
    Array.from({ length: depth + 1 }, (_, level) =>
      streamObject(
        level === 0 ? "0 0 1 1 re f" : "/X Do ".repeat(10),
        "/Type /XObject /Subtype /Form /BBox [0 0 612 792] " +
          (level === 0 ? "" : `/Resources << /XObject << /X ${first + level - 1} 0 R >> >> `),
      ),
    );

  const DEPTH = 6;
  const PICTURE_BYTES = 16_000 * 16_000 * 3;

  const hostile: [string, () => Uint8Array, string][] = [
    [
      "a Type3 glyph drawing forms within forms",
      () =>
        onePage(`/Font << ${HELVETICA} /T3 6 0 R >>`, "BT /T3 12 Tf 72 680 Td (aaaa) Tj ET", [
          "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0]" +
            " /CharProcs << /a 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97" +
            ` /LastChar 97 /Widths [1000] /Resources << /XObject << /X ${8 + DEPTH} 0 R >> >> >>`,
          streamObject("1000 0 0 0 1000 1000 d1 /X Do"),
          ...forms(8, DEPTH),
        ]),
      TOO_MUCH_DRAWING,
    ],
    [
      "a tiling pattern drawing forms within forms",
      () =>
        onePage(`/Font << ${HELVETICA} >> /Pattern << /P 6 0 R >>`, "/Pattern cs /P scn 72 72 100 100 re f", [
          streamObject(
            "/X Do",
            "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10" +
              ` /Resources << /XObject << /X ${7 + DEPTH} 0 R >> >> `,
          ),
          ...forms(7, DEPTH),
        ]),
      TOO_MUCH_DRAWING,
    ],
    [
      "a font program that inflates to a gigabyte",
      () =>
        onePage(`/Font << ${HELVETICA} /F2 6 0 R >>`, "BT /F2 12 Tf 72 680 Td (More words in the font.) Tj ET", [
          "<< /Type /Font /Subtype /TrueType /BaseFont /Hostile /FirstChar 32 /LastChar 126 /FontDescriptor 7 0 R >>",
          "<< /Type /FontDescriptor /FontName /Hostile /Flags 32 /FontBBox [0 0 1000 1000] /ItalicAngle 0" +
            " /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 8 0 R >>",
          { entries: `/Filter /FlateDecode /Length1 ${GIB}`, data: zeroFlate(GIB) },
        ]),
      TOO_MUCH_MEMORY,
    ],
    [
      // Drawn over most of the page, it is refused as any picture is, without being decoded.
      "a picture of 16,000 × 16,000 pixels",
      () =>
        onePage(`/Font << ${HELVETICA} >> /XObject << /Im 6 0 R >>`, "q 400 0 0 400 100 200 cm /Im Do Q", [
          {
            entries:
              "/Type /XObject /Subtype /Image /Width 16000 /Height 16000 /ColorSpace /DeviceRGB" +
              " /BitsPerComponent 8 /Filter /FlateDecode",
            data: zeroFlate(PICTURE_BYTES - (PICTURE_BYTES % MIB) + MIB),
          },
        ]),
      PICTURES,
    ],
  ];

  it.each(hostile)("refuses %s within a few hundred megabytes", async (_case, made, why) => {
    const pdf = made();
    expect(pdf.length).toBeLessThan(2_000_000);
    const peak = process.resourceUsage().maxRSS * 1024;
    const result = await pdfToWord(pdf);
    expect(result).toEqual({ why, pages: 1 });
    const grown = process.resourceUsage().maxRSS * 1024 - peak;
    expect(grown).toBeLessThan(400 * MIB);
  });

  it("refuses a page that takes more sorting than a real one", async () => {
    // Every glyph on its own baseline, each far enough from the others to start a line.
    const rows = Array.from({ length: 9000 }, (_, index) => `1 0 0 1 72 ${(index * 0.08).toFixed(2)} Tm (ab) Tj`);
    const result = await pdfToWord(handPdf(`BT /F1 0.2 Tf ${rows.join(" ")} ET`));
    expect(result).toMatchObject({ why: TOO_MUCH_TO_SORT });
  });
});
