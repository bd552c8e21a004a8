import { describe, expect, it } from "vitest";
import { askedDocuments } from "./askedDocuments";

describe("the documents a message asks for", () => {
  it.each([
    ["Make an Excel budget and a PowerPoint pitch deck", [["xlsx"], ["pptx"]]],
    [
      "Put the staff list in a spreadsheet, the minutes in a Word document and the tariffs in a PDF",
      [["xlsx"], ["docx"], ["pdf"]],
    ],
    ["Make an Excel spreadsheet of the sales and a slide deck of the roadmap", [["xlsx"], ["pptx"]]],
    ["slides on the roadmap and a spreadsheet for the budget", [["pptx"], ["xlsx"]]],
    ["a PDF of the sales report and a PDF of the roadmap", [["pdf"], ["pdf"]]],
    ["Make a PowerPoint pitch deck and a PDF one-pager", [["pptx"], ["pdf"]]],
    ["Create a budget spreadsheet and a presentation for the board", [["xlsx"], ["pptx"]]],
    ["Make slides for the talk, and a PDF handout", [["pptx"], ["pdf"]]],
    ["Make my resume as a PDF and a Word file, and a cover letter in Word", [["pdf", "docx"], ["docx"]]],
    // One document in several formats, or named again in another.
    ["Make my resume as a PDF and a Word file", [["pdf", "docx"]]],
    ["Make my packing list in PDF and Word", [["pdf", "docx"]]],
    ["send it in Word, Excel and CSV", [["docx", "xlsx", "csv"]]],
    ["Turn this table into an Excel sheet and a CSV", [["xlsx", "csv"]]],
    ["Make a slide deck about our product and a PDF of it", [["pptx", "pdf"]]],
    ["a presentation on our year, and a PDF version of the slides", [["pptx", "pdf"]]],
    ["a presentation about our year as PowerPoint and PDF", [["pptx", "pdf"]]],
    ["Write the report as a Word document, and make a PDF of it too", [["docx", "pdf"]]],
    // Words that name no document to make.
    ["a 300 word pdf summary", [["pdf"]]],
    ["fix the typo in report.docx and make a deck of the roadmap", [["pptx"]]],
    ["what is the capital of Peru", []],
  ])("%s", (question, documents) => {
    expect(askedDocuments(question)).toEqual(documents);
  });
});
