// Math in model answers: finding TeX spans and blocks in text, and turning TeX into readable
// Unicode without a typesetting library. Pure string work: no state, no I/O, never throws.

/** Groups, arguments and commands nested deeper than this are kept as their raw text. */
export const MAX_TEX_DEPTH = 64;

const SUPERSCRIPTS: Record<string, string> = {
  "0": "⁰",
  "1": "¹",
  "2": "²",
  "3": "³",
  "4": "⁴",
  "5": "⁵",
  "6": "⁶",
  "7": "⁷",
  "8": "⁸",
  "9": "⁹",
  "+": "⁺",
  "-": "⁻",
  "−": "⁻",
  "=": "⁼",
  "(": "⁽",
  ")": "⁾",
  a: "ᵃ",
  b: "ᵇ",
  c: "ᶜ",
  d: "ᵈ",
  e: "ᵉ",
  f: "ᶠ",
  g: "ᵍ",
  h: "ʰ",
  i: "ⁱ",
  j: "ʲ",
  k: "ᵏ",
  l: "ˡ",
  m: "ᵐ",
  n: "ⁿ",
  o: "ᵒ",
  p: "ᵖ",
  r: "ʳ",
  s: "ˢ",
  t: "ᵗ",
  u: "ᵘ",
  v: "ᵛ",
  w: "ʷ",
  x: "ˣ",
  y: "ʸ",
  z: "ᶻ",
  T: "ᵀ",
};

const SUBSCRIPTS: Record<string, string> = {
  "0": "₀",
  "1": "₁",
  "2": "₂",
  "3": "₃",
  "4": "₄",
  "5": "₅",
  "6": "₆",
  "7": "₇",
  "8": "₈",
  "9": "₉",
  "+": "₊",
  "-": "₋",
  "−": "₋",
  "=": "₌",
  "(": "₍",
  ")": "₎",
  a: "ₐ",
  e: "ₑ",
  h: "ₕ",
  i: "ᵢ",
  j: "ⱼ",
  k: "ₖ",
  l: "ₗ",
  m: "ₘ",
  n: "ₙ",
  o: "ₒ",
  p: "ₚ",
  r: "ᵣ",
  s: "ₛ",
  t: "ₜ",
  u: "ᵤ",
  v: "ᵥ",
  x: "ₓ",
};

const GREEK: Record<string, string> = {
  alpha: "α",
  beta: "β",
  gamma: "γ",
  delta: "δ",
  epsilon: "ε",
  zeta: "ζ",
  eta: "η",
  theta: "θ",
  iota: "ι",
  kappa: "κ",
  lambda: "λ",
  mu: "μ",
  nu: "ν",
  xi: "ξ",
  pi: "π",
  rho: "ρ",
  sigma: "σ",
  tau: "τ",
  upsilon: "υ",
  phi: "φ",
  chi: "χ",
  psi: "ψ",
  omega: "ω",
  varepsilon: "ε",
  vartheta: "ϑ",
  varpi: "ϖ",
  varrho: "ϱ",
  varsigma: "ς",
  varphi: "φ",
  Gamma: "Γ",
  Delta: "Δ",
  Theta: "Θ",
  Lambda: "Λ",
  Xi: "Ξ",
  Pi: "Π",
  Sigma: "Σ",
  Upsilon: "Υ",
  Phi: "Φ",
  Psi: "Ψ",
  Omega: "Ω",
};

const SPACED: Record<string, string> = {
  times: "×",
  cdot: "·",
  div: "÷",
  pm: "±",
  mp: "∓",
  ast: "∗",
  star: "⋆",
  circ: "∘",
  bullet: "•",
  oplus: "⊕",
  otimes: "⊗",
  setminus: "∖",
  le: "≤",
  leq: "≤",
  leqslant: "≤",
  ge: "≥",
  geq: "≥",
  geqslant: "≥",
  ne: "≠",
  neq: "≠",
  approx: "≈",
  equiv: "≡",
  sim: "∼",
  simeq: "≃",
  cong: "≅",
  propto: "∝",
  ll: "≪",
  gg: "≫",
  to: "→",
  rightarrow: "→",
  longrightarrow: "⟶",
  leftarrow: "←",
  gets: "←",
  longleftarrow: "⟵",
  leftrightarrow: "↔",
  Rightarrow: "⇒",
  Longrightarrow: "⟹",
  implies: "⟹",
  Leftarrow: "⇐",
  Leftrightarrow: "⇔",
  iff: "⟺",
  mapsto: "↦",
  in: "∈",
  notin: "∉",
  ni: "∋",
  subset: "⊂",
  subseteq: "⊆",
  supset: "⊃",
  supseteq: "⊇",
  cup: "∪",
  cap: "∩",
  land: "∧",
  wedge: "∧",
  lor: "∨",
  vee: "∨",
  mid: "∣",
  perp: "⊥",
  parallel: "∥",
  bmod: "mod",
};

const SYMBOLS: Record<string, string> = {
  infty: "∞",
  partial: "∂",
  nabla: "∇",
  sum: "∑",
  prod: "∏",
  coprod: "∐",
  int: "∫",
  iint: "∬",
  iiint: "∭",
  oint: "∮",
  forall: "∀",
  exists: "∃",
  nexists: "∄",
  neg: "¬",
  lnot: "¬",
  emptyset: "∅",
  varnothing: "∅",
  angle: "∠",
  degree: "°",
  ldots: "…",
  dots: "…",
  cdots: "⋯",
  vdots: "⋮",
  ddots: "⋱",
  prime: "′",
  therefore: "∴",
  because: "∵",
  langle: "⟨",
  rangle: "⟩",
  lfloor: "⌊",
  rfloor: "⌋",
  lceil: "⌈",
  rceil: "⌉",
  vert: "|",
  lvert: "|",
  rvert: "|",
  Vert: "‖",
  lVert: "‖",
  rVert: "‖",
  backslash: "\\",
  textbackslash: "\\",
  hbar: "ℏ",
  ell: "ℓ",
  Re: "ℜ",
  Im: "ℑ",
  aleph: "ℵ",
  checkmark: "✓",
  square: "□",
  triangle: "△",
  uparrow: "↑",
  downarrow: "↓",
  lbrace: "{",
  rbrace: "}",
  lbrack: "[",
  rbrack: "]",
  percent: "%",
  textdollar: "$",
  dollar: "$",
  euro: "€",
  pounds: "£",
  yen: "¥",
  quad: " ",
  qquad: " ",
  enspace: " ",
  thinspace: " ",
  medspace: " ",
  thickspace: " ",
  space: " ",
};

const FUNCTIONS = new Set([
  "sin",
  "cos",
  "tan",
  "cot",
  "sec",
  "csc",
  "arcsin",
  "arccos",
  "arctan",
  "sinh",
  "cosh",
  "tanh",
  "log",
  "ln",
  "lg",
  "exp",
  "lim",
  "limsup",
  "liminf",
  "max",
  "min",
  "sup",
  "inf",
  "det",
  "gcd",
  "lcm",
  "deg",
  "dim",
  "ker",
  "arg",
  "Pr",
  "mod",
]);

const KEEP_ARGUMENT = new Set([
  "text",
  "textrm",
  "textbf",
  "textit",
  "textsf",
  "texttt",
  "textnormal",
  "textup",
  "emph",
  "mbox",
  "hbox",
  "mathrm",
  "mathbf",
  "mathit",
  "mathsf",
  "mathtt",
  "mathcal",
  "mathscr",
  "mathfrak",
  "boldsymbol",
  "bm",
  "pmb",
  "operatorname",
  "boxed",
  "underline",
  "cancel",
  "bcancel",
  "xcancel",
  "underbrace",
  "overbrace",
  "displaylines",
]);

const DROPPED = new Set([
  "displaystyle",
  "textstyle",
  "scriptstyle",
  "scriptscriptstyle",
  "limits",
  "nolimits",
  "hline",
  "nonumber",
  "notag",
  "mathstrut",
  "strut",
  "centering",
  "small",
  "large",
  "Large",
  "normalsize",
  "tiny",
  "huge",
  "Huge",
]);

const SIZERS = new Set([
  "left",
  "right",
  "middle",
  "big",
  "Big",
  "bigg",
  "Bigg",
  "bigl",
  "bigr",
  "Bigl",
  "Bigr",
  "biggl",
  "biggr",
  "Biggl",
  "Biggr",
]);

const DROPPED_WITH_ARGUMENT = new Set(["label", "phantom", "hphantom", "vphantom", "color", "hspace", "vspace"]);

const ACCENTS: Record<string, string> = {
  vec: "\u20D7",
  hat: "\u0302",
  widehat: "\u0302",
  bar: "\u0304",
  overline: "\u0305",
  tilde: "\u0303",
  widetilde: "\u0303",
  dot: "\u0307",
  ddot: "\u0308",
  acute: "\u0301",
  grave: "\u0300",
  check: "\u030C",
  breve: "\u0306",
};

const BLACKBOARD: Record<string, string> = { R: "ℝ", N: "ℕ", Z: "ℤ", Q: "ℚ", C: "ℂ", P: "ℙ", H: "ℍ" };

const has = (table: Record<string, string>, key: string): boolean => Object.hasOwn(table, key);

const isAsciiLetter = (c: string | undefined): boolean => c !== undefined && /^[A-Za-z]$/.test(c);
const isSpace = (c: string | undefined): boolean => c !== undefined && /^\s$/.test(c);

/** Writes a script in its raised or lowered form, or plainly with "^"/"_" when a character has none. */
function scriptForm(text: string, superscript: boolean): string {
  const trimmed = text.trim();
  if (trimmed === "") return "";
  if (superscript && (trimmed === "∘" || trimmed === "\\circ")) return "°";
  if (superscript && /^′+$/.test(trimmed)) return trimmed;
  const table = superscript ? SUPERSCRIPTS : SUBSCRIPTS;
  const chars = [...trimmed];
  if (chars.every((c) => has(table, c))) return chars.map((c) => table[c]).join("");
  const mark = superscript ? "^" : "_";
  return chars.length === 1 ? mark + trimmed : `${mark}(${trimmed})`;
}

/** Whether the whole text is one parenthesised group: the first "(" closes at the last character. */
function whollyParenthesised(text: string): boolean {
  if (!text.startsWith("(") || !text.endsWith(")")) return false;
  let level = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "(") level++;
    else if (text[i] === ")") {
      level--;
      if (level === 0) return i === text.length - 1;
    }
  }
  return false;
}

/** A fraction's or root's operand, parenthesised when it would read ambiguously after "/" or "√". */
function operand(text: string): string {
  const trimmed = text.trim();
  if (whollyParenthesised(trimmed)) return trimmed;
  if (!/[\s+\-−×·÷/=,]/.test(trimmed)) return trimmed;
  return `(${trimmed})`;
}

class TexReader {
  private pos = 0;
  private readonly source: string;
  private depth: number;

  constructor(source: string, depth: number) {
    this.source = source;
    this.depth = depth;
  }

  /** Converts from the read position to the end, or to the "}" that closes the current group. */
  sequence(inGroup: boolean): string {
    const s = this.source;
    let out = "";
    while (this.pos < s.length) {
      const c = s[this.pos]!;
      this.pos++;
      switch (c) {
        case "}":
          if (inGroup) return out;
          break; // a stray closing brace at the outer level is dropped
        case "{":
          out += this.group();
          break;
        case "\\":
          out += this.command();
          break;
        case "^":
        case "_":
          out += scriptForm(this.argument(), c === "^");
          break;
        case "&":
        case "~":
          out += " ";
          break;
        case "'":
          out += "′";
          break;
        default:
          out += c;
      }
    }
    return out;
  }

  /** Reads a group whose "{" was just consumed. Beyond the nesting bound its text stays raw. */
  private group(): string {
    if (this.depth >= MAX_TEX_DEPTH) return this.rawGroup();
    this.depth++;
    const out = this.sequence(true);
    this.depth--;
    return out;
  }

  /** The raw text of a group whose "{" was just consumed, up to its matching "}" (consumed). */
  private rawGroup(): string {
    const s = this.source;
    const start = this.pos;
    let level = 1;
    while (this.pos < s.length) {
      const c = s[this.pos]!;
      if (c === "\\") {
        this.pos += 2;
        continue;
      }
      this.pos++;
      if (c === "{") level++;
      else if (c === "}" && --level === 0) return s.slice(start, this.pos - 1);
    }
    this.pos = Math.min(this.pos, s.length);
    return s.slice(start);
  }

  private skipSpaces(): void {
    while (this.pos < this.source.length && isSpace(this.source[this.pos])) this.pos++;
  }

  /** One argument: a group, one command's output, or one character. */
  private argument(): string {
    this.skipSpaces();
    const s = this.source;
    if (this.pos >= s.length) return "";
    const c = s[this.pos]!;
    if (c === "{") {
      this.pos++;
      return this.group();
    }
    if (c === "\\") {
      this.pos++;
      if (this.depth >= MAX_TEX_DEPTH) return this.rawCommandName();
      this.depth++;
      const out = this.command();
      this.depth--;
      return out;
    }
    const code = s.codePointAt(this.pos)!;
    const char = String.fromCodePoint(code);
    this.pos += char.length;
    return char;
  }

  /** Beyond the nesting bound a command is kept as written, without reading its arguments. */
  private rawCommandName(): string {
    const s = this.source;
    const start = this.pos;
    if (isAsciiLetter(s[this.pos])) {
      while (isAsciiLetter(s[this.pos])) this.pos++;
    } else if (this.pos < s.length) {
      this.pos++;
    }
    return "\\" + s.slice(start, this.pos);
  }

  /** An optional argument in square brackets: its raw text, or undefined when there is none. */
  private optionalArgument(): string | undefined {
    this.skipSpaces();
    if (this.source[this.pos] !== "[") return undefined;
    const close = this.source.indexOf("]", this.pos + 1);
    if (close < 0) return undefined;
    const text = this.source.slice(this.pos + 1, close);
    this.pos = close + 1;
    return text;
  }

  /** Reads an environment name in braces, as written. */
  private environmentName(): string {
    this.skipSpaces();
    if (this.source[this.pos] !== "{") return "";
    this.pos++;
    return this.rawGroup().trim();
  }

  /** A command whose backslash was just consumed. */
  private command(): string {
    const s = this.source;
    if (this.pos >= s.length) return "";
    const first = s[this.pos]!;
    if (!isAsciiLetter(first)) {
      const code = s.codePointAt(this.pos)!;
      const char = String.fromCodePoint(code);
      this.pos += char.length;
      switch (char) {
        case "\\":
          return "\n";
        case ",":
        case ";":
        case ":":
        case " ":
        case ">":
          return " ";
        case "!":
          return "";
        case "|":
          return "‖";
        default:
          return char;
      }
    }
    const start = this.pos;
    while (isAsciiLetter(s[this.pos])) this.pos++;
    const name = s.slice(start, this.pos);
    let starred = false;
    if (s[this.pos] === "*" && (name === "operatorname" || name === "tag" || name.endsWith("space"))) {
      this.pos++;
      starred = true;
    }

    if (has(GREEK, name)) return GREEK[name]!;
    if (has(SPACED, name)) return ` ${SPACED[name]!} `;
    if (has(SYMBOLS, name)) return SYMBOLS[name]!;
    if (FUNCTIONS.has(name)) {
      const next = s[this.pos];
      return next !== undefined && /^[\p{L}\\]$/u.test(next) ? name + " " : name;
    }
    if (KEEP_ARGUMENT.has(name)) return this.argument();
    if (DROPPED.has(name)) return "";
    if (DROPPED_WITH_ARGUMENT.has(name)) {
      this.argument();
      return "";
    }
    if (SIZERS.has(name)) {
      this.skipSpaces();
      if (s[this.pos] === ".") this.pos++;
      return "";
    }
    if (has(ACCENTS, name)) {
      const argument = this.argument();
      return [...argument].length === 1 ? argument + ACCENTS[name]! : argument;
    }
    return this.special(name, starred);
  }

  private special(name: string, starred: boolean): string {
    switch (name) {
      case "frac":
      case "dfrac":
      case "tfrac":
      case "cfrac": {
        const numerator = operand(this.argument());
        const denominator = operand(this.argument());
        return `${numerator}/${denominator}`;
      }
      case "binom":
      case "dbinom":
      case "tbinom": {
        const top = this.argument().trim();
        const bottom = this.argument().trim();
        return `C(${top}, ${bottom})`;
      }
      case "sqrt": {
        const index = this.optionalArgument();
        let indexText = index ?? "";
        if (index !== undefined && this.depth < MAX_TEX_DEPTH) indexText = convert(index, false, this.depth + 1);
        return scriptForm(indexText, true) + "√" + operand(this.argument());
      }
      case "mathbb":
      case "mathbbm": {
        const argument = this.argument();
        return BLACKBOARD[argument.trim()] ?? argument;
      }
      case "overset":
      case "underset":
      case "stackrel":
      case "textcolor":
      case "colorbox":
        this.argument();
        return this.argument();
      case "xrightarrow":
      case "xleftarrow":
        this.optionalArgument();
        this.argument();
        return name === "xrightarrow" ? " → " : " ← ";
      case "pmod":
        return ` (mod ${this.argument().trim()})`;
      case "tag": {
        const label = this.argument().trim();
        return starred ? ` ${label}` : ` (${label})`;
      }
      case "not": {
        const negated = this.argument().trim();
        if (negated === "=") return " ≠ ";
        if (negated === "∈") return " ∉ ";
        if (negated === "⊂") return " ⊄ ";
        return negated + "\u0338";
      }
      case "begin": {
        const environment = this.environmentName();
        if (environment === "array" || environment === "tabular") {
          this.skipSpaces();
          if (this.source[this.pos] === "{") {
            this.pos++;
            this.rawGroup();
          }
        }
        return "";
      }
      case "end":
        this.environmentName();
        return "";
      default:
        return name;
    }
  }
}

function tidyLine(line: string): string {
  return line
    .replace(/[ \t\u00A0]+/g, " ")
    .replace(/\( /g, "(")
    .replace(/ ([),;])/g, "$1")
    .trim();
}

function convert(tex: string, keepLines: boolean, depth: number): string {
  const raw = new TexReader(tex, depth).sequence(false);
  const lines = raw
    .split("\n")
    .map(tidyLine)
    .filter((line) => line !== "");
  return lines.join(keepLines ? "\n" : " ");
}

/**
 * Turns a TeX expression into readable Unicode: x^2 → x², \frac{a+b}{2} → (a+b)/2, \alpha → α.
 * With keepLines the rows of a multi-line expression stay on their own lines.
 */
export function texToUnicode(tex: string, keepLines = false): string {
  return convert(tex, keepLines, 0);
}

/** Whether a bracketed text reads as mathematics rather than as a remark in brackets. */
export function isMathLike(text: string): boolean {
  const trimmed = text.trim();
  return /\\[A-Za-z]/.test(trimmed) || /[=^_+*/<>≤≥×÷]/.test(trimmed) || /^[A-Za-z]$/.test(trimmed);
}

// The inline math pattern: "$$…$$", "\(…\)", an escaped dollar, "$…$" and "\[…\]", in this order
// at each position, none crossing a line feed. The single-dollar form needs a non-space character
// after its opening dollar, a closing dollar that is neither after white space, "$" or a backslash
// nor before a word character or "$", so that prices such as "$5 and $10" stay text.
const WORD_CHAR = "[\\p{L}\\p{N}_]";
export const INLINE_MATH_SOURCE = [
  "\\$\\$(?!\\$)([^\\n]+?)\\$\\$",
  "\\\\\\(([^\\n]+?)\\\\\\)",
  "(\\\\\\$)",
  `\\$(?=[^\\s$])((?:[^$\\n\\\\]|\\\\[^\\n])+?)(?<![\\s$\\\\])\\$(?!${WORD_CHAR}|\\$)`,
  "\\\\\\[([^\\n]+?)\\\\\\]",
].join("|");

/** A fresh global matcher of the inline math pattern (five capture groups, one per alternative). */
export function inlineMathPattern(): RegExp {
  return new RegExp(INLINE_MATH_SOURCE, "gu");
}

export type MathForm = "display" | "paren" | "escaped" | "dollar" | "bracket";

/** One match of the inline math pattern, with where it stands in its text. */
export interface MathMatch {
  form: MathForm;
  /** The text between the delimiters (empty for an escaped dollar). */
  content: string;
  /** Where the match starts in `input`. */
  index: number;
  input: string;
}

const MATH_FORMS: MathForm[] = ["display", "paren", "escaped", "dollar", "bracket"];

/** Reads a match of the pattern whose five inline-math groups start at group `firstGroup`. */
export function mathMatchFrom(match: RegExpExecArray, firstGroup = 1): MathMatch | undefined {
  for (let k = 0; k < MATH_FORMS.length; k++) {
    const group = match[firstGroup + k];
    if (group === undefined) continue;
    const form = MATH_FORMS[k]!;
    return { form, content: form === "escaped" ? "" : group, index: match.index, input: match.input };
  }
  return undefined;
}

export type MathVerdict =
  { kind: "skip" } | { kind: "text"; text: string } | { kind: "math"; math: string; tex: string };

const WORD_CHAR_PATTERN = new RegExp(`^${WORD_CHAR}$`, "u");

/** The character (code point) just before position `index`, if any. */
export function charBefore(text: string, index: number): string | undefined {
  if (index <= 0) return undefined;
  const low = text.charCodeAt(index - 1);
  if (low >= 0xdc00 && low <= 0xdfff && index >= 2) return text.slice(index - 2, index);
  return text[index - 1];
}

export function isWordChar(char: string | undefined): boolean {
  return char !== undefined && WORD_CHAR_PATTERN.test(char);
}

/** Decides what a match of the inline math pattern stands for. */
export function inlineMathVerdict(match: MathMatch): MathVerdict {
  switch (match.form) {
    case "dollar":
      if (isWordChar(charBefore(match.input, match.index))) return { kind: "skip" };
      break;
    case "escaped":
      return { kind: "text", text: "$" };
    case "paren":
      if (!isMathLike(match.content)) return { kind: "text", text: `(${match.content})` };
      break;
    case "bracket":
      if (!isMathLike(match.content)) return { kind: "text", text: `[${match.content}]` };
      break;
    case "display":
      break;
  }
  return { kind: "math", math: texToUnicode(match.content), tex: match.content.trim() };
}

/** Where a long line is cut for scanning: after white space near the limit, if there is any. */
function cutPoint(text: string, start: number, max: number): number {
  const limit = start + max;
  for (let at = limit; at > start + max / 2; at--) {
    if (/\s/.test(text[at - 1]!)) return at;
  }
  const low = text.charCodeAt(limit);
  return low >= 0xdc00 && low <= 0xdfff ? limit - 1 : limit;
}

/**
 * A line in pieces of at most `max` characters, cut at white space where there is any and never
 * inside a surrogate pair. Scanning for a closing mark that never comes costs time in proportion to
 * the square of the text searched, so long lines are scanned piece by piece.
 */
export function scanPieces(text: string, max: number): string[] {
  const pieces: string[] = [];
  let start = 0;
  while (start < text.length) {
    const end = text.length - start <= max ? text.length : cutPoint(text, start, max);
    pieces.push(text.slice(start, end));
    start = end;
  }
  return pieces;
}

/** Lines longer than this are converted in pieces (see scanPieces). */
const MAX_SPAN_SCAN = 4000;

/** The text with every inline math span written in Unicode and escaped dollars as "$". */
export function mathSpansToUnicode(text: string): string {
  // No span crosses a line feed, so only a long line needs cutting.
  return text
    .split("\n")
    .map((line) =>
      line.length <= MAX_SPAN_SCAN
        ? lineSpansToUnicode(line)
        : scanPieces(line, MAX_SPAN_SCAN).map(lineSpansToUnicode).join(""),
    )
    .join("\n");
}

function lineSpansToUnicode(text: string): string {
  const pattern = inlineMathPattern();
  let out = "";
  let copied = 0;
  let from = 0;
  while (from <= text.length) {
    pattern.lastIndex = from;
    const found = pattern.exec(text);
    if (!found) break;
    const match = mathMatchFrom(found)!;
    const verdict = inlineMathVerdict(match);
    if (verdict.kind === "skip") {
      from = found.index + 1;
      continue;
    }
    out += text.slice(copied, found.index) + (verdict.kind === "math" ? verdict.math : verdict.text);
    copied = from = found.index + found[0].length;
  }
  return out + text.slice(copied);
}

export interface MathOpening {
  /** The TeX after the opening delimiter on its line. */
  tex: string;
  /** The closing delimiter still to come; absent when the block is complete on its line. */
  close?: "$$" | "\\]";
}

/** Recognises a line that opens a display math block ("$$" or "\["). */
export function openMathBlock(line: string): MathOpening | undefined {
  const t = line.trim();
  const dollars = t.startsWith("$$");
  if (!dollars && !t.startsWith("\\[")) return undefined;
  if (dollars && t.length >= 5 && t[2] !== "$" && t.endsWith("$$")) {
    const content = t.slice(2, -2);
    if (content.trim() !== "" && !content.includes("$$")) return { tex: content };
  }
  if (!dollars && t.length >= 5 && t.endsWith("\\]")) {
    const content = t.slice(2, -2);
    if (content.trim() !== "" && !content.includes("\\]")) {
      return isMathLike(content) ? { tex: content } : undefined;
    }
  }
  if (dollars && !t.startsWith("$$$") && !t.slice(2).includes("$$")) return { tex: t.slice(2), close: "$$" };
  if (!dollars && !t.includes("\\]")) return { tex: t.slice(2), close: "\\]" };
  return undefined;
}

export interface CollectedMath {
  /** The block's TeX, its lines joined by line feeds. */
  tex: string;
  /** Index of the last line consumed. */
  last: number;
  /** The trimmed text after the closing delimiter on the last line, when there is any. */
  rest?: string;
}

/** Gathers the lines of a display math block that `opening` (from lines[index]) began. */
export function collectMathBlock(lines: readonly string[], index: number, opening: MathOpening): CollectedMath {
  if (opening.close === undefined) return { tex: opening.tex, last: index };
  const pieces = [opening.tex];
  for (let j = index + 1; j < lines.length; j++) {
    const line = lines[j]!;
    const at = line.indexOf(opening.close);
    if (at < 0) {
      pieces.push(line);
      continue;
    }
    pieces.push(line.slice(0, at));
    const rest = line.slice(at + opening.close.length).trim();
    const collected: CollectedMath = { tex: pieces.join("\n"), last: j };
    if (rest !== "") collected.rest = rest;
    return collected;
  }
  return { tex: pieces.join("\n"), last: Math.max(index, lines.length - 1) };
}
