// Seven files attached to one message, as the readers give them: a PDF with its pages, a Word
// outline, a workbook, a slide deck, a short CSV, a CSV read only in part, and a picture. Only the
// workbook holds the revenue of each region by month; the long CSV is a list of orders that names
// regions and months too, so that it competes for a question about them.

import type { Attachment } from "../types";

const MONTHS = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];
const REGIONS = ["North", "South", "East", "West"];

function revenue(region: number, month: number): string {
  return (40_000 + region * 3_170 + month * 1_210).toLocaleString("en-US");
}

function workbookText(): string {
  const rows = ["Row 1: Region | Month | Revenue"];
  REGIONS.forEach((region, regionIndex) =>
    MONTHS.forEach((month, monthIndex) =>
      rows.push(`Row ${rows.length + 1}: ${region} | ${month} | ${revenue(regionIndex, monthIndex)}`),
    ),
  );
  const notes = Array.from({ length: 60 }, (_, index) => `Row ${index + 1}: Target ${index + 1} | reviewed | on track`);
  return `## Sheet: Sales\nColumns: A | B | C\n${rows.join("\n")}\n\n## Sheet: Targets\nColumns: A | B | C\n${notes.join("\n")}`;
}

/** The workbook's line for South in February, which a question about it must bring in. */
export const SOUTH_FEBRUARY = `South | February | ${revenue(1, 1)}`;

function pdfText(): string {
  return Array.from(
    { length: 8 },
    (_, index) =>
      `[Page ${index + 1}]\nAnnual report, part ${index + 1}. ${"Our staff grew and the new office opened on time. ".repeat(16)}`,
  ).join("\n\n");
}

function outlineText(): string {
  const sections = Array.from(
    { length: 6 },
    (_, index) =>
      `## Step ${index + 1}\n${"Owners agree on the scope and write it down before the kickoff. ".repeat(6)}\n- Book the room\n- Send the agenda`,
  );
  return `# Launch plan\n${sections.join("\n")}`;
}

function deckText(): string {
  return Array.from(
    { length: 10 },
    (_, index) =>
      `[Slide ${index + 1}]\nRoadmap theme ${index + 1}\n${"Ship the mobile app and grow the partner network. ".repeat(4)}`,
  ).join("\n\n");
}

function ordersText(): string {
  const lines = ["order,region,month,item,amount"];
  let length = 0;
  for (let order = 100_000; length < 400_000; order += 1) {
    const line = `${order},${REGIONS[order % 4]},${MONTHS[order % 12]},Widget ${order % 7},${(order % 90) + 10}.50`;
    lines.push(line);
    length += line.length + 1;
  }
  return lines.join("\n");
}

export function sevenFiles(): Attachment[] {
  return [
    { name: "Annual report.pdf", kind: "text", text: pdfText(), pages: 8 },
    { name: "Launch plan.docx", kind: "text", text: outlineText() },
    { name: "Sales 2026.xlsx", kind: "text", text: workbookText() },
    { name: "Roadmap.pptx", kind: "text", text: deckText() },
    { name: "contacts.csv", kind: "text", text: "name,email\nAda,ada@example.com\nBen,ben@example.com\n" },
    { name: "orders.csv", kind: "text", text: ordersText(), truncated: true, size: 12 * 1024 * 1024 },
    { name: "shelf.jpg", kind: "image", image: "data:image/jpeg;base64,/9j/" },
  ];
}
