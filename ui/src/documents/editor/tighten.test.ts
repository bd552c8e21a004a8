import { describe, expect, it } from "vitest";
import { loadWord, type WordParagraph } from "../word/load";
import { docx, paragraph } from "../word/testing/docx";
import { tightenDocx } from "./tighten";

describe("tightenDocx", () => {
  it("shrinks space around paragraphs, automatic line spacing and empty paragraphs by the factor", async () => {
    const body =
      paragraph([["Spaced"]], '<w:spacing w:before="240" w:after="120" w:line="276" w:lineRule="auto"/>') +
      paragraph([["Tight already"]], '<w:spacing w:line="220"/>') +
      paragraph([["Exact"]], '<w:spacing w:before="100" w:line="300" w:lineRule="exact"/>') +
      '<w:p><w:pPr><w:rPr><w:sz w:val="24"/></w:rPr></w:pPr><w:r><w:rPr><w:sz w:val="24"/></w:rPr><w:t xml:space="preserve"> </w:t></w:r></w:p>';
    const file = await loadWord(await tightenDocx(await docx({ body }), 0.85));
    const paragraphs = file.items as WordParagraph[];
    expect(paragraphs.map((item) => [item.props.before, item.props.after, item.props.line])).toEqual([
      [10.2, 5.1, { rule: "auto", mult: 235 / 240 }],
      [0, 0, { rule: "auto", mult: 216 / 240 }],
      [4.25, 0, { rule: "exact", pt: 15 }],
      [0, 0, { rule: "auto", mult: 216 / 240 }],
    ]);
    expect(paragraphs[3]!.mark.size).toBe(10);
    expect(paragraphs[3]!.pieces[0]).toMatchObject({ kind: "text", props: { size: 10 } });
  });
});
