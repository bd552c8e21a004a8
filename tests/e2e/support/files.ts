// Files the tests attach, written as their formats lay them out, and a look through the files an
// app run left behind.
import { execFileSync } from "node:child_process";
import { lstatSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// Every regular file under `folder`, except the keychain's own store, which holds secrets by design.
// The app may be writing as the folder is read: an entry gone by the time it is looked at (a
// temporary file already renamed into place, whose final name is listed too) is passed over.
function filesUnder(folder: string): string[] {
  const files: string[] = [];
  for (const name of ifThere(() => readdirSync(folder)) ?? []) {
    const path = join(folder, name);
    const stat = ifThere(() => lstatSync(path));
    if (stat?.isDirectory()) {
      if (name !== "keyrings") files.push(...filesUnder(path));
    } else if (stat?.isFile()) {
      files.push(path);
    }
  }
  return files;
}

/** The files under `folder`, as filesUnder gives them, whose bytes hold `text`. */
export function filesHolding(folder: string, text: string): string[] {
  return filesUnder(folder).filter((path) => ifThere(() => readFileSync(path))?.includes(text) ?? false);
}

function ifThere<T>(read: () => T): T | undefined {
  try {
    return read();
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code === "ENOENT") return undefined;
    throw error;
  }
}

/** A zip package of text entries (Word and Excel files are such packages). */
export function zipFile(path: string, entries: Record<string, string>): void {
  const script = `import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for name, text in json.loads(sys.argv[2]).items():
        archive.writestr(name, text)`;
  execFileSync("/usr/bin/python3", ["-c", script, path, JSON.stringify(entries)]);
}

/** A PDF of one page per content stream, its text in Helvetica as font F1 (`font` adds to its dictionary). */
function writePdf(path: string, contents: string[], font = ""): void {
  const objects: string[] = [];
  const pageIds = contents.map((_, index) => 4 + 2 * index);
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(" ")}] /Count ${contents.length} >>`;
  objects[3] = `<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica${font} >>`;
  contents.forEach((content, index) => {
    objects[pageIds[index]!] =
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${pageIds[index]! + 1} 0 R >>`;
    objects[pageIds[index]! + 1] = `<< /Length ${content.length} >>\nstream\n${content}\nendstream`;
  });
  let file = "%PDF-1.4\n";
  const offsets: number[] = [];
  for (let id = 1; id < objects.length; id++) {
    offsets[id] = file.length;
    file += `${id} 0 obj\n${objects[id]}\nendobj\n`;
  }
  const xref = file.length;
  file += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let id = 1; id < objects.length; id++) file += `${String(offsets[id]).padStart(10, "0")} 00000 n \n`;
  file += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(path, file, "latin1");
}

/** A PDF of one text line per page in Helvetica; an empty text gives an empty page. */
export function pdf(path: string, pages: string[]): void {
  writePdf(
    path,
    pages.map((text) => (text === "" ? "" : `BT /F1 12 Tf 72 720 Td (${text}) Tj ET`)),
  );
}

/** A PDF of many short lines per page, in 9-point Helvetica with the Windows character set. */
export function linesPdf(path: string, pages: string[][]): void {
  writePdf(
    path,
    pages.map((lines) => lines.map((text, row) => `BT /F1 9 Tf 40 ${760 - 14 * row} Td (${text}) Tj ET`).join("\n")),
    " /Encoding /WinAnsiEncoding",
  );
}

/** A one-page PDF with one text line after another, each a paragraph of its own. */
export function textPdf(path: string, lines: string[]): void {
  const content = lines.map((text, index) => `BT /F1 12 Tf 72 ${720 - 32 * index} Td (${text}) Tj ET`).join("\n");
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let file = "%PDF-1.4\n";
  const offsets = objects.map((body, index) => {
    const offset = file.length;
    file += `${index + 1} 0 obj\n${body}\nendobj\n`;
    return offset;
  });
  const xref = file.length;
  file += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  file += offsets.map((offset) => `${String(offset).padStart(10, "0")} 00000 n \n`).join("");
  file += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(path, file, "latin1");
}
