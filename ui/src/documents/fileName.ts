// The file name of a made document, taken from its title. The backend stores a document only under
// a name it accepts (letters, digits, a few punctuation marks, at most 120 bytes, no ".." and no
// leading "."), so the name is cleaned here to pass that rule rather than fail after the file was
// made.

const STORED_NAME_BYTES = 120;
/**
 * Room kept for what follows the base name: " - " with a sheet name of up to 28 characters and
 * ".csv" (35 bytes), which is longer than any plain extension such as ".pptx".
 */
export const FILE_NAME_SUFFIX_BYTES = 3 + 28 + 4;
const MAX_CHARACTERS = 80;

const EXTENSION = /\.(pdf|docx?|xlsx?|csv|pptx?)$/i;
const ALLOWED_PUNCTUATION = new Set(" -_.,()&'+—–");
const LETTER_OR_DIGIT = /^[\p{Alphabetic}\p{N}]$/u;

function allowed(char: string): boolean {
  return ALLOWED_PUNCTUATION.has(char) || LETTER_OR_DIGIT.test(char);
}

const utf8 = new TextEncoder();

/** A title turned into a safe file name without extension. */
export function fileName(title: string): string {
  let name = title.trim().replace(EXTENSION, "");
  name = Array.from(name, (char) => (char === "’" ? "'" : allowed(char) ? char : " ")).join("");
  // Two dots in a row and a leading or trailing dot (which meets the extension's) are refused too.
  name = name.replace(/\.{2,}/g, " ");
  name = tidy(name);
  const characters = Array.from(name).slice(0, MAX_CHARACTERS);
  const budget = STORED_NAME_BYTES - FILE_NAME_SUFFIX_BYTES;
  while (characters.length > 0 && utf8.encode(characters.join("")).length > budget) characters.pop();
  name = tidy(characters.join(""));
  return name === "" ? "Document" : name;
}

/**
 * The name of one sheet's CSV file beside others of the same table: "{base} - {sheet}.csv". Sheet
 * names are cut to 28 characters, which can take more bytes than the room kept for them, so the
 * sheet's part is shortened until the whole name is storable, keeping a numbered sheet's " 2".
 */
export function sheetFileName(base: string, sheet: string): string {
  const part = fileName(sheet);
  const numbered = / \d+$/.exec(part);
  const ending = numbered && numbered.index > 0 ? numbered[0] : "";
  const characters = Array.from(part.slice(0, part.length - ending.length));
  const nameOf = () => `${base} - ${tidy(characters.join(""))}${ending}.csv`;
  while (characters.length > 1 && utf8.encode(nameOf()).length > STORED_NAME_BYTES) characters.pop();
  return nameOf();
}

function tidy(name: string): string {
  return name
    .replace(/\s+/g, " ")
    .replace(/^[\s.]+|[\s.]+$/g, "")
    .trim();
}
