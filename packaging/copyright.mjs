// Writes the package's copyright file: Talvoria's own notice, then every npm package that the
// built front end may carry (the non-development packages of ui/package-lock.json), each with its
// version, its licence and the licence texts it ships. The page is compiled into the program, so
// these packages are part of what the Debian package distributes.
//
// Libraries compiled into the program from other sources follow as triples of arguments: a name,
// its licence and its licence file.
//
// usage: node copyright.mjs <ui folder> <notice file> <output file> [<name> <licence> <file>]...

import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [uiFolder, noticeFile, outputFile, ...compiledIn] = process.argv.slice(2);
if (!uiFolder || !noticeFile || !outputFile || compiledIn.length % 3 !== 0) {
  console.error("usage: node copyright.mjs <ui folder> <notice file> <output file> [<name> <licence> <file>]...");
  process.exit(2);
}

const lock = JSON.parse(readFileSync(join(uiFolder, "package-lock.json"), "utf8"));
const LICENCE_FILE = /^(licen[cs]e|copying|notice)([.-].*)?$/i;

// Licences whose full text every Debian system keeps in /usr/share/common-licenses: the file
// points there instead of repeating it, as Debian's policy asks. A notice written above the text
// stays.
const COMMON_LICENCES = [
  { name: "Apache-2.0", start: /^\s*Apache License\s+Version 2\.0, January 2004/m },
  { name: "MPL-2.0", start: /^\s*Mozilla Public License,? Version 2\.0/m },
  { name: "GPL-3", start: /^\s*GNU GENERAL PUBLIC LICENSE\s+Version 3, 29 June 2007/m },
  { name: "LGPL-3", start: /^\s*GNU LESSER GENERAL PUBLIC LICENSE\s+Version 3, 29 June 2007/m },
];

function withoutCommonLicence(text) {
  for (const licence of COMMON_LICENCES) {
    const found = licence.start.exec(text);
    if (!found) continue;
    const notice = text.slice(0, found.index).trimEnd();
    const pointer = `The ${licence.name} licence's full text is in /usr/share/common-licenses/${licence.name}.`;
    return notice ? `${notice}\n\n${pointer}` : pointer;
  }
  return text;
}

function licenceTexts(folder) {
  let names;
  try {
    names = readdirSync(folder)
      .filter((name) => LICENCE_FILE.test(name))
      .sort();
  } catch {
    throw new Error(`${folder} is missing: install the front end's packages first (scripts/install).`);
  }
  return names.map((name) =>
    withoutCommonLicence(readFileSync(join(folder, name), "utf8").replace(/\r\n?/g, "\n").trimEnd()),
  );
}

const bundled = [];
for (const [path, entry] of Object.entries(lock.packages)) {
  if (path === "" || entry.dev || entry.devOptional || entry.link) continue;
  const folder = join(uiFolder, path);
  // Optional packages for other systems (native builds for other processors) are not installed.
  if (entry.optional && !existsSync(folder)) continue;
  const name = path.slice(path.lastIndexOf("node_modules/") + "node_modules/".length);
  let licence = entry.license;
  if (!licence) {
    const manifest = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
    licence = manifest.license ?? "named only in its licence text below";
  }
  bundled.push({ name, version: entry.version, licence, texts: licenceTexts(folder) });
}
for (let index = 0; index < compiledIn.length; index += 3) {
  const [name, licence, file] = compiledIn.slice(index, index + 3);
  const text = withoutCommonLicence(readFileSync(file, "utf8").replace(/\r\n?/g, "\n").trimEnd());
  bundled.push({ name, version: "(compiled into the program)", licence, texts: [text] });
}
bundled.sort((a, b) => a.name.localeCompare(b.name) || a.version.localeCompare(b.version));

const lines = [readFileSync(noticeFile, "utf8").trimEnd(), ""];
for (const item of bundled) lines.push(`  ${item.name} ${item.version}: ${item.licence}`);
for (const item of bundled) {
  lines.push("", `==== ${item.name} ${item.version} (${item.licence})`);
  if (item.texts.length === 0) lines.push("", "The package ships no licence file of its own.");
  for (const text of item.texts) lines.push("", text);
}
writeFileSync(outputFile, lines.join("\n") + "\n");
