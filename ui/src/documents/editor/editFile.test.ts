import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { loadWord, type WordParagraph } from "../word/load";
import { docx, paragraph } from "../word/testing/docx";
import { SPREADSHEET_TOO_BIG } from "../officePackage";
import { CSV_FIELD_LIMIT, editFile, parseCsv, type FileEdits } from "./editFile";

const text = (paragraphs: WordParagraph[]) =>
  paragraphs.map((item) =>
    item.pieces
      .filter((piece) => piece.kind === "text")
      .map((piece) => (piece.kind === "text" ? piece.text : ""))
      .join(""),
  );

async function wordAfter(body: string, request: FileEdits) {
  const result = await editFile("docx", await docx({ body }), request);
  const file = await loadWord(result.bytes);
  return { ...result, texts: text(file.items.filter((item): item is WordParagraph => item.kind === "p")) };
}

describe("editFile on Word and PowerPoint text", () => {
  const body =
    paragraph([["Team lead at "], ["Kor", "<w:b/>"], ["vel", "<w:b/><w:i/>"], [" since 2020"]]) +
    paragraph([["Ships every week; ships on time."]]) +
    paragraph([["Contact: jane@doe.com"]]);

  it.each([
    {
      name: "text split across runs goes into the paragraph's first run",
      request: { replace: [{ find: "Korvel", with: "Arden" }] },
      texts: ["Team lead at Arden since 2020", "Ships every week; ships on time.", "Contact: jane@doe.com"],
      changes: ["“Korvel” → “Arden”"],
      problems: [],
    },
    {
      name: "every place is counted, a missing text is reported",
      request: {
        replace: [
          { find: "ships", with: "delivers" },
          { find: "Nowhere", with: "x" },
          { find: "", with: "ignored" },
        ],
      },
      texts: ["Team lead at Korvel since 2020", "Ships every week; delivers on time.", "Contact: jane@doe.com"],
      changes: ["“ships” → “delivers”"],
      problems: ["“Nowhere” wasn't found"],
    },
    {
      name: "a paragraph added after the first that holds the anchor",
      request: {
        insertAfter: [
          { after: "every week", text: "Mentors two engineers" },
          { after: "missing anchor", text: "Never added" },
        ],
      },
      texts: [
        "Team lead at Korvel since 2020",
        "Ships every week; ships on time.",
        "Mentors two engineers",
        "Contact: jane@doe.com",
      ],
      changes: ["Added “Mentors two engineers” after “every week”"],
      problems: ["“missing anchor” wasn't found, so “Never added” wasn't added"],
    },
  ])("$name", async ({ request, texts, changes, problems }) => {
    const result = await wordAfter(body, request);
    expect(result.texts).toEqual(texts);
    expect(result.changes).toEqual(changes);
    expect(result.problems).toEqual(problems);
  });

  it("replaces text on every slide of a presentation", async () => {
    const zip = new JSZip();
    const slide = (words: string) =>
      `<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>${words}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>`;
    zip.file("ppt/slides/slide1.xml", slide("Q3 revenue &amp; costs"));
    zip.file("ppt/slides/slide2.xml", slide("Revenue grew in Q3"));
    const result = await editFile("pptx", await zip.generateAsync({ type: "uint8array" }), {
      replace: [{ find: "Q3", with: "Q4" }],
    });
    const edited = await JSZip.loadAsync(result.bytes);
    expect(await edited.file("ppt/slides/slide1.xml")!.async("string")).toContain("<a:t>Q4 revenue &amp; costs</a:t>");
    expect(await edited.file("ppt/slides/slide2.xml")!.async("string")).toContain("<a:t>Revenue grew in Q4</a:t>");
    expect(result.changes).toEqual(["“Q3” → “Q4” (2 places)"]);
  });
});

async function workbook(sheetData: string, withChain = true): Promise<Uint8Array> {
  const zip = new JSZip();
  zip.file(
    "[Content_Types].xml",
    '<Types xmlns="t"><Override PartName="/xl/workbook.xml" ContentType="w"/>' +
      (withChain ? '<Override PartName="/xl/calcChain.xml" ContentType="c"/>' : "") +
      "</Types>",
  );
  zip.file(
    "xl/workbook.xml",
    '<workbook xmlns="m" xmlns:r="r"><sheets><sheet name="Budget" sheetId="1" r:id="rId1"/></sheets><calcPr calcId="191029"/></workbook>',
  );
  zip.file(
    "xl/_rels/workbook.xml.rels",
    '<Relationships xmlns="p"><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/>' +
      (withChain ? '<Relationship Id="rId2" Type="x/calcChain" Target="calcChain.xml"/>' : "") +
      "</Relationships>",
  );
  zip.file("xl/worksheets/sheet1.xml", `<worksheet xmlns="m"><sheetData>${sheetData}</sheetData></worksheet>`);
  zip.file("xl/sharedStrings.xml", '<sst xmlns="m"><si><t>Rent</t></si><si><t>Food</t></si></sst>');
  if (withChain) zip.file("xl/calcChain.xml", '<calcChain xmlns="m"><c r="B7" i="1"/></calcChain>');
  return zip.generateAsync({ type: "uint8array" });
}

describe("editFile on Excel workbooks", () => {
  const rows =
    '<row r="5"><c r="A5" t="s"><v>0</v></c><c r="B5" s="4"><v>900</v></c></row>' +
    '<row r="6"><c r="A6" t="s"><v>1</v></c><c r="C6" s="2"><v>1</v></c></row>';

  it("inserts a cell between two others with the style of the cell above, and asks for recalculation", async () => {
    const result = await editFile("xlsx", await workbook(rows, false), {
      cells: [
        { cell: " b6 ", value: "350" },
        { cell: "XFE1", value: "1" },
        { cell: "A1048577", value: "1" },
        { cell: "R2D2", value: "1" },
      ],
    });
    const zip = await JSZip.loadAsync(result.bytes);
    const sheet = await zip.file("xl/worksheets/sheet1.xml")!.async("string");
    expect(sheet).toContain(
      '<row r="6"><c r="A6" t="s"><v>1</v></c><c r="B6" s="4"><v>350</v></c><c r="C6" s="2"><v>1</v></c></row>',
    );
    expect(await zip.file("xl/workbook.xml")!.async("string")).toContain(
      '<calcPr calcId="191029" fullCalcOnLoad="1"/>',
    );
    expect(result.changes).toEqual(["B6 → 350"]);
    expect(result.problems).toEqual([
      "“XFE1” isn't a cell like B6",
      "“A1048577” isn't a cell like B6",
      "“R2D2” isn't a cell like B6",
    ]);
  });

  it("writes a formula, adds a row and replaces shared text, dropping the calculation chain", async () => {
    const result = await editFile("xlsx", await workbook(rows), {
      cells: [{ cell: "B7", value: "=SUM(B5:B6)" }],
      addRows: [{ values: ["Travel", "120"] }],
      replace: [{ find: "Food", with: "Groceries" }],
    });
    const zip = await JSZip.loadAsync(result.bytes);
    const sheet = await zip.file("xl/worksheets/sheet1.xml")!.async("string");
    expect(sheet).toContain('<row r="7"><c r="B7"><f>SUM(B5:B6)</f></c></row>');
    expect(sheet).toContain(
      '<row r="8"><c r="A8" t="inlineStr"><is><t xml:space="preserve">Travel</t></is></c><c r="B8"><v>120</v></c></row>',
    );
    expect(await zip.file("xl/sharedStrings.xml")!.async("string")).toContain("Groceries");
    expect(zip.file("xl/calcChain.xml")).toBeNull();
    expect(await zip.file("[Content_Types].xml")!.async("string")).not.toContain("calcChain");
    expect(await zip.file("xl/_rels/workbook.xml.rels")!.async("string")).not.toContain("calcChain");
    expect(result.changes).toEqual(["B7 → =SUM(B5:B6)", "Added row 8: Travel · 120", "“Food” → “Groceries”"]);
  });
});

describe("editFile on CSV files", () => {
  const decode = (bytes: Uint8Array) => new TextDecoder("utf-8", { ignoreBOM: true }).decode(bytes);

  it("keeps a semicolon delimiter and a byte-order mark, quoting where needed", async () => {
    const csv = new TextEncoder().encode('\uFEFFName;Amount\r\nRent;"1;200"\nFood;300');
    const result = await editFile("csv", csv, {
      cells: [{ cell: "B3", value: "350" }],
      addRows: [{ values: ['Say "hi"', "5"] }],
      replace: [{ find: "Rent", with: "Flat" }],
    });
    expect(decode(result.bytes)).toBe('\uFEFFName;Amount\r\nFlat;"1;200"\r\nFood;350\r\n"Say ""hi""";5\r\n');
    expect(result.changes).toEqual(["B3 → 350", 'Added row 4: Say "hi" · 5', "“Rent” → “Flat”"]);
  });

  it("refuses addresses past a sheet's limits instead of growing the file", async () => {
    const csv = new TextEncoder().encode("a,b\n1,2\n");
    const result = await editFile("csv", csv, {
      cells: [
        { cell: "A2000000", value: "x" },
        { cell: "ZZZZ1", value: "x" },
      ],
    });
    expect(result.bytes).toBe(csv);
    expect(result.changes).toEqual([]);
    expect(result.problems).toEqual(["“A2000000” isn't a cell like B6", "“ZZZZ1” isn't a cell like B6"]);
  });

  it.each([
    ["a,b;c\n", ",", [["a", "b;c"]]],
    [
      "a;b;c\r\nd;e;f",
      ";",
      [
        ["a", "b", "c"],
        ["d", "e", "f"],
      ],
    ],
    [
      "a\tb\rc\td",
      "\t",
      [
        ["a", "b"],
        ["c", "d"],
      ],
    ],
    ['"x, ""y"""\n', ",", [['x, "y"']]],
  ])("parses %j", (text, delimiter, rows) => {
    expect(parseCsv(text)).toEqual({ rows, delimiter });
  });

  it.each([
    ["blank lines", "\n".repeat(CSV_FIELD_LIMIT + 1)],
    ["delimiters", ",".repeat(CSV_FIELD_LIMIT)],
  ])("refuses a megabyte of %s before it makes a million fields", async (_case, text) => {
    await expect(
      editFile("csv", new TextEncoder().encode(text), { replace: [{ find: "a", with: "b" }] }),
    ).rejects.toThrow(SPREADSHEET_TOO_BIG);
  });
});
