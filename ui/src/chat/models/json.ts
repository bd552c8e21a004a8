// Small JSON helpers of the wire formats.

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The JSON value of `text`, or undefined when it is not JSON. */
export function tryJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

// Models often write long texts into tool arguments with raw line breaks and tabs, which JSON does
// not allow inside strings; escaping them is usually all the repair such arguments need.
function escapeControlsInStrings(text: string): string {
  let out = "";
  let inString = false;
  for (let index = 0; index < text.length; index += 1) {
    const char = text[index] as string;
    if (inString && char === "\\") {
      out += char + (text[index + 1] ?? "");
      index += 1;
      continue;
    }
    if (char === '"') inString = !inString;
    if (inString && char === "\n") out += "\\n";
    else if (inString && char === "\r") out += "\\r";
    else if (inString && char === "\t") out += "\\t";
    else out += char;
  }
  return out;
}

/** Parses JSON, forgiving raw line breaks and tabs inside strings; throws the first error. */
export function readLenient(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch (error) {
    const escaped = escapeControlsInStrings(text);
    if (escaped === text) throw error;
    try {
      return JSON.parse(escaped) as unknown;
    } catch {
      throw error;
    }
  }
}

/** The text at `path` in nested objects, or undefined. */
export function textAt(value: unknown, ...path: string[]): string | undefined {
  const found = valueAt(value, ...path);
  return typeof found === "string" ? found : undefined;
}

/** The finite number at `path` in nested objects, or undefined. */
export function numberAt(value: unknown, ...path: string[]): number | undefined {
  const found = valueAt(value, ...path);
  return typeof found === "number" && Number.isFinite(found) ? found : undefined;
}

export function valueAt(value: unknown, ...path: string[]): unknown {
  let current = value;
  for (const key of path) {
    if (!isObject(current)) return undefined;
    current = current[key];
  }
  return current;
}
