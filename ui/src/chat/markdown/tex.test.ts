import { describe, expect, it } from "vitest";
import {
  collectMathBlock,
  inlineMathPattern,
  inlineMathVerdict,
  isMathLike,
  mathMatchFrom,
  mathSpansToUnicode,
  openMathBlock,
  texToUnicode,
} from "./tex";

describe("texToUnicode", () => {
  it.each([
    // scripts
    ["x^2", "x²"],
    ["90^\\circ", "90°"],
    ["f''(x)", "f′′(x)"],
    ["x^{-1}", "x⁻¹"],
    ["A^T", "Aᵀ"],
    ["x^q", "x^q"],
    ["x^{n+1}", "xⁿ⁺¹"],
    ["a_{ij}", "aᵢⱼ"],
    ["e^{i\\pi}", "e^(iπ)"],
    ["x_{b}", "x_b"],
    ["x^{}", "x"],
    // fractions, binomials, roots
    ["\\frac{1}{2}", "1/2"],
    ["\\frac{a+b}{c}", "(a+b)/c"],
    ["\\frac{(a+b)}{c}", "(a+b)/c"],
    ["\\frac{(a)+(b)}{c}", "((a)+(b))/c"],
    ["\\frac{a \\times b}{2}", "(a × b)/2"],
    ["\\dfrac12", "1/2"],
    ["\\binom{n}{k}", "C(n, k)"],
    ["\\sqrt{x+1}", "√(x+1)"],
    ["\\sqrt[3]{x}", "³√x"],
    ["\\sqrt[n]{2}", "ⁿ√2"],
    // letters, operators, symbols, functions
    ["\\alpha + \\Omega", "α + Ω"],
    ["a \\leq b", "a ≤ b"],
    ["a\\cdot b", "a · b"],
    ["\\infty", "∞"],
    ["x \\bmod 3", "x mod 3"],
    ["\\sin\\theta", "sin θ"],
    ["\\sin x", "sin x"],
    ["\\log_2 n", "log₂ n"],
    ["\\mathbb{R}^n", "ℝⁿ"],
    ["\\mathbb{K}", "K"],
    ["\\vec{v}", "v\u20D7"],
    ["\\bar{xy}", "xy"],
    ["\\hat x", "x\u0302"],
    // delimiters, negation, structure
    ["\\left( x \\right)", "(x)"],
    ["\\left. x \\right|", "x |"],
    ["a \\not= b", "a ≠ b"],
    ["\\not\\equiv", "≡\u0338"],
    ["x \\not\\in A", "x ∉ A"],
    ["\\text{if } x > 0", "if x > 0"],
    ["\\color{red}{x}", "x"],
    ["\\textcolor{red}{x}", "x"],
    ["\\ce{H2O}", "ceH2O"],
    ["\\operatorname*{argmax}_x", "argmaxₓ"],
    ["a \\pmod{n}", "a (mod n)"],
    ["x = 1 \\tag{3}", "x = 1 (3)"],
    ["x = 1 \\tag*{A}", "x = 1 A"],
    ["a \\xrightarrow[u]{f} b", "a → b"],
    ["\\foo", "foo"],
    ["\\{a\\} \\% \\_", "{a} % _"],
    ["a\\,b\\!c", "a bc"],
    ["\\begin{array}{cc} a & b \\end{array}", "a b"],
    // robustness
    ["a}b", "ab"],
    ["x\\", "x"],
    ["", ""],
  ])("%s → %s", (tex, expected) => {
    expect(texToUnicode(tex)).toBe(expected);
  });

  it("keeps the rows of a matrix on their own lines only when asked", () => {
    const tex = "\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}";
    expect(texToUnicode(tex, true)).toBe("a b\nc d");
    expect(texToUnicode(tex)).toBe("a b c d");
  });

  it("converts deeply nested braces without overflowing, keeping the deepest ones as written", () => {
    const depth = 100_000;
    const out = texToUnicode("{".repeat(depth) + "x^2" + "}".repeat(depth));
    expect(out).toContain("x^2");
    expect(out.length).toBeLessThan(2 * depth + 10);
    expect(texToUnicode("{{{x^2}}}")).toBe("x²");
  });

  // Work, not time, is what this checks; the limit only keeps a busy machine from failing it.
  it("survives long chains of commands that read commands as arguments", { timeout: 60_000 }, () => {
    for (const chain of ["\\frac".repeat(100_000) + "12", "\\sqrt[".repeat(100_000) + "2]{x}", "x^".repeat(100_000)]) {
      expect(typeof texToUnicode(chain)).toBe("string");
    }
  });
});

describe("isMathLike", () => {
  it.each([
    ["\\alpha", true],
    ["a = b", true],
    ["x", true],
    ["2 × 3", true],
    ["see above", false],
    ["note", false],
    ["", false],
    ["1, 2", false],
  ])("%s → %s", (text, expected) => {
    expect(isMathLike(text)).toBe(expected);
  });
});

describe("inline math", () => {
  function verdicts(text: string) {
    const pattern = inlineMathPattern();
    const found = [];
    for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
      found.push(inlineMathVerdict(mathMatchFrom(m)!));
    }
    return found;
  }

  it("tells prices and bracketed remarks from math", () => {
    expect(verdicts("$x^2$")).toEqual([{ kind: "math", math: "x²", tex: "x^2" }]);
    expect(verdicts("US$5 and more$")).toEqual([{ kind: "skip" }]);
    expect(verdicts("\\(see above\\)")).toEqual([{ kind: "text", text: "(see above)" }]);
    expect(verdicts("\\[note\\]")).toEqual([{ kind: "text", text: "[note]" }]);
    expect(verdicts("\\$")).toEqual([{ kind: "text", text: "$" }]);
    expect(verdicts("$$ anything $$")).toEqual([{ kind: "math", math: "anything", tex: "anything" }]);
  });

  it.each([
    ["costs $5 and $10", "costs $5 and $10"],
    ["\\(x\\) and \\(see above\\)", "x and (see above)"],
    ["\\[note\\] and \\[a+b\\]", "[note] and a+b"],
    ["an escaped \\$ sign", "an escaped $ sign"],
    ["$\\alpha$ and $$\\beta$$", "α and β"],
    ["US$5 and $x$", "US$5 and x"],
    ["$ x$ stays", "$ x$ stays"],
    ["$x $ stays", "$x $ stays"],
    ["$x$y stays", "$x$y stays"],
    ["$a\\$b$", "a$b"],
    ["two\n$x\nlines$", "two\n$x\nlines$"],
  ])("mathSpansToUnicode(%j) → %j", (text, expected) => {
    expect(mathSpansToUnicode(text)).toBe(expected);
  });

  it("converts a very long line in pieces cut between its spans", () => {
    expect(mathSpansToUnicode("$x^2$ and \\(a_1\\) ".repeat(2000))).toBe("x² and a₁ ".repeat(2000));
    expect(mathSpansToUnicode("\\(".repeat(50_000) + "\n$y$")).toBe("\\(".repeat(50_000) + "\ny");
  });
});

describe("display math blocks", () => {
  it.each([
    ["$$x^2$$", { tex: "x^2" }],
    ["  $$ a $$  ", { tex: " a " }],
    ["$$", { tex: "", close: "$$" }],
    ["$$ a + b", { tex: " a + b", close: "$$" }],
    ["\\[ x \\]", { tex: " x " }],
    ["\\[", { tex: "", close: "\\]" }],
    ["\\[ note \\]", undefined],
    ["$$a$$ and $$b$$", undefined],
    ["$$$", undefined],
    ["text $$x$$", undefined],
  ])("openMathBlock(%j)", (line, expected) => {
    expect(openMathBlock(line)).toEqual(expected);
  });

  it("collects to the closing line and hands back what follows it", () => {
    const lines = ["$$", "a", "b $$ and more", "after"];
    expect(collectMathBlock(lines, 0, openMathBlock(lines[0]!)!)).toEqual({
      tex: "\na\nb ",
      last: 2,
      rest: "and more",
    });
    const closedBare = ["\\[ x", "y \\]"];
    expect(collectMathBlock(closedBare, 0, openMathBlock(closedBare[0]!)!)).toEqual({ tex: " x\ny ", last: 1 });
  });

  it("takes every remaining line when the block never closes", () => {
    const lines = ["intro", "$$", "a", "b"];
    expect(collectMathBlock(lines, 1, openMathBlock("$$")!)).toEqual({ tex: "\na\nb", last: 3 });
    expect(collectMathBlock(["$$"], 0, openMathBlock("$$")!)).toEqual({ tex: "", last: 0 });
  });

  it("returns a complete opening as it is", () => {
    expect(collectMathBlock(["$$x$$"], 0, { tex: "x" })).toEqual({ tex: "x", last: 0 });
  });
});
