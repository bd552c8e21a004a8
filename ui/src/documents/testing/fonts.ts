/// <reference types="node" />
// Outside the built page (tests and benchmarks in Node) the document fonts are read from where the
// build copies them from.

import { readFile } from "node:fs/promises";
import { isAbsolute, join } from "node:path";
import { setFontReader } from "../fonts";
import { FONT_SOURCES } from "../fontSources";

const UI_FOLDER = join(import.meta.dirname, "..", "..", "..");

export function readFontsFromDisk(): void {
  setFontReader(async (name) => {
    const source = FONT_SOURCES[name];
    if (source === undefined) throw new Error(`No source is known for the font ${name}.`);
    return new Uint8Array(await readFile(isAbsolute(source) ? source : join(UI_FOLDER, source)));
  });
}
