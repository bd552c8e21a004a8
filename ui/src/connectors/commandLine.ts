// A program on this computer is shown and edited as one line: the command and its arguments,
// separated by spaces, with the words that need it in double quotes.

/** The command and its arguments as one line; empty words and words with spaces or quotes quoted. */
export function joinCommandLine(command: string, args: readonly string[]): string {
  return [command, ...args].map((word) => (word === "" || /[\s"']/.test(word) ? JSON.stringify(word) : word)).join(" ");
}

const ESCAPES: Record<string, string> = { n: "\n", t: "\t", r: "\r", b: "\b", f: "\f" };

/**
 * Splits a typed line into the command and its arguments: words are separated by white space;
 * a double-quoted word undoes backslash escapes, a single-quoted word is taken as it stands.
 */
export function splitCommandLine(line: string): { command: string; args: string[] } {
  const words: string[] = [];
  let at = 0;
  while (at < line.length) {
    const char = line[at]!;
    if (/\s/.test(char)) {
      at += 1;
    } else if (char === '"') {
      let word = "";
      at += 1;
      while (at < line.length && line[at] !== '"') {
        if (line[at] === "\\" && at + 1 < line.length) {
          const next = line[at + 1]!;
          const code = next === "u" ? line.slice(at + 2, at + 6) : "";
          if (/^[0-9a-fA-F]{4}$/.test(code)) {
            word += String.fromCharCode(parseInt(code, 16));
            at += 6;
          } else {
            word += ESCAPES[next] ?? next;
            at += 2;
          }
        } else {
          word += line[at];
          at += 1;
        }
      }
      words.push(word);
      at += 1;
    } else if (char === "'") {
      const end = line.indexOf("'", at + 1);
      const stop = end === -1 ? line.length : end;
      words.push(line.slice(at + 1, stop));
      at = stop + 1;
    } else {
      const start = at;
      while (at < line.length && !/\s/.test(line[at]!)) at += 1;
      words.push(line.slice(start, at));
    }
  }
  const [command = "", ...args] = words;
  return { command, args };
}
