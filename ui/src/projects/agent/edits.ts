// The model's text edits applied to a file's prepared text: exact text first, then the same lines
// with trailing white space ignored, and, when nothing matches, the lines closest to what it meant.

export interface Edit {
  old: string;
  new: string;
}

const NUMBERED = /^(\d+)\| ?/;

/** CRLF line ends turned into LF. */
export function toLf(text: string): string {
  return text.replace(/\r\n/g, "\n");
}

/**
 * The text without the numbers that project_read puts before each line ("12| "), when the text was
 * copied from such a reading: every non-blank line numbered, the numbers consecutive (a blank line
 * may have lost its number). Anything else, such as pipe-separated data, is left as it is.
 */
export function stripLineNumbers(text: string): string {
  const lines = text.split("\n");
  let last: number | undefined;
  let blanks = 0;
  for (const line of lines) {
    if (line.trim() === "") {
      blanks += 1;
      continue;
    }
    const match = NUMBERED.exec(line);
    if (!match || (!line.startsWith(`${match[1]}| `) && line.length !== match[0].length)) return text;
    const number = Number(match[1]);
    if (last !== undefined && (number <= last || number > last + 1 + blanks)) return text;
    last = number;
    blanks = 0;
  }
  if (last === undefined) return text;
  return lines.map((line) => (line.trim() === "" ? line : line.replace(NUMBERED, ""))).join("\n");
}

// Up to `most` places where `needle` starts in `text`, overlaps allowed.
function occurrences(text: string, needle: string, most: number): number[] {
  const found: number[] = [];
  let from = 0;
  while (found.length < most) {
    const at = text.indexOf(needle, from);
    if (at < 0) break;
    found.push(at);
    from = at + 1;
  }
  return found;
}

// The spans of up to three places where the lines of `old` stand in `text`, trailing white space
// of every line ignored. A span ends after its last line's line feed only when `old` ends with one.
function lineMatches(text: string, old: string): [number, number][] {
  const withBreak = old.endsWith("\n");
  const wanted = (withBreak ? old.slice(0, -1) : old).split("\n").map((line) => line.trimEnd());
  const lines = text.split("\n");
  const starts: number[] = [];
  let offset = 0;
  for (const line of lines) {
    starts.push(offset);
    offset += line.length + 1;
  }
  const spans: [number, number][] = [];
  for (let first = 0; first + wanted.length <= lines.length && spans.length < 3; first += 1) {
    if (!wanted.every((line, index) => (lines[first + index] as string).trimEnd() === line)) continue;
    const lastLine = first + wanted.length - 1;
    let end = (starts[lastLine] as number) + (lines[lastLine] as string).length;
    if (withBreak && end < text.length) end += 1;
    spans.push([starts[first] as number, end]);
  }
  return spans;
}

function words(line: string): string[] {
  return line
    .toLowerCase()
    .split(/\W+/)
    .filter((word) => word !== "");
}

/** The lines around the one that shares most words with the first line of `old`, numbered; "" when none does. */
export function closestLines(text: string, old: string): string {
  const first = old.split("\n").find((line) => line.trim() !== "") ?? "";
  const wanted = new Set(words(first.trim()).filter((word) => word.length > 2));
  if (wanted.size === 0) return "";
  const lines = text.split("\n");
  let best = -1;
  let bestCount = 0;
  lines.forEach((line, index) => {
    const count = words(line).filter((word) => wanted.has(word)).length;
    if (count > bestCount) {
      best = index;
      bestCount = count;
    }
  });
  if (best < 0) return "";
  const from = Math.max(0, best - 2);
  const to = Math.min(lines.length - 1, best + 3);
  return lines
    .slice(from, to + 1)
    .map((line, index) => `${from + index + 1}| ${line}`)
    .join("\n");
}

/** The text after the edits, in order, or the sentence saying why one of them can't be made. */
export function applyEdits(text: string, edits: readonly Edit[], file: string): { text: string } | { error: string } {
  let result = text;
  for (const [index, edit] of edits.entries()) {
    const prefix = edits.length > 1 ? `Edit ${index + 1}: ` : "";
    const old = toLf(stripLineNumbers(toLf(edit.old)));
    const replacement = toLf(stripLineNumbers(toLf(edit.new)));
    if (old.trim() === "") {
      return { error: `${prefix}"old" is empty. To write a whole new file, use project_write.` };
    }
    const several = (count: number) => ({
      error: `${prefix}the "old" text occurs ${count} or more times in ${file}. Include more lines around it so it matches once.`,
    });
    const exact = occurrences(result, old, 3);
    if (exact.length > 1) return several(exact.length);
    if (exact.length === 1) {
      const at = exact[0] as number;
      result = result.slice(0, at) + replacement + result.slice(at + old.length);
      continue;
    }
    const spans = lineMatches(result, old);
    if (spans.length > 1) return several(spans.length);
    const span = spans[0];
    if (span) {
      result = result.slice(0, span[0]) + replacement + result.slice(span[1]);
      continue;
    }
    const closest = closestLines(result, old);
    return {
      error:
        closest === ""
          ? `${prefix}the "old" text isn't in ${file} exactly. Copy it from the file as it is (read the file again).`
          : `${prefix}the "old" text isn't in ${file} exactly. Copy it from the file as it is; the closest lines are:\n${closest}.`,
    };
  }
  return { text: result };
}
