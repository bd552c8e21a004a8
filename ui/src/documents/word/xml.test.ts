import { expect, it } from "vitest";
import { attribute, MAX_XML_DEPTH, outerXml, scanXml, setPropertyChild } from "./xml";

it("records element positions so that any element's XML can be copied as it was", () => {
  const xml = `<?xml version="1.0"?><!-- note --><w:p a='1 > 0'><w:r><w:t xml:space="preserve"> x </w:t></w:r><w:br/></w:p>`;
  const [paragraph] = scanXml(xml);
  expect(paragraph!.children.map((element) => outerXml(xml, element))).toEqual([
    `<w:r><w:t xml:space="preserve"> x </w:t></w:r>`,
    "<w:br/>",
  ]);
  expect(attribute(xml, paragraph!, "a")).toBe("1 > 0");
  expect(attribute(xml, paragraph!.children[0]!.children[0]!, "xml:space")).toBe("preserve");
});

it("records elements only down to the depth bound, keeping the ends of those it records", () => {
  const depth = MAX_XML_DEPTH + 50;
  const xml = "<a>".repeat(depth) + "<b/>" + "</a>".repeat(depth) + "<c/>";
  const roots = scanXml(xml);
  expect(roots.map((element) => element.name)).toEqual(["a", "c"]);
  let deepest = roots[0]!;
  let levels = 1;
  while (deepest.children.length > 0) {
    expect(deepest.children).toHaveLength(1);
    deepest = deepest.children[0]!;
    levels++;
  }
  expect(levels).toBe(MAX_XML_DEPTH);
  expect(outerXml(xml, roots[0]!)).toBe(xml.slice(0, -"<c/>".length));
  expect(outerXml(xml, deepest)).toBe("<a>".repeat(51) + "<b/>" + "</a>".repeat(51));
});

it.each([
  [
    "inserted in its place",
    '<w:rPr><w:b/><w:sz w:val="20"/></w:rPr>',
    "w:color",
    '<w:color w:val="FF0000"/>',
    '<w:rPr><w:b/><w:color w:val="FF0000"/><w:sz w:val="20"/></w:rPr>',
  ],
  [
    "appended after earlier children",
    '<w:rPr><w:rFonts w:ascii="A"/></w:rPr>',
    "w:i",
    "<w:i/>",
    '<w:rPr><w:rFonts w:ascii="A"/><w:i/></w:rPr>',
  ],
  [
    "replacing the child of the same name",
    '<w:pPr><w:jc w:val="left"/></w:pPr>',
    "w:jc",
    '<w:jc w:val="center"/>',
    '<w:pPr><w:jc w:val="center"/></w:pPr>',
  ],
  ["into no properties", "", "w:b", "<w:b/>", "<w:rPr><w:b/></w:rPr>"],
  ["into an empty element", "<w:rPr/>", "w:b", "<w:b/>", "<w:rPr><w:b/></w:rPr>"],
  ["removing the last child", "<w:rPr><w:b/></w:rPr>", "w:b", undefined, ""],
] as const)("sets a property child %s", (_name, properties, name, childXml, expected) => {
  const wrapper = properties.startsWith("<w:pPr") ? "w:pPr" : "w:rPr";
  expect(setPropertyChild(properties, wrapper, name, childXml)).toBe(expected);
});
