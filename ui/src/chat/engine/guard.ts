// The repetition guard: finds a model stuck in a loop (the same line, the same few characters or
// the same paragraph over and over) while its answer streams, and says where to cut so that one
// clean copy survives. Each detector is bounded, because the guard runs on the whole answer every
// 16 streamed pieces.

const MIN_LINE_LENGTH = 20;
const REPEATED_LINES = 3;
const PERIODIC_TAIL = 1200;
const MAX_PERIOD = 120;
const PERIODS_KEPT = 3;
const MIN_BLOCK = 200;
const MAX_BLOCK = 3000;
const PROBE = 60;
const MIN_BLOCK_TEXT = 400;

const FENCE = /^\s*(`{3,}|~{3,})\s*([\w+#.-]*)[^`]*$/;
const THEMATIC_BREAK = /^\s{0,3}([-*_])(?:\s*\1){2,}\s*$/;

function normaliseLine(line: string): string {
  return line
    .replace(/^[\s>*_#+-]+/, "")
    .replace(/[\s*_]+$/, "")
    .replace(/\s+/g, " ")
    .toLowerCase();
}

/** Whether the line holding `position` lies inside a fenced code block. */
function insideCodeBlock(text: string, position: number): boolean {
  const lineStart = text.lastIndexOf("\n", position - 1) + 1;
  let fences = 0;
  for (const line of text.slice(0, lineStart).split("\n")) {
    if (FENCE.test(line)) fences += 1;
  }
  return fences % 2 === 1;
}

// Walks the complete lines back from the end, so that only the lines it compares are read.
function repeatedLines(text: string): number | undefined {
  let end = text.lastIndexOf("\n");
  let first: string | undefined;
  let equal = 0;
  while (end >= 0) {
    const start = end > 0 ? text.lastIndexOf("\n", end - 1) + 1 : 0;
    const line = text.slice(start, end);
    end = start - 1;
    if (line.trim() === "" || THEMATIC_BREAK.test(line)) continue;
    if (/^\s*\|/.test(line)) return undefined;
    const normal = normaliseLine(line);
    if (first === undefined) {
      if (normal.length < MIN_LINE_LENGTH) return undefined;
      first = normal;
    } else if (normal !== first) {
      return undefined;
    }
    equal += 1;
    if (equal === REPEATED_LINES) {
      const cut = start + line.length;
      return insideCodeBlock(text, cut) ? undefined : cut;
    }
  }
  return undefined;
}

function shortPeriod(text: string): number | undefined {
  const length = text.length;
  if (length < PERIODIC_TAIL) return undefined;
  const tailStart = length - PERIODIC_TAIL;
  for (let period = 1; period <= MAX_PERIOD; period += 1) {
    let repeats = true;
    for (let index = tailStart + period; index < length; index += 1) {
      if (text[index] !== text[index - period]) {
        repeats = false;
        break;
      }
    }
    if (!repeats) continue;
    let start = tailStart;
    while (start > 0 && text[start - 1] === text[start - 1 + period]) start -= 1;
    return start + PERIODS_KEPT * period;
  }
  return undefined;
}

function repeatedBlock(text: string): number | undefined {
  const length = text.length;
  if (length < MIN_BLOCK_TEXT) return undefined;
  const probe = text.slice(length - PROBE);
  let from = length - 2 * PROBE;
  while (from >= 0) {
    const position = text.lastIndexOf(probe, from);
    if (position < 0) return undefined;
    from = position - 1;
    const block = length - PROBE - position;
    if (block > MAX_BLOCK || 2 * block > length) return undefined;
    if (block < MIN_BLOCK) continue;
    if (text.slice(length - block) !== text.slice(length - 2 * block, length - block)) continue;

    const doubled = text.slice(length - 2 * block);
    let period = block;
    for (let shift = 1; shift <= MAX_PERIOD && shift < block; shift += 1) {
      if (doubled.slice(shift) === doubled.slice(0, doubled.length - shift)) {
        period = shift;
        break;
      }
    }
    let start = length - 2 * block;
    while (start > 0 && text[start - 1] === text[start - 1 + period]) start -= 1;
    const cut = period < block ? start + PERIODS_KEPT * period : start + block;
    return insideCodeBlock(text, cut) ? undefined : cut;
  }
  return undefined;
}

/** Where to cut an answer that has fallen into a loop: the number of characters to keep. */
export function repetitionCut(text: string): number | undefined {
  return repeatedLines(text) ?? shortPeriod(text) ?? repeatedBlock(text);
}
